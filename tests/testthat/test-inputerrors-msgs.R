# Messages that say what to do, tried on every entry point they apply to, each
# call in a forked child: a run that keeps no draw, and islands out of order,
# end in an R error that begins with the design's text and goes on with why
# and the fix; nothing printed, no draw made.

msgs_esc <- function(s) gsub("([().])", "\\\\\\1", s)

test_that("a run that keeps no draw says so, with the counts, before any draw", {
  calls <- input_valid_calls()
  # What each entry point's first statistic after the loop raises without a draw
  design <- c(lgm = "mean(): object has no elements", DPre = "Mat::operator(): index out of bounds",
              mmC = "mean(): object has no elements", mmCchol = "mean(): object has no elements",
              mmI = "mean(): object has no elements", mmIgroup = "mean(): object has no elements",
              mmCplusDP = "Mat::operator(): index out of bounds", mmIplusDP = "Mat::operator(): index out of bounds",
              mmIgroupDP = "Mat::operator(): index out of bounds", mmCmiar = "mean(): object has no elements",
              mmCmvplusDP = "Mat::operator(): index out of bounds", mmmult = "Mat::operator(): index out of bounds",
              DDP = "Mat::operator(): index out of bounds")
  expect_setequal(names(design), names(calls))
  for (entry in names(calls)) {
    a <- calls[[entry]]
    if ("nthin" %in% names(a)) {
      why <- ": no draw is kept: (niter - nburn) / nthin is 0 "
      cases <- list(`nburn = niter` = list(list(niter = 6L, nburn = 6L), "(niter 6, nburn 6, nthin 1); lower nburn"),
                    # a lower nthin cannot help without an iteration after burn-in
                    `nburn = niter, thinned` = list(list(niter = 6L, nburn = 6L, nthin = 2L),
                                                    "(niter 6, nburn 6, nthin 2); lower nburn"),
                    `niter - nburn below nthin` = list(list(niter = 6L, nburn = 4L, nthin = 3L),
                                                       "(niter 6, nburn 4, nthin 3); lower nburn or nthin"),
                    `no burn-in, niter below nthin` = list(list(niter = 2L, nburn = 0L, nthin = 3L),
                                                           "(niter 2, nburn 0, nthin 3); lower nthin"),
                    `no iteration` = list(list(niter = 0L, nburn = 0L), "(niter 0, nburn 0, nthin 1); raise niter"))
    } else {
      why <- ": no draw is kept: niter - nburn is 0 "
      cases <- list(`nburn = niter` = list(list(niter = 6L, nburn = 6L), "(niter 6, nburn 6); lower nburn"),
                    `no iteration` = list(list(niter = 0L, nburn = 0L), "(niter 0, nburn 0); raise niter"))
    }
    for (nm in names(cases)) {
      r <- input_observe(entry, replace_args(a, cases[[nm]][[1]]))
      expect_input_error(r, paste0("^", msgs_esc(paste0(design[[entry]], why, cases[[nm]][[2]])), "$"),
                         paste(entry, nm))
    }
    # Every other argument error comes first
    r <- input_observe(entry, replace_args(a, list(niter = 6L, nburn = 6L, X = cbind(1, a$X))))
    expect_input_error(r, "^X must not contain the intercept", paste(entry, "no draw kept, intercept in X"))
    r <- input_observe(entry, replace_args(a, list(niter = 6L, nburn = 7L)))
    expect_input_error(r, "^nburn \\(7\\) must not exceed niter \\(6\\)$", paste(entry, "nburn above niter"))
  }
  # The count of Omega's elements in mmmult keeps its place after the first draws
  r <- input_observe("mmmult", replace_args(calls$mmmult, list(niter = 6L, nburn = 6L, Omega = list())))
  expect_identical(r$error, "CAR entries not equal to number of Omega inputs")
  expect_true(r$seed_moved)
})

test_that("islands out of order say that only their number enters the model", {
  calls <- input_valid_calls()
  msg <- paste0("^", msgs_esc(paste0("islands must be sorted: entry 3 holds 1 after 2: only the number of islands ",
                                     "enters the model, so sorted ids such as sort(islands) give the same fit")), "$")
  for (entry in c("mmC", "mmCchol", "mmCplusDP", "mmCmiar", "mmCmvplusDP")) {
    a <- calls[[entry]]
    n <- nrow(a$Omega)
    # Two rings whose units alternate, islands given as each unit's ring
    ord <- c(rbind(seq_len(n / 2), n / 2 + seq_len(n / 2)))
    two <- mm_adjacency(n, "ring", 2L)
    a <- replace_args(a, list(Omega = two$Omega[ord, ord], omegaplus = two$omegaplus[ord]))
    rings <- as.integer(two$islands[ord])
    expect_identical(rings[1:3], c(1L, 2L, 1L))
    expect_input_error(input_observe(entry, replace_args(a, list(islands = rings))), msg, entry)
    expect_input_runs(input_observe(entry, replace_args(a, list(islands = sort(rings)))), paste(entry, "sorted"))
    # Any sorted ids with the same count give the same fit
    fit <- function(islands) {
      set.seed(5)
      do.call(.Call, c(list(entry), unname(replace_args(a, list(islands = islands))), PACKAGE = "parvolinth"))
    }
    expect_identical(fit(sort(rings)), fit(c(1L, rep(2L, n - 1))), label = paste(entry, "sort(islands)"))
  }
})
