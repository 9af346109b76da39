// mmIplusDP: subject random effects under a Dirichlet-process mixture and one
// multiple-membership term with independent normal unit effects,
// u ~ N(0, I/tauu); flat priors on the intercept and the fixed effects,
// Gamma(1, 1) priors on taub and taue, Gamma(ustrength, ustrength) on tauu,
// Gamma(concshape, concrate) on the concentration.
#include "parvolinth.h"

#include <cmath>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

SEXP taummidpstep(const mat& bstar, const vec& resid, const vec& u, double& tauu, rowvec& taub, double& taue,
                  double a_u, double a_b, double a_e, double b_u, double b_b, double b_e, int nclust, int nunits,
                  int nobs) {
    tauu = precdraw(nunits, u, a_u, b_u);
    // taub sees the spread of the nclust locations, not of the subjects.
    taubdraws(bstar, taub, a_b, b_b, nclust);
    taue = precdraw(nobs, resid, a_e, b_e);
    return R_NilValue;
}

RcppExport SEXP mmIplusDP(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP subjectR, SEXP niterR, SEXP nburnR,
                          SEXP nthinR, SEXP ustrengthR, SEXP concshapeR, SEXP concrateR) {
    BEGIN_RCPP
    const Args args("mmIplusDP", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"W", WR}, {"Wsubj", WsubjR}, {"subject", subjectR},
                                  {"niter", niterR}, {"nburn", nburnR}, {"nthin", nthinR}, {"ustrength", ustrengthR},
                                  {"concshape", concshapeR}, {"concrate", concrateR}});
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::NumericMatrix Wm = args.numMat("W");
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
    int nunits = 0;
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] { nunits = checkIndTerm(Wm, Wsubjm, nobs); });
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
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);

    const mmweights Wf = mmweightsform(W, true);
    const arma::sp_mat Wsubjsp(Wsubj);
    // Work matrix of the joint draw: the precision, then its factor.
    mat Phi;
    mmdpterm term;
    term.draw = [&](const vec& beta, const vec& zb, double alpha, double taue, double tauu, vec& u, vec& Wu,
                    vec& mm) { uinddraw(X, Wf, Wsubjsp, beta, zb, y, nullptr, u, Wu, mm, Phi, alpha, taue, tauu); };
    term.precisions = [&](const mat& bstar, const vec& resid, const vec& u, double& tauu, rowvec& taub,
                          double& taue, int nclust) {
        taummidpstep(bstar, resid, u, tauu, taub, taue, ustrength, 1.0, 1.0, ustrength, 1.0, 1.0, nclust, nunits,
                     nobs);
    };
    checkDesignX(Xm, true);
    checkDrawKept("Mat::operator(): index out of bounds", niter, nburn, nthin);
    return mmdprun(X, Z, y, Wf.byunit, subject, nsubj, nwsubj, niter, nburn, nthin, nkeep, concshape, concrate,
                   term);
    END_RCPP
}
