# select_bw() against n: the search on subsamples beside the exhaustive one,
# in one run, and what one evaluation gains from several processes.
# Run from the checkout after `make install`:
#   Rscript bench/scale.R [--threads=N, default kelno_threads()] [--sizes=1e4,1e5,1e6] [--exhaustive-max=1e6] [--rho=0.5] [--d=2]
#                         [--searches=subsample] [--evaluations=yes]
# --searches: the searches beside the exhaustive one (any of auto, subsample,
# estimated); --evaluations=no leaves out the table of single evaluations.
# Writes bench/out/scale.md (the tables below in bench/README.md come from it).
# Nothing here knows the criterion, so the same command measures whatever
# select_bw() maximises.
source("bench/common.R")
suppressMessages(library(kelno))

option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
threads <- as.integer(option("threads", kelno_threads()))
sizes <- as.numeric(strsplit(option("sizes", "1e4,1e5,1e6"), ",")[[1]])
exhaustive_max <- as.numeric(option("exhaustive-max", "1e6"))
rho <- as.numeric(option("rho", "0.5"))
d <- as.integer(option("d", "2"))
searches_beside <- strsplit(option("searches", "subsample"), ",")[[1]]
evaluations <- option("evaluations", "yes") != "no"

lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}
started <- Sys.time()
say("- %s, %d logical cores (detectCores()); %d processes per evaluation; load average %s at the start",
    sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
    parallel::detectCores(), threads, paste(readLines("/proc/loadavg"), collapse = " "))
say("- %s; kelno %s; taken %s UTC", R.version.string, packageVersion("kelno"),
    format(started, tz = "UTC", "%Y-%m-%d %H:%M"))
say("- data: correlated normals (correlation %g between the %d columns), one draw per n", rho, d)
say("")

# One evaluation: the routine's own call on all rows, then split (tiles on
# the second column where they pay, in one process and in `threads`).
if (evaluations) {
  say("### One evaluation: the whole call, and split in one process and in %d", threads)
  say("")
  say("| n | bw | window rows × d | whole call | split, 1 process | split, %d processes | same bits |", threads)
  say("|---:|---:|---:|---:|---:|---:|---|")
  set.seed(1)
  for (setting in list(c(2e4, 20), c(2e4, 100), c(1e5, 50), c(1e5, 250), c(1e5, 770), c(1e5, 2200),
                       c(1e6, 10000))) {
    n <- setting[1]
    bw <- setting[2]
    if (n > max(sizes)) next
    ranks <- correlated_ranks(n, d, rho)
    ranks <- ranks[order(ranks[, 1]), , drop = FALSE]
    storage.mode(ranks) <- "double"
    work <- n * min(n, 2 * trunc(3 * bw + 1) + 1) * d
    runs <- if (n >= 1e6) 1 else 3
    whole <- timed(likelihood_call("loglikelihoodVec", ranks, bw), runs = runs)
    one <- timed(function() kelno:::split_loglik(ranks, bw, 1, "window", kelno:::execution_plan(1L)), runs = runs)
    many <- timed(function() kelno:::split_loglik(ranks, bw, 1, "window", kelno:::execution_plan(threads)), runs = runs)
    say("| %s | %g | %.2g | %.3f s | %.3f s | %.3f s | %s |", format(n, big.mark = ",", scientific = FALSE), bw, work,
        whole$time, one$time, many$time,
        identical(whole$value, one$value) && identical(whole$value, many$value))
  }
  say("")
}

say("### select_bw() against n, d = %d", d)
say("")
say("| n | search | time | bw | criterion | evaluations | one exact evaluation at bw | bw ÷ exhaustive's |")
say("|---:|---|---:|---:|---:|---:|---:|---:|")
for (n in sizes) {
  set.seed(2)
  z <- matrix(rnorm(n * d), n, d)
  x <- sqrt(rho) * rnorm(n) + sqrt(1 - rho) * z
  searches <- c(searches_beside, if (n <= exhaustive_max) "exhaustive")
  found <- list()
  for (search in searches) {
    gc(FALSE)
    time <- system.time(sel <- select_bw(x, search = search, threads = threads))[["elapsed"]]
    # one exact evaluation, where it is not several minutes
    exact <- n <= exhaustive_max
    one <- if (exact) system.time(loo_loglik(x, sel$bw, threads = threads))[["elapsed"]]
    found[[search]] <- sel
    ratios <- if (search == "exhaustive") {
      vapply(setdiff(names(found), "exhaustive"),
             function(other) sprintf("%s's: %.4f", other, found[[other]]$bw / sel$bw), "")
    }
    label <- if (search == sel$search) search else sprintf("%s (%s)", search, sel$search)
    say("| %s | %s | %.2f s | %.2f | %.2f%s | %d | %s | %s |", format(n, big.mark = ",", scientific = FALSE), label, time,
        sel$bw, sel$criterion, if (is.null(sel$estimate)) "" else sprintf(" (estimated, se %.0f)", sel$estimate$se),
        nrow(sel$curve), if (exact) sprintf("%.2f s", one) else "not run", paste(ratios, collapse = ", "))
    if (sel$search %in% c("subsample", "estimated"))
      say("| | | | | | start %.1f from subsamples of %s rows, growth n^%.3f | | |",
          sel$start$start, paste(format(sel$start$sizes, big.mark = ",", trim = TRUE), collapse = " and "),
          sel$start$exponent)
  }
  if (n > exhaustive_max) say("| %s | exhaustive | not run (above --exhaustive-max) | | | | | |",
                              format(n, big.mark = ",", scientific = FALSE))
}
say("")
say("%.1f minutes in all.", as.double(difftime(Sys.time(), started, units = "mins")))
dir.create(file.path("bench", "out"), showWarnings = FALSE)
writeLines(lines, file.path("bench", "out", "scale.md"))
