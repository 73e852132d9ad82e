# loglikelihoodVec against the step-by-step sweep in window-direct.cpp.
# Run from the checkout after `make install`: Rscript bench/window.R
source("bench/common.R")
suppressMessages(library(kelno))
direct <- compile_comparison("window-direct.cpp")

run <- function(name, ranks, bw) {
  ours <- timed(likelihood_call("loglikelihoodVec", ranks, bw))
  theirs <- timed(likelihood_call(getNativeSymbolInfo("windowDirect", direct), ranks, bw))
  report(name, ours$time, theirs$time, identical(ours$value, theirs$value))
}

set.seed(1)
n <- 1e6
small <- cbind(1:n, sample(n), sample(n))
run("(a) n = 1e6, d = 3, bw = 2, permutations", small, 2)

n <- 1e4
for (d in c(2, 5)) {
  ranks <- correlated_ranks(n, d, 0.6)
  ranks <- ranks[order(ranks[, 1]), , drop = FALSE]
  run(sprintf("(b) n = 1e4, d = %d, bw = 300, rho = 0.6", d), ranks, 300)
}

# Wide windows: about 60% of the rows in each window, nearly every product nonzero.
for (d in c(2, 5)) {
  ranks <- correlated_ranks(n, d, 0.6)
  ranks <- ranks[order(ranks[, 1]), , drop = FALSE]
  run(sprintf("(c) n = 1e4, d = %d, bw = 1000, rho = 0.6", d), ranks, 1000)
}
