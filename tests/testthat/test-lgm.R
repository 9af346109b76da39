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
