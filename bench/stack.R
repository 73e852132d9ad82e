# The stack with the parametric families (family_set = "all") against
# rvinecopulib's default bicop(u) (the parametric families and tll, chosen
# by AIC), in one R process each fit interleaved: rank_density(x,
# family_set = "all") with one thread (options(kelno.threads = 1)) and
# with its default threads, rank_density(x, family_set = "parametric"),
# the default fit rank_density(x) (the kernel families alone), and
# bicop(u), on a Gaussian copula (rho = 0.7) and a Clayton copula (theta =
# 3) at n = 500, 2,000 and 10,000; medians of `runs` fits, with the family
# each chose.
#   KELNO_PEERS_LIB=/work/peers-lib R_LIBS=lib Rscript bench/stack.R [--runs=3]
# Prints a markdown table and writes it to bench/out/stack.md.

peers_lib <- Sys.getenv("KELNO_PEERS_LIB", file.path("bench", "peers-lib"))
.libPaths(c(.libPaths(), peers_lib))
suppressMessages(library(kelno))
if (!requireNamespace("rvinecopulib", quietly = TRUE))
  stop("bench/stack.R needs rvinecopulib (bench/install-peers.sh, or KELNO_PEERS_LIB)")
args <- commandArgs(trailingOnly = TRUE)
runs <- as.integer(sub("^--runs=", "", c(grep("^--runs=", args, value = TRUE), "--runs=3")[1L]))

source(file.path("bench", "pair-samples.R"))

chosen <- function(fit) {
  if (inherits(fit, "bicop_dist")) return(sprintf("%s %g", fit$family, fit$rotation))
  table <- fit$families[fit$families$weight > 0.005, , drop = FALSE]
  table <- table[order(-table$weight), , drop = FALSE]
  paste(sprintf("%s %.2f", table$family, table$weight), collapse = ", ")
}

one_thread <- function(fit) {
  function(x) {
    old <- options(kelno.threads = 1L)
    on.exit(options(old))
    fit(x)
  }
}
tools <- list(
  "kelno all, one thread" = one_thread(function(x) rank_density(x, family_set = "all")),
  "kelno all" = function(x) rank_density(x, family_set = "all"),
  "kelno parametric, one thread" = one_thread(function(x) rank_density(x, family_set = "parametric")),
  "kelno default, one thread" = one_thread(function(x) rank_density(x)),
  "bicop(u)" = function(x) rvinecopulib::bicop(rvinecopulib::pseudo_obs(x)))

# warm up every tool once
invisible(lapply(tools, function(tool) tool(sample_of("Gaussian", 200))))
rows <- list()
for (copula in c("Gaussian", "Clayton")) for (n in c(500L, 2000L, 10000L)) {
  x <- sample_of(copula, n)
  times <- matrix(NA_real_, runs, length(tools), dimnames = list(NULL, names(tools)))
  fits <- list()
  for (r in seq_len(runs)) for (name in names(tools)) {
    times[r, name] <- system.time(fits[[name]] <- tools[[name]](x))[["elapsed"]]
  }
  rows[[length(rows) + 1L]] <- data.frame(copula = copula, n = n, tool = names(tools),
                                          seconds = apply(times, 2L, stats::median),
                                          chosen = vapply(fits, chosen, ""), row.names = NULL)
  cat(sprintf("%s n = %d done\n", copula, n))
}
results <- do.call(rbind, rows)
wide <- reshape(results[, c("copula", "n", "tool", "seconds")], idvar = c("copula", "n"), timevar = "tool",
                direction = "wide")
lines <- c(sprintf("Median of %d fits, seconds; one R process, load average %s at the start.", runs,
                   paste(readLines("/proc/loadavg"), collapse = " ")), "",
           paste0("| copula | n | ", paste(names(tools), collapse = " | "), " |"),
           paste0("|---|---:|", paste(rep("---:", length(tools)), collapse = "|"), "|"),
           apply(wide, 1L, function(row) {
             paste0("| ", row[["copula"]], " | ", format(as.integer(row[["n"]]), big.mark = ","), " | ",
                    paste(sprintf("%.3f", as.numeric(row[-(1:2)])), collapse = " | "), " |")
           }),
           "", "| copula | n | tool | chosen |", "|---|---:|---|---|",
           sprintf("| %s | %s | %s | %s |", results$copula, format(results$n, big.mark = ","), results$tool,
                   results$chosen))
dir.create(file.path("bench", "out"), showWarnings = FALSE)
writeLines(lines, file.path("bench", "out", "stack.md"))
cat(lines, sep = "\n")
