# kelno against the tools users would pick instead, on the same rank-transformed
# data in one R process (scikit-learn in a python3 process of its own).
# From the top of a fresh clone: bench/install-peers.sh && Rscript bench/peers.R
# Writes bench/out/peers.csv, bench/out/peers.md and bench/peers.png, and puts
# the tables into bench/README.md between its peers markers. With --quick it
# runs small sizes only, to try the script, and writes bench/out/ alone.
source("bench/common.R")
root <- normalizePath(file.path(bench_dir, ".."))
started <- Sys.time()
load_at_start <- readLines("/proc/loadavg")
load_at_start <- paste(strsplit(load_at_start, " ")[[1]][1:3], collapse = " ")

# The package as it is in this checkout, built into lib/ like `make install`.
if (system2("make", c("-s", "-C", shQuote(root), "install"), stdout = FALSE) != 0)
  stop("make install failed in ", root)
.libPaths(c(file.path(root, "lib"), file.path(bench_dir, "peers-lib"), .libPaths()))
suppressMessages({
  library(kelno)
  library(ks)
  library(np)
  library(KernSmooth)
  library(MASS)
})
options(np.messages = FALSE)
python <- "/usr/bin/python3"  # Debian's, the one python3-sklearn installs into

quick <- "--quick" %in% commandArgs(TRUE)
limit <- 60  # seconds: a row stops at the largest n whose run takes no longer
out_dir <- file.path(bench_dir, "out")
dir.create(out_dir, showWarnings = FALSE)

# ---- timing -----------------------------------------------------------------

# Elapsed seconds of one call, by the wall clock (system.time() counts whole
# milliseconds, too coarse for the shortest rows).
elapsed <- function(fun) {
  gc(FALSE)
  start <- Sys.time()
  value <- fun()
  list(time = as.double(difftime(Sys.time(), start, units = "secs")), value = value)
}

# Median of 5 runs, of 3 when the first takes 2 s or more, a single run from
# 15 s; the value of the first run is kept.
measure <- function(fun) {
  first <- elapsed(fun)
  runs <- if (first$time < 2) 5L else if (first$time < 15) 3L else 1L
  times <- c(first$time, vapply(seq_len(runs - 1L), function(r) elapsed(fun)$time, double(1)))
  list(time = median(times), runs = runs, value = first$value)
}

results <- data.frame(job = character(), n = integer(), tool = character(),
                      time = double(), runs = integer(), note = character())
record <- function(job, n, tool, time = NA_real_, runs = NA_integer_, note = "") {
  results[nrow(results) + 1L, ] <<- list(job, as.integer(n), tool, time, as.integer(runs), note)
  cat(sprintf("%-22s n = %6d  %-34s %s\n", job, as.integer(n), tool,
              if (is.na(time)) note else sprintf("%9.4f s (%d runs) %s", time, runs, note)))
}

# Runs `job` for one tool at each of `sizes` in ascending order. Before each
# size the last time is scaled by (n / last n)^exponent, or by the measured
# growth when that is steeper and the last time is long enough to trust; a
# guess beyond the limit ends the row unrun, as does a run beyond it.
# `run(n)` returns a function of no arguments that does the job once;
# `describe(n, value)` may return a note about the result.
scale_up <- function(job, tool, sizes, exponent, run, describe = function(n, value) "") {
  last <- NULL
  for (n in sizes) {
    if (!is.null(last)) {
      growth <- exponent
      if (!is.null(last$before) && last$time >= 0.5)
        growth <- max(growth, log(last$time / last$before$time) / log(last$n / last$before$n))
      guess <- last$time * (n / last$n)^growth
      if (guess > limit) {
        record(job, n, tool, note = sprintf("not run: about %.0f s expected", guess))
        return(invisible())
      }
    }
    m <- tryCatch(measure(run(n)), error = function(e) e)
    if (inherits(m, "error")) {
      record(job, n, tool, note = paste("error:", conditionMessage(m)))
      return(invisible())
    }
    note <- describe(n, m$value)
    if (m$time > limit) note <- paste("over the limit;", note)
    record(job, n, tool, m$time, m$runs, note)
    if (m$time > limit) return(invisible())
    last <- list(n = n, time = m$time, before = last)
  }
}

# ---- data -------------------------------------------------------------------

# Ranks of correlated normals (common.R), one sample per job and size, drawn
# once so that every tool sees the same matrix.
sample_ranks <- local({
  cache <- list()
  function(n, d, rho = 0.6) {
    key <- paste(n, d)
    if (is.null(cache[[key]])) {
      set.seed(n + d)
      cache[[key]] <<- correlated_ranks(n, d, rho)
    }
    cache[[key]]
  }
})

# The normal reference rule on the ranks (sd of 1..n times n^(-1/(d + 4))), in
# rank units: one fixed bandwidth per size, the same for every tool.
reference_bw <- function(n, d) sqrt((n^2 - 1) / 12) * n^(-1 / (d + 4))

# ---- leave-one-out log-likelihoods at a fixed bandwidth -------------------------

loo_sizes <- if (quick) c(300, 1000) else c(1e3, 1e4, 1e5)
kelno_loo <- list()

# The other tools estimate with continuous Gaussians; their densities include
# each observation's own kernel, (2 pi bw^2)^(-d/2) / n of it, which is taken
# out and the rest renormalised by n - 1, as kelno does with n_offset = 1.
without_self <- function(density, n, d, bw) {
  log((n * density - (2 * pi * bw^2)^(-d / 2)) / (n - 1))
}

# How far a tool's log-likelihoods lie from kelno's: the median absolute
# difference. The estimators differ (a discrete kernel normalised on the rank
# grid and cut at about 3 bw, against continuous Gaussians), so this is a
# check that the job is the same, not a measure of error.
against_kelno <- function(job, n, value) {
  ours <- kelno_loo[[paste(job, n)]]
  if (is.null(ours)) return("")
  sprintf("median abs. difference from kelno %.2g", median(abs(value - ours)))
}

for (d in c(2, 5)) {
  job <- sprintf("loo, d = %d", d)
  describe <- function(n, value) against_kelno(job, n, value)
  for (method in c("window", "pairs")) {
    scale_up(job, sprintf("kelno loo_loglik(\"%s\")", method), loo_sizes, 2, function(n) {
      x <- sample_ranks(n, d); bw <- reference_bw(n, d)
      function() loo_loglik(x, bw, method = method, edge = "none", mix = 0, threads = 1)
    }, function(n, value) {
      if (method == "window") kelno_loo[[paste(job, n)]] <<- value
      if (method == "pairs") against_kelno(job, n, value) else ""
    })
  }
  binned <- d <= 4
  if (binned) {
    scale_up(job, "ks::kde (binned, its default)", loo_sizes, 1, function(n) {
      x <- sample_ranks(n, d); bw <- reference_bw(n, d)
      function() without_self(kde(x, H = diag(bw^2, d), eval.points = x)$estimate, n, d, bw)
    }, describe)
  }
  scale_up(job, "ks::kde (binned = FALSE)", loo_sizes, 2, function(n) {
    x <- sample_ranks(n, d); bw <- reference_bw(n, d)
    function() without_self(kde(x, H = diag(bw^2, d), eval.points = x, binned = FALSE)$estimate,
                            n, d, bw)
  }, describe)
  scale_up(job, "np::npksum(leave.one.out = TRUE)", loo_sizes, 2, function(n) {
    x <- sample_ranks(n, d); bw <- reference_bw(n, d)
    # npksum sums the kernel products of the other rows, kernel Gaussian in
    # (x - x_i) / bw, without the 1 / bw of each column.
    function() log(npksum(txdat = x, bws = rep(bw, d), leave.one.out = TRUE)$ksum) -
      d * log(bw) - log(n - 1)
  }, describe)
}

# scikit-learn in its own process, on the same matrices written as raw doubles.
sklearn_loo <- function() {
  tool <- "sklearn KernelDensity (own process)"
  args <- character()
  files <- list()
  for (d in c(2, 5)) for (n in loo_sizes) {
    data <- tempfile(fileext = ".bin"); out <- tempfile(fileext = ".bin")
    writeBin(as.double(sample_ranks(n, d)), data)
    files[[paste(d, n)]] <- out
    args <- c(args, d, sprintf("%d", as.integer(n)), sprintf("%.17g", reference_bw(n, d)), data, out)
  }
  lines <- system2(python, c(shQuote(file.path(bench_dir, "peers_sklearn.py")), limit, args),
                   stdout = TRUE)
  if (!is.null(attr(lines, "status"))) stop("scikit-learn run failed")
  for (line in lines) {
    f <- strsplit(line, " ")[[1]]
    d <- as.integer(f[1]); n <- as.integer(f[2]); job <- sprintf("loo, d = %d", d)
    if (f[3] == "NA") {
      record(job, n, tool, note = sprintf("not run: about %.0f s expected", as.double(f[4])))
    } else {
      time <- as.double(f[3])
      value <- readBin(files[[paste(d, n)]], double(), n)
      note <- against_kelno(job, n, value)
      if (time > limit) note <- paste("over the limit;", note)
      record(job, n, tool, time, as.integer(f[4]), note)
    }
  }
}
sklearn_loo()

# ---- likelihood cross-validated bandwidth -------------------------------------

job <- "bandwidth, d = 2"
select_sizes <- if (quick) c(100, 200) else c(500, 2000)
scale_up(job, "kelno select_bw()", select_sizes, 2, function(n) {
  x <- sample_ranks(n, 2)
  function() select_bw(x, threads = 1, search = "exhaustive")
}, function(n, value) sprintf("bw %.4g", value$bw))
scale_up(job, "np::npudensbw(bwmethod = \"cv.ml\")", select_sizes, 2, function(n) {
  x <- as.data.frame(sample_ranks(n, 2))
  function() npudensbw(dat = x, bwmethod = "cv.ml")
}, function(n, value) sprintf("bws %s", paste(sprintf("%.4g", value$bw), collapse = ", ")))

# ---- smoothed density on the n x n rank grid ---------------------------------

job <- "n x n grid"
grid_sizes <- if (quick) c(200, 400) else c(1000, 2000, 5000)
grid_bw <- 2  # in rank units, for every tool
scale_up(job, "kelno rank_density()", grid_sizes, 2, function(n) {
  x <- sample_ranks(n, 2)
  function() rank_density(x, bw = grid_bw, edge = "none", mix = 0, grid = n, margins = "kernel")
})
scale_up(job, "KernSmooth::bkde2D", grid_sizes, 2, function(n) {
  x <- sample_ranks(n, 2)
  function() bkde2D(x, bandwidth = c(grid_bw, grid_bw), gridsize = c(n, n),
                    range.x = list(c(1, n), c(1, n)))
})
scale_up(job, "MASS::kde2d", grid_sizes, 3, function(n) {
  x <- sample_ranks(n, 2)
  # kde2d's h is four standard deviations
  function() kde2d(x[, 1], x[, 2], h = 4 * grid_bw, n = n, lims = c(1, n, 1, n))
})
scale_up(job, "ks::kde (grid)", grid_sizes, 2, function(n) {
  x <- sample_ranks(n, 2)
  function() kde(x, H = diag(grid_bw^2, 2), gridsize = c(n, n), xmin = c(1, 1), xmax = c(n, n))
})

# ---- tables, plot, README -----------------------------------------------------

write.csv(results, file.path(out_dir, "peers.csv"), row.names = FALSE)

is_kelno <- function(tool) startsWith(tool, "kelno")
format_n <- function(n) formatC(n, format = "d", big.mark = ",")
format_time <- function(t) {
  ifelse(is.na(t), "", ifelse(t < 1, sprintf("%.3g ms", 1000 * t),
                              ifelse(t < 10, sprintf("%.2f s", t), sprintf("%.1f s", t))))
}

# One table per job: a row per size and tool, with the time relative to the
# first kelno tool of the job (its default method).
job_table <- function(job) {
  rows <- results[results$job == job, ]
  reference <- rows[is_kelno(rows$tool), ]
  reference <- reference[reference$tool == reference$tool[1], ]
  lines <- c("| n | tool | time | runs | time ÷ kelno's | note |", "|---:|---|---:|---:|---:|---|")
  for (n in sort(unique(rows$n))) {
    at <- rows[rows$n == n, ]
    base <- reference$time[reference$n == n]
    for (i in seq_len(nrow(at))) {
      ratio <- if (length(base) && !is.na(base) && !is.na(at$time[i]))
        sprintf("%.3g×", at$time[i] / base) else ""
      lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s |",
                                format_n(n), at$tool[i], format_time(at$time[i]),
                                ifelse(is.na(at$runs[i]), "", at$runs[i]), ratio, at$note[i]))
    }
  }
  lines
}

# Where kelno stands: on each size, the fastest kelno tool against the fastest
# peer that ran, and the goal: fastest on every size and at least 10 times
# ahead of the fastest peer at the largest size a peer finished.
standing <- function(job) {
  rows <- results[results$job == job & !is.na(results$time) & results$time <= limit, ]
  lines <- character()
  met <- TRUE
  for (n in sort(unique(rows$n))) {
    at <- rows[rows$n == n, ]
    ours <- at[is_kelno(at$tool), ]; theirs <- at[!is_kelno(at$tool), ]
    if (!nrow(ours) || !nrow(theirs)) next
    best <- theirs[which.min(theirs$time), ]
    ratio <- best$time / min(ours$time)
    lines <- c(lines, sprintf("- n = %s: fastest peer %s, %s; kelno %s, %s",
                              format_n(n), best$tool, format_time(best$time),
                              format_time(min(ours$time)),
                              if (ratio >= 1) sprintf("%.3g× faster", ratio)
                              else sprintf("%.3g× slower", 1 / ratio)))
    met <- met && ratio > 1
    last <- list(n = n, ratio = ratio)
  }
  if (!length(lines)) return(lines)
  met <- met && last$ratio >= 10
  c(lines, sprintf("- Goal (fastest on every size, 10× the fastest peer at n = %s): %s",
                   format_n(last$n), if (met) "met" else "missed"))
}

machine <- local({
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  mem <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  os <- sub("^PRETTY_NAME=\"?(.*?)\"?$", "\\1",
            grep("^PRETTY_NAME", readLines("/etc/os-release"), value = TRUE))
  py <- system2(python, c("-c", shQuote(paste(
    "import sys, numpy, sklearn;",
    "print(sys.version.split()[0], numpy.__version__, sklearn.__version__)"))), stdout = TRUE)
  py <- strsplit(py, " ")[[1]]
  c(sprintf("- %s, %d logical cores, %.0f GiB of memory; %s; shared with other work, load average %s at the start",
            sub("^model name\\s*:\\s*", "", cpu[1]), length(cpu),
            as.double(gsub("[^0-9]", "", mem)) / 2^20, os, load_at_start),
    sprintf("- %s, BLAS %s; kelno %s, ks %s, np %s, KernSmooth %s, MASS %s",
            R.version.string, basename(sessionInfo()$BLAS), packageVersion("kelno"),
            packageVersion("ks"), packageVersion("np"), packageVersion("KernSmooth"),
            packageVersion("MASS")),
    sprintf("- python %s, numpy %s, scikit-learn %s", py[1], py[2], py[3]),
    sprintf("- taken %s, %.1f minutes in all", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            as.double(difftime(Sys.time(), started, units = "mins"))))
})

# Colour by package, a line type for the settings beyond a tool's first.
tool_colour <- function(tool) {
  family <- c(kelno = "black", "ks::" = "#D55E00", "np::" = "#0072B2", sklearn = "#56B4E9",
              KernSmooth = "#009E73", MASS = "#CC79A7")
  family[[which(startsWith(tool, names(family)))[1]]]
}
tool_lty <- function(tool) if (grepl("pairs|binned = FALSE", tool)) 2 else 1

plot_results <- function(file, titles) {
  tools <- unique(results$tool)
  shapes <- setNames(rep_len(c(19, 1, 15, 0, 17, 2, 18, 5, 4, 3, 8, 6), length(tools)), tools)
  ticks <- 10^(-5:2)
  tick_labels <- c("10 µs", "0.1 ms", "1 ms", "10 ms", "0.1 s", "1 s", "10 s", "100 s")
  png(file, width = 1600, height = 1200, res = 150)
  on.exit(dev.off())
  par(mfrow = c(2, 2), mar = c(4, 4.5, 2.5, 1), oma = c(0, 0, 1.5, 0), cex = 0.8, las = 1)
  for (job in unique(results$job)) {
    rows <- results[results$job == job & !is.na(results$time), ]
    sizes <- sort(unique(rows$n))
    plot(range(sizes), range(c(rows$time, limit)), log = "xy", type = "n", xaxt = "n", yaxt = "n",
         xlab = "n", ylab = "", main = titles[[job]])
    axis(1, at = sizes, labels = format_n(sizes))
    axis(2, at = ticks, labels = tick_labels)
    abline(h = limit, lty = 3, col = "grey60")
    text(min(rows$n), limit, "one minute", adj = c(0, -0.3), col = "grey50", cex = 0.8)
    shown <- unique(rows$tool)
    for (tool in shown) {
      at <- rows[rows$tool == tool, ]
      lines(at$n, at$time, type = "b", col = tool_colour(tool), lty = tool_lty(tool),
            pch = shapes[tool], lwd = 1.5)
    }
    legend("topleft", inset = c(0, 0.06), legend = shown, col = vapply(shown, tool_colour, ""),
           lty = vapply(shown, tool_lty, 1), pch = shapes[shown], lwd = 1.5, bty = "n", cex = 0.8)
  }
  mtext("elapsed time (median) against n, log-log", side = 3, outer = TRUE, line = 0.2, cex = 0.8)
}

bandwidths <- function(sizes, d) {
  paste(sprintf("%s at n = %s", formatC(signif(reference_bw(sizes, d), 4), format = "fg",
                                        big.mark = ","), format_n(sizes)), collapse = ", ")
}
section <- function(job, short, title, text) list(job = job, short = short, title = title, text = text)
sections <- list(
  section("loo, d = 2", "leave-one-out log-likelihoods, d = 2",
          "Leave-one-out log-likelihood of every observation, d = 2",
          sprintf("Fixed bandwidth in rank units, the normal reference rule on the ranks: %s.",
                  bandwidths(loo_sizes, 2))),
  section("loo, d = 5", "leave-one-out log-likelihoods, d = 5",
          "Leave-one-out log-likelihood of every observation, d = 5",
          sprintf("Bandwidth as above: %s.", bandwidths(loo_sizes, 5))),
  section("bandwidth, d = 2", "cross-validated bandwidth, d = 2",
          "Likelihood cross-validated bandwidth, d = 2",
          paste("kelno searches one bandwidth in rank units for all columns, on its default grid;",
                "np searches one per column with its own optimiser and restarts.")),
  section("n x n grid", "density on the n × n grid", "Smoothed density on the n × n grid",
          sprintf(paste("Bandwidth %g rank units for every tool (kelno: the exact grid, edge = \"none\", mix = 0),",
                        "the grid on ranks 1..n in both directions."), grid_bw)))
plot_results(file.path(if (quick) out_dir else bench_dir, "peers.png"),
             setNames(lapply(sections, `[[`, "short"), vapply(sections, `[[`, "", "job")))
report_lines <- c(
  "### Machine", "", machine, "",
  unlist(lapply(sections, function(s) c(
    sprintf("### %s", s$title), "", s$text, "", job_table(s$job), "", standing(s$job), ""))))
writeLines(report_lines, file.path(out_dir, "peers.md"))

readme <- file.path(bench_dir, "README.md")
if (!quick && file.exists(readme)) {
  text <- readLines(readme)
  begin <- grep("^<!-- peers:begin", text); end <- grep("^<!-- peers:end", text)
  if (length(begin) == 1 && length(end) == 1 && begin < end) {
    text <- c(text[seq_len(begin)], "", report_lines, text[end:length(text)])
    writeLines(text, readme)
  }
}
cat("\n", report_lines, sep = "\n")
