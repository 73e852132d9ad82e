# What ties do to the bandwidth search: select_bw() with ties = "average"
# against ties = "random" (randomised ranks) on data sets of R and on
# discrete or rounded samples, beside the two shares that check_ties()
# (R/validate.R) warns on: the largest share of tied pairs of values in a
# column, and the share of rows that repeat another row in every column.
# Run from the checkout after `make install`: Rscript bench/ties.R
# Prints a markdown table and writes it to bench/out/ties.md.

suppressMessages(library(kelno))
ns <- asNamespace("kelno")
options(kelno.threads = min(4L, kelno_threads()))

tied_pairs <- function(v) {
  g <- ns$value_groups(v)
  sum(g * (g - 1)) / (length(v) * (length(v) - 1))
}

gaussian <- function(n, rho = 0.6) {
  z <- rnorm(n)
  cbind(z, rho * z + sqrt(1 - rho^2) * rnorm(n))
}

set.seed(2)
cases <- list(
  "faithful" = faithful,
  "faithful: waiting alone" = faithful$waiting,
  "faithful: eruptions alone" = faithful$eruptions,
  "quakes" = quakes,
  "quakes: mag, depth" = quakes[, c("mag", "depth")],
  "quakes: mag, stations" = quakes[, c("mag", "stations")],
  "mtcars" = mtcars,
  "mtcars: mpg, wt" = mtcars[, c("mpg", "wt")],
  "mtcars: mpg, am" = mtcars[, c("mpg", "am")],
  "iris" = iris[, 1:4],
  "iris: petals" = iris[, 3:4],
  "airquality" = na.omit(airquality),
  "ChickWeight: weight, Time" = ChickWeight[, 1:2],
  "Poisson(0.5) x 2, n = 1,000" = cbind(rpois(1000, 0.5), rpois(1000, 0.5)),
  "Poisson(5) x 2, n = 1,000" = cbind(rpois(1000, 5), rpois(1000, 5)),
  "Poisson(20) x 2, n = 1,000" = cbind(rpois(1000, 20), rpois(1000, 20)),
  "constant but one, n = 1,000" = cbind(rnorm(1000), c(rep(0, 999), 1)))
for (n in c(300, 1000, 5000)) {
  for (k in c(5, 10, 20, 40)) {
    x <- gaussian(n)
    cases[[sprintf("%d levels and a normal, n = %s", k, format(n, big.mark = ","))]] <-
      cbind(cut(x[, 1], k, labels = FALSE), x[, 2])
  }
  for (step in c(0.05, 0.1)) {
    cases[[sprintf("normals rounded to %s, n = %s", step, format(n, big.mark = ","))]] <-
      round(gaussian(n) / step) * step
  }
  x <- gaussian(n)
  cases[[sprintf("one normal rounded to 0.2, n = %s", format(n, big.mark = ","))]] <- cbind(round(x[, 1] / 0.2) * 0.2, x[, 2])
}
x <- cbind(gaussian(3000), rnorm(3000))
cases[["three normals rounded to 0.2, n = 3,000"]] <- round(x / 0.2) * 0.2

rows <- lapply(names(cases), function(name) {
  x <- as.matrix(cases[[name]])
  arranged <- ns$arrange_sample(x, "average")
  pairs <- max(vapply(seq_len(ncol(x)), function(c) tied_pairs(x[, c]), double(1)))
  repeated <- ns$repeated_row_share(arranged$values)
  warned <- FALSE
  average <- withCallingHandlers(select_bw(x), warning = function(w) {
    if (startsWith(conditionMessage(w), "heavily tied data:")) warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  set.seed(1)
  random <- select_bw(x, ties = "random")
  sprintf("| %s | %d | %d | %.3f | %.3f | %s | %.4g%s | %.1f | %.4g%s | %.1f |", name, nrow(x), ncol(x),
          pairs, repeated, if (warned) "yes" else "", average$bw, if (average$at_edge) " (edge)" else "",
          average$criterion, random$bw, if (random$at_edge) " (edge)" else "", random$criterion)
})
out <- c(paste("| data | n | d | tied pairs, largest in a column | rows repeated | warns |",
               "bw, ties average | criterion | bw, ties random | criterion |"),
         "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|", unlist(rows))
cat(out, sep = "\n")
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
dir.create(file.path(dirname(file), "out"), showWarnings = FALSE)
writeLines(out, file.path(dirname(file), "out", "ties.md"))
