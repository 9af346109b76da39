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

// The exported steps below keep their dense signatures for any caller with
// dense matrices; the samplers call the sparse steps of mmsparse.cpp, which
// these wrap. W u is formed here as the dense steps formed it.

SEXP ustep(const mat& X, const mat& Omega, const mat& W, const vec& wsumsq, const mat& Wsubj, const vec& beta,
           const vec& zb, const vec& y, const vec& omegaplus, vec& u, vec& mm, double alpha, double taue,
           double tauu, int nunits, int /* nobs */) {
    vec Wu = W * u;
    const arma::sp_mat Ws(W), Os(Omega), Wss(Wsubj);
    usweep(X, Os, Ws, wsumsq, Wss, beta, zb, y, omegaplus, u, Wu, mm, alpha, taue, tauu, nunits);
    return R_NilValue;
}

SEXP alphalsstep(const mat& X, const mat& W, const vec& beta, const vec& zb, const vec& y, const vec& u,
                 vec& resid, double& alpha, double taue, long nobs) {
    // A flat prior adds no precision: nobs taue + 0 is nobs taue exactly.
    const vec Wu = W * u;
    alphawu(X, Wu, beta, zb, y, resid, alpha, taue, 0.0, nobs);
    return R_NilValue;
}

SEXP alphastep(const mat& X, const mat& W, const vec& beta, const vec& zb, const vec& y, const vec& u,
               vec& resid, double& alpha, double taue, double taualph, long nobs) {
    const vec Wu = W * u;
    alphawu(X, Wu, beta, zb, y, resid, alpha, taue, taualph, nobs);
    return R_NilValue;
}

void taucarq(double q, const mat& B, const vec& resid, double& tauu, rowvec& taub, double& taue, double a_u,
             double a_b, double a_e, double b_u, double b_b, double b_e, int nunits, int nsubj, int nobs,
             int nislands) {
    tauu = rgamma1(((double)nunits - (double)nislands) * 0.5 + a_u, 1.0 / (q * 0.5 + b_u));
    taubdraws(B, taub, a_b, b_b, nsubj);
    taue = precdraw(nobs, resid, a_e, b_e);
}

SEXP taulsstep(const mat& B, const vec& resid, const mat& Q, const vec& u, double& tauu, rowvec& taub,
               double& taue, double a_u, double a_b, double a_e, double b_u, double b_b, double b_e, int nunits,
               int nsubj, int nobs, int nislands) {
    const double q = arma::as_scalar(u.t() * Q * u);
    taucarq(q, B, resid, tauu, taub, taue, a_u, a_b, a_e, b_u, b_b, b_e, nunits, nsubj, nobs, nislands);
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
    const vec Wu = W * u;
    betawu(X, XtX, y, beta, Wu, alpha, taue, 0.0, true, zb, nfix);
    return R_NilValue;
}

SEXP betacholstep(const mat& X, const mat& XtX, const mat& W, const vec& y, vec& beta, const vec& u, double alpha,
                  double taue, double taubeta, const vec& zb, int nfix) {
    const vec Wu = W * u;
    betawu(X, XtX, y, beta, Wu, alpha, taue, taubeta, false, zb, nfix);
    return R_NilValue;
}

SEXP bcholstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
               const field<vec>& ys, const vec& beta, const vec& u, double alpha, double taue, const rowvec& taub,
               vec& zb, mat& B, int /* nsubj */, int nran) {
    // The subjects' fits W_i u, stacked in the order of the blocks.
    uword n = 0;
    for (uword i = 0; i < Ws.n_elem; ++i) n += Ws(i).n_rows;
    vec Wu(n);
    uword start = 0;
    for (uword i = 0; i < Ws.n_elem; ++i) {
        const uword ni = Ws(i).n_rows;
        if (ni > 0) Wu.subvec(start, start + ni - 1) = Ws(i) * u;
        start += ni;
    }
    bcholwu(Zs, ZtZs, Xs, ys, beta, Wu, alpha, taue, taub, zb, B, nran);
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

void storeMMTerm(uword E, const vec& u, const vec& mm, double tauu, KeptRows<double>& U, KeptRows<double>& MM,
                 vec& Tauu) {
    U.put(E, u);
    MM.put(E, mm);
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
    // Omega's symmetry is checked with its other contents (checkCarAdjacency).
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

void checkCarAdjacency(const Rcpp::NumericMatrix& Omega, const Rcpp::NumericVector& omegaplus,
                       const Rcpp::IntegerVector& islands, int nislands) {
    checkAdjacency(Omega.begin(), Omega.ncol(), omegaplus.begin(), "Omega", "omegaplus", false, islands.begin(),
                   nislands, "islands", 0);
}
