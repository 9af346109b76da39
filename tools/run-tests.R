# Runs testthat over a directory and prints a closing "N passed, N failed".
# Usage: Rscript run-tests.R <test dir> [filter]
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
filter <- if (length(args) > 1) args[2] else NULL
if (!nzchar(Sys.getenv("PARVOLINTH_SRC"))) Sys.setenv(PARVOLINTH_SRC = normalizePath(file.path(dir, "..", "..", "src"), mustWork = FALSE))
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
label <- Sys.getenv("PARVOLINTH_TIER")
cat(sprintf("\n%s%d passed, %d failed, %d skipped\n", if (nzchar(label)) paste0(label, ": ") else "",
            passed, failed, skipped))
counts <- Sys.getenv("PARVOLINTH_COUNTS")
if (nzchar(counts)) cat(passed, failed, "\n", file = counts, append = TRUE)
quit(status = if (failed > 0) 1 else 0)
