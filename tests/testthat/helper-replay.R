# Plain-R replay of the library's random draws, for exactness checks.
# Armadillo's randn under RcppArmadillo: Marsaglia's polar method on R's
# uniforms, two normals per accepted pair; an odd last element uses the
# single-value form.
arma_randn <- function(n) {
  RM <- 2147483647
  out <- numeric(n)
  i <- 1L
  while (i + 1L <= n) {
    repeat {
      t1 <- 2 * (RM * runif(1)) * (1 / RM) - 1
      t2 <- 2 * (RM * runif(1)) * (1 / RM) - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    k <- sqrt((-2 * log(w)) / w)
    out[i] <- t1 * k
    out[i + 1L] <- t2 * k
    i <- i + 2L
  }
  if (i <= n) {
    repeat {
      t1 <- 2 * runif(1) - 1
      t2 <- 2 * runif(1) - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    out[i] <- t1 * sqrt((-2 * log(w)) / w)
  }
  out
}

# Draw from N(Phi^-1 h, Phi^-1) the way the library does: the mean first, then
# the normals, then the Cholesky factor.
canon_draw <- function(Phi, h) {
  m <- solve(Phi, h)
  z <- arma_randn(ncol(Phi))
  R <- chol(Phi)
  drop(backsolve(R, z)) + drop(m)
}

# Wishart draw with scale S by the Bartlett decomposition, rows in order: one
# chi-square for the diagonal, then the normals below it.
ref_wish <- function(S, df) {
  p <- nrow(S)
  R <- chol(S)
  A <- matrix(0, p, p)
  for (i in seq_len(p)) {
    A[i, i] <- sqrt(rchisq(1, df - (i - 1)))
    if (i > 1) for (j in seq_len(i - 1)) A[i, j] <- rnorm(1)
  }
  t(R) %*% A %*% t(A) %*% R
}

# One lgm run of niter iterations, every iteration kept.
replay_lgm <- function(y, X, Z, subject, niter) {
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nsubj <- max(subject)
  beta <- arma_randn(nfix)
  B <- matrix(arma_randn(nsubj * nran), nsubj, nran)
  alpha <- rnorm(1)
  taub <- rep(1, nran); taue <- 1
  zb <- numeric(nobs)
  out <- list(Beta = NULL, Alpha = NULL, B = NULL, Taue = NULL, Taub = NULL)
  for (k in seq_len(niter)) {
    for (i in seq_len(nsubj)) {
      rows <- which(subject == i)
      Zi <- Z[rows, , drop = FALSE]
      ci <- drop(X[rows, , drop = FALSE] %*% beta) + alpha
      Phi <- taue * crossprod(Zi) + diag(taub, nran)
      b <- canon_draw(Phi, taue * drop(crossprod(Zi, y[rows] - ci)))
      B[i, ] <- b
      zb[rows] <- drop(Zi %*% b)
    }
    beta <- canon_draw(taue * crossprod(X), taue * drop(crossprod(X, y - zb - alpha)))
    resid <- y - (drop(X %*% beta) + zb)
    v <- 1 / (nobs * taue)
    alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
    resid <- resid - alpha
    for (j in seq_len(nran)) taub[j] <- rgamma(1, 0.5 * nsubj + 1, scale = 1 / (0.5 * sum(B[, j]^2) + 1))
    taue <- rgamma(1, 0.5 * nobs + 1, scale = 1 / (0.5 * sum(resid^2) + 1))
    out$Beta <- rbind(out$Beta, beta); out$Alpha <- c(out$Alpha, alpha)
    out$B <- rbind(out$B, as.vector(B)); out$Taue <- c(out$Taue, taue); out$Taub <- rbind(out$Taub, taub)
  }
  out
}

# Adjusted Rand index of two partitions.
adj_rand <- function(a, b) {
  tab <- table(a, b)
  c2 <- function(x) sum(x * (x - 1) / 2)
  s <- c2(tab); sa <- c2(rowSums(tab)); sb <- c2(colSums(tab)); n2 <- c2(length(a))
  e <- sa * sb / n2
  (s - e) / ((sa + sb) / 2 - e)
}
