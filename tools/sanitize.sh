#!/usr/bin/env bash
# Memory-error tier: builds the package with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the valid calls and the malformed-input
# sweep under them. Usage: bash tools/sanitize.sh [test filter, default "sweep"]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
filter="${1:-sweep}"
bash "$root/tools/setup.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/Makevars" <<'MK'
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
MK
PARVOLINTH_INSTALL_OPTS="--no-test-load" R_MAKEVARS_USER="$work/Makevars" bash "$root/tools/install.sh" "$work/lib"
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
# R itself is not built with the sanitizers: its own allocations are not leak-checked.
LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" PARVOLINTH_LIB="$work/lib" \
  Rscript "$root/tools/run-tests.R" "$root/tests/testthat" "$filter"
