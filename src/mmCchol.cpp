// mmCchol: one multiple-membership term with an intrinsic CAR prior; the data
// are split into per-subject blocks once and the subject and fixed effects
// are drawn through Cholesky factors of their precisions.
#include "parvolinth.h"

RcppExport SEXP mmCchol(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP OmegaR, SEXP omegaplusR, SEXP islandsR,
                        SEXP subjectR, SEXP niterR, SEXP nburnR, SEXP ustrengthR) {
    BEGIN_RCPP
    const Args args("mmCchol", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"W", WR}, {"Wsubj", WsubjR}, {"Omega", OmegaR},
                                {"omegaplus", omegaplusR}, {"islands", islandsR}, {"subject", subjectR},
                                {"niter", niterR}, {"nburn", nburnR}, {"ustrength", ustrengthR}});
    return mmCrun(args, true);
    END_RCPP
}
