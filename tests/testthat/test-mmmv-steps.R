# The steps of the vector-valued term one at a time, through a test-only
# harness compiled from the package's own sources: the dense forms (full W,
# per-subject blocks and unit caches) against the sparse forms the samplers
# run, and the exported steps that no sampler calls against plain-R replays.

mmmv_harness <- function() source_harness("mmmv", c(
  "frame.cpp", "toolkit.cpp", "mmsteps.cpp", "mmsparse.cpp", "mmindsteps.cpp", "dpsteps.cpp", "mvsteps.cpp"), '
using arma::field; using arma::mat; using arma::sp_mat; using arma::uvec; using arma::vec; using arma::rowvec;

struct Blocks { field<mat> Zs, ZtZs, Xs, Ws, Zmms; field<uvec> Wcols; field<vec> ys; };
static Blocks split(const mat& Z, const mat& X, const mat& W, const mat& Zmm, const vec& y, arma::Col<int> subject,
                    int nsubj, bool sparse) {
  Blocks b;
  b.Zs.set_size(nsubj, 1); b.ZtZs.set_size(nsubj, 1); b.Xs.set_size(nsubj, 1); b.Ws.set_size(nsubj, 1);
  b.Zmms.set_size(nsubj, 1); b.Wcols.set_size(nsubj, 1); b.ys.set_size(nsubj, 1);
  if (sparse) CovUnitSplitMV(Z, X, sp_mat(W).t(), Zmm, y, b.Zs, b.ZtZs, b.Xs, b.Ws, b.Wcols, b.Zmms, b.ys, subject);
  else CovUnitSplitMV(Z, X, W, Zmm, y, b.Zs, b.ZtZs, b.Xs, b.Ws, b.Zmms, b.ys, subject);
  return b;
}

// [[Rcpp::export]]
Rcpp::List h_split(const mat& Z, const mat& X, const mat& W, const mat& Zmm, const vec& y, arma::Col<int> subject,
                   int nsubj, bool sparse) {
  Blocks b = split(Z, X, W, Zmm, y, subject, nsubj, sparse);
  return Rcpp::List::create(Rcpp::Named("Zs") = b.Zs, Rcpp::Named("ZtZs") = b.ZtZs, Rcpp::Named("Xs") = b.Xs,
                            Rcpp::Named("Ws") = b.Ws, Rcpp::Named("Wcols") = b.Wcols, Rcpp::Named("Zmms") = b.Zmms,
                            Rcpp::Named("ys") = b.ys);
}

// [[Rcpp::export]]
Rcpp::List h_prodHW(const mat& W, const mat& Zmm, bool sparse) {
  field<mat> HW(W.n_cols, 1), HWWH(W.n_cols, 1);
  if (sparse) prodHW(sp_mat(W), Zmm, HW, HWWH); else prodHW(W, Zmm, HW, HWWH);
  return Rcpp::List::create(Rcpp::Named("HW") = HW, Rcpp::Named("HWWH") = HWWH);
}

// [[Rcpp::export]]
Rcpp::List h_bmv(const mat& Z, const mat& X, const mat& W, const mat& Zmm, const vec& y, arma::Col<int> subject,
                 int nsubj, const vec& beta, const mat& U, double alpha, double taue, const rowvec& taub, bool sparse) {
  Blocks b = split(Z, X, W, Zmm, y, subject, nsubj, sparse);
  vec zb(y.n_elem, arma::fill::zeros); mat B(nsubj, Z.n_cols);
  if (sparse) bmvstep(b.Zs, b.ZtZs, b.Xs, b.Ws, b.Wcols, b.Zmms, b.ys, beta, U, alpha, taue, taub, zb, B, nsubj, Z.n_cols);
  else bmvstep(b.Zs, b.ZtZs, b.Xs, b.Ws, b.Zmms, b.ys, beta, U, alpha, taue, taub, zb, B, nsubj, Z.n_cols);
  return Rcpp::List::create(Rcpp::Named("B") = B, Rcpp::Named("zb") = zb);
}

// [[Rcpp::export]]
Rcpp::List h_cluster(const mat& Z, const mat& X, const mat& W, const mat& Zmm, const vec& y, arma::Col<int> subject,
                     int nsubj, const vec& beta, const mat& U, double alpha, double taue, const rowvec& taub,
                     mat bstar, arma::Col<int> labels, arma::Col<int> num, double conc, bool sparse) {
  Blocks b = split(Z, X, W, Zmm, y, subject, nsubj, sparse);
  field<vec> ytilde(nsubj, 1); mat Bprec; int nclust = num.n_elem;
  if (sparse) clustermvstep(b.Zs, b.ZtZs, b.Xs, b.Ws, b.Wcols, b.Zmms, b.ys, ytilde, Bprec, U, beta, alpha, taue,
                            taub, bstar, labels, num, nclust, conc, Z.n_cols);
  else clustermvstep(b.Zs, b.ZtZs, b.Xs, b.Ws, b.Zmms, b.ys, ytilde, Bprec, U, beta, alpha, taue, taub, bstar,
                     labels, num, nclust, conc, Z.n_cols);
  return Rcpp::List::create(Rcpp::Named("labels") = labels, Rcpp::Named("num") = num, Rcpp::Named("nclust") = nclust,
                            Rcpp::Named("bstar") = bstar, Rcpp::Named("ytilde") = ytilde, Rcpp::Named("Bprec") = Bprec);
}

// [[Rcpp::export]]
vec h_beta(const mat& X, const mat& W, const mat& Zmm, const vec& y, const mat& U, double alpha, double taue,
           const vec& zb, double taubeta, bool sparse) {
  vec beta; const mat XtX = X.t() * X;
  if (!ISNAN(taubeta)) betamvstep(X, XtX, W, Zmm, y, beta, U, alpha, taue, taubeta, zb, X.n_cols);
  else if (sparse) betamvlsstep(X, XtX, sp_mat(W), Zmm, y, beta, U, alpha, taue, zb, X.n_cols);
  else betamvlsstep(X, XtX, W, Zmm, y, beta, U, alpha, taue, zb, X.n_cols);
  return beta;
}

// [[Rcpp::export]]
Rcpp::List h_alpha(const mat& X, const mat& W, const vec& beta, const mat& Zmm, const vec& zb, const vec& y,
                   const mat& U, double taue, double taualph, bool sparse) {
  vec resid; double alpha = 0;
  if (!ISNAN(taualph)) alphamvstep(X, W, beta, Zmm, zb, y, U, resid, alpha, taue, taualph, y.n_elem);
  else if (sparse) alphamvlsstep(X, sp_mat(W), beta, Zmm, zb, y, U, resid, alpha, taue, y.n_elem);
  else alphamvlsstep(X, W, beta, Zmm, zb, y, U, resid, alpha, taue, y.n_elem);
  return Rcpp::List::create(Rcpp::Named("alpha") = alpha, Rcpp::Named("resid") = resid);
}

// [[Rcpp::export]]
Rcpp::List h_umv(const mat& X, const mat& Omega, const mat& W, const mat& Wsubj, const mat& Zmm, const vec& zb,
                 const vec& beta, const vec& y, const vec& omegaplus, mat U, double alpha, double taue,
                 const mat& Tauu, bool car, bool sparse) {
  const int nunits = W.n_cols;
  mat MM(Wsubj.n_rows, U.n_cols);
  field<mat> HW(nunits, 1), HWWH(nunits, 1);
  if (sparse) {
    const sp_mat Wsp(W);
    prodHW(Wsp, Zmm, HW, HWWH);
    if (car) umvstep(X, sp_mat(Omega).t(), Wsp, sp_mat(Wsubj), Zmm, HW, HWWH, zb, beta, y, omegaplus, U, MM, alpha,
                     taue, Tauu, nunits, y.n_elem);
    else uindmvstep(X, Wsp, sp_mat(Wsubj), Zmm, HW, HWWH, zb, beta, y, U, MM, alpha, taue, Tauu, nunits, y.n_elem);
  } else {
    prodHW(W, Zmm, HW, HWWH);
    if (car) umvstep(X, Omega, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, omegaplus, U, MM, alpha, taue, Tauu, nunits,
                     y.n_elem);
    else uindmvstep(X, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, U, MM, alpha, taue, Tauu, nunits, y.n_elem);
  }
  return Rcpp::List::create(Rcpp::Named("U") = U, Rcpp::Named("MM") = MM);
}

// [[Rcpp::export]]
Rcpp::List h_tau(std::string which, const mat& B, const vec& resid, const mat& Q, const mat& U, const mat& V0inv,
                 rowvec taub, const vec& beta, double alpha, double nu0, Rcpp::NumericVector ab,
                 Rcpp::IntegerVector ints) {
  mat Tauu(U.n_cols, U.n_cols); double taue = 0, taualph = 0, taubeta = 0;
  if (which == "ls") taumvlsstep(B, resid, Q, U, V0inv, Tauu, taub, taue, nu0, ab[0], ab[1], ab[2], ab[3], ints[0],
                                 ints[1], ints[2], ints[3]);
  else if (which == "dp") taumvdpstep(B, resid, Q, U, V0inv, Tauu, taub, taue, nu0, ab[0], ab[1], ab[2], ab[3],
                                      ints[0], ints[1], ints[2], ints[3]);
  else taumvstep(B, resid, Q, U, V0inv, beta, Tauu, taub, taue, taualph, taubeta, alpha, nu0, ab[0], ab[1], ab[2],
                 ab[3], ab[4], ab[5], ab[6], ab[7], ints[0], ints[1], ints[2], ints[4], ints[3]);
  return Rcpp::List::create(Rcpp::Named("Tauu") = Tauu, Rcpp::Named("taub") = taub, Rcpp::Named("taue") = taue,
                            Rcpp::Named("taualph") = taualph, Rcpp::Named("taubeta") = taubeta);
}

// [[Rcpp::export]]
vec h_dic1(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue, const mat& U,
           const mat& X, const mat& Z, const mat& Zmm, const mat& W, const vec& y, arma::Col<int> subject, int nsubj,
           bool sparse) {
  vec devres(4, arma::fill::zeros);
  if (sparse) dic1mvcomp(Deviance, Alpha, Beta, B, Taue, U, X, Z, Zmm, sp_mat(W), y, subject, devres, nsubj);
  else dic1mvcomp(Deviance, Alpha, Beta, B, Taue, U, X, Z, Zmm, W, y, subject, devres, nsubj);
  return devres;
}
')

# Same stream, dense then sparse: the two results.
both_forms <- function(f, ...) {
  set.seed(7); a <- f(..., sparse = FALSE)
  set.seed(7); b <- f(..., sparse = TRUE)
  list(dense = a, sparse = b)
}

mmmv_state <- function(seed = 1) {
  d <- sim_mmmv(nsubj = 6, nper = 4, nunits = 7, nueff = 2, nran = 2, nislands = 1L, seed = seed)
  d$W[, 5] <- 0  # a unit without weight
  set.seed(seed + 100)
  d$beta <- rnorm(2); d$Ucur <- matrix(rnorm(14), 7, 2); d$alpha <- 0.3; d$taue <- 2; d$taub <- c(1.5, 0.7)
  d$zb <- rnorm(nrow(d$X)); d$Tauu <- matrix(c(2, 0.4, 0.4, 1), 2)
  d
}

test_that("the split cuts sorted blocks and keeps each subject's non-zero weight columns", {
  h <- mmmv_harness()
  n <- 6
  Z <- cbind(1, 1:n); X <- matrix(rnorm(n * 2), n); Zmm <- cbind(1, (1:n) / 2); y <- rnorm(n)
  W <- matrix(0, n, 5); W[cbind(1:n, c(1, 3, 3, 5, 2, 2))] <- 1
  s <- c(1L, 1L, 2L, 2L, 2L, 3L)
  dn <- h$h_split(Z, X, W, Zmm, y, s, 3L, FALSE)
  sp <- h$h_split(Z, X, W, Zmm, y, s, 3L, TRUE)
  expect_identical(vapply(dn$Zs, nrow, 1L), c(2L, 3L, 1L))
  for (i in 1:3) {
    expect_equal(dn$ZtZs[[i]], crossprod(dn$Zs[[i]]))
    expect_identical(sp$Zs[[i]], dn$Zs[[i]])
    expect_identical(sp$Zmms[[i]], dn$Zmms[[i]])
    cols <- drop(sp$Wcols[[i]]) + 1
    expect_equal(cols, which(colSums(dn$Ws[[i]] != 0) > 0))
    expect_identical(sp$Ws[[i]], dn$Ws[[i]][, cols, drop = FALSE])
  }
  # unsorted ids are cut by position
  u <- h$h_split(Z[1:4, ], X[1:4, ], W[1:4, ], Zmm[1:4, ], y[1:4], c(1L, 2L, 1L, 2L), 2L, TRUE)
  expect_equal(lapply(u$ys, drop), list(y[1:2], y[3:4]))
  for (sparse in c(FALSE, TRUE)) {
    expect_error(h$h_split(Z, X, W, Zmm, y, c(0L, 1L, 2L, 2L, 2L, 3L), 3L, sparse), "Mat::operator\\(\\): index out of bounds")
    expect_error(h$h_split(Z, X, W, Zmm, y, c(1L, 1L, 3L, 3L, 3L, 3L), 3L, sparse),
                 "Mat::rows\\(\\): indices out of bounds or incorrectly used")
  }
})

test_that("the unit caches hold every unit's rows of W times Zmm", {
  h <- mmmv_harness()
  d <- mmmv_state()
  dn <- h$h_prodHW(d$W, d$Zmm, FALSE)
  sp <- h$h_prodHW(d$W, d$Zmm, TRUE)
  for (s in 1:7) {
    expect_equal(dn$HW[[s]], d$Zmm * d$W[, s])
    expect_equal(dn$HWWH[[s]], crossprod(d$Zmm * d$W[, s]))
    nz <- which(d$W[, s] != 0)
    expect_identical(sp$HW[[s]], dn$HW[[s]][nz, , drop = FALSE])
    expect_equal(sp$HWWH[[s]], dn$HWWH[[s]], tolerance = 1e-14)
  }
  expect_identical(dim(sp$HW[[5]]), c(0L, 2L))
  expect_identical(sp$HWWH[[5]], matrix(0, 2, 2))
  expect_error(h$h_prodHW(d$W, d$Zmm[-1, ], FALSE), "element-wise multiplication")
  expect_error(h$h_prodHW(d$W, d$Zmm[-1, ], TRUE), "element-wise multiplication")
})

test_that("the dense and the sparse forms of every step draw the same values", {
  h <- mmmv_harness()
  d <- mmmv_state()
  nsubj <- 6L
  same <- function(x, info) expect_equal(x$dense, x$sparse, tolerance = 1e-12, info = info)
  same(both_forms(h$h_bmv, d$Z, d$X, d$W, d$Zmm, d$y, d$subject, nsubj, d$beta, d$Ucur, d$alpha, d$taue, d$taub),
       "bmvstep")
  same(both_forms(h$h_beta, d$X, d$W, d$Zmm, d$y, d$Ucur, d$alpha, d$taue, d$zb, NA_real_), "betamvlsstep")
  same(both_forms(h$h_alpha, d$X, d$W, d$beta, d$Zmm, d$zb, d$y, d$Ucur, d$taue, NA_real_), "alphamvlsstep")
  for (car in c(TRUE, FALSE))
    same(both_forms(h$h_umv, d$X, d$Omega, d$W, d$Wsubj, d$Zmm, d$zb, d$beta, d$y, d$omegaplus, d$Ucur, d$alpha,
                    d$taue, d$Tauu, car), paste("unit sweep", car))
  bstar <- matrix(rnorm(6), 3, 2)
  same(both_forms(h$h_cluster, d$Z, d$X, d$W, d$Zmm, d$y, d$subject, nsubj, d$beta, d$Ucur, d$alpha, d$taue, d$taub,
                  bstar, c(0L, 1L, 2L, 0L, 1L, 1L), c(2L, 3L, 1L), 1.3), "clustermvstep")
  set.seed(3)
  ch <- list(Deviance = rnorm(4, 100), Alpha = rnorm(4), Beta = matrix(rnorm(8), 4), B = matrix(rnorm(48), 4),
             Taue = rgamma(4, 5), U = matrix(rnorm(56), 4))
  same(with(ch, both_forms(h$h_dic1, Deviance, Alpha, Beta, B, Taue, U, d$X, d$Z, d$Zmm, d$W, d$y, d$subject, nsubj)),
       "dic1mvcomp")
})

test_that("a single unit-effect sweep follows its full conditionals", {
  h <- mmmv_harness()
  d <- mmmv_state(2)
  for (car in c(TRUE, FALSE)) {
    set.seed(5)
    r <- h$h_umv(d$X, d$Omega, d$W, d$Wsubj, d$Zmm, d$zb, d$beta, d$y, d$omegaplus, d$Ucur, d$alpha, d$taue, d$Tauu,
                 car, TRUE)
    set.seed(5)
    U <- d$Ucur
    off <- drop(d$X %*% d$beta) + d$alpha + d$zb
    for (s in 1:7) {
      r0 <- d$y - off - mmmv_term(d$W[, -s, drop = FALSE], d$Zmm, U[-s, , drop = FALSE])
      H <- d$Zmm * d$W[, s]
      P <- d$taue * crossprod(H) + (if (car) d$omegaplus[s] else 1) * d$Tauu
      m <- d$taue * drop(crossprod(H, r0))
      if (car) m <- m + drop(d$Tauu %*% colSums(d$Omega[s, -s] * U[-s, , drop = FALSE]))
      U[s, ] <- canon_draw(P, m)
    }
    if (car) U <- sweep(U, 2, colMeans(U))
    expect_equal(r$U, U, tolerance = 1e-10, info = car)
    expect_equal(r$MM, d$Wsubj %*% U, tolerance = 1e-10, info = car)
  }
})

test_that("the proper-prior steps and the precision steps that no sampler calls follow their full conditionals", {
  h <- mmmv_harness()
  d <- mmmv_state(3)
  # fixed effects under N(0, I / taubeta), intercept under N(0, 1 / taualph)
  set.seed(6)
  b <- h$h_beta(d$X, d$W, d$Zmm, d$y, d$Ucur, d$alpha, d$taue, d$zb, 0.5, FALSE)
  set.seed(6)
  off <- d$zb + d$alpha + mmmv_term(d$W, d$Zmm, d$Ucur)
  expect_equal(b, as.matrix(canon_draw(d$taue * crossprod(d$X) + diag(0.5, 2), d$taue * drop(crossprod(d$X, d$y - off)))),
               tolerance = 1e-10)
  set.seed(6)
  a <- h$h_alpha(d$X, d$W, d$beta, d$Zmm, d$zb, d$y, d$Ucur, d$taue, 3, FALSE)
  set.seed(6)
  res <- d$y - (drop(d$X %*% d$beta) + d$zb + mmmv_term(d$W, d$Zmm, d$Ucur))
  v <- 1 / (length(d$y) * d$taue + 3)
  al <- rnorm(1, sum(res) * d$taue * v, sqrt(v))
  expect_equal(a$alpha, al)
  expect_equal(drop(a$resid), res - al, tolerance = 1e-12)
  # the precision steps: Wishart, taub per column, taue (then taualph, taubeta)
  Q <- diag(d$omegaplus) - d$Omega
  V0inv <- solve(matrix(c(1, 0.2, 0.2, 2), 2))
  B <- matrix(rnorm(10), 5, 2); resid <- rnorm(24)
  ab <- c(1.5, 2, 0.5, 3, 0.7, 1.1, 0.9, 1.3)
  for (which in c("ls", "dp", "full")) {
    # ints: nunits, nsubj, nobs, nislands (ls, full, then nfix); nclust, nunits, nobs, nislands (dp)
    count <- if (which == "dp") 4L else 6L
    ints <- if (which == "dp") c(count, 7L, 24L, 2L) else c(7L, count, 24L, 2L, 2L)
    # shape and rate offsets: a_b, a_e, b_b, b_e; in the full step a_b, a_e, a_alph, a_beta, b_b, ...
    off <- if (which == "full") ab[c(1, 2, 5, 6)] else ab[1:4]
    set.seed(8)
    r <- h$h_tau(which, B, resid, Q, d$Ucur, V0inv, c(0, 0), d$beta, 0.4, 2.5, ab, ints)
    set.seed(8)
    S <- t(d$Ucur) %*% Q %*% d$Ucur
    Tauu <- ref_wish(solve(S + solve(V0inv)), 7 - 2 + 2.5)
    taub <- vapply(1:2, function(j) rgamma(1, count * 0.5 + off[1], scale = 1 / (sum(B[, j]^2) * 0.5 + off[3])), 0)
    taue <- rgamma(1, 24 * 0.5 + off[2], scale = 1 / (sum(resid^2) * 0.5 + off[4]))
    if (which == "full") {
      taualph <- rgamma(1, 0.5 + ab[3], scale = 1 / (0.4^2 * 0.5 + ab[7]))
      taubeta <- rgamma(1, 2 * 0.5 + ab[4], scale = 1 / (sum(d$beta^2) * 0.5 + ab[8]))
      expect_equal(c(r$taualph, r$taubeta), c(taualph, taubeta), tolerance = 1e-12)
    }
    expect_equal(r$Tauu, Tauu, tolerance = 1e-10, info = which)
    expect_equal(drop(r$taub), taub, tolerance = 1e-12, info = which)
    expect_equal(r$taue, taue, tolerance = 1e-12, info = which)
  }
})
