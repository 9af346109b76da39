# The units of the data change the posterior or the chain.
#
# Sections (default: all), chosen by name on the command line:
#   response    lgm on base R's ChickWeight (the README's worked example), the
#               response in grams, in kilograms, and standardised (also times
#               10 and 100; all transformed back), with time scaled to sd 1 as
#               in the README; last, grams and the standardised response with
#               time in days. Printed: the posterior mean and 95% interval of
#               the residual SD and of the SDs of the random intercepts and
#               slopes, all in grams (per day for the slope), and the
#               posterior mean of the common slope. About 5 seconds.
#   covariates  lgm on lgmdemo with its first covariate x1 in other units:
#               times 1000, 24 (x1 + 3) (large units off zero, like hours),
#               that divided by its SD, x1 + 1000 (far from zero, like a
#               calendar year), and the last two centred and scaled; four
#               seeds each, 20,000 iterations. Printed: alpha and the slope of
#               x1 transformed to the units of x1, taub of the random
#               intercept, beside the truth and lm. About 30 seconds on 3 cores.
#   settle      the check "multiply the standardised response by 10 until
#               nothing changes" on base R's CO2 (84 uptakes of 12 plants, a
#               random intercept per plant), where it does not settle: the
#               plant SD at factors 1, 10, 100, 1000 beside its REML estimate.
#               About 10 seconds.
#
#   bash tools/install.sh lib && Rscript bench/scale.R [section ...]
#
# Environment: PARVOLINTH_LIB (default ./lib), BENCH_CORES (default 3).

local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(if (length(f)) f[1] else "bench/scale.R"), "common.R"))
})
suppressPackageStartupMessages(library(parvolinth, lib.loc = bench_lib()))

sections <- commandArgs(trailingOnly = TRUE)
if (!length(sections)) sections <- c("response", "covariates", "settle")
cores <- as.integer(Sys.getenv("BENCH_CORES", "3"))

if ("response" %in% sections) {
  # ChickWeight as lgm's inputs: ids in data order, rows grouped by chick, the
  # design without its intercept column, a random intercept and slope.
  chick_data <- function(tscale) {
    cw <- as.data.frame(ChickWeight)
    cw$id <- match(cw$Chick, unique(cw$Chick))
    cw <- cw[order(cw$id, cw$Time), ]
    cw$t <- cw$Time / tscale
    list(weight = cw$weight, X = model.matrix(~ t * Diet, cw)[, -1], Z = cbind(1, cw$t), id = cw$id)
  }

  niter <- 20000L; nburn <- 5000L; nthin <- 5L
  ts <- sd(ChickWeight$Time)
  # Each case: time scale, response as passed, and (centre, scale) that map the
  # response back to grams.
  cases <- list(
    list(name = "grams", tscale = ts, centre = 0, scale = 1),
    list(name = "kilograms", tscale = ts, centre = 0, scale = 1000),
    list(name = "standardised", tscale = ts, centre = mean(ChickWeight$weight), scale = sd(ChickWeight$weight)),
    list(name = "standardised x 10", tscale = ts, centre = mean(ChickWeight$weight), scale = sd(ChickWeight$weight) / 10),
    list(name = "standardised x 100", tscale = ts, centre = mean(ChickWeight$weight), scale = sd(ChickWeight$weight) / 100),
    list(name = "grams, days", tscale = 1, centre = 0, scale = 1),
    list(name = "standardised, days", tscale = 1, centre = mean(ChickWeight$weight), scale = sd(ChickWeight$weight))
  )

  cat(sprintf("lgm on ChickWeight (578 x 8 fixed effects, 50 chicks), %d iterations, %d burn-in, thinned by %d, seed 1\n",
              niter, nburn, nthin))
  cat("posterior mean [95% interval] in grams (slope SD and common slope per day)\n\n")
  row <- bench_table(c(response = 19, "residual SD" = 20, "intercept SD" = 20, "slope SD" = 20, "slope" = 6))
  for (cs in cases) {
    d <- chick_data(cs$tscale)
    y <- (d$weight - cs$centre) / cs$scale
    set.seed(1)
    fit <- .Call("lgm", y, d$X, d$Z, d$id, niter, nburn, nthin, PACKAGE = "parvolinth")
    sdg <- function(tau, per) cs$scale / sqrt(tau) / per
    show <- function(x) sprintf("%.2f [%.2f, %.2f]", mean(x), quantile(x, 0.025), quantile(x, 0.975))
    row(cs$name, show(sdg(fit$Taue[, 1], 1)), show(sdg(fit$Taub[, 1], 1)), show(sdg(fit$Taub[, 2], cs$tscale)),
        sprintf("%.2f", mean(cs$scale * fit$Beta[, 1] / cs$tscale)))
  }
  ols <- lm(weight ~ Time * Diet, ChickWeight)
  cat(sprintf("\nlm(weight ~ Time * Diet): residual SD %.2f, slope %.2f (no random effects)\n", sigma(ols),
              coef(ols)[["Time"]]))
}

# ---------------------------------------------------------------------------
# Covariates in large units or far from zero
# ---------------------------------------------------------------------------

if ("covariates" %in% sections) {
  data(lgmdemo, package = "parvolinth")
  d <- lgmdemo
  niter <- 20000L; nburn <- 10000L; nthin <- 5L; seeds <- 1:4
  x1 <- d$X[, 1]
  # Each case passes x = a (x1 + c), then (x - m) / s in place of x1; x2 stays
  # as shipped (centred, SD 1). m and s are what the caller subtracts and
  # divides by: 0 and 1 for x as it comes.
  cases <- list(
    list(name = "x1 as shipped", a = 1, c = 0, prep = "none"),
    list(name = "1000 x1", a = 1000, c = 0, prep = "none"),
    list(name = "24 (x1 + 3)", a = 24, c = 3, prep = "none"),
    list(name = "24 (x1 + 3) / sd", a = 24, c = 3, prep = "scale"),
    list(name = "24 (x1 + 3) centred, / sd", a = 24, c = 3, prep = "centre"),
    list(name = "x1 + 1000", a = 1, c = 1000, prep = "none"),
    list(name = "x1 + 1000 centred, / sd", a = 1, c = 1000, prep = "centre"))
  for (k in seq_along(cases)) {
    x <- cases[[k]]$a * (x1 + cases[[k]]$c)
    cases[[k]]$x <- x
    cases[[k]]$m <- if (cases[[k]]$prep == "centre") mean(x) else 0
    cases[[k]]$s <- if (cases[[k]]$prep == "none") 1 else sd(x)
  }
  grid <- expand.grid(seed = seeds, case = seq_along(cases))
  res <- parallel::mclapply(seq_len(nrow(grid)), function(g) {
    cs <- cases[[grid$case[g]]]
    X <- d$X
    X[, 1] <- (cs$x - cs$m) / cs$s
    set.seed(grid$seed[g])
    fit <- .Call("lgm", d$y, X, d$Z, d$subject, niter, nburn, nthin, PACKAGE = "parvolinth")
    # Back to the units of x: beta = beta_passed / s, alpha = alpha_passed -
    # beta_passed m / s; then to the units of x1 (x = a x1 + a c): slope a beta,
    # alpha + beta a c.
    b <- fit$Beta[, 1] / cs$s
    al <- fit$Alpha[, 1] - fit$Beta[, 1] * cs$m / cs$s
    nsubj <- max(d$subject)
    list(alpha_x = mean(al), alpha = mean(al + b * cs$a * cs$c), slope = mean(b * cs$a),
         level = mean(al + b * cs$a * cs$c + rowMeans(fit$B[, seq_len(nsubj)])),
         taub = mean(fit$Taub[, 1]), taub_last = mean(tail(fit$Taub[, 1], 100)))
  }, mc.cores = cores, mc.preschedule = FALSE)
  ols <- lm(d$y ~ d$X)
  cat(sprintf("\n== lgm on lgmdemo (200 subjects x 10, random intercept and slope in time), %d iterations, %d burn-in, thinned by %d\n",
              niter, nburn, nthin))
  cat("   x1 passed in other units; alpha (at x1 = 0) and slope of x1 transformed to the units of x1;\n")
  cat("   level = alpha + mean of the subject intercepts; taub of the random intercept: mean of the kept draws [of the last 100]\n\n")
  row <- bench_table(c("x1 passed as" = 26, seed = 4, alpha = 8, slope = 7, level = 7, taub = 22))
  for (g in seq_len(nrow(grid))) {
    r <- res[[g]]
    row(cases[[grid$case[g]]]$name, grid$seed[g], sprintf("%.3f", r$alpha), sprintf("%.3f", r$slope),
        sprintf("%.3f", r$level), sprintf("%.3g [%.3g]", r$taub, r$taub_last))
  }
  cat(sprintf("\n   truth: alpha %g, slope %g, taub %g; lm(y ~ X): alpha %.3f, slope %.3f\n",
              d$truth$alpha, d$truth$beta[1], d$truth$taub[1], coef(ols)[[1]], coef(ols)[[2]]))
  k <- length(cases)
  cat(sprintf("   x1 + 1000 centred and scaled, alpha back in the units of x1 + 1000 (alpha - beta m / s): %s; lm(y ~ x1 + 1000 + x2): %.2f\n",
              paste(sprintf("%.2f", vapply(res[grid$case == k], `[[`, 0, "alpha_x")), collapse = ", "),
              coef(lm(d$y ~ cases[[k]]$x + d$X[, 2]))[[1]]))
}

# ---------------------------------------------------------------------------
# A variance the data hardly inform: the prior check does not settle
# ---------------------------------------------------------------------------

if ("settle" %in% sections) {
  co <- as.data.frame(CO2)
  co$id <- match(co$Plant, unique(co$Plant))         # rows come grouped by plant
  lc <- log(co$conc)
  co$lc <- (lc - mean(lc)) / sd(lc)
  X <- model.matrix(~ lc + I(lc^2) + Type * Treatment, co)[, -1, drop = FALSE]
  Z <- matrix(1, nrow(co), 1)
  ym <- mean(co$uptake); ys <- sd(co$uptake)
  niter <- 20000L; nburn <- 5000L; nthin <- 5L
  # REML of the residual and plant SDs (what lme4::lmer reports), from the
  # marginal likelihood y ~ N(X beta, se^2 I + sb^2 Z Z').
  reml <- function(y, X, id) {
    X1 <- cbind(1, X)
    ZZ <- tcrossprod(outer(id, unique(id), "==") * 1)
    nll <- function(p) {
      R <- chol(exp(2 * p[1]) * diag(length(y)) + exp(2 * p[2]) * ZZ)
      q <- qr(backsolve(R, X1, transpose = TRUE))
      r <- qr.resid(q, backsolve(R, y, transpose = TRUE))
      sum(log(diag(R))) + sum(log(abs(diag(qr.R(q))))) + sum(r^2) / 2
    }
    exp(optim(log(c(sd(y), sd(y) / 2)), nll, control = list(reltol = 1e-12))$par)
  }
  cat(sprintf("\n== lgm on CO2 (84 uptakes of 12 plants; X: log(conc) centred and scaled, its square, Type * Treatment; random intercept per plant)\n"))
  cat(sprintf("   %d iterations, %d burn-in, thinned by %d, seed 1; SDs in uptake units (umol/m^2 s), posterior mean [95%% interval]\n\n",
              niter, nburn, nthin))
  row <- bench_table(c(response = 24, "residual SD" = 20, "plant SD" = 20))
  show <- function(x) sprintf("%.3f [%.3f, %.3f]", mean(x), quantile(x, 0.025), quantile(x, 0.975))
  for (k in c(1, 10, 100, 1000, NA)) {
    y <- if (is.na(k)) co$uptake else k * (co$uptake - ym) / ys
    back <- if (is.na(k)) 1 else ys / k
    set.seed(1)
    fit <- .Call("lgm", y, X, Z, co$id, niter, nburn, nthin, PACKAGE = "parvolinth")
    row(if (is.na(k)) "natural units" else sprintf("standardised x %g", k),
        show(back / sqrt(fit$Taue[, 1])), show(back / sqrt(fit$Taub[, 1])))
  }
  s <- reml(co$uptake, X, co$id)
  cat(sprintf("\n   REML: residual SD %.3f, plant SD %.3f\n", s[1], s[2]))
}
