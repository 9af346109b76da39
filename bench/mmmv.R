# Benchmark of mmCmiar and mmCmvplusDP: mmCmiar (independent prior) against
# the same model in JAGS, mmCmvplusDP against mmCmiar plus DPre on the same
# data, the growth of the time per iteration with the number of units, and
# the memory of one call at 30,000 observations and 500 units.
#
#   bash tools/install.sh lib && Rscript bench/mmmv.R [LIBDIR]
#
# Prints one table row per fit; figures are recorded in bench/README.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else "lib"
library(parvolinth, lib.loc = lib)
suppressMessages(library(rjags))
suppressMessages(library(coda))
source(file.path(local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f[1]) else "bench"
}), "common.R"))

# nsubj subjects x nper observations, each observation in three units with
# weights summing to 1, two unit effects per unit weighed by Zmm = (1, x);
# subject intercepts in three clusters (dp) or normal.
sim <- function(nsubj, nper, nunits, dp = FALSE, dense = TRUE, seed = 1) {
  set.seed(seed)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(n * 2), n, 2)
  Z <- matrix(1, n, 1)
  Zmm <- cbind(1, rnorm(n))
  b <- if (dp) c(-2, 0, 2)[rep_len(1:3, nsubj)] else rnorm(nsubj, 0, 0.7)
  ang <- 2 * pi * seq_len(nunits) / nunits
  U <- cbind(sin(ang), 0.5 * cos(ang))
  idx <- t(replicate(n, sample.int(nunits, 3)))
  wt <- t(replicate(n, prop.table(runif(3, 0.5, 1))))
  W <- if (dense) { W <- matrix(0, n, nunits); W[cbind(rep(seq_len(n), 3), as.vector(idx))] <- as.vector(wt); W }
  m <- rowSums(wt * (Zmm[, 1] * U[idx, 1] + Zmm[, 2] * U[idx, 2]))
  y <- 0.5 + drop(X %*% c(1, -0.5)) + b[subject] + m + rnorm(n, 0, 0.5)
  Omega <- matrix(0, nunits, nunits)
  for (s in seq_len(nunits)) Omega[s, (s %% nunits) + 1] <- Omega[(s %% nunits) + 1, s] <- 1
  Wsubj <- if (dense) { Ws <- rowsum(W, subject) / nper; dimnames(Ws) <- NULL; Ws }
  list(y = y, X = X, Z = Z, Zmm = Zmm, W = W, Wsubj = Wsubj, Omega = Omega, omegaplus = rowSums(Omega),
       islands = rep(1L, nunits), subject = subject, idx = idx, wt = wt)
}

call_args <- function(entry, d, niter, nburn = 0L, carflag = 0L) {
  n <- as.integer(niter); b <- as.integer(nburn)
  switch(entry,
    mmCmiar = list(d$y, d$X, d$Z, d$Zmm, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject, n, b, 1L, 1, 0L,
                   carflag),
    mmCmvplusDP = list(d$y, d$X, d$Z, d$Zmm, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject, n, b, 1L, 1,
                       0L, 1, 1, carflag),
    DPre = list(d$y, d$X, d$Z, d$subject, n, b, 1L, 1, 1))
}

timed <- function(expr) { t <- system.time(v <- force(expr))[["elapsed"]]; list(value = v, sec = t) }

ess_min <- function(chains) min(vapply(chains, function(x) min(effectiveSize(as.mcmc(x))), 0))

# The chains compared: the diagonal of Tauu, taue, beta, taub and alpha plus
# the mean first unit effect (the two are not identified apart: the weights
# of every observation sum to 1 and the first column of Zmm is 1).
run_native <- function(d, niter, nburn) {
  set.seed(1)
  r <- timed(do.call(.Call, c(list("mmCmiar"), call_args("mmCmiar", d, niter, nburn), PACKAGE = "parvolinth")))
  f <- r$value
  nunits <- ncol(d$W)
  a_u <- f$Alpha + rowMeans(f$U[, seq_len(nunits), drop = FALSE])
  list(ips = niter / r$sec, ess = ess_min(list(f$Tauu, f$Taue, f$Beta, f$Taub, a_u)) / r$sec)
}

# mmCmiar's model with carflag 0: the term written over each observation's
# three non-zero weights, unit-effect vectors N(0, Tauu^-1), Tauu Wishart
# with 2 degrees of freedom and scale inv(V0) (JAGS's dwish(V0, 2)), flat
# priors as N(0, 1e6) on alpha and beta.
jags_model <- "
model {
  for (n in 1:N) {
    for (k in 1:3) {
      t[n, k] <- wt[n, k] * inprod(Zmm[n, ], U[idx[n, k], ])
    }
    mu[n] <- alpha + inprod(X[n, ], beta) + b[subj[n]] + sum(t[n, ])
    y[n] ~ dnorm(mu[n], taue)
  }
  for (i in 1:nsubj) { b[i] ~ dnorm(0, taub) }
  for (s in 1:nunits) { U[s, 1:2] ~ dmnorm(zero[], Tauu[, ]) }
  Tauu[1:2, 1:2] ~ dwish(V0[, ], 2)
  for (k in 1:nfix) { beta[k] ~ dnorm(0, 1.0E-6) }
  alpha ~ dnorm(0, 1.0E-6)
  taub ~ dgamma(1, 1)
  taue ~ dgamma(1, 1)
  tdiag[1] <- Tauu[1, 1]
  tdiag[2] <- Tauu[2, 2]
  a_u <- alpha + mean(U[, 1])
}"

run_jags <- function(d, niter, nburn) {
  data <- list(y = d$y, X = d$X, Zmm = d$Zmm, subj = d$subject, N = length(d$y), nsubj = max(d$subject),
               nunits = ncol(d$W), nfix = ncol(d$X), idx = d$idx, wt = d$wt, zero = c(0, 0), V0 = diag(2))
  m <- jags.model(textConnection(jags_model), data = data, n.chains = 1, quiet = TRUE, n.adapt = 0,
                  inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 1))
  r <- timed({
    update(m, nburn, progress.bar = "none")
    coda.samples(m, c("tdiag", "taue", "beta", "taub", "a_u"), niter - nburn, progress.bar = "none")
  })
  s <- as.matrix(r$value[[1]])
  list(ips = niter / r$sec, ess = min(effectiveSize(s)) / r$sec)
}

ms_per_iter <- function(entry, d, niter, carflag = 0L) {
  best <- Inf
  for (rep in 1:3) {
    set.seed(1)
    t <- system.time(do.call(.Call, c(list(entry), call_args(entry, d, niter, 0L, carflag),
                                      PACKAGE = "parvolinth")))[["elapsed"]]
    best <- min(best, t)
  }
  1000 * best / niter
}

cat(sprintf("machine: %d cores, %s, %s\n\n", parallel::detectCores(), R.version.string, format(Sys.Date())))

cat("200 subjects x 10 observations, 50 units, 3 memberships, 2 unit effects; JAGS runs mmCmiar's model (carflag 0)\n")
cat(sprintf("%-10s %8s %12s %14s\n", "sampler", "niter", "iter/s", "min ESS/s"))
d <- sim(200, 10, 50)
res <- list(mmCmiar = run_native(d, 10000, 2000), JAGS = run_jags(d, 2000, 400))
iters <- c(mmCmiar = 10000, JAGS = 2000)
for (nm in names(res)) cat(sprintf("%-10s %8d %12.1f %14.1f\n", nm, iters[[nm]], res[[nm]]$ips, res[[nm]]$ess))
cat(sprintf("mmCmiar / JAGS: iterations/s %.1fx, ESS/s %.1fx\n", res$mmCmiar$ips / res$JAGS$ips,
            res$mmCmiar$ess / res$JAGS$ess))
cat("(ESS: the smallest over the diagonal of Tauu, taue, beta, taub and alpha + mean of the first unit effect)\n\n")

cat("mmCmvplusDP against mmCmiar + DPre, same data (200 x 10, 50 units, three subject clusters), ms per iteration\n")
d <- sim(200, 10, 50, dp = TRUE)
cat(sprintf("%8s %12s %10s %8s %10s %8s\n", "carflag", "mmCmvplusDP", "mmCmiar", "DPre", "sum", "ratio"))
for (cf in 0:1) {
  full <- ms_per_iter("mmCmvplusDP", d, 2000, cf)
  a <- ms_per_iter("mmCmiar", d, 2000, cf)
  p <- ms_per_iter("DPre", d, 2000)
  cat(sprintf("%8d %12.3f %10.3f %8.3f %10.3f %8.2f\n", cf, full, a, p, a + p, full / (a + p)))
}

cat("\ngrowth with the number of units: 3 memberships per observation, 20 observations per unit\n")
cat("(ms per iteration, from the difference of runs of 2n and n iterations, so the set-up is left out)\n")
cat(sprintf("%8s %8s %10s %12s %12s %16s %14s\n", "nunits", "nobs", "nonzeros", "mmCmiar ind", "mmCmiar CAR",
            "mmCmvplusDP ind", "ns/nonzero"))
per_iter <- function(entry, d, n, carflag) (2 * n * ms_per_iter(entry, d, 2 * n, carflag) -
                                              n * ms_per_iter(entry, d, n, carflag)) / n
for (nu in c(100, 400, 1600)) {
  d <- sim(2 * nu, 10, nu, dp = TRUE)
  n <- max(50, 20000 %/% nu)
  a <- per_iter("mmCmiar", d, n, 0L)
  cr <- per_iter("mmCmiar", d, n, 1L)
  p <- per_iter("mmCmvplusDP", d, n, 0L)
  nnz <- sum(d$W != 0)
  cat(sprintf("%8d %8d %10d %12.3f %12.3f %16.3f %14.1f\n", nu, nrow(d$W), nnz, a, cr, p, 1e6 * a / nnz))
}

cat("\nmemory of one mmCmiar call: 30,000 observations, 500 units, 3 memberships, 2 unit effects, 20 kept draws\n")
cat("(fresh child process; allocations above 64 kB mapped on their own, so freed memory cannot hide the call's)\n")
d <- sim(3000, 10, 500)
Sys.setenv(MALLOC_MMAP_THRESHOLD_ = "65536")
job <- list(lib = normalizePath(lib), iters = 20, setup = function(d) d,
            fit = function(d) do.call(.Call, c(list("mmCmiar"), list(d$y, d$X, d$Z, d$Zmm, d$W, d$Wsubj, d$Omega,
              d$omegaplus, d$islands, d$subject, 20L, 0L, 1L, 1, 0L, 0L), PACKAGE = "parvolinth")),
            chains = function(r) list(Taue = r$Taue))
m <- bench_run1(job, d[c("y", "X", "Z", "Zmm", "W", "Wsubj", "Omega", "omegaplus", "islands", "subject")])
Sys.unsetenv("MALLOC_MMAP_THRESHOLD_")
cat(sprintf("peak growth %.1f MB, result %.1f MB, bound 1.25 x result + 64 MB = %.1f MB; dense W %.1f MB; %.2f s\n",
            m$peak / 2^20, m$size / 2^20, (1.25 * m$size + 64 * 2^20) / 2^20, object.size(d$W) / 2^20,
            m$elapsed))
