# Every result of fixture-cases.R, bit for bit as recorded in
# fixture-results.rds (scripts/record-fixture.R).

# What was meant to change since the recording, by result and field; empty
# since the last recording. That recording changed, on purpose and nothing
# else: the grids of mid-ranks (ties = "average"), whose observations now
# lie in the cells that hold their pseudo-observations (on this coarse
# sample the binning was already the same), and what is read from them; the
# h-functions, which swapped names (h1 conditions on the first variable);
# and the fields the density and its summary gained. The grid of
# "grid selected random" comes from the draw its bandwidth was chosen on.
changed_since_recording <- list()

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
