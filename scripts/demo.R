# The leave-one-out log-likelihoods of the Old Faithful eruptions at a few
# bandwidths (in rank units), through the windowed routine.
suppressMessages(library(kelno))
x <- as.matrix(datasets::faithful)
ranks <- apply(x, 2, rank)
ranks <- ranks[order(ranks[, 1], method = "radix"), ]
n <- nrow(ranks)
cat(sprintf("faithful: n = %d, d = %d\n", n, ncol(ranks)))
for (bw in c(1, 2, 5, 10, 20, 40)) {
  ll <- .C("loglikelihoodVec", n, ncol(ranks), as.double(ranks), as.double(bw), 1,
           out = double(n), PACKAGE = "kelno")$out
  cat(sprintf("  bw = %5.1f  total leave-one-out log-likelihood %10.3f\n", bw, Reduce(`+`, ll, 0)))
}
