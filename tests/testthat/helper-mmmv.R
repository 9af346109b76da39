# Simulated data and a plain-R replay for the two samplers with vector-valued
# unit effects (mmCmiar, mmCmvplusDP).

# nsubj subjects of nper observations; every observation belongs to nmemb
# units of a ring (weights summing to 1) and weighs the nueff effects of a unit
# by Zmm = (1, x, ...). prior "car" gives smooth, centred unit effects around
# the ring, "ind" independent ones. centres, if given, puts the subjects'
# (single) random intercept in clusters at those values; otherwise the
# subject effects are normal with precision taub.
sim_mmmv <- function(nsubj = 20, nper = 5, nunits = 8, nueff = 2, nmemb = 3, nran = 1, prior = c("car", "ind"),
                     nislands = 1L, centres = NULL, beta = c(1, -0.5), alpha = 0.5, taue = 4, taub = 2, seed = 1) {
  prior <- match.arg(prior)
  set.seed(seed)
  list2env(sim_design(nsubj, nper, length(beta), nran), environment())  # n, subject, X, Z
  Zmm <- cbind(1, matrix(rnorm(n * 2), n, 2))[, seq_len(nueff), drop = FALSE]
  adj <- mm_adjacency(nunits, "ring", nislands)
  size <- nunits / nislands
  ang <- 2 * pi * ((seq_len(nunits) - 1) %% size) / size
  U <- switch(prior,
    car = cbind(1.5 * sin(ang), cos(ang), 0.5 * sin(2 * ang))[, seq_len(nueff), drop = FALSE],
    ind = matrix(rnorm(nunits * nueff), nunits, nueff))
  if (prior == "car") U <- sweep(U, 2, colMeans(U))
  w <- sim_weights(n, nunits, subject, nper, min(nmemb, nunits))
  W <- w$W
  Wsubj <- w$Wsubj
  if (is.null(centres)) {
    b <- matrix(rnorm(nsubj * nran, 0, 1 / sqrt(taub)), nsubj, nran)
    cluster <- NULL
  } else {
    cluster <- rep_len(seq_along(centres), nsubj)
    b <- matrix(centres[cluster], nsubj, nran)
  }
  m <- rowSums(Zmm * (W %*% U))
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + m + rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, Zmm = Zmm, W = W, Wsubj = Wsubj, Omega = adj$Omega, omegaplus = adj$omegaplus,
       islands = as.integer(adj$islands), subject = subject, U = U, b = b, cluster = cluster)
}

# Arguments of mmCmiar or mmCmvplusDP, named in their positional order.
mmmv_args <- function(d, entry, niter = 20L, nburn = 5L, nthin = 1L, uscale = 1, ucorr = 0L, carflag = 1L,
                      concshape = 1, concrate = 1) {
  a <- list(y = d$y, X = d$X, Z = d$Z, Zmm = d$Zmm, W = d$W, Wsubj = d$Wsubj, Omega = d$Omega,
            omegaplus = d$omegaplus, islands = d$islands, subject = d$subject, niter = niter, nburn = nburn,
            nthin = nthin, uscale = uscale, ucorr = ucorr)
  if (entry == "mmCmvplusDP") a <- c(a, list(concshape = concshape, concrate = concrate))
  c(a, list(carflag = carflag))
}

mmmv_call <- function(entry, a) do.call(.Call, c(list(entry), unname(a), PACKAGE = "parvolinth"))

# The multiple-membership term of every observation at U.
mmmv_term <- function(W, Zmm, U) rowSums(Zmm * (W %*% U))

# Plain-R replay of a run of mmCmiar (dp FALSE) or mmCmvplusDP (dp TRUE), with
# the full conditionals written out directly over dense matrices and every
# draw taken in the samplers' order. Returns the kept chains and the fit
# statistics.
replay_mmmv <- function(d, niter, nburn, nthin, carflag, dp = FALSE, uscale = 1, ucorr = 0L, concshape = 1,
                        concrate = 1) {
  y <- d$y; X <- d$X; Z <- d$Z; Zmm <- d$Zmm; W <- d$W; Wsubj <- d$Wsubj; subject <- d$subject
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nueff <- ncol(Zmm); nsubj <- max(subject)
  nunits <- ncol(W)
  rows <- split(seq_len(nobs), subject); Zs <- subject_rows(Z, rows)
  car <- carflag != 0
  Q <- if (car) diag(d$omegaplus) - d$Omega else diag(nunits)
  nislands <- if (car) d$islands[nunits] - d$islands[1] + 1 else 0
  ll <- function(r, tau) sum(dnorm(r, 0, sqrt(1 / tau), log = TRUE))
  gam <- function(count, ss) rgamma(1, count * 0.5 + 1, scale = 1 / (ss * 0.5 + 1))
  V0 <- diag(1 / uscale, nueff)
  for (i in seq_len(nueff - 1)) for (j in (i + 1):nueff)
    V0[i, j] <- V0[j, i] <- (ucorr * sqrt(V0[i, i])) * sqrt(V0[j, j])
  drawU <- function(Tauu) {
    R <- chol(Tauu)
    U <- matrix(0, nunits, nueff)
    for (s in seq_len(nunits)) U[s, ] <- backsolve(R, arma_randn(nueff))
    U
  }
  taub <- rep(1, nran); taue <- 1
  if (!dp) {
    beta <- arma_randn(nfix)
    B <- matrix(arma_randn(nsubj * nran), nsubj, nran)
    Tauu <- solve(V0); V0inv <- Tauu
    U <- drawU(Tauu)
    alpha <- rnorm(1)
    nu0 <- nueff
  } else {
    dps <- dp_singletons(nsubj, nran)
    B <- matrix(0, nsubj, nran)
    Tauu <- solve(V0); V0inv <- Tauu
    nu0 <- nueff + 1
    U <- drawU(Tauu)
    beta <- arma_randn(nfix)
    alpha <- rnorm(1)
  }
  zb <- numeric(nobs)
  out <- list()
  keep <- function(nm, v) out[[nm]] <<- rbind(out[[nm]], v)
  dens <- NULL
  E <- 0
  for (k in seq_len(niter) - 1L) {
    if (!dp) {
      for (i in seq_len(nsubj)) {
        ri <- rows[[i]]; Zi <- Z[ri, , drop = FALSE]
        ci <- drop(X[ri, , drop = FALSE] %*% beta) + alpha + mmmv_term(W[ri, , drop = FALSE], Zmm[ri, , drop = FALSE], U)
        b <- canon_draw(taue * crossprod(Zi) + diag(taub, nran), taue * drop(crossprod(Zi, y[ri] - ci)))
        B[i, ] <- b
        zb[ri] <- drop(Zi %*% b)
      }
    } else {
      ytilde <- lapply(rows, function(ri)
        y[ri] - (drop(X[ri, , drop = FALSE] %*% beta) + alpha +
                   mmmv_term(W[ri, , drop = FALSE], Zmm[ri, , drop = FALSE], U)))
      dps <- dp_subject_update(dps, ytilde, Zs, diag(taub, nran), taue, concshape, concrate)
      labels <- dps$labels; num <- dps$num; nclust <- dps$nclust; conc <- dps$conc; bstar <- dps$dstar
      B <- bstar[labels + 1, , drop = FALSE]
      zb <- rowSums(Z * B[subject, , drop = FALSE])
    }
    beta <- canon_draw(taue * crossprod(X), taue * drop(crossprod(X, y - (zb + alpha + mmmv_term(W, Zmm, U)))))
    fit <- drop(X %*% beta) + alpha + zb + mmmv_term(W, Zmm, U)
    for (s in seq_len(nunits)) {
      fit <- fit - W[, s] * drop(Zmm %*% U[s, ])
      r <- y - fit
      H <- Zmm * W[, s]
      m <- taue * drop(crossprod(H, r))
      P <- taue * crossprod(H)
      if (car) {
        nb <- colSums(d$Omega[s, -s] * U[-s, , drop = FALSE])
        m <- m + drop(Tauu %*% nb)
        P <- P + d$omegaplus[s] * Tauu
      } else {
        P <- P + Tauu
      }
      U[s, ] <- canon_draw(P, m)
      fit <- fit + W[, s] * drop(Zmm %*% U[s, ])
    }
    if (car) U <- sweep(U, 2, colMeans(U))
    MM <- Wsubj %*% U
    resid <- y - (drop(X %*% beta) + zb + mmmv_term(W, Zmm, U))
    v <- 1 / (nobs * taue)
    alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
    resid <- resid - alpha
    S <- t(U) %*% Q %*% U
    Tauu <- ref_wish(solve(S + solve(V0inv)), nunits - nislands + nu0)
    Bt <- if (dp) bstar else B
    for (j in seq_len(nran)) taub[j] <- gam(nrow(Bt), sum(Bt[, j]^2))
    taue <- gam(nobs, sum(resid^2))
    if (k >= nburn && nthin * (E + 1) == k - nburn + 1) {
      E <- E + 1
      keep("Deviance", -2 * ll(resid, taue))
      dens <- rbind(dens, dnorm(resid, 0, sqrt(1 / taue)))
      keep("Beta", beta); keep("Alpha", alpha); keep("B", as.vector(B)); keep("U", as.vector(U))
      keep("MM", as.vector(MM)); keep("Tauu", diag(Tauu))
      Sig <- solve(Tauu)
      rho <- numeric(0)
      for (i in seq_len(nueff - 1)) for (j in (i + 1):nueff)
        rho <- c(rho, Sig[i, j] / (sqrt(Sig[j, j]) * sqrt(Sig[i, i])))
      keep("Rhotauu", rho); keep("Taue", taue); keep("Taub", taub); keep("Residuals", resid)
      if (dp) {
        keep("C", conc); keep("M", nclust); keep("labels", labels)
        out$Num <- c(out$Num, list(num))
      }
    }
  }
  Dbar <- mean(out$Deviance)
  if (!dp) {
    ubar <- colMeans(out$U)
    Ubar <- matrix(ubar, nunits, nueff)
    bbar <- matrix(colMeans(out$B), nsubj, nran)
    e <- y - mean(out$Alpha) - drop(X %*% colMeans(out$Beta)) - rowSums(Z * bbar[subject, , drop = FALSE]) -
      mmmv_term(W, Zmm, Ubar)
    Dhat <- -2 * ll(e, mean(out$Taue))
  } else {
    Dhat <- -2 * sum(log(colMeans(dens)))
  }
  out$devres <- c(2 * Dbar - Dhat, Dbar, Dhat, Dbar - Dhat)
  out$logcpo <- -log(colMeans(1 / dens))
  out$lpml <- sum(out$logcpo)
  out
}
