// Shared numerical toolkit: per-subject split, normal densities, deviance,
// DIC, CPO, the canonical-form normal draws, the Wishart draw and the
// cross-products.
#include "parvolinth.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

static const double LOG2PI = 1.8378770664093453;

// Observations per subject, ids 1 .. nsubj; an id outside fails before any
// block is written.
arma::uvec subjectCounts(const arma::Col<int>& subject, int nsubj) {
    if (nsubj < 0) throw std::out_of_range("Mat::operator(): index out of bounds");
    arma::uvec n(nsubj, arma::fill::zeros);
    for (uword k = 0; k < subject.n_elem; ++k) {
        const long long s = (long long)subject[k] - 1;
        if (s < 0 || s >= nsubj) throw std::out_of_range("Mat::operator(): index out of bounds");
        n[s] += 1;
    }
    return n;
}

SEXP CovUnitSplit(const mat& Z, const mat& X, const vec& y, field<mat>& Zs, field<mat>& ZtZs,
                  field<mat>& Xs, field<vec>& ys, arma::Col<int>& subject) {
    const int nsubj = (int)Zs.n_rows;
    const arma::uvec n = subjectCounts(subject, nsubj);
    uword off = 0;
    for (int i = 0; i < nsubj; ++i) {
        const uword last = off + n[i] - 1;
        if (n[i] == 0 || last >= Z.n_rows || last >= X.n_rows)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        if (last >= y.n_elem) throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
        Zs(i) = Z.rows(off, last);
        ZtZs(i) = Zs(i).t() * Zs(i);
        Xs(i) = X.rows(off, last);
        ys(i) = y.rows(off, last);
        off += n[i];
    }
    return R_NilValue;
}

SEXP zbcomp(const rowvec& bbar, const mat& Z, arma::Col<int>& subject, vec& zb, int nsubj) {
    const arma::uvec n = subjectCounts(subject, nsubj);
    const uword nran = Z.n_cols;
    vec b(nran);
    uword off = 0;
    for (int i = 0; i < nsubj; ++i) {
        const uword last = off + n[i] - 1;
        if (n[i] == 0 || last >= Z.n_rows)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        for (uword j = 0; j < nran; ++j) b[j] = bbar((uword)(j * (uword)nsubj + i));
        if (last >= zb.n_elem) throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
        zb.rows(off, last) = Z.rows(off, last) * b;
        off += n[i];
    }
    return R_NilValue;
}

double loglike(const vec& r, double tau) {
    const double sd = std::sqrt(1.0 / tau);
    double s = 0.0;
    for (uword i = 0; i < r.n_elem; ++i) s += Rf_dnorm4(r[i], 0.0, sd, 1);
    return s;
}

double dev(const vec& r, double tau) { return -2.0 * loglike(r, tau); }

SEXP dmarg(const vec& r, double tau, rowvec& f) {
    const double sd = std::sqrt(1.0 / tau);
    f.set_size(r.n_elem);
    for (uword i = 0; i < r.n_elem; ++i) f[i] = Rf_dnorm4(r[i], 0.0, sd, 0);
    return R_NilValue;
}

SEXP dic3comp(const vec& devs, const mat& F, vec& out) {
    const double Dbar = arma::mean(devs);
    const rowvec fbar = arma::mean(F, 0);
    const double Dhat = -2.0 * arma::accu(arma::log(fbar));
    out(0) = 2.0 * Dbar - Dhat;
    out(1) = Dbar;
    out(2) = Dhat;
    out(3) = out(0) - Dbar;
    return R_NilValue;
}

SEXP cpo(const mat& F, rowvec& logcpo, double& lpml) {
    const mat G = arma::pow(F, -1.0);
    logcpo = arma::mean(G, 0);
    logcpo = arma::log(arma::pow(logcpo, -1.0));
    lpml = arma::accu(logcpo);
    return R_NilValue;
}

mat densaccinit(uword nobs) {
    mat acc(4, nobs);
    acc.row(0).fill(-arma::datum::inf);
    acc.row(1).zeros();
    acc.row(2).fill(-arma::datum::inf);
    acc.row(3).zeros();
    return acc;
}

void lseadd(double v, double& m, double& s) {
    if (v > m) {
        s = s * std::exp(m - v) + 1.0;
        m = v;
    } else if (v == m) {
        s += 1.0;
    } else {
        s += std::exp(v - m);
    }
}

// R's log normal density of a finite x at mean 0 and a finite sd > 0, the
// same arithmetic as dnorm4 with log(sd) taken once per kept draw rather than
// once per observation (a third of the accumulators' cost at 10,000
// observations); the same bits.
static inline double dnormlog0(double x, double sd, double logsd) {
    x = x / sd;
    if (!std::isfinite(x)) return R_NegInf;
    x = std::fabs(x);
    if (x >= 2 * std::sqrt(DBL_MAX)) return R_NegInf;
    return -(M_LN_SQRT_2PI + 0.5 * x * x + logsd);
}

double densacc(const vec& r, double tau, mat& acc) {
    const double sd = std::sqrt(1.0 / tau);
    const bool plain = std::isfinite(sd) && sd > 0;
    const double logsd = plain ? std::log(sd) : 0.0;
    double* a = acc.memptr();
    double s = 0.0;
    for (uword i = 0; i < r.n_elem; ++i, a += 4) {
        const double ld = plain && std::isfinite(r[i]) ? dnormlog0(r[i], sd, logsd) : Rf_dnorm4(r[i], 0.0, sd, 1);
        s += ld;
        lseadd(ld, a[0], a[1]);
        lseadd(-ld, a[2], a[3]);
    }
    return -2.0 * s;
}

SEXP dic3acc(const vec& devs, const mat& acc, vec& out) {
    const double Dbar = arma::mean(devs);
    const double lk = std::log((double)devs.n_elem);
    double sumlog = 0.0;
    for (uword n = 0; n < acc.n_cols; ++n) sumlog += acc(0, n) + std::log(acc(1, n)) - lk;
    const double Dhat = -2.0 * sumlog;
    out(0) = 2.0 * Dbar - Dhat;
    out(1) = Dbar;
    out(2) = Dhat;
    out(3) = out(0) - Dbar;
    return R_NilValue;
}

SEXP cpoacc(const mat& acc, uword nkeep, rowvec& logcpo, double& lpml) {
    if (nkeep == 0) throw std::logic_error("Mat::init(): requested size is not compatible with row vector layout");
    const double lk = std::log((double)nkeep);
    logcpo.set_size(acc.n_cols);
    for (uword n = 0; n < acc.n_cols; ++n) logcpo[n] = -(acc(2, n) + std::log(acc(3, n)) - lk);
    lpml = arma::accu(logcpo);
    return R_NilValue;
}

double logdens(const vec& x, const mat& Phi) {
    if (Phi.n_rows != Phi.n_cols) throw std::logic_error("log_det(): given matrix must be square sized");
    double ld = 0.0;
    if (Phi.n_elem > 0) {
        double val, sign;
        arma::log_det(val, sign, Phi);
        ld = val;
    }
    const double q = arma::as_scalar(x.t() * Phi * x);
    return ((double)x.n_elem * -0.5) * LOG2PI + 0.5 * ld - 0.5 * q;
}

double logmatrixdens(const mat& X, const mat& A, const mat& B) {
    if (A.n_rows != A.n_cols || B.n_rows != B.n_cols)
        throw std::logic_error("log_det(): given matrix must be square sized");
    double lA = 0.0, lB = 0.0, sign;
    if (A.n_elem > 0) arma::log_det(lA, sign, A);
    if (B.n_elem > 0) arma::log_det(lB, sign, B);
    const double t = arma::trace((B * X.t() * A) * X);
    const double n = X.n_rows, p = X.n_cols;
    return (p * -0.5 * n) * LOG2PI + p * 0.5 * lA + n * 0.5 * lB - 0.5 * t;
}

// ---------------------------------------------------------------------------
// Normal draws in canonical form
// ---------------------------------------------------------------------------

// Small systems without the condition estimate.
//
// solve() with no_approx follows its LAPACK solve (LU by dgetrf/dgetrs for a
// general square matrix, dtrtrs for a triangular one) with a condition
// estimate (dgecon, dtrcon) and rejects the system when the estimated
// reciprocal condition number is below machine epsilon or NaN. For the few
// rows of the samplers' systems the estimate costs more than the solve, and
// the samplers solve a system or two per subject and iteration. So for small
// finite systems we make the same LAPACK calls on the same values, then
// bound the condition from the explicit inverse of the factors instead. The
// estimate of the inverse's norm never exceeds its true norm (up to
// rounding), so a reciprocal condition number far above epsilon here means
// solve() accepts the system too. Systems near the threshold, of extreme
// scale or not finite take solve() itself: solutions and failures are
// exactly those of solve().
static const uword SMALLSYS = 16;      // below solve()'s sympd and band dispatch sizes
static const double RCONDSAFE = 1e-8;  // eight orders of magnitude above epsilon

static bool moderate(double v) { return v >= 1e-100 && v <= 1e100; }

// Columns of the inverse of a triangular n x n matrix (column-major, leading
// dimension n, nonzero diagonal; only the triangle is read), one column at a
// time into col; returns false unless 1 / (|A|_1 |A^-1|_1) >= RCONDSAFE.
static bool tribound(const double* A, uword n, bool upper) {
    if (n == 2) {
        // inverse [1/a11, -a12/(a11 a22); 0, 1/a22] or its lower mirror
        const double a11 = std::fabs(A[0]), a22 = std::fabs(A[3]), off = std::fabs(upper ? A[2] : A[1]);
        const double anorm = upper ? std::max(a11, off + a22) : std::max(a11 + off, a22);
        const double ioff = off / (a11 * a22);
        const double inorm = upper ? std::max(1.0 / a11, ioff + 1.0 / a22) : std::max(1.0 / a11 + ioff, 1.0 / a22);
        return moderate(anorm) && moderate(inorm) && 1.0 / (anorm * inorm) >= RCONDSAFE;
    }
    double anorm = 0.0, inorm = 0.0, col[SMALLSYS];
    for (uword j = 0; j < n; ++j) {
        double s = 0.0;
        const uword i0 = upper ? 0 : j, i1 = upper ? j : n - 1;
        for (uword i = i0; i <= i1; ++i) s += std::fabs(A[i + j * n]);
        anorm = std::max(anorm, s);
        for (uword i = 0; i < n; ++i) col[i] = 0.0;
        col[j] = 1.0 / A[j + j * n];
        if (upper) {
            for (uword i = j; i-- > 0;) {
                double t = 0.0;
                for (uword k = i + 1; k <= j; ++k) t += A[i + k * n] * col[k];
                col[i] = -t / A[i + i * n];
            }
        } else {
            for (uword i = j + 1; i < n; ++i) {
                double t = 0.0;
                for (uword k = j; k < i; ++k) t += A[i + k * n] * col[k];
                col[i] = -t / A[i + i * n];
            }
        }
        double c = 0.0;
        for (uword i = 0; i < n; ++i) c += std::fabs(col[i]);
        inorm = std::max(inorm, c);
    }
    return moderate(anorm) && moderate(inorm) && 1.0 / (anorm * inorm) >= RCONDSAFE;
}

// Same bound for the LU factors of dgetrf (unit lower L below the diagonal,
// U on and above it): the row interchanges leave the 1-norm of the inverse
// unchanged, so |A^-1|_1 = |U^-1 L^-1|_1; anorm is |A|_1 of the original.
static bool lubound(const double* LU, uword n, double anorm) {
    if (n == 2) {
        // U^-1 L^-1 = [1/u11 + u12 l21/(u11 u22), -u12/(u11 u22); -l21/u22, 1/u22]
        const double u11 = LU[0], l21 = LU[1], u12 = LU[2], u22 = LU[3];
        const double c1 = std::fabs(1.0 / u11 + u12 * l21 / (u11 * u22)) + std::fabs(l21 / u22);
        const double c2 = std::fabs(u12 / (u11 * u22)) + std::fabs(1.0 / u22);
        const double inorm = std::max(c1, c2);
        return moderate(anorm) && moderate(inorm) && 1.0 / (anorm * inorm) >= RCONDSAFE;
    }
    double inorm = 0.0, col[SMALLSYS];
    for (uword j = 0; j < n; ++j) {
        for (uword i = 0; i < n; ++i) col[i] = (i == j) ? 1.0 : 0.0;
        for (uword i = j + 1; i < n; ++i) {
            double t = 0.0;
            for (uword k = j; k < i; ++k) t += LU[i + k * n] * col[k];
            col[i] -= t;
        }
        for (uword i = n; i-- > 0;) {
            double t = col[i];
            for (uword k = i + 1; k < n; ++k) t -= LU[i + k * n] * col[k];
            col[i] = t / LU[i + i * n];
        }
        double c = 0.0;
        for (uword i = 0; i < n; ++i) c += std::fabs(col[i]);
        inorm = std::max(inorm, c);
    }
    return moderate(anorm) && moderate(inorm) && 1.0 / (anorm * inorm) >= RCONDSAFE;
}

// dtrtrs on R (upper or lower triangle), as solve() runs it for a matrix
// marked or detected as triangular.
static bool smalltri(const mat& R, const vec& b, vec& x, bool upper) {
    const uword n = R.n_rows;
    if (n == 0 || n >= SMALLSYS || R.n_cols != n || b.n_elem != n || !R.is_finite()) return false;
    vec t = b;
    char uplo = upper ? 'U' : 'L', trans = 'N', diag = 'N';
    arma::blas_int bn = (arma::blas_int)n, nrhs = 1, info = 0;
    arma::lapack::trtrs(&uplo, &trans, &diag, &bn, &nrhs, R.memptr(), &bn, t.memptr(), &bn, &info);
    if (info != 0 || !tribound(R.memptr(), n, upper)) return false;
    x = t;
    return true;
}

// dgetrf and dgetrs on a copy of A, as solve() runs them for a general square
// matrix of this size; triangular matrices go to dtrtrs as in solve().
static bool smallsolve(const mat& A, const vec& b, vec& x) {
    const uword n = A.n_rows;
    if (n == 0 || n >= SMALLSYS || A.n_cols != n || b.n_elem != n || !A.is_finite()) return false;
    if (arma::trimat_helper::is_triu(A)) return smalltri(A, b, x, true);
    if (arma::trimat_helper::is_tril(A)) return smalltri(A, b, x, false);
    double lu[SMALLSYS * SMALLSYS];
    arma::blas_int ipiv[SMALLSYS + 2];
    const double* a = A.memptr();
    double anorm = 0.0;
    for (uword j = 0; j < n; ++j) {
        double s = 0.0;
        for (uword i = 0; i < n; ++i) s += std::fabs(a[i + j * n]);
        anorm = std::max(anorm, s);
    }
    std::copy(a, a + n * n, lu);
    arma::blas_int bn = (arma::blas_int)n, nrhs = 1, info = 0;
    arma::lapack::getrf(&bn, &bn, lu, &bn, ipiv, &info);
    if (info != 0) return false;
    vec t = b;
    char trans = 'N';
    arma::lapack::getrs(&trans, &bn, &nrhs, lu, &bn, ipiv, t.memptr(), &bn, &info);
    if (info != 0 || !lubound(lu, n, anorm)) return false;
    x = t;
    return true;
}

// The bool forms of solve() and chol() print a warning line when they fail,
// and every caller here then throws its own error or takes another path, so
// the console would show the failure twice. These run the same functions
// those forms run (the same LAPACK calls and results), without the warning.
static bool solvequiet(vec& x, const mat& A, const vec& b) {
    const bool ok = arma::glue_solve_gen_full::apply(x, A, b, arma::solve_opts::no_approx.flags);
    if (!ok) x.soft_reset();
    return ok;
}

bool cholquiet(mat& R, const mat& A) {
    const bool ok = arma::op_chol::apply_direct(R, A, 0);
    if (!ok) R.soft_reset();
    return ok;
}

// false where solvestrict fails with "solve(): solution not found"; the
// other failures throw as there.
static bool solvetry(const mat& A, const vec& b, vec& x) {
    if (A.n_rows != b.n_rows) throw std::logic_error("solve(): number of rows in the given matrices must be the same");
    // A model without such effects (say, no fixed-effect columns) has an empty system.
    if (A.n_elem == 0 && A.n_rows == A.n_cols) {
        x.reset();
        return true;
    }
    if (smallsolve(A, b, x)) return true;
    return solvequiet(x, A, b);
}

vec solvestrict(const mat& A, const vec& b) {
    vec x;
    if (!solvetry(A, b, x)) throw std::runtime_error("solve(): solution not found");
    return x;
}

mat invstrict(const mat& A) {
    if (A.n_rows != A.n_cols) throw std::logic_error("inv(): given matrix must be square sized");
    mat out;
    // A non-finite matrix has no inverse worth drawing from. inv()'s own
    // failure path would also print a warning; the error says it all.
    if (!A.is_finite() || !arma::op_inv_gen_default::apply_direct(out, A, "inv()"))
        throw std::runtime_error("inv(): matrix appears to be singular");
    return out;
}

static bool choltry(const mat& A, mat& R) {
    if (A.n_rows != A.n_cols) throw std::logic_error("chol(): given matrix must be square sized");
    if (A.n_elem == 0) {
        R.reset();
        return true;
    }
    return cholquiet(R, A);
}

static mat cholstrict(const mat& A) {
    mat R;
    if (!choltry(A, R)) throw std::runtime_error("chol(): decomposition failed");
    return R;
}

// x solving R x = z for an upper-triangular R; false where trisolve fails
// with "solve(): solution not found".
static bool tritry(const mat& R, const vec& z, vec& x) {
    if (R.n_rows != z.n_rows) throw std::logic_error("solve(): number of rows in A and B must be the same");
    if (R.n_elem == 0) {
        x.reset();
        return true;
    }
    if (smalltri(R, z, x, true)) return true;
    const bool ok = arma::glue_solve_tri_full::apply(x, R, z, arma::solve_opts::no_approx.flags |
                                                                  arma::solve_opts::flag_triu);
    if (!ok) x.soft_reset();
    return ok;
}

vec trisolve(const mat& R, const vec& z) {
    vec x;
    if (!tritry(R, z, x)) throw std::runtime_error("solve(): solution not found");
    return x;
}

// The canonical draw on the Jacobi-equilibrated system, taken only where the
// plain draw has just failed (what is its error). With D = diag(Phi)^-1/2 and
// Ps = D Phi D, N(Phi^-1 h, Phi^-1) is N(D Ps^-1 D h, D Ps^-1 D), and Phi =
// D^-1 R_s'R_s D^-1 for R_s = chol(Ps), so x = D (Ps^-1 D h + R_s^-1 z) is
// the same draw as the plain one would be. Columns of X in very different
// units (a covariate and its fifth power, a column 1e8 times another) make
// Phi's condition number exceed what solve() accepts although Ps is well
// conditioned. z holds the normals where the plain draw had consumed them;
// otherwise the p normals are drawn here, at the point where the plain draw
// draws them, and only once the equilibrated system is known to solve, so a
// system that fails here too fails as before: with the same error and, where
// the plain draw failed before its normals, none drawn.
static void scaleddraw(const mat& Phi, const vec& h, vec& out, uword p, const vec* z, const char* what) {
    const uword n = Phi.n_rows;
    if (Phi.n_cols != n || h.n_elem != n || p != n || (z && z->n_elem != n) || !Phi.is_finite())
        throw std::runtime_error(what);
    vec d(n);
    for (uword i = 0; i < n; ++i) {
        const double v = Phi(i, i);
        if (!(v > 0.0)) throw std::runtime_error(what);
        d[i] = 1.0 / std::sqrt(v);
    }
    mat Ps(n, n);
    for (uword j = 0; j < n; ++j)
        for (uword i = 0; i < n; ++i) Ps(i, j) = (d[i] * d[j]) * Phi(i, j);
    vec ms, x;
    mat Rs;
    if (!solvetry(Ps, d % h, ms) || !choltry(Ps, Rs)) throw std::runtime_error(what);
    if (z) {
        if (!tritry(Rs, *z, x)) throw std::runtime_error(what);
    } else {
        // The root solve fails or not by Rs alone (its condition), whatever
        // the right-hand side.
        if (!tritry(Rs, vec(n, arma::fill::ones), x)) throw std::runtime_error(what);
        const vec zn = arma::randn<vec>(p);
        if (!tritry(Rs, zn, x)) throw std::runtime_error(what);
    }
    out = d % (x + ms);
}

// Draws with one or two rows.
//
// The subject draws factorise an nran x nran precision for every subject in
// every iteration; with one or two effects the seven LAPACK and BLAS calls of
// the general path cost many times their arithmetic. For these sizes the
// same steps run inline, operation for operation as the reference LAPACK
// performs them: dgetrf2 and dgetrs for the mean, dpotrf2 for the root,
// dtrtrs for the root solve, with the same failures and the condition checks
// above. The results agree bit for bit with the LAPACK path on the reference
// library, as long as neither side fuses a * b + c into one rounding (x86-64
// builds do not by default); an optimised LAPACK may round differently.
// Returns false, before any draw, where the general path has to decide.
static bool smalldraw(const mat& Phi, const vec& h, vec& out, uword p) {
    const uword n = Phi.n_rows;
    if (n == 0 || n > 2 || Phi.n_cols != n || h.n_elem != n || p != n || !Phi.is_finite()) return false;
    // solve() takes a triangular 2 x 2 system to dtrtrs, as smallsolve does.
    if (arma::trimat_helper::is_triu(Phi) || arma::trimat_helper::is_tril(Phi)) return false;
    const double* a = Phi.memptr();
    double lu[4], m[2];
    if (n == 1) {
        // dgetrf2 with one row leaves the matrix as it is; dgetrs divides.
        lu[0] = a[0];
        if (lu[0] == 0.0 || !lubound(lu, 1, std::fabs(a[0]))) return false;
        m[0] = h[0];
        if (m[0] != 0.0) m[0] = m[0] / lu[0];
    } else {
        // dgetrf2: pivot on the first largest entry of column 1 (idamax),
        // scale by the reciprocal of the pivot (dscal) unless it is below the
        // safe minimum, then update the trailing entry (dgemm, alpha = -1).
        const double anorm = std::max(std::fabs(a[0]) + std::fabs(a[1]), std::fabs(a[2]) + std::fabs(a[3]));
        const bool swap = std::fabs(a[1]) > std::fabs(a[0]);
        double u11 = a[0], l21 = a[1], u12 = a[2], a22 = a[3];
        if (swap) {
            std::swap(u11, l21);
            std::swap(u12, a22);
        }
        if (u11 == 0.0) return false;
        l21 = (std::fabs(u11) >= DBL_MIN) ? (1.0 / u11) * l21 : l21 / u11;
        const double u22 = a22 + (-u12) * l21;
        if (u22 == 0.0) return false;
        lu[0] = u11;
        lu[1] = l21;
        lu[2] = u12;
        lu[3] = u22;
        if (!lubound(lu, 2, anorm)) return false;
        // dgetrs: row interchange (dlaswp), unit lower then upper solve (dtrsm).
        double b1 = h[0], b2 = h[1];
        if (swap) std::swap(b1, b2);
        if (b1 != 0.0) b2 = b2 - b1 * l21;
        if (b2 != 0.0) {
            b2 = b2 / u22;
            b1 = b1 - b2 * u12;
        }
        if (b1 != 0.0) b1 = b1 / u11;
        m[0] = b1;
        m[1] = b2;
    }
    const vec z = arma::randn<vec>(p);
    // dpotrf2 on the upper triangle: square root, then the trailing entry
    // less the square of r12 (dtrsm, dsyrk with alpha = -1, beta = 1).
    if (!(a[0] > 0.0)) {
        scaleddraw(Phi, h, out, p, &z, "chol(): decomposition failed");
        return true;
    }
    mat R(n, n, arma::fill::zeros);
    R(0, 0) = std::sqrt(a[0]);
    if (n == 2) {
        R(0, 1) = a[2] / R(0, 0);
        const double t = 0.0 + R(0, 1) * R(0, 1);
        const double d = -1.0 * t + 1.0 * a[3];
        if (!(d > 0.0)) {
            scaleddraw(Phi, h, out, p, &z, "chol(): decomposition failed");
            return true;
        }
        R(1, 1) = std::sqrt(d);
    }
    vec x;
    if (tribound(R.memptr(), n, true)) {
        // dtrtrs: upper solve (dtrsm).
        x = z;
        if (n == 2 && x[1] != 0.0) {
            x[1] = x[1] / R(1, 1);
            x[0] = x[0] - x[1] * R(0, 1);
        }
        if (x[0] != 0.0) x[0] = x[0] / R(0, 0);
    } else if (!tritry(R, z, x)) {
        scaleddraw(Phi, h, out, p, &z, "solve(): solution not found");
        return true;
    }
    out.set_size(n);
    for (uword i = 0; i < n; ++i) out[i] = x[i] + m[i];
    return true;
}

// Draws the p normals, then factorises; a Phi that is not positive definite
// fails after the normals are consumed. Wherever this fails, the draw is
// retried on the equilibrated system (scaleddraw) before the error is
// raised; every draw that succeeds here is untouched.
static void canondraw_p(const mat& Phi, const vec& h, vec& out, uword p) {
    if (smalldraw(Phi, h, out, p)) return;
    vec mean;
    if (!solvetry(Phi, h, mean)) return scaleddraw(Phi, h, out, p, nullptr, "solve(): solution not found");
    const vec z = arma::randn<vec>(p);
    mat R;
    if (!choltry(Phi, R)) return scaleddraw(Phi, h, out, p, &z, "chol(): decomposition failed");
    vec x;
    if (!tritry(R, z, x)) return scaleddraw(Phi, h, out, p, &z, "solve(): solution not found");
    out = x + mean;
}

void canondraw(const mat& Phi, const vec& h, vec& out) { canondraw_p(Phi, h, out, Phi.n_cols); }

// The columns of X whose sizes differ most, with their means and SDs, and
// the fix: the part of a failed draw's message that a badly scaled design
// calls for.
static std::string designadvice(const mat& X, const char* centre) {
    const uword n = X.n_rows, p = X.n_cols;
    // Mean, SD and root mean square of every column; the root mean square
    // counts a column far from zero as large, as its effect on X'X does.
    vec mean(p), sd(p), rms(p);
    for (uword j = 0; j < p; ++j) {
        const double* x = X.colptr(j);
        double s = 0.0, ss = 0.0;
        for (uword i = 0; i < n; ++i) s += x[i];
        const double m = n > 0 ? s / (double)n : 0.0;
        for (uword i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
        mean[j] = m;
        sd[j] = n > 1 ? std::sqrt(ss / (double)(n - 1)) : 0.0;
        rms[j] = n > 0 ? std::sqrt(ss / (double)n + m * m) : 0.0;
    }
    char buf[160];
    std::string msg;
    if (p >= 2) {
        uword lo = rms.index_min(), hi = rms.index_max();
        if (lo == hi) {
            lo = 0;
            hi = 1;
        }
        const uword a = std::min(lo, hi), b = std::max(lo, hi);
        std::snprintf(buf, sizeof buf, "columns %llu and %llu of X differ most in size (mean %.2g and SD %.2g against "
                      "mean %.2g and SD %.2g); ", (unsigned long long)a + 1, (unsigned long long)b + 1, mean[a], sd[a],
                      mean[b], sd[b]);
        msg += buf;
    } else if (p == 1) {
        std::snprintf(buf, sizeof buf, "column 1 of X has mean %.2g and SD %.2g; ", mean[0], sd[0]);
        msg += buf;
    }
    msg += centre;
    msg += " and divide it by its SD (and transform alpha and beta back)";
    return msg;
}

[[noreturn]] void betafail(const mat& X, const std::runtime_error& e) {
    const std::string what = e.what();
    if (what != "solve(): solution not found" && what != "chol(): decomposition failed") throw;
    throw std::runtime_error(what + ": the fixed-effect system of X cannot be solved at this precision (its columns "
                                    "are nearly collinear or of very different sizes); " +
                             designadvice(X, "centre each column of X"));
}

[[noreturn]] void subjectfail(const mat& X, const std::runtime_error& e) {
    const std::string what = e.what();
    if (what != "solve(): solution not found") throw;
    throw std::runtime_error(what + ": a subject's system cannot be solved at this precision, the chain having left "
                                    "the scale of the data (as covariates far from zero or in large units make it "
                                    "do); " +
                             designadvice(X, "centre y and each column of X"));
}

static uword countArg(int p) {
    if (p < 0) throw std::logic_error("Mat::init(): requested size is too large");
    return (uword)p;
}

// Linear term tau X'(y - c); y and c of other lengths fail as a subtraction.
static vec crossterm(const mat& X, const vec& y, const vec& c, double tau) { return tau * (X.t() * (y - c)); }

SEXP rmvnbasic(const mat& Phi, const vec& h, vec& out) {
    canondraw(Phi, h, out);
    return R_NilValue;
}

SEXP rmvnlschol(const mat& X, const mat& XtX, const vec& y, const vec& c, vec& out, int p, double tau) {
    const vec h = crossterm(X, y, c, tau);
    const mat Phi = arma::symmatl(tau * XtX);
    canondraw_p(Phi, h, out, countArg(p));
    return R_NilValue;
}

SEXP rmvnchol(const mat& X, const mat& XtX, const mat& P0, const vec& y, const vec& c, vec& out, int p,
              double tau) {
    const vec h = crossterm(X, y, c, tau);
    const mat Phi = arma::symmatl(tau * XtX + P0);
    canondraw_p(Phi, h, out, countArg(p));
    return R_NilValue;
}

SEXP rmvnmean(const mat& X, const mat& XtX, const mat& P0, const vec& y, const vec& c, const vec& m,
              vec& out, int p, double tau) {
    const vec h = crossterm(X, y, c, tau) + P0 * m;
    const mat Phi = arma::symmatl(tau * XtX + P0);
    canondraw_p(Phi, h, out, countArg(p));
    return R_NilValue;
}

SEXP rmvnsample(const mat& Phi, const vec& m, vec& out) {
    const vec z = arma::randn<vec>(Phi.n_cols);
    const mat R = cholstrict(Phi);
    const vec x = trisolve(R, z);
    out = x + m;
    return R_NilValue;
}

SEXP rmvnrnd(const mat& Phi, mat& out, rowvec& mu) {
    const mat R = cholstrict(Phi);
    for (uword i = 0; i < out.n_rows; ++i) {
        const vec z = arma::randn<vec>(out.n_cols);
        const vec x = solvestrict(R, z);
        out.row(i) = x.t() + mu;
    }
    return R_NilValue;
}

SEXP rmvncolrnd(const mat& Phi, mat& out, vec& mu) {
    const mat R = cholstrict(Phi);
    for (uword j = 0; j < out.n_cols; ++j) {
        const vec z = arma::randn<vec>(out.n_rows);
        const vec x = solvestrict(R, z);
        out.col(j) = x + mu;
    }
    return R_NilValue;
}

SEXP wishrnd(mat& out, const mat& S, double df) {
    const uword p = out.n_rows;
    const mat R = cholstrict(S);
    mat A(p, p, arma::fill::zeros);
    for (uword i = 0; i < p; ++i) {
        A(i, i) = std::sqrt(rchisq1(df - (double)i));
        for (uword j = 0; j < i; ++j) A(i, j) = rnorm1(0.0, 1.0);
    }
    out = R.t() * A * A.t() * R;
    return R_NilValue;
}

SEXP prodMatOne(const mat& A, mat& out) {
    out = A.t() * A;
    return R_NilValue;
}

SEXP prodMatTwo(const mat& A, const mat& B, mat& out) {
    out = A.t() * B;
    return R_NilValue;
}

SEXP prodMatVec(const mat& A, const vec& v, mat& out) {
    out = A.t() * v;
    return R_NilValue;
}
