# Using a fitted copula density: evaluation, the copula and its conditional
# distributions, simulation, dependence measures, and the likelihood of a
# bandwidth fit. Everything here reads the grid from the object's `density`
# (any square side m, the rank grid or a coarse one) and treats it as a
# piecewise-constant density: cell (a, b) holds u in ((a - 1)/m, a/m] by
# v in ((b - 1)/m, b/m]. Where a formula needs a probability the grid is
# divided by its own mass, so that C(1, 1) = 1 even when the mean of the
# grid falls short of 1 (a grid without edge correction).

# The grid of a kelno_density, refused when it cannot be read as a density.
density_grid <- function(object) {
  g <- object$density
  if (!is.matrix(g) || !is.numeric(g) || nrow(g) != ncol(g) || nrow(g) < 1L)
    stop_arg("object", "must hold a square numeric matrix 'density'")
  if (!all(is.finite(g)) || any(g < 0))
    stop_arg("object", "has a density grid with negative, NA or infinite cells")
  if (!(sum(g) > 0)) stop_arg("object", "has a density grid without mass")
  g
}

# C at the grid corners, (m + 1) x (m + 1): element [i + 1, j + 1] is
# C(i/m, j/m), with the zero row and column of C(0, v) = C(u, 0) = 0.
corner_cdf <- function(g) {
  m <- nrow(g)
  cum <- column_cumsums(g)
  if (m > 1L) for (j in 2:m) cum[, j] <- cum[, j - 1L] + cum[, j]
  corners <- matrix(0, m + 1L, m + 1L)
  corners[-1L, -1L] <- cum / cum[m, m]
  corners
}

# The cumulative sums down every column of the m x m grid, as a matrix.
column_cumsums <- function(g) matrix(apply(g, 2L, cumsum), nrow(g), ncol(g))

# Bilinear interpolation in `values` between rows a0 and a1 and columns b0
# and b1, with weights s towards a1 and t towards b1.
interpolate <- function(values, a0, a1, b0, b1, s, t) {
  (1 - s) * (1 - t) * values[cbind(a0, b0)] + s * (1 - t) * values[cbind(a1, b0)] +
    (1 - s) * t * values[cbind(a0, b1)] + s * t * values[cbind(a1, b1)]
}

# The mean of C over each cell: C is bilinear inside a cell, so the mean is
# that of its four corners.
cell_mean_cdf <- function(corners) {
  k <- nrow(corners)
  (corners[-k, -k] + corners[-1L, -k] + corners[-k, -1L] + corners[-1L, -1L]) / 4
}

# newdata as an n x 2 double matrix in [0, 1]^2; the message names the rows
# refused.
check_newdata <- function(newdata) {
  if (is.data.frame(newdata)) {
    if (!all(vapply(newdata, is.numeric, logical(1))))
      stop_arg("newdata", "must have numeric columns only")
    newdata <- as.matrix(newdata)
  }
  if (is.numeric(newdata) && is.null(dim(newdata)) && length(newdata) == 2L)
    newdata <- matrix(newdata, 1L)
  if (!is.numeric(newdata) || !is.matrix(newdata) || ncol(newdata) != 2L)
    stop_arg("newdata", "must be a matrix or data frame of two numeric columns (u, v)")
  storage.mode(newdata) <- "double"
  bad <- which(!(newdata[, 1L] >= 0 & newdata[, 1L] <= 1 & newdata[, 2L] >= 0 & newdata[, 2L] <= 1) |
                 is.na(newdata[, 1L]) | is.na(newdata[, 2L]))
  if (length(bad)) {
    shown <- utils::head(bad, 5L)
    stop_arg("newdata", "must lie in [0, 1]^2 without NA; refused: ",
             paste(sprintf("row %d (%s, %s)", shown, format(newdata[shown, 1L]),
                           format(newdata[shown, 2L])), collapse = ", "),
             if (length(bad) > length(shown)) sprintf(" and %d more", length(bad) - length(shown)))
  }
  newdata
}

# How a fit's grid is read as a density: cell by cell for the rank-scale
# estimate, bilinearly between the cell centres for the other families
# (whose criterion judges exactly that reading).
density_reading <- function(object) if (is.null(object$evaluation)) "cell" else object$evaluation

# The cell that holds u, u = 0 in the first.
grid_cell <- function(u, m) pmax(ceiling(u * m), 1)

# Where x in [0, 1] lies among the centres (c - 1/2) / m of m cells: the
# centres below and above it and the weight of the one above, constant
# within half a cell of the border.
centre_position <- function(x, m) {
  p <- pmin(pmax(x * m + 0.5, 1), m)
  lower <- pmin(floor(p), max(m - 1, 1))
  list(lower = lower, upper = pmin(lower + 1, m), weight = p - lower)
}

# The density between the cell centres, constant within half a cell of the
# border.
bilinear_density <- function(g, u, v) {
  m <- nrow(g)
  a <- centre_position(u, m)
  b <- centre_position(v, m)
  interpolate(g, a$lower, a$upper, b$lower, b$upper, a$weight, b$weight)
}

# P(first <= x | second in its cell): the columns of `g` are the cells of the
# conditioning variable. Linear within the cell of x; a column without mass
# gives x, the value under independence.
conditional_cdf <- function(g, x, given) {
  m <- nrow(g)
  cum <- rbind(0, column_cumsums(g))
  a <- grid_cell(x, m)
  b <- grid_cell(given, m)
  s <- x * m - (a - 1)
  total <- cum[cbind(m + 1L, b)]
  value <- (cum[cbind(a, b)] + s * g[cbind(a, b)]) / total
  value <- ifelse(total > 0, value, x)
  pmin(pmax(value, 0), 1)
}

#' Evaluate a copula density, its copula and conditional distributions
#'
#' Reads the grid of a [rank_density()] fit as a piecewise-constant copula
#' density on \eqn{[0, 1]^2}{[0, 1]^2} and evaluates it, or the distribution
#' it defines, at new points \eqn{(u, v)}.
#'
#' With `m` the side of the grid, the point \eqn{(u, v)} lies in cell
#' `(ceiling(u * m), ceiling(v * m))` (a coordinate 0 in the first cell); rows
#' of the grid are the first variable.
#' - `"density"`: the value of that cell (`method = "cell"`), or the bilinear
#'   interpolation between the cell centres (`method = "bilinear"`, constant
#'   within half a cell of the border), which looks smoother but no longer
#'   integrates to the copula below.
#' - `"cdf"`: the copula \eqn{C(u, v)}, the integral of the piecewise-constant
#'   density over \eqn{[0, u] \times [0, v]}{[0, u] x [0, v]}: the cumulative
#'   sums of the grid at the cell corners, bilinear within a cell. The grid is
#'   divided by its own mass, so \eqn{C(1, 1) = 1}; \eqn{C(u, 1) = u} holds up
#'   to the grid resolution and to how uniform the margins of the estimate are.
#' - `"h1"`: \eqn{h_1(u \mid v) = \partial C(u, v) / \partial v}{h1(u | v) = dC(u, v)/dv},
#'   the conditional distribution function of the first variable given the
#'   second, \eqn{P(U \le u \mid V = v)}{P(U <= u | V = v)}: the column of the
#'   cell that holds `v`, divided by its own mass, summed up to `u` (linear
#'   within the cell of `u`).
#' - `"h2"`: \eqn{h_2(v \mid u) = \partial C(u, v) / \partial u}{h2(v | u) = dC(u, v)/du},
#'   \eqn{P(V \le v \mid U = u)}{P(V <= v | U = u)}, the same along the row
#'   that holds `u`.
#'
#' Both h-functions lie in \[0, 1\], are non-decreasing in the variable whose
#' distribution they give (`u` for `"h1"`, `v` for `"h2"`) and reach 1 at 1;
#' where the margins of the grid are uniform they equal the partial
#' derivatives of `"cdf"` exactly. A row or column of the grid without mass
#' gives the value under independence. (Some packages name the two
#' h-functions the other way round; here `"h1"` conditions on the second
#' variable.)
#'
#' @param object An object of class `kelno_density` from [rank_density()].
#' @param newdata The points: a matrix or data frame of two numeric columns
#'   `(u, v)` in \[0, 1\], or a single point as a vector of length 2. A row
#'   with NA or outside \eqn{[0, 1]^2}{[0, 1]^2} is refused with an error that
#'   names it.
#' @param type What to evaluate: `"density"` (the default), `"cdf"`, `"h1"` or `"h2"`.
#' @param method For `type = "density"`: `"cell"` or `"bilinear"`; `NULL`
#'   (the default) reads the grid as its method defines the estimate: cell by
#'   cell for `method = "rank"`, bilinearly for the other families and
#'   `"auto"`.
#' @param ... Unused.
#' @return A numeric vector with one value per row of `newdata` (named by
#'   the row names, if any).
#' @seealso [summary.kelno_density()], [simulate.kelno_density()].
#' @examples
#' dens <- rank_density(faithful, bw = 12)
#' points <- cbind(u = c(0.1, 0.5, 0.9), v = c(0.1, 0.5, 0.9))
#' predict(dens, points)
#' predict(dens, points, type = "cdf")
#' predict(dens, points, type = "h1")
#' predict(dens, c(1, 1), type = "cdf")
#' @export
predict.kelno_density <- function(object, newdata, type = prediction_types, method = NULL, ...) {
  g <- density_grid(object)
  if (missing(newdata)) stop_arg("newdata", "is missing: give the points (u, v) to evaluate at")
  newdata <- check_newdata(newdata)
  type <- check_choice(type, prediction_types, "type")
  method <- if (is.null(method)) density_reading(object) else check_choice(method, prediction_methods, "method")
  m <- nrow(g)
  u <- newdata[, 1L]
  v <- newdata[, 2L]
  value <- switch(type,
    density = if (method == "cell") g[cbind(grid_cell(u, m), grid_cell(v, m))]
              else bilinear_density(g, u, v),
    cdf = {
      corners <- corner_cdf(g)
      a <- grid_cell(u, m)
      b <- grid_cell(v, m)
      s <- u * m - (a - 1)
      t <- v * m - (b - 1)
      pmin(pmax(interpolate(corners, a, a + 1, b, b + 1, s, t), 0), 1)
    },
    h1 = conditional_cdf(g, u, v),
    h2 = conditional_cdf(t(g), v, u))
  names(value) <- rownames(newdata)
  value
}

#' Simulate from a copula density
#'
#' Draws points from the piecewise-constant copula density of a
#' [rank_density()] fit: a cell of the grid with probability proportional to
#' its value, then a point uniformly inside it.
#'
#' @param object An object of class `kelno_density`.
#' @param nsim The number of points, a whole number (0 gives an empty matrix).
#' @param seed `NULL`, or a seed for [set.seed()]: the draw is then
#'   reproducible and the random number stream of the session is left as it
#'   was.
#' @param ... Unused.
#' @return An `nsim` by 2 matrix of points in \eqn{(0, 1)^2}{(0, 1)^2}, columns
#'   named after the two variables, with attribute `"seed"`: the state of the
#'   generator before the draw (as [stats::simulate()] methods give it).
#' @examples
#' dens <- rank_density(faithful, bw = 12)
#' draws <- simulate(dens, nsim = 1000, seed = 1)
#' head(draws)
#' cor(draws, method = "spearman")[1, 2]
#' @importFrom stats simulate
#' @export
simulate.kelno_density <- function(object, nsim = 1, seed = NULL, ...) {
  g <- density_grid(object)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 0 ||
      nsim != round(nsim) || nsim > .Machine$integer.max)
    stop_arg("nsim", "must be a whole number of points, 0 or more, not ",
             paste(format(nsim), collapse = ", "))
  nsim <- as.integer(nsim)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  m <- nrow(g)
  cells <- sample.int(m * m, nsim, replace = TRUE, prob = as.vector(g))
  a <- (cells - 1L) %% m
  b <- (cells - 1L) %/% m
  # (cell - 1 + U) / m with U in (0, 1) from runif stays inside (0, 1)
  out <- cbind((a + stats::runif(nsim)) / m, (b + stats::runif(nsim)) / m)
  colnames(out) <- object$names
  attr(out, "seed") <- state
  out
}

#' Dependence measures of a copula density
#'
#' Spearman's rho, Kendall's tau and the mutual information of the
#' piecewise-constant copula density of a [rank_density()] fit, each
#' computed exactly from the grid (divided by its own mass), with \eqn{p_{ab}}{p_ab}
#' the probability of cell `(a, b)`:
#' - Spearman's \eqn{\rho = 12 \int\int (C(u, v) - u v) \, du \, dv}{rho = 12 * integral of (C(u, v) - u v)},
#'   computed as \eqn{12 \sum p_{ab} \bar F_a \bar G_b - 3}{12 * sum p_ab Fbar_a Gbar_b - 3},
#'   with \eqn{\bar F_a}{Fbar_a} the mean over row `a` of the grid's own
#'   first margin (and \eqn{\bar G_b}{Gbar_b} the same for the second), which
#'   is the same number when the margins of the grid are uniform and stays the
#'   Spearman's rho of the distribution the grid defines when they are not
#'   (a grid without edge correction);
#' - Kendall's \eqn{\tau = 4 \int\int C \, dC - 1}{tau = 4 * integral of C dC - 1},
#'   the sum over cells of \eqn{p_{ab}}{p_ab} times the mean of C over the
#'   cell (C is bilinear inside a cell, so the mean of its four corners);
#'   this needs no uniform margins;
#' - the mutual information in nats, \eqn{\int\int c \log c}{integral of c log c}:
#'   the mean of \eqn{g \log g}{g log g} over the cells of the grid
#'   \eqn{g}{g} scaled to mean 1 when its margins are uniform, in general
#'   \eqn{\sum p_{ab} \log(p_{ab} / (p_{a\cdot} p_{\cdot b}))}{sum p_ab log(p_ab / (p_a. p_.b))}
#'   over the cells with \eqn{p_{ab} > 0}{p_ab > 0}.
#'
#' All three are invariant to the margins of the grid, so they agree with what
#' [simulate.kelno_density()] draws. They are the measures of the smoothed
#' estimate, not of the sample: a wide bandwidth draws rho and tau towards 0,
#' and the mutual information of an estimate from independent data is small
#' but positive.
#'
#' @param object An object of class `kelno_density`.
#' @param x An object of class `summary.kelno_density`.
#' @param digits Significant digits of the printed measures.
#' @param ... Unused.
#' @return `summary()` gives an object of class `summary.kelno_density`, a
#'   list with `spearman`, `kendall`, `mutual_information`, `mass` (the mean
#'   of the grid, 1 when no mass is lost at the edges), `m` (the side of the
#'   grid), `n` and `names`. `print()` returns its argument invisibly.
#' @examples
#' dens <- rank_density(faithful, bw = 12)
#' summary(dens)
#' cor(faithful, method = "spearman")[1, 2]
#' @export
summary.kelno_density <- function(object, ...) {
  g <- density_grid(object)
  m <- nrow(g)
  cell_mean <- cell_mean_cdf(corner_cdf(g))
  probability <- g / sum(g)
  row_mass <- rowSums(probability)
  col_mass <- colSums(probability)
  # the margins' distribution functions, averaged over each cell
  row_mean <- cumsum(row_mass) - row_mass / 2
  col_mean <- cumsum(col_mass) - col_mass / 2
  held <- probability > 0
  information <- probability[held] * log(probability[held] / outer(row_mass, col_mass)[held])
  structure(list(spearman = 12 * sum(probability * outer(row_mean, col_mean)) - 3,
                 kendall = 4 * sum(probability * cell_mean) - 1,
                 mutual_information = sum(information),
                 mass = mean(g), m = m, n = object$n, names = object$names),
            class = "summary.kelno_density")
}

#' @rdname summary.kelno_density
#' @export
print.summary.kelno_density <- function(x, digits = 4, ...) {
  cat(sprintf("Copula density of %s and %s (kelno): %d x %d grid from %d observations\n",
              x$names[1L], x$names[2L], x$m, x$m, x$n))
  cat(sprintf("  Spearman's rho:     %s\n", format(x$spearman, digits = digits)))
  cat(sprintf("  Kendall's tau:      %s\n", format(x$kendall, digits = digits)))
  cat(sprintf("  mutual information: %s nats\n", format(x$mutual_information, digits = digits)))
  cat(sprintf("  mean of the grid:   %s\n", format(x$mass, digits = digits)))
  invisible(x)
}

#' Log-likelihood of a bandwidth fit
#'
#' The maximised criterion of [select_bw()], the total leave-one-out
#' log-likelihood at the chosen bandwidth, as an object of class `"logLik"`,
#' so that [AIC()] and [BIC()] apply. The bandwidth is the one smoothing
#' parameter estimated, so `df` is 1; `nobs` is the number of observations.
#' Being a leave-one-out value, it already pays for the fit's flexibility:
#' AIC and BIC add a penalty for the bandwidth alone, and are best read as a
#' way to compare fits on the same data (other variables, other ties).
#'
#' @param object An object of class `kelno_bw` from [select_bw()].
#' @param ... Unused.
#' @return An object of class `"logLik"` with attributes `df` and `nobs`.
#' @examples
#' sel <- select_bw(faithful, bw = c(4, 8, 16))
#' logLik(sel)
#' AIC(sel)
#' BIC(sel)
#' @importFrom stats logLik
#' @export
logLik.kelno_bw <- function(object, ...) {
  structure(object$criterion, df = 1L, nobs = as.integer(object$n), class = "logLik")
}
