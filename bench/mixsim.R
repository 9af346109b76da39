# Simulated data and a uniform call of every entry point, shared by
# bench/mixing.R and bench/blas.R.

# nsubj subjects x nper observations, two covariates, a random intercept
# (normal with precision taub, or the values `centres` in equal shares), and
# nunits units: every observation spread over 2 or 3 of them with weights
# summing to 1, unit effects N(0, 1/tauu) centred to mean 0, units on a ring
# (CAR adjacency) in ngroups groups.
mix_sim <- function(nsubj, nper, nunits = 50, alpha = 1, beta = c(1, -0.5), taue = 4, taub = 1, tauu = 4,
                    centres = NULL, ngroups = 5, seed = 1) {
  set.seed(seed)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(n * length(beta)), n, length(beta))
  Z <- matrix(1, n, 1)
  cluster <- if (is.null(centres)) NULL else rep_len(seq_along(centres), nsubj)
  b <- if (is.null(centres)) rnorm(nsubj, 0, 1 / sqrt(taub)) else centres[cluster]
  u <- rnorm(nunits, 0, 1 / sqrt(tauu))
  u <- u - mean(u)
  W <- matrix(0, n, nunits)
  k <- sample(2:3, n, replace = TRUE)
  for (i in seq_len(n)) W[i, sample.int(nunits, k[i])] <- prop.table(runif(k[i], 0.5, 1))
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  Omega <- matrix(0, nunits, nunits)
  for (s in seq_len(nunits)) Omega[s, s %% nunits + 1] <- Omega[s %% nunits + 1, s] <- 1
  H <- outer(rep_len(seq_len(ngroups), nunits), seq_len(ngroups), "==") * 1
  y <- alpha + drop(X %*% beta) + b[subject] + drop(W %*% u) + rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, W = W, Wsubj = Wsubj, Omega = Omega, omegaplus = rowSums(Omega),
       islands = rep(1L, nunits), H = H, subject = as.integer(subject), nsubj = nsubj, nunits = nunits,
       cluster = cluster, truth = list(alpha = alpha, beta = beta, taue = taue, taub = taub, tauu = tauu))
}

# One call of an entry point on data d.
mix_fit <- function(entry, d, niter, nburn, nthin = 1L, ustrength = 1, concshape = 1, concrate = 1) {
  niter <- as.integer(niter); nburn <- as.integer(nburn); nthin <- as.integer(nthin)
  a <- switch(entry,
    lgm = list(d$y, d$X, d$Z, d$subject, niter, nburn, nthin),
    mmC = , mmCchol = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject,
                           niter, nburn, ustrength),
    mmI = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$subject, niter, nburn, ustrength),
    mmIgroup = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, niter, nburn, ustrength),
    DPre = list(d$y, d$X, d$Z, d$subject, niter, nburn, nthin, concshape, concrate),
    mmCplusDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject,
                     niter, nburn, nthin, ustrength, concshape, concrate),
    mmIplusDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$subject, niter, nburn, nthin, ustrength, concshape, concrate),
    mmIgroupDP = list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, niter, nburn, nthin, ustrength,
                      concshape, concrate))
  do.call(.Call, c(list(entry), a, list(PACKAGE = "parvolinth")))
}
