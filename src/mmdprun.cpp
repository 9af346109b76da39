// The sampler shared by the entry points with one multiple-membership term and
// Dirichlet-process subject effects (mmCplusDP, mmIplusDP, mmIgroupDP): they
// differ only in the draw of the unit effects and in the precision updates.
#include "parvolinth.h"

#include <utility>
#include <vector>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

// Runs a Gibbs sampler with clustered subject effects and returns its chains and fit summaries as
// a named R list. The caller checks the inputs, sizes nkeep and supplies the term's closures,
// which may hold references to its data and so must not outlive it. Each iteration updates
// clusters, concentration, cluster locations, beta, unit effects, alpha and precisions, in that
// order. The steps communicate through shared state: Wu carries the unit effects' fit, zb the
// subject effects' fit, and resid the residuals left by the alpha step.
SEXP mmdprun(const mat& X, const mat& Z, const vec& y, const arma::sp_mat& W, arma::Col<int>& subject, int nsubj,
             int nwsubj, int niter, int nburn, int nthin, int nkeep, double concshape, double concrate,
             const mmdpterm& term) {
    const int nobs = (int)X.n_rows;
    const int nfix = (int)X.n_cols;
    const int nran = (int)Z.n_cols;
    const int nunits = (int)W.n_cols;

    // Subject blocks of Z, X and y only: the subjects' multiple-membership
    // fits are rows of W u, which the sampler keeps.
    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1);
    field<vec> ys(nsubj, 1), ytilde(nsubj, 1);
    CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
    mat XtX;
    prodMatOne(X, XtX);

    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, CR, BR, UR, ExtraR, MMR, TauuR, TaueR, TaubR, ResidualsR;
    Rcpp::IntegerMatrix MR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    vec Cchain = newChainVec(CR, nkeep, "C");
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    mat U = newChainMat(UR, nkeep, nunits, "U");
    // A term without an extra chain gets a matrix of zero rows, which is left out of the result.
    // One that sets extraname must also set store, or the returned chain is never written.
    mat Extra = newChainMat(ExtraR, term.extraname ? nkeep : 0, term.extracols,
                            term.extraname ? term.extraname : "extra");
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
    // These zeros enter no draw: bstarstep fills B and zb before betawu, the first step to read
    // zb.
    mat B(nsubj, nran, arma::fill::zeros);
    vec zb(nobs, arma::fill::zeros);
    double conc = 1.0;
    vec beta = arma::randn<vec>(nfix);
    vec u = arma::randn<vec>(nunits);
    vec resid(nobs, arma::fill::zeros);
    vec mm(nwsubj, arma::fill::zeros);
    mat Bprec(nran, nran, arma::fill::zeros);
    double alpha = rnorm1(0.0, 1.0);
    vec Wu;
    // The first cluster step already reads W u, so it must agree with the starting u.
    mmprod(W, u, Wu);
    Rcpp::NumericMatrix devresR(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    double taue = 1.0, tauu = 1.0;

    int E = 0;
    for (int k = 0; k < niter; ++k) {
        // This step leaves ytilde and Bprec for bstarstep, which receives no taub and relies on
        // Bprec for the prior precision. The two must stay in this order, with no change to taub
        // between them.
        clustermmwu(Zs, ZtZs, Xs, ys, ytilde, Bprec, Wu, beta, alpha, taue, taub, bstar, labels, num, nclust, conc,
                    nran);
        // The concentration is drawn from the cluster count just updated, out of nsubj subjects.
        concstep(conc, nclust, nsubj, concshape, concrate);
        bstarstep(Zs, ZtZs, ytilde, taue, Bprec, labels, num, bstar, zb, B, nsubj, nran);
        // The 0.0 and true arguments select the flat prior on beta, so no prior precision is drawn
        // for it.
        betawu(X, XtX, y, beta, Wu, alpha, taue, 0.0, true, zb, nfix);
        // The closure must refresh u, Wu and mm together: alphawu and the next cluster step read
        // Wu, while u and mm are stored side by side as one draw.
        term.draw(beta, zb, alpha, taue, tauu, u, Wu, mm);
        alphawu(X, Wu, beta, zb, y, resid, alpha, taue, 0.0, nobs);
        // This has to follow alphawu, which refreshes resid. The closure gets nclust because taub
        // is learned from the distinct cluster locations.
        term.precisions(bstar, resid, u, tauu, taub, taue, nclust);
        // E is the next free row and advances only on kept iterations, so keepIter must accept no
        // more than the nkeep iterations the chains were sized for.
        if (keepIter(k, nburn, nthin, E)) {
            // Deviance and densities are needed on kept iterations only.
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            storeClusters(E, conc, nclust, labels, num, Cchain, Mchain, Lrows, Num);
            storeMMTerm(E, u, mm, tauu, Urows, MMrows, Tauu);
            // store is optional; calling an empty std::function would throw, hence the test.
            if (term.store) term.store((uword)E, Extra);
            ++E;
        }
    }

    field<arma::Col<unsigned int>> bigSmin;
    // bigSmin is filled by reference here, so it can be wrapped for R only afterwards.
    Rcpp::List optPartition = dppartition(Labeldraws, Num, bigSmin);
    dic3acc(Deviance, acc, devres);
    rowvec logcpo;
    double lpml = 0.0;
    cpoacc(acc, nkeep, logcpo, lpml);

    // Every element is held by an R object until the list takes it.
    const Rcpp::RObject lpmlR = Rcpp::wrap(lpml), NumR = Rcpp::wrap(Num), bigSminR = Rcpp::wrap(bigSmin);
    // The list is assembled at run time because its length varies: 8 leading items and 9 trailing
    // ones make 17, or 18 when the term's extra chain goes in between U and MM.
    std::vector<std::pair<const char*, Rcpp::RObject>> items = {
        {"Deviance", DevianceR}, {"devres", devresR}, {"lpml", lpmlR}, {"Beta", BetaR},
        {"Alpha", AlphaR},       {"C", CR},           {"B", BR},       {"U", UR}};
    if (term.extraname) items.push_back({term.extraname, ExtraR});
    const std::vector<std::pair<const char*, Rcpp::RObject>> rest = {
        {"MM", MMR},     {"Tauu", TauuR},           {"Taue", TaueR}, {"Taub", TaubR},
        {"Residuals", ResidualsR}, {"M", MR},       {"Num", NumR},   {"optPartition", optPartition},
        {"bigSmin", bigSminR}};
    items.insert(items.end(), rest.begin(), rest.end());
    Rcpp::List out(items.size());
    Rcpp::CharacterVector names(items.size());
    // Values and names are copied from the same index, so they stay paired whether or not the
    // extra item is present.
    for (size_t i = 0; i < items.size(); ++i) {
        out[i] = items[i].second;
        names[i] = items[i].first;
    }
    out.attr("names") = names;
    return out;
}
