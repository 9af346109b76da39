// Steps of the dependent Dirichlet-process sampler: the dose designs and
// per-subject blocks, the block prior precision of the atoms and its updates,
// the subject sweep over the atoms, the atom draws and the regression steps.
#include "parvolinth.h"

#include <cmath>
#include <vector>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

// ---------------------------------------------------------------------------
// Dose designs and per-subject blocks
// ---------------------------------------------------------------------------

SEXP buildD(field<mat>& Ds, const mat& Dose, int nran) {
    // Ds(i) is the identity of size nran Kronecker subject i's dose row. With nran = 2 and dose
    // row (1, 5, 0) the rows are (1 5 0 0 0 0) and (0 0 0 1 5 0), so Ds(i) times an atom gives one
    // dose-weighted sum per random effect.
    const uword nsubj = Ds.n_elem, ndose = Dose.n_cols;
    // Tested before the cast, since a negative count would wrap to a huge unsigned size.
    if (nran < 0) throw std::logic_error("Mat::init(): requested size is too large");
    const uword k = (uword)nran;
    mat T(k, k * ndose);
    for (uword i = 0; i < nsubj; ++i) {
        T.zeros();
        if (k >= 1) {
            if (i >= Dose.n_rows) throw std::out_of_range("Mat::row(): index out of bounds");
            if (ndose == 0) throw std::out_of_range("Mat::operator(): indices out of bounds or incorrectly used");
            for (uword j = 0; j < k; ++j)
                for (uword d = 0; d < ndose; ++d) T(j, j * ndose + d) = Dose(i, d);
        }
        Ds(i) = T;
    }
    return R_NilValue;
}

// Slices the rows by running counts, so each subject's observations must be contiguous and the
// subjects in index order. Counts (3, 2) give rows 0 to 2 and 3 to 4. The number of subjects is
// taken from Zs, which the caller has to size.
SEXP CovUnitSplitDDP(const mat& Z, const mat& X, const field<mat>& Ds, const vec& y, field<mat>& Zs, field<mat>& Xs,
                     field<vec>& ys, field<mat>& ZDtZDs, field<mat>& ZDs, arma::Col<int>& subject) {
    const uword nsubj = Zs.n_elem;
    const arma::uvec count = subjectCounts(subject, (int)nsubj);
    uword start = 0;
    for (uword i = 0; i < nsubj; ++i) {
        const uword ni = count(i);
        // An empty subject is rejected here because start + ni - 1 would fall before start, and
        // wrap around for the first subject.
        if (ni == 0 || start + ni > Z.n_rows || start + ni > X.n_rows)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        const uword last = start + ni - 1;
        mat Zi = Z.rows(start, last);
        mat Xi = X.rows(start, last);
        if (last >= y.n_elem) throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
        vec yi = y.rows(start, last);
        ZDs(i) = Zi * Ds(i);
        // The p x p cross product is kept with ZDs because the sweep and the atom draws use both
        // in each iteration, while neither changes.
        ZDtZDs(i) = ZDs(i).t() * ZDs(i);
        // The moves empty Zi, Xi and yi, so they must stay after the products above.
        Zs(i) = std::move(Zi);
        Xs(i) = std::move(Xi);
        ys(i) = std::move(yi);
        start += ni;
    }
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Block prior precision of the dose coefficients
// ---------------------------------------------------------------------------

SEXP buildQ(const mat& Omega, const rowvec& omegaplus, double rho, double tau, mat& Qt, int& n) {
    // Forms tau * (diag(omegaplus) - rho * Omega). Two neighbours with omegaplus (1, 1), rho = 0.5
    // and tau = 2 give the rows (2, -1) and (-1, 2). The size goes back through n so that buildP
    // can advance its offset.
    n = (int)Omega.n_rows;
    Qt.zeros(Omega.n_rows, Omega.n_rows);
    Qt.diag() = omegaplus;
    Qt += (-rho) * Omega;
    Qt *= tau;
    return R_NilValue;
}

// P must arrive already sized to 1 plus the sum of the block sizes, since it is zeroed and not
// resized.
SEXP buildP(const field<mat>& Pmvn, const field<rowvec>& tauind, const rowvec& rho, const rowvec& taucar,
            const field<mat>& Omega, const field<rowvec>& omegaplus, const arma::Col<int>& trttype, mat& P) {
    P.zeros();
    // The intercept's entry is fixed at 1 and has no update, so the prior precision of the
    // intercept coefficients across the random effects is Lambda itself.
    P(0, 0) = 1.0;
    const uword ntrt = trttype.n_elem;
    if (ntrt == 0) return R_NilValue;
    // offset skips the intercept, while c, k and j count the treatments met so far of each type.
    // Each field therefore has to list its blocks in treatment order.
    uword offset = 1, c = 0, k = 0, j = 0;
    mat block;
    for (uword t = 0; t < ntrt; ++t) {
        int n = 0;
        const int code = trttype(t);
        if (code == 1) {
            const double tau = taucar(c);
            const double r = rho(c);
            buildQ(Omega(c), omegaplus(c), r, tau, block, n);
            ++c;
        } else if (code == 2) {
            block = Pmvn(k);
            n = (int)block.n_rows;
            ++k;
        } else {
            block = arma::diagmat(tauind(j));
            n = (int)tauind(j).n_elem;
            ++j;
        }
        // A block of size 0 leaves an empty range, which submat rejects.
        P.submat(offset, offset, offset + (uword)n - 1, offset + (uword)n - 1) = block;
        offset += (uword)n;
    }
    return R_NilValue;
}

// Unpacks each atom in three shapes: F1 is effects by all dose columns, F2 the columns of one
// treatment, and F3 those same coefficients as a vector. precisionddpstep uses F1 for Lambda, F2
// for the multivariate normal and independent blocks, and F3 for the CAR blocks.
SEXP extractE(const mat& atoms, const arma::Col<int>& trttype, const arma::Col<int>& trtsize, field<mat>& F1,
              field<mat>& F2, field<vec>& F3, int nran) {
    if (nran < 1) throw std::invalid_argument("nran must be at least 1");
    const uword nr = atoms.n_rows, k = (uword)nran, ndose = atoms.n_cols / k;
    for (uword m = 0; m < nr; ++m) {
        mat& f = F1(m, 0);
        f.set_size(k, ndose);
        for (uword j = 0; j < k; ++j)
            for (uword d = 0; d < ndose; ++d) f(j, d) = atoms(m, j * ndose + d);
    }
    const uword ntrt = trttype.n_elem;
    uword o = 1;
    for (uword t = 0; t < ntrt; ++t) {
        const int nt = trtsize(t);
        for (uword m = 0; m < nr; ++m) {
            if (nt < 1) throw std::out_of_range("Mat::cols(): indices out of bounds or incorrectly used");
            F2(m, t) = F1(m, 0).cols(o, o + (uword)nt - 1);
            // Transposing first makes the dose columns run fastest: F2 with rows (a, b) and (c, d)
            // becomes (a, b, c, d), the order that kron(Lambda, Q) expects.
            F3(m, t) = arma::vectorise(F2(m, t).t());
        }
        o += (uword)(nt > 0 ? nt : 0);
    }
    return R_NilValue;
}

// Log density of treatment t's coefficients over all atoms as a function of rho, leaving out the
// terms free of rho. Only differences between two rho values at the same tau, Lambda and atoms
// mean anything.
SEXP logp(const mat& Omega, const rowvec& omegaplus, const field<vec>& F3, const mat& Lambda, double tau, double rho,
          int t, double& out, mat& Q) {
    int n = 0;
    buildQ(Omega, omegaplus, rho, tau, Q, n);
    // Takes out the tau that buildQ multiplied in, so the caller gets diag(omegaplus) - rho *
    // Omega and the determinant carries no tau.
    Q /= tau;
    const uword nran = Lambda.n_rows, nr = F3.n_rows;
    if (t < 0 || (nr > 0 && (uword)t >= F3.n_cols)) throw std::out_of_range("field::operator(): index out of bounds");
    const mat K = arma::symmatl(arma::kron(Lambda, Omega));
    double S = 0.0;
    for (uword m = 0; m < nr; ++m) {
        const vec& f = F3(m, (uword)t);
        S += arma::as_scalar(f.t() * K * f);
    }
    double L = 0.0;
    if (Q.n_elem > 0) {
        double sign;
        arma::log_det(L, sign, Q);
    }
    // kron(Lambda, Q) contains the determinant of Q to the power nran, hence nran / 2 per atom: 2
    // effects and 3 atoms give 3 * L. S enters with a plus sign because rho * Omega is subtracted
    // in the precision.
    out = (((double)nran * 0.5) * (double)nr) * L + ((0.5 * rho) * tau) * S;
    return R_NilValue;
}

SEXP initlogp(const field<mat>& Omega, const field<rowvec>& omegaplus, const field<vec>& F3, const mat& Lambda,
              const rowvec& taucar, const rowvec& rho, const arma::Col<int>& trttype, vec& logpcar,
              field<mat>& Qcar) {
    uword c = 0;
    for (uword t = 0; t < trttype.n_elem; ++t) {
        if (trttype(t) != 1) continue;
        const mat Om = Omega(c);
        const rowvec op = omegaplus(c);
        const double tau = taucar(c), r = rho(c);
        double out = 0.0;
        mat Q;
        // t selects the treatment's column in F3, while c selects its entry in the CAR fields.
        logp(Om, op, F3, Lambda, tau, r, (int)t, out, Q);
        logpcar(c) = out;
        Qcar(c) = Q;
        ++c;
    }
    return R_NilValue;
}

// Draws the treatment blocks given the current Lambda, rebuilds P, draws Lambda given the new P,
// then refreshes kronP. Each draw conditions on the latest value of the others, so the order
// matters. taue depends on the residuals alone.
SEXP precisionddpstep(field<mat>& Pmvn, field<rowvec>& tauind, mat& Lambda, rowvec& rho, rowvec& taucar, mat& P,
                      mat& kronP, double& taue, const mat& dstar, const field<mat>& Omega,
                      const field<rowvec>& omegaplus, const vec& resid, const arma::Col<int>& trttype,
                      const arma::Col<int>& trtsize, vec& logpcar, field<mat>& Qcar, int nobs) {
    const uword nclust = dstar.n_rows, nran = Lambda.n_rows, ntrt = trttype.n_elem;
    field<mat> F1(nclust, 1), F2(nclust, ntrt);
    field<vec> F3(nclust, ntrt);
    extractE(dstar, trttype, trtsize, F1, F2, F3, (int)nran);
    uword c = 0, k = 0, j = 0;
    for (uword t = 0; t < ntrt; ++t) {
        const int code = trttype(t);
        const double nt = (double)trtsize(t);
        if (code == 1) {
            // The proposal ignores the current rho and is flat on its range, so the logp
            // difference alone decides. A difference of -0.7 is accepted with probability
            // exp(-0.7), about 0.5.
            const double rhostar = runif1(0.6, 1.0);
            double lcur = 0.0, lprop = 0.0;
            mat Qcur, Qprop;
            // The current value is evaluated again because the atoms and Lambda have changed since
            // the last iteration, which makes the stored logpcar stale.
            logp(Omega(c), omegaplus(c), F3, Lambda, taucar(c), rho(c), (int)t, lcur, Qcur);
            logp(Omega(c), omegaplus(c), F3, Lambda, taucar(c), rhostar, (int)t, lprop, Qprop);
            const double v = runif1(0.0, 1.0);
            // A NaN difference compares false and rejects.
            if (std::log(v) < lprop - lcur) {
                rho(c) = rhostar;
                logpcar(c) = lprop;
                Qcar(c) = Qprop;
            } else {
                logpcar(c) = lcur;
                Qcar(c) = Qcur;
            }
            // Qcar(c) now belongs to the rho just settled and is free of tau, as the conditional
            // for tau below requires.
            const mat K = arma::symmatl(arma::kron(Lambda, Qcar(c)));
            double SS = 0.0;
            for (uword m = 0; m < nclust; ++m) SS += arma::as_scalar(F3(m, t).t() * K * F3(m, t));
            const double rate = 0.5 * SS + 1.0;
            // rgamma1 takes a scale, hence 1 / rate. The shape is 1 plus half the number of
            // coefficients: nran = 2, nt = 3 and 4 clusters give 1 + 12 = 13.
            taucar(c) = rgamma1(1.0 + (((double)nran * 0.5) * nt) * (double)nclust, 1.0 / rate);
            ++c;
        } else if (code == 2) {
            const uword n = (uword)trtsize(t);
            // The 0.1 diagonal comes from the prior and keeps A invertible when there are fewer
            // coefficient rows than dose columns.
            mat A = 0.1 * arma::eye<mat>(n, n);
            for (uword m = 0; m < nclust; ++m) A += (F2(m, t).t() * Lambda) * F2(m, t);
            const mat S = invstrict(A);
            mat& Pk = Pmvn(k);
            Pk.set_size(n, n);
            // Each atom adds one degree of freedom per random effect to the prior's nt + 1: nran =
            // 2, 4 clusters and nt = 3 give 12.
            wishrnd(Pk, S, (double)nran * (double)nclust + nt + 1.0);
            ++k;
        } else {
            const uword n = (uword)trtsize(t);
            const double shape = (double)nclust * ((double)nran * 0.5) + 1.0;
            rowvec taus(n);
            for (uword d = 0; d < n; ++d) {
                double q = 0.0;
                for (uword m = 0; m < nclust; ++m) {
                    // The coefficients of all random effects at one dose column, which share the
                    // precision taus(d); hence nran / 2 per cluster in the shape.
                    const vec w = F2(m, t).col(d);
                    q += arma::as_scalar(w.t() * Lambda * w);
                }
                taus(d) = rgamma1(shape, 1.0 / (0.5 * q + 1.0));
            }
            tauind(j) = taus;
            ++j;
        }
    }
    // Must precede the sum below, which weights the atoms by the new P.
    buildP(Pmvn, tauind, rho, taucar, Omega, omegaplus, trttype, P);
    mat B = 0.1 * arma::eye<mat>(nran, nran);
    for (uword m = 0; m < nclust; ++m) B += F1(m, 0) * P * F1(m, 0).t();
    // Each of the nclust atoms carries nran x ndose coefficients under
    // kron(Lambda, P), the intercept column included, so each adds ndose
    // degrees of freedom to the prior's nran + 1.
    const double ndose = (double)P.n_rows;
    const mat S = invstrict(B);
    wishrnd(Lambda, S, (double)nclust * ndose + (double)nran + 1.0);
    // The sweep and the atom draws read kronP and not its factors, so it has to be rebuilt after
    // both have changed.
    kronP = arma::kron(Lambda, P);
    taue = rgamma1(1.0 + (double)nobs * 0.5, 1.0 / (0.5 * arma::dot(resid, resid) + 1.0));
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Subject sweep and atom draws
// ---------------------------------------------------------------------------

SEXP clusterddpstep(const field<mat>& Zs, const field<mat>& Xs, const field<vec>& ys, field<vec>& ytilde,
                    const field<mat>& Ds, const mat& kronP, const field<mat>& ZDs, const field<mat>& ZDtZDs,
                    const vec& beta, double alpha, double taue, mat& dstar, arma::Col<int>& labels,
                    arma::Col<int>& num, int& nclust, double& conc) {
    const uword nran = Zs(0).n_cols;
    const uword n = Ds.n_elem;
    if (n == 0) return R_NilValue;
    if (nran == 0) throw std::invalid_argument("Z has no columns: at least one random effect is needed");
    // The guard above prevents a division by zero here; the rounding leaves p equal to the atom
    // length when that is a multiple of nran.
    const uword p = nran * (dstar.n_cols / nran);
    if (ZDs.n_elem != n || ZDtZDs.n_elem < n || Xs.n_elem < n || ys.n_elem < n || ytilde.n_elem < n)
        throw std::out_of_range("field::operator(): index out of bounds");
    // The prior density of an atom at 0 is the same for every subject.
    const double P0 = logdens(vec(p, arma::fill::zeros), kronP);
    // The last lambda supplies subject i's fixed part, intercept included. ytilde is filled in the
    // sweep for dstarstep to use.
    dpdesignsweep(ZDs, ZDtZDs, ys, ytilde, kronP, [P0](double L0) { return L0 + P0; }, taue, dstar, labels, num,
                  nclust, conc, (int)p, [&](uword i, vec& o) { o = Xs(i) * beta + alpha; });
    return R_NilValue;
}

// Redraws each cluster's atom from its members' data, then spreads the atoms over the subjects:
// dstarsubj holds the atoms, bmat the effects D_i theta and zb the fitted values per observation.
SEXP dstarstep(const field<vec>& ytilde, const field<mat>& ZDs, const field<mat>& ZDtZDs, double taue,
               const mat& kronP, const field<mat>& Ds, const arma::Col<int>& labels, const arma::Col<int>& num,
               mat& dstar, mat& zb, mat& dstarsubj, mat& bmat, int nran) {
    const uword K = dstar.n_rows, ns = Ds.n_elem;
    (void)nran;
    if (K == 0 || labels.n_elem < ns || num.n_elem < K) throw std::out_of_range("Mat::operator(): index out of bounds");
    if (ZDs.n_elem < ns || ZDtZDs.n_elem < ns || ytilde.n_elem < ns)
        throw std::out_of_range("field::operator(): index out of bounds");
    // Members of each cluster together, clusters in label order, members in
    // increasing subject index (a counting sort of the labels).
    std::vector<uword> start(K + 1, 0), ord(ns);
    for (uword s = 0; s < ns; ++s) {
        const int l = labels(s);
        if (l < 0 || (uword)l >= K) throw std::out_of_range("Mat::operator(): index out of bounds");
        // Counting one slot ahead lets the running sum turn counts into start positions. Labels
        // (1, 0, 1) with K = 2 give start = (0, 1, 3) and ord = (1, 0, 2).
        start[(uword)l + 1] += 1;
    }
    for (uword m = 0; m < K; ++m) start[m + 1] += start[m];
    {
        std::vector<uword> pos(start.begin(), start.end() - 1);
        for (uword s = 0; s < ns; ++s) ord[pos[(uword)labels(s)]++] = s;
    }
    vec theta;
    for (uword m = 0; m < K; ++m) {
        // num(m) must equal the number of labels m; the test only stops a read past the end of
        // ord, and a larger count would pull in members of the next cluster.
        const int nm = num(m);
        if (nm < 0 || start[m] + (uword)nm > ns) throw std::out_of_range("Mat::operator(): index out of bounds");
        clustdraw(ZDs, ZDtZDs, ytilde, ord.data() + start[m], (uword)nm, kronP, theta, taue);
        dstar.row(m) = theta.t();
    }
    uword r0 = 0;
    for (uword i = 0; i < ns; ++i) {
        const rowvec th = dstar.row((uword)labels(i));
        dstarsubj.row(i) = th;
        const uword ni = ZDs(i).n_rows;
        if (ni == 0 || r0 + ni > zb.n_rows)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        // Rows are filled in subject order, the same contiguous layout that CovUnitSplitDDP cuts
        // from.
        zb.rows(r0, r0 + ni - 1) = ZDs(i) * th.t();
        bmat.row(i) = (Ds(i) * th.t()).t();
        r0 += ni;
    }
    return R_NilValue;
}

// atoms has one row per subject, like dstarsubj, not one per cluster. Each row gives the effects
// first, and zb is then Z_i times those effects.
SEXP zdcomp(const field<mat>& Ds, const mat& atoms, const mat& Z, mat& bmat, arma::Col<int>& subject, vec& zb) {
    const uword nsubj = Ds.n_elem;
    const arma::uvec count = subjectCounts(subject, (int)nsubj);
    uword start = 0;
    for (uword i = 0; i < nsubj; ++i) {
        const uword ni = count(i);
        if (ni == 0 || start + ni > Z.n_rows)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        const uword last = start + ni - 1;
        const mat Zi = Z.rows(start, last);
        bmat.row(i) = (Ds(i) * atoms.row(i).t()).t();
        if (last >= zb.n_elem) throw std::out_of_range("Col::rows(): indices out of bounds or incorrectly used");
        zb.rows(start, last) = Zi * bmat.row(i).t();
        start += ni;
    }
    return R_NilValue;
}

// ---------------------------------------------------------------------------
// Fixed effects and intercept: the full conditionals of the normal
// random-effects sampler, given the subjects' dose-design fit zb.
// ---------------------------------------------------------------------------

SEXP betaddpstep(const mat& X, const mat& XtX, const vec& y, vec& beta, double alpha, double taue, const vec& zb,
                 int nfix) {
    return betalgmstep(X, XtX, y, beta, alpha, taue, zb, nfix);
}

SEXP alphaddpstep(const mat& X, const vec& beta, const vec& zb, const vec& y, vec& resid, double& alpha, double taue,
                  long nobs) {
    // Takes the beta just drawn and updates resid as well as alpha, so it runs after betaddpstep
    // and before precisionddpstep.
    return alphalgmstep(X, beta, zb, y, resid, alpha, taue, nobs);
}
