# One table per entry point: small valid arguments and the kind of each.

test_that("lgm rejects every malformed argument cleanly", {
  d <- sim_lgm(nsubj = 4, nper = 3)
  valid <- list(y = d$y, X = d$X, Z = d$Z, subject = d$subject, niter = 12L, nburn = 2L, nthin = 2L)
  kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", subject = "ids", niter = "count", nburn = "count",
             nthin = "count")
  sw <- sweep_entry("lgm", valid, kinds, valid_ok = c("nburn:zero", "no fixed effects"),
                    extra = list(`nburn>niter` = list(nburn = 13L), `nothing kept` = list(niter = 3L, nburn = 2L),
                                 `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                                 `rank-deficient X` = list(X = cbind(d$X, d$X[, 1])),
                                 `intercept in X` = list(X = cbind(1, d$X)),
                                 `no fixed effects` = list(X = d$X[, 0, drop = FALSE])))
  expect_sweep(sw)
  # errors raised after sampling started still write R's seed back; no kept
  # draw is known before any draw
  expect_true(sw$results[["no random effect"]]$seed_moved)
  expect_false(sw$results[["nothing kept"]]$seed_moved)
  # argument errors are raised before any draw, the checks of X included
  expect_false(sw$results[["y:short"]]$seed_moved)
  expect_false(any(vapply(sw$results[c("rank-deficient X", "intercept in X")], `[[`, logical(1), "seed_moved")))
})

test_that("repeated calls, half of them failing, do not grow memory", {
  d <- sim_lgm(nsubj = 20, nper = 5)
  good <- list(d$y, d$X, d$Z, d$subject, 30L, 5L, 1L)
  bad <- list(d$y, d$X, d$Z[, 0, drop = FALSE], d$subject, 30L, 5L, 1L)
  growth <- in_child(function() {
    for (i in 1:200) {
      args <- if (i %% 2) good else bad
      try(do.call(.Call, c(list("lgm"), args, PACKAGE = "parvolinth")), silent = TRUE)
      if (i == 10) { gc(); at10 <- rss_kb() }
    }
    gc()
    rss_kb() / at10
  })
  expect_lt(growth, 1.1)
})

test_that("mmC and mmCchol reject every malformed argument cleanly", {
  d <- sim_mm(nunits = 6L, nislands = 2L, nsubj = 4L, nper = 3L, taub = c(2, 3), seed = 2)
  valid <- list(y = d$y, X = d$X, Z = d$Z, W = d$W, Wsubj = d$Wsubj, Omega = d$Omega, omegaplus = d$omegaplus,
                islands = d$islands, subject = d$subject, niter = 12L, nburn = 2L, ustrength = 1)
  kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", W = "obsmat", Wsubj = "unitmat", Omega = "unitmat",
             omegaplus = "unitvec", islands = "unitvec", subject = "ids", niter = "count", nburn = "count",
             ustrength = "positive")
  lonely <- d$omegaplus
  lonely[3] <- 0
  Wlonely <- d$W
  Wlonely[, 3] <- 0
  asym <- d$Omega
  asym[1, 2] <- 2
  for (entry in c("mmC", "mmCchol")) {
    # Wsubj only reports: any number of rows is a valid call.
    sw <- sweep_entry(entry, valid, kinds,
                      valid_ok = c("nburn:zero", "Wsubj:short", "Wsubj:long", "no fixed effects"),
                      extra = list(`nburn>niter` = list(nburn = 13L), `nothing kept` = list(niter = 2L, nburn = 2L),
                                   `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                                   `rank-deficient X` = list(X = cbind(d$X, d$X[, 1])),
                                   `intercept in X` = list(X = cbind(1, d$X)),
                                   `no fixed effects` = list(X = d$X[, 0, drop = FALSE]),
                                   `unit without information` = list(omegaplus = lonely, W = Wlonely),
                                   `asymmetric Omega` = list(Omega = asym),
                                   `negative weight` = negative_weight(d$Omega),
                                   `omegaplus not the row sums` = list(omegaplus = 2 * d$omegaplus),
                                   `an island per unit` = list(islands = seq_along(d$islands)),
                                   `one island for two` = list(islands = rep(1L, length(d$islands))),
                                   `no units` = list(Omega = matrix(0, 0, 0), W = d$W[, 0], Wsubj = d$Wsubj[, 0],
                                                     omegaplus = numeric(0), islands = integer(0))))
    expect_sweep(sw)
    expect_true(sw$results[["no random effect"]]$seed_moved, label = entry)
    expect_false(sw$results[["nothing kept"]]$seed_moved, label = entry)
    expect_false(sw$results[["W:short"]]$seed_moved)
    expect_false(any(vapply(sw$results[c("rank-deficient X", "intercept in X")], `[[`, logical(1), "seed_moved")), label = entry)
  }
})

test_that("repeated mmC calls, half of them failing, do not grow memory", {
  # AddressSanitizer holds freed blocks in quarantine, so resident size grows there regardless.
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "resident size is not meaningful under AddressSanitizer")
  d <- sim_mm(nunits = 10L, nsubj = 20L, nper = 5L, seed = 3)
  good <- list(d$y, d$X, d$Z, d$W, d$Wsubj, d$Omega, d$omegaplus, d$islands, d$subject, 30L, 5L, 1)
  bad <- good
  bad[[3]] <- d$Z[, 0, drop = FALSE]
  growth <- in_child(function() {
    for (i in 1:200) {
      args <- if (i %% 2) good else bad
      entry <- if (i %% 4 < 2) "mmC" else "mmCchol"
      try(do.call(.Call, c(list(entry), args, PACKAGE = "parvolinth")), silent = TRUE)
      if (i == 10) { gc(); at10 <- rss_kb() }
    }
    gc()
    rss_kb() / at10
  })
  expect_lt(growth, 1.1)
})

test_that("mmI and mmIgroup reject every malformed argument cleanly", {
  d <- sim_mmi(nsubj = 4, nper = 3, nunits = 5, ngroups = 2)
  kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", W = "obsmat", Wsubj = "unitmat", H = "unitmat",
             subject = "ids", niter = "count", nburn = "count", ustrength = "positive")
  for (entry in c("mmI", "mmIgroup")) {
    valid <- list(y = d$y, X = d$X, Z = d$Z, W = d$W, Wsubj = d$Wsubj, H = d$H, subject = d$subject,
                  niter = 8L, nburn = 2L, ustrength = 1)
    if (entry == "mmI") valid$H <- NULL
    # Wsubj only reports, and the normal prior on beta makes any X a valid design.
    sw <- sweep_entry(entry, valid, kinds[names(valid)],
                      valid_ok = c("nburn:zero", "Wsubj:short", "Wsubj:long", "no fixed effects", "rank-deficient X",
                                   "unit without weight"),
                      extra = list(`nburn>niter` = list(nburn = 9L), `nothing kept` = list(niter = 2L, nburn = 2L),
                                   `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                                   `rank-deficient X` = list(X = cbind(d$X, d$X[, 1])),
                                   `intercept in X` = list(X = cbind(1, d$X)),
                                   `no fixed effects` = list(X = d$X[, 0, drop = FALSE]),
                                   `unit without weight` = list(W = replace(d$W, cbind(seq_len(nrow(d$W)), 3), 0)),
                                   # H only where the entry takes it: mmI has no argument H
                                   `no units` = c(list(W = d$W[, 0], Wsubj = d$Wsubj[, 0]),
                                                  if (entry == "mmIgroup") list(H = d$H[0, , drop = FALSE]))))
    expect_sweep(sw)
    expect_true(sw$results[["no random effect"]]$seed_moved, label = entry)
    expect_false(sw$results[["nothing kept"]]$seed_moved, label = entry)
    expect_false(sw$results[["W:short"]]$seed_moved)
    expect_false(any(vapply(sw$results["intercept in X"], `[[`, logical(1), "seed_moved")), label = entry)
  }
})

test_that("repeated mmI and mmIgroup calls, half of them failing, do not grow memory", {
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "resident size is not meaningful under AddressSanitizer")
  d <- sim_mmi(nsubj = 20, nper = 5, nunits = 10, ngroups = 2, seed = 3)
  good <- list(d$y, d$X, d$Z, d$W, d$Wsubj, d$H, d$subject, 30L, 5L, 1)
  bad <- good
  bad[[3]] <- d$Z[, 0, drop = FALSE]
  growth <- in_child(function() {
    for (i in 1:200) {
      args <- if (i %% 2) good else bad
      if (i %% 4 < 2) args <- args[-6]
      try(do.call(.Call, c(list(if (i %% 4 < 2) "mmI" else "mmIgroup"), args, PACKAGE = "parvolinth")),
          silent = TRUE)
      if (i == 10) { gc(); at10 <- rss_kb() }
    }
    gc()
    rss_kb() / at10
  })
  expect_lt(growth, 1.1)
})

test_that("mmCplusDP, mmIplusDP and mmIgroupDP reject every malformed argument cleanly", {
  d <- sim_mmdp(nsubj = 3, nper = 2, nunits = 4, ngroups = 2)
  kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", W = "obsmat", Wsubj = "unitmat", Omega = "unitmat",
             omegaplus = "unitvec", islands = "unitvec", H = "unitmat", subject = "ids", niter = "count",
             nburn = "count", nthin = "count", ustrength = "positive", concshape = "positive",
             concrate = "positive")
  for (entry in names(mmdp_entries)) {
    valid <- mmdp_args(d, entry, niter = 5L, nburn = 1L, nthin = 2L)
    extra <- list(`nburn>niter` = list(nburn = 6L), `nothing kept` = list(niter = 2L),
                  `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                  `rank-deficient X` = list(X = cbind(d$X, d$X[, 1])),
                  `intercept in X` = list(X = cbind(1, d$X)),
                  `no fixed effects` = list(X = d$X[, 0, drop = FALSE]),
                  `no units` = list(W = d$W[, 0], Wsubj = d$Wsubj[, 0], Omega = matrix(0, 0, 0),
                                    omegaplus = numeric(0), islands = integer(0), H = d$H[0, , drop = FALSE]))
    extra$`no units` <- extra$`no units`[intersect(names(extra$`no units`), names(valid))]
    if (entry == "mmCplusDP")
      extra <- c(extra, list(`unit without information` = list(omegaplus = replace(d$omegaplus, 3, 0),
                                                               W = replace(d$W, cbind(seq_len(nrow(d$W)), 3), 0)),
                             `asymmetric Omega` = list(Omega = replace(d$Omega, cbind(1, 2), 2)),
                             `negative weight` = negative_weight(d$Omega),
                             `omegaplus not the row sums` = list(omegaplus = 2 * d$omegaplus),
                             `an island per unit` = list(islands = seq_along(d$islands))))
    # Wsubj only reports: any number of rows is a valid call.
    sw <- sweep_entry(entry, valid, kinds[names(valid)],
                      valid_ok = c("nburn:zero", "Wsubj:short", "Wsubj:long", "no fixed effects"), extra = extra)
    expect_sweep(sw)
    expect_true(sw$results[["no random effect"]]$seed_moved, label = entry)
    expect_false(sw$results[["nothing kept"]]$seed_moved, label = entry)
    expect_false(sw$results[["W:short"]]$seed_moved)
    expect_false(any(vapply(sw$results[c("rank-deficient X", "intercept in X")], `[[`, logical(1), "seed_moved")), label = entry)
  }
})

test_that("repeated mmCplusDP, mmIplusDP and mmIgroupDP calls, half of them failing, do not grow memory", {
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "resident size is not meaningful under AddressSanitizer")
  d <- sim_mmdp(nsubj = 20, nper = 5, nunits = 10, ngroups = 2, seed = 3)
  entries <- names(mmdp_entries)
  growth <- in_child(function() {
    for (i in 1:240) {
      entry <- entries[(i %/% 2) %% 3 + 1]
      args <- mmdp_args(d, entry, niter = 30L, nburn = 5L, nthin = 2L)
      if (i %% 2 == 0) args$Z <- d$Z[, 0, drop = FALSE]
      try(mmdp_call(entry, args), silent = TRUE)
      if (i == 12) { gc(); at12 <- rss_kb() }
    }
    gc()
    rss_kb() / at12
  })
  expect_lt(growth, 1.1)
})

test_that("DPre rejects every malformed argument cleanly", {
  d <- sim_lgm(nsubj = 4, nper = 3)
  valid <- list(y = d$y, X = d$X, Z = d$Z, subject = d$subject, niter = 12L, nburn = 2L, nthin = 2L,
                concshape = 1, concrate = 1)
  kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", subject = "ids", niter = "count", nburn = "count",
             nthin = "count", concshape = "positive", concrate = "positive")
  sw <- sweep_entry("DPre", valid, kinds, valid_ok = c("nburn:zero", "no fixed effects"),
                    extra = list(`nburn>niter` = list(nburn = 13L), `nothing kept` = list(niter = 3L, nburn = 2L),
                                 `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                                 `rank-deficient X` = list(X = cbind(d$X, d$X[, 1])),
                                 `intercept in X` = list(X = cbind(1, d$X)),
                                 `no fixed effects` = list(X = d$X[, 0, drop = FALSE])))
  expect_sweep(sw)
  expect_true(sw$results[["no random effect"]]$seed_moved)
  expect_false(sw$results[["nothing kept"]]$seed_moved)
  expect_false(sw$results[["y:short"]]$seed_moved)
  expect_false(any(vapply(sw$results[c("rank-deficient X", "intercept in X")], `[[`, logical(1), "seed_moved")))
})

test_that("repeated DPre calls, half of them failing, do not grow memory", {
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "resident size is not meaningful under AddressSanitizer")
  d <- sim_lgm(nsubj = 20, nper = 5)
  good <- list(d$y, d$X, d$Z, d$subject, 30L, 5L, 1L, 1, 1)
  bad <- list(d$y, d$X, d$Z[, 0, drop = FALSE], d$subject, 30L, 5L, 1L, 1, 1)
  growth <- in_child(function() {
    for (i in 1:200) {
      args <- if (i %% 2) good else bad
      try(do.call(.Call, c(list("DPre"), args, PACKAGE = "parvolinth")), silent = TRUE)
      if (i == 10) { gc(); at10 <- rss_kb() }
    }
    gc()
    rss_kb() / at10
  })
  expect_lt(growth, 1.1)
})
