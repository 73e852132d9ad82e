# The rank-scale grid: the native n x n grid of the rank cells, or a coarse
# m x m one for samples whose n x n grid would not fit.
#
# On the coarse grid the ranks are binned into m x m counts and the counts
# smoothed separably with the discrete Gaussian kernel of the coarse lattice.
# The kernel covers w = half_width(bw * m / n) cells on either side, so the
# smoothing is a band of the m x m kernel matrix: the second pass (along the
# columns) multiplies it in blocks of columns, each against only the columns
# within w of the block, at O(m^2 (w + coarse_block)) rather than the
# O(m^3) of the whole matrix; the first pass (along the rows) does the same
# by blocks of rows, or, when the occupied cells are few (there are at most
# n of the m^2), scatters each one's kernel at O(n w). Memory is O(m^2 + n):
# the counts, the grid smoothed one way and the grid, never an n x n object
# nor the m x m kernel matrix. Unlike the native grid this path is not
# defined operation by operation (the blocks go through BLAS, whose order of
# summation is its own), so it agrees with the native grid to rounding, not
# bit for bit.

# The rank-scale grid of side m for the rows of `ranks` in arranged order:
# the native n x n grid, or the coarse one.
rank_grid <- function(ranks, bw, edge, mix, m, bw_marginal = bw, product_weight = 0) {
  if (m == nrow(ranks)) return(exact_grid(ranks, bw, bw_marginal, product_weight, edge, mix))
  coarse_density(ranks, bw, m, edge, mix)
}

# The native grid of the cells that hold the pseudo-observations (an integer
# rank is its own cell), divided by M(row) M(col) and mixed.
exact_grid <- function(ranks, bw, bw_marginal, product_weight, edge, mix) {
  n <- nrow(ranks)
  cells <- native_distribution(grid_cell(pseudo_observations(ranks), n), bw, bw_marginal, product_weight)
  dim(cells) <- c(n, n)
  if (edge == "none" && mix == 0) return(cells)
  # The division and the mixture in place, a block of columns at a time. R
  # collects the garbage of a large heap late: what .C left behind and the
  # blocks' temporaries (about 1 MB each) are collected by hand, so that the
  # memory stays below the two grids .C held and the temporaries' memory is
  # reused rather than taken afresh from the system.
  mass <- if (edge == "renormalise") kernel_mass(bw, n)
  block <- max(1L, 2^17 %/% n)
  collect <- n >= 1000L
  if (collect) gc(verbose = FALSE)
  for (start in seq(1L, n, by = block)) {
    cols <- start:min(start + block - 1L, n)
    cells[, cols] <- finish_cells(cells[, cols, drop = FALSE], mass, mass[cols], mix)
    if (collect) gc(verbose = FALSE, full = FALSE)
  }
  cells
}

# Cells divided by the kernel masses of their rows and columns (unless
# `row_mass` is NULL), then mixed with the independence copula.
finish_cells <- function(cells, row_mass, col_mass, mix) {
  if (!is.null(row_mass)) cells <- cells / (row_mass * rep(col_mass, each = length(row_mass)))
  if (mix > 0) cells <- (1 - mix) * cells + mix
  cells
}

# Rows (columns) of the grid smoothed by one product. Each product also
# covers the 2w cells around its block, so smaller blocks do less needless
# work, and below about 64 rows BLAS runs slower per product
# (bench/README.md, "The coarse copula grid"). A grid of at most this side is
# one product each way, the whole kernel matrix.
coarse_block <- 64L

# A term of the scatter below (an occupied cell times one weight) costs
# about as much as this many multiply-adds of the blocks' BLAS products
# (bench/README.md, "The coarse copula grid").
scatter_cost <- 40

# ranks: an n x 2 matrix of (mid-)ranks in 1..n. Returns the m x m matrix of
# copula-density cell values: cell (a, b) covers u in ((a - 1)/m, a/m] by
# v in ((b - 1)/m, b/m], rows for the first column of `ranks`.
coarse_density <- function(ranks, bw, m, edge = edge_corrections, mix = 0) {
  if (!is.numeric(ranks) || !is.matrix(ranks) || ncol(ranks) != 2L || nrow(ranks) < 1L)
    stop_arg("ranks", "must be a numeric matrix of two columns")
  n <- nrow(ranks)
  if (!all(is.finite(ranks)) || any(ranks < 1) || any(ranks > n))
    stop_arg("ranks", "must hold ranks from 1 to ", n, " (the number of rows)")
  bw <- check_bandwidth(bw, "bw", n)
  m <- check_grid_side(m, "m", n)
  edge <- check_choice(edge, edge_corrections, "edge")
  mix <- check_unit_interval(mix, "mix")

  # Rank r falls in the cell that holds its pseudo-observation r / (n + 1),
  # as on the rank grid and in predict().
  u <- pseudo_observations(ranks)
  index <- grid_cell(u[, 1L], m) + (grid_cell(u[, 2L], m) - 1) * m
  counts <- matrix(as.double(tabulate(index, nbins = m * m)), m, m)
  rm(index, u)

  weights <- coarse_kernel(bw * m / n, m - 1L)
  reach <- max(which(weights > 0)) - 1L    # cells beyond it have weight 0
  # the first pass from the occupied cells when that costs less
  occupied <- which(counts > 0)
  smoothed <- if (scatter_pays(length(occupied), m, reach)) {
    scatter_rows(counts, occupied, weights, reach)
  } else {
    smooth_rows(counts, weights, reach)
  }
  rm(occupied, counts)
  # M(a), the kernel mass each cell can receive: the column sums of the
  # kernel matrix, over the cells of its band (the others add exact zeros)
  mass <- if (edge == "renormalise") {
    unlist(lapply(grid_blocks(m, reach), function(b) colSums(band_matrix(weights, b$band, b$cells))))
  }
  per_cell <- as.double(m) * m / n    # a count's density on the m x m cells
  grid <- matrix(0, m, m)
  for (b in grid_blocks(m, reach)) {
    joint <- smoothed[, b$band, drop = FALSE] %*% band_matrix(weights, b$band, b$cells)
    grid[, b$cells] <- finish_cells(joint * per_cell, mass, mass[b$cells], mix)
  }
  grid
}

# The blocks of coarse_block cells of a side of m, each with its band: the
# cells within `reach` of the block.
grid_blocks <- function(m, reach) {
  lapply(seq(1L, m, by = coarse_block), function(first) {
    last <- min(first + coarse_block - 1L, m)
    list(cells = first:last, band = max(1L, first - reach):min(m, last + reach))
  })
}

# The kernel matrix of the coarse lattice, rows `rows` and columns `cols`:
# entry (a, b) is the weight of the difference |a - b|.
band_matrix <- function(weights, rows, cols) {
  matrix(weights[abs(outer(rows, cols, "-")) + 1L], length(rows), length(cols))
}

# The kernel matrix times `x`, block of rows by block of rows.
smooth_rows <- function(x, weights, reach) {
  out <- matrix(0, nrow(x), ncol(x))
  for (b in grid_blocks(nrow(x), reach))
    out[b$cells, ] <- band_matrix(weights, b$cells, b$band) %*% x[b$band, , drop = FALSE]
  out
}

# The scatter of `cells` occupied cells costs less than the products by
# blocks of rows.
scatter_pays <- function(cells, m, reach) {
  scatter_cost * cells * (2 * reach + 1) < as.double(m) * m * (coarse_block + 2 * reach)
}

# The kernel matrix times `counts`, from its nonzero cells `occupied`: cell
# (a, b) adds weight(|r - a|) times its count to (r, b) for r within `reach`
# of a, the offsets r - a in ascending order, so that every cell's sum takes
# its terms in one fixed order (and leaves out only exact zeros).
scatter_rows <- function(counts, occupied, weights, reach) {
  m <- nrow(counts)
  row <- (occupied - 1L) %% m + 1L
  count <- counts[occupied]
  out <- matrix(0, m, ncol(counts))
  # the cells in the order of the grid's memory, those whose row plus the
  # offset leaves the grid left out
  for (offset in -reach:reach) {
    keep <- if (offset < 0L) row > -offset else row <= m - offset
    cells <- occupied[keep] + offset
    out[cells] <- out[cells] + weights[abs(offset) + 1L] * count[keep]
  }
  out
}
