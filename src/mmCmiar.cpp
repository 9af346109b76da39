// mmCmiar: normal subject effects and a vector-valued multiple-membership
// term (nueff effects per unit) under a multivariate intrinsic CAR
// (carflag non-zero) or an independent normal prior, with a Wishart prior
// on the precision Tauu of the unit-effect vectors; flat priors on the
// intercept and the fixed effects, Gamma(1, 1) on taub and taue.
#include "parvolinth.h"

#include <cmath>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::sp_mat;
using arma::uvec;
using arma::uword;
using arma::vec;

// Fits the model by cycling through one draw per parameter block, each given the current values of
// the rest, and returns the kept draws with fit measures. Inputs are read and checked first, then
// everything that depends on data alone is computed once, so the loop touches only cached blocks
// and the current state. Within an iteration the steps pass zb, U and resid to one another, so
// their order matters. After the loop the stored chains and the density accumulator acc give
// devres, logcpo and lpml.
RcppExport SEXP mmCmiar(SEXP yR, SEXP XR, SEXP ZR, SEXP ZmmR, SEXP WR, SEXP WsubjR, SEXP OmegaR, SEXP omegaplusR,
                        SEXP islandsR, SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP nthinR, SEXP uscaleR,
                        SEXP ucorrR, SEXP carflagR) {
    BEGIN_RCPP
    const Args args("mmCmiar", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"Zmm", ZmmR}, {"W", WR}, {"Wsubj", WsubjR},
                                {"Omega", OmegaR}, {"omegaplus", omegaplusR}, {"islands", islandsR},
                                {"subject", subjectR}, {"niter", niterR}, {"nburn", nburnR}, {"nthin", nthinR},
                                {"uscale", uscaleR}, {"ucorr", ucorrR}, {"carflag", carflagR}});
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::NumericMatrix Zmmm = args.numMat("Zmm");
    Rcpp::NumericMatrix Wm = args.numMat("W");
    Rcpp::NumericMatrix Wsubjm = args.numMat("Wsubj");
    Rcpp::NumericMatrix Omegam = args.numMat("Omega");
    Rcpp::NumericVector omegaplusv = args.numVec("omegaplus");
    Rcpp::IntegerVector islandsv = args.ids("islands");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const int nthin = args.integer("nthin");
    const int ucorr = args.integer("ucorr");
    const int carflag = args.integer("carflag");
    const double uscale = args.number("uscale");
    const bool car = carflag != 0;

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    const int nueff = Zmmm.ncol();
    int nunits = 0, nislands = 0;
    // The lambda sets nunits and nislands by reference while the frame is being checked, so
    // neither may be read before this call returns.
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        nislands = checkMVTerm(Zmmm, Wm, Wsubjm, Omegam, omegaplusv, islandsv, nobs, car, true, nunits);
    });
    const int nwsubj = Wsubjm.nrow();
    const int nkeep = keepCount(niter, nburn, nthin);
    checkMVPrior(uscale, ucorr, nueff);
    if (car) checkCarAdjacency(Omegam, omegaplusv, islandsv, nislands);
    // This counts the distinct pairs of effects, nueff(nueff - 1)/2: 4 effects give 4 * 0.5 * 3 =
    // 6 columns of Rhotauu, and a single effect gives none. Working in double keeps the product
    // from overflowing int.
    const int npairs = (int)((double)nueff * 0.5 * (double)(nueff - 1));

    // These views use the memory of the R objects without copying and cannot be resized, so Xm, Zm
    // and the others must outlive them.
    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const mat Zmm(Zmmm.begin(), nobs, nueff, false, true);
    const mat Wd(Wm.begin(), nobs, nunits, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);
    const mmweights Wf = mmweightsform(Wd);
    // W is only a reference into Wf, which therefore has to stay alive for the whole run.
    const sp_mat& W = Wf.byunit;
    const sp_mat Wsubj(mat(Wsubjm.begin(), nwsubj, nunits, false, true));
    sp_mat Omegat, Q;
    vec omegaplus;
    if (car) {
        const mat Omega(Omegam.begin(), nunits, nunits, false, true);
        omegaplus = vec(omegaplusv.begin(), nunits, false, true);
        // Sparse matrices are stored by column, so a column of the transpose gives quick access to
        // a row of Omega.
        Omegat = sp_mat(Omega).t();
        Q = carprecision(Omega, omegaplus);
    } else {
        // With the identity as Q, U'QU reduces to U'U, so the precision update below serves both
        // priors. Omegat and omegaplus stay empty here, and only the CAR branch of the loop reads
        // them.
        Q = arma::speye<sp_mat>(nunits, nunits);
    }

    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1), Ws(nsubj, 1), Zmms(nsubj, 1);
    field<uvec> Wcols(nsubj, 1);
    field<vec> ys(nsubj, 1);
    // The subject blocks depend on data alone, so one split before the loop serves each iteration.
    CovUnitSplitMV(Z, X, Wf.byobs, Zmm, y, Zs, ZtZs, Xs, Ws, Wcols, Zmms, ys, subject);
    mat XtX;
    prodMatOne(X, XtX);
    field<mat> HW(nunits, 1), HWWH(nunits, 1);
    prodHW(W, Zmm, HW, HWWH);

    checkDesignX(Xm, true);
    checkDrawKept("mean(): object has no elements", niter, nburn, nthin);
    // The scope loads R's random number state and writes it back on exit, so it must stand before
    // the first draw. Reordering any draws below changes the results for a given seed.
    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, BR, UR, MMR, TauuR, RhotauuR, TaueR, TaubR, ResidualsR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    // The cast widens the product before it is formed: 70000 subjects with 40000 effects would
    // need 2.8e9 columns, beyond the int range.
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    mat Uchain = newChainMat(UR, nkeep, (R_xlen_t)nunits * nueff, "U");
    mat MMchain = newChainMat(MMR, nkeep, (R_xlen_t)nwsubj * nueff, "MM");
    mat Tauuchain = newChainMat(TauuR, nkeep, nueff, "Tauu");
    mat Rhochain = newChainMat(RhotauuR, nkeep, npairs, "Rhotauu");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    KeptRows<double> Brows(Bchain), Urows(Uchain), MMrows(MMchain), Rrows(Residuals);
    Deviance.zeros();
    mat acc = densaccinit(nobs);

    double taue = 1.0;
    rowvec taub(nran, arma::fill::ones);
    vec beta = arma::randn<vec>(nfix);
    mat B = arma::randn<mat>(nsubj, nran);
    B *= std::sqrt(1.0 / taub(0));
    const mat V0 = mvpriorV0(nueff, uscale, ucorr);
    mat Tauu = invstrict(V0);
    // V0inv keeps the prior's inverse scale as a copy, because Tauu is overwritten by each
    // precision draw.
    const mat V0inv = Tauu;
    mat U(nunits, nueff);
    rowvec mu(nueff, arma::fill::zeros);
    rmvnrnd(Tauu, U, mu);
    mat MM(nwsubj, nueff, arma::fill::zeros);
    vec zb(nobs, arma::fill::zeros);
    vec resid(nobs, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    const double nu0 = (double)nueff;

    int E = 0;
    for (int k = 0; k < niter; ++k) {
        // The subject step comes first because it refreshes zb, the subjects' part of the fit,
        // which the beta, unit and intercept steps then take as given.
        bmvstep(Zs, ZtZs, Xs, Ws, Wcols, Zmms, ys, beta, U, alpha, taue, taub, zb, B, nsubj, nran);
        betamvlsstep(X, XtX, W, Zmm, y, beta, U, alpha, taue, zb, nfix);
        if (car)
            umvstep(X, Omegat, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, omegaplus, U, MM, alpha, taue, Tauu, nunits,
                    nobs);
        else
            uindmvstep(X, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, U, MM, alpha, taue, Tauu, nunits, nobs);
        // The intercept step runs after the other mean terms are updated, so the resid it leaves
        // belongs to the current state; the taue draw and the stored row both rely on that.
        alphamvlsstep(X, W, beta, Zmm, zb, y, U, resid, alpha, taue, nobs);
        // U'QU with Q held sparse.
        const mat S = quadformsp(U, Q);
        // The intrinsic CAR precision loses one rank per island, hence the subtraction. With 10
        // units, 2 islands and nueff = 3 the degrees of freedom are 10 - 2 + 3 = 11.
        tauumvdraw(S, V0inv, Tauu, (double)nunits - (double)nislands + nu0);
        taubdraws(B, taub, 1.0, 1.0, nsubj);
        taue = precdraw(nobs, resid, 1.0, 1.0);
        // E is the next free chain row, not the iteration number. It moves on only after both
        // stores, so all parts of one draw land in the same row.
        if (keepIter(k, nburn, nthin, E)) {
            // Deviance and densities are needed on kept iterations only.
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            storeMVTerm(E, U, MM, Tauu, Urows, MMrows, Tauuchain, Rhochain);
            ++E;
        }
    }

    Rcpp::NumericMatrix devresR(4, 1);
    // devres writes straight into devresR, which is the object returned.
    vec devres(devresR.begin(), 4, false, true);
    dic1mvcomp(Deviance, Alpha, Beta, Bchain, Taue, Uchain, X, Z, Zmm, W, y, subject, devres, nsubj);
    double lpml = 0.0;
    Rcpp::NumericMatrix logcpoR = logcpoChain(acc, nkeep, lpml);

    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("logcpo") = logcpoR,
        Rcpp::Named("lpml") = lpml, Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR,
        Rcpp::Named("B") = BR, Rcpp::Named("U") = UR, Rcpp::Named("MM") = MMR, Rcpp::Named("Tauu") = TauuR,
        Rcpp::Named("Rhotauu") = RhotauuR, Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taub") = TaubR,
        Rcpp::Named("Residuals") = ResidualsR);
    END_RCPP
}
