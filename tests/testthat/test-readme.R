# The README is the reference: every R block in it must run as written, in
# order, in one fresh R session, and the copy installed with the package must
# be the README itself.

readme_path <- function() {
  src <- Sys.getenv("PARVOLINTH_SRC")
  path <- if (nzchar(src)) file.path(dirname(src), "README.md") else ""
  skip_if_not(nzchar(path) && file.exists(path), "README.md not available")
  path
}

# The code of every ```r block, in order.
readme_blocks <- function(lines) {
  open <- grep("^```r\\s*$", lines)
  fences <- grep("^```", lines)
  lapply(open, function(o) {
    close <- fences[fences > o][1]
    lines[seq_len(close - o - 1) + o]
  })
}

test_that("every R block of the README runs, in order, in one fresh session", {
  blocks <- readme_blocks(readLines(readme_path()))
  expect_gt(length(blocks), 0)
  dir <- tempfile("readme")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (i in seq_along(blocks)) writeLines(blocks[[i]], file.path(dir, sprintf("block%02d.R", i)))
  result <- file.path(dir, "result")
  # The child stops at the first block that fails and writes its number and
  # message; a warning counts as a failure, since the reader would see it.
  child <- c(
    sprintf("lib <- %s; if (nzchar(lib)) .libPaths(c(lib, .libPaths()))", deparse(Sys.getenv("PARVOLINTH_LIB"))),
    sprintf("setwd(%s)", deparse(dir)),
    sprintf("for (i in seq_len(%d)) {", length(blocks)),
    "  msg <- tryCatch({ source(sprintf('block%02d.R', i), local = globalenv(), print.eval = TRUE); NULL },",
    "                  error = function(e) paste('error:', conditionMessage(e)),",
    "                  warning = function(w) paste('warning:', conditionMessage(w)))",
    sprintf("  if (!is.null(msg)) { writeLines(sprintf('block %%d of %d: %%s', i, msg), %s); quit(status = 1) }",
            length(blocks), deparse(result)),
    "}",
    sprintf("writeLines('ok', %s)", deparse(result)))
  writeLines(child, file.path(dir, "run.R"))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(file.path(dir, "run.R"))), stdout = TRUE, stderr = TRUE))
  status <- if (file.exists(result)) readLines(result) else paste(c("no result; output:", tail(out, 20)), collapse = "\n")
  expect(identical(status, "ok"), paste(status, collapse = "\n"))
})

test_that("the reference installed with the package is the README", {
  path <- readme_path()
  installed <- system.file("README.md", package = "parvolinth")
  expect_true(nzchar(installed))
  expect(identical(readLines(installed), readLines(path)),
         "the installed README.md differs from the README: run bash tools/sync-readme.sh and reinstall")
})
