# Simulator and a plain-R replica of the DDP sampler (dose-design subject
# effects clustered by a Dirichlet process).

# Subjects from clusters of dose-response curves: subject i has the effects
# b_i = D_i theta_g (D_i = I_nran (x) Dose[i, ]), theta_g the coefficients of
# its cluster g, laid out effect by effect over the dose columns.
sim_ddp <- function(nsubj = 30, nper = 5, trtsize = c(2L, 1L), nran = 1, theta = NULL, beta = c(1, -0.5),
                    alpha = 0.5, taue = 4, seed = 1) {
  set.seed(seed)
  ndose <- 1 + sum(trtsize)
  if (is.null(theta)) theta <- matrix(rnorm(3 * nran * ndose, 0, 2), 3)
  group <- rep_len(seq_len(nrow(theta)), nsubj)
  subject <- rep(seq_len(nsubj), each = nper)
  n <- length(subject)
  X <- matrix(rnorm(n * length(beta)), n, length(beta))
  Z <- cbind(1, rnorm(n), rnorm(n))[, seq_len(nran), drop = FALSE]
  Dose <- cbind(1, matrix(runif(nsubj * (ndose - 1)), nsubj, ndose - 1))
  b <- t(vapply(seq_len(nsubj), function(i) drop(kronecker(diag(nran), t(Dose[i, ])) %*% theta[group[i], ]),
                numeric(nran)))
  if (nran == 1) b <- t(b)
  y <- alpha + drop(X %*% beta) + rowSums(Z * b[subject, , drop = FALSE]) + rnorm(n, 0, 1 / sqrt(taue))
  list(y = y, X = X, Z = Z, subject = subject, Dose = Dose, group = group, theta = theta, trtsize = trtsize)
}

# A path adjacency of n units and its neighbour counts.
path_adj <- function(n) {
  A <- matrix(0, n, n)
  if (n > 1) for (i in seq_len(n - 1)) A[i, i + 1] <- A[i + 1, i] <- 1
  list(Omega = A, omegaplus = rowSums(A))
}

run_ddp <- function(d, trttype = rep(3L, length(d$trtsize)), Omega = list(), omegaplus = list(), niter = 20L,
                    nburn = 5L, nthin = 1L, concshape = 1, concrate = 1, nclustinit = 3L,
                    y = d$y, X = d$X, Z = d$Z, subject = d$subject, Dose = d$Dose, trtsize = d$trtsize) {
  .Call("DDP", y, X, Z, subject, Dose, trtsize, trttype, Omega, omegaplus, niter, nburn, nthin, concshape, concrate,
        nclustinit, PACKAGE = "parvolinth")
}

# Armadillo's in-place shuffle of a vector: keys from R's uniforms, the
# positions sorted by key, then swaps along that order.
arma_shuffle_inplace <- function(x) {
  n <- length(x)
  v <- as.integer(runif(n, 0, 2147483647))
  if (n == 1) return(x)
  idx <- order(v) - 1L
  done <- logical(n)
  for (i in seq_len(n) - 1L) {
    if (!done[i + 1]) {
      j <- idx[i + 1]
      tmp <- x[i + 1]; x[i + 1] <- x[j + 1]; x[j + 1] <- tmp
      done[j + 1] <- TRUE
    }
  }
  x
}

# The DDP sampler in plain R, drawing the same random numbers in the same
# order. dof_per_atom: the degrees of freedom each atom adds to Lambda's
# Wishart (ndose by default; "trt" gives sum(trtsize), the count the draft
# design used, to show the difference).
ref_ddp <- function(y, X, Z, subject, Dose, trtsize, trttype, Omega, omegaplus, niter, nburn, nthin, a, cr,
                    nclustinit, dof_per_atom = c("ndose", "trt")) {
  dof_per_atom <- match.arg(dof_per_atom)
  nobs <- nrow(X); nfix <- ncol(X); nran <- ncol(Z); nsubj <- max(subject)
  ntrt <- length(trttype); ndose <- 1 + sum(trtsize); p <- nran * ndose
  rows <- split(seq_len(nobs), subject)
  offs <- 1 + cumsum(c(0, trtsize))  # 0-based first column of each treatment
  car <- which(trttype == 1); mvn <- which(trttype == 2); ind <- which(trttype == 3)
  ZD <- lapply(seq_len(nsubj), function(i) kronecker(Z[rows[[i]], , drop = FALSE], t(Dose[i, ])))
  D <- lapply(seq_len(nsubj), function(i) kronecker(diag(nran), t(Dose[i, ])))
  Pmvn <- lapply(mvn, function(t) 0.1 * diag(trtsize[t]))
  rho <- vapply(seq_along(car), function(c) runif(1), 0)
  taucar <- rep(0.1, length(car))
  tauind <- lapply(ind, function(t) rep(0.1, trtsize[t]))
  Qof <- function(c, r) diag(omegaplus[[c]], nrow(Omega[[c]])) - r * Omega[[c]]
  buildP <- function() {
    P <- matrix(0, ndose, ndose); P[1, 1] <- 1
    for (t in seq_len(ntrt)) {
      blk <- switch(trttype[t], taucar[match(t, car)] * Qof(match(t, car), rho[match(t, car)]),
                    Pmvn[[match(t, mvn)]], diag(tauind[[match(t, ind)]], trtsize[t]))
      s <- offs[t] + seq_len(nrow(blk))
      P[s, s] <- blk
    }
    P
  }
  P <- buildP()
  Lambda <- 0.1 * diag(nran)
  kronP <- kronecker(Lambda, P)
  taue <- 1
  K <- nclustinit; cs <- nsubj %/% K
  labels <- pmin((seq_len(nsubj) - 1) %/% cs, K - 1)
  labels <- arma_shuffle_inplace(labels)
  num <- tabulate(labels + 1, K); nclust <- K
  Rk <- chol(kronP)
  dstar <- matrix(0, K, p)
  for (m in seq_len(K)) dstar[m, ] <- backsolve(Rk, arma_randn(p))
  beta <- arma_randn(nfix) * sqrt(10)
  alpha <- rnorm(1, 0, sqrt(10))
  conc <- 1
  # per-treatment coefficient block of an atom, random effect outer
  blockof <- function(th, t) as.vector(t(matrix(th, nran, ndose, byrow = TRUE)[, offs[t] + seq_len(trtsize[t]),
                                                                               drop = FALSE]))
  F1of <- function(th) matrix(th, nran, ndose, byrow = TRUE)
  logpf <- function(c, t, r) {
    Q <- Qof(c, r)
    Kc <- symm_lower(kronecker(Lambda, Omega[[c]]))
    S <- sum(vapply(seq_len(nclust), function(m) { f <- blockof(dstar[m, ], t); sum(f * (Kc %*% f)) }, 0))
    ((nran * 0.5) * nclust) * as.numeric(determinant(Q)$modulus) + ((0.5 * r) * taucar[c]) * S
  }
  keep <- list(); E <- 0
  for (k in seq_len(niter) - 1) {
    ytilde <- lapply(rows, function(ii) y[ii] - (drop(X[ii, , drop = FALSE] %*% beta) + alpha))
    dps <- dp_subject_update(list(labels = labels, num = num, dstar = dstar, conc = conc), ytilde, ZD,
                            kronP, taue, a, cr)
    labels <- dps$labels; num <- dps$num; nclust <- dps$nclust; conc <- dps$conc; dstar <- dps$dstar
    dsub <- dstar[labels + 1, , drop = FALSE]
    bmat <- t(vapply(seq_len(nsubj), function(i) drop(D[[i]] %*% dsub[i, ]), numeric(nran)))
    if (nran == 1) bmat <- t(bmat)
    zb <- unlist(lapply(seq_len(nsubj), function(i) drop(ZD[[i]] %*% dsub[i, ])))
    fx <- ref_fixed_dp(y, X, zb, alpha, taue); beta <- fx$beta; alpha <- fx$alpha; resid <- fx$resid
    # precisions
    for (t in seq_len(ntrt)) {
      nt <- trtsize[t]
      if (trttype[t] == 1) {
        c <- match(t, car)
        rs <- runif(1, 0.6, 1)
        lcur <- logpf(c, t, rho[c]); lprop <- logpf(c, t, rs)
        vv <- runif(1)
        if (isTRUE(log(vv) < lprop - lcur)) rho[c] <- rs
        Kc <- symm_lower(kronecker(Lambda, Qof(c, rho[c])))
        SS <- sum(vapply(seq_len(nclust), function(m) { f <- blockof(dstar[m, ], t); sum(f * (Kc %*% f)) }, 0))
        taucar[c] <- rgamma(1, 1 + ((nran * 0.5) * nt) * nclust, scale = 1 / (0.5 * SS + 1))
      } else if (trttype[t] == 2) {
        A <- 0.1 * diag(nt)
        for (m in seq_len(nclust)) {
          F2 <- F1of(dstar[m, ])[, offs[t] + seq_len(nt), drop = FALSE]
          A <- A + t(F2) %*% Lambda %*% F2
        }
        Pmvn[[match(t, mvn)]] <- ref_wish(solve(A), nran * nclust + nt + 1)
      } else {
        tv <- numeric(nt)
        for (d in seq_len(nt)) {
          q <- sum(vapply(seq_len(nclust), function(m) {
            w <- F1of(dstar[m, ])[, offs[t] + d]; sum(w * (Lambda %*% w)) }, 0))
          tv[d] <- rgamma(1, nclust * (nran * 0.5) + 1, scale = 1 / (0.5 * q + 1))
        }
        tauind[[match(t, ind)]] <- tv
      }
    }
    P <- buildP()
    B <- 0.1 * diag(nran)
    for (m in seq_len(nclust)) B <- B + F1of(dstar[m, ]) %*% P %*% t(F1of(dstar[m, ]))
    per <- if (dof_per_atom == "ndose") ndose else sum(trtsize)
    Lambda <- ref_wish(solve(B), nclust * per + nran + 1)
    kronP <- kronecker(Lambda, P)
    taue <- rgamma(1, 1 + nobs * 0.5, scale = 1 / (0.5 * sum(resid^2) + 1))
    if (k >= nburn && nthin * (E + 1) == k - nburn + 1) {
      E <- E + 1
      dose <- lapply(seq_len(ntrt), function(t) unlist(lapply(seq_len(nsubj), function(i) blockof(dsub[i, ], t))))
      dose[[ntrt + 1]] <- as.vector(dsub[, (seq_len(nran) - 1) * ndose + 1, drop = FALSE])
      keep[[E]] <- list(Beta = beta, Alpha = alpha, C = conc, Theta = as.vector(bmat), Lambda = as.vector(Lambda),
                        Taue = taue, Residuals = resid, M = nclust, labels = labels, Num = num, rho = rho,
                        taucar = taucar, Tauind = tauind, Pmvn = lapply(Pmvn, as.vector), DoseEffects = dose)
    }
  }
  field <- function(nm) do.call(rbind, lapply(keep, `[[`, nm))
  sub <- function(nm, j) do.call(rbind, lapply(keep, function(e) e[[nm]][[j]]))
  list(Beta = field("Beta"), Alpha = field("Alpha"), C = field("C"), Theta = field("Theta"),
       Lambda = field("Lambda"), Taue = field("Taue"), Residuals = field("Residuals"), M = field("M"),
       labels = field("labels"), Num = lapply(keep, `[[`, "Num"),
       CAR_Q = if (length(car)) list(field("rho"), field("taucar")) else NULL,
       Tauind = lapply(seq_along(ind), function(j) sub("Tauind", j)),
       Pmvn = lapply(seq_along(mvn), function(k) sub("Pmvn", k)),
       DoseEffects = lapply(seq_len(ntrt + 1), function(t) sub("DoseEffects", t)))
}
