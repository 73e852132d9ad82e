# ufploglikelihoodVec against the all-pairs loop in allpairs-direct.cpp, and
# against loglikelihoodVec on the same rows sorted on the first column.
# Run from the checkout after `make install`: Rscript bench/allpairs.R
source("bench/common.R")
suppressMessages(library(kelno))
direct <- compile_comparison("allpairs-direct.cpp")


# Largest distance in units of the last place between two vectors of
# finite entries that should agree closely.
max_ulps <- function(x, y) {
  finite <- is.finite(x) & is.finite(y)
  if (!identical(is.finite(x), is.finite(y))) return(Inf)
  max(c(0, abs(x[finite] - y[finite]) / (abs(y[finite]) * .Machine$double.eps)))
}

run <- function(name, ranks, bw, reps = 1, direct_runs = 3, with_direct = TRUE) {
  ours <- timed(likelihood_call("ufploglikelihoodVec", ranks, bw), reps = reps)
  order1 <- order(ranks[, 1], method = "radix")
  window <- timed(likelihood_call("loglikelihoodVec", ranks[order1, , drop = FALSE], bw), reps = reps)
  if (with_direct) {
    theirs <- timed(likelihood_call(getNativeSymbolInfo("allpairsDirect", direct), ranks, bw),
                    runs = direct_runs)
    report(name, ours$time, theirs$time, identical(ours$value, theirs$value))
  }
  cat(sprintf("%-44s kelno %8.4f s   windowed, rows sorted %8.4f s   kelno / windowed %5.2f   %s\n",
              if (with_direct) "" else name, ours$time, window$time, ours$time / window$time,
              sprintf("entries within %.1f ulps, %d finite", max_ulps(ours$value[order1], window$value),
                      sum(is.finite(ours$value)))))
}

set.seed(1)
n <- 20000
run("(a) n = 2e4, d = 3, bw = 2, permutations", cbind(sample(n), sample(n), sample(n)), 2,
    reps = 200)
# random permutations leave every entry -Inf; columns close to one another
# give every row neighbours in all three, so that the bits are checked too
x <- sample(n)
run("(a) n = 2e4, d = 3, bw = 2, columns near", cbind(x, rank(x + rnorm(n, sd = 3)),
    rank(x + rnorm(n, sd = 3))), 2, reps = 20, direct_runs = 1)
n <- 1e6
run("(a) n = 1e6, d = 3, bw = 2, permutations", cbind(sample(n), sample(n), sample(n)), 2,
    with_direct = FALSE)
n <- 1e4
run("(b) n = 1e4, d = 2, bw = 300, rho = 0.6", correlated_ranks(n, 2, 0.6), 300)
