# Benchmark of the DDP sampler.
#   Rscript bench/DDP.R [libdir]
# Without libdir the package is built into a temporary library first. Every fit
# runs in a child Rscript so that its time and peak resident memory are its
# own: the child resets the peak (clear_refs) just before the call and reads
# VmHWM right after it.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f[1]) else "bench"
}), "common.R"))
lib <- bench_lib_arg(args)

child <- function(code) bench_child_code(lib, code)

# nsubj subjects x nper observations, nfix 3, nran 2 (intercept and a slope);
# three clusters of dose-response coefficients over two treatments of 2 and 1
# dose columns (ndose 4), or intercepts and slopes only (ntrt 0).
sim_code <- function(nsubj, nper, ntrt, seed = 1) sprintf('
set.seed(%d); nsubj <- %d; nper <- %d; ntrt <- %d; n <- nsubj * nper
subject <- rep(seq_len(nsubj), each = nper)
X <- matrix(rnorm(n * 3), n, 3); Z <- cbind(1, rnorm(n))
trtsize <- c(2L, 1L)[seq_len(ntrt)]; trttype <- c(2L, 3L)[seq_len(ntrt)]
ndose <- 1 + sum(trtsize)
Dose <- cbind(1, matrix(runif(nsubj * (ndose - 1), 0, 2), nsubj, ndose - 1))
g <- sample(3, nsubj, TRUE)
theta <- matrix(c(-2, 0, 2, 1, -1, 0, 1, -1, 0.5, 0.5, 0, -0.5, -1, 1, 0, 0.5, -0.5, 1, 2, 0, -2, 0, 1, -1), 3)
theta <- theta[, c(seq_len(ndose), 4 + seq_len(ndose)), drop = FALSE]
b <- t(vapply(seq_len(nsubj), function(i) drop(kronecker(diag(2), t(Dose[i, ])) %%*%% theta[g[i], ]), numeric(2)))
y <- drop(1 + X %%*%% c(1, -1, 0.5) + rowSums(Z * b[subject, ]) + rnorm(n, 0, 0.5))', seed, nsubj, nper, ntrt)

measure_code <- '
hwm <- function() as.numeric(sub("kB", "", sub("VmHWM:", "", grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))) * 1024
measure <- function(f) {
  invisible(gc()); cat("5", file = "/proc/self/clear_refs"); before <- hwm()
  t <- system.time(r <- f())[["elapsed"]]
  list(time = t, growth = hwm() - before, size = as.numeric(object.size(r)), M = median(r$M))
}'

ddp_call <- function(niter, nburn, nthin, nclustinit) sprintf(
  'function() { set.seed(2); .Call("DDP", y, X, Z, subject, Dose, trtsize, trttype, list(), list(), %dL, %dL, %dL, 1, 1, %s, PACKAGE = "parvolinth") }',
  niter, nburn, nthin, nclustinit)

cat("DDP against DPre without treatments, 200 x 10, nran 2, every subject alone at the start\n")
cmp <- child(c(sim_code(200, 10, 0), measure_code, sprintf('
dpre <- function() { set.seed(2); .Call("DPre", y, X, Z, subject, 2000L, 500L, 1L, 1, 1, PACKAGE = "parvolinth") }
ddp <- %s
# alternate the two, three times each, and keep the fastest of each
a <- list(); b <- list()
for (r in 1:3) { a[[r]] <- measure(dpre); b[[r]] <- measure(ddp) }
best <- function(l) l[[which.min(vapply(l, `[[`, 0, "time"))]]
res <- list(dpre = best(a), ddp = best(b))', ddp_call(2000, 500, 1, "nsubj"))))
cmp_tab <- data.frame(sampler = c("DPre", "DDP"), ms_per_it = signif(1000 * c(cmp$dpre$time, cmp$ddp$time) / 2000, 3),
                      medianM = c(cmp$dpre$M, cmp$ddp$M))
print(cmp_tab, row.names = FALSE)
cat(sprintf("DDP / DPre time per iteration: %.2f (target at most 1.5)\n", cmp$ddp$time / cmp$dpre$time))

cat("\nDDP with two treatments (trtsize 2, 1; multivariate-normal and independent blocks), nran 2, ndose 4\n")
runs <- list(list(nsubj = 200, nper = 10, niter = 2000, nburn = 500, nthin = 1),
             list(nsubj = 2000, nper = 10, niter = 300, nburn = 100, nthin = 1),
             list(nsubj = 20000, nper = 5, niter = 40, nburn = 10, nthin = 1))
tab <- NULL
for (rn in runs) {
  keep_one <- rn$niter - rn$nburn
  f <- child(c(sim_code(rn$nsubj, rn$nper, 2), measure_code, sprintf('
all <- measure(%s)
one <- measure(%s)
res <- list(all = all, one = one)', ddp_call(rn$niter, rn$nburn, rn$nthin, "3L"), ddp_call(rn$niter, rn$nburn, keep_one, "3L"))))
  nkeep <- (rn$niter - rn$nburn) %/% rn$nthin
  bound <- 1.25 * f$all$size + 64 * 2^20
  row <- data.frame(size = sprintf("%dx%d", rn$nsubj, rn$nper), niter = rn$niter, nkeep = nkeep,
                    sec = round(f$all$time, 2), ms_per_it = signif(1000 * f$one$time / rn$niter, 3),
                    lsq_sec = round(f$all$time - f$one$time, 2), medianM = f$all$M,
                    peak_MB = round(f$all$growth / 2^20, 1), result_MB = round(f$all$size / 2^20, 1),
                    bound_MB = round(bound / 2^20, 1), mem_ok = f$all$growth <= bound)
  print(row, row.names = FALSE)
  tab <- rbind(tab, row)
}
