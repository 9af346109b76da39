// mmCmvplusDP: Dirichlet-process subject effects and a vector-valued
// multiple-membership term (nueff effects per unit) under a multivariate
// intrinsic CAR (carflag non-zero) or an independent normal prior, with a
// Wishart prior on the precision Tauu of the unit-effect vectors; flat priors
// on the intercept and the fixed effects, Gamma(1, 1) on taub and taue,
// Gamma(concshape, concrate) on the concentration.
#include "parvolinth.h"

#include <cmath>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::sp_mat;
using arma::uvec;
using arma::uword;
using arma::vec;

// Samples a model in which subjects share effects through clusters, so the state holds cluster
// locations bstar, labels and cluster sizes num beside the unit effects U. Each iteration
// reassigns the subjects, updates the concentration, redraws the locations and expands them to B
// and zb, then draws the fixed effects, unit effects, intercept and precisions. clustermvstep
// leaves ytilde and Bprec for bstarstep, so the two belong to the same iteration with no change to
// beta, U, alpha or taue between them. Kept labels are gathered separately and turned into one
// partition after the loop.
RcppExport SEXP mmCmvplusDP(SEXP yR, SEXP XR, SEXP ZR, SEXP ZmmR, SEXP WR, SEXP WsubjR, SEXP OmegaR,
                            SEXP omegaplusR, SEXP islandsR, SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP nthinR,
                            SEXP uscaleR, SEXP ucorrR, SEXP concshapeR, SEXP concrateR, SEXP carflagR) {
    // The macro pair turns a C++ exception, such as one from a failed check, into an R error after
    // the local objects have been destroyed.
    BEGIN_RCPP
    const Args args("mmCmvplusDP", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"Zmm", ZmmR}, {"W", WR}, {"Wsubj", WsubjR},
                                    {"Omega", OmegaR}, {"omegaplus", omegaplusR}, {"islands", islandsR},
                                    {"subject", subjectR}, {"niter", niterR}, {"nburn", nburnR}, {"nthin", nthinR},
                                    {"uscale", uscaleR}, {"ucorr", ucorrR}, {"concshape", concshapeR},
                                    {"concrate", concrateR}, {"carflag", carflagR}});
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
    const double concshape = args.number("concshape");
    const double concrate = args.number("concrate");
    const double uscale = args.number("uscale");
    const bool car = carflag != 0;

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    const int nueff = Zmmm.ncol();
    int nunits = 0, nislands = 0;
    // nunits and nislands are filled in by the lambda during this call; the views, fields and
    // chains below take their sizes from nunits.
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        nislands = checkMVTerm(Zmmm, Wm, Wsubjm, Omegam, omegaplusv, islandsv, nobs, car, false, nunits);
    });
    const int nwsubj = Wsubjm.nrow();
    const int nkeep = keepCount(niter, nburn, nthin);
    checkMVPrior(uscale, ucorr, nueff);
    // The concentration update needs a proper Gamma prior.
    checkPositive(concshape, "concshape");
    checkPositive(concrate, "concrate");
    // Only the CAR branch uses Omega and omegaplus as a neighbourhood structure, so the adjacency
    // is checked for that prior alone.
    if (car) checkCarAdjacency(Omegam, omegaplusv, islandsv, nislands);
    // For example, nueff = 3 gives 3 * 0.5 * 2 = 3 pairs, one Rhotauu column each.
    const int npairs = (int)((double)nueff * 0.5 * (double)(nueff - 1));

    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const mat Zmm(Zmmm.begin(), nobs, nueff, false, true);
    const mat Wd(Wm.begin(), nobs, nunits, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);
    const mmweights Wf = mmweightsform(Wd);
    const sp_mat& W = Wf.byunit;
    // The dense view is a temporary; Wsubj holds its own sparse storage afterwards.
    const sp_mat Wsubj(mat(Wsubjm.begin(), nwsubj, nunits, false, true));
    sp_mat Omegat, Q;
    vec omegaplus;
    if (car) {
        const mat Omega(Omegam.begin(), nunits, nunits, false, true);
        omegaplus = vec(omegaplusv.begin(), nunits, false, true);
        Omegat = sp_mat(Omega).t();
        Q = carprecision(Omega, omegaplus);
    } else {
        // The identity makes the quadratic form a plain U'U under the independent prior.
        Q = arma::speye<sp_mat>(nunits, nunits);
    }

    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1), Ws(nsubj, 1), Zmms(nsubj, 1);
    field<uvec> Wcols(nsubj, 1);
    // ytilde has one cell per subject and carries working responses from the cluster step to the
    // location step; it is allocated once and reused in each iteration.
    field<vec> ys(nsubj, 1), ytilde(nsubj, 1);
    CovUnitSplitMV(Z, X, Wf.byobs, Zmm, y, Zs, ZtZs, Xs, Ws, Wcols, Zmms, ys, subject);
    mat XtX;
    prodMatOne(X, XtX);
    field<mat> HW(nunits, 1), HWWH(nunits, 1);
    // HW and HWWH hold one block per unit built from W and Zmm, neither of which changes, so the
    // unit step need not form them again.
    prodHW(W, Zmm, HW, HWWH);

    checkDesignX(Xm, true);
    checkDrawKept("Mat::operator(): index out of bounds", niter, nburn, nthin);
    Rcpp::RNGScope scope;

    // These R matrices are what the list returns, while the loop stores through the Armadillo
    // objects made from them below.
    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, CR, BR, UR, MMR, TauuR, RhotauuR, TaueR, TaubR, ResidualsR;
    Rcpp::IntegerMatrix MR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    vec Cchain = newChainVec(CR, nkeep, "C");
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    mat Uchain = newChainMat(UR, nkeep, (R_xlen_t)nunits * nueff, "U");
    mat MMchain = newChainMat(MMR, nkeep, (R_xlen_t)nwsubj * nueff, "MM");
    mat Tauuchain = newChainMat(TauuR, nkeep, nueff, "Tauu");
    mat Rhochain = newChainMat(RhotauuR, nkeep, npairs, "Rhotauu");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    arma::Col<int> Mchain = newIntChainVec(MR, nkeep, "M");
    Deviance.zeros();
    // Label draws have one row per kept iteration and one column per subject. They are not
    // returned themselves but feed dppartition.
    arma::Mat<int> Labeldraws(nkeep, nsubj);
    KeptRows<double> Brows(Bchain), Urows(Uchain), MMrows(MMchain), Rrows(Residuals);
    KeptRows<int> Lrows(Labeldraws);
    // The number of clusters varies between draws, so the sizes go into a field with one vector
    // per kept draw rather than into a matrix.
    field<arma::Col<int>> Num(nkeep, 1);
    mat acc = densaccinit(nobs);

    // Initial state: every subject alone, labels assigned at random.
    rowvec taub(nran, arma::fill::ones);
    arma::Col<int> labels, num;
    int nclust = 0;
    mat bstar;
    dpinitstate(nsubj, nran, taub, labels, num, nclust, bstar);
    // B and zb can start at zero because the cluster step works from bstar and does not take them;
    // bstarstep fills both before any later step needs them.
    mat B(nsubj, nran, arma::fill::zeros);
    vec zb(nobs, arma::fill::zeros);
    double conc = 1.0;
    const mat V0 = mvpriorV0(nueff, uscale, ucorr);
    mat Tauu = invstrict(V0);
    // This copy must be taken before the loop, since tauumvdraw replaces Tauu but needs the
    // unchanged prior term each time.
    const mat V0inv = Tauu;
    // The prior degrees of freedom are nueff + 1, so two effects give 3.
    const double nu0 = (double)(nueff + 1);
    mat U(nunits, nueff);
    rowvec mu(nueff, arma::fill::zeros);
    rmvnrnd(Tauu, U, mu);
    mat MM(nwsubj, nueff, arma::fill::zeros);
    vec beta = arma::randn<vec>(nfix);
    vec resid(nobs, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    mat Bprec(nran, nran, arma::fill::zeros);
    double taue = 1.0;

    int E = 0;
    for (int k = 0; k < niter; ++k) {
        clustermvstep(Zs, ZtZs, Xs, Ws, Wcols, Zmms, ys, ytilde, Bprec, U, beta, alpha, taue, taub, bstar, labels,
                      num, nclust, conc, nran);
        // The concentration is drawn after the reassignment so that it conditions on the current
        // nclust; the new value takes effect at the next cluster step.
        concstep(conc, nclust, nsubj, concshape, concrate);
        // Subjects with the same label receive the same row of bstar, so B can contain repeated
        // rows.
        bstarstep(Zs, ZtZs, ytilde, taue, Bprec, labels, num, bstar, zb, B, nsubj, nran);
        betamvlsstep(X, XtX, W, Zmm, y, beta, U, alpha, taue, zb, nfix);
        if (car)
            umvstep(X, Omegat, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, omegaplus, U, MM, alpha, taue, Tauu, nunits,
                    nobs);
        else
            uindmvstep(X, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, U, MM, alpha, taue, Tauu, nunits, nobs);
        alphamvlsstep(X, W, beta, Zmm, zb, y, U, resid, alpha, taue, nobs);
        // The precision update of the Dirichlet-process form: taub from the
        // nclust cluster locations. U'QU with Q held sparse.
        const mat S = quadformsp(U, Q);
        // With 20 units, 1 island and nueff = 2 the draw has 20 - 1 + 3 = 22 degrees of freedom.
        tauumvdraw(S, V0inv, Tauu, (double)nunits - (double)nislands + nu0);
        // Counting clusters instead of subjects avoids using a shared location several times: 100
        // subjects in 8 clusters contribute 8 locations, not 100.
        taubdraws(bstar, taub, 1.0, 1.0, nclust);
        taue = precdraw(nobs, resid, 1.0, 1.0);
        if (keepIter(k, nburn, nthin, E)) {
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            storeMVTerm(E, U, MM, Tauu, Urows, MMrows, Tauuchain, Rhochain);
            // The cluster state goes into the same row E as the other parameters, so E may be
            // advanced only after this third store.
            storeClusters(E, conc, nclust, labels, num, Cchain, Mchain, Lrows, Num);
            ++E;
        }
    }

    field<arma::Col<unsigned int>> bigSmin;
    // bigSmin is filled by reference here, so this call must precede the building of the list.
    Rcpp::List optPartition = dppartition(Labeldraws, Num, bigSmin);
    Rcpp::NumericMatrix devresR(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    // This measure is built from the stored deviances and the accumulated densities, so it needs
    // no averages of cluster-dependent parameters, whose labels can change meaning between draws.
    dic3acc(Deviance, acc, devres);
    rowvec logcpo;
    double lpml = 0.0;
    cpoacc(acc, nkeep, logcpo, lpml);

    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("lpml") = lpml,
        Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR, Rcpp::Named("C") = CR, Rcpp::Named("B") = BR,
        Rcpp::Named("U") = UR, Rcpp::Named("MM") = MMR, Rcpp::Named("Tauu") = TauuR,
        Rcpp::Named("Rhotauu") = RhotauuR, Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taub") = TaubR,
        Rcpp::Named("Residuals") = ResidualsR, Rcpp::Named("M") = MR, Rcpp::Named("Num") = Rcpp::wrap(Num),
        Rcpp::Named("optPartition") = optPartition, Rcpp::Named("bigSmin") = Rcpp::wrap(bigSmin));
    END_RCPP
}
