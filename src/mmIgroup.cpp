// mmIgroup: one multiple-membership term whose unit effects are centred on
// group effects, u ~ N(H eta, I/tauu) with eta ~ N(0, I/taueta) centred to
// mean 0, normal subject effects, and normal priors with drawn precisions on
// the intercept and the fixed effects. No thinning.
#include "parvolinth.h"

RcppExport SEXP mmIgroup(SEXP yR, SEXP XR, SEXP ZR, SEXP WR, SEXP WsubjR, SEXP HR, SEXP subjectR, SEXP niterR,
                         SEXP nburnR, SEXP ustrengthR) {
    BEGIN_RCPP
    return mmIrun(yR, XR, ZR, WR, WsubjR, HR, subjectR, niterR, nburnR, ustrengthR, true);
    END_RCPP
}
