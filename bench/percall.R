# Whole-call times of five samplers on the package's demonstration data, for
# comparing two builds (say, before and after a change to the once-per-call
# checks or to a failure path): median of 5 calls each, run in turn from the
# same seed. Each library is timed in its own Rscript process.
#
#   Rscript bench/percall.R LIB [LIB ...]

args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("usage: Rscript bench/percall.R LIB [LIB ...]")
if (length(args) > 1) {
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
  for (lib in args) system2(file.path(R.home("bin"), "Rscript"), c(self, lib))
  quit(save = "no")
}
suppressPackageStartupMessages(library(parvolinth, lib.loc = args[1]))
data(lgmdemo); data(mmdemo); data(mmmultdemo)
set.seed(1)
nsubj <- 60; nper <- 10; n <- nsubj * nper
subject <- rep(seq_len(nsubj), each = nper)
X <- matrix(rnorm(n), n, 1); Z <- matrix(1, n, 1)
Dose <- cbind(1, matrix(runif(2 * nsubj, 0, 2), nsubj, 2))
theta <- rbind(c(-2, 2, -1), c(0, -1, 1), c(2, 0.5, 2.5))
y <- 0.5 + X[, 1] + rowSums(Dose * theta[rep(1:3, length.out = nsubj), ])[subject] + rnorm(n, 0, 0.3)
l <- lgmdemo; m <- mmdemo
calls <- list(
  `lgm 3000` = function() .Call("lgm", l$y, l$X, l$Z, l$subject, 3000L, 0L, 1L, PACKAGE = "parvolinth"),
  `DPre 1000` = function() .Call("DPre", l$y, l$X, l$Z, l$subject, 1000L, 0L, 1L, 1, 1, PACKAGE = "parvolinth"),
  `mmC 3000` = function() .Call("mmC", m$y, m$X, m$Z, m$W, m$Wsubj, m$Omega, m$omegaplus, m$islands, m$subject,
                                3000L, 0L, 1, PACKAGE = "parvolinth"),
  `mmmult 2000` = function() with(mmmultdemo, .Call("mmmult", y, X, Z, wmats, Mmats, Omega, omegaplus,
                                                    islandcounts, subject, typet, 2000L, 0L, 1L, 1, 1, 1,
                                                    PACKAGE = "parvolinth")),
  `DDP 1000` = function() .Call("DDP", y, X, Z, subject, Dose, c(1L, 1L), c(2L, 3L), list(), list(), 1000L, 0L, 1L,
                                1, 1, 3L, PACKAGE = "parvolinth"))
t <- vapply(calls, function(f) { set.seed(1); median(replicate(5, system.time(f())[["elapsed"]])) }, 0)
cat(args[1], "\n", paste(sprintf("  %-12s %6.3f s", names(t), t), collapse = "\n"), "\n", sep = "")
