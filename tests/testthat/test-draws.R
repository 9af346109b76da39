# The draws that no sampler here calls (Wishart, ready-made precision, rows of
# draws), checked against plain-R replays of the same random stream through a
# test-only harness compiled from the package's own sources.

draws_harness <- function() source_harness("draws", c("frame.cpp", "toolkit.cpp"), '
// [[Rcpp::export]]
arma::mat h_wishrnd(const arma::mat& S, double df) { arma::mat out(S.n_rows, 1); wishrnd(out, S, df); return out; }
// [[Rcpp::export]]
arma::vec h_rmvnbasic(const arma::mat& Phi, const arma::vec& h) { arma::vec out; rmvnbasic(Phi, h, out); return out; }
// [[Rcpp::export]]
arma::vec h_rmvnmean(const arma::mat& X, const arma::mat& P0, const arma::vec& y, const arma::vec& c,
                     const arma::vec& m, double tau) {
  arma::vec out; arma::mat XtX = X.t() * X; rmvnmean(X, XtX, P0, y, c, m, out, X.n_cols, tau); return out; }
// [[Rcpp::export]]
arma::vec h_rmvnsample(const arma::mat& Phi, const arma::vec& m) { arma::vec out; rmvnsample(Phi, m, out); return out; }
// [[Rcpp::export]]
arma::mat h_rmvnrnd(const arma::mat& Phi, arma::rowvec mu, int r) {
  arma::mat out(r, Phi.n_cols); rmvnrnd(Phi, out, mu); return out; }
')

test_that("wishrnd is the Bartlett decomposition on R's chi-square and normal draws", {
  h <- draws_harness()
  S <- matrix(c(2, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1.5), 3)
  df <- 6.5
  set.seed(4); w <- h$h_wishrnd(S, df)
  set.seed(4)
  expect_equal(w, ref_wish(S, df), tolerance = 1e-12)
  # its mean is df S
  set.seed(5)
  m <- Reduce(`+`, lapply(1:4000, function(k) h$h_wishrnd(S, df))) / 4000
  se <- sqrt(df * (S^2 + outer(diag(S), diag(S))) / 4000)
  expect_true(all(abs(m - df * S) < 5 * se))
  expect_error(h$h_wishrnd(S - diag(3) * 3, df), "chol(): decomposition failed", fixed = TRUE)
})

test_that("the vector draws replay in plain R and fail on a singular precision", {
  h <- draws_harness()
  Phi <- matrix(c(3, 1, 0.5, 1, 2, 0.3, 0.5, 0.3, 1), 3)
  hv <- c(1, -2, 0.5)
  set.seed(8); a <- h$h_rmvnbasic(Phi, hv)
  set.seed(8); expect_equal(drop(a), canon_draw(Phi, hv), tolerance = 1e-12)
  # rmvnmean: prior N(m, P0^-1) adds P0 m to the linear term
  X <- matrix(c(1, 2, 0.5, -1, 0, 1), 3); P0 <- diag(c(2, 3)); y <- c(1, 0, 2); cc <- c(0.1, 0.2, 0.3); m <- c(1, -1)
  set.seed(9); b <- h$h_rmvnmean(X, P0, y, cc, m, 2)
  set.seed(9); expect_equal(drop(b), canon_draw(2 * crossprod(X) + P0, 2 * drop(crossprod(X, y - cc)) + drop(P0 %*% m)),
                            tolerance = 1e-12)
  # rmvnsample: no mean solve, the given mean added
  set.seed(10); s <- h$h_rmvnsample(Phi, c(5, 6, 7))
  set.seed(10); expect_equal(drop(s), drop(backsolve(chol(Phi), arma_randn(3))) + c(5, 6, 7), tolerance = 1e-12)
  # rmvnrnd: one factorisation, then p normals per row
  set.seed(11); r <- h$h_rmvnrnd(Phi, c(1, 2, 3), 4L)
  set.seed(11)
  R <- chol(Phi)
  ref <- t(sapply(1:4, function(i) drop(backsolve(R, arma_randn(3))) + c(1, 2, 3)))
  expect_equal(r, ref, tolerance = 1e-12)
  expect_equal(dim(h$h_rmvnrnd(Phi, c(1, 2, 3), 0L)), c(0L, 3L))
  expect_error(h$h_rmvnbasic(matrix(1, 2, 2), c(1, 1)), "solve(): solution not found", fixed = TRUE)
})
