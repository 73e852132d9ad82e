# Plain-R references written from the definitions, operation by operation.
# R's sum() accumulates in extended precision, so every sum here is an
# explicit left-to-right loop from +0.

left_sum <- function(x) Reduce(`+`, x, 0)

ref_half_width <- function(bw) as.integer(trunc(3 * bw + 1))

ref_raw_weights <- function(bw) {
  w <- ref_half_width(bw)
  k <- as.double(-w:w)
  exp(-(k * k) / (bw * bw + bw * bw))
}

ref_table <- function(bw) {
  raw <- ref_raw_weights(bw)
  raw / left_sum(raw)
}

ref_rank_index <- function(r) as.integer(trunc(r - 1))

# The window sweep of the windowed leave-one-out log-likelihood, with its
# rules for repeated values and unsorted first columns, as written.
ref_window <- function(ranks, bw, n_offset) {
  ranks <- as.matrix(ranks)
  n <- nrow(ranks)
  d <- ncol(ranks)
  w <- ref_half_width(bw)
  t <- ref_table(bw)
  idx <- matrix(ref_rank_index(ranks), n, max(d, 1L))
  first <- idx[, 1]
  out <- double(n)
  L <- 1L
  R <- 1L
  for (i in seq_len(n)) {
    while (first[R] - first[i] < w && R < n) R <- R + 1L
    s <- 0
    if (L <= R) {
      for (j in L:R) {
        if (j == i) next
        prod <- 1
        for (col in seq_len(d)) {
          p <- idx[j, col] - idx[i, col] + w
          prod <- if (p >= 0 && p < 2 * w + 1) prod * t[p + 1] else 0
        }
        s <- prod + s
      }
    }
    out[i] <- s
    if (i == n) break
    while (first[i + 1L] - first[L] > w && L <= i) L <- L + 1L
  }
  z <- n - n_offset
  log(out) - log(z)
}
