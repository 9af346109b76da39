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

# nsubj subjects x nper observations in three clusters of subject effects,
# nunits units on a ring (CAR), in five groups (grouped prior).
sim <- function(nsubj, nper, nunits, ngroups = 5, seed = 1) {
  set.seed(seed)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(n * 2), n, 2)
  Z <- matrix(1, n, 1)
  b <- c(-2, 0, 2)[rep_len(1:3, nsubj)]
  H <- outer(rep_len(seq_len(ngroups), nunits), seq_len(ngroups), "==") * 1
  u <- drop(H %*% seq(-1, 1, length.out = ngroups)) + rnorm(nunits, 0, 0.5)
  u <- u - mean(u)
  Omega <- matrix(0, nunits, nunits)
  for (s in seq_len(nunits)) Omega[s, (s %% nunits) + 1] <- Omega[(s %% nunits) + 1, s] <- 1
  W <- matrix(0, n, nunits)
  for (i in seq_len(n)) {
    k <- sample(2:3, 1)
    W[i, sample.int(nunits, k)] <- prop.table(runif(k, 0.5, 1))
  }
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  y <- 0.5 + drop(X %*% c(1, -0.5)) + b[subject] + drop(W %*% u) + rnorm(n, 0, 0.5)
  list(y = y, X = X, Z = Z, W = W, Wsubj = Wsubj, Omega = Omega, omegaplus = rowSums(Omega),
       islands = rep(1L, nunits), H = H, subject = subject)
}

call_args <- function(entry, d, niter) {
  n <- as.integer(niter)
  switch(entry,
    mmC = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject, n, 0L, 1),
    mmI = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$subject, n, 0L, 1),
    mmIgroup = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, n, 0L, 1),
    DPre = list(d$y, d$X, d$Z, d$subject, n, 0L, 1L, 1, 1),
    mmCplusDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject, n, 0L, 1L, 1, 1, 1),
    mmIplusDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$subject, n, 0L, 1L, 1, 1, 1),
    mmIgroupDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, n, 0L, 1L, 1, 1, 1))
}

# Milliseconds per iteration, the best of three runs from the same seed (every
# iteration kept, so the per-draw store is included).
ms_per_iter <- function(entry, d, niter) {
  a <- call_args(entry, d, niter)
  best <- Inf
  for (rep in 1:3) {
    set.seed(1)
    t <- system.time(do.call(.Call, c(list(entry), a, PACKAGE = "parvolinth")))[["elapsed"]]
    best <- min(best, t)
  }
  1000 * best / niter
}

cat(sprintf("machine: %d cores, %s, %s\n", parallel::detectCores(), R.version.string, format(Sys.Date())))
pairs <- list(mmCplusDP = "mmC", mmIplusDP = "mmI", mmIgroupDP = "mmIgroup")
for (cs in list(list(nsubj = 200, nper = 10, nunits = 50, niter = 2000),
                list(nsubj = 500, nper = 10, nunits = 200, niter = 500))) {
  d <- sim(cs$nsubj, cs$nper, cs$nunits)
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
