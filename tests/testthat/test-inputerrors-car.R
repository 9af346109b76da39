# Adjacencies that are not CAR adjacencies (negative weights, a DDP treatment's
# Omega of the wrong size or with a dose that has no neighbour), tried on every
# entry point that reads one, each call in a forked child: an R error naming
# the argument, nothing printed, no draw made. Then the one pass over Omega in
# tiles against the scan down the columns it replaces.

test_that("a negative weight in Omega is an error in every entry point that reads an adjacency", {
  calls <- input_valid_calls()
  # Units 1 and 3 are no neighbours of the ring or the path; the negative pair
  # keeps Omega symmetric and omegaplus its row sums, all positive.
  neg <- function(O) { O[1, 3] <- O[3, 1] <- -0.5; O }
  msg <- "must not have negative entries, the weights of a CAR adjacency: entry \\[1, 3\\] is -0.5$"
  for (entry in c("mmC", "mmCchol", "mmCplusDP", "mmCmiar", "mmCmvplusDP")) {
    a <- calls[[entry]]
    O <- neg(a$Omega)
    expect_input_error(input_observe(entry, replace_args(a, list(Omega = O, omegaplus = rowSums(O)))),
                       paste0("^Omega ", msg), paste(entry, "negative entry"))
  }
  for (entry in c("mmmult", "DDP")) {
    a <- calls[[entry]]
    O <- neg(a$Omega[[1]])
    expect_input_error(input_observe(entry, replace_args(a, list(Omega = list(O), omegaplus = list(rowSums(O))))),
                       paste0("^Omega\\[\\[1\\]\\] ", msg), paste(entry, "negative entry"))
  }
  # Without the island check the sampler would run on an improper prior.
  a <- calls$mmCmiar
  O <- neg(a$Omega)
  expect_input_runs(input_observe("mmCmiar", replace_args(a, list(Omega = O, omegaplus = rowSums(O), carflag = 0L))),
                    "mmCmiar negative entry, no CAR prior")
})

test_that("mmmult rejects negative neighbour counts as the one-term samplers do", {
  a <- input_valid_calls()$mmmult
  O <- a$Omega[[1]]
  op <- a$omegaplus[[1]]
  cases <- list(
    `all-negative Omega` = list(list(Omega = list(-O), omegaplus = list(-op)),
                                "^omegaplus\\[\\[1\\]\\] must not be negative but entry 1 is -2"),
    `negative omegaplus` = list(list(omegaplus = list(replace(op, 2, -1))),
                                "^omegaplus\\[\\[1\\]\\] must not be negative but entry 2 is -1"))
  for (nm in names(cases))
    expect_input_error(input_observe("mmmult", replace_args(a, cases[[nm]][[1]])), cases[[nm]][[2]], nm)
  # the one-term samplers' wording, for comparison
  m <- input_valid_calls()$mmC
  expect_input_error(input_observe("mmC", replace_args(m, list(omegaplus = replace(m$omegaplus, 2, -1)))),
                     "^omegaplus must not be negative but entry 2 is -1", "mmC negative omegaplus")
})

test_that("a DDP CAR treatment needs a k x k Omega and a neighbour for every dose, before any draw", {
  a <- input_valid_calls()$DDP
  expect_identical(a$trtsize, c(4L, 1L))
  p3 <- path_adj(3)
  p5 <- path_adj(5)
  # dose 2 alone: edges 1-3 and 3-4
  lone <- matrix(0, 4, 4)
  lone[cbind(c(1, 3, 3, 4), c(3, 1, 4, 3))] <- 1
  trt <- "for treatment 1 of 4 doses \\(trtsize\\), but"
  cases <- list(
    `Omega smaller` = list(list(Omega = list(p3$Omega), omegaplus = list(p3$omegaplus)),
                           paste("^Omega\\[\\[1\\]\\] must be 4 x 4", trt, "is 3 x 3$")),
    `Omega larger` = list(list(Omega = list(p5$Omega), omegaplus = list(p5$omegaplus)),
                          paste0("^Mat::submat\\(\\): indices out of bounds or incorrectly used: ",
                                 "Omega\\[\\[1\\]\\] must be 4 x 4 ", trt, " is 5 x 5$")),
    `Omega not square` = list(list(Omega = list(a$Omega[[1]][, 1:3])),
                              paste("^Omega\\[\\[1\\]\\] must be 4 x 4", trt, "is 4 x 3$")),
    `omegaplus short` = list(list(omegaplus = list(a$omegaplus[[1]][-4])),
                             paste("^omegaplus\\[\\[1\\]\\] must have 4 entries", trt, "has 3$")),
    `dose without neighbours` = list(list(Omega = list(lone), omegaplus = list(rowSums(lone))),
                                     paste0("^omegaplus\\[\\[1\\]\\] must be positive, every dose of a CAR ",
                                            "treatment needs a neighbour, but entry 2 is 0$")))
  for (nm in names(cases))
    expect_input_error(input_observe("DDP", replace_args(a, cases[[nm]][[1]])), cases[[nm]][[2]], paste("DDP", nm))
  # the sizes of the second CAR treatment are named with its own element
  b <- replace_args(a, list(trttype = c(1L, 1L), Omega = list(a$Omega[[1]], matrix(0, 1, 2)),
                            omegaplus = list(a$omegaplus[[1]], 0)))
  expect_input_error(input_observe("DDP", b),
                     "^Omega\\[\\[2\\]\\] must be 1 x 1 for treatment 2 of 1 doses \\(trtsize\\), but is 1 x 2$",
                     "DDP second treatment")
})

test_that("the tiled symmetry check finds an asymmetry in every tile and names the entry the column scan names", {
  a <- input_valid_calls()$mmC
  nobs <- length(a$y)
  ring <- function(n) mm_adjacency(n, "ring")$Omega
  # mmC on an n-unit ring; every unit has neighbours, so W may be empty.
  err <- function(O) {
    n <- nrow(O)
    b <- replace_args(a, list(W = matrix(0, nobs, n), Wsubj = matrix(0, nrow(a$Wsubj), n), Omega = O,
                              omegaplus = rowSums(ring(n)), islands = rep(1L, n)))
    tryCatch({ do.call(.Call, c(list("mmC"), unname(b), PACKAGE = "parvolinth")); "no error" },
             error = function(e) conditionMessage(e))
  }
  sym <- function(i, k) sprintf("^Omega must be symmetric but entry \\[%d, %d\\] differs from entry \\[%d, %d\\]$",
                                max(i, k), min(i, k), min(i, k), max(i, k))
  # 150 units: tiles of 64, 64 and a last partial tile of 22; 5 units: less
  # than one tile. One perturbed entry in every tile, above and below the
  # diagonal, at the tiles' first and last rows and columns.
  for (n in c(150L, 5L)) {
    O <- ring(n)
    starts <- unique(c(seq(1L, n, by = 64L), n))
    pos <- unique(c(starts, pmin(starts + 63L, n), pmax(starts - 1L, 1L)))
    for (i in pos) for (k in pos) {
      if (i == k) next
      Oi <- O
      Oi[i, k] <- Oi[i, k] + 0.25
      expect_match(err(Oi), sym(i, k), label = sprintf("n %d, entry [%d, %d]", n, i, k))
    }
  }
  # Two asymmetries: the column scan meets [140, 1] (column 1) before [100, 2],
  # while the tiles of the first column stripe reach rows 65-128 before 129-150.
  O <- ring(150L)
  O[140, 1] <- 0.5
  O[100, 2] <- 0.5
  expect_match(err(O), sym(140, 1))
  # the same above the diagonal, and an asymmetry smaller than the tolerance passes the check
  expect_match(err(t(O)), sym(140, 1))
  Ot <- ring(150L)
  Ot[3, 2] <- 1 + 1e-15
  expect_match(err(Ot), "^islands|^no error$|^Mat|^solve", label = "within the tolerance")
  expect_false(grepl("symmetric", err(Ot)))
})

test_that("the one pass names the first negative entry, row sum and link between islands across tiles", {
  a <- input_valid_calls()$mmC
  nobs <- length(a$y)
  n <- 150L
  set.seed(5)
  # two weighted rings of 75 units: islands 1 (units 1-75) and 2 (76-150)
  two <- mm_adjacency(n, "ring", 2L)
  O <- two$Omega * matrix(runif(n * n, 0.5, 2), n, n)
  O[lower.tri(O)] <- t(O)[lower.tri(O)]
  call <- function(...) {
    b <- replace_args(a, list(W = matrix(0, nobs, n), Wsubj = matrix(0, nrow(a$Wsubj), n), Omega = O,
                              omegaplus = rowSums(O), islands = two$islands, niter = 2L, nburn = 0L))
    b <- replace_args(b, list(...))
    tryCatch({ do.call(.Call, c(list("mmC"), unname(b), PACKAGE = "parvolinth")); "no error" },
             error = function(e) conditionMessage(e))
  }
  expect_identical(call(), "no error")
  # The negative weights keep every row sum positive. Both pairs lie in the
  # first column stripe: the tiles reach rows 65-128 (the pair 30/120, the
  # link 20/100) before rows 129-150 (20/149, 10/140), the column scan column
  # 10 and 20 before 30.
  On <- O
  On[cbind(c(120, 30, 149, 20), c(30, 120, 20, 149))] <- c(-0.1, -0.1, -0.2, -0.2)
  expect_match(call(Omega = On, omegaplus = rowSums(On)),
               "^Omega must not have negative entries, the weights of a CAR adjacency: entry \\[20, 149\\] is -0.2$")
  expect_match(call(omegaplus = replace(rowSums(O), 145, 1)),
               "^omegaplus must hold the row sums of Omega's off-diagonal entries, but entry 145 is 1 ")
  Ox <- O
  Ox[cbind(c(100, 20, 140, 10), c(20, 100, 10, 140))] <- 0.4
  expect_match(call(Omega = Ox, omegaplus = rowSums(Ox)),
               paste0("^islands has 2 islands \\(ids 1 to 2\\) but the graph of Omega's non-zero off-diagonal ",
                      "entries has 1 connected component: units 10 and 140 are neighbours but lie in islands 1 and 2$"))
})
