# Margin scaling: the factors a, b that make a * g * b' a copula density,
# every row and column of mean 1 (iterative proportional fitting, as
# kdecopula does, run to convergence in src/copula/margins.cpp), so that its
# copula has C(u, 1) = u and C(1, v) = v at the cell borders. Cells below
# 1e-6 count as 1e-6, so that every row and column keeps some mass (the
# routine says why).

# The grid scaled to uniform margins, with its row and column factors. The
# cells are scaled a block of columns at a time into one copy of the grid,
# and the copy the routine was handed and the blocks' temporaries are
# collected by hand, so that an exact rank grid of n x n cells holds at most
# two grids at once, as its making did (R/rank-grid.R).
uniform_margins <- function(g, tol = 1e-10, max_steps = 10000L) {
  m <- nrow(g)
  fitted <- native_margin_factors(g, tol, max_steps)
  collect <- m >= 1000L
  if (collect) gc(verbose = FALSE)
  block <- max(1L, 2^17 %/% m)
  for (start in seq(1L, m, by = block)) {
    cols <- start:min(start + block - 1L, m)
    g[, cols] <- pmax(g[, cols, drop = FALSE], 1e-6) * fitted$rows * rep(fitted$cols[cols], each = m)
    if (collect) gc(verbose = FALSE, full = FALSE)
  }
  list(grid = g, row_factor = fitted$rows, col_factor = fitted$cols, steps = fitted$steps)
}

# The margin scaling's tolerance while a family of the stack searches its
# bandwidth: every criterion within about 1e-6 of that at the delivered
# tolerance, in half the sweeps (bench/README.md, "The default fit against
# n").
margin_search_tol <- 1e-6
