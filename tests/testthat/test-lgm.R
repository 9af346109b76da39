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
