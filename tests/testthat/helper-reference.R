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

# What both likelihood references start from, unpacked into the caller: the
# sizes n and d, the half-width w, the table t and the rank indices idx (the
# first column is read even when there is none).
ref_setup <- function(ranks, bw) {
  ranks <- as.matrix(ranks)
  n <- nrow(ranks)
  d <- ncol(ranks)
  list(n = n, d = d, w = ref_half_width(bw), t = ref_table(bw),
       idx = matrix(ref_rank_index(ranks), n, max(d, 1L)))
}

# The window sweep of the windowed leave-one-out log-likelihood, with its
# rules for repeated values and unsorted first columns, as written.
ref_window <- function(ranks, bw, n_offset) {
  list2env(ref_setup(ranks, bw), environment())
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

# The rank-grid distribution, its loops as written: marginal scatter, joint
# scatter over the observations in ascending order, row-outer mix. The rows
# of `ranks` are the observations; n, the side of the grid, is separate so
# that a test can leave observations out. Indices are doubles, in which
# every 32-bit rank and offset is exact (NA stands for -2^31).
ref_distribution <- function(ranks, bw, mix_weight, n = nrow(ranks)) {
  ranks <- matrix(as.double(ranks), ncol = 2)
  ranks[is.na(ranks)] <- -2^31
  w1 <- ref_half_width(bw[1])
  k1 <- ref_table(bw[1])
  w2 <- ref_half_width(bw[2])
  k2 <- ref_table(bw[2])

  marginal <- double(n)
  for (t in seq_len(n) - 1)
    for (j in (t - w1):(t + w1))
      if (j >= 0 && j < n) marginal[j + 1] <- marginal[j + 1] + k1[j - t + w1 + 1]

  joint <- double(n * n)
  for (i in seq_len(nrow(ranks))) {
    x <- ranks[i, 1]
    y <- ranks[i, 2]
    for (a in -w2:w2) {
      r <- x - 1 + a
      for (b in -w2:w2) {
        cc <- y - 1 + b
        if (r >= 0 && r < n && cc >= 0 && cc < n) {
          cell <- r + n * cc + 1
          joint[cell] <- k2[b + w2 + 1] * k2[a + w2 + 1] + joint[cell]
        }
      }
    }
  }

  out <- double(n * n)
  q <- 1 - mix_weight
  m <- as.double(n)
  for (r in seq_len(n) - 1)
    for (cc in seq_len(n) - 1) {
      cell <- r + n * cc + 1
      out[cell] <- ((joint[cell] * q) * m) + (marginal[cc + 1] * (marginal[r + 1] * mix_weight))
    }
  list(marginal = marginal, joint = matrix(joint, n, n), out = matrix(out, n, n))
}

# The all-pairs log-domain sums as written: every candidate k, the
# observation itself included, scored column by column from +0; a candidate
# out of the table in any column is lost, a tied column adds nothing, and
# only scores strictly below 0 enter the sum, in ascending k.
ref_allpairs <- function(ranks, bw, n_offset) {
  list2env(ref_setup(ranks, bw), environment())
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

# M(r) from the definition: K(t - r) over t = 1..n, ascending t, from +0.
ref_mass <- function(bw, n) {
  t <- ref_table(bw)
  w <- ref_half_width(bw)
  vapply(seq_len(n), function(r) {
    s <- 0
    for (tt in seq_len(n)) if (abs(tt - r) <= w) s <- s + t[tt - r + w + 1]
    s
  }, double(1))
}

# The coarse grid from its definition, the whole m x m kernel matrix of the
# coarse lattice times the binned counts on either side: the cell of rank r
# is ceiling(floor(r) * m / n) (at least 1), the weights those of
# coarse_kernel(), M the column sums of the kernel matrix.
ref_coarse <- function(ranks, bw, m, edge = "renormalise", mix = 0) {
  n <- nrow(ranks)
  cell <- function(r) pmax(ceiling(floor(r) * m / n), 1)
  counts <- matrix(0, m, m)
  for (i in seq_len(n)) counts[cell(ranks[i, 1]), cell(ranks[i, 2])] <- counts[cell(ranks[i, 1]), cell(ranks[i, 2])] + 1
  weights <- kelno:::coarse_kernel(bw * m / n, m - 1)
  kernel <- matrix(weights[abs(outer(1:m, 1:m, "-")) + 1], m, m)
  grid <- kernel %*% counts %*% kernel * m * m / n
  if (edge == "renormalise") grid <- grid / outer(colSums(kernel), colSums(kernel))
  (1 - mix) * grid + mix
}
