mmi_names <- c("Deviance", "devres", "logcpo", "lpml", "Beta", "Alpha", "B", "U", "MM", "Tauu", "Taubeta",
               "Taualph", "Taue", "Taub", "Residuals")
mmigroup_names <- append(append(mmi_names, "Eta", after = 8), "Taueta", after = 14)

call_entry <- function(entry, a) do.call(.Call, c(list(entry), unname(a), PACKAGE = "parvolinth"))

mmi_args <- function(d, niter = 30L, nburn = 5L, ustrength = 1, grouped = FALSE) {
  a <- list(y = d$y, X = d$X, Z = d$Z, W = d$W, Wsubj = d$Wsubj, H = d$H, subject = d$subject,
            niter = niter, nburn = nburn, ustrength = ustrength)
  if (!grouped) a$H <- NULL
  a
}

test_that("both samplers return their chains in order with their shapes", {
  d <- sim_mmi(nsubj = 6, nper = 3, nunits = 7, ngroups = 3, taub = c(1, 2))
  for (grouped in c(FALSE, TRUE)) {
    r <- if (grouped) run_mmIgroup(d, niter = 25L, nburn = 10L) else run_mmI(d, niter = 25L, nburn = 10L)
    expect_identical(names(r), if (grouped) mmigroup_names else mmi_names)
    dims <- list(Deviance = c(15, 1), devres = c(4, 1), logcpo = c(1, 18), Beta = c(15, 2), Alpha = c(15, 1),
                 B = c(15, 12), U = c(15, 7), MM = c(15, 6), Tauu = c(15, 1), Taubeta = c(15, 1),
                 Taualph = c(15, 1), Taue = c(15, 1), Taub = c(15, 2), Residuals = c(15, 18))
    if (grouped) dims <- c(dims, list(Eta = c(15, 3), Taueta = c(15, 1)))
    for (nm in names(dims)) {
      expect_identical(dim(r[[nm]]), as.integer(dims[[nm]]), info = paste(grouped, nm))
      expect_identical(typeof(r[[nm]]), "double", info = paste(grouped, nm))
    }
    expect_identical(typeof(r$lpml), "double")
    expect_identical(length(r$lpml), 1L)
    expect_null(dim(r$lpml))
  }
})

test_that("kept rows satisfy the identities between the chains", {
  d <- sim_mmi(nsubj = 10, nper = 4, nunits = 9, ngroups = 3, taub = c(1, 3))
  nsubj <- max(d$subject); nran <- ncol(d$Z)
  for (grouped in c(FALSE, TRUE)) {
    set.seed(3)
    r <- if (grouped) run_mmIgroup(d, niter = 40L, nburn = 10L) else run_mmI(d, niter = 40L, nburn = 10L)
    for (e in seq_len(nrow(r$Beta))) {
      b <- matrix(r$B[e, ], nsubj, nran)  # effect-major
      fit <- r$Alpha[e] + drop(d$X %*% r$Beta[e, ]) + drop(d$W %*% r$U[e, ]) +
        rowSums(d$Z * b[d$subject, , drop = FALSE])
      expect_equal(r$Residuals[e, ], d$y - fit, tolerance = 1e-10)
      expect_equal(r$MM[e, ], drop(d$Wsubj %*% r$U[e, ]), tolerance = 1e-12)
      expect_equal(r$Deviance[e], -2 * sum(dnorm(r$Residuals[e, ], 0, sqrt(1 / r$Taue[e]), log = TRUE)),
                   tolerance = 1e-10)
    }
    dv <- r$devres
    expect_equal(dv[2], mean(r$Deviance))
    expect_equal(dv[1], 2 * dv[2] - dv[3])
    expect_equal(dv[4], dv[1] - dv[2])
    # plug-in deviance at the posterior means; the group effects enter through U only
    bbar <- matrix(colMeans(r$B), nsubj, nran)
    rbar <- d$y - mean(r$Alpha) - drop(d$X %*% colMeans(r$Beta)) - drop(d$W %*% colMeans(r$U)) -
      rowSums(d$Z * bbar[d$subject, , drop = FALSE])
    expect_equal(dv[3], -2 * sum(dnorm(rbar, 0, sqrt(1 / mean(r$Taue)), log = TRUE)))
    dens <- t(sapply(seq_len(nrow(r$Residuals)), function(e) dnorm(r$Residuals[e, ], 0, sqrt(1 / r$Taue[e]))))
    expect_equal(drop(r$logcpo), log(1 / colMeans(1 / dens)))
    expect_equal(r$lpml, sum(r$logcpo))
    # the unit effects are kept as drawn; only the group effects are centred
    expect_gt(max(abs(rowMeans(r$U))), 1e-3)
    if (grouped) expect_lt(max(abs(rowMeans(r$Eta))), 1e-12)
  }
})

test_that("short runs equal a plain-R replay of the full conditionals", {
  d <- sim_mmi(nsubj = 5, nper = 3, nunits = 6, ngroups = 2, beta = c(1, 0.5, -1), taub = c(2, 3))
  set.seed(2024); r <- run_mmI(d, niter = 4L, nburn = 0L, ustrength = 0.7)
  set.seed(2024); p <- replay_mmi(d, 4L, ustrength = 0.7)
  for (nm in c("Beta", "Alpha", "B", "U", "Tauu", "Taub", "Taue", "Taualph", "Taubeta", "Residuals"))
    expect_equal(unname(r[[nm]]), p[[nm]], tolerance = 1e-10, info = nm)
  set.seed(77); r <- run_mmIgroup(d, niter = 4L, nburn = 0L, ustrength = 2)
  set.seed(77); p <- replay_mmi(d, 4L, ustrength = 2, grouped = TRUE)
  for (nm in c("Beta", "Alpha", "B", "U", "Eta", "Tauu", "Taueta", "Taub", "Taue", "Taualph", "Taubeta",
               "Residuals"))
    expect_equal(unname(r[[nm]]), p[[nm]], tolerance = 1e-10, info = nm)
})

test_that("an odd number of units and groups and a single subject replay too", {
  d <- sim_mmi(nsubj = 1, nper = 9, nunits = 5, ngroups = 3, beta = 1, taub = 2)
  set.seed(5); r <- run_mmIgroup(d, niter = 3L, nburn = 0L)
  set.seed(5); p <- replay_mmi(d, 3L, ustrength = 1, grouped = TRUE)
  expect_identical(ncol(r$B), 1L)
  for (nm in c("U", "Eta", "Taueta", "Taue"))
    expect_equal(unname(r[[nm]]), p[[nm]], tolerance = 1e-10, info = nm)
})

test_that("one group leaves the group effects at zero", {
  d <- sim_mmi(nsubj = 8, nper = 3, nunits = 6, ngroups = 1)
  set.seed(9); r <- run_mmIgroup(d, niter = 20L, nburn = 0L)
  expect_identical(dim(r$Eta), c(20L, 1L))
  expect_true(all(r$Eta == 0))
  # taueta then draws from its prior Gamma(1, 1) in every iteration
  set.seed(9); p <- replay_mmi(d, 20L, ustrength = 1, grouped = TRUE)
  expect_equal(unname(r$Taueta), p$Taueta, tolerance = 1e-10)
  expect_equal(unname(r$U), p$U, tolerance = 1e-10)
})

test_that("burn-in rows are dropped and runs repeat from the seed", {
  d <- sim_mmi(nsubj = 6, nper = 3, nunits = 5, ngroups = 2)
  for (entry in c("mmI", "mmIgroup")) {
    a <- mmi_args(d, niter = 12L, nburn = 0L, grouped = entry == "mmIgroup")
    set.seed(11); full <- call_entry(entry, a)
    set.seed(11); later <- call_entry(entry, modifyList(a, list(nburn = 4L)))
    for (nm in setdiff(names(full), c("devres", "logcpo", "lpml")))
      expect_identical(later[[nm]], full[[nm]][5:12, , drop = FALSE], info = paste(entry, nm))
    set.seed(7); x <- call_entry(entry, a); after <- runif(1)
    set.seed(99); call_entry(entry, modifyList(a, list(niter = 3L)))
    set.seed(7); y <- call_entry(entry, a)
    expect_identical(x, y, info = entry)
    set.seed(7); expect_false(identical(runif(1), after), info = entry)
  }
})

test_that("mmI recovers unit effects and the fixed effects", {
  d <- sim_mmi(nsubj = 150, nper = 6, nunits = 40, ngroups = 1, beta = c(1, -0.5), taue = 4, tauu = 1,
               taub = 2, seed = 1)
  set.seed(1)
  r <- run_mmI(d, niter = 1500L, nburn = 500L)
  inside <- function(draws, truth) {
    q <- quantile(draws, c(0.025, 0.975)); truth >= q[1] && truth <= q[2]
  }
  expect_gt(cor(colMeans(r$U), d$u), 0.9)
  expect_true(inside(r$Beta[, 1], 1))
  expect_true(inside(r$Beta[, 2], -0.5))
  expect_true(inside(r$Taue, 4))
  expect_true(inside(r$Tauu, 1))
  # the intercept and the mean unit effect are only jointly identified
  expect_true(inside(r$Alpha + rowMeans(r$U), 0.5 + mean(d$u)))
})

test_that("mmIgroup recovers group effects and unit effects", {
  eta <- c(-1.5, -0.5, 0.5, 1.5)
  d <- sim_mmi(nsubj = 150, nper = 6, nunits = 40, ngroups = 4, eta = eta, tauu = 4, taue = 4, seed = 8)
  set.seed(2)
  r <- run_mmIgroup(d, niter = 1500L, nburn = 500L)
  etahat <- colMeans(r$Eta)
  expect_lt(max(abs(etahat - eta)), 0.3)
  for (g in seq_along(eta)) {
    q <- quantile(r$Eta[, g], c(0.005, 0.995))
    expect_true(eta[g] >= q[1] && eta[g] <= q[2], info = g)
  }
  expect_gt(cor(colMeans(r$U), d$u), 0.9)
  q <- quantile(r$Tauu, c(0.025, 0.975))
  expect_true(4 >= q[1] && 4 <= q[2])
})

test_that("bad arguments end in the documented R errors", {
  d <- sim_mmi(nsubj = 5, nper = 2, nunits = 4, ngroups = 2)
  for (entry in c("mmI", "mmIgroup")) {
    grouped <- entry == "mmIgroup"
    base <- mmi_args(d, niter = 10L, nburn = 0L, grouped = grouped)
    cases <- list(
      list(list(y = letters[1:10]), "not compatible with requested type"),
      list(list(W = as.vector(d$W)), "not a matrix"),
      list(list(Wsubj = as.data.frame(d$Wsubj)), "not compatible with requested type"),
      list(list(niter = 1:2), "expecting a single value"),
      list(list(ustrength = c(1, 1)), "expecting a single value"),
      list(list(Z = d$Z[, 0, drop = FALSE]), "Mat::operator(): index out of bounds"),
      list(list(niter = 5L, nburn = 5L), "mean(): object has no elements"),
      list(list(W = d$W[-1, ]), "W has 9 rows but X has 10 rows"),
      list(list(W = d$W[, 0, drop = FALSE], Wsubj = d$Wsubj[, 0, drop = FALSE]), "W has no columns"),
      list(list(Wsubj = d$Wsubj[, -1]), "Wsubj has 3 columns but the number of units (columns of W) is 4"),
      list(list(W = replace(d$W, 5, NaN)), "W must be finite but entry 5 is NA or NaN"),
      list(list(Wsubj = replace(d$Wsubj, 2, Inf)), "Wsubj must be finite but entry 2 is infinite"),
      list(list(subject = rep(1:5, 2)), "subject must be sorted"),
      list(list(subject = d$subject + 1L), "Mat::operator(): index out of bounds"),
      list(list(ustrength = 0), "ustrength must be positive and finite"),
      list(list(ustrength = NA_real_), "ustrength must be positive and finite"),
      list(list(nburn = -1L), "nburn must be at least 0"),
      list(list(niter = 5L, nburn = 6L), "nburn (6) must not exceed niter (5)"),
      list(list(y = d$y[-1]), "y has 9 entries but X has 10 rows"))
    if (grouped) cases <- c(cases, list(
      list(list(H = as.vector(d$H)), "not a matrix"),
      list(list(H = d$H[-1, ]), "H has 3 rows but the number of units (columns of W) is 4"),
      list(list(H = d$H[, 0, drop = FALSE]), "H has no columns"),
      list(list(H = replace(d$H, 3, NA)), "H must be finite but entry 3 is NA or NaN")))
    for (cs in cases)
      expect_error(call_entry(entry, modifyList(base, cs[[1]])), cs[[2]], fixed = TRUE,
                   info = paste(entry, deparse(cs[[1]])))
    # a double niter is a valid count, and an empty reporting matrix is allowed
    set.seed(1); r <- call_entry(entry, modifyList(base, list(niter = 10, Wsubj = d$Wsubj[0, , drop = FALSE])))
    expect_identical(dim(r$MM), c(10L, 0L))
  }
})
