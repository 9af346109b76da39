#!/usr/bin/env bash
# Builds and installs the package from this tree into a private library
# (default: ./lib), leaving no object files in the tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
lib="${1:-$root/lib}"
mkdir -p "$lib"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/parvolinth"
(cd "$root" && tar --exclude=./lib --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - .) | tar -xf - -C "$stage/parvolinth"
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-docs --no-multiarch ${PARVOLINTH_INSTALL_OPTS:-} -l "$lib" "$stage/parvolinth" > "$stage/install.log" 2>&1 || { cat "$stage/install.log"; exit 1; }
