# The default copula density fit, rank_density(x) (method "auto": the
# rank-scale, log-linear and log-quadratic families, each with its bandwidth
# chosen by leave-one-out likelihood, stacked), against n: elapsed time and
# peak memory, each size in a fresh R process, beside rvinecopulib's
# bicop(u, family_set = "tll") at its defaults when bench/install-peers.sh
# has installed it. Gaussian copula rho = 0.7. Default processes
# (kelno_threads()).
# Run from the checkout after `make install`: Rscript bench/families.R
# Prints a markdown table and writes it to bench/out/families.md.

peak_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmHWM:\\s+(\\d+) kB$", "\\1", status[grepl("^VmHWM:", status)]))
}

sample_of <- function(n) {
  set.seed(1)
  z <- rnorm(n)
  cbind(z, 0.7 * z + sqrt(1 - 0.49) * rnorm(n))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[1L] == "--one") {
  n <- as.integer(args[3L])
  x <- sample_of(n)
  runs <- if (n <= 10000) 5L else 1L
  if (args[2L] == "kelno") {
    suppressMessages(library(kelno))
    fit <- function() rank_density(x)
  } else {
    .libPaths(c(file.path("bench", "peers-lib"), .libPaths()))
    suppressMessages(library(rvinecopulib))
    u <- pseudo_obs(x)
    fit <- function() bicop(u, family_set = "tll")
  }
  invisible(fit())
  times <- vapply(seq_len(runs), function(i) system.time(fit())[["elapsed"]], double(1))
  cat(sprintf("%.4f %.0f\n", median(times), peak_kb() / 1024))
  quit(save = "no")
}

have_peer <- requireNamespace("rvinecopulib", quietly = TRUE,
                              lib.loc = c(file.path("bench", "peers-lib"), .libPaths()))
sizes <- c(500L, 2000L, 10000L, 100000L)
one <- function(tool, n) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("bench/families.R", "--one", tool, n), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}
rows <- lapply(sizes, function(n) {
  ours <- one("kelno", n)
  theirs <- if (have_peer) one("tll", n) else c(NA, NA)
  c(n = n, kelno = ours[1], kelno_mb = ours[2], tll = theirs[1], tll_mb = theirs[2])
})
table <- do.call(rbind, rows)
fmt_time <- function(v) ifelse(is.na(v), "—", ifelse(v < 1, sprintf("%.0f ms", 1000 * v), sprintf("%.2f s", v)))
lines <- c(sprintf("Machine: %s, %d cores, kelno_threads() = %d; load average %s at the start.",
                   R.version$platform, parallel::detectCores(), kelno::kelno_threads(),
                   paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3L), collapse = " ")),
           "",
           "| n | kelno rank_density(x) | peak memory | rvinecopulib tll | peak memory | kelno ÷ tll |",
           "|---:|---:|---:|---:|---:|---:|",
           sprintf("| %s | %s | %.0f MB | %s | %s | %s |", formatC(table[, "n"], format = "d", big.mark = ","),
                   fmt_time(table[, "kelno"]), table[, "kelno_mb"], fmt_time(table[, "tll"]),
                   ifelse(is.na(table[, "tll_mb"]), "—", sprintf("%.0f MB", table[, "tll_mb"])),
                   ifelse(is.na(table[, "tll"]), "—", sprintf("%.2f", table[, "kelno"] / table[, "tll"]))))
dir.create(file.path("bench", "out"), showWarnings = FALSE)
writeLines(lines, file.path("bench", "out", "families.md"))
writeLines(lines)
