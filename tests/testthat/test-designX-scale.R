# Badly scaled designs that R's qr and lm accept: raw powers of a covariate,
# columns whose scales differ by 1e8, a column far from zero. The beta draw's
# system is then too badly conditioned for solve() although the design is
# fine; the draw is retried on the equilibrated system, only where the plain
# draw fails (the replays of the other test files show that every draw that
# succeeded before is unchanged).

scale_entries <- c("lgm", "DPre", "mmC", "mmCchol", "mmCplusDP", "mmI", "mmIgroup", "mmIplusDP", "mmIgroupDP",
                   "mmCmiar", "mmCmvplusDP", "mmmult", "DDP")

# Small valid arguments of every entry point with nsubj x nper observations.
scale_calls <- function(nsubj, nper) input_valid_calls(nsubj, nper)

# One call in a forked child, twice from the same seed: its error, what
# reached the console, whether the chains are finite and the rerun identical.
scale_observe <- function(entry, args) {
  in_child(function() {
    printed <- character(0)
    con <- textConnection("printed", "w", local = TRUE)
    sink(con)
    sink(con, type = "message")
    run <- function() {
      set.seed(3)
      withCallingHandlers(
        tryCatch(do.call(.Call, c(list(entry), unname(args), PACKAGE = "parvolinth")),
                 error = function(e) conditionMessage(e)),
        warning = function(w) { cat("warning:", conditionMessage(w), "\n"); invokeRestart("muffleWarning") })
    }
    r1 <- run()
    r2 <- if (is.list(r1)) run() else NULL
    sink(type = "message")
    sink()
    close(con)
    list(error = if (is.character(r1)) r1, printed = printed,
         finite = is.list(r1) && all(is.finite(r1$Beta)) && all(is.finite(r1$Alpha)) && length(r1$Beta) > 0,
         repeatable = identical(r1, r2))
  })
}

scale_explained <- paste0("^solve\\(\\): solution not found: (the fixed-effect system of X|a subject's system) ",
                          "cannot be solved at this precision[ ,].*of X (differ most in size|has mean) .*",
                          "and divide it by its SD \\(and transform alpha and beta back\\)$")

test_that("badly scaled designs that lm fits run on every entry point, or end in an explanation, printing nothing", {
  set.seed(5)
  t24 <- seq(2, 48, by = 2)
  designs <- list(
    `raw powers t, ..., t^5` = list(n = c(4, 6), X = outer(t24, 1:5, "^")),
    `two columns 1e8 apart, 24 rows` = list(n = c(4, 6), X = cbind(rnorm(24), 1e8 * rnorm(24))),
    `two columns 1e8 apart, 200 rows` = list(n = c(20, 10), X = cbind(rnorm(200), 1e8 * rnorm(200))),
    # beyond what mmC's QR draw solves too
    `two columns 1e20 apart` = list(n = c(4, 6), X = cbind(rnorm(24), 1e20 * rnorm(24))),
    `a column at 1e6 + noise` = list(n = c(20, 10), X = cbind(1e6 + rnorm(200), rnorm(200))))
  for (d in names(designs)) {
    X <- designs[[d]]$X
    expect_identical(qr(X)$rank, ncol(X), label = paste(d, "has full rank"))
    calls <- scale_calls(designs[[d]]$n[1], designs[[d]]$n[2])
    for (entry in scale_entries) {
      a <- calls[[entry]]
      a$X <- X
      r <- scale_observe(entry, a)
      label <- paste(entry, "on", d)
      expect_false(identical(r, "crash"), label = paste(label, "does not crash"))
      if (identical(r, "crash")) next
      expect_identical(r$printed, character(0), label = paste(label, "prints nothing"))
      if (is.null(r$error)) {
        expect_true(r$finite, label = paste(label, "has finite chains"))
        expect_true(r$repeatable, label = paste(label, "repeats from the seed"))
      } else {
        expect_match(r$error, scale_explained, label = label)
      }
    }
  }
})

scale_harness <- function() source_harness("scale", c("frame.cpp", "toolkit.cpp", "lgm.cpp"), '
// [[Rcpp::export]]
arma::vec h_canon(const arma::mat& Phi, const arma::vec& h) { arma::vec out; rmvnbasic(Phi, h, out); return out; }
// [[Rcpp::export]]
arma::vec h_betaflat(const arma::mat& X, const arma::vec& y, double tau) {
  arma::vec beta, zb(X.n_rows, arma::fill::zeros);
  const arma::mat XtX = X.t() * X;
  betalgmstep(X, XtX, y, beta, 0.0, tau, zb, (int)X.n_cols);
  return beta; }
')

test_that("the draw on a system solve() rejects is the equilibrated draw, with the same normals", {
  h <- scale_harness()
  set.seed(6)
  t24 <- seq(2, 48, by = 2)
  for (X in list(cbind(rnorm(30), 1e8 * rnorm(30)), outer(t24, 1:5, "^"))) {
    Phi <- crossprod(X)
    hv <- drop(crossprod(X, rnorm(nrow(X))))
    expect_error(solve(Phi, hv), "singular")  # R's own solve rejects it too
    set.seed(7); a <- h$h_canon(Phi, hv); after <- .Random.seed
    set.seed(7); z <- arma_randn(ncol(X))
    expect_identical(after, .Random.seed)  # the same number of normals
    d <- 1 / sqrt(diag(Phi))
    Ps <- Phi * outer(d, d)
    ref <- d * (solve(Ps, d * hv) + drop(backsolve(chol(Ps), z)))
    expect_lt(max(abs(drop(a) / ref - 1)), 1e-6)
  }
})

test_that("the equilibrated fixed-effect draw has lm's mean and covariance", {
  h <- scale_harness()
  set.seed(8)
  t24 <- seq(2, 48, by = 2)
  X <- outer(t24, 1:5, "^")
  y <- drop(X %*% c(1, -0.1, 1e-3, -1e-5, 1e-7)) + rnorm(24)
  tau <- 2
  fit <- qr(X)
  V <- chol2inv(qr.R(fit)) / tau
  draws <- t(replicate(4000, drop(h$h_betaflat(X, y, tau))))
  se <- sqrt(diag(V) / 4000)
  expect_true(all(abs(colMeans(draws) - qr.coef(fit, y)) < 5 * se))
  expect_true(all(abs(apply(draws, 2, var) / diag(V) - 1) < 0.15))
})

test_that("a fixed-effect system that fails even when equilibrated says what to do", {
  h <- scale_harness()
  X <- cbind(1:6, 1e8 * (1:6))
  expect_error(h$h_betaflat(X, rnorm(6), 1),
               paste0("solve(): solution not found: the fixed-effect system of X cannot be solved at this precision ",
                      "(its columns are nearly collinear or of very different sizes); columns 1 and 2 of X differ ",
                      "most in size (mean 3.5 and SD 1.9 against mean 3.5e+08 and SD 1.9e+08); centre each column ",
                      "of X and divide it by its SD (and transform alpha and beta back)"), fixed = TRUE)
  expect_error(h$h_betaflat(matrix(0, 6, 1), rnorm(6), 1),
               "; column 1 of X has mean 0 and SD 0; centre each column of X", fixed = TRUE)
  # draws that are not of beta keep the library's message
  expect_error(h$h_canon(matrix(1, 2, 2), c(1, 1)), "^solve\\(\\): solution not found$")
})
