// mmI: one multiple-membership term whose unit effects have an independent
// normal prior, normal subject effects, and normal priors with drawn
// precisions on the intercept and the fixed effects. No thinning.
#include "parvolinth.h"

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

// The precision update of mmI, with the hyperparameters of its priors built
// in: Gamma(1, 1) on taub and taue, Gamma(0.01, 0.01) on taualph and
// Gamma(0.1, 0.1) on taubeta. Only tauu's prior is set by the caller.
static SEXP tauindfixstep(const mat& B, const vec& resid, const vec& u, const vec& beta, double& tauu,
                          rowvec& taub, double& taue, double& taualph, double& taubeta, double alpha, double a_u,
                          double b_u, int nunits, int nsubj, int nobs, int nfix) {
    // All five shapes come first, then the five rates, each in the order u, b, e, alph, beta, so
    // the constants must keep their places. With alpha = 2, taualph is drawn from a Gamma of shape
    // 0.5 + 0.01 = 0.51 and rate 2 + 0.01 = 2.01.
    return tauindstep(B, resid, u, beta, tauu, taub, taue, taualph, taubeta, alpha, a_u, 1.0, 1.0, 0.01, 0.1, b_u,
                      1.0, 1.0, 0.01, 0.1, nunits, nsubj, nobs, nfix);
}

// The sampler of both independent-prior entry points; the caller holds the
// guard.
SEXP mmIrun(const Args& args, bool grouped) {
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::NumericMatrix Wm = args.numMat("W");
    Rcpp::NumericMatrix Wsubjm = args.numMat("Wsubj");
    Rcpp::NumericMatrix Hm;
    // The argument list built by mmI has no H, so it is looked up only for a grouped run.
    if (grouped) Hm = args.numMat("H");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const double ustrength = args.number("ustrength");

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    int nunits = 0, ngroups = 0;
    // The lambda sets nunits and ngroups, so neither holds a size until this call returns. W is
    // checked before H because the row count of H is compared with nunits.
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv, [&] {
        nunits = checkIndTerm(Wm, Wsubjm, nobs);
        if (grouped) ngroups = checkGroupDesign(Hm, nunits);
    });
    const int nwsubj = Wsubjm.nrow();
    checkPositive(ustrength, "ustrength");
    const int nkeep = keepCountNoThin(niter, nburn);

    // These matrices are fixed-size views of the R memory, not copies, so the Rcpp objects above
    // must outlive them.
    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const mat W(Wm.begin(), nobs, nunits, false, true);
    const mat Wsubj(Wsubjm.begin(), nwsubj, nunits, false, true);
    // An ungrouped run leaves H empty; its later uses all sit behind the grouped flag.
    const mat H = grouped ? mat(Hm.begin(), nunits, ngroups, false, true) : mat();
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);

    // Subject blocks of Z, X and y only: the subjects' multiple-membership
    // fits are rows of W u, which the sampler keeps.
    field<mat> Zs(nsubj, 1), ZtZs(nsubj, 1), Xs(nsubj, 1);
    field<vec> ys(nsubj, 1);
    CovUnitSplit(Z, X, y, Zs, ZtZs, Xs, ys, subject);
    mat XtX, HtH;
    prodMatOne(X, XtX);
    // H never changes during the run, so its cross-product is formed once and reused by etastep in
    // each iteration.
    if (grouped) prodMatOne(H, HtH);
    const mmweights Wf = mmweightsform(W, true);
    const arma::sp_mat Wsubjsp(Wsubj);
    // Work matrix of the joint draw: the precision, then its factor.
    mat Phi;

    // The normal prior on beta keeps a collinear X proper: only the intercept is refused.
    checkDesignX(Xm, false);
    checkDrawKept("mean(): object has no elements", niter, nburn);
    // The scope loads R's generator state and writes it back on exit, so it has to precede the
    // first random draw. Reordering the starting draws below changes the chain obtained from a
    // given seed.
    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, BR, UR, EtaR, MMR, TauuR, TaubetaR, TaualphR, TaueR, TauetaR,
        TaubR, ResidualsR;
    // The loop writes through the Armadillo objects while the returned list holds the R matrices,
    // so each pair has to stay on the same memory.
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    // One kept row holds the whole nsubj by nran matrix B. The cast makes the product 64-bit:
    // 100000 subjects with 30000 effects give 3000000000, beyond the range of int.
    mat Bchain = newChainMat(BR, nkeep, (R_xlen_t)nsubj * nran, "B");
    mat U = newChainMat(UR, nkeep, nunits, "U");
    mat Eta = grouped ? newChainMat(EtaR, nkeep, ngroups, "Eta") : mat();
    mat MM = newChainMat(MMR, nkeep, nwsubj, "MM");
    vec Tauu = newChainVec(TauuR, nkeep, "Tauu");
    vec Taubeta = newChainVec(TaubetaR, nkeep, "Taubeta");
    vec Taualph = newChainVec(TaualphR, nkeep, "Taualph");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    vec Taueta = grouped ? newChainVec(TauetaR, nkeep, "Taueta") : vec();
    mat Taub = newChainMat(TaubR, nkeep, nran, "Taub");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    KeptRows<double> Brows(Bchain), Urows(U), MMrows(MM), Rrows(Residuals);
    Deviance.zeros();
    mat acc = densaccinit(nobs);

    double tauu = 1.0, taubeta = 1.0, taualph = 1.0, taue = 1.0, taueta = 1.0;
    rowvec taub(nran, arma::fill::ones);
    vec beta = std::sqrt(1.0 / taubeta) * arma::randn<vec>(nfix);
    const double bscale = std::sqrt(1.0 / taub(0));
    mat B = bscale * arma::randn<mat>(nsubj, nran);
    // Starting at zero makes H * eta zero, so the first grouped draw of u is centred on zero, as
    // in the ungrouped model.
    vec eta(ngroups, arma::fill::zeros);
    vec u = std::sqrt(1.0 / tauu) * arma::randn<vec>(nunits);
    vec zb(nobs, arma::fill::zeros);
    vec resid(nobs, arma::fill::zeros);
    vec mm(nwsubj, arma::fill::zeros);
    double alpha = rnorm1(0.0, std::sqrt(1.0 / taualph));
    vec Wu;
    // The first iteration draws B and beta before u, and both steps take Wu, so it must already
    // match the starting u.
    mmprod(Wf.byunit, u, Wu);
    Rcpp::NumericMatrix devresR(4, 1);
    // A view of devresR: what dic1comp puts in devres is what the returned list shows.
    vec devres(devresR.begin(), 4, false, true);

    for (int k = 0; k < niter; ++k) {
        bcholwu(Zs, ZtZs, Xs, ys, beta, Wu, alpha, taue, taub, zb, B, nran);
        betawu(X, XtX, y, beta, Wu, alpha, taue, taubeta, false, zb, nfix);
        if (grouped) {
            // The prior mean of u uses eta from the previous iteration, since eta is redrawn only
            // after u.
            const vec m = H * eta;
            uinddraw(X, Wf, Wsubjsp, beta, zb, y, &m, u, Wu, mm, Phi, alpha, taue, tauu);
            // Takes the u just drawn as its response and centres eta, so the precision step below
            // measures u - H * eta with both values current.
            etastep(H, HtH, u, eta, tauu, taueta);
        } else {
            uinddraw(X, Wf, Wsubjsp, beta, zb, y, nullptr, u, Wu, mm, Phi, alpha, taue, tauu);
        }
        // Comes after the draws of B, beta and u, and before the precision step, which draws taue
        // from resid.
        alphawu(X, Wu, beta, zb, y, resid, alpha, taue, taualph, nobs);
        if (grouped)
            tauetastep(B, H, resid, u, eta, beta, tauu, taub, taue, taualph, taubeta, taueta, alpha, ustrength, 1.0,
                       1.0, 0.01, 0.1, 1.0, ustrength, 1.0, 1.0, 0.01, 0.1, 1.0, nunits, nsubj, nobs, nfix, ngroups);
        else
            tauindfixstep(B, resid, u, beta, tauu, taub, taue, taualph, taubeta, alpha, ustrength, ustrength, nunits,
                          nsubj, nobs, nfix);
        // Burn-in draws are dropped and kept rows count from zero: with niter = 1000 and nburn =
        // 200, k = 200 fills row 0 and k = 999 fills row 799.
        if (k >= nburn) {
            const int E = k - nburn;
            storeCommon(E, resid, taue, acc, beta, alpha, B, taub, Deviance, Beta, Alpha, Brows, Taue, Taub,
                        Rrows);
            storeMMTerm(E, u, mm, tauu, Urows, MMrows, Tauu);
            Taubeta(E) = taubeta;
            Taualph(E) = taualph;
            if (grouped) {
                Eta.row(E) = eta.t();
                Taueta(E) = taueta;
            }
        }
    }

    // Needs the complete chains, so it can run only after the loop.
    dic1comp(Deviance, Alpha, Beta, Bchain, Taue, U, X, Z, W, y, subject, devres, nsubj);
    double lpml = 0.0;
    // lpml is an output argument here, so this call must come before either list is built.
    Rcpp::NumericMatrix logcpoR = logcpoChain(acc, nkeep, lpml);

    if (grouped)
        return Rcpp::List::create(
            Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("logcpo") = logcpoR,
            Rcpp::Named("lpml") = lpml, Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR,
            Rcpp::Named("B") = BR, Rcpp::Named("U") = UR, Rcpp::Named("Eta") = EtaR, Rcpp::Named("MM") = MMR,
            Rcpp::Named("Tauu") = TauuR, Rcpp::Named("Taubeta") = TaubetaR, Rcpp::Named("Taualph") = TaualphR,
            Rcpp::Named("Taue") = TaueR, Rcpp::Named("Taueta") = TauetaR, Rcpp::Named("Taub") = TaubR,
            Rcpp::Named("Residuals") = ResidualsR);
    // Same entries and order as the grouped list, without Eta and Taueta.
    return Rcpp::List::create(
        Rcpp::Named("Deviance") = DevianceR, Rcpp::Named("devres") = devresR, Rcpp::Named("logcpo") = logcpoR,
        Rcpp::Named("lpml") = lpml, Rcpp::Named("Beta") = BetaR, Rcpp::Named("Alpha") = AlphaR,
        Rcpp::Named("B") = BR, Rcpp::Named("U") = UR, Rcpp::Named("MM") = MMR, Rcpp::Named("Tauu") = TauuR,
        Rcpp::Named("Taubeta") = TaubetaR, Rcpp::Named("Taualph") = TaualphR, Rcpp::Named("Taue") = TaueR,
        Rcpp::Named("Taub") = TaubR, Rcpp::Named("Residuals") = ResidualsR);
}

RcppExport SEXP mmI(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP subjectR, SEXP niterR, SEXP nburnR,
                    SEXP ustrengthR) {
    // The macro pair turns a C++ exception, such as a failed check in mmIrun, into an R error
    // instead of letting it cross the C interface.
    BEGIN_RCPP
    const Args args("mmI", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"W", WR}, {"Wsubj", WsubjR}, {"subject", subjectR},
                            {"niter", niterR}, {"nburn", nburnR}, {"ustrength", ustrengthR}});
    return mmIrun(args, false);
    END_RCPP
}
