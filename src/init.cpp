// Registration of the entry points with R, each under its own name with its
// number of arguments: a call with a wrong count is R's error ("Incorrect
// number of arguments (6), expecting 7 for 'lgm'") before any of the
// library's code runs, where an unregistered symbol would read missing
// arguments from whatever the registers hold. No symbol is looked up
// dynamically, so no call reaches an entry point past its count; string
// names with PACKAGE = "parvolinth" find the registered routines.
#include "parvolinth.h"

#include <R_ext/Rdynload.h>

namespace {

// The count from the declaration in parvolinth.h, which each definition
// must match.
template <typename... A>
constexpr int arity(SEXP (*)(A...)) {
    return (int)sizeof...(A);
}

#define PARVOLINTH_ENTRY(f) {#f, (DL_FUNC)&f, arity(&f)}

const R_CallMethodDef callMethods[] = {
    PARVOLINTH_ENTRY(lgm),        PARVOLINTH_ENTRY(DPre),       PARVOLINTH_ENTRY(mmC),
    PARVOLINTH_ENTRY(mmCchol),    PARVOLINTH_ENTRY(mmI),        PARVOLINTH_ENTRY(mmIgroup),
    PARVOLINTH_ENTRY(mmCplusDP),  PARVOLINTH_ENTRY(mmIplusDP),  PARVOLINTH_ENTRY(mmIgroupDP),
    PARVOLINTH_ENTRY(mmCmiar),    PARVOLINTH_ENTRY(mmCmvplusDP), PARVOLINTH_ENTRY(mmmult),
    PARVOLINTH_ENTRY(DDP),        {nullptr, nullptr, 0}};

#undef PARVOLINTH_ENTRY

} // namespace

extern "C" attribute_visible void R_init_parvolinth(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
