# The design X: never the intercept (alpha is in every model), and under a flat
# prior on beta of full column rank, checked once per call before any draw.

designx_entries <- c("lgm", "DPre", "mmC", "mmCchol", "mmCplusDP", "mmI", "mmIgroup", "mmIplusDP", "mmIgroupDP",
                     "mmCmiar", "mmCmvplusDP", "mmmult", "DDP")
designx_call <- function(entry, a) do.call(.Call, c(list(entry), unname(a), PACKAGE = "parvolinth"))

test_that("every entry point rejects an intercept in X and, under a flat prior, a rank-deficient X", {
  flat <- setdiff(designx_entries, c("mmI", "mmIgroup"))
  intercept <- "^X must not contain the intercept: alpha is the model's intercept, and "
  solve <- "^solve\\(\\): solution not found: X has "
  calls <- input_valid_calls()
  for (entry in designx_entries) {
    a <- calls[[entry]]
    X <- a$X
    n <- nrow(X)
    level <- rep_len(1:3, n)
    mistakes <- list(
      intercept = list(cbind(1, X), paste0(intercept, "column 1 of X is constant; drop it$")),
      `every level of a factor` = list(cbind(X, outer(level, 1:3, "==") * 1),
                                       paste0(intercept, "columns 3, 4 and 5 of X sum to a constant; drop one of them$")),
      `constant combination` = list(cbind(X, 2 - 3 * X[, 1]),
                                    paste0(intercept, "a combination of columns 1 and 3 of X is constant; drop one")))
    if (entry %in% flat) mistakes <- c(mistakes, list(
      duplicated = list(cbind(X, X[, 2]), paste0(solve, "3 columns but only 2 are linearly independent \\(column 3 ",
                                                 "is a combination of the earlier columns\\); drop it$")),
      zero = list(cbind(0, X), paste0(solve, "3 columns but only 2 are linearly independent \\(column 1 is zero\\)")),
      `as many columns as rows` = list(matrix(rnorm(n * n), n),
                                       paste0(solve, "as many linearly independent columns as there are observations")),
      `more columns than rows` = list(matrix(rnorm(n * (n + 2)), n),
                                      paste0(if (entry == "mmC") "^Mat::cols\\(\\): indices out of bounds or incorrectly used: X has "
                                             else solve, n + 2, " columns but only ", n, " are linearly independent ",
                                             "\\(columns ", n + 1, " and ", n + 2, " are combinations"))))
    else mistakes <- c(mistakes, list(
      `as many columns as rows` = list(matrix(rnorm(n * n), n),
                                       paste0(intercept, "X has as many linearly independent columns as there are"))))
    for (m in names(mistakes)) {
      a$X <- mistakes[[m]][[1]]
      expect_input_error(input_observe(entry, a), mistakes[[m]][[2]], paste(entry, m))
    }
  }
})

test_that("designs without the intercept run: full rank, no columns, and a collinear X under a normal prior", {
  calls <- input_valid_calls()
  for (entry in designx_entries) {
    a <- calls[[entry]]
    n <- nrow(a$X)
    # Nearly but not exactly constant columns, large and small scales.
    Xs <- list(cbind(a$X[, 1] * 1e6, c(rep(1, n - 1), 2)), a$X[, 0, drop = FALSE], cbind(a$X * 1e-9, 1e-9 * (1:n)))
    if (entry %in% c("mmI", "mmIgroup")) Xs <- c(Xs, list(cbind(a$X, a$X[, 1]), cbind(a$X, 0), cbind(a$X, 0, 0)))
    for (i in seq_along(Xs)) {
      a$X <- Xs[[i]]
      set.seed(2)
      expect_type(designx_call(entry, a), "list")
    }
  }
})

test_that("rank and the intercept are judged as R's qr with tolerance 1e-7 judges them", {
  set.seed(11)
  n <- 12
  x <- matrix(rnorm(n * 4), n, 4)
  Xs <- list(x[, 1:2], x, x * rep(c(1e3, 1, 1e-3, 1), each = n), cbind(x[, 1:2], x[, 1] - 2 * x[, 2], x[, 3]),
             cbind(x[, 1], 0, x[, 2], 4 * x[, 1]), cbind(x[, 1:2], 1 + x[, 1] + 1e-9 * x[, 3]),
             cbind(x[, 1:2], 1 + x[, 1] + 1e-4 * x[, 3]), cbind(x[, 1], 3 - x[, 1], x[, 2]),
             cbind(x[, 1], x[, 1] + 1e-9 * x[, 2]), cbind(x[, 1], x[, 1] + 1e-5 * x[, 2]),
             matrix(rnorm(n * (n - 1)), n), matrix(rnorm(n * (n + 1)), n))
  d <- sim_lgm(nsubj = 4, nper = 3)
  m <- sim_mmi(nsubj = 4, nper = 3, nunits = 5, ngroups = 2)
  for (i in seq_along(Xs)) {
    X <- Xs[[i]]
    q <- qr(X, tol = 1e-7)
    rank <- q$rank
    intercept <- qr(cbind(X, 1), tol = 1e-7)$rank == rank
    flat_bad <- rank < ncol(X) || rank == n
    e_lgm <- tryCatch({ run_lgm(d, niter = 2L, nburn = 0L, X = X); "" }, error = conditionMessage)
    e_mmi <- tryCatch({ run_mmI(m, niter = 2L, nburn = 0L, X = X); "" }, error = conditionMessage)
    info <- paste("matrix", i)
    expect_identical(startsWith(e_lgm, "solve(): solution not found: "), flat_bad, info = info)
    expect_identical(startsWith(e_lgm, "X must not contain the intercept"), !flat_bad && intercept, info = info)
    expect_identical(startsWith(e_mmi, "X must not contain the intercept"), intercept, info = info)
    expect_identical(nzchar(e_mmi), intercept, info = info)
    if (rank < ncol(X)) {
      # The dependent columns are the ones R's limited pivoting moves last.
      dep <- sort(q$pivot[-seq_len(rank)])
      listed <- if (length(dep) == 1) paste("column", dep)
                else paste0("columns ", paste(head(dep, -1), collapse = ", "), " and ", tail(dep, 1))
      expect_match(e_lgm, paste0("(", listed, " ", if (length(dep) == 1) "is" else "are"), fixed = TRUE, info = info)
    }
  }
})

test_that("a constant only to within the tolerance is said so, with the advice to centre; exact ones keep theirs", {
  flat <- setdiff(designx_entries, c("mmI", "mmIgroup"))
  esc <- function(s) gsub("([().])", "\\\\\\1", s)
  intercept <- "^X must not contain the intercept: alpha is the model's intercept, and "
  near_combination <- paste0(" of X is constant to within 1e-7, though none is exactly constant: the columns lie ",
                             "far from zero against their spread; centre them (for example year - mean(year)) and ",
                             "divide each by its SD$")
  near_column <- paste0(" of X is constant to within 1e-7, though not exactly: it lies far from zero against its ",
                        "spread; centre it (for example year - mean(year)) and divide it by its SD$")
  calls <- input_valid_calls()
  for (entry in designx_entries) {
    a <- calls[[entry]]
    n <- nrow(a$X)
    x <- a$X[, 1]
    level <- rep_len(1:3, n)
    year <- 2000 + rep_len(c(-9, -4, 0, 3, 8, 12, -6, 5, 1), n)
    cases <- list(
      # exact to rounding: the old messages
      `x and x + 1e6` = list(cbind(x, x + 1e6), "a combination of columns 1 and 2 of X is constant; drop one of them$"),
      `weighted dummies` = list(cbind(x, outer(level, 1:3, "==") %*% diag(c(0.1, 1 / 3, 7))),
                                "a combination of columns 2, 3 and 4 of X is constant; drop one of them$"),
      # within 1e-7 only: centring mends them
      `calendar-year polynomial` = list(cbind(year, year^2, year^3),
                                        paste0("a combination of columns 1, 2 and 3", near_combination)),
      `a covariate plus 1e8` = list(cbind(a$X[, 2], x + 1e8), paste0("column 2", near_column)))
    quartic <- cbind(year, year^2, year^3, year^4)
    cases$`calendar-year quartic` <- list(quartic, if (entry %in% flat)
      paste0("^solve(): solution not found: X has 4 columns but only 3 are linearly independent (column 4 is a ",
             "combination of the earlier columns to within 1e-7, not exactly); drop it, or, if the columns lie far ",
             "from zero against their spread, centre them (for example year - mean(year)) and divide each by its SD$")
      else paste0("a combination of columns 1, 2 and 3", near_combination))
    for (m in names(cases)) {
      X <- cases[[m]][[1]]
      # R's qr with lm's tolerance finds the constant (or a column, for the quartic) in the span
      expect_identical(qr(cbind(X, 1), tol = 1e-7)$rank, qr(X, tol = 1e-7)$rank, label = paste(entry, m, "holds 1"))
      want <- cases[[m]][[2]]
      want <- if (startsWith(want, "^")) esc(want) else paste0(intercept, esc(want))
      expect_input_error(input_observe(entry, replace_args(a, list(X = X))), sub("\\\\\\$$", "$", want),
                         paste(entry, m))
    }
    # The advice taken: the centred year's powers, each divided by its SD
    yc <- year - mean(year)
    P <- cbind(yc, yc^2, yc^3)
    expect_input_runs(input_observe(entry, replace_args(a, list(X = sweep(P, 2, apply(P, 2, sd), "/")))),
                      paste(entry, "centred and scaled year polynomial"))
  }
})
