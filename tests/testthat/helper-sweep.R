# Malformed-input sweep: every argument of an entry point is mutated one at a
# time and each mutated call runs in a forked child, so that a crash shows up
# as a dead child rather than a dead test run.

# Messages an entry point may end with: conversion and library messages, and
# the plain argument checks ("<arg> has ...", "<arg> must ...", also of a list
# element "<arg>[[k]] must ..."). The id errors may go on with ": " and why.
sweep_allowed <- c(
  "^not compatible with requested type(: |$)", "^not a matrix(: |$)", "^expecting a single value(: |$)",
  "^Mat::operator\\(\\): index out of bounds(: |$)",
  "^Mat::rows\\(\\): indices out of bounds or incorrectly used(: |$)",
  "^(Omega|omegaplus)\\[\\[[0-9]+\\]\\] must ",
  "^mean\\(\\): object has no elements(: |$)", "^solve\\(\\): solution not found(: |$)",
  "^chol\\(\\): decomposition failed$",
  "^[A-Za-z]+ (has|have|must) ", "^nburn \\(", "^the [A-Za-z]+ chain would hold ",
  "^[A-Za-z]+ has no rows", "^unit [0-9]+ has no neighbours",
  "^n_rows of all wmats must be equal to number of cases$", "^CAR entries not equal to number of Omega inputs(: |$)")

# A CAR adjacency with a negative weight between the first two units that are
# no neighbours, and its row sums: an error of its own, whatever else holds.
negative_weight <- function(O) {
  k <- which(O == 0 & row(O) != col(O), arr.ind = TRUE)[1, ]
  O[k[1], k[2]] <- O[k[2], k[1]] <- -0.1
  list(Omega = O, omegaplus = rowSums(O))
}

# Mutations by kind of argument. Each returns a list of named mutated values.
sweep_mutations <- function(kind, v) {
  types <- list(character = as.character(if (length(v)) v else "a"), list = as.list(v), `function` = sum)
  shorten <- function(v) if (is.matrix(v)) v[-nrow(v), , drop = FALSE] else v[-length(v)]
  lengthen <- function(v) if (is.matrix(v)) rbind(v, v[nrow(v), ]) else c(v, v[length(v)])
  empty <- function(v) if (is.matrix(v)) v[0, , drop = FALSE] else v[0]
  poke <- function(v, x) { v[1] <- x; v }
  switch(kind,
    obsvec = c(types, list(short = shorten(v), long = lengthen(v), empty = empty(v),
                           `NA` = poke(v, NA), `NaN` = poke(v, NaN), `Inf` = poke(v, Inf))),
    obsmat = c(types, list(vector = as.vector(v), short = shorten(v), long = lengthen(v), empty = empty(v),
                           `NA` = poke(v, NA), `NaN` = poke(v, NaN), `Inf` = poke(v, -Inf))),
    ids = c(types, list(short = shorten(v), long = lengthen(v), empty = empty(v), `NA` = poke(v, NA),
                        unsorted = rev(v), zero = v - 1L, gap = ifelse(v == max(v), v + 1L, v))),
    count = c(types, list(length2 = c(v, v), negative = -1L, zero = 0L, `NA` = NA_integer_, empty = integer(0))),
    positive = c(types, list(length2 = c(v, v), negative = -1, zero = 0, `NA` = NA_real_, `Inf` = Inf)),
    unitmat = c(types, list(vector = as.vector(v), short = shorten(v), long = lengthen(v),
                            `NA` = poke(v, NA), `Inf` = poke(v, Inf))),
    unitvec = c(types, list(short = shorten(v), long = lengthen(v), `NA` = poke(v, NA), `Inf` = poke(v, Inf))),
    stop("unknown kind ", kind))
}

# Runs fun in a forked child; returns its value, or "crash" if the child died.
in_child <- function(fun) {
  job <- parallel::mcparallel(fun(), silent = TRUE)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  if (is.null(res)) "crash" else res
}

# One mutated call, observed in a child: how it ended, whether the inputs
# stayed unchanged, whether R's stream moved, and whether a following valid
# call still gives the reference result.
sweep_call <- function(entry, args, valid, reference) {
  in_child(function() {
    snapshot <- unserialize(serialize(args, NULL))
    set.seed(17)
    seed0 <- .Random.seed
    out <- tryCatch(list(value = do.call(.Call, c(list(entry), unname(args), PACKAGE = "parvolinth"))),
                    error = function(e) list(error = conditionMessage(e)))
    seed_moved <- !identical(seed0, .Random.seed)
    set.seed(1)
    again <- do.call(.Call, c(list(entry), unname(valid), PACKAGE = "parvolinth"))
    list(error = out$error, returned = !is.null(out$value), unchanged = identical(snapshot, args),
         seed_moved = seed_moved, repeatable = identical(again, reference))
  })
}

# Applies every mutation of every argument; `kinds` names the kind of each
# argument, `valid_ok` lists mutations ("arg:mutation") that are valid calls,
# `extra` adds joint mutations (named lists of replaced arguments).
sweep_entry <- function(entry, valid, kinds, valid_ok = character(0), extra = list()) {
  set.seed(1)
  reference <- do.call(.Call, c(list(entry), unname(valid), PACKAGE = "parvolinth"))
  cases <- list()
  for (a in names(kinds)) {
    muts <- sweep_mutations(kinds[[a]], valid[[a]])
    for (m in names(muts)) {
      args <- valid
      args[a] <- list(muts[[m]])
      cases[[paste0(a, ":", m)]] <- args
    }
  }
  # Replaced whole: modifyList would merge a list-valued argument instead.
  for (nm in names(extra)) {
    args <- valid
    args[names(extra[[nm]])] <- extra[[nm]]
    cases[[nm]] <- args
  }
  res <- lapply(cases, function(args) sweep_call(entry, args, valid, reference))
  list(results = res, valid_ok = valid_ok)
}

expect_sweep <- function(sw, allowed = sweep_allowed) {
  for (nm in names(sw$results)) {
    r <- sw$results[[nm]]
    expect_false(identical(r, "crash"), label = paste(nm, "does not crash"))
    if (identical(r, "crash")) next
    if (nm %in% sw$valid_ok) {
      expect_true(r$returned, label = paste(nm, "is a valid call"))
    } else {
      expect_false(r$returned, label = paste(nm, "returns no list"))
      ok <- !is.null(r$error) && any(vapply(allowed, grepl, logical(1), x = r$error))
      expect_true(ok, label = paste0(nm, " ends in a known error (got: ", r$error, ")"))
    }
    expect_true(r$unchanged, label = paste(nm, "leaves its inputs unchanged"))
    expect_true(r$repeatable, label = paste(nm, "is followed by a valid call that repeats"))
  }
}

# Resident memory of this process in kB.
rss_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[grepl("^VmRSS:", s)]))
}
