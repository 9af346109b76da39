#!/usr/bin/env bash
# Runs the test suite: sets up the machine if needed, builds the package into a
# fresh private library and runs every test file. Ends with "N passed, N failed".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
lib="$(mktemp -d)"
trap 'rm -rf "$lib"' EXIT
bash "$root/tools/install.sh" "$lib"
PARVOLINTH_LIB="$lib" Rscript "$root/tools/run-tests.R" "$root/tests/testthat" "$@"
