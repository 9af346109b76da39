# The multiple-membership samplers work on the non-zero weights and take the
# joint unit draws' mean from the Cholesky factor. Neither may change a draw
# beyond rounding: the chains of a build that worked on the dense matrices
# are pinned in fixtures/mm-reference.rds (tools/make-mm-reference.R).

test_that("every multiple-membership sampler draws what the dense build drew, up to rounding", {
  ref <- readRDS(test_path("fixtures", "mm-reference.rds"))
  new <- mmref_run()
  expect_setequal(names(new), names(ref))
  for (e in names(ref)) {
    expect_setequal(names(new[[e]]), names(ref[[e]]))
    for (nm in names(ref[[e]]))
      expect_equal(unclass(new[[e]][[nm]]), unclass(ref[[e]][[nm]]), tolerance = 1e-10, info = paste(e, nm))
  }
})

sparse_harness <- function() {
  src <- Sys.getenv("PARVOLINTH_SRC")
  skip_if_not(nzchar(src) && file.exists(file.path(src, "mmsparse.cpp")), "package sources not available")
  skip_if_not_installed("RcppArmadillo")
  code <- sprintf('
// [[Rcpp::depends(RcppArmadillo)]]
// [[Rcpp::plugins(cpp17)]]
#include "%1$s/frame.cpp"
#include "%1$s/toolkit.cpp"
#include "%1$s/dpsteps.cpp"
#include "%1$s/mmsparse.cpp"
// [[Rcpp::export]]
Rcpp::List h_products(const arma::mat& W, const arma::vec& u, const arma::vec& r, const arma::mat& Q,
                      double taue, double tauu) {
  const mmweights f = mmweightsform(W);
  arma::vec Wu, Wtr, ss; arma::mat Phi;
  mmprod(f.byunit, u, Wu); mmtprod(f.byunit, r, Wtr); mmcolsumsq(f.byunit, ss);
  mmprecision(f, taue, tauu, Phi);
  return Rcpp::List::create(Rcpp::Named("Wu") = Wu, Rcpp::Named("Wtr") = Wtr, Rcpp::Named("ss") = ss,
                            Rcpp::Named("Phi") = Phi, Rcpp::Named("q") = mmquad(arma::sp_mat(Q), u));
}
// [[Rcpp::export]]
arma::vec h_chol(arma::mat Phi, const arma::vec& h) { arma::vec out; cholcanondraw(Phi, h, out); return out; }
// [[Rcpp::export]]
arma::vec h_canon(const arma::mat& Phi, const arma::vec& h) { arma::vec out; canondraw(Phi, h, out); return out; }
', normalizePath(src))
  env <- new.env()
  Rcpp::sourceCpp(code = code, env = env, cacheDir = file.path(tempdir(), "parvolinth-harness"))
  env
}

test_that("the sparse products agree with the dense ones", {
  h <- sparse_harness()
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
  expect_equal(p$q, drop(t(u) %*% Q %*% u), tolerance = 1e-14)
})

test_that("the Cholesky-mean draw takes the same normals as the general draw", {
  h <- sparse_harness()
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
