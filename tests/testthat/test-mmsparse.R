# The multiple-membership samplers work on the non-zero weights and take the
# joint unit draws' mean from the Cholesky factor. Neither may change a draw
# beyond rounding: the chains of a build that worked on the dense matrices
# are pinned in fixtures/mm-reference.rds (tools/make-mm-reference.R).

test_that("every multiple-membership sampler draws what the dense build drew, up to rounding", {
  # The CAR data are simulated through eigen(), whose eigenvectors for repeated
  # eigenvalues depend on the LAPACK: the pinned chains hold for the data that
  # the reference LAPACK simulates.
  skip_if(Sys.getenv("PARVOLINTH_TIER") == "openblas", "reference chains pinned with the reference LAPACK")
  ref <- readRDS(test_path("fixtures", "mm-reference.rds"))
  new <- mmref_run()
  expect_setequal(names(new), names(ref))
  for (e in names(ref)) {
    expect_setequal(names(new[[e]]), names(ref[[e]]))
    for (nm in names(ref[[e]]))
      expect_equal(unclass(new[[e]][[nm]]), unclass(ref[[e]][[nm]]), tolerance = 1e-10, info = paste(e, nm))
  }
})

# One harness compiled from the package's sources for the tests below.
mmsparse_harness <- function() source_harness("mmsparse", c(
  "frame.cpp", "toolkit.cpp", "dpsteps.cpp", "mmsteps.cpp", "mmindsteps.cpp", "dpmmsteps.cpp", "mmsparse.cpp"), '
// [[Rcpp::export]]
Rcpp::List h_products(const arma::mat& W, const arma::vec& u, const arma::vec& r, const arma::mat& Q,
                      double taue, double tauu) {
  const mmweights f = mmweightsform(W);
  arma::vec Wu, Wtr, ss; arma::mat Phi;
  mmprod(f.byunit, u, Wu); mmtprod(f.byunit, r, Wtr); mmcolsumsq(f.byunit, ss);
  mmprecision(f, taue, tauu, Phi);
  arma::mat Phic; mmprecision(mmweightsform(W, true), taue, tauu, Phic); // from the cached W\'W
  return Rcpp::List::create(Rcpp::Named("Wu") = Wu, Rcpp::Named("Wtr") = Wtr, Rcpp::Named("ss") = ss,
                            Rcpp::Named("Phi") = Phi, Rcpp::Named("Phic") = Phic,
                            Rcpp::Named("q") = mmquad(arma::sp_mat(Q), u));
}
// [[Rcpp::export]]
arma::vec h_chol(arma::mat Phi, const arma::vec& h) { arma::vec out; cholcanondraw(Phi, h, out); return out; }
// [[Rcpp::export]]
arma::vec h_canon(const arma::mat& Phi, const arma::vec& h) { arma::vec out; canondraw(Phi, h, out); return out; }
using namespace arma;
// Each step through its dense signature (dense = true) or the sparse step it wraps, from the same state.
// [[Rcpp::export]]
Rcpp::List h_steps(const mat& X, const mat& Z, const mat& W, const mat& Wsubj, const mat& Omega, const vec& y,
                   arma::Col<int> subject, vec u, const vec& beta, vec zb, double alpha, bool dense) {
  const int nsubj = subject.max(), nran = Z.n_cols, nunits = W.n_cols;
  field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1), Ws(nsubj, 1);
  field<vec> ys(nsubj, 1), ytilde(nsubj, 1);
  CovUnitSplitMM(Z, X, W, y, Zs, ZtZs, Xs, Ws, ys, subject);
  const vec omegaplus = sum(Omega, 1);
  const sp_mat Wsp(W), Wss(Wsubj), Os(Omega);
  const mmweights Wf = mmweightsform(W, true);
  vec wsumsq(nunits), mm, Wu = W * u, ui = u, mmi;
  dotMMvecs(W, wsumsq);
  rowvec taub(nran, fill::value(1.5));
  mat B(nsubj, nran), Phi, XtX = X.t() * X, WtW = W.t() * W;
  const double taue = 2.0, tauu = 0.8;
  // subject draws, unit sweep, joint unit draw, cluster sweep, in that order on one stream
  if (dense) bcholstep(Zs, ZtZs, Xs, Ws, ys, beta, u, alpha, taue, taub, zb, B, nsubj, nran);
  else bcholwu(Zs, ZtZs, Xs, ys, beta, Wu, alpha, taue, taub, zb, B, nran);
  if (dense) ustep(X, Omega, W, wsumsq, Wsubj, beta, zb, y, omegaplus, u, mm, alpha, taue, tauu, nunits, y.n_elem);
  else usweep(X, Os, Wsp, wsumsq, Wss, beta, zb, y, omegaplus, u, Wu, mm, alpha, taue, tauu, nunits);
  if (dense) uindstep(X, W, WtW, Wsubj, beta, zb, y, ui, mmi, alpha, taue, tauu, nunits);
  else { vec Wui; uinddraw(X, Wf, Wss, beta, zb, y, nullptr, ui, Wui, mmi, Phi, alpha, taue, tauu); }
  arma::Col<int> labels, num; int nclust = 0; mat bstar, Bprec(nran, nran, fill::zeros); double conc = 1.0;
  dpinitstate(nsubj, nran, taub, labels, num, nclust, bstar);
  if (dense) clustermmstep(Zs, ZtZs, Xs, Ws, ys, ytilde, Bprec, u, beta, alpha, taue, taub, bstar, labels, num,
                           nclust, conc, nran);
  else { vec Wu2 = W * u; clustermmwu(Zs, ZtZs, Xs, ys, ytilde, Bprec, Wu2, beta, alpha, taue, taub, bstar, labels,
                                      num, nclust, conc, nran); }
  return Rcpp::List::create(Rcpp::Named("B") = B, Rcpp::Named("zb") = zb, Rcpp::Named("u") = u,
                            Rcpp::Named("mm") = mm, Rcpp::Named("ui") = ui, Rcpp::Named("mmi") = mmi,
                            Rcpp::Named("labels") = labels, Rcpp::Named("bstar") = bstar);
}
')

test_that("the sparse products agree with the dense ones", {
  h <- mmsparse_harness()
  set.seed(3)
  n <- 40; k <- 7
  W <- matrix(0, n, k)
  for (i in seq_len(n)) W[i, sample.int(k, sample(1:3, 1))] <- rnorm(1)
  W[, 5] <- 0 # a unit without weight
  u <- rnorm(k); r <- rnorm(n)
  A <- matrix(rbinom(k * k, 1, 0.3), k); A <- (A + t(A)) > 0; diag(A) <- FALSE
  Q <- diag(rowSums(A)) - A * 1
  p <- h$h_products(W, u, r, Q, 2.5, 0.7)
  expect_equal(drop(p$Wu), drop(W %*% u), tolerance = 1e-14)
  expect_equal(drop(p$Wtr), drop(crossprod(W, r)), tolerance = 1e-14)
  expect_equal(drop(p$ss), colSums(W^2), tolerance = 1e-14)
  expect_equal(p$Phi, 2.5 * crossprod(W) + diag(0.7, k), tolerance = 1e-14)
  expect_true(isSymmetric(p$Phi, tol = 0))
  expect_identical(p$Phic, p$Phi)
  expect_equal(p$q, drop(t(u) %*% Q %*% u), tolerance = 1e-14)
})

test_that("the Cholesky-mean draw takes the same normals as the general draw", {
  h <- mmsparse_harness()
  set.seed(5)
  k <- 40
  A <- matrix(rnorm(k * 60), 60)
  dense <- crossprod(A) + diag(k)
  band <- diag(3, k); for (i in 1:(k - 1)) band[i, i + 1] <- band[i + 1, i] <- 1 # factorised in band storage
  small <- matrix(c(2, 0.3, 0.3, 1), 2)
  for (Phi in list(dense, band, small, crossprod(A[, 1:5]) + diag(5))) {
    b <- rnorm(nrow(Phi))
    set.seed(9); x <- h$h_chol(Phi, b); s1 <- .Random.seed
    set.seed(9); y <- h$h_canon(Phi, b); s2 <- .Random.seed
    expect_equal(x, y, tolerance = 1e-12)
    expect_identical(s1, s2)
    # the mean and the root against R's own factorisation, on the same normals
    set.seed(9); z <- arma_randn(nrow(Phi))
    expect_equal(drop(x), drop(solve(Phi, b) + backsolve(chol(Phi), z)), tolerance = 1e-10)
  }
  # Not positive definite, singular: the general draw's failures, after as many normals.
  notpd <- diag(c(1, 1, -1, 1))
  set.seed(9); expect_error(h$h_chol(notpd, rep(1, 4)), "chol(): decomposition failed", fixed = TRUE)
  s1 <- .Random.seed
  set.seed(9); expect_error(h$h_canon(notpd, rep(1, 4)), "chol(): decomposition failed", fixed = TRUE)
  expect_identical(s1, .Random.seed)
  sing <- matrix(1, 4, 4)
  expect_error(h$h_chol(sing, rep(1, 4)), "solve(): solution not found", fixed = TRUE)
})

test_that("the dense steps and the sparse steps they wrap draw the same", {
  h <- mmsparse_harness()
  d <- sim_mm(nunits = 12L, adjacency = "grid", nsubj = 10L, nper = 4L, taub = c(2, 3), seed = 7)
  set.seed(2)
  u <- rnorm(12); beta <- c(0.5, -1); zb <- rnorm(length(d$y))
  run <- function(dense) {
    set.seed(8)
    h$h_steps(d$X, d$Z, d$W, d$Wsubj, d$Omega, d$y, d$subject, u, beta, zb, 0.3, dense)
  }
  a <- run(TRUE); b <- run(FALSE)
  for (nm in c("B", "zb", "u", "mm", "labels", "bstar")) expect_identical(a[[nm]], b[[nm]], info = nm)
  for (nm in c("ui", "mmi")) expect_equal(a[[nm]], b[[nm]], tolerance = 1e-12, info = nm)
  # The subject draws see X_i beta + alpha + W_i u: the first subject's two-effect draw replayed in R.
  i <- d$subject == 1
  Zi <- d$Z[i, ]; ri <- d$y[i] - (drop(d$X[i, ] %*% beta) + 0.3 + drop(d$W[i, ] %*% u))
  Phi <- 2 * crossprod(Zi) + diag(1.5, 2)
  set.seed(8); z <- arma_randn(2)
  expect_equal(a$B[1, ], drop(solve(Phi, 2 * crossprod(Zi, ri)) + backsolve(chol(Phi), z)), tolerance = 1e-10)
})
