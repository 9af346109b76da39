# Helpers of the tests of what a new user gets wrong first: small valid
# arguments of every entry point, and one call observed in a forked child.

# Small valid arguments of every entry point, by name in positional order.
# The CAR terms are one ring (one island) each. nsubj (NULL: each sampler's
# own small count) subjects of nper observations.
input_valid_calls <- function(nsubj = NULL, nper = 3L) {
  ns <- function(default) if (is.null(nsubj)) default else nsubj
  l <- sim_lgm(nsubj = ns(4), nper = nper)
  lgm <- list(y = l$y, X = l$X, Z = l$Z, subject = l$subject, niter = 6L, nburn = 1L, nthin = 1L)
  m <- sim_mm(nunits = 6L, nsubj = ns(4L), nper = nper, seed = 2)
  mmc <- list(y = m$y, X = m$X, Z = m$Z, W = m$W, Wsubj = m$Wsubj, Omega = m$Omega, omegaplus = m$omegaplus,
              islands = m$islands, subject = m$subject, niter = 6L, nburn = 1L, ustrength = 1)
  i <- sim_mmi(nsubj = ns(4), nper = nper, nunits = 5, ngroups = 2)
  mmi <- list(y = i$y, X = i$X, Z = i$Z, W = i$W, Wsubj = i$Wsubj, H = i$H, subject = i$subject, niter = 6L,
              nburn = 1L, ustrength = 1)
  p <- sim_mmdp(nsubj = ns(3), nper = nper, nunits = 6, ngroups = 2)
  v <- sim_mmmv(nsubj = ns(4), nper = nper, nunits = 6, nueff = 2, seed = 2)
  u <- sim_mmmult(types = c(1, 2), nunits = c(6, 4), nsubj = ns(4), nper = nper, seed = 7)
  k <- sim_ddp(nsubj = ns(5), nper = nper, trtsize = c(4L, 1L), seed = 4)
  path <- path_adj(4)
  c(list(lgm = lgm, DPre = c(lgm, list(concshape = 1, concrate = 1)), mmC = mmc, mmCchol = mmc,
         mmI = mmi[names(mmi) != "H"], mmIgroup = mmi),
    sapply(names(mmdp_entries), function(e) mmdp_args(p, e, niter = 6L, nburn = 1L), simplify = FALSE),
    sapply(c("mmCmiar", "mmCmvplusDP"), function(e) mmmv_args(v, e, niter = 6L, nburn = 1L), simplify = FALSE),
    list(mmmult = mmmult_args(u, niter = 6L, nburn = 1L),
         DDP = list(y = k$y, X = k$X, Z = k$Z, subject = k$subject, Dose = k$Dose, trtsize = k$trtsize,
                    trttype = c(1L, 3L), Omega = list(path$Omega), omegaplus = list(path$omegaplus), niter = 6L,
                    nburn = 1L, nthin = 1L, concshape = 1, concrate = 1, nclustinit = 2L)))
}

# One call in a forked child: its error (NULL if it returned), what reached
# the console (output, messages and warnings) and whether R's seed moved.
input_observe <- function(entry, args) {
  in_child(function() {
    printed <- character(0)
    con <- textConnection("printed", "w", local = TRUE)
    sink(con)
    sink(con, type = "message")
    set.seed(3)
    seed0 <- .Random.seed
    err <- withCallingHandlers(
      tryCatch({ do.call(.Call, c(list(entry), unname(args), PACKAGE = "parvolinth")); NULL },
               error = function(e) conditionMessage(e)),
      warning = function(w) { cat("warning:", conditionMessage(w), "\n"); invokeRestart("muffleWarning") })
    seed_moved <- !identical(seed0, .Random.seed)
    sink(type = "message")
    sink()
    close(con)
    list(error = err, printed = printed, seed_moved = seed_moved)
  })
}

expect_input_error <- function(r, pattern, label) {
  expect_false(identical(r, "crash"), label = paste(label, "does not crash"))
  if (identical(r, "crash")) return(invisible())
  expect_true(!is.null(r$error) && grepl(pattern, r$error), label = paste0(label, " ends in ", pattern, " (got: ",
                                                                         r$error, ")"))
  expect_identical(r$printed, character(0), label = paste(label, "prints nothing"))
  expect_false(r$seed_moved, label = paste(label, "draws nothing"))
}

expect_input_runs <- function(r, label) {
  expect_false(identical(r, "crash"), label = paste(label, "does not crash"))
  if (identical(r, "crash")) return(invisible())
  expect_null(r$error, label = paste(label, "runs"))
  expect_identical(r$printed, character(0), label = paste(label, "prints nothing"))
}
