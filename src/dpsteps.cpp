// Dirichlet-process machinery shared by the DP samplers: the categorical draw,
// the subject label sweep, the cluster locations, the concentration update and
// the least-squares clustering summary.
#include "parvolinth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

// Non-aliasing pointers let the compiler vectorise the tile loops.
#if defined(__GNUC__) || defined(__clang__)
#define PV_RESTRICT __restrict__
#define PV_NOINLINE __attribute__((noinline, hot))
#else
#define PV_RESTRICT
#define PV_NOINLINE
#endif

// ---------------------------------------------------------------------------
// Categorical draw and the weight pieces of the label sweep
// ---------------------------------------------------------------------------

uword rdrawone(const vec& p, unsigned long K) {
    const uword n = p.n_elem;
    const double* pp = p.memptr();
    double mx = -arma::datum::inf;
    for (uword j = 0; j < n; ++j) {
        if (std::isnan(pp[j])) throw std::logic_error("sort_index(): detected NaN");
        if (pp[j] > mx) mx = pp[j];
    }
    const double u = runif1(0.0, 1.0);
    if (K == 0 || n == 0) throw std::out_of_range("Mat::operator(): index out of bounds");
    // The categories are taken in decreasing probability, ties by increasing
    // index, until the running sum exceeds u. Only a prefix of that order is
    // needed: the categories at or above a threshold form one, so they alone
    // are sorted, and the threshold is lowered until the prefix decides the
    // draw (the weights of a sweep are usually concentrated on a few clusters).
    struct Cat {
        double p;
        uword idx;
    };
    auto first = [](const Cat& a, const Cat& b) { return a.p > b.p || (a.p == b.p && a.idx < b.idx); };
    std::vector<Cat> top;
    double tau = mx > 0.0 ? mx * 0.5 : -arma::datum::inf;
    for (;;) {
        top.clear();
        double s = 0.0;
        for (uword j = 0; j < n; ++j)
            if (pp[j] >= tau) {
                top.push_back(Cat{pp[j], j});
                s += pp[j];
            }
        const bool whole = top.size() == n;
        // Sort only a prefix that can decide: its sum passes u (with room for
        // rounding), it reaches position K - 1, or it is everything.
        if (whole || top.size() >= K || s > u + 1e-9) {
            std::sort(top.begin(), top.end(), first);
            double c = 0.0;
            for (uword t = 0; t < top.size(); ++t) {
                c += top[t].p;
                if (c > u) return top[t].idx;
                if ((unsigned long)t == K - 1) return top[t].idx;
            }
            if (whole) throw std::out_of_range("Mat::operator(): index out of bounds");
        }
        tau = tau > 1e-300 ? tau * 0.0625 : -arma::datum::inf;
    }
}

void dplogprior(const arma::Col<int>& num, int nclust, uword n, double conc, vec& logw) {
    if (nclust < 0 || num.n_elem < (uword)nclust) throw std::out_of_range("Mat::operator(): index out of bounds");
    const double denom = (double)n - 1.0 + conc;
    logw.set_size((uword)nclust + 1);
    // Most clusters are small: the logs of the small sizes are formed once.
    const int nsmall = 32;
    double small[nsmall + 1];
    for (int c = 0; c <= nsmall; ++c) small[c] = arma::datum::nan;
    for (uword m = 0; m < (uword)nclust; ++m) {
        const int c = num(m);
        if (c >= 0 && c <= nsmall) {
            if (std::isnan(small[c])) small[c] = std::log((double)c / denom);
            logw(m) = small[c];
        } else {
            logw(m) = std::log((double)c / denom);
        }
    }
    logw((uword)nclust) = std::log(conc / denom);
}

void dpnormalize(vec& w) {
    const uword n = w.n_elem;
    double* p = w.memptr();
    double mx = -std::numeric_limits<double>::infinity();
    bool bad = false;
    for (uword j = 0; j < n; ++j) {
        if (std::isnan(p[j]) || p[j] == std::numeric_limits<double>::infinity()) bad = true;
        else if (p[j] > mx) mx = p[j];
    }
    if (bad) {
        // An infinite weight or a NaN has no normalised form: the natural-scale
        // weights would be Inf/Inf. The draw reports it.
        w.fill(arma::datum::nan);
        return;
    }
    if (mx == -std::numeric_limits<double>::infinity()) {
        w.fill(1.0 / (double)n);
        return;
    }
    double s = 0.0;
    for (uword j = 0; j < n; ++j) {
        p[j] = std::exp(p[j] - mx);
        s += p[j];
    }
    for (uword j = 0; j < n; ++j) p[j] /= s;
}

// ---------------------------------------------------------------------------
// Subject label sweep
// ---------------------------------------------------------------------------

void dpdesignsweep(const field<mat>& Zs, const field<mat>& ZtZs, const field<vec>& ys, field<vec>& ytilde,
                   const mat& Bprec, const std::function<double(double)>& addlogprior0, double taue, mat& bstar,
                   arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double conc, int p,
                   const std::function<void(uword, vec&)>& offset) {
    const uword n = Zs.n_elem;
    if (n == 0) return;
    vec o;     // offset of the visited subject
    vec zrow;  // one row of Z_i times every location
    double llconst = 0.0;
    auto visit = [&](uword i) {
        offset(i, o);
        ytilde(i) = ys(i) - o;
    };
    auto logmarg = [&](uword i) {
        // Marginal likelihood by p(y | b = 0) p(b = 0) / p(b = 0 | y).
        const double L0 = addlogprior0(loglike(ytilde(i), taue));
        const vec h = taue * (Zs(i).t() * ytilde(i));
        const mat Phi = taue * ZtZs(i) + Bprec;
        const vec bhat = solvestrict(Phi, h);
        const double lp0 = logdens(bhat, Phi);
        // Normal log-likelihood of the subject's rows: this constant minus
        // taue/2 times the residual sum of squares.
        const double sd = std::sqrt(1.0 / taue);
        llconst = -(double)ys(i).n_elem * (M_LN_SQRT_2PI + std::log(sd));
        if (Zs(i).n_cols != bstar.n_cols)
            arma::arma_stop_logic_error(arma::arma_incompat_size_string(Zs(i).n_rows, Zs(i).n_cols, bstar.n_cols,
                                                                        bstar.n_rows, "matrix multiplication"));
        if (ys(i).n_elem != o.n_elem || Zs(i).n_rows != o.n_elem)
            arma::arma_stop_logic_error(arma::arma_incompat_size_string(ys(i).n_rows, 1, o.n_rows, 1, "subtraction"));
        return L0 - lp0;
    };
    // Likelihood at location m: residual y_i - (o_i + Z_i bstar.row(m)').
    // The sums of squares of all locations are formed together, row by row,
    // when the first location is asked for.
    vec ss;
    auto loglik = [&](uword i, uword m) {
        if (m == 0) {
            const mat& Zi = Zs(i);
            const double* yi = ys(i).memptr();
            const uword ni = Zi.n_rows, nc = Zi.n_cols, K = bstar.n_rows;
            ss.zeros(K);
            zrow.set_size(K);
            double* sp = ss.memptr();
            double* zp = zrow.memptr();
            for (uword l = 0; l < ni; ++l) {
                std::fill(zp, zp + K, 0.0);
                for (uword j = 0; j < nc; ++j) {
                    const double zlj = Zi.at(l, j);
                    const double* bj = bstar.colptr(j);
                    for (uword c = 0; c < K; ++c) zp[c] += zlj * bj[c];
                }
                const double yl = yi[l], ol = o[l];
                for (uword c = 0; c < K; ++c) {
                    const double r = yl - (ol + zp[c]);
                    sp[c] += r * r;
                }
            }
        }
        return llconst - 0.5 * taue * ss[m];
    };
    auto newloc = [&](uword i, vec& loc) { rmvnchol(Zs(i), ZtZs(i), Bprec, ys(i), o, loc, p, taue); };
    dpsweep(n, labels, num, nclust, bstar, conc, visit, loglik, logmarg, newloc);
}

void dpsubjectsweep(const field<mat>& Zs, const field<mat>& ZtZs, const field<vec>& ys, field<vec>& ytilde,
                    mat& Bprec, double taue, const rowvec& taub, mat& bstar, arma::Col<int>& labels,
                    arma::Col<int>& num, int& nclust, double conc, int nran,
                    const std::function<void(uword, vec&)>& offset) {
    if (Zs.n_elem == 0) return;
    if (nran < 0) throw std::logic_error("Mat::init(): requested size is too large");
    const uword k = (uword)nran;
    // The prior precision of a location is the same for every subject.
    Bprec.eye(k, k);
    for (uword j = 0; j < k; ++j) Bprec(j, j) = taub(j);
    auto addlogprior0 = [&](double L0) {
        for (uword j = 0; j < k; ++j) L0 += Rf_dnorm4(0.0, 0.0, std::sqrt(1.0 / taub(j)), 1);
        return L0;
    };
    dpdesignsweep(Zs, ZtZs, ys, ytilde, Bprec, addlogprior0, taue, bstar, labels, num, nclust, conc, nran, offset);
}

SEXP clusterstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<vec>& ys,
                 field<vec>& ytilde, mat& Bprec, const vec& beta, double alpha, double taue, const rowvec& taub,
                 mat& bstar, arma::Col<int>& labels, arma::Col<int>& num, int& nclust, double& conc, int nran) {
    if (Xs.n_elem < Zs.n_elem) throw std::out_of_range("field::operator(): index out of bounds");
    dpsubjectsweep(Zs, ZtZs, ys, ytilde, Bprec, taue, taub, bstar, labels, num, nclust, conc, nran,
                   [&](uword i, vec& o) { o = Xs(i) * beta + alpha; });
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Cluster locations
// ---------------------------------------------------------------------------

static mat cholupper(const mat& A) {
    mat R;
    if (!cholquiet(R, A)) throw std::runtime_error("chol(): decomposition failed");
    return R;
}

// Draw from N(taue Phi^-1 h, Phi^-1), Phi = taue S + P0, S and h summed over
// the members (given by index into the blocks, in member order).
void clustdraw(const field<mat>& Zs, const field<mat>& ZtZs, const field<vec>& ytilde, const uword* members,
               uword nmem, const mat& P0, vec& b, double taue) {
    if (nmem == 0) throw std::out_of_range("field::operator(): index out of bounds");
    const uword k = Zs(members[0]).n_cols;
    mat S(k, k, arma::fill::zeros);
    vec h(k, arma::fill::zeros);
    for (uword j = 0; j < nmem; ++j) {
        const uword s = members[j];
        S += ZtZs(s);
        h += Zs(s).t() * ytilde(s);
    }
    const mat Phi = arma::symmatl(taue * S + P0);
    const vec mean = taue * solvestrict(Phi, h);
    const vec z = arma::randn<vec>(k);
    const mat R = cholupper(Phi);
    const vec x = trisolve(R, z);
    b = mean + x;
}

SEXP rmvncholclust(const field<mat>& Zs, const field<mat>& ZtZs, const mat& P0, const field<vec>& ytilde, vec& b,
                   double taue) {
    const uword n = Zs.n_elem;
    if (ZtZs.n_elem < n || ytilde.n_elem < n) throw std::out_of_range("field::operator(): index out of bounds");
    std::vector<uword> members(n);
    for (uword j = 0; j < n; ++j) members[j] = j;
    clustdraw(Zs, ZtZs, ytilde, members.data(), n, P0, b, taue);
    return R_NilValue;
}

SEXP rmvnqrclust(const field<mat>& Zs, const mat& R0, const field<vec>& ytilde, vec& b, double taue) {
    const uword nb = Zs.n_elem;
    if (nb == 0 || ytilde.n_elem < nb) throw std::out_of_range("field::operator(): index out of bounds");
    const uword k = Zs(0).n_cols;
    const double s = std::sqrt(taue);
    uword N = 0;
    for (uword j = 0; j < nb; ++j) N += Zs(j).n_rows;
    const vec z = arma::randn<vec>(k);
    mat A(N + k, k, arma::fill::zeros);
    vec v(N + k, arma::fill::zeros);
    uword off = 0;
    for (uword j = 0; j < nb; ++j) {
        const uword nj = Zs(j).n_rows;
        if (nj > 0) {
            A.rows(off, off + nj - 1) = s * Zs(j);
            v.rows(off, off + nj - 1) = s * ytilde(j);
        }
        off += nj;
    }
    A.rows(N, N + k - 1) = R0;
    // Economy factorisation: Q is (N + k) x k, never square.
    mat Q, R;
    if (!arma::auxlib::qr_econ(Q, R, A)) {
        arma::arma_warn_level(3, "qr(): decomposition failed");
        throw std::logic_error("Mat::cols(): indices out of bounds or incorrectly used");
    }
    const vec rhs = Q.t() * v + z;
    b = solvestrict(R, rhs);
    return R_NilValue;
}

SEXP bstarstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<vec>& ytilde, double taue,
               const mat& Bprec, const arma::Col<int>& labels, const arma::Col<int>& num, mat& bstar, mat& zb,
               mat& B, int nsubj, int nran) {
    const uword K = bstar.n_rows;
    if (K == 0 || nsubj < 1 || labels.n_elem < (uword)nsubj || num.n_elem < K)
        throw std::out_of_range("Mat::operator(): index out of bounds");
    const uword ns = (uword)nsubj;
    if (Zs.n_elem < ns || ZtZs.n_elem < ns || ytilde.n_elem < ns)
        throw std::out_of_range("field::row(): row out of bounds");
    (void)nran;
    // Members of each cluster together, clusters in label order, members in
    // increasing subject index (a stable counting sort of the labels).
    std::vector<uword> start(K + 1, 0), ord(ns);
    for (uword s = 0; s < ns; ++s) {
        const int l = labels(s);
        if (l < 0 || (uword)l >= K) throw std::out_of_range("Mat::row(): index out of bounds");
        start[(uword)l + 1] += 1;
    }
    for (uword m = 0; m < K; ++m) start[m + 1] += start[m];
    {
        std::vector<uword> pos(start.begin(), start.end() - 1);
        for (uword s = 0; s < ns; ++s) ord[pos[(uword)labels(s)]++] = s;
    }
    vec b;
    for (uword m = 0; m < K; ++m) {
        const int nm = num(m);
        if (nm < 0 || start[m] + (uword)nm > ns) throw std::out_of_range("Mat::operator(): index out of bounds");
        clustdraw(Zs, ZtZs, ytilde, ord.data() + start[m], (uword)nm, Bprec, b, taue);
        bstar.row(m) = b.t();
    }
    uword t = 0;
    for (uword s = 0; s < ns; ++s) {
        B.row(s) = bstar.row((uword)labels(s));
        const uword n_s = Zs(s).n_rows;
        if (n_s == 0 || t + n_s > zb.n_rows)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        zb.rows(t, t + n_s - 1) = Zs(s) * B.row(s).t();
        t += n_s;
    }
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Concentration
// ---------------------------------------------------------------------------

SEXP concstep(double& conc, int nclust, int n, double concshape, double concrate) {
    const double a = concshape, c = concrate;
    const double k = (double)nclust, nd = (double)n;
    const double eta = rbeta1(conc + 1.0, nd);
    const double leta = std::log(eta);
    const double pi = ((k + a) - 1.0) / (nd * (c - leta) + a + k - 1.0);
    const double z = rbinom1(1.0, pi);
    const double shape = ((int)z == 1) ? a + k : a + k - 1.0;
    conc = rgamma1(shape, 1.0 / (c - leta));
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Least-squares clustering
// ---------------------------------------------------------------------------

// Kernels over one full tile column: a fixed length and non-aliasing
// arguments let the compiler vectorise them (kept out of line, where the
// arguments' non-aliasing is known, and marked hot so that they are not
// compiled for size).
static const unsigned LSQTILE = 256;
PV_NOINLINE static void tilecount(double* PV_RESTRICT col, const double* PV_RESTRICT lab, double l) {
    for (unsigned i = 0; i < LSQTILE; ++i) col[i] += (lab[i] == l) ? 1.0 : 0.0;
}
PV_NOINLINE static void tilesquares(double* PV_RESTRICT acc, const double* PV_RESTRICT col, const double* PV_RESTRICT lab,
                        double l) {
    for (unsigned i = 0; i < LSQTILE; ++i) {
        const double d = ((lab[i] == l) ? 1.0 : 0.0) - col[i];
        acc[i] += d * d;
    }
}

SEXP lsqcluster(const arma::Mat<int>& Labeldraws, const field<arma::Col<int>>& Num,
                arma::Col<unsigned int>& lsqorder, mat& Phat, field<arma::Col<unsigned int>>& bigSmin) {
    const uword nkeep = Labeldraws.n_rows, nsubj = Labeldraws.n_cols;
    if (Phat.n_rows != nsubj || Phat.n_cols != nsubj)
        arma::arma_stop_logic_error(arma::arma_incompat_size_string(Phat.n_rows, Phat.n_cols, nsubj, nsubj, "addition"));
    lsqorder.reset();
    if (nkeep == 0) throw std::out_of_range("Mat::operator(): index out of bounds");
    // Both passes run over tiles of the upper triangle with the draws inside
    // a tile, so a tile of Phat stays in cache while every draw visits it;
    // the labels of a tile are gathered per draw (as doubles, so that the
    // comparisons and sums of a full tile run as fixed-length loops the
    // compiler can vectorise). Only the upper triangle is counted: the
    // indicator matrix of a draw is symmetric with a unit diagonal.
    const uword T = LSQTILE;
    std::vector<double> li(T), lj(T), acc(T);
    auto gather = [&](uword k, uword a, uword b, std::vector<double>& out) {
        for (uword i = a; i < b; ++i) out[i - a] = (double)Labeldraws.at(k, i);
    };
    for (uword j0 = 0; j0 < nsubj; j0 += T) {
        const uword j1 = std::min(j0 + T, nsubj);
        for (uword i0 = 0; i0 <= j0; i0 += T) {
            const uword i1 = std::min(i0 + T, nsubj);
            const bool full = i1 - i0 == T && i1 <= j0;
            for (uword k = 0; k < nkeep; ++k) {
                gather(k, i0, i1, li);
                gather(k, j0, j1, lj);
                const double* PV_RESTRICT lp = li.data();
                for (uword j = j0; j < j1; ++j) {
                    double* PV_RESTRICT col = Phat.colptr(j) + i0;
                    const double l = lj[j - j0];
                    if (full) {
                        tilecount(col, lp, l);
                    } else {
                        const uword iend = std::min(i1, j) - std::min(i0, std::min(i1, j));
                        for (uword i = 0; i < iend; ++i) col[i] += (lp[i] == l) ? 1.0 : 0.0;
                    }
                }
            }
        }
    }
    for (uword j = 0; j < nsubj; ++j) Phat.at(j, j) += (double)nkeep;
    // Mirror the upper triangle in tiles, which keeps both sides in cache.
    for (uword j0 = 0; j0 < nsubj; j0 += 64)
        for (uword i0 = 0; i0 <= j0; i0 += 64) {
            const uword j1 = std::min(j0 + 64, nsubj), i1 = std::min(i0 + 64, nsubj);
            for (uword j = j0; j < j1; ++j)
                for (uword i = i0; i < i1 && i < j; ++i) Phat.at(j, i) = Phat.at(i, j);
        }
    const double inv = 1.0 / (double)nkeep;
    Phat *= inv;
    // Squared distance of every draw's indicator matrix to Phat: the diagonal
    // (the same for every draw) and twice the upper triangle, which orders
    // the draws as the full sum. The arithmetic depends on the partition
    // only, so draws of one partition get exactly equal distances.
    double diag = 0.0;
    for (uword j = 0; j < nsubj; ++j) {
        const double dd = 1.0 - Phat.at(j, j);
        diag += dd * dd;
    }
    vec dist(nkeep, arma::fill::zeros);
    for (uword j0 = 0; j0 < nsubj; j0 += T) {
        const uword j1 = std::min(j0 + T, nsubj);
        for (uword i0 = 0; i0 <= j0; i0 += T) {
            const uword i1 = std::min(i0 + T, nsubj);
            const bool full = i1 - i0 == T && i1 <= j0;
            for (uword k = 0; k < nkeep; ++k) {
                gather(k, i0, i1, li);
                gather(k, j0, j1, lj);
                const double* PV_RESTRICT lp = li.data();
                double* PV_RESTRICT ap = acc.data();
                std::fill(acc.begin(), acc.end(), 0.0);
                // Squares summed per row position across the tile's columns,
                // then across positions: no loop-carried sum.
                for (uword j = j0; j < j1; ++j) {
                    const double* PV_RESTRICT col = Phat.colptr(j) + i0;
                    const double l = lj[j - j0];
                    if (full) {
                        tilesquares(ap, col, lp, l);
                    } else {
                        const uword iend = std::min(i1, j) - std::min(i0, std::min(i1, j));
                        for (uword i = 0; i < iend; ++i) {
                            const double d = ((lp[i] == l) ? 1.0 : 0.0) - col[i];
                            ap[i] += d * d;
                        }
                    }
                }
                double t = 0.0;
                for (uword i = 0; i < T; ++i) t += ap[i];
                dist(k) += t;
            }
        }
    }
    for (uword k = 0; k < nkeep; ++k) dist(k) = diag + 2.0 * dist(k);
    if (dist.has_nan()) throw std::logic_error("sort_index(): detected NaN");
    // Ties (the same partition visited again) keep increasing draw index.
    const arma::uvec order = arma::stable_sort_index(dist);
    lsqorder.set_size(nkeep);
    for (uword k = 0; k < nkeep; ++k) lsqorder(k) = (unsigned int)order(k);
    const uword kmin = lsqorder(0);
    if (Num.n_elem <= kmin) throw std::out_of_range("field::operator(): index out of bounds");
    const arma::Col<int> best = Labeldraws.row(kmin).t();
    const arma::uvec bysub = arma::stable_sort_index(best);
    const arma::Col<int>& sizes = Num(kmin);
    const uword M = sizes.n_elem;
    bigSmin.set_size(M, 1);
    uword s = 0;
    for (uword m = 0; m < M; ++m) {
        const int n = sizes(m);
        if (n < 1 || s + (uword)n > nsubj)
            throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
        arma::Col<unsigned int> members((uword)n);
        for (uword j = 0; j < (uword)n; ++j) members(j) = (unsigned int)(bysub(s + j) + 1);
        bigSmin(m, 0) = members;
        s += (uword)n;
    }
    return R_NilValue;
}

void storeClusters(uword E, double conc, int nclust, const arma::Col<int>& labels, const arma::Col<int>& num,
                   vec& Cchain, arma::Col<int>& Mchain, KeptRows<int>& Labeldraws, field<arma::Col<int>>& Num) {
    Cchain(E) = conc;
    Mchain(E) = nclust;
    Labeldraws.put(E, labels);
    Num(E) = num;
}

Rcpp::List dppartition(arma::Mat<int>& Labeldraws, const field<arma::Col<int>>& Num,
                       field<arma::Col<unsigned int>>& bigSmin) {
    const uword nkeep = Labeldraws.n_rows, nsubj = Labeldraws.n_cols;
    Rcpp::NumericMatrix PhatR;
    mat Phat = newChainMat(PhatR, nsubj, nsubj, "Phat");
    Phat.zeros();
    arma::Col<unsigned int> lsqorder;
    lsqcluster(Labeldraws, Num, lsqorder, Phat, bigSmin);
    Rcpp::NumericMatrix orderR = newChain(nkeep, 1, "optPartition order");
    for (uword e = 0; e < nkeep; ++e) orderR[e] = (double)lsqorder(e);
    Rcpp::NumericMatrix labelsR = newChain(nkeep, nsubj, "optPartition labels");
    double* p = labelsR.begin();
    const int* q = Labeldraws.memptr();
    for (uword e = 0; e < Labeldraws.n_elem; ++e) p[e] = (double)q[e];
    // The integer draws are no longer needed once converted.
    Labeldraws.reset();
    Rcpp::List optPartition = Rcpp::List::create(PhatR, orderR, labelsR);
    optPartition.attr("dim") = Rcpp::IntegerVector::create(3, 1);
    return optPartition;
}

void dpinitstate(int nsubj, int nran, const rowvec& taub, arma::Col<int>& labels, arma::Col<int>& num, int& nclust,
                 mat& bstar) {
    labels = arma::shuffle(arma::regspace<arma::Col<int>>(0, nsubj - 1));
    num.ones(nsubj);
    nclust = nsubj;
    const double s = std::sqrt(1.0 / taub(0));
    bstar = arma::randn<mat>(nsubj, nran) * s;
}
