# One table per entry point: small valid arguments and the kind of each.

test_that("lgm rejects every malformed argument cleanly", {
  d <- sim_lgm(nsubj = 4, nper = 3)
  valid <- list(y = d$y, X = d$X, Z = d$Z, subject = d$subject, niter = 12L, nburn = 2L, nthin = 2L)
  kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", subject = "ids", niter = "count", nburn = "count",
             nthin = "count")
  sw <- sweep_entry("lgm", valid, kinds, valid_ok = "nburn:zero",
                    extra = list(`nburn>niter` = list(nburn = 13L), `nothing kept` = list(niter = 3L, nburn = 2L),
                                 `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                                 `rank-deficient X` = list(X = cbind(d$X, d$X[, 1]))))
  expect_sweep(sw)
  # errors raised after sampling started still write R's seed back
  moved <- vapply(sw$results[c("no random effect", "nothing kept", "rank-deficient X")], `[[`, logical(1), "seed_moved")
  expect_true(all(moved))
  # argument errors are raised before any draw
  expect_false(sw$results[["y:short"]]$seed_moved)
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
