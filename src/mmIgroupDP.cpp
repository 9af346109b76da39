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
    // eta lives on its ngroups - 1 sum-zero contrasts.
    taueta = precdraw(ngroups - 1, eta, a_eta, b_eta);
    return R_NilValue;
}

RcppExport SEXP mmIgroupDP(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP HR, SEXP subjectR, SEXP niterR,
                           SEXP nburnR, SEXP nthinR, SEXP ustrengthR, SEXP concshapeR, SEXP concrateR) {
    BEGIN_RCPP
    const Args args("mmIgroupDP", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"W", WR}, {"Wsubj", WsubjR}, {"H", HR},
                                   {"subject", subjectR}, {"niter", niterR}, {"nburn", nburnR}, {"nthin", nthinR},
                                   {"ustrength", ustrengthR}, {"concshape", concshapeR}, {"concrate", concrateR}});
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::NumericMatrix Wm = args.numMat("W");
    // H is read before Wsubj.
    Rcpp::NumericMatrix Hm = args.numMat("H");
    Rcpp::NumericMatrix Wsubjm = args.numMat("Wsubj");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const int nthin = args.integer("nthin");
    // ustrength is read last, after the concentration prior.
    const double concshape = args.number("concshape");
    const double concrate = args.number("concrate");
    const double ustrength = args.number("ustrength");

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

    mat HtH;
    prodMatOne(H, HtH);
    const mmweights Wf = mmweightsform(W, true);
    const arma::sp_mat Wsubjsp(Wsubj);
    // Work matrix of the joint draw: the precision, then its factor.
    mat Phi;
    vec eta(ngroups, arma::fill::zeros);
    double taueta = 1.0;
    mmdpterm term;
    term.draw = [&](const vec& beta, const vec& zb, double alpha, double taue, double tauu, vec& u, vec& Wu,
                    vec& mm) {
        // u is drawn around the eta of the previous iteration; eta then
        // follows the new u and is centred inside its step.
        const vec m = H * eta;
        uinddraw(X, Wf, Wsubjsp, beta, zb, y, &m, u, Wu, mm, Phi, alpha, taue, tauu);
        etastep(H, HtH, u, eta, tauu, taueta);
    };
    term.precisions = [&](const mat& bstar, const vec& resid, const vec& u, double& tauu, rowvec& taub,
                          double& taue, int nclust) {
        taummigdpstep(bstar, H, resid, u, eta, tauu, taub, taue, taueta, ustrength, 1.0, 1.0, 1.0, ustrength, 1.0,
                      1.0, 1.0, nclust, nunits, nobs, ngroups);
    };
    term.extraname = "Eta";
    term.extracols = ngroups;
    term.store = [&](uword E, mat& Eta) { Eta.row(E) = eta.t(); };
    checkDesignX(Xm, true);
    checkDrawKept("Mat::operator(): index out of bounds", niter, nburn, nthin);
    return mmdprun(X, Z, y, Wf.byunit, subject, nsubj, nwsubj, niter, nburn, nthin, nkeep, concshape, concrate,
                   term);
    END_RCPP
}
