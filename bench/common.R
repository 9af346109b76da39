# Helpers shared by the benches of every sampler.
#
# A bench simulates data, then runs each fit in a fresh child Rscript process
# so that timings and memory figures of one fit are not disturbed by the
# others (or by the bench's own data). The child measures around the call:
# elapsed time, the peak resident-memory growth (peak RSS after the call
# minus RSS before it, the peak having been reset just before) and the size of
# the returned object, and it computes the effective sample sizes of the
# chains it is told to look at. Only that small summary comes back.
#
# A job is a list with:
#   lib     library holding the package, or NULL when the fit does not use it
#   setup   function(d) -> state; runs untimed before the measured call
#           (for JAGS: compiling the model)
#   fit     function(state) -> result; the measured call
#   chains  function(result) -> named list of draw matrices (draws x columns)
#   iters   number of iterations the measured call runs
# Functions are serialised with the job, so they must not rely on anything
# outside their arguments but loaded packages and the helpers of this file.

bench_root <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) normalizePath(file.path(dirname(f[1]), "..")) else normalizePath(".")
}

# The package's library: PARVOLINTH_LIB, by default lib/ at the top of the
# tree; stops when the package is not installed there.
bench_lib <- function() {
  lib <- Sys.getenv("PARVOLINTH_LIB", file.path(bench_root(), "lib"))
  if (!dir.exists(file.path(lib, "parvolinth"))) stop("parvolinth is not installed in ", lib, ": run bash tools/install.sh lib")
  normalizePath(lib)
}

# The library given as a bench's first argument, or else the package built
# into a fresh temporary library.
bench_lib_arg <- function(args) {
  if (length(args) >= 1) return(args[1])
  l <- tempfile("parvolinth-lib")
  dir.create(l)
  system2("bash", c(file.path(bench_root(), "tools", "install.sh"), l))
  l
}

# Runs the R lines code in a child Rscript with the package from lib (and the
# packages pkgs) loaded; code leaves its summary in res, which is returned.
bench_child_code <- function(lib, code, pkgs = character()) {
  f <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(sprintf('suppressPackageStartupMessages(library(parvolinth, lib.loc = "%s"))', lib),
               sprintf("suppressPackageStartupMessages(library(%s))", pkgs), code,
               sprintf('saveRDS(res, "%s")', out)), f)
  status <- system2("Rscript", f)
  if (status != 0) stop("child failed")
  readRDS(out)
}

# Repeated measurements: nsubj subjects with nper observations each, nfix
# standard normal covariates, an intercept and nran subject effects on
# (1, covariate, ...), normal errors.
bench_sim <- function(nsubj, nper, nfix = 3, nran = 2, alpha = 1, taue = 4,
                      beta = seq(1, -1, length.out = nfix), taub = rep(c(1, 4), length.out = nran),
                      seed = 1) {
  set.seed(seed)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(n * nfix), n, nfix)
  Z <- cbind(1, matrix(rnorm(n * (nran - 1)), n, nran - 1))[, seq_len(nran), drop = FALSE]
  b <- vapply(taub, function(t) rnorm(nsubj, 0, 1 / sqrt(t)), numeric(nsubj))
  b <- matrix(b, nsubj, nran)
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, subject = as.integer(subject), nsubj = nsubj, nper = nper,
       truth = list(alpha = alpha, beta = beta, taue = taue, taub = taub))
}

# Weights of every one of n observations spread over 2 or 3 of nunits units,
# summing to 1.
bench_weights <- function(n, nunits) {
  W <- matrix(0, n, nunits)
  for (i in seq_len(n)) {
    k <- sample(2:3, 1)
    W[i, sample.int(nunits, k)] <- prop.table(runif(k, 0.5, 1))
  }
  W
}

# nsubj subjects x nper observations in three clusters of subject effects,
# nunits units on a ring (CAR), in ngroups groups (grouped prior). Wl holds W
# and then nextra further weight matrices of the same sparsity, drawn after it.
bench_mmdp_sim <- function(nsubj, nper, nunits, ngroups = 5, nextra = 0, seed = 1) {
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
  W <- bench_weights(n, nunits)
  Wl <- c(list(W), replicate(nextra, bench_weights(n, nunits), simplify = FALSE))
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  y <- 0.5 + drop(X %*% c(1, -0.5)) + b[subject] + drop(W %*% u) + rnorm(n, 0, 0.5)
  list(y = y, X = X, Z = Z, W = W, Wl = Wl, Wsubj = Wsubj, Omega = Omega, omegaplus = rowSums(Omega),
       islands = rep(1L, nunits), H = H, subject = subject)
}

# Positional arguments of the one-term samplers and DPre on bench_mmdp_sim's
# data, niter iterations, every one kept.
bench_mm_args <- function(entry, d, niter) {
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

# Milliseconds per iteration of a direct call with arguments a, the best of
# three runs from the same seed (in this process: for quick comparisons of
# per-iteration cost, not memory).
bench_ms_per_iter <- function(entry, a, niter) {
  best <- Inf
  for (rep in 1:3) {
    set.seed(1)
    t <- system.time(do.call(.Call, c(list(entry), a, PACKAGE = "parvolinth")))[["elapsed"]]
    best <- min(best, t)
  }
  1000 * best / niter
}

# ---------------------------------------------------------------------------
# Measurements (run in the child)
# ---------------------------------------------------------------------------

bench_vm <- function() {
  s <- readLines("/proc/self/status")
  kb <- function(key) as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", grep(paste0("^", key, ":"), s, value = TRUE)))
  c(hwm = kb("VmHWM"), rss = kb("VmRSS")) * 1024
}

# Smallest effective sample size over all columns of all the listed chains,
# with the name of the chain it came from.
bench_min_ess <- function(chains) {
  e <- vapply(chains, function(m) min(coda::effectiveSize(coda::mcmc(as.matrix(m)))), numeric(1))
  list(ess = min(e), by = names(chains)[which.min(e)], each = e)
}

bench_child_main <- function(jobfile, outfile) {
  job <- readRDS(jobfile)
  if (!is.null(job$lib)) suppressPackageStartupMessages(library(parvolinth, lib.loc = job$lib))
  d <- readRDS(job$datafile)
  t_setup <- system.time(state <- job$setup(d))[["elapsed"]]
  invisible(gc(full = TRUE))
  cat("5", file = "/proc/self/clear_refs")
  before <- bench_vm()
  t0 <- proc.time()[["elapsed"]]
  c0 <- sum(proc.time()[c("user.self", "sys.self")])
  res <- job$fit(state)
  elapsed <- proc.time()[["elapsed"]] - t0
  cpu <- sum(proc.time()[c("user.self", "sys.self")]) - c0
  after <- bench_vm()
  size <- as.numeric(utils::object.size(res))
  e <- bench_min_ess(job$chains(res))
  saveRDS(list(setup = t_setup, elapsed = elapsed, cpu = cpu, iters = job$iters, its = job$iters / elapsed,
               peak = after[["hwm"]] - before[["rss"]], size = size,
               ess = e$ess, ess_by = e$by, ess_each = e$each, ess_s = e$ess / elapsed), outfile)
}

# ---------------------------------------------------------------------------
# Running jobs (parent side)
# ---------------------------------------------------------------------------

# Runs every job of the list on data d, reps times, the jobs taking turns so
# that a change of load on a shared machine affects them alike. Returns, for
# each job, the summary of its run of median elapsed time, with all its
# elapsed times in "elapsed_all".
bench_runs <- function(jobs, d, reps = 1) {
  runs <- lapply(jobs, function(j) list())
  for (r in seq_len(reps)) for (k in seq_along(jobs)) runs[[k]][[r]] <- bench_run1(jobs[[k]], d)
  lapply(runs, function(rk) {
    el <- vapply(rk, function(x) x$elapsed, numeric(1))
    out <- rk[[order(el)[(length(el) + 1) %/% 2]]]
    out$elapsed_all <- el
    out
  })
}

# Runs one job on data d in a child Rscript and returns its summary.
bench_run1 <- function(job, d) {
  tmp <- tempfile("bench")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE))
  job$datafile <- file.path(tmp, "data.rds")
  saveRDS(d, job$datafile)
  jobfile <- file.path(tmp, "job.rds")
  outfile <- file.path(tmp, "out.rds")
  saveRDS(job, jobfile)
  common <- file.path(bench_root(), "bench", "common.R")
  expr <- sprintf("source(%s); bench_child_main(%s, %s)", deparse(common), deparse(jobfile), deparse(outfile))
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, c("--vanilla", "-e", shQuote(expr)))
  if (status != 0 || !file.exists(outfile)) stop("bench child failed with status ", status)
  readRDS(outfile)
}

# ---------------------------------------------------------------------------
# JAGS
# ---------------------------------------------------------------------------

# A JAGS job: the model text is compiled in the untimed setup (no adaptation:
# every node of these models has a conjugate sampler), then nburn burn-in
# iterations and nkeep monitored ones are timed. chains(samples) maps the
# coda samples to the named chains of the ESS.
bench_jags_job <- function(model, data_fn, inits, monitor, nburn, nkeep, chains, modules = character()) {
  # Forced so that the serialised closures carry values, not promises.
  force(model); force(data_fn); force(inits); force(monitor); force(nburn); force(nkeep); force(modules)
  list(
    lib = NULL, iters = nburn + nkeep,
    setup = function(d) {
      suppressPackageStartupMessages(library(rjags))
      for (m in modules) rjags::load.module(m, quiet = TRUE)
      rjags::jags.model(textConnection(model), data = data_fn(d), inits = inits, n.chains = 1,
                        n.adapt = 0, quiet = TRUE)
    },
    fit = function(m) {
      if (nburn > 0) update(m, nburn, progress.bar = "none")
      rjags::coda.samples(m, monitor, n.iter = nkeep, progress.bar = "none")[[1]]
    },
    chains = chains
  )
}

# Columns of a coda sample matrix belonging to node `name` ("beta[1]", ...).
bench_jags_node <- function(s, name) {
  s[, grepl(paste0("^", name, "(\\[|$)"), colnames(s)), drop = FALSE]
}

# ---------------------------------------------------------------------------
# Table
# ---------------------------------------------------------------------------

bench_mb <- function(bytes) bytes / 2^20

# Prints the header and then one row per call of the returned function.
bench_table <- function(cols) {
  widths <- pmax(nchar(names(cols)), unname(cols))
  line <- function(v) cat(paste(sprintf("%*s", widths, as.character(v)), collapse = " "), "\n", sep = "")
  line(names(cols))
  function(...) {
    v <- c(...)
    line(v)
    utils::flush.console()
  }
}

# Three significant digits, without switching to exponent notation.
bench_fmt <- function(x) {
  if (!is.finite(x)) return(format(x))
  formatC(signif(x, 3), format = "f", digits = max(0, 2 - floor(log10(max(abs(x), 1e-300)))), big.mark = "")
}
