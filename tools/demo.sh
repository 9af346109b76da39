#!/usr/bin/env bash
# Sets up the machine if needed, installs the package into ./lib (where the
# benches look for it) and also where a plain library(parvolinth) in a new R
# session finds it, and runs the demonstration fit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
bash "$root/tools/install.sh" "$root/lib"
# R's first library path, as install.packages() chooses it: the site library
# when run as root (or by a member of its group), R_LIBS when set; otherwise
# the user library R_LIBS_USER, created here, which R puts on the path of
# every later session once it exists.
default_lib="$(Rscript --no-init-file -e '
  l <- .libPaths()[1]
  if (file.access(l, 2) != 0) {
    l <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
    dir.create(l, recursive = TRUE, showWarnings = FALSE)
  }
  cat(normalizePath(l))')"
bash "$root/tools/install.sh" "$default_lib"
echo "parvolinth installed into $default_lib (library(parvolinth) finds it) and into $root/lib"
R_LIBS="$root/lib" Rscript -e 'source(system.file("examples", "demo.R", package = "parvolinth"))'
