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

# The all-pairs log-domain sums as written: every candidate k, the
# observation itself included, scored column by column from +0; a candidate
# out of the table in any column is lost, a tied column adds nothing, and
# only scores strictly below 0 enter the sum, in ascending k.
ref_allpairs <- function(ranks, bw, n_offset) {
  ranks <- as.matrix(ranks)
  n <- nrow(ranks)
  d <- ncol(ranks)
  w <- ref_half_width(bw)
  t <- ref_table(bw)
  idx <- matrix(ref_rank_index(ranks), n, d)
  out <- double(n)
  for (i in seq_len(n)) {
    s <- 0
    for (k in seq_len(n)) {
      score <- 0
      for (col in seq_len(d)) {
        j <- idx[k, col] - idx[i, col] + w
        if (j < 0 || j > 2 * w) {
          score <- 0
          break
        }
        if (j != w) score <- score + log(t[j + 1])
      }
      if (!is.nan(score) && score < 0) s <- exp(score) + s
    }
    out[i] <- log(s)
  }
  out - log(n - n_offset)
}
