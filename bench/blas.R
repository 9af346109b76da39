# BLAS bench: the time of a 1,000 x 1,000 Cholesky factorisation and the time
# per iteration of a few samplers, under whichever BLAS and LAPACK this R
# process has loaded (printed first). Run it once as it is and once with
# another library preloaded to compare, for example OpenBLAS unpacked from its
# Debian package as tools/test-openblas.sh does:
#
#   bash tools/install.sh lib && Rscript bench/blas.R
#   LD_PRELOAD="$dir/libblas.so.3:$dir/liblapack.so.3" OPENBLAS_NUM_THREADS=1 Rscript bench/blas.R
#
# Every figure is the median of three timed calls after one warm-up call.
# Environment: PARVOLINTH_LIB (default ./lib).

local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  here <- dirname(if (length(f)) f[1] else "bench/blas.R")
  source(file.path(here, "common.R"))
  source(file.path(here, "mixsim.R"))
})

suppressPackageStartupMessages(library(parvolinth, lib.loc = bench_lib()))

maps <- readLines("/proc/self/maps")
libs <- unique(sub(".* ", "", grep("blas|lapack", maps, value = TRUE)))
cat("BLAS/LAPACK loaded:", libs, sep = "\n  ")
cat(sprintf("OPENBLAS_NUM_THREADS=%s; load average %s\n\n", Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"),
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))

med3 <- function(f) median(replicate(3, system.time(f())[["elapsed"]]))

set.seed(1)
A <- crossprod(matrix(rnorm(1e6), 1000)) + diag(1000)
invisible(chol(A))
cat(sprintf("chol() of a 1000 x 1000 matrix: %.4f s\n", med3(function() chol(A))))

row <- bench_table(c(sampler = 10, data = 18, iterations = 10, "ms/iter" = 8))
for (cfg in list(list("lgm", 500, 50, 2000L), list("mmC", 500, 500, 300L), list("mmI", 500, 50, 2000L),
                 list("mmI", 500, 500, 100L), list("mmIplusDP", 500, 500, 100L), list("DPre", 500, 50, 1000L))) {
  d <- mix_sim(cfg[[2]], 5, cfg[[3]], centres = if (cfg[[1]] == "DPre") c(-3, -1, 1, 3))
  set.seed(1)
  invisible(mix_fit(cfg[[1]], d, 20L, 0L))
  t <- med3(function() { set.seed(1); mix_fit(cfg[[1]], d, cfg[[4]], 0L) })
  row(cfg[[1]], sprintf("%d x 5, %d units", cfg[[2]], cfg[[3]]), cfg[[4]], bench_fmt(1000 * t / cfg[[4]]))
}
