// Shared declarations of the parvolinth native library.
//
// Every function used from more than one source file is declared here, grouped
// by subsystem. Steps, splits and fit statistics return R_NilValue and throw on
// failure; only the entry points hold an exception guard (BEGIN_RCPP/END_RCPP),
// so the chains are released and R's seed is written back on every error.
#ifndef PARVOLINTH_H
#define PARVOLINTH_H

// Armadillo's own bounds and size checks carry many of the library's error
// messages: never define ARMA_NO_DEBUG. Level 3 lets "qr(): decomposition
// failed" and similar warnings reach R's console.
#ifndef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 3
#endif
#include <RcppArmadillo.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Entry frame: argument conversion, checks, chain storage, keep rule
// ---------------------------------------------------------------------------

// Conversions of the .Call arguments, all in one place. Args holds one entry
// point's arguments by name in .Call order; each conversion takes the
// argument by name, and a failure keeps the conversion's own message as its
// beginning and goes on naming the argument, its position and the entry,
// what was expected, what was given and, where there is one, the usual fix:
// "not a matrix: X (argument 2 of lgm) must be a numeric matrix, not ...".
// The conversions never call back into R, except R's as.list for a list
// argument that is not a list yet.
class ListArg;
class Args {
public:
    Args(const char* entry, std::initializer_list<std::pair<const char*, SEXP>> args);
    Rcpp::NumericVector numVec(const char* name) const;
    // Codes and counts; ids(): subject and label vectors (integers 1..n).
    Rcpp::IntegerVector intVec(const char* name) const;
    Rcpp::IntegerVector ids(const char* name) const;
    Rcpp::NumericMatrix numMat(const char* name) const;
    int integer(const char* name) const;
    double number(const char* name) const;
    // A list of numeric matrices (ofMatrices) or vectors; holds says what
    // one is for ("one per term").
    ListArg list(const char* name, bool ofMatrices, const char* holds) const;

private:
    struct Slot {
        const char* name;
        SEXP value;
    };
    const Slot& slot(const char* name, int& pos) const;
    const char* entry_;
    std::vector<Slot> args_;
};

// A list argument after conversion (R's as.list for a non-list, as before)
// and its elements, converted by the same rules and named wmats[[2]]. When
// the argument was not a list, every failure of the list or its elements,
// through an element conversion or fail(), says so after its own message:
// "wmats (argument 4 of mmmult) must be a list of numeric matrices, one per
// term, not a matrix; wrap one in list()".
class ListArg {
public:
    R_xlen_t size() const { return list_.size(); }
    bool isList() const { return isList_; }
    Rcpp::NumericMatrix numMat(R_xlen_t e) const;
    Rcpp::NumericVector numVec(R_xlen_t e) const;
    // msg, then why when the argument was not a list.
    std::string explain(const std::string& msg) const;
    template <typename E = std::invalid_argument>
    [[noreturn]] void fail(const std::string& msg) const {
        throw E(explain(msg));
    }

private:
    friend class Args;
    ListArg(SEXP x, const char* name, int pos, const char* entry, bool ofMatrices, const char* holds);
    std::string notList() const;
    Rcpp::List list_;
    SEXP given_;
    const char* name_;
    int pos_;
    const char* entry_;
    bool ofMatrices_, isList_;
    const char* holds_;
};

// Length and row checks: "y has 99 entries but X has 100 rows".
void checkEntries(R_xlen_t have, R_xlen_t want, const char* name, const char* refname);
void checkRows(const Rcpp::NumericMatrix& m, R_xlen_t want, const char* name, const char* refname);
void checkCols(const Rcpp::NumericMatrix& m, R_xlen_t want, const char* name, const char* what);
void checkSquare(const Rcpp::NumericMatrix& m, const char* name);
void checkFinite(const double* p, R_xlen_t n, const char* name);
inline void checkFinite(const Rcpp::NumericVector& v, const char* name) { checkFinite(v.begin(), v.size(), name); }
inline void checkFinite(const Rcpp::NumericMatrix& m, const char* name) { checkFinite(m.begin(), m.size(), name); }
void checkPositive(double v, const char* name);
void checkNonNegative(const double* p, R_xlen_t n, const char* name);
// Exactly symmetric up to rounding: |m(i,k) - m(k,i)| within 100 eps of the
// larger entry; names the first entry below the diagonal, column by column,
// that differs. checkAdjacency checks the same in its pass.
void checkSymmetric(const double* p, R_xlen_t n, const std::string& name);
// A CAR term's inputs against its n x n adjacency, once per call and in one
// pass over Omega: Omega symmetric; its diagonal 0 where the model reads it
// (zeroDiag); no negative entry (the weights of the adjacency); omegaplus(j)
// the sum of row j's off-diagonal entries, within 1e-8 of their absolute sum;
// and, when nislands > 0, nislands the number of connected components of the
// graph of the non-zero off-diagonal entries (a unit without neighbours is
// one). islands holds the units' labels, or is null when nislands is entry
// islentry of a count vector (islname). Plain messages naming the argument.
void checkAdjacency(const double* Omega, R_xlen_t n, const double* omegaplus, const std::string& Oname,
                    const std::string& opname, bool zeroDiag, const int* islands, int nislands,
                    const std::string& islname, R_xlen_t islentry);

// Id vectors read at n entries: NA and order are checked with plain messages;
// ids outside 1 .. count and ids without entries raise the index errors the
// split would raise, before anything is allocated from the count.
int idCount(const Rcpp::IntegerVector& ids, R_xlen_t n, const char* name);
// Label vectors (islands, groups) read at n entries: no NA, sorted, starting
// at 1, steps of 0 or 1; plain messages. Returns the number of labels.
int labelCount(const Rcpp::IntegerVector& ids, R_xlen_t n, const char* name);

// Observation-level checks of every entry point, in this order: X has a row,
// y and Z match X, then the model term's own checks (term, if any), subject
// matches X and holds valid ids, and y, X and Z are finite. Returns nsubj.
int checkObsFrame(const Rcpp::NumericVector& y, const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& Z,
                  const Rcpp::IntegerVector& subject, const std::function<void()>& term = nullptr);

// X never holds the intercept (alpha is in every model): ranks of X and of
// [X, 1] from one pivoted QR of a copy, dependence judged as R's lm does
// (tol 1e-7). Under a flat prior on beta (flatbeta) a rank below nfix or
// equal to nobs fails with "solve(): solution not found: ..." (wideerror
// instead, if given, when X has more columns than rows); then any X whose
// columns span the constant fails naming those columns. A dependence that
// holds only to within tol, not to rounding (columns far from zero against
// their spread, such as a calendar year), is said so, with the advice to
// centre and scale. nfix = 0 passes.
// Memory: nobs x (nfix + 1), once per call.
void checkDesignX(const Rcpp::NumericMatrix& X, bool flatbeta, const char* wideerror = nullptr);

// Iteration counts: nthin >= 1 and 0 <= nburn <= niter; returns nkeep.
int keepCount(int niter, int nburn, int nthin);
int keepCountNoThin(int niter, int nburn);
// A run that keeps no draw (keepCount 0) ends, before anything is drawn, in
// designerror (what the entry point's first statistic after the loop raises)
// followed by why and the fix; nthin 0 for the entry points that do not thin.
// Counts as keepCount has checked them.
void checkDrawKept(const char* designerror, int niter, int nburn, int nthin = 0);

// Chain storage allocated in R's memory, so that the result list takes the
// chains without a copy. The size is checked in 64 bits first.
Rcpp::NumericMatrix newChain(R_xlen_t nrow, R_xlen_t ncol, const char* name);
Rcpp::IntegerMatrix newIntChain(R_xlen_t nrow, R_xlen_t ncol, const char* name);
inline arma::mat chainView(Rcpp::NumericMatrix& m) {
    return arma::mat(m.begin(), m.nrow(), m.ncol(), false, true);
}
// Allocation and view in one: out receives the R matrix, the result views its
// memory. Take the result by initialisation (mat M = newChainMat(...)): the
// returned temporary is then the variable itself, never a copy.
inline arma::mat newChainMat(Rcpp::NumericMatrix& out, R_xlen_t nrow, R_xlen_t ncol, const char* name) {
    out = newChain(nrow, ncol, name);
    return chainView(out);
}
inline arma::vec newChainVec(Rcpp::NumericMatrix& out, R_xlen_t nrow, const char* name) {
    out = newChain(nrow, 1, name);
    return arma::vec(out.begin(), (arma::uword)nrow, false, true);
}
inline arma::Col<int> newIntChainVec(Rcpp::IntegerMatrix& out, R_xlen_t nrow, const char* name) {
    out = newIntChain(nrow, 1, name);
    return arma::Col<int>(out.begin(), (arma::uword)nrow, false, true);
}

// Keep rule with thinning: iteration k >= nburn is stored when
// nthin (E + 1) = k - nburn + 1, E being the number stored so far.
inline bool keepIter(int k, int nburn, int nthin, int E) {
    return k >= nburn && (std::int64_t)nthin * ((std::int64_t)E + 1) == (std::int64_t)k - nburn + 1;
}

// Writer of the kept rows of a wide chain (a column per observation, subject
// effect or unit). One row of a column-major nkeep x ncol chain is ncol
// writes nkeep entries apart, a cache line (and in long chains a page) each,
// so its cost grows with the length of the chain as well as with ncol. The
// writer gathers BLOCK rows, each contiguous, and copies them
// into the chain column by column when the block is full and with the
// chain's last row, so the chain is complete once its last row is put. Rows
// arrive in order 0, 1, ..., nrow - 1; the chain must outlive the writer.
// Memory: BLOCK rows of the chain, never more.
template <typename eT>
class KeptRows {
public:
    static const arma::uword BLOCK = 8;
    explicit KeptRows(arma::Mat<eT>& chain);
    // Row E: the elements of src in memory order (a vector, or a matrix read
    // column by column, which is the effect-major order of B).
    void put(arma::uword E, const arma::Mat<eT>& src);
    // Row E filled in place: fill(dst) writes the ncol entries of dst.
    template <typename F>
    void fill(arma::uword E, F&& f) {
        f(slot(E));
        commit();
    }
    // Copies the gathered rows into the chain; put and fill call it when due.
    void flush();

private:
    eT* slot(arma::uword E);
    void commit();
    arma::Mat<eT>* chain_;
    arma::Mat<eT> buf_;  // ncol x BLOCK: gathered row r is column r
    arma::uword first_ = 0, n_ = 0;
};
extern template class KeptRows<double>;
extern template class KeptRows<int>;
extern template class KeptRows<unsigned int>;

// Row E of the chains every sampler keeps: the deviance of the kept draw
// (which also enters the density accumulators acc), beta, alpha, the subject
// effects in effect-major order, taue, taub and the residuals.
void storeCommon(arma::uword E, const arma::vec& resid, double taue, arma::mat& acc, const arma::vec& beta,
                 double alpha, const arma::mat& B, const arma::rowvec& taub, arma::vec& Deviance, arma::mat& Beta,
                 arma::vec& Alpha, KeptRows<double>& Bchain, arma::vec& Taue, arma::mat& Taub,
                 KeptRows<double>& Residuals);

// "logcpo" as a 1 x nobs R matrix and lpml, from the density accumulators of
// the nkeep kept draws.
Rcpp::NumericMatrix logcpoChain(const arma::mat& acc, arma::uword nkeep, double& lpml);

// Scalar draws with the semantics of Rcpp's rnorm/rgamma/rchisq/rbeta/rbinom
// for n = 1, without allocating an R vector for every draw.
double rnorm1(double mean, double sd);
double rgamma1(double shape, double scale);
double rchisq1(double df);
double rbeta1(double a, double b);
double rbinom1(double n, double p);
double runif1(double a, double b);

// Precision draw: Gamma(shape count/2 + a, rate SS/2 + b), SS = v'v.
double precdraw(double count, const arma::vec& v, double a, double b);
// taub(j) = precdraw(count, B.col(j), a, b) for every column j of B in order
// (count: subjects, or clusters when B holds cluster locations). taub is not
// resized: a short taub fails before the draw of its first missing entry.
void taubdraws(const arma::mat& B, arma::rowvec& taub, double a, double b, int count);

// ---------------------------------------------------------------------------
// Subsystem 1: subject blocks, densities and fit statistics
// ---------------------------------------------------------------------------
SEXP CovUnitSplit(const arma::mat& Z, const arma::mat& X, const arma::vec& y,
                  arma::field<arma::mat>& Zs, arma::field<arma::mat>& ZtZs,
                  arma::field<arma::mat>& Xs, arma::field<arma::vec>& ys,
                  arma::Col<int>& subject);
// Observations per subject for ids 1 .. nsubj; an id outside fails first.
arma::uvec subjectCounts(const arma::Col<int>& subject, int nsubj);
SEXP zbcomp(const arma::rowvec& bbar, const arma::mat& Z, arma::Col<int>& subject,
            arma::vec& zb, int nsubj);
double loglike(const arma::vec& r, double tau);
double dev(const arma::vec& r, double tau);
SEXP dmarg(const arma::vec& r, double tau, arma::rowvec& f);
SEXP dic3comp(const arma::vec& dev, const arma::mat& F, arma::vec& out);
SEXP cpo(const arma::mat& F, arma::rowvec& logcpo, double& lpml);
double logdens(const arma::vec& x, const arma::mat& Phi);
double logmatrixdens(const arma::mat& X, const arma::mat& A, const arma::mat& B);

// Per-observation accumulators that stand in for the kept-draws x observations
// density matrix: rows 0/1 hold the running max and scaled sum of the log
// densities, rows 2/3 those of their negatives (log-sum-exp, so nothing
// underflows). densacc adds one kept draw and returns its deviance, equal to
// dev(r, tau).
arma::mat densaccinit(arma::uword nobs);
double densacc(const arma::vec& r, double tau, arma::mat& acc);
void lseadd(double v, double& m, double& s);
SEXP dic3acc(const arma::vec& dev, const arma::mat& acc, arma::vec& out);
SEXP cpoacc(const arma::mat& acc, arma::uword nkeep, arma::rowvec& logcpo, double& lpml);

// ---------------------------------------------------------------------------
// Subsystem 1: normal and Wishart draws and cross-products
// ---------------------------------------------------------------------------
SEXP rmvnbasic(const arma::mat& Phi, const arma::vec& h, arma::vec& out);
SEXP rmvnlschol(const arma::mat& X, const arma::mat& XtX, const arma::vec& y,
                const arma::vec& c, arma::vec& out, int p, double tau);
SEXP rmvnchol(const arma::mat& X, const arma::mat& XtX, const arma::mat& P0,
              const arma::vec& y, const arma::vec& c, arma::vec& out, int p, double tau);
SEXP rmvnmean(const arma::mat& X, const arma::mat& XtX, const arma::mat& P0,
              const arma::vec& y, const arma::vec& c, const arma::vec& m,
              arma::vec& out, int p, double tau);
SEXP rmvnsample(const arma::mat& Phi, const arma::vec& m, arma::vec& out);
SEXP rmvnrnd(const arma::mat& Phi, arma::mat& out, arma::rowvec& mu);
SEXP rmvncolrnd(const arma::mat& Phi, arma::mat& out, arma::vec& mu);
SEXP wishrnd(arma::mat& out, const arma::mat& S, double df);
SEXP prodMatOne(const arma::mat& A, arma::mat& out);
SEXP prodMatTwo(const arma::mat& A, const arma::mat& B, arma::mat& out);
SEXP prodMatVec(const arma::mat& A, const arma::vec& v, arma::mat& out);

// Canonical-form draw shared by the vector draws: mean = solve(Phi, h), then
// z ~ N(0, I), R = chol(Phi), out = mean + R^-1 z; where a step of it fails,
// the same draw on the Jacobi-equilibrated system before any error.
void canondraw(const arma::mat& Phi, const arma::vec& h, arma::vec& out);
// Square solve that fails rather than approximating a singular system.
arma::vec solvestrict(const arma::mat& A, const arma::vec& b);
// chol() (upper factor) without the warning line its bool form prints on
// failure; the same factor and the same failures.
bool cholquiet(arma::mat& R, const arma::mat& A);
// In a beta step's handler: a failed draw of the fixed effects goes on with
// what it means for the design X and what to do; other errors pass
// unchanged.
[[noreturn]] void betafail(const arma::mat& X, const std::runtime_error& e);
// The same for "solve(): solution not found" in a draw of subject effects
// whose prior has collapsed, which a badly scaled X brings about in DDP.
[[noreturn]] void subjectfail(const arma::mat& X, const std::runtime_error& e);
// Inverse that fails with "inv(): matrix appears to be singular" (also for a
// non-finite matrix) instead of printing a warning first.
arma::mat invstrict(const arma::mat& A);

// ---------------------------------------------------------------------------
// Subsystem 1: normal random-effects sampler (lgm)
// ---------------------------------------------------------------------------
SEXP blgmstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
              const arma::field<arma::mat>& Xs, const arma::field<arma::vec>& ys,
              const arma::vec& beta, double alpha, double taue, const arma::rowvec& taub,
              arma::vec& zb, arma::mat& B, int nran);
SEXP betalgmstep(const arma::mat& X, const arma::mat& XtX, const arma::vec& y,
                 arma::vec& beta, double alpha, double taue, const arma::vec& zb, int nfix);
SEXP alphalgmstep(const arma::mat& X, const arma::vec& beta, const arma::vec& zb,
                  const arma::vec& y, arma::vec& resid, double& alpha, double taue, long nobs);
SEXP taulgmstep(const arma::mat& B, const arma::vec& resid, arma::rowvec& taub, double& taue,
                double a_b, double a_e, double b_b, double b_e, int nsubj, int nobs);
SEXP dic1lgmcomp(const arma::vec& Deviance, const arma::vec& Alpha, const arma::mat& Beta,
                 const arma::mat& B, const arma::vec& Taue, const arma::mat& X,
                 const arma::mat& Z, const arma::vec& y, arma::Col<int>& subject,
                 arma::vec& devres, int nsubj);
// Effect-major row of subject effects: brow(j nsubj + i) = B(i, j).
void browfill(const arma::mat& B, arma::rowvec& brow);

// ---------------------------------------------------------------------------
// Subsystem 2: multiple-membership steps
// ---------------------------------------------------------------------------
// Column sums of squares of a weight matrix: wsumsq(s) = W.col(s)'W.col(s).
// wsumsq is not resized.
SEXP dotMMvecs(const arma::mat& W, arma::vec& wsumsq);
// Per-subject blocks of CovUnitSplit plus the rows of W of every subject.
SEXP CovUnitSplitMM(const arma::mat& Z, const arma::mat& X, const arma::mat& W, const arma::vec& y,
                    arma::field<arma::mat>& Zs, arma::field<arma::mat>& ZtZs,
                    arma::field<arma::mat>& Xs, arma::field<arma::mat>& Ws,
                    arma::field<arma::vec>& ys, arma::Col<int>& subject);
// Single-site sweep of the CAR unit effects, re-centred to mean 0; mm = Wsubj u.
SEXP ustep(const arma::mat& X, const arma::mat& Omega, const arma::mat& W, const arma::vec& wsumsq,
           const arma::mat& Wsubj, const arma::vec& beta, const arma::vec& zb, const arma::vec& y,
           const arma::vec& omegaplus, arma::vec& u, arma::vec& mm, double alpha, double taue,
           double tauu, int nunits, int nobs);
// Intercept under a flat (alphalsstep) or N(0, 1/taualph) prior; resid leaves
// as y - alpha - X beta - W u - zb at the new alpha.
SEXP alphalsstep(const arma::mat& X, const arma::mat& W, const arma::vec& beta, const arma::vec& zb,
                 const arma::vec& y, const arma::vec& u, arma::vec& resid, double& alpha, double taue,
                 long nobs);
SEXP alphastep(const arma::mat& X, const arma::mat& W, const arma::vec& beta, const arma::vec& zb,
               const arma::vec& y, const arma::vec& u, arma::vec& resid, double& alpha, double taue,
               double taualph, long nobs);
// Gamma updates of tauu (CAR), taub and taue; taustep adds taualph and taubeta.
SEXP taulsstep(const arma::mat& B, const arma::vec& resid, const arma::mat& Q, const arma::vec& u,
               double& tauu, arma::rowvec& taub, double& taue, double a_u, double a_b, double a_e,
               double b_u, double b_b, double b_e, int nunits, int nsubj, int nobs, int nislands);
SEXP taustep(const arma::mat& B, const arma::vec& resid, const arma::mat& Q, const arma::vec& u,
             const arma::vec& beta, double& tauu, arma::rowvec& taub, double& taue, double& taualph,
             double& taubeta, double alpha, double a_u, double a_b, double a_e, double a_alph,
             double a_beta, double b_u, double b_b, double b_e, double b_alph, double b_beta,
             int nunits, int nsubj, int nobs, int nfix, int nislands);
// Cholesky draws of the fixed effects (flat or N(0, I/taubeta) prior) and of
// every subject's effects, with the multiple-membership fit W u in the offset.
SEXP betalscholstep(const arma::mat& X, const arma::mat& XtX, const arma::mat& W, const arma::vec& y,
                    arma::vec& beta, const arma::vec& u, double alpha, double taue, const arma::vec& zb,
                    int nfix);
SEXP betacholstep(const arma::mat& X, const arma::mat& XtX, const arma::mat& W, const arma::vec& y,
                  arma::vec& beta, const arma::vec& u, double alpha, double taue, double taubeta,
                  const arma::vec& zb, int nfix);
SEXP bcholstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
               const arma::field<arma::mat>& Xs, const arma::field<arma::mat>& Ws,
               const arma::field<arma::vec>& ys, const arma::vec& beta, const arma::vec& u, double alpha,
               double taue, const arma::rowvec& taub, arma::vec& zb, arma::mat& B, int nsubj, int nran);
// Plug-in DIC at the posterior means of alpha, beta, the subject and the unit
// effects and taue: [DIC, Dbar, Dhat, pD] into devres(0 .. 3).
SEXP dic1comp(const arma::vec& Deviance, const arma::vec& Alpha, const arma::mat& Beta, const arma::mat& B,
              const arma::vec& Taue, const arma::mat& U, const arma::mat& X, const arma::mat& Z,
              const arma::mat& W, const arma::vec& y, arma::Col<int>& subject, arma::vec& devres, int nsubj);

// Argument checks of a CAR multiple-membership term (W, Wsubj, Omega,
// omegaplus, islands) against nobs; returns nislands. Every unit must carry
// information: a neighbour count above 0 or some weight in W.
int checkCarTerm(const Rcpp::NumericMatrix& W, const Rcpp::NumericMatrix& Wsubj,
                 const Rcpp::NumericMatrix& Omega, const Rcpp::NumericVector& omegaplus,
                 const Rcpp::IntegerVector& islands, R_xlen_t nobs);
// The term's inputs against its adjacency (checkAdjacency), after every other
// check of the entry point; Omega's diagonal is not read.
void checkCarAdjacency(const Rcpp::NumericMatrix& Omega, const Rcpp::NumericVector& omegaplus,
                       const Rcpp::IntegerVector& islands, int nislands);

// The sampler of the two CAR entry points: mmC (chol false) draws the subject
// and fixed effects through QR factors, finding the subjects' rows in every
// iteration; mmCchol (chol true) splits the data into per-subject blocks once,
// draws through Cholesky factors and also returns "devres3". Runs inside the
// caller's guard.
SEXP mmCrun(const Args& args, bool chol);

// Row E of the chains of a multiple-membership term: u, mm = Wsubj u and tauu.
void storeMMTerm(arma::uword E, const arma::vec& u, const arma::vec& mm, double tauu, KeptRows<double>& U,
                 KeptRows<double>& MM, arma::vec& Tauu);

// --- Independent and grouped unit-effect priors ---
// Joint draws of all unit effects, u ~ N(0, I/tauu) or N(H eta, I/tauu) a
// priori; mm = Wsubj u. u is left as drawn (no centring).
SEXP uindstep(const arma::mat& X, const arma::mat& W, const arma::mat& WtW, const arma::mat& Wsubj,
              const arma::vec& beta, const arma::vec& zb, const arma::vec& y, arma::vec& u, arma::vec& mm,
              double alpha, double taue, double tauu, int nunits);
SEXP uindetastep(const arma::mat& X, const arma::mat& W, const arma::mat& WtW, const arma::mat& Wsubj,
                 const arma::mat& H, const arma::vec& beta, const arma::vec& zb, const arma::vec& y,
                 const arma::vec& eta, arma::vec& u, arma::vec& mm, double alpha, double taue, double tauu,
                 int nunits);
// Group effects given u, centred to mean 0 after the draw.
SEXP etastep(const arma::mat& H, const arma::mat& HtH, const arma::vec& u, arma::vec& eta, double tauu,
             double taueta);
// Precisions, in the order tauu, taub(0 ..), taue, taualph, taubeta; the
// grouped form draws taueta right after tauu, its shape counting the
// ngroups - 1 contrasts of the centred eta. Shape addends come first, then
// the rate addends, each in that order.
SEXP tauindstep(const arma::mat& B, const arma::vec& resid, const arma::vec& u, const arma::vec& beta,
                double& tauu, arma::rowvec& taub, double& taue, double& taualph, double& taubeta, double alpha,
                double a_u, double a_b, double a_e, double a_alph, double a_beta, double b_u, double b_b,
                double b_e, double b_alph, double b_beta, int nunits, int nsubj, int nobs, int nfix);
SEXP tauetastep(const arma::mat& B, const arma::mat& H, const arma::vec& resid, const arma::vec& u,
                const arma::vec& eta, const arma::vec& beta, double& tauu, arma::rowvec& taub, double& taue,
                double& taualph, double& taubeta, double& taueta, double alpha, double a_u, double a_b,
                double a_e, double a_alph, double a_beta, double a_eta, double b_u, double b_b, double b_e,
                double b_alph, double b_beta, double b_eta, int nunits, int nsubj, int nobs, int nfix,
                int ngroups);
// The sampler of the two independent-prior entry points: mmI (grouped false,
// no H) and mmIgroup (grouped true: unit effects centred on the group
// effects of H, also returns "Eta" and "Taueta"). Runs inside the caller's
// guard.
SEXP mmIrun(const Args& args, bool grouped);
// Argument checks of an independent or grouped term: W (nobs rows, at least
// one unit) and Wsubj (one column per unit), both finite; returns nunits. H
// has one row per unit and at least one column, finite; returns ngroups.
int checkIndTerm(const Rcpp::NumericMatrix& W, const Rcpp::NumericMatrix& Wsubj, R_xlen_t nobs);
int checkGroupDesign(const Rcpp::NumericMatrix& H, R_xlen_t nunits);

// ---------------------------------------------------------------------------
// Subsystem 3: Dirichlet-process steps
// ---------------------------------------------------------------------------

// Categorical draw: the index of the first of the K largest probabilities of p
// (decreasing order, ties by increasing index) whose running sum exceeds one
// uniform; order(K - 1) when the sum never does. NaN in p fails before the
// uniform is drawn.
arma::uword rdrawone(const arma::vec& p, unsigned long K);

// Pieces of the label sweep shared by every Dirichlet-process cluster step.
// One item's visit is:
//   dpleave(labels, num, nclust, i, locs)      item i leaves its cluster
//   dplogprior(num, nclust, n, conc, logw)     log prior weights, nclust + 1
//   logw(m) += log-likelihood at location m;   logw(nclust) += log marginal
//   dpnormalize(logw)                          log weights -> probabilities
//   label = rdrawone(logw, nclust + 1)
//   if (label == nclust) draw the new location from the item alone, then
//   dpjoin(labels, num, nclust, i, label, locs, newloc)
// dpsweep below runs exactly this for items 0 .. n - 1 with the item's data
// supplied by callbacks. Labels may be Col<int> or Col<unsigned int>.

// Item i leaves its cluster l = labels(i). When it was alone the cluster is
// deleted: element l of num goes, nclust drops by one and every label above l
// drops by one (item i keeps l until its draw). Returns l if the cluster was
// deleted, -1 otherwise; the caller deletes that cluster's location.
template <typename L>
long long dpleave(L& labels, arma::Col<int>& num, int& nclust, arma::uword i) {
    const long long l = (long long)labels(i);
    if (l < 0 || (arma::uword)l >= num.n_elem) throw std::out_of_range("Mat::operator(): index out of bounds");
    if (num((arma::uword)l) != 1) {
        num((arma::uword)l) -= 1;
        return -1;
    }
    num.shed_row((arma::uword)l);
    nclust -= 1;
    typename L::elem_type* p = labels.memptr();
    const typename L::elem_type lt = (typename L::elem_type)l;
    for (arma::uword j = 0; j < labels.n_elem; ++j)
        if (p[j] > lt) p[j] -= 1;
    return l;
}

// The same with the locations held as rows of a matrix: the deleted cluster's
// row goes first.
template <typename L>
void dpleave(L& labels, arma::Col<int>& num, int& nclust, arma::uword i, arma::mat& locs) {
    const long long l = (long long)labels(i);
    if (l >= 0 && num.n_elem > (arma::uword)l && num((arma::uword)l) == 1) {
        if ((arma::uword)l >= locs.n_rows) throw std::out_of_range("Mat::shed_row(): index out of bounds");
        locs.shed_row((arma::uword)l);
    }
    dpleave(labels, num, nclust, i);
}

// Log prior weights of the Polya urn over n items: log(num(m) / (n - 1 + conc))
// for the nclust clusters, log(conc / (n - 1 + conc)) for a new one.
void dplogprior(const arma::Col<int>& num, int nclust, arma::uword n, double conc, arma::vec& logw);

// Log weights to probabilities: subtract the largest finite log weight,
// exponentiate, divide by the sum. Equal weights only when every entry is
// -Inf; NaN (or +Inf) entries yield NaN so that the draw fails.
void dpnormalize(arma::vec& w);

// Item i takes the drawn label: an existing cluster grows by one; label ==
// nclust opens a cluster as the last label with one member.
template <typename L>
void dpjoin(L& labels, arma::Col<int>& num, int& nclust, arma::uword i, arma::uword label) {
    labels(i) = (typename L::elem_type)label;
    if (label == (arma::uword)nclust) {
        if (num.n_elem < (arma::uword)nclust) throw std::out_of_range("Col::insert_rows(): index out of bounds");
        num.insert_rows((arma::uword)nclust, 1);
        num((arma::uword)nclust) = 1;
        nclust += 1;
    } else {
        num(label) += 1;
    }
}

// The same, inserting the new location (a column) as the last row of locs.
template <typename L>
void dpjoin(L& labels, arma::Col<int>& num, int& nclust, arma::uword i, arma::uword label, arma::mat& locs,
            const arma::vec& newloc) {
    if (label == (arma::uword)nclust) {
        if (locs.n_rows < (arma::uword)nclust) throw std::out_of_range("Mat::insert_rows(): index out of bounds");
        locs.insert_rows((arma::uword)nclust, 1);
        locs.row((arma::uword)nclust) = newloc.t();
    }
    dpjoin(labels, num, nclust, i, label);
}

// One sweep over items 0 .. n - 1 with locations as rows of locs:
//   visit(i)            the item's data at the current state, before it leaves
//   loglik(i, m)        log-likelihood of item i at location row m
//   logmarg(i)          log marginal likelihood of item i, location integrated out
//   newloc(i, loc)      draw of a new location from item i alone
// Per item: the one uniform of rdrawone, then the draws of newloc if it opens.
template <typename L, typename Visit, typename LogLik, typename LogMarg, typename NewLoc>
void dpsweep(arma::uword n, L& labels, arma::Col<int>& num, int& nclust, arma::mat& locs, double conc,
             Visit visit, LogLik loglik, LogMarg logmarg, NewLoc newloc) {
    arma::vec logw, loc;
    for (arma::uword i = 0; i < n; ++i) {
        visit(i);
        dpleave(labels, num, nclust, i, locs);
        dplogprior(num, nclust, n, conc, logw);
        logw((arma::uword)nclust) += logmarg(i);
        for (arma::uword m = 0; m < (arma::uword)nclust; ++m) logw(m) += loglik(i, m);
        dpnormalize(logw);
        const arma::uword label = rdrawone(logw, (unsigned long)nclust + 1);
        if (label == (arma::uword)nclust) newloc(i, loc);
        dpjoin(labels, num, nclust, i, label, locs, loc);
    }
}

// Label sweep over the subjects with their effects as cluster locations, the
// subject's fit besides its effects given by offset(i, o) (X_i beta + alpha
// in clusterstep; a multiple-membership sweep adds W_i u). Leaves ytilde(i) =
// y_i - o_i and Bprec = diag(taub); draws one uniform per subject and nran
// normals per cluster opened.
void dpsubjectsweep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                    const arma::field<arma::vec>& ys, arma::field<arma::vec>& ytilde, arma::mat& Bprec,
                    double taue, const arma::rowvec& taub, arma::mat& bstar, arma::Col<int>& labels,
                    arma::Col<int>& num, int& nclust, double conc, int nran,
                    const std::function<void(arma::uword, arma::vec&)>& offset);
// The same sweep over any per-subject design (Zs, its cross-products ZtZs)
// with a full prior precision Bprec of the p location coefficients, fixed for
// the sweep; addlogprior0(L) returns L plus the log prior density of a
// location at 0. dpsubjectsweep is this with Bprec = diag(taub).
void dpdesignsweep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                   const arma::field<arma::vec>& ys, arma::field<arma::vec>& ytilde, const arma::mat& Bprec,
                   const std::function<double(double)>& addlogprior0, double taue, arma::mat& bstar,
                   arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double conc, int p,
                   const std::function<void(arma::uword, arma::vec&)>& offset);
SEXP clusterstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                 const arma::field<arma::mat>& Xs, const arma::field<arma::vec>& ys,
                 arma::field<arma::vec>& ytilde, arma::mat& Bprec, const arma::vec& beta, double alpha,
                 double taue, const arma::rowvec& taub, arma::mat& bstar, arma::Col<int>& labels,
                 arma::Col<int>& num, int& nclust, double& conc, int nran);

// Initial state of the subject sweep: every subject alone, the labels a random
// permutation of 0 .. nsubj - 1 (drawn first), then the nsubj x nran
// locations N(0, 1/taub(0)).
void dpinitstate(int nsubj, int nran, const arma::rowvec& taub, arma::Col<int>& labels, arma::Col<int>& num,
                 int& nclust, arma::mat& bstar);

// Cluster locations, concentration and the draws of one location.
SEXP bstarstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
               const arma::field<arma::vec>& ytilde, double taue, const arma::mat& Bprec,
               const arma::Col<int>& labels, const arma::Col<int>& num, arma::mat& bstar, arma::mat& zb,
               arma::mat& B, int nsubj, int nran);
// One location from the members' blocks (indices into the fields, in member
// order): N(taue Phi^-1 h, Phi^-1), Phi = taue sum ZtZs + P0, h = sum Zs' ytilde.
void clustdraw(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
               const arma::field<arma::vec>& ytilde, const arma::uword* members, arma::uword nmem,
               const arma::mat& P0, arma::vec& b, double taue);
SEXP rmvncholclust(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs, const arma::mat& P0,
                   const arma::field<arma::vec>& ytilde, arma::vec& b, double taue);
SEXP rmvnqrclust(const arma::field<arma::mat>& Zs, const arma::mat& R0, const arma::field<arma::vec>& ytilde,
                 arma::vec& b, double taue);
SEXP concstep(double& conc, int nclust, int n, double concshape, double concrate);

// Row E of the cluster chains: the concentration, the number of clusters,
// the labels and the cluster sizes.
void storeClusters(arma::uword E, double conc, int nclust, const arma::Col<int>& labels, const arma::Col<int>& num,
                   arma::vec& Cchain, arma::Col<int>& Mchain, KeptRows<int>& Labeldraws,
                   arma::field<arma::Col<int>>& Num);

// Least-squares clustering summary of the kept label draws.
SEXP lsqcluster(const arma::Mat<int>& Labeldraws, const arma::field<arma::Col<int>>& Num,
                arma::Col<unsigned int>& lsqorder, arma::mat& Phat, arma::field<arma::Col<unsigned int>>& bigSmin);
// Least-squares partition of the kept label draws: returns "optPartition"
// (Phat, lsqorder and the label draws, as numeric matrices), fills bigSmin and
// releases Labeldraws.
Rcpp::List dppartition(arma::Mat<int>& Labeldraws, const arma::field<arma::Col<int>>& Num,
                       arma::field<arma::Col<unsigned int>>& bigSmin);

// ---------------------------------------------------------------------------
// Subsystem 3: Dirichlet-process random-effects sampler (DPre)
// ---------------------------------------------------------------------------
SEXP betaDPstep(const arma::mat& X, const arma::mat& XtX, const arma::vec& y, arma::vec& beta, double alpha,
                double taue, const arma::vec& zb, int nfix);
SEXP alphaDPstep(const arma::mat& X, const arma::vec& beta, const arma::vec& zb, const arma::vec& y,
                 arma::vec& resid, double& alpha, double taue, long nobs);
SEXP dic8dpcomp(const arma::vec& Deviance, const arma::vec& Alpha, const arma::mat& Beta, const arma::mat& B,
                const arma::vec& Taue, const arma::mat& X, const arma::mat& Z, const arma::vec& y,
                arma::Col<int>& subject, arma::vec& out, int nsubj);
SEXP tauDPstep(const arma::mat& bstar, const arma::vec& resid, arma::rowvec& taub, double& taue, double a_b,
               double a_e, double b_b, double b_e, int nclust, int nobs);

// ---------------------------------------------------------------------------
// Subsystem 3: one multiple-membership term with Dirichlet-process subject
// effects (mmCplusDP, mmIplusDP, mmIgroupDP)
// ---------------------------------------------------------------------------
// Label sweep over the subjects whose offset carries the subject's
// multiple-membership fit: c_i = (X_i beta + alpha) + W_i u, ytilde(i) = y_i - c_i.
SEXP clustermmstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                   const arma::field<arma::mat>& Xs, const arma::field<arma::mat>& Ws,
                   const arma::field<arma::vec>& ys, arma::field<arma::vec>& ytilde, arma::mat& Bprec,
                   const arma::vec& u, const arma::vec& beta, double alpha, double taue, const arma::rowvec& taub,
                   arma::mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double& conc,
                   int nran);
// Precision updates of the three samplers with free hyperparameters.
SEXP taummdpstep(const arma::mat& bstar, const arma::vec& resid, const arma::mat& Q, const arma::vec& u,
                 double& tauu, arma::rowvec& taub, double& taue, double a_u, double a_b, double a_e, double b_u,
                 double b_b, double b_e, int nclust, int nunits, int nobs, int nislands);
SEXP taummidpstep(const arma::mat& bstar, const arma::vec& resid, const arma::vec& u, double& tauu,
                  arma::rowvec& taub, double& taue, double a_u, double a_b, double a_e, double b_u, double b_b,
                  double b_e, int nclust, int nunits, int nobs);
SEXP taummigdpstep(const arma::mat& bstar, const arma::mat& H, const arma::vec& resid, const arma::vec& u,
                   const arma::vec& eta, double& tauu, arma::rowvec& taub, double& taue, double& taueta,
                   double a_u, double a_b, double a_e, double a_eta, double b_u, double b_b, double b_e,
                   double b_eta, int nclust, int nunits, int nobs, int ngroups);
// DIC at the posterior means of alpha, beta, u and taue, the density averaged
// over the kept subject effects.
SEXP dic8comp(const arma::vec& Deviance, const arma::vec& Alpha, const arma::mat& Beta, const arma::mat& B,
              const arma::vec& Taue, const arma::mat& U, const arma::mat& X, const arma::mat& Z,
              const arma::mat& W, const arma::vec& y, arma::Col<int>& subject, arma::vec& out, int nsubj);

// ---------------------------------------------------------------------------
// Multiple-membership term over the non-zero weights (every sampler with such
// a term). The sampler keeps Wu = W u of the current unit effects and passes
// it to the steps that only read it.
// ---------------------------------------------------------------------------
// Sparse form of a weight matrix, built once per call: byunit (nobs x nunits,
// per unit its rows and weights) and byobs, its transpose (per observation
// its units). With crossprod true and up to 1,024 units, wtw caches the upper
// triangle of W'W for the joint draws (at most 8 MB).
struct mmweights {
    arma::sp_mat byunit;
    arma::sp_mat byobs;
    arma::mat wtw;
};
mmweights mmweightsform(const arma::mat& W, bool crossprod = false);
// out = A v, out = A'v, the column sums of squares of A and u'Q u, over the
// non-zero entries and summed in the order of the dense products.
void mmprod(const arma::sp_mat& A, const arma::vec& v, arma::vec& out);
void mmtprod(const arma::sp_mat& A, const arma::vec& v, arma::vec& out);
void mmcolsumsq(const arma::sp_mat& A, arma::vec& out);
double mmquad(const arma::sp_mat& Q, const arma::vec& u);
// U'Q U for a matrix of unit effects U (one column per effect), over the
// non-zeros of Q.
arma::mat quadformsp(const arma::mat& U, const arma::sp_mat& Q);
// The CAR prior precision Q = diag(omegaplus) - Omega in sparse form.
arma::sp_mat carprecision(const arma::mat& Omega, const arma::vec& omegaplus);
// Phi = taue W'W + tauu I (nunits x nunits), formed from the non-zeros.
void mmprecision(const mmweights& W, double taue, double tauu, arma::mat& Phi);
// Draw from N(Phi^-1 h, Phi^-1) as canondraw does (same normals, drawn after
// the mean), the mean taken from the Cholesky factor by two triangular
// solves. Phi is overwritten by its upper factor. Systems of one or two rows,
// non-finite ones and those whose factorisation fails take canondraw itself,
// with its failures.
void cholcanondraw(arma::mat& Phi, const arma::vec& h, arma::vec& out);
// x solving R x = z for an upper-triangular R (the root solve of the draws).
arma::vec trisolve(const arma::mat& R, const arma::vec& z);

// Steps over the sparse form, each the step of the same name without "wu"
// taking W u from Wu. usweep also leaves Wu = W u and mm = Wsubj u at the
// new u; uinddraw (m the prior mean H eta, or null) likewise; Phi is its
// nunits x nunits work matrix, kept by the sampler.
void usweep(const arma::mat& X, const arma::sp_mat& Omega, const arma::sp_mat& W, const arma::vec& wsumsq,
            const arma::sp_mat& Wsubj, const arma::vec& beta, const arma::vec& zb, const arma::vec& y,
            const arma::vec& omegaplus, arma::vec& u, arma::vec& Wu, arma::vec& mm, double alpha, double taue,
            double tauu, int nunits);
void alphawu(const arma::mat& X, const arma::vec& Wu, const arma::vec& beta, const arma::vec& zb,
             const arma::vec& y, arma::vec& resid, double& alpha, double taue, double prec, long nobs);
void betawu(const arma::mat& X, const arma::mat& XtX, const arma::vec& y, arma::vec& beta, const arma::vec& Wu,
            double alpha, double taue, double taubeta, bool flat, const arma::vec& zb, int nfix);
void bcholwu(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
             const arma::field<arma::mat>& Xs, const arma::field<arma::vec>& ys, const arma::vec& beta,
             const arma::vec& Wu, double alpha, double taue, const arma::rowvec& taub, arma::vec& zb, arma::mat& B,
             int nran);
void clustermmwu(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                 const arma::field<arma::mat>& Xs, const arma::field<arma::vec>& ys,
                 arma::field<arma::vec>& ytilde, arma::mat& Bprec, const arma::vec& Wu, const arma::vec& beta,
                 double alpha, double taue, const arma::rowvec& taub, arma::mat& bstar, arma::Col<int>& labels,
                 arma::Col<int>& num, int& nclust, double& conc, int nran);
void uinddraw(const arma::mat& X, const mmweights& W, const arma::sp_mat& Wsubj, const arma::vec& beta,
              const arma::vec& zb, const arma::vec& y, const arma::vec* m, arma::vec& u, arma::vec& Wu,
              arma::vec& mm, arma::mat& Phi, double alpha, double taue, double tauu);
// The draws of taulsstep given q = u'Q u.
void taucarq(double q, const arma::mat& B, const arma::vec& resid, double& tauu, arma::rowvec& taub, double& taue,
             double a_u, double a_b, double a_e, double b_u, double b_b, double b_e, int nunits, int nsubj,
             int nobs, int nislands);

// The sampler of mmCplusDP, mmIplusDP and mmIgroupDP, inside the caller's
// guard: draw updates u, Wu = W u and mm = Wsubj u; precisions draws tauu,
// taub (from the nclust cluster locations bstar) and taue; a term with a chain
// of its own (extraname, nkeep x extracols, listed after "U") fills row E in
// store.
struct mmdpterm {
    std::function<void(const arma::vec& beta, const arma::vec& zb, double alpha, double taue, double tauu,
                       arma::vec& u, arma::vec& Wu, arma::vec& mm)>
        draw;
    std::function<void(const arma::mat& bstar, const arma::vec& resid, const arma::vec& u, double& tauu,
                       arma::rowvec& taub, double& taue, int nclust)>
        precisions;
    const char* extraname = nullptr;
    int extracols = 0;
    std::function<void(arma::uword E, arma::mat& extra)> store;
};
SEXP mmdprun(const arma::mat& X, const arma::mat& Z, const arma::vec& y, const arma::sp_mat& W,
             arma::Col<int>& subject, int nsubj, int nwsubj, int niter, int nburn, int nthin, int nkeep,
             double concshape, double concrate, const mmdpterm& term);

// ---------------------------------------------------------------------------
// Subsystem 4: vector-valued multiple-membership term (mmCmiar, mmCmvplusDP)
// ---------------------------------------------------------------------------
// Unit effects U are nunits x nueff (row s = the effects of unit s);
// observation i adds sum_g Zmm(i,g) (W U)(i,g). Each step has a dense form
// over full W, Ws(i) and HW(s), and a sparse form that the samplers run: W
// (and Wsubj, and the transpose of Omega) as sp_mat, HW(s) on the non-zero
// rows of column s of W in the order of its row indices, Ws(i) on the
// subject's non-zero columns Wcols(i). Both draw the same values.

// Argument checks of the term: Zmm (nobs rows, at least one column), W, Wsubj
// and, with car, Omega, omegaplus and islands (through checkCarTerm); nunits
// comes from the columns of Omega or of W. Returns nislands (0 without car).
int checkMVTerm(const Rcpp::NumericMatrix& Zmm, const Rcpp::NumericMatrix& W, const Rcpp::NumericMatrix& Wsubj,
                const Rcpp::NumericMatrix& Omega, const Rcpp::NumericVector& omegaplus,
                const Rcpp::IntegerVector& islands, R_xlen_t nobs, bool car, bool unitsFromOmega, int& nunits);
// uscale above 0 and a prior correlation that leaves the prior matrix regular.
void checkMVPrior(double uscale, int ucorr, int nueff);

// acc += sign * the term at U (sign -1 subtracts it).
void mvtermfit(arma::vec& acc, const arma::mat& W, const arma::mat& Zmm, const arma::mat& U, double sign);
void mvtermfit(arma::vec& acc, const arma::sp_mat& W, const arma::mat& Zmm, const arma::mat& U, double sign);

SEXP CovUnitSplitMV(const arma::mat& Z, const arma::mat& X, const arma::mat& W, const arma::mat& Zmm,
                    const arma::vec& y, arma::field<arma::mat>& Zs, arma::field<arma::mat>& ZtZs,
                    arma::field<arma::mat>& Xs, arma::field<arma::mat>& Ws, arma::field<arma::mat>& Zmms,
                    arma::field<arma::vec>& ys, arma::Col<int>& subject);
// Sparse form: Wt is W transposed (units x observations).
SEXP CovUnitSplitMV(const arma::mat& Z, const arma::mat& X, const arma::sp_mat& Wt, const arma::mat& Zmm,
                    const arma::vec& y, arma::field<arma::mat>& Zs, arma::field<arma::mat>& ZtZs,
                    arma::field<arma::mat>& Xs, arma::field<arma::mat>& Ws, arma::field<arma::uvec>& Wcols,
                    arma::field<arma::mat>& Zmms, arma::field<arma::vec>& ys, arma::Col<int>& subject);
SEXP prodHW(const arma::mat& W, const arma::mat& Zmm, arma::field<arma::mat>& HW, arma::field<arma::mat>& HWWH);
SEXP prodHW(const arma::sp_mat& W, const arma::mat& Zmm, arma::field<arma::mat>& HW,
            arma::field<arma::mat>& HWWH);

SEXP bmvstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs, const arma::field<arma::mat>& Xs,
             const arma::field<arma::mat>& Ws, const arma::field<arma::mat>& Zmms, const arma::field<arma::vec>& ys,
             const arma::vec& beta, const arma::mat& U, double alpha, double taue, const arma::rowvec& taub,
             arma::vec& zb, arma::mat& B, int nsubj, int nran);
SEXP bmvstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs, const arma::field<arma::mat>& Xs,
             const arma::field<arma::mat>& Ws, const arma::field<arma::uvec>& Wcols,
             const arma::field<arma::mat>& Zmms, const arma::field<arma::vec>& ys, const arma::vec& beta,
             const arma::mat& U, double alpha, double taue, const arma::rowvec& taub, arma::vec& zb, arma::mat& B,
             int nsubj, int nran);
SEXP betamvlsstep(const arma::mat& X, const arma::mat& XtX, const arma::mat& W, const arma::mat& Zmm,
                  const arma::vec& y, arma::vec& beta, const arma::mat& U, double alpha, double taue,
                  const arma::vec& zb, int nfix);
SEXP betamvlsstep(const arma::mat& X, const arma::mat& XtX, const arma::sp_mat& W, const arma::mat& Zmm,
                  const arma::vec& y, arma::vec& beta, const arma::mat& U, double alpha, double taue,
                  const arma::vec& zb, int nfix);
SEXP betamvstep(const arma::mat& X, const arma::mat& XtX, const arma::mat& W, const arma::mat& Zmm,
                const arma::vec& y, arma::vec& beta, const arma::mat& U, double alpha, double taue, double taubeta,
                const arma::vec& zb, int nfix);
SEXP alphamvlsstep(const arma::mat& X, const arma::mat& W, const arma::vec& beta, const arma::mat& Zmm,
                   const arma::vec& zb, const arma::vec& y, const arma::mat& U, arma::vec& resid, double& alpha,
                   double taue, long nobs);
SEXP alphamvlsstep(const arma::mat& X, const arma::sp_mat& W, const arma::vec& beta, const arma::mat& Zmm,
                   const arma::vec& zb, const arma::vec& y, const arma::mat& U, arma::vec& resid, double& alpha,
                   double taue, long nobs);
SEXP alphamvstep(const arma::mat& X, const arma::mat& W, const arma::vec& beta, const arma::mat& Zmm,
                 const arma::vec& zb, const arma::vec& y, const arma::mat& U, arma::vec& resid, double& alpha,
                 double taue, double taualph, long nobs);

// Single-site sweeps of the unit effects: multivariate intrinsic CAR (umvstep,
// U centred per effect afterwards) and independent prior (uindmvstep); both
// leave MM = Wsubj U. The sparse forms take Omegat = Omega transposed.
SEXP umvstep(const arma::mat& X, const arma::mat& Omega, const arma::mat& W, const arma::mat& Wsubj,
             const arma::mat& Zmm, const arma::field<arma::mat>& HW, const arma::field<arma::mat>& HWWH,
             const arma::vec& zb, const arma::vec& beta, const arma::vec& y, const arma::vec& omegaplus,
             arma::mat& U, arma::mat& MM, double alpha, double taue, const arma::mat& Tauu, int nunits, int nobs);
SEXP umvstep(const arma::mat& X, const arma::sp_mat& Omegat, const arma::sp_mat& W, const arma::sp_mat& Wsubj,
             const arma::mat& Zmm, const arma::field<arma::mat>& HW, const arma::field<arma::mat>& HWWH,
             const arma::vec& zb, const arma::vec& beta, const arma::vec& y, const arma::vec& omegaplus,
             arma::mat& U, arma::mat& MM, double alpha, double taue, const arma::mat& Tauu, int nunits, int nobs);
SEXP uindmvstep(const arma::mat& X, const arma::mat& W, const arma::mat& Wsubj, const arma::mat& Zmm,
                const arma::field<arma::mat>& HW, const arma::field<arma::mat>& HWWH, const arma::vec& zb,
                const arma::vec& beta, const arma::vec& y, arma::mat& U, arma::mat& MM, double alpha, double taue,
                const arma::mat& Tauu, int nunits, int nobs);
SEXP uindmvstep(const arma::mat& X, const arma::sp_mat& W, const arma::sp_mat& Wsubj, const arma::mat& Zmm,
                const arma::field<arma::mat>& HW, const arma::field<arma::mat>& HWWH, const arma::vec& zb,
                const arma::vec& beta, const arma::vec& y, arma::mat& U, arma::mat& MM, double alpha, double taue,
                const arma::mat& Tauu, int nunits, int nobs);

void tauumvdraw(const arma::mat& S, const arma::mat& V0inv, arma::mat& Tauu, double df);
SEXP taumvlsstep(const arma::mat& B, const arma::vec& resid, const arma::mat& Q, const arma::mat& U,
                 const arma::mat& V0inv, arma::mat& Tauu, arma::rowvec& taub, double& taue, double nu0, double a_b,
                 double a_e, double b_b, double b_e, int nunits, int nsubj, int nobs, int nislands);
SEXP taumvdpstep(const arma::mat& bstar, const arma::vec& resid, const arma::mat& Q, const arma::mat& U,
                 const arma::mat& V0inv, arma::mat& Tauu, arma::rowvec& taub, double& taue, double nu0, double a_b,
                 double a_e, double b_b, double b_e, int nclust, int nunits, int nobs, int nislands);
SEXP taumvstep(const arma::mat& B, const arma::vec& resid, const arma::mat& Q, const arma::mat& U,
               const arma::mat& V0inv, const arma::vec& beta, arma::mat& Tauu, arma::rowvec& taub, double& taue,
               double& taualph, double& taubeta, double alpha, double nu0, double a_b, double a_e, double a_alph,
               double a_beta, double b_b, double b_e, double b_alph, double b_beta, int nunits, int nsubj, int nobs,
               int nfix, int nislands);

// Plug-in DIC at the posterior means, the "U" chain folded back to nunits x nueff.
SEXP dic1mvcomp(const arma::vec& Deviance, const arma::vec& Alpha, const arma::mat& Beta, const arma::mat& B,
                const arma::vec& Taue, const arma::mat& U, const arma::mat& X, const arma::mat& Z,
                const arma::mat& Zmm, const arma::mat& W, const arma::vec& y, arma::Col<int>& subject,
                arma::vec& devres, int nsubj);
SEXP dic1mvcomp(const arma::vec& Deviance, const arma::vec& Alpha, const arma::mat& Beta, const arma::mat& B,
                const arma::vec& Taue, const arma::mat& U, const arma::mat& X, const arma::mat& Z,
                const arma::mat& Zmm, const arma::sp_mat& W, const arma::vec& y, arma::Col<int>& subject,
                arma::vec& devres, int nsubj);

// Subject label sweep (dpsubjectsweep) with the subject's share of the term in
// its offset: c_i = X_i beta + alpha + sum_g Zmm_i.col(g) % (W_i U.col(g)).
SEXP clustermvstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                   const arma::field<arma::mat>& Xs, const arma::field<arma::mat>& Ws,
                   const arma::field<arma::mat>& Zmms, const arma::field<arma::vec>& ys,
                   arma::field<arma::vec>& ytilde, arma::mat& Bprec, const arma::mat& U, const arma::vec& beta,
                   double alpha, double taue, const arma::rowvec& taub, arma::mat& bstar, arma::Col<int>& labels,
                   arma::Col<int>& num, int& nclust, double& conc, int nran);
SEXP clustermvstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                   const arma::field<arma::mat>& Xs, const arma::field<arma::mat>& Ws,
                   const arma::field<arma::uvec>& Wcols, const arma::field<arma::mat>& Zmms,
                   const arma::field<arma::vec>& ys, arma::field<arma::vec>& ytilde, arma::mat& Bprec,
                   const arma::mat& U, const arma::vec& beta, double alpha, double taue, const arma::rowvec& taub,
                   arma::mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double& conc,
                   int nran);

// Prior matrix V0 of Tauu: diagonal 1/uscale, off-diagonal ucorr times the
// roots of the two diagonal entries.
arma::mat mvpriorV0(int nueff, double uscale, int ucorr);
// Row E of the term's chains: U and MM column by column, the diagonal of
// Tauu, the correlations of inv(Tauu) for the pairs i < j.
void storeMVTerm(arma::uword E, const arma::mat& U, const arma::mat& MM, const arma::mat& Tauu,
                 KeptRows<double>& Uchain, KeptRows<double>& MMchain, arma::mat& Tauuchain, arma::mat& Rhochain);

// ---------------------------------------------------------------------------
// Subsystem 5: dependent Dirichlet-process sampler (DDP)
// ---------------------------------------------------------------------------
// Dose designs D_i = I_nran (x) (row i of Dose) and the per-subject blocks,
// with ZD_i = Z_i D_i and ZD_i'ZD_i.
SEXP buildD(arma::field<arma::mat>& Ds, const arma::mat& Dose, int nran);
SEXP CovUnitSplitDDP(const arma::mat& Z, const arma::mat& X, const arma::field<arma::mat>& Ds, const arma::vec& y,
                     arma::field<arma::mat>& Zs, arma::field<arma::mat>& Xs, arma::field<arma::vec>& ys,
                     arma::field<arma::mat>& ZDtZDs, arma::field<arma::mat>& ZDs, arma::Col<int>& subject);
// Block prior precision P of the dose coefficients: 1 for the intercept
// column, then one CAR, multivariate-normal or independent block per
// treatment; atoms cut into per-treatment coefficient blocks.
SEXP buildQ(const arma::mat& Omega, const arma::rowvec& omegaplus, double rho, double tau, arma::mat& Qt, int& n);
SEXP buildP(const arma::field<arma::mat>& Pmvn, const arma::field<arma::rowvec>& tauind, const arma::rowvec& rho,
            const arma::rowvec& taucar, const arma::field<arma::mat>& Omega, const arma::field<arma::rowvec>& omegaplus,
            const arma::Col<int>& trttype, arma::mat& P);
SEXP extractE(const arma::mat& atoms, const arma::Col<int>& trttype, const arma::Col<int>& trtsize,
              arma::field<arma::mat>& F1, arma::field<arma::mat>& F2, arma::field<arma::vec>& F3, int nran);
SEXP logp(const arma::mat& Omega, const arma::rowvec& omegaplus, const arma::field<arma::vec>& F3,
          const arma::mat& Lambda, double tau, double rho, int t, double& out, arma::mat& Q);
SEXP initlogp(const arma::field<arma::mat>& Omega, const arma::field<arma::rowvec>& omegaplus,
              const arma::field<arma::vec>& F3, const arma::mat& Lambda, const arma::rowvec& taucar,
              const arma::rowvec& rho, const arma::Col<int>& trttype, arma::vec& logpcar,
              arma::field<arma::mat>& Qcar);
// Every precision of the atoms' prior, then Lambda, kronP and taue.
SEXP precisionddpstep(arma::field<arma::mat>& Pmvn, arma::field<arma::rowvec>& tauind, arma::mat& Lambda,
                      arma::rowvec& rho, arma::rowvec& taucar, arma::mat& P, arma::mat& kronP, double& taue,
                      const arma::mat& dstar, const arma::field<arma::mat>& Omega,
                      const arma::field<arma::rowvec>& omegaplus, const arma::vec& resid,
                      const arma::Col<int>& trttype, const arma::Col<int>& trtsize, arma::vec& logpcar,
                      arma::field<arma::mat>& Qcar, int nobs);
// Label sweep over the subjects with the atoms as locations (design ZD_i,
// prior precision kronP).
SEXP clusterddpstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& Xs,
                    const arma::field<arma::vec>& ys, arma::field<arma::vec>& ytilde,
                    const arma::field<arma::mat>& Ds, const arma::mat& kronP, const arma::field<arma::mat>& ZDs,
                    const arma::field<arma::mat>& ZDtZDs, const arma::vec& beta, double alpha, double taue,
                    arma::mat& dstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double& conc);
// Atom of every cluster, then each subject's atom, effects b_i and fit.
SEXP dstarstep(const arma::field<arma::vec>& ytilde, const arma::field<arma::mat>& ZDs,
               const arma::field<arma::mat>& ZDtZDs, double taue, const arma::mat& kronP,
               const arma::field<arma::mat>& Ds, const arma::Col<int>& labels, const arma::Col<int>& num,
               arma::mat& dstar, arma::mat& zb, arma::mat& dstarsubj, arma::mat& bmat, int nran);
SEXP zdcomp(const arma::field<arma::mat>& Ds, const arma::mat& atoms, const arma::mat& Z, arma::mat& bmat,
            arma::Col<int>& subject, arma::vec& zb);
SEXP betaddpstep(const arma::mat& X, const arma::mat& XtX, const arma::vec& y, arma::vec& beta, double alpha,
                 double taue, const arma::vec& zb, int nfix);
SEXP alphaddpstep(const arma::mat& X, const arma::vec& beta, const arma::vec& zb, const arma::vec& y,
                  arma::vec& resid, double& alpha, double taue, long nobs);
// ---------------------------------------------------------------------------
// Subsystem 6: several multiple-membership terms (mmmult)
// ---------------------------------------------------------------------------
// Per term k: W_k'W_k, the column sums of squares of W_k and, in Ws(k, s),
// the rows of W_k of subject s (Ws is nterms x nsubj). MtM(g) = M_g'M_g.
SEXP CovUnitWmatsSplit(const arma::field<arma::mat>& wmats, arma::Col<int>& subject, arma::field<arma::mat>& WtW,
                       arma::field<arma::vec>& wsumsq, arma::field<arma::mat>& Ws);
SEXP CovUnitMmatsSplit(const arma::field<arma::mat>& Mmats, arma::field<arma::mat>& MtM);
// The sparse forms of the terms, built once per call: per term its weights
// (with W'W for the independent and grouped terms of typet), per CAR term
// Omega, its prior precision Q = diag(omegaplus) - Omega and omegaplus.
struct mmmultforms {
    std::vector<mmweights> w;
    std::vector<arma::sp_mat> omega, q;
    std::vector<arma::vec> omegaplus;
};
mmmultforms mmmultform(const std::vector<arma::mat>& wmats, const std::vector<arma::mat>& Omega,
                       const std::vector<arma::vec>& omegaplus, const arma::Col<int>& typet);
mmmultforms mmmultform(const arma::field<arma::mat>& wmats, const arma::field<arma::mat>& Omega,
                       const arma::field<arma::rowvec>& omegaplus, const arma::Col<int>& typet);
// Offset of term k, alpha + X beta + zb + the other terms, from the running
// sum otherterms (which leaves out the term updated just before k on entry,
// and term k on exit).
SEXP cu(const arma::vec& zb, const arma::mat& X, const arma::vec& beta, double alpha,
        const arma::field<arma::mat>& wmats, const arma::field<arma::vec>& u, arma::vec& otherterms,
        arma::vec& offset, int k);
// Updates of term k under an independent, grouped or CAR prior; each calls cu
// once, before u(k) changes.
SEXP uistep(const arma::mat& X, const arma::vec& beta, const arma::vec& zb, const arma::vec& y,
            const arma::field<arma::mat>& wmats, const arma::field<arma::mat>& WtW, arma::field<arma::vec>& u,
            double alpha, double taue, double tauu, int k, arma::vec& otherterms);
SEXP uigrpstep(const arma::mat& X, const arma::mat& M, const arma::vec& beta, const arma::vec& zb,
               const arma::vec& y, const arma::vec& eta, const arma::field<arma::mat>& wmats,
               const arma::field<arma::mat>& WtW, arma::field<arma::vec>& u, double alpha, double taue, double tauu,
               int k, arma::vec& otherterms);
SEXP ucarstep(const arma::mat& X, const arma::vec& beta, const arma::vec& zb, const arma::vec& y,
              const arma::field<arma::mat>& wmats, const arma::field<arma::vec>& wsumsq, arma::field<arma::vec>& u,
              const arma::mat& Omega, const arma::rowvec& omegaplus, double alpha, double taue, double tauu, int k,
              arma::vec& otherterms);
SEXP etagrpstep(const arma::mat& M, const arma::mat& MtM, arma::vec& eta, const arma::vec& u, double tauu,
                double taueta);
// Relabelling of the units of a Dirichlet-process term k: each unit is scored
// against the current values of the others (log-scale weights over the rows
// where its weight is nonzero). termresid leaves as y minus the offset of k.
// clusterusweep takes the sparse forms of the terms, built once per call.
void clusterusweep(const arma::vec& y, const arma::vec& zb, const arma::mat& X, const arma::vec& beta, double alpha,
                   double taue, double tauu, const mmmultforms& f, const arma::field<arma::vec>& u,
                   arma::vec& ustar, arma::Col<unsigned int>& labels, arma::Col<int>& num, int& nclust,
                   double& conc, arma::vec& termresid, int k, arma::vec& otherterms);
SEXP clusterustep(const arma::vec& y, const arma::vec& zb, const arma::mat& X, const arma::vec& beta, double alpha,
                  double taue, double tauu, const arma::field<arma::mat>& wmats, const arma::field<arma::vec>& u,
                  arma::vec& ustar, arma::Col<unsigned int>& labels, arma::Col<int>& num, int& nclust, double& conc,
                  arma::vec& termresid, int k, arma::vec& otherterms);
// Cluster values of a Dirichlet-process term given its labels; u(k) is set
// to the value of every unit's cluster.
SEXP ustarstep(const arma::vec& termresid, const arma::mat& W, arma::vec& ustar, arma::field<arma::vec>& u,
               const arma::Col<unsigned int>& labels, double taue, double tauu, double k);
// Least-squares partition of a term's kept unit labels: row j = (j + 1, label
// of unit j in the chosen draw).
SEXP lsqclusteru(const arma::Mat<unsigned int>& Su, arma::Col<unsigned int>& lsqorder,
                 arma::Mat<unsigned int>& part);
// One sweep over all terms in order, each followed by its precision draws.
// umultsweep takes the sparse forms of the terms, built once per call.
void umultsweep(arma::field<arma::vec>& u, arma::field<arma::vec>& ustar, arma::field<arma::Col<int>>& unum,
                arma::field<arma::Col<unsigned int>>& ulabels, arma::rowvec& uconc, arma::Row<int>& unclust,
                arma::field<arma::vec>& eta, arma::rowvec& tauu, arma::rowvec& taueta,
                const arma::field<arma::vec>& wsumsq, const arma::field<arma::mat>& Mmats,
                const arma::field<arma::mat>& MtM, const arma::Col<int>& islandcounts, const arma::Col<int>& typet,
                const arma::mat& X, const arma::vec& y, const arma::vec& beta, const arma::vec& zb, double alpha,
                double taue, arma::vec& otherterms, double ustrength, const mmmultforms& f);
SEXP umultsteps(arma::field<arma::vec>& u, arma::field<arma::vec>& ustar, arma::field<arma::Col<int>>& unum,
                arma::field<arma::Col<unsigned int>>& ulabels, arma::rowvec& uconc, arma::Row<int>& unclust,
                arma::field<arma::vec>& eta, arma::rowvec& tauu, arma::rowvec& taueta,
                const arma::field<arma::mat>& Omega, const arma::field<arma::rowvec>& omegaplus,
                const arma::field<arma::mat>& wmats, const arma::field<arma::mat>& WtW,
                const arma::field<arma::vec>& wsumsq, const arma::field<arma::mat>& Mmats,
                const arma::field<arma::mat>& MtM, const arma::Col<int>& islandcounts, const arma::Col<int>& typet,
                const arma::mat& X, const arma::vec& y, const arma::vec& beta, const arma::vec& zb, double alpha,
                double taue, arma::vec& otherterms, double ustrength);
// Subject label sweep with every term's fit Ws(k, i) u_k in the offset.
SEXP clusterbstep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                  const arma::field<arma::mat>& Xs, const arma::field<arma::mat>& Ws,
                  const arma::field<arma::vec>& ys, arma::field<arma::vec>& ytilde, const arma::field<arma::vec>& u,
                  arma::mat& Bprec, const arma::vec& beta, double alpha, double taue, const arma::rowvec& taub,
                  arma::mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double& conc,
                  int nran);
// Fixed effects and intercept with every term's fit in the offset, and the
// Gamma(1, 1) updates of taub (from the cluster locations) and taue.
SEXP betalsmultstep(const arma::mat& X, const arma::mat& XtX, const arma::field<arma::mat>& wmats,
                    const arma::field<arma::vec>& u, const arma::vec& y, arma::vec& beta, double alpha, double taue,
                    const arma::vec& zb, int nfix);
SEXP alphalsmultstep(const arma::mat& X, const arma::field<arma::mat>& wmats, const arma::field<arma::vec>& u,
                     const arma::vec& beta, const arma::vec& zb, const arma::vec& y, arma::vec& resid, double& alpha,
                     double taue, long nobs);
// The forms of clusterbstep, betalsmultstep and alphalsmultstep over the
// sparse forms of the terms (clusterbsweep: Ws is read only when f is null).
void clusterbsweep(const arma::field<arma::mat>& Zs, const arma::field<arma::mat>& ZtZs,
                   const arma::field<arma::mat>& Xs, const arma::field<arma::mat>& Ws,
                   const arma::field<arma::vec>& ys, arma::field<arma::vec>& ytilde, const arma::field<arma::vec>& u,
                   arma::mat& Bprec, const arma::vec& beta, double alpha, double taue, const arma::rowvec& taub,
                   arma::mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double& conc,
                   int nran, const mmmultforms* f);
void betalsmultsweep(const arma::mat& X, const arma::mat& XtX, const mmmultforms& f,
                     const arma::field<arma::vec>& u, const arma::vec& y, arma::vec& beta, double alpha, double taue,
                     const arma::vec& zb, int nfix);
void alphalsmultsweep(const arma::mat& X, const mmmultforms& f, const arma::field<arma::vec>& u,
                      const arma::vec& beta, const arma::vec& zb, const arma::vec& y, arma::vec& resid,
                      double& alpha, double taue, long nobs);
SEXP taumultstep(const arma::mat& bstar, const arma::vec& resid, arma::rowvec& taub, double& taue, int nclust,
                 int nobs);

// ---------------------------------------------------------------------------
// Entry points, registered with R by init.cpp with these argument counts
// ---------------------------------------------------------------------------
// Declared here so that each definition is checked against the count R
// is given.
RcppExport SEXP lgm(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP DPre(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmC(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmCchol(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmI(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmIgroup(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmCplusDP(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmIplusDP(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmIgroupDP(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmCmiar(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP);
RcppExport SEXP mmCmvplusDP(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP mmmult(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                       SEXP);
RcppExport SEXP DDP(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

#endif
