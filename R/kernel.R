# The discrete Gaussian kernel on the rank grid, beside src/kernel.cpp: its
# half-width, its normalised table, the mass each rank can receive on the
# cut grid, and the table of the coarse lattice. The exact table and the
# half-width mirror kernelTable() and kerFunc() operation by operation.

# The kernel table has 2 * half_width(bw) + 1 entries, a count that must fit
# a signed 32-bit integer.
max_bandwidth <- (2^30 - 1) / 3

# The rank differences -w..w that the kernel covers, w = trunc(3 bw + 1), as
# kernelTable() (src/kernel.cpp) truncates it.
half_width <- function(bw) trunc(3 * bw + 1)

# The unnormalised weight of difference k, as kerFunc() (src/kernel.cpp).
kernel_weight <- function(k, bw) exp(-(k * k) / (bw * bw + bw * bw))

# The normalised kernel table of `bw` as kernelTable() builds it: the weights
# for k = -w..w divided by their sum taken left to right from +0.
# `max_difference` keeps only the entries for |k| <= max_difference (the
# normalising sum is still over all of them).
kernel_table <- function(bw, max_difference = Inf) {
  w <- half_width(bw)
  weights <- kernel_weight(as.double(-w:w), bw)
  total <- 0
  for (weight in weights) total <- total + weight
  if (max_difference < w) weights <- weights[(w - max_difference + 1):(w + max_difference + 1)]
  weights / total
}

# M(r) = sum over t = 1..n of K(t - r), r = 1..n: the kernel mass that rank
# r can receive on the grid, from the cumulative sums of the table.
kernel_mass <- function(bw, n) {
  table <- kernel_table(bw, max_difference = n - 1)
  w <- (length(table) - 1L) %/% 2L
  below <- c(0, cumsum(table))    # below[p + 1]: sum of the first p entries
  r <- seq_len(n)
  low <- 1L - r                    # the differences t - r that stay in the grid
  low[low < -w] <- -w
  high <- n - r
  high[high > w] <- w
  below[high + w + 2L] - below[low + w + 1L]
}

# The table of the coarse lattice (R/rank-grid.R) at bandwidth h, for the
# differences 0..max_difference (the table is symmetric): the weights of the
# exact table, cut at the same half-width, but normalised by 1 plus twice the
# sum of one side, taken in pieces so that a very wide table never sits in
# memory at once. Its grid goes through BLAS and agrees with the exact grid to
# rounding only, so it need not take the exact table's sum.
coarse_kernel <- function(h, max_difference) {
  w <- half_width(h)
  if (!(h * h + h * h > 0)) {
    # h^2 underflows: the limit, a point mass (the exact table is NaN here)
    return(c(1, double(max_difference)))
  }
  total <- 1
  piece <- 2^20
  from <- 1
  while (from <= w) {
    to <- min(from + piece - 1, w)
    # as doubles: k * k of integers overflows past k = 46340
    total <- total + 2 * sum(kernel_weight(as.double(seq(from, to)), h))
    from <- to + 1
  }
  k <- as.double(seq(0, max_difference))
  weights <- kernel_weight(k, h)
  weights[k > w] <- 0
  weights / total
}
