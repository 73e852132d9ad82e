# Every result of fixture-cases.R, bit for bit as recorded in
# fixture-results.rds (scripts/record-fixture.R).

test_that("results are those recorded, bit for bit", {
  source(test_path("fixture-cases.R"), local = TRUE)
  recorded <- readRDS(test_path("fixture-results.rds"))
  results <- fixture_results()
  expect_identical(names(results), names(recorded))
  for (name in intersect(names(recorded), names(results)))
    expect_identical(results[[name]], recorded[[name]], label = name)
})
