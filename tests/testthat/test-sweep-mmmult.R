# Malformed-input sweep of mmmult: every argument, terms of all four types
# together, and the list arguments element by element.

test_that("mmmult rejects every malformed argument cleanly", {
  d <- sim_mmmult(types = c(1, 3, 2, 4), nunits = c(6, 5, 4, 5), nsubj = 4, nper = 3, seed = 7)
  valid <- mmmult_args(d, niter = 8L, nburn = 2L, nthin = 2L)
  kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", islandcounts = "unitvec", subject = "ids", typet = "unitvec",
             niter = "count", nburn = "count", nthin = "count", concshape = "positive", concrate = "positive",
             ustrength = "positive")
  # Dropping the last code leaves a valid model of the first three terms; a
  # longer islandcounts is never read past its CAR terms.
  ok <- c("nburn:zero", "typet:short", "islandcounts:long", "no fixed effects", "no Dirichlet-process term")
  sw <- sweep_entry("mmmult", valid, kinds, valid_ok = ok,
                    extra = list(`nburn>niter` = list(nburn = 9L), `nothing kept` = list(niter = 3L, nburn = 2L),
                                 `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                                 `rank-deficient X` = list(X = cbind(d$X, d$X[, 1])),
                                 `intercept in X` = list(X = cbind(1, d$X)),
                                 `no fixed effects` = list(X = d$X[, 0, drop = FALSE]),
                                 `typet code 0` = list(typet = c(1L, 3L, 0L, 4L)),
                                 `typet code 5` = list(typet = c(1L, 3L, 2L, 5L)),
                                 `no Dirichlet-process term` = list(typet = c(1L, 3L, 2L, 2L))))
  # List arguments are replaced whole (sweep_entry merges lists element-wise).
  el <- function(l, i, v) { l[[i]] <- v; l }
  W <- d$wmats; M <- d$Mmats; O <- d$Omega; op <- d$omegaplus
  lonely <- el(op, 1, replace(op[[1]], 2, 0))
  lists <- list(
    `wmats:short` = list(wmats = W[1:3]), `wmats:empty` = list(wmats = list()), `wmats:NULL` = list(wmats = NULL),
    `wmats:matrix` = list(wmats = W[[1]]), `wmats:vector element` = list(wmats = el(W, 2, as.vector(W[[2]]))),
    `wmats:short element` = list(wmats = el(W, 4, W[[4]][-1, ])),
    `wmats:long element` = list(wmats = el(W, 1, rbind(W[[1]], W[[1]][1, ]))),
    `wmats:no units` = list(wmats = el(W, 3, W[[3]][, 0])),
    `wmats:NA` = list(wmats = el(W, 2, replace(W[[2]], 1, NA))), `wmats:Inf` = list(wmats = el(W, 4, replace(W[[4]], 3, Inf))),
    `wmats:character` = list(wmats = el(W, 1, matrix("a", nrow(W[[1]]), 2))),
    `Mmats:short` = list(Mmats = list()), `Mmats:short element` = list(Mmats = list(M[[1]][-1, ])),
    `Mmats:no groups` = list(Mmats = list(M[[1]][, 0])), `Mmats:vector element` = list(Mmats = list(as.vector(M[[1]]))),
    `Mmats:NA` = list(Mmats = list(replace(M[[1]], 1, NA))),
    `Omega:short` = list(Omega = list()), `Omega:long` = list(Omega = c(O, O)),
    `Omega:short element` = list(Omega = list(O[[1]][-1, ])), `Omega:vector element` = list(Omega = list(as.vector(O[[1]]))),
    `Omega:NA` = list(Omega = list(replace(O[[1]], 2, NaN))),
    `omegaplus:short` = list(omegaplus = list()), `omegaplus:short element` = list(omegaplus = list(op[[1]][-1])),
    `omegaplus:long element` = list(omegaplus = list(c(op[[1]], 1))),
    `omegaplus:NA` = list(omegaplus = list(replace(op[[1]], 1, NA))),
    `omegaplus:character` = list(omegaplus = list(as.character(op[[1]]))),
    `unit without information` = list(omegaplus = lonely, wmats = el(W, 1, replace(W[[1]], cbind(seq_len(nrow(W[[1]])), 2), 0))),
    `islandcounts:too many islands` = list(islandcounts = 7L),
    `islandcounts:not the components` = list(islandcounts = 2L),
    `Omega:asymmetric` = list(Omega = list(replace(O[[1]], cbind(1, 2), 2))),
    `Omega:negative weight` = lapply(negative_weight(O[[1]]), list),
    `Omega:all negative` = list(Omega = list(-O[[1]]), omegaplus = list(-op[[1]])),
    `omegaplus:negative` = list(omegaplus = list(replace(op[[1]], 2, -1))),
    `omegaplus:not the row sums` = list(omegaplus = list(2 * op[[1]])))
  set.seed(1)
  reference <- mmmult_call(valid)
  for (nm in names(lists)) sw$results[[nm]] <- sweep_call("mmmult", replace_args(valid, lists[[nm]]), valid, reference)
  expect_sweep(sw)
  # errors raised once sampling started write R's seed back; argument errors come before any draw
  moved <- vapply(sw$results[c("no random effect", "Omega:short", "Omega:long")], `[[`, TRUE, "seed_moved")
  expect_true(all(moved))
  expect_false(sw$results[["nothing kept"]]$seed_moved)
  expect_false(sw$results[["wmats:short element"]]$seed_moved)
  expect_false(sw$results[["typet code 5"]]$seed_moved)
  expect_false(any(vapply(sw$results[c("rank-deficient X", "intercept in X")], `[[`, logical(1), "seed_moved")))
})

test_that("repeated mmmult calls, half of them failing, do not grow memory", {
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "resident size is not meaningful under AddressSanitizer")
  d <- sim_mmmult(types = c(1, 2, 4), nunits = c(8, 6, 8), nsubj = 10, nper = 4, seed = 3)
  good <- mmmult_args(d, niter = 20L, nburn = 5L)
  bad <- replace_args(good, list(Omega = list()))
  growth <- in_child(function() {
    for (i in 1:100) {
      try(mmmult_call(if (i %% 2) good else bad), silent = TRUE)
      if (i == 10) { gc(); at10 <- rss_kb() }
    }
    gc()
    rss_kb() / at10
  })
  expect_lt(growth, 1.1)
})
