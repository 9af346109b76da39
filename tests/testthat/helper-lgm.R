# Simulated repeated-measurements data shared by the tests.

# The design the simulators share (n, subject, X, Z): nsubj subjects of nper
# observations, nfix normal covariates, and an intercept (then a normal slope)
# for the nran subject effects.
sim_design <- function(nsubj, nper, nfix, nran) {
  n <- nsubj * nper
  X <- matrix(rnorm(n * nfix), n, nfix)
  Z <- cbind(1, rnorm(n))[, seq_len(nran), drop = FALSE]
  list(n = n, subject = rep(seq_len(nsubj), each = nper), X = X, Z = Z)
}

sim_lgm <- function(nsubj = 60, nper = 5, beta = c(2, -1), alpha = 1, taue = 4,
                    taub = c(1, 4), seed = 1) {
  set.seed(seed)
  list2env(sim_design(nsubj, nper, length(beta), length(taub)), environment())  # n, subject, X, Z
  b <- sapply(taub, function(t) rnorm(nsubj, 0, 1 / sqrt(t)))
  b <- matrix(b, nsubj, length(taub))
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, subject = subject, b = b,
       truth = list(alpha = alpha, beta = beta, taue = taue, taub = taub))
}

run_lgm <- function(d, niter = 200L, nburn = 50L, nthin = 1L, y = d$y, X = d$X, Z = d$Z, subject = d$subject) {
  .Call("lgm", y, X, Z, subject, niter, nburn, nthin, PACKAGE = "parvolinth")
}
