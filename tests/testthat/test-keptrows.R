# The wide chains (B, Residuals, U, MM, the label draws) are written a block of
# kept draws at a time, the narrow ones (Beta, Alpha, Taue, M) row by row. Each
# kept row of the wide chains must belong to the draw of the same row of the
# narrow ones, for kept counts below, at and across the block size.

kept_fit_b <- function(Z, subject, brow) rowSums(Z * matrix(brow, ncol = ncol(Z))[subject, , drop = FALSE])

test_that("every kept row of the wide chains belongs to the same draw as the narrow chains", {
  dl <- sim_lgm(nsubj = 6, nper = 3)
  dm <- sim_mm(nunits = 6L, nislands = 2L, nsubj = 5L, nper = 3L, taub = c(2, 3), seed = 2)
  di <- sim_mmi(nsubj = 5, nper = 3, nunits = 5, ngroups = 2)
  dd <- sim_mmdp(nsubj = 6, nper = 2, nunits = 4, ngroups = 2)
  dv <- sim_mmmv(nsubj = 5, nper = 3, nunits = 6, nueff = 2, nran = 2, nislands = 2L, seed = 2)
  du <- sim_mmmult(types = c(1, 3, 2, 4), nunits = c(6, 5, 4, 5), nsubj = 5, nper = 3, seed = 7)
  call <- function(entry, a) do.call(.Call, c(list(entry), unname(a), PACKAGE = "parvolinth"))
  # nkeep of 3, 8 and 17 (nthin 2 where the sampler thins)
  for (nk in c(3L, 8L, 17L)) {
    nit <- 2L * nk + 3L
    fits <- list(
      lgm = list(call("lgm", list(dl$y, dl$X, dl$Z, dl$subject, nit, 3L, 2L)), dl),
      DPre = list(call("DPre", list(dl$y, dl$X, dl$Z, dl$subject, nit, 3L, 2L, 1, 1)), dl),
      mmC = list(call("mmC", list(dm$y, dm$X, dm$Z, dm$W, dm$Wsubj, dm$Omega, dm$omegaplus, dm$islands, dm$subject,
                                  nk + 2L, 2L, 1)), dm),
      mmCchol = list(call("mmCchol", list(dm$y, dm$X, dm$Z, dm$W, dm$Wsubj, dm$Omega, dm$omegaplus, dm$islands,
                                          dm$subject, nk + 2L, 2L, 1)), dm),
      mmI = list(call("mmI", list(di$y, di$X, di$Z, di$W, di$Wsubj, di$subject, nk + 2L, 2L, 1)), di),
      mmIgroup = list(call("mmIgroup", list(di$y, di$X, di$Z, di$W, di$Wsubj, di$H, di$subject, nk + 2L, 2L, 1)),
                      di))
    for (e in names(mmdp_entries)) fits[[e]] <- list(call(e, mmdp_args(dd, e, nit, 3L, 2L)), dd)
    for (e in c("mmCmiar", "mmCmvplusDP")) fits[[e]] <- list(call(e, mmmv_args(dv, e, nit, 3L, 2L)), dv)
    fits$mmmult <- list(call("mmmult", mmmult_args(du, nit, 3L, 2L)), du)
    for (nm in names(fits)) {
      r <- fits[[nm]][[1]]; d <- fits[[nm]][[2]]
      info <- paste(nm, "nkeep", nk)
      expect_identical(nrow(r$Residuals), nk, info = info)
      for (e in seq_len(nk)) {
        mm <- if (nm == "mmmult") {
          Reduce(`+`, Map(function(W, U) drop(W %*% U[e, ]), d$wmats, r$U))
        } else if (nm %in% c("mmCmiar", "mmCmvplusDP")) {
          U <- matrix(r$U[e, ], ncol(d$W))
          expect_equal(r$MM[e, ], as.vector(d$Wsubj %*% U), tolerance = 1e-10, info = info)
          rowSums(d$Zmm * (d$W %*% U))
        } else if (!is.null(r[["U"]])) {
          expect_equal(r$MM[e, ], drop(d$Wsubj %*% r$U[e, ]), tolerance = 1e-10, info = info)
          drop(d$W %*% r$U[e, ])
        } else 0
        res <- d$y - r$Alpha[e] - drop(d$X %*% r$Beta[e, ]) - kept_fit_b(d$Z, d$subject, r$B[e, ]) - mm
        expect_equal(r$Residuals[e, ], res, tolerance = 1e-10, info = info)
        if (!is.null(r[["M"]]))
          expect_identical(length(unique(r$optPartition[[3]][e, ])), as.integer(r[["M"]][e]), info = info)
      }
      if (!is.null(r[["Devmarg"]]))
        expect_equal(r$Devmarg, dnorm(r$Residuals, 0, sqrt(1 / r$Taue[, 1])), tolerance = 1e-12, info = info)
    }
  }
})
