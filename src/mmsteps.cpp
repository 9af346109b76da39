// Multiple-membership term shared by the samplers with one such term: data
// preparation (column sums of squares of W, per-subject blocks with the rows
// of W), the CAR unit-effect sweep, the intercept and precision steps, the
// Cholesky steps for fixed and subject effects with W u in the offset, and the
// plug-in DIC.
#include "parvolinth.h"

#include <cmath>
#include <stdexcept>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

SEXP dotMMvecs(const mat& W, vec& wsumsq) {
    for (uword s = 0; s < W.n_cols; ++s) {
        const vec c = W.col(s);
        wsumsq(s) = arma::dot(c, c);
    }
    return R_NilValue;
}

SEXP CovUnitSplitMM(const mat& Z, const mat& X, const mat& W, const vec& y, field<mat>& Zs, field<mat>& ZtZs,
                    field<mat>& Xs, field<mat>& Ws, field<vec>& ys, arma::Col<int>& subject) {
    // The blocks of Z, X and y are those of the plain split; W is cut at the
    // same offsets. A W too short for the subjects' rows fails before any block.
    const arma::uvec n = subjectCounts(subject, (int)Zs.n_elem);
    if (arma::accu(n) > W.n_rows) throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
    CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
    uword start = 0;
    for (uword i = 0; i < n.n_elem; ++i) {
        Ws(i) = W.rows(start, start + n[i] - 1);
        start += n[i];
    }
    return R_NilValue;
}

SEXP ustep(const mat& X, const mat& Omega, const mat& W, const vec& wsumsq, const mat& Wsubj, const vec& beta,
           const vec& zb, const vec& y, const vec& omegaplus, vec& u, vec& mm, double alpha, double taue,
           double tauu, int nunits, int nobs) {
    // Running fit and Omega u, corrected by two rank-one updates per unit
    // instead of being recomputed.
    vec f = ((X * beta + alpha) + zb) + W * u;
    vec g = Omega * u;
    if (nunits > 0 && y.n_elem != f.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(y.n_rows, 1, f.n_rows, 1, "subtraction"));
    // Rows of the current unit with nonzero weight: weights are mostly zero
    // (each observation belongs to a few units), and a zero weight changes
    // neither the fit nor the unit's cross-product, so only these rows are
    // touched after one read of the column.
    arma::uvec rows(nobs > 0 ? (uword)nobs : 0);
    if (rows.n_elem < f.n_elem) rows.set_size(f.n_elem);
    double* fp = f.memptr();
    const double* yp = y.memptr();
    const uword n = f.n_elem;
    for (int j = 0; j < nunits; ++j) {
        const uword jj = (uword)j;
        const arma::subview_col<double> c = W.col(jj);
        const arma::subview_col<double> o = Omega.col(jj);
        const double* cp = c.colptr(0);
        const double uold = u(jj);
        // f -= c u_j; g -= Omega.col(j) u_j; d = c'(y - f).
        double d = 0.0;
        uword k = 0;
        for (uword i = 0; i < n; ++i) {
            const double ci = cp[i];
            if (ci != 0.0) {
                fp[i] -= ci * uold;
                d += ci * (yp[i] - fp[i]);
                rows[k++] = i;
            }
        }
        g -= o * uold;
        const double v = 1.0 / (wsumsq(jj) * taue + omegaplus(jj) * tauu);
        const double unew = rnorm1((taue * d + tauu * g(jj)) * v, std::sqrt(v));
        u(jj) = unew;
        for (uword t = 0; t < k; ++t) fp[rows[t]] += cp[rows[t]] * unew;
        g += o * unew;
    }
    // The intrinsic prior leaves the overall level to the intercept.
    const double m = arma::mean(u);
    u -= m;
    mm = Wsubj * u;
    return R_NilValue;
}

static void alphadraw(const mat& X, const mat& W, const vec& beta, const vec& zb, const vec& y, const vec& u,
                      vec& resid, double& alpha, double taue, double prec, long nobs) {
    resid = y - ((X * beta + W * u) + zb);
    const double s = arma::accu(resid);
    const double v = 1.0 / ((double)nobs * taue + prec);
    alpha = rnorm1(s * taue * v, std::sqrt(v));
    resid -= alpha;
}

SEXP alphalsstep(const mat& X, const mat& W, const vec& beta, const vec& zb, const vec& y, const vec& u,
                 vec& resid, double& alpha, double taue, long nobs) {
    // A flat prior adds no precision: nobs taue + 0 is nobs taue exactly.
    alphadraw(X, W, beta, zb, y, u, resid, alpha, taue, 0.0, nobs);
    return R_NilValue;
}

SEXP alphastep(const mat& X, const mat& W, const vec& beta, const vec& zb, const vec& y, const vec& u,
               vec& resid, double& alpha, double taue, double taualph, long nobs) {
    alphadraw(X, W, beta, zb, y, u, resid, alpha, taue, taualph, nobs);
    return R_NilValue;
}

SEXP taulsstep(const mat& B, const vec& resid, const mat& Q, const vec& u, double& tauu, rowvec& taub,
               double& taue, double a_u, double a_b, double a_e, double b_u, double b_b, double b_e, int nunits,
               int nsubj, int nobs, int nislands) {
    const double q = arma::as_scalar(u.t() * Q * u);
    tauu = rgamma1(((double)nunits - (double)nislands) * 0.5 + a_u, 1.0 / (q * 0.5 + b_u));
    taubdraws(B, taub, a_b, b_b, nsubj);
    taue = precdraw(nobs, resid, a_e, b_e);
    return R_NilValue;
}

SEXP taustep(const mat& B, const vec& resid, const mat& Q, const vec& u, const vec& beta, double& tauu,
             rowvec& taub, double& taue, double& taualph, double& taubeta, double alpha, double a_u, double a_b,
             double a_e, double a_alph, double a_beta, double b_u, double b_b, double b_e, double b_alph,
             double b_beta, int nunits, int nsubj, int nobs, int nfix, int nislands) {
    taulsstep(B, resid, Q, u, tauu, taub, taue, a_u, a_b, a_e, b_u, b_b, b_e, nunits, nsubj, nobs, nislands);
    taualph = rgamma1(0.5 + a_alph, 1.0 / (alpha * alpha * 0.5 + b_alph));
    taubeta = precdraw(nfix, beta, a_beta, b_beta);
    return R_NilValue;
}

SEXP betalscholstep(const mat& X, const mat& XtX, const mat& W, const vec& y, vec& beta, const vec& u,
                    double alpha, double taue, const vec& zb, int nfix) {
    const vec c = zb + alpha + W * u;
    rmvnlschol(X, XtX, y, c, beta, nfix, taue);
    return R_NilValue;
}

SEXP betacholstep(const mat& X, const mat& XtX, const mat& W, const vec& y, vec& beta, const vec& u, double alpha,
                  double taue, double taubeta, const vec& zb, int nfix) {
    const mat P0 = taubeta * arma::eye(nfix, nfix);
    const vec c = zb + alpha + W * u;
    rmvnchol(X, XtX, P0, y, c, beta, nfix, taue);
    return R_NilValue;
}

SEXP bcholstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
               const field<vec>& ys, const vec& beta, const vec& u, double alpha, double taue, const rowvec& taub,
               vec& zb, mat& B, int /* nsubj */, int nran) {
    mat P0 = arma::eye(nran, nran);
    for (int j = 0; j < nran; ++j) P0(j, j) = taub(j);
    vec b;
    uword start = 0;
    for (uword i = 0; i < Zs.n_elem; ++i) {
        const mat& Zi = Zs(i);
        const vec& yi = ys(i);
        const mat& ZtZi = ZtZs(i);
        const mat& Xi = Xs(i);
        const mat& Wi = Ws(i);
        const vec c = Xi * beta + alpha + Wi * u;
        rmvnchol(Zi, ZtZi, P0, yi, c, b, nran, taue);
        B.row(i) = b.t();
        const uword ni = Zi.n_rows;
        zb.rows(start, start + ni - 1) = Zi * b;
        start += ni;
    }
    return R_NilValue;
}

SEXP dic1comp(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue, const mat& U,
              const mat& X, const mat& Z, const mat& W, const vec& y, arma::Col<int>& subject, vec& devres,
              int nsubj) {
    const double Dbar = arma::mean(Deviance);
    const double abar = arma::mean(Alpha);
    const double tbar = arma::mean(Taue);
    const rowvec betabar = arma::mean(Beta, 0);
    const rowvec bbar = arma::mean(B, 0);
    const rowvec ubar = arma::mean(U, 0);
    vec zb(X.n_rows, arma::fill::zeros);
    zbcomp(bbar, Z, subject, zb, nsubj);
    const vec r = y - abar - X * betabar.t() - W * ubar.t() - zb;
    const double Dhat = dev(r, tbar);
    devres(0) = Dbar + Dbar - Dhat;
    devres(1) = Dbar;
    devres(2) = Dhat;
    devres(3) = devres(0) - Dbar;
    return R_NilValue;
}

void storeMMTerm(uword E, const vec& u, const vec& mm, double tauu, mat& U, mat& MM, vec& Tauu) {
    U.row(E) = u.t();
    MM.row(E) = mm.t();
    Tauu(E) = tauu;
}

int checkCarTerm(const Rcpp::NumericMatrix& W, const Rcpp::NumericMatrix& Wsubj, const Rcpp::NumericMatrix& Omega,
                 const Rcpp::NumericVector& omegaplus, const Rcpp::IntegerVector& islands, R_xlen_t nobs) {
    checkRows(W, nobs, "W", "X");
    checkSquare(Omega, "Omega");
    const R_xlen_t nunits = Omega.ncol();
    if (nunits < 1) throw std::invalid_argument("Omega has no columns: at least one unit is needed");
    checkCols(W, nunits, "W", "the number of units (columns of Omega)");
    checkCols(Wsubj, nunits, "Wsubj", "the number of units (columns of Omega)");
    if (omegaplus.size() != nunits)
        throw std::invalid_argument("omegaplus has " + std::to_string(omegaplus.size()) + " entries but Omega has " +
                                    std::to_string(nunits) + " columns");
    if (islands.size() != nunits)
        throw std::invalid_argument("islands has " + std::to_string(islands.size()) + " entries but Omega has " +
                                    std::to_string(nunits) + " columns");
    const int nislands = labelCount(islands, nunits, "islands");
    checkFinite(W, "W");
    checkFinite(Wsubj, "Wsubj");
    checkFinite(Omega, "Omega");
    checkSymmetric(Omega, "Omega");
    checkFinite(omegaplus, "omegaplus");
    checkNonNegative(omegaplus.begin(), nunits, "omegaplus");
    // A unit without neighbours and without weight has an infinite
    // conditional variance: its draws would be NaN.
    const double* w = W.begin();
    for (R_xlen_t s = 0; s < nunits; ++s) {
        if (omegaplus[s] > 0) continue;
        bool any = false;
        for (R_xlen_t n = 0; n < nobs && !any; ++n) any = w[n + s * nobs] != 0;
        if (!any)
            throw std::invalid_argument("unit " + std::to_string(s + 1) +
                                        " has no neighbours (omegaplus is 0) and no weight in W");
    }
    return nislands;
}
