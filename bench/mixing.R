# Mixing bench: effective sample size per parameter of long runs, and the
# trace behaviour of several seeds where the fixed Gibbs scheme mixes slowly.
#
#   bash tools/install.sh lib && Rscript bench/mixing.R [section ...]
#
# Sections (default: all, about 3 minutes with 4 cores):
#   ess    every sampler on 500 x 5 data, 3,000 iterations (1,000 burn-in),
#          lgm, mmC, mmI, DPre on 2,000 x 5 data with 200 units, and the CAR
#          samplers with 500 units (about 12 memberships per unit)
#   mmi    mmI at 500, 2,000 and 5,000 subjects (50 units, tauu 4), four seeds,
#          2,500 iterations each, every iteration kept
#   level  mmI with the response level (alpha) at 0, 10 and 40, four seeds,
#          80,000 iterations each
#   dp     DPre at 2,000 subjects in four true clusters (three spacings), four seeds
#   ddrift mmmult (one CAR term), mmCplusDP (the same model) and DDP (one
#          treatment) at 500 subjects, four seeds, 10,000 iterations each:
#          taub (Lambda of DDP), alpha and M over windows of 1,000 iterations
#   miar   mmCmiar at 500 subjects, two unit effects, four seeds, 2,000 kept
#          draws: ESS of the level alpha + mean of the first unit effect
#   dpcov  mmCplusDP with a subject-level binary covariate beside clustered
#          subject intercepts, 30 units on a 6 x 5 grid, five seeds, 30,000
#          iterations: beta of the covariate and M over windows, and the
#          potential scale reduction factors over the seeds
#
# The samplers start from their own fixed initial state (precisions 1,
# effects at 0 or drawn around 0), not from a start the user chooses. "Over-dispersed starts"
# here therefore come from two sources: different seeds, which send the first
# iterations in different directions, and data whose level is far from 0, so
# that the fixed start lies far out in the tails of the posterior.
#
# Every fit runs in a forked child (parallel::mclapply, BENCH_CORES cores,
# default 4) from set.seed(seed) and returns only the figures printed. No
# timings are taken: the figures are properties of the chains, not of the
# machine. Environment: PARVOLINTH_LIB (default ./lib), BENCH_CORES,
# BENCH_OUT (file to save the raw figures to, as an RDS list).

local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  here <- dirname(if (length(f)) f[1] else "bench/mixing.R")
  source(file.path(here, "common.R"))
  source(file.path(here, "mixsim.R"))
})

suppressPackageStartupMessages(library(parvolinth, lib.loc = bench_lib()))
suppressPackageStartupMessages(library(coda))
cores <- as.integer(Sys.getenv("BENCH_CORES", "4"))
sections <- commandArgs(trailingOnly = TRUE)
if (!length(sections)) sections <- c("ess", "mmi", "level", "dp", "ddrift", "miar", "dpcov")
out <- list()

# The chains a mixing figure is taken on. "level" is the identified overall
# level: alpha + mean(b), plus mean(u) where the unit effects are not centred
# (every observation's weights sum to 1, so W u adds mean(u) on average).
mix_chains <- function(entry, r) {
  lev <- r$Alpha[, 1] + rowMeans(r$B)
  if (entry %in% c("mmI", "mmIgroup", "mmIplusDP", "mmIgroupDP")) lev <- lev + rowMeans(r$U)
  ch <- list(alpha = r$Alpha[, 1], level = lev, beta = r$Beta, taue = r$Taue[, 1], taub = r$Taub[, 1])
  # [[ ]], not $: r$M would match "MM" of the samplers without clusters.
  if (!is.null(r[["Tauu"]])) ch$tauu <- r[["Tauu"]][, 1]
  if (!is.null(r[["M"]])) ch$M <- as.numeric(r[["M"]][, 1])
  ch
}

mix_ess <- function(x) min(coda::effectiveSize(coda::mcmc(as.matrix(x))))

# Runs jobs (each a function of no arguments returning a small list) in
# forked children, in order of the list.
mix_par <- function(jobs) {
  res <- parallel::mclapply(jobs, function(f) f(), mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(res, inherits, logical(1), "try-error")
  if (any(bad)) stop("bench job failed: ", res[[which(bad)[1]]])
  res
}

f1 <- function(x) formatC(x, format = "f", digits = 1)
f2 <- function(x) formatC(x, format = "f", digits = 2)

cat(sprintf("Mixing bench: %s, coda %s, %d cores for the forked fits\n", R.version.string,
            as.character(packageVersion("coda")), cores))

# ---------------------------------------------------------------------------
# ESS per parameter of long runs
# ---------------------------------------------------------------------------

if ("ess" %in% sections) {
  niter <- 3000L; nburn <- 1000L
  small <- list(normal = mix_sim(500, 5, 50), clustered = mix_sim(500, 5, 50, centres = c(-3, -1, 1, 3)))
  large <- list(normal = mix_sim(2000, 5, 200), clustered = mix_sim(2000, 5, 200, centres = c(-3, -1, 1, 3)))
  many <- list(normal = mix_sim(500, 5, 500), clustered = mix_sim(500, 5, 500, centres = c(-3, -1, 1, 3)))
  plan <- list(
    list("lgm", "500 x 5, 50 units", small$normal), list("mmC", "500 x 5, 50 units", small$normal),
    list("mmI", "500 x 5, 50 units", small$normal), list("mmIgroup", "500 x 5, 50 units", small$normal),
    list("DPre", "500 x 5, 4 clusters", small$clustered),
    list("mmCplusDP", "500 x 5, 50 units, 4 clusters", small$clustered),
    list("mmIplusDP", "500 x 5, 50 units, 4 clusters", small$clustered),
    list("mmIgroupDP", "500 x 5, 50 units, 4 clusters", small$clustered),
    list("lgm", "2000 x 5, 200 units", large$normal), list("mmC", "2000 x 5, 200 units", large$normal),
    list("mmI", "2000 x 5, 200 units", large$normal), list("DPre", "2000 x 5, 4 clusters", large$clustered),
    list("mmC", "500 x 5, 500 units", many$normal), list("mmCplusDP", "500 x 5, 500 units, 4 clusters", many$clustered))
  jobs <- lapply(plan, function(p) {
    force(p)
    function() {
      set.seed(1)
      r <- mix_fit(p[[1]], p[[3]], niter, nburn)
      ch <- mix_chains(p[[1]], r)
      list(ess = vapply(ch, mix_ess, numeric(1)), mean = vapply(ch, function(x) mean(as.matrix(x)[, 1]), numeric(1)))
    }
  })
  res <- mix_par(jobs)
  cat(sprintf("\n== ESS of %d kept draws (%d iterations, %d burn-in, seed 1); beta: the smaller of its two\n",
              niter - nburn, niter, nburn))
  cat("   level = alpha + mean(b) (+ mean(u) where u is not centred); '-' where the sampler has no such parameter\n\n")
  cols <- c("alpha", "level", "beta", "taue", "taub", "tauu", "M")
  row <- bench_table(c(sampler = 10, data = 29, setNames(rep(6, length(cols)), cols)))
  for (k in seq_along(plan)) {
    e <- res[[k]]$ess
    row(plan[[k]][[1]], plan[[k]][[2]], vapply(cols, function(cn) if (cn %in% names(e)) f1(e[[cn]]) else "-", ""))
  }
  out$ess <- list(plan = lapply(plan, `[`, 1:2), res = res)
}

# ---------------------------------------------------------------------------
# mmI: alpha and the unit effects along alpha + mean(u)
# ---------------------------------------------------------------------------

if ("mmi" %in% sections) {
  niter <- 2500L; seeds <- 1:4
  checks <- c(100L, 500L, 1000L, 2500L)
  sizes <- c(500, 2000, 5000)
  datas <- lapply(sizes, function(ns) mix_sim(ns, 4, 50, alpha = 1, tauu = 4))
  grid <- expand.grid(seed = seeds, size = seq_along(sizes))
  jobs <- lapply(seq_len(nrow(grid)), function(g) {
    s <- grid$seed[g]; d <- datas[[grid$size[g]]]
    function() {
      set.seed(s)
      r <- mix_fit("mmI", d, niter, 0L)
      lev <- r$Alpha[, 1] + rowMeans(r$B) + rowMeans(r$U)
      # Means over the 100 iterations up to each check point.
      win <- function(x) vapply(checks, function(k) mean(x[(k - 99):k]), numeric(1))
      list(tauu = win(r$Tauu[, 1]), alpha = win(r$Alpha[, 1]), ubar = win(rowMeans(r$U)), level = win(lev),
           half = cbind(tauu = r$Tauu[, 1], alpha = r$Alpha[, 1], level = lev)[(niter / 2 + 1):niter, ])
    }
  })
  res <- mix_par(jobs)
  cat(sprintf("\n== mmI, 4 observations per subject, 50 units, truth alpha 1, tauu 4; %d iterations, seeds %s\n",
              niter, paste(seeds, collapse = ", ")))
  cat("   means over the 100 iterations up to iteration 100, 500, 1000, 2500\n\n")
  row <- bench_table(c(subjects = 8, seed = 4, "tauu" = 23, "alpha" = 23, "mean(u)" = 23, "level" = 23))
  fmtv <- function(v) paste(f2(v), collapse = " ")
  for (g in seq_len(nrow(grid))) {
    r <- res[[g]]
    row(sizes[grid$size[g]], grid$seed[g], fmtv(r$tauu), fmtv(r$alpha), fmtv(r$ubar), fmtv(r$level))
  }
  cat("\n   potential scale reduction factor over the seeds (coda::gelman.diag, second half of each run)\n")
  for (si in seq_along(sizes)) {
    ml <- coda::mcmc.list(lapply(res[grid$size == si], function(r) coda::mcmc(r$half)))
    gd <- coda::gelman.diag(ml, autoburnin = FALSE, multivariate = FALSE)$psrf[, 1]
    cat(sprintf("   %5d subjects: %s\n", sizes[si], paste(names(gd), f2(gd), sep = " ", collapse = ", ")))
  }
  out$mmi <- list(sizes = sizes, grid = grid, res = lapply(res, function(r) r[names(r) != "half"]))
}

# ---------------------------------------------------------------------------
# mmI: a response level far from 0
# ---------------------------------------------------------------------------

if ("level" %in% sections) {
  niter <- 80000L; seeds <- 1:4
  levels <- c(0, 10, 40)
  checks <- c(1000L, 5000L, 10000L, 20000L, 40000L, 80000L)
  grid <- expand.grid(seed = seeds, level = levels)
  datas <- lapply(levels, function(l) mix_sim(100, 5, 20, alpha = l, tauu = 4))
  jobs <- lapply(seq_len(nrow(grid)), function(g) {
    s <- grid$seed[g]; d <- datas[[match(grid$level[g], levels)]]; lv <- grid$level[g]
    function() {
      set.seed(s)
      r <- mix_fit("mmI", d, niter, 0L)
      a <- r$Alpha[, 1]
      blocks <- colMeans(matrix(a, 100))
      # First iteration whose 100-iteration block mean of alpha reaches 90% of the level.
      arrive <- if (lv == 0) NA else { k <- which(blocks >= 0.9 * lv); if (length(k)) 100 * k[1] else Inf }
      lev <- a + rowMeans(r$B) + rowMeans(r$U)
      list(alpha = vapply(checks, function(k) mean(a[(k - 99):k]), numeric(1)),
           level = vapply(checks, function(k) mean(lev[(k - 99):k]), numeric(1)),
           arrive = arrive, ess_alpha = mix_ess(a[(niter / 2 + 1):niter]), ess_level = mix_ess(lev[(niter / 2 + 1):niter]))
    }
  })
  res <- mix_par(jobs)
  cat(sprintf("\n== mmI, 100 x 5, 20 units, tauu 4, response level (true alpha) 0, 10, 40; %d iterations, seeds %s\n",
              niter, paste(seeds, collapse = ", ")))
  cat("   alpha: means over the 100 iterations up to iteration", paste(checks, collapse = ", "), "\n")
  cat("   arrives: first iteration whose 100-iteration mean of alpha reaches 90% of the level\n\n")
  row <- bench_table(c(level = 5, seed = 4, alpha = 41, "final level" = 11, arrives = 7, "ESS alpha" = 9,
                       "ESS level" = 9))
  for (g in seq_len(nrow(grid))) {
    r <- res[[g]]
    row(grid$level[g], grid$seed[g], paste(f1(r$alpha), collapse = " "), f1(r$level[length(checks)]),
        if (is.na(r$arrive)) "-" else format(r$arrive), f1(r$ess_alpha), f1(r$ess_level))
  }
  cat("   (final level: mean of alpha + mean(b) + mean(u) over the last 100 iterations; ESS of iterations 40,001-80,000)\n")
  out$level <- list(grid = grid, checks = checks, res = res)
}

# ---------------------------------------------------------------------------
# DPre: merged clusters
# ---------------------------------------------------------------------------

if ("dp" %in% sections) {
  niter <- 2000L; nburn <- 0L; nthin <- 5L; seeds <- 1:4
  spreads <- list(wide = c(-3, -1, 1, 3), narrow = c(-1.5, -0.5, 0.5, 1.5), far = c(10, 12, 14, 16))
  grid <- expand.grid(seed = seeds, spread = names(spreads), stringsAsFactors = FALSE)
  datas <- lapply(spreads, function(cen) mix_sim(2000, 5, 10, centres = cen))
  jobs <- lapply(seq_len(nrow(grid)), function(g) {
    s <- grid$seed[g]; d <- datas[[grid$spread[g]]]
    function() {
      set.seed(s)
      r <- mix_fit("DPre", d, niter, nburn, nthin)
      M <- r[["M"]][, 1]
      nk <- length(M)
      L <- r$optPartition[[3]]
      # True clusters sharing one cluster of a partition: for each true cluster the
      # label holding most of its subjects; merged = true clusters minus distinct such labels.
      merged <- function(lab) { top <- tapply(lab, d$cluster, function(x) names(which.max(table(x)))); 4 - length(unique(top)) }
      mk <- vapply(seq_len(nk), function(k) merged(L[k, ]), numeric(1))
      last <- (nk / 2 + 1):nk
      list(M_at = M[c(1, 10, 40, 100, 200, 400)], M_med = median(M[last]), M_range = range(M[last]),
           merged_first = mk[c(1, 10, 40, 100, 200, 400)], merged_last = mean(mk[last] > 0),
           ess_M = mix_ess(as.numeric(M[last])))
    }
  })
  res <- mix_par(jobs)
  cat(sprintf("\n== DPre, 2000 x 5, four true clusters of 500 subjects, error sd 0.5; %d iterations, thinned by %d, seeds %s\n",
              niter, nthin, paste(seeds, collapse = ", ")))
  cat("   wide: centres -3, -1, 1, 3; narrow: -1.5, -0.5, 0.5, 1.5; far: 10, 12, 14, 16 (response level far from 0)\n")
  cat("   M and 'merged' (true clusters that share the cluster holding most of another's subjects) at iterations 5, 50, 200, 500, 1000, 2000\n\n")
  row <- bench_table(c(centres = 7, seed = 4, M = 23, merged = 11, "M 2nd half" = 10, "merged 2nd half" = 15,
                       "ESS M" = 6))
  for (g in seq_len(nrow(grid))) {
    r <- res[[g]]
    row(grid$spread[g], grid$seed[g], paste(r$M_at, collapse = " "), paste(r$merged_first, collapse = " "),
        sprintf("%g [%g-%g]", r$M_med, r$M_range[1], r$M_range[2]), sprintf("%.0f%%", 100 * r$merged_last),
        f1(r$ess_M))
  }
  cat("   (second half: the last 200 kept draws; 'merged 2nd half': share of them with at least one merge;",
      "ESS M over them)\n")
  out$dp <- list(grid = grid, res = res)
}

# ---------------------------------------------------------------------------
# Dirichlet-process samplers: alpha and the cluster locations drifting together
# ---------------------------------------------------------------------------

if ("ddrift" %in% sections) {
  niter <- 10000L; seeds <- 1:4; wlen <- 1000L
  d <- mix_sim(500, 5, 50)
  # DDP: one treatment (a dose column, independent prior) on the same subjects.
  set.seed(11)
  dose <- runif(d$nsubj, 0, 2)
  dd <- d
  dd$y <- d$y + 0.5 * dose[d$subject]
  dd$Dose <- cbind(1, dose)
  grid <- expand.grid(seed = seeds, entry = c("mmmult", "mmCplusDP", "DDP"), stringsAsFactors = FALSE)
  jobs <- lapply(seq_len(nrow(grid)), function(g) {
    s <- grid$seed[g]; entry <- grid$entry[g]
    function() {
      set.seed(s)
      r <- if (entry == "mmmult") {
        .Call("mmmult", d$y, d$X, d$Z, list(d$W), list(), list(d$Omega), list(d$omegaplus), 1L, d$subject, 1L,
              niter, 0L, 1L, 1, 1, 1, PACKAGE = "parvolinth")
      } else if (entry == "mmCplusDP") {
        mix_fit("mmCplusDP", d, niter, 0L)
      } else {
        .Call("DDP", dd$y, dd$X, dd$Z, dd$subject, dd$Dose, 1L, 3L, list(), list(), niter, 0L, 1L, 1, 1, 3L,
              PACKAGE = "parvolinth")
      }
      tb <- if (entry == "DDP") r$Lambda[, 1] else r$Taub[, 1]
      win <- function(x) colMeans(matrix(x, wlen))
      list(taub = win(tb), alpha = win(r$Alpha[, 1]), M = win(as.numeric(r[["M"]][, 1])),
           # mmmult does not return the subjects' concentration.
           conc = if (entry == "DDP") win(r$C[, 1]) else NA,
           ess = c(taub = mix_ess(tb[(niter / 2 + 1):niter]), alpha = mix_ess(r$Alpha[(niter / 2 + 1):niter, 1])))
    }
  })
  res <- mix_par(jobs)
  cat(sprintf("\n== Dirichlet-process drift, %d x 5, 50 units, normal subject effects (true taub 1, alpha 1); %d iterations, seeds %s\n",
              d$nsubj, niter, paste(seeds, collapse = ", ")))
  cat("   mmmult: one CAR term on W, the model of mmCplusDP; DDP: one treatment (dose column, independent prior), taub = Lambda[1, 1]\n")
  cat(sprintf("   means over windows of %d iterations: range over windows 2-10 [first window]; ESS of the second half\n\n", wlen))
  row <- bench_table(c(sampler = 9, seed = 4, taub = 22, "taub mean" = 9, alpha = 24, M = 20,
                       concentration = 20, "ESS taub" = 8, "ESS alpha" = 9))
  rng <- function(v, f) sprintf("%s-%s [%s]", f(min(v[-1])), f(max(v[-1])), f(v[1]))
  for (g in seq_len(nrow(grid))) {
    r <- res[[g]]
    row(grid$entry[g], grid$seed[g], rng(r$taub, f2), f2(mean(r$taub[-1])), rng(r$alpha, f2), rng(r$M, f1),
        if (anyNA(r$conc)) "-" else rng(r$conc, f2), f1(r$ess[["taub"]]), f1(r$ess[["alpha"]]))
  }
  out$ddrift <- list(grid = grid, res = res)
}

# ---------------------------------------------------------------------------
# mmCmiar: the level of the vector-valued term
# ---------------------------------------------------------------------------

if ("miar" %in% sections) {
  niter <- 3000L; nburn <- 1000L; seeds <- 1:4
  d <- mix_sim(500, 5, 50)
  # A unit slope in the first covariate beside the unit intercepts of mix_sim.
  set.seed(12)
  u2 <- rnorm(d$nunits, 0, 0.5)
  d$y <- d$y + d$X[, 1] * drop(d$W %*% (u2 - mean(u2)))
  Zmm <- cbind(1, d$X[, 1])
  grid <- expand.grid(seed = seeds, carflag = c(0L, 1L))
  jobs <- lapply(seq_len(nrow(grid)), function(g) {
    s <- grid$seed[g]; cf <- grid$carflag[g]
    function() {
      set.seed(s)
      r <- .Call("mmCmiar", d$y, d$X, d$Z, Zmm, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject,
                 niter, nburn, 1L, 1, 0L, cf, PACKAGE = "parvolinth")
      u1 <- rowMeans(r$U[, seq_len(d$nunits)])
      a <- r$Alpha[, 1]
      c(alpha = mix_ess(a), "alpha + mean(u1)" = mix_ess(a + u1), "+ mean(b)" = mix_ess(a + u1 + rowMeans(r$B)),
        beta = mix_ess(r$Beta), taue = mix_ess(r$Taue), tauu = mix_ess(r$Tauu))
    }
  })
  res <- mix_par(jobs)
  cat(sprintf("\n== mmCmiar, %d x 5, 50 units, unit intercepts and slopes (Zmm = cbind(1, x1)); %d iterations, %d burn-in, seeds %s\n",
              d$nsubj, niter, nburn, paste(seeds, collapse = ", ")))
  cat("   ESS of the 2000 kept draws; '+ mean(b)': alpha + mean(u1) + mean(b); beta, tauu: the smaller of two\n\n")
  row <- bench_table(c(carflag = 7, seed = 4, setNames(rep(16, 6), names(res[[1]]))))
  for (g in seq_len(nrow(grid))) row(grid$carflag[g], grid$seed[g], vapply(res[[g]], f1, ""))
  out$miar <- list(grid = grid, res = res)
}

# ---------------------------------------------------------------------------
# mmCplusDP: a subject-level covariate trading against the clusters
# ---------------------------------------------------------------------------

if ("dpcov" %in% sections) {
  niter <- 30000L; seeds <- 1:5; wlen <- 5000L
  nsubj <- 60L; nper <- 5L; n <- nsubj * nper
  set.seed(13)
  subject <- rep(seq_len(nsubj), each = nper)
  # Units on a 6 x 5 grid, rook neighbours.
  g <- expand.grid(r = 1:6, c = 1:5)
  Omega <- 1 * (as.matrix(dist(g, method = "manhattan")) == 1)
  dimnames(Omega) <- NULL
  nunits <- nrow(Omega)
  W <- matrix(0, n, nunits)
  for (i in seq_len(n)) { k <- sample(2:3, 1); W[i, sample.int(nunits, k)] <- prop.table(runif(k, 0.5, 1)) }
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  u <- rnorm(nunits, 0, 0.5); u <- u - mean(u)
  # Subject intercepts in three clusters 1.5 apart, and a 0/1 covariate that
  # is constant within each subject (a treatment group, say), true beta -0.5.
  centres <- c(-1.5, 0, 1.5)
  b <- centres[rep_len(1:3, nsubj)] + rnorm(nsubj, 0, 0.1)
  grp <- rbinom(nsubj, 1, 0.5)
  X <- cbind(x = rnorm(n), group = grp[subject])
  beta <- c(1, -0.5)
  y <- 1 + drop(X %*% beta) + b[subject] + drop(W %*% u) + rnorm(n, 0, 0.5)
  d <- list(y = y, X = X, Z = matrix(1, n, 1), W = W, Wsubj = Wsubj, Omega = Omega, omegaplus = rowSums(Omega),
            islands = rep(1L, nunits), subject = as.integer(subject))
  jobs <- lapply(seeds, function(s) {
    force(s)
    function() {
      set.seed(s)
      r <- mix_fit("mmCplusDP", d, niter, 0L)
      lev <- r$Alpha[, 1] + rowMeans(r$B) + mean(grp) * r$Beta[, 2]
      win <- function(x) colMeans(matrix(x, wlen))
      list(beta = win(r$Beta[, 2]), M = win(as.numeric(r[["M"]][, 1])), alpha = win(r$Alpha[, 1]),
           lpml = r[["lpml"]][1], dic = r[["devres"]][1],
           half = cbind(beta_group = r$Beta[, 2], beta_x = r$Beta[, 1], level = lev, taue = r$Taue[, 1],
                        M = as.numeric(r[["M"]][, 1]))[(niter / 2 + 1):niter, ])
    }
  })
  res <- mix_par(jobs)
  cat(sprintf("\n== mmCplusDP, %d x %d, 30 units on a 6 x 5 grid, subject intercepts in clusters %s, a subject-level 0/1 covariate (%d of %d subjects)\n",
              nsubj, nper, paste(centres, collapse = ", "), sum(grp), nsubj))
  cat(sprintf("   truth: beta %s (x, group); %d iterations, seeds %s; means over windows of %d iterations\n\n",
              paste(beta, collapse = ", "), niter, paste(seeds, collapse = ", "), wlen))
  row <- bench_table(c(seed = 4, "beta of group" = 36, M = 30, alpha = 36, lpml = 7, DIC = 6))
  fmtv <- function(v, f) paste(f(v), collapse = " ")
  for (k in seq_along(seeds)) row(seeds[k], fmtv(res[[k]]$beta, f2), fmtv(res[[k]]$M, f1), fmtv(res[[k]]$alpha, f2),
                                  f1(res[[k]]$lpml), f1(res[[k]]$dic))
  ml <- coda::mcmc.list(lapply(res, function(r) coda::mcmc(r$half)))
  gd <- coda::gelman.diag(ml, autoburnin = FALSE, multivariate = FALSE)$psrf[, 1]
  cat(sprintf("\n   potential scale reduction factor over the five seeds (second half of each run): %s\n",
              paste(names(gd), f2(gd), sep = " ", collapse = ", ")))
  cat(sprintf("   (level = alpha + mean(b) + mean(group) beta of group; lpml and DIC of the whole run)\n"))
  # The same model with normal subject effects: nothing for the covariate to trade against.
  set.seed(1)
  rc <- mix_fit("mmC", d, 6000L, 1000L)
  cat(sprintf("   mmC (normal subject intercepts), seed 1, 6000 iterations, 1000 burn-in: beta of group %s [%s, %s]\n",
              f2(mean(rc$Beta[, 2])), f2(quantile(rc$Beta[, 2], 0.025)), f2(quantile(rc$Beta[, 2], 0.975))))
  out$dpcov <- list(res = lapply(res, function(r) r[names(r) != "half"]))
}

if (nzchar(Sys.getenv("BENCH_OUT"))) saveRDS(out, Sys.getenv("BENCH_OUT"))
