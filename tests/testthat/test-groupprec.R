# The precision of the group effects, taueta, after the centred draw of eta:
# eta has ngroups - 1 free contrasts, so under its Gamma(1, 1) prior taueta is
# drawn from Gamma((ngroups - 1) / 2 + 1, rate eta'eta / 2 + 1). The steps of
# mmIgroup, mmIgroupDP and of mmmult's grouped terms, through a test-only
# harness compiled from the package's own sources, against R's rgamma.

groupprec_harness <- function() source_harness("groupprec", c(
  "frame.cpp", "toolkit.cpp", "dpsteps.cpp", "mmsteps.cpp", "mmindsteps.cpp", "dpmmsteps.cpp", "mmsparse.cpp",
  "mmdprun.cpp", "mmIgroupDP.cpp", "mmmultsteps.cpp"), '
using arma::field; using arma::mat; using arma::rowvec; using arma::vec;

// mmIgroup precisions: tauu, taueta, taub, taue, taualph, taubeta.
// [[Rcpp::export]]
Rcpp::NumericVector h_tau_group(const mat& B, const mat& H, const vec& resid, const vec& u, const vec& eta,
                                const vec& beta, double alpha, double ustrength) {
  double tauu = 0, taue = 0, taualph = 0, taubeta = 0, taueta = 0; rowvec taub(B.n_cols);
  tauetastep(B, H, resid, u, eta, beta, tauu, taub, taue, taualph, taubeta, taueta, alpha, ustrength, 1.0, 1.0,
             0.01, 0.1, 1.0, ustrength, 1.0, 1.0, 0.01, 0.1, 1.0, u.n_elem, B.n_rows, resid.n_elem, beta.n_elem,
             H.n_cols);
  Rcpp::NumericVector out = {tauu, taueta};
  for (double t : taub) out.push_back(t);
  out.push_back(taue); out.push_back(taualph); out.push_back(taubeta);
  return out;
}

// mmIgroupDP precisions: tauu, taub, taue, taueta.
// [[Rcpp::export]]
Rcpp::NumericVector h_tau_groupdp(const mat& bstar, const mat& H, const vec& resid, const vec& u, const vec& eta,
                                  double ustrength) {
  double tauu = 0, taue = 0, taueta = 0; rowvec taub(bstar.n_cols);
  taummigdpstep(bstar, H, resid, u, eta, tauu, taub, taue, taueta, ustrength, 1.0, 1.0, 1.0, ustrength, 1.0, 1.0,
                1.0, bstar.n_rows, u.n_elem, resid.n_elem, H.n_cols);
  Rcpp::NumericVector out = {tauu};
  for (double t : taub) out.push_back(t);
  out.push_back(taue); out.push_back(taueta);
  return out;
}

// One grouped term of mmmult through the term sweep: u, eta, tauu, taueta.
// [[Rcpp::export]]
Rcpp::List h_grouped_term(const mat& X, const mat& W, const mat& M, const vec& y, const vec& beta, const vec& zb,
                          double alpha, double taue, vec u0, vec eta0, double tauu0, double taueta0,
                          double ustrength) {
  field<vec> u(1), ustar(0), eta(1); field<arma::Col<int>> unum(0); field<arma::Col<unsigned int>> ulabels(0);
  u(0) = u0; eta(0) = eta0;
  rowvec uconc, tauu(1), taueta(1); arma::Row<int> unclust;
  tauu(0) = tauu0; taueta(0) = taueta0;
  field<mat> wmats(1), WtW(1), Mmats(1), MtM(1); field<vec> wsumsq(1);
  wmats(0) = W; WtW(0) = W.t() * W; wsumsq(0) = arma::sum(arma::square(W), 0).t(); Mmats(0) = M; MtM(0) = M.t() * M;
  arma::Col<int> typet = {3}; vec other(y.n_elem, arma::fill::zeros);
  umultsteps(u, ustar, unum, ulabels, uconc, unclust, eta, tauu, taueta, field<mat>(0), field<rowvec>(0), wmats, WtW,
             wsumsq, Mmats, MtM, arma::Col<int>(), typet, X, y, beta, zb, alpha, taue, other, ustrength);
  return Rcpp::List::create(Rcpp::Named("u") = u(0), Rcpp::Named("eta") = eta(0), Rcpp::Named("tauu") = tauu(0),
                            Rcpp::Named("taueta") = taueta(0));
}
')

# Units in ngroups equal groups, a fixed centred eta and a unit deviation.
groupprec_state <- function(ngroups, nunits = 10, seed = 1) {
  set.seed(seed)
  H <- outer(rep_len(seq_len(ngroups), nunits), seq_len(ngroups), "==") * 1
  eta <- rnorm(ngroups); eta <- eta - mean(eta)
  list(H = H, eta = eta, u = drop(H %*% eta) + rnorm(nunits, 0, 0.5), B = matrix(rnorm(16), 8, 2),
       resid = rnorm(30), beta = c(0.4, -1.2), alpha = 0.3)
}

# taueta's full conditional given the centred eta.
taueta_draw <- function(eta) rgamma(1, (length(eta) - 1) / 2 + 1, rate = sum(eta^2) / 2 + 1)

test_that("mmIgroup and mmIgroupDP draw taueta on the ngroups - 1 contrasts of eta, in their draw order", {
  h <- groupprec_harness()
  gam <- function(count, ss, a, b) rgamma(1, count / 2 + a, rate = ss / 2 + b)
  for (ngroups in c(1, 2, 5)) {
    s <- groupprec_state(ngroups)
    d <- s$u - drop(s$H %*% s$eta)
    set.seed(40 + ngroups)
    r <- h$h_tau_group(s$B, s$H, s$resid, s$u, s$eta, s$beta, s$alpha, 0.7)
    set.seed(40 + ngroups)
    ref <- c(gam(10, sum(d^2), 0.7, 0.7), taueta_draw(s$eta),
             gam(8, sum(s$B[, 1]^2), 1, 1), gam(8, sum(s$B[, 2]^2), 1, 1), gam(30, sum(s$resid^2), 1, 1),
             gam(1, s$alpha^2, 0.01, 0.01), gam(2, sum(s$beta^2), 0.1, 0.1))
    expect_equal(r, ref, tolerance = 1e-14, info = ngroups)
    # the Dirichlet-process form: taub over the clusters, taueta last
    bstar <- s$B[1:3, ]
    set.seed(50 + ngroups)
    r <- h$h_tau_groupdp(bstar, s$H, s$resid, s$u, s$eta, 0.7)
    set.seed(50 + ngroups)
    ref <- c(gam(10, sum(d^2), 0.7, 0.7), gam(3, sum(bstar[, 1]^2), 1, 1), gam(3, sum(bstar[, 2]^2), 1, 1),
             gam(30, sum(s$resid^2), 1, 1), taueta_draw(s$eta))
    expect_equal(r, ref, tolerance = 1e-14, info = ngroups)
  }
})

test_that("a grouped term of mmmult draws taueta on the contrasts of its new, centred eta", {
  h <- groupprec_harness()
  for (ngroups in c(2, 5)) {
    s <- groupprec_state(ngroups, seed = 2)
    n <- 30
    W <- sim_weights(n, 10, rep(1:6, each = 5), 5)$W
    X <- matrix(rnorm(2 * n), n); zb <- rnorm(n); y <- rnorm(n, 0, 2)
    set.seed(60 + ngroups)
    r <- h$h_grouped_term(X, W, s$H, y, s$beta, zb, s$alpha, 2, s$u, s$eta, 1.3, 0.8, 0.5)
    set.seed(60 + ngroups)
    off <- drop(X %*% s$beta) + s$alpha + zb
    u <- canon_draw(2 * crossprod(W) + diag(1.3, 10), 2 * drop(crossprod(W, y - off)) + 1.3 * drop(s$H %*% s$eta))
    e <- canon_draw(1.3 * crossprod(s$H) + diag(0.8, ngroups), 1.3 * drop(crossprod(s$H, u)))
    eta <- e - mean(e)
    tauu <- rgamma(1, 10 / 2 + 0.5, rate = sum((u - drop(s$H %*% eta))^2) / 2 + 0.5)
    expect_equal(drop(r$u), u, tolerance = 1e-10, info = ngroups)
    expect_equal(drop(r$eta), eta, tolerance = 1e-10, info = ngroups)
    expect_equal(r$tauu, tauu, tolerance = 1e-10, info = ngroups)
    expect_equal(r$taueta, taueta_draw(eta), tolerance = 1e-10, info = ngroups)
  }
})
