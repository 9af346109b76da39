# Simulators, independent summaries and a plain-R replica of the DPre sampler.

# Random intercepts drawn from a few well-separated groups (plus a random slope
# when nran = 2), one covariate column per entry of beta.
sim_dp <- function(nsubj = 30, nper = 6, centers = c(-4, 0, 4), beta = c(1.5, -1), alpha = 0.5,
                   taue = 4, nran = 1, seed = 1) {
  set.seed(seed)
  group <- rep_len(seq_along(centers), nsubj)
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  X <- matrix(rnorm(n * length(beta)), n, length(beta))
  Z <- cbind(1, rnorm(n))[, seq_len(nran), drop = FALSE]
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

# The DPre sampler written out in plain R, drawing the same random numbers in
# the same order; returns the chains it keeps.
ref_dpre <- function(y, X, Z, subject, niter, nburn, nthin, a, c) {
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nsubj <- max(subject)
  rows <- split(seq_len(nobs), subject)
  sde <- function(t) sqrt(1 / t)
  taub <- rep(1, nran)
  labels <- arma_shuffle0(nsubj)
  num <- rep(1L, nsubj); nclust <- nsubj
  bstar <- matrix(arma_randn(nsubj * nran), nsubj, nran)
  B <- matrix(0, nsubj, nran); zb <- numeric(nobs); conc <- 1
  beta <- arma_randn(nfix)
  alpha <- rnorm(1)
  taue <- 1
  keep <- list()
  E <- 0
  for (k in seq_len(niter) - 1) {
    ytilde <- vector("list", nsubj)
    for (i in seq_len(nsubj)) {
      ii <- rows[[i]]; Zi <- Z[ii, , drop = FALSE]
      o <- drop(X[ii, , drop = FALSE] %*% beta) + alpha
      ytilde[[i]] <- y[ii] - o
      l <- labels[i]
      if (num[l + 1] != 1) {
        num[l + 1] <- num[l + 1] - 1L
      } else {
        num <- num[-(l + 1)]; bstar <- bstar[-(l + 1), , drop = FALSE]; nclust <- nclust - 1
        labels[labels > l] <- labels[labels > l] - 1L
      }
      P0 <- diag(taub, nran)
      Phi <- taue * crossprod(Zi) + P0
      bhat <- solve(Phi, taue * drop(crossprod(Zi, ytilde[[i]])))
      L0 <- sum(dnorm(ytilde[[i]], 0, sde(taue), log = TRUE)) + sum(dnorm(0, 0, sde(taub), log = TRUE))
      lp0 <- -0.5 * nran * log(2 * pi) + 0.5 * as.numeric(determinant(Phi)$modulus) -
        0.5 * sum(bhat * (Phi %*% bhat))
      den <- nsubj - 1 + conc
      ll <- vapply(seq_len(nclust), function(m)
        sum(dnorm(y[ii] - (o + drop(Zi %*% bstar[m, ])), 0, sde(taue), log = TRUE)), 0)
      lw <- c(log(num / den) + ll, log(conc / den) + L0 - lp0)
      w <- exp(lw - max(lw[is.finite(lw)]))
      w <- w / sum(w)
      u <- runif(1)
      ord <- order(-w)
      t <- which(cumsum(w[ord]) > u)[1]
      if (is.na(t)) t <- length(w)
      lab <- ord[t] - 1L
      labels[i] <- lab
      if (lab == nclust) {
        loc <- ref_draw_dp(Phi, solve(Phi, taue * drop(crossprod(Zi, y[ii] - o))))
        bstar <- rbind(bstar, loc); num <- c(num, 1L); nclust <- nclust + 1
      } else {
        num[lab + 1] <- num[lab + 1] + 1L
      }
    }
    eta <- rbeta(1, conc + 1, nsubj)
    pr <- ((nclust + a) - 1) / (nsubj * (c - log(eta)) + a + nclust - 1)
    z <- rbinom(1, 1, pr)
    conc <- rgamma(1, if (z == 1) a + nclust else a + nclust - 1, scale = 1 / (c - log(eta)))
    P0 <- diag(taub, nran)
    for (m in seq_len(nclust)) {
      mem <- which(labels == m - 1)
      S <- Reduce(`+`, lapply(mem, function(s) crossprod(Z[rows[[s]], , drop = FALSE])))
      h <- Reduce(`+`, lapply(mem, function(s) drop(crossprod(Z[rows[[s]], , drop = FALSE], ytilde[[s]]))))
      Phi <- taue * S + P0
      bstar[m, ] <- ref_draw_dp(Phi, taue * solve(Phi, h))
    }
    B <- bstar[labels + 1, , drop = FALSE]
    zb <- rowSums(Z * B[subject, , drop = FALSE])
    Phi <- taue * crossprod(X)
    beta <- ref_draw_dp(Phi, solve(Phi, taue * drop(crossprod(X, y - (zb + alpha)))))
    resid <- y - (drop(X %*% beta) + zb)
    v <- 1 / (nobs * taue)
    alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
    resid <- resid - alpha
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
