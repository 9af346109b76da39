// DPre: subject random effects under a Dirichlet-process mixture, flat priors
// on the intercept and the fixed effects, Gamma(1, 1) priors on the
// precisions and a Gamma(concshape, concrate) prior on the concentration.
#include "parvolinth.h"

#include <cmath>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

// Given the subject effects, the fixed effects and the intercept have the
// full conditionals of the normal random-effects sampler.
SEXP betaDPstep(const mat& X, const mat& XtX, const vec& y, vec& beta, double alpha, double taue, const vec& zb,
                int nfix) {
    return betalgmstep(X, XtX, y, beta, alpha, taue, zb, nfix);
}

SEXP alphaDPstep(const mat& X, const vec& beta, const vec& zb, const vec& y, vec& resid, double& alpha, double taue,
                 long nobs) {
    return alphalgmstep(X, beta, zb, y, resid, alpha, taue, nobs);
}

SEXP tauDPstep(const mat& bstar, const vec& resid, rowvec& taub, double& taue, double a_b, double a_e, double b_b,
               double b_e, int nclust, int nobs) {
    // taub sees the spread of the nclust locations, not of the subjects.
    taubdraws(bstar, taub, a_b, b_b, nclust);
    taue = precdraw(nobs, resid, a_e, b_e);
    return R_NilValue;
}

// DIC with alpha, beta and taue at their posterior means and the densities
// averaged over the kept subject effects. The mean density of every
// observation is accumulated on the log scale, draw by draw, so neither an
// nkeep x nobs matrix nor an underflowing density is involved.
SEXP dic8dpcomp(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue, const mat& X,
                const mat& Z, const vec& y, arma::Col<int>& subject, vec& out, int nsubj) {
    // The empty-chain errors come in this order, before any product.
    (void)arma::mean(Deviance);
    const double abar = arma::mean(Alpha);
    const double tbar = arma::mean(Taue);
    const rowvec bbar = arma::mean(Beta, 0);
    const vec r0 = (y - abar) - X * bbar.t();
    const uword nobs = X.n_rows, nkeep = B.n_rows;
    vec zb(nobs, arma::fill::zeros);
    vec r(nobs);
    // Running max and scaled sum of every observation's log density, the
    // layout of the accumulators that dic3acc reads.
    mat acc(2, nobs, arma::fill::zeros);
    acc.row(0).fill(-arma::datum::inf);
    const double sd = std::sqrt(1.0 / tbar);
    for (uword k = 0; k < nkeep; ++k) {
        const rowvec bk = B.row(k);
        zbcomp(bk, Z, subject, zb, nsubj);
        r = r0 - zb;
        for (uword n = 0; n < nobs; ++n) lseadd(Rf_dnorm4(r[n], 0.0, sd, 1), acc(0, n), acc(1, n));
    }
    return dic3acc(Deviance, acc, out);
}

RcppExport SEXP DPre(SEXP yR, SEXP XR, SEXP ZR, SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP nthinR,
                     SEXP concshapeR, SEXP concrateR) {
    BEGIN_RCPP
    const Args args("DPre", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"subject", subjectR}, {"niter", niterR},
                             {"nburn", nburnR}, {"nthin", nthinR}, {"concshape", concshapeR}, {"concrate", concrateR}});
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const int nthin = args.integer("nthin");
    const double concshape = args.number("concshape");
    const double concrate = args.number("concrate");

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv);
    const int nkeep = keepCount(niter, nburn, nthin);
    // The concentration update needs a proper Gamma prior.
    checkPositive(concshape, "concshape");
    checkPositive(concrate, "concrate");

    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);

    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1);
    field<vec> ys(nsubj, 1), ytilde(nsubj, 1);
    CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
    mat XtX;
    prodMatOne(X, XtX);

    checkDesignX(Xm, true);
    checkDrawKept("Mat::operator(): index out of bounds", niter, nburn, nthin);
    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, DevmargR, BetaR, AlphaR, CR, BR, TaueR, TaubR, ResidualsR;
    Rcpp::IntegerMatrix MR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Devmarg = newChainMat(DevmargR, nkeep, nobs, "Devmarg");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    vec Cchain = newChainVec(CR, nkeep, "C");
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    arma::Col<int> Mchain = newIntChainVec(MR, nkeep, "M");
    Deviance.zeros();
    arma::Mat<int> Labeldraws(nkeep, nsubj);
    KeptRows<double> Brows(Bchain), Rrows(Residuals), Drows(Devmarg);
    KeptRows<int> Lrows(Labeldraws);
    field<arma::Col<int>> Num(nkeep, 1);

    // Initial state: every subject alone, labels assigned at random.
    rowvec taub(nran, arma::fill::ones);
    arma::Col<int> labels, num;
    int nclust = 0;
    mat bstar;
    dpinitstate(nsubj, nran, taub, labels, num, nclust, bstar);
    mat B(nsubj, nran, arma::fill::zeros);
    vec zb(nobs, arma::fill::zeros);
    double conc = 1.0;
    vec beta = arma::randn<vec>(nfix) * 1.0;
    vec resid(nobs, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    mat Bprec(nran, nran, arma::fill::zeros);
    rowvec densrow(nobs);
    Rcpp::NumericMatrix devresR(4, 1), devrespR(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    vec devresp(devrespR.begin(), 4, false, true);
    mat acc = densaccinit(nobs);
    double taue = 1.0;

    int E = 0;
    for (int k = 0; k < niter; ++k) {
        clusterstep(Zs, ZtZs, Xs, ys, ytilde, Bprec, beta, alpha, taue, taub, bstar, labels, num, nclust, conc, nran);
        concstep(conc, nclust, nsubj, concshape, concrate);
        bstarstep(Zs, ZtZs, ytilde, taue, Bprec, labels, num, bstar, zb, B, nsubj, nran);
        betaDPstep(X, XtX, y, beta, alpha, taue, zb, nfix);
        alphaDPstep(X, beta, zb, y, resid, alpha, taue, nobs);
        tauDPstep(bstar, resid, taub, taue, 1.0, 1.0, 1.0, 1.0, nclust, nobs);
        if (keepIter(k, nburn, nthin, E)) {
            // Deviance and densities are needed on kept iterations only.
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            dmarg(resid, taue, densrow);
            Drows.put(E, densrow);
            storeClusters(E, conc, nclust, labels, num, Cchain, Mchain, Lrows, Num);
            ++E;
        }
    }

    field<arma::Col<unsigned int>> bigSmin;
    Rcpp::List optPartition = dppartition(Labeldraws, Num, bigSmin);

    dic3acc(Deviance, acc, devres);
    dic8dpcomp(Deviance, Alpha, Beta, Bchain, Taue, X, Z, y, subject, devresp, nsubj);
    double lpml = 0.0;
    Rcpp::NumericMatrix logcpoR = logcpoChain(acc, nkeep, lpml);

    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("Devmarg") = DevmargR, Rcpp::Named("devres") = devresR,
        Rcpp::Named("devresp") = devrespR, Rcpp::Named("logcpo") = logcpoR, Rcpp::Named("lpml") = lpml,
        Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR, Rcpp::Named("C") = CR, Rcpp::Named("B") = BR,
        Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taub") = TaubR, Rcpp::Named("Residuals") = ResidualsR,
        Rcpp::Named("M") = MR, Rcpp::Named("Num") = Rcpp::wrap(Num), Rcpp::Named("optPartition") = optPartition,
        Rcpp::Named("bigSmin") = Rcpp::wrap(bigSmin));
    END_RCPP
}
