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
    // The multiple-membership fit is held fixed during the sweep, so moving it
    // to the response leaves the subject sweep itself: every subject's
    // offset, partial residual, cluster likelihoods, new-cluster marginal and
    // new location then see y_i - W_i u - (X_i beta + alpha).
    const uword n = Zs.n_elem;
    field<vec> yu(n, 1);
    for (uword i = 0; i < n; ++i) {
        const mat& Wi = Ws(i);
        if (Wi.n_cols != u.n_elem)
            arma::arma_stop_logic_error(
                arma::arma_incompat_size_string(Wi.n_rows, Wi.n_cols, u.n_rows, 1, "matrix multiplication"));
        if (Wi.n_rows != Xs(i).n_rows)
            arma::arma_stop_logic_error(arma::arma_incompat_size_string(Xs(i).n_rows, 1, Wi.n_rows, 1, "addition"));
        yu(i) = ys(i) - Wi * u;
    }
    clusterstep(Zs, ZtZs, Xs, yu, ytilde, Bprec, beta, alpha, taue, taub, bstar, labels, num, nclust, conc, nran);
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
