# Cost of the once-per-call argument checks against one iteration: the rank and
# intercept check of X (one QR of [X, 1]) and the check of the CAR inputs
# against their adjacency (one pass over Omega and its components). Each call is
# stopped by a bad argument placed just before or just after the check, so the
# difference of the two medians is the check itself.
#
# Then, at 10,000 units (and 20,000 with PARVOLINTH_BENCH_UNITS="10000 20000"),
# each stop against one pass of R over Omega (sum(Omega)): after the
# conversions (a short y), after the term's checks (a bad ustrength), after
# the adjacency checks (a wrong island count), at the X check, and the whole
# call of one iteration.
#
#   bash tools/install.sh lib && Rscript bench/checks.R

local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(if (length(f)) f[1] else "bench/checks.R"), "common.R"))
})
suppressPackageStartupMessages(library(parvolinth, lib.loc = bench_lib()))

median_ms <- function(f) 1000 * median(replicate(21, system.time(try(f(), silent = TRUE))[["elapsed"]]))
ring <- function(n) { O <- matrix(0, n, n); for (s in 1:n) { t <- s %% n + 1; O[s, t] <- O[t, s] <- 1 }; O }

set.seed(1)
for (nunits in c(500L, 2000L)) {
  nsubj <- 1000L; n <- nsubj * 10L
  subject <- rep(seq_len(nsubj), each = 10L)
  X <- matrix(rnorm(n * 5), n, 5); Z <- matrix(1, n, 1); y <- rnorm(n)
  W <- matrix(0, n, nunits)
  W[cbind(rep(seq_len(n), 3), c(replicate(3, sample(nunits, n, replace = TRUE))))] <- 1 / 3
  Wsubj <- W[!duplicated(subject), ]
  Omega <- ring(nunits); omegaplus <- rowSums(Omega)
  call <- function(ustrength, islands, X, niter = 1L)
    .Call("mmC", y, X, Z, W, Wsubj, Omega, omegaplus, islands, subject, niter, 0L, ustrength, PACKAGE = "parvolinth")
  one <- rep(1L, nunits); two <- rep(1:2, each = nunits / 2)
  before <- median_ms(function() call(-1, one, X))          # stopped by ustrength, before the adjacency check
  after <- median_ms(function() call(1, two, X))            # stopped by the island count, after it
  xcheck <- median_ms(function() call(1, one, cbind(1, X)))  # stopped by the intercept, after both checks
  iter <- (median_ms(function() call(1, one, X, 41L)) - median_ms(function() call(1, one, X, 1L))) / 40
  cat(sprintf("mmC, %d obs x 5, %4d units: stopped before the adjacency check %5.1f ms, after it %5.1f ms, by the X check %5.1f ms; one iteration %5.2f ms\n",
              n, nunits, before, after, xcheck, iter))
}

# Large adjacencies: 1,000 observations, so that Omega dominates the data.
med <- function(f, reps) median(replicate(reps, system.time(try(f(), silent = TRUE))[["elapsed"]]))
units <- as.integer(strsplit(Sys.getenv("PARVOLINTH_BENCH_UNITS", "10000"), " ")[[1]])
for (nunits in units) {
  nsubj <- 100L; n <- nsubj * 10L
  subject <- rep(seq_len(nsubj), each = 10L)
  X <- matrix(rnorm(n * 5), n, 5); Z <- matrix(1, n, 1); y <- rnorm(n)
  W <- matrix(0, n, nunits)
  W[cbind(rep(seq_len(n), 3), sample(nunits, 3 * n, replace = TRUE))] <- 1 / 3
  Wsubj <- W[!duplicated(subject), ]
  Omega <- matrix(0, nunits, nunits)
  s <- seq_len(nunits); t <- s %% nunits + 1L
  Omega[cbind(s, t)] <- 1; Omega[cbind(t, s)] <- 1
  omegaplus <- rowSums(Omega)
  one <- rep(1L, nunits); two <- rep(1:2, each = nunits / 2)
  call <- function(y, X, ustrength = 1, islands = one)
    .Call("mmC", y, X, Z, W, Wsubj, Omega, omegaplus, islands, subject, 1L, 0L, ustrength, PACKAGE = "parvolinth")
  reps <- 5L
  pass <- med(function() sum(Omega), reps)
  t <- c(conversions = med(function() call(y[-1], X), reps),
         term = med(function() call(y, X, ustrength = -1), reps),
         adjacency = med(function() call(y, X, islands = two), reps),
         X = med(function() call(y, cbind(1, X)), reps),
         `one iteration` = med(function() call(y, X), reps))
  cat(sprintf("mmC, %d obs, %d units: one pass sum(Omega) %.0f ms; the call stopped after the checks of\n", n, nunits,
              1000 * pass))
  cat(sprintf("  %-13s %6.0f ms = %5.2f passes\n", names(t), 1000 * t, t / pass), sep = "")
  rm(Omega, W); invisible(gc())
}
