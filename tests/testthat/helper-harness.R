# Test-only harnesses: C++ compiled from the package's own sources, with
# exported wrappers that reach steps no entry point returns. Each is compiled
# once per test run (sourceCpp also caches by code) and skipped where the
# sources are not at hand, as under R CMD check.
harness_envs <- new.env()
source_harness <- function(name, sources, body) {
  src <- Sys.getenv("PARVOLINTH_SRC")
  skip_if_not(nzchar(src) && all(file.exists(file.path(src, sources))), "package sources not available")
  skip_if_not_installed("RcppArmadillo")
  if (!is.null(harness_envs[[name]])) return(harness_envs[[name]])
  code <- paste(c("// [[Rcpp::depends(RcppArmadillo)]]", "// [[Rcpp::plugins(cpp17)]]",
                  sprintf('#include "%s/%s"', normalizePath(src), sources), body), collapse = "\n")
  env <- new.env()
  Rcpp::sourceCpp(code = code, env = env, cacheDir = file.path(tempdir(), paste0("parvolinth-", name, "-harness")))
  harness_envs[[name]] <- env
  env
}
