library(testthat)
library(kelno)

test_check("kelno")
