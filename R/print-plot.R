# The print and plot methods of the two classes: kelno_bw, a bandwidth
# search (select_bw()), and kelno_density, a grid (rank_density()).

#' @rdname plot.kelno_bw
#' @export
print.kelno_bw <- function(x, digits = 4, ...) {
  cat("Bandwidth by likelihood cross-validation (kelno)\n")
  cat(sprintf("  data:      %d observations of %d variable%s, ties \"%s\"\n",
              x$n, x$d, if (x$d == 1L) "" else "s", x$ties))
  cat(sprintf("  method:    \"%s\", n_offset = %s, edge \"%s\", mix = %s\n", x$method,
              format(x$n_offset), x$edge, format(x$mix, digits = digits)))
  cat(sprintf("  bandwidth: %s rank units\n", format(x$bw, digits = digits)))
  cat(sprintf("  criterion: %s (total leave-one-out log-likelihood, %s scale)\n",
              format(x$criterion, digits = max(digits, 7L)), x$scale))
  given <- x$curve$bw[!x$curve$refined]
  if (length(given) == 1L) {
    cat("  searched:  1 candidate")
  } else {
    cat(sprintf("  searched:  %d %s from %s to %s", length(given),
                if (x$default_grid) "grid points" else "candidates",
                format(min(given), digits = digits), format(max(given), digits = digits)))
  }
  if (any(x$curve$refined))
    cat(sprintf(", refined %s in %d evaluations",
                if (identical(x$search, "subsample")) "by parabolic steps" else "with optimize()",
                sum(x$curve$refined)))
  cat("\n")
  if (identical(x$search, "subsample"))
    cat(sprintf("  start:     %s from subsamples of %s rows (growth n^%.2f), all values exact\n",
                format(x$start$start, digits = digits), paste(x$start$sizes, collapse = " and "),
                x$start$exponent))
  if (isTRUE(x$independence)) {
    cat("  The criterion rises up to the largest bandwidth, n: the data look independent,\n",
        "  and the flattest kernel, close to the independence copula, is the estimate.\n", sep = "")
  } else if (x$at_edge) {
    cat("  The chosen bandwidth is at the edge of the search: the maximum may lie beyond it.\n")
  }
  invisible(x)
}

#' Print and plot a bandwidth search
#'
#' `print()` shows the chosen bandwidth, its criterion, the settings and how
#' it was found. `plot()` draws the total leave-one-out log-likelihood
#' against the bandwidth on a log axis: grid points or candidates as open
#' circles, the points added by the refinement as dots, the chosen bandwidth
#' marked by a dashed line. Bandwidths with a criterion of `-Inf` (some
#' observation out of everyone's reach) are marked by triangles on the lower
#' edge of the plot. A legend names the marks.
#'
#' @param x An object of class `kelno_bw` from [select_bw()].
#' @param main,xlab,ylab Titles, as in [plot.default()].
#' @param legend Where to put the legend, a keyword of [graphics::legend()],
#'   or `NULL` for none. By default it goes into the upper corner away from
#'   the chosen bandwidth, where the curve lies lower.
#' @param ... Further graphical parameters for [plot.default()].
#' @param digits Significant digits of the printed bandwidth and criterion.
#' @return `x`, invisibly.
#' @examples
#' plot(select_bw(faithful))
#' plot(select_bw(quakes[, 1:2], mix = 0, edge = "none"))
#' @export
plot.kelno_bw <- function(x, main = sprintf("bw = %s", format(x$bw, digits = 4)),
                          xlab = "bandwidth (rank units, log scale)",
                          ylab = sprintf("total leave-one-out log-likelihood (%s scale)", x$scale),
                          legend = NA, ...) {
  finite <- is.finite(x$curve$criterion)
  curve <- x$curve[finite, , drop = FALSE]
  lost <- x$curve$bw[!finite]
  graphics::plot(curve$bw, curve$criterion, log = "x", type = "o",
                 xlim = range(x$curve$bw), pch = ifelse(curve$refined, 20, 1),
                 main = main, xlab = xlab, ylab = ylab, ...)
  if (length(lost)) {
    bottom <- graphics::par("usr")[3L]
    graphics::points(lost, rep(bottom, length(lost)), pch = 25, col = "grey30", bg = "grey70",
                     xpd = TRUE)
  }
  graphics::abline(v = x$bw, lty = 2, col = "firebrick")
  graphics::points(x$bw, x$criterion, pch = 19, col = "firebrick")
  if (identical(legend, NA)) {
    middle <- sqrt(prod(range(x$curve$bw)))
    legend <- if (x$bw > middle) "topleft" else "topright"
  }
  if (!is.null(legend)) {
    marks <- data.frame(label = c(if (x$default_grid) "grid point" else "candidate", "refinement",
                                  "chosen bandwidth", "criterion -Inf"),
                        pch = c(1, 20, 19, 25), col = c("black", "black", "firebrick", "grey30"),
                        shown = c(TRUE, any(curve$refined), TRUE, length(lost) > 0L))
    marks <- marks[marks$shown, ]
    graphics::legend(legend, legend = marks$label, pch = marks$pch, col = marks$col, pt.bg = "grey70",
                     bty = "n", cex = 0.85)
  }
  invisible(x)
}

#' @rdname plot.kelno_density
#' @export
as.matrix.kelno_density <- function(x, ...) x$density

#' @rdname plot.kelno_density
#' @export
print.kelno_density <- function(x, digits = 4, ...) {
  values <- range(x$density)
  side <- nrow(x$density)
  method <- if (is.null(x$method)) "rank" else x$method
  cat(sprintf("Copula density (kelno, method \"%s\"): %d x %d grid%s\n", method, side, side,
              if (side == x$n) "" else sprintf(" of %d observations", x$n)))
  cat(sprintf("  rows:    %s\n  columns: %s\n", x$names[1L], x$names[2L]))
  if (method == "rank") {
    cat(sprintf("  bw = %s%s, edge \"%s\", mix = %s, ties \"%s\"\n",
                format(x$bw, digits = digits), if (is.null(x$selection)) "" else " (select_bw)",
                x$edge, format(x$mix, digits = digits), x$ties))
    if (x$product_weight > 0)
      cat(sprintf("  product of the marginals: weight %s, bw_marginal = %s\n",
                  format(x$product_weight, digits = digits), format(x$bw_marginal, digits = digits)))
  } else {
    cat(sprintf("  mix = %s, ties \"%s\"; margins scaled to uniform\n", format(x$mix, digits = digits), x$ties))
    print_families(x$families, digits)
    cat(sprintf("  criterion: %s (total leave-one-out log-likelihood, copula scale)\n",
                format(x$criterion, digits = max(digits, 7L))))
  }
  cat(sprintf("  values from %s to %s, mean %s\n", format(values[1L], digits = digits),
              format(values[2L], digits = digits), format(mean(x$density), digits = digits)))
  invisible(x)
}

# The families of a fit, their bandwidths and criteria, and their weights
# in the stack.
print_families <- function(families, digits) {
  units <- ifelse(families$family == "rank", "rank units", "probit scale")
  table <- data.frame(family = families$family,
                      bw = sprintf("%s (%s)", format(families$bw, digits = digits), units),
                      criterion = format(families$criterion, digits = max(digits, 7L)),
                      weight = format(round(families$weight, 3L), nsmall = 3L))
  cat("  families (leave-one-out criterion; the weight of each in the estimate):\n")
  lines <- utils::capture.output(print(table, row.names = FALSE, right = FALSE))
  cat(paste0("    ", lines, collapse = "\n"), "\n", sep = "")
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
#' @param type `"image"` (the default), `"contour"` or `"normal"`.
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
plot.kelno_density <- function(x, type = density_plots,
                               col = grDevices::hcl.colors(64, "Blue-Red 3"),
                               main = sprintf("rank density, bw = %s", format(x$bw, digits = 4)),
                               xlab = paste("rank of", x$names[1L]),
                               ylab = paste("rank of", x$names[2L]), ...) {
  type <- check_choice(type, density_plots, "type")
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

# Contours of the copula density on the unit square: the cell values at
# the cell centres, carried out to the border so that the lines reach it.
plot_copula_contour <- function(x, nlevels = 10, main = "copula density",
                                xlab = paste("u:", x$names[1L]), ylab = paste("v:", x$names[2L]),
                                ...) {
  g <- density_grid(x)
  m <- nrow(g)
  at <- c(0, (seq_len(m) - 0.5) / m, 1)
  edge <- c(1L, seq_len(m), m)
  if (min(g) == max(g)) {
    # a constant density has no contour lines; contour() would warn
    graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), main = main, xlab = xlab, ylab = ylab, ...)
    graphics::mtext(sprintf("constant density %s", format(g[1L], digits = 4)), side = 3, line = 0.25)
  } else {
    graphics::contour(at, at, g[edge, edge, drop = FALSE], nlevels = nlevels, main = main,
                      xlab = xlab, ylab = ylab, ...)
  }
  invisible(x)
}

# Contours of the density with standard normal margins,
# c(pnorm(z1), pnorm(z2)) dnorm(z1) dnorm(z2): the view in which copula
# densities are usually compared (independence gives circles, a Gaussian
# copula ellipses). The copula density is interpolated bilinearly so that a
# coarse grid does not show its cells.
plot_copula_normal <- function(x, limit = 3, resolution = 121, nlevels = 10,
                               main = "density with standard normal margins",
                               xlab = paste("z:", x$names[1L]), ylab = paste("z:", x$names[2L]),
                               asp = 1, ...) {
  g <- density_grid(x)
  z <- seq(-limit, limit, length.out = resolution)
  u <- stats::pnorm(z)
  points <- expand.grid(u = u, v = u)
  copula <- bilinear_density(g / mean(g), points$u, points$v)
  f <- matrix(copula, resolution, resolution) * outer(stats::dnorm(z), stats::dnorm(z))
  graphics::contour(z, z, f, nlevels = nlevels, main = main, xlab = xlab, ylab = ylab, asp = asp, ...)
  invisible(x)
}
