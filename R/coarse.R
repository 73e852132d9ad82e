# The copula density on a coarse m x m grid, for samples whose n x n rank
# grid would not fit: the ranks are binned into m x m counts and the counts
# smoothed separably with the discrete Gaussian kernel of the coarse lattice.
# Memory is O(m^2 + n); no n x n object is formed. Unlike the native grid
# this path is not defined operation by operation (the smoothing goes
# through BLAS), so it agrees with the native grid to rounding, not bit for
# bit.

# The side of the grid when the caller gives none: the exact rank grid up to
# 2,000 observations, 512 cells a side beyond.
default_grid_side <- function(n) if (n <= 2000) as.integer(n) else 512L

# A whole number of cells a side, at least 1; the counts are tabulated into
# m^2 bins, an integer count.
check_grid_side <- function(m, arg = "grid") {
  if (!is.numeric(m) || length(m) != 1L || !is.finite(m) || m < 1 || m != round(m) ||
      m > max_grid_side)
    stop_arg(arg, "must be a whole number from 1 to ", max_grid_side, ", not ",
             paste(format(m), collapse = ", "))
  as.integer(m)
}

# Weights of the normalised discrete Gaussian at bandwidth h for the
# differences 0..max_difference (the table is symmetric), truncated at
# trunc(3h + 1) as the native table is. The normaliser runs over the whole
# truncated table even where it is wider than the lattice, in pieces so that
# a very wide table never sits in memory at once.
coarse_kernel <- function(h, max_difference) {
  half_width <- trunc(3 * h + 1)
  two_h2 <- h * h + h * h
  if (!(two_h2 > 0)) {
    # h^2 underflows: the limit, a point mass (the native table is NaN here)
    return(c(1, double(max_difference)))
  }
  weight <- function(k) exp(-(k * k) / two_h2)
  total <- 1
  piece <- 2^20
  from <- 1
  while (from <= half_width) {
    to <- min(from + piece - 1, half_width)
    total <- total + 2 * sum(weight(seq(from, to)))
    from <- to + 1
  }
  k <- seq(0, max_difference)
  w <- weight(k)
  w[k > half_width] <- 0
  w / total
}

# ranks: an n x 2 matrix of (mid-)ranks in 1..n. Returns the m x m matrix of
# copula-density cell values: cell (a, b) covers u in ((a - 1)/m, a/m] by
# v in ((b - 1)/m, b/m], rows for the first column of `ranks`.
coarse_density <- function(ranks, bw, m, edge = c("renormalise", "none"), mix = 0) {
  if (!is.numeric(ranks) || !is.matrix(ranks) || ncol(ranks) != 2L || nrow(ranks) < 1L)
    stop_arg("ranks", "must be a numeric matrix of two columns")
  n <- nrow(ranks)
  if (!all(is.finite(ranks)) || any(ranks < 1) || any(ranks > n))
    stop_arg("ranks", "must hold ranks from 1 to ", n, " (the number of rows)")
  bw <- check_bandwidth(bw, "bw", n)
  m <- check_grid_side(m, "m")
  edge <- match.arg(edge)
  mix <- check_unit_interval(mix, "mix")

  # A mid-rank counts at its floor, as on the rank grid; rank r falls in the
  # cell that holds u = r / n, in exact integer arithmetic on doubles.
  cell <- function(r) pmax((floor(r) * m + (n - 1)) %/% n, 1)
  index <- cell(ranks[, 1L]) + (cell(ranks[, 2L]) - 1) * m
  counts <- matrix(as.double(tabulate(index, nbins = m * m)), m, m)

  weights <- coarse_kernel(bw * m / n, m - 1L)
  smoother <- matrix(weights[abs(outer(seq_len(m), seq_len(m), "-")) + 1L], m, m)
  joint <- smoother %*% counts %*% smoother
  mass <- if (edge == "renormalise") colSums(smoother)
  finish_cells(joint * (as.double(m) * m / n), mass, mass, mix)
}
