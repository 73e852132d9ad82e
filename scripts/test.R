# Runs the testthat suite against the installed package and closes with a
# line "N passed, N failed" counting expectations (an error inside a test
# counts as a failed expectation).
suppressMessages(library(testthat))
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1L]] else "tests/testthat"

results <- as.data.frame(test_dir(dir, package = "kelno", load_package = "installed",
                                  reporter = SummaryReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE, stop_on_warning = FALSE))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
cat(sprintf("%d passed, %d failed%s\n", passed, failed,
            if (skipped > 0) sprintf(", %d skipped", skipped) else ""))
quit(status = if (failed > 0) 1L else 0L)
