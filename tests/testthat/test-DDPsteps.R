# The dose-design steps that the DDP entry point calls only in part (initlogp
# and zdcomp not at all), checked through a test-only harness compiled from the
# package's own sources.

ddp_harness <- function() source_harness("ddp", c(
  "frame.cpp", "toolkit.cpp", "lgm.cpp", "dpsteps.cpp", "ddpsteps.cpp"), '
static arma::field<arma::mat> matfield(const Rcpp::List& l) {
  arma::field<arma::mat> f(l.size()); for (int i = 0; i < l.size(); ++i) f(i) = Rcpp::as<arma::mat>(l[i]); return f; }
static arma::field<arma::rowvec> rowfield(const Rcpp::List& l) {
  arma::field<arma::rowvec> f(l.size()); for (int i = 0; i < l.size(); ++i) f(i) = Rcpp::as<arma::rowvec>(l[i]); return f; }
// [[Rcpp::export]]
Rcpp::List h_extractE(const arma::mat& atoms, arma::Col<int> trtsize, int nran) {
  arma::field<arma::mat> F1(atoms.n_rows, 1), F2(atoms.n_rows, trtsize.n_elem);
  arma::field<arma::vec> F3(atoms.n_rows, trtsize.n_elem);
  extractE(atoms, trtsize, trtsize, F1, F2, F3, nran);
  return Rcpp::List::create(Rcpp::wrap(F1), Rcpp::wrap(F2), Rcpp::wrap(F3)); }
// [[Rcpp::export]]
arma::mat h_buildP(Rcpp::List Pmvn, Rcpp::List tauind, arma::rowvec rho, arma::rowvec taucar, Rcpp::List Omega,
                   Rcpp::List omegaplus, arma::Col<int> trttype, int ndose) {
  arma::mat P(ndose, ndose);
  buildP(matfield(Pmvn), rowfield(tauind), rho, taucar, matfield(Omega), rowfield(omegaplus), trttype, P);
  return P; }
// [[Rcpp::export]]
Rcpp::List h_initlogp(Rcpp::List Omega, Rcpp::List omegaplus, const arma::mat& atoms, arma::Col<int> trtsize,
                      arma::Col<int> trttype, const arma::mat& Lambda, arma::rowvec taucar, arma::rowvec rho) {
  arma::field<arma::mat> F1(atoms.n_rows, 1), F2(atoms.n_rows, trtsize.n_elem);
  arma::field<arma::vec> F3(atoms.n_rows, trtsize.n_elem);
  extractE(atoms, trttype, trtsize, F1, F2, F3, Lambda.n_rows);
  arma::vec lp(rho.n_elem); arma::field<arma::mat> Q(rho.n_elem);
  initlogp(matfield(Omega), rowfield(omegaplus), F3, Lambda, taucar, rho, trttype, lp, Q);
  return Rcpp::List::create(lp, Rcpp::wrap(Q)); }
// [[Rcpp::export]]
Rcpp::List h_zdcomp(const arma::mat& Dose, const arma::mat& atoms, const arma::mat& Z, arma::Col<int> subject) {
  const int nsubj = Dose.n_rows;
  arma::field<arma::mat> Ds(nsubj); buildD(Ds, Dose, Z.n_cols);
  arma::mat bmat(nsubj, Z.n_cols); arma::vec zb(Z.n_rows);
  zdcomp(Ds, atoms, Z, bmat, subject, zb);
  return Rcpp::List::create(bmat, zb); }
// [[Rcpp::export]]
Rcpp::List h_split(const arma::mat& Dose, const arma::mat& Z, const arma::mat& X, const arma::vec& y,
                   arma::Col<int> subject, int nsubj) {
  arma::field<arma::mat> Ds(nsubj), Zs(nsubj), Xs(nsubj), ZDtZDs(nsubj), ZDs(nsubj); arma::field<arma::vec> ys(nsubj);
  buildD(Ds, Dose, Z.n_cols);
  CovUnitSplitDDP(Z, X, Ds, y, Zs, Xs, ys, ZDtZDs, ZDs, subject);
  return Rcpp::List::create(Rcpp::wrap(Ds), Rcpp::wrap(ZDs), Rcpp::wrap(ZDtZDs)); }
')

test_that("extractE cuts an atom into the worked layout", {
  h <- ddp_harness()
  th <- 0:7  # nran 2, trtsize (2, 1): ndose 4
  f <- h$h_extractE(rbind(th, th + 10), c(2L, 1L), 2L)
  expect_equal(f[[1]][[1]], rbind(c(0, 1, 2, 3), c(4, 5, 6, 7)))
  F2 <- f[[2]]; F3 <- f[[3]]  # field nr x ntrt, stored column-major
  expect_equal(F2[[1]], rbind(c(1, 2), c(5, 6)))
  expect_equal(drop(F3[[1]]), c(1, 2, 5, 6))
  expect_equal(drop(F3[[3]]), c(3, 7))
  expect_equal(drop(F3[[4]]), c(13, 17))
})

test_that("buildP places the blocks in treatment order with a counter per type; other codes are independent", {
  h <- ddp_harness()
  Om <- list(matrix(c(0, 1, 1, 0), 2), matrix(c(0, 1, 0, 1, 0, 1, 0, 1, 0), 3))
  op <- lapply(Om, rowSums)
  Pm <- list(matrix(c(2, 0.5, 0.5, 3), 2))
  ti <- list(c(4, 5), 7)
  # types 1, 3, 1, 2, 0: CAR 0, independent 0, CAR 1, MVN 0, independent 1
  P <- h$h_buildP(Pm, ti, c(0.3, 0.7), c(2, 3), Om, op, c(1L, 3L, 1L, 2L, 0L), 11L)
  ref <- matrix(0, 11, 11); ref[1, 1] <- 1
  put <- function(ref, s, B) { ref[s, s] <- B; ref }
  ref <- put(ref, 2:3, 2 * (diag(op[[1]]) - 0.3 * Om[[1]]))
  ref <- put(ref, 4:5, diag(c(4, 5)))
  ref <- put(ref, 6:8, 3 * (diag(op[[2]]) - 0.7 * Om[[2]]))
  ref <- put(ref, 9:10, Pm[[1]])
  ref <- put(ref, 11, 7)
  expect_equal(P, ref)
  expect_error(h$h_buildP(list(), list(), 0.5, 1, Om[1], op[1], 1L, 2L),
               "Mat::submat\\(\\): indices out of bounds or incorrectly used")
  expect_equal(h$h_buildP(list(), list(), numeric(0), numeric(0), list(), list(), integer(0), 3L),
               diag(c(1, 0, 0)))
})

test_that("initlogp gives every CAR treatment its log full conditional in rho", {
  h <- ddp_harness()
  set.seed(1)
  Om <- list(matrix(c(0, 1, 1, 0), 2), matrix(c(0, 1, 0, 1, 0, 1, 0, 1, 0), 3))
  op <- lapply(Om, rowSums)
  trtsize <- c(2L, 1L, 3L); trttype <- c(1L, 3L, 1L)
  atoms <- matrix(rnorm(3 * 2 * 7), 3)
  Lambda <- matrix(c(2, 0.3, 0.3, 1), 2)
  r <- h$h_initlogp(Om, op, atoms, trtsize, trttype, Lambda, c(1.5, 0.5), c(0.8, 0.65))
  offs <- c(1, 4)
  for (c in 1:2) {
    Q <- diag(op[[c]]) - c(0.8, 0.65)[c] * Om[[c]]
    S <- sum(apply(atoms, 1, function(th) {
      f <- as.vector(t(matrix(th, 2, 7, byrow = TRUE)[, offs[c] + seq_len(nrow(Q)) , drop = FALSE]))
      sum(f * (kronecker(Lambda, Om[[c]]) %*% f))
    }))
    want <- 2 * 0.5 * 3 * log(abs(det(Q))) + 0.5 * c(0.8, 0.65)[c] * c(1.5, 0.5)[c] * S
    expect_equal(r[[1]][c], want, tolerance = 1e-12)
    expect_equal(r[[2]][[c]], Q)
  }
})

test_that("the per-subject blocks and zdcomp apply each subject's dose design", {
  h <- ddp_harness()
  set.seed(2)
  subject <- c(1L, 2L, 2L, 3L, 3L, 3L)
  Z <- cbind(1, rnorm(6)); X <- matrix(rnorm(6), 6); y <- rnorm(6)
  Dose <- rbind(c(1, 0.5, 2), c(0, 0, 0), c(1, 1, -1))
  s <- h$h_split(Dose, Z, X, y, subject, 3L)
  for (i in 1:3) {
    expect_equal(s[[1]][[i]], kronecker(diag(2), t(Dose[i, ])))
    expect_equal(s[[2]][[i]], kronecker(Z[subject == i, , drop = FALSE], t(Dose[i, ])))
    expect_equal(s[[3]][[i]], crossprod(s[[2]][[i]]))
  }
  expect_true(all(s[[2]][[2]] == 0))
  atoms <- matrix(rnorm(18), 3)
  z <- h$h_zdcomp(Dose, atoms, Z, subject)
  B <- t(sapply(1:3, function(i) drop(kronecker(diag(2), t(Dose[i, ])) %*% atoms[i, ])))
  expect_equal(z[[1]], B)
  expect_equal(drop(z[[2]]), rowSums(Z * B[subject, ]))
  expect_error(h$h_split(Dose, Z, X, y, c(1L, 1L, 3L, 3L, 3L, 3L), 3L),
               "Mat::rows\\(\\): indices out of bounds or incorrectly used")
  expect_error(h$h_split(Dose[1:2, ], Z, X, y, subject, 3L), "Mat::row\\(\\): index out of bounds")
})
