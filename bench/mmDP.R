# Per-iteration cost of mmCplusDP, mmIplusDP and mmIgroupDP against the sum of
# their parts run on the same data: the one-term sampler without the
# Dirichlet process (mmC, mmI, mmIgroup) plus DPre (the Dirichlet-process
# sweep without the multiple-membership term). All timings come from one run.
#
#   bash tools/install.sh lib && Rscript bench/mmDP.R [LIBDIR]
#
# Figures are recorded in bench/README.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else "lib"
library(parvolinth, lib.loc = lib)
source(file.path(local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f[1]) else "bench"
}), "common.R"))
ms_per_iter <- function(entry, d, niter) bench_ms_per_iter(entry, bench_mm_args(entry, d, niter), niter)

cat(sprintf("machine: %d cores, %s, %s\n", parallel::detectCores(), R.version.string, format(Sys.Date())))
pairs <- list(mmCplusDP = "mmC", mmIplusDP = "mmI", mmIgroupDP = "mmIgroup")
for (cs in list(list(nsubj = 200, nper = 10, nunits = 50, niter = 2000),
                list(nsubj = 500, nper = 10, nunits = 200, niter = 500))) {
  d <- bench_mmdp_sim(cs$nsubj, cs$nper, cs$nunits)
  cat(sprintf("\n%d subjects x %d observations, %d units, %d iterations (ms per iteration)\n",
              cs$nsubj, cs$nper, cs$nunits, cs$niter))
  cat(sprintf("%-11s %10s %10s %10s %10s %8s\n", "sampler", "ms/iter", "one-term", "DPre", "sum", "ratio"))
  dp <- ms_per_iter("DPre", d, cs$niter)
  for (entry in names(pairs)) {
    full <- ms_per_iter(entry, d, cs$niter)
    part <- ms_per_iter(pairs[[entry]], d, cs$niter)
    cat(sprintf("%-11s %10.3f %10.3f %10.3f %10.3f %8.2f\n", entry, full, part, dp, part + dp,
                full / (part + dp)))
  }
}
