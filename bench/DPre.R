# Benchmark of the DPre sampler.
#   Rscript bench/DPre.R [libdir]
# Without libdir the package is built into a temporary library first. Every fit
# runs in a child Rscript so that its peak resident memory can be measured on
# its own: the child resets the peak (clear_refs) just before the call and
# reads VmHWM right after it.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f[1]) else "bench"
}), "common.R"))
lib <- bench_lib_arg(args)
suppressPackageStartupMessages(library(coda))

child <- function(code) bench_child_code(lib, code, "coda")

sim_code <- function(nsubj, nper, seed = 1) sprintf('
set.seed(%d); nsubj <- %d; nper <- %d; n <- nsubj * nper
subject <- rep(seq_len(nsubj), each = nper)
X <- matrix(rnorm(n * 3), n, 3); Z <- cbind(1, rnorm(n))
g <- sample(3, nsubj, TRUE); b <- cbind(c(-2, 0, 2)[g], c(1, -1, 0)[g])
y <- drop(1 + X %%*%% c(1, -1, 0.5) + rowSums(Z * b[subject, ]) + rnorm(n, 0, 0.5))', seed, nsubj, nper)

hwm_code <- '
hwm <- function() as.numeric(sub("kB", "", sub("VmHWM:", "", grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))) * 1024'

fit_dpre <- function(nsubj, nper, niter, nburn, nthin) {
  child(c(sim_code(nsubj, nper), hwm_code, sprintf('
invisible(gc()); cat("5", file = "/proc/self/clear_refs"); before <- hwm()
set.seed(2)
t <- system.time(r <- .Call("DPre", y, X, Z, subject, %dL, %dL, %dL, 1, 1, PACKAGE = "parvolinth"))[["elapsed"]]
growth <- hwm() - before
ess <- effectiveSize(mcmc(cbind(Taue = r$Taue[, 1], Taub1 = r$Taub[, 1], Taub2 = r$Taub[, 2], M = r$M[, 1])))
res <- list(time = t, growth = growth, size = as.numeric(object.size(r)), ess = ess,
            M = median(r$M), nkeep = nrow(r$Taue))
rm(r); invisible(gc())
# The first sweep starts from every subject alone and costs the most.
set.seed(2)
res$first <- system.time(.Call("DPre", y, X, Z, subject, 1L, 0L, 1L, 1, 1, PACKAGE = "parvolinth"))[["elapsed"]]', niter, nburn, nthin)))
}

# Cost of the least-squares summary: the same run keeping every draw and
# keeping one draw; the difference is the summary of nkeep draws plus the
# storing of them.
# Each timing is the shorter of two runs, which damps the noise of a shared machine.
lsq_cost <- function(nsubj, niter) {
  child(c(sim_code(nsubj, 5), sprintf('
tm <- function(nthin) min(replicate(2, { set.seed(3); invisible(gc())
  system.time(.Call("DPre", y, X, Z, subject, %1$dL, 0L, nthin, 1, 1, PACKAGE = "parvolinth"))[["elapsed"]] }))
res <- list(all = tm(1L), one = tm(%1$dL))', niter)))
}

fit_jags <- function(nsubj, nper, niter, nburn, H = 20) {
  child(c("suppressPackageStartupMessages(library(rjags))", sim_code(nsubj, nper), sprintf('
model <- "model {
  for (n in 1:N) {
    y[n] ~ dnorm(alpha + inprod(X[n, ], beta) + inprod(Z[n, ], bstar[lab[subject[n]], ]), taue)
  }
  for (i in 1:S) { lab[i] ~ dcat(w[]) }
  for (h in 1:H) { for (j in 1:2) { bstar[h, j] ~ dnorm(0, taub[j]) } }
  for (h in 1:(H - 1)) { v[h] ~ dbeta(1, conc) }
  v[H] <- 1
  w[1] <- v[1]
  for (h in 2:H) { w[h] <- v[h] * prod(1 - v[1:(h - 1)]) }
  for (h in 1:H) { occ[h] <- step(sum(equals(lab[], h)) - 1) }
  M <- sum(occ[])
  conc ~ dgamma(1, 1)
  alpha ~ dnorm(0, 1.0E-6)
  for (k in 1:3) { beta[k] ~ dnorm(0, 1.0E-6) }
  for (j in 1:2) { taub[j] ~ dgamma(1, 1) }
  taue ~ dgamma(1, 1)
}"
H <- %d
set.seed(4)
tc <- system.time(
  jm <- jags.model(textConnection(model), data = list(y = y, X = X, Z = Z, subject = subject, N = n, S = nsubj, H = H),
                   inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 5), n.chains = 1, n.adapt = 0,
                   quiet = TRUE))[["elapsed"]]
t <- system.time({
  update(jm, %d, progress.bar = "none")
  s <- coda.samples(jm, c("taue", "taub", "M"), %d, progress.bar = "none")
})[["elapsed"]]
res <- list(time = t, compile = tc, ess = effectiveSize(s), niter = %d)', H, nburn, niter - nburn, niter)))
}

cat("DPre benchmark (nfix 3, nran 2)\n")
runs <- list(list(nsubj = 200, nper = 10, niter = 2000, nburn = 500, nthin = 1),
             list(nsubj = 2000, nper = 10, niter = 400, nburn = 100, nthin = 1),
             list(nsubj = 20000, nper = 5, niter = 80, nburn = 20, nthin = 2))
tab <- NULL
for (rn in runs) {
  f <- fit_dpre(rn$nsubj, rn$nper, rn$niter, rn$nburn, rn$nthin)
  row <- data.frame(size = sprintf("%dx%d", rn$nsubj, rn$nper), niter = rn$niter, nkeep = f$nkeep,
                    sec = round(f$time, 2), it_per_s = signif(rn$niter / f$time, 3),
                    ms_per_it = signif(1000 * f$time / rn$niter, 3),
                    ess_s_taue = signif(f$ess[["Taue"]] / f$time, 3),
                    ess_s_taub1 = signif(f$ess[["Taub1"]] / f$time, 3),
                    ess_s_taub2 = signif(f$ess[["Taub2"]] / f$time, 3),
                    ess_s_M = signif(f$ess[["M"]] / f$time, 3), medianM = f$M,
                    first_it_s = round(f$first, 3),
                    later_ms_per_it = signif(1000 * (f$time - f$first) / (rn$niter - 1), 3),
                    peak_MB = round(f$growth / 2^20, 1), result_MB = round(f$size / 2^20, 1))
  print(row, row.names = FALSE)
  tab <- rbind(tab, row)
}

cat("\nJAGS, truncated stick-breaking (20 components), same model and data;\n")
cat("sampling time only (update + coda.samples), compilation apart\n")
j <- fit_jags(200, 10, 2000, 500)
dp200 <- tab[1, ]
jrow <- data.frame(size = "200x10", niter = j$niter, compile_s = round(j$compile, 2), sec = round(j$time, 2),
                   it_per_s = signif(j$niter / j$time, 3),
                   ess_s_taue = signif(j$ess[["taue"]] / j$time, 3),
                   ess_s_taub1 = signif(j$ess[["taub[1]"]] / j$time, 3),
                   ess_s_taub2 = signif(j$ess[["taub[2]"]] / j$time, 3),
                   ess_s_M = signif(j$ess[["M"]] / j$time, 3))
print(jrow, row.names = FALSE)
cat(sprintf("DPre / JAGS iterations per second at 200x10: %.1f\n", dp200$it_per_s / jrow$it_per_s))
cat(sprintf("DPre / JAGS ESS per second of taue at 200x10: %.1f\n", dp200$ess_s_taue / jrow$ess_s_taue))

cat("\nLeast-squares summary: extra time of keeping every draw (nper 5)\n")
lsq <- NULL
for (ns in c(500, 1000, 2000)) {
  nit <- 1000
  l <- lsq_cost(ns, nit)
  lsq <- rbind(lsq, data.frame(nsubj = ns, nkeep = nit, extra_sec = round(l$all - l$one, 3),
                               sec_per_1000_draws = signif((l$all - l$one) * 1000 / nit, 3)))
}
print(lsq, row.names = FALSE)
fitq <- lm(sec_per_1000_draws ~ 0 + I(nsubj^2), data = lsq)
cat(sprintf("quadratic fit: %.3g s per 1000 draws x nsubj^2; under 1 s per 1000 draws up to nsubj ~ %d\n",
            coef(fitq)[[1]], as.integer(sqrt(1 / coef(fitq)[[1]]))))
