#!/usr/bin/env bash
# Runs the test suite: sets up the machine if needed, builds the package into a
# fresh private library and runs every test file; then runs the malformed-input
# sweep and the input-error tests again with the package built under AddressSanitizer and
# UndefinedBehaviorSanitizer (skip that tier with PARVOLINTH_SANITIZE=0).
# Ends with a closing line "N passed, N failed" over both tiers.
# Usage: bash tools/test.sh [FILTER]  (FILTER selects test files; it skips the sanitizer tier)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh" || exit 1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
counts="$work/counts"
bash "$root/tools/install.sh" "$work/lib" || { echo "0 passed, 1 failed"; exit 1; }
PARVOLINTH_TIER=tests PARVOLINTH_COUNTS="$counts" PARVOLINTH_LIB="$work/lib" \
  Rscript "$root/tools/run-tests.R" "$root/tests/testthat" "$@"
status=$?
if [ $# -eq 0 ] && [ "${PARVOLINTH_SANITIZE:-1}" != "0" ]; then
  PARVOLINTH_TIER=sanitizer PARVOLINTH_COUNTS="$counts" bash "$root/tools/sanitize.sh" "sweep|inputerrors|designX"
  s=$?; [ $s -ne 0 ] && status=$s
fi
read -r passed failed < <(awk '{p += $1; f += $2} END {print p + 0, f + 0}' "$counts" 2>/dev/null || echo "0 0")
[ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
echo "$passed passed, $failed failed"
exit "$status"
