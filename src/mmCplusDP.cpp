// mmCplusDP: subject random effects under a Dirichlet-process mixture and one
// multiple-membership term under an intrinsic CAR prior; flat priors on the
// intercept and the fixed effects, Gamma(1, 1) priors on taub and taue,
// Gamma(ustrength, ustrength) on tauu, Gamma(concshape, concrate) on the
// concentration.
#include "parvolinth.h"

#include <cmath>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

SEXP taummdpstep(const mat& bstar, const vec& resid, const mat& Q, const vec& u, double& tauu, rowvec& taub,
                 double& taue, double a_u, double a_b, double a_e, double b_u, double b_b, double b_e, int nclust,
                 int nunits, int nobs, int nislands) {
    // The CAR precision update, with the locations of the nclust clusters in
    // place of the subject effects.
    taulsstep(bstar, resid, Q, u, tauu, taub, taue, a_u, a_b, a_e, b_u, b_b, b_e, nunits, nclust, nobs, nislands);
    return R_NilValue;
}

SEXP dic8comp(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue, const mat& U,
              const mat& X, const mat& Z, const mat& W, const vec& y, arma::Col<int>& subject, vec& out, int nsubj) {
    // The empty-chain errors come before any size error of the products.
    (void)arma::mean(Deviance);
    (void)arma::mean(Alpha);
    (void)arma::mean(Taue);
    const rowvec ubar = arma::mean(U, 0);
    // The subject-effect DIC of the Dirichlet-process sampler, with the unit
    // fit at its posterior mean taken off the response.
    const vec yu = y - W * ubar.t();
    dic8dpcomp(Deviance, Alpha, Beta, B, Taue, X, Z, yu, subject, out, nsubj);
    return R_NilValue;
}

RcppExport SEXP mmCplusDP(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP OmegaR, SEXP omegaplusR,
                          SEXP islandsR, SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP nthinR, SEXP ustrengthR,
                          SEXP concshapeR, SEXP concrateR) {
    BEGIN_RCPP
    const Args args("mmCplusDP", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"W", WR}, {"Wsubj", WsubjR}, {"Omega", OmegaR},
                                  {"omegaplus", omegaplusR}, {"islands", islandsR}, {"subject", subjectR},
                                  {"niter", niterR}, {"nburn", nburnR}, {"nthin", nthinR}, {"ustrength", ustrengthR},
                                  {"concshape", concshapeR}, {"concrate", concrateR}});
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
    const int nthin = args.integer("nthin");
    const double ustrength = args.number("ustrength");
    const double concshape = args.number("concshape");
    const double concrate = args.number("concrate");

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    int nislands = 0;
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        nislands = checkCarTerm(Wm, Wsubjm, Omegam, omegaplusv, islandsv, nobs);
    });
    const int nunits = Omegam.ncol();
    const int nwsubj = Wsubjm.nrow();
    const int nkeep = keepCount(niter, nburn, nthin);
    checkPositive(ustrength, "ustrength");
    // The concentration update needs a proper Gamma prior.
    checkPositive(concshape, "concshape");
    checkPositive(concrate, "concrate");
    checkCarAdjacency(Omegam, omegaplusv, islandsv, nislands);

    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const mat W(Wm.begin(), nobs, nunits, false, true);
    const mat Wsubj(Wsubjm.begin(), nwsubj, nunits, false, true);
    const mat Omega(Omegam.begin(), nunits, nunits, false, true);
    const vec omegaplus(omegaplusv.begin(), nunits, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);

    const arma::sp_mat Wsp(W), Wsubjsp(Wsubj), Omegasp(Omega);
    vec wsumsq;
    mmcolsumsq(Wsp, wsumsq);
    const arma::sp_mat Qsp = carprecision(Omega, omegaplus);
    mmdpterm term;
    term.draw = [&](const vec& beta, const vec& zb, double alpha, double taue, double tauu, vec& u, vec& Wu,
                    vec& mm) {
        usweep(X, Omegasp, Wsp, wsumsq, Wsubjsp, beta, zb, y, omegaplus, u, Wu, mm, alpha, taue, tauu, nunits);
    };
    // The CAR precision update, with the locations of the nclust clusters in
    // place of the subject effects (taummdpstep over the sparse Q).
    term.precisions = [&](const mat& bstar, const vec& resid, const vec& u, double& tauu, rowvec& taub,
                          double& taue, int nclust) {
        taucarq(mmquad(Qsp, u), bstar, resid, tauu, taub, taue, ustrength, 1.0, 1.0, ustrength, 1.0, 1.0, nunits,
                nclust, nobs, nislands);
    };
    checkDesignX(Xm, true);
    checkDrawKept("Mat::operator(): index out of bounds", niter, nburn, nthin);
    return mmdprun(X, Z, y, Wsp, subject, nsubj, nwsubj, niter, nburn, nthin, nkeep, concshape, concrate, term);
    END_RCPP
}
