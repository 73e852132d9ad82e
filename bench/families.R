# The default copula density fit, rank_density(x) (method "auto": the
# rank-scale, log-linear and log-quadratic families, each with its bandwidth
# chosen by leave-one-out likelihood, stacked), against rvinecopulib's
# bicop(u, family_set = "tll") at its defaults (one thread), side by side in
# one run:
# - the fit at n = 500, 2,000, 10^4 and 10^5 on a Gaussian copula (rho =
#   0.7) and a Clayton copula (theta = 3): kelno with its default threads
#   (kelno_threads()) and with one (options(kelno.threads = 1)), and bicop,
#   interleaved in one R process per size, medians of several fits, and the
#   processor time of the default fit (all its threads);
# - the fit at n = 10^6, each tool in a fresh R process, with its peak
#   memory (VmHWM);
# - reading a fit at 10^6 points (predict() density, cdf, h1, hinv1) and
#   simulate(fit, 10^6) against dbicop(), pbicop(), hbicop(),
#   hbicop(inverse = TRUE) and rbicop() on bicop's fit, interleaved.
# The peers come from bench/peers-lib or KELNO_PEERS_LIB.
# Run from the checkout after `make install`:
#   R_LIBS=lib Rscript bench/families.R [--no-million] [--sizes=500,2000,10000,100000]
# Prints markdown tables and writes them to bench/out/families.md.

peers_lib <- Sys.getenv("KELNO_PEERS_LIB", file.path("bench", "peers-lib"))
.libPaths(c(.libPaths(), peers_lib))
suppressMessages(library(kelno))
have_peer <- requireNamespace("rvinecopulib", quietly = TRUE)
if (!have_peer) stop("bench/families.R needs rvinecopulib (bench/install-peers.sh, or KELNO_PEERS_LIB)")

option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
flag <- function(name) any(commandArgs(trailingOnly = TRUE) == sprintf("--%s", name))

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmHWM:\\s+(\\d+) kB$", "\\1", status[grepl("^VmHWM:", status)])) / 1024
}

source(file.path("bench", "pair-samples.R"))

# --one <tool> <copula> <n>: one fit at n in this process, its time and peak memory.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 4L && args[1L] == "--one") {
  x <- sample_of(args[3L], as.integer(args[4L]))
  seconds <- if (args[2L] == "kelno") {
    system.time(rank_density(x))[["elapsed"]]
  } else {
    u <- rvinecopulib::pseudo_obs(x)
    system.time(rvinecopulib::bicop(u, family_set = "tll"))[["elapsed"]]
  }
  cat(sprintf("%.4f %.0f\n", seconds, peak_mb()))
  quit(save = "no")
}

sizes <- as.numeric(strsplit(option("sizes", "500,2000,10000,100000"), ",")[[1]])
copulas <- c("Gaussian", "Clayton")
default_threads <- kelno_threads()
fmt_time <- function(v) {
  ifelse(is.na(v), "–", ifelse(v < 0.1, sprintf("%.1f ms", 1000 * v),
                               ifelse(v < 1, sprintf("%.0f ms", 1000 * v), sprintf("%.2f s", v))))
}
lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}
load <- function() paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3L), collapse = " ")
say("Machine: %s, %d cores, kelno_threads() = %d; %s; kelno %s, rvinecopulib %s; load average %s at the start, %s UTC.",
    R.version$platform, parallel::detectCores(), default_threads, R.version.string, utils::packageVersion("kelno"),
    utils::packageVersion("rvinecopulib"), load(), format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"))
say("")

# The fit against n: the three interleaved, a median of `runs` each.
say("### The fit (bandwidth selection and grid), medians of interleaved runs")
say("")
say("| copula | n | runs | kelno, default threads | its processor time | kelno, one thread | bicop tll, one thread | default ÷ tll | one thread ÷ tll |")
say("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for (copula in copulas) for (n in sizes) {
  x <- sample_of(copula, n)
  u <- rvinecopulib::pseudo_obs(x)
  # at n = 500 a fit takes 15 to 20 ms, where the machine's own spread is
  # some per cent: enough runs for the medians to hold still
  runs <- if (n <= 2000) 21L else if (n <= 10000) 7L else 3L
  fits <- list(default = function() rank_density(x),
               one = function() {
                 old <- options(kelno.threads = 1L)
                 on.exit(options(old))
                 rank_density(x)
               },
               tll = function() rvinecopulib::bicop(u, family_set = "tll"))
  for (fit in fits) invisible(fit())
  # each run: every fit's elapsed time, and the processor time (user and
  # system, every thread of the process) of the default one
  processor <- double(runs)
  times <- sapply(seq_len(runs), function(r) vapply(names(fits), function(name) {
    # elapsed by the wall clock to the microsecond (system.time() rounds it
    # to the millisecond), after the collection system.time() would make
    invisible(gc(FALSE))
    began <- Sys.time()
    spent <- system.time(fits[[name]](), gcFirst = FALSE)
    elapsed <- as.double(Sys.time()) - as.double(began)
    if (name == "default") processor[r] <<- spent[["user.self"]] + spent[["sys.self"]]
    elapsed
  }, double(1)))
  median_of <- apply(times, 1L, stats::median)
  say("| %s | %s | %d | %s | %s | %s | %s | %.2f | %.2f |", copula, formatC(n, format = "d", big.mark = ","), runs,
      fmt_time(median_of[["default"]]), fmt_time(stats::median(processor)), fmt_time(median_of[["one"]]),
      fmt_time(median_of[["tll"]]), median_of[["default"]] / median_of[["tll"]], median_of[["one"]] / median_of[["tll"]])
}
say("")

if (!flag("no-million")) {
  say("### n = 10^6, each fit in a fresh R process (kelno with its default threads)")
  say("")
  say("| copula | kelno rank_density(x) | peak memory | bicop tll | peak memory | kelno ÷ tll |")
  say("|---|---:|---:|---:|---:|---:|")
  one <- function(tool, copula) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c("bench/families.R", "--one", tool, copula, "1000000"),
                   stdout = TRUE)
    as.numeric(strsplit(out[length(out)], " ")[[1]])
  }
  for (copula in copulas) {
    ours <- one("kelno", copula)
    theirs <- one("tll", copula)
    say("| %s | %s | %.0f MB | %s | %.0f MB | %.2f |", copula, fmt_time(ours[1L]), ours[2L], fmt_time(theirs[1L]),
        theirs[2L], ours[1L] / theirs[1L])
  }
  say("")
}

# Reading the fits at 10^6 points, and 10^6 draws.
say("### Reading a fit (Gaussian, n = 2,000) at 10^6 points, medians of 5 interleaved runs")
say("")
x <- sample_of("Gaussian", 2000)
ours <- rank_density(x)
theirs <- rvinecopulib::bicop(rvinecopulib::pseudo_obs(x), family_set = "tll")
set.seed(2)
points <- matrix(stats::runif(2e6), ncol = 2L)
pairs <- list(
  `density / dbicop` = list(function() predict(ours, points), function() rvinecopulib::dbicop(points, theirs)),
  `cdf / pbicop` = list(function() predict(ours, points, type = "cdf"), function() rvinecopulib::pbicop(points, theirs)),
  `h1 / hbicop` = list(function() predict(ours, points, type = "h1"), function() rvinecopulib::hbicop(points, 1, theirs)),
  `hinv1 / hbicop(inverse = TRUE)` = list(function() predict(ours, points, type = "hinv1"),
                                          function() rvinecopulib::hbicop(points, 1, theirs, inverse = TRUE)),
  `simulate / rbicop` = list(function() simulate(ours, 1e6, seed = 1), function() rvinecopulib::rbicop(1e6, theirs)))
say("| what | kelno | rvinecopulib | kelno ÷ rvinecopulib |")
say("|---|---:|---:|---:|")
for (name in names(pairs)) {
  times <- sapply(1:5, function(r) vapply(pairs[[name]], function(f) system.time(f())[["elapsed"]], double(1)))
  median_of <- apply(times, 1L, stats::median)
  say("| %s | %s | %s | %.2f |", name, fmt_time(median_of[1L]), fmt_time(median_of[2L]), median_of[1L] / median_of[2L])
}
say("")
say("Load average %s at the end.", load())
dir.create(file.path("bench", "out"), showWarnings = FALSE)
writeLines(lines, file.path("bench", "out", "families.md"))
