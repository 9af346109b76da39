# Malformed-input sweep of DDP: every argument, with each treatment type and with none.

ddp_allowed <- c(sweep_allowed, "^Number of treatments must equal number of treatment types$",
                 "^CAR entries not equal to number of Omega inputs$", "^field::operator\\(\\): index out of bounds$",
                 "^Mat::submat\\(\\): indices out of bounds or incorrectly used(: |$)",
                 "^inv\\(\\): matrix appears to be singular$",
                 "^diagview: given object has incompatible size$", "^addition: incompatible matrix dimensions",
                 "^matrix multiplication: incompatible matrix dimensions", "^inv\\(\\): matrix appears to be singular$",
                 "^(Omega|omegaplus)\\[\\[[0-9]+\\]\\] must be finite")

ddp_sweep_valid <- function(trtsize, trttype) {
  d <- sim_ddp(nsubj = 5, nper = 3, trtsize = trtsize, nran = 2, seed = 4)
  car <- which(trttype == 1)
  list(y = d$y, X = d$X, Z = d$Z, subject = d$subject, Dose = d$Dose, trtsize = d$trtsize, trttype = trttype,
       Omega = lapply(car, function(t) path_adj(trtsize[t])$Omega),
       omegaplus = lapply(car, function(t) path_adj(trtsize[t])$omegaplus),
       niter = 8L, nburn = 2L, nthin = 2L, concshape = 1, concrate = 1, nclustinit = 2L)
}

ddp_kinds <- c(y = "obsvec", X = "obsmat", Z = "obsmat", subject = "ids", Dose = "unitmat", trtsize = "unitvec",
               trttype = "unitvec", niter = "count", nburn = "count", nthin = "count", concshape = "positive",
               concrate = "positive", nclustinit = "count")

test_that("DDP with every treatment type rejects every malformed argument cleanly", {
  v <- ddp_sweep_valid(c(2L, 1L, 2L), c(1L, 3L, 2L))
  Om <- v$Omega[[1]]
  sw <- sweep_entry("DDP", v, ddp_kinds,
                    valid_ok = c("nburn:zero", "no fixed effects", "omegaplus long"),
                    extra = list(`nburn>niter` = list(nburn = 9L), `nothing kept` = list(niter = 3L, nburn = 2L),
                                 `no random effect` = list(Z = v$Z[, 0, drop = FALSE]),
                                 `no fixed effects` = list(X = v$X[, 0, drop = FALSE]),
                                 `rank-deficient X` = list(X = cbind(v$X, v$X[, 1])),
                                 `intercept in X` = list(X = cbind(1, v$X)),
                                 `too many initial clusters` = list(nclustinit = 6L),
                                 `huge initial cluster count` = list(nclustinit = 2000000000L),
                                 `Omega empty` = list(Omega = list()), `Omega long` = list(Omega = c(v$Omega, v$Omega)),
                                 `omegaplus empty` = list(omegaplus = list()),
                                 `omegaplus long` = list(omegaplus = c(v$omegaplus, v$omegaplus)),
                                 `Omega element a vector` = list(Omega = list(as.vector(Om))),
                                 `Omega element character` = list(Omega = list(matrix("a", 2, 2))),
                                 `Omega element NA` = list(Omega = list(replace(Om, 1, NA))),
                                 `Omega element 3 x 3` = list(Omega = list(path_adj(3)$Omega)),
                                 `Omega element not square` = list(Omega = list(Om[, 1, drop = FALSE])),
                                 `omegaplus element short` = list(omegaplus = list(1)),
                                 `omegaplus element NaN` = list(omegaplus = list(c(1, NaN))),
                                 `omegaplus element a function` = list(omegaplus = list(sum)),
                                 `trtsize zero` = list(trtsize = c(2L, 0L, 2L), Dose = v$Dose[, -4]),
                                 `trtsize huge` = list(trtsize = c(2L, 1L, .Machine$integer.max)),
                                 `trttype code 4` = list(trttype = c(1L, 4L, 2L)),
                                 `singular CAR block` = list(Omega = list(Om * 2)),
                                 `Omega element asymmetric` = list(Omega = list(replace(Om, cbind(1, 2), 2))),
                                 `Omega element with a diagonal` = list(Omega = list(Om + diag(2))),
                                 `Omega element negative` = list(Omega = list(-Om), omegaplus = list(-rowSums(Om))),
                                 `Omega element 1 x 1` = list(Omega = list(matrix(0, 1, 1)), omegaplus = list(1)),
                                 `dose without neighbours` = list(Omega = list(0 * Om), omegaplus = list(c(0, 0))),
                                 `omegaplus element not the row sums` = list(omegaplus = list(2 * v$omegaplus[[1]]))))
  expect_sweep(sw, ddp_allowed)
  expect_false(any(vapply(sw$results[c("rank-deficient X", "intercept in X")], `[[`, logical(1), "seed_moved")))
})

test_that("DDP without treatments rejects every malformed argument cleanly", {
  v <- ddp_sweep_valid(integer(0), integer(0))
  sw <- sweep_entry("DDP", v, ddp_kinds[c("y", "X", "Z", "subject", "Dose", "trtsize", "trttype", "nclustinit")],
                    # an empty vector stays empty when shortened or lengthened
                    valid_ok = c("trtsize:short", "trttype:short", "trtsize:long", "trttype:long", "Omega anything",
                                 "no fixed effects"),
                    extra = list(`Omega anything` = list(Omega = list(1, "a"), omegaplus = "b"),
                                 `no fixed effects` = list(X = v$X[, 0, drop = FALSE]),
                                 `one treatment, no Dose column` = list(trtsize = 1L, trttype = 3L)))
  expect_sweep(sw, ddp_allowed)
})
