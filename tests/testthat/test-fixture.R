# Every result of fixture-cases.R, bit for bit as recorded in
# fixture-results.rds (scripts/record-fixture.R).

# What was meant to change since the recording, by result and field; empty
# since the last recording.
changed_since_recording <- list()

# Fields renamed since the recording: the new name, and the recorded one.
renamed_since_recording <- c(reading = "evaluation")

# The part of a result that the recording holds: at every level of a list
# (or data frame) the recorded fields, by their recorded names, in the
# recorded order; fields added since are left out. A result that lacks a
# recorded field is returned whole, so that the comparison fails.
recorded_part <- function(result, recorded) {
  if (!is.list(recorded) || is.null(names(recorded)) || !is.list(result) || is.null(names(result)))
    return(result)
  for (new in names(renamed_since_recording)) {
    old <- renamed_since_recording[[new]]
    if (old %in% names(recorded) && !(new %in% names(recorded))) names(result)[names(result) == new] <- old
  }
  if (!all(names(recorded) %in% names(result))) return(result)
  part <- lapply(names(recorded), function(field) recorded_part(result[[field]], recorded[[field]]))
  kept <- attributes(result)
  kept$names <- names(recorded)
  attributes(part) <- kept
  part
}

test_that("results are those recorded, bit for bit", {
  source(test_path("fixture-cases.R"), local = TRUE)
  recorded <- readRDS(test_path("fixture-results.rds"))
  results <- quiet_ties(fixture_results())
  expect_identical(names(results), names(recorded))
  for (name in intersect(names(recorded), names(results))) {
    result <- recorded_part(results[[name]], recorded[[name]])
    expected <- recorded[[name]]
    # a result is compared whole (an unnamed vector with its attributes
    # too), but for the fields meant to change
    changed <- changed_since_recording[[name]]
    if (length(changed)) {
      kept <- setdiff(names(expected), changed)
      result <- result[kept]
      expected <- expected[kept]
    }
    expect_identical(result, expected, label = name)
  }
})
