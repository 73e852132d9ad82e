# Soak: 10,000 calls of the native routines and of the R functions on small
# random inputs, some of them refused, in one R process. Passes when the
# resident memory after the first 1,000 calls and at the end differ by less
# than 5 % and every repeated input gives an identical() result.
# Run with `make soak` (against the package installed in lib/).
suppressPackageStartupMessages(library(kelno))
set.seed(20261222)

calls <- 10000L
warmup <- 1000L
kept <- 200L

resident_kb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

native <- function(name) is.loaded(name, PACKAGE = "kelno")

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
  rank_density = function(a) as.matrix(rank_density(a$x, a$y, bw = a$bw, mix = a$mix))
)

# A refused input (an error of R's or of the validation) is a result too: its
# message must come back the same on a repeat.
run <- function(name, input) tryCatch(runners[[name]](input), error = function(e) conditionMessage(e))

names_cycle <- names(generators)
saved <- vector("list", kept)
mismatches <- character(0)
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
  if (k <= kept) saved[[k]] <- list(name = name, input = input, result = result)
  if (k == warmup) { invisible(gc()); rss_warm <- resident_kb() }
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
cat(sprintf("soak: resident memory %.0f kB after %d calls, %.0f kB at the end (%+.2f %%)\n",
            rss_warm, warmup, rss_end, 100 * growth))
ok <- TRUE
if (length(mismatches)) {
  cat("soak: repeated inputs gave different results:\n", paste0("  ", mismatches, "\n"), sep = "")
  ok <- FALSE
}
if (abs(growth) >= 0.05) {
  cat("soak: resident memory changed by 5 % or more\n")
  ok <- FALSE
}
cat(if (ok) "soak: passed\n" else "soak: FAILED\n")
quit(status = if (ok) 0L else 1L)
