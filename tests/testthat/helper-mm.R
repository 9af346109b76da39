# Simulated data with one multiple-membership term, shared by the samplers
# with such a term, and a plain-R rerun of the CAR samplers' first iterations.

# Adjacency of nunits units cut into nislands equal islands, each a ring or a
# grid (rows of floor(sqrt(size)) units, filled row by row).
mm_adjacency <- function(nunits, type = c("ring", "grid"), nislands = 1L) {
  type <- match.arg(type)
  size <- nunits %/% nislands
  stopifnot(size * nislands == nunits)
  one <- matrix(0, size, size)
  if (type == "ring") {
    for (i in seq_len(size)) {
      j <- i %% size + 1L
      if (j != i) one[i, j] <- one[j, i] <- 1
    }
  } else {
    nc <- floor(sqrt(size))
    for (i in seq_len(size)) {
      r <- (i - 1L) %/% nc
      c <- (i - 1L) %% nc
      if (c + 1L < nc && i + 1L <= size) one[i, i + 1L] <- one[i + 1L, i] <- 1
      if (i + nc <= size) one[i, i + nc] <- one[i + nc, i] <- 1
    }
  }
  A <- kronecker(diag(nislands), one)
  list(Omega = A, omegaplus = rowSums(A), islands = rep(seq_len(nislands), each = size))
}

# Draw from the intrinsic CAR prior with precision tau (diag(omegaplus) - Omega):
# zero sum on every island.
rcar <- function(Omega, omegaplus, tau) {
  e <- eigen(diag(omegaplus) - Omega, symmetric = TRUE)
  keep <- e$values > 1e-8
  drop(e$vectors[, keep, drop = FALSE] %*% (rnorm(sum(keep)) / sqrt(tau * e$values[keep])))
}

# Weights of every observation spread over nmemb units (drawn from nmemb when
# it holds several counts) summing to 1, and the reporting weights (the average
# membership of every subject).
sim_weights <- function(n, nunits, subject, nper, nmemb = 2:3) {
  W <- matrix(0, n, nunits)
  for (i in seq_len(n)) {
    k <- if (length(nmemb) > 1) sample(nmemb, 1) else nmemb
    W[i, sample.int(nunits, k)] <- prop.table(runif(k, 0.5, 1))
  }
  Wsubj <- rowsum(W, subject) / nper
  dimnames(Wsubj) <- NULL
  list(W = W, Wsubj = Wsubj)
}

# nobs = nsubj * nper observations; each observation belongs to a number of
# units drawn from nmemb, with equal weights summing to 1. Wsubj holds every
# subject's mean membership. uprior "car" draws u from the CAR prior over the
# adjacency, "iid" from N(0, 1/tauu).
sim_mm <- function(nunits = 40L, adjacency = "ring", nislands = 1L, nsubj = 100L, nper = 6L, nmemb = 2:3,
                   beta = c(1, -0.5), alpha = 0.5, taue = 4, taub = 2, tauu = 4, uprior = c("car", "iid"),
                   seed = 1) {
  uprior <- match.arg(uprior)
  set.seed(seed)
  adj <- mm_adjacency(nunits, adjacency, nislands)
  u <- if (uprior == "car") rcar(adj$Omega, adj$omegaplus, tauu) else rnorm(nunits, 0, 1 / sqrt(tauu))
  n <- nsubj * nper
  subject <- rep(seq_len(nsubj), each = nper)
  W <- matrix(0, n, nunits)
  for (i in seq_len(n)) {
    k <- nmemb[sample.int(length(nmemb), 1L)]
    W[i, sample.int(nunits, k)] <- 1 / k
  }
  X <- matrix(rnorm(n * length(beta)), n, length(beta))
  Z <- cbind(1, rnorm(n))[, seq_along(taub), drop = FALSE]
  b <- matrix(sapply(taub, function(t) rnorm(nsubj, 0, 1 / sqrt(t))), nsubj, length(taub))
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + drop(W %*% u) +
    rnorm(n, 0, 1 / sqrt(taue))
  Wsubj <- rowsum(W, subject, reorder = FALSE) / nper
  dimnames(Wsubj) <- NULL
  list(y = y, X = X, Z = Z, W = W, Wsubj = Wsubj, Omega = adj$Omega, omegaplus = adj$omegaplus,
       islands = adj$islands, subject = subject,
       truth = list(alpha = alpha, beta = beta, taue = taue, taub = taub, tauu = tauu, u = u, b = b))
}

run_mmc <- function(entry, d, niter = 200L, nburn = 50L, ustrength = 1, y = d$y, X = d$X, Z = d$Z, W = d$W,
                    Wsubj = d$Wsubj, Omega = d$Omega, omegaplus = d$omegaplus, islands = d$islands,
                    subject = d$subject) {
  .Call(entry, y, X, Z, W, Wsubj, Omega, omegaplus, islands, subject, niter, nburn, ustrength,
        PACKAGE = "parvolinth")
}

# Subject-effect fit Z_i b_i of one effect-major row of the "B" chain.
mm_zb <- function(Z, subject, brow) {
  nsubj <- max(subject)
  Bm <- matrix(brow, nsubj, ncol(Z))
  rowSums(Z * Bm[subject, , drop = FALSE])
}

# The library's standard normals: arma_randn in helper-replay.R.

# Normal draw of the regression y = c + X b + e, e ~ N(0, I/tau), b ~ N(0, P0^-1)
# (P0 = NULL: flat prior). "chol": mean from the precision, then R^-1 z with
# R'R the precision. "qr": R^-1 (Q'ystar + z) for the QR factors of the
# stacked design, for one column only, where Householder's sign convention
# fixes R = -sign(a_1) |a|.
ref_draw <- function(X, y, c, P0, tau, method) {
  p <- ncol(X)
  if (method == "chol") {
    h <- tau * crossprod(X, y - c)
    Phi <- tau * crossprod(X) + if (is.null(P0)) 0 else P0
    m <- solve(Phi, h)
    z <- arma_randn(p)
    drop(backsolve(chol(Phi), z) + m)
  } else {
    stopifnot(p == 1)
    z <- arma_randn(p)
    a <- c(sqrt(tau) * X[, 1], if (!is.null(P0)) sqrt(P0[1, 1]))
    ystar <- c(sqrt(tau) * (y - c), if (!is.null(P0)) 0)
    r <- -sign(a[1]) * sqrt(sum(a^2))
    (sum(a / r * ystar) + z) / r
  }
}

# The first niter iterations of mmC (method "qr", one fixed and one random
# effect) or mmCchol (method "chol"), every iteration stored.
ref_mmc <- function(d, niter, ustrength, method) {
  y <- d$y; X <- d$X; Z <- d$Z; W <- d$W; Omega <- d$Omega; omegaplus <- d$omegaplus
  subject <- d$subject
  n <- length(y); nfix <- ncol(X); nran <- ncol(Z); nunits <- ncol(Omega); nsubj <- max(subject)
  nislands <- max(d$islands)
  Q <- diag(omegaplus, nunits) - Omega
  diag(Q) <- omegaplus
  wsumsq <- colSums(W^2)
  taub <- rep(1, nran)
  beta <- arma_randn(nfix)
  B <- matrix(arma_randn(nsubj * nran), nsubj, nran)
  u <- arma_randn(nunits)
  alpha <- rnorm(1)
  taue <- 1; tauu <- 1; zb <- numeric(n)
  out <- list()
  for (k in seq_len(niter)) {
    P0 <- diag(taub, nran)
    for (i in seq_len(nsubj)) {
      r <- which(subject == i)
      ci <- drop(X[r, , drop = FALSE] %*% beta) + alpha + drop(W[r, , drop = FALSE] %*% u)
      B[i, ] <- ref_draw(Z[r, , drop = FALSE], y[r], ci, P0, taue, method)
      zb[r] <- drop(Z[r, , drop = FALSE] %*% B[i, ])
    }
    beta <- ref_draw(X, y, zb + alpha + drop(W %*% u), NULL, taue, method)
    f <- drop(X %*% beta) + alpha + zb + drop(W %*% u)
    g <- drop(Omega %*% u)
    for (j in seq_len(nunits)) {
      f <- f - W[, j] * u[j]
      g <- g - Omega[, j] * u[j]
      dj <- sum(W[, j] * (y - f))
      v <- 1 / (wsumsq[j] * taue + omegaplus[j] * tauu)
      u[j] <- rnorm(1, (taue * dj + tauu * g[j]) * v, sqrt(v))
      f <- f + W[, j] * u[j]
      g <- g + Omega[, j] * u[j]
    }
    u <- u - mean(u)
    resid <- y - (drop(X %*% beta) + drop(W %*% u) + zb)
    v <- 1 / (n * taue)
    alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
    resid <- resid - alpha
    tauu <- rgamma(1, (nunits - nislands) * 0.5 + ustrength, scale = 1 / (sum(u * (Q %*% u)) * 0.5 + ustrength))
    for (j in seq_len(nran)) taub[j] <- rgamma(1, nsubj * 0.5 + 1, scale = 1 / (sum(B[, j]^2) * 0.5 + 1))
    taue <- rgamma(1, n * 0.5 + 1, scale = 1 / (sum(resid^2) * 0.5 + 1))
    out[[k]] <- list(beta = beta, alpha = alpha, B = as.vector(B), u = u, mm = drop(d$Wsubj %*% u),
                     tauu = tauu, taue = taue, taub = taub, resid = resid)
  }
  out
}
