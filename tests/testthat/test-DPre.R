dp_names <- c("Deviance", "Devmarg", "devres", "devresp", "logcpo", "lpml", "Beta", "Alpha", "C", "B",
              "Taue", "Taub", "Residuals", "M", "Num", "optPartition", "bigSmin")

test_that("DPre returns the seventeen elements with their shapes and types", {
  d <- sim_dp(nsubj = 7, nper = 3, nran = 2)
  set.seed(1)
  r <- run_dp(d, niter = 30L, nburn = 10L, nthin = 3L)
  nk <- 6L; nobs <- 21L
  expect_identical(names(r), dp_names)
  dims <- list(Deviance = c(nk, 1L), Devmarg = c(nk, nobs), devres = c(4L, 1L), devresp = c(4L, 1L),
               logcpo = c(1L, nobs), Beta = c(nk, 2L), Alpha = c(nk, 1L), C = c(nk, 1L), B = c(nk, 14L),
               Taue = c(nk, 1L), Taub = c(nk, 2L), Residuals = c(nk, nobs), M = c(nk, 1L))
  for (nm in names(dims)) {
    expect_identical(dim(r[[nm]]), dims[[nm]], info = nm)
    expect_identical(typeof(r[[nm]]), if (nm == "M") "integer" else "double", info = nm)
  }
  expect_identical(typeof(r$lpml), "double")
  expect_identical(length(r$lpml), 1L)
  expect_null(dim(r$lpml))

  expect_type(r$Num, "list")
  expect_identical(dim(r$Num), c(nk, 1L))
  for (k in seq_len(nk)) {
    expect_identical(typeof(r$Num[[k]]), "integer")
    expect_identical(dim(r$Num[[k]]), c(r$M[k], 1L))
  }
  op <- r$optPartition
  expect_type(op, "list")
  expect_identical(dim(op), c(3L, 1L))
  expect_identical(dim(op[[1]]), c(7L, 7L))
  expect_identical(dim(op[[2]]), c(nk, 1L))
  expect_identical(dim(op[[3]]), c(nk, 7L))
  for (j in 1:3) expect_identical(typeof(op[[j]]), "double")
  expect_type(r$bigSmin, "list")
  expect_identical(dim(r$bigSmin), c(length(r$bigSmin), 1L))
  for (cl in r$bigSmin) {
    expect_identical(typeof(cl), "double")
    expect_identical(ncol(cl), 1L)
  }
})

test_that("every kept draw satisfies the cluster invariants and the chain identities", {
  d <- sim_dp(nsubj = 12, nper = 4, nran = 2, seed = 2)
  set.seed(2)
  r <- run_dp(d, niter = 60L, nburn = 10L, nthin = 2L)
  L <- r$optPartition[[3]]
  nsubj <- 12
  for (k in seq_len(nrow(L))) {
    M <- r$M[k]
    num <- r$Num[[k]][, 1]
    expect_identical(sort(unique(L[k, ])), as.numeric(seq_len(M) - 1), info = k)
    expect_identical(length(num), M)
    expect_identical(sum(num), as.integer(nsubj))
    expect_identical(as.numeric(num), as.numeric(tabulate(L[k, ] + 1, M)))
    Bk <- matrix(r$B[k, ], nsubj, 2)
    loc <- Bk[match(seq_len(M) - 1, L[k, ]), , drop = FALSE]
    # Every subject carries its cluster's location, and clusters differ.
    expect_equal(Bk, loc[L[k, ] + 1, , drop = FALSE], tolerance = 0)
    expect_false(anyDuplicated(loc[, 1]) > 0)
    fit <- r$Alpha[k] + drop(d$X %*% r$Beta[k, ]) + rowSums(d$Z * Bk[d$subject, ])
    expect_equal(r$Residuals[k, ], d$y - fit, tolerance = 1e-10)
  }
  sde <- 1 / sqrt(r$Taue[, 1])
  expect_equal(r$Devmarg, dnorm(r$Residuals, 0, sde), tolerance = 1e-12)
  expect_equal(r$Deviance[, 1], -2 * rowSums(dnorm(r$Residuals, 0, sde, log = TRUE)), tolerance = 1e-12)
  expect_equal(r$logcpo[1, ], -log(colMeans(1 / r$Devmarg)), tolerance = 1e-10)
  expect_equal(r$lpml, sum(r$logcpo), tolerance = 1e-12)
  Dbar <- mean(r$Deviance)
  Dhat <- -2 * sum(log(colMeans(r$Devmarg)))
  expect_equal(r$devres[, 1], c(2 * Dbar - Dhat, Dbar, Dhat, Dbar - Dhat), tolerance = 1e-10)
  # devresp: alpha, beta, taue at their means, densities averaged over the stored effects.
  r0 <- d$y - mean(r$Alpha) - drop(d$X %*% colMeans(r$Beta))
  F <- t(apply(r$B, 1, function(b) {
    Bk <- matrix(b, nsubj, 2)
    dnorm(r0 - rowSums(d$Z * Bk[d$subject, ]), 0, 1 / sqrt(mean(r$Taue)))
  }))
  Dhatp <- -2 * sum(log(colMeans(F)))
  expect_equal(r$devresp[, 1], c(2 * Dbar - Dhatp, Dbar, Dhatp, Dbar - Dhatp), tolerance = 1e-10)
})

test_that("DPre follows a plain-R replica of its sweep draw for draw", {
  cases <- list(list(nsubj = 5, nran = 1, niter = 12L, nburn = 3L, nthin = 2L, a = 1, c = 1),
                list(nsubj = 6, nran = 2, niter = 10L, nburn = 0L, nthin = 1L, a = 2, c = 0.5),
                list(nsubj = 1, nran = 1, niter = 5L, nburn = 1L, nthin = 1L, a = 1, c = 1))
  for (cs in cases) {
    d <- sim_dp(nsubj = cs$nsubj, nper = 4, nran = cs$nran, seed = 3)
    set.seed(11)
    r <- run_dp(d, cs$niter, cs$nburn, cs$nthin, cs$a, cs$c)
    after <- runif(1)
    set.seed(11)
    q <- ref_dpre(d$y, d$X, d$Z, d$subject, cs$niter, cs$nburn, cs$nthin, cs$a, cs$c)
    # The call consumed exactly the replica's random numbers.
    expect_identical(runif(1), after)
    for (nm in c("Beta", "Alpha", "C", "B", "Taue", "Taub", "Residuals"))
      expect_equal(unname(r[[nm]]), unname(q[[nm]]), tolerance = 1e-10, info = nm)
    expect_identical(r$optPartition[[3]], q$labels * 1)
    expect_identical(r$M[, 1], as.integer(q$M))
    expect_identical(lapply(r$Num, function(x) x[, 1]), q$Num)
  }
})

test_that("one subject forms one cluster in every draw", {
  d <- sim_dp(nsubj = 1, nper = 6)
  set.seed(4)
  r <- run_dp(d, niter = 20L, nburn = 5L)
  expect_true(all(r$M == 1L))
  expect_true(all(vapply(r$Num, identical, TRUE, matrix(1L, 1, 1))))
  expect_identical(r$bigSmin, structure(list(matrix(1, 1, 1)), dim = c(1L, 1L)))
  expect_identical(r$optPartition[[1]], matrix(1, 1, 1))
})

test_that("a subject with 2,000 precise observations keeps a cluster of its own", {
  set.seed(3)
  nsm <- 20
  subject <- c(rep(seq_len(nsm), each = 5), rep(nsm + 1, 2000))
  n <- length(subject)
  X <- matrix(rnorm(n), n, 1)
  b <- c(rep(c(-1, 1), length.out = nsm), 6)
  y <- 0.3 + X[, 1] + b[subject] + rnorm(n, 0, 0.1)
  set.seed(4)
  r <- .Call("DPre", y, X, matrix(1, n, 1), subject, 200L, 100L, 1L, 1, 1, PACKAGE = "parvolinth")
  L <- r$optPartition[[3]]
  alone <- vapply(seq_len(nrow(L)), function(k) sum(L[k, ] == L[k, nsm + 1]) == 1, TRUE)
  expect_true(all(alone))
  expect_equal(mean(r$B[, nsm + 1] + r$Alpha[, 1]), 6.3, tolerance = 0.02)
  expect_true(any(vapply(r$bigSmin, identical, TRUE, matrix(nsm + 1, 1, 1))))
})

test_that("three separated groups of intercepts are recovered", {
  d <- sim_dp(nsubj = 45, nper = 8, seed = 5)
  set.seed(7)
  r <- run_dp(d, niter = 1000L, nburn = 300L, nthin = 2L)
  best <- integer(45)
  for (m in seq_along(r$bigSmin)) best[r$bigSmin[[m]][, 1]] <- m
  expect_gt(ari(best, d$group), 0.9)
  expect_identical(as.integer(names(which.max(table(r$M)))), 3L)
  expect_gt(mean(r$M >= 3 & r$M <= 5), 0.8)
  expect_equal(colMeans(r$Beta), c(1.5, -1), tolerance = 0.05)
  expect_equal(mean(r$Taue), 4, tolerance = 0.25)
})

test_that("the least-squares partition matches a plain-R least-squares clustering", {
  d <- sim_dp(nsubj = 20, nper = 3, centers = c(-1, 0, 1), taue = 1, seed = 8)
  set.seed(9)
  r <- run_dp(d, niter = 300L, nburn = 50L, nthin = 1L)
  L <- r$optPartition[[3]]
  ref <- lsq_ref(L)
  expect_gt(length(unique(r$M)), 1)
  expect_equal(r$optPartition[[1]], ref$P, tolerance = 1e-14)
  # The order sorts the distances (up to rounding between near-equal ones);
  # draws of one partition have equal distances and keep increasing index.
  ord <- r$optPartition[[2]][, 1] + 1
  expect_identical(sort(ord), as.numeric(seq_len(nrow(L))))
  expect_true(all(diff(ref$dist[ord]) > -1e-12))
  key <- apply(L, 1, function(l) paste(match(l, unique(l)), collapse = ","))
  for (g in split(ord, key[ord])) expect_identical(g, sort(g))
  expect_gt(max(table(key)), 1)
  chosen <- ord[1]
  expect_equal(ref$dist[chosen], min(ref$dist), tolerance = 1e-12)
  expect_identical(lapply(r$bigSmin, function(x) as.integer(x[, 1])),
                   lapply(sort(unique(L[chosen, ])), function(m) which(L[chosen, ] == m)))
  expect_identical(lapply(r$bigSmin, function(x) as.integer(x[, 1])), ref$clusters)
})

test_that("DPre is reproducible from the seed and advances it", {
  d <- sim_dp(nsubj = 10, nper = 3)
  set.seed(42)
  r1 <- run_dp(d, niter = 40L, nburn = 10L)
  r3 <- run_dp(d, niter = 40L, nburn = 10L)
  set.seed(42)
  r2 <- run_dp(d, niter = 40L, nburn = 10L)
  expect_identical(r1, r2)
  expect_false(identical(r1$B, r3$B))
  # Doubles where integers are expected, and an integer matrix as a design, convert.
  set.seed(42)
  r4 <- .Call("DPre", d$y, d$X, matrix(1L, length(d$y), 1), as.numeric(d$subject), 40, 10, 1, 1L, 1L,
              PACKAGE = "parvolinth")
  expect_identical(r4, r1)
})

test_that("DPre rejects bad arguments with clear errors", {
  d <- sim_dp(nsubj = 5, nper = 3)
  n <- length(d$y)
  call <- function(y = d$y, X = d$X, Z = d$Z, subject = d$subject, niter = 20L, nburn = 5L, nthin = 1L,
                   a = 1, c = 1) {
    set.seed(1)
    .Call("DPre", y, X, Z, subject, niter, nburn, nthin, a, c, PACKAGE = "parvolinth")
  }
  cases <- list(
    list(list(y = list(1)), "not compatible with requested type"),
    list(list(X = d$X[, 1]), "not a matrix"),
    list(list(Z = "a"), "not compatible with requested type"),
    list(list(subject = list()), "not compatible with requested type"),
    list(list(niter = c(10L, 20L)), "expecting a single value"),
    list(list(a = c(1, 2)), "expecting a single value"),
    list(list(c = numeric()), "expecting a single value"),
    list(list(y = d$y[-1]), sprintf("y has %d entries but X has %d rows", n - 1, n)),
    list(list(Z = d$Z[-1, , drop = FALSE]), sprintf("Z has %d rows but X has %d rows", n - 1, n)),
    list(list(subject = d$subject[-1]), sprintf("subject has %d entries but X has %d rows", n - 1, n)),
    list(list(X = d$X[0, , drop = FALSE]), "X has no rows"),
    list(list(subject = replace(d$subject, 2, NA)), "subject must not contain NA"),
    list(list(subject = rev(d$subject)), "Mat::operator(): index out of bounds"),
    list(list(subject = replace(d$subject, 4:6, c(1L, 2L, 1L))), "subject must be sorted"),
    list(list(subject = c(d$subject[-n], 1e9)), "Mat::rows(): indices out of bounds or incorrectly used"),
    list(list(subject = d$subject + 1L), "Mat::operator(): index out of bounds"),
    list(list(y = replace(d$y, 3, NaN)), "y must be finite"),
    list(list(X = replace(d$X, 2, Inf)), "X must be finite"),
    list(list(Z = replace(d$Z, 1, NA)), "Z must be finite"),
    list(list(nthin = 0L), "nthin must be at least 1"),
    list(list(nburn = -1L), "nburn must be at least 0"),
    list(list(nburn = 30L), "nburn (30) must not exceed niter (20)"),
    list(list(a = 0), "concshape must be positive and finite"),
    list(list(a = -1), "concshape must be positive and finite"),
    list(list(a = Inf), "concshape must be positive and finite"),
    list(list(a = NA_real_), "concshape must be positive and finite"),
    list(list(c = 0), "concrate must be positive and finite"),
    list(list(c = NaN), "concrate must be positive and finite"),
    list(list(c = -Inf), "concrate must be positive and finite"),
    list(list(Z = d$Z[, 0, drop = FALSE]), "Mat::operator(): index out of bounds"),
    list(list(niter = 7L, nburn = 5L, nthin = 3L), "Mat::operator(): index out of bounds"),
    list(list(niter = 0L, nburn = 0L), "Mat::operator(): index out of bounds"))
  for (cs in cases) expect_error(do.call(call, cs[[1]]), cs[[2]], fixed = TRUE, info = cs[[2]])
  # A rank-deficient design has no flat-prior draw of the fixed effects.
  expect_error(call(X = cbind(d$X, d$X[, 1])), "solve\\(\\): solution not found|chol\\(\\): decomposition failed")
})
