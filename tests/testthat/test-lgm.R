test_that("lgm returns the eleven chains with their shapes", {
  d <- sim_lgm(nsubj = 8, nper = 3)
  r <- run_lgm(d, niter = 30L, nburn = 10L, nthin = 2L)
  expect_identical(names(r), c("Deviance", "devres", "devres3", "logcpo", "lpml", "Beta", "Alpha",
                               "B", "Taue", "Taub", "Residuals"))
  dims <- list(Deviance = c(10, 1), devres = c(4, 1), devres3 = c(4, 1), logcpo = c(1, 24),
               Beta = c(10, 2), Alpha = c(10, 1), B = c(10, 16), Taue = c(10, 1), Taub = c(10, 2),
               Residuals = c(10, 24))
  for (nm in names(dims)) {
    expect_identical(dim(r[[nm]]), as.integer(dims[[nm]]), info = nm)
    expect_identical(typeof(r[[nm]]), "double", info = nm)
  }
  expect_identical(length(r$lpml), 1L)
  expect_null(dim(r$lpml))
})

test_that("the keep rule stores the last iteration of every complete thinning block", {
  d <- sim_lgm(nsubj = 6, nper = 4)
  set.seed(11); full <- run_lgm(d, niter = 10L, nburn = 0L, nthin = 1L)
  set.seed(11); thin <- run_lgm(d, niter = 10L, nburn = 3L, nthin = 3L)
  expect_identical(nrow(full$Beta), 10L)
  expect_identical(nrow(thin$Beta), 2L)
  # iterations 5 and 8, counted from 0
  for (nm in c("Beta", "Alpha", "B", "Taue", "Taub", "Residuals", "Deviance"))
    expect_identical(thin[[nm]], full[[nm]][c(6, 9), , drop = FALSE], info = nm)
})

test_that("kept rows satisfy the identities between the chains", {
  d <- sim_lgm(nsubj = 12, nper = 4)
  set.seed(3)
  r <- run_lgm(d, niter = 60L, nburn = 10L, nthin = 2L)
  nsubj <- max(d$subject); nran <- ncol(d$Z)
  for (e in seq_len(nrow(r$Beta))) {
    b <- matrix(r$B[e, ], nsubj, nran)  # effect-major: column j*nsubj + i
    fit <- r$Alpha[e] + drop(d$X %*% r$Beta[e, ]) + rowSums(d$Z * b[d$subject, , drop = FALSE])
    expect_equal(r$Residuals[e, ], d$y - fit, tolerance = 1e-10)
    expect_equal(r$Deviance[e], -2 * sum(dnorm(r$Residuals[e, ], 0, sqrt(1 / r$Taue[e]), log = TRUE)),
                 tolerance = 1e-10)
  }
  expect_identical(r$devres[2], r$devres3[2])
  expect_equal(r$devres[2], mean(r$Deviance))
  for (dv in list(r$devres, r$devres3)) {
    expect_equal(dv[1], 2 * dv[2] - dv[3])
    expect_equal(dv[4], dv[1] - dv[2])
  }
  expect_equal(r$lpml, sum(r$logcpo))
  # plug-in deviance at the posterior means
  bbar <- matrix(colMeans(r$B), nsubj, nran)
  rbar <- d$y - mean(r$Alpha) - drop(d$X %*% colMeans(r$Beta)) - rowSums(d$Z * bbar[d$subject, , drop = FALSE])
  expect_equal(r$devres[3], -2 * sum(dnorm(rbar, 0, sqrt(1 / mean(r$Taue)), log = TRUE)))
  # mean-density DIC and CPO from the densities of the kept draws
  dens <- t(sapply(seq_len(nrow(r$Residuals)), function(e) dnorm(r$Residuals[e, ], 0, sqrt(1 / r$Taue[e]))))
  expect_equal(r$devres3[3], -2 * sum(log(colMeans(dens))))
  expect_equal(drop(r$logcpo), log(1 / colMeans(1 / dens)))
})

test_that("runs repeat from the seed and advance R's stream", {
  d <- sim_lgm(nsubj = 10, nper = 3)
  set.seed(7); a <- run_lgm(d, niter = 40L, nburn = 5L); after <- runif(1)
  set.seed(99); run_lgm(d, niter = 15L, nburn = 0L)
  set.seed(7); b <- run_lgm(d, niter = 40L, nburn = 5L)
  expect_identical(a, b)
  set.seed(7); expect_false(identical(runif(1), after))
})

test_that("a short run equals a plain-R replay of the same draws", {
  d <- sim_lgm(nsubj = 5, nper = 3, beta = c(1, 0.5, -1), taub = c(2, 3))
  set.seed(2024); r <- run_lgm(d, niter = 4L, nburn = 0L, nthin = 1L)
  set.seed(2024); p <- replay_lgm(d$y, d$X, d$Z, d$subject, 4L)
  expect_equal(unname(r$Beta), unname(p$Beta), tolerance = 1e-10)
  expect_equal(drop(r$Alpha), p$Alpha, tolerance = 1e-10)
  expect_equal(unname(r$B), unname(p$B), tolerance = 1e-10)
  expect_equal(drop(r$Taue), p$Taue, tolerance = 1e-10)
  expect_equal(unname(r$Taub), unname(p$Taub), tolerance = 1e-10)
})

test_that("an odd number of normals and a single subject replay too", {
  d <- sim_lgm(nsubj = 1, nper = 7, beta = 1, taub = 2)
  set.seed(5); r <- run_lgm(d, niter = 3L, nburn = 0L)
  set.seed(5); p <- replay_lgm(d$y, d$X, d$Z, d$subject, 3L)
  expect_identical(ncol(r$B), 1L)
  expect_equal(unname(r$B), unname(p$B), tolerance = 1e-10)
  expect_equal(drop(r$Taue), p$Taue, tolerance = 1e-10)
})

test_that("lgm recovers the parameters of simulated data", {
  d <- sim_lgm(nsubj = 300, nper = 6, beta = c(2, -1), alpha = 1, taue = 4, taub = c(1, 4), seed = 42)
  set.seed(1)
  r <- run_lgm(d, niter = 3000L, nburn = 1000L, nthin = 2L)
  inside <- function(draws, truth) {
    q <- quantile(draws, c(0.025, 0.975)); truth >= q[1] && truth <= q[2]
  }
  expect_true(inside(r$Alpha, 1))
  expect_true(inside(r$Beta[, 1], 2))
  expect_true(inside(r$Beta[, 2], -1))
  expect_true(inside(r$Taue, 4))
  # subject effects are recovered closely enough that taub's intervals cover the truth
  expect_true(inside(r$Taub[, 1], 1))
  expect_true(inside(r$Taub[, 2], 4))
  bhat <- matrix(colMeans(r$B), 300, 2)
  expect_gt(cor(bhat[, 1], d$b[, 1]), 0.8)
})

test_that("bad arguments end in the documented R errors", {
  d <- sim_lgm(nsubj = 5, nper = 2)
  X2 <- cbind(d$X, d$X[, 1])
  cases <- list(
    list(list(y = letters[1:10]), "not compatible with requested type"),
    list(list(X = as.data.frame(d$X)), "not compatible with requested type"),
    list(list(X = d$X[, 1]), "not a matrix"),
    list(list(Z = 1:10), "not a matrix"),
    list(list(subject = list(1)), "not compatible with requested type"),
    list(list(niter = 1:2), "expecting a single value"),
    list(list(nthin = integer(0)), "expecting a single value"),
    list(list(nburn = "a"), "not compatible with requested type"),
    list(list(Z = d$Z[, 0, drop = FALSE]), "Mat::operator(): index out of bounds"),
    list(list(X = X2), "solve\\(\\): solution not found|chol\\(\\): decomposition failed"),
    list(list(X = cbind(d$X, 0)), "solve\\(\\): solution not found|chol\\(\\): decomposition failed"),
    list(list(niter = 5L, nburn = 5L), "mean(): object has no elements"),
    list(list(niter = 5L, nburn = 3L, nthin = 3L), "mean(): object has no elements"),
    list(list(y = d$y[-1]), "y has 9 entries but X has 10 rows"),
    list(list(Z = d$Z[-1, ]), "Z has 9 rows but X has 10 rows"),
    list(list(subject = d$subject[-1]), "subject has 9 entries but X has 10 rows"),
    list(list(subject = replace(d$subject, 3, NA)), "subject must not contain NA"),
    list(list(subject = rep(1:2, 5)), "subject must be sorted"),
    list(list(subject = d$subject + 1L), "Mat::operator(): index out of bounds"),
    list(list(subject = c(1L, 1L, 3L, 3L, 3L, 4L, 4L, 5L, 6L, 6L)), "Mat::rows(): indices out of bounds or incorrectly used"),
    list(list(subject = c(rep(1L, 9), 1000000000L)), "Mat::rows(): indices out of bounds or incorrectly used"),
    list(list(nthin = 0L), "nthin must be at least 1"),
    list(list(nburn = -1L), "nburn must be at least 0"),
    list(list(niter = 5L, nburn = 6L), "nburn (6) must not exceed niter (5)"),
    list(list(y = replace(d$y, 4, NA)), "y must be finite but entry 4 is NA or NaN"),
    list(list(X = replace(d$X, 2, Inf)), "X must be finite"),
    list(list(X = d$X[0, , drop = FALSE]), "X has no rows")
  )
  base <- list(y = d$y, X = d$X, Z = d$Z, subject = d$subject, niter = 20L, nburn = 0L, nthin = 1L)
  for (cs in cases) {
    a <- modifyList(base, cs[[1]])
    expect_error(do.call(.Call, c(list("lgm"), unname(a), PACKAGE = "parvolinth")), cs[[2]],
                 fixed = !grepl("|", cs[[2]], fixed = TRUE), info = deparse(names(cs[[1]])))
  }
  # R goes on, and an integer-valued double is a valid count
  set.seed(1); r <- run_lgm(d, niter = 20, nburn = 0, nthin = 1)
  expect_identical(nrow(r$Beta), 20L)
})

test_that("a model without fixed-effect columns still fits the intercept", {
  d <- sim_lgm(nsubj = 40, nper = 5, beta = numeric(0), alpha = 3, seed = 9)
  set.seed(1)
  r <- run_lgm(d, niter = 600L, nburn = 100L, X = matrix(0, length(d$y), 0))
  expect_identical(dim(r$Beta), c(500L, 0L))
  q <- quantile(r$Alpha, c(0.005, 0.995))
  expect_true(q[1] < 3 && 3 < q[2])
})

test_that("the first lgm iteration matches a plain-R Gibbs sweep from the same seed", {
  # Vector normals come from the polar method on pairs of R uniforms.
  polar <- function(scale) {
    repeat {
      u <- 2 * runif(2, 0, scale) * (1 / scale) - 1
      w <- sum(u^2)
      if (w < 1) return(u * sqrt(-2 * log(w) / w))
    }
  }
  randn <- function(n) {
    z <- numeric(n)
    for (i in seq_len(n %/% 2)) z[2 * i - 1:0] <- polar(2147483647)
    if (n %% 2 == 1) z[n] <- polar(1)[1]
    z
  }
  draw <- function(Phi, h) {
    m <- solve(Phi, h)
    backsolve(chol(Phi), randn(length(h))) + m
  }
  # One, two and three effects per subject take different paths through the
  # subject draw.
  for (nran in 1:3) {
    d <- sim_lgm(nsubj = 6, nper = 4, beta = c(1, -2, 0.5), taub = c(2, 3)[seq_len(min(nran, 2))], seed = 3)
    if (nran == 3) d$Z <- cbind(d$Z, rnorm(nrow(d$Z)))
    set.seed(11)
    r <- run_lgm(d, niter = 1L, nburn = 0L, nthin = 1L)
    set.seed(11)
    nfix <- ncol(d$X); nsubj <- max(d$subject)
    beta <- randn(nfix)
    B <- matrix(randn(nsubj * nran), nsubj, nran)
    alpha <- rnorm(1)
    taub <- rep(1, nran); taue <- 1
    zb <- numeric(length(d$y))
    for (i in seq_len(nsubj)) {
      rows <- which(d$subject == i)
      Zi <- d$Z[rows, , drop = FALSE]
      c_i <- drop(d$X[rows, , drop = FALSE] %*% beta) + alpha
      B[i, ] <- draw(taue * crossprod(Zi) + diag(taub, nran), taue * crossprod(Zi, d$y[rows] - c_i))
      zb[rows] <- Zi %*% B[i, ]
    }
    beta <- draw(taue * crossprod(d$X), taue * crossprod(d$X, d$y - zb - alpha))
    res <- d$y - drop(d$X %*% beta) - zb
    alpha <- rnorm(1, mean(res), sqrt(1 / (length(d$y) * taue)))
    res <- res - alpha
    taub <- vapply(seq_len(nran), function(j) rgamma(1, nsubj / 2 + 1, scale = 1 / (sum(B[, j]^2) / 2 + 1)), 0)
    taue <- rgamma(1, length(d$y) / 2 + 1, scale = 1 / (sum(res^2) / 2 + 1))
    expect_equal(drop(r$B), as.vector(B), tolerance = 1e-10, info = paste("nran", nran))
    expect_equal(drop(r$Beta), drop(beta), tolerance = 1e-10, info = paste("nran", nran))
    expect_equal(drop(r$Alpha), alpha, tolerance = 1e-10, info = paste("nran", nran))
    expect_equal(drop(r$Taub), taub, tolerance = 1e-10, info = paste("nran", nran))
    expect_equal(drop(r$Taue), taue, tolerance = 1e-10, info = paste("nran", nran))
    expect_equal(drop(r$Residuals), res, tolerance = 1e-10, info = paste("nran", nran))
  }
})

test_that("an ill-conditioned design still fits and a singular one fails", {
  d <- sim_lgm(nsubj = 20, nper = 5, beta = c(1, -1, 0.5), seed = 4)
  near <- d$X
  near[, 3] <- near[, 1] + 1e-7 * rnorm(nrow(near))
  set.seed(1)
  r <- run_lgm(d, niter = 20L, nburn = 0L, X = near)
  expect_true(all(is.finite(r$Beta)))
  dup <- d$X
  dup[, 3] <- dup[, 1]
  expect_error(suppressWarnings(run_lgm(d, niter = 20L, nburn = 0L, X = dup)), "solve(): solution not found",
               fixed = TRUE)
})
