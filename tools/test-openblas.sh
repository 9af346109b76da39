#!/usr/bin/env bash
# Runs the test suite with Debian's OpenBLAS in place of R's default BLAS and
# LAPACK, for this run only: the package files of libopenblas0-pthread are
# downloaded and unpacked into a temporary folder and preloaded into the R
# process that runs the tests. Nothing is installed and the machine's BLAS
# alternatives are left as they are.
# Usage: bash tools/test-openblas.sh [FILTER]  (FILTER selects test files)
# OPENBLAS_NUM_THREADS is passed on (default 1 here: the suite's matrices are
# small, and the machine may be shared).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh" || exit 1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ "$(dpkg-query -W -f='${Status}' libgfortran5 2>/dev/null)" != "install ok installed" ]; then
  echo "OpenBLAS's LAPACK needs libgfortran5: apt-get install libgfortran5" >&2
  exit 1
fi
(cd "$work" && apt-get download libopenblas0-pthread >"$work/download.log" 2>&1) || {
  cat "$work/download.log" >&2
  echo "could not download libopenblas0-pthread (run apt-get update first?)" >&2
  exit 1
}
dpkg-deb -x "$work"/libopenblas0-pthread_*.deb "$work/openblas" || exit 1
dir="$(dirname "$(find "$work/openblas" -name libblas.so.3 | head -n 1)")"
if [ ! -f "$dir/libblas.so.3" ] || [ ! -f "$dir/liblapack.so.3" ]; then
  echo "libblas.so.3 or liblapack.so.3 missing from the libopenblas0-pthread package" >&2
  exit 1
fi
preload="$dir/libblas.so.3:$dir/liblapack.so.3"

bash "$root/tools/install.sh" "$work/lib" || { echo "0 passed, 1 failed"; exit 1; }
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
# Make sure the run really uses OpenBLAS, not the default found beside it.
LD_PRELOAD="$preload" Rscript -e '
  maps <- readLines("/proc/self/maps")
  if (!any(grepl("libopenblas", maps)) || any(grepl("/(blas|lapack)/lib(blas|lapack)\\.so", maps)))
    stop("OpenBLAS was not loaded in place of the default BLAS and LAPACK")
  cat("BLAS/LAPACK:", unique(sub(".* ", "", grep("openblas", maps, value = TRUE))), sep = "\n  ")' || exit 1
LD_PRELOAD="$preload" PARVOLINTH_TIER=openblas PARVOLINTH_LIB="$work/lib" \
  Rscript "$root/tools/run-tests.R" "$root/tests/testthat" "$@"
