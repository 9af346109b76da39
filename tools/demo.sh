#!/usr/bin/env bash
# Sets up the machine if needed, installs the package into ./lib and runs the
# demonstration fit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
bash "$root/tools/install.sh" "$root/lib"
R_LIBS="$root/lib" Rscript -e 'source(system.file("examples", "demo.R", package = "parvolinth"))'
