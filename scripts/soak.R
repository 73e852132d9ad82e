# Soak: 10,000 calls of the native routines and of the R functions on small
# random inputs, some of them refused, in one R process: the likelihoods,
# the searches, the default fit ("auto"; its evaluations on two threads, and
# the rank family's split over two forked processes: the threshold is
# lowered), predict() of every
# type and reading, simulate() and summary(). Passes when the resident
# memory at the end exceeds by less than 5 % the most it reached over calls
# 1,000 to 3,000 (R's heap settles within the first few hundred calls, at a
# point that varies; a leak keeps growing), no call leaves a process behind
# (counted after every call from /proc, where there is one) and every
# repeated input gives an identical() result.
# Run with `make soak` (against the package installed in lib/).
suppressPackageStartupMessages(library(kelno))
set.seed(20261222)
options(kelno.split_min_work = 0, kelno.threads = 2L)

calls <- 10000L
warmup <- 1000L
settled <- 3000L
kept <- 200L

resident_kb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

native <- function(name) is.loaded(name, PACKAGE = "kelno")

# The living children of this process (none where /proc cannot say).
children <- function() {
  me <- Sys.getpid()
  file <- sprintf("/proc/%d/task/%d/children", me, me)
  if (!file.exists(file)) return(0L)
  pids <- scan(file, quiet = TRUE)
  states <- vapply(pids, function(pid) {
    line <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE)),
                     error = function(e) character(0))
    if (length(line)) strsplit(sub("^.*\\) ", "", line[1]), " ")[[1]][1] else "gone"
  }, "")
  sum(!(states %in% c("Z", "gone")))
}

# A few fits for predict(), simulate() and summary(), of both readings.
fits <- local({
  set.seed(1)
  z <- rnorm(60)
  x <- cbind(z, 0.5 * z + rnorm(60))
  list(auto = rank_density(x), rank = rank_density(x, bw = 4), logquadratic = rank_density(x, method = "logquadratic"))
})

# Mostly usable bandwidths, now and then one the native code refuses.
random_bw <- function() {
  if (runif(1) < 0.05) return(sample(list(NaN, Inf, -1e9, 0, -0.5, 1e300), 1)[[1]])
  exp(runif(1, log(0.2), log(8)))
}

random_ranks <- function(n, d) {
  m <- vapply(seq_len(d), function(c) {
    x <- if (runif(1) < 0.3) sample.int(max(2L, n %/% 3L), n, replace = TRUE) else runif(n)
    rank(x, ties.method = "average")
  }, double(n))
  matrix(m, n, d)
}

generators <- list()
if (native("loglikelihoodVec")) generators$loglikelihoodVec <- function() {
  n <- sample(1:40, 1); d <- sample(1:3, 1)
  ranks <- random_ranks(n, d)
  ranks <- ranks[order(ranks[, 1], method = "radix"), , drop = FALSE]
  list(n = n, d = d, ranks = ranks, bw = random_bw(), n_offset = sample(c(0, 1, 0.5), 1))
}
if (native("ufploglikelihoodVec")) generators$ufploglikelihoodVec <- function() {
  n <- sample(1:40, 1); d <- sample(0:3, 1)
  list(n = n, d = d, ranks = random_ranks(n, max(d, 1L))[, seq_len(d), drop = FALSE],
       bw = random_bw(), n_offset = sample(c(0, 1, 0.5), 1))
}
if (native("getDistribution")) generators$getDistribution <- function() {
  n <- sample(1:30, 1)
  ranks <- c(sample.int(n), sample.int(n, replace = runif(1) < 0.3))
  if (runif(1) < 0.1) ranks[sample.int(2L * n, 1)] <- sample(c(0L, -5L, n + 3L, .Machine$integer.max, -.Machine$integer.max), 1)
  list(n = n, ranks = ranks, bw = c(random_bw(), random_bw()), mix = runif(1))
}
if (exists("loo_loglik", mode = "function")) generators$loo_loglik <- function() {
  n <- sample(2:40, 1)
  list(x = matrix(rnorm(n * 2), n, 2), bw = random_bw(), method = sample(c("window", "pairs"), 1))
}
if (exists("select_bw", mode = "function")) generators$select_bw <- function() {
  n <- sample(5:30, 1)
  list(x = rnorm(n), bw = sort(runif(3, 0.3, 4)))
}
if (exists("rank_density", mode = "function")) generators$rank_density <- function() {
  n <- sample(2:25, 1)
  list(x = rnorm(n), y = rnorm(n), bw = random_bw(), mix = runif(1))
}
if (exists("rank_density", mode = "function")) generators$auto <- function() {
  n <- sample(20:45, 1)
  z <- rnorm(n)
  list(x = cbind(z, runif(1, -0.9, 0.9) * z + rnorm(n)))
}
if (exists("rank_density", mode = "function")) generators$predict <- function() {
  k <- sample(0:30, 1)
  type <- sample(c("density", "cdf", "h1", "h2", "hinv1", "hinv2"), 1)
  # now and then a point outside the unit square, refused
  points <- matrix(runif(2 * k, -0.02, 1.02), k, 2)
  list(fit = sample(names(fits), 1), points = points, type = type, reading = sample(list(NULL, "cell", "bilinear"), 1)[[1]])
}
if (exists("rank_density", mode = "function")) generators$simulate <- function() {
  list(fit = sample(names(fits), 1), nsim = sample(0:200, 1), seed = sample.int(1e6, 1))
}
if (exists("rank_density", mode = "function")) generators$summary <- function() list(fit = sample(names(fits), 1))
if (!length(generators)) stop("no routine to soak: is kelno installed?")

runners <- list(
  loglikelihoodVec = function(a) .C("loglikelihoodVec", as.integer(a$n), as.integer(a$d),
    as.double(a$ranks), as.double(a$bw), as.double(a$n_offset), out = double(a$n),
    NAOK = TRUE, PACKAGE = "kelno")$out,
  ufploglikelihoodVec = function(a) .C("ufploglikelihoodVec", as.integer(a$n), as.integer(a$d),
    as.double(a$ranks), as.double(a$bw), as.double(a$n_offset), out = double(a$n),
    NAOK = TRUE, PACKAGE = "kelno")$out,
  getDistribution = function(a) .C("getDistribution", as.integer(a$n), as.integer(a$ranks),
    as.double(a$bw), as.double(a$mix), out = double(a$n * a$n),
    NAOK = TRUE, PACKAGE = "kelno")$out,
  loo_loglik = function(a) loo_loglik(a$x, a$bw, method = a$method),
  select_bw = function(a) unclass(select_bw(a$x, bw = a$bw)),
  rank_density = function(a) as.matrix(rank_density(a$x, a$y, bw = a$bw, mix = a$mix)),
  auto = function(a) unclass(rank_density(a$x))[c("density", "families", "criterion", "loo")],
  predict = function(a) predict(fits[[a$fit]], a$points, type = a$type, reading = a$reading),
  simulate = function(a) simulate(fits[[a$fit]], a$nsim, seed = a$seed),
  # the small fits' cAIC is often undefined, which summary() says
  summary = function(a) unclass(suppressWarnings(summary(fits[[a$fit]])))
)

# A refused input (an error of R's or of the validation) is a result too: its
# message must come back the same on a repeat.
run <- function(name, input) tryCatch(runners[[name]](input), error = function(e) conditionMessage(e))

names_cycle <- names(generators)
saved <- vector("list", kept)
mismatches <- character(0)
strays <- character(0)
refused <- 0L
rss_warm <- NA_real_
started <- proc.time()[["elapsed"]]
for (k in seq_len(calls)) {
  name <- names_cycle[[(k - 1L) %% length(names_cycle) + 1L]]
  input <- generators[[name]]()
  result <- run(name, input)
  if (is.character(result)) refused <- refused + 1L
  if (k %% 10L == 0L && !identical(run(name, input), result))
    mismatches <- c(mismatches, sprintf("call %d (%s), repeated at once", k, name))
  left <- children()
  if (left > 0L) strays <- c(strays, sprintf("call %d (%s) left %d process%s", k, name, left, if (left > 1L) "es" else ""))
  if (k <= kept) saved[[k]] <- list(name = name, input = input, result = result)
  if (k >= warmup && k <= settled && k %% 100L == 0L) {
    invisible(gc())
    rss_warm <- max(rss_warm, resident_kb(), na.rm = TRUE)
  }
}
for (k in seq_len(kept)) {
  s <- saved[[k]]
  if (!identical(run(s$name, s$input), s$result))
    mismatches <- c(mismatches, sprintf("call %d (%s), repeated at the end", k, s$name))
}
invisible(gc())
rss_end <- resident_kb()
growth <- (rss_end - rss_warm) / rss_warm

cat(sprintf("soak: %d calls of %s in %.1f s (%d refused)\n", calls,
            paste(names_cycle, collapse = ", "), proc.time()[["elapsed"]] - started, refused))
cat(sprintf("soak: resident memory at most %.0f kB over calls %d to %d, %.0f kB at the end (%+.2f %%)\n",
            rss_warm, warmup, settled, rss_end, 100 * growth))
cat(sprintf("soak: %d processes left behind\n", length(strays)))
ok <- TRUE
if (length(mismatches)) {
  cat("soak: repeated inputs gave different results:\n", paste0("  ", mismatches, "\n"), sep = "")
  ok <- FALSE
}
if (length(strays)) {
  cat("soak: processes left behind:\n", paste0("  ", utils::head(strays, 20), "\n"), sep = "")
  ok <- FALSE
}
if (growth >= 0.05) {
  cat("soak: resident memory grew by 5 % or more\n")
  ok <- FALSE
}
cat(if (ok) "soak: passed\n" else "soak: FAILED\n")
quit(status = if (ok) 0L else 1L)
