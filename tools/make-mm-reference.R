# Writes tests/testthat/fixtures/mm-reference.rds: short runs of every sampler
# with a multiple-membership term on small fixed data, from a given build.
# The file pins the draws of a build so that later changes of the linear
# algebra (sparse weights, Cholesky means) can be checked to change nothing
# beyond rounding. Usage: Rscript tools/make-mm-reference.R <libdir>
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
library(parvolinth)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), ".."))
# Every helper, in the order testthat sources them: the simulators share pieces.
helpers <- file.path(root, "tests", "testthat")
for (f in sort(list.files(helpers, "^helper.*\\.R$"))) source(file.path(helpers, f))
ref <- mmref_run()
saveRDS(ref, file.path(root, "tests", "testthat", "fixtures", "mm-reference.rds"), version = 2)
