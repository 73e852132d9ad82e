# Using a fitted copula density at points: the density, the copula, its
# conditional distributions and their inverses, on the copula or the data
# scale, and the sample's pseudo-observations. Everything here reads the
# grid from the object's `density` (any square side m, the rank grid or a
# coarse one) as its `reading` says (R/reading.R) and nothing else of the
# family that made it. Where a formula needs a probability the grid is
# divided by its own mass, so that C(1, 1) = 1 even when the mean of the
# grid falls short of 1 (a grid without edge correction).

# A kelno_density with what a method needs, refused naming what it lacks:
# its grid, read as `reading` says, for the toolbox; with `sample` also the
# method and the sample it was fitted to. The grid is refused when it cannot
# be read as a density. Returns the grid.
check_density <- function(object, sample = FALSE, arg = "object") {
  if (!inherits(object, "kelno_density")) stop_arg(arg, "must be a kelno_density from rank_density()")
  needed <- c("density", "n", "names", "reading", if (sample) c("method", "ties", "ranks", "empirical_margins"))
  lacking <- needed[!(needed %in% names(object))]
  if (length(lacking))
    stop_arg(arg, "is not a fit of rank_density(): it holds no ", paste(sprintf("'%s'", lacking), collapse = ", "))
  g <- object$density
  if (!is.matrix(g) || !is.numeric(g) || nrow(g) != ncol(g) || nrow(g) < 1L)
    stop_arg(arg, "must hold a square numeric matrix 'density'")
  if (!all(is.finite(g)) || any(g < 0))
    stop_arg(arg, "has a density grid with negative, NA or infinite cells")
  if (!(sum(g) > 0)) stop_arg(arg, "has a density grid without mass")
  g
}

# newdata as an n x 2 double matrix. Columns named after both variables of
# the fit (`names`) are taken by name, whatever their position and whatever
# other columns there are; otherwise there must be exactly two, taken in
# order, but for one named after a variable beside an unnamed one, which
# takes the other variable's place. Names that are given must be the fit's:
# a newdata that names a variable beside a column named otherwise, or (on
# the data scale) any named column that is not a variable, is refused
# naming them. On the copula scale (`unit`) the points must lie in
# [0, 1]^2; on the data scale any value but NA goes. The message names the
# rows refused.
check_newdata <- function(newdata, names = NULL, unit = TRUE) {
  if (is.numeric(newdata) && is.null(dim(newdata)) && length(newdata) == 2L)
    newdata <- matrix(newdata, 1L)
  columns <- if (is.data.frame(newdata) || is.matrix(newdata)) colnames(newdata)
  if (length(names) == 2L && !anyDuplicated(names) && length(columns)) {
    named <- nzchar(columns) & !is.na(columns)
    if (all(names %in% columns)) {
      newdata <- newdata[, match(names, columns), drop = FALSE]
    } else if (any(named & !(columns %in% names)) && (any(columns %in% names) || !unit)) {
      stop_arg("newdata", "has columns named ", paste(sprintf("'%s'", columns[named]), collapse = ", "),
               sprintf(", not after both of the fit's variables '%s' and '%s': ", names[1L], names[2L]),
               if (unit) "name both columns after them, or neither to take two columns in order"
               else "name the columns after them (by name they are taken in any order)")
    } else if (length(columns) == 2L && sum(named) == 1L && columns[named] %in% names) {
      # one variable by name, the other unnamed beside it
      place <- if (columns[named] == names[1L]) which(named) else which(!named)
      newdata <- newdata[, c(place, 3L - place), drop = FALSE]
    }
  }
  if (is.data.frame(newdata)) {
    newdata[] <- lapply(newdata, times_as_numbers)
    if (!all(vapply(newdata, is.numeric, logical(1))))
      stop_arg("newdata", "must have numeric columns only")
    # as.matrix() of no rows would not keep the columns' type
    newdata <- matrix(as.double(unlist(newdata, use.names = FALSE)), nrow(newdata), ncol(newdata),
                      dimnames = list(if (.row_names_info(newdata) > 0L) rownames(newdata), names(newdata)))
  } else {
    newdata <- times_as_numbers(newdata)
  }
  if (!is.numeric(newdata) || !is.matrix(newdata) || ncol(newdata) != 2L)
    stop_arg("newdata", "must be a matrix or data frame of two numeric columns (u, v)",
             if (length(names) == 2L) sprintf(", or with columns '%s' and '%s'", names[1L], names[2L]))
  storage.mode(newdata) <- "double"
  # every value in range, in one pass each (the usual case, also for 10^6 points)
  if (!anyNA(newdata) && (!unit || length(newdata) == 0L || (min(newdata) >= 0 && max(newdata) <= 1)))
    return(newdata)
  inside <- if (unit) newdata >= 0 & newdata <= 1 else !is.nan(newdata)
  bad <- which(!(inside[, 1L] & inside[, 2L]) | is.na(newdata[, 1L]) | is.na(newdata[, 2L]))
  if (length(bad)) {
    shown <- utils::head(bad, 5L)
    stop_arg("newdata", if (unit) "must lie in [0, 1]^2 without NA" else "must not contain NA or NaN",
             "; refused: ",
             paste(sprintf("row %d (%s, %s)", shown, format(newdata[shown, 1L]),
                           format(newdata[shown, 2L])), collapse = ", "),
             if (length(bad) > length(shown)) sprintf(" and %d more", length(bad) - length(shown)))
  }
  newdata
}

# Raw values of the variables taken to the copula scale by the fitted
# sample's empirical margins (its sorted columns): a value gets the rank it
# would have among the sample's values under the fit's ties method, with
# lo values of the sample below it and hi at or below it: "max" hi, "min"
# lo + 1, the others the mean rank (lo + hi + 1) / 2 of the tied values
# (lo + 1/2 between two of them); then u = rank / (n + 1). The sample's own
# values get their own pseudo-observations (for "first", "last" and "random"
# those of tied values get their mean).
copula_points <- function(object, values) {
  margins <- object$empirical_margins
  n <- nrow(margins)
  out <- values
  for (c in seq_len(ncol(values))) {
    below <- findInterval(values[, c], margins[, c], left.open = TRUE)
    upto <- findInterval(values[, c], margins[, c])
    rank <- switch(object$ties, max = upto, min = below + 1, (below + upto + 1) / 2)
    out[, c] <- pseudo_observations(rank, n)
  }
  out
}

# The pseudo-observations of the fitted sample, in the caller's order.
sample_pseudo <- function(object) pseudo_observations(object$ranks, object$n)

#' Evaluate a copula density, its copula and conditional distributions
#'
#' Reads the grid of a [rank_density()] fit as a copula density on
#' \eqn{[0, 1]^2}{[0, 1]^2} and evaluates it, the copula it defines, its
#' conditional distributions or their inverses at new points.
#'
#' `h1` conditions on the first variable, as `VineCopula::BiCopHfunc1()`,
#' `rvinecopulib::hbicop(cond_var = 1)` and `kdecopula::hkdecop(cond.var = 1)`
#' do: \eqn{h_1(u, v) = P(V \le v \mid U = u) = \partial C(u, v) / \partial u}{h1(u, v) = P(V <= v | U = u) = dC/du}.
#'
#' @section How the grid is read:
#' With `m` the side of the grid, cell `(a, b)` stands for the square
#' \eqn{((a - 1)/m, a/m] \times ((b - 1)/m, b/m]}{((a - 1)/m, a/m] x ((b - 1)/m, b/m]}
#' (a coordinate 0 in the first cell); rows are the first variable.
#' - `reading = "cell"`: the density is the value of the cell throughout it
#'   (the rank-scale estimate, `method = "rank"` in [rank_density()]);
#' - `reading = "bilinear"`: the grid holds the density at the cell centres,
#'   interpolated bilinearly between them and constant within half a cell of
#'   the border (the other families and `"auto"`).
#'
#' The default, `NULL`, reads the grid as its fit defines the estimate (the
#' fit's `reading`). Every
#' type follows the reading: the copula and the conditional distributions
#' are the exact integrals of that density (bilinear between cell corners on
#' the cell reading, quadratic between centres on the bilinear one), and the
#' inverses invert them exactly. Both readings give the grid the same mass,
#' and a grid whose rows and columns have mean 1 (every method's, unless
#' `"rank"` was fitted with `margins = "kernel"`) uniform margins under both.
#' [simulate.kelno_density()] and [summary.kelno_density()] use the same
#' reading.
#'
#' @section Types:
#' - `"density"`: the copula density \eqn{c(u, v)}.
#' - `"cdf"`: the copula \eqn{C(u, v)}, the integral of the density over
#'   \eqn{[0, u] \times [0, v]}{[0, u] x [0, v]} divided by the grid's mass,
#'   so \eqn{C(1, 1) = 1}; \eqn{C(u, 1) = u} holds as far as the margins of
#'   the estimate are uniform.
#' - `"h1"`: \eqn{h_1(u, v) = P(V \le v \mid U = u)}{h1(u, v) = P(V <= v | U = u)},
#'   the density along the row of the grid that holds `u`, divided by its own
#'   mass and integrated up to `v`.
#' - `"h2"`: \eqn{h_2(u, v) = P(U \le u \mid V = v) = \partial C / \partial v}{h2(u, v) = P(U <= u | V = v) = dC/dv},
#'   the same along the column that holds `v`.
#' - `"hinv1"`: the inverse of `"h1"` in its second argument: `newdata`
#'   holds `(u, w)` and the value is the smallest `v` with
#'   \eqn{h_1(u, v) \ge w}{h1(u, v) >= w}; with `w` uniform, a draw of `V`
#'   given `U = u` (conditional simulation, vines).
#' - `"hinv2"`: the inverse of `"h2"` in its first argument: `newdata` holds
#'   `(w, v)` and the value is the smallest `u` with
#'   \eqn{h_2(u, v) \ge w}{h2(u, v) >= w}.
#'
#' The conditioning variable keeps its column, as in
#' `rvinecopulib::hbicop(inverse = TRUE)`. The h-functions lie in \[0, 1\],
#' are non-decreasing in the variable whose distribution they give and reach
#' 1 at 1; where the margins are uniform they are the partial derivatives of
#' `"cdf"`. A row or column of the grid without mass gives the value under
#' independence.
#'
#' @section Data on the original scale:
#' With `scale = "data"`, `newdata` holds values of the two variables on
#' their own scale, and each is taken to the copula scale by the fitted
#' sample's margins (see [pseudo_obs()]): a value of the sample gets that
#' observation's pseudo-observation `rank / (n + 1)`, so that
#' `predict(dens, data, scale = "data")` on the fitted data gives
#' [fitted()]. For the types of two variables only; the inverses take
#' `(u, w)` or `(w, v)` on the copula scale.
#'
#' @section Where an observation lies:
#' An observation of (mid-)rank `k` among `n` is the pseudo-observation
#' `u = k / (n + 1)`, and lies in the cell that holds it,
#' `ceiling(u * m)`, in [rank_density()]'s grid as in `predict()`. On the
#' exact rank grid (`m = n`) an integer rank `k` is cell `k`; a mid-rank
#' `k + 1/2` is cell `k + 1` in the lower half of the ranks and cell `k` in
#' the upper half, the one of the two nearer the middle (so that reversing a
#' variable mirrors the grid). [fitted()] reads every observation in the
#' cell it was placed in.
#'
#' @param object An object of class `kelno_density` from [rank_density()].
#' @param newdata The points: a matrix or data frame of two numeric columns,
#'   or a single point as a vector of length 2. Columns named after the two
#'   variables of the fit are taken by name (others are ignored); otherwise
#'   the two columns are taken in order. A newdata that names one of the
#'   variables but not the other is refused, naming its columns, and so is,
#'   with `scale = "data"`, one whose named columns are not the variables. On the copula scale a row with NA
#'   or outside \eqn{[0, 1]^2}{[0, 1]^2} is refused with an error that names
#'   it.
#' @param type What to evaluate: `"density"` (the default), `"cdf"`, `"h1"`,
#'   `"h2"`, `"hinv1"` or `"hinv2"`.
#' @param reading How to read the grid: `NULL` (the fit's own reading),
#'   `"cell"` or `"bilinear"`; it applies to every type.
#' @param scale `"copula"` (the default) for points in \eqn{[0, 1]^2}{[0, 1]^2},
#'   `"data"` for values on the scale of the fitted data.
#' @param ... Nothing: an argument that is not one of these is refused,
#'   naming it, and a peer's spelling gets kelno's (rvinecopulib's
#'   `what = "hfunc1"` and `cond_var = 1`, kdecopula's `cond.var = 1`: kelno's
#'   `type = "h1"`).
#' @param method Deprecated: the former name of `reading` (a warning says so).
#' @return A numeric vector with one value per row of `newdata` (named by
#'   the row names, if any).
#' @seealso [fitted.kelno_density()], [pseudo_obs()], [summary.kelno_density()],
#'   [simulate.kelno_density()].
#' @examples
#' dens <- rank_density(faithful)
#' points <- cbind(u = c(0.1, 0.5, 0.9), v = c(0.1, 0.5, 0.9))
#' predict(dens, points)
#' predict(dens, points, type = "cdf")
#' predict(dens, cbind(0.9, 0.1), type = "h1")     # P(V <= 0.1 | U = 0.9)
#' # the inverse: a draw of waiting given a long eruption (u = 0.9)
#' predict(dens, cbind(0.9, runif(5)), type = "hinv1")
#' # on the scale of the data, columns by name
#' predict(dens, data.frame(waiting = c(55, 80), eruptions = c(2, 4.5)), scale = "data")
#' @export
predict.kelno_density <- function(object, newdata, type = prediction_types, reading = NULL,
                                  scale = prediction_scales, ..., method = NULL) {
  check_dots("predict() of a kelno_density", ...)
  g <- check_density(object)
  if (missing(newdata)) stop_arg("newdata", "is missing: give the points (u, v) to evaluate at")
  type <- check_choice(type, prediction_types, "type")
  scale <- check_choice(scale, prediction_scales, "scale")
  reading <- resolve_reading(object, reading, method)
  inverse <- type %in% c("hinv1", "hinv2")
  if (scale == "data" && inverse)
    stop_arg("scale", "\"data\" applies to the types of two variables; \"", type,
             "\" takes a probability in one column, on the copula scale")
  points <- if (scale == "data") copula_points(object, check_newdata(newdata, object$names, unit = FALSE))
            else check_newdata(newdata, if (!inverse) object$names)
  density_values(object, g, reading, type, points)
}

# The values of `type` at `points` (a matrix of two double columns on the
# copula scale, or for the inverses a probability and the given variable)
# of a fit whose grid `g` has passed check_density(), named by the points'
# rows.
density_values <- function(object, g, reading, type, points) {
  threads <- kelno_threads()
  value <- if (is.null(object$mixture)) grid_prediction(g, reading, type, points, threads)
           else mixture_prediction(object$mixture, reading, type, points, threads)
  names(value) <- rownames(points)
  value
}

# One type of predict() of a grid under a reading at the rows of `points`:
# the columns (u, v) as they are; h1 and hinv1 condition on u, the first.
grid_prediction <- function(g, reading, type, points, threads) {
  switch(type,
    density = reading_density(g, reading = reading, points = points, threads = threads),
    cdf = reading_cdf(g, reading = reading, points = points, threads = threads),
    h1 = conditional_cdf(t(g), reading = reading, points = points, x_column = 2L, threads = threads),
    h2 = conditional_cdf(g, reading = reading, points = points, x_column = 1L, threads = threads),
    hinv1 = conditional_quantile(t(g), reading = reading, points = points, x_column = 2L, threads = threads),
    hinv2 = conditional_quantile(g, reading = reading, points = points, x_column = 1L, threads = threads))
}

# The same of a stack that holds parametric components (`mixture`: the
# components, the weight of the kernel families and their grid of mass 1):
# the weighted sum of the kernel grid's value and the components', each by
# its formulas. The inverses invert the mixture's h-function, which is
# increasing with the mixture's density as its slope, by the safeguarded
# Newton steps of solve_increasing() on [0, 1]: w = 0 gives 0 and w = 1
# gives 1.
mixture_prediction <- function(mixture, reading, type, points, threads) {
  # one component alone: its own inverses (closed forms, or a root finder
  # on the logit scale with the tails' complements)
  alone <- length(mixture$components) == 1L && mixture$kernel_weight == 0
  if (type %in% c("hinv1", "hinv2") && !alone) return(mixture_inverse(mixture, reading, type, points, threads))
  value <- component_values(mixture$components, points, type)
  if (mixture$kernel_weight > 0)
    value <- mixture$kernel_weight * grid_prediction(mixture$kernel_density, reading, type, points, threads) + value
  value
}

mixture_inverse <- function(mixture, reading, type, points, threads) {
  given <- if (type == "hinv1") 1L else 2L
  conditional <- if (type == "hinv1") "h1" else "h2"
  w <- points[, 3L - given]
  out <- as.double(w >= 1)
  rows <- which(w > 0 & w < 1)
  if (!length(rows)) return(out)
  at <- function(t, which) {
    p <- matrix(0, length(which), 2L)
    p[, given] <- points[rows[which], given]
    p[, 3L - given] <- t
    p
  }
  residual <- function(t, which) {
    p <- at(t, which)
    list(value = mixture_prediction(mixture, reading, conditional, p, threads) - w[rows[which]],
         slope = mixture_prediction(mixture, reading, "density", p, threads))
  }
  out[rows] <- solve_increasing(residual, w[rows], double(length(rows)), rep(1, length(rows)))
  out
}

# The reading of the grid that predict() uses: the fit's own, or the one
# asked for (`method` is its former name).
resolve_reading <- function(object, reading, method) {
  if (!is.null(method)) {
    warning("'method' of predict() is deprecated: it is now 'reading' (\"cell\" or \"bilinear\")", call. = FALSE)
    if (is.null(reading)) return(check_choice(method, grid_readings, "method"))
  }
  if (is.null(reading)) object$reading else check_choice(reading, grid_readings, "reading")
}

#' Pseudo-observations of data, of a fitted sample, or of new data by its margins
#'
#' On data (a numeric vector, matrix or data frame), the pseudo-observations
#' `rank / (n + 1)` of every column, as `rvinecopulib::pseudo_obs()` and
#' `copula::pobs()` give them: with untied data their values exactly, in
#' the shape of `x` (a vector, a matrix with its dimnames, a data frame).
#' `NA` stays `NA`, and a column's ranks and `n` are those of its values
#' that are not `NA` (as rvinecopulib counts them). The rows are ranked in
#' lexicographic order of their values, as [rank_density()] ranks them, so
#' that `pseudo_obs(x, ties = t)` is `pseudo_obs(rank_density(x, ties = t))`
#' for every ties method and neither depends on the order of the rows
#' (`"first"` and `"last"` break ties in that order, not in the order of the
#' rows as [rank()] on the raw columns would).
#'
#' On a [rank_density()] fit: without `newdata`, the pseudo-observations of
#' the fitted sample (mid-ranks for `ties = "average"`), in its row order;
#' with `newdata`, values of the two variables on their original scale
#' taken to the copula scale by the fitted sample's empirical margins.
#'
#' A new value gets the rank it would have among the sample's values of its
#' variable under the fit's ties method, with `lo` of them below it and `hi`
#' at or below it: `hi` for `"max"`, `lo + 1` for `"min"`, and for the
#' others the mean rank of the tied values, `(lo + hi + 1) / 2`, which is
#' `lo + 1/2` for a value between two of the sample's. A value of the sample
#' gets that observation's own pseudo-observation (for `"first"`, `"last"`
#' and `"random"`, tied values get the mean of their ranks). Values below
#' the sample go to `1/2 / (n + 1)` (`0` with `"max"`), values above it to
#' `(n + 1/2) / (n + 1)`.
#'
#' @param x Data (a numeric vector, matrix or data frame of numeric
#'   columns), or an object of class `kelno_density` from [rank_density()].
#' @param ties How [rank()] breaks ties: `"average"` (the default, mid-ranks),
#'   `"first"`, `"last"`, `"random"`, `"max"` or `"min"` (rvinecopulib's
#'   `ties_method`, copula's `ties.method`).
#' @param lower_tail `FALSE` for `1 - u`, as in `rvinecopulib::pseudo_obs()`.
#' @param newdata `NULL`, or the values: a matrix or data frame of two
#'   numeric columns, taken by name when they are named after the fit's
#'   variables (names that are not the fit's are refused), otherwise in
#'   order. NA and NaN are refused.
#' @param ... Nothing: an argument that is not one of these is refused,
#'   naming it.
#' @return On data, the pseudo-observations in the shape of `x`; on a fit,
#'   an `n` by 2 matrix of points in \[0, 1\], columns named after the two
#'   variables.
#' @seealso [predict.kelno_density()] with `scale = "data"`.
#' @examples
#' head(pseudo_obs(faithful))
#' dens <- rank_density(faithful)
#' all.equal(pseudo_obs(dens), as.matrix(pseudo_obs(faithful)), check.attributes = FALSE)
#' pseudo_obs(dens, data.frame(eruptions = c(1, 3.6, 6), waiting = c(70, 70, 70)))
#' @export
pseudo_obs <- function(x, ...) UseMethod("pseudo_obs")

#' @rdname pseudo_obs
#' @export
pseudo_obs.default <- function(x, ties = "average", lower_tail = TRUE, ...) {
  check_dots("pseudo_obs()", ...)
  ties <- check_choice(ties, rank_ties, "ties")
  check_flag(lower_tail, "lower_tail")
  values <- observed_values(x)
  n <- nrow(values)
  u <- values
  if (n > 0L) {
    order <- value_order(values)
    ranks <- apply(values[order, , drop = FALSE], 2L, rank, ties.method = ties, na.last = "keep")
    u[order, ] <- ranks / rep(colSums(!is.na(values)) + 1, each = n)
  }
  if (!lower_tail) u <- 1 - u
  x[] <- if (is.data.frame(x)) as.data.frame(u) else u
  x
}

# Data for pseudo_obs(): a numeric vector, matrix or data frame of numeric
# columns, as a double matrix with NaN as NA.
observed_values <- function(x) {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols))
      stop_arg("x", "must have numeric columns only; not numeric: ",
               paste(sprintf("'%s'", names(x)[!numeric_cols]), collapse = ", "))
    values <- matrix(as.double(unlist(x, use.names = FALSE)), nrow(x), ncol(x))
  } else if (is.numeric(x) && length(dim(x)) <= 2L && !is.factor(x)) {
    values <- matrix(as.double(x), NROW(x), NCOL(x))
  } else {
    stop_arg("x", "must be a numeric vector, matrix or data frame, or a kelno_density from rank_density(), not ",
             describe_value(x))
  }
  values[is.nan(values)] <- NA
  values
}

#' @rdname pseudo_obs
#' @export
pseudo_obs.kelno_density <- function(x, newdata = NULL, ...) {
  check_dots("pseudo_obs() of a kelno_density", ...)
  check_density(x, sample = TRUE, arg = "x")
  if (is.null(newdata)) return(sample_pseudo(x))
  points <- copula_points(x, check_newdata(newdata, x$names, unit = FALSE))
  colnames(points) <- x$names
  points
}
