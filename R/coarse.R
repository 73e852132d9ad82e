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

# ranks: an n x 2 matrix of (mid-)ranks in 1..n. Returns the m x m matrix of
# copula-density cell values: cell (a, b) covers u in ((a - 1)/m, a/m] by
# v in ((b - 1)/m, b/m], rows for the first column of `ranks`.
coarse_density <- function(ranks, bw, m, edge = edge_methods, mix = 0) {
  if (!is.numeric(ranks) || !is.matrix(ranks) || ncol(ranks) != 2L || nrow(ranks) < 1L)
    stop_arg("ranks", "must be a numeric matrix of two columns")
  n <- nrow(ranks)
  if (!all(is.finite(ranks)) || any(ranks < 1) || any(ranks > n))
    stop_arg("ranks", "must hold ranks from 1 to ", n, " (the number of rows)")
  bw <- check_bandwidth(bw, "bw", n)
  m <- check_grid_side(m, "m")
  edge <- check_choice(edge, edge_methods, "edge")
  mix <- check_unit_interval(mix, "mix")

  # Rank r falls in the cell that holds its pseudo-observation r / (n + 1),
  # as on the rank grid and in predict().
  index <- grid_cell(ranks[, 1L] / (n + 1), m) + (grid_cell(ranks[, 2L] / (n + 1), m) - 1) * m
  counts <- matrix(as.double(tabulate(index, nbins = m * m)), m, m)

  weights <- coarse_kernel(bw * m / n, m - 1L)
  smoother <- matrix(weights[abs(outer(seq_len(m), seq_len(m), "-")) + 1L], m, m)
  joint <- smoother %*% counts %*% smoother
  mass <- if (edge == "renormalise") colSums(smoother)
  finish_cells(joint * (as.double(m) * m / n), mass, mass, mix)
}
