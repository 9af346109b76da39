# Simulators, independent summaries and a plain-R replica of the DPre sampler.

# Random intercepts drawn from a few well-separated groups (plus a random slope
# when nran = 2), one covariate column per entry of beta.
sim_dp <- function(nsubj = 30, nper = 6, centers = c(-4, 0, 4), beta = c(1.5, -1), alpha = 0.5,
                   taue = 4, nran = 1, seed = 1) {
  set.seed(seed)
  group <- rep_len(seq_along(centers), nsubj)
  list2env(sim_design(nsubj, nper, length(beta), nran), environment())  # n, subject, X, Z
  b <- cbind(centers[group], rep(c(-1, 1), length.out = nsubj)[group])[, seq_len(nran), drop = FALSE]
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, subject = subject, group = group)
}

run_dp <- function(d, niter = 200L, nburn = 50L, nthin = 1L, concshape = 1, concrate = 1,
                   y = d$y, X = d$X, Z = d$Z, subject = d$subject) {
  .Call("DPre", y, X, Z, subject, niter, nburn, nthin, concshape, concrate, PACKAGE = "parvolinth")
}

# Adjusted Rand index of two labellings.
ari <- function(a, b) {
  tab <- table(a, b)
  c2 <- function(x) sum(x * (x - 1) / 2)
  idx <- c2(tab)
  ea <- c2(rowSums(tab))
  eb <- c2(colSums(tab))
  expct <- ea * eb / c2(length(a))
  (idx - expct) / ((ea + eb) / 2 - expct)
}

# Least-squares clustering from a matrix of label draws (one row per draw).
lsq_ref <- function(L) {
  nk <- nrow(L)
  co <- function(l) outer(l, l, "==") * 1
  P <- Reduce(`+`, lapply(seq_len(nk), function(k) co(L[k, ]))) / nk
  dist <- vapply(seq_len(nk), function(k) sum((co(L[k, ]) - P)^2), 0)
  best <- L[order(dist)[1], ]
  list(P = P, dist = dist, order = order(dist), best = best,
       clusters = lapply(sort(unique(best)), function(m) which(best == m)))
}

# Armadillo's permutations as the package's generator binding produces them
# from R's uniforms (its normals: arma_randn in helper-replay.R).
RAND_MAX_ <- 2147483647
arma_shuffle0 <- function(n) {
  v <- as.integer(runif(n, 0, RAND_MAX_))
  if (n == 1) return(0L)
  order(v) - 1L
}

# Canonical-form draw: mean given, then the normals, then R^-1 z.
ref_draw_dp <- function(Phi, mean) {
  z <- arma_randn(nrow(Phi))
  drop(mean + backsolve(chol(Phi), z))
}

# A 0-based label drawn from log-scale weights the way the samplers do: the
# weights normalised after subtracting the largest finite one, sorted in
# decreasing order, one uniform against their running sum (the last when
# rounding leaves the sum short of it).
dp_draw_label <- function(lw) {
  w <- exp(lw - max(lw[is.finite(lw)]))
  w <- w / sum(w)
  if (anyNA(w)) stop("sort_index(): detected NaN")
  u <- runif(1)
  ord <- order(-w)
  t <- which(cumsum(w[ord]) > u)
  ord[if (length(t)) t[1] else length(w)] - 1L
}

# Escobar-West update of the concentration (gamma prior, shape a, rate c) given
# k clusters over n items: the beta auxiliary, the mixture indicator, the gamma.
dp_conc_draw <- function(conc, k, n, a, c) {
  e <- rbeta(1, conc + 1, n)
  pr <- ((k + a) - 1) / (n * (c - log(e)) + a + k - 1)
  z <- rbinom(1, 1, pr)
  rgamma(1, if (z == 1) a + k else a + k - 1, scale = 1 / (c - log(e)))
}

# Lower triangle mirrored over the upper.
symm_lower <- function(A) { A[upper.tri(A)] <- t(A)[upper.tri(A)]; A }

# Log density of N(0, Phi^-1) at x.
ref_logdens <- function(x, Phi) {
  -0.5 * length(x) * log(2 * pi) + 0.5 * as.numeric(determinant(Phi)$modulus) - 0.5 * sum(x * (Phi %*% x))
}

# One sweep of the subject labels, subject effects N(0, prec^-1) and Gaussian
# errors of precision taue: subject i's residuals ytilde[[i]] (its fit without
# the effect) load on its effect through design[[i]]. Each subject leaves its
# cluster (an emptied one is dropped and the labels above it shift down), then
# joins a cluster or opens a new one drawn from its own conditional. s holds
# labels, num, dstar (one location a row) and conc; the result adds nclust.
dp_subject_sweep <- function(s, ytilde, design, prec, taue) {
  labels <- s$labels; num <- s$num; dstar <- s$dstar; conc <- s$conc
  nsubj <- length(ytilde); nclust <- length(num)
  ll <- function(r) sum(dnorm(r, 0, sqrt(1 / taue), log = TRUE))
  P0 <- ref_logdens(numeric(ncol(prec)), prec)
  for (i in seq_len(nsubj)) {
    Zi <- design[[i]]; r <- ytilde[[i]]
    l <- labels[i]
    if (num[l + 1] != 1) {
      num[l + 1] <- num[l + 1] - 1L
    } else {
      num <- num[-(l + 1)]; dstar <- dstar[-(l + 1), , drop = FALSE]; nclust <- nclust - 1L
      labels[labels > l] <- labels[labels > l] - 1L
    }
    Phi <- taue * crossprod(Zi) + prec
    h <- taue * drop(crossprod(Zi, r))
    den <- nsubj - 1 + conc
    lw <- c(vapply(seq_len(nclust), function(m) log(num[m] / den) + ll(r - drop(Zi %*% dstar[m, ])), 0),
            log(conc / den) + ll(r) + P0 - ref_logdens(solve(Phi, h), Phi))
    lab <- dp_draw_label(lw)
    labels[i] <- lab
    if (lab == nclust) {
      Phis <- symm_lower(Phi)
      dstar <- rbind(dstar, ref_draw_dp(Phis, solve(Phis, h)))
      num <- c(num, 1L); nclust <- nclust + 1L
    } else {
      num[lab + 1] <- num[lab + 1] + 1L
    }
  }
  list(labels = labels, num = num, dstar = dstar, conc = conc, nclust = nclust)
}

# The starting state of the subject labels: every subject alone, the labels a
# random permutation, then standard normal locations (one a row).
dp_singletons <- function(nsubj, nran) {
  labels <- arma_shuffle0(nsubj)
  list(labels = labels, num = rep(1L, nsubj), dstar = matrix(arma_randn(nsubj * nran), nsubj, nran), conc = 1,
       nclust = nsubj)
}

# The Dirichlet-process step of the subject effects: the label sweep, the
# concentration (gamma prior, shape concshape, rate concrate), then every
# cluster location given the labels, in cluster order.
dp_subject_update <- function(s, ytilde, design, prec, taue, concshape, concrate) {
  s <- dp_subject_sweep(s, ytilde, design, prec, taue)
  s$conc <- dp_conc_draw(s$conc, s$nclust, length(ytilde), concshape, concrate)
  for (m in seq_len(s$nclust)) {
    mem <- which(s$labels == m - 1)
    S <- Reduce(`+`, lapply(mem, function(i) crossprod(design[[i]])))
    h <- Reduce(`+`, lapply(mem, function(i) drop(crossprod(design[[i]], ytilde[[i]]))))
    Phi <- symm_lower(taue * S + prec)
    s$dstar[m, ] <- ref_draw_dp(Phi, taue * solve(Phi, h))
  }
  s
}

# Each subject's rows of a design matrix.
subject_rows <- function(Z, rows) lapply(rows, function(ri) Z[ri, , drop = FALSE])

# The fixed effects (flat prior) given the fit zb of the subject effects, then
# the intercept given both; returned with the residuals.
ref_fixed_dp <- function(y, X, zb, alpha, taue) {
  Phi <- taue * crossprod(X)
  beta <- ref_draw_dp(Phi, solve(Phi, taue * drop(crossprod(X, y - (zb + alpha)))))
  resid <- y - (drop(X %*% beta) + zb)
  v <- 1 / (length(y) * taue)
  alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
  list(beta = beta, alpha = alpha, resid = resid - alpha)
}

# The DPre sampler written out in plain R, drawing the same random numbers in
# the same order; returns the chains it keeps.
ref_dpre <- function(y, X, Z, subject, niter, nburn, nthin, a, c) {
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nsubj <- max(subject)
  rows <- split(seq_len(nobs), subject); Zs <- subject_rows(Z, rows)
  taub <- rep(1, nran)
  dps <- dp_singletons(nsubj, nran)
  B <- matrix(0, nsubj, nran); zb <- numeric(nobs)
  beta <- arma_randn(nfix)
  alpha <- rnorm(1)
  taue <- 1
  keep <- list()
  E <- 0
  for (k in seq_len(niter) - 1) {
    ytilde <- lapply(rows, function(ri) y[ri] - (drop(X[ri, , drop = FALSE] %*% beta) + alpha))
    dps <- dp_subject_update(dps, ytilde, Zs, diag(taub, nran), taue, a, c)
    labels <- dps$labels; num <- dps$num; nclust <- dps$nclust; conc <- dps$conc; bstar <- dps$dstar
    B <- bstar[labels + 1, , drop = FALSE]
    zb <- rowSums(Z * B[subject, , drop = FALSE])
    fx <- ref_fixed_dp(y, X, zb, alpha, taue); beta <- fx$beta; alpha <- fx$alpha; resid <- fx$resid
    for (j in seq_len(nran)) taub[j] <- rgamma(1, 0.5 * nclust + 1, scale = 1 / (0.5 * sum(bstar[, j]^2) + 1))
    taue <- rgamma(1, 0.5 * nobs + 1, scale = 1 / (0.5 * sum(resid^2) + 1))
    if (k >= nburn && nthin * (E + 1) == k - nburn + 1) {
      E <- E + 1
      keep[[E]] <- list(Beta = beta, Alpha = alpha, C = conc, B = as.vector(B), Taue = taue, Taub = taub,
                        Residuals = resid, M = nclust, labels = labels, Num = num)
    }
  }
  field <- function(nm) do.call(rbind, lapply(keep, `[[`, nm))
  list(Beta = field("Beta"), Alpha = field("Alpha"), C = field("C"), B = field("B"), Taue = field("Taue"),
       Taub = field("Taub"), Residuals = field("Residuals"), M = field("M"), labels = field("labels"),
       Num = lapply(keep, `[[`, "Num"))
}
