# Simulated data for the samplers with one multiple-membership term and
# Dirichlet-process subject effects: subjects fall in groups sharing one
# effect (centres), every observation is spread over 2 or 3 units of a ring
# with weights summing to 1. prior = "car" draws smooth unit effects around
# the ring (centred), "ind" independent ones, "group" units centred on
# ngroups group effects.
sim_mmdp <- function(nsubj = 30, nper = 6, nunits = 16, centres = c(-2, 0, 2), prior = c("car", "ind", "group"),
                     nran = 1, ngroups = 2, beta = c(1, -0.5), alpha = 0.5, taue = 4, seed = 1) {
  prior <- match.arg(prior)
  set.seed(seed)
  list2env(sim_design(nsubj, nper, length(beta), nran), environment())  # n, subject, X, Z
  cluster <- rep_len(seq_along(centres), nsubj)
  b <- matrix(0, nsubj, nran)
  b[, 1] <- centres[cluster]
  if (nran > 1) b[, 2] <- 0.5 * (cluster - 2)
  Omega <- matrix(0, nunits, nunits)
  for (s in seq_len(nunits)) Omega[s, (s %% nunits) + 1] <- Omega[(s %% nunits) + 1, s] <- 1
  group <- rep_len(seq_len(ngroups), nunits)
  H <- outer(group, seq_len(ngroups), "==") * 1
  eta <- seq(-1, 1, length.out = ngroups)
  u <- switch(prior,
    car = 1.5 * sin(2 * pi * seq_len(nunits) / nunits),
    ind = rnorm(nunits),
    group = drop(H %*% eta) + rnorm(nunits, 0, 0.5))
  if (prior == "car") u <- u - mean(u)
  w <- sim_weights(n, nunits, subject, nper)
  W <- w$W
  Wsubj <- w$Wsubj
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + drop(W %*% u) +
    rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, W = W, Wsubj = Wsubj, Omega = Omega, omegaplus = rowSums(Omega),
       islands = rep(1L, nunits), H = H, subject = subject, cluster = cluster, u = u, b = b)
}

# Arguments of an entry point, by name in its positional order.
mmdp_args <- function(d, entry, niter = 30L, nburn = 5L, nthin = 1L, ustrength = 1, concshape = 1, concrate = 1) {
  switch(entry,
    mmCplusDP = list(y = d$y, X = d$X, Z = d$Z, W = d$W, Wsubj = d$Wsubj, Omega = d$Omega, omegaplus = d$omegaplus,
                     islands = d$islands, subject = d$subject, niter = niter, nburn = nburn, nthin = nthin,
                     ustrength = ustrength, concshape = concshape, concrate = concrate),
    mmIplusDP = list(y = d$y, X = d$X, Z = d$Z, W = d$W, Wsubj = d$Wsubj, subject = d$subject, niter = niter,
                     nburn = nburn, nthin = nthin, ustrength = ustrength, concshape = concshape,
                     concrate = concrate),
    mmIgroupDP = list(y = d$y, X = d$X, Z = d$Z, W = d$W, Wsubj = d$Wsubj, H = d$H, subject = d$subject,
                      niter = niter, nburn = nburn, nthin = nthin, ustrength = ustrength, concshape = concshape,
                      concrate = concrate))
}

mmdp_call <- function(entry, a) do.call(.Call, c(list(entry), unname(a), PACKAGE = "parvolinth"))

# The three samplers and the prior of their unit effects.
mmdp_entries <- c(mmCplusDP = "car", mmIplusDP = "ind", mmIgroupDP = "group")

# Plain-R replay of niter iterations of mmCplusDP, mmIplusDP or mmIgroupDP
# (prior "car", "ind", "group"), every iteration kept, with the full
# conditionals written out directly and the draws taken in the samplers'
# order. Labels are 0-based, as the samplers store them.
replay_mmdp <- function(d, niter, prior, ustrength = 1, concshape = 1, concrate = 1) {
  y <- d$y; X <- d$X; Z <- d$Z; W <- d$W; H <- d$H; subject <- d$subject
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nsubj <- max(subject); nunits <- ncol(W)
  ngroups <- ncol(H)
  rows <- split(seq_len(nobs), subject); Zs <- subject_rows(Z, rows)
  ll <- function(r, tau) sum(dnorm(r, 0, sqrt(1 / tau), log = TRUE))
  gam <- function(count, ss, a, b) rgamma(1, count * 0.5 + a, scale = 1 / (ss * 0.5 + b))
  taub <- rep(1, nran)
  dps <- dp_singletons(nsubj, nran)
  B <- matrix(0, nsubj, nran); zb <- numeric(nobs)
  beta <- arma_randn(nfix)
  eta <- numeric(ngroups)
  u <- arma_randn(nunits)
  alpha <- rnorm(1)
  taue <- tauu <- taueta <- 1
  out <- list()
  keep <- function(nm, v) out[[nm]] <<- rbind(out[[nm]], v)
  for (k in seq_len(niter)) {
    ytilde <- lapply(rows, function(ri)
      y[ri] - (drop(X[ri, , drop = FALSE] %*% beta) + alpha + drop(W[ri, , drop = FALSE] %*% u)))
    dps <- dp_subject_update(dps, ytilde, Zs, diag(taub, nran), taue, concshape, concrate)
    labels <- dps$labels; num <- dps$num; nclust <- dps$nclust; conc <- dps$conc; bstar <- dps$dstar
    B <- bstar[labels + 1, , drop = FALSE]
    zb <- rowSums(Z * B[subject, , drop = FALSE])
    beta <- canon_draw(taue * crossprod(X), taue * drop(crossprod(X, y - (zb + alpha + drop(W %*% u)))))
    off <- drop(X %*% beta) + alpha + zb
    if (prior == "car") {
      for (j in seq_len(nunits)) {
        r <- y - off - drop(W[, -j, drop = FALSE] %*% u[-j])
        v <- 1 / (sum(W[, j]^2) * taue + d$omegaplus[j] * tauu)
        u[j] <- rnorm(1, (taue * sum(W[, j] * r) + tauu * sum(d$Omega[j, -j] * u[-j])) * v, sqrt(v))
      }
      u <- u - mean(u)
    } else {
      Phi <- taue * crossprod(W) + diag(tauu, nunits)
      h <- taue * drop(crossprod(W, y - off))
      if (prior == "group") h <- h + tauu * drop(H %*% eta)
      u <- canon_draw(Phi, h)
      if (prior == "group") {
        eta <- canon_draw(tauu * crossprod(H) + diag(taueta, ngroups), tauu * drop(crossprod(H, u)))
        eta <- eta - mean(eta)
      }
    }
    resid <- y - (drop(X %*% beta) + drop(W %*% u) + zb)
    v <- 1 / (nobs * taue)
    alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
    resid <- resid - alpha
    if (prior == "car") {
      Q <- diag(d$omegaplus) - d$Omega
      tauu <- gam(nunits - (d$islands[nunits] - d$islands[1] + 1), sum(u * (Q %*% u)), ustrength, ustrength)
    } else {
      dv <- if (prior == "group") u - drop(H %*% eta) else u
      tauu <- gam(nunits, sum(dv^2), ustrength, ustrength)
    }
    for (j in seq_len(nran)) taub[j] <- gam(nclust, sum(bstar[, j]^2), 1, 1)
    taue <- gam(nobs, sum(resid^2), 1, 1)
    if (prior == "group") taueta <- gam(ngroups - 1, sum(eta^2), 1, 1)  # the centred eta's contrasts
    keep("Beta", beta); keep("Alpha", alpha); keep("C", conc); keep("B", as.vector(B)); keep("U", u)
    keep("Eta", eta); keep("MM", drop(d$Wsubj %*% u)); keep("Tauu", tauu); keep("Taue", taue)
    keep("Taub", taub); keep("Residuals", resid); keep("M", nclust); keep("labels", labels)
    out$Num <- c(out$Num, list(num))
  }
  out
}
