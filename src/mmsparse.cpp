// Multiple-membership term over the non-zero weights.
//
// Every observation belongs to a few units, so the weight matrix is held as
// Armadillo's compressed-column sp_mat (per unit its rows) and its transpose
// (per observation its units), built once per call from the dense argument.
// The sampler keeps W u of the current unit effects and hands it to every
// step that only reads it, forming it again only when u changes.
//
// The products below add the non-zero terms in the order of the dense BLAS
// products they replace (per row in column order for A v, per column in row
// order for A'v and A'A), so results agree with the dense steps bit for bit
// wherever the dense product went through the reference BLAS: a zero weight
// adds an exact zero there.
#include "parvolinth.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::sp_mat;
using arma::uword;
using arma::vec;

// W'W on the upper triangle of the n x n matrix at p (zeroed first), every
// entry summed over the observations in order, as the dense rank-k update
// does.
static void wtwupper(const sp_mat& T, uword n, double* p) {
    std::fill(p, p + n * n, 0.0);
    const uword* cp = T.col_ptrs;
    const uword* ri = T.row_indices;
    const double* tv = T.values;
    for (uword i = 0; i < T.n_cols; ++i) {
        for (uword ka = cp[i]; ka < cp[i + 1]; ++ka) {
            const uword a = ri[ka];
            const double wa = tv[ka];
            for (uword kb = ka; kb < cp[i + 1]; ++kb) p[a + ri[kb] * n] += wa * tv[kb];
        }
    }
}

mmweights mmweightsform(const mat& W, bool crossprod) {
    mmweights f;
    f.byunit = sp_mat(W);
    f.byobs = f.byunit.t();
    const uword n = W.n_cols;
    if (crossprod && n <= 1024) {
        f.wtw.set_size(n, n);
        wtwupper(f.byobs, n, f.wtw.memptr());
    }
    return f;
}

void mmprod(const sp_mat& A, const vec& v, vec& out) {
    if (A.n_cols != v.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(A.n_rows, A.n_cols, v.n_rows, 1,
                                                                    "matrix multiplication"));
    out.zeros(A.n_rows);
    double* o = out.memptr();
    const double* vp = v.memptr();
    const uword* cp = A.col_ptrs;
    const uword* ri = A.row_indices;
    const double* av = A.values;
    for (uword j = 0; j < A.n_cols; ++j) {
        const double t = vp[j];
        for (uword k = cp[j]; k < cp[j + 1]; ++k) o[ri[k]] += t * av[k];
    }
}

void mmtprod(const sp_mat& A, const vec& v, vec& out) {
    if (A.n_rows != v.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(A.n_cols, A.n_rows, v.n_rows, 1,
                                                                    "matrix multiplication"));
    out.set_size(A.n_cols);
    const double* vp = v.memptr();
    const uword* cp = A.col_ptrs;
    const uword* ri = A.row_indices;
    const double* av = A.values;
    for (uword j = 0; j < A.n_cols; ++j) {
        double s = 0.0;
        for (uword k = cp[j]; k < cp[j + 1]; ++k) s += av[k] * vp[ri[k]];
        out[j] = s;
    }
}

void mmcolsumsq(const sp_mat& A, vec& out) {
    out.set_size(A.n_cols);
    const uword* cp = A.col_ptrs;
    const double* av = A.values;
    for (uword j = 0; j < A.n_cols; ++j) {
        double s = 0.0;
        for (uword k = cp[j]; k < cp[j + 1]; ++k) s += av[k] * av[k];
        out[j] = s;
    }
}

double mmquad(const sp_mat& Q, const vec& u) {
    if (Q.n_rows != u.n_elem || Q.n_cols != u.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(1, u.n_rows, Q.n_rows, Q.n_cols,
                                                                    "matrix multiplication"));
    // (u'Q) u, the order in which the dense expression is evaluated.
    const double* up = u.memptr();
    const uword* cp = Q.col_ptrs;
    const uword* ri = Q.row_indices;
    const double* qv = Q.values;
    double q = 0.0;
    for (uword j = 0; j < Q.n_cols; ++j) {
        double t = 0.0;
        for (uword k = cp[j]; k < cp[j + 1]; ++k) t += up[ri[k]] * qv[k];
        q += t * up[j];
    }
    return q;
}

mat quadformsp(const mat& U, const sp_mat& Q) {
    if (Q.n_cols != U.n_rows || Q.n_rows != U.n_rows)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(Q.n_rows, Q.n_cols, U.n_rows, U.n_cols, "matrix multiplication"));
    const uword q = U.n_cols;
    mat S(q, q, arma::fill::zeros);
    for (uword j = 0; j < Q.n_cols; ++j)
        for (uword k = Q.col_ptrs[j]; k < Q.col_ptrs[j + 1]; ++k) {
            const uword i = Q.row_indices[k];
            const double v = Q.values[k];
            for (uword h = 0; h < q; ++h) {
                const double vj = v * U(j, h);
                for (uword g = 0; g < q; ++g) S(g, h) += U(i, g) * vj;
            }
        }
    return S;
}

sp_mat carprecision(const mat& Omega, const vec& omegaplus) {
    const uword n = Omega.n_rows;
    if (Omega.n_cols != n || omegaplus.n_elem != n) {
        // Malformed sizes keep the dense construction and its size errors.
        mat Q = -Omega;
        Q.diag() = omegaplus;
        return sp_mat(Q);
    }
    // The non-zeros of -Omega with omegaplus on the diagonal, column by
    // column in one read of Omega: the same matrix as converting the dense
    // Q, without an nunits x nunits copy.
    std::vector<uword> rows, colptr(n + 1, 0);
    std::vector<double> vals;
    const double* p = Omega.memptr();
    for (uword k = 0; k < n; ++k) {
        const double* col = p + (size_t)k * n;
        for (uword i = 0; i < n; ++i) {
            const double v = i == k ? omegaplus[k] : -col[i];
            if (v != 0) {
                rows.push_back(i);
                vals.push_back(v);
            }
        }
        colptr[k + 1] = rows.size();
    }
    return sp_mat(arma::uvec(rows), arma::uvec(colptr), vec(vals), n, n);
}

void mmprecision(const mmweights& W, double taue, double tauu, mat& Phi) {
    const uword n = W.byunit.n_cols;
    Phi.set_size(n, n);
    double* p = Phi.memptr();
    if (W.wtw.n_rows == n && W.wtw.n_cols == n)
        std::copy(W.wtw.memptr(), W.wtw.memptr() + n * n, p);
    else
        wtwupper(W.byobs, n, p);
    for (uword b = 0; b < n; ++b) {
        for (uword a = 0; a < b; ++a) {
            const double v = taue * p[a + b * n];
            p[a + b * n] = v;
            p[b + a * n] = v;
        }
        p[b + b * n] = taue * p[b + b * n] + tauu;
    }
}

void cholcanondraw(mat& Phi, const vec& h, vec& out) {
    const uword n = Phi.n_rows;
    // The one- and two-row draws, malformed systems and non-finite precisions
    // keep the general draw and its failures.
    if (n <= 2 || Phi.n_cols != n || h.n_elem != n || !Phi.is_finite()) {
        canondraw(Phi, h, out);
        return;
    }
    arma::uword kd = 0;
    if (arma::band_helper::is_band_upper(kd, Phi, uword(32))) {
        // chol() factorises a banded matrix in band storage; take its factor
        // so that the root is the same as the general draw's.
        mat R;
        if (!cholquiet(R, Phi)) {
            canondraw(Phi, h, out);
            return;
        }
        Phi = R;
    } else {
        // In place on the upper triangle; the strict lower triangle keeps
        // Phi, so a failed factorisation can be undone.
        const vec d = Phi.diag();
        char uplo = 'U';
        arma::blas_int bn = (arma::blas_int)n, info = 0;
        arma::lapack::potrf(&uplo, &bn, Phi.memptr(), &bn, &info);
        if (info != 0) {
            Phi = arma::symmatl(Phi);
            Phi.diag() = d;
            canondraw(Phi, h, out);
            return;
        }
        Phi = arma::trimatu(Phi);
    }
    // Mean from the factor: R'R m = h by two triangular solves.
    vec m = h;
    char uplo = 'U', tr = 'T', nt = 'N', diag = 'N';
    arma::blas_int bn = (arma::blas_int)n, nrhs = 1, info = 0;
    arma::lapack::trtrs(&uplo, &tr, &diag, &bn, &nrhs, Phi.memptr(), &bn, m.memptr(), &bn, &info);
    if (info == 0) arma::lapack::trtrs(&uplo, &nt, &diag, &bn, &nrhs, Phi.memptr(), &bn, m.memptr(), &bn, &info);
    if (info != 0) throw std::runtime_error("solve(): solution not found");
    const vec z = arma::randn<vec>(n);
    const vec x = trisolve(Phi, z);
    out = x + m;
}

void usweep(const mat& X, const sp_mat& Omega, const sp_mat& W, const vec& wsumsq, const sp_mat& Wsubj,
            const vec& beta, const vec& zb, const vec& y, const vec& omegaplus, vec& u, vec& Wu, vec& mm,
            double alpha, double taue, double tauu, int nunits) {
    // Running fit and Omega u, corrected per unit on that unit's non-zero
    // rows and neighbours instead of being recomputed.
    vec f = ((X * beta + alpha) + zb) + Wu;
    vec g;
    mmprod(Omega, u, g);
    if (nunits > 0 && y.n_elem != f.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(y.n_rows, 1, f.n_rows, 1, "subtraction"));
    if (nunits > 0 && ((uword)nunits > W.n_cols || (uword)nunits > Omega.n_cols || (uword)nunits > u.n_elem ||
                       (uword)nunits > wsumsq.n_elem || (uword)nunits > omegaplus.n_elem))
        throw std::out_of_range("Mat::col(): index out of bounds");
    if (W.n_rows != f.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(f.n_rows, 1, W.n_rows, 1, "subtraction"));
    double* fp = f.memptr();
    double* gp = g.memptr();
    const double* yp = y.memptr();
    const uword* wc = W.col_ptrs;
    const uword* wr = W.row_indices;
    const double* wv = W.values;
    const uword* oc = Omega.col_ptrs;
    const uword* orow = Omega.row_indices;
    const double* ov = Omega.values;
    for (int j = 0; j < nunits; ++j) {
        const uword jj = (uword)j;
        const double uold = u[jj];
        // f -= W.col(j) u_j; g -= Omega.col(j) u_j; d = W.col(j)'(y - f).
        double d = 0.0;
        for (uword k = wc[jj]; k < wc[jj + 1]; ++k) {
            const uword i = wr[k];
            fp[i] -= wv[k] * uold;
            d += wv[k] * (yp[i] - fp[i]);
        }
        for (uword k = oc[jj]; k < oc[jj + 1]; ++k) gp[orow[k]] -= ov[k] * uold;
        const double v = 1.0 / (wsumsq[jj] * taue + omegaplus[jj] * tauu);
        const double unew = rnorm1((taue * d + tauu * gp[jj]) * v, std::sqrt(v));
        u[jj] = unew;
        for (uword k = wc[jj]; k < wc[jj + 1]; ++k) fp[wr[k]] += wv[k] * unew;
        for (uword k = oc[jj]; k < oc[jj + 1]; ++k) gp[orow[k]] += ov[k] * unew;
    }
    // The intrinsic prior leaves the overall level to the intercept.
    const double m = arma::mean(u);
    u -= m;
    mmprod(W, u, Wu);
    mmprod(Wsubj, u, mm);
}

void alphawu(const mat& X, const vec& Wu, const vec& beta, const vec& zb, const vec& y, vec& resid, double& alpha,
             double taue, double prec, long nobs) {
    resid = y - ((X * beta + Wu) + zb);
    const double s = arma::accu(resid);
    const double v = 1.0 / ((double)nobs * taue + prec);
    alpha = rnorm1(s * taue * v, std::sqrt(v));
    resid -= alpha;
}

void betawu(const mat& X, const mat& XtX, const vec& y, vec& beta, const vec& Wu, double alpha, double taue,
            double taubeta, bool flat, const vec& zb, int nfix) {
    const vec c = zb + alpha + Wu;
    try {
        if (flat) {
            rmvnlschol(X, XtX, y, c, beta, nfix, taue);
        } else {
            const mat P0 = taubeta * arma::eye(nfix, nfix);
            rmvnchol(X, XtX, P0, y, c, beta, nfix, taue);
        }
    } catch (const std::runtime_error& e) {
        betafail(X, e);
    }
}

void bcholwu(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<vec>& ys,
             const vec& beta, const vec& Wu, double alpha, double taue, const rowvec& taub, vec& zb, mat& B,
             int nran) {
    if (nran < 0 || taub.n_elem < (uword)nran) throw std::out_of_range("Mat::operator(): index out of bounds");
    const uword p = (uword)nran;
    mat P0(p, p, arma::fill::zeros);
    for (uword j = 0; j < p; ++j) P0(j, j) = taub[j];
    // Work vectors sized once for the largest subject; the per-subject views
    // and the small precision live in Armadillo's local storage.
    uword nmax = 0;
    for (uword i = 0; i < Zs.n_elem; ++i) nmax = std::max(nmax, Zs(i).n_rows);
    vec cbuf(nmax), rbuf(nmax), h(p), b;
    mat Phi(p, p);
    const double* bp = beta.memptr();
    uword start = 0;
    for (uword i = 0; i < Zs.n_elem; ++i) {
        const mat& Zi = Zs(i);
        const mat& Xi = Xs(i);
        const vec& yi = ys(i);
        const mat& ZtZi = ZtZs(i);
        const uword ni = Zi.n_rows;
        if (Xi.n_rows != ni || yi.n_elem != ni || Xi.n_cols != beta.n_elem || Zi.n_cols != p ||
            ZtZi.n_rows != p || ZtZi.n_cols != p || start + ni > Wu.n_elem || start + ni > zb.n_elem)
            arma::arma_stop_logic_error("bcholstep: subject block sizes do not match");
        // c = (X_i beta + alpha) + (W u)_i; h = taue Z_i'(y_i - c).
        const double* xp = Xi.memptr();
        const double* wup = Wu.memptr() + start;
        const double* yp = yi.memptr();
        double* cp = cbuf.memptr();
        double* rp = rbuf.memptr();
        for (uword r = 0; r < ni; ++r) cp[r] = 0.0;
        for (uword q = 0; q < Xi.n_cols; ++q) {
            const double t = bp[q];
            const double* xc = xp + q * ni;
            for (uword r = 0; r < ni; ++r) cp[r] += t * xc[r];
        }
        for (uword r = 0; r < ni; ++r) rp[r] = yp[r] - ((cp[r] + alpha) + wup[r]);
        const double* zp = Zi.memptr();
        for (uword q = 0; q < p; ++q) {
            double s = 0.0;
            const double* zc = zp + q * ni;
            for (uword r = 0; r < ni; ++r) s += zc[r] * rp[r];
            h[q] = taue * s;
        }
        const double* a = ZtZi.memptr();
        for (uword q = 0; q < p; ++q)
            for (uword r = q; r < p; ++r) {
                const double v = taue * a[r + q * p] + P0(r, q);
                Phi(r, q) = v;
                Phi(q, r) = v;
            }
        canondraw(Phi, h, b);
        for (uword q = 0; q < p; ++q) B(i, q) = b[q];
        double* zbp = zb.memptr() + start;
        for (uword r = 0; r < ni; ++r) zbp[r] = 0.0;
        for (uword q = 0; q < p; ++q) {
            const double t = b[q];
            const double* zc = zp + q * ni;
            for (uword r = 0; r < ni; ++r) zbp[r] += t * zc[r];
        }
        start += ni;
    }
}

void clustermmwu(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<vec>& ys,
                 field<vec>& ytilde, mat& Bprec, const vec& Wu, const vec& beta, double alpha, double taue,
                 const rowvec& taub, mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust,
                 double& conc, int nran) {
    // The multiple-membership fit is held fixed during the sweep: moved to
    // the response, it leaves the plain subject sweep.
    const uword n = Zs.n_elem;
    field<vec> yu(n, 1);
    uword start = 0;
    for (uword i = 0; i < n; ++i) {
        const uword ni = ys(i).n_elem;
        if (Xs(i).n_rows != ni)
            arma::arma_stop_logic_error(arma::arma_incompat_size_string(Xs(i).n_rows, 1, ni, 1, "addition"));
        if (start + ni > Wu.n_elem) throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
        yu(i) = ys(i) - Wu.subvec(start, arma::size(ni, 1));
        start += ni;
    }
    clusterstep(Zs, ZtZs, Xs, yu, ytilde, Bprec, beta, alpha, taue, taub, bstar, labels, num, nclust, conc, nran);
}

void uinddraw(const mat& X, const mmweights& W, const sp_mat& Wsubj, const vec& beta, const vec& zb, const vec& y,
              const vec* m, vec& u, vec& Wu, vec& mm, mat& Phi, double alpha, double taue, double tauu) {
    const vec c = (X * beta + alpha) + zb;
    if (y.n_elem != c.n_elem)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(y.n_rows, 1, c.n_rows, 1, "subtraction"));
    const vec r = y - c;
    vec h;
    mmtprod(W.byunit, r, h);
    h *= taue;
    // The prior mean enters as tauu m, the product tauu I m of the dense form.
    if (m) h += tauu * (*m);
    mmprecision(W, taue, tauu, Phi);
    cholcanondraw(Phi, h, u);
    mmprod(W.byunit, u, Wu);
    mmprod(Wsubj, u, mm);
}
