// Dirichlet-process steps shared by the samplers whose linear predictor also
// carries one multiple-membership term: the subject label sweep with the
// subject's multiple-membership fit in its offset.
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
    // The subjects' fits W_i u, stacked in the order of the blocks; the
    // sparse sweep (clustermmwu) takes them from there.
    const uword n = Zs.n_elem;
    uword nrows = 0;
    for (uword i = 0; i < n && i < Ws.n_elem; ++i) nrows += Ws(i).n_rows;
    vec Wu(nrows);
    uword start = 0;
    for (uword i = 0; i < n; ++i) {
        const mat& Wi = Ws(i);
        if (Wi.n_cols != u.n_elem)
            arma::arma_stop_logic_error(
                arma::arma_incompat_size_string(Wi.n_rows, Wi.n_cols, u.n_rows, 1, "matrix multiplication"));
        if (Wi.n_rows != Xs(i).n_rows)
            arma::arma_stop_logic_error(arma::arma_incompat_size_string(Xs(i).n_rows, 1, Wi.n_rows, 1, "addition"));
        if (Wi.n_rows > 0) Wu.subvec(start, start + Wi.n_rows - 1) = Wi * u;
        start += Wi.n_rows;
    }
    clustermmwu(Zs, ZtZs, Xs, ys, ytilde, Bprec, Wu, beta, alpha, taue, taub, bstar, labels, num, nclust, conc, nran);
    return R_NilValue;
}
