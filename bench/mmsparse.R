# Cost of the multiple-membership samplers against the number of units, and
# mmI and mmC against their JAGS models written over the non-zero weights.
#
#   bash tools/install.sh lib && Rscript bench/mmsparse.R lib [BEFORE_LIB]
#
# With a second library (an older build) every growth row is also run on it,
# taking turns, so that before and after figures come from one run on the
# same data. BENCH_PART = "growth", "chol", "jags" or "all" (default) selects the part;
# BENCH_SIZES (default "50,200,500,2000") the unit counts of the growth table,
# BENCH_ENTRIES (default all seven) its samplers and BENCH_REPS (default 1) the
# runs of each fit, taking turns (the run of median time is reported).
# BENCH_BEFORE_PAIRS=1 runs the second library like the current one (calls of n
# and 4 n iterations, cost per extra iteration), for a build that is not slow.
#
# Data: nunits units on a ring (CAR adjacency) in 5 groups, nunits subjects x
# 5 observations, every observation spread over 3 units (weights summing to
# 1), two covariates, one random intercept. Each fit runs in a child Rscript
# (bench_runs of common.R): elapsed time, peak memory growth of the call and
# the size of the returned list. Half the iterations are kept, except for the
# Dirichlet-process samplers, which keep one draw so that the least-squares
# partition summary (quadratic in the subjects by design) stays out of the
# per-iteration time.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args)) args[1] else "lib")
before <- if (length(args) > 1) normalizePath(args[2]) else NULL
root <- (function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) normalizePath(file.path(dirname(f[1]), "..")) else normalizePath(".")
})()
source(file.path(root, "bench", "common.R"))
part <- Sys.getenv("BENCH_PART", "all")
sizes <- as.integer(strsplit(Sys.getenv("BENCH_SIZES", "50,200,500,2000"), ",")[[1]])
reps <- as.integer(Sys.getenv("BENCH_REPS", "1"))
before_pairs <- nzchar(Sys.getenv("BENCH_BEFORE_PAIRS"))

mm_sim <- function(nsubj, nper, nunits, ngroups = 5, memb = 3, seed = 1) {
  set.seed(seed)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(n * 2), n, 2)
  Z <- matrix(1, n, 1)
  b <- rnorm(nsubj, 0, 0.7)
  H <- outer(rep_len(seq_len(ngroups), nunits), seq_len(ngroups), "==") * 1
  Omega <- matrix(0, nunits, nunits)
  for (s in seq_len(nunits)) Omega[s, s %% nunits + 1] <- Omega[s %% nunits + 1, s] <- 1
  u <- 1.5 * sin(2 * pi * seq_len(nunits) / nunits)
  W <- matrix(0, n, nunits)
  idx <- matrix(1L, n, memb); wt <- matrix(0, n, memb)
  for (i in seq_len(n)) {
    s <- sort(sample.int(nunits, memb))
    w <- prop.table(runif(memb, 0.5, 1))
    W[i, s] <- w
    idx[i, ] <- s; wt[i, ] <- w
  }
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  y <- 0.5 + drop(X %*% c(1, -0.5)) + b[subject] + drop(W %*% u) + rnorm(n, 0, 0.5)
  edges <- which(upper.tri(Omega) & Omega > 0, arr.ind = TRUE)
  list(y = y, X = X, Z = Z, W = W, Wsubj = Wsubj, H = H, Omega = Omega, omegaplus = rowSums(Omega),
       islands = rep(1L, nunits), subject = subject, idx = idx, wt = wt, edges = edges)
}

entries <- c("mmC", "mmCchol", "mmCplusDP", "mmI", "mmIgroup", "mmIplusDP", "mmIgroupDP")
if (nzchar(Sys.getenv("BENCH_ENTRIES"))) entries <- strsplit(Sys.getenv("BENCH_ENTRIES"), ",")[[1]]
dp <- c("mmCplusDP", "mmIplusDP", "mmIgroupDP")
joint <- c("mmI", "mmIgroup", "mmIplusDP", "mmIgroupDP")

mm_job <- function(entry, libdir, niter) {
  force(entry); force(libdir); force(niter)
  nburn <- if (entry %in% c("mmCplusDP", "mmIplusDP", "mmIgroupDP")) niter - 1L else niter %/% 2L
  list(lib = libdir, iters = niter,
       setup = function(d) {
         a <- switch(entry,
           mmC = , mmCchol = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject,
                                  niter, nburn, 1),
           mmI = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$subject, niter, nburn, 1),
           mmIgroup = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, niter, nburn, 1),
           mmCplusDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject, niter,
                            nburn, 1L, 1, 1, 1),
           mmIplusDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$subject, niter, nburn, 1L, 1, 1, 1),
           mmIgroupDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, niter, nburn, 1L, 1, 1, 1))
         set.seed(1)
         a
       },
       fit = function(a) do.call(.Call, c(list(entry), a, PACKAGE = "parvolinth")),
       # Too few kept draws for an ESS: a stand-in that the tables do not show.
       chains = function(r) if (NROW(r$Tauu) >= 20) list(Tauu = r$Tauu, Taue = r$Taue) else list(none = rnorm(100)))
}

# One Cholesky factorisation of an n x n matrix with R's LAPACK, in a child.
chol_job <- function(n, reps) {
  force(n); force(reps)
  list(lib = NULL, iters = reps,
       setup = function(d) { set.seed(1); A <- matrix(rnorm(n * (n + 50)), n + 50); crossprod(A) + diag(n) },
       fit = function(A) { for (i in seq_len(reps)) R <- chol(A); R[1, 1] },
       chains = function(r) list(none = rnorm(100)))
}

# Iterations per run, aiming at a few seconds per fit.
niters <- function(entry, nunits, old) {
  if (entry %in% joint) {
    n <- c(`50` = 2000L, `200` = 300L, `500` = 60L, `2000` = 4L)[[as.character(nunits)]]
    if (old && nunits >= 500) n <- max(3L, n %/% 2L)
    n
  } else {
    n <- c(`50` = 2000L, `200` = 1000L, `500` = 400L, `2000` = 200L)[[as.character(nunits)]]
    if (old) n <- c(`50` = 1000L, `200` = 200L, `500` = 60L, `2000` = 10L)[[as.character(nunits)]]
    n
  }
}

cat(sprintf("machine: %d cores, %s, %s, load %s\n\n", parallel::detectCores(), R.version.string, format(Sys.time()),
            paste(readLines("/proc/loadavg"), collapse = " ")))

if (part %in% c("all", "growth")) {
  cat("Growth: nunits units, nunits subjects x 5 observations, 3 memberships per observation\n")
  cat("after: ms/iter = (T(4 n) - T(n)) / (3 n) over two calls of n and 4 n iterations, once = the rest of T(n)\n")
  cat("(conversions, checks, summaries); memory of the 4 n call.",
      if (before_pairs) "before: the same pair of calls.\n" else "before: T(n) / n of one call.\n")
  row <- bench_table(c(nunits = 6, nobs = 6, nnz = 6, sampler = 10, build = 6, niter = 6, `ms/iter` = 10,
                       `once ms` = 8, `peak MB` = 8, `list MB` = 8, `bound MB` = 8, mem = 4))
  res <- list()
  for (nu in sizes) {
    d <- mm_sim(nu, 5, nu)
    jobs <- list(chol = chol_job(nu, if (nu >= 2000) 3L else if (nu >= 500) 20L else 200L))
    for (e in entries) {
      jobs[[paste(e, "after")]] <- mm_job(e, lib, niters(e, nu, FALSE))
      jobs[[paste(e, "after4")]] <- mm_job(e, lib, 4L * niters(e, nu, FALSE))
      if (!is.null(before)) jobs[[paste(e, "before")]] <- mm_job(e, before, niters(e, nu, !before_pairs))
      if (!is.null(before) && before_pairs) jobs[[paste(e, "before4")]] <- mm_job(e, before, 4L * niters(e, nu, FALSE))
    }
    r <- bench_runs(jobs, d, reps)
    res[[as.character(nu)]] <- r
    cat(sprintf("  one chol() of %d x %d: %.2f ms\n", nu, nu, 1000 * r$chol$elapsed / r$chol$iters))
    pair_row <- function(e, build, x1, x4) {
      slope <- (x4$elapsed - x1$elapsed) / (x4$iters - x1$iters)
      once <- x1$elapsed - x1$iters * slope
      bound <- 1.25 * bench_mb(x4$size) + 64
      row(nu, length(d$y), 3 * length(d$y), e, build, paste0(x1$iters, "/", x4$iters), bench_fmt(1000 * slope),
          bench_fmt(1000 * once), bench_fmt(bench_mb(x4$peak)), bench_fmt(bench_mb(x4$size)), bench_fmt(bound),
          if (bench_mb(x4$peak) <= bound) "ok" else "OVER")
    }
    for (e in entries) {
      pair_row(e, "after", r[[paste(e, "after")]], r[[paste(e, "after4")]])
      if (!is.null(before) && before_pairs) {
        pair_row(e, "before", r[[paste(e, "before")]], r[[paste(e, "before4")]])
      } else if (!is.null(before)) {
        x <- r[[paste(e, "before")]]
        bound <- 1.25 * bench_mb(x$size) + 64
        row(nu, length(d$y), 3 * length(d$y), e, "before", x$iters, bench_fmt(1000 * x$elapsed / x$iters), "",
            bench_fmt(bench_mb(x$peak)), bench_fmt(bench_mb(x$size)), bench_fmt(bound),
            if (bench_mb(x$peak) <= bound) "ok" else "OVER")
      }
    }
  }
  out <- Sys.getenv("BENCH_OUT")
  if (nzchar(out)) saveRDS(res, out)
}

# The joint draws against one Cholesky factorisation of the same order with
# the same LAPACK: at 500 units, three runs each taking turns, medians.
if (part %in% c("all", "chol")) {
  cat("\nJoint draws at 500 units (500 subjects x 5 observations) against one chol() of 500 x 500, medians of 3\n")
  d <- mm_sim(500, 5, 500)
  jobs <- list(chol = chol_job(500, 40L))
  for (e in joint) jobs[[e]] <- mm_job(e, lib, 100L)
  r <- bench_runs(jobs, d, reps = 3)
  tc <- 1000 * r$chol$elapsed / r$chol$iters
  row <- bench_table(c(sampler = 10, `ms/iter` = 8, `runs ms/iter` = 22, `x chol` = 6))
  for (k in names(r)) {
    x <- r[[k]]
    row(k, bench_fmt(1000 * x$elapsed / x$iters),
        paste(vapply(1000 * x$elapsed_all / x$iters, bench_fmt, ""), collapse = " "),
        bench_fmt(1000 * x$elapsed / x$iters / tc))
  }
}

# JAGS over the non-zero weights (medians of three runs taking turns): mm[n] = sum of wt[n, k] u[idx[n, k]].
# mmI's model as written; mmC's intrinsic CAR prior as pseudo-observations
# 0 ~ N(u_i - u_j, 1/tauu) on the edges (which gives the density
# exp(-tauu u'Qu / 2)), a zeros-trick term that turns the edges' tauu^(E/2)
# into the CAR's tauu^((nunits - 1)/2), and vague N(0, 10^4) priors on u in
# place of the flat direction that mmC re-centres.
jags_mmI <- "
model {
  for (n in 1:N) {
    mu[n] <- alpha + inprod(X[n, ], beta) + b[subj[n]] + inprod(wt[n, ], u[idx[n, ]])
    y[n] ~ dnorm(mu[n], taue)
  }
  for (i in 1:nsubj) { b[i] ~ dnorm(0, taub) }
  for (s in 1:nunits) { u[s] ~ dnorm(0, tauu) }
  for (k in 1:nfix) { beta[k] ~ dnorm(0, taubeta) }
  alpha ~ dnorm(0, taualph)
  taub ~ dgamma(1, 1)
  taue ~ dgamma(1, 1)
  tauu ~ dgamma(1, 1)
  taualph ~ dgamma(0.01, 0.01)
  taubeta ~ dgamma(0.1, 0.1)
}"
jags_mmC <- "
model {
  for (n in 1:N) {
    mu[n] <- alpha + inprod(X[n, ], beta) + b[subj[n]] + inprod(wt[n, ], u[idx[n, ]])
    y[n] ~ dnorm(mu[n], taue)
  }
  for (i in 1:nsubj) { b[i] ~ dnorm(0, taub) }
  for (s in 1:nunits) { u[s] ~ dnorm(0, 1.0E-4) }
  for (e in 1:E) { zero[e] ~ dnorm(u[e1[e]] - u[e2[e]], tauu) }
  corr <- -0.5 * (nunits - 1 - E) * log(tauu) + 1000
  zerotrick ~ dpois(corr)
  for (k in 1:nfix) { beta[k] ~ dnorm(0, 1.0E-6) }
  alpha ~ dnorm(0, 1.0E-6)
  taub ~ dgamma(1, 1)
  taue ~ dgamma(1, 1)
  tauu ~ dgamma(1, 1)
}"
jags_data <- function(model) {
  force(model)
  function(d) {
    a <- list(y = d$y, X = d$X, subj = d$subject, N = length(d$y), nsubj = max(d$subject), nunits = ncol(d$W),
              nfix = ncol(d$X), idx = d$idx, wt = d$wt)
    if (model == "mmC") a <- c(a, list(E = nrow(d$edges), e1 = d$edges[, 1], e2 = d$edges[, 2],
                                       zero = rep(0, nrow(d$edges)), zerotrick = 0))
    a
  }
}

if (part %in% c("all", "jags")) {
  cat("\nAgainst JAGS over the non-zero weights: 200 subjects x 10 observations, 3 memberships per observation\n")
  row <- bench_table(c(nunits = 6, sampler = 10, niter = 6, `it/s` = 8, `min ESS/s` = 9, `x it/s` = 7,
                       `x it/s by turn` = 16))
  for (nu in c(50, 500)) {
    d <- mm_sim(200, 10, nu)
    ch <- function(s) list(tauu = bench_jags_node(s, "tauu"), taue = bench_jags_node(s, "taue"))
    nj <- if (nu <= 50) 2000L else 1000L
    jobs <- list(
      mmI = mm_job("mmI", lib, 5000L), mmC = mm_job("mmC", lib, 5000L),
      `JAGS mmI` = bench_jags_job(jags_mmI, jags_data("mmI"),
                                  list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 1), c("tauu", "taue"),
                                  nj %/% 5L, nj - nj %/% 5L, ch),
      `JAGS mmC` = bench_jags_job(jags_mmC, jags_data("mmC"),
                                  list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 1, tauu = 1),
                                  c("tauu", "taue"), nj %/% 5L, nj - nj %/% 5L, ch))
    if (nu > 50) jobs$mmI <- mm_job("mmI", lib, 200L)
    r <- bench_runs(jobs, d, 3)
    for (k in names(r)) {
      x <- r[[k]]
      ref <- if (grepl("mmI", k)) r[["JAGS mmI"]] else r[["JAGS mmC"]]
      # Ratios of the runs taken in the same turn, on the same load.
      pairs <- (x$iters / x$elapsed_all) / (ref$iters / ref$elapsed_all)
      row(nu, k, x$iters, bench_fmt(x$its), bench_fmt(x$ess_s),
          if (grepl("JAGS", k)) "" else bench_fmt(x$its / ref$its),
          if (grepl("JAGS", k)) "" else paste(vapply(pairs, bench_fmt, ""), collapse = " "))
    }
    cat(sprintf("  JAGS compiling (untimed): mmI %.1f s, mmC %.1f s\n", r[["JAGS mmI"]]$setup, r[["JAGS mmC"]]$setup))
  }
}
