# Simulated data with one multiple-membership term whose units fall in known
# groups: u = H eta + N(0, 1/tauu) noise, every observation spread over 2 or
# 3 units with weights summing to 1.
sim_mmi <- function(nsubj = 40, nper = 5, nunits = 30, ngroups = 3, beta = c(1, -0.5), alpha = 0.5,
                    taue = 4, taub = 2, tauu = 4, eta = NULL, seed = 1) {
  set.seed(seed)
  list2env(sim_design(nsubj, nper, length(beta), length(taub)), environment())  # n, subject, X, Z
  b <- matrix(sapply(taub, function(t) rnorm(nsubj, 0, 1 / sqrt(t))), nsubj, length(taub))
  group <- rep_len(seq_len(ngroups), nunits)
  H <- outer(group, seq_len(ngroups), "==") * 1
  if (is.null(eta)) eta <- seq(-1, 1, length.out = ngroups) * (ngroups > 1)
  eta <- eta - mean(eta)
  u <- drop(H %*% eta) + rnorm(nunits, 0, 1 / sqrt(tauu))
  w <- sim_weights(n, nunits, subject, nper)
  W <- w$W
  Wsubj <- w$Wsubj
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + drop(W %*% u) +
    rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, W = W, Wsubj = Wsubj, H = H, subject = subject, u = u, eta = eta, b = b,
       truth = list(alpha = alpha, beta = beta, taue = taue, taub = taub, tauu = tauu))
}

run_mmI <- function(d, niter = 100L, nburn = 20L, ustrength = 1, y = d$y, X = d$X, Z = d$Z, W = d$W,
                    Wsubj = d$Wsubj, subject = d$subject) {
  .Call("mmI", y, X, Z, W, Wsubj, subject, niter, nburn, ustrength, PACKAGE = "parvolinth")
}

run_mmIgroup <- function(d, niter = 100L, nburn = 20L, ustrength = 1, y = d$y, X = d$X, Z = d$Z, W = d$W,
                         Wsubj = d$Wsubj, H = d$H, subject = d$subject) {
  .Call("mmIgroup", y, X, Z, W, Wsubj, H, subject, niter, nburn, ustrength, PACKAGE = "parvolinth")
}

# Plain-R replay of niter iterations of mmI (grouped = FALSE) or mmIgroup,
# every iteration kept; draws in the samplers' order, from the full
# conditionals written out directly.
replay_mmi <- function(d, niter, ustrength, grouped = FALSE) {
  y <- d$y; X <- d$X; Z <- d$Z; W <- d$W; H <- d$H; subject <- d$subject
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nsubj <- max(subject); nunits <- ncol(W)
  ngroups <- ncol(H)
  tauu <- taubeta <- taualph <- taue <- taueta <- 1
  taub <- rep(1, nran)
  beta <- arma_randn(nfix)
  B <- matrix(arma_randn(nsubj * nran), nsubj, nran)
  eta <- numeric(ngroups)
  u <- arma_randn(nunits)
  zb <- numeric(nobs)
  alpha <- rnorm(1)
  gam <- function(count, ss, a, b) rgamma(1, count * 0.5 + a, scale = 1 / (ss * 0.5 + b))
  out <- list()
  keep <- function(nm, v) out[[nm]] <<- rbind(out[[nm]], v)
  for (k in seq_len(niter)) {
    for (i in seq_len(nsubj)) {
      rows <- which(subject == i)
      Zi <- Z[rows, , drop = FALSE]
      ci <- drop(X[rows, , drop = FALSE] %*% beta) + alpha + drop(W[rows, , drop = FALSE] %*% u)
      b <- canon_draw(taue * crossprod(Zi) + diag(taub, nran), taue * drop(crossprod(Zi, y[rows] - ci)))
      B[i, ] <- b
      zb[rows] <- drop(Zi %*% b)
    }
    cb <- zb + alpha + drop(W %*% u)
    beta <- canon_draw(taue * crossprod(X) + diag(taubeta, nfix), taue * drop(crossprod(X, y - cb)))
    cu <- drop(X %*% beta) + alpha + zb
    hu <- taue * drop(crossprod(W, y - cu)) + if (grouped) tauu * drop(H %*% eta) else 0
    u <- canon_draw(taue * crossprod(W) + diag(tauu, nunits), hu)
    if (grouped) {
      eta <- canon_draw(tauu * crossprod(H) + diag(taueta, ngroups), tauu * drop(crossprod(H, u)))
      eta <- eta - mean(eta)
    }
    resid <- y - (drop(X %*% beta) + drop(W %*% u) + zb)
    v <- 1 / (nobs * taue + taualph)
    alpha <- rnorm(1, sum(resid) * taue * v, sqrt(v))
    resid <- resid - alpha
    d_u <- if (grouped) u - drop(H %*% eta) else u
    tauu <- gam(nunits, sum(d_u^2), ustrength, ustrength)
    if (grouped) taueta <- gam(ngroups - 1, sum(eta^2), 1, 1)  # the centred eta's contrasts
    for (j in seq_len(nran)) taub[j] <- gam(nsubj, sum(B[, j]^2), 1, 1)
    taue <- gam(nobs, sum(resid^2), 1, 1)
    taualph <- gam(1, alpha^2, 0.01, 0.01)
    taubeta <- gam(nfix, sum(beta^2), 0.1, 0.1)
    keep("Beta", beta); keep("Alpha", alpha); keep("B", as.vector(B)); keep("U", u); keep("Eta", eta)
    keep("Tauu", tauu); keep("Taueta", taueta); keep("Taub", taub); keep("Taue", taue)
    keep("Taualph", taualph); keep("Taubeta", taubeta); keep("Residuals", resid)
  }
  lapply(out, unname)
}
