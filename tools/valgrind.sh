#!/usr/bin/env bash
# Memory-error tier under valgrind's memcheck: the valid calls and the
# malformed-input sweep, every forked child included. Fails if any process
# reports an error. Usage: bash tools/valgrind.sh [test filter, default "sweep"]
# KEEP_VG=1 keeps the per-process logs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
filter="${1:-sweep}"
bash "$root/tools/setup.sh"
command -v valgrind >/dev/null || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y valgrind; }
work="$(mktemp -d)"
[ -n "${KEEP_VG:-}" ] || trap 'rm -rf "$work"' EXIT
bash "$root/tools/install.sh" "$work/lib"
mkdir -p "$work/vg"
status=0
PARVOLINTH_LIB="$work/lib" R --vanilla --no-echo -d "valgrind --tool=memcheck --log-file=$work/vg/%p.log" \
  -f "$root/tools/run-tests.R" --args "$root/tests/testthat" "$filter" || status=$?
nlog=$(ls "$work"/vg/*.log | wc -l)
bad=$(grep -l "ERROR SUMMARY: [1-9]" "$work"/vg/*.log || true)
echo "valgrind: $nlog processes checked"
if [ -n "$bad" ]; then
  for f in $bad; do echo "== $f"; grep -v "^==[0-9]*== *$" "$f" | tail -40; done
  echo "valgrind: errors found (logs in $work)"
  exit 1
fi
echo "valgrind: 0 errors"
exit "$status"
