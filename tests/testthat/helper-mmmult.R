# Simulated data for the multi-term sampler mmmult and a plain-R replay of it.

# Subjects fall in groups sharing one effect (centres); every term spreads each
# observation over 2 or 3 of its units with weights summing to 1. types holds
# the prior code of every term (1 CAR over rings cut into nislands islands,
# 2 independent, 3 grouped, 4 Dirichlet process with unit values from
# ucentres); nunits the number of units of every term.
sim_mmmult <- function(types = c(1, 2, 4), nunits = c(12, 10, 12), nsubj = 20, nper = 5, centres = c(-2, 0, 2),
                       nislands = 1L, ngroups = 2L, ucentres = c(-1.5, 0, 1.5), beta = c(1, -0.5), alpha = 0.5,
                       taue = 4, nran = 1, seed = 1) {
  set.seed(seed)
  list2env(sim_design(nsubj, nper, length(beta), nran), environment())  # n, subject, X, Z
  cluster <- rep_len(seq_along(centres), nsubj)
  b <- matrix(0, nsubj, nran)
  b[, 1] <- centres[cluster]
  wmats <- Mmats <- Omega <- omegaplus <- us <- ulab <- list()
  islandcounts <- integer(0)
  fit <- numeric(n)
  for (k in seq_along(types)) {
    nu <- nunits[k]
    W <- sim_weights(n, nu, subject, nper)$W
    u <- switch(as.character(types[k]),
      `1` = { s <- 1.5 * sin(2 * pi * seq_len(nu) / nu); s - mean(s) },
      `2` = rnorm(nu),
      `3` = { g <- rep_len(seq_len(ngroups), nu); M <- outer(g, seq_len(ngroups), "==") * 1
              Mmats[[length(Mmats) + 1]] <- M; drop(M %*% seq(-1, 1, length.out = ngroups)) + rnorm(nu, 0, 0.3) },
      `4` = { l <- rep_len(seq_along(ucentres), nu); ulab[[length(ulab) + 1]] <- l; ucentres[l] })
    if (types[k] == 1) {
      adj <- mm_adjacency(nu, "ring", nislands)
      Omega[[length(Omega) + 1]] <- adj$Omega
      omegaplus[[length(omegaplus) + 1]] <- adj$omegaplus
      islandcounts <- c(islandcounts, as.integer(nislands))
    }
    wmats[[k]] <- W
    us[[k]] <- u
    fit <- fit + drop(W %*% u)
  }
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + fit + rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, wmats = wmats, Mmats = Mmats, Omega = Omega, omegaplus = omegaplus,
       islandcounts = islandcounts, subject = subject, typet = as.integer(types), cluster = cluster, u = us,
       ulabels = ulab, b = b, beta = beta, alpha = alpha, taue = taue)
}

# Arguments of mmmult by name, in its positional order.
mmmult_args <- function(d, niter = 20L, nburn = 5L, nthin = 1L, concshape = 1, concrate = 1, ustrength = 1) {
  list(y = d$y, X = d$X, Z = d$Z, wmats = d$wmats, Mmats = d$Mmats, Omega = d$Omega, omegaplus = d$omegaplus,
       islandcounts = d$islandcounts, subject = d$subject, typet = d$typet, niter = as.integer(niter),
       nburn = as.integer(nburn), nthin = as.integer(nthin), concshape = concshape, concrate = concrate,
       ustrength = ustrength)
}

# a with the named arguments of x replaced whole (lists included).
replace_args <- function(a, x) {
  for (nm in names(x)) a[nm] <- list(x[[nm]])
  a
}

mmmult_call <- function(a) do.call(.Call, c(list("mmmult"), unname(a), PACKAGE = "parvolinth"))

# Plain-R replay of mmmult, the full conditionals written out directly and the
# draws taken in the sampler's order. Every CAR term's precision uses its own
# island count; the units of a Dirichlet-process term are scored against the
# current values of the others; the cluster weights are normalised on the log
# scale. Labels are 0-based, as the sampler stores them. stale = TRUE scores
# every unit against the values the term had when its sweep began instead.
replay_mmmult <- function(a, stale = FALSE) {
  y <- a$y; X <- a$X; Z <- a$Z; W <- a$wmats; typet <- a$typet; subject <- a$subject
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nsubj <- max(subject); nterms <- length(typet)
  us <- a$ustrength
  rows <- split(seq_len(nobs), subject); Zs <- subject_rows(Z, rows)
  ll <- function(r, tau) sum(dnorm(r, 0, sqrt(1 / tau), log = TRUE))
  gam <- function(count, ss, a, b) rgamma(1, count * 0.5 + a, scale = 1 / (ss * 0.5 + b))
  nu <- vapply(W, ncol, 1)
  u <- lapply(seq_len(nterms), function(k) sqrt(10) * arma_randn(nu[k]))
  tauu <- rep(1, nterms)
  dp <- which(typet == 4); car <- which(typet == 1); grp <- which(typet == 3)
  ust <- ulab <- unum <- list(); uconc <- rep(1, length(dp))
  for (d in seq_along(dp)) {
    n <- nu[dp[d]]
    ulab[[d]] <- arma_shuffle0(n)
    ust[[d]] <- sqrt(10) * arma_randn(n)
    unum[[d]] <- rep(1L, n)
  }
  eta <- lapply(seq_along(grp), function(g) arma_randn(ncol(a$Mmats[[g]])))
  taueta <- rep(1, length(grp))
  taue <- 1; taub <- rep(1, nran)
  dps <- dp_singletons(nsubj, nran)
  B <- matrix(0, nsubj, nran); zb <- numeric(nobs)
  beta <- sqrt(0.1) * arma_randn(nfix)
  alpha <- rnorm(1, 0, sqrt(10))
  termfit <- function(skip = 0) {
    f <- numeric(nobs)
    for (k in seq_len(nterms)) if (k != skip) f <- f + drop(W[[k]] %*% u[[k]])
    f
  }
  out <- list(U = vector("list", nterms), Su = vector("list", length(dp)))
  keep <- function(nm, v) out[[nm]] <<- rbind(out[[nm]], v)
  E <- 0L
  for (it in seq_len(a$niter) - 1L) {
    ytilde <- lapply(rows, function(ri) {
      ci <- drop(X[ri, , drop = FALSE] %*% beta) + alpha
      for (k in seq_len(nterms)) ci <- ci + drop(W[[k]][ri, , drop = FALSE] %*% u[[k]])
      y[ri] - ci
    })
    dps <- dp_subject_update(dps, ytilde, Zs, diag(taub, nran), taue, a$concshape, a$concrate)
    labels <- dps$labels; num <- dps$num; nclust <- dps$nclust; conc <- dps$conc; bstar <- dps$dstar
    B <- bstar[labels + 1, , drop = FALSE]
    zb <- rowSums(Z * B[subject, , drop = FALSE])
    beta <- canon_draw(taue * crossprod(X), taue * drop(crossprod(X, y - (zb + alpha + termfit()))))
    cc <- gg <- dd <- 0L
    for (k in seq_len(nterms)) {
      Wk <- W[[k]]; n <- nu[k]
      off <- drop(X %*% beta) + alpha + zb + termfit(k)
      if (typet[k] == 1) {
        cc <- cc + 1L
        Om <- a$Omega[[cc]]; op <- a$omegaplus[[cc]]
        uk <- u[[k]]
        for (j in seq_len(n)) {
          r <- y - off - drop(Wk[, -j, drop = FALSE] %*% uk[-j])
          v <- 1 / (taue * sum(Wk[, j]^2) + tauu[k] * op[j])
          uk[j] <- rnorm(1, v * (taue * sum(Wk[, j] * r) + tauu[k] * sum(Om[j, -j] * uk[-j])), sqrt(v))
        }
        u[[k]] <- uk - mean(uk)
        Q <- -Om; diag(Q) <- op
        tauu[k] <- gam(n - a$islandcounts[cc], sum(u[[k]] * (Q %*% u[[k]])), us, us)
      } else if (typet[k] == 2) {
        u[[k]] <- canon_draw(taue * crossprod(Wk) + diag(tauu[k], n), taue * drop(crossprod(Wk, y - off)))
        tauu[k] <- gam(n, sum(u[[k]]^2), us, us)
      } else if (typet[k] == 3) {
        gg <- gg + 1L
        M <- a$Mmats[[gg]]
        u[[k]] <- canon_draw(taue * crossprod(Wk) + diag(tauu[k], n),
                             taue * drop(crossprod(Wk, y - off)) + tauu[k] * drop(M %*% eta[[gg]]))
        e <- canon_draw(tauu[k] * crossprod(M) + diag(taueta[gg], ncol(M)), tauu[k] * drop(crossprod(M, u[[k]])))
        eta[[gg]] <- e - mean(e)
        tauu[k] <- gam(nrow(M), sum((u[[k]] - drop(M %*% eta[[gg]]))^2), us, us)
        taueta[gg] <- gam(ncol(M) - 1, sum(eta[[gg]]^2), 1, 1)  # the centred eta's contrasts
      } else {
        dd <- dd + 1L
        tr <- y - off
        uw <- u[[k]]; lab <- ulab[[dd]]; nm <- unum[[dd]]; st <- ust[[dd]]; K <- length(st)
        den <- n - 1 + uconc[dd]
        P0 <- dnorm(0, 0, sqrt(1 / tauu[k]), log = TRUE)
        for (j in seq_len(n)) {
          ej <- tr - drop(Wk[, -j, drop = FALSE] %*% uw[-j])
          l <- lab[j]
          if (nm[l + 1] != 1) {
            nm[l + 1] <- nm[l + 1] - 1L
          } else {
            nm <- nm[-(l + 1)]; st <- st[-(l + 1)]; K <- K - 1L
            lab[lab > l] <- lab[lab > l] - 1L
          }
          wj <- Wk[, j]
          dj <- taue * sum(wj^2) + tauu[k]
          mu <- taue * sum(wj * ej) / dj; v <- 1 / dj
          logw <- c(vapply(seq_len(K), function(m) log(nm[m] / den) + ll(ej - st[m] * wj, taue), 0),
                    log(uconc[dd] / den) + ll(ej, taue) + P0 - dnorm(0, mu, sqrt(v), log = TRUE))
          lb <- dp_draw_label(logw)
          lab[j] <- lb
          if (lb == K) {
            st <- c(st, rnorm(1, mu, sqrt(v))); nm <- c(nm, 1L); K <- K + 1L
          } else {
            nm[lb + 1] <- nm[lb + 1] + 1L
          }
          if (!stale) uw[j] <- st[lb + 1]
        }
        uconc[dd] <- dp_conc_draw(uconc[dd], K, n, 1, 1)
        A <- Wk %*% outer(lab, seq_len(K) - 1, "==")
        st <- canon_draw(taue * crossprod(A) + diag(tauu[k], K), taue * drop(crossprod(A, tr)))
        u[[k]] <- st[lab + 1]
        tauu[k] <- gam(K, sum(st^2), 1, 1)
        ulab[[dd]] <- lab; unum[[dd]] <- nm; ust[[dd]] <- st
      }
    }
    resid <- y - (drop(X %*% beta) + zb + termfit())
    v <- 1 / (nobs * taue)
    alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
    resid <- resid - alpha
    for (j in seq_len(nran)) taub[j] <- gam(nclust, sum(bstar[, j]^2), 1, 1)
    taue <- gam(nobs, sum(resid^2), 1, 1)
    if (it >= a$nburn && a$nthin * (E + 1L) == it - a$nburn + 1L) {
      E <- E + 1L
      keep("Deviance", -2 * ll(resid, taue)); keep("Beta", beta); keep("Alpha", alpha); keep("B", as.vector(B))
      for (k in seq_len(nterms)) out$U[[k]] <- rbind(out$U[[k]], u[[k]])
      for (d in seq_along(dp)) out$Su[[d]] <- rbind(out$Su[[d]], ulab[[d]])
      keep("Tauu", tauu); keep("Mu", vapply(unum, length, 1L)); keep("Cu", uconc)
      keep("Taue", taue); keep("Taub", taub); keep("Residuals", resid); keep("M", nclust); keep("labels", labels)
      out$Num <- c(out$Num, list(num))
    }
  }
  out
}

# Compares a fit with its replay, chain by chain.
expect_replay_mmmult <- function(fit, ref, tol = 1e-8) {
  for (nm in c("Deviance", "Beta", "Alpha", "B", "Tauu", "Taue", "Taub", "Residuals"))
    if (is.null(ref[[nm]])) expect_identical(ncol(fit[[nm]]), 0L) else expect_equal(unname(fit[[nm]]), unname(matrix(ref[[nm]], nrow(fit[[nm]]))), tolerance = tol, label = nm)
  for (k in seq_along(ref$U)) expect_equal(unname(fit$U[[k]]), unname(ref$U[[k]]), tolerance = tol,
                                           label = paste("U", k))
  for (d in seq_along(ref$Su)) expect_equal(unname(fit$Su[[d]]), unname(ref$Su[[d]] + 0), label = paste("Su", d))
  if (length(ref$Su)) {
    expect_equal(unname(fit$Mu), unname(matrix(as.integer(ref$Mu), nrow(fit$Mu))))
    expect_equal(unname(fit$Cu), unname(matrix(ref$Cu, nrow(fit$Cu))), tolerance = tol)
  }
  expect_identical(as.vector(fit$M), as.integer(ref$M))
  expect_equal(unname(fit$optPartition[[3]]), unname(matrix(ref$labels + 0, nrow(fit$M))))
  expect_identical(lapply(fit$Num, as.vector), lapply(ref$Num, as.integer))
}
