// mmmult: Dirichlet-process subject effects beside any number of
// multiple-membership terms, each with its own weight matrix and prior: CAR
// (code 1), independent (2), grouped around group effects (3) or a Dirichlet
// process over the term's units (4). The terms are updated one at a time
// against the running sum of the others. Flat priors on alpha and beta,
// Gamma(1, 1) on taub and taue, Gamma(ustrength, ustrength) on the precision
// of every CAR, independent and grouped term, Gamma(concshape, concrate) on
// the subjects' concentration.
#include "parvolinth.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

namespace {

std::string str(long long v) { return std::to_string(v); }

[[noreturn]] void bad(const std::string& msg) { throw std::invalid_argument(msg); }

// A list argument must hold every element the model reads: Rcpp's element
// access does no bounds check.
void checkListLength(const ListArg& l, R_xlen_t want, const char* name, const std::string& what) {
    if (l.size() < want) l.fail(std::string(name) + " has " + str(l.size()) + " elements but " + what + " " + str(want));
}

} // namespace

RcppExport SEXP mmmult(SEXP yR, SEXP XR, SEXP ZR, SEXP wmatsR, SEXP MmatsR, SEXP OmegaR, SEXP omegaplusR,
                       SEXP islandcountsR, SEXP subjectR, SEXP typetR, SEXP niterR, SEXP nburnR, SEXP nthinR,
                       SEXP concshapeR, SEXP concrateR, SEXP ustrengthR) {
    // BEGIN_RCPP and END_RCPP wrap the body in a try block, so exceptions thrown by the checks and
    // the steps below reach the caller as R errors instead of crossing the C interface.
    BEGIN_RCPP
    const Args args("mmmult", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"wmats", wmatsR}, {"Mmats", MmatsR}, {"Omega", OmegaR},
                               {"omegaplus", omegaplusR}, {"islandcounts", islandcountsR}, {"subject", subjectR},
                               {"typet", typetR}, {"niter", niterR}, {"nburn", nburnR}, {"nthin", nthinR},
                               {"concshape", concshapeR}, {"concrate", concrateR}, {"ustrength", ustrengthR}});
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::IntegerVector islandv = args.intVec("islandcounts");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    const ListArg wmatsL = args.list("wmats", true, "one per term");
    const ListArg MmatsL = args.list("Mmats", true, "one per grouped term");
    const ListArg OmegaL = args.list("Omega", true, "one per CAR term");
    const ListArg omegaplusL = args.list("omegaplus", false, "one per CAR term");
    Rcpp::IntegerVector typev = args.intVec("typet");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const int nthin = args.integer("nthin");
    const R_xlen_t nOmega = OmegaL.size();
    const double concshape = args.number("concshape");
    const double concrate = args.number("concrate");
    const double ustrength = args.number("ustrength");

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    const R_xlen_t nterms = typev.size();

    // Terms: codes, weight matrices, then the per-type data, each list's
    // length checked before any of its elements is read.
    std::vector<Rcpp::NumericMatrix> Wm, Mm, Om;
    std::vector<Rcpp::NumericVector> opv;
    std::vector<int> nunits(nterms, 0);
    int ncar = 0, ngrp = 0, ndp = 0;
    // The callback checks the terms and, by reference, also fills Wm, nunits, Mm, opv, Om and the
    // three counters, on which the code after this call depends. Its order matters: typet is
    // validated first, since its codes decide how many elements Mmats, omegaplus and islandcounts
    // must have.
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        for (R_xlen_t k = 0; k < nterms; ++k) {
            const int t = typev[k];
            if (t == NA_INTEGER || t < 1 || t > 4)
                bad("typet must hold codes 1 to 4 but entry " + str(k + 1) + " is " +
                    (t == NA_INTEGER ? std::string("NA") : str(t)));
            ncar += t == 1;
            ngrp += t == 3;
            ndp += t == 4;
        }
        checkListLength(wmatsL, nterms, "wmats", "typet has");
        for (R_xlen_t k = 0; k < nterms; ++k) Wm.push_back(wmatsL.numMat(k));
        for (R_xlen_t k = 0; k < nterms; ++k)
            if (Wm[k].nrow() != nobs) wmatsL.fail<std::range_error>("n_rows of all wmats must be equal to number of cases");
        for (R_xlen_t k = 0; k < nterms; ++k) {
            nunits[k] = Wm[k].ncol();
            if (nunits[k] < 1)
                bad("wmats must have a column (unit) in every element, but element " + str(k + 1) + " has none");
            checkFinite(Wm[k], "wmats");
        }
        checkListLength(MmatsL, ngrp, "Mmats", "the number of grouped terms is");
        // g runs over the grouped terms only, so the g-th element of Mmats belongs to the g-th
        // code 3 in typet. With typet 1, 3, 2, 3 the first matrix serves term 2 and the second
        // term 4; the messages give both positions counted from 1.
        for (R_xlen_t k = 0, g = 0; k < nterms; ++k) {
            if (typev[k] != 3) continue;
            Mm.push_back(MmatsL.numMat(g));
            const Rcpp::NumericMatrix& M = Mm.back();
            if (M.nrow() != nunits[k])
                bad("Mmats must have one row per unit of its term, but element " + str(g + 1) + " has " +
                    str(M.nrow()) + " rows and term " + str(k + 1) + " has " + str(nunits[k]) + " units");
            if (M.ncol() < 1)
                bad("Mmats must have a column (group) in every element, but element " + str(g + 1) + " has none");
            checkFinite(M, "Mmats");
            ++g;
        }
        // Without a CAR term the contents of omegaplus, islandcounts and Omega are not examined
        // here, and opv and Om stay empty.
        if (ncar > 0) {
            checkListLength(omegaplusL, ncar, "omegaplus", "the number of CAR terms is");
            if (islandv.size() < ncar)
                bad("islandcounts has " + str(islandv.size()) + " entries but the number of CAR terms is " + str(ncar));
            // A wrong number of adjacency matrices is reported once sampling
            // has started; their contents are checked only when it is right.
            const bool readOmega = nOmega == ncar;
            for (R_xlen_t k = 0, c = 0; k < nterms; ++k) {
                if (typev[k] != 1) continue;
                const int n = nunits[k];
                opv.push_back(omegaplusL.numVec(c));
                const Rcpp::NumericVector& op = opv.back();
                if (op.size() != n)
                    omegaplusL.fail("omegaplus must have one entry per unit of its term, but element " + str(c + 1) +
                                    " has " + str(op.size()) + " entries and term " + str(k + 1) + " has " + str(n) +
                                    " units");
                checkFinite(op, "omegaplus");
                checkNonNegative(op.begin(), n, ("omegaplus[[" + str(c + 1) + "]]").c_str());
                const int isl = islandv[c];
                // The island count is taken off the number of units in the Gamma shape of the CAR
                // precision, (units - islands) / 2 + ustrength. The upper bound n keeps that shape
                // at ustrength or more; 10 units, 2 islands and ustrength 1 give 5.
                if (isl == NA_INTEGER || isl < 0 || isl > n)
                    bad("islandcounts must lie between 0 and the number of units of its term, but entry " +
                        str(c + 1) + " is " + (isl == NA_INTEGER ? std::string("NA") : str(isl)) + " and term " +
                        str(k + 1) + " has " + str(n) + " units");
                if (readOmega) {
                    Om.push_back(OmegaL.numMat(c));
                    const Rcpp::NumericMatrix& O = Om.back();
                    if (O.nrow() != n || O.ncol() != n)
                        bad("Omega must be units x units for its term, but element " + str(c + 1) + " is " +
                            str(O.nrow()) + " x " + str(O.ncol()) + " and term " + str(k + 1) + " has " + str(n) +
                            " units");
                    checkFinite(O, "Omega");
                }
                // A unit without neighbours and without weight has an
                // infinite conditional variance: its draws would be NaN.
                const double* w = Wm[k].begin();
                for (int s = 0; s < n; ++s) {
                    if (op[s] > 0) continue;
                    bool any = false;
                    // Column s of the weights starts at s * nobs in R's column-major storage. The
                    // cast is needed because the product can pass the int range: 100000
                    // observations and s = 30000 give an index of 3 billion. The scan ends at the
                    // first nonzero weight.
                    for (R_xlen_t i = 0; i < nobs && !any; ++i) any = w[i + (R_xlen_t)s * nobs] != 0;
                    if (!any)
                        bad("unit " + str(s + 1) + " has no neighbours (omegaplus is 0) and no weight in wmats (term " +
                            str(k + 1) + ")");
                }
                ++c;
            }
        }
    });
    // nkeep fixes the number of chain rows before sampling starts. The main loop must store just
    // as many iterations, so keepIter below has to work from the same burn-in and thinning.
    const int nkeep = keepCount(niter, nburn, nthin);
    checkPositive(ustrength, "ustrength");
    checkPositive(concshape, "concshape");
    checkPositive(concrate, "concrate");
    // The CAR inputs against their adjacencies, when their number is right.
    if ((R_xlen_t)Om.size() == ncar)
        for (int c = 0; c < ncar; ++c) {
            const std::string el = "[[" + str(c + 1) + "]]";
            checkAdjacency(Om[c].begin(), Om[c].nrow(), opv[c].begin(), "Omega" + el, "omegaplus" + el, false, nullptr,
                           islandv[c], "islandcounts", c);
        }

    // The flags false, true make these views into R's memory that cannot change size. Nothing is
    // copied, so the Rcpp objects behind them must live as long as the views do; here both last
    // until the function returns.
    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);
    const arma::Col<int> typet(typev.begin(), (uword)nterms, false, true);

    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1);
    field<vec> ys(nsubj, 1), ytilde(nsubj, 1);
    // Cuts the data into one block per subject. clusterbsweep later finds a subject's rows of the
    // term fit by adding up the row counts of Xs, so block i has to be the i-th consecutive run of
    // observations.
    CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
    mat XtX;
    prodMatOne(X, XtX);
    // The weights, adjacencies and neighbour counts are read in R's memory.
    std::vector<mat> wmats;
    wmats.reserve((size_t)nterms);
    for (R_xlen_t k = 0; k < nterms; ++k) wmats.emplace_back(Wm[k].begin(), (uword)nobs, (uword)nunits[k], false, true);

    checkDesignX(Xm, true);
    // The count of Omega keeps its place after the first draws.
    if (ncar == 0 || nOmega == ncar) checkDrawKept("Mat::operator(): index out of bounds", niter, nburn, nthin);
    // Loads R's random number state and writes it back when the function is left, so it must stand
    // before the first draw, the start values of u. The draws share one stream: adding, removing
    // or moving a draw changes the results after it for a given seed.
    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, BR, TauuR, TaueR, TaubR, ResidualsR;
    Rcpp::IntegerMatrix MR;
    // The Armadillo objects and the R matrices named in the same calls share storage: sampling
    // writes through the former, and the list at the end returns the latter.
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    Deviance.zeros();
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    arma::Col<int> Mchain = newIntChainVec(MR, nkeep, "M");
    arma::Mat<int> Labeldraws(nkeep, nsubj);
    field<arma::Col<int>> Num(nkeep, 1);
    vec Cscratch(nkeep);
    mat Tauuchain = newChainMat(TauuR, nkeep, nterms, "Tauu");
    Rcpp::List UR((R_xlen_t)nterms);
    // Views over the R matrices, built in place: a copied view would own
    // memory of its own.
    std::vector<mat> Uchain;
    // Reserving the full capacity keeps emplace_back from relocating elements as the vector grows.
    // A view turned into a copy would still accept the draws, but they would no longer reach the
    // matrices held in UR.
    Uchain.reserve((size_t)nterms);
    for (R_xlen_t k = 0; k < nterms; ++k) {
        Rcpp::NumericMatrix Uk = newChain(nkeep, nunits[k], "U");
        UR[k] = Uk;
        Uchain.emplace_back(Uk.begin(), (uword)nkeep, (uword)nunits[k], false, true);
    }
    // The nterms x 1 dim makes U a list matrix, the shape that wrap gives to one-column fields
    // such as Su and Num.
    UR.attr("dim") = Rcpp::IntegerVector::create((int)nterms, 1);
    KeptRows<double> Brows(Bchain), Rrows(Residuals);
    KeptRows<int> Lrows(Labeldraws);
    std::vector<KeptRows<double>> Urows(Uchain.begin(), Uchain.end());
    mat acc = densaccinit(nobs);

    // Every term starts from diffuse unit effects, whatever its prior.
    field<vec> u((uword)nterms, 1);
    rowvec tauu((uword)nterms, arma::fill::ones);
    for (R_xlen_t k = 0; k < nterms; ++k) u(k) = std::sqrt(10.0) * arma::randn<vec>(nunits[k]);

    // Dirichlet-process terms: every unit alone, in a random order.
    field<vec> ustar((uword)ndp, 1);
    field<arma::Col<unsigned int>> ulabels((uword)ndp, 1);
    field<arma::Col<int>> unum((uword)ndp, 1);
    arma::Row<int> unclust((uword)ndp);
    rowvec uconc((uword)ndp, arma::fill::ones);
    arma::Mat<int> Mu;
    mat Cu;
    field<arma::Mat<unsigned int>> Su, bigSu;
    if (ndp > 0) {
        Mu.set_size(nkeep, ndp);
        Cu.set_size(nkeep, ndp);
        Su.set_size(ndp, 1);
        bigSu.set_size(ndp, 1);
        for (R_xlen_t k = 0, d = 0; k < nterms; ++k) {
            if (typev[k] != 4) continue;
            const uword n = (uword)nunits[k];
            // The labels are a permutation of 0 to n - 1, so each cluster holds one unit, the
            // counts are ones and unclust is n. Three units may start as 2, 0, 1. ustar is drawn
            // apart from u(k), so the two disagree until the first ustarsweep sets u(k) from ustar
            // and the labels.
            ulabels(d) = arma::shuffle(arma::regspace<arma::Col<unsigned int>>(0, n - 1));
            ustar(d) = std::sqrt(10.0) * arma::randn<vec>(n);
            unum(d).ones(n);
            unclust(d) = (int)n;
            Su(d).set_size(nkeep, n);
            bigSu(d).set_size(n, 2);
            ++d;
        }
    }

    std::vector<KeptRows<unsigned int>> Surows;
    Surows.reserve((size_t)ndp);
    for (int d = 0; d < ndp; ++d) Surows.emplace_back(Su(d));

    std::vector<mat> Omega;
    std::vector<vec> omegaplus;
    arma::Col<int> islandcounts;
    if (ncar > 0) {
        // islandcounts may be longer than the number of CAR terms: the term sweep reads its first
        // ncar entries, in the order of the CAR terms. A shorter one was rejected above.
        islandcounts = arma::Col<int>(islandv.begin(), (uword)islandv.size());
        if (nOmega != ncar) OmegaL.fail<std::range_error>("CAR entries not equal to number of Omega inputs");
        Omega.reserve((size_t)ncar);
        omegaplus.reserve((size_t)ncar);
        for (int c = 0; c < ncar; ++c) {
            Omega.emplace_back(Om[c].begin(), (uword)Om[c].nrow(), (uword)Om[c].ncol(), false, true);
            omegaplus.emplace_back(opv[c].begin(), (uword)opv[c].size(), false, true);
        }
    }

    field<mat> Mmats((uword)ngrp, 1), MtM((uword)ngrp, 1);
    field<vec> eta((uword)ngrp, 1);
    rowvec taueta((uword)ngrp, arma::fill::ones);
    for (int g = 0; g < ngrp; ++g) {
        Mmats(g) = mat(Mm[g].begin(), Mm[g].nrow(), Mm[g].ncol());
        eta(g) = arma::randn<vec>(Mm[g].ncol());
    }
    // M'M does not change while sampling, so it is formed once and reused by the draws of the
    // group effects in umultsweep.
    CovUnitMmatsSplit(Mmats, MtM);
    // Each observation has weight in a few units only: every product with the
    // weights and every term update works on the sparse forms, built once.
    // The dense per-subject blocks and W'W of the dense steps are not formed:
    // they would take memory of order nobs x nunits per term.
    const mmmultforms forms = mmmultform(wmats, Omega, omegaplus, typet);
    field<vec> wsumsq((uword)nterms, 1);
    // Only the CAR sweep reads wsumsq, yet it is filled for every term because it is indexed by
    // term number, not by CAR number.
    for (R_xlen_t k = 0; k < nterms; ++k) mmcolsumsq(forms.w[(uword)k].byunit, wsumsq(k));
    const field<mat> noblocks;

    double taue = 1.0;
    rowvec taub(nran, arma::fill::ones);
    arma::Col<int> labels, num;
    int nclust = 0;
    mat bstar;
    dpinitstate(nsubj, nran, taub, labels, num, nclust, bstar);
    mat B(nsubj, nran, arma::fill::zeros);
    vec zb(nobs, arma::fill::zeros);
    double conc = 1.0;
    // The running sum leaves out the last term, as if it had just been updated.
    vec otherterms(nobs, arma::fill::zeros);
    // umultsweep opens by adding the last term's fit and taking off that of term 0, so the sum
    // must start without the last one. With three terms it starts as W_0 u_0 + W_1 u_1; with one
    // term nothing is added and it stays zero.
    for (R_xlen_t k = 0; k + 1 < nterms; ++k) {
        vec wu;
        mmprod(forms.w[(uword)k].byunit, u(k), wu);
        otherterms += wu;
    }
    // beta and alpha enter the subject sweep of the first iteration before either has been drawn
    // from its conditional, so both need a start value.
    vec beta = std::sqrt(0.1) * arma::randn<vec>(nfix);
    vec resid(nobs, arma::fill::zeros);
    double alpha = rnorm1(0.0, std::sqrt(10.0));
    mat Bprec = arma::eye<mat>(nran, nran);
    Rcpp::NumericMatrix devresR(4, 1);
    vec devres(devresR.begin(), 4, false, true);

    int E = 0;
    // Within an iteration labels are drawn before the cluster values that depend on them.
    // umultsweep is the one step that changes u and otherterms, so the running sum again leaves
    // out the last term when the next iteration begins.
    for (int it = 0; it < niter; ++it) {
        clusterbsweep(Zs, ZtZs, Xs, noblocks, ys, ytilde, u, Bprec, beta, alpha, taue, taub, bstar, labels, num, nclust, conc,
                      nran, &forms);
        concstep(conc, nclust, nsubj, concshape, concrate);
        bstarstep(Zs, ZtZs, ytilde, taue, Bprec, labels, num, bstar, zb, B, nsubj, nran);
        betalsmultsweep(X, XtX, forms, u, y, beta, alpha, taue, zb, nfix);
        umultsweep(u, ustar, unum, ulabels, uconc, unclust, eta, tauu, taueta, wsumsq, Mmats, MtM, islandcounts,
                   typet, X, y, beta, zb, alpha, taue, otherterms, ustrength, forms);
        // The intercept is the last part of the predictor to be drawn because this step also
        // leaves the residual of the full fit in resid. taumultstep draws taue from it and
        // storeCommon receives it, so no part of the predictor may change in between.
        alphalsmultsweep(X, forms, u, beta, zb, y, resid, alpha, taue, nobs);
        taumultstep(bstar, resid, taub, taue, nclust, nobs);
        // E is the next free row of the chains. It goes up only after all stores have used it,
        // which keeps row E of every chain on the same iteration.
        if (keepIter(it, nburn, nthin, E)) {
            // Deviance and densities are needed on kept iterations only.
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            storeClusters(E, conc, nclust, labels, num, Cscratch, Mchain, Lrows, Num);
            for (R_xlen_t k = 0; k < nterms; ++k) Urows[k].put(E, u(k));
            Tauuchain.row(E) = tauu;
            if (ndp > 0) {
                Mu.row(E) = unclust;
                Cu.row(E) = uconc;
                for (int d = 0; d < ndp; ++d) Surows[d].put(E, ulabels(d));
            }
            ++E;
        }
    }

    arma::Col<unsigned int> scratch;
    // Each Dirichlet-process term gets a summary partition of its own, chosen among its stored
    // label draws. scratch receives the order of the draws, which is not returned.
    for (int d = 0; d < ndp; ++d) lsqclusteru(Su(d), scratch, bigSu(d));
    field<arma::Col<unsigned int>> bigSmin;
    Rcpp::List optPartition = dppartition(Labeldraws, Num, bigSmin);
    // storeCommon was handed acc on the kept iterations, so both summaries wait until the loop is
    // over. devres writes through to devresR, and of the two results of cpoacc only lpml goes into
    // the list.
    dic3acc(Deviance, acc, devres);
    rowvec logcpo;
    double lpml = 0.0;
    cpoacc(acc, nkeep, logcpo, lpml);

    // Without a Dirichlet-process term Su, bigSu, Mu and Cu were left without elements; they are
    // returned empty, so the list has the same names whatever the terms are.
    Rcpp::List SuR = Rcpp::wrap(Su), bigSuR = Rcpp::wrap(bigSu);
    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("lpml") = lpml,
        Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR, Rcpp::Named("B") = BR, Rcpp::Named("U") = UR,
        Rcpp::Named("Tauu") = TauuR, Rcpp::Named("Su") = SuR, Rcpp::Named("Mu") = Rcpp::wrap(Mu),
        Rcpp::Named("bigSu") = bigSuR, Rcpp::Named("Cu") = Rcpp::wrap(Cu), Rcpp::Named("Taue") = TaueR,
        Rcpp::Named("Taub") = TaubR, Rcpp::Named("Residuals") = ResidualsR, Rcpp::Named("M") = MR,
        Rcpp::Named("Num") = Rcpp::wrap(Num), Rcpp::Named("optPartition") = optPartition,
        Rcpp::Named("bigSmin") = Rcpp::wrap(bigSmin));
    END_RCPP
}
