library(testthat)
library(parvolinth)
test_check("parvolinth")
