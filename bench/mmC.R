# Speed, mixing and memory of mmC and mmCchol.
# Usage: Rscript bench/mmC.R <libdir>   (install first: bash tools/install.sh <libdir>)
# Every run is a child Rscript, so that its peak resident memory is its own:
# the child simulates the data, resets the peak (clear_refs), calls the sampler
# and reports iterations/s, effective sample size per second of tauu and taue,
# the growth of the peak resident size over the call and the size of the
# returned list.
args <- commandArgs(trailingOnly = TRUE)
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[1])))

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, paste0(field, ":"))]))
}

if (length(args) >= 1 && args[1] == "--child") {
  lib <- args[2]
  entry <- args[3]
  p <- as.integer(args[4:8])  # nunits, nsubj, nper, niter, nburn
  suppressPackageStartupMessages(library(parvolinth, lib.loc = lib))
  suppressPackageStartupMessages(library(coda))
  source(file.path(here, "..", "tests", "testthat", "helper-mm.R"))
  d <- sim_mm(nunits = p[1], adjacency = "grid", nsubj = p[2], nper = p[3], seed = 1)
  invisible(run_mmc(entry, d, niter = 3L, nburn = 1L))  # loads the code pages
  gc()
  rss0 <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  set.seed(1)
  t <- system.time(r <- run_mmc(entry, d, niter = p[4], nburn = p[5]))[["elapsed"]]
  hwm <- status_kb("VmHWM")
  size <- as.numeric(object.size(r)) / 2^20
  growth <- (hwm - rss0) / 1024
  cat(sprintf("%s|%d|%d|%d|%.2f|%.1f|%.1f|%.1f|%.1f|%.1f\n", entry, p[1], length(d$y), p[4], t, p[4] / t,
              effectiveSize(r$Tauu) / t, effectiveSize(r$Taue) / t, growth, size))
  quit(save = "no")
}

lib <- if (length(args) >= 1) args[1] else stop("usage: Rscript bench/mmC.R <libdir>")
me <- file.path(here, "mmC.R")
child <- function(entry, nunits, nsubj, nper, niter, nburn) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(me, "--child", lib, entry, nunits, nsubj, nper, niter, nburn), stdout = TRUE)
  strsplit(tail(out, 1), "|", fixed = TRUE)[[1]]
}

runs <- list(
  list("mmC", 50, 400, 5, 2000, 500), list("mmCchol", 50, 400, 5, 2000, 500),
  list("mmC", 500, 1000, 5, 1000, 200), list("mmCchol", 500, 1000, 5, 1000, 200),
  list("mmC", 50, 6000, 5, 300, 200), list("mmC", 500, 6000, 5, 300, 200))
rows <- lapply(runs, function(a) do.call(child, a))
tab <- do.call(rbind, rows)
colnames(tab) <- c("entry", "units", "nobs", "niter", "seconds", "iter/s", "ESS tauu/s", "ESS taue/s",
                   "peak growth MB", "result MB")
cat("| ", paste(colnames(tab), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---", ncol(tab)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(tab))) cat("| ", paste(tab[i, ], collapse = " | "), " |\n", sep = "")
big <- tab[as.numeric(tab[, "nobs"]) >= 30000, , drop = FALSE]
for (i in seq_len(nrow(big))) {
  g <- as.numeric(big[i, "peak growth MB"])
  lim <- 1.25 * as.numeric(big[i, "result MB"]) + 64
  cat(sprintf("mmC, nobs %s, %s units: peak growth %.1f MB, limit 1.25 x result + 64 MB = %.1f MB: %s\n",
              big[i, "nobs"], big[i, "units"], g, lim, if (g <= lim) "within" else "EXCEEDED"))
}
