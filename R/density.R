density_ties <- c("first", "last", "random", "max", "min")

#' Smoothed bivariate rank density
#'
#' Ranks two variables and smooths their joint distribution on the `n` by `n`
#' rank grid with a discrete Gaussian kernel, optionally mixed with the
#' product of the smoothed marginals.
#'
#' Every observation spreads a two-dimensional kernel window of mass 1
#' centred on its pair of ranks (bandwidth `bw` in both directions); \eqn{J(r, c)}
#' is the sum of these windows at cell `(r, c)`. \eqn{M(r)} is the marginal
#' that the same smoothing (bandwidth `bw_marginal`) gives a sample holding
#' each rank once. Cell `(r, c)` of the grid holds
#' \deqn{(1 - mix) \, n \, J(r, c) + mix \, M(r) M(c).}{(1 - mix) * n * J(r, c) + mix * M(r) * M(c).}
#'
#' The grid is a copula density on the rank grid: a density with respect to
#' the uniform distribution on the `n^2` cells, so that a value above 1 marks
#' a pair of ranks more frequent than under independence. Its mean is 1, up
#' to the kernel mass that falls outside the grid near the edges, which is
#' small when the bandwidths are small against `n`.
#'
#' The grid takes `8 * n^2` bytes, and twice that during the computation
#' (`.C` hands back a copy): 200 MB for `n = 5000`, 400 MB while it is made. `n` may not exceed 46,340.
#'
#' @param x A numeric vector (with `y`), or a matrix or data frame of two
#'   numeric columns (without `y`).
#' @param y `NULL`, or a numeric vector of the same length as `x`.
#' @param bw The bandwidth of the joint term, in rank units: a single finite
#'   number greater than 0.
#' @param bw_marginal The bandwidth of the marginal in the product term.
#' @param mix The weight of the product term, in \[0, 1\]; the joint term has
#'   weight `1 - mix`.
#' @param ties How [rank()] breaks ties; the grid needs integer ranks, so one
#'   of `"first"`, `"last"`, `"random"`, `"max"` or `"min"`.
#' @return An object of class `kelno_density`, a list with
#'   \item{density}{the `n` by `n` matrix: row `r` for rank `r` of the first
#'     variable, column `c` for rank `c` of the second;}
#'   \item{bw, bw_marginal, mix, ties, n}{the settings;}
#'   \item{names}{the names of the two variables.}
#'   [as.matrix()] gives the matrix.
#' @seealso [plot.kelno_density()]; [select_bw()] for a bandwidth.
#' @examples
#' dens <- rank_density(faithful, bw = 8)
#' dens
#' mean(as.matrix(dens))
#' plot(dens)
#' @export
rank_density <- function(x, y = NULL, bw = 2, bw_marginal = bw, mix = 0, ties = "first") {
  names <- c(deparse1(substitute(x)), deparse1(substitute(y)))
  x <- check_data(x, "x")
  if (is.null(y)) {
    if (ncol(x) != 2L)
      stop_arg("x", "must have exactly two columns when 'y' is not given, not ", ncol(x))
    names <- if (is.null(colnames(x))) paste0(names[1L], c("[, 1]", "[, 2]")) else colnames(x)
  } else {
    if (ncol(x) != 1L) stop_arg("x", "must be a single variable when 'y' is given")
    y <- check_data(y, "y")
    if (ncol(y) != 1L) stop_arg("y", "must be a single variable")
    if (nrow(y) != nrow(x))
      stop_arg("y", "must have the length of 'x' (", nrow(x), "), not ", nrow(y))
    x <- cbind(x, y)
  }
  n <- nrow(x)
  if (n > max_grid_side)
    stop_arg("x", "has ", n, " observations; the rank grid allows at most ", max_grid_side)
  bw <- check_bandwidth(bw, "bw")
  bw_marginal <- check_bandwidth(bw_marginal, "bw_marginal")
  mix <- check_unit_interval(mix, "mix")
  ties <- check_choice(ties, density_ties, "ties")
  ranks <- rank_columns(x, ties)
  storage.mode(ranks) <- "integer"

  grid <- .C("getDistribution", n, ranks, c(bw_marginal, bw), mix,
             out = double(as.double(n) * n), PACKAGE = "kelno")$out
  dim(grid) <- c(n, n)
  structure(list(density = grid, bw = bw, bw_marginal = bw_marginal, mix = mix, ties = ties,
                 n = n, names = names),
            class = "kelno_density")
}

#' @rdname plot.kelno_density
#' @export
as.matrix.kelno_density <- function(x, ...) x$density

#' @rdname plot.kelno_density
#' @export
print.kelno_density <- function(x, digits = 4, ...) {
  values <- range(x$density)
  cat(sprintf("Smoothed rank density (kelno): %d x %d grid\n", x$n, x$n))
  cat(sprintf("  rows:    ranks of %s\n  columns: ranks of %s\n", x$names[1L], x$names[2L]))
  cat(sprintf("  bw = %s, bw_marginal = %s, mix = %s, ties \"%s\"\n",
              format(x$bw, digits = digits), format(x$bw_marginal, digits = digits),
              format(x$mix, digits = digits), x$ties))
  cat(sprintf("  values from %s to %s, mean %s\n", format(values[1L], digits = digits),
              format(values[2L], digits = digits), format(mean(x$density), digits = digits)))
  invisible(x)
}

#' Print, plot and extract a rank density
#'
#' `plot()` draws the grid as an image on the rank axes (first variable
#' across, second up) with a colour key on the right, in base graphics.
#' `print()` gives the settings and the range of the values; `as.matrix()`
#' returns the `n` by `n` matrix.
#'
#' @param x An object of class `kelno_density` from [rank_density()].
#' @param col Colours for the image and the key.
#' @param main,xlab,ylab Titles, as in [plot.default()].
#' @param ... Further arguments to [image()] for `plot()`; unused otherwise.
#' @param digits Significant digits of the printed figures.
#' @return `plot()` and `print()` return `x` invisibly.
#' @examples
#' dens <- rank_density(faithful, bw = 8)
#' plot(dens)
#' dim(as.matrix(dens))
#' @export
plot.kelno_density <- function(x, col = grDevices::hcl.colors(64, "YlOrRd", rev = TRUE),
                               main = sprintf("rank density, bw = %s", format(x$bw, digits = 4)),
                               xlab = paste("rank of", x$names[1L]),
                               ylab = paste("rank of", x$names[2L]), ...) {
  limits <- range(x$density)
  if (limits[1L] == limits[2L]) limits <- limits + c(-0.5, 0.5)
  breaks <- seq(limits[1L], limits[2L], length.out = length(col) + 1L)
  raster <- grDevices::dev.capabilities("rasterImage")$rasterImage %in% c("yes", "non-missing")

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:2, 1L), widths = c(6, 1))
  graphics::par(mar = c(5, 4, 4, 1) + 0.1)
  ranks <- seq_len(x$n)
  graphics::image(ranks, ranks, x$density, col = col, breaks = breaks, useRaster = raster,
                  main = main, xlab = xlab, ylab = ylab, ...)
  graphics::par(mar = c(5, 0.5, 4, 3.5) + 0.1)
  graphics::image(1, breaks[-1L] - diff(breaks) / 2, matrix(breaks[-1L] - diff(breaks) / 2, 1L),
                  col = col, breaks = breaks, useRaster = raster, axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1)
  graphics::box()
  invisible(x)
}
