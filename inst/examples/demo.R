# Demonstration: fit the normal random-effects model to the simulated data set
# that ships with the package and compare the posterior with the truth.
library(parvolinth)
data("lgmdemo", package = "parvolinth", envir = environment())
d <- lgmdemo
set.seed(1)
niter <- 5000L; nburn <- 1000L; nthin <- 2L
t0 <- proc.time()[["elapsed"]]
fit <- .Call("lgm", d$y, d$X, d$Z, d$subject, niter, nburn, nthin, PACKAGE = "parvolinth")
secs <- proc.time()[["elapsed"]] - t0
summ <- function(x) c(mean = mean(x), q2.5 = unname(quantile(x, 0.025)), q97.5 = unname(quantile(x, 0.975)))
tab <- rbind(
  alpha = c(truth = d$truth$alpha, summ(fit$Alpha)),
  beta1 = c(truth = d$truth$beta[1], summ(fit$Beta[, 1])),
  beta2 = c(truth = d$truth$beta[2], summ(fit$Beta[, 2])),
  taue  = c(truth = d$truth$taue, summ(fit$Taue)),
  taub1 = c(truth = d$truth$taub[1], summ(fit$Taub[, 1])),
  taub2 = c(truth = d$truth$taub[2], summ(fit$Taub[, 2])))
cat(sprintf("lgm on %d observations of %d subjects: %d iterations, %d kept\n\n",
            length(d$y), max(d$subject), niter, nrow(fit$Beta)))
print(round(tab, 3))
cat(sprintf("\nDIC (plug-in) %.1f, pD %.1f; DIC (mean density) %.1f; LPML %.1f\n",
            fit$devres[1], fit$devres[4], fit$devres3[1], fit$lpml))
cat(sprintf("%.0f iterations per second\n", niter / secs))
