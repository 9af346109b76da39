// Steps of the vector-valued multiple-membership term: each unit carries
// nueff effects (row s of U), and observation i adds
// sum_s W(i,s) Zmm.row(i) u_s. Shared by mmCmiar and mmCmvplusDP.
//
// Every step exists in two forms. The dense form takes W and the per-subject
// and per-unit blocks as full matrices. The sparse form, which the samplers
// run, takes W as an arma::sp_mat, each unit's cache HW(s) only on the rows
// where column s of W is non-zero (in the order of the column's row
// indices), and each subject's weight block only on the subject's non-zero
// columns (Wcols(i) lists them). The left-out rows and columns are exact
// zeros, so both forms draw the same values, up to the last bits of
// rounding; the sparse form costs time and memory in the non-zero weights
// rather than in nobs x nunits.
#include "parvolinth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::sp_mat;
using arma::uvec;
using arma::uword;
using arma::vec;

// The overload is picked by the type of W, which lets the templates below be written once for both
// forms.
static void mulcol(const mat& W, const mat& U, uword g, vec& out) { out = W * U.col(g); }
// The last two flags make ug a fixed-size alias of U's own memory, without a copy. It is read only
// here, and stays valid because U is not resized during the call.
static void mulcol(const sp_mat& W, const mat& U, uword g, vec& out) {
    // Column g of U read in place (Armadillo's sparse-times-dense product
    // transposes W on every call).
    const vec ug(const_cast<double*>(U.colptr(g)), U.n_rows, false, true);
    mmprod(W, ug, out);
}

// acc += sign * sum_g Zmm.col(g) % (W U.col(g)), column by column.
template <typename WT>
static void mvtermadd(vec& acc, const WT& W, const mat& Zmm, const mat& U, double sign) {
    // One buffer serves all the effects. The term is built as one weighted sum of U per effect,
    // scaled row by row by the matching column of Zmm.
    vec wu;
    for (uword g = 0; g < U.n_cols; ++g) {
        // Zmm may have more columns than U, and the surplus is ignored. Fewer is an error, tested
        // here because colptr below is read through a raw pointer.
        if (g >= Zmm.n_cols) throw std::out_of_range("Mat::col(): index out of bounds");
        mulcol(W, U, g, wu);
        // The loops below run over raw pointers with no bounds checks, so both lengths must be
        // proved equal to that of the product first.
        if (Zmm.n_rows != wu.n_elem)
            arma::arma_stop_logic_error(
                arma::arma_incompat_size_string(Zmm.n_rows, 1, wu.n_elem, 1, "element-wise multiplication"));
        if (acc.n_elem != wu.n_elem)
            arma::arma_stop_logic_error(arma::arma_incompat_size_string(acc.n_elem, 1, wu.n_elem, 1, "addition"));
        const double* z = Zmm.colptr(g);
        const double* w = wu.memptr();
        double* a = acc.memptr();
        const uword n = acc.n_elem;
        // Only whether sign is above zero matters, not its size: the callers here pass 1.0 to add
        // the term and -1.0 to take it away.
        if (sign > 0)
            for (uword i = 0; i < n; ++i) a[i] += z[i] * w[i];
        else
            for (uword i = 0; i < n; ++i) a[i] -= z[i] * w[i];
    }
}

// These two give other sources access to the file-local template, one for each storage form of W.
void mvtermfit(vec& acc, const mat& W, const mat& Zmm, const mat& U, double sign) { mvtermadd(acc, W, Zmm, U, sign); }
void mvtermfit(vec& acc, const sp_mat& W, const mat& Zmm, const mat& U, double sign) {
    mvtermadd(acc, W, Zmm, U, sign);
}

// ---------------------------------------------------------------------------
// Argument checks of the two samplers
// ---------------------------------------------------------------------------
int checkMVTerm(const Rcpp::NumericMatrix& Zmm, const Rcpp::NumericMatrix& W, const Rcpp::NumericMatrix& Wsubj,
                const Rcpp::NumericMatrix& Omega, const Rcpp::NumericVector& omegaplus,
                const Rcpp::IntegerVector& islands, R_xlen_t nobs, bool car, bool unitsFromOmega, int& nunits) {
    checkRows(Zmm, nobs, "Zmm", "X");
    if (Zmm.ncol() < 1) throw std::invalid_argument("Zmm has no columns: at least one unit effect is needed");
    checkFinite(Zmm, "Zmm");
    // Stays 0 under the independent prior; only checkCarTerm supplies a count.
    int nislands = 0;
    if (unitsFromOmega) {
        // In this branch the columns of Omega define the number of units and the weight matrices
        // must match them; in the other branch W defines it.
        if (Omega.ncol() < 1) throw std::invalid_argument("Omega has no columns: at least one unit is needed");
        if (car) {
            nislands = checkCarTerm(W, Wsubj, Omega, omegaplus, islands, nobs);
        } else {
            // Only the column count of Omega is read.
            checkRows(W, nobs, "W", "X");
            checkCols(W, Omega.ncol(), "W", "the number of units (columns of Omega)");
            checkCols(Wsubj, Omega.ncol(), "Wsubj", "the number of units (columns of Omega)");
            checkFinite(W, "W");
            checkFinite(Wsubj, "Wsubj");
        }
        // Written after the tests, so an exception thrown above leaves the caller's nunits as it
        // was.
        nunits = Omega.ncol();
    } else {
        if (car) {
            checkRows(W, nobs, "W", "X");
            if (W.ncol() < 1) throw std::invalid_argument("W has no columns: at least one unit is needed");
            // W sets the unit count here, so Omega is matched to W before the two go on to the
            // shared checks.
            checkCols(Omega, W.ncol(), "Omega", "the number of units (columns of W)");
            nislands = checkCarTerm(W, Wsubj, Omega, omegaplus, islands, nobs);
        } else {
            checkIndTerm(W, Wsubj, nobs);
        }
        nunits = W.ncol();
    }
    return nislands;
}

void checkMVPrior(double uscale, int ucorr, int nueff) {
    // A non-finite uscale is left to the inversion of the prior matrix.
    if (uscale <= 0) {
        char buf[32];
        // The %g form keeps the message short: -0.5 prints as -0.5, where std::to_string would
        // give -0.500000.
        std::snprintf(buf, sizeof buf, "%g", uscale);
        throw std::invalid_argument(std::string("uscale must be positive, not ") + buf);
    }
    // With equal diagonals d and correlation rho, the prior matrix has eigenvalues d(1 - rho) and
    // d(1 + (q - 1) rho) for q effects. With rho = 1 the first is zero from two effects on; with
    // rho = -1 the second is zero only at q = 2. A single effect has no correlation, so any ucorr
    // passes.
    if ((ucorr == 1 && nueff >= 2) || (ucorr == -1 && nueff == 2))
        throw std::invalid_argument("ucorr must not be " + std::to_string(ucorr) + " with " + std::to_string(nueff) +
                                    " unit effects: the prior matrix of Tauu would be singular");
}

// ---------------------------------------------------------------------------
// Data preparation
// ---------------------------------------------------------------------------

// Rows start .. start + n_i - 1 of every subject, after the range tests of the
// split; the ids have been counted first.
static void subjectRanges(const arma::uvec& n, uword rowsZ, uword rowsX, uword rowsW, uword rowsZmm, uword leny,
                          int i, uword start, uword& last) {
    // The range is inclusive: start 4 with 3 rows gives last 6. For a count of zero at start 0 the
    // unsigned subtraction wraps round, which is why the next test looks at n[i] before it trusts
    // last.
    last = start + n[i] - 1;
    if (n[i] == 0 || last >= rowsZ || last >= rowsX || last >= rowsW || last >= rowsZmm)
        throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
    // Tested apart from the matrices so that the message names a column vector, as Armadillo's own
    // would.
    if (last >= leny) throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
}

SEXP CovUnitSplitMV(const mat& Z, const mat& X, const mat& W, const mat& Zmm, const vec& y, field<mat>& Zs,
                    field<mat>& ZtZs, field<mat>& Xs, field<mat>& Ws, field<mat>& Zmms, field<vec>& ys,
                    arma::Col<int>& subject) {
    // The size of Zs sets the number of subjects; the other fields must already have at least that
    // many elements, since nothing here resizes them.
    const int nsubj = (int)Zs.n_elem;
    // Only the counts are used to cut the data, so each subject's rows must be contiguous and in
    // subject order. Counts of 2 and 3 give rows 0-1 and 2-4.
    const arma::uvec n = subjectCounts(subject, nsubj);
    uword start = 0, last = 0;
    for (int i = 0; i < nsubj; ++i) {
        subjectRanges(n, Z.n_rows, X.n_rows, W.n_rows, Zmm.n_rows, y.n_elem, i, start, last);
        Zs(i) = Z.rows(start, last);
        // The cross product depends on the data alone, so it is formed once here and handed to
        // every later draw of the subject's effects.
        ZtZs(i) = Zs(i).t() * Zs(i);
        Xs(i) = X.rows(start, last);
        Ws(i) = W.rows(start, last);
        Zmms(i) = Zmm.rows(start, last);
        ys(i) = y.rows(start, last);
        start = last + 1;
    }
    return R_NilValue;
}

// Wt is the transpose of W: its column r holds the weights of observation r. Compressed columns
// can then be walked one observation at a time, which W itself would not allow cheaply.
SEXP CovUnitSplitMV(const mat& Z, const mat& X, const sp_mat& Wt, const mat& Zmm, const vec& y, field<mat>& Zs,
                    field<mat>& ZtZs, field<mat>& Xs, field<mat>& Ws, field<uvec>& Wcols, field<mat>& Zmms,
                    field<vec>& ys, arma::Col<int>& subject) {
    const int nsubj = (int)Zs.n_elem;
    const arma::uvec n = subjectCounts(subject, nsubj);
    const uword nunits = Wt.n_rows;
    // Position of a unit in the subject's column list; nunits = not listed.
    std::vector<uword> pos(nunits, nunits);
    std::vector<uword> cols;
    uword start = 0, last = 0;
    for (int i = 0; i < nsubj; ++i) {
        subjectRanges(n, Z.n_rows, X.n_rows, Wt.n_cols, Zmm.n_rows, y.n_elem, i, start, last);
        Zs(i) = Z.rows(start, last);
        ZtZs(i) = Zs(i).t() * Zs(i);
        Xs(i) = X.rows(start, last);
        Zmms(i) = Zmm.rows(start, last);
        ys(i) = y.rows(start, last);
        // Units with a non-zero weight in any of the subject's rows, in unit order.
        cols.clear();
        // First pass: collect each unit once. Any pos other than nunits means already listed, so
        // the 0 set here is only a mark; the real position is known after the sort.
        for (uword r = start; r <= last; ++r)
            for (uword k = Wt.col_ptrs[r]; k < Wt.col_ptrs[r + 1]; ++k) {
                const uword s = Wt.row_indices[k];
                if (pos[s] == nunits) {
                    pos[s] = 0;
                    cols.push_back(s);
                }
            }
        // Units were met in row order, so they are sorted before positions are given. Rows with
        // units {5, 2} and {2, 7} collect 5, 2, 7, which becomes 2, 5, 7 at positions 0, 1, 2.
        std::sort(cols.begin(), cols.end());
        for (uword c = 0; c < cols.size(); ++c) pos[cols[c]] = c;
        Wcols(i) = arma::conv_to<uvec>::from(cols);
        // Zero fill is needed because a listed unit may carry no weight in some of the subject's
        // rows, and the second pass writes only the stored weights.
        mat Wi((uword)n[i], (uword)cols.size(), arma::fill::zeros);
        for (uword r = start; r <= last; ++r)
            for (uword k = Wt.col_ptrs[r]; k < Wt.col_ptrs[r + 1]; ++k)
                Wi(r - start, pos[Wt.row_indices[k]]) = Wt.values[k];
        Ws(i) = Wi;
        // Clears only the entries this subject touched, so the cost does not grow with nunits. A
        // mark left behind would make the next subject treat the unit as listed and leave it out
        // of cols.
        for (uword c = 0; c < cols.size(); ++c) pos[cols[c]] = nunits;
        start = last + 1;
    }
    return R_NilValue;
}

// Row i of HW(s) is W(i,s) times row i of Zmm, the design of unit s's own effects. Its cross
// product is the data part of that unit's precision, before the factor taue.
SEXP prodHW(const mat& W, const mat& Zmm, field<mat>& HW, field<mat>& HWWH) {
    for (uword s = 0; s < W.n_cols; ++s) {
        mat H(Zmm.n_rows, Zmm.n_cols, arma::fill::zeros);
        for (uword g = 0; g < Zmm.n_cols; ++g) H.col(g) = Zmm.col(g) % W.col(s);
        HW(s) = H;
        HWWH(s) = H.t() * H;
    }
    return R_NilValue;
}

SEXP prodHW(const sp_mat& W, const mat& Zmm, field<mat>& HW, field<mat>& HWWH) {
    if (Zmm.n_rows != W.n_rows)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(Zmm.n_rows, 1, W.n_rows, 1, "element-wise multiplication"));
    const uword q = Zmm.n_cols;
    for (uword s = 0; s < W.n_cols; ++s) {
        // The stored entries k0 to k1 - 1 are the non-zero rows of column s. A unit without
        // weights has k0 equal to k1 and gets a cache with no rows.
        const uword k0 = W.col_ptrs[s], k1 = W.col_ptrs[s + 1];
        mat H(k1 - k0, q);
        for (uword g = 0; g < q; ++g)
            for (uword k = k0; k < k1; ++k) H(k - k0, g) = Zmm(W.row_indices[k], g) * W.values[k];
        // The cross product must come before the move below, which gives up the contents of H. The
        // dropped rows are zero, so it equals the dense one.
        HWWH(s) = H.t() * H;
        HW(s) = std::move(H);
    }
    return R_NilValue;
}

// Dense unit caches to the compact form, on the non-zero rows of every column
// of W.
static void compactCaches(const sp_mat& W, const field<mat>& HW, field<mat>& HWc) {
    HWc.set_size(W.n_cols, 1);
    for (uword s = 0; s < W.n_cols; ++s) {
        const mat& H = HW(s);
        // Full-height caches are expected: a cache already in compact form has fewer rows and
        // would be indexed by the wrong observations.
        if (H.n_rows != W.n_rows)
            arma::arma_stop_logic_error(
                arma::arma_incompat_size_string(H.n_cols, H.n_rows, W.n_rows, 1, "matrix multiplication"));
        const uword k0 = W.col_ptrs[s], k1 = W.col_ptrs[s + 1];
        // The rows are taken in the order of W's row indices because usweep pairs row k - k0 of
        // the cache with stored entry k. HWWH needs no such step: it has one row and column per
        // effect, whatever the number of observations.
        uvec idx(k1 - k0);
        for (uword k = k0; k < k1; ++k) idx(k - k0) = W.row_indices[k];
        HWc(s) = H.rows(idx);
    }
}

// ---------------------------------------------------------------------------
// Subject, fixed-effect and intercept steps
// ---------------------------------------------------------------------------

// Offset of subject i: X_i beta + alpha + its share of the term. Wi holds the
// subject's weights on the units whose rows of U are listed in cols (all
// units when cols is null). Small blocks: plain loops rather than BLAS calls.
static void subjectOffset(const mat& Xi, const mat& Wi, const mat& Zmmi, const mat& U, const uvec* cols,
                          const vec& beta, double alpha, vec& o) {
    const uword n = Xi.n_rows, nf = Xi.n_cols, nc = Wi.n_cols, q = U.n_cols;
    if (nf != beta.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(n, nf, beta.n_elem, 1, "matrix multiplication"));
    // Without a list, column c of the block is unit c and there must be one column per row of U.
    // With a list, the column count must match the list instead.
    if (nc != (cols ? cols->n_elem : U.n_rows))
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(Wi.n_rows, nc, U.n_rows, 1, "matrix multiplication"));
    if (q > Zmmi.n_cols) throw std::out_of_range("Mat::col(): index out of bounds");
    if (Zmmi.n_rows != Wi.n_rows || Wi.n_rows != n)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(Zmmi.n_rows, 1, Wi.n_rows, 1, "element-wise multiplication"));
    o.set_size(n);
    for (uword r = 0; r < n; ++r) {
        double t = 0.0;
        for (uword j = 0; j < nf; ++j) t += Xi.at(r, j) * beta[j];
        o[r] = t + alpha;
    }
    // (W_i U.col(g)) row by row, summed over the columns in order; the block
    // is read column by column and its zeros (most of it) are skipped.
    std::vector<double> t(n);
    for (uword g = 0; g < q; ++g) {
        const double* ug = U.colptr(g);
        // t collects the weighted sum for one effect, so it has to be cleared before the next
        // effect starts.
        std::fill(t.begin(), t.end(), 0.0);
        for (uword c = 0; c < nc; ++c) {
            // cols turns a block column into a row of U: with the list 2, 5, 7, column 1 reads
            // unit 5.
            const double uc = ug[cols ? (*cols)[c] : c];
            const double* wc = Wi.colptr(c);
            for (uword r = 0; r < n; ++r)
                if (wc[r] != 0.0) t[r] += wc[r] * uc;
        }
        const double* zg = Zmmi.colptr(g);
        for (uword r = 0; r < n; ++r) o[r] += zg[r] * t[r];
    }
}

static void bmvsweep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
                     const field<uvec>* Wcols, const field<mat>& Zmms, const field<vec>& ys, const vec& beta,
                     const mat& U, double alpha, double taue, const rowvec& taub, vec& zb, mat& B, int nran) {
    // The subject effects have a diagonal prior precision, the same for every subject, so it is
    // set up once before the loop.
    mat P0 = arma::eye(nran, nran);
    for (int j = 0; j < nran; ++j) P0(j, j) = taub(j);
    vec o, b;
    // Runs along zb in step with the split, so the subjects must come in the same order as their
    // rows in the data.
    uword start = 0;
    for (uword i = 0; i < Zs.n_elem; ++i) {
        const mat& Zi = Zs(i);
        subjectOffset(Xs(i), Ws(i), Zmms(i), U, Wcols ? &(*Wcols)(i) : nullptr, beta, alpha, o);
        // o holds every part of the mean except the subject's own Z_i b, so the draw of b sees
        // only what the other terms leave unexplained.
        rmvnchol(Zi, ZtZs(i), P0, ys(i), o, b, nran, taue);
        B.row(i) = b.t();
        const uword ni = Zi.n_rows;
        // With no rows, start + ni - 1 would end before start, or wrap round at start 0, so the
        // write is skipped; B still receives the drawn row.
        if (ni > 0) {
            if (start + ni > zb.n_elem)
                throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
            // Keeps zb equal to the subject part of the fit at the new draws. The fixed-effect,
            // intercept and unit steps take zb as given and do not recompute it from B.
            zb.rows(start, start + ni - 1) = Zi * b;
        }
        start += ni;
    }
}

SEXP bmvstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
             const field<mat>& Zmms, const field<vec>& ys, const vec& beta, const mat& U, double alpha, double taue,
             const rowvec& taub, vec& zb, mat& B, int nsubj, int nran) {
    (void)nsubj;  // the subjects are the elements of Zs
    // The null list says that the weight blocks have a column for every unit, as the dense split
    // makes them.
    bmvsweep(Zs, ZtZs, Xs, Ws, nullptr, Zmms, ys, beta, U, alpha, taue, taub, zb, B, nran);
    return R_NilValue;
}

SEXP bmvstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
             const field<uvec>& Wcols, const field<mat>& Zmms, const field<vec>& ys, const vec& beta, const mat& U,
             double alpha, double taue, const rowvec& taub, vec& zb, mat& B, int nsubj, int nran) {
    (void)nsubj;
    // Wcols must come from the same split as Ws: each list names the units behind the columns of
    // that subject's block.
    bmvsweep(Zs, ZtZs, Xs, Ws, &Wcols, Zmms, ys, beta, U, alpha, taue, taub, zb, B, nran);
    return R_NilValue;
}

template <typename WT>
static void betamv(const mat& X, const mat& XtX, const WT& W, const mat& Zmm, const vec& y, vec& beta, const mat& U,
                   double alpha, double taue, const vec& zb, int nfix, const double* taubeta) {
    // Everything in the mean but X beta: the subject part, the intercept and, after the next line,
    // the unit term.
    vec offset = zb + alpha;
    mvtermadd(offset, W, Zmm, U, 1.0);
    try {
        // A null taubeta selects the flat prior, so the draw rests on X'X alone. Otherwise the
        // prior precision is taubeta on the diagonal, the same for all coefficients.
        if (taubeta) {
            const mat P0 = *taubeta * arma::eye(nfix, nfix);
            rmvnchol(X, XtX, P0, y, offset, beta, nfix, taue);
        } else {
            rmvnlschol(X, XtX, y, offset, beta, nfix, taue);
        }
    } catch (const std::runtime_error& e) {
        // Only run-time errors, such as a failed factorisation, go to betafail together with X.
        // Size mismatches are raised as logic errors and pass through unchanged.
        betafail(X, e);
    }
}

SEXP betamvlsstep(const mat& X, const mat& XtX, const mat& W, const mat& Zmm, const vec& y, vec& beta, const mat& U,
                  double alpha, double taue, const vec& zb, int nfix) {
    betamv(X, XtX, W, Zmm, y, beta, U, alpha, taue, zb, nfix, nullptr);
    return R_NilValue;
}

SEXP betamvlsstep(const mat& X, const mat& XtX, const sp_mat& W, const mat& Zmm, const vec& y, vec& beta,
                  const mat& U, double alpha, double taue, const vec& zb, int nfix) {
    betamv(X, XtX, W, Zmm, y, beta, U, alpha, taue, zb, nfix, nullptr);
    return R_NilValue;
}

SEXP betamvstep(const mat& X, const mat& XtX, const mat& W, const mat& Zmm, const vec& y, vec& beta, const mat& U,
                double alpha, double taue, double taubeta, const vec& zb, int nfix) {
    // The address of the local argument is enough, since betamv reads it only during the call.
    betamv(X, XtX, W, Zmm, y, beta, U, alpha, taue, zb, nfix, &taubeta);
    return R_NilValue;
}

template <typename WT>
static void alphamv(const mat& X, const WT& W, const vec& beta, const mat& Zmm, const vec& zb, const vec& y,
                    const mat& U, vec& resid, double& alpha, double taue, double taualph, long nobs) {
    // The intercept is left out of the fit, so that the residuals below hold alpha plus noise.
    vec fit = X * beta + zb;
    mvtermadd(fit, W, Zmm, U, 1.0);
    resid = y - fit;
    const double s = arma::accu(resid);
    // The conditional variance: the precision adds taue for each observation to the prior's
    // taualph. With nobs 4, taue 1, taualph 0 and residuals summing to 8, v is 0.25, so the mean
    // is 2, the average residual, and the standard deviation 0.5.
    const double v = 1.0 / ((double)nobs * taue + taualph);
    alpha = rnorm1(s * taue * v, std::sqrt(v));
    // On return resid is y minus the whole fit at the new alpha. It holds only until beta, zb or U
    // changes, so the step that draws taue from it must come before any of these.
    resid -= alpha;
}

SEXP alphamvlsstep(const mat& X, const mat& W, const vec& beta, const mat& Zmm, const vec& zb, const vec& y,
                   const mat& U, vec& resid, double& alpha, double taue, long nobs) {
    // A prior precision of 0 is the flat prior on alpha. The variance then rests on nobs * taue
    // alone, so nobs must be above zero.
    alphamv(X, W, beta, Zmm, zb, y, U, resid, alpha, taue, 0.0, nobs);
    return R_NilValue;
}

SEXP alphamvlsstep(const mat& X, const sp_mat& W, const vec& beta, const mat& Zmm, const vec& zb, const vec& y,
                   const mat& U, vec& resid, double& alpha, double taue, long nobs) {
    alphamv(X, W, beta, Zmm, zb, y, U, resid, alpha, taue, 0.0, nobs);
    return R_NilValue;
}

SEXP alphamvstep(const mat& X, const mat& W, const vec& beta, const mat& Zmm, const vec& zb, const vec& y,
                 const mat& U, vec& resid, double& alpha, double taue, double taualph, long nobs) {
    alphamv(X, W, beta, Zmm, zb, y, U, resid, alpha, taue, taualph, nobs);
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Unit-effect sweeps
// ---------------------------------------------------------------------------

// Single-site sweep over the units with W sparse and HW(s) on the non-zero
// rows of column s. Omegat (column s = row s of Omega) is null under the
// independent prior. The fit is kept current by taking one unit out and
// putting it back on its own rows only.
static void usweep(const mat& X, const sp_mat* Omegat, const sp_mat& W, const sp_mat& Wsubj, const mat& Zmm,
                   const field<mat>& HW, const field<mat>& HWWH, const vec& zb, const vec& beta, const vec& y,
                   const vec* omegaplus, mat& U, mat& MM, double alpha, double taue, const mat& Tauu, int nunits) {
    const uword q = U.n_cols;
    if (Zmm.n_cols < q) throw std::out_of_range("Mat::col(): index out of bounds");
    if (Zmm.n_rows != W.n_rows)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(Zmm.n_rows, 1, W.n_rows, 1, "element-wise multiplication"));
    // Built once with all units in place. The loop then corrects it only where a unit has weight,
    // instead of recomputing W U for each unit.
    vec fit = X * beta + alpha + zb;
    mvtermadd(fit, W, Zmm, U, 1.0);
    if (y.n_elem != fit.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(y.n_rows, 1, fit.n_rows, 1, "subtraction"));
    if (Tauu.n_rows != q || Tauu.n_cols != q)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(1, q, Tauu.n_rows, Tauu.n_cols, "matrix multiplication"));
    // The negative case is tested before the cast, which would turn it into a huge count. nunits
    // may be below the rows of U, in which case the later rows are not redrawn.
    if (nunits < 0 || (uword)nunits > U.n_rows || (uword)nunits > W.n_cols)
        throw std::out_of_range("Mat::row(): index out of bounds");
    if (omegaplus && (uword)nunits > omegaplus->n_elem) throw std::out_of_range("Mat::operator(): index out of bounds");
    if (Omegat && ((uword)nunits > Omegat->n_cols || Omegat->n_rows != U.n_rows))
        throw std::out_of_range("Mat::col(): index out of bounds");
    vec us(q), m(q), r, nb(q);
    mat P;
    const double* Z = Zmm.memptr();
    const uword nz = Zmm.n_rows;
    for (uword s = 0; s < (uword)nunits; ++s) {
        const uword k0 = W.col_ptrs[s], k1 = W.col_ptrs[s + 1];
        const mat& H = HW(s);
        // Guards the pairing of cache rows with stored weights: a full-height cache, or one made
        // from another W, is refused here.
        if (H.n_rows != k1 - k0 || H.n_cols != q)
            arma::arma_stop_logic_error(
                arma::arma_incompat_size_string(H.n_cols, H.n_rows, k1 - k0, 1, "matrix multiplication"));
        for (uword g = 0; g < q; ++g) us(g) = U(s, g);
        // Take unit s out of the fit on its own rows; r = y - fit there.
        r.set_size(k1 - k0);
        // After this loop fit lacks unit s on its rows, so r is what the unit has to explain. Rows
        // where the unit has no weight never held any of it and stay untouched.
        for (uword k = k0; k < k1; ++k) {
            const uword i = W.row_indices[k];
            double t = 0.0;
            for (uword g = 0; g < q; ++g) t += Z[i + g * nz] * us(g);
            fit(i) -= W.values[k] * t;
            r(k - k0) = y(i) - fit(i);
        }
        // m and P are the linear term and the precision of the normal for u_s. For a unit without
        // weights r is empty and both data parts are zero, so the draw comes from the prior alone.
        m = taue * (H.t() * r);
        P = taue * HWWH(s);
        if (Omegat) {
            // Neighbour sum over j != s of Omega(s, j) u_j at the current U.
            nb.zeros();
            // Column s of the transposed matrix is row s of Omega, so only the stored neighbours
            // are visited.
            for (uword k = Omegat->col_ptrs[s]; k < Omegat->col_ptrs[s + 1]; ++k) {
                const uword j = Omegat->row_indices[k];
                // A stored diagonal entry must not enter the neighbour sum, as the unit's own
                // weight comes in through omegaplus.
                if (j == s) continue;
                const double w = Omegat->values[k];
                for (uword g = 0; g < q; ++g) nb(g) += w * U(j, g);
            }
            // With the next line this centres the prior at the neighbour sum divided by
            // omegaplus(s). Two neighbours of weight 1 with effects 1 and 3, and omegaplus 2, give
            // 4 / 2 = 2.
            m += (nb.t() * Tauu).t();
            P += (*omegaplus)(s) * Tauu;
        } else {
            // Independent units: prior mean zero, so m takes nothing from the prior.
            P += Tauu;
        }
        rmvnbasic(P, m, us);
        // U is updated at once, because later units in the same sweep must see this draw in their
        // neighbour sums.
        for (uword g = 0; g < q; ++g) U(s, g) = us(g);
        // Puts the unit back with its new effects on the same rows, which makes fit complete again
        // before the next unit is taken out.
        for (uword k = k0; k < k1; ++k) {
            const uword i = W.row_indices[k];
            double t = 0.0;
            for (uword g = 0; g < q; ++g) t += Z[i + g * nz] * us(g);
            fit(i) += W.values[k] * t;
        }
    }
    // One mean per effect over all units, whatever the islands.
    if (Omegat) U.each_row() -= arma::mean(U, 0);
    // fit is not adjusted for the centring above because it is local and no longer needed; the
    // other steps rebuild the term from U.
    if (MM.n_rows != Wsubj.n_rows)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(MM.n_rows, 1, Wsubj.n_rows, 1, "copy into submatrix"));
    if (MM.n_cols < q) throw std::out_of_range("Mat::col(): index out of bounds");
    vec mg;
    for (uword g = 0; g < q; ++g) {
        // Formed after the centring, so MM agrees with the U that the caller gets back.
        mulcol(Wsubj, U, g, mg);
        MM.col(g) = mg;
    }
}

// Omegat is the transpose of Omega, and HW must be in compact form. The dense overload below makes
// both conversions itself.
SEXP umvstep(const mat& X, const sp_mat& Omegat, const sp_mat& W, const sp_mat& Wsubj, const mat& Zmm,
             const field<mat>& HW, const field<mat>& HWWH, const vec& zb, const vec& beta, const vec& y,
             const vec& omegaplus, mat& U, mat& MM, double alpha, double taue, const mat& Tauu, int nunits,
             int nobs) {
    (void)nobs;
    usweep(X, &Omegat, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, &omegaplus, U, MM, alpha, taue, Tauu, nunits);
    return R_NilValue;
}

SEXP uindmvstep(const mat& X, const sp_mat& W, const sp_mat& Wsubj, const mat& Zmm, const field<mat>& HW,
                const field<mat>& HWWH, const vec& zb, const vec& beta, const vec& y, mat& U, mat& MM, double alpha,
                double taue, const mat& Tauu, int nunits, int nobs) {
    (void)nobs;
    // The null pointers select the independent prior: each unit adds Tauu to its precision, there
    // is no neighbour sum, and U is not centred.
    usweep(X, nullptr, W, Wsubj, Zmm, HW, HWWH, zb, beta, y, nullptr, U, MM, alpha, taue, Tauu, nunits);
    return R_NilValue;
}

SEXP umvstep(const mat& X, const mat& Omega, const mat& W, const mat& Wsubj, const mat& Zmm, const field<mat>& HW,
             const field<mat>& HWWH, const vec& zb, const vec& beta, const vec& y, const vec& omegaplus, mat& U,
             mat& MM, double alpha, double taue, const mat& Tauu, int nunits, int nobs) {
    // The dense form converts its inputs on every call and then runs the same sweep, so there is
    // only one version of the algorithm to keep right.
    const sp_mat Wsp(W), Wsubjsp(Wsubj);
    const sp_mat Omegat = sp_mat(Omega).t();
    field<mat> HWc;
    compactCaches(Wsp, HW, HWc);
    return umvstep(X, Omegat, Wsp, Wsubjsp, Zmm, HWc, HWWH, zb, beta, y, omegaplus, U, MM, alpha, taue, Tauu, nunits,
                   nobs);
}

SEXP uindmvstep(const mat& X, const mat& W, const mat& Wsubj, const mat& Zmm, const field<mat>& HW,
                const field<mat>& HWWH, const vec& zb, const vec& beta, const vec& y, mat& U, mat& MM, double alpha,
                double taue, const mat& Tauu, int nunits, int nobs) {
    const sp_mat Wsp(W), Wsubjsp(Wsubj);
    field<mat> HWc;
    // The caches must be cut with the same Wsp that is passed on, since its stored entries decide
    // which rows are kept.
    compactCaches(Wsp, HW, HWc);
    return uindmvstep(X, Wsp, Wsubjsp, Zmm, HWc, HWWH, zb, beta, y, U, MM, alpha, taue, Tauu, nunits, nobs);
}

// ---------------------------------------------------------------------------
// Precision steps
// ---------------------------------------------------------------------------

void tauumvdraw(const mat& S, const mat& V0inv, mat& Tauu, double df) {
    // The argument is inverted before it is added to S. For one effect with V0inv 0.5 and S 3, A
    // is 2 and the Wishart scale is 1 / (3 + 2) = 0.2.
    const mat A = invstrict(V0inv);
    if (S.n_rows != A.n_rows || S.n_cols != A.n_cols)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(S.n_rows, S.n_cols, A.n_rows, A.n_cols, "addition"));
    const mat scale = invstrict(S + A);
    wishrnd(Tauu, scale, df);
}

static mat quadform(const mat& U, const mat& Q) {
    if (Q.n_cols != U.n_rows || Q.n_rows != U.n_rows)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(Q.n_rows, Q.n_cols, U.n_rows, U.n_cols, "matrix multiplication"));
    // Multiplying U'Q first leaves a matrix with one row per effect; the result has one row and
    // column per effect and is the scatter of the units under Q.
    return (U.t() * Q) * U;
}

SEXP taumvlsstep(const mat& B, const vec& resid, const mat& Q, const mat& U, const mat& V0inv, mat& Tauu,
                 rowvec& taub, double& taue, double nu0, double a_b, double a_e, double b_b, double b_e, int nunits,
                 int nsubj, int nobs, int nislands) {
    // One degree of freedom is given up per island, because a CAR precision fixes differences
    // within an island but not its level. With 50 units, 2 islands and nu0 3 the draw has 51; with
    // nislands 0 every unit counts.
    tauumvdraw(quadform(U, Q), V0inv, Tauu, (double)nunits - (double)nislands + nu0);
    // None of the three draws reads the result of another, so their order affects only which
    // random numbers each one gets.
    taubdraws(B, taub, a_b, b_b, nsubj);
    taue = precdraw(nobs, resid, a_e, b_e);
    return R_NilValue;
}

SEXP taumvdpstep(const mat& bstar, const vec& resid, const mat& Q, const mat& U, const mat& V0inv, mat& Tauu,
                 rowvec& taub, double& taue, double nu0, double a_b, double a_e, double b_b, double b_e, int nclust,
                 int nunits, int nobs, int nislands) {
    tauumvdraw(quadform(U, Q), V0inv, Tauu, (double)nunits - (double)nislands + nu0);
    // Subjects in one cluster share a row of bstar, so the sample size is the number of clusters
    // and not of subjects.
    taubdraws(bstar, taub, a_b, b_b, nclust);
    taue = precdraw(nobs, resid, a_e, b_e);
    return R_NilValue;
}

SEXP taumvstep(const mat& B, const vec& resid, const mat& Q, const mat& U, const mat& V0inv, const vec& beta,
               mat& Tauu, rowvec& taub, double& taue, double& taualph, double& taubeta, double alpha, double nu0,
               double a_b, double a_e, double a_alph, double a_beta, double b_b, double b_e, double b_alph,
               double b_beta, int nunits, int nsubj, int nobs, int nfix, int nislands) {
    taumvlsstep(B, resid, Q, U, V0inv, Tauu, taub, taue, nu0, a_b, a_e, b_b, b_e, nunits, nsubj, nobs, nislands);
    // alpha is a single normal value and adds one half to the shape. The second argument is a
    // scale, hence the reciprocal: alpha 2 and b_alph 1 give 1 / (2 + 1).
    taualph = rgamma1(0.5 + a_alph, 1.0 / (alpha * alpha * 0.5 + b_alph));
    // The same update with nfix coefficients in place of one, so beta must be the current draw.
    taubeta = precdraw(nfix, beta, a_beta, b_beta);
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Plug-in DIC
// ---------------------------------------------------------------------------

template <typename WT>
static void dic1mv(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue,
                   const mat& Uchain, const mat& X, const mat& Z, const mat& Zmm, const WT& W, const vec& y,
                   arma::Col<int>& subject, vec& devres, int nsubj) {
    const double Dbar = arma::mean(Deviance);
    const double alphabar = arma::mean(Alpha);
    const double tauebar = arma::mean(Taue);
    const rowvec betabar = arma::mean(Beta, 0);
    const rowvec bbar = arma::mean(B, 0);
    const rowvec ubarrow = arma::mean(Uchain, 0);
    const uword nunits = W.n_cols;
    // The number of effects follows from the width of the chain; the test avoids dividing by zero
    // when W has no columns.
    const uword nueff = nunits > 0 ? Uchain.n_cols / nunits : 0;
    mat Ubar(nunits, nueff);
    // Undoes the column-by-column layout of a kept U: with 10 units, entry 23 is effect 2 of unit
    // 3.
    for (uword g = 0; g < nueff; ++g)
        for (uword s = 0; s < nunits; ++s) Ubar(s, g) = ubarrow(g * nunits + s);
    vec zb(X.n_rows, arma::fill::zeros);
    zbcomp(bbar, Z, subject, zb, nsubj);
    // The residuals are taken at the posterior means of the parameters, with the unit term removed
    // on the next line.
    vec e = y - alphabar - X * betabar.t() - zb;
    mvtermadd(e, W, Zmm, Ubar, -1.0);
    const double Dhat = dev(e, tauebar);
    // devres needs four elements: DIC, mean deviance, plug-in deviance and effective number of
    // parameters. Dbar 100 and Dhat 92 give 108, 100, 92 and 8.
    devres(0) = 2.0 * Dbar - Dhat;
    devres(1) = Dbar;
    devres(2) = Dhat;
    devres(3) = devres(0) - Dbar;
}

SEXP dic1mvcomp(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue, const mat& U,
                const mat& X, const mat& Z, const mat& Zmm, const mat& W, const vec& y, arma::Col<int>& subject,
                vec& devres, int nsubj) {
    dic1mv(Deviance, Alpha, Beta, B, Taue, U, X, Z, Zmm, W, y, subject, devres, nsubj);
    return R_NilValue;
}

SEXP dic1mvcomp(const vec& Deviance, const vec& Alpha, const mat& Beta, const mat& B, const vec& Taue, const mat& U,
                const mat& X, const mat& Z, const mat& Zmm, const sp_mat& W, const vec& y, arma::Col<int>& subject,
                vec& devres, int nsubj) {
    dic1mv(Deviance, Alpha, Beta, B, Taue, U, X, Z, Zmm, W, y, subject, devres, nsubj);
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Dirichlet-process subject sweep
// ---------------------------------------------------------------------------

// The shared label sweep with the subject's share of the term in its offset.
static void clustermv(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
                      const field<uvec>* Wcols, const field<mat>& Zmms, const field<vec>& ys, field<vec>& ytilde,
                      mat& Bprec, const mat& U, const vec& beta, double alpha, double taue, const rowvec& taub,
                      mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double conc, int nran) {
    // The sweep asks for each offset through the callback. U, beta and alpha are captured by
    // reference and are not changed by it, so the offsets do not depend on the labels being drawn.
    dpsubjectsweep(Zs, ZtZs, ys, ytilde, Bprec, taue, taub, bstar, labels, num, nclust, conc, nran,
                   [&](uword i, vec& o) {
                       subjectOffset(Xs(i), Ws(i), Zmms(i), U, Wcols ? &(*Wcols)(i) : nullptr, beta, alpha, o);
                   });
}

SEXP clustermvstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
                   const field<mat>& Zmms, const field<vec>& ys, field<vec>& ytilde, mat& Bprec, const mat& U,
                   const vec& beta, double alpha, double taue, const rowvec& taub, mat& bstar, arma::Col<int>& labels,
                   arma::Col<int>& num, int& nclust, double& conc, int nran) {
    // conc is taken by reference but handed on by value, so this step leaves the caller's
    // concentration unchanged.
    clustermv(Zs, ZtZs, Xs, Ws, nullptr, Zmms, ys, ytilde, Bprec, U, beta, alpha, taue, taub, bstar, labels, num,
              nclust, conc, nran);
    return R_NilValue;
}

SEXP clustermvstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
                   const field<uvec>& Wcols, const field<mat>& Zmms, const field<vec>& ys, field<vec>& ytilde,
                   mat& Bprec, const mat& U, const vec& beta, double alpha, double taue, const rowvec& taub,
                   mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double& conc, int nran) {
    clustermv(Zs, ZtZs, Xs, Ws, &Wcols, Zmms, ys, ytilde, Bprec, U, beta, alpha, taue, taub, bstar, labels, num,
              nclust, conc, nran);
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Shared pieces of the two samplers
// ---------------------------------------------------------------------------

mat mvpriorV0(int nueff, double uscale, int ucorr) {
    // The zero fill also covers a single effect, where the loop over pairs does not run.
    mat V0(nueff, nueff, arma::fill::zeros);
    for (int g = 0; g < nueff; ++g) V0(g, g) = 1.0 / uscale;
    const double rho = (double)ucorr;
    // Each off-diagonal entry is the correlation times both standard deviations, mirrored to keep
    // the matrix symmetric. With uscale 4 the diagonal is 0.25, and ucorr 1 makes the off-diagonal
    // 0.25 too, while ucorr 0 leaves it diagonal.
    for (int i = 0; i + 1 < nueff; ++i)
        for (int j = i + 1; j < nueff; ++j) V0(i, j) = V0(j, i) = (rho * std::sqrt(V0(i, i))) * std::sqrt(V0(j, j));
    return V0;
}

void storeMVTerm(uword E, const mat& U, const mat& MM, const mat& Tauu, KeptRows<double>& Uchain,
                 KeptRows<double>& MMchain, mat& Tauuchain, mat& Rhochain) {
    Uchain.put(E, U);
    MMchain.put(E, MM);
    // Only the diagonal of the precision matrix is kept; the rest of its information is stored as
    // correlations below.
    Tauuchain.row(E) = Tauu.diag().t();
    // Correlations come from the covariance matrix, not from the precision, whose off-diagonal
    // signs differ. Tauu with 2 on the diagonal and -1 off it has the inverse 2/3 and 1/3, so the
    // stored correlation is 0.5.
    const mat Sigma = invstrict(Tauu);
    // Pairs fill the columns in the order (0,1), (0,2), (1,2) for three effects, so Rhochain needs
    // q(q - 1)/2 columns for q effects. With one effect nothing is written.
    uword c = 0;
    for (uword i = 0; i + 1 < Tauu.n_rows; ++i)
        for (uword j = i + 1; j < Tauu.n_rows; ++j)
            Rhochain(E, c++) = Sigma(i, j) / (std::sqrt(Sigma(j, j)) * std::sqrt(Sigma(i, i)));
}
