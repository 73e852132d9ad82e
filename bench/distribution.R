# getDistribution against the straight sequence of its steps in
# bench/distribution_loops.cpp (built here into a temporary directory), with
# the same bits checked, and the peak memory of one call in a fresh R.
# Run from the checkout with the package installed in lib/: make bench.
suppressMessages(library(kelno))

runs <- as.integer(Sys.getenv("KELNO_BENCH_RUNS", "5"))
this_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})

build_loops <- function() {
  dir <- tempfile("kelno-loops")
  dir.create(dir)
  src <- file.path(dir, "distribution_loops.cpp")
  file.copy(file.path(this_dir, "distribution_loops.cpp"), src)
  rcmd <- file.path(R.home("bin"), "R")
  status <- system2(rcmd, c("CMD", "SHLIB", shQuote(src)), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not build bench/distribution_loops.cpp")
  dyn.load(file.path(dir, paste0("distribution_loops", .Platform$dynlib.ext)))
}
loops <- build_loops()

grid_call <- function(name, ranks, bw, mix, dll) {
  n <- nrow(ranks)
  .C(name, as.integer(n), as.integer(ranks), as.double(bw), as.double(mix),
     out = double(n * n), PACKAGE = dll)$out
}

median_time <- function(expr_fn) {
  times <- vapply(seq_len(runs), function(k) {
    gc(full = TRUE)
    system.time(expr_fn())[["elapsed"]]
  }, double(1))
  median(times)
}

compare <- function(label, ranks, bw, mix) {
  n <- nrow(ranks)
  ours <- grid_call("getDistribution", ranks, bw, mix, "kelno")
  same <- identical(ours, grid_call("getDistributionLoops", ranks, bw, mix, "distribution_loops"))
  rm(ours)
  alloc <- median_time(function() double(n * n))
  t_ours <- median_time(function() grid_call("getDistribution", ranks, bw, mix, "kelno"))
  t_loops <- median_time(function() grid_call("getDistributionLoops", ranks, bw, mix,
                                              "distribution_loops"))
  cat(sprintf("%-28s n=%6d  double(n*n) %7.3f s  getDistribution %7.3f s (%4.2fx alloc)  loops %7.3f s  speed-up %5.2fx  same bits %s\n",
              label, n, alloc, t_ours, t_ours / alloc, t_loops, t_loops / t_ours, same))
  invisible(same)
}

cat(sprintf("median of %d runs; times include the .C call and its out = double(n * n)\n", runs))
set.seed(1)
for (n in c(2000L, 5000L, 10000L))
  compare("permutations, bw 2", cbind(sample(n), sample(n)), c(2, 2), 0.3)

n <- 5000L
z <- rnorm(n)
correlated <- cbind(rank(z), rank(0.7 * z + sqrt(1 - 0.49) * rnorm(n)))
compare("correlated normals, bw 60", correlated, c(60, 60), 0.3)

# Peak resident memory of a fresh R that makes one call.
time_bin <- "/usr/bin/time"
if (file.exists(time_bin)) {
  peak_rss <- function(routine, dll, setup = "") {
    script <- tempfile(fileext = ".R")
    writeLines(c("suppressMessages(library(kelno))", setup,
                 "n <- 8000L; set.seed(1); ranks <- c(sample(n), sample(n))",
                 sprintf("out <- .C('%s', n, ranks, c(2, 2), 0.3, out = double(n * n), PACKAGE = '%s')$out",
                         routine, dll)), script)
    log <- tempfile()
    system2(time_bin, c("-v", file.path(R.home("bin"), "Rscript"), script),
            stdout = FALSE, stderr = log)
    kb <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", readLines(log), value = TRUE)))
    kb * 1024
  }
  grid_bytes <- 8 * 8000^2
  ours <- peak_rss("getDistribution", "kelno")
  loops_path <- loops[["path"]]
  theirs <- peak_rss("getDistributionLoops", "distribution_loops",
                     sprintf("invisible(dyn.load('%s'))", loops_path))
  cat(sprintf("peak RSS, one call at n = 8000: getDistribution %.0f MB (%.2f x 8n^2 = %.0f MB), loops %.0f MB (%.2f x)\n",
              ours / 2^20, ours / grid_bytes, grid_bytes / 2^20, theirs / 2^20, theirs / grid_bytes))
} else {
  cat("peak RSS not measured: /usr/bin/time is missing (apt-get install time)\n")
}
