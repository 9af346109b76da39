# Per-iteration cost of mmmult against the one-term Dirichlet-process samplers
# on the same data, the cost of a Dirichlet-process term, the growth with the
# number of terms and units, and the peak memory of one call against the size
# of its result. All timings come from one run.
#
#   bash tools/install.sh lib && Rscript bench/mmmult.R [LIBDIR]
#
# Figures are recorded in bench/README.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[1]) else normalizePath("lib")
library(parvolinth, lib.loc = lib)
source(file.path(local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f[1]) else "bench"
}), "common.R"))

# Every term on the same W, or (distinct = TRUE) on weights of its own with
# the same sparsity (terms sharing W are not identified apart); at most 4.
mult_args <- function(d, types, niter, distinct = FALSE) {
  nt <- length(types)
  wm <- if (distinct) d$Wl[seq_len(nt)] else rep(list(d$W), nt)
  list(d$y, d$X, d$Z, wm, rep(list(d$H), sum(types == 3)), rep(list(d$Omega), sum(types == 1)),
       rep(list(d$omegaplus), sum(types == 1)), rep(1L, sum(types == 1)), d$subject, as.integer(types),
       as.integer(niter), 0L, 1L, 1, 1, 1)
}

cat(sprintf("machine: %d cores, %s, %s\n", parallel::detectCores(), R.version.string, format(Sys.Date())))
for (cs in list(list(nsubj = 200, nper = 10, nunits = 50, niter = 1000),
                list(nsubj = 200, nper = 10, nunits = 200, niter = 300))) {
  d <- bench_mmdp_sim(cs$nsubj, cs$nper, cs$nunits, nextra = 3)
  n <- cs$niter
  cat(sprintf("\n%d subjects x %d observations, %d units, %d iterations (ms per iteration)\n",
              cs$nsubj, cs$nper, cs$nunits, n))
  one <- lapply(c(DPre = "DPre", mmCplusDP = "mmCplusDP", mmIplusDP = "mmIplusDP", mmIgroupDP = "mmIgroupDP"),
                function(e) bench_ms_per_iter(e, bench_mm_args(e, d, n), n))
  car <- bench_ms_per_iter("mmmult", mult_args(d, 1, n), n)
  three <- bench_ms_per_iter("mmmult", mult_args(d, c(1, 2, 3), n), n)
  target3 <- one$DPre + (one$mmCplusDP - one$DPre) + (one$mmIplusDP - one$DPre) + (one$mmIgroupDP - one$DPre)
  cat(sprintf("DPre %.3f  mmCplusDP %.3f  mmIplusDP %.3f  mmIgroupDP %.3f\n", one$DPre, one$mmCplusDP,
              one$mmIplusDP, one$mmIgroupDP))
  cat(sprintf("mmmult CAR          %8.3f   against mmCplusDP %8.3f   ratio %.2f\n", car, one$mmCplusDP,
              car / one$mmCplusDP))
  cat(sprintf("mmmult CAR+ind+grp  %8.3f   against sum       %8.3f   ratio %.2f\n", three, target3, three / target3))
  dpt <- bench_ms_per_iter("mmmult", mult_args(d, c(1, 4), n), n)
  cat(sprintf("mmmult CAR+DP       %8.3f   DP term alone adds %8.3f\n", dpt, dpt - car))
  for (nt in 1:4) {
    t <- bench_ms_per_iter("mmmult", mult_args(d, rep(2, nt), n, distinct = TRUE), n)
    cat(sprintf("mmmult %d independent term(s), distinct W %8.3f\n", nt, t))
  }
}

# Growth with the units of a CAR term (same observations and sparsity): the
# term's sweep and products cost the non-zero weights, so the time should grow
# only with the units' own bookkeeping; a DP term beside it adds its relabelling.
cat("\ngrowth with the units, 200 subjects x 10 observations (ms per iteration)\n")
for (nu in c(50, 200, 1000, 2000)) {
  d <- sim(200, 10, nu)
  n <- if (nu > 1000) 100 else 200
  car <- ms("mmmult", mult_args(d, 1, n), n)
  one <- ms("mmCplusDP", call_args("mmCplusDP", d, n), n)
  dpt <- ms("mmmult", mult_args(d, c(1, 4), n), n)
  cat(sprintf("%5d units: mmCplusDP %8.3f  mmmult CAR %8.3f  CAR+DP %8.3f\n", nu, one, car, dpt))
}

# Memory of one call against the size of its result (in a fresh child).
d <- bench_mmdp_sim(200, 10, 50, nextra = 3)
job <- list(lib = lib, setup = function(d) d,
            fit = function(d) {
              set.seed(1)
              .Call("mmmult", d$y, d$X, d$Z, list(d$W, d$W, d$W), list(), list(d$Omega), list(d$omegaplus), 1L,
                    d$subject, c(1L, 2L, 4L), 2000L, 0L, 1L, 1, 1, 1, PACKAGE = "parvolinth")
            },
            chains = function(r) list(Alpha = r$Alpha), iters = 2000)
r <- bench_run1(job, d)
cat(sprintf("\nmemory, CAR+ind+DP, 2000 kept draws: peak growth %.1f MB, result %.1f MB, limit %.1f MB\n",
            bench_mb(r$peak), bench_mb(r$size), 1.25 * bench_mb(r$size) + 64))
