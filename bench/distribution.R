# getDistribution against the straight sequence of its steps in
# distribution_loops.cpp, beside the time of double(n * n) itself, and the
# peak memory of one call in a fresh R.
# Run from the checkout after `make install`: Rscript bench/distribution.R
source(file.path(local({
  a <- commandArgs(FALSE); dirname(sub("^--file=", "", a[grep("^--file=", a)][1]))
}), "common.R"))
suppressMessages(library(kelno))
loops <- compile_comparison("distribution_loops.cpp")

grid_call <- function(routine, ranks, bw, mix) {
  n <- nrow(ranks)
  .C(routine, as.integer(n), as.integer(ranks), as.double(bw), as.double(mix),
     out = double(n * n))$out
}
ours <- getNativeSymbolInfo("getDistribution", "kelno")
theirs <- getNativeSymbolInfo("getDistributionLoops", loops)

# Times include the .C call's own allocation and copy of out; the grids are
# dropped after each run, so that no more than one call's storage is held.
run <- function(label, ranks, bw, mix = 0.3) {
  n <- nrow(ranks)
  same <- identical(grid_call(ours, ranks, bw, mix), grid_call(theirs, ranks, bw, mix))
  alloc <- timed(function() { double(n * n); NULL })$time
  t_ours <- timed(function() { grid_call(ours, ranks, bw, mix); NULL })$time
  t_theirs <- timed(function() { grid_call(theirs, ranks, bw, mix); NULL })$time
  report(label, t_ours, t_theirs, same)
  cat(sprintf("%-44s double(n * n) %8.4f s   kelno / allocation %5.2f\n", "", alloc, t_ours / alloc))
}

set.seed(1)
for (n in c(2000L, 5000L, 10000L))
  run(sprintf("(a) n = %d, bw = (2, 2), permutations", n), cbind(sample(n), sample(n)), c(2, 2))
run("(b) n = 5000, bw = (60, 60), rho = 0.6", correlated_ranks(5000, 2, 0.6), c(60, 60))

# Peak resident memory of a fresh R that makes one call at n = 8000.
peak_rss <- function(call) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressMessages(library(kelno))", "set.seed(1); n <- 8000L",
               "ranks <- c(sample(n), sample(n))", call), script)
  log <- tempfile()
  system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script),
          stdout = FALSE, stderr = log)
  line <- grep("Maximum resident set size", readLines(log), value = TRUE)
  as.numeric(sub(".*: *", "", line)) * 1024
}
if (file.exists("/usr/bin/time")) {
  grid <- 8 * 8000^2
  bare <- peak_rss("")
  peak <- peak_rss(paste("out <- .C('getDistribution', n, ranks, c(2, 2), 0.3,",
                         "out = double(n * n), PACKAGE = 'kelno')$out"))
  cat(sprintf("peak RSS, one call at n = 8000: %.0f MiB = %.2f x 8n^2 (%.0f MiB); R without the call %.0f MiB\n",
              peak / 2^20, peak / grid, grid / 2^20, bare / 2^20))
} else {
  cat("peak RSS not measured: /usr/bin/time is missing (apt-get install time)\n")
}
