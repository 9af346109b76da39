# The .Call boundary: every entry point is registered with its argument
# count, and every conversion failure names its argument, its position and
# the entry after the conversion's own message.

test_that("a wrong number of arguments is R's error naming the expected count, for every entry point", {
  valid <- input_valid_calls()
  for (e in names(valid)) {
    n <- length(valid[[e]])
    for (args in list(valid[[e]][-n], c(valid[[e]], list(1L)))) {
      r <- input_observe(e, args)
      expect_input_error(r, sprintf("^Incorrect number of arguments \\(%d\\), expecting %d for '%s'$",
                                    length(args), n, e), paste(e, "with", length(args), "arguments"))
    }
  }
})

test_that("the registered routines are found by name, and only those", {
  routines <- getDLLRegisteredRoutines("parvolinth")$.Call
  counts <- vapply(routines, function(r) r$numParameters, integer(1))
  valid <- input_valid_calls()
  expect_setequal(names(counts), names(valid))
  expect_identical(counts[names(valid)], vapply(valid, length, integer(1)))
  expect_error(.Call("R_init_parvolinth", PACKAGE = "parvolinth"), "not available")
})

# Conversion mistakes a user makes: entry points, argument, value, the
# conversion's message and what the explanation must say after the name.
args_cases <- function(v) {
  l <- v$lgm
  df <- as.data.frame(l$X)
  all13 <- names(v)
  list(
    list(all13, "y", data.frame(y = l$y), "not compatible with requested type",
         "must be a numeric vector, not a data frame; take one column with df\\$col$"),
    list(all13, "X", df, "not compatible with requested type",
         "must be a numeric matrix, not a data frame; convert its numeric columns with as.matrix\\(\\)$"),
    list(all13, "X", l$X[, 1], "not a matrix",
         "must be a numeric matrix, not a numeric vector of length 12; a single column taken with \\[, j\\] needs drop = FALSE$"),
    list(all13, "Z", rep(1, 12), "not a matrix",
         "a random intercept alone is matrix\\(1, nobs, 1\\)$"),
    list(all13, "subject", as.character(l$subject), "not compatible with requested type",
         "must be an integer vector, not a character vector of length 12; ids must be integers 1..nsubj, e.g. as.integer\\(factor\\(s, levels = unique\\(s\\)\\)\\)$"),
    list(all13, "niter", c(2000L, 4000L), "expecting a single value", "must be a single number, not a vector of 2$"),
    list(all13, "nburn", NULL, "expecting a single value", "must be a single number, not NULL$"),
    list(all13, "niter", "2000", "not compatible with requested type",
         "must be a single number, not a character string; give the number without quotes$"),
    list(all13, "niter", sum, "not compatible with requested type", "must be a single number, not a function$"),
    list(all13, "y", NULL, "not compatible with requested type", "must be a numeric vector, not NULL$"),
    list(all13, "y", list(1, 2), "not compatible with requested type", "must be a numeric vector, not a list of length 2"),
    list(c("lgm", "DPre", "mmCplusDP", "mmIplusDP", "mmIgroupDP", "mmCmiar", "mmCmvplusDP", "mmmult", "DDP"),
         "nthin", list(1L), "not compatible with requested type", "must be a single number, not a list of length 1$"),
    list(c("DPre", "mmCplusDP", "mmIplusDP", "mmIgroupDP", "mmCmvplusDP", "mmmult", "DDP"), "concshape",
         numeric(0), "expecting a single value", "must be a single number, not an empty vector$"),
    list(c("mmC", "mmCchol", "mmI", "mmIgroup", "mmCplusDP", "mmIplusDP", "mmIgroupDP", "mmCmiar", "mmCmvplusDP"),
         "W", as.vector(v$mmC$W), "not a matrix", "needs drop = FALSE$"),
    list(c("mmC", "mmCchol", "mmCplusDP", "mmCmiar", "mmCmvplusDP"), "Omega", as.vector(v$mmC$Omega),
         "not a matrix", "must be a numeric matrix, not a numeric vector of length 36$"),
    list(c("mmC", "mmCchol", "mmCplusDP", "mmCmiar", "mmCmvplusDP"), "islands", as.character(v$mmC$islands),
         "not compatible with requested type", "labels must be integers 1..n"),
    list(c("mmIgroup", "mmIgroupDP"), "H", sum, "not compatible with requested type",
         "must be a numeric matrix, not a function$"),
    list("mmmult", "typet", list(1L, 2L), "not compatible with requested type",
         "must be an integer vector, not a list of length 2"),
    list("DDP", "Dose", as.data.frame(v$DDP$Dose), "not compatible with requested type", "not a data frame"))
}

test_that("every conversion failure names its argument and position after the conversion's message", {
  v <- input_valid_calls()
  for (cs in args_cases(v)) {
    for (e in cs[[1]]) {
      args <- v[[e]]
      pos <- match(cs[[2]], names(args))
      expect_false(is.na(pos), label = paste(e, "has", cs[[2]]))
      args[pos] <- list(cs[[3]])
      r <- input_observe(e, args)
      head <- sprintf("^%s: %s \\(argument %d of %s\\) ", cs[[4]], cs[[2]], pos, e)
      expect_input_error(r, head, paste(e, cs[[2]], cs[[4]]))
      if (!identical(r, "crash") && !is.null(r$error))
        expect_match(r$error, cs[[5]], label = paste(e, cs[[2]], "explanation"))
    }
  }
})

test_that("a non-list where a list is wanted is explained naming the list, and its elements by [[k]]", {
  v <- input_valid_calls()
  m <- v$mmmult
  k <- v$DDP
  wrap <- "; wrap one in list\\(\\)$"
  cases <- list(
    # mmmult: as.list turns a matrix into numbers; each ends naming the argument
    list("mmmult", list(wmats = m$wmats[[1]]),
         "^not a matrix: wmats \\(argument 4 of mmmult\\) must be a list of numeric matrices, one per term, not a 12 x 6 numeric matrix; wrap one in list\\(\\)$"),
    list("mmmult", list(omegaplus = m$omegaplus[[1]]),
         paste0("^omegaplus must have one entry per unit of its term, but element 1 has 1 entries and term 1 has 6 units: ",
                "omegaplus \\(argument 7 of mmmult\\) must be a list of numeric vectors, one per CAR term, not a numeric vector of length 6", wrap)),
    list("mmmult", list(wmats = sum),
         "^wmats has 1 elements but typet has 2: wmats \\(argument 4 of mmmult\\) must be a list of numeric matrices, one per term, not a function$"),
    list("mmmult", list(Omega = "a"),
         "^not compatible with requested type: Omega \\(argument 6 of mmmult\\) must be a list of numeric matrices, one per CAR term, not a character string$"),
    list("mmmult", list(wmats = as.data.frame(m$wmats[[1]])),
         "^not a matrix: wmats \\(argument 4 of mmmult\\) must be a list of numeric matrices, one per term, not a data frame$"),
    # elements of a true list are named by their index
    list("mmmult", list(wmats = list(m$wmats[[1]], 1:3)),
         "^not a matrix: wmats\\[\\[2\\]\\] \\(argument 4 of mmmult\\) must be a numeric matrix, not an integer vector of length 3; a single column"),
    list("mmmult", list(omegaplus = list(letters)),
         "^not compatible with requested type: omegaplus\\[\\[1\\]\\] \\(argument 7 of mmmult\\) must be a numeric vector, not a character vector of length 26"),
    # DDP: the count error keeps its text and place, the element error too
    list("DDP", list(Omega = k$Omega[[1]]),
         paste0("^CAR entries not equal to number of Omega inputs: Omega \\(argument 8 of DDP\\) must be a list of numeric matrices, one per CAR treatment, not a 4 x 4 numeric matrix", wrap)),
    list("DDP", list(Omega = list(1:4)),
         "^not a matrix: Omega\\[\\[1\\]\\] \\(argument 8 of DDP\\) must be a numeric matrix, not an integer vector of length 4$"),
    # an omegaplus that as.list made a list of single numbers fails the size check of its treatment
    list("DDP", list(omegaplus = k$omegaplus[[1]]),
         paste0("^omegaplus\\[\\[1\\]\\] must have 4 entries for treatment 1 of 4 doses \\(trtsize\\), but has 1: omegaplus \\(argument 9 of DDP\\) must be a list of numeric vectors, one per CAR treatment, not a numeric vector of length 4", wrap)))
  for (cs in cases) {
    args <- v[[cs[[1]]]]
    args[names(cs[[2]])] <- cs[[2]]
    expect_input_error(input_observe(cs[[1]], args), cs[[3]], paste(cs[[1]], names(cs[[2]])))
  }
  # Failures that the design places after the first draws keep their place
  # (the stream moves) and name the argument.
  late <- list(
    list("mmmult", list(Omega = m$Omega[[1]]),
         paste0("^CAR entries not equal to number of Omega inputs: Omega \\(argument 6 of mmmult\\) must be a list of numeric matrices, one per CAR term, not a 6 x 6 numeric matrix", wrap)))
  for (cs in late) {
    args <- v[[cs[[1]]]]
    args[names(cs[[2]])] <- cs[[2]]
    r <- input_observe(cs[[1]], args)
    expect_false(identical(r, "crash"))
    if (identical(r, "crash")) next
    expect_match(r$error, cs[[3]], label = paste(cs[[1]], names(cs[[2]])))
    expect_identical(r$printed, character(0))
  }
})

test_that("inputs accepted before are accepted alike: non-lists where no element is read, factors, doubles", {
  v <- input_valid_calls()
  run <- function(e, args) {
    set.seed(5)
    do.call(.Call, c(list(e), unname(args), PACKAGE = "parvolinth"))
  }
  same <- function(e, args, ref = v[[e]]) expect_identical(run(e, args), run(e, ref), label = e)
  m <- v$mmmult
  # no grouped term: Mmats is converted but never read
  for (x in list(NULL, matrix(1, 3, 3), sum, "a")) same("mmmult", replace(m, "Mmats", list(x)))
  # no CAR term: Omega and omegaplus are never read
  nocar <- replace(m, "typet", list(c(2L, 2L)))
  for (x in list(NULL, matrix(1, 3, 3), 1:4))
    same("mmmult", replace(nocar, c("Omega", "omegaplus"), list(x, x)), nocar)
  l <- v$lgm
  same("lgm", replace(l, "subject", list(factor(l$subject))))
  same("lgm", replace(l, c("niter", "nburn"), list(as.numeric(l$niter), TRUE)))
  same("lgm", replace(l, "X", list(l$X > 0)), replace(l, "X", list((l$X > 0) + 0)))
  same("DDP", replace(v$DDP, c("Omega", "omegaplus"), list(as.pairlist(v$DDP$Omega), as.pairlist(v$DDP$omegaplus))))
})
