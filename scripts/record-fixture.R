# Records tests/testthat/fixture-results.rds: the results of
# tests/testthat/fixture-cases.R with the kelno installed in the library
# given as the argument (lib/ by default, where make install puts it).
# Rerun only where a result is meant to change, and say why in the commit;
# test-fixture.R compares every later build with what it holds.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(kelno, lib.loc = if (length(args)) args[[1L]] else "lib"))
source("tests/testthat/fixture-cases.R")
results <- fixture_results()
saveRDS(results, "tests/testthat/fixture-results.rds", version = 3)
cat(sprintf("%d results, %.0f KB\n", length(results),
            file.size("tests/testthat/fixture-results.rds") / 1024))
