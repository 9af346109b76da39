// mmCchol: one multiple-membership term with an intrinsic CAR prior; the data
// are split into per-subject blocks once and the subject and fixed effects
// are drawn through Cholesky factors of their precisions.
#include "parvolinth.h"

#include <cmath>
#include <stdexcept>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

RcppExport SEXP mmCchol(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP OmegaR, SEXP omegaplusR, SEXP islandsR,
                    SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP ustrengthR) {
    BEGIN_RCPP
    Rcpp::NumericVector yv = argNumVec(yR);
    Rcpp::NumericMatrix Xm = argNumMat(XR);
    Rcpp::NumericMatrix Zm = argNumMat(ZR);
    Rcpp::NumericMatrix Wm = argNumMat(WR);
    Rcpp::NumericMatrix Wsubjm = argNumMat(WsubjR);
    Rcpp::NumericMatrix Omegam = argNumMat(OmegaR);
    Rcpp::NumericVector omegaplusv = argNumVec(omegaplusR);
    Rcpp::IntegerVector islandsv = argIntVec(islandsR);
    Rcpp::IntegerVector subjv = argIntVec(subjectR);
    const int niter = argInt(niterR);
    const int nburn = argInt(nburnR);
    const double ustrength = argDouble(ustrengthR);

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    int nislands = 0;
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        nislands = checkCarTerm(Wm, Wsubjm, Omegam, omegaplusv, islandsv, nobs);
    });
    const int nkeep = keepCountNoThin(niter, nburn);
    checkPositive(ustrength, "ustrength");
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
    Deviance.zeros();

    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1), Ws(nsubj, 1);
    field<vec> ys(nsubj, 1);
    CovUnitSplitMM(Z, X, W, y, Zs, ZtZs, Xs, Ws, ys, subject);
    mat XtX;
    prodMatOne(X, XtX);
    vec wsumsq(nunits);
    dotMMvecs(W, wsumsq);
    double taue = 1.0, tauu = 1.0;

    rowvec taub(nran, arma::fill::ones);
    vec beta = arma::randn<vec>(nfix);
    mat B = arma::randn<mat>(nsubj, nran) * std::sqrt(1.0 / taub(0));
    vec u = arma::randn<vec>(nunits) * std::sqrt(1.0 / tauu);
    vec zb(nobs, arma::fill::zeros);
    mat Q = -Omega;
    Q.diag() = omegaplus;
    vec resid(nobs, arma::fill::zeros);
    vec mm(nwsubj, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    Rcpp::NumericMatrix devresR(4, 1), devres3R(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    vec devres3(devres3R.begin(), 4, false, true);
    mat acc = densaccinit(nobs);

    for (int k = 0; k < niter; ++k) {
        bcholstep(Zs, ZtZs, Xs, Ws, ys, beta, u, alpha, taue, taub, zb, B, nsubj, nran);
        betalscholstep(X, XtX, W, y, beta, u, alpha, taue, zb, nfix);
        ustep(X, Omega, W, wsumsq, Wsubj, beta, zb, y, omegaplus, u, mm, alpha, taue, tauu, nunits, nobs);
        alphalsstep(X, W, beta, zb, y, u, resid, alpha, taue, nobs);
        taulsstep(B, resid, Q, u, tauu, taub, taue, ustrength, 1.0, 1.0, ustrength, 1.0, 1.0, nunits, nsubj, nobs,
                  nislands);
        if (k >= nburn) {
            const uword row = (uword)(k - nburn);
            storeCommon(row, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Bchain, Taue, Taub,
                        Residuals);
            storeMMTerm(row, u, mm, tauu, U, MM, Tauu);
        }
    }

    dic1comp(Deviance, Alpha, Beta, Bchain, Taue, U, X, Z, W, y, subject, devres, nsubj);
    dic3acc(Deviance, acc, devres3);
    Rcpp::NumericMatrix logcpoR(1, nobs);
    rowvec logcpo(logcpoR.begin(), nobs, false, true);
    double lpml = 0.0;
    cpoacc(acc, nkeep, logcpo, lpml);

    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("devres3") = devres3R,
        Rcpp::Named("logcpo") = logcpoR,
        Rcpp::Named("lpml") = lpml, Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR,
        Rcpp::Named("B") = BR, Rcpp::Named("U") = UR, Rcpp::Named("MM") = MMR, Rcpp::Named("Tauu") = TauuR,
        Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taub") = TaubR, Rcpp::Named("Residuals") = ResidualsR);
    END_RCPP
}
