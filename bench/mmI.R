# Benchmark of mmI and mmIgroup, with mmI's model run through JAGS on the same
# data, and the growth of the joint unit-effect draw with the number of units.
#
#   bash tools/install.sh lib && Rscript bench/mmI.R [LIBDIR]
#
# Prints one table row per fit; figures are recorded in bench/README.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else "lib"
library(parvolinth, lib.loc = lib)
suppressMessages(library(rjags))
suppressMessages(library(coda))

sim <- function(nsubj, nper, nunits, ngroups = 5, seed = 1) {
  set.seed(seed)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(n * 2), n, 2)
  Z <- matrix(1, n, 1)
  b <- rnorm(nsubj, 0, 0.7)
  H <- outer(rep_len(seq_len(ngroups), nunits), seq_len(ngroups), "==") * 1
  eta <- seq(-1, 1, length.out = ngroups)
  u <- drop(H %*% eta) + rnorm(nunits, 0, 0.5)
  W <- matrix(0, n, nunits)
  idx <- matrix(1L, n, 3); wt <- matrix(0, n, 3)
  for (i in seq_len(n)) {
    k <- sample(2:3, 1)
    s <- sample.int(nunits, k)
    w <- prop.table(runif(k, 0.5, 1))
    W[i, s] <- w
    idx[i, seq_len(k)] <- s; wt[i, seq_len(k)] <- w
  }
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  y <- 0.5 + drop(X %*% c(1, -0.5)) + b[subject] + drop(W %*% u) + rnorm(n, 0, 0.5)
  list(y = y, X = X, Z = Z, W = W, Wsubj = Wsubj, H = H, subject = subject, idx = idx, wt = wt)
}

timed <- function(expr) { t <- system.time(v <- force(expr))[["elapsed"]]; list(value = v, sec = t) }

ess_min <- function(chains) min(vapply(chains, function(x) min(effectiveSize(as.mcmc(x))), 0))

run_native <- function(entry, d, niter, nburn = niter %/% 5) {
  set.seed(1)
  a <- list(d$y, d$X, d$Z, d$W, d$Wsubj)
  if (entry == "mmIgroup") a <- c(a, list(d$H))
  a <- c(a, list(d$subject, as.integer(niter), as.integer(nburn), 1))
  r <- timed(do.call(.Call, c(list(entry), a, PACKAGE = "parvolinth")))
  fit <- r$value
  list(ips = niter / r$sec, ess = ess_min(list(fit$Tauu, fit$Taue, fit$Alpha + rowMeans(fit$U))) / r$sec)
}

# Two forms of mmI's model for JAGS: the same dense weight matrix W, and the
# same weights given as (unit index, weight) pairs of the nonzero entries,
# which lets JAGS see that each observation depends on 2 or 3 units only.
jags_model <- function(sparse) paste0("
model {
  for (n in 1:N) {
    mm[n] <- ", if (sparse) "inprod(wt[n, ], u[idx[n, ]])" else "inprod(W[n, ], u[])", "
    mu[n] <- alpha + inprod(X[n, ], beta) + b[subj[n]] + mm[n]
    y[n] ~ dnorm(mu[n], taue)
  }
  for (i in 1:nsubj) { b[i] ~ dnorm(0, taub) }
  for (s in 1:nunits) { u[s] ~ dnorm(0, tauu) }
  for (k in 1:nfix) { beta[k] ~ dnorm(0, taubeta) }
  alpha ~ dnorm(0, taualph)
  taub ~ dgamma(1, 1)
  taue ~ dgamma(1, 1)
  tauu ~ dgamma(ustrength, ustrength)
  taualph ~ dgamma(0.01, 0.01)
  taubeta ~ dgamma(0.1, 0.1)
  a_u <- alpha + mean(u)
}")

run_jags <- function(d, niter, sparse, nburn = niter %/% 5) {
  data <- list(y = d$y, X = d$X, subj = d$subject, N = length(d$y),
               nsubj = max(d$subject), nunits = ncol(d$W), nfix = ncol(d$X), ustrength = 1)
  data <- c(data, if (sparse) list(idx = d$idx, wt = d$wt) else list(W = d$W))
  r <- timed({
    m <- jags.model(textConnection(jags_model(sparse)), data = data, n.chains = 1, quiet = TRUE,
                    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 1))
    update(m, nburn, progress.bar = "none")
    coda.samples(m, c("tauu", "taue", "a_u"), niter - nburn, progress.bar = "none")
  })
  s <- as.matrix(r$value[[1]])
  list(ips = niter / r$sec, ess = min(effectiveSize(s)) / r$sec)
}

cat(sprintf("machine: %d cores, %s, %s\n\n", parallel::detectCores(), R.version.string, format(Sys.Date())))

cat("200 subjects x 10 observations, 50 units, 5 groups; JAGS runs the model of mmI with the same weights\n")
cat(sprintf("%-12s %8s %12s %14s\n", "sampler", "niter", "iter/s", "min ESS/s"))
d <- sim(200, 10, 50)
iters <- c(mmI = 5000, mmIgroup = 5000, `JAGS sparse` = 2000, `JAGS dense` = 300)
res <- list(mmI = run_native("mmI", d, iters[["mmI"]]), mmIgroup = run_native("mmIgroup", d, iters[["mmIgroup"]]),
            `JAGS sparse` = run_jags(d, iters[["JAGS sparse"]], sparse = TRUE),
            `JAGS dense` = run_jags(d, iters[["JAGS dense"]], sparse = FALSE))
for (nm in names(res))
  cat(sprintf("%-12s %8d %12.1f %14.1f\n", nm, iters[[nm]], res[[nm]]$ips, res[[nm]]$ess))
for (j in c("JAGS dense", "JAGS sparse"))
  cat(sprintf("mmI / %s: iterations/s %.1fx, ESS/s %.1fx\n", j, res$mmI$ips / res[[j]]$ips,
              res$mmI$ess / res[[j]]$ess))
cat("(ESS: the smallest over tauu, taue and alpha + mean(u))\n\n")

# Growth with the number of units: the per-iteration time of mmI minus that of
# lgm on the same data (the model without the multiple-membership term) is
# the cost of the term, dominated by the joint draw of the unit effects.
cat("growth with the number of units (200 x 10 observations)\n")
cat(sprintf("%8s %14s %14s %16s %16s\n", "nunits", "mmI ms/iter", "lgm ms/iter", "MM term ms/iter",
            "mmIgroup ms/iter"))
for (nu in c(50, 200, 500)) {
  d <- sim(200, 10, nu)
  niter <- if (nu <= 50) 3000 else if (nu <= 200) 1000 else 300
  ms <- function(entry) {
    set.seed(1)
    a <- switch(entry,
      lgm = list(d$y, d$X, d$Z, d$subject, as.integer(niter), 0L, 1L),
      mmI = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$subject, as.integer(niter), 0L, 1),
      mmIgroup = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, as.integer(niter), 0L, 1))
    1000 * timed(do.call(.Call, c(list(entry), a, PACKAGE = "parvolinth")))$sec / niter
  }
  a <- ms("mmI"); l <- ms("lgm"); g <- ms("mmIgroup")
  cat(sprintf("%8d %14.3f %14.3f %16.3f %16.3f\n", nu, a, l, a - l, g))
}
