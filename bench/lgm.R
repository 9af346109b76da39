# Bench of lgm against the same model in JAGS.
#
#   bash tools/install.sh lib && Rscript bench/lgm.R [size ...]
#
# Sizes are 1, 2, 3 (default: all): 200 x 10, 2,000 x 10 and 20,000 x 5
# subjects by observations, nfix 3, nran 2, 5,000 iterations of lgm. The
# Residuals chain holds nkeep x nobs values, so the larger sizes thin to keep
# it at 64, 128 and 160 MB. JAGS runs fewer iterations at the larger sizes;
# its rates are per second, so they compare directly. At the smallest size
# both run five times, taking turns, and the run of median time is reported.
# Environment: PARVOLINTH_LIB (default ./lib), BENCH_JAGS_MODULES (for
# instance "glm"; default none), BENCH_OUT (file to save the raw figures to).

local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(if (length(f)) f[1] else "bench/lgm.R"), "common.R"))
})

lib <- bench_lib()
modules <- strsplit(Sys.getenv("BENCH_JAGS_MODULES", ""), "[ ,]+")[[1]]
modules <- modules[nzchar(modules)]

sizes <- list(
  list(nsubj = 200, nper = 10, nthin = 1, jags_burn = 1000, jags_keep = 4000, reps = 5),
  list(nsubj = 2000, nper = 10, nthin = 5, jags_burn = 200, jags_keep = 800, reps = 1),
  list(nsubj = 20000, nper = 5, nthin = 20, jags_burn = 100, jags_keep = 400, reps = 1)
)
pick <- as.integer(commandArgs(trailingOnly = TRUE))
if (length(pick)) sizes <- sizes[pick]
niter <- 5000L
nburn <- 1000L

lgm_job <- function(lib, niter, nburn, nthin) {
  force(lib); force(niter); force(nburn); force(nthin)
  list(
    lib = lib, iters = niter,
    setup = function(d) d,
    fit = function(d) .Call("lgm", d$y, d$X, d$Z, d$subject, niter, nburn, nthin, PACKAGE = "parvolinth"),
    chains = function(r) list(alpha = r$Alpha, beta = r$Beta, taue = r$Taue, taub = r$Taub)
  )
}

jags_model <- "
model {
  for (n in 1:N) {
    y[n] ~ dnorm(alpha + inprod(X[n, ], beta[]) + inprod(Z[n, ], b[subject[n], ]), taue)
  }
  for (i in 1:S) {
    for (j in 1:R) {
      b[i, j] ~ dnorm(0, taub[j])
    }
  }
  alpha ~ dnorm(0, 1.0E-6)
  for (k in 1:P) {
    beta[k] ~ dnorm(0, 1.0E-6)
  }
  for (j in 1:R) {
    taub[j] ~ dgamma(1, 1)
  }
  taue ~ dgamma(1, 1)
}
"

jags_job <- function(nburn, nkeep, modules) {
  bench_jags_job(
    model = jags_model,
    data_fn = function(d) list(N = length(d$y), S = d$nsubj, R = ncol(d$Z), P = ncol(d$X),
                               y = d$y, X = d$X, Z = d$Z, subject = d$subject),
    inits = list(alpha = 0, taue = 1, .RNG.name = "base::Mersenne-Twister", .RNG.seed = 1),
    monitor = c("alpha", "beta", "taue", "taub"),
    nburn = nburn, nkeep = nkeep, modules = modules,
    chains = function(s) list(alpha = bench_jags_node(s, "alpha"), beta = bench_jags_node(s, "beta"),
                              taue = bench_jags_node(s, "taue"), taub = bench_jags_node(s, "taub"))
  )
}

cat(sprintf("lgm against JAGS%s: nfix 3, nran 2; lgm %d iterations (%d burn-in); %d cores, %s\n",
            if (length(modules)) paste0(" (modules: ", paste(modules, collapse = ", "), ")") else "",
            niter, nburn, parallel::detectCores(), R.version.string))
cat("it/s: iterations per second; ESS/s: smallest effective sample size per second over alpha, beta,",
    "taue, taub;\npeak: resident-memory growth of the lgm call; bound: 1.25 x returned list + 64 MB\n\n")

row <- bench_table(c(size = 11, nthin = 5, "lgm it/s" = 9, "lgm ESS/s" = 9, "min at" = 6,
                     "JAGS iter" = 9, "JAGS it/s" = 9, "JAGS ESS/s" = 10, "min at" = 6,
                     "x it/s" = 6, "x ESS/s" = 7, "peak MB" = 7, "list MB" = 7, "bound MB" = 8, "mem" = 4))
out <- list()
for (s in sizes) {
  d <- bench_sim(s$nsubj, s$nper, nfix = 3, nran = 2)
  r <- bench_runs(list(lgm_job(lib, niter, nburn, as.integer(s$nthin)),
                        jags_job(s$jags_burn, s$jags_keep, modules)), d, s$reps)
  a <- r[[1]]
  j <- r[[2]]
  bound <- 1.25 * a$size + 64 * 2^20
  row(sprintf("%d x %d", s$nsubj, s$nper), s$nthin, bench_fmt(a$its), bench_fmt(a$ess_s), a$ess_by,
      j$iters, bench_fmt(j$its), bench_fmt(j$ess_s), j$ess_by,
      bench_fmt(a$its / j$its), bench_fmt(a$ess_s / j$ess_s),
      bench_fmt(bench_mb(a$peak)), bench_fmt(bench_mb(a$size)), bench_fmt(bench_mb(bound)),
      if (a$peak <= bound) "ok" else "OVER")
  out[[length(out) + 1]] <- list(size = s, lgm = a, jags = j)
}
cat("\n")
for (o in out) {
  cat(sprintf("%d x %d: lgm %.1f s, JAGS %.1f s for its iterations (+ %.1f s compiling)", o$size$nsubj, o$size$nper,
              o$lgm$elapsed, o$jags$elapsed, o$jags$setup))
  if (length(o$lgm$elapsed_all) > 1) {
    # Ratio of it/s within each pair of consecutive runs.
    pr <- (o$lgm$iters / o$lgm$elapsed_all) / (o$jags$iters / o$jags$elapsed_all)
    cat(sprintf("; median of %d runs each, lgm %.2f-%.2f s, JAGS %.2f-%.2f s; it/s ratio by pair %s",
                length(o$lgm$elapsed_all), min(o$lgm$elapsed_all), max(o$lgm$elapsed_all),
                min(o$jags$elapsed_all), max(o$jags$elapsed_all), paste(sprintf("%.2f", pr), collapse = " ")))
  }
  cat("\n")
}
if (nzchar(Sys.getenv("BENCH_OUT"))) saveRDS(out, Sys.getenv("BENCH_OUT"))
