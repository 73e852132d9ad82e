#' Smoothed bivariate rank density
#'
#' Ranks two variables and smooths their joint distribution on the `n` by `n`
#' rank grid with a discrete Gaussian kernel: a copula density on the rank
#' grid, corrected for the kernel mass lost at the edges and mixed with
#' independence.
#'
#' Every observation spreads a two-dimensional kernel window of mass 1
#' centred on its pair of ranks (bandwidth `bw` in both directions); \eqn{J(r, c)}
#' is the sum of these windows at cell `(r, c)` and \eqn{n J(r, c)} the raw
#' copula density (a density with respect to the uniform distribution on the
#' `n^2` cells, so that a value above 1 marks a pair of ranks more frequent
#' than under independence). The kernel is cut at the ends of the rank range,
#' so rank `r` can receive only \eqn{M(r) = \sum_{t=1}^n K(t - r)}{M(r) = sum over t = 1..n of K(t - r)}
#' of a unit of mass (see [loo_loglik()]). Cell `(r, c)` holds
#' \deqn{(1 - mix) \, \frac{n J(r, c)}{M(r) M(c)} + mix}{(1 - mix) * n * J(r, c) / (M(r) * M(c)) + mix}
#' with `edge = "renormalise"` (the default), and the same without the
#' division with `edge = "none"`, whose grid loses mass near the edges (its
#' mean falls short of 1). The renormalised grid has mean close to 1, also
#' for large bandwidths.
#'
#' The rows of the data are put in lexicographic order of their values
#' before they are ranked, so the grid does not depend on their order. The
#' grid needs integer ranks: a mid-rank (from `ties = "average"`, the default)
#' falls in the cell of its floor, as in [loo_loglik()].
#'
#' Without `bw`, the bandwidth is [select_bw()] on the same two variables
#' with the same `edge`, `mix` and `ties`.
#'
#' The native routine can also mix the joint term with the product of the
#' smoothed marginals: with `product_weight` \eqn{\omega > 0}{w > 0} the raw
#' cell is \eqn{(1 - \omega) n J(r, c) + \omega M_1(r) M_1(c)}{(1 - w) n J(r, c) + w M1(r) M1(c)},
#' where \eqn{M_1}{M1} is the marginal that bandwidth `bw_marginal` gives a
#' sample holding each rank once; the edge division and `mix` then apply to
#' that cell. It is 0 by default.
#'
#' The exact grid (`grid = n`) takes `8 * n^2` bytes, and about twice that
#' while it is made (`.C` hands back a copy): 200 MB for `n = 5000`, 400 MB
#' while it is made. The edge division and the mixture work in place on
#' blocks of columns, so they add little memory (and about 1 s at
#' `n = 8000`). It is the default up to `n = 2000`.
#'
#' @section Large samples:
#' With `grid = m` below `n` (the default is 512 from `n = 2001` on), the
#' ranks are binned into `m` by `m` counts, cell `a` holding the ranks
#' `r` with `ceiling(r * m / n) = a` (a mid-rank at its floor), and the
#' counts are smoothed separably with the discrete Gaussian kernel of the
#' coarse lattice at bandwidth `bw * m / n`; the edges are renormalised and
#' `mix` applied as on the exact grid. Time and memory grow with `m^2 + n`,
#' not `n^2`, so a million observations take well under a second once the
#' bandwidth is known. This path goes through matrix products and agrees
#' with the exact grid to rounding (at `m = n`), not bit for bit. Cell
#' `(a, b)` stands for the square `((a - 1) / m, a / m] x ((b - 1) / m, b / m]`
#' of the copula scale.
#'
#' @param x A numeric vector (with `y`), or a matrix or data frame of two
#'   numeric columns (without `y`).
#' @param y `NULL`, or a numeric vector of the same length as `x`.
#' @param bw The bandwidth of the joint term, in rank units: `NULL` to choose
#'   it with [select_bw()], a `kelno_bw` object from [select_bw()] (its
#'   bandwidth is used), or a single finite number greater than 0, at most
#'   `10 * n`.
#' @param edge `"renormalise"` to divide every cell by \eqn{M(r) M(c)},
#'   `"none"` for the raw grid.
#' @param mix The weight of the independence copula, in \[0, 1\): `NULL` for
#'   the default `1 / n`, as in [select_bw()].
#' @param ties How [rank()] breaks ties: `"average"` (the default),
#'   `"first"`, `"last"`, `"random"`, `"max"` or `"min"`.
#' @param grid The side of the grid: `NULL` for `n` up to 2,000 observations
#'   and 512 beyond, `n` for the exact rank grid (at most 46,340), or a
#'   smaller whole number for a coarse grid (see the section below).
#' @param bw_marginal The bandwidth of the marginal in the product term;
#'   `NULL` for `bw`.
#' @param product_weight The weight of the product of the smoothed marginals
#'   in the native routine, in \[0, 1\]; 0 by default. Exact grid only.
#' @return An object of class `kelno_density`, a list with
#'   \item{density}{the `grid` by `grid` matrix: row `r` for rank `r` of the
#'     first variable, column `c` for rank `c` of the second (on a coarse
#'     grid, for the `r`-th and `c`-th bins of ranks);}
#'   \item{bw, edge, mix, ties, bw_marginal, product_weight, n, grid}{the
#'     settings (`bw` the number used, in rank units of the `n`
#'     observations);}
#'   \item{selection}{the `kelno_bw` object the bandwidth came from, or `NULL`
#'     when `bw` was a number;}
#'   \item{names}{the names of the two variables.}
#'   [as.matrix()] gives the matrix.
#' @seealso [plot.kelno_density()]; [select_bw()] for the bandwidth.
#' @examples
#' dens <- rank_density(faithful)
#' dens
#' mean(as.matrix(dens))
#' plot(dens)
#' # the raw grid of earlier versions
#' raw <- rank_density(faithful, bw = 8, edge = "none", mix = 0)
#' # a coarse 64 x 64 grid
#' coarse <- rank_density(faithful, bw = 8, grid = 64)
#' dim(as.matrix(coarse))
#' @export
rank_density <- function(x, y = NULL, bw = NULL, edge = c("renormalise", "none"), mix = NULL,
                         ties = "average", grid = NULL, bw_marginal = NULL, product_weight = 0) {
  names <- c(deparse1(substitute(x)), deparse1(substitute(y)))
  x <- check_data(x, "x")
  if (is.null(y)) {
    if (ncol(x) != 2L)
      stop_arg("x", "must have exactly two columns when 'y' is not given, not ", ncol(x))
    names <- if (is.null(colnames(x))) paste0(names[1L], c("[, 1]", "[, 2]")) else colnames(x)
  } else {
    if (ncol(x) != 1L) stop_arg("x", "must be a single variable when 'y' is given, not ", ncol(x), " columns")
    y <- check_data(y, "y")
    if (ncol(y) != 1L) stop_arg("y", "must be a single variable, not ", ncol(y), " columns")
    if (nrow(y) != nrow(x))
      stop_arg("y", "must have the length of 'x' (", nrow(x), "), not ", nrow(y))
    x <- cbind(x, y)
  }
  n <- nrow(x)
  grid <- if (is.null(grid)) default_grid_side(n) else check_grid_side(grid, "grid")
  exact <- grid == n
  if (!exact && product_weight != 0)
    stop_arg("product_weight", "applies to the n x n rank grid only (grid = ", n, "), not to grid = ", grid)
  edge <- check_listed(edge, edge_methods, "edge", missing(edge))
  mix <- check_mix(mix, n)
  ties <- check_choice(ties, rank_ties, "ties")
  product_weight <- check_unit_interval(product_weight, "product_weight")
  selection <- NULL
  if (is.null(bw)) {
    selection <- select_bw(x, edge = edge, mix = mix, ties = ties)
    bw <- selection$bw
  } else if (inherits(bw, "kelno_bw")) {
    if (bw$n != n)
      stop_arg("bw", "comes from a search on ", bw$n, " observations, not on these ", n)
    selection <- bw
    bw <- selection$bw
  }
  bw <- check_bandwidth(bw, "bw", n)
  bw_marginal <- if (is.null(bw_marginal)) bw else check_bandwidth(bw_marginal, "bw_marginal", n)

  ranks <- rank_columns(x[value_order(x), , drop = FALSE], ties)
  if (!exact) {
    cells <- coarse_density(ranks, bw, grid, edge, mix)
    return(density_object(cells, bw, edge, mix, ties, bw_marginal, product_weight, n, selection, names))
  }
  ranks <- as.integer(floor(ranks))
  cells <- .C("getDistribution", n, ranks, c(bw_marginal, bw), product_weight,
              out = double(as.double(n) * n), PACKAGE = "kelno")$out
  dim(cells) <- c(n, n)

  # The division by M(row) M(col) and the mixture, in place, a block of
  # columns at a time. R collects the garbage of a large heap late: what .C
  # left behind and the blocks' temporaries (about 1 MB each) are collected
  # by hand, so that the memory stays below the two grids .C held and the
  # temporaries' memory is reused rather than taken afresh from the system.
  if (edge == "renormalise" || mix > 0) {
    mass <- if (edge == "renormalise") kernel_mass(bw, n)
    block <- max(1L, 2^17 %/% n)
    collect <- n >= 1000L
    if (collect) gc(verbose = FALSE)
    for (start in seq(1L, n, by = block)) {
      cols <- start:min(start + block - 1L, n)
      cells[, cols] <- finish_cells(cells[, cols, drop = FALSE], mass, mass[cols], mix)
      if (collect) gc(verbose = FALSE, full = FALSE)
    }
  }
  density_object(cells, bw, edge, mix, ties, bw_marginal, product_weight, n, selection, names)
}

# Cells divided by the kernel masses of their rows and columns (unless
# `row_mass` is NULL), then mixed with the independence copula.
finish_cells <- function(cells, row_mass, col_mass, mix) {
  if (!is.null(row_mass)) cells <- cells / (row_mass * rep(col_mass, each = length(row_mass)))
  if (mix > 0) cells <- (1 - mix) * cells + mix
  cells
}

density_object <- function(cells, bw, edge, mix, ties, bw_marginal, product_weight, n, selection, names) {
  structure(list(density = cells, bw = bw, edge = edge, mix = mix, ties = ties,
                 bw_marginal = bw_marginal, product_weight = product_weight, n = n,
                 grid = nrow(cells), selection = selection, names = names),
            class = "kelno_density")
}

#' @rdname plot.kelno_density
#' @export
as.matrix.kelno_density <- function(x, ...) x$density

#' @rdname plot.kelno_density
#' @export
print.kelno_density <- function(x, digits = 4, ...) {
  values <- range(x$density)
  side <- nrow(x$density)
  cat(sprintf("Smoothed rank density (kelno): %d x %d grid%s\n", side, side,
              if (side == x$n) "" else sprintf(" of %d observations", x$n)))
  cat(sprintf("  rows:    ranks of %s\n  columns: ranks of %s\n", x$names[1L], x$names[2L]))
  cat(sprintf("  bw = %s%s, edge \"%s\", mix = %s, ties \"%s\"\n",
              format(x$bw, digits = digits), if (is.null(x$selection)) "" else " (select_bw)",
              x$edge, format(x$mix, digits = digits), x$ties))
  if (x$product_weight > 0)
    cat(sprintf("  product of the marginals: weight %s, bw_marginal = %s\n",
                format(x$product_weight, digits = digits), format(x$bw_marginal, digits = digits)))
  cat(sprintf("  values from %s to %s, mean %s\n", format(values[1L], digits = digits),
              format(values[2L], digits = digits), format(mean(x$density), digits = digits)))
  invisible(x)
}

#' Print, plot and extract a rank density
#'
#' `plot()` with `type = "image"` draws the grid as an image on the rank axes
#' (first variable across, second up) with a colour key on the right, in base
#' graphics. The colour scale is centred at 1, the density of independence:
#' a diverging palette, blue below 1 and red above, white at 1, on a log
#' scale so that half and twice the independent frequency are equally far
#' from white. It reaches from 1 / max to the largest value `max`; smaller
#' values share the darkest blue. `type = "contour"` draws contour lines of the density on the copula
#' scale \eqn{(0, 1)^2}; `type = "normal"` draws contours of the density
#' that the copula gives with standard normal margins, the view in which
#' copula families are usually compared (independence shows circles).
#' `print()` gives the settings and the range of the values; `as.matrix()`
#' returns the `n` by `n` matrix.
#'
#' @param x An object of class `kelno_density` from [rank_density()].
#' @param type `"image"`, `"contour"` or `"normal"`.
#' @param col Colours for the image and the key, from low to high; an even
#'   number puts 1 on a boundary between two of them.
#' @param main,xlab,ylab Titles, as in [plot.default()].
#' @param ... Further arguments to [image()] for `plot()` (or to the toolbox
#'   function for the other types); unused otherwise.
#' @param digits Significant digits of the printed figures.
#' @return `plot()` and `print()` return `x` invisibly.
#' @examples
#' dens <- rank_density(faithful, bw = 8)
#' plot(dens)
#' plot(dens, type = "contour")
#' plot(dens, type = "normal")
#' dim(as.matrix(dens))
#' @export
plot.kelno_density <- function(x, type = c("image", "contour", "normal"),
                               col = grDevices::hcl.colors(64, "Blue-Red 3"),
                               main = sprintf("rank density, bw = %s", format(x$bw, digits = 4)),
                               xlab = paste("rank of", x$names[1L]),
                               ylab = paste("rank of", x$names[2L]), ...) {
  type <- check_listed(type, c("image", "contour", "normal"), "type", missing(type))
  if (type == "contour") return(plot_copula_contour(x, ...))
  if (type == "normal") return(plot_copula_normal(x, ...))
  breaks <- density_breaks(x$density, length(col))
  raster <- grDevices::dev.capabilities("rasterImage")$rasterImage %in% c("yes", "non-missing")

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:2, 1L), widths = c(6, 1.2))
  graphics::par(mar = c(5, 4, 4, 1) + 0.1)
  side <- nrow(x$density)
  ranks <- if (side == x$n) seq_len(side) else (seq_len(side) - 0.5) * x$n / side
  graphics::image(ranks, ranks, log(pmax(x$density, breaks$floor)), col = col, breaks = breaks$log,
                  useRaster = raster, main = main, xlab = xlab, ylab = ylab, ...)
  graphics::par(mar = c(5, 0.5, 4, 4) + 0.1)
  mids <- breaks$log[-1L] - diff(breaks$log) / 2
  graphics::image(1, mids, matrix(mids, 1L), col = col, breaks = breaks$log, useRaster = raster,
                  axes = FALSE, xlab = "", ylab = "")
  labels <- key_labels(breaks$log)
  graphics::axis(4, at = log(labels), labels = vapply(labels, format, "", digits = 3), las = 1)
  graphics::abline(h = 0, col = "grey20", lty = 3)
  graphics::mtext("density", side = 3, line = 0.5, cex = 0.8)
  graphics::box()
  invisible(x)
}

# Breaks on the log scale, symmetric about log 1 = 0 so that 1 is the
# centre of the palette, reaching to the largest value (or, when no value
# exceeds 1, to the smallest positive one); values below the range take the
# lowest colour.
density_breaks <- function(values, colours) {
  top <- max(values)
  positive <- values[values > 0]
  half_range <- if (top > 1) log(top) else if (length(positive)) -log(min(positive)) else 0
  half_range <- max(half_range, log(1.1))
  list(log = seq(-half_range, half_range, length.out = colours + 1L), floor = exp(-half_range))
}

# A few round values for the key: 1 and powers of 2 within the range.
key_labels <- function(log_breaks) {
  top <- floor(max(log_breaks) / log(2))
  labels <- if (top >= 1) 2^(-top:top) else c(1 / 1.05, 1, 1.05)
  if (length(labels) > 9L) labels <- labels[seq(1L, length(labels), by = 2L)]
  if (!any(labels == 1)) labels <- sort(c(labels, 1))
  labels[log(labels) >= min(log_breaks) & log(labels) <= max(log_breaks)]
}
