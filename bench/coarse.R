# The coarse m x m copula grid (binned ranks, separable smoothing) against n
# and m: time and peak memory, each size in a fresh R process so that the
# peaks do not mix. Gaussian copula rho = 0.5, m = 512 (and 1024 at the
# largest n; 512 to 4096 at n = 50,000), bw = n / 20 (h = m / 20 cells).
# Run from the checkout after `make install`: Rscript bench/coarse.R
# Prints a markdown table and writes it to bench/out/coarse.md.

peak_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmHWM:\\s+(\\d+) kB$", "\\1", status[grepl("^VmHWM:", status)]))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[1L] == "--one") {
  suppressMessages(library(kelno))
  coarse_density <- get("coarse_density", asNamespace("kelno"))
  n <- as.integer(args[2L])
  m <- as.integer(args[3L])
  set.seed(1)
  z <- rnorm(n)
  x <- cbind(z, 0.5 * z + sqrt(0.75) * rnorm(n))
  rank_time <- system.time(ranks <- apply(x, 2L, rank))[["elapsed"]]
  rm(z, x)
  invisible(gc())
  before <- peak_kb()
  # the high-water mark back to the current resident size, where the kernel allows it
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE, warning = function(w) FALSE)
  start <- peak_kb()
  times <- vapply(1:3, function(i) {
    gc(FALSE)
    system.time(grid <- coarse_density(ranks, n / 20, m))[["elapsed"]]
  }, double(1))
  grid <- coarse_density(ranks, n / 20, m)
  cat(sprintf("%d\t%d\t%.3f\t%.3f\t%.1f\t%.1f\t%s\t%.4f\n", n, m, median(times), rank_time,
              peak_kb() / 1024, start / 1024, reset, mean(grid)))
  quit(save = "no")
}

file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
sizes <- data.frame(n = c(1e4, 1e5, 1e6, 1e6, 5e4, 5e4, 5e4), m = c(512, 512, 512, 1024, 512, 2048, 4096))
rows <- lapply(seq_len(nrow(sizes)), function(k) {
  line <- system2(rscript, c(shQuote(file), "--one", format(sizes$n[k], scientific = FALSE), sizes$m[k]),
                  stdout = TRUE)
  strsplit(tail(line, 1L), "\t")[[1L]]
})
table <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
names(table) <- c("n", "m", "time", "rank_time", "peak_mb", "start_mb", "reset", "mean")
# what the n x n rank grid would hold during its .C call (two grids)
fine_gb <- 16 * as.numeric(table$n)^2 / 1e9
out <- c("| n | m | coarse_density | rank() of both columns | peak resident memory | resident before the call | grid mean | n × n grid during .C |",
         "|---|---|---|---|---|---|---|---|",
         sprintf("| %s | %s | %s s | %s s | %s MB | %s MB | %s | %s GB |",
                 trimws(format(as.numeric(table$n), big.mark = ",", scientific = FALSE)), table$m,
                 table$time, table$rank_time, table$peak_mb, table$start_mb, table$mean,
                 trimws(format(fine_gb, big.mark = ",", scientific = FALSE, drop0trailing = TRUE))))
if (!all(table$reset == "TRUE"))
  out <- c(out, "", "(the peak could not be reset before the call: it includes the data preparation)")
cat(out, sep = "\n")
dir.create(file.path(dirname(file), "out"), showWarnings = FALSE)
writeLines(out, file.path(dirname(file), "out", "coarse.md"))
