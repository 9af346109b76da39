// Dirichlet-process steps shared by the samplers whose linear predictor also
// carries one multiple-membership term: the subject label sweep with the
// subject's multiple-membership fit in its offset, the precision draws of the
// cluster locations, and the least-squares partition summary in the form the
// result lists return it.
#include "parvolinth.h"

#include <cmath>

using arma::field;
using arma::mat;
using arma::rowvec;
using arma::uword;
using arma::vec;

SEXP clustermmstep(const field<mat>& Zs, const field<mat>& ZtZs, const field<mat>& Xs, const field<mat>& Ws,
                   const field<vec>& ys, field<vec>& ytilde, mat& Bprec, const vec& u, const vec& beta, double alpha,
                   double taue, const rowvec& taub, mat& bstar, arma::Col<int>& labels, arma::Col<int>& num,
                   int& nclust, double& conc, int nran) {
    const uword n = Zs.n_elem;
    if (n == 0) return R_NilValue;
    if (nran < 0) throw std::logic_error("Mat::init(): requested size is too large");
    const uword k = (uword)nran;
    vec c;     // offset X_i beta + alpha + W_i u of the visited subject
    mat zloc;  // Z_i times every remaining location, one column per cluster
    vec r;     // residual at one location
    auto visit = [&](uword i) {
        c = Xs(i) * beta + alpha;
        c += Ws(i) * u;
        ytilde(i) = ys(i) - c;
    };
    auto logmarg = [&](uword i) {
        Bprec.eye(k, k);
        for (uword j = 0; j < k; ++j) Bprec(j, j) = taub(j);
        // p(y | b = 0) p(b = 0) / p(b = 0 | y), with the location integrated out.
        double L0 = loglike(ytilde(i), taue);
        for (uword j = 0; j < k; ++j) L0 += Rf_dnorm4(0.0, 0.0, std::sqrt(1.0 / taub(j)), 1);
        const mat Phi = taue * ZtZs(i) + Bprec;
        const vec h = taue * (Zs(i).t() * ytilde(i));
        const vec bhat = solvestrict(Phi, h);
        return L0 - logdens(bhat, Phi);
    };
    auto loglik = [&](uword i, uword m) {
        if (m == 0) zloc = Zs(i) * bstar.t();
        const vec& yi = ys(i);
        if (yi.n_elem != c.n_elem || zloc.n_rows != c.n_elem)
            arma::arma_stop_logic_error(arma::arma_incompat_size_string(yi.n_rows, 1, c.n_rows, 1, "subtraction"));
        r.set_size(yi.n_elem);
        const double* z = zloc.colptr(m);
        for (uword l = 0; l < yi.n_elem; ++l) r[l] = yi[l] - (c[l] + z[l]);
        return loglike(r, taue);
    };
    auto newloc = [&](uword i, vec& loc) { rmvnchol(Zs(i), ZtZs(i), Bprec, ys(i), c, loc, nran, taue); };
    dpsweep(n, labels, num, nclust, bstar, conc, visit, loglik, logmarg, newloc);
    return R_NilValue;
}

void taubdpdraws(const mat& bstar, rowvec& taub, double a_b, double b_b, int nclust) {
    const double shape = (double)nclust * 0.5 + a_b;
    for (uword j = 0; j < bstar.n_cols; ++j) {
        // A short taub fails before the draw of its first missing entry.
        if (j >= taub.n_elem) throw std::out_of_range("Mat::operator(): index out of bounds");
        const double ss = arma::dot(bstar.col(j), bstar.col(j));
        taub(j) = rgamma1(shape, 1.0 / (0.5 * ss + b_b));
    }
}

Rcpp::List dppartition(arma::Mat<int>& Labeldraws, const field<arma::Col<int>>& Num,
                       field<arma::Col<unsigned int>>& bigSmin) {
    const uword nkeep = Labeldraws.n_rows, nsubj = Labeldraws.n_cols;
    Rcpp::NumericMatrix PhatR = newChain(nsubj, nsubj, "Phat");
    mat Phat(PhatR.begin(), nsubj, nsubj, false, true);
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
