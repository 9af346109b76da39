// mmIgroupDP: subject random effects under a Dirichlet-process mixture and one
// multiple-membership term whose unit effects are centred on group effects,
// u ~ N(H eta, I/tauu) with eta ~ N(0, I/taueta) centred to mean 0; flat
// priors on the intercept and the fixed effects, Gamma(1, 1) priors on taub,
// taue and taueta, Gamma(ustrength, ustrength) on tauu, Gamma(concshape,
// concrate) on the concentration.
#include "parvolinth.h"

#include <cmath>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

SEXP taummigdpstep(const mat& bstar, const mat& H, const vec& resid, const vec& u, const vec& eta, double& tauu,
                   rowvec& taub, double& taue, double& taueta, double a_u, double a_b, double a_e, double a_eta,
                   double b_u, double b_b, double b_e, double b_eta, int nclust, int nunits, int nobs, int ngroups) {
    // Both size checks of the deviation come before any draw.
    const vec d = u - H * eta;
    tauu = precdraw(nunits, d, a_u, b_u);
    // taub sees the spread of the nclust locations, not of the subjects.
    taubdraws(bstar, taub, a_b, b_b, nclust);
    taue = precdraw(nobs, resid, a_e, b_e);
    taueta = precdraw(ngroups, eta, a_eta, b_eta);
    return R_NilValue;
}

RcppExport SEXP mmIgroupDP(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP HR, SEXP subjectR, SEXP niterR,
                           SEXP nburnR, SEXP nthinR, SEXP ustrengthR, SEXP concshapeR, SEXP concrateR) {
    BEGIN_RCPP
    Rcpp::NumericVector yv = argNumVec(yR);
    Rcpp::NumericMatrix Xm = argNumMat(XR);
    Rcpp::NumericMatrix Zm = argNumMat(ZR);
    Rcpp::NumericMatrix Wm = argNumMat(WR);
    // H is read before Wsubj.
    Rcpp::NumericMatrix Hm = argNumMat(HR);
    Rcpp::NumericMatrix Wsubjm = argNumMat(WsubjR);
    Rcpp::IntegerVector subjv = argIntVec(subjectR);
    const int niter = argInt(niterR);
    const int nburn = argInt(nburnR);
    const int nthin = argInt(nthinR);
    // ustrength is read last, after the concentration prior.
    const double concshape = argDouble(concshapeR);
    const double concrate = argDouble(concrateR);
    const double ustrength = argDouble(ustrengthR);

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    int nunits = 0, ngroups = 0;
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        nunits = checkIndTerm(Wm, Wsubjm, nobs);
        ngroups = checkGroupDesign(Hm, nunits);
    });
    const int nwsubj = Wsubjm.nrow();
    const int nkeep = keepCount(niter, nburn, nthin);
    checkPositive(ustrength, "ustrength");
    // The concentration update needs a proper Gamma prior.
    checkPositive(concshape, "concshape");
    checkPositive(concrate, "concrate");

    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const mat W(Wm.begin(), nobs, nunits, false, true);
    const mat Wsubj(Wsubjm.begin(), nwsubj, nunits, false, true);
    const mat H(Hm.begin(), nunits, ngroups, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);

    // Subject blocks of Z, X and y only: the subjects' multiple-membership
    // fits are rows of W u, which the sampler keeps.
    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1);
    field<vec> ys(nsubj, 1), ytilde(nsubj, 1);
    CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
    mat XtX, HtH;
    prodMatOne(X, XtX);
    const mmweights Wf = mmweightsform(W, true);
    const arma::sp_mat Wsubjsp(Wsubj);
    // Work matrix of the joint draw: the precision, then its factor.
    mat Phi;
    prodMatOne(H, HtH);

    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, CR, BR, UR, EtaR, MMR, TauuR, TaueR, TaubR, ResidualsR;
    Rcpp::IntegerMatrix MR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    vec Cchain = newChainVec(CR, nkeep, "C");
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    mat U = newChainMat(UR, nkeep, nunits, "U");
    mat Eta = newChainMat(EtaR, nkeep, ngroups, "Eta");
    mat MM = newChainMat(MMR, nkeep, nwsubj, "MM");
    vec Tauu = newChainVec(TauuR, nkeep, "Tauu");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    KeptRows<double> Brows(Bchain), Urows(U), MMrows(MM), Rrows(Residuals);
    arma::Col<int> Mchain = newIntChainVec(MR, nkeep, "M");
    Deviance.zeros();
    arma::Mat<int> Labeldraws(nkeep, nsubj);
    KeptRows<int> Lrows(Labeldraws);
    field<arma::Col<int>> Num(nkeep, 1);
    mat acc = densaccinit(nobs);

    // Initial state: every subject alone, labels assigned at random.
    rowvec taub(nran, arma::fill::ones);
    arma::Col<int> labels, num;
    int nclust = 0;
    mat bstar;
    dpinitstate(nsubj, nran, taub, labels, num, nclust, bstar);
    mat B(nsubj, nran, arma::fill::zeros);
    vec zb(nobs, arma::fill::zeros);
    double conc = 1.0;
    vec beta = arma::randn<vec>(nfix);
    vec eta(ngroups, arma::fill::zeros);
    vec u = arma::randn<vec>(nunits);
    vec resid(nobs, arma::fill::zeros);
    vec mm(nwsubj, arma::fill::zeros);
    mat Bprec(nran, nran, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    vec Wu;
    mmprod(Wf.byunit, u, Wu);
    Rcpp::NumericMatrix devresR(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    double taue = 1.0, tauu = 1.0, taueta = 1.0;

    int E = 0;
    for (int k = 0; k < niter; ++k) {
        clustermmwu(Zs, ZtZs, Xs, ys, ytilde, Bprec, Wu, beta, alpha, taue, taub, bstar, labels, num, nclust, conc,
                    nran);
        concstep(conc, nclust, nsubj, concshape, concrate);
        bstarstep(Zs, ZtZs, ytilde, taue, Bprec, labels, num, bstar, zb, B, nsubj, nran);
        betawu(X, XtX, y, beta, Wu, alpha, taue, 0.0, true, zb, nfix);
        // u is drawn around the eta of the previous iteration; eta then
        // follows the new u and is centred inside its step.
        const vec m = H * eta;
        uinddraw(X, Wf, Wsubjsp, beta, zb, y, &m, u, Wu, mm, Phi, alpha, taue, tauu);
        etastep(H, HtH, u, eta, tauu, taueta);
        alphawu(X, Wu, beta, zb, y, resid, alpha, taue, 0.0, nobs);
        taummigdpstep(bstar, H, resid, u, eta, tauu, taub, taue, taueta, ustrength, 1.0, 1.0, 1.0, ustrength, 1.0,
                      1.0, 1.0, nclust, nunits, nobs, ngroups);
        if (keepIter(k, nburn, nthin, E)) {
            // Deviance and densities are needed on kept iterations only.
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            storeClusters(E, conc, nclust, labels, num, Cchain, Mchain, Lrows, Num);
            storeMMTerm(E, u, mm, tauu, Urows, MMrows, Tauu);
            Eta.row(E) = eta.t();
            ++E;
        }
    }

    field<arma::Col<unsigned int>> bigSmin;
    Rcpp::List optPartition = dppartition(Labeldraws, Num, bigSmin);
    dic3acc(Deviance, acc, devres);
    rowvec logcpo;
    double lpml = 0.0;
    cpoacc(acc, nkeep, logcpo, lpml);

    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("lpml") = lpml,
        Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR, Rcpp::Named("C") = CR, Rcpp::Named("B") = BR,
        Rcpp::Named("U") = UR, Rcpp::Named("Eta") = EtaR, Rcpp::Named("MM") = MMR, Rcpp::Named("Tauu") = TauuR,
        Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taub") = TaubR, Rcpp::Named("Residuals") = ResidualsR,
        Rcpp::Named("M") = MR,
        Rcpp::Named("Num") = Rcpp::wrap(Num), Rcpp::Named("optPartition") = optPartition,
        Rcpp::Named("bigSmin") = Rcpp::wrap(bigSmin));
    END_RCPP
}
