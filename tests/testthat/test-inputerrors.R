# The inputs a new user gets wrong first (subject ids as they come in the
# data, CAR inputs that disagree with their adjacency), tried on every entry
# point they apply to, each call in a forked child: an R error naming the
# argument, nothing printed, no draw made; the inputs done right still run.

# Small valid arguments of every entry point, by name in positional order.
# The CAR terms are one ring (one island) each.
input_valid_calls <- function() {
  l <- sim_lgm(nsubj = 4, nper = 3)
  lgm <- list(y = l$y, X = l$X, Z = l$Z, subject = l$subject, niter = 6L, nburn = 1L, nthin = 1L)
  m <- sim_mm(nunits = 6L, nsubj = 4L, nper = 3L, seed = 2)
  mmc <- list(y = m$y, X = m$X, Z = m$Z, W = m$W, Wsubj = m$Wsubj, Omega = m$Omega, omegaplus = m$omegaplus,
              islands = m$islands, subject = m$subject, niter = 6L, nburn = 1L, ustrength = 1)
  i <- sim_mmi(nsubj = 4, nper = 3, nunits = 5, ngroups = 2)
  mmi <- list(y = i$y, X = i$X, Z = i$Z, W = i$W, Wsubj = i$Wsubj, H = i$H, subject = i$subject, niter = 6L,
              nburn = 1L, ustrength = 1)
  p <- sim_mmdp(nsubj = 3, nper = 3, nunits = 6, ngroups = 2)
  v <- sim_mmmv(nsubj = 4, nper = 3, nunits = 6, nueff = 2, seed = 2)
  u <- sim_mmmult(types = c(1, 2), nunits = c(6, 4), nsubj = 4, nper = 3, seed = 7)
  k <- sim_ddp(nsubj = 5, nper = 3, trtsize = c(4L, 1L), seed = 4)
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

test_that("subject ids that break the rule name subject and the first entry that breaks it", {
  calls <- input_valid_calls()
  expect_setequal(names(calls), c("lgm", "DPre", "mmC", "mmCchol", "mmI", "mmIgroup", "mmCplusDP", "mmIplusDP",
                                  "mmIgroupDP", "mmCmiar", "mmCmvplusDP", "mmmult", "DDP"))
  oob <- "Mat::operator(): index out of bounds: "
  gap <- "Mat::rows(): indices out of bounds or incorrectly used: "
  rule <- "subject must hold ids 1, ..., nsubj, sorted, every id present, but "
  for (entry in names(calls)) {
    s <- calls[[entry]]$subject
    ns <- max(s)
    cases <- list(
      reversed = list(rev(s), paste0(oob, rule, "entry 1 holds ", ns)),
      `from 0` = list(s - 1L, paste0(oob, rule, "entry 1 holds 0")),
      `as in the data` = list(s + 307L, paste0(oob, rule, "entry 1 holds 308")),
      # a factor whose levels are not in row order, turned into its codes
      `factor codes` = list(as.integer(factor(s, levels = c(2, 1, seq_len(ns)[-(1:2)]))),
                            paste0(oob, rule, "entry 1 holds 2")),
      `id skipped` = list(s + (s >= 2L), paste0(gap, rule, "entry ", match(2L, s), " holds 3 after 1")))
    for (nm in names(cases)) {
      a <- calls[[entry]]
      a$subject <- cases[[nm]][[1]]
      expect_input_error(input_observe(entry, a), paste0("^", gsub("([().])", "\\\\\\1", cases[[nm]][[2]]), "$"),
                         paste(entry, nm))
    }
  }
})

test_that("CAR inputs that disagree with their adjacency are rejected where they are read", {
  calls <- input_valid_calls()
  # Two rings of half the units each, with their row sums and islands.
  split <- function(n) mm_adjacency(n, "ring", 2L)
  asym <- function(O) { O[1, 2] <- O[1, 2] + 1; O }
  withdiag <- function(O) { diag(O) <- 2; O }
  weighted <- function(O) O * outer(seq_len(nrow(O)), seq_len(nrow(O)), "+") / 4
  for (entry in c("mmC", "mmCchol", "mmCplusDP", "mmCmiar", "mmCmvplusDP")) {
    a <- calls[[entry]]
    O <- a$Omega
    n <- nrow(O)
    two <- split(n)
    bad <- list(
      `one island per unit` = list(list(islands = seq_len(n)), "^islands has 6 islands \\(ids 1 to 6\\) but the graph"),
      `omegaplus doubled` = list(list(omegaplus = 2 * a$omegaplus), "^omegaplus must hold the row sums of Omega"),
      `omegaplus all 1` = list(list(omegaplus = rep(1, n)), "^omegaplus must hold the row sums of Omega"),
      `two islands labelled one` = list(list(Omega = two$Omega, omegaplus = two$omegaplus),
                                        "^islands has 1 island .* has 2 connected components"),
      `asymmetric Omega` = list(list(Omega = asym(O)), "^Omega must be symmetric"))
    good <- list(
      `two islands` = list(Omega = two$Omega, omegaplus = two$omegaplus, islands = as.integer(two$islands)),
      weighted = list(Omega = weighted(O), omegaplus = rowSums(weighted(O))),
      `diagonal ignored` = list(Omega = withdiag(O)))
    for (nm in names(bad))
      expect_input_error(input_observe(entry, replace_args(a, bad[[nm]][[1]])), bad[[nm]][[2]], paste(entry, nm))
    for (nm in names(good)) expect_input_runs(input_observe(entry, replace_args(a, good[[nm]])), paste(entry, nm))
  }

  a <- calls$mmmult
  O <- a$Omega[[1]]
  bad <- list(
    `islandcounts 2` = list(list(islandcounts = 2L), "^islandcounts must be 0 or the number of connected components"),
    `omegaplus doubled` = list(list(omegaplus = list(2 * a$omegaplus[[1]])), "^omegaplus\\[\\[1\\]\\] must hold"),
    `omegaplus all 1` = list(list(omegaplus = list(rep(1, nrow(O)))), "^omegaplus\\[\\[1\\]\\] must hold"),
    `asymmetric Omega` = list(list(Omega = list(asym(O))), "^Omega\\[\\[1\\]\\] must be symmetric"))
  good <- list(`islandcounts 0` = list(islandcounts = 0L), `diagonal ignored` = list(Omega = list(withdiag(O))),
               weighted = list(Omega = list(weighted(O)), omegaplus = list(rowSums(weighted(O)))))
  for (nm in names(bad))
    expect_input_error(input_observe("mmmult", replace_args(a, bad[[nm]][[1]])), bad[[nm]][[2]], paste("mmmult", nm))
  for (nm in names(good)) expect_input_runs(input_observe("mmmult", replace_args(a, good[[nm]])), paste("mmmult", nm))

  # DDP reads Omega's diagonal; it has no islands.
  a <- calls$DDP
  O <- a$Omega[[1]]
  bad <- list(
    `asymmetric Omega` = list(list(Omega = list(asym(O))), "^Omega\\[\\[1\\]\\] must be symmetric"),
    `non-zero diagonal` = list(list(Omega = list(withdiag(O))),
                               "^Omega\\[\\[1\\]\\] must have a zero diagonal .* entry \\[1, 1\\] is 2$"),
    `omegaplus doubled` = list(list(omegaplus = list(2 * a$omegaplus[[1]])), "^omegaplus\\[\\[1\\]\\] must hold"),
    `omegaplus all 1` = list(list(omegaplus = list(rep(1, nrow(O)))),
                             paste0("^omegaplus\\[\\[1\\]\\] must hold .* entry 2 is 1 ",
                                    "where row 2 of Omega\\[\\[1\\]\\] sums to 2$")))
  for (nm in names(bad))
    expect_input_error(input_observe("DDP", replace_args(a, bad[[nm]][[1]])), bad[[nm]][[2]], paste("DDP", nm))
  expect_input_runs(input_observe("DDP", replace_args(a, list(Omega = list(weighted(O)),
                                                              omegaplus = list(rowSums(weighted(O)))))),
                    "DDP weighted")
})
