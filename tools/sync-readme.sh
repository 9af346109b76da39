#!/usr/bin/env bash
# Copies README.md, the full reference, to inst/README.md, so that the built
# and installed package carries it (system.file("README.md", package =
# "parvolinth")); R CMD build leaves the top-level README.md out. Run after
# every edit of README.md; tests/testthat/test-readme.R fails while the two differ.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cp "$root/README.md" "$root/inst/README.md"
