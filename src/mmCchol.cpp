// mmCchol: one multiple-membership term with an intrinsic CAR prior; the data
// are split into per-subject blocks once and the subject and fixed effects
// are drawn through Cholesky factors of their precisions.
#include "parvolinth.h"

RcppExport SEXP mmCchol(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP OmegaR, SEXP omegaplusR, SEXP islandsR,
                        SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP ustrengthR) {
    BEGIN_RCPP
    return mmCrun(yR, XR, ZR, WR, WsubjR, OmegaR, omegaplusR, islandsR, subjectR, niterR, nburnR, ustrengthR, true);
    END_RCPP
}
