# Malformed-input sweep of the two samplers with vector-valued unit effects,
# under both unit priors.

# A non-finite uscale ends in the inversion of the prior matrix of Tauu.
mmmv_expect_sweep <- expect_sweep
environment(mmmv_expect_sweep) <- list2env(
  list(sweep_allowed = c(sweep_allowed, "^inv\\(\\): matrix appears to be singular$")),
  parent = environment(expect_sweep))

test_that("mmCmiar and mmCmvplusDP reject every malformed argument cleanly", {
  d <- sim_mmmv(nsubj = 4, nper = 3, nunits = 6, nueff = 2, nran = 2, nislands = 2L, seed = 2)
  lonely <- d$omegaplus
  lonely[3] <- 0
  Wlonely <- d$W
  Wlonely[, 3] <- 0
  for (entry in c("mmCmiar", "mmCmvplusDP")) for (cf in c(1L, 0L)) {
    valid <- mmmv_args(d, entry, niter = 12L, nburn = 2L, nthin = 2L, carflag = cf)
    kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", Zmm = "obsmat", W = "obsmat", Wsubj = "unitmat",
               Omega = "unitmat", omegaplus = "unitvec", islands = "unitvec", subject = "ids", niter = "count",
               nburn = "count", nthin = "count", uscale = "positive", ucorr = "count")
    if (entry == "mmCmvplusDP") kinds <- c(kinds, concshape = "positive", concrate = "positive")
    kinds <- c(kinds, carflag = "count")
    # Wsubj only reports: any number of rows is valid. Any non-zero carflag
    # selects the CAR prior.
    ok <- c("nburn:zero", "ucorr:zero", "Wsubj:short", "Wsubj:long", "carflag:negative", "carflag:zero",
            "carflag:NA", "no fixed effects")
    if (cf == 0) {
      # Without the CAR prior Omega (beyond its column count in mmCmiar),
      # omegaplus and islands are never read.
      ok <- c(ok, "Omega:short", "Omega:long", "Omega:NA", "Omega:Inf", "omegaplus:short", "omegaplus:long",
              "omegaplus:NA", "omegaplus:Inf", "islands:short", "islands:long", "islands:NA", "islands:Inf",
              "unsorted islands", "asymmetric Omega", "omegaplus not the row sums", "an island per unit",
              "negative weight")
    }
    asym <- d$Omega
    asym[1, 2] <- 2
    extra <- list(`nburn>niter` = list(nburn = 13L), `nothing kept` = list(niter = 2L, nburn = 2L),
                  `no random effect` = list(Z = d$Z[, 0, drop = FALSE]),
                  `rank-deficient X` = list(X = cbind(d$X, d$X[, 1])),
                  `intercept in X` = list(X = cbind(1, d$X)),
                  `no fixed effects` = list(X = d$X[, 0, drop = FALSE]),
                  `indefinite prior` = list(ucorr = 2L),
                  `singular prior` = list(ucorr = 1L),
                  `unsorted islands` = list(islands = rev(d$islands)),
                  `asymmetric Omega` = list(Omega = asym),
                  `negative weight` = negative_weight(d$Omega),
                  `omegaplus not the row sums` = list(omegaplus = 2 * d$omegaplus),
                  `an island per unit` = list(islands = seq_along(d$islands)),
                  `no effects` = list(Zmm = d$Zmm[, 0, drop = FALSE]),
                  `no units` = list(Omega = matrix(0, 0, 0), W = d$W[, 0], Wsubj = d$Wsubj[, 0],
                                    omegaplus = numeric(0), islands = integer(0)))
    if (cf == 1) extra$`unit without information` <- list(omegaplus = lonely, W = Wlonely)
    sw <- sweep_entry(entry, valid, kinds, valid_ok = ok, extra = extra)
    mmmv_expect_sweep(sw)
    info <- paste(entry, cf)
    # errors raised after sampling started still write R's seed back
    moved <- vapply(sw$results[c("no random effect", "indefinite prior")], `[[`, logical(1), "seed_moved")
    expect_true(all(moved), label = info)
    # no kept draw is known before any draw
    expect_false(sw$results[["nothing kept"]]$seed_moved, label = info)
    # argument errors are raised before any draw
    expect_false(sw$results[["W:short"]]$seed_moved, label = info)
    expect_false(sw$results[["uscale:zero"]]$seed_moved, label = info)
    expect_false(any(vapply(sw$results[c("rank-deficient X", "intercept in X")], `[[`, logical(1), "seed_moved")), label = info)
  }
})
