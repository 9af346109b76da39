mmmult_names <- c("Deviance", "devres", "lpml", "Beta", "Alpha", "B", "U", "Tauu", "Su", "Mu", "bigSu", "Cu", "Taue",
                  "Taub", "Residuals", "M", "Num", "optPartition", "bigSmin")

test_that("mmmult returns the 19-element result for every mix of terms", {
  for (types in list(c(1, 2, 3, 4), c(1, 2), c(4, 4))) {
    nu <- c(8, 6, 7, 9)[seq_along(types)]
    d <- sim_mmmult(types = types, nunits = nu, nsubj = 6, nper = 4, nran = 2)
    a <- mmmult_args(d, niter = 10L, nburn = 2L, nthin = 3L)
    set.seed(5)
    fit <- mmmult_call(a)
    nkeep <- 2L; nobs <- length(d$y); nsubj <- 6L; ndp <- sum(types == 4)
    expect_identical(names(fit), mmmult_names)
    for (nm in c("Deviance", "Alpha", "Taue")) expect_identical(dim(fit[[nm]]), c(nkeep, 1L))
    expect_identical(dim(fit$devres), c(4L, 1L))
    expect_length(fit$lpml, 1)
    expect_identical(dim(fit$Beta), c(nkeep, 2L))
    expect_identical(dim(fit$B), c(nkeep, nsubj * 2L))
    expect_identical(dim(fit$Taub), c(nkeep, 2L))
    expect_identical(dim(fit$Residuals), c(nkeep, nobs))
    expect_identical(dim(fit$Tauu), c(nkeep, length(types)))
    expect_identical(dim(fit$U), c(length(types), 1L))
    for (k in seq_along(types)) expect_identical(dim(fit$U[[k]]), c(nkeep, as.integer(nu[k])))
    expect_true(is.integer(fit$M) && identical(dim(fit$M), c(nkeep, 1L)))
    expect_identical(dim(fit$Num), c(nkeep, 1L))
    expect_true(all(vapply(fit$Num, is.integer, TRUE)))
    expect_identical(dim(fit$optPartition), c(3L, 1L))
    expect_identical(dim(fit$optPartition[[1]]), c(nsubj, nsubj))
    expect_identical(dim(fit$optPartition[[2]]), c(nkeep, 1L))
    expect_identical(dim(fit$optPartition[[3]]), c(nkeep, nsubj))
    expect_identical(sort(unlist(fit$bigSmin)), seq_len(nsubj) + 0)
    expect_type(fit$Mu, "integer")
    expect_type(fit$Cu, "double")
    if (ndp == 0) {
      expect_identical(dim(fit$Mu), c(0L, 0L))
      expect_identical(dim(fit$Cu), c(0L, 0L))
      expect_length(fit$Su, 0)
      expect_length(fit$bigSu, 0)
      expect_true(is.list(fit$Su) && is.list(fit$bigSu))
    } else {
      kdp <- which(types == 4)
      expect_identical(dim(fit$Mu), c(nkeep, ndp))
      expect_identical(dim(fit$Cu), c(nkeep, ndp))
      expect_identical(dim(fit$Su), c(ndp, 1L))
      expect_identical(dim(fit$bigSu), c(ndp, 1L))
      for (d in seq_len(ndp)) {
        n <- nu[kdp[d]]
        expect_type(fit$Su[[d]], "double")
        expect_identical(dim(fit$Su[[d]]), c(nkeep, as.integer(n)))
        expect_type(fit$bigSu[[d]], "double")
        expect_identical(dim(fit$bigSu[[d]]), c(as.integer(n), 2L))
        expect_identical(fit$bigSu[[d]][, 1], seq_len(n) + 0)
        # the chosen partition is one of the kept draws
        expect_true(any(apply(fit$Su[[d]], 1, function(r) identical(r, fit$bigSu[[d]][, 2]))))
      }
    }
  }
})

test_that("mmmult equals its plain-R replay", {
  cases <- list(
    car = list(types = 1, nunits = 8),
    ind = list(types = 2, nunits = 7),
    grouped = list(types = 3, nunits = 8),
    dp = list(types = 4, nunits = 9),
    `car, two islands` = list(types = 1, nunits = 8, nislands = 2L),
    `two car terms` = list(types = c(1, 1), nunits = c(8, 6)),
    `all four` = list(types = c(2, 1, 3, 4), nunits = c(6, 8, 7, 9)),
    `two dp terms, thinned` = list(types = c(4, 4), nunits = c(6, 8), nthin = 3L),
    `one subject` = list(types = c(1, 4), nunits = c(6, 6), nsubj = 1, nper = 12),
    `no terms` = list(types = integer(0), nunits = integer(0)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    d <- do.call(sim_mmmult, modifyList(list(nsubj = 6, nper = 4, seed = 3), cs[setdiff(names(cs), "nthin")]))
    a <- mmmult_args(d, niter = 8L, nburn = 2L, nthin = if (is.null(cs$nthin)) 1L else cs$nthin, ustrength = 0.5)
    set.seed(11)
    fit <- mmmult_call(a)
    set.seed(11)
    ref <- replay_mmmult(a)
    expect_replay_mmmult(fit, ref)
    expect_identical(nrow(fit$Beta), (8L - 2L) %/% a$nthin, label = nm)
  }
})

test_that("every CAR term's precision uses its own island count", {
  # One CAR term on two islands: its precision's shape is (nunits - 2)/2 + ustrength.
  d <- sim_mmmult(types = 1, nunits = 8, nislands = 2L, nsubj = 5, nper = 4, seed = 4)
  a <- mmmult_args(d, niter = 4L, nburn = 0L)
  expect_identical(a$islandcounts, 2L)
  set.seed(2); fit <- mmmult_call(a)
  set.seed(2); ref <- replay_mmmult(a)
  expect_equal(unname(fit$Tauu), unname(ref$Tauu), tolerance = 1e-10)
  # the reading that ignores a single entry is the island count 0
  a0 <- a; a0$islandcounts <- 0L
  set.seed(2); fit0 <- mmmult_call(a0)
  expect_false(isTRUE(all.equal(fit$Tauu[1, 1], fit0$Tauu[1, 1])))
  expect_identical(nrow(fit0$Tauu), 4L)
})

test_that("the units of a Dirichlet-process term are scored against the current values", {
  d <- sim_mmmult(types = 4, nunits = 12, nsubj = 8, nper = 5, seed = 6)
  a <- mmmult_args(d, niter = 6L, nburn = 0L)
  set.seed(8); fit <- mmmult_call(a)
  set.seed(8); ref <- replay_mmmult(a)
  set.seed(8); stale <- replay_mmmult(a, stale = TRUE)
  expect_equal(unname(fit$Su[[1]]), unname(ref$Su[[1]] + 0))
  # scoring against the values at the start of the sweep draws other labels
  expect_false(identical(unname(fit$Su[[1]]), unname(stale$Su[[1]] + 0)))
})

test_that("kept draws satisfy the sampler's invariants and identities", {
  d <- sim_mmmult(types = c(1, 2, 3, 4), nunits = c(10, 8, 8, 10), nsubj = 10, nper = 5, nran = 2, seed = 9)
  a <- mmmult_args(d, niter = 40L, nburn = 10L, nthin = 2L)
  set.seed(1)
  fit <- mmmult_call(a)
  nkeep <- 15L; nsubj <- 10L
  for (e in seq_len(nkeep)) {
    # CAR effects are centred by one global mean
    expect_lt(abs(mean(fit$U[[1]][e, ])), 1e-10)
    # the DP term's labels run over 0 .. Mu - 1
    expect_setequal(fit$Su[[1]][e, ], seq_len(fit$Mu[e, 1]) - 1)
    # the subjects' labels, cluster sizes and effects agree
    lab <- fit$optPartition[[3]][e, ]
    expect_setequal(lab, seq_len(fit$M[e]) - 1)
    expect_identical(as.vector(fit$Num[[e]]), as.vector(table(factor(lab, levels = seq_len(fit$M[e]) - 1))))
    for (j in 1:2) {
      b <- fit$B[e, (j - 1) * nsubj + seq_len(nsubj)]
      expect_true(all(tapply(b, lab, function(v) length(unique(v))) == 1))
    }
    # Residuals = y - fit with every term
    bs <- matrix(fit$B[e, ], nsubj, 2)
    f <- fit$Alpha[e] + drop(d$X %*% fit$Beta[e, ]) + rowSums(d$Z * bs[d$subject, ])
    for (k in 1:4) f <- f + drop(d$wmats[[k]] %*% fit$U[[k]][e, ])
    expect_equal(fit$Residuals[e, ], d$y - f, tolerance = 1e-10)
  }
  # deviance, mean-density DIC and LPML from the kept residuals
  dens <- t(sapply(seq_len(nkeep), function(e) dnorm(fit$Residuals[e, ], 0, 1 / sqrt(fit$Taue[e]))))
  expect_equal(as.vector(fit$Deviance), -2 * rowSums(log(dens)), tolerance = 1e-10)
  Dbar <- mean(fit$Deviance); Dhat <- -2 * sum(log(colMeans(dens)))
  expect_equal(as.vector(fit$devres), c(2 * Dbar - Dhat, Dbar, Dhat, Dbar - Dhat), tolerance = 1e-10)
  expect_equal(fit$lpml, sum(log(1 / colMeans(1 / dens))), tolerance = 1e-10)
  # reproducible from the seed
  set.seed(1)
  expect_identical(mmmult_call(a), fit)
  # nothing kept: the first partition summary fails
  a$niter <- 11L; a$nburn <- 10L
  expect_error(mmmult_call(a), "Mat::operator(): index out of bounds", fixed = TRUE)
})

test_that("long, precise data are clustered by the data, not at random", {
  # 400 observations with error sd 0.02: a unit's likelihood over all
  # observations overflows on the natural scale near the true values (the
  # weights would be Inf / Inf) and underflows to 0 away from them.
  d <- sim_mmmult(types = 4, nunits = 12, nsubj = 20, nper = 20, taue = 2500, seed = 12,
                  ucentres = c(-1.5, 0, 1.5))
  e <- d$y - (d$alpha + drop(d$X %*% d$beta) + d$b[d$subject, 1] + drop(d$wmats[[1]] %*% d$u[[1]]))
  expect_identical(exp(sum(dnorm(e, 0, 0.02, log = TRUE))), Inf)
  expect_identical(exp(sum(dnorm(e + 0.2, 0, 0.02, log = TRUE))), 0)
  a <- mmmult_args(d, niter = 60L, nburn = 30L)
  set.seed(4)
  fit <- mmmult_call(a)
  expect_false(anyNA(unlist(fit[c("U", "Tauu", "Deviance", "Residuals")])))
  expect_gt(adj_rand(fit$bigSu[[1]][, 2], d$ulabels[[1]]), 0.9)
  expect_gt(adj_rand(sapply(seq_len(20), function(i) which(vapply(fit$bigSmin, function(m) i %in% m, TRUE))),
                     d$cluster), 0.9)
})

test_that("mmmult recovers a CAR, an independent and a Dirichlet-process term", {
  d <- sim_mmmult(types = c(1, 2, 4), nunits = c(20, 20, 20), nsubj = 60, nper = 10, taue = 4, seed = 21)
  a <- mmmult_args(d, niter = 1500L, nburn = 500L, nthin = 2L)
  set.seed(3)
  fit <- mmmult_call(a)
  expect_gt(cor(colMeans(fit$U[[1]]), d$u[[1]]), 0.9)
  expect_gt(cor(colMeans(fit$U[[2]]), d$u[[2]]), 0.9)
  expect_gt(adj_rand(fit$bigSu[[1]][, 2], d$ulabels[[1]]), 0.9)
  subj <- integer(60)
  for (m in seq_along(fit$bigSmin)) subj[fit$bigSmin[[m]]] <- m
  expect_gt(adj_rand(subj, d$cluster), 0.9)
  for (j in 1:2) {
    q <- quantile(fit$Beta[, j], c(0.025, 0.975))
    expect_true(d$beta[j] > q[1] && d$beta[j] < q[2], label = paste("beta", j))
  }
  q <- quantile(fit$Taue, c(0.025, 0.975))
  expect_true(d$taue > q[1] && d$taue < q[2])
})

test_that("mmmult rejects malformed arguments with plain errors, leaving the inputs alone", {
  d <- sim_mmmult(types = c(1, 3, 2, 4), nunits = c(8, 6, 5, 7), nsubj = 4, nper = 3, seed = 2)
  a <- mmmult_args(d, niter = 6L, nburn = 1L)
  W2 <- d$wmats; W2[[2]] <- W2[[2]][-1, ]
  W0 <- d$wmats; W0[[3]] <- W0[[3]][, 0]
  Wna <- d$wmats; Wna[[4]][2, 2] <- NA
  lonely <- d$omegaplus; lonely[[1]][3] <- 0
  Wlonely <- d$wmats; Wlonely[[1]][, 3] <- 0
  cases <- list(
    list(list(typet = c(1L, 3L, 2L, 5L)), "typet must hold codes 1 to 4 but entry 4 is 5"),
    list(list(typet = c(1L, NA, 2L, 4L)), "typet must hold codes 1 to 4 but entry 2 is NA"),
    list(list(wmats = d$wmats[1:3]), "wmats has 3 elements but typet has 4"),
    list(list(wmats = c(d$wmats[1:3], list(1:3))), "not a matrix"),
    list(list(wmats = W2), "n_rows of all wmats must be equal to number of cases"),
    list(list(wmats = W0, Mmats = d$Mmats), "wmats must have a column (unit) in every element, but element 3 has none"),
    list(list(wmats = Wna), "wmats must be finite but entry"),
    list(list(Mmats = list()), "Mmats has 0 elements but the number of grouped terms is 1"),
    list(list(Mmats = list(d$Mmats[[1]][-1, ])), "Mmats must have one row per unit of its term, but element 1 has 5 rows and term 2 has 6 units"),
    list(list(Mmats = list(d$Mmats[[1]][, 0])), "Mmats must have a column (group) in every element, but element 1 has none"),
    list(list(omegaplus = list()), "omegaplus has 0 elements but the number of CAR terms is 1"),
    list(list(omegaplus = list(d$omegaplus[[1]][-1])), "omegaplus must have one entry per unit of its term, but element 1 has 7 entries and term 1 has 8 units"),
    list(list(islandcounts = integer(0)), "islandcounts has 0 entries but the number of CAR terms is 1"),
    list(list(islandcounts = 9L), "islandcounts must lie between 0 and the number of units of its term, but entry 1 is 9 and term 1 has 8 units"),
    list(list(islandcounts = NA_integer_), "islandcounts must lie between 0 and the number of units of its term, but entry 1 is NA"),
    list(list(Omega = list(d$Omega[[1]][-1, ])), "Omega must be units x units for its term, but element 1 is 7 x 8 and term 1 has 8 units"),
    list(list(Omega = list()), "CAR entries not equal to number of Omega inputs"),
    list(list(Omega = c(d$Omega, d$Omega)), "CAR entries not equal to number of Omega inputs"),
    list(list(omegaplus = lonely, wmats = Wlonely), "unit 3 has no neighbours (omegaplus is 0) and no weight in wmats (term 1)"),
    list(list(subject = replace(d$subject, 2, NA)), "subject must not contain NA (entry 2)"),
    list(list(X = d$X[0, ]), "X has no rows: at least one observation is needed"),
    list(list(nthin = 0L), "nthin must be at least 1, not 0"),
    list(list(nburn = -1L), "nburn must be at least 0, not -1"),
    list(list(nburn = 7L), "nburn (7) must not exceed niter (6)"),
    list(list(ustrength = 0), "ustrength must be positive and finite"),
    list(list(Z = d$Z[, 0, drop = FALSE]), "Mat::operator(): index out of bounds"))
  for (cs in cases) {
    b <- replace_args(a, cs[[1]])
    snapshot <- unserialize(serialize(b, NULL))
    set.seed(1)
    expect_error(mmmult_call(b), cs[[2]], fixed = TRUE)
    expect_identical(b, snapshot)
  }
  # the Omega count is checked after the first draws; argument errors before any
  set.seed(1); s0 <- .Random.seed
  try(mmmult_call(replace_args(a, list(Omega = list()))), silent = TRUE)
  expect_false(identical(.Random.seed, s0))
  set.seed(1); s0 <- .Random.seed
  try(mmmult_call(replace_args(a, list(wmats = W2))), silent = TRUE)
  expect_identical(.Random.seed, s0)
  # lists unused by the terms may be anything list-like
  b <- replace_args(mmmult_args(sim_mmmult(types = 2, nunits = 5, nsubj = 3, nper = 3), niter = 3L, nburn = 0L),
                  list(Omega = NULL, omegaplus = NULL, Mmats = NULL, islandcounts = integer(0)))
  expect_identical(nrow(mmmult_call(b)$Tauu), 3L)
})
