// Gibbs steps of one multiple-membership term whose unit effects have an
// independent normal prior, N(0, I/tauu), or a grouped prior, N(H eta, I/tauu)
// with group effects eta ~ N(0, I/taueta) centred to mean 0 after every draw.
// All unit effects are drawn jointly from their multivariate normal full
// conditional, through the Cholesky-based draws of the toolkit.
#include "parvolinth.h"

#include <stdexcept>
#include <string>

using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

namespace {

// Prior precision tau I of order n; a negative count is no order at all.
mat scaledeye(int n, double tau) {
    if (n < 0) throw std::logic_error("Mat::init(): requested size is too large");
    return tau * arma::eye<mat>((uword)n, (uword)n);
}

} // namespace

// The joint draws take the mean from the Cholesky factor of the precision
// (cholcanondraw); the samplers run the same draw over the sparse weights
// (uinddraw), these keep the dense signatures.
SEXP uindstep(const mat& X, const mat& W, const mat& WtW, const mat& Wsubj, const vec& beta, const vec& zb,
              const vec& y, vec& u, vec& mm, double alpha, double taue, double tauu, int nunits) {
    const mat P0 = scaledeye(nunits, tauu);
    const vec c = (X * beta + alpha) + zb;
    const vec h = taue * (W.t() * (y - c));
    mat Phi = arma::symmatl(taue * WtW + P0);
    cholcanondraw(Phi, h, u);
    mm = Wsubj * u;
    return R_NilValue;
}

SEXP uindetastep(const mat& X, const mat& W, const mat& WtW, const mat& Wsubj, const mat& H, const vec& beta,
                 const vec& zb, const vec& y, const vec& eta, vec& u, vec& mm, double alpha, double taue,
                 double tauu, int nunits) {
    const mat P0 = scaledeye(nunits, tauu);
    const vec c = (X * beta + alpha) + zb;
    const vec m = H * eta;
    const vec h = taue * (W.t() * (y - c)) + P0 * m;
    mat Phi = arma::symmatl(taue * WtW + P0);
    cholcanondraw(Phi, h, u);
    mm = Wsubj * u;
    return R_NilValue;
}

SEXP etastep(const mat& H, const mat& HtH, const vec& u, vec& eta, double tauu, double taueta) {
    const int ngroups = (int)eta.n_elem;
    const mat P0 = scaledeye(ngroups, taueta);
    const vec c(u.n_elem, arma::fill::zeros);
    // The unit effects play the response, with tauu as the error precision.
    rmvnchol(H, HtH, P0, u, c, eta, ngroups, tauu);
    // Only contrasts of eta are identified beside the intercept.
    eta -= arma::mean(eta);
    return R_NilValue;
}

SEXP tauindstep(const mat& B, const vec& resid, const vec& u, const vec& beta, double& tauu, rowvec& taub,
                double& taue, double& taualph, double& taubeta, double alpha, double a_u, double a_b, double a_e,
                double a_alph, double a_beta, double b_u, double b_b, double b_e, double b_alph, double b_beta,
                int nunits, int nsubj, int nobs, int nfix) {
    tauu = precdraw(nunits, u, a_u, b_u);
    taubdraws(B, taub, a_b, b_b, nsubj);
    taue = precdraw(nobs, resid, a_e, b_e);
    taualph = rgamma1(0.5 + a_alph, 1.0 / (alpha * alpha * 0.5 + b_alph));
    taubeta = precdraw(nfix, beta, a_beta, b_beta);
    return R_NilValue;
}

SEXP tauetastep(const mat& B, const mat& H, const vec& resid, const vec& u, const vec& eta, const vec& beta,
                double& tauu, rowvec& taub, double& taue, double& taualph, double& taubeta, double& taueta,
                double alpha, double a_u, double a_b, double a_e, double a_alph, double a_beta, double a_eta,
                double b_u, double b_b, double b_e, double b_alph, double b_beta, double b_eta, int nunits,
                int nsubj, int nobs, int nfix, int ngroups) {
    const vec d = u - H * eta;
    tauu = precdraw(nunits, d, a_u, b_u);
    // eta lives on its ngroups - 1 sum-zero contrasts.
    taueta = precdraw(ngroups - 1, eta, a_eta, b_eta);
    taubdraws(B, taub, a_b, b_b, nsubj);
    taue = precdraw(nobs, resid, a_e, b_e);
    taualph = rgamma1(0.5 + a_alph, 1.0 / (alpha * alpha * 0.5 + b_alph));
    taubeta = precdraw(nfix, beta, a_beta, b_beta);
    return R_NilValue;
}

int checkIndTerm(const Rcpp::NumericMatrix& W, const Rcpp::NumericMatrix& Wsubj, R_xlen_t nobs) {
    checkRows(W, nobs, "W", "X");
    const R_xlen_t nunits = W.ncol();
    if (nunits < 1) throw std::invalid_argument("W has no columns: at least one unit is needed");
    checkCols(Wsubj, nunits, "Wsubj", "the number of units (columns of W)");
    checkFinite(W, "W");
    checkFinite(Wsubj, "Wsubj");
    return (int)nunits;
}

int checkGroupDesign(const Rcpp::NumericMatrix& H, R_xlen_t nunits) {
    if ((R_xlen_t)H.nrow() != nunits)
        throw std::invalid_argument("H has " + std::to_string(H.nrow()) +
                                    " rows but the number of units (columns of W) is " + std::to_string(nunits));
    if (H.ncol() < 1) throw std::invalid_argument("H has no columns: at least one group is needed");
    checkFinite(H, "H");
    return H.ncol();
}
