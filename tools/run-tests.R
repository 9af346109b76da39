# Runs testthat over a directory and prints a closing "N passed, N failed".
# Usage: Rscript run-tests.R <test dir> [filter]
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
filter <- if (length(args) > 1) args[2] else NULL
lib <- Sys.getenv("PARVOLINTH_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(parvolinth)
res <- testthat::test_dir(dir, filter = filter, reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
