# The bad-input table of the R interface, run in a child R process: a crash
# there fails this test instead of ending the run.

test_that("a child R process refuses every bad input and survives the table", {
  table <- bad_inputs()
  dir <- tempfile("hostile")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- file.path(dir, "cases.rds")
  results <- file.path(dir, "results.rds")
  saveRDS(table, cases)
  child <- file.path(dir, "child.R")
  # The messages are saved after every case, so a crash shows where it came.
  writeLines(c(
    "suppressPackageStartupMessages(library(kelno))",
    "args <- commandArgs(trailingOnly = TRUE)",
    "table <- readRDS(args[[1]])",
    "env <- list2env(table$fixture)",
    "seen <- character(0)",
    "for (case in table$cases) {",
    "  seen <- c(seen, tryCatch({ eval(case[[1]], env); '<no error>' },",
    "                           error = function(e) conditionMessage(e)))",
    "  saveRDS(seen, args[[2]])",
    "}",
    "cat('done\\n')"), child)
  rscript <- file.path(R.home("bin"), "Rscript")
  output <- suppressWarnings(system2(rscript, shQuote(c(child, cases, results)),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  seen <- if (file.exists(results)) readRDS(results) else character(0)

  reached <- length(seen)
  if (reached < length(table$cases)) {
    fail(sprintf("the child R process ended at case %d, %s (exit status %s):\n%s",
                 reached + 1L, deparse1(table$cases[[reached + 1L]][[1]]),
                 format(attr(output, "status")), paste(tail(output, 10), collapse = "\n")))
  } else {
    expect_null(attr(output, "status"))
    expect_identical(tail(output, 1), "done")
  }
  for (k in seq_len(reached))
    expect_match(seen[[k]], table$cases[[k]][[2]], label = deparse1(table$cases[[k]][[1]]))
})
