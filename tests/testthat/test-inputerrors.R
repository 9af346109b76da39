# The inputs a new user gets wrong first (subject ids as they come in the
# data, CAR inputs that disagree with their adjacency), tried on every entry
# point they apply to, each call in a forked child: an R error naming the
# argument, nothing printed, no draw made; the inputs done right still run.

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
