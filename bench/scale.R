# The units of the response change the posterior: every precision has a fixed
# Gamma prior. lgm on base R's ChickWeight (the README's worked example), the
# response in grams, in kilograms, and standardised (also times 10 and 100;
# all transformed back), with time scaled to sd 1 as in the README; last,
# grams and the standardised response with time in days. Printed: the posterior mean and 95% interval of the residual SD
# and of the SDs of the random intercepts and slopes, all in grams (per day for
# the slope), and the posterior mean of the common slope.
#
#   bash tools/install.sh lib && Rscript bench/scale.R
#
# Environment: PARVOLINTH_LIB (default ./lib). About 5 seconds.

local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(dirname(if (length(f)) f[1] else "bench/scale.R"), "common.R"))
})
suppressPackageStartupMessages(library(parvolinth, lib.loc = bench_lib()))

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
