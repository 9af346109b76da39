// mmC: one multiple-membership term with an intrinsic CAR prior; subject and
// fixed effects drawn through QR factorisations of stacked regressions, the
// subjects' rows found from the ids in every iteration.
#include "parvolinth.h"

#include <cmath>
#include <stdexcept>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

// Thin QR factors of A: Q with p orthonormal columns and R p x p. Only the
// economy factorisation is formed, so a tall A never costs a square
// orthogonal matrix. A failed factorisation warns and leaves the factors
// empty, so that the cut to p columns fails.
static void thinqr(const mat& A, int p, mat& Q, mat& R) {
    if (!arma::auxlib::qr_econ(Q, R, A)) {
        Q.soft_reset();
        R.soft_reset();
        arma::arma_warn_level(3, "qr(): decomposition failed");
    }
    if (p < 1 || (uword)p > Q.n_cols) throw std::out_of_range("Mat::cols(): indices out of bounds or incorrectly used");
    if (Q.n_cols > (uword)p) Q.shed_cols(p, Q.n_cols - 1);
    if (R.n_rows > (uword)p) R.shed_rows(p, R.n_rows - 1);
}

// out = R^-1 (Q'ystar + z) for the thin factors of A. Where R is too badly
// conditioned to solve (columns of A in very different units), the same
// draw from the factors of A D, D scaling every column to unit length:
// D R_s^-1 (Q_s'ystar + z) has the mean and covariance of the plain draw,
// with the same normals. Only that failure path changes.
static void qrdraw(const mat& A, const vec& ystar, const vec& z, int p, vec& out) {
    mat Q, R;
    thinqr(A, p, Q, R);
    const vec t = Q.t() * ystar + z;
    try {
        out = solvestrict(R, t);
        return;
    } catch (const std::runtime_error&) {
        if (!A.is_finite()) throw;
    }
    vec d(A.n_cols);
    for (uword j = 0; j < A.n_cols; ++j) {
        const double s = arma::norm(A.col(j));
        if (!(s > 0.0) || !std::isfinite(s)) throw std::runtime_error("solve(): solution not found");
        d[j] = 1.0 / s;
    }
    const mat As = A.each_row() % d.t();
    thinqr(As, p, Q, R);
    out = d % solvestrict(R, Q.t() * ystar + z);
}

SEXP rmvnqr(const mat& X, const mat& R0, const vec& y, const vec& c, vec& out, int n, int p, double tau) {
    const double s = std::sqrt(tau);
    mat A((uword)(n + p), (uword)p, arma::fill::zeros);
    vec ystar((uword)(n + p), arma::fill::zeros);
    const vec z = arma::randn<vec>((uword)p);
    A.rows(0, n - 1) = s * X;
    A.rows(n, n + p - 1) = R0;
    ystar.rows(0, n - 1) = s * (y - c);
    qrdraw(A, ystar, z, p, out);
    return R_NilValue;
}

SEXP rmvnlsqr(const mat& X, const vec& y, const vec& c, vec& out, int n, int p, double tau) {
    const double s = std::sqrt(tau);
    mat A((uword)n, (uword)p, arma::fill::zeros);
    vec ystar((uword)n, arma::fill::zeros);
    const vec z = arma::randn<vec>((uword)p);
    A.rows(0, n - 1) = s * X;
    ystar.rows(0, n - 1) = s * (y - c);
    // A design without columns (no fixed effects) has nothing to draw.
    if (p == 0) {
        out.set_size(0);
        return R_NilValue;
    }
    qrdraw(A, ystar, z, p, out);
    return R_NilValue;
}

// The QR draw of one subject's single effect, without forming the factors:
// for the one-column design A = [sqrt(taue) Z_i; r0] Householder's QR gives
// R = -sign(a_1) |A| and Q = A / R, so R^-1 (Q'ystar + z) = (A'ystar / R +
// z) / R. The same draw as rmvnqr up to rounding, with its one normal drawn
// first; false (before any draw) where the general path has to decide.
static bool qrdrawone(const mat& Z, const vec& y, const vec& off, uword start, uword ni, double r0, double taue,
                      vec& out) {
    const double s = std::sqrt(taue);
    const double* zp = Z.colptr(0) + start;
    double scale = std::fabs(r0);
    for (uword r = 0; r < ni; ++r) scale = std::max(scale, std::fabs(s * zp[r]));
    if (!(scale > 0.0) || !std::isfinite(scale)) return false;
    const vec z = arma::randn<vec>(1);
    double ss = (r0 / scale) * (r0 / scale), aty = 0.0;
    for (uword r = 0; r < ni; ++r) {
        const double a = s * zp[r];
        ss += (a / scale) * (a / scale);
        aty += a * (s * (y[start + r] - off[start + r]));
    }
    const double nrm = scale * std::sqrt(ss);
    const double R = (s * zp[0] >= 0.0) ? -nrm : nrm;
    out.set_size(1);
    out[0] = (aty / R + z[0]) / R;
    return true;
}

// bstep with the multiple-membership fit W u given as Wu.
static void bstepwu(const mat& X, const mat& Z, const vec& Wu, const vec& y, const vec& beta, double alpha,
                    double taue, const rowvec& taub, arma::Col<int>& subject, vec& zb, mat& B, int nsubj, int nran) {
    if (nsubj < 0) throw std::out_of_range("Mat::operator(): index out of bounds");
    arma::Col<int> counts((uword)nsubj, arma::fill::zeros);
    for (uword k = 0; k < subject.n_elem; ++k) {
        const long long s = (long long)subject[k] - 1;
        if (s < 0 || s >= nsubj) throw std::out_of_range("Mat::operator(): index out of bounds");
        counts[s] += 1;
    }
    mat P0 = arma::eye(nran, nran);
    for (int j = 0; j < nran; ++j) P0(j, j) = taub(j);
    mat R0;
    if (!cholquiet(R0, P0)) throw std::runtime_error("chol(): decomposition failed");
    // Offsets of all observations at once: row by row the same sums as
    // X_i beta + alpha + W_i u.
    const vec off = X * beta + alpha + Wu;
    vec b;
    uword start = 0;
    for (int i = 0; i < nsubj; ++i) {
        const uword ni = (uword)counts[i];
        const uword last = start + ni - 1;
        if (ni == 0 || last >= Z.n_rows || last >= X.n_rows || last >= Wu.n_elem)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        if (last >= y.n_elem) throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
        if (nran == 1 && qrdrawone(Z, y, off, start, ni, R0(0, 0), taue, b)) {
            B(i, 0) = b[0];
            for (uword r = start; r <= last; ++r) zb[r] = Z(r, 0) * b[0];
            start += ni;
            continue;
        }
        const mat Zi = Z.rows(start, last);
        const vec yi = y.rows(start, last);
        const vec ci = off.rows(start, last);
        rmvnqr(Zi, R0, yi, ci, b, (int)ni, nran, taue);
        B.row(i) = b.t();
        zb.rows(start, last) = Zi * b;
        start += ni;
    }
}

SEXP bstep(const mat& X, const mat& Z, const mat& W, const vec& y, const vec& beta, const vec& u, double alpha,
           double taue, const rowvec& taub, arma::Col<int>& subject, vec& zb, mat& B, int nsubj, int nran) {
    const vec Wu = W * u;
    bstepwu(X, Z, Wu, y, beta, alpha, taue, taub, subject, zb, B, nsubj, nran);
    return R_NilValue;
}

static void betalswu(const mat& X, const vec& Wu, const vec& y, vec& beta, double alpha, double taue, const vec& zb,
                     int nobs, int nfix) {
    const vec c = zb + alpha + Wu;
    try {
        rmvnlsqr(X, y, c, beta, nobs, nfix, taue);
    } catch (const std::runtime_error& e) {
        betafail(X, e);
    }
}

SEXP betalsstep(const mat& X, const mat& W, const vec& y, vec& beta, const vec& u, double alpha, double taue,
                const vec& zb, int nobs, int nfix) {
    const vec Wu = W * u;
    betalswu(X, Wu, y, beta, alpha, taue, zb, nobs, nfix);
    return R_NilValue;
}

SEXP betastep(const mat& X, const mat& W, const vec& y, vec& beta, const vec& u, double alpha, double taue,
              double taubeta, const vec& zb, int nobs, int nfix) {
    const mat P0 = taubeta * arma::eye(nfix, nfix);
    mat R0;
    if (!cholquiet(R0, P0)) throw std::runtime_error("chol(): decomposition failed");
    const vec c = zb + alpha + W * u;
    try {
        rmvnqr(X, R0, y, c, beta, nobs, nfix, taue);
    } catch (const std::runtime_error& e) {
        betafail(X, e);
    }
    return R_NilValue;
}

// The sampler of both CAR entry points; the caller holds the guard.
SEXP mmCrun(const Args& args, bool chol) {
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::NumericMatrix Wm = args.numMat("W");
    Rcpp::NumericMatrix Wsubjm = args.numMat("Wsubj");
    Rcpp::NumericMatrix Omegam = args.numMat("Omega");
    Rcpp::NumericVector omegaplusv = args.numVec("omegaplus");
    Rcpp::IntegerVector islandsv = args.ids("islands");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const double ustrength = args.number("ustrength");

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    int nislands = 0;
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        nislands = checkCarTerm(Wm, Wsubjm, Omegam, omegaplusv, islandsv, nobs);
    });
    const int nkeep = keepCountNoThin(niter, nburn);
    checkPositive(ustrength, "ustrength");
    checkCarAdjacency(Omegam, omegaplusv, islandsv, nislands);
    const int nunits = Omegam.ncol();
    const int nwsubj = Wsubjm.nrow();

    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const mat W(Wm.begin(), nobs, nunits, false, true);
    const mat Wsubj(Wsubjm.begin(), nwsubj, nunits, false, true);
    const mat Omega(Omegam.begin(), nunits, nunits, false, true);
    const vec y(yv.begin(), nobs, false, true);
    const vec omegaplus(omegaplusv.begin(), nunits, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);

    // The QR draw of mmC cuts its factor to nfix columns, which a wide X lacks.
    checkDesignX(Xm, true, chol ? nullptr : "Mat::cols(): indices out of bounds or incorrectly used");
    checkDrawKept("mean(): object has no elements", niter, nburn);
    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, BR, UR, MMR, TauuR, TaueR, TaubR, ResidualsR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    mat U = newChainMat(UR, nkeep, nunits, "U");
    mat MM = newChainMat(MMR, nkeep, nwsubj, "MM");
    vec Tauu = newChainVec(TauuR, nkeep, "Tauu");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    KeptRows<double> Brows(Bchain), Urows(U), MMrows(MM), Rrows(Residuals);
    Deviance.zeros();

    // Subject blocks of Z, X and y only: the subjects' multiple-membership
    // fits are rows of W u, which the sampler keeps.
    field<mat> Zs, ZtZs, Xs;
    field<vec> ys;
    mat XtX;
    if (chol) {
        Zs.set_size(nsubj, 1);
        ZtZs.set_size(nsubj, 1);
        Xs.set_size(nsubj, 1);
        ys.set_size(nsubj, 1);
        CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
        prodMatOne(X, XtX);
    }
    const arma::sp_mat Wsp(W), Wsubjsp(Wsubj), Omegasp(Omega);
    vec wsumsq;
    mmcolsumsq(Wsp, wsumsq);
    double taue = 1.0, tauu = 1.0;

    rowvec taub(nran, arma::fill::ones);
    vec beta = arma::randn<vec>(nfix);
    mat B = arma::randn<mat>(nsubj, nran) * std::sqrt(1.0 / taub(0));
    vec u = arma::randn<vec>(nunits) * std::sqrt(1.0 / tauu);
    vec zb(nobs, arma::fill::zeros);
    const arma::sp_mat Qsp = carprecision(Omega, omegaplus);
    vec resid(nobs, arma::fill::zeros);
    vec mm(nwsubj, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    vec Wu;
    mmprod(Wsp, u, Wu);
    Rcpp::NumericMatrix devresR(4, 1), devres3R(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    vec devres3(devres3R.begin(), 4, false, true);
    mat acc = densaccinit(nobs);

    for (int k = 0; k < niter; ++k) {
        if (chol) {
            bcholwu(Zs, ZtZs, Xs, ys, beta, Wu, alpha, taue, taub, zb, B, nran);
            betawu(X, XtX, y, beta, Wu, alpha, taue, 0.0, true, zb, nfix);
        } else {
            bstepwu(X, Z, Wu, y, beta, alpha, taue, taub, subject, zb, B, nsubj, nran);
            betalswu(X, Wu, y, beta, alpha, taue, zb, nobs, nfix);
        }
        usweep(X, Omegasp, Wsp, wsumsq, Wsubjsp, beta, zb, y, omegaplus, u, Wu, mm, alpha, taue, tauu, nunits);
        alphawu(X, Wu, beta, zb, y, resid, alpha, taue, 0.0, nobs);
        taucarq(mmquad(Qsp, u), B, resid, tauu, taub, taue, ustrength, 1.0, 1.0, ustrength, 1.0, 1.0, nunits, nsubj,
                nobs, nislands);
        if (k >= nburn) {
            const uword row = (uword)(k - nburn);
            storeCommon(row, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            storeMMTerm(row, u, mm, tauu, Urows, MMrows, Tauu);
        }
    }

    dic1comp(Deviance, Alpha, Beta, Bchain, Taue, U, X, Z, W, y, subject, devres, nsubj);
    if (chol) dic3acc(Deviance, acc, devres3);
    double lpml = 0.0;
    Rcpp::NumericMatrix logcpoR = logcpoChain(acc, nkeep, lpml);

    if (chol)
        return Rcpp::List::create(
            Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("devres3") = devres3R,
            Rcpp::Named("logcpo") = logcpoR, Rcpp::Named("lpml") = lpml, Rcpp::Named("Beta") = BetaR,
            Rcpp::Named("Alpha") = AlphaR, Rcpp::Named("B") = BR, Rcpp::Named("U") = UR, Rcpp::Named("MM") = MMR,
            Rcpp::Named("Tauu") = TauuR, Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taub") = TaubR,
            Rcpp::Named("Residuals") = ResidualsR);
    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("logcpo") = logcpoR,
        Rcpp::Named("lpml") = lpml, Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR,
        Rcpp::Named("B") = BR, Rcpp::Named("U") = UR, Rcpp::Named("MM") = MMR, Rcpp::Named("Tauu") = TauuR,
        Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taub") = TaubR, Rcpp::Named("Residuals") = ResidualsR);
}

RcppExport SEXP mmC(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP OmegaR, SEXP omegaplusR, SEXP islandsR,
                    SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP ustrengthR) {
    BEGIN_RCPP
    const Args args("mmC", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"W", WR}, {"Wsubj", WsubjR}, {"Omega", OmegaR},
                            {"omegaplus", omegaplusR}, {"islands", islandsR}, {"subject", subjectR}, {"niter", niterR},
                            {"nburn", nburnR}, {"ustrength", ustrengthR}});
    return mmCrun(args, false);
    END_RCPP
}
