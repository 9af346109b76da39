mmc_names <- c("Deviance", "devres", "logcpo", "lpml", "Beta", "Alpha", "B", "U", "MM", "Tauu", "Taue",
               "Taub", "Residuals")
mmcchol_names <- append(mmc_names, "devres3", after = 2)

small_mm <- function(seed = 1) {
  sim_mm(nunits = 8L, nislands = 2L, nsubj = 6L, nper = 4L, taub = c(2, 3), seed = seed)
}

test_that("mmC and mmCchol return their chains with the documented names, shapes and types", {
  d <- small_mm()
  nobs <- length(d$y)
  for (entry in c("mmC", "mmCchol")) {
    r <- run_mmc(entry, d, niter = 30L, nburn = 10L)
    expect_identical(names(r), if (entry == "mmC") mmc_names else mmcchol_names)
    dims <- list(Deviance = c(20, 1), devres = c(4, 1), devres3 = c(4, 1), logcpo = c(1, nobs),
                 Beta = c(20, 2), Alpha = c(20, 1), B = c(20, 12), U = c(20, 8), MM = c(20, 6),
                 Tauu = c(20, 1), Taue = c(20, 1), Taub = c(20, 2), Residuals = c(20, nobs))
    for (nm in setdiff(names(r), "lpml")) {
      expect_identical(dim(r[[nm]]), as.integer(dims[[nm]]), info = paste(entry, nm))
      expect_identical(typeof(r[[nm]]), "double", info = paste(entry, nm))
    }
    expect_identical(typeof(r$lpml), "double")
    expect_identical(length(r$lpml), 1L)
    expect_null(dim(r$lpml))
  }
})

test_that("the first iterations match a plain-R rerun of every draw in order", {
  # One fixed and one random effect, so that the sign convention of the QR
  # factor is known; two islands, so that the shape of tauu counts them.
  d1 <- sim_mm(nunits = 6L, nislands = 2L, nsubj = 5L, nper = 3L, beta = 1, taub = 2, seed = 3)
  d2 <- sim_mm(nunits = 6L, nislands = 2L, nsubj = 5L, nper = 3L, beta = c(1, -1), taub = c(2, 3), seed = 4)
  cases <- list(list(entry = "mmC", d = d1, method = "qr"), list(entry = "mmCchol", d = d1, method = "chol"),
                list(entry = "mmCchol", d = d2, method = "chol"))
  for (cs in cases) {
    set.seed(11)
    r <- run_mmc(cs$entry, cs$d, niter = 3L, nburn = 0L, ustrength = 1.5)
    set.seed(11)
    ref <- ref_mmc(cs$d, 3, 1.5, cs$method)
    for (k in 1:3) {
      e <- ref[[k]]
      got <- list(beta = r$Beta[k, ], alpha = r$Alpha[k], B = r$B[k, ], u = r$U[k, ], mm = r$MM[k, ],
                  tauu = r$Tauu[k], taue = r$Taue[k], taub = r$Taub[k, ], resid = r$Residuals[k, ])
      for (nm in names(got)) expect_equal(got[[nm]], e[[nm]], tolerance = 1e-10, info = paste(cs$entry, k, nm))
    }
  }
})

test_that("stored chains satisfy the model identities and the fit statistics follow from them", {
  d <- small_mm(seed = 2)
  for (entry in c("mmC", "mmCchol")) {
    set.seed(4)
    r <- run_mmc(entry, d, niter = 60L, nburn = 20L)
    nk <- nrow(r$U)
    sd_e <- 1 / sqrt(drop(r$Taue))
    ld <- matrix(0, nk, length(d$y))
    for (k in seq_len(nk)) {
      fit <- r$Alpha[k] + drop(d$X %*% r$Beta[k, ]) + drop(d$W %*% r$U[k, ]) + mm_zb(d$Z, d$subject, r$B[k, ])
      expect_equal(r$Residuals[k, ], d$y - fit, tolerance = 1e-10, info = entry)
      ld[k, ] <- dnorm(r$Residuals[k, ], 0, sd_e[k], log = TRUE)
    }
    # The unit effects are centred after every sweep; MM reports Wsubj u.
    expect_equal(rowSums(r$U), rep(0, nk), tolerance = 1e-10)
    expect_equal(r$MM, r$U %*% t(d$Wsubj), tolerance = 1e-10)
    expect_equal(drop(r$Deviance), -2 * rowSums(ld), tolerance = 1e-10)

    dbar <- mean(r$Deviance)
    fit <- mean(r$Alpha) + drop(d$X %*% colMeans(r$Beta)) + drop(d$W %*% colMeans(r$U)) +
      mm_zb(d$Z, d$subject, colMeans(r$B))
    dhat <- -2 * sum(dnorm(d$y - fit, 0, 1 / sqrt(mean(r$Taue)), log = TRUE))
    expect_equal(drop(r$devres), c(2 * dbar - dhat, dbar, dhat, dbar - dhat), tolerance = 1e-10)
    expect_equal(drop(r$logcpo), -log(colMeans(exp(-ld))), tolerance = 1e-10)
    expect_equal(r$lpml, sum(r$logcpo), tolerance = 1e-12)
    if (entry == "mmCchol") {
      dhat3 <- -2 * sum(log(colMeans(exp(ld))))
      expect_equal(drop(r$devres3), c(2 * dbar - dhat3, dbar, dhat3, dbar - dhat3), tolerance = 1e-10)
    }
  }
})

test_that("a single unit is centred to zero and Wsubj = I reports U itself", {
  d <- small_mm(seed = 3)
  one <- list(W = matrix(1, length(d$y), 1), Omega = matrix(0, 1, 1), omegaplus = 0, islands = 1L,
              Wsubj = diag(1))
  for (entry in c("mmC", "mmCchol")) {
    r <- run_mmc(entry, d, niter = 20L, nburn = 0L, W = one$W, Omega = one$Omega, omegaplus = one$omegaplus,
                 islands = one$islands, Wsubj = one$Wsubj)
    expect_true(all(r$U == 0))
    expect_true(all(r$MM == 0))
    r <- run_mmc(entry, d, niter = 5L, nburn = 0L, Wsubj = diag(8))
    expect_equal(r$MM, r$U, tolerance = 1e-14)
  }
})

test_that("both samplers recover the truth and agree within Monte Carlo error", {
  d <- sim_mm(nunits = 40L, adjacency = "grid", nsubj = 150L, nper = 6L, nmemb = 2:3, seed = 5)
  # Batch-means standard error of a chain's mean.
  mcse <- function(x, nb = 25) {
    b <- colMeans(matrix(x[seq_len(nb * (length(x) %/% nb))], ncol = nb))
    sd(b) / sqrt(nb)
  }
  fits <- list()
  for (entry in c("mmC", "mmCchol")) {
    set.seed(21)
    r <- run_mmc(entry, d, niter = 1500L, nburn = 300L)
    fits[[entry]] <- r
    expect_gt(cor(colMeans(r$U), d$truth$u), 0.9)
    ci <- apply(r$Beta, 2, quantile, c(0.025, 0.975))
    expect_true(all(ci[1, ] < d$truth$beta & d$truth$beta < ci[2, ]), info = entry)
    ci <- quantile(r$Taue, c(0.025, 0.975))
    expect_true(ci[1] < d$truth$taue && d$truth$taue < ci[2], info = entry)
  }
  a <- fits$mmC
  b <- fits$mmCchol
  pairs <- c(list(a$Alpha, a$Taue, a$Tauu, a$Taub), lapply(1:2, function(j) a$Beta[, j]),
             lapply(1:40, function(j) a$U[, j]))
  pairsb <- c(list(b$Alpha, b$Taue, b$Tauu, b$Taub), lapply(1:2, function(j) b$Beta[, j]),
              lapply(1:40, function(j) b$U[, j]))
  z <- mapply(function(x, y) (mean(x) - mean(y)) / sqrt(mcse(x)^2 + mcse(y)^2), pairs, pairsb)
  expect_lt(max(abs(z)), 5)
})

test_that("a run repeats exactly from the same seed", {
  d <- small_mm(seed = 6)
  for (entry in c("mmC", "mmCchol")) {
    set.seed(9)
    r1 <- run_mmc(entry, d, niter = 15L, nburn = 5L)
    set.seed(9)
    r2 <- run_mmc(entry, d, niter = 15L, nburn = 5L)
    expect_identical(r1, r2)
    r3 <- run_mmc(entry, d, niter = 15L, nburn = 5L)
    expect_false(identical(r1$U, r3$U))
  }
})

test_that("a rank-deficient X and an empty run fail with the decomposition and mean errors", {
  d <- small_mm(seed = 7)
  for (entry in c("mmC", "mmCchol")) {
    expect_error(run_mmc(entry, d, X = cbind(d$X, d$X[, 1])),
                 "solve\\(\\): solution not found|chol\\(\\): decomposition failed")
    expect_error(run_mmc(entry, d, niter = 10L, nburn = 10L), "mean(): object has no elements", fixed = TRUE)
    expect_error(run_mmc(entry, d, Z = d$Z[, 0, drop = FALSE]), "Mat::operator(): index out of bounds",
                 fixed = TRUE)
  }
  # More fixed effects than observations cannot be cut to a thin factor.
  expect_error(run_mmc("mmC", d, X = matrix(rnorm(length(d$y) * 30), length(d$y), 30)),
               "Mat::cols(): indices out of bounds or incorrectly used", fixed = TRUE)
})

test_that("bad arguments are rejected with plain messages before anything is drawn", {
  d <- small_mm(seed = 8)
  n <- length(d$y)
  asym <- d$Omega
  asym[2, 1] <- 0.5
  lonely <- d$omegaplus
  lonely[3] <- 0
  Wlonely <- d$W
  Wlonely[, 3] <- 0
  cases <- list(
    list(list(X = d$X[, 1]), "not a matrix"),
    list(list(W = as.vector(d$W)), "not a matrix"),
    list(list(Omega = as.vector(d$Omega)), "not a matrix"),
    list(list(y = list(1, 2)), "not compatible with requested type"),
    list(list(niter = 1:2), "expecting a single value"),
    list(list(ustrength = "a"), "not compatible with requested type"),
    list(list(X = d$X[0, , drop = FALSE]), "X has no rows: at least one observation is needed"),
    list(list(y = d$y[-1]), sprintf("y has %d entries but X has %d rows", n - 1, n)),
    list(list(Z = d$Z[-1, ]), sprintf("Z has %d rows but X has %d rows", n - 1, n)),
    list(list(W = d$W[-1, ]), sprintf("W has %d rows but X has %d rows", n - 1, n)),
    list(list(W = d$W[, -1]), "W has 7 columns but the number of units (columns of Omega) is 8"),
    list(list(Wsubj = d$Wsubj[, -1]), "Wsubj has 7 columns but the number of units (columns of Omega) is 8"),
    list(list(Omega = d$Omega[, -1]), "Omega must be square but has 8 rows and 7 columns"),
    list(list(Omega = matrix(0, 0, 0)), "Omega has no columns: at least one unit is needed"),
    list(list(Omega = asym), "Omega must be symmetric but entry [2, 1] differs from entry [1, 2]"),
    list(list(omegaplus = d$omegaplus[-1]), "omegaplus has 7 entries but Omega has 8 columns"),
    list(list(omegaplus = -d$omegaplus), "omegaplus must not be negative but entry 1 is"),
    list(list(omegaplus = lonely, W = Wlonely), "unit 3 has no neighbours (omegaplus is 0) and no weight in W"),
    list(list(islands = d$islands[-1]), "islands has 7 entries but Omega has 8 columns"),
    list(list(islands = rev(d$islands)), "islands must start at 1 but entry 1 is 2"),
    list(list(islands = c(1L, 1L, 2L, 1L, 2L, 2L, 2L, 2L)), "islands must be sorted: entry 4 holds 1 after 2"),
    list(list(islands = c(1L, 1L, 1L, 1L, 3L, 3L, 3L, 3L)), "islands must be consecutive: entry 5 holds 3 after 1"),
    list(list(islands = c(1L, NA, rep(2L, 6))), "islands must not contain NA (entry 2)"),
    list(list(subject = d$subject[-1]), sprintf("subject has %d entries but X has %d rows", n - 1, n)),
    list(list(subject = replace(d$subject, 3, NA)), "subject must not contain NA (entry 3)"),
    list(list(subject = rev(d$subject)), "Mat::operator(): index out of bounds"),
    list(list(subject = replace(d$subject, 5, 3L)), "subject must be sorted: entry 6 holds id 2 after id 3"),
    list(list(subject = rep(c(1L, 3L), each = n / 2)), "Mat::rows(): indices out of bounds or incorrectly used"),
    list(list(subject = c(rep(1L, n - 1), 1000000000L)), "Mat::rows(): indices out of bounds or incorrectly used"),
    list(list(y = replace(d$y, 2, NA)), "y must be finite but entry 2 is NA or NaN"),
    list(list(X = replace(d$X, 4, Inf)), "X must be finite but entry 4 is infinite"),
    list(list(Z = replace(d$Z, 1, NaN)), "Z must be finite but entry 1 is NA or NaN"),
    list(list(W = replace(d$W, 7, NA)), "W must be finite but entry 7 is NA or NaN"),
    list(list(Wsubj = replace(d$Wsubj, 1, Inf)), "Wsubj must be finite but entry 1 is infinite"),
    list(list(Omega = replace(d$Omega, 9, NA)), "Omega must be finite but entry 9 is NA or NaN"),
    list(list(omegaplus = replace(d$omegaplus, 2, Inf)), "omegaplus must be finite but entry 2 is infinite"),
    list(list(nburn = -1L), "nburn must be at least 0, not -1"),
    list(list(niter = 10L, nburn = 11L), "nburn (11) must not exceed niter (10)"),
    list(list(ustrength = 0), "ustrength must be positive and finite"),
    list(list(ustrength = Inf), "ustrength must be positive and finite"),
    list(list(ustrength = NA_real_), "ustrength must be positive and finite")
  )
  for (entry in c("mmC", "mmCchol")) {
    for (cs in cases) {
      args <- modifyList(list(entry, d, niter = 10L, nburn = 2L), cs[[1]])
      seed <- .Random.seed
      expect_error(do.call(run_mmc, args), cs[[2]], fixed = TRUE, info = paste(entry, names(cs[[1]])))
      expect_identical(.Random.seed, seed)
    }
  }
})

test_that("a model without fixed-effect columns still fits the intercept", {
  d <- sim_mm(nunits = 10L, nsubj = 40L, nper = 5L, beta = numeric(0), alpha = 3, seed = 9)
  for (entry in c("mmC", "mmCchol")) {
    set.seed(1)
    r <- run_mmc(entry, d, niter = 600L, nburn = 100L, X = matrix(0, length(d$y), 0))
    expect_identical(dim(r$Beta), c(500L, 0L))
    q <- quantile(r$Alpha, c(0.005, 0.995))
    expect_true(q[1] < 3 && 3 < q[2], info = entry)
  }
})
