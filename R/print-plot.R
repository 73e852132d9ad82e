# The print and plot methods of kelno_density, a fitted copula density
# (rank_density()).

#' @rdname plot.kelno_density
#' @export
as.matrix.kelno_density <- function(x, ...) {
  check_dots("as.matrix() of a kelno_density", ...)
  x$density
}

#' @rdname plot.kelno_density
#' @export
print.kelno_density <- function(x, digits = 4, ...) {
  check_dots("print() of a kelno_density", ...)
  check_density(x, sample = TRUE, arg = "x")
  values <- range(x$density)
  side <- nrow(x$density)
  cat(sprintf("Copula density (kelno, method \"%s\"): %d x %d grid%s\n", x$method, side, side,
              if (side == x$n) "" else sprintf(" of %d observations", x$n)))
  cat(sprintf("  rows:    %s\n  columns: %s\n", x$names[1L], x$names[2L]))
  method_row(x$method)$describe(x, digits)
  cat(sprintf("  values from %s to %s, mean %s\n", format(values[1L], digits = digits),
              format(values[2L], digits = digits), format(mean(x$density), digits = digits)))
  invisible(x)
}

#' Print, plot and extract a copula density
#'
#' `plot()` with `type = "image"` draws the grid as an image on the copula
#' scale, \eqn{[0, 1]^2}{[0, 1]^2} (first variable across, second up), with
#' a colour key on the right, in base graphics. The colour scale is centred
#' at 1, the density of independence: a diverging palette, blue below 1 and
#' red above, white at 1, on a log scale so that half and twice the
#' independent frequency are equally far from white. It reaches from 1 / max
#' to the largest value `max`; smaller values share the darkest blue. The
#' key is labelled at powers of 2 (`1/4`, `1/2`, `1`, `2`, `4`, ...) or,
#' when the values stay within a factor 2 of 1, at round values about 1.
#' `type = "contour"` is [contour.kelno_density()] (on the copula scale, or
#' with `margins = "normal"` with standard normal margins; `type = "normal"`
#' is the latter), and `type = "surface"` is [persp.kelno_density()], as in
#' rvinecopulib's and kdecopula's `plot()`, whose spellings `margins =
#' "unif"` and `"norm"` are taken too. `margins = "normal"` without a `type`
#' draws the contours with normal margins. The image and its key share the
#' plot's figure region: `plot()` leaves [par()] as it found it, so that it
#' takes its place in a layout of `par(mfrow = )`.
#' `print()` gives the settings, the bandwidth also on the copula scale
#' (`bw / n`) and the range of the values; `as.matrix()` returns the grid.
#'
#' @param x An object of class `kelno_density` from [rank_density()].
#' @param type `"image"` (the default), `"contour"`, `"normal"` or
#'   `"surface"`.
#' @param margins `NULL`, `"uniform"` (or `"unif"`) for the copula scale, or
#'   `"normal"` (`"norm"`) for standard normal margins; for the contours and
#'   the surface.
#' @param col Colours for the image and the key, from low to high; an even
#'   number puts 1 on a boundary between two of them.
#' @param main,xlab,ylab Titles, as in [plot.default()]; `main` `NULL` names
#'   the method (and the bandwidth of `"rank"`).
#' @param ... Further arguments to [image()] for the image (or to
#'   [contour.kelno_density()] and [persp.kelno_density()] for the other
#'   types), refused when they are neither theirs nor graphical parameters;
#'   rvinecopulib's and kdecopula's `size` is `resolution` there. For
#'   `print()` and `as.matrix()`, nothing.
#' @param digits Significant digits of the printed figures.
#' @return `plot()` and `print()` return `x` invisibly.
#' @examples
#' dens <- rank_density(faithful)
#' plot(dens)
#' plot(dens, type = "contour")
#' plot(dens, margins = "norm")
#' plot(dens, type = "surface")
#' dim(as.matrix(dens))
#' @export
plot.kelno_density <- function(x, type = density_plots, margins = NULL,
                               col = grDevices::hcl.colors(64, "Blue-Red 3"), main = NULL,
                               xlab = paste("u:", x$names[1L]), ylab = paste("v:", x$names[2L]), ...) {
  check_density(x, arg = "x")
  type <- if (missing(type) && !is.null(margins) && check_plot_margins(margins) == "normal") "normal"
          else check_choice(type, density_plots, "type")
  if (!is.null(margins)) margins <- check_plot_margins(margins)
  titles <- c(if (!is.null(main)) list(main = main), if (!missing(xlab)) list(xlab = xlab),
              if (!missing(ylab)) list(ylab = ylab), if (!missing(col)) list(col = col))
  if (type == "normal") {
    if (identical(margins, "uniform"))
      stop_arg("margins", "\"uniform\" does not go with type = \"normal\", the contours with normal margins")
    return(do.call(contour.kelno_density, c(list(x, margins = "normal"), titles, list(...))))
  }
  if (type == "contour")
    return(do.call(contour.kelno_density, c(list(x, margins = if (is.null(margins)) "uniform" else margins),
                                            titles, list(...))))
  if (type == "surface") {
    titles$col <- NULL
    return(do.call(persp.kelno_density, c(list(x, margins = if (is.null(margins)) "uniform" else margins),
                                          titles, list(...))))
  }
  if (identical(margins, "normal"))
    stop_arg("margins", "\"normal\" applies to the contours and the surface (type = \"normal\", \"contour\" ",
             "or \"surface\"); the image is drawn on the copula scale")
  check_graphics_dots("plot() of a kelno_density", c("image", "plot"), ...)
  check_colours(col)
  if (is.null(main)) main <- density_title(x)
  breaks <- density_breaks(x$density, length(col))
  raster <- grDevices::dev.capabilities("rasterImage")$rasterImage %in% c("yes", "non-missing")
  labels <- key_labels(breaks$log)
  text <- key_text(labels)

  # The key goes into the right margin of the image's own figure region,
  # so that no layout() is set and par() is left as it was.
  old <- graphics::par(c("mar", "plt", "new"))
  on.exit(graphics::par(old))
  right <- 1 + 0.6 * max(nchar(text))       # lines the key's labels need
  key_lines <- 3 + right
  graphics::par(mar = c(5, 4, 4, key_lines + 1) + 0.1)
  side <- nrow(x$density)
  centres <- (seq_len(side) - 0.5) / side
  graphics::image(centres, centres, log(pmax(x$density, breaks$floor)), col = col, breaks = breaks$log,
                  useRaster = raster, main = main, xlab = xlab, ylab = ylab, xlim = c(0, 1), ylim = c(0, 1), ...)
  plot_region <- graphics::par("plt")
  line <- graphics::par("mai")[4L] / graphics::par("mar")[4L] / graphics::par("fin")[1L]   # one line, figure units
  graphics::par(new = TRUE, plt = c(plot_region[2L] + 1 * line, plot_region[2L] + 2 * line,
                                    plot_region[3L], plot_region[4L]))
  mids <- breaks$log[-1L] - diff(breaks$log) / 2
  graphics::image(1, mids, matrix(mids, 1L), col = col, breaks = breaks$log, useRaster = raster,
                  axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, at = log(labels), labels = text, las = 1)
  graphics::abline(h = 0, col = "grey20", lty = 3)
  graphics::mtext("density", side = 3, line = 0.5, cex = 0.8)
  graphics::box()
  invisible(x)
}

# Colours for the image and its key: at least one, each one R knows.
check_colours <- function(col) {
  if (!length(col)) stop_arg("col", "must hold at least one colour, not ", describe_value(col))
  known <- vapply(col, function(colour) !inherits(try(grDevices::col2rgb(colour), silent = TRUE), "try-error"), TRUE)
  if (!all(known)) stop_arg("col", "holds what is not a colour: ", describe_value(col[!known][1L]))
}

# The default title: the label of the method (R/families.R).
density_title <- function(x) method_row(x$method)$title(x)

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

# Round values within the breaks, symmetric about 1 on the log scale: the
# powers of 2 when the range reaches 2 (at most 9 of them, 1 always among
# them), otherwise 1 and round steps either side (0.95, 1, 1.05, ...).
key_labels <- function(log_breaks) {
  half <- max(log_breaks)
  if (half >= log(2)) {
    top <- floor(half / log(2) + 1e-9)
    step <- ceiling((2 * top + 1) / 9)
    powers <- seq(0, top, by = step)
    return(2^sort(unique(c(-powers, powers))))
  }
  step <- diff(pretty(c(1, exp(half)), n = 3)[1:2])
  labels <- 1 + step * seq(-ceiling(1 / step), ceiling(1 / step))
  labels <- labels[labels > 0]
  labels[abs(log(labels)) <= half + 1e-9]
}

# The labels as text: whole numbers and 1/k for the powers of 2, plain
# decimals otherwise.
key_text <- function(labels) {
  reciprocal <- labels < 1 & abs(1 / labels - round(1 / labels)) < 1e-9 * (1 / labels)
  ifelse(reciprocal, paste0("1/", round(1 / labels)),
         vapply(labels, function(v) format(v, digits = 3, drop0trailing = TRUE, scientific = FALSE), ""))
}

#' Contour lines and surface of a copula density
#'
#' `contour()` draws contour lines of a [rank_density()] fit: with
#' `margins = "uniform"` of the copula density on the unit square, at the
#' same round values as the key of [plot.kelno_density()] (powers of 2, or
#' steps about 1 for a density close to independence), blue below 1, red
#' above and a dashed grey line at 1; with `margins = "normal"` of the
#' density that the copula gives with standard normal margins,
#' \eqn{c(\Phi(z_1), \Phi(z_2)) \phi(z_1) \phi(z_2)}{c(pnorm(z1), pnorm(z2)) dnorm(z1) dnorm(z2)},
#' the view in which copula families are usually compared (independence
#' shows circles, a Gaussian copula ellipses), on a square plot that reaches
#' just past the outermost contour. `persp()` draws the copula density as a
#' surface on the unit square, or with `margins = "normal"` that density
#' with normal margins over \eqn{[-3, 3]^2}{[-3, 3]^2}, its facets coloured
#' by the copula density on the image's scale. Both read the grid as
#' [predict.kelno_density()] does. rvinecopulib's and kdecopula's
#' spellings `"unif"` and `"norm"` are taken for the margins.
#'
#' @param x An object of class `kelno_density` from [rank_density()].
#' @param margins `"uniform"` (the default) for the copula scale, or
#'   `"normal"`.
#' @param ... Further arguments to [graphics::contour()] or
#'   [graphics::persp()] (for example `levels`, `nlevels`, `col`, `lwd`,
#'   `theta`, `phi`, `zlim`); an argument that is neither theirs nor a
#'   graphical parameter is refused, naming it (the peers' `size` is
#'   `resolution`).
#' @param resolution For `persp()`, the number of points a side at which the
#'   density is evaluated, at least 2; each point takes about 240 bytes
#'   while the surface is made, and more than the option `kelno.max_memory`
#'   allows (by default this machine's memory) is refused before anything
#'   is evaluated.
#' @param theta,phi,zlim The viewing angles and the range of the density, as
#'   in [graphics::persp()]; `zlim` `NULL` for the range of the values (a flat
#'   density gets room above and below).
#' @param main,xlab,ylab,zlab Titles, as in [graphics::persp()].
#' @return `x`, invisibly.
#' @examples
#' dens <- rank_density(faithful)
#' contour(dens)
#' contour(dens, margins = "normal")
#' persp(dens)
#' persp(dens, margins = "norm")
#' @importFrom graphics contour persp
#' @export
contour.kelno_density <- function(x, margins = contour_margins, ...) {
  margins <- check_plot_margins(margins)
  if (margins == "normal") plot_copula_normal(x, ...) else plot_copula_contour(x, ...)
}

#' @rdname contour.kelno_density
#' @export
persp.kelno_density <- function(x, resolution = 60, theta = -30, phi = 30, zlim = NULL, main = density_title(x),
                                xlab = NULL, ylab = NULL, zlab = "density", margins = contour_margins, ...) {
  check_graphics_dots("persp() of a kelno_density", "persp", ...)
  g <- check_density(x, arg = "x")
  margins <- check_plot_margins(margins)
  normal <- margins == "normal"
  resolution <- check_resolution(resolution)
  if (is.null(xlab)) xlab <- paste(if (normal) "z:" else "u:", x$names[1L])
  if (is.null(ylab)) ylab <- paste(if (normal) "z:" else "v:", x$names[2L])
  at <- if (normal) seq(-3, 3, length.out = resolution) else (seq_len(resolution) - 0.5) / resolution
  u <- if (normal) stats::pnorm(at) else at
  points <- expand.grid(u = u, v = u)
  copula <- matrix(reading_density(g / mean(g), points$u, points$v, x$reading), resolution, resolution)
  z <- if (normal) copula * outer(stats::dnorm(at), stats::dnorm(at)) else copula
  palette <- grDevices::hcl.colors(64, "Blue-Red 3")
  breaks <- density_breaks(copula, length(palette))
  facets <- (copula[-1L, -1L] + copula[-1L, -resolution] + copula[-resolution, -1L] +
               copula[-resolution, -resolution]) / 4
  colour <- palette[pmin(pmax(findInterval(log(pmax(facets, breaks$floor)), breaks$log, all.inside = TRUE), 1),
                         length(palette))]
  # a flat density (independence) needs room above and below it
  if (is.null(zlim)) zlim <- if (diff(range(z)) > 0) range(z) else z[1L] * c(0.5, 1.5)
  graphics::persp(at, at, z, theta = theta, phi = phi, zlim = zlim, col = colour, border = NA, shade = 0.3,
                  expand = 0.7, ticktype = "detailed", main = main, xlab = xlab, ylab = ylab, zlab = zlab, ...)
  invisible(x)
}

# The points a side of a surface (persp(), the contours with normal
# margins): two at least, and no more than the memory allows.
check_resolution <- function(resolution) {
  resolution <- check_grid_side(resolution, "resolution")
  if (resolution < 2L) stop_arg("resolution", "must be at least 2 (a surface needs two points a side), not 1")
  check_memory(bytes_per_surface_point * as.double(resolution)^2, "resolution",
               sprintf("asks for a surface of %d x %d points", resolution, resolution),
               "A smaller 'resolution' needs less (the memory grows with its square)")
  resolution
}

# Contours of the copula density on the unit square: the values at the
# cell centres, carried out to the border so that the lines reach it, at
# the key's round levels, coloured from the image's palette (never paler
# than a third of the way out from white) with 1 dashed in grey.
plot_copula_contour <- function(x, levels = NULL, col = NULL, lty = NULL, main = density_title(x),
                                xlab = paste("u:", x$names[1L]), ylab = paste("v:", x$names[2L]),
                                ...) {
  check_graphics_dots("contour() of a kelno_density", c("contour", "plot"), ...)
  g <- check_density(x, arg = "x")
  g <- g / mean(g)
  m <- nrow(g)
  at <- c(0, (seq_len(m) - 0.5) / m, 1)
  edge <- c(1L, seq_len(m), m)
  if (min(g) == max(g)) {
    # a constant density has no contour lines; contour() would warn
    graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), main = main, xlab = xlab, ylab = ylab, ...)
    graphics::mtext(sprintf("constant density %s", format(g[1L], digits = 4)), side = 3, line = 0.25)
    return(invisible(x))
  }
  if (is.null(levels)) levels <- contour_levels(g)
  if (is.null(col)) col <- level_colours(levels)
  if (is.null(lty)) lty <- ifelse(levels == 1, 2, 1)
  graphics::contour(at, at, g[edge, edge, drop = FALSE], levels = levels, labels = key_text(levels),
                    col = col, lty = lty, main = main, xlab = xlab, ylab = ylab, ...)
  invisible(x)
}

# Round levels for the contours of a density of mean 1: powers of 2 from 1/4
# up to the 98th percentile of the values (at most 7, 1 among them), so that
# the narrow peaks of a corner do not fill it with lines; for a density
# within a factor 2 of 1, the key's steps about 1.
contour_levels <- function(g) {
  if (max(g) >= 2) {
    top <- max(1, floor(log2(stats::quantile(g, 0.98, names = FALSE))))
    powers <- -2:top
    step <- ceiling(length(powers) / 7)
    levels <- 2^powers[powers %% step == 0]
  } else {
    levels <- key_labels(density_breaks(g, 64L)$log)
  }
  levels <- levels[levels > min(g) & levels < max(g)]
  if (length(levels)) levels else pretty(range(g), 5)
}

# Colours for contour levels of a density: grey at 1, blues below, reds
# above, darker further from 1, never paler than a third of the way out.
level_colours <- function(levels) {
  palette <- grDevices::hcl.colors(64, "Blue-Red 3")
  reach <- max(abs(log(levels)), log(2))
  position <- abs(log(levels)) / reach
  index <- round(32 * (1 / 3 + 2 / 3 * position))
  ifelse(levels == 1, "grey45", ifelse(levels < 1, palette[pmax(33 - index, 1)], palette[pmin(32 + index, 64)]))
}

# Contours of the density with standard normal margins,
# c(pnorm(z1), pnorm(z2)) dnorm(z1) dnorm(z2), read as predict() reads the
# grid, on a square plot (independence gives circles, a Gaussian copula
# ellipses) that reaches half a unit past the lowest contour (`limit` NULL)
# or to a given limit.
plot_copula_normal <- function(x, limit = NULL, resolution = 121, nlevels = 8, levels = NULL, col = "grey20",
                               main = "density with standard normal margins",
                               xlab = paste("z:", x$names[1L]), ylab = paste("z:", x$names[2L]), ...) {
  check_graphics_dots("contour() of a kelno_density", "contour", ...)
  g <- check_density(x, arg = "x")
  resolution <- check_resolution(resolution)
  reading <- x$reading
  surface <- function(reach) {
    z <- seq(-reach, reach, length.out = resolution)
    points <- expand.grid(u = stats::pnorm(z), v = stats::pnorm(z))
    copula <- reading_density(g / mean(g), points$u, points$v, reading)
    list(z = z, f = matrix(copula, resolution, resolution) * outer(stats::dnorm(z), stats::dnorm(z)))
  }
  wide <- surface(4)
  if (is.null(levels)) levels <- pretty(range(wide$f), nlevels)
  levels <- levels[levels > 0]
  if (is.null(limit)) {
    inside <- which(wide$f >= min(levels), arr.ind = TRUE)
    reach <- if (nrow(inside)) max(abs(wide$z[c(inside[, 1L], inside[, 2L])])) else 3
    limit <- min(4, ceiling(2 * (reach + 0.5)) / 2)
  }
  shown <- surface(limit)
  old <- graphics::par(pty = "s")
  on.exit(graphics::par(old))
  graphics::contour(shown$z, shown$z, shown$f, levels = levels, col = col, main = main, xlab = xlab, ylab = ylab,
                    ...)
  invisible(x)
}
