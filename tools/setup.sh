#!/usr/bin/env bash
# Installs what building and testing parvolinth needs on a Debian machine.
# Quick when everything is already there.
set -euo pipefail
have() {
  command -v Rscript >/dev/null 2>&1 &&
    Rscript -e 'q(status = !all(sapply(c("Rcpp", "RcppArmadillo", "testthat", "coda"), requireNamespace, quietly = TRUE)))' >/dev/null 2>&1
}
if ! have; then
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-coda
fi
