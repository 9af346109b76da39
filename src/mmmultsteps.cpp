// Gibbs steps of the multi-term sampler mmmult: the per-term data split, the
// running offset of the other terms, the per-term updates (CAR, independent,
// grouped, Dirichlet process over the units), the term sweep, the subject
// sweep over several terms and the global steps.
//
// The CAR, independent and grouped updates are the one-term steps of the
// single-term samplers, called with the offset of the other terms as their
// subject fit and an empty fixed-effect design, so that their fit is exactly
// offset + W_k u_k.
#include "parvolinth.h"

#include <cmath>
#include <stdexcept>
#include <vector>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

namespace {

// k is unsigned, so a negative int cast to uword turns into a huge value and this single
// comparison catches it too.
void fieldBound(uword k, uword n) {
    if (k >= n) throw std::out_of_range("field::operator(): index out of bounds");
}

void matBound(uword k, uword n) {
    if (k >= n) throw std::out_of_range("Mat::operator(): index out of bounds");
}

// W_k u over the sparse form of W_k.
vec wprod(const mmmultforms& f, uword k, const vec& u) {
    fieldBound(k, f.w.size());
    vec out;
    mmprod(f.w[k].byunit, u, out);
    return out;
}

// A one-term step's view of term k: no fixed effects, no intercept, the whole
// rest of the predictor as its "subject fit", and no reporting rows.
struct TermView {
    // X0 has nobs rows and no columns, so its product with the empty beta0 is a zero vector of
    // length nobs and the fixed part adds nothing. Wsubj0 has no rows but keeps the unit count. mm
    // and Wu are working space, so a view is built anew for each update.
    mat X0;
    vec beta0;
    arma::sp_mat Wsubj0;
    vec mm, Wu;
    TermView(uword nobs, uword nunits) : X0(nobs, 0), beta0(), Wsubj0(0, nunits), mm(), Wu() {}
};

} // namespace

// ---------------------------------------------------------------------------
// Term data
// ---------------------------------------------------------------------------

SEXP CovUnitWmatsSplit(const field<mat>& wmats, arma::Col<int>& subject, field<mat>& WtW, field<vec>& wsumsq,
                       field<mat>& Ws) {
    const uword nterms = wmats.n_rows;
    const int nsubj = (int)Ws.n_cols;
    // The blocks are cut by these counts alone, so the rows of a subject must be adjacent and the
    // subjects in label order. Subjects with 3 and 2 rows get rows 0 to 2 and 3 to 4.
    const arma::uvec count = subjectCounts(subject, nsubj);
    if (WtW.n_elem < nterms || wsumsq.n_elem < nterms || Ws.n_rows < nterms)
        throw std::out_of_range("field::operator(): index out of bounds");
    for (uword k = 0; k < nterms; ++k) {
        const mat& W = wmats(k);
        WtW(k) = W.t() * W;
        wsumsq(k).zeros(W.n_cols);
        dotMMvecs(W, wsumsq(k));
        uword first = 0;
        for (uword s = 0; s < (uword)nsubj; ++s) {
            // For an empty first subject this wraps round to the largest uword. The test of
            // count[s] comes first and rejects an empty subject wherever it stands, before the
            // range is used.
            const uword last = first + count[s] - 1;
            if (count[s] == 0 || last >= W.n_rows)
                throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
            Ws(k, s) = W.rows(first, last);
            first += count[s];
        }
    }
    return R_NilValue;
}

SEXP CovUnitMmatsSplit(const field<mat>& Mmats, field<mat>& MtM) {
    for (uword g = 0; g < Mmats.n_rows; ++g) {
        // MtM must arrive with a slot for each matrix: the loop fills slots and does not add them.
        fieldBound(g, MtM.n_elem);
        MtM(g) = Mmats(g).t() * Mmats(g);
    }
    return R_NilValue;
}

mmmultforms mmmultform(const std::vector<mat>& wmats, const std::vector<mat>& Omega,
                       const std::vector<vec>& omegaplus, const arma::Col<int>& typet) {
    // w is indexed by term, but omega, omegaplus and q are indexed by CAR term. With typet 2, 1,
    // 4, 1 there are four entries in w, while omega[0] belongs to term 1 and omega[1] to term 3,
    // counted from 0. umultsweep keeps a separate counter for this.
    mmmultforms f;
    const uword nterms = wmats.size();
    f.w.reserve(nterms);
    for (uword k = 0; k < nterms; ++k) {
        // W'W is kept for the joint draws of the independent and grouped terms.
        const bool joint = k < typet.n_elem && (typet(k) == 2 || typet(k) == 3);
        // typet may be shorter than wmats or empty; terms beyond its end are built without W'W.
        // The callers that make no joint draw, such as cu and clusterustep, pass an empty one.
        f.w.push_back(mmweightsform(wmats[k], joint));
    }
    const uword ncar = Omega.size();
    if (omegaplus.size() < ncar) throw std::out_of_range("field::operator(): index out of bounds");
    f.omega.resize(ncar);
    f.q.resize(ncar);
    f.omegaplus.resize(ncar);
    for (uword c = 0; c < ncar; ++c) {
        // The single-site sweep reads omega and omegaplus, while q serves the quadratic form in
        // the draw of the CAR precision. All three describe the same adjacency and have to be
        // rebuilt together if it changes.
        f.omega[c] = arma::sp_mat(Omega[c]);
        f.omegaplus[c] = omegaplus[c];
        f.q[c] = carprecision(Omega[c], omegaplus[c]);
    }
    return f;
}

mmmultforms mmmultform(const field<mat>& wmats, const field<mat>& Omega, const field<rowvec>& omegaplus,
                       const arma::Col<int>& typet) {
    // Copies the fields into the vectors the main overload takes, turning the row vectors of
    // omegaplus into columns. Empty fields give empty vectors, so a caller without CAR terms gets
    // forms with weights only.
    std::vector<mat> w, om;
    std::vector<vec> op;
    for (uword k = 0; k < wmats.n_elem; ++k) w.push_back(wmats(k));
    for (uword c = 0; c < Omega.n_elem; ++c) om.push_back(Omega(c));
    for (uword c = 0; c < omegaplus.n_elem; ++c) op.push_back(omegaplus(c).t());
    return mmmultform(w, om, op, typet);
}

// ---------------------------------------------------------------------------
// Offset of one term and the normal-prior updates
// ---------------------------------------------------------------------------

static void cuw(const vec& zb, const mat& X, const vec& beta, double alpha, const mmmultforms& f,
                const field<vec>& u, vec& otherterms, vec& offset, int k) {
    const uword nterms = f.w.size();
    const uword kk = (uword)k;
    // Also rules out nterms = 0, for which nterms - 1 below would wrap round.
    fieldBound(kk, nterms);
    // The part of the predictor outside the terms. The sum of the other terms joins it at the end,
    // so that offset holds everything but W_k u_k.
    offset = (X * beta + alpha) + zb;
    // The term updated just before k, cyclically, enters with its new value;
    // term k leaves with the value it has before its own update.
    const uword p = k > 0 ? kk - 1 : nterms - 1;
    fieldBound(p, u.n_elem);
    fieldBound(kk, u.n_elem);
    // On entry otherterms holds every term except p, the one just updated; on return, every term
    // except k. For three terms and k = 0 it goes from W_0 u_0 + W_1 u_1 to W_1 u_1 + W_2 u_2.
    // This needs the terms visited in cyclic order without a skip. With a single term p equals k,
    // and the two lines cancel.
    otherterms += wprod(f, p, u(p));
    otherterms -= wprod(f, kk, u(kk));
    offset += otherterms;
}

SEXP cu(const vec& zb, const mat& X, const vec& beta, double alpha, const field<mat>& wmats, const field<vec>& u,
        vec& otherterms, vec& offset, int k) {
    cuw(zb, X, beta, alpha, mmmultform(wmats, field<mat>(), field<rowvec>(), arma::Col<int>()), u, otherterms,
        offset, k);
    return R_NilValue;
}

// The joint draw of term k's unit effects; m is the prior mean (grouped) or
// null (independent).
static void uijointw(const mat& X, const vec& beta, const vec& zb, const vec& y, const vec* m,
                     const mmmultforms& f, field<vec>& u, double alpha, double taue, double tauu, int k,
                     vec& otherterms) {
    vec offset;
    // Must run before the draw, as it takes the old W_k u_k out of otherterms. The draw then
    // overwrites u(kk) and leaves otherterms alone; the new fit enters when cuw runs for the next
    // term.
    cuw(zb, X, beta, alpha, f, u, otherterms, offset, k);
    const uword kk = (uword)k;
    const mmweights& W = f.w[kk];
    TermView tv(offset.n_elem, W.byunit.n_cols);
    mat Phi;
    // The offset goes in as the subject fit and 0.0 as the intercept. alpha is already part of the
    // offset, so passing it here would count it twice.
    uinddraw(tv.X0, W, tv.Wsubj0, tv.beta0, offset, y, m, u(kk), tv.Wu, tv.mm, Phi, 0.0, taue, tauu);
}

// The dense steps below take W'W from the sparse form built here.
SEXP uistep(const mat& X, const vec& beta, const vec& zb, const vec& y, const field<mat>& wmats,
            const field<mat>& /* WtW */, field<vec>& u, double alpha, double taue, double tauu, int k,
            vec& otherterms) {
    arma::Col<int> typet(wmats.n_elem);
    // Code 2 for every term makes mmmultform keep W'W, which the joint draw needs, whichever k is
    // asked for.
    typet.fill(2);
    const mmmultforms f = mmmultform(wmats, field<mat>(), field<rowvec>(), typet);
    uijointw(X, beta, zb, y, nullptr, f, u, alpha, taue, tauu, k, otherterms);
    return R_NilValue;
}

SEXP uigrpstep(const mat& X, const mat& M, const vec& beta, const vec& zb, const vec& y, const vec& eta,
               const field<mat>& wmats, const field<mat>& /* WtW */, field<vec>& u, double alpha, double taue,
               double tauu, int k, vec& otherterms) {
    arma::Col<int> typet(wmats.n_elem);
    typet.fill(3);
    const mmmultforms f = mmmultform(wmats, field<mat>(), field<rowvec>(), typet);
    // The group effects enter the draw only through this prior mean, one value per unit; from
    // there on the step is the same as for an independent term.
    const vec m = M * eta;
    uijointw(X, beta, zb, y, &m, f, u, alpha, taue, tauu, k, otherterms);
    return R_NilValue;
}

// Single-site sweep of CAR term k with Omega, omegaplus of CAR term c.
static void ucarstepw(const mat& X, const vec& beta, const vec& zb, const vec& y, const field<vec>& wsumsq,
                      field<vec>& u, const mmmultforms& f, uword c, double alpha, double taue, double tauu, int k,
                      vec& otherterms) {
    vec offset;
    cuw(zb, X, beta, alpha, f, u, otherterms, offset, k);
    const uword kk = (uword)k;
    fieldBound(kk, wsumsq.n_elem);
    fieldBound(c, f.omega.size());
    const arma::sp_mat& W = f.w[kk].byunit;
    // The size of Omega sets how many units are swept, so the weights, wsumsq, omegaplus and u
    // must all reach at least that far.
    const uword n = f.omega[c].n_rows;
    if (W.n_cols < n || wsumsq(kk).n_elem < n || f.omegaplus[c].n_elem < n || u(kk).n_elem < n)
        throw std::out_of_range("Mat::operator(): index out of bounds");
    TermView tv(offset.n_elem, W.n_cols);
    // The sweep moves one unit at a time, so it is handed the fit of the current u(kk) to start
    // from. The joint draw replaces all units together and gets no such fit.
    mmprod(W, u(kk), tv.Wu);
    usweep(tv.X0, f.omega[c], W, wsumsq(kk), tv.Wsubj0, tv.beta0, offset, y, f.omegaplus[c], u(kk), tv.Wu, tv.mm,
           0.0, taue, tauu, (int)n);
}

SEXP ucarstep(const mat& X, const vec& beta, const vec& zb, const vec& y, const field<mat>& wmats,
              const field<vec>& wsumsq, field<vec>& u, const mat& Omega, const rowvec& omegaplus, double alpha,
              double taue, double tauu, int k, vec& otherterms) {
    field<mat> Om(1, 1);
    field<rowvec> Op(1, 1);
    // The forms hold a single CAR term here, so its data sit at position 0 whatever k is, while
    // wmats, wsumsq and u are still indexed by k.
    Om(0) = Omega;
    Op(0) = omegaplus;
    const mmmultforms f = mmmultform(wmats, Om,
                                     Op, arma::Col<int>());
    ucarstepw(X, beta, zb, y, wsumsq, u, f, 0, alpha, taue, tauu, k, otherterms);
    return R_NilValue;
}

SEXP etagrpstep(const mat& M, const mat& MtM, vec& eta, const vec& u, double tauu, double taueta) {
    etastep(M, MtM, u, eta, tauu, taueta);
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Dirichlet process over the units of one term
// ---------------------------------------------------------------------------

void clusterusweep(const vec& y, const vec& zb, const mat& X, const vec& beta, double alpha, double taue,
                   double tauu, const mmmultforms& f, const field<vec>& u,
                   vec& ustar, arma::Col<unsigned int>& labels, arma::Col<int>& num, int& nclust, double& conc,
                   vec& termresid, int k, vec& otherterms) {
    const uword kk = (uword)k;
    fieldBound(kk, f.w.size());
    const arma::sp_mat& Wsp = f.w[kk].byunit;
    vec c;
    cuw(zb, X, beta, alpha, f, u, otherterms, c, k);
    // The data with all but term k removed. It does not depend on the labels or on ustar, so it
    // stays valid after the sweep, and ustarsweep takes it to draw the cluster values.
    termresid = y - c;
    const uword n = Wsp.n_cols;
    if (Wsp.n_rows != termresid.n_elem || u(kk).n_elem != n)
        arma::arma_stop_logic_error(
            arma::arma_incompat_size_string(Wsp.n_rows, Wsp.n_cols, u(kk).n_elem, 1, "matrix multiplication"));
    if (labels.n_elem < n) throw std::out_of_range("Mat::operator(): index out of bounds");
    // Each unit is scored against the current values of the other units: the
    // working copy takes a unit's new value as soon as its label is drawn.
    vec uw = u(kk);
    vec r = termresid - wprod(f, kk, uw);  // residual of the whole predictor
    const double sde = std::sqrt(1.0 / taue);
    // Log prior density of a unit value at 0, the same for every unit and therefore computed once.
    // The normal density functions take a standard deviation, hence the square root of the inverse
    // precision.
    const double P0 = Rf_dnorm4(0.0, 0.0, std::sqrt(1.0 / tauu), 1);
    // The unit's data are all observations, but only the rows where its
    // weight is nonzero differ between the choices; the rest is a common
    // factor of every weight and cancels in the normalisation.
    std::vector<uword> rows;
    std::vector<double> wv, ev;
    double mu = 0.0, v = 0.0;
    auto support = [&](uword j) {
        rows.clear();
        wv.clear();
        for (arma::sp_mat::const_col_iterator it = Wsp.begin_col(j); it != Wsp.end_col(j); ++it) {
            rows.push_back(it.row());
            wv.push_back(*it);
        }
    };
    // Prepares unit j for scoring, and first books the outcome of unit j - 1, whose label has been
    // drawn since the last call. This relies on units being visited in the order 0, 1, 2 and so
    // on. The last unit's change is never booked, which does no harm because r and uw are local.
    auto visit = [&](uword j) {
        if (j > 0) {
            const uword jp = j - 1;
            const double unew = ustar((uword)labels(jp));
            const double delta = unew - uw(jp);
            // Keeps r equal to termresid - W_k uw by touching only the rows where the unit has
            // weight. A unit with weight 0.5 that moves from 1 to 3 lowers r by 1 in that row.
            if (delta != 0.0) {
                support(jp);
                for (uword t = 0; t < rows.size(); ++t) r(rows[t]) -= wv[t] * delta;
            }
            uw(jp) = unew;
        }
        // rows and wv are shared with the booking step above, so they must be refilled for unit j
        // after it; the lambdas below read what this call leaves in wv and ev.
        support(j);
        ev.resize(rows.size());
        double a = 0.0, ww = 0.0;
        for (uword t = 0; t < rows.size(); ++t) {
            ev[t] = r(rows[t]) + wv[t] * uw(j);  // residual without unit j
            a += wv[t] * ev[t];
            ww += wv[t] * wv[t];
        }
        // Conditional of a lone unit's value: precision d, mean mu, variance v. One weight of 1, a
        // residual of 2 and both precisions 1 give d = 2, mu = 1 and v = 0.5. A unit without
        // weights gets mu = 0 and v = 1 / tauu, the prior itself.
        const double d = taue * ww + tauu;
        mu = taue * a / d;
        v = 1.0 / d;
    };
    // Log marginal density of the unit's data for a new cluster, as likelihood times prior over
    // posterior. The ratio is the same at any value, and at 0 the likelihood needs no weights. In
    // the example of residual 2 it gives -2.27, the log density of 2 under variance 2. A unit
    // without weights gives 0.
    auto logmarg = [&](uword) {
        double L = 0.0;
        for (uword t = 0; t < ev.size(); ++t) L += Rf_dnorm4(ev[t], 0.0, sde, 1);
        return L + P0 - Rf_dnorm4(0.0, mu, std::sqrt(v), 1);
    };
    // Scores the unit under the value of existing cluster m. The first argument goes unused, since
    // ev and wv already belong to the unit last visited. Leaving out the rows without weight is
    // sound only because logmarg leaves out the same rows.
    auto loglik = [&](uword, uword m) {
        const double x = ustar(m);
        double L = 0.0;
        for (uword t = 0; t < ev.size(); ++t) L += Rf_dnorm4(ev[t] - x * wv[t], 0.0, sde, 1);
        return L;
    };
    // The value of a newly opened cluster comes from the unit's conditional under its own data,
    // not from the prior, so mu and v must still be those of the last visit.
    auto newloc = [&](uword, vec& loc) {
        loc.set_size(1);
        loc(0) = rnorm1(mu, std::sqrt(v));
    };
    // A vec is a one-column mat, so locs is ustar itself seen with one row per cluster, and what
    // the sweep does to the rows of locs happens to ustar.
    mat& locs = ustar;
    dpsweep(n, labels, num, nclust, locs, conc, visit, loglik, logmarg, newloc);
}

SEXP clusterustep(const vec& y, const vec& zb, const mat& X, const vec& beta, double alpha, double taue, double tauu,
                  const field<mat>& wmats, const field<vec>& u, vec& ustar, arma::Col<unsigned int>& labels,
                  arma::Col<int>& num, int& nclust, double& conc, vec& termresid, int k, vec& otherterms) {
    // Labels, counts and ustar change here but u does not: u(k) keeps its old values until
    // ustarstep is run with the termresid returned by this step.
    const mmmultforms f = mmmultform(wmats, field<mat>(), field<rowvec>(), arma::Col<int>());
    clusterusweep(y, zb, X, beta, alpha, taue, tauu, f, u, ustar, labels, num, nclust, conc, termresid, k,
                  otherterms);
    return R_NilValue;
}

// Cluster values given the labels, over the sparse weights W of the term.
static void ustarsweep(const vec& termresid, const arma::sp_mat& W, vec& ustar, field<vec>& u,
                       const arma::Col<unsigned int>& labels, double taue, double tauu, uword k) {
    const uword K = ustar.n_elem;
    const uword n = W.n_cols;
    if (labels.n_elem < n) throw std::out_of_range("Mat::operator(): index out of bounds");
    // Design of the cluster values: column m sums the weight columns of the
    // units in cluster m (W S, S the incidence of the labels).
    arma::umat at(2, n);
    for (uword j = 0; j < n; ++j) {
        // A label beyond the number of cluster values would give a position outside S and a read
        // past the end of ustar below.
        matBound(labels(j), K);
        at(0, j) = j;
        at(1, j) = labels(j);
    }
    // Row j of S has a single 1, in the column of unit j's label. With labels 0, 1, 0 column 0 of
    // A is the sum of weight columns 0 and 2, and column 1 is weight column 1.
    const arma::sp_mat S(at, vec(n, arma::fill::ones), n, K);
    const arma::sp_mat A = W * S;
    const mat AtA(A.t() * A);
    // The draw of rmvnchol with the design A, prior precision tauu I and no offset.
    vec h;
    // h becomes taue A' termresid, the linear part that goes with the precision matrix Phi; the
    // mean of the draw is the solution of Phi x = h. symmatl copies the lower triangle to the
    // upper, so Phi is exactly symmetric. Through tauu on its diagonal it stays positive definite
    // even if a cluster has no weight.
    mmtprod(A, termresid, h);
    h *= taue;
    const mat Phi = arma::symmatl(taue * AtA + tauu * arma::eye<mat>(K, K));
    canondraw(Phi, h, ustar);
    fieldBound(k, u.n_elem);
    vec& uk = u(k);
    if (uk.n_elem < n) throw std::out_of_range("Mat::operator(): index out of bounds");
    // Only here does term k take on its new labels and values. The next call of cuw adds W_k u_k
    // from this vector, so it has to be complete before the next term starts.
    for (uword j = 0; j < n; ++j) uk(j) = ustar(labels(j));
}

SEXP ustarstep(const vec& termresid, const mat& W, vec& ustar, field<vec>& u, const arma::Col<unsigned int>& labels,
               double taue, double tauu, double k) {
    ustarsweep(termresid, arma::sp_mat(W), ustar, u, labels, taue, tauu, (uword)k);
    return R_NilValue;
}

SEXP lsqclusteru(const arma::Mat<unsigned int>& Su, arma::Col<unsigned int>& lsqorder,
                 arma::Mat<unsigned int>& part) {
    // The subjects' least-squares summary over the units' labels: the labels
    // of a draw are contiguous from 0, so its cluster sizes are their counts.
    const uword N = Su.n_rows, n = Su.n_cols;
    arma::Mat<int> L(N, n);
    field<arma::Col<int>> Num(N, 1);
    for (uword e = 0; e < N; ++e) {
        unsigned int mx = 0;
        for (uword j = 0; j < n; ++j) mx = std::max(mx, Su(e, j));
        // One count per label from 0 to the largest in the draw: labels 0, 2, 1, 0 give the counts
        // 2, 1, 1. Without units the vector is empty, where mx + 1 would have made it length one.
        arma::Col<int> cnt(n > 0 ? (uword)mx + 1 : 0, arma::fill::zeros);
        for (uword j = 0; j < n; ++j) {
            L(e, j) = (int)Su(e, j);
            cnt(Su(e, j)) += 1;
        }
        Num(e) = cnt;
    }
    mat Phat(n, n, arma::fill::zeros);
    field<arma::Col<unsigned int>> members;
    lsqcluster(L, Num, lsqorder, Phat, members);
    // The first entry of lsqorder is used as the row number of the chosen draw, so the partition
    // returned is one that was actually sampled.
    const uword best = lsqorder(0);
    part.set_size(n, 2);
    for (uword j = 0; j < n; ++j) {
        // The first column numbers the units from 1 for use in R, while the labels in the second
        // stay counted from 0 as in Su.
        part(j, 0) = (unsigned int)(j + 1);
        part(j, 1) = Su(best, j);
    }
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Term sweep
// ---------------------------------------------------------------------------

void umultsweep(field<vec>& u, field<vec>& ustar, field<arma::Col<int>>& unum,
                field<arma::Col<unsigned int>>& ulabels, rowvec& uconc, arma::Row<int>& unclust, field<vec>& eta,
                rowvec& tauu, rowvec& taueta, const field<vec>& wsumsq, const field<mat>& Mmats,
                const field<mat>& MtM, const arma::Col<int>& islandcounts, const arma::Col<int>& typet, const mat& X,
                const vec& y, const vec& beta, const vec& zb, double alpha, double taue, vec& otherterms,
                double ustrength, const mmmultforms& f) {
    // Counters over the CAR, grouped and Dirichlet-process terms. Each goes up only in its own
    // branch, so the per-type data must be stored in the order in which the terms of that type
    // appear in typet.
    uword c = 0, g = 0, d = 0;
    vec termresid;
    for (uword k = 0; k < typet.n_elem; ++k) {
        matBound(k, tauu.n_elem);
        fieldBound(k, f.w.size());
        const int kk = (int)k;
        const double nunits = (double)f.w[k].byunit.n_cols;
        const int t = typet(k);
        if (t == 1) {
            fieldBound(c, f.omega.size());
            ucarstepw(X, beta, zb, y, wsumsq, u, f, c, alpha, taue, tauu(k), kk, otherterms);
            matBound(c, islandcounts.n_elem);
            const double isl = (double)islandcounts(c);
            const double q = mmquad(f.q[c], u(k));
            // The second argument is a scale, the inverse of the rate. With 10 units, 2 islands,
            // ustrength 1 and a quadratic form of 4, the shape is 8 / 2 + 1 = 5 and the scale 1 /
            // 3. The form is taken at the u(k) just drawn.
            tauu(k) = rgamma1((nunits - isl) * 0.5 + ustrength, 1.0 / (q * 0.5 + ustrength));
            ++c;
        } else if (t == 2) {
            uijointw(X, beta, zb, y, nullptr, f, u, alpha, taue, tauu(k), kk, otherterms);
            tauu(k) = precdraw(nunits, u(k), ustrength, ustrength);
        } else if (t == 3) {
            fieldBound(g, Mmats.n_elem);
            fieldBound(g, MtM.n_elem);
            fieldBound(g, eta.n_elem);
            matBound(g, taueta.n_elem);
            const mat& M = Mmats(g);
            // The unit effects are drawn around the group effects of the previous sweep. eta is
            // then redrawn from the new units, so the deviations e for tauu must be formed again
            // from the new eta; reusing m would mix two states.
            const vec m = M * eta(g);
            uijointw(X, beta, zb, y, &m, f, u, alpha, taue, tauu(k), kk, otherterms);
            etagrpstep(M, MtM(g), eta(g), u(k), tauu(k), taueta(g));
            const vec e = u(k) - M * eta(g);
            tauu(k) = precdraw((double)M.n_rows, e, ustrength, ustrength);
            // eta(g) lives on its M.n_cols - 1 sum-zero contrasts.
            taueta(g) = precdraw((double)M.n_cols - 1.0, eta(g), 1.0, 1.0);
            ++g;
        } else {
            matBound(d, uconc.n_elem);
            matBound(d, unclust.n_elem);
            fieldBound(d, ustar.n_elem);
            fieldBound(d, ulabels.n_elem);
            fieldBound(d, unum.n_elem);
            termresid.zeros(X.n_rows);
            // Labels first, then the concentration from the new number of clusters, then the
            // cluster values, then their precision. Until ustarsweep has run, ustar and the labels
            // are ahead of u(k), so no step that reads u(k) may come between.
            clusterusweep(y, zb, X, beta, alpha, taue, tauu(k), f, u, ustar(d), ulabels(d), unum(d), unclust(d),
                          uconc(d), termresid, kk, otherterms);
            // The concentration of a term's process has a fixed Gamma(1, 1) prior.
            concstep(uconc(d), unclust(d), (int)nunits, 1.0, 1.0);
            ustarsweep(termresid, f.w[k].byunit, ustar(d), u, ulabels(d), taue, tauu(k), k);
            // The precision rests on the distinct cluster values, not on the units: 20 units in 3
            // clusters count as 3. Its prior is Gamma(1, 1), so ustrength plays no part here.
            tauu(k) = precdraw((double)unclust(d), ustar(d), 1.0, 1.0);
            ++d;
        }
    }
}

SEXP umultsteps(field<vec>& u, field<vec>& ustar, field<arma::Col<int>>& unum, field<arma::Col<unsigned int>>& ulabels,
                rowvec& uconc, arma::Row<int>& unclust, field<vec>& eta, rowvec& tauu, rowvec& taueta,
                const field<mat>& Omega, const field<rowvec>& omegaplus, const field<mat>& wmats,
                const field<mat>& /* WtW */, const field<vec>& wsumsq, const field<mat>& Mmats, const field<mat>& MtM,
                const arma::Col<int>& islandcounts, const arma::Col<int>& typet, const mat& X, const vec& y,
                const vec& beta, const vec& zb, double alpha, double taue, vec& otherterms, double ustrength) {
    const mmmultforms f = mmmultform(wmats, Omega, omegaplus, typet);
    umultsweep(u, ustar, unum, ulabels, uconc, unclust, eta, tauu, taueta, wsumsq, Mmats, MtM, islandcounts, typet, X,
               y, beta, zb, alpha, taue, otherterms, ustrength, f);
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Subject sweep and global steps
// ---------------------------------------------------------------------------

void clusterbsweep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
                   const field<vec>& ys, field<vec>& ytilde, const field<vec>& u, mat& Bprec, const vec& beta,
                   double alpha, double taue, const rowvec& taub, mat& bstar, arma::Col<int>& labels,
                   arma::Col<int>& num, int& nclust, double& conc, int nran, const mmmultforms* f) {
    const uword n = Zs.n_elem;
    // The sparse forms, where given, stand in for the blocks Ws.
    const uword nterms = f ? f->w.size() : Ws.n_rows;
    if (n > 0 && (Xs.n_elem < n || (!f && nterms > 0 && Ws.n_cols < n) || u.n_elem < nterms))
        throw std::out_of_range("field::operator(): index out of bounds");
    // The term effects are constant during the subject sweep, so their fit can be formed once
    // before it instead of once per subject and term.
    if (f && n > 0) {
        // The terms' fit over all observations at once, from the sparse
        // weights, cut per subject at the rows of its blocks.
        uword nobs = 0;
        for (uword i = 0; i < n; ++i) nobs += Xs(i).n_rows;
        vec fit(nobs, arma::fill::zeros);
        for (uword k = 0; k < nterms; ++k) {
            if (f->w[k].byunit.n_rows != nobs)
                arma::arma_stop_logic_error(arma::arma_incompat_size_string(
                    f->w[k].byunit.n_rows, f->w[k].byunit.n_cols, u(k).n_elem, 1, "matrix multiplication"));
            fit += wprod(*f, k, u(k));
        }
        std::vector<uword> start(n + 1, 0);
        // Running row totals: subjects with 2, 3 and 1 rows give 0, 2, 5, 6, and the second
        // subject reads rows 2 to 4. The fit is thus matched to subjects by position, so the
        // weights must list the observations in the order of the blocks.
        for (uword i = 0; i < n; ++i) start[i + 1] = start[i] + Xs(i).n_rows;
        dpsubjectsweep(Zs, ZtZs, ys, ytilde, Bprec, taue, taub, bstar, labels, num, nclust, conc, nran,
                       [&](uword i, vec& o) {
                           o = Xs(i) * beta + alpha;
                           // For a subject without rows the last index would fall before the
                           // first, and would wrap round at row 0, so the cut is skipped.
                           if (o.n_elem > 0) o += fit.rows(start[i], start[i + 1] - 1);
                       });
        return;
    }
    dpsubjectsweep(Zs, ZtZs, ys, ytilde, Bprec, taue, taub, bstar, labels, num, nclust, conc, nran,
                   [&](uword i, vec& o) {
                       o = Xs(i) * beta + alpha;
                       // The dense route adds each term's block product for this subject; it gives
                       // the same offset as the cut of the summed fit above when Ws holds the
                       // matching rows.
                       for (uword k = 0; k < nterms; ++k) o += Ws(k, i) * u(k);
                   });
}

SEXP clusterbstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
                  const field<vec>& ys, field<vec>& ytilde, const field<vec>& u, mat& Bprec, const vec& beta,
                  double alpha, double taue, const rowvec& taub, mat& bstar, arma::Col<int>& labels,
                  arma::Col<int>& num, int& nclust, double& conc, int nran) {
    clusterbsweep(Zs, ZtZs, Xs, Ws, ys, ytilde, u, Bprec, beta, alpha, taue, taub, bstar, labels, num, nclust, conc,
                  nran, nullptr);
    return R_NilValue;
}

void betalsmultsweep(const mat& X, const mat& XtX, const mmmultforms& f, const field<vec>& u, const vec& y,
                     vec& beta, double alpha, double taue, const vec& zb, int nfix) {
    // The terms are summed afresh because this step needs all of them, while the running sum
    // otherterms leaves out the term updated last.
    vec offset = zb + alpha;
    for (uword k = 0; k < f.w.size(); ++k) {
        fieldBound(k, u.n_elem);
        offset += wprod(f, k, u(k));
    }
    // A runtime error, the type Armadillo throws when a decomposition fails, is passed to betafail
    // along with the design; exceptions of other types go through unchanged.
    try {
        rmvnlschol(X, XtX, y, offset, beta, nfix, taue);
    } catch (const std::runtime_error& e) {
        betafail(X, e);
    }
}

SEXP betalsmultstep(const mat& X, const mat& XtX, const field<mat>& wmats, const field<vec>& u, const vec& y,
                    vec& beta, double alpha, double taue, const vec& zb, int nfix) {
    betalsmultsweep(X, XtX, mmmultform(wmats, field<mat>(), field<rowvec>(), arma::Col<int>()), u, y, beta, alpha,
                    taue, zb, nfix);
    return R_NilValue;
}

void alphalsmultsweep(const mat& X, const mmmultforms& f, const field<vec>& u, const vec& beta, const vec& zb,
                      const vec& y, vec& resid, double& alpha, double taue, long nobs) {
    vec fit = X * beta + zb;
    for (uword k = 0; k < f.w.size(); ++k) {
        fieldBound(k, u.n_elem);
        fit += wprod(f, k, u(k));
    }
    // Still without the intercept at this point, because the draw of alpha needs the residual of
    // everything else.
    resid = y - fit;
    // Under the flat prior the mean reduces to the average residual. With 4 observations, taue 2
    // and residuals that sum to 8, v is 0.125 and the mean 8 * 2 * 0.125 = 2.
    const double v = 1.0 / ((double)nobs * taue);
    alpha = rnorm1(arma::accu(resid) * taue * v, std::sqrt(v));
    // Turns resid into the residual of the whole predictor with the new alpha, the form in which
    // taumultstep and the stored output use it.
    resid -= alpha;
}

SEXP alphalsmultstep(const mat& X, const field<mat>& wmats, const field<vec>& u, const vec& beta, const vec& zb,
                     const vec& y, vec& resid, double& alpha, double taue, long nobs) {
    alphalsmultsweep(X, mmmultform(wmats, field<mat>(), field<rowvec>(), arma::Col<int>()), u, beta, zb, y, resid,
                     alpha, taue, nobs);
    return R_NilValue;
}

SEXP taumultstep(const mat& bstar, const vec& resid, rowvec& taub, double& taue, int nclust, int nobs) {
    // The subject precisions are drawn from the nclust distinct cluster values rather than from
    // the subjects. taue below uses all nobs residuals, so resid must come from the intercept step
    // of the same iteration.
    taubdraws(bstar, taub, 1.0, 1.0, nclust);
    taue = precdraw((double)nobs, resid, 1.0, 1.0);
    return R_NilValue;
}
