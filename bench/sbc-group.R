# Simulation-based calibration of mmIgroup's group effects: draw the
# parameters from their priors, simulate data, run the sampler and rank the
# true value among thinned posterior draws. When the sampler samples the
# posterior of the model it states, the ranks are uniform.
#
#   bash tools/install.sh lib && Rscript bench/sbc-group.R [LIBDIR] [NREP]
#
# 30 subjects of 5 observations, 9 units in 3 groups of 3, each observation
# spread over 2 or 3 units. taub, taue, tauu (ustrength 1) and taueta are drawn
# from their Gamma(1, 1) priors, eta on its sum-zero contrasts (an N(0,
# I/taueta) draw centred to mean 0), u ~ N(H eta, I/tauu). alpha and beta are
# held at fixed values: their priors are all but flat, and the posterior of
# the other parameters does not depend on where they sit, except for the
# levels of u and b that only their sum with alpha identifies; so the first
# unit and the first subject are ranked as contrasts, u1 - mean(u) and
# b1 - mean(b). Ranks among 99 kept
# draws (every 30th after 1,000 burn-in) fall in 10 bins of 10 ranks each,
# tested by chi-square against equal counts (9 degrees of freedom).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else "lib"
nrep <- if (length(args) >= 2) as.integer(args[2]) else 200L
library(parvolinth, lib.loc = lib)

nsubj <- 30; nper <- 5; nunits <- 9; ngroups <- 3
nburn <- 1000L; thin <- 30L; ndraw <- 99L
niter <- nburn + thin * ndraw

one_rep <- function(r) {
  set.seed(1000 + r)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(2 * n), n, 2)
  Z <- matrix(1, n, 1)
  H <- outer(rep_len(seq_len(ngroups), nunits), seq_len(ngroups), "==") * 1
  taub <- rgamma(1, 1, 1); taue <- rgamma(1, 1, 1); tauu <- rgamma(1, 1, 1); taueta <- rgamma(1, 1, 1)
  b <- rnorm(nsubj, 0, 1 / sqrt(taub))
  eta <- rnorm(ngroups, 0, 1 / sqrt(taueta)); eta <- eta - mean(eta)
  u <- drop(H %*% eta) + rnorm(nunits, 0, 1 / sqrt(tauu))
  W <- matrix(0, n, nunits)
  for (i in seq_len(n)) {
    k <- sample(2:3, 1)
    W[i, sample.int(nunits, k)] <- prop.table(runif(k, 0.5, 1))
  }
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  y <- 0.5 + drop(X %*% c(1, -0.5)) + b[subject] + drop(W %*% u) + rnorm(n, 0, 1 / sqrt(taue))
  f <- .Call("mmIgroup", y, X, Z, W, Wsubj, H, subject, as.integer(niter), nburn, 1, PACKAGE = "parvolinth")
  k <- seq(thin, thin * ndraw, by = thin)
  draws <- list(taueta = f$Taueta[k, 1], etaeta = rowSums(f$Eta[k, , drop = FALSE]^2), tauu = f$Tauu[k, 1],
                taue = f$Taue[k, 1], taub = f$Taub[k, 1], u1 = f$U[k, 1] - rowMeans(f$U[k, ]),
                b1 = f$B[k, 1] - rowMeans(f$B[k, ]))
  truth <- list(taueta = taueta, etaeta = sum(eta^2), tauu = tauu, taue = taue, taub = taub, u1 = u[1] - mean(u),
                b1 = b[1] - mean(b))
  vapply(names(truth), function(nm) sum(draws[[nm]] < truth[[nm]]), 0)
}

cores <- as.integer(Sys.getenv("SBC_CORES", "3"))
t0 <- Sys.time()
ranks <- do.call(rbind, parallel::mclapply(seq_len(nrep), one_rep, mc.cores = cores))
sec <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

cat(sprintf("%d replications, %d kept draws each, %.0f s on %d cores\n", nrep, ndraw, sec, cores))
cat(sprintf("%-8s %10s %12s\n", "quantity", "chi-sq p", "mean rank"))
for (nm in colnames(ranks)) {
  counts <- tabulate(ranks[, nm] %/% 10 + 1, 10)
  p <- chisq.test(counts)$p.value
  cat(sprintf("%-8s %10.3g %12.3f\n", nm, p, mean(ranks[, nm] / ndraw)))
}
