// DDP: subject effects b_i = D_i theta, D_i the subject's dose design and theta
// the atom of its Dirichlet-process cluster; atoms N(0, kron(Lambda, P)^-1)
// with P block-diagonal over the treatments (CAR, multivariate normal or
// independent blocks) and Lambda Wishart; flat priors on the intercept and
// the fixed effects, Gamma(1, 1) on taue, Gamma(concshape, concrate) on the
// concentration.
#include "parvolinth.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

namespace {

// trtsize entries are column counts: no NA, none negative, and their sum
// plus the intercept column must fit the integer dose count.
int doseCount(const Rcpp::IntegerVector& trtsize) {
    // The sum starts at 1 for the intercept column, so trtsize (2, 3) gives 6. It is held in 64
    // bits and tested after each addition: one int added to a total of at most INT_MAX cannot
    // overflow before the test.
    long long sum = 1;
    for (R_xlen_t t = 0; t < trtsize.size(); ++t) {
        const int v = trtsize[t];
        // NA_INTEGER is the smallest int, so it has to be tested before the sign; otherwise an NA
        // would be reported as a large negative entry.
        if (v == NA_INTEGER)
            throw std::invalid_argument("trtsize must not contain NA (entry " + std::to_string(t + 1) + ")");
        if (v < 0)
            throw std::invalid_argument("trtsize must not be negative but entry " + std::to_string(t + 1) + " is " +
                                        std::to_string(v));
        sum += v;
        if (sum > INT_MAX)
            throw std::invalid_argument("trtsize must sum to fewer than " + std::to_string(INT_MAX) +
                                        " dose columns");
    }
    return (int)sum;
}

// Turns a list into an nrow x 1 list matrix. nrow must equal the length of the list, or R refuses
// the dim attribute; an empty list with nrow 0 is accepted. The Rcpp copy shares the same R
// object, so the attribute also lands on the caller's list.
Rcpp::List dimList(const Rcpp::List& l, int nrow) {
    Rcpp::List out(l);
    out.attr("dim") = Rcpp::IntegerVector::create(nrow, 1);
    return out;
}

} // namespace

// A value in a message, as the adjacency checks print it.
static std::string ddpNum(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Runs in four stages: check the arguments, split the data by subject, sweep the Gibbs steps while
// storing kept draws, then summarise the draws. The chains live in R matrices that the sweeps fill
// through Armadillo views, so those R objects must stay alive until the return.
RcppExport SEXP DDP(SEXP yR, SEXP XR, SEXP ZR, SEXP subjectR, SEXP DoseR, SEXP trtsizeR, SEXP trttypeR, SEXP OmegaR,
                    SEXP omegaplusR, SEXP niterR, SEXP nburnR, SEXP nthinR, SEXP concshapeR, SEXP concrateR,
                    SEXP nclustinitR) {
    // The macro opens a try block that END_RCPP closes by turning C++ exceptions into R errors,
    // which is why the checks below can simply throw.
    BEGIN_RCPP
    const Args args("DDP", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"subject", subjectR}, {"Dose", DoseR},
                            {"trtsize", trtsizeR}, {"trttype", trttypeR}, {"Omega", OmegaR}, {"omegaplus", omegaplusR},
                            {"niter", niterR}, {"nburn", nburnR}, {"nthin", nthinR}, {"concshape", concshapeR},
                            {"concrate", concrateR}, {"nclustinit", nclustinitR}});
    Rcpp::NumericVector yv = args.numVec("y");
    Rcpp::NumericMatrix Xm = args.numMat("X");
    Rcpp::NumericMatrix Zm = args.numMat("Z");
    Rcpp::NumericMatrix Dosem = args.numMat("Dose");
    const ListArg OmegaL = args.list("Omega", true, "one per CAR treatment");
    const ListArg omegaplusL = args.list("omegaplus", false, "one per CAR treatment");
    Rcpp::IntegerVector trtsizev = args.intVec("trtsize");
    Rcpp::IntegerVector trttypev = args.intVec("trttype");
    Rcpp::IntegerVector subjv = args.ids("subject");
    const int niter = args.integer("niter");
    const int nburn = args.integer("nburn");
    const int nthin = args.integer("nthin");
    const int nclustinit = args.integer("nclustinit");
    const double concshape = args.number("concshape");
    const double concrate = args.number("concrate");

    const int ntrt = (int)trttypev.size();
    if (trtsizev.size() != trttypev.size())
        throw std::range_error("Number of treatments must equal number of treatment types");
    const int ndose = doseCount(trtsizev);

    const int nobs = Xm.nrow();
    const int nfix = Xm.ncol();
    const int nran = Zm.ncol();
    const int nsubj = checkObsFrame(yv, Xm, Zm, subjv);
    if (nran < 1) throw std::invalid_argument("Z has no columns: at least one random effect is needed");
    const int nkeep = keepCount(niter, nburn, nthin);
    if (nclustinit == NA_INTEGER || nclustinit < 1)
        throw std::invalid_argument("nclustinit must be at least 1, not " +
                                    (nclustinit == NA_INTEGER ? std::string("NA") : std::to_string(nclustinit)));
    // More initial clusters than subjects leaves clusters without members,
    // whose atoms cannot be drawn: the same error, before anything is sized
    // from the count.
    if (nclustinit > nsubj) throw std::out_of_range("field::operator(): index out of bounds");
    checkPositive(concshape, "concshape");
    checkPositive(concrate, "concrate");
    // Doses are given per subject, not per observation: row i of Dose belongs to subject i, while
    // X and Z have one row per observation.
    if (Dosem.nrow() != nsubj)
        throw std::invalid_argument("Dose has " + std::to_string(Dosem.nrow()) + " rows but subject has " +
                                    std::to_string(nsubj) + " subjects");
    checkCols(Dosem, ndose, "Dose", "1 + sum(trtsize)");
    checkFinite(Dosem, "Dose");

    // Treatments by prior type, ranked within their type.
    const arma::Col<int> trtsize(trtsizev.begin(), ntrt, false, true);
    const arma::Col<int> trttype(trttypev.begin(), ntrt, false, true);
    // These lists map a rank within a type back to the treatment. With trttype (3, 1, 2, 1), carT
    // is (1, 3), so the second Omega element belongs to the fourth treatment. Omega, rho, Pmvn and
    // tauind are all indexed by such ranks, not by treatment.
    std::vector<int> carT, mvnT, indT;
    for (int t = 0; t < ntrt; ++t) {
        if (trttype(t) == 1) carT.push_back(t);
        else if (trttype(t) == 2) mvnT.push_back(t);
        else if (trttype(t) == 3) indT.push_back(t);
    }
    const int ncar = (int)carT.size(), nmvn = (int)mvnT.size(), nind = (int)indT.size();
    // The lists are counted before any element is read.
    field<mat> Omega(ncar);
    field<rowvec> omegaplus(ncar);
    if (ncar >= 1) {
        // Omega needs exactly one matrix per CAR treatment, while omegaplus may be longer, its
        // surplus elements being ignored. Without a CAR treatment no element of either list is
        // read here.
        if (OmegaL.size() != ncar) OmegaL.fail<std::range_error>("CAR entries not equal to number of Omega inputs");
        if (omegaplusL.size() < ncar)
            omegaplusL.fail("omegaplus has " + std::to_string(omegaplusL.size()) + " elements but trttype has " +
                            std::to_string(ncar) + " CAR treatments");
        for (int c = 0; c < ncar; ++c) {
            const std::string nm = "[[" + std::to_string(c + 1) + "]]";
            Rcpp::NumericMatrix Om = OmegaL.numMat(c);
            checkFinite(Om, ("Omega" + nm).c_str());
            Rcpp::NumericVector op = omegaplusL.numVec(c);
            checkFinite(op, ("omegaplus" + nm).c_str());
            // Unlike the views below, these constructors copy the values, because Om and op go out
            // of scope at the end of each pass.
            Omega(c) = mat(Om.begin(), Om.nrow(), Om.ncol());
            omegaplus(c) = rowvec(op.begin(), op.size());
        }
    }

    // The arguments false, true make a fixed-size view of R's memory without a copy. The Rcpp
    // objects must outlive the views, and a write through one would change R's data.
    const mat X(Xm.begin(), nobs, nfix, false, true);
    const mat Z(Zm.begin(), nobs, nran, false, true);
    const mat Dose(Dosem.begin(), nsubj, ndose, false, true);
    const vec y(yv.begin(), nobs, false, true);
    arma::Col<int> subject(subjv.begin(), nobs, false, true);
    // Length of an atom: nran consecutive blocks of ndose values, so dose column d of effect j
    // sits at j * ndose + d. The factors are widened before multiplying so that the product is not
    // formed in int.
    const uword p = (uword)nran * (uword)ndose;

    field<mat> Ds(nsubj), Zs(nsubj), Xs(nsubj), ZDtZDs(nsubj), ZDs(nsubj);
    field<vec> ys(nsubj), ytilde(nsubj);
    // Ds must be filled first, since the split by subject takes it as input.
    buildD(Ds, Dose, nran);
    CovUnitSplitDDP(Z, X, Ds, y, Zs, Xs, ys, ZDtZDs, ZDs, subject);
    mat XtX;
    prodMatOne(X, XtX);
    // The CAR blocks diag(omegaplus) - rho Omega against their treatments and
    // adjacencies, before anything is drawn: a block of the wrong size would
    // shift every later block of P, and a dose without neighbours makes the
    // block singular.
    for (int c = 0; c < ncar; ++c) {
        const int t = carT[c];
        const uword n = (uword)trtsize(t);
        const std::string el = "[[" + std::to_string(c + 1) + "]]";
        const std::string trt = " for treatment " + std::to_string(t + 1) + " of " + std::to_string(n) +
                                " doses (trtsize), but ";
        if (Omega(c).n_rows != n || Omega(c).n_cols != n) {
            // A larger block reaches past its place in P, which the set-up
            // reports as the out-of-bounds copy into P.
            const std::string head =
                Omega(c).n_rows == Omega(c).n_cols && Omega(c).n_rows > n
                    ? "Mat::submat(): indices out of bounds or incorrectly used: " : "";
            OmegaL.fail(head + "Omega" + el + " must be " + std::to_string(n) + " x " + std::to_string(n) + trt +
                        "is " + std::to_string(Omega(c).n_rows) + " x " + std::to_string(Omega(c).n_cols));
        }
        if (omegaplus(c).n_elem != n)
            omegaplusL.fail("omegaplus" + el + " must have " + std::to_string(n) + " entries" + trt + "has " +
                            std::to_string(omegaplus(c).n_elem));
        checkAdjacency(Omega(c).memptr(), n, omegaplus(c).memptr(), "Omega" + el, "omegaplus" + el, true, nullptr, 0,
                       "", 0);
        for (uword j = 0; j < n; ++j)
            if (!(omegaplus(c)(j) > 0))
                throw std::invalid_argument("omegaplus" + el + " must be positive, every dose of a CAR treatment " +
                                            "needs a neighbour, but entry " + std::to_string(j + 1) + " is " +
                                            ddpNum(omegaplus(c)(j)));
    }

    checkDesignX(Xm, true);
    checkDrawKept("Mat::operator(): index out of bounds", niter, nburn, nthin);
    // The scope loads R's random seed and writes it back when it ends, so every draw has to come
    // after this line. Checks placed above it fail without having consumed a random number.
    Rcpp::RNGScope scope;

    Rcpp::NumericMatrix DevianceR, BetaR, AlphaR, CR, ThetaR, LambdaR, TaueR, ResidualsR;
    Rcpp::IntegerMatrix MR;
    vec Deviance = newChainVec(DevianceR, nkeep, "Deviance");
    Deviance.zeros();
    mat Beta = newChainMat(BetaR, nkeep, nfix, "Beta");
    vec Alpha = newChainVec(AlphaR, nkeep, "Alpha");
    vec Cchain = newChainVec(CR, nkeep, "C");
    mat Theta = newChainMat(ThetaR, nkeep, (R_xlen_t)nsubj * nran, "Theta");
    mat LambdaC = newChainMat(LambdaR, nkeep, (R_xlen_t)nran * nran, "Lambda");
    vec Taue = newChainVec(TaueR, nkeep, "Taue");
    mat Residuals = newChainMat(ResidualsR, nkeep, nobs, "Residuals");
    arma::Col<int> Mchain = newIntChainVec(MR, nkeep, "M");
    // Kept outside R's memory because these integer labels are temporary: dppartition converts
    // them to an R matrix of doubles and then releases them.
    arma::Mat<int> Labeldraws(nkeep, nsubj);
    field<arma::Col<int>> Num(nkeep, 1);
    // "DoseEffects": one chain per treatment, then the intercept column.
    Rcpp::List DoseEffectsL(ntrt + 1);
    // The chains are views of R's memory: built in place, never copied.
    std::vector<mat> DoseC;
    // Reserving the full capacity matters for correctness: growing the vector could copy the
    // matrices, and a copied view owns separate memory, so later draws would no longer reach R's
    // chain. The same holds for PmvnC and TauindC.
    DoseC.reserve(ntrt + 1);
    for (int t = 0; t <= ntrt; ++t) {
        // Computed in R_xlen_t because the product can exceed an int. With 50 subjects, 2 random
        // effects and 3 doses a row has 300 columns; the last chain, for the intercept, has 100.
        const R_xlen_t width = (R_xlen_t)nsubj * nran * (t < ntrt ? (R_xlen_t)trtsize(t) : 1);
        Rcpp::NumericMatrix m = newChain(nkeep, width, "DoseEffects");
        DoseC.emplace_back(m.begin(), (uword)nkeep, (uword)width, false, true);
        DoseEffectsL[t] = m;
    }
    KeptRows<double> Thetarows(Theta), Rrows(Residuals);
    KeptRows<int> Lrows(Labeldraws);
    std::vector<KeptRows<double>> Doserows(DoseC.begin(), DoseC.end());

    // Multivariate-normal blocks.
    field<mat> Pmvn(nmvn);
    Rcpp::List PmvnL(nmvn);
    std::vector<mat> PmvnC;
    PmvnC.reserve(nmvn);
    for (int k = 0; k < nmvn; ++k) {
        const int nt = trtsize(mvnT[k]);
        Pmvn(k) = 0.1 * arma::eye<mat>(nt, nt);
        Rcpp::NumericMatrix m = newChain(nkeep, (R_xlen_t)nt * nt, "Pmvn");
        PmvnC.emplace_back(m.begin(), (uword)nkeep, (uword)nt * nt, false, true);
        PmvnL[k] = m;
    }
    // CAR blocks: correlations drawn on (0, 1), precisions 0.1.
    rowvec rho(ncar), taucar(ncar);
    // Without CAR treatments these stay 0 x 0, so CAR_Q still has its two elements in the result.
    Rcpp::NumericMatrix RhoR(0, 0), TaucarR(0, 0);
    vec logpcar(ncar, arma::fill::zeros);
    field<mat> Qcar(ncar);
    if (ncar >= 1) {
        // The starting draws follow a fixed order: rho, the label shuffle, the atoms, beta, then
        // alpha. Changing that order changes the whole chain for a given seed.
        for (int c = 0; c < ncar; ++c) rho(c) = runif1(0.0, 1.0);
        taucar.fill(0.1);
        RhoR = newChain(nkeep, ncar, "CAR_Q");
        TaucarR = newChain(nkeep, ncar, "CAR_Q");
    }
    mat RhoC(RhoR.begin(), RhoR.nrow(), RhoR.ncol(), false, true);
    mat TaucarC(TaucarR.begin(), TaucarR.nrow(), TaucarR.ncol(), false, true);
    // Independent blocks.
    field<rowvec> tauind(nind);
    Rcpp::List TauindL(nind);
    std::vector<mat> TauindC;
    TauindC.reserve(nind);
    for (int j = 0; j < nind; ++j) {
        const int nt = trtsize(indT[j]);
        tauind(j) = rowvec(nt);
        tauind(j).fill(0.1);
        Rcpp::NumericMatrix m = newChain(nkeep, nt, "Tauind");
        TauindC.emplace_back(m.begin(), (uword)nkeep, (uword)nt, false, true);
        TauindL[j] = m;
    }
    mat P(ndose, ndose);
    buildP(Pmvn, tauind, rho, taucar, Omega, omegaplus, trttype, P);
    mat Lambda = 0.1 * arma::eye<mat>(nran, nran);
    // Lambda is the outer factor and P the inner one, which matches the atom layout: the precision
    // between columns j * ndose + d and j2 * ndose + d2 is Lambda(j, j2) * P(d, d2). Swapping the
    // factors would break the column offsets used when storing dose effects.
    mat kronP = arma::kron(Lambda, P);
    double taue = 1.0;

    // Initial partition: nclustinit blocks of nsubj / nclustinit subjects
    // (the last takes the rest), the block labels permuted.
    const int K = nclustinit, csize = nsubj / K;
    arma::Col<int> labels(nsubj);
    // With 10 subjects and 3 clusters csize is 3: subject index 9 would get label 3, and the
    // minimum puts it in cluster 2, giving sizes 3, 3 and 4. No cluster starts empty.
    for (int i = 0; i < nsubj; ++i) labels(i) = std::min(i / csize, K - 1);
    labels = arma::shuffle(labels);
    arma::Col<int> num(K, arma::fill::zeros);
    for (int i = 0; i < nsubj; ++i) num(labels(i)) += 1;
    int nclust = K;
    // One row per cluster, in label order, so labels(i) is the row of subject i's atom. labels,
    // num, nclust and the rows of dstar describe one partition and have to change together.
    mat dstar(K, p);
    rowvec mu0(p, arma::fill::zeros);
    rmvnrnd(kronP, dstar, mu0);
    mat dstarsubj(nsubj, p, arma::fill::zeros);
    mat bmat(nsubj, nran, arma::fill::zeros);
    vec zb(nobs, arma::fill::zeros);
    double conc = 1.0;
    // Square root of 10: the starting beta and alpha have variance 10.
    const double sd10 = 3.1622776601683795;
    vec beta = arma::randn<vec>(nfix);
    beta *= sd10;
    vec resid(nobs, arma::fill::zeros);
    double alpha = rnorm1(0.0, sd10);

    Rcpp::NumericMatrix devresR(4, 1);
    vec devres(devresR.begin(), 4, false, true);
    // Running per-observation accumulators on the log scale. densacc adds each kept draw, and
    // dic3acc and cpoacc read them after the loop, so the densities of all draws need not be
    // stored.
    mat acc = densaccinit(nobs);

    // Offsets of the treatments' columns in an atom's dose block.
    std::vector<uword> off(ntrt + 1, 1);
    for (int t = 0; t < ntrt; ++t) off[t + 1] = off[t] + (uword)trtsize(t);

    int E = 0;
    for (int k = 0; k < niter; ++k) {
        try {
            // The label sweep comes first and may change the number of clusters. The concentration
            // is then drawn from the new nclust, and the atoms are redrawn for the new labels,
            // which also refreshes dstarsubj, bmat and zb.
            clusterddpstep(Zs, Xs, ys, ytilde, Ds, kronP, ZDs, ZDtZDs, beta, alpha, taue, dstar, labels, num,
                           nclust, conc);
            concstep(conc, nclust, nsubj, concshape, concrate);
            dstarstep(ytilde, ZDs, ZDtZDs, taue, kronP, Ds, labels, num, dstar, zb, dstarsubj, bmat, nran);
        } catch (const std::runtime_error& e) {
            // Only runtime errors from these three steps come here. Logic errors, such as an index
            // out of bounds, go straight to END_RCPP.
            subjectfail(X, e);
        }
        betaddpstep(X, XtX, y, beta, alpha, taue, zb, nfix);
        // Must follow the beta draw and precede the precision step, which reads the residuals left
        // here. The next label sweep then uses the taue and kronP left by that step.
        alphaddpstep(X, beta, zb, y, resid, alpha, taue, nobs);
        precisionddpstep(Pmvn, tauind, Lambda, rho, taucar, P, kronP, taue, dstar, Omega, omegaplus, resid, trttype,
                         trtsize, logpcar, Qcar, nobs);
        // E is both the number of draws kept so far and the row for the next one. It advances only
        // at the end of the storing block, so burn-in and thinned iterations leave no gaps in the
        // chains.
        if (!keepIter(k, nburn, nthin, E)) continue;
        // Deviance and densities are needed on kept iterations only.
        const uword e = (uword)E;
        Deviance(e) = densacc(resid, taue, acc);
        Beta.row(e) = beta.t();
        Alpha(e) = alpha;
        // Effect-major: all subjects of effect 0, then of effect 1, ...
        Thetarows.put(e, bmat);
        Doserows[ntrt].fill(e, [&](double* D0) {
            // The intercept of effect j is column j * ndose of dstarsubj. With 4 subjects, subject
            // 1 and effect 2 go to column 2 * 4 + 1 = 9 of the chain.
            for (int j = 0; j < nran; ++j)
                for (int i = 0; i < nsubj; ++i) D0[(uword)j * nsubj + i] = dstarsubj(i, (uword)j * ndose);
        });
        // Subject-major: subject, then effect, then the treatment's columns.
        for (int t = 0; t < ntrt; ++t) {
            const uword nt = (uword)trtsize(t);
            Doserows[t].fill(e, [&](double* Dt) {
                uword col = 0;
                for (int i = 0; i < nsubj; ++i)
                    for (int j = 0; j < nran; ++j)
                        for (uword l = 0; l < nt; ++l) Dt[col++] = dstarsubj(i, (uword)j * ndose + off[t] + l);
            });
        }
        if (ncar >= 1) {
            RhoC.row(e) = rho;
            TaucarC.row(e) = taucar;
        }
        for (int j = 0; j < nind; ++j) TauindC[j].row(e) = tauind(j);
        // The matrix is stacked column by column into one row, so a 3 x 3 block fills 9 columns.
        for (int k2 = 0; k2 < nmvn; ++k2) PmvnC[k2].row(e) = arma::vectorise(Pmvn(k2)).t();
        LambdaC.row(e) = arma::vectorise(Lambda).t();
        Taue(e) = taue;
        Rrows.put(e, resid);
        // The cluster sizes go into a field rather than a matrix because their number varies
        // between draws.
        storeClusters(e, conc, nclust, labels, num, Cchain, Mchain, Lrows, Num);
        ++E;
    }

    Rcpp::List CAR_Q = dimList(Rcpp::List::create(RhoR, TaucarR), 2);
    field<arma::Col<unsigned int>> bigSmin;
    // Has to come after the last use of Labeldraws, which it empties. It also fills bigSmin with
    // the one-based subject numbers of each cluster in the kept draw closest to the mean
    // co-clustering matrix.
    Rcpp::List optPartition = dppartition(Labeldraws, Num, bigSmin);
    // devres is a view of devresR, so the summary written here is what the result list returns.
    dic3acc(Deviance, acc, devres);
    // The log CPOs are computed for lpml and not returned.
    rowvec logcpo;
    double lpml = 0.0;
    cpoacc(acc, nkeep, logcpo, lpml);

    // The size must equal the number of put calls below, for both the values and the names; adding
    // an element means raising both.
    Rcpp::List out(18);
    Rcpp::CharacterVector names(18);
    int pos = 0;
    auto put = [&](const char* nm, SEXP v) {
        // Stored before the name is set: the assignment protects v from R's garbage collector,
        // which the creation of the name string could trigger.
        out[pos] = v;
        names[pos] = nm;
        ++pos;
    };
    put("Deviance", DevianceR);
    put("devres", devresR);
    put("lpml", Rcpp::wrap(lpml));
    put("Beta", BetaR);
    put("Alpha", AlphaR);
    put("C", CR);
    put("DoseEffects", dimList(DoseEffectsL, ntrt + 1));
    put("Theta", ThetaR);
    put("CAR_Q", CAR_Q);
    put("Tauind", dimList(TauindL, nind));
    put("Pmvn", dimList(PmvnL, nmvn));
    put("Lambda", LambdaR);
    put("Taue", TaueR);
    put("Residuals", ResidualsR);
    put("M", MR);
    put("Num", Rcpp::wrap(Num));
    put("optPartition", optPartition);
    put("bigSmin", Rcpp::wrap(bigSmin));
    out.attr("names") = names;
    return out;
    END_RCPP
}
