// Entry frame: conversion of the .Call arguments, argument checks, chain
// storage and the scalar draws. Everything here throws C++ exceptions; the
// entry point's guard turns them into R errors.
#include "parvolinth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// Strings, lists, functions and NULL are refused up front. The element loops cannot do this alone:
// NULL has length 0, so coerceReal would run no iteration and hand back an empty vector instead of
// an error.
bool coercible(SEXP x) {
    switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void notCompatible() { throw std::invalid_argument("not compatible with requested type"); }

// Allocation whose R error (out of memory) becomes a C++ exception, so that
// the caller's destructors run and the guard re-raises it.
SEXP allocR(SEXPTYPE type, R_xlen_t n) {
    return Rcpp::unwindProtect([&]() { return Rf_allocVector(type, n); });
}

// R's coercion rules, done here so that no R warning or error is raised from
// inside a C++ frame (complex values lose their imaginary part silently).
double toDouble(SEXP x, R_xlen_t i) {
    switch (TYPEOF(x)) {
    // NA_LOGICAL and NA_INTEGER are stored as the smallest int, so a plain cast would turn a
    // missing value into -2147483648. Each is mapped to NA_REAL first.
    case LGLSXP: { int v = LOGICAL(x)[i]; return v == NA_LOGICAL ? NA_REAL : (double)v; }
    case INTSXP: { int v = INTEGER(x)[i]; return v == NA_INTEGER ? NA_REAL : (double)v; }
    case REALSXP: return REAL(x)[i];
    case CPLXSXP: return COMPLEX(x)[i].r;
    case RAWSXP: return (double)RAW(x)[i];
    default: notCompatible();
    }
}

int doubleToInt(double v) {
    if (std::isnan(v) || v >= 2147483648.0 || v <= -2147483649.0) return NA_INTEGER;
    return (int)v;
}

int toInt(SEXP x, R_xlen_t i) {
    switch (TYPEOF(x)) {
    // No NA test is needed here or for integers: R uses the same bit pattern for NA_LOGICAL and
    // NA_INTEGER, so a missing value passes through as NA.
    case LGLSXP: return LOGICAL(x)[i];
    case INTSXP: return INTEGER(x)[i];
    case REALSXP: return doubleToInt(REAL(x)[i]);
    case CPLXSXP: return doubleToInt(COMPLEX(x)[i].r);
    case RAWSXP: return (int)RAW(x)[i];
    default: notCompatible();
    }
}

// A real vector is returned as it is, so the result may share R's own memory and must not be
// written to. A converted copy loses its protection on return; the caller has to wrap or shield it
// before anything else allocates.
SEXP coerceReal(SEXP x) {
    if (TYPEOF(x) == REALSXP) return x;
    R_xlen_t n = Rf_xlength(x);
    Rcpp::Shield<SEXP> out(allocR(REALSXP, n));
    double* p = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) p[i] = toDouble(x, i);
    return out;
}

// The NA marker is an ordinary int to C++, so without this test a message about a missing niter or
// nburn would print -2147483648.
std::string fmtInt(long long v) {
    if (v == NA_INTEGER) return "NA";
    return std::to_string(v);
}


// Where an argument sits, for the messages: "X (argument 2 of lgm)", or an
// element of a list argument, "wmats[[2]] (argument 4 of mmmult)". instead,
// when set, replaces what follows the conversion's own message (the element
// of a non-list: the list's explanation).
struct ArgRef {
    std::string name;  // as written in a message
    const char* base;  // the argument's own name, for the hints
    int pos;
    const char* entry;
    std::string instead;
    std::string label() const { return name + " (argument " + std::to_string(pos) + " of " + entry + ")"; }
};

bool isDataFrame(SEXP x) { return TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame"); }

const char* typeWord(SEXP x) {
    switch (TYPEOF(x)) {
    case LGLSXP: return "logical";
    case INTSXP: return "integer";
    case REALSXP: return "numeric";
    case CPLXSXP: return "complex";
    case STRSXP: return "character";
    case RAWSXP: return "raw";
    default: return nullptr;
    }
}

// What was given, in R's terms.
std::string describe(SEXP x) {
    if (x == R_NilValue) return "NULL";
    if (isDataFrame(x)) return "a data frame";
    if (Rf_isFactor(x)) return "a factor";
    if (Rf_isFunction(x)) return "a function";
    if (Rf_isS4(x)) {
        SEXP cl = Rf_getAttrib(x, R_ClassSymbol);
        return std::string("an S4 object") +
               (TYPEOF(cl) == STRSXP && Rf_xlength(cl) > 0 ? std::string(" of class ") + CHAR(STRING_ELT(cl, 0)) : "");
    }
    const std::string n = std::to_string((long long)Rf_xlength(x));
    switch (TYPEOF(x)) {
    case VECSXP: case LISTSXP: return "a list of length " + n;
    case ENVSXP: return "an environment";
    case SYMSXP: return "a symbol";
    case LANGSXP: return "a call";
    case EXPRSXP: return "an expression vector";
    case EXTPTRSXP: return "an external pointer";
    default: break;
    }
    const char* type = typeWord(x);
    if (!type) return std::string("an R object of type ") + Rf_type2char(TYPEOF(x));
    const std::string t(type);
    if (Rf_isMatrix(x)) return "a " + std::to_string(Rf_nrows(x)) + " x " + std::to_string(Rf_ncols(x)) + " " + t + " matrix";
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (dim != R_NilValue) return "a " + t + " array of " + std::to_string(Rf_length(dim)) + " dimensions";
    if (TYPEOF(x) == STRSXP && Rf_xlength(x) == 1) return "a character string";
    return std::string(t == "integer" ? "an " : "a ") + t + " vector of length " + n;
}

enum class Want { numVec, intVec, ids, numMat, scalar };

// The usual fix for what was given, or "".
std::string hint(Want w, const ArgRef& a, SEXP x) {
    const std::string base(a.base);
    if (isDataFrame(x)) {
        if (w == Want::numMat) return "convert its numeric columns with as.matrix()";
        if (w != Want::scalar) return "take one column with df$col";
        return "";
    }
    if (TYPEOF(x) == STRSXP) {
        switch (w) {
        case Want::ids:
            return base == "subject" ? "ids must be integers 1..nsubj, e.g. as.integer(factor(s, levels = unique(s)))"
                                     : "labels must be integers 1..n, e.g. as.integer(factor(s, levels = unique(s)))";
        case Want::numVec: return "convert it with as.numeric()";
        case Want::intVec: return "convert it with as.integer()";
        case Want::scalar: return "give the number without quotes";
        default: return "";
        }
    }
    if (TYPEOF(x) == VECSXP && w != Want::numMat && w != Want::scalar) return "unlist() it if it holds one value per entry";
    if (w == Want::numMat && coercible(x) && Rf_getAttrib(x, R_DimSymbol) == R_NilValue && base != "Omega") {
        std::string h = "a single column taken with [, j] needs drop = FALSE";
        if (base == "Z") h += "; a random intercept alone is matrix(1, nobs, 1)";
        return h;
    }
    return "";
}

[[noreturn]] void argFail(const char* text, const ArgRef& a, const char* expected, const std::string& given,
                          const std::string& fix) {
    std::string msg = std::string(text) + ": ";
    if (!a.instead.empty()) {
        msg += a.instead;
    } else {
        msg += a.label() + " must be " + expected + ", not " + given;
        if (!fix.empty()) msg += "; " + fix;
    }
    throw std::invalid_argument(msg);
}

const char* const notCompatibleText = "not compatible with requested type";

[[noreturn]] void notCompatible(Want w, const ArgRef& a, const char* expected, SEXP x) {
    argFail(notCompatibleText, a, expected, describe(x), hint(w, a, x));
}

Rcpp::NumericVector convNumVec(SEXP x, const ArgRef& a) {
    if (!coercible(x)) notCompatible(Want::numVec, a, "a numeric vector", x);
    return Rcpp::NumericVector(coerceReal(x));
}

Rcpp::IntegerVector convIntVec(SEXP x, const ArgRef& a, Want w) {
    if (!coercible(x)) notCompatible(w, a, "an integer vector", x);
    if (TYPEOF(x) == INTSXP) return Rcpp::IntegerVector(x);
    R_xlen_t n = Rf_xlength(x);
    Rcpp::IntegerVector out(allocR(INTSXP, n));
    int* p = out.begin();
    for (R_xlen_t i = 0; i < n; ++i) p[i] = toInt(x, i);
    return out;
}

Rcpp::NumericMatrix convNumMat(SEXP x, const ArgRef& a) {
    if (!coercible(x)) notCompatible(Want::numMat, a, "a numeric matrix", x);
    if (!Rf_isMatrix(x)) argFail("not a matrix", a, "a numeric matrix", describe(x), hint(Want::numMat, a, x));
    if (TYPEOF(x) == REALSXP) return Rcpp::NumericMatrix(x);
    Rcpp::Shield<SEXP> out(coerceReal(x));
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    Rf_setAttrib(out, R_DimSymbol, dim);
    return Rcpp::NumericMatrix(static_cast<SEXP>(out));
}

// A scalar of the wrong length: its length is what is wrong.
void checkSingle(SEXP x, const ArgRef& a) {
    if (Rf_length(x) == 1) return;
    std::string given;
    if (typeWord(x) && !Rf_isFactor(x))
        given = Rf_length(x) == 0 ? "an empty vector" : "a vector of " + std::to_string(Rf_length(x));
    else
        given = describe(x);
    argFail("expecting a single value", a, "a single number", given, "");
}

int convInt(SEXP x, const ArgRef& a) {
    checkSingle(x, a);
    if (!coercible(x)) notCompatible(Want::scalar, a, "a single number", x);
    return toInt(x, 0);
}

double convDouble(SEXP x, const ArgRef& a) {
    checkSingle(x, a);
    if (!coercible(x)) notCompatible(Want::scalar, a, "a single number", x);
    return toDouble(x, 0);
}

} // namespace

Args::Args(const char* entry, std::initializer_list<std::pair<const char*, SEXP>> args) : entry_(entry) {
    for (const auto& a : args) args_.push_back({a.first, a.second});
}

const Args::Slot& Args::slot(const char* name, int& pos) const {
    for (size_t i = 0; i < args_.size(); ++i)
        if (std::strcmp(args_[i].name, name) == 0) {
            pos = (int)i + 1;
            return args_[i];
        }
    throw std::logic_error(std::string(entry_) + " has no argument " + name);
}

Rcpp::NumericVector Args::numVec(const char* name) const {
    int pos = 0;
    const Slot& s = slot(name, pos);
    return convNumVec(s.value, ArgRef{s.name, s.name, pos, entry_, ""});
}

Rcpp::IntegerVector Args::intVec(const char* name) const {
    int pos = 0;
    const Slot& s = slot(name, pos);
    return convIntVec(s.value, ArgRef{s.name, s.name, pos, entry_, ""}, Want::intVec);
}

Rcpp::IntegerVector Args::ids(const char* name) const {
    int pos = 0;
    const Slot& s = slot(name, pos);
    return convIntVec(s.value, ArgRef{s.name, s.name, pos, entry_, ""}, Want::ids);
}

Rcpp::NumericMatrix Args::numMat(const char* name) const {
    int pos = 0;
    const Slot& s = slot(name, pos);
    return convNumMat(s.value, ArgRef{s.name, s.name, pos, entry_, ""});
}

int Args::integer(const char* name) const {
    int pos = 0;
    const Slot& s = slot(name, pos);
    return convInt(s.value, ArgRef{s.name, s.name, pos, entry_, ""});
}

double Args::number(const char* name) const {
    int pos = 0;
    const Slot& s = slot(name, pos);
    return convDouble(s.value, ArgRef{s.name, s.name, pos, entry_, ""});
}

ListArg Args::list(const char* name, bool ofMatrices, const char* holds) const {
    int pos = 0;
    const Slot& s = slot(name, pos);
    return ListArg(s.value, s.name, pos, entry_, ofMatrices, holds);
}

// A data frame is a list to Rcpp, but not what a list argument means.
ListArg::ListArg(SEXP x, const char* name, int pos, const char* entry, bool ofMatrices, const char* holds)
    : given_(x), name_(name), pos_(pos), entry_(entry), ofMatrices_(ofMatrices),
      isList_((TYPEOF(x) == VECSXP && !isDataFrame(x)) || TYPEOF(x) == LISTSXP), holds_(holds) {
    if (TYPEOF(x) == VECSXP) {
        list_ = Rcpp::List(x);
        return;
    }
    // R's as.list, looked up and called where Rcpp's conversion calls it,
    // inside tryCatch: its error comes back as a condition, so that its
    // message can go on naming the argument.
    Rcpp::Shield<SEXP> tryCatchFun(Rf_findFun(Rf_install("tryCatch"), R_BaseEnv));
    Rcpp::Shield<SEXP> identityFun(Rf_findFun(Rf_install("identity"), R_BaseEnv));
    Rcpp::Shield<SEXP> asList(Rf_lang2(Rf_install("as.list"), x));
    Rcpp::Shield<SEXP> call(Rf_lang3(tryCatchFun, asList, identityFun));
    SET_TAG(CDDR(call), Rf_install("error"));
    Rcpp::Shield<SEXP> out(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
    if (Rf_inherits(out, "error")) {
        SEXP m = Rf_getAttrib(out, R_NamesSymbol);
        std::string text = "as.list failed";
        for (R_xlen_t i = 0; TYPEOF(out) == VECSXP && i < Rf_xlength(out) && i < Rf_xlength(m); ++i)
            if (std::strcmp(CHAR(STRING_ELT(m, i)), "message") == 0 && TYPEOF(VECTOR_ELT(out, i)) == STRSXP &&
                Rf_xlength(VECTOR_ELT(out, i)) > 0)
                text = CHAR(STRING_ELT(VECTOR_ELT(out, i), 0));
        fail(text);
    }
    list_ = Rcpp::List(static_cast<SEXP>(out));
}

std::string ListArg::notList() const {
    std::string msg = std::string(name_) + " (argument " + std::to_string(pos_) + " of " + entry_ +
                      ") must be a list of " + (ofMatrices_ ? "numeric matrices, " : "numeric vectors, ") + holds_ +
                      ", not " + describe(given_);
    const bool one = ofMatrices_ ? Rf_isMatrix(given_) && coercible(given_)
                                 : coercible(given_) && Rf_getAttrib(given_, R_DimSymbol) == R_NilValue;
    if (one) msg += "; wrap one in list()";
    return msg;
}

std::string ListArg::explain(const std::string& msg) const { return isList_ ? msg : msg + ": " + notList(); }

Rcpp::NumericMatrix ListArg::numMat(R_xlen_t e) const {
    const ArgRef ref{std::string(name_) + "[[" + std::to_string((long long)e + 1) + "]]", name_, pos_, entry_,
                     isList_ ? "" : notList()};
    return convNumMat(list_[e], ref);
}

Rcpp::NumericVector ListArg::numVec(R_xlen_t e) const {
    const ArgRef ref{std::string(name_) + "[[" + std::to_string((long long)e + 1) + "]]", name_, pos_, entry_,
                     isList_ ? "" : notList()};
    return convNumVec(list_[e], ref);
}

static void sizeError(const char* name, long long have, const char* haveunit,
                      const char* ref, long long want, const char* wantunit) {
    throw std::invalid_argument(std::string(name) + " has " + std::to_string(have) + " " + haveunit +
                                " but " + ref + " has " + std::to_string(want) + " " + wantunit);
}

// The reference is counted in rows, the checked vector in entries: 9 responses against a 10-row X
// give "y has 9 entries but X has 10 rows".
void checkEntries(R_xlen_t have, R_xlen_t want, const char* name, const char* refname) {
    if (have != want) sizeError(name, have, "entries", refname, want, "rows");
}

void checkRows(const Rcpp::NumericMatrix& m, R_xlen_t want, const char* name, const char* refname) {
    if ((R_xlen_t)m.nrow() != want) sizeError(name, m.nrow(), "rows", refname, want, "rows");
}

void checkCols(const Rcpp::NumericMatrix& m, R_xlen_t want, const char* name, const char* what) {
    if ((R_xlen_t)m.ncol() != want)
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(m.ncol()) +
                                    " columns but " + what + " is " + std::to_string(want));
}

void checkSquare(const Rcpp::NumericMatrix& m, const char* name) {
    if (m.nrow() != m.ncol())
        throw std::invalid_argument(std::string(name) + " must be square but has " + std::to_string(m.nrow()) +
                                    " rows and " + std::to_string(m.ncol()) + " columns");
}

// Stops at the first bad entry and reports its position counted from 1. For a matrix that position
// runs down the columns: row 2, column 2 of a 3-row matrix is p[4], reported as entry 5.
void checkFinite(const double* p, R_xlen_t n, const char* name) {
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!std::isfinite(p[i]))
            throw std::invalid_argument(std::string(name) + " must be finite but entry " + std::to_string(i + 1) +
                                        " is " + (std::isnan(p[i]) ? "NA or NaN" : "infinite"));
    }
}

void checkPositive(double v, const char* name) {
    if (!(std::isfinite(v) && v > 0))
        throw std::invalid_argument(std::string(name) + " must be positive and finite");
}

// The comparison is negated so that NaN, which fails p[i] >= 0, is refused along with negative
// values. Positive infinity passes.
void checkNonNegative(const double* p, R_xlen_t n, const char* name) {
    for (R_xlen_t i = 0; i < n; ++i)
        if (!(p[i] >= 0))
            throw std::invalid_argument(std::string(name) + " must not be negative but entry " + std::to_string(i + 1) +
                                        " is " + std::to_string(p[i]));
}

// The tolerance is relative, about 2.2e-14 times the larger of the two magnitudes, so it absorbs
// rounding at any scale. A zero facing a non-zero entry therefore fails however small the other
// is. NaN compares false and raises nothing here, so finiteness is a separate check.
void checkSymmetric(const double* p, R_xlen_t n, const std::string& name) {
    const double eps = 100 * std::numeric_limits<double>::epsilon();
    for (R_xlen_t k = 0; k < n; ++k)
        for (R_xlen_t i = k + 1; i < n; ++i) {
            // Storage is column-major: p[i + k * n] is entry [i, k] and p[k + i * n] its mirror
            // image. Starting i at k + 1 visits each pair once.
            const double a = p[i + k * n], b = p[k + i * n];
            if (std::fabs(a - b) > eps * std::max(std::fabs(a), std::fabs(b)))
                throw std::invalid_argument(name + " must be symmetric but entry [" + std::to_string(i + 1) +
                                            ", " + std::to_string(k + 1) + "] differs from entry [" +
                                            std::to_string(k + 1) + ", " + std::to_string(i + 1) + "]");
        }
}

namespace {

std::string fmtNum(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Follows parents up to the unit that is its own parent, pointing each visited unit at its
// grandparent on the way to shorten later searches. With 3->2->1->0, a search from 3 sets 3->1,
// moves to 1 and ends at 0. The parent vector changes even on a pure lookup, but the roots do not.
int findRoot(std::vector<int>& parent, int i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

} // namespace

void checkAdjacency(const double* Omega, R_xlen_t n, const double* omegaplus, const std::string& Oname,
                    const std::string& opname, bool zeroDiag, const int* islands, int nislands,
                    const std::string& islname, R_xlen_t islentry) {
    // One pass over Omega in pairs of tiles: tile (I, K) below the diagonal
    // beside the transpose of tile (K, I) above it, both small enough to stay
    // in cache, so neither is read across columns of the whole matrix. The
    // pass finds whether Omega is symmetric, its first non-zero diagonal entry
    // and first negative entry, the row sums and absolute row sums of the
    // off-diagonal entries and the components of the graph of the non-zero
    // ones (union-find). With the column tiles K in order, k before i within
    // a pair, every row's sum gathers its entries in column order, as a scan
    // down the columns does; the errors are reported afterwards in a fixed
    // order: symmetry, diagonal, sign, row sums, islands.
    const double eps = 100 * std::numeric_limits<double>::epsilon();
    const R_xlen_t T = 64;
    std::vector<double> rowsum(n, 0.0), abssum(n, 0.0);
    std::vector<int> parent(n);
    for (R_xlen_t j = 0; j < n; ++j) parent[j] = (int)j;
    bool symmetric = true;
    R_xlen_t diagAt = -1, negRow = -1, negCol = -1, crossA = -1, crossB = -1;
    for (R_xlen_t K0 = 0; K0 < n && symmetric; K0 += T) {
        const R_xlen_t K1 = std::min(n, K0 + T);
        for (R_xlen_t k = K0; k < K1; ++k)
            if (diagAt < 0 && zeroDiag && Omega[k + k * n] != 0) diagAt = k;
        for (R_xlen_t I0 = K0; I0 < n && symmetric; I0 += T) {
            const R_xlen_t I1 = std::min(n, I0 + T);
            for (R_xlen_t k = K0; k < K1; ++k) {
                const double* lower = Omega + k * n;  // column k: entries [i, k]
                const double* upper = Omega + k;      // row k: entry [k, i] at i * n
                for (R_xlen_t i = std::max(I0, k + 1); i < I1; ++i) {
                    const double a = lower[i], b = upper[i * n];
                    if (std::fabs(a - b) > eps * std::max(std::fabs(a), std::fabs(b))) symmetric = false;
                    if (a != 0) {
                        rowsum[i] += a;
                        abssum[i] += std::fabs(a);
                        // The first negative entry in row order is the
                        // mirror of the first in column order below the
                        // diagonal: the smallest k, then the smallest i.
                        if (a < 0 && (negRow < 0 || k < negRow || (k == negRow && i < negCol))) {
                            negRow = k;
                            negCol = i;
                        }
                        const int ra = findRoot(parent, (int)i), rb = findRoot(parent, (int)k);
                        if (ra != rb) parent[ra] = rb;
                        if (islands && islands[i] != islands[k] &&
                            (crossA < 0 || k < crossA || (k == crossA && i < crossB))) {
                            crossA = k;
                            crossB = i;
                        }
                    }
                    if (b != 0) {
                        rowsum[k] += b;
                        abssum[k] += std::fabs(b);
                    }
                }
            }
        }
    }
    // Only on failure: the scan down the columns names the first asymmetric
    // entry that it has always named.
    if (!symmetric) checkSymmetric(Omega, n, Oname);
    if (diagAt >= 0)
        throw std::invalid_argument(Oname + " must have a zero diagonal (the CAR block is diag(omegaplus) - " +
                                    "rho Omega), but entry [" + std::to_string(diagAt + 1) + ", " +
                                    std::to_string(diagAt + 1) + "] is " + fmtNum(Omega[diagAt + diagAt * n]));
    if (negRow >= 0)
        throw std::invalid_argument(Oname + " must not have negative entries, the weights of a CAR adjacency: " +
                                    "entry [" + std::to_string(negRow + 1) + ", " + std::to_string(negCol + 1) +
                                    "] is " + fmtNum(Omega[negRow + negCol * n]));
    for (R_xlen_t j = 0; j < n; ++j)
        if (!(std::fabs(omegaplus[j] - rowsum[j]) <= 1e-8 * abssum[j]))
            throw std::invalid_argument(opname + " must hold the row sums of " + Oname + "'s off-diagonal entries, " +
                                        "but entry " + std::to_string(j + 1) + " is " + fmtNum(omegaplus[j]) +
                                        " where row " + std::to_string(j + 1) + " of " + Oname + " sums to " +
                                        fmtNum(rowsum[j]));
    if (nislands <= 0) return;
    int ncomp = 0;
    for (R_xlen_t j = 0; j < n; ++j) ncomp += findRoot(parent, (int)j) == (int)j;
    if (ncomp == nislands) return;
    const std::string graph = "the graph of " + Oname + "'s non-zero off-diagonal entries has " +
                              std::to_string(ncomp) + " connected component" + (ncomp == 1 ? "" : "s");
    if (!islands)
        throw std::invalid_argument(islname + " must be 0 or the number of connected components of its term's " +
                                    "graph, but entry " + std::to_string(islentry + 1) + " is " +
                                    std::to_string(nislands) + " where " + graph);
    std::string why;
    if (crossA >= 0) {
        why = "units " + std::to_string(crossA + 1) + " and " + std::to_string(crossB + 1) +
              " are neighbours but lie in islands " + std::to_string(islands[crossA]) + " and " +
              std::to_string(islands[crossB]);
    } else {
        // Fewer labels than components: two components share a label.
        std::vector<int> owner(nislands + 1, -1);
        for (R_xlen_t j = 0; j < n && why.empty(); ++j) {
            const int r = findRoot(parent, (int)j), l = islands[j];
            if (owner[l] < 0) owner[l] = (int)j;
            else if (findRoot(parent, owner[l]) != r)
                why = "units " + std::to_string(owner[l] + 1) + " and " + std::to_string(j + 1) +
                      " are not connected but share island " + std::to_string(l);
        }
    }
    throw std::invalid_argument(islname + " has " + std::to_string(nislands) + " island" + (nislands == 1 ? "" : "s") +
                                " (ids 1 to " + std::to_string(nislands) + ") but " + graph + ": " + why);
}

int labelCount(const Rcpp::IntegerVector& ids, R_xlen_t n, const char* name) {
    const int* p = ids.begin();
    const std::string nm(name);
    for (R_xlen_t i = 0; i < n; ++i)
        if (p[i] == NA_INTEGER)
            throw std::invalid_argument(nm + " must not contain NA (entry " + std::to_string(i + 1) + ")");
    if (n < 1) return 0;
    if (p[0] != 1) throw std::invalid_argument(nm + " must start at 1 but entry 1 is " + std::to_string(p[0]));
    for (R_xlen_t i = 1; i < n; ++i) {
        if (p[i] < p[i - 1]) {
            std::string msg = nm + " must be sorted: entry " + std::to_string(i + 1) + " holds " +
                              std::to_string(p[i]) + " after " + std::to_string(p[i - 1]);
            // The samplers read islands only through their count (the last id).
            if (nm == "islands")
                msg += ": only the number of islands enters the model, so sorted ids such as sort(islands) give the "
                       "same fit";
            throw std::invalid_argument(msg);
        }
        if (p[i] - p[i - 1] > 1)
            throw std::invalid_argument(nm + " must be consecutive: entry " + std::to_string(i + 1) + " holds " +
                                        std::to_string(p[i]) + " after " + std::to_string(p[i - 1]));
    }
    return p[n - 1];
}

// What a bad id vector breaks, after the library's text: the first entry that
// is not 1 (entry 1) or not the previous id or one more (later entries).
static std::string idsExplained(const char* what, const int* p, R_xlen_t n, const char* name) {
    R_xlen_t i = 0;
    if (p[0] == 1) {
        for (i = 1; i < n; ++i) {
            // The ids have not been bounded at this point, so the difference is formed in long
            // long, where two extreme ints cannot overflow it.
            const long long step = (long long)p[i] - (long long)p[i - 1];
            if (step != 0 && step != 1) break;
        }
        // Only called on a vector that breaks the rule somewhere.
        if (i == n) i = n - 1;
    }
    std::string msg = std::string(what) + ": " + name + " must hold ids 1, ..., nsubj, sorted, every id present, " +
                      "but entry " + std::to_string(i + 1) + " holds " + std::to_string(p[i]);
    if (i > 0) msg += " after " + std::to_string(p[i - 1]);
    return msg;
}

// Returns the number of subjects, or throws unless the ids run 1, ..., count in order without
// gaps. The passes run in a fixed order that decides which message and exception type a vector
// with several defects gets: missing values, range, sorting, gaps.
int idCount(const Rcpp::IntegerVector& ids, R_xlen_t n, const char* name) {
    const int* p = ids.begin();
    for (R_xlen_t i = 0; i < n; ++i)
        if (p[i] == NA_INTEGER)
            throw std::invalid_argument(std::string(name) + " must not contain NA (entry " + std::to_string(i + 1) + ")");
    // The count as the split derives it: last id - first id + 1.
    const long long count = n > 0 ? (long long)p[n - 1] - (long long)p[0] + 1 : 0;
    // This pass also forces the first id to be 1, because last <= last - first + 1 holds only when
    // first <= 1. For ids 2, 2, 3 the count is 2, so the 3 is out of range, and the message then
    // points to entry 1.
    for (R_xlen_t i = 0; i < n; ++i)
        if (p[i] < 1 || p[i] > count)
            throw std::out_of_range(idsExplained("Mat::operator(): index out of bounds", p, n, name));
    for (R_xlen_t i = 1; i < n; ++i)
        if (p[i] < p[i - 1])
            throw std::invalid_argument(std::string(name) + " must be sorted: entry " + std::to_string(i + 1) +
                                        " holds id " + std::to_string(p[i]) + " after id " + std::to_string(p[i - 1]));
    // Gaps pass the range test and are caught here: 1, 1, 3 gives count 3 and is sorted, but the
    // step from 1 to 3 is 2.
    for (R_xlen_t i = 1; i < n; ++i)
        if (p[i] - p[i - 1] > 1)
            throw std::out_of_range(
                idsExplained("Mat::rows(): indices out of bounds or incorrectly used", p, n, name));
    return (int)count;
}

// X fixes the number of observations and the other inputs are measured against it. Lengths come
// before contents because idCount reads nobs entries through a raw pointer. The optional term
// callback runs between the checks of Z and subject, which places its errors in that order; an
// empty one is skipped.
int checkObsFrame(const Rcpp::NumericVector& y, const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& Z,
                  const Rcpp::IntegerVector& subject, const std::function<void()>& term) {
    const R_xlen_t nobs = X.nrow();
    if (nobs < 1) throw std::invalid_argument("X has no rows: at least one observation is needed");
    checkEntries(y.size(), nobs, "y", "X");
    checkRows(Z, nobs, "Z", "X");
    if (term) term();
    checkEntries(subject.size(), nobs, "subject", "X");
    const int nsubj = idCount(subject, nobs, "subject");
    checkFinite(y, "y");
    checkFinite(X, "X");
    checkFinite(Z, "Z");
    return nsubj;
}

// nburn equal to niter is allowed and keeps 0 draws. After the tests 0 <= nburn <= niter holds, so
// the subtraction can neither overflow nor go negative.
int keepCountNoThin(int niter, int nburn) {
    if (nburn == NA_INTEGER || nburn < 0)
        throw std::invalid_argument("nburn must be at least 0, not " + fmtInt(nburn));
    if (niter == NA_INTEGER || nburn > niter)
        throw std::invalid_argument("nburn (" + fmtInt(nburn) + ") must not exceed niter (" + fmtInt(niter) + ")");
    return niter - nburn;
}

// Integer division drops an incomplete last interval: niter 1000, nburn 100 and nthin 7 give 900 /
// 7 = 128 kept draws. Testing nthin first rules out division by zero. An nthin above the draws
// left after burn-in gives 0.
int keepCount(int niter, int nburn, int nthin) {
    if (nthin == NA_INTEGER || nthin < 1)
        throw std::invalid_argument("nthin must be at least 1, not " + fmtInt(nthin));
    return keepCountNoThin(niter, nburn) / nthin;
}

void checkDrawKept(const char* designerror, int niter, int nburn, int nthin) {
    const bool thins = nthin > 0;
    if ((thins ? (niter - nburn) / nthin : niter - nburn) > 0) return;
    std::string msg = std::string(designerror) + ": no draw is kept: " +
                      (thins ? "(niter - nburn) / nthin is 0 (niter " : "niter - nburn is 0 (niter ") +
                      std::to_string(niter) + ", nburn " + std::to_string(nburn);
    if (thins) msg += ", nthin " + std::to_string(nthin);
    msg += "); ";
    // Only the changes that can keep a draw: a lower nthin needs an iteration
    // after burn-in; with neither, a longer run.
    const bool thinhelps = nthin > 1 && niter > nburn;
    if (nburn > 0 && thinhelps) msg += "lower nburn or nthin";
    else if (nburn > 0) msg += "lower nburn";
    else if (thinhelps) msg += "lower nthin";
    else msg += "raise niter";
    // The design's message is Armadillo's: a bounds error is out_of_range,
    // the others logic_error, as the R condition's class shows.
    if (std::string(designerror).compare(0, 5, "Mat::") == 0) throw std::out_of_range(msg);
    throw std::logic_error(msg);
}

// The product is formed in long double because it could overflow an integer type before being
// compared. Each dimension must also fit an int, since the allocators below cast both to int.
static void checkChainSize(R_xlen_t nrow, R_xlen_t ncol, const char* name) {
    const long double total = (long double)nrow * (long double)ncol;
    if (nrow > INT_MAX || ncol > INT_MAX || total > (long double)std::numeric_limits<arma::uword>::max())
        throw std::invalid_argument(std::string("the ") + name + " chain would hold " +
                                    std::to_string((long long)nrow) + " x " + std::to_string((long long)ncol) +
                                    " values, more than one matrix can hold; raise nthin or lower niter");
}

Rcpp::NumericMatrix newChain(R_xlen_t nrow, R_xlen_t ncol, const char* name) {
    checkChainSize(nrow, ncol, name);
    // The matrix comes back with its values unset, so the caller must fill every entry or zero it
    // first. An R allocation error is turned into a C++ exception, which lets destructors run.
    SEXP m = Rcpp::unwindProtect([&]() { return Rf_allocMatrix(REALSXP, (int)nrow, (int)ncol); });
    return Rcpp::NumericMatrix(m);
}

Rcpp::IntegerMatrix newIntChain(R_xlen_t nrow, R_xlen_t ncol, const char* name) {
    checkChainSize(nrow, ncol, name);
    SEXP m = Rcpp::unwindProtect([&]() { return Rf_allocMatrix(INTSXP, (int)nrow, (int)ncol); });
    return Rcpp::IntegerMatrix(m);
}

// std::min takes its arguments by reference, so the constant needs this definition outside the
// class as well as its value inside it.
template <typename eT>
const arma::uword KeptRows<eT>::BLOCK;

// The buffer is the chain turned on its side: one column per waiting row, so storing a draw writes
// contiguous memory instead of striding across the chain's columns. Only a pointer to the chain is
// kept, so the chain must outlive this object.
template <typename eT>
KeptRows<eT>::KeptRows(arma::Mat<eT>& chain)
    : chain_(&chain), buf_(chain.n_cols, std::min<arma::uword>(BLOCK, chain.n_rows)) {}

template <typename eT>
eT* KeptRows<eT>::slot(arma::uword E) {
    // The messages of the row writes this stands in for.
    if (E >= chain_->n_rows) throw std::out_of_range("Mat::row(): index out of bounds");
    // first_ rows are already in the chain and n_ wait in the buffer, so the next row must be
    // their sum. Skipping or repeating a row throws. The slot is not counted until commit is
    // called.
    if (E != first_ + n_) throw std::logic_error("kept rows must be stored in order");
    return buf_.colptr(n_);
}

template <typename eT>
void KeptRows<eT>::commit() {
    ++n_;
    // A full buffer is emptied at once, so slot has a free column next time. The second test
    // writes the last, partly filled block: with 10 rows and 4 buffer columns, the flushes come
    // after rows 4, 8 and 10.
    if (n_ == buf_.n_cols || first_ + n_ == chain_->n_rows) flush();
}

// Only the number of elements has to match, so a matrix may fill a row and is laid out column by
// column.
template <typename eT>
void KeptRows<eT>::put(arma::uword E, const arma::Mat<eT>& src) {
    if (src.n_elem != chain_->n_cols)
        throw std::logic_error("copy into submatrix: incompatible matrix dimensions: 1x" +
                               std::to_string(chain_->n_cols) + " and 1x" + std::to_string(src.n_elem));
    const eT* p = src.memptr();
    fill(E, [&](eT* dst) { std::copy(p, p + src.n_elem, dst); });
}

// Transposes the waiting rows into the chain, writing a contiguous run in each chain column.
// Moving n from n_ to first_ leaves their sum unchanged, so slot expects the same next row
// afterwards. With nothing waiting it changes nothing.
template <typename eT>
void KeptRows<eT>::flush() {
    const arma::uword ncol = chain_->n_cols, n = n_;
    const eT* src = buf_.memptr();
    for (arma::uword j = 0; j < ncol; ++j) {
        eT* dst = chain_->colptr(j) + first_;
        for (arma::uword r = 0; r < n; ++r) dst[r] = src[j + r * ncol];
    }
    first_ += n;
    n_ = 0;
}

// The member bodies are defined in this source file, so other sources can link only against the
// element types instantiated here. A chain of another type needs its own line.
template class KeptRows<double>;
template class KeptRows<int>;
template class KeptRows<unsigned int>;

// E must rise by one from call to call: Bchain and Residuals accept rows only in order, although
// the other chains are written by index.
void storeCommon(arma::uword E, const arma::vec& resid, double taue, arma::mat& acc, const arma::vec& beta,
                 double alpha, const arma::mat& B, const arma::rowvec& taub, arma::vec& Deviance, arma::mat& Beta,
                 arma::vec& Alpha, KeptRows<double>& Bchain, arma::vec& Taue, arma::mat& Taub,
                 KeptRows<double>& Residuals) {
    Deviance(E) = densacc(resid, taue, acc);
    Beta.row(E) = beta.t();
    Alpha(E) = alpha;
    // Column-major order of B is the effect-major layout.
    Bchain.put(E, B);
    Taue(E) = taue;
    Taub.row(E) = taub;
    Residuals.put(E, resid);
}

Rcpp::NumericMatrix logcpoChain(const arma::mat& acc, arma::uword nkeep, double& lpml) {
    Rcpp::NumericMatrix logcpoR(1, acc.n_cols);
    // This vector is a fixed-size view of the R matrix's memory, so what cpoacc writes into it
    // lands directly in the returned object without a copy.
    arma::rowvec logcpo(logcpoR.begin(), acc.n_cols, false, true);
    cpoacc(acc, nkeep, logcpo, lpml);
    return logcpoR;
}

// Scalar draws. These follow Rcpp's n = 1 draws exactly, including the values
// returned without drawing for degenerate parameters.
double rnorm1(double mean, double sd) {
    if (ISNAN(mean) || !R_FINITE(sd) || sd < 0.) return R_NaN;
    // These cases consume no random number, so they leave the generator's state, and with it the
    // later draws, untouched.
    if (sd == 0. || !R_FINITE(mean)) return mean;
    return mean + sd * ::norm_rand();
}

// The second argument is a scale, not a rate, so callers pass the reciprocal of their rate. A
// scale of 0 gives 0 whatever the shape; other invalid parameters give NaN, and neither case
// draws.
double rgamma1(double shape, double scale) {
    if (!R_FINITE(shape) || !R_FINITE(scale) || shape < 0.0 || scale <= 0.0) {
        if (scale == 0.) return 0.;
        return R_NaN;
    }
    if (shape == 0.) return 0.;
    return ::Rf_rgamma(shape, scale);
}

double rchisq1(double df) {
    if (!R_FINITE(df) || df < 0.0) return R_NaN;
    return ::Rf_rchisq(df);
}

double rbeta1(double a, double b) { return ::Rf_rbeta(a, b); }
double rbinom1(double n, double p) { return ::Rf_rbinom(n, p); }
double runif1(double a, double b) { return ::Rf_runif(a, b); }

// Draws a precision from a gamma with shape count / 2 + a and rate v'v / 2 + b, inverted because
// rgamma1 takes a scale. For count 4, four entries of 1 and a = b = 1, shape and rate are both 3.
// A zero rate makes the scale infinite and the result NaN.
double precdraw(double count, const arma::vec& v, double a, double b) {
    return rgamma1(0.5 * count + a, 1.0 / (0.5 * arma::dot(v, v) + b));
}

// One draw per column of B, from left to right, so the column order fixes how the random stream is
// used. Entries of taub beyond B's columns keep their values.
void taubdraws(const arma::mat& B, arma::rowvec& taub, double a, double b, int count) {
    for (arma::uword j = 0; j < B.n_cols; ++j) {
        if (j >= taub.n_elem) throw std::out_of_range("Mat::operator(): index out of bounds");
        taub(j) = precdraw(count, B.col(j), a, b);
    }
}

namespace {

// "column 3", "columns 2 and 3", "columns 1, 2 and 4"; long lists are cut.
std::string columnList(const std::vector<arma::uword>& cols) {
    // At most eight columns are named. "and" joins the last name only when the list is complete;
    // ten columns end in "8 and 2 more" instead.
    const size_t shown = std::min<size_t>(cols.size(), 8);
    std::string s = cols.size() == 1 ? "column " : "columns ";
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) s += (i + 1 == shown && shown == cols.size()) ? " and " : ", ";
        s += std::to_string(cols[i] + 1);
    }
    if (shown < cols.size()) s += " and " + std::to_string(cols.size() - shown) + " more";
    return s;
}

} // namespace

void checkDesignX(const Rcpp::NumericMatrix& Xm, bool flatbeta, const char* wideerror) {
    const arma::uword n = Xm.nrow(), p = Xm.ncol();
    if (p == 0 || n == 0) return;
    // A column is dependent when its norm after the earlier columns are
    // removed is below tol times its own norm, as in R's lm: columns are taken
    // in order, so of two collinear columns the later one is dependent.
    const double tol = 1e-7;
    // Householder QR on a copy of X with the constant column last, every
    // column scaled to norm 1 (a zero column stays zero, and is dependent);
    // reflector r is kept in rows r.. of its column, R's diagonal apart.
    arma::mat A(n, p + 1);
    std::copy(Xm.begin(), Xm.begin() + n * p, A.memptr());
    A.col(p).ones();
    arma::vec colnorm(p + 1);
    for (arma::uword j = 0; j <= p; ++j) {
        colnorm(j) = arma::norm(A.col(j));
        if (colnorm(j) > 0) A.col(j) /= colnorm(j);
    }
    std::vector<arma::uword> indep, dep;
    std::vector<double> rdiag, vv;
    // Applies the reflectors so far to column j; returns the norm of the rest.
    auto reduce = [&](arma::uword j) {
        double* a = A.colptr(j);
        const arma::uword k = indep.size();
        for (arma::uword r = 0; r < k; ++r) {
            const double* v = A.colptr(indep[r]);
            double w = 0;
            for (arma::uword i = r; i < n; ++i) w += v[i] * a[i];
            w *= 2 / vv[r];
            for (arma::uword i = r; i < n; ++i) a[i] -= w * v[i];
        }
        return k < n ? arma::norm(A.col(j).subvec(k, n - 1)) : 0.0;
    };
    // Coefficients of reduced column j on the (scaled) first k independent
    // columns, R c = Q'a: c(m) is column indep[m]'s share of column j.
    auto share = [&](arma::uword j, arma::uword k) {
        arma::vec c(k);
        const double* t = A.colptr(j);
        for (arma::uword m = k; m-- > 0;) {
            double s = t[m];
            for (arma::uword q = m + 1; q < k; ++q) s -= A(m, indep[q]) * c(q);
            c(m) = s / rdiag[m];
        }
        return c;
    };
    // Whether a rest below tol is a combination that holds exactly, to the
    // rounding of X's entries and of the QR itself. Householder QR is column-
    // wise backward stable: the computed rest is that of columns moved by
    // about eps sqrt(n) of their norms, so a unit-norm column that is an exact
    // combination with (scaled) coefficients c shows a rest of at most about
    // eps sqrt(n) max(1, sum |c|). Columns that only come close (a calendar year,
    // x + 1e8) leave rests many orders of magnitude above that. Measured at
    // 12 to 2e5 rows: exact constants, dummies and combinations reach 0.4 of
    // it, x + 1e13 lies at 5 to 100 times it; hence the factor 4.
    const double roundoff = 4 * std::numeric_limits<double>::epsilon() * std::sqrt((double)n);
    auto exact = [&](double rest, const arma::vec& c) {
        return rest <= roundoff * std::max(1.0, arma::accu(arma::abs(c)));
    };
    bool depnear = false;  // a dependent column that is a combination only to within tol
    for (arma::uword j = 0; j < p; ++j) {
        const double rest = reduce(j);
        if (!(rest >= tol)) {
            dep.push_back(j);
            if (colnorm(j) > 0 && !exact(rest, share(j, indep.size()))) depnear = true;
            continue;
        }
        // Rows k.. of column j go to (beta, 0, ..., 0).
        const arma::uword k = indep.size();
        double* a = A.colptr(j);
        const double beta = a[k] >= 0 ? -rest : rest;
        a[k] -= beta;
        indep.push_back(j);
        rdiag.push_back(beta);
        vv.push_back(arma::dot(A.col(j).subvec(k, n - 1), A.col(j).subvec(k, n - 1)));
    }
    const arma::uword rank = indep.size();
    const std::string rows = std::to_string(n);
    const std::string spanall = "X has as many linearly independent columns as there are observations (" + rows + ")";
    // What centring mends: columns far from zero against their spread, whose
    // span then holds the constant (or one another) to within tol.
    const std::string centre = "centre them (for example year - mean(year)) and divide each by its SD";

    if (flatbeta && (rank < p || rank == n)) {
        const bool wide = wideerror && p > n;
        std::string msg = std::string(wide ? wideerror : "solve(): solution not found") + ": ";
        if (rank < p) {
            bool zeros = true;
            for (arma::uword j : dep) zeros = zeros && colnorm(j) == 0;
            msg += "X has " + std::to_string(p) + " columns but only " + std::to_string(rank) +
                   (rank == 1 ? " is" : " are") + " linearly independent (" + columnList(dep) +
                   (dep.size() == 1 ? " is" : " are") +
                   (zeros ? " zero" : dep.size() == 1 ? " a combination of the earlier columns"
                                                        : " combinations of the earlier columns") +
                   (depnear && !zeros ? " to within 1e-7, not exactly)" : ")");
            msg += rank == n ? ", as many as there are observations; X needs fewer independent columns than its " +
                                   rows + " rows"
                             : (dep.size() == 1 ? "; drop it" : "; drop them");
            if (depnear && rank < n) msg += ", or, if the columns lie far from zero against their spread, " + centre;
        } else {
            msg += spanall + ", so they fit any response exactly; X needs fewer independent columns than rows";
        }
        if (wide) throw std::out_of_range(msg);
        throw std::runtime_error(msg);
    }

    // The constant column in the span of X's independent columns.
    if (rank < n && reduce(p) >= tol) return;
    std::string msg = "X must not contain the intercept: alpha is the model's intercept, and ";
    if (rank == n)
        throw std::invalid_argument(msg + spanall +
                                    ", so a combination of them is constant; X needs fewer independent columns than rows");
    const arma::vec c = share(p, rank);
    const bool isexact = exact(arma::norm(A.col(p).subvec(rank, n - 1)), c);
    std::vector<arma::uword> used;
    std::vector<double> coef;  // coefficients on X's own columns
    for (arma::uword m = 0; m < rank; ++m)
        if (std::fabs(c(m)) > tol) {
            used.push_back(indep[m]);
            coef.push_back(c(m) * colnorm(p) / colnorm(indep[m]));
        }
    if (used.empty()) used = indep;
    if (!isexact) {
        // Constant only to within tol: dropping a column loses a covariate,
        // centring removes the constant from their span.
        msg += used.size() <= 1
                   ? columnList(used) + " of X is constant to within 1e-7, though not exactly: it lies far from " +
                         "zero against its spread; centre it (for example year - mean(year)) and divide it by its SD"
                   : "a combination of " + columnList(used) + " of X is constant to within 1e-7, though none is " +
                         "exactly constant: the columns lie far from zero against their spread; " + centre;
        throw std::invalid_argument(msg);
    }
    if (used.size() <= 1) {
        msg += columnList(used) + " of X is constant; drop it";
    } else {
        bool equal = true;
        for (double v : coef) equal = equal && std::fabs(v - coef[0]) <= 1e-6 * std::fabs(coef[0]);
        msg += equal ? columnList(used) + " of X sum to a constant"
                     : "a combination of " + columnList(used) + " of X is constant";
        msg += "; drop one of them";
    }
    throw std::invalid_argument(msg);
}
