// mmIgroup: one multiple-membership term whose unit effects are centred on
// group effects, u ~ N(H eta, I/tauu) with eta ~ N(0, I/taueta) centred to
// mean 0, normal subject effects, and normal priors with drawn precisions on
// the intercept and the fixed effects. No thinning.
#include "parvolinth.h"

RcppExport SEXP mmIgroup(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP HR, SEXP subjectR, SEXP niterR,
                         SEXP nburnR, SEXP ustrengthR) {
    BEGIN_RCPP
    const Args args("mmIgroup", {{"y", yR}, {"X", XR}, {"Z", ZR}, {"W", WR}, {"Wsubj", WsubjR}, {"H", HR},
                                 {"subject", subjectR}, {"niter", niterR}, {"nburn", nburnR},
                                 {"ustrength", ustrengthR}});
    return mmIrun(args, true);
    END_RCPP
}
