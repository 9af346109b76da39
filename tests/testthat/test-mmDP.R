mmdp_names <- c("Deviance", "devres", "lpml", "Beta", "Alpha", "C", "B", "U", "MM", "Tauu", "Taue", "Taub",
                "Residuals", "M", "Num", "optPartition", "bigSmin")
mmdp_names_of <- function(entry) if (entry == "mmIgroupDP") append(mmdp_names, "Eta", after = 8) else mmdp_names

test_that("the three samplers return their lists in order with their shapes and types", {
  for (entry in names(mmdp_entries)) {
    d <- sim_mmdp(nsubj = 7, nper = 3, nunits = 5, nran = 2, ngroups = 2, prior = mmdp_entries[[entry]])
    set.seed(1)
    r <- mmdp_call(entry, mmdp_args(d, entry, niter = 25L, nburn = 5L, nthin = 2L))
    expect_identical(names(r), mmdp_names_of(entry), info = entry)
    dims <- list(Deviance = c(10, 1), devres = c(4, 1), Beta = c(10, 2), Alpha = c(10, 1), C = c(10, 1),
                 B = c(10, 14), U = c(10, 5), Eta = c(10, 2), MM = c(10, 7), Tauu = c(10, 1), Taue = c(10, 1),
                 Taub = c(10, 2), Residuals = c(10, 21), M = c(10, 1))
    for (nm in intersect(names(dims), names(r))) {
      expect_identical(dim(r[[nm]]), as.integer(dims[[nm]]), info = paste(entry, nm))
      expect_identical(typeof(r[[nm]]), if (nm == "M") "integer" else "double", info = paste(entry, nm))
    }
    expect_identical(length(r$lpml), 1L)
    expect_null(dim(r$lpml))
    expect_type(r$Num, "list")
    expect_identical(dim(r$Num), c(10L, 1L))
    for (e in 1:10) {
      expect_identical(typeof(r$Num[[e]]), "integer")
      expect_identical(dim(r$Num[[e]]), c(r$M[e], 1L))
    }
    op <- r$optPartition
    expect_identical(dim(op), c(3L, 1L))
    expect_identical(lapply(op, dim), list(c(7L, 7L), c(10L, 1L), c(10L, 7L)))
    expect_identical(vapply(op, typeof, ""), rep("double", 3))
    expect_identical(dim(r$bigSmin), c(length(r$bigSmin), 1L))
    for (cl in r$bigSmin) {
      expect_identical(typeof(cl), "double")
      expect_identical(ncol(cl), 1L)
    }
  }
})

test_that("the keep rule stores the last iteration of every complete thinning block", {
  for (entry in names(mmdp_entries)) {
    d <- sim_mmdp(nsubj = 6, nper = 3, nunits = 4, prior = mmdp_entries[[entry]])
    set.seed(11); full <- mmdp_call(entry, mmdp_args(d, entry, niter = 10L, nburn = 0L, nthin = 1L))
    set.seed(11); thin <- mmdp_call(entry, mmdp_args(d, entry, niter = 10L, nburn = 3L, nthin = 3L))
    expect_identical(nrow(full$Beta), 10L)
    # iterations 5 and 8, counted from 0
    for (nm in intersect(c("Deviance", "Beta", "Alpha", "C", "B", "U", "Eta", "MM", "Tauu", "Taue", "Taub",
                           "Residuals", "M"), names(full)))
      expect_identical(thin[[nm]], full[[nm]][c(6, 9), , drop = FALSE], info = paste(entry, nm))
    expect_identical(thin$Num, full$Num[c(6, 9), , drop = FALSE], info = entry)
    expect_identical(thin$optPartition[[3]], full$optPartition[[3]][c(6, 9), , drop = FALSE], info = entry)
  }
})

test_that("every kept draw keeps the cluster invariants and the identities between the chains", {
  for (entry in names(mmdp_entries)) {
    prior <- mmdp_entries[[entry]]
    d <- sim_mmdp(nsubj = 12, nper = 4, nunits = 6, nran = 2, prior = prior, seed = 2)
    nsubj <- 12; nran <- 2
    set.seed(5)
    r <- mmdp_call(entry, mmdp_args(d, entry, niter = 60L, nburn = 10L, nthin = 2L))
    labs <- r$optPartition[[3]]
    nkeep <- nrow(r$Beta)
    ok <- vapply(seq_len(nkeep), function(e) {
      lab <- labs[e, ]
      num <- drop(r$Num[[e]])
      b <- matrix(r$B[e, ], nsubj, nran)
      # labels contiguous from 0, counted by Num, which sums to nsubj; the
      # subjects of one cluster share their effects
      c(contiguous = setequal(lab, seq_len(r$M[e]) - 1),
        counted = identical(num, tabulate(lab + 1, r$M[e])),
        total = sum(num) == nsubj,
        shared = all(vapply(unique(lab), function(m) nrow(unique(b[lab == m, , drop = FALSE])) == 1, NA)))
    }, logical(4))
    expect_true(all(ok), info = paste(entry, paste(rownames(ok)[!apply(ok, 1, all)], collapse = " ")))
    fit <- t(vapply(seq_len(nkeep), function(e) {
      b <- matrix(r$B[e, ], nsubj, nran)
      r$Alpha[e] + drop(d$X %*% r$Beta[e, ]) + drop(d$W %*% r$U[e, ]) + rowSums(d$Z * b[d$subject, , drop = FALSE])
    }, d$y))
    expect_equal(r$Residuals, matrix(d$y, nkeep, length(d$y), byrow = TRUE) - fit, tolerance = 1e-10)
    expect_equal(drop(r$Deviance), -2 * rowSums(dnorm(r$Residuals, 0, sqrt(1 / drop(r$Taue)), log = TRUE)),
                 tolerance = 1e-10)
    expect_equal(r$MM, r$U %*% t(d$Wsubj), tolerance = 1e-10)
    if (prior == "car") expect_equal(rowMeans(r$U), rep(0, nrow(r$U)), tolerance = 1e-12)
    if (prior == "group") expect_equal(rowSums(r$Eta), rep(0, nrow(r$Eta)), tolerance = 1e-12)
    # mean-density DIC and LPML from the densities of the kept draws
    dens <- dnorm(r$Residuals, 0, sqrt(1 / drop(r$Taue)))
    expect_equal(r$devres[2], mean(r$Deviance))
    expect_equal(r$devres[3], -2 * sum(log(colMeans(dens))))
    expect_equal(r$devres[1], 2 * r$devres[2] - r$devres[3])
    expect_equal(r$devres[4], r$devres[1] - r$devres[2])
    expect_equal(r$lpml, sum(log(1 / colMeans(1 / dens))))
    # least-squares summary: Phat from the label draws, the chosen draw first
    same <- Reduce(`+`, lapply(seq_len(nrow(labs)), function(e) outer(labs[e, ], labs[e, ], "==") * 1)) / nrow(labs)
    expect_equal(r$optPartition[[1]], same)
    dist <- apply(labs, 1, function(l) sum((outer(l, l, "==") - same)^2))
    # draws ordered by distance (ties among more than 16 draws in any order)
    ord <- drop(r$optPartition[[2]])
    expect_identical(sort(ord), seq_len(nrow(labs)) - 1)
    expect_true(all(diff(dist[ord + 1]) > -1e-12))
    best <- labs[r$optPartition[[2]][1] + 1, ]
    expect_identical(lapply(r$bigSmin, drop),
                     lapply(seq_len(max(best) + 1) - 1, function(m) as.numeric(which(best == m))))
  }
})

test_that("short runs equal a plain-R replay of the full conditionals", {
  for (entry in names(mmdp_entries)) {
    prior <- mmdp_entries[[entry]]
    for (cs in list(list(nsubj = 7, nper = 3, nunits = 5, nran = 2, seed = 3),
                    list(nsubj = 1, nper = 4, nunits = 3, nran = 1, seed = 4))) {
      d <- do.call(sim_mmdp, c(cs, list(prior = prior, ngroups = 2)))
      set.seed(42)
      r <- mmdp_call(entry, mmdp_args(d, entry, niter = 5L, nburn = 0L, concshape = 2, concrate = 0.5,
                                      ustrength = 1.5))
      set.seed(42); p <- replay_mmdp(d, 5L, prior, concshape = 2, concrate = 0.5, ustrength = 1.5)
      info <- paste(entry, cs$nsubj)
      expect_identical(unname(r$optPartition[[3]]), unname(p$labels) + 0, info = info)
      expect_identical(lapply(r$Num, drop), p$Num, info = info)
      expect_identical(drop(r$M), unname(drop(p$M)), info = info)
      for (nm in intersect(c("Beta", "Alpha", "C", "B", "U", "Eta", "MM", "Tauu", "Taue", "Taub", "Residuals"),
                           names(r)))
        expect_equal(unname(r[[nm]]), unname(p[[nm]]), tolerance = 1e-10, info = paste(info, nm))
    }
  }
})

test_that("a single subject forms one cluster, and one group leaves the group effects at zero", {
  for (entry in names(mmdp_entries)) {
    d <- sim_mmdp(nsubj = 1, nper = 6, nunits = 4, prior = mmdp_entries[[entry]], ngroups = 1)
    set.seed(8)
    r <- mmdp_call(entry, mmdp_args(d, entry, niter = 15L, nburn = 5L))
    expect_identical(drop(r$M), rep(1L, 10), info = entry)
    expect_identical(lapply(r$Num, drop), rep(list(1L), 10), info = entry)
    expect_identical(lapply(r$bigSmin, drop), list(1), info = entry)
    if (entry == "mmIgroupDP") expect_identical(r$Eta, matrix(0, 10, 1))
  }
})

test_that("runs repeat from the seed and advance R's stream", {
  for (entry in names(mmdp_entries)) {
    d <- sim_mmdp(nsubj = 8, nper = 3, nunits = 5, prior = mmdp_entries[[entry]])
    a <- mmdp_args(d, entry, niter = 30L, nburn = 5L, nthin = 2L)
    set.seed(7); r1 <- mmdp_call(entry, a); after <- runif(1)
    set.seed(99); mmdp_call(entry, a)
    set.seed(7); r2 <- mmdp_call(entry, a)
    expect_identical(r1, r2, info = entry)
    set.seed(7); expect_false(identical(runif(1), after), info = entry)
  }
})

test_that("three subject groups and the unit effects are recovered", {
  for (entry in names(mmdp_entries)) {
    d <- sim_mmdp(nsubj = 30, nper = 6, nunits = 16, prior = mmdp_entries[[entry]], seed = 21)
    set.seed(3)
    r <- mmdp_call(entry, mmdp_args(d, entry, niter = 800L, nburn = 200L, nthin = 2L))
    best <- r$optPartition[[3]][r$optPartition[[2]][1] + 1, ]
    expect_gt(adj_rand(best, d$cluster), 0.9)
    expect_gt(cor(colMeans(r$U), d$u), 0.9)
    expect_equal(colMeans(r$Beta), c(1, -0.5), tolerance = 0.1)
  }
})

test_that("subjects with many observations are still clustered by their data", {
  # With 300 observations per subject the cluster likelihoods lie far below
  # (noisy data) or far above (precise data) what exp() can represent; the
  # partition must follow the data all the same.
  for (entry in names(mmdp_entries)) for (taue in c(0.04, 1e4)) {
    d <- sim_mmdp(nsubj = 6, nper = 300, nunits = 6, prior = mmdp_entries[[entry]], taue = taue, seed = 9)
    set.seed(4)
    r <- mmdp_call(entry, mmdp_args(d, entry, niter = 60L, nburn = 20L))
    # labels drawn at random would give adjusted Rand indices near 0
    ari <- apply(r$optPartition[[3]], 1, adj_rand, b = d$cluster)
    expect_gt(mean(ari), 0.6, label = paste(entry, taue))
    best <- r$optPartition[[3]][r$optPartition[[2]][1] + 1, ]
    expect_identical(adj_rand(best, d$cluster), 1, label = paste(entry, taue))
  }
})

test_that("bad arguments end in the documented R errors", {
  d <- sim_mmdp(nsubj = 5, nper = 2, nunits = 4, ngroups = 2)
  for (entry in names(mmdp_entries)) {
    base <- mmdp_args(d, entry, niter = 10L, nburn = 0L)
    cases <- list(
      list(list(y = letters[1:10]), "not compatible with requested type"),
      list(list(W = as.vector(d$W)), "not a matrix"),
      list(list(niter = 1:2), "expecting a single value"),
      list(list(concshape = c(1, 1)), "expecting a single value"),
      list(list(Z = d$Z[, 0, drop = FALSE]), "Mat::operator(): index out of bounds"),
      list(list(niter = 5L, nburn = 4L, nthin = 2L), "Mat::operator(): index out of bounds"),
      list(list(y = d$y[-1]), "y has 9 entries but X has 10 rows"),
      list(list(Z = d$Z[-1, , drop = FALSE]), "Z has 9 rows but X has 10 rows"),
      list(list(W = d$W[-1, ]), "W has 9 rows but X has 10 rows"),
      list(list(W = replace(d$W, 5, NaN)), "W must be finite but entry 5 is NA or NaN"),
      list(list(subject = rep(1:5, 2)), "subject must be sorted"),
      list(list(subject = d$subject + 1L), "Mat::operator(): index out of bounds"),
      list(list(subject = replace(d$subject, 3:4, 3L)), "Mat::rows(): indices out of bounds or incorrectly used"),
      list(list(nthin = 0L), "nthin must be at least 1, not 0"),
      list(list(niter = 5L, nburn = 6L), "nburn (6) must not exceed niter (5)"),
      list(list(ustrength = 0), "ustrength must be positive and finite"),
      list(list(concshape = 0), "concshape must be positive and finite"),
      list(list(concshape = Inf), "concshape must be positive and finite"),
      list(list(concrate = -1), "concrate must be positive and finite"),
      list(list(concrate = NA_real_), "concrate must be positive and finite"),
      # mmIplusDP and mmIgroupDP convert concrate before ustrength, mmCplusDP
      # its arguments in order
      list(list(ustrength = "a", concrate = c(1, 2)),
           if (entry == "mmCplusDP") "not compatible with requested type" else "expecting a single value"),
      list(list(ustrength = c(1, 2), concrate = "a"),
           if (entry == "mmCplusDP") "expecting a single value" else "not compatible with requested type"))
    if (entry == "mmCplusDP") cases <- c(cases, list(
      list(list(Omega = d$Omega[-1, ]), "Omega must be square but has 3 rows and 4 columns"),
      list(list(W = d$W[, -1], Wsubj = d$Wsubj[, -1]), "W has 3 columns but the number of units"),
      list(list(omegaplus = d$omegaplus[-1]), "omegaplus has 3 entries but Omega has 4 columns"),
      list(list(islands = c(1L, 1L, 3L, 3L)), "islands must be consecutive"),
      list(list(Omega = replace(d$Omega, 2, NA)), "Omega must be finite")))
    else cases <- c(cases, list(
      list(list(Wsubj = d$Wsubj[, -1]), "Wsubj has 3 columns but the number of units (columns of W) is 4"),
      list(list(W = d$W[, 0, drop = FALSE], Wsubj = d$Wsubj[, 0, drop = FALSE]), "W has no columns")))
    if (entry == "mmIgroupDP") cases <- c(cases, list(
      list(list(H = d$H[-1, ]), "H has 3 rows but the number of units (columns of W) is 4"),
      list(list(H = d$H[, 0, drop = FALSE]), "H has no columns"),
      list(list(H = replace(d$H, 3, Inf)), "H must be finite but entry 3 is infinite"),
      # H is converted before Wsubj
      list(list(H = as.vector(d$H), Wsubj = list(1)), "not a matrix")))
    for (cs in cases)
      expect_error(mmdp_call(entry, modifyList(base, cs[[1]])), cs[[2]], fixed = TRUE,
                   info = paste(entry, deparse(cs[[1]])))
    # a double niter is a valid count
    set.seed(1); r <- mmdp_call(entry, modifyList(base, list(niter = 10)))
    expect_identical(nrow(r$Beta), 10L)
  }
})
