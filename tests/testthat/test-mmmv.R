mmmv_names <- list(
  mmCmiar = c("Deviance", "devres", "logcpo", "lpml", "Beta", "Alpha", "B", "U", "MM", "Tauu", "Rhotauu", "Taue",
              "Taub", "Residuals"),
  mmCmvplusDP = c("Deviance", "devres", "lpml", "Beta", "Alpha", "C", "B", "U", "MM", "Tauu", "Rhotauu", "Taue",
                  "Taub", "Residuals", "M", "Num", "optPartition", "bigSmin"))
mmmv_entries <- names(mmmv_names)
mmmv_chains <- c("Deviance", "Beta", "Alpha", "C", "B", "U", "MM", "Tauu", "Rhotauu", "Taue", "Taub", "Residuals",
                 "M")

test_that("both samplers return their lists in order with their shapes and types", {
  for (entry in mmmv_entries) for (q in c(1L, 3L)) {
    d <- sim_mmmv(nsubj = 7, nper = 3, nunits = 5, nueff = q, nran = 2)
    set.seed(1)
    r <- mmmv_call(entry, mmmv_args(d, entry, niter = 10L, nburn = 4L, nthin = 2L))
    info <- paste(entry, q)
    expect_identical(names(r), mmmv_names[[entry]], info = info)
    dims <- list(Deviance = c(3, 1), devres = c(4, 1), logcpo = c(1, 21), Beta = c(3, 2), Alpha = c(3, 1),
                 C = c(3, 1), B = c(3, 14), U = c(3, 5 * q), MM = c(3, 7 * q), Tauu = c(3, q),
                 Rhotauu = c(3, q * (q - 1) / 2), Taue = c(3, 1), Taub = c(3, 2), Residuals = c(3, 21), M = c(3, 1))
    for (nm in intersect(names(dims), names(r))) {
      expect_identical(dim(r[[nm]]), as.integer(dims[[nm]]), info = paste(info, nm))
      expect_identical(typeof(r[[nm]]), if (nm == "M") "integer" else "double", info = paste(info, nm))
    }
    expect_identical(length(r$lpml), 1L)
    expect_null(dim(r$lpml))
    if (entry == "mmCmvplusDP") {
      expect_identical(dim(r$Num), c(3L, 1L))
      for (e in 1:3) expect_identical(dim(r$Num[[e]]), c(r$M[e], 1L))
      expect_identical(typeof(r$Num[[1]]), "integer")
      expect_identical(dim(r$optPartition), c(3L, 1L))
      expect_identical(lapply(r$optPartition, dim), list(c(7L, 7L), c(3L, 1L), c(3L, 7L)))
      expect_identical(vapply(r$optPartition, typeof, ""), rep("double", 3))
      expect_identical(dim(r$bigSmin), c(length(r$bigSmin), 1L))
      expect_setequal(unlist(lapply(r$bigSmin, drop)), 1:7)
    }
  }
})

test_that("a short run equals a plain-R replay of every draw", {
  cases <- expand.grid(entry = mmmv_entries, carflag = 0:1, nueff = 1:2, stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    info <- paste(cs$entry, "carflag", cs$carflag, "nueff", cs$nueff)
    d <- sim_mmmv(nsubj = 6, nper = 4, nunits = 6, nueff = cs$nueff, nran = 2, seed = 3 + k)
    dp <- cs$entry == "mmCmvplusDP"
    set.seed(5)
    r <- mmmv_call(cs$entry, mmmv_args(d, cs$entry, niter = 9L, nburn = 2L, nthin = 2L, carflag = cs$carflag,
                                       uscale = 2))
    after <- runif(1)
    set.seed(5)
    p <- replay_mmmv(d, 9, 2, 2, cs$carflag, dp = dp, uscale = 2)
    # the sampler leaves R's stream where the replay does
    expect_identical(after, runif(1), info = info)
    for (nm in intersect(mmmv_chains, names(r))) {
      expect_identical(nrow(r[[nm]]), 3L, info = paste(info, nm))
      expect_equal(unname(as.vector(r[[nm]])), as.vector(p[[nm]]), tolerance = 1e-9, info = paste(info, nm))
    }
    expect_equal(drop(r$devres), p$devres, tolerance = 1e-9, info = info)
    expect_equal(r$lpml, p$lpml, tolerance = 1e-9, info = info)
    if (dp) {
      expect_identical(unname(r$optPartition[[3]]), unname(p$labels) + 0, info = info)
      expect_identical(lapply(r$Num, drop), p$Num, info = info)
    } else {
      expect_equal(drop(r$logcpo), p$logcpo, tolerance = 1e-9, info = info)
    }
  }
})

test_that("a correlated prior matrix and several islands enter the replay too", {
  d <- sim_mmmv(nsubj = 5, nper = 3, nunits = 6, nueff = 3, nislands = 2L, seed = 9)
  for (entry in mmmv_entries) {
    # ucorr 0.5 is read as 0
    for (uc in list(0L, 0.5)) {
      set.seed(2)
      r <- mmmv_call(entry, mmmv_args(d, entry, niter = 4L, nburn = 0L, uscale = 0.5, ucorr = uc))
      set.seed(2)
      p <- replay_mmmv(d, 4, 0, 1, 1L, dp = entry == "mmCmvplusDP", uscale = 0.5, ucorr = 0L)
      for (nm in c("U", "Tauu", "Rhotauu", "Residuals"))
        expect_equal(unname(as.vector(r[[nm]])), as.vector(p[[nm]]), tolerance = 1e-9, info = paste(entry, nm))
    }
  }
  # a nonzero integer correlation with one effect changes nothing
  d1 <- sim_mmmv(nsubj = 5, nper = 3, nunits = 4, nueff = 1, seed = 4)
  set.seed(3); a <- mmmv_call("mmCmiar", mmmv_args(d1, "mmCmiar", niter = 5L, nburn = 0L, ucorr = 7L))
  set.seed(3); b <- mmmv_call("mmCmiar", mmmv_args(d1, "mmCmiar", niter = 5L, nburn = 0L, ucorr = 0L))
  expect_identical(a, b)
})

test_that("the keep rule stores the last iteration of every complete thinning block", {
  for (entry in mmmv_entries) {
    d <- sim_mmmv(nsubj = 6, nper = 3, nunits = 5, nueff = 2)
    set.seed(11); full <- mmmv_call(entry, mmmv_args(d, entry, niter = 19L, nburn = 0L, nthin = 1L))
    set.seed(11); thin <- mmmv_call(entry, mmmv_args(d, entry, niter = 19L, nburn = 10L, nthin = 3L))
    set.seed(11); again <- mmmv_call(entry, mmmv_args(d, entry, niter = 19L, nburn = 10L, nthin = 3L))
    expect_identical(thin, again)
    # iterations 12, 15 and 18, counted from 0
    for (nm in intersect(mmmv_chains, names(full)))
      expect_identical(thin[[nm]], full[[nm]][c(13, 16, 19), , drop = FALSE], info = paste(entry, nm))
  }
})

test_that("every kept draw keeps the identities between the chains", {
  for (entry in mmmv_entries) for (cf in 0:1) {
    info <- paste(entry, cf)
    d <- sim_mmmv(nsubj = 10, nper = 4, nunits = 8, nueff = 2, nran = 2, nislands = 2L, seed = 6)
    nsubj <- 10; nunits <- 8; nran <- 2
    set.seed(4)
    r <- mmmv_call(entry, mmmv_args(d, entry, niter = 40L, nburn = 10L, nthin = 3L, carflag = cf))
    for (e in seq_len(nrow(r$Beta))) {
      U <- matrix(r$U[e, ], nunits, 2)
      B <- matrix(r$B[e, ], nsubj, nran)
      fit <- r$Alpha[e] + drop(d$X %*% r$Beta[e, ]) + rowSums(d$Z * B[d$subject, ]) + mmmv_term(d$W, d$Zmm, U)
      expect_equal(r$Residuals[e, ], d$y - fit, tolerance = 1e-10, info = info)
      expect_equal(r$MM[e, ], as.vector(d$Wsubj %*% U), tolerance = 1e-12, info = info)
      expect_equal(r$Deviance[e], -2 * sum(dnorm(r$Residuals[e, ], 0, 1 / sqrt(r$Taue[e]), log = TRUE)),
                   tolerance = 1e-10, info = info)
      # CAR: one mean per effect over all units, whatever the islands
      if (cf == 1) expect_equal(colMeans(U), c(0, 0), tolerance = 1e-12, info = info)
      if (entry == "mmCmvplusDP") {
        labs <- r$optPartition[[3]][e, ]
        expect_equal(sort(unique(labs)), seq(0, r$M[e] - 1), info = info)
        expect_equal(sum(r$Num[[e]]), nsubj)
        expect_identical(as.vector(table(labs)), as.vector(r$Num[[e]]), info = info)
        for (m in unique(labs)) expect_identical(nrow(unique(B[labs == m, , drop = FALSE])), 1L, info = info)
      }
    }
    if (cf == 0) expect_true(all(abs(colMeans(matrix(r$U[1, ], nunits, 2))) > 1e-8), info = info)
    dv <- drop(r$devres)
    expect_equal(dv[2], mean(r$Deviance), info = info)
    expect_equal(dv[1], 2 * dv[2] - dv[3], info = info)
    expect_equal(dv[4], dv[1] - dv[2], info = info)
    if (entry == "mmCmiar") {
      expect_equal(r$lpml, sum(r$logcpo), info = info)
    }
  }
})

test_that("the DIC of one kept draw has no effective parameters", {
  d <- sim_mmmv(nsubj = 6, nper = 3, nunits = 5, nueff = 2)
  set.seed(8)
  r <- mmmv_call("mmCmiar", mmmv_args(d, "mmCmiar", niter = 6L, nburn = 5L))
  expect_equal(r$devres[3], r$Deviance[1], tolerance = 1e-10)
  expect_equal(r$devres[4], 0, tolerance = 1e-8)
})

# The unit effects (12 units, 2 effects), the fixed effects c(1, -0.5) and the
# error precision 9 of the recovery fixtures, under carflag cf.
expect_mmmv_recovery <- function(r, d, cf) {
  Ubar <- matrix(colMeans(r$U), 12, 2)
  # the independent prior does not centre: compare centred effects
  for (g in 1:2) expect_gt(cor(Ubar[, g], d$U[, g]), 0.9, label = paste("carflag", cf, "effect", g))
  for (j in 1:2) {
    ci <- quantile(r$Beta[, j], c(0.025, 0.975))
    expect_true(ci[1] < c(1, -0.5)[j] && c(1, -0.5)[j] < ci[2], label = paste("beta", j, cf))
  }
  ci <- quantile(r$Taue, c(0.025, 0.975))
  expect_true(ci[1] < 9 && 9 < ci[2], label = paste("taue", cf))
}

test_that("the samplers recover known unit-effect vectors, fixed effects and the error precision", {
  d <- sim_mmmv(nsubj = 80, nper = 8, nunits = 12, nueff = 2, nmemb = 2, taue = 9, seed = 21)
  for (cf in 0:1) {
    set.seed(31)
    r <- mmmv_call("mmCmiar", mmmv_args(d, "mmCmiar", niter = 1500L, nburn = 500L, nthin = 2L, carflag = cf))
    expect_mmmv_recovery(r, d, cf)
  }
})

test_that("the Dirichlet-process sampler recovers the subject partition and the unit effects", {
  d <- sim_mmmv(nsubj = 60, nper = 8, nunits = 12, nueff = 2, nmemb = 2, taue = 9, centres = c(-3, 0, 3),
                seed = 22)
  for (cf in 0:1) {
    set.seed(32)
    r <- mmmv_call("mmCmvplusDP", mmmv_args(d, "mmCmvplusDP", niter = 1200L, nburn = 400L, nthin = 2L,
                                            carflag = cf))
    best <- r$optPartition[[3]][r$optPartition[[2]][1] + 1, ]
    expect_gt(adj_rand(best, d$cluster), 0.9)
    expect_mmmv_recovery(r, d, cf)
  }
})

test_that("subjects with several hundred observations are clustered by their data", {
  # On the natural scale every weight of such a subject underflows and the
  # labels would be drawn uniformly.
  d <- sim_mmmv(nsubj = 6, nper = 400, nunits = 6, nueff = 2, centres = c(-2, 2), taue = 4, seed = 23)
  set.seed(33)
  r <- mmmv_call("mmCmvplusDP", mmmv_args(d, "mmCmvplusDP", niter = 60L, nburn = 20L))
  expect_false(anyNA(unlist(r[mmmv_chains[mmmv_chains %in% names(r)]])))
  best <- r$optPartition[[3]][r$optPartition[[2]][1] + 1, ]
  expect_equal(adj_rand(best, d$cluster), 1)
  expect_true(is.finite(r$lpml))
})

test_that("bad input gets an R error before anything is drawn", {
  d <- sim_mmmv(nsubj = 5, nper = 3, nunits = 5, nueff = 2)
  for (entry in mmmv_entries) {
    base <- mmmv_args(d, entry, niter = 6L, nburn = 1L)
    cases <- list(
      list(list(uscale = 0), "uscale must be positive"),
      list(list(uscale = -1), "uscale must be positive"),
      list(list(ucorr = 1L), "ucorr must not be 1 with 2 unit effects"),
      list(list(ucorr = -1L), "ucorr must not be -1 with 2 unit effects"),
      list(list(Zmm = cbind(d$Zmm, 1), ucorr = 1L), "ucorr must not be 1 with 3 unit effects"),
      list(list(nthin = 0L), "nthin must be at least 1"),
      list(list(nburn = -1L), "nburn must be at least 0"),
      list(list(nburn = 7L), "nburn \\(7\\) must not exceed niter"),
      list(list(islands = c(1L, 1L, 3L, 3L, 3L)), "islands must be consecutive"),
      list(list(islands = c(1L, 2L, 1L, 2L, 2L)), "islands must be sorted"),
      list(list(islands = c(2L, 2L, 3L, 3L, 3L)), "islands must start at 1"),
      list(list(islands = 1:4), "islands has 4 entries"),
      list(list(Zmm = d$Zmm[, 0, drop = FALSE]), "Zmm has no columns"),
      list(list(Zmm = d$Zmm[-1, ]), "Zmm has 14 rows but X has 15 rows"),
      list(list(W = d$W[, -1]), "W has 4 columns|Omega has 5 columns"),
      list(list(Wsubj = d$Wsubj[, -1]), "Wsubj has 4 columns"),
      list(list(subject = replace(d$subject, 2, NA)), "subject must not contain NA"),
      list(list(subject = rev(d$subject)), "Mat::operator\\(\\): index out of bounds|subject must be sorted"),
      list(list(subject = c(d$subject[1:12], 6L, 6L, 6L)), "Mat::rows\\(\\): indices out of bounds"),
      list(list(y = d$y[0], X = d$X[0, , drop = FALSE]), "X has no rows"))
    for (cs in cases) {
      a <- modifyList(base, cs[[1]])
      set.seed(1); s0 <- .Random.seed
      expect_error(mmmv_call(entry, a), cs[[2]], info = paste(entry, cs[[2]]))
      expect_identical(.Random.seed, s0, info = paste(entry, cs[[2]]))
    }
  }
})

test_that("indefinite or improper priors and empty designs end with the library's messages", {
  d <- sim_mmmv(nsubj = 5, nper = 3, nunits = 5, nueff = 3)
  for (entry in mmmv_entries) {
    base <- mmmv_args(d, entry, niter = 6L, nburn = 1L)
    run <- function(...) mmmv_call(entry, modifyList(base, list(...)))
    expect_error(run(uscale = Inf), "inv\\(\\): matrix appears to be singular", info = entry)
    expect_error(run(ucorr = 2L), "chol\\(\\): decomposition failed", info = entry)
    expect_error(run(ucorr = -1L), "chol\\(\\): decomposition failed", info = entry)
    expect_error(run(Z = d$Z[, 0, drop = FALSE]), "Mat::operator\\(\\): index out of bounds", info = entry)
    expect_error(run(niter = 2L, nburn = 2L),
                 if (entry == "mmCmiar") "mean\\(\\): object has no elements" else
                   "Mat::operator\\(\\): index out of bounds", info = entry)
  }
})

test_that("without the CAR prior Omega, omegaplus and islands are not read", {
  d <- sim_mmmv(nsubj = 5, nper = 3, nunits = 5, nueff = 2)
  for (entry in mmmv_entries) {
    set.seed(4); ref <- mmmv_call(entry, mmmv_args(d, entry, niter = 5L, nburn = 0L, carflag = 0L))
    # mmCmiar takes the number of units from the columns of Omega
    junk <- modifyList(d, list(Omega = if (entry == "mmCmiar") matrix(NA_real_, 2, 5) else matrix(0, 1, 1),
                               omegaplus = numeric(0), islands = c(9L, 2L)))
    set.seed(4); r <- mmmv_call(entry, mmmv_args(junk, entry, niter = 5L, nburn = 0L, carflag = 0L))
    expect_identical(r, ref, info = entry)
  }
})

test_that("a unit without any weight is drawn from its prior alone", {
  d <- sim_mmmv(nsubj = 6, nper = 4, nunits = 6, nueff = 2, nran = 2, seed = 12)
  # a unit without any weight keeps the sweep's prior draw
  d$W[, 4] <- 0
  for (entry in mmmv_entries) for (cf in 0:1) {
    set.seed(9)
    r <- mmmv_call(entry, mmmv_args(d, entry, niter = 5L, nburn = 0L, carflag = cf))
    set.seed(9)
    p <- replay_mmmv(d, 5, 0, 1, cf, dp = entry == "mmCmvplusDP")
    expect_equal(unname(as.vector(r$U)), as.vector(p$U), tolerance = 1e-9, info = paste(entry, cf))
  }
})

test_that("memory grows with the returned chains, not with observations times units", {
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "resident size is not meaningful under AddressSanitizer")
  skip_if_not(file.exists("/proc/self/clear_refs"))
  lib <- dirname(find.package("parvolinth"))
  tmp <- tempfile("mmmvmem")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE))
  set.seed(1)
  nobs <- 30000; nunits <- 500; nsubj <- 3000
  W <- matrix(0, nobs, nunits)
  W[cbind(rep(seq_len(nobs), each = 3), as.vector(replicate(nobs, sample.int(nunits, 3))))] <- 1 / 3
  args <- list(rnorm(nobs), matrix(rnorm(nobs * 2), nobs, 2), matrix(1, nobs, 1), cbind(1, rnorm(nobs)), W,
               diag(nunits)[1:10, ], matrix(0, nunits, nunits), numeric(nunits), rep(1L, nunits),
               rep(seq_len(nsubj), each = nobs / nsubj), 4L, 0L, 1L, 1, 0L, 0L)
  saveRDS(args, file.path(tmp, "args.rds"))
  # A fresh process that only reads the arguments, with every allocation
  # above 64 kB mapped on its own and returned when freed, so that resident
  # memory freed earlier cannot hide the call's own.
  code <- sprintf('
    suppressPackageStartupMessages(library(parvolinth, lib.loc = %s))
    args <- readRDS(%s)
    hwm <- function(key) { s <- readLines("/proc/self/status")
      1024 * as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[grepl(paste0("^", key, ":"), s)])) }
    invisible(gc(full = TRUE))
    writeLines("5", "/proc/self/clear_refs")
    before <- hwm("VmRSS")
    r <- do.call(.Call, c(list("mmCmiar"), args, PACKAGE = "parvolinth"))
    saveRDS(c(growth = hwm("VmHWM") - before, size = as.numeric(object.size(r))), %s)',
    deparse(lib), deparse(file.path(tmp, "args.rds")), deparse(file.path(tmp, "out.rds")))
  writeLines(code, file.path(tmp, "run.R"))
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", file.path(tmp, "run.R")),
                    env = "MALLOC_MMAP_THRESHOLD_=65536")
  expect_identical(status, 0L)
  res <- readRDS(file.path(tmp, "out.rds"))
  expect_lt(res[["growth"]], 1.25 * res[["size"]] + 64 * 2^20)
  # the bound is not met trivially: the call's own chains show up
  expect_gt(res[["growth"]], 0.5 * res[["size"]])
})
