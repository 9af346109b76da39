# The DDP sampler: result contract, invariants of the kept draws, identities,
# exact replays, recovery, the Lambda degrees of freedom and the argument checks.

ddp_case <- function(trtsize, trttype, nran = 1, nsubj = 10, nper = 4, seed = 3) {
  d <- sim_ddp(nsubj = nsubj, nper = nper, trtsize = trtsize, nran = nran, seed = seed)
  car <- which(trttype == 1)
  d$trttype <- trttype
  d$Omega <- lapply(car, function(t) path_adj(trtsize[t])$Omega)
  d$omegaplus <- lapply(car, function(t) path_adj(trtsize[t])$omegaplus)
  d
}
ddp_fit <- function(d, ...) run_ddp(d, trttype = d$trttype, Omega = d$Omega, omegaplus = d$omegaplus, ...)

expect_dim <- function(x, d, ...) expect_identical(dim(x), as.integer(d), ...)

ddp_names <- c("Deviance", "devres", "lpml", "Beta", "Alpha", "C", "DoseEffects", "Theta", "CAR_Q", "Tauind",
               "Pmvn", "Lambda", "Taue", "Residuals", "M", "Num", "optPartition", "bigSmin")

test_that("the result list has its 18 elements with their shapes for every treatment mix", {
  mixes <- list(none = list(integer(0), integer(0)), car = list(2L, 1L), mvn = list(2L, 2L), ind = list(3L, 3L),
                all = list(c(2L, 1L, 3L), c(1L, 3L, 2L)))
  for (nm in names(mixes)) {
    trtsize <- mixes[[nm]][[1]]; trttype <- mixes[[nm]][[2]]
    d <- ddp_case(trtsize, trttype, nran = 2, nsubj = 6)
    fit <- ddp_fit(d, niter = 10L, nburn = 2L, nthin = 3L, nclustinit = 2L)
    nkeep <- 2; nsubj <- 6; nran <- 2; nobs <- length(d$y); ntrt <- length(trttype)
    ncar <- sum(trttype == 1); nmvn <- sum(trttype == 2); nind <- sum(trttype == 3)
    expect_identical(names(fit), ddp_names, label = nm)
    for (e in c("Deviance", "Alpha", "C", "Taue")) expect_dim(fit[[e]], c(2L, 1L), label = paste(nm, e))
    expect_dim(fit$devres, c(4L, 1L))
    expect_length(fit$lpml, 1)
    expect_dim(fit$Beta, c(2L, ncol(d$X)))
    expect_dim(fit$DoseEffects, c(ntrt + 1L, 1L))
    for (t in seq_len(ntrt))
      expect_dim(fit$DoseEffects[[t]], c(2L, nsubj * nran * trtsize[t]), label = paste(nm, t))
    expect_dim(fit$DoseEffects[[ntrt + 1]], c(2L, nsubj * nran))
    expect_dim(fit$Theta, c(2L, nsubj * nran))
    expect_dim(fit$CAR_Q, c(2L, 1L))
    for (k in 1:2) expect_dim(fit$CAR_Q[[k]], if (ncar) c(2L, ncar) else c(0L, 0L), label = nm)
    expect_dim(fit$Tauind, c(nind, 1L))
    for (j in seq_len(nind)) expect_dim(fit$Tauind[[j]], c(2L, trtsize[trttype == 3][j]))
    expect_dim(fit$Pmvn, c(nmvn, 1L))
    for (k in seq_len(nmvn)) expect_dim(fit$Pmvn[[k]], c(2L, trtsize[trttype == 2][k]^2))
    expect_dim(fit$Lambda, c(2L, 4L))
    expect_dim(fit$Residuals, c(2L, nobs))
    expect_true(is.integer(fit$M))
    expect_dim(fit$M, c(2L, 1L))
    expect_dim(fit$Num, c(2L, 1L))
    expect_true(all(vapply(fit$Num, is.integer, logical(1))))
    expect_dim(fit$optPartition, c(3L, 1L))
    expect_dim(fit$optPartition[[1]], c(nsubj, nsubj))
    expect_dim(fit$optPartition[[2]], c(2L, 1L))
    expect_dim(fit$optPartition[[3]], c(2L, nsubj))
    expect_true(is.double(fit$optPartition[[3]]))
    expect_dim(fit$bigSmin, c(length(fit$bigSmin), 1L))
    expect_setequal(unlist(fit$bigSmin), seq_len(nsubj))
  }
})

test_that("every kept draw is a consistent partition with Theta the dose design applied to the atoms", {
  d <- ddp_case(c(2L, 1L), c(3L, 2L), nran = 2, nsubj = 12)
  set.seed(4)
  fit <- ddp_fit(d, niter = 30L, nburn = 5L, nclustinit = 4L)
  nsubj <- 12; nran <- 2; ndose <- 4; trtsize <- d$trtsize
  L <- fit$optPartition[[3]]
  for (e in seq_len(nrow(L))) {
    M <- fit$M[e]
    expect_setequal(L[e, ], 0:(M - 1))
    expect_equal(sum(fit$Num[[e]]), nsubj)
    expect_equal(as.vector(fit$Num[[e]]), tabulate(L[e, ] + 1, M))
    # each subject's atom from the dose-effect chains: intercepts effect-major, treatments subject-major
    atom <- matrix(0, nsubj, nran * ndose)
    ic <- matrix(fit$DoseEffects[[3]][e, ], nsubj, nran)
    for (j in 1:nran) atom[, (j - 1) * ndose + 1] <- ic[, j]
    offs <- c(1, 3)
    for (t in 1:2) {
      v <- array(fit$DoseEffects[[t]][e, ], c(trtsize[t], nran, nsubj))
      for (i in 1:nsubj) for (j in 1:nran) atom[i, (j - 1) * ndose + offs[t] + seq_len(trtsize[t])] <- v[, j, i]
    }
    # subjects of one cluster share one atom
    for (m in 0:(M - 1)) {
      a <- atom[L[e, ] == m, , drop = FALSE]
      expect_true(all(abs(sweep(a, 2, a[1, ])) == 0))
    }
    theta <- t(vapply(1:nsubj, function(i) drop(kronecker(diag(nran), t(d$Dose[i, ])) %*% atom[i, ]), numeric(nran)))
    expect_equal(as.vector(theta), fit$Theta[e, ], tolerance = 1e-12)
  }
})

test_that("Residuals, Deviance, devres and lpml follow from the kept draws", {
  d <- ddp_case(2L, 2L, nran = 2, nsubj = 8)
  set.seed(5)
  fit <- ddp_fit(d, niter = 25L, nburn = 5L, nthin = 2L)
  nsubj <- 8
  dens <- NULL
  for (e in seq_len(nrow(fit$Theta))) {
    B <- matrix(fit$Theta[e, ], nsubj, 2)
    zb <- rowSums(d$Z * B[d$subject, ])
    r <- d$y - fit$Alpha[e] - drop(d$X %*% fit$Beta[e, ]) - zb
    expect_equal(fit$Residuals[e, ], r, tolerance = 1e-10)
    ld <- dnorm(r, 0, 1 / sqrt(fit$Taue[e]), log = TRUE)
    expect_equal(fit$Deviance[e], -2 * sum(ld), tolerance = 1e-10)
    dens <- rbind(dens, exp(ld))
  }
  Dbar <- mean(fit$Deviance); Dhat <- -2 * sum(log(colMeans(dens)))
  expect_equal(as.vector(fit$devres), c(2 * Dbar - Dhat, Dbar, Dhat, Dbar - Dhat), tolerance = 1e-10)
  expect_equal(fit$lpml, sum(log(1 / colMeans(1 / dens))), tolerance = 1e-10)
})

test_that("short runs equal the plain-R replay draw for draw", {
  cases <- list(
    list(name = "no treatment, nran 1, one initial cluster", trtsize = integer(0), trttype = integer(0), nran = 1,
         K = 1L, nthin = 1L),
    list(name = "independent, nran 1, middle nclustinit", trtsize = 3L, trttype = 3L, nran = 1, K = 4L, nthin = 1L),
    list(name = "CAR, nran 2", trtsize = 3L, trttype = 1L, nran = 2, K = 3L, nthin = 1L),
    list(name = "MVN, nran 2, thinned, every subject alone", trtsize = 2L, trttype = 2L, nran = 2, K = 10L,
         nthin = 2L),
    list(name = "all three types, nran 2", trtsize = c(2L, 2L, 2L), trttype = c(3L, 1L, 2L), nran = 2, K = 4L,
         nthin = 1L),
    list(name = "two CAR treatments, keep rule 10/2/3", trtsize = c(2L, 3L), trttype = c(1L, 1L), nran = 1, K = 5L,
         nthin = 3L, niter = 10L, nburn = 2L))
  for (cs in cases) {
    d <- ddp_case(cs$trtsize, cs$trttype, nran = cs$nran)
    niter <- if (is.null(cs$niter)) 6L else cs$niter
    nburn <- if (is.null(cs$nburn)) 1L else cs$nburn
    set.seed(11)
    fit <- ddp_fit(d, niter = niter, nburn = nburn, nthin = cs$nthin, nclustinit = cs$K)
    set.seed(11)
    ref <- ref_ddp(d$y, d$X, d$Z, d$subject, d$Dose, d$trtsize, d$trttype, d$Omega, d$omegaplus, niter, nburn,
                   cs$nthin, 1, 1, cs$K)
    lab <- cs$name
    expect_equal(nrow(fit$Beta), (niter - nburn) %/% cs$nthin, label = lab)
    expect_identical(fit$optPartition[[3]], unname(ref$labels) * 1, label = lab)
    expect_identical(as.vector(fit$M), as.integer(ref$M), label = lab)
    for (e in c("Beta", "Alpha", "C", "Theta", "Lambda", "Taue", "Residuals"))
      expect_equal(unname(fit[[e]]), unname(as.matrix(ref[[e]])), tolerance = 1e-9, label = paste(lab, e))
    for (t in seq_along(ref$DoseEffects))
      expect_equal(fit$DoseEffects[[t]], unname(ref$DoseEffects[[t]]), tolerance = 1e-9, label = paste(lab, t))
    if (!is.null(ref$CAR_Q)) for (k in 1:2) expect_equal(fit$CAR_Q[[k]], unname(ref$CAR_Q[[k]]), tolerance = 1e-9)
    for (j in seq_along(ref$Tauind)) expect_equal(fit$Tauind[[j]], unname(ref$Tauind[[j]]), tolerance = 1e-9)
    for (k in seq_along(ref$Pmvn)) expect_equal(fit$Pmvn[[k]], unname(ref$Pmvn[[k]]), tolerance = 1e-9)
  }
})

test_that("the CAR correlation starts on (0, 1) and moves into (0.6, 1) by its proposals", {
  d <- ddp_case(c(2L, 3L), c(1L, 1L), nsubj = 10)
  set.seed(2)
  fit <- ddp_fit(d, niter = 60L, nburn = 0L)
  rho <- fit$CAR_Q[[1]]
  moved <- apply(rho, 2, function(r) r != r[1])
  expect_true(all(colSums(moved) > 0))
  # once a proposal is accepted the value stays inside the proposal range
  expect_true(all(rho[apply(rho, 2, function(r) r != r[1])] > 0.6))
})

test_that("Lambda's Wishart counts nclust x ndose degrees of freedom, the intercept column included", {
  # With the draft count (nclust x sum(trtsize)) the no-treatment model never adds
  # any; the replay with that count departs from the sampler at the first Lambda.
  for (cs in list(list(integer(0), integer(0)), list(2L, 3L))) {
    d <- ddp_case(cs[[1]], cs[[2]], nran = 2, nsubj = 8)
    set.seed(7)
    fit <- ddp_fit(d, niter = 3L, nburn = 0L, nclustinit = 1L)
    set.seed(7)
    good <- ref_ddp(d$y, d$X, d$Z, d$subject, d$Dose, d$trtsize, d$trttype, d$Omega, d$omegaplus, 3L, 0L, 1L, 1, 1,
                    1L)
    set.seed(7)
    draft <- ref_ddp(d$y, d$X, d$Z, d$subject, d$Dose, d$trtsize, d$trttype, d$Omega, d$omegaplus, 3L, 0L, 1L, 1,
                     1, 1L, dof_per_atom = "trt")
    expect_equal(unname(fit$Lambda), unname(good$Lambda), tolerance = 1e-9)
    expect_gt(max(abs(fit$Lambda[1, ] - draft$Lambda[1, ])), 1e-6)
  }
})

test_that("the same seed gives the same run, another seed another", {
  d <- ddp_case(c(2L, 2L), c(1L, 3L), nran = 2)
  set.seed(9); a <- ddp_fit(d)
  set.seed(9); b <- ddp_fit(d)
  set.seed(10); c2 <- ddp_fit(d)
  expect_identical(a, b)
  expect_false(identical(a$Beta, c2$Beta))
})

test_that("subjects with several hundred observations are still told apart", {
  # Natural-scale weights underflow here and would send every label to a uniform draw.
  d <- sim_ddp(nsubj = 6, nper = 400, trtsize = 1L, beta = 1,
               theta = rbind(c(-3, 1), c(3, -1)), taue = 1, seed = 8)
  set.seed(1)
  fit <- run_ddp(d, trttype = 3L, niter = 60L, nburn = 20L, nclustinit = 1L)
  expect_equal(ari(fit$optPartition[[3]][nrow(fit$Beta), ], d$group), 1)
  best <- integer(6)
  for (m in seq_along(fit$bigSmin)) best[fit$bigSmin[[m]]] <- m
  expect_equal(ari(best, d$group), 1)
})

test_that("three clusters of dose-response curves over two treatments are recovered", {
  theta <- rbind(c(-2, 2, -1), c(0, -1, 1), c(2, 0.5, 2.5))
  d <- sim_ddp(nsubj = 60, nper = 20, trtsize = c(1L, 1L), theta = theta, beta = c(1, -0.5), taue = 16, seed = 21)
  d$Dose[, 2:3] <- 2 * d$Dose[, 2:3]
  # responses again with the wider doses
  set.seed(22)
  b <- vapply(seq_len(60), function(i) sum(d$Dose[i, ] * theta[d$group[i], ]), 0)
  d$y <- 0.5 + drop(d$X %*% c(1, -0.5)) + b[d$subject] + rnorm(length(d$y), 0, 0.25)
  set.seed(3)
  fit <- run_ddp(d, trttype = c(2L, 3L), niter = 700L, nburn = 200L, nclustinit = 3L)
  best <- integer(60)
  for (m in seq_along(fit$bigSmin)) best[fit$bigSmin[[m]]] <- m
  expect_gt(ari(best, d$group), 0.9)
  ci <- function(x) quantile(x, c(0.025, 0.975))
  for (j in 1:2) {
    q <- ci(fit$Beta[, j])
    expect_true(q[1] < c(1, -0.5)[j] && c(1, -0.5)[j] < q[2], label = paste("beta", j))
  }
  q <- ci(fit$Taue)
  expect_true(q[1] < 16 && 16 < q[2])
  # posterior-mean dose effects of each true cluster (nran 1: one column per subject)
  for (t in 1:2) {
    pm <- colMeans(fit$DoseEffects[[t]])
    for (g in 1:3) expect_lt(abs(mean(pm[d$group == g]) - theta[g, t + 1]), 0.1)
  }
})

test_that("malformed arguments end in R errors that name them, inputs unchanged", {
  d <- ddp_case(c(2L, 2L), c(1L, 3L), nsubj = 6)
  base <- list(y = d$y, X = d$X, Z = d$Z, subject = d$subject, Dose = d$Dose, trtsize = d$trtsize,
               trttype = d$trttype, Omega = d$Omega, omegaplus = d$omegaplus, niter = 5L, nburn = 1L, nthin = 1L,
               concshape = 1, concrate = 1, nclustinit = 2L)
  call <- function(...) {
    a <- base
    r <- list(...)
    a[names(r)] <- r
    do.call(.Call, c(list("DDP"), unname(a), PACKAGE = "parvolinth"))
  }
  snap <- unserialize(serialize(base, NULL))
  cases <- list(
    list(list(trtsize = 2L), "^Number of treatments must equal number of treatment types$"),
    list(list(Omega = list()), "^CAR entries not equal to number of Omega inputs$"),
    list(list(Omega = c(d$Omega, d$Omega)), "^CAR entries not equal to number of Omega inputs$"),
    list(list(omegaplus = list()), "^omegaplus has 0 elements but trttype has 1 CAR treatments$"),
    list(list(trtsize = c(2L, NA)), "^trtsize must not contain NA \\(entry 2\\)$"),
    list(list(trtsize = c(2L, -1L)), "^trtsize must not be negative"),
    list(list(trtsize = c(2L, .Machine$integer.max)), "^trtsize must sum to fewer than"),
    list(list(trtsize = c(2L, 0L), Dose = d$Dose[, 1:3]),
         "^Mat::submat\\(\\): indices out of bounds or incorrectly used$"),
    list(list(nclustinit = 0L), "^nclustinit must be at least 1, not 0$"),
    list(list(nclustinit = NA_integer_), "^nclustinit must be at least 1, not NA$"),
    list(list(nclustinit = 7L), "^field::operator\\(\\): index out of bounds$"),
    list(list(nclustinit = 2000000000L), "^field::operator\\(\\): index out of bounds$"),
    list(list(nthin = 0L), "^nthin must be at least 1, not 0$"),
    list(list(nburn = -1L), "^nburn must be at least 0, not -1$"),
    list(list(nburn = 6L), "^nburn \\(6\\) must not exceed niter \\(5\\)$"),
    list(list(niter = 2L, nburn = 2L), "^Mat::operator\\(\\): index out of bounds: no draw is kept: "),
    list(list(X = d$X[0, , drop = FALSE], y = numeric(0), Z = d$Z[0, , drop = FALSE], subject = integer(0)),
         "^X has no rows"),
    list(list(Z = d$Z[, 0, drop = FALSE]), "^Z has no columns"),
    list(list(y = d$y[-1]), "^y has 23 entries but X has 24 rows$"),
    list(list(Z = d$Z[-1, , drop = FALSE]), "^Z has 23 rows but X has 24 rows$"),
    list(list(subject = d$subject[-1]), "^subject has 23 entries but X has 24 rows$"),
    list(list(subject = replace(d$subject, 1, NA)), "^subject must not contain NA"),
    list(list(subject = rev(d$subject)), "^Mat::operator\\(\\): index out of bounds: |^subject must be sorted"),
    list(list(subject = rep(c(1L, 2L), 12)), "^subject must be sorted"),
    list(list(subject = ifelse(d$subject == 6L, 1000000000L, d$subject)), "index out of bounds|incorrectly used"),
    list(list(Dose = d$Dose[-1, ]), "^Dose has 5 rows but subject has 6 subjects$"),
    list(list(Dose = d$Dose[, -1]), "^Dose has 4 columns but 1 \\+ sum\\(trtsize\\) is 5$"),
    list(list(Dose = replace(d$Dose, 3, NaN)), "^Dose must be finite"),
    list(list(Dose = as.vector(d$Dose)), "^not a matrix(: |$)"),
    list(list(Omega = list(1:4)), "^not a matrix(: |$)"),
    list(list(Omega = list(replace(d$Omega[[1]], 2, Inf))), "^Omega\\[\\[1\\]\\] must be finite"),
    list(list(omegaplus = list("a")), "^not compatible with requested type(: |$)"),
    list(list(omegaplus = list(c(1, NA))), "^omegaplus\\[\\[1\\]\\] must be finite"),
    list(list(trttype = c(1L, 4L)), "^field::operator\\(\\): index out of bounds$"),
    list(list(Omega = list(path_adj(3)$Omega), omegaplus = list(path_adj(3)$omegaplus)),
         "^Mat::submat\\(\\): indices out of bounds or incorrectly used(: |$)"),
    list(list(concrate = 0), "^concrate must be positive"),
    list(list(niter = 1:2), "^expecting a single value(: |$)"),
    list(list(y = "a"), "^not compatible with requested type(: |$)"))
  for (cs in cases) {
    msg <- tryCatch({ do.call(call, cs[[1]]); "no error" }, error = function(e) conditionMessage(e))
    expect_match(msg, cs[[2]], label = paste(names(cs[[1]]), collapse = "+"))
  }
  expect_identical(base, snap)
  # a short omegaplus with more CAR treatments than it holds is an error too
  d2 <- ddp_case(c(2L, 2L), c(1L, 1L), nsubj = 6)
  msg <- tryCatch(run_ddp(d2, trttype = c(1L, 1L), Omega = d2$Omega, omegaplus = d2$omegaplus[1]),
                  error = function(e) conditionMessage(e))
  expect_identical(msg, "omegaplus has 1 elements but trttype has 2 CAR treatments")
  # R goes on: a valid call still works
  expect_length(call(), 18)
})
