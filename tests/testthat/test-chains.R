# Several chains at once: each chain runs in a forked child from its own
# L'Ecuyer-CMRG stream and must give exactly what the same call gives when the
# streams are used one after the other in this process.

chain_streams <- function(n, seed) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- list(.Random.seed)
  for (k in seq_len(n - 1)) s[[k + 1]] <- parallel::nextRNGStream(s[[k]])
  s
}

run_from_stream <- function(stream, fit) {
  assign(".Random.seed", stream, envir = globalenv())
  fit()
}

test_that("chains run in parallel from L'Ecuyer streams equal the same runs one after the other", {
  skip_on_os("windows")  # mclapply forks
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  d <- sim_lgm(nsubj = 15, nper = 4)
  dp <- sim_dp(nsubj = 12, nper = 4)
  fits <- list(
    lgm = function() run_lgm(d, niter = 40L, nburn = 10L, nthin = 2L),
    DPre = function() run_dp(dp, niter = 30L, nburn = 10L, nthin = 1L))
  for (nm in names(fits)) {
    streams <- chain_streams(2, 14)
    par <- parallel::mclapply(streams, run_from_stream, fit = fits[[nm]], mc.cores = 2, mc.set.seed = FALSE)
    seq <- lapply(streams, run_from_stream, fit = fits[[nm]])
    expect_identical(par, seq, info = nm)
    expect_false(identical(par[[1]]$Taue, par[[2]]$Taue), info = nm)
    # The streams are R's parallel streams, not seeds of the default generator.
    expect_identical(RNGkind()[1], "L'Ecuyer-CMRG")
    again <- run_from_stream(chain_streams(2, 14)[[2]], fits[[nm]])
    expect_identical(again, par[[2]], info = nm)
  }
})
