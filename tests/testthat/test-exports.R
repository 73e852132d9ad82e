entry_points <- c("kerFunc", "loglikelihoodVec", "ufploglikelihoodVec", "getDistribution")

test_that("the library exports exactly its entry points", {
  skip_if(Sys.which("nm") == "", "nm is not available")
  skip_on_os(c("windows", "mac", "solaris"))
  dll <- getLoadedDLLs()[["kelno"]][["path"]]
  lines <- system2("nm", c("-D", "--defined-only", shQuote(dll)), stdout = TRUE)
  symbols <- sort(sub("^.* ", "", lines))
  expect_identical(symbols, sort(entry_points))
})

test_that("the second shared object exports only its registration", {
  skip_if(Sys.which("nm") == "", "nm is not available")
  skip_on_os(c("windows", "mac", "solaris"))
  dll <- getLoadedDLLs()[["kelnocopula"]][["path"]]
  lines <- system2("nm", c("-D", "--defined-only", shQuote(dll)), stdout = TRUE)
  expect_identical(sub("^.* ", "", lines), "R_init_kelnocopula")
})

test_that("internal routines do not resolve and the entry points do", {
  expect_false(is.loaded("kernelTable"))
  expect_false(is.loaded("kernelTable", PACKAGE = "kelno"))
  for (name in entry_points)
    expect_true(is.loaded(name, PACKAGE = "kelno"), label = name)
})

test_that("loading the package prints nothing", {
  rscript <- file.path(R.home("bin"), "Rscript")
  unload <- "library(kelno); library.dynam.unload('kelno', system.file(package = 'kelno'))"
  output <- system2(rscript, c("-e", shQuote(unload)), stdout = TRUE, stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(output, character(0))
})
