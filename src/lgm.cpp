// lgm: normal subject random effects, flat priors on the intercept and the
// fixed effects, Gamma(1, 1) priors on every precision.
#include "parvolinth.h"

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

// Draws each subject's effects given beta, alpha and the two precisions, then leaves them in two
// forms: row i of B for the precision draws, and zb, the product of Z and the effects for each
// observation, for the beta and alpha steps that follow.
SEXP blgmstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<vec>& ys,
              const vec& beta, double alpha, double taue, const rowvec& taub, vec& zb, mat& B, int nran) {
    // P0 is the prior precision matrix of one subject's effects; being diagonal, it makes the
    // effects independent a priori. It is built once because all subjects share taub.
    mat P0 = arma::eye(nran, nran);
    for (int j = 0; j < nran; ++j) P0(j, j) = taub(j);
    vec b;
    uword off = 0;
    for (uword i = 0; i < Zs.n_rows; ++i) {
        // The part of the mean that does not involve b, handed to the draw as an offset.
        const vec c = Xs(i) * beta + alpha;
        rmvnchol(Zs(i), ZtZs(i), P0, ys(i), c, b, nran, taue);
        B.row(i) = b.t();
        const uword ni = Zs(i).n_rows;
        // Blocks are laid end to end in unit order, so zb lines up with y and X only if the rows
        // of each subject are contiguous and follow the order of Zs. With blocks of 2 and 3 rows,
        // the second fills elements 2 to 4.
        zb.rows(off, off + ni - 1) = Zs(i) * b;
        off += ni;
    }
    return R_NilValue;
}

SEXP betalgmstep(const mat& X, const mat& XtX, const vec& y, vec& beta, double alpha, double taue,
                 const vec& zb, int nfix) {
    const vec c = zb + alpha;
    try {
        rmvnlschol(X, XtX, y, c, beta, nfix, taue);
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error is caught here; other exceptions travel up to the caller.
        betafail(X, e);
    }
    return R_NilValue;
}

SEXP alphalgmstep(const mat& X, const vec& beta, const vec& zb, const vec& y, vec& resid, double& alpha,
                  double taue, long nobs) {
    // resid first leaves alpha out, because the draw needs what the intercept has to explain.
    resid = y - (X * beta + zb);
    // With a flat prior, the draw is centred on the mean of resid with variance v. For nobs 4,
    // taue 2 and a sum of 8, v is 0.125 and the centre is 8 * 2 * 0.125 = 2.
    const double v = 1.0 / ((double)nobs * taue);
    alpha = rnorm1(arma::accu(resid) * taue * v, std::sqrt(v));
    // From here resid is the full residual, which the error precision and the deviance rely on.
    resid -= alpha;
    return R_NilValue;
}

SEXP taulgmstep(const mat& B, const vec& resid, rowvec& taub, double& taue, double a_b, double a_e,
                double b_b, double b_e, int nsubj, int nobs) {
    const double shape_b = 0.5 * (double)nsubj + a_b;
    for (uword j = 0; j < B.n_cols; ++j) {
        const double ss = arma::dot(B.col(j), B.col(j));
        // Conjugate gamma update, with the rate inverted into a scale. With 10 subjects, a_b and
        // b_b of 1 and ss of 8, the shape is 6 and the scale 1 / 5 = 0.2.
        taub(j) = rgamma1(shape_b, 1.0 / (0.5 * ss + b_b));
    }
    taue = rgamma1(0.5 * (double)nobs + a_e, 1.0 / (0.5 * arma::dot(resid, resid) + b_e));
    return R_NilValue;
}

// For 3 subjects and 2 effects, elements 0 to 2 hold the first effect and 3 to 5 the second; brow
// must have room for B.n_elem values.
void browfill(const mat& B, rowvec& brow) {
    // Column-major vectorisation of B is exactly the effect-major layout.
    brow.subvec(0, B.n_elem - 1) = arma::vectorise(B).t();
}

SEXP dic1lgmcomp(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue,
                 const mat& X, const mat& Z, const vec& y, arma::Col<int>& subject, vec& devres, int nsubj) {
    const double Dbar = arma::mean(Deviance);
    const double abar = arma::mean(Alpha);
    const double tbar = arma::mean(Taue);
    const rowvec betabar = arma::mean(Beta, 0);
    const rowvec bbar = arma::mean(B, 0);
    vec zb(X.n_rows, arma::fill::zeros);
    zbcomp(bbar, Z, subject, zb, nsubj);
    const vec r = (y - abar) - X * betabar.t() - zb;
    const double Dhat = dev(r, tbar);
    // DIC, then its parts; the last entry is the effective number of parameters. Dbar 100 and Dhat
    // 94 give 106, 100, 94 and 6.
    devres(0) = 2.0 * Dbar - Dhat;
    devres(1) = Dbar;
    devres(2) = Dhat;
    devres(3) = devres(0) - Dbar;
    return R_NilValue;
}

RcppExport SEXP lgm(SEXP yR, SEXP XR, SEXP ZR, SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP nthinR) {
    BEGIN_RCPP
    const Args args("lgm", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"subject", subjectR}, {"niter", niterR},
                            {"nburn", nburnR}, {"nthin", nthinR}});
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const int nthin = args.integer("nthin");

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv);
    const int nkeep = keepCount(niter, nburn, nthin);

    // These objects borrow the memory of the Rcpp objects above, which must outlive them, and
    // strict mode forbids a change of size.
    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);

    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1);
    field<vec> ys(nsubj, 1);
    CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
    mat XtX;
    prodMatOne(X, XtX);

    checkDesignX(Xm, true);
    checkDrawKept("mean(): object has no elements", niter, nburn, nthin);
    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, BR, TaueR, TaubR, ResidualsR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    Deviance.zeros();
    KeptRows<double> Brows(Bchain), Rrows(Residuals);
    rowvec taub(nran, arma::fill::ones);

    // The order of the starting draws is part of the result for a given seed. B is overwritten by
    // the first blgmstep, yet its draws still advance the generator.
    vec beta = arma::randn<vec>(nfix) * 1.0;
    const double s = std::sqrt(1.0 / taub(0));
    mat B = arma::randn<mat>(nsubj, nran) * s;
    vec zb(nobs, arma::fill::zeros);
    vec resid(nobs, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    Rcpp::NumericMatrix devresR(4, 1), devres3R(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    vec devres3(devres3R.begin(), 4, false, true);
    mat acc = densaccinit(nobs);
    double taue = 1.0;

    int E = 0;
    for (int k = 0; k < niter; ++k) {
        // Order matters: zb must be fresh for beta and alpha, and alphalgmstep must come last of
        // the three so that resid matches the current state when taue is drawn.
        blgmstep(Zs, ZtZs, Xs, ys, beta, alpha, taue, taub, zb, B, nran);
        betalgmstep(X, XtX, y, beta, alpha, taue, zb, nfix);
        alphalgmstep(X, beta, zb, y, resid, alpha, taue, nobs);
        for (int j = 0; j < nran; ++j) taub(j) = precdraw(nsubj, B.col(j), 1.0, 1.0);
        taue = precdraw(nobs, resid, 1.0, 1.0);
        if (keepIter(k, nburn, nthin, E)) {
            // Deviance and densities are needed on kept iterations only.
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub, Rrows);
            ++E;
        }
    }

    dic1lgmcomp(Deviance, Alpha, Beta, Bchain, Taue, X, Z, y, subject, devres, nsubj);
    dic3acc(Deviance, acc, devres3);
    Rcpp::NumericMatrix logcpoR(1, nobs);
    rowvec logcpo(logcpoR.begin(), nobs, false, true);
    double lpml = 0.0;
    cpoacc(acc, nkeep, logcpo, lpml);

    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("devres3") = devres3R,
        Rcpp::Named("logcpo") = logcpoR, Rcpp::Named("lpml") = lpml, Rcpp::Named("Beta") = BetaR,
        Rcpp::Named("Alpha") = AlphaR, Rcpp::Named("B") = BR, Rcpp::Named("Taue") = TaueR,
        Rcpp::Named("Taub") = TaubR, Rcpp::Named("Residuals") = ResidualsR);
    END_RCPP
}
