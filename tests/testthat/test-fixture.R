# Every result of fixture-cases.R, bit for bit as recorded in
# fixture-results.rds (scripts/record-fixture.R) from the build before the
# sample was arranged once per call.

# What was meant to change since the recording: with ties = "random" the grid
# of rank_density(bw = NULL) came from a second draw of ranks, other than the
# one its bandwidth was chosen on; now both use the same draw (test-copula.R),
# so of that case only the bandwidth and its search stand as recorded.
changed_since_recording <- list("grid selected random" = "density")

test_that("results are those recorded, bit for bit", {
  source(test_path("fixture-cases.R"), local = TRUE)
  recorded <- readRDS(test_path("fixture-results.rds"))
  results <- quiet_ties(fixture_results())
  expect_identical(names(results), names(recorded))
  for (name in intersect(names(recorded), names(results))) {
    kept <- setdiff(names(recorded[[name]]), changed_since_recording[[name]])
    expect_identical(results[[name]][kept], recorded[[name]][kept], label = name)
  }
})
