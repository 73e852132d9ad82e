# Using a fitted copula density: evaluation, the copula and its conditional
# distributions and their inverses, the sample's own fitted values and
# likelihood, simulation and dependence measures, and the likelihood of a
# bandwidth fit. Everything here reads the grid from the object's `density`
# (any square side m, the rank grid or a coarse one) as its `evaluation`
# says (R/reading.R) and nothing else of the family that made it. Where a
# formula needs a probability the grid is divided by its own mass, so that
# C(1, 1) = 1 even when the mean of the grid falls short of 1 (a grid
# without edge correction).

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

# newdata as an n x 2 double matrix. Columns named after both variables of
# the fit (`names`) are taken by name, whatever their position and whatever
# other columns there are; otherwise there must be exactly two, taken in
# order. On the copula scale (`unit`) the points must lie in [0, 1]^2; on
# the data scale any value but NA goes. The message names the rows refused.
check_newdata <- function(newdata, names = NULL, unit = TRUE) {
  if (is.numeric(newdata) && is.null(dim(newdata)) && length(newdata) == 2L)
    newdata <- matrix(newdata, 1L)
  columns <- if (is.data.frame(newdata) || is.matrix(newdata)) colnames(newdata)
  if (length(names) == 2L && !anyDuplicated(names) && all(names %in% columns))
    newdata <- newdata[, match(names, columns), drop = FALSE]
  if (is.data.frame(newdata)) {
    if (!all(vapply(newdata, is.numeric, logical(1))))
      stop_arg("newdata", "must have numeric columns only")
    newdata <- as.matrix(newdata)
  }
  if (!is.numeric(newdata) || !is.matrix(newdata) || ncol(newdata) != 2L)
    stop_arg("newdata", "must be a matrix or data frame of two numeric columns (u, v)",
             if (length(names) == 2L) sprintf(", or with columns '%s' and '%s'", names[1L], names[2L]))
  storage.mode(newdata) <- "double"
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

# Raw values of the two variables taken to the copula scale by the fitted
# sample's margins (`margins`, its sorted columns): a value gets the rank it
# would have among the sample's values under the fit's ties method, with
# lo values of the sample below it and hi at or below it: "max" hi, "min"
# lo + 1, the others the mean rank (lo + hi + 1) / 2 of the tied values
# (lo + 1/2 between two of them); then u = rank / (n + 1). The sample's own
# values get their own pseudo-observations (for "first", "last" and "random"
# those of tied values get their mean).
copula_points <- function(object, values) {
  margins <- object$margins
  if (is.null(margins))
    stop_arg("object", "holds no margins of its sample (a fit of an earlier version): fit it again")
  n <- nrow(margins)
  out <- values
  for (c in 1:2) {
    below <- findInterval(values[, c], margins[, c], left.open = TRUE)
    upto <- findInterval(values[, c], margins[, c])
    rank <- switch(object$ties, max = upto, min = below + 1, (below + upto + 1) / 2)
    out[, c] <- rank / (n + 1)
  }
  out
}

# The pseudo-observations of the fitted sample, in the caller's order.
sample_pseudo <- function(object) {
  if (is.null(object$pseudo))
    stop_arg("object", "holds no pseudo-observations of its sample (a fit of an earlier version): fit it again")
  object$pseudo
}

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
#' - `method = "cell"`: the density is the value of the cell throughout it
#'   (the rank-scale estimate, `method = "rank"` in [rank_density()]);
#' - `method = "bilinear"`: the grid holds the density at the cell centres,
#'   interpolated bilinearly between them and constant within half a cell of
#'   the border (the other families and `"auto"`).
#'
#' The default, `NULL`, reads the grid as its fit defines the estimate. Every
#' type follows the reading: the copula and the conditional distributions
#' are the exact integrals of that density (bilinear between cell corners on
#' the cell reading, quadratic between centres on the bilinear one), and the
#' inverses invert them exactly. Both readings give the grid the same mass,
#' and a grid whose rows and columns have mean 1 (every family but
#' `"rank"`, whose margins are left as they are) uniform margins under both.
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
#'   the two columns are taken in order. On the copula scale a row with NA
#'   or outside \eqn{[0, 1]^2}{[0, 1]^2} is refused with an error that names
#'   it.
#' @param type What to evaluate: `"density"` (the default), `"cdf"`, `"h1"`,
#'   `"h2"`, `"hinv1"` or `"hinv2"`.
#' @param method How to read the grid: `NULL` (the fit's own reading),
#'   `"cell"` or `"bilinear"`; it applies to every type.
#' @param scale `"copula"` (the default) for points in \eqn{[0, 1]^2}{[0, 1]^2},
#'   `"data"` for values on the scale of the fitted data.
#' @param ... Unused.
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
predict.kelno_density <- function(object, newdata, type = prediction_types, method = NULL,
                                  scale = prediction_scales, ...) {
  g <- density_grid(object)
  if (missing(newdata)) stop_arg("newdata", "is missing: give the points (u, v) to evaluate at")
  type <- check_choice(type, prediction_types, "type")
  scale <- check_choice(scale, prediction_scales, "scale")
  reading <- if (is.null(method)) density_reading(object) else check_choice(method, prediction_methods, "method")
  inverse <- type %in% c("hinv1", "hinv2")
  if (scale == "data" && inverse)
    stop_arg("scale", "\"data\" applies to the types of two variables; \"", type,
             "\" takes a probability in one column, on the copula scale")
  points <- if (scale == "data") copula_points(object, check_newdata(newdata, object$names, unit = FALSE))
            else check_newdata(newdata, if (!inverse) object$names)
  u <- points[, 1L]
  v <- points[, 2L]
  value <- switch(type,
    density = reading_density(g, u, v, reading),
    cdf = reading_cdf(g, u, v, reading),
    h1 = conditional_cdf(t(g), v, u, reading),
    h2 = conditional_cdf(g, u, v, reading),
    hinv1 = conditional_quantile(t(g), v, u, reading),
    hinv2 = conditional_quantile(g, u, v, reading))
  names(value) <- rownames(points)
  value
}

#' Pseudo-observations of a fitted sample, or of new data by its margins
#'
#' The copula-scale points of a [rank_density()] fit: without `newdata`, the
#' pseudo-observations `rank / (n + 1)` of the fitted sample (mid-ranks for
#' `ties = "average"`), in its row order; with `newdata`, values of the two
#' variables on their original scale taken to the copula scale by the
#' fitted sample's empirical margins.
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
#' @param object An object of class `kelno_density` from [rank_density()].
#' @param newdata `NULL`, or the values: a matrix or data frame of two
#'   numeric columns, taken by name when they are named after the fit's
#'   variables, otherwise in order. NA and NaN are refused.
#' @return An `n` by 2 matrix of points in \[0, 1\], columns named after the
#'   two variables.
#' @seealso [predict.kelno_density()] with `scale = "data"`.
#' @examples
#' dens <- rank_density(faithful)
#' head(pseudo_obs(dens))
#' pseudo_obs(dens, data.frame(eruptions = c(1, 3.6, 6), waiting = c(70, 70, 70)))
#' @export
pseudo_obs <- function(object, newdata = NULL) {
  if (!inherits(object, "kelno_density")) stop_arg("object", "must be a kelno_density from rank_density()")
  if (is.null(newdata)) return(sample_pseudo(object))
  points <- copula_points(object, check_newdata(newdata, object$names, unit = FALSE))
  colnames(points) <- object$names
  points
}

#' Fitted values and likelihood of a copula density
#'
#' `fitted()` gives the density of a [rank_density()] fit at the sample's
#' own pseudo-observations, read as [predict.kelno_density()] reads it, in
#' the row order of the data. `logLik()` gives the in-sample log-likelihood,
#' the total of their logarithms, with the effective number of parameters as
#' its `df`; [AIC()] and [BIC()] follow from it, and `nobs()` is the number
#' of observations.
#'
#' The effective number of parameters is the optimism of the in-sample
#' figure: the in-sample log-likelihood less the leave-one-out one (the
#' fit's `criterion`), which estimates the out-of-sample log-likelihood
#' without using each observation for its own density. So
#' `AIC = -2 logLik + 2 df` is \eqn{-2}{-2} times the leave-one-out
#' log-likelihood, which is the figure of merit the bandwidths were chosen
#' by. kdecopula reports its in-sample likelihood and effective number of
#' parameters in the same way, from the trace of its local fits. The
#' leave-one-out figure comes with the fit, except for `method = "rank"` with
#' a bandwidth given as a number (or `edge = "none"`): it is then one
#' evaluation of [loo_loglik()] on the copula scale, made when asked for (a
#' second or so at \eqn{n = 10^5}{n = 1e5}). The in-sample density of a
#' rank-scale fit on a coarse grid (`grid < n`) is that of its coarse
#' cells, while its leave-one-out figure is the exact one.
#'
#' @param object An object of class `kelno_density`.
#' @param ... Unused.
#' @return `fitted()`: a numeric vector of length `n`, named by the row names
#'   of the data. `logLik()`: an object of class `"logLik"` with attributes
#'   `df`, `nobs` and `loo` (the leave-one-out log-likelihood). `nobs()`: an
#'   integer.
#' @examples
#' dens <- rank_density(faithful)
#' head(fitted(dens))
#' logLik(dens)
#' AIC(dens, rank_density(faithful, method = "rank"))
#' BIC(dens)
#' nobs(dens)
#' @importFrom stats fitted
#' @export
fitted.kelno_density <- function(object, ...) {
  stats::predict(object, sample_pseudo(object))
}

#' @rdname fitted.kelno_density
#' @export
logLik.kelno_density <- function(object, ...) {
  density_likelihood(object)$loglik
}

#' @rdname fitted.kelno_density
#' @importFrom stats nobs
#' @export
nobs.kelno_density <- function(object, ...) as.integer(object$n)

# The in-sample and leave-one-out log-likelihoods of a fit, summed over the
# observations in lexicographic order of their pseudo-observations (so that
# neither depends on the order of the rows).
density_likelihood <- function(object) {
  pseudo <- sample_pseudo(object)
  values <- stats::predict(object, pseudo)
  inside <- sum(log(values[value_order(pseudo)]))
  if (is.nan(inside)) inside <- -Inf
  loo <- leave_one_out_total(object)
  list(loglik = structure(inside, df = inside - loo, nobs = as.integer(object$n), loo = loo, class = "logLik"),
       loo = loo)
}

# The leave-one-out log-likelihood of a fit on the copula scale: its
# criterion, or for the rank-scale estimate without one of this estimate on
# that scale (a bandwidth given as a number, edge = "none", or a search with
# other settings), the windowed sums at its bandwidth on its ranks
# (recovered from the pseudo-observations, in their lexicographic order).
leave_one_out_total <- function(object) {
  method <- if (is.null(object$method)) "rank" else object$method
  if (method != "rank") return(object$criterion)
  search <- object$selection
  if (!is.null(search) && object$edge == "renormalise" && identical(search$method, "window") &&
      identical(search$n_offset, 1) && identical(search$edge, object$edge) && identical(search$mix, object$mix) &&
      identical(search$ties, object$ties))
    return(search$criterion)
  n <- object$n
  ranks <- round(sample_pseudo(object) * (n + 1) * 2) / 2
  order <- value_order(ranks)
  ranks <- unname(ranks[order, , drop = FALSE])
  sample <- loglik_sample(list(values = ranks, ranks = ranks, order = order, ties = object$ties), "window")
  loglik_criterion(sample, loglik_settings(1, object$edge, object$mix, "copula"), execution_plan())(object$bw)
}

#' Simulate from a copula density
#'
#' Draws points from the copula density of a [rank_density()] fit, read as
#' [predict.kelno_density()] reads it. The density is a mixture of the
#' cells: a cell with probability proportional to its value, then a point
#' from the cell's own part of the density. On the cell reading that is a
#' point uniform in the cell; on the bilinear reading, each coordinate is
#' the cell's uniform draw plus a uniform shift of up to half a cell either
#' way (a triangle about the cell's centre), reflected at 0 and 1.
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
#' dens <- rank_density(faithful)
#' draws <- simulate(dens, nsim = 1000, seed = 1)
#' head(draws)
#' cor(draws, method = "spearman")[1, 2]
#' @importFrom stats simulate
#' @export
simulate.kelno_density <- function(object, nsim = 1, seed = NULL, ...) {
  g <- density_grid(object)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 0 ||
      nsim != round(nsim) || nsim > .Machine$integer.max)
    stop_arg("nsim", "must be a whole number of points, 0 or more, not ", describe_value(nsim))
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
  if (density_reading(object) == "bilinear") {
    shifted <- out + (matrix(stats::runif(2 * nsim), nsim, 2L) - 0.5) / m
    reflected <- ifelse(shifted < 0, -shifted, ifelse(shifted > 1, 2 - shifted, shifted))
    out[] <- pmin(pmax(reflected, 2^-53), 1 - 2^-53)
  }
  colnames(out) <- object$names
  attr(out, "seed") <- state
  out
}

#' Dependence measures and likelihood of a copula density
#'
#' Spearman's rho, Kendall's tau, Blomqvist's beta, van der Waerden's
#' coefficient and the mutual information of the copula density of a
#' [rank_density()] fit, read as [predict.kelno_density()] reads it, each
#' computed from the grid (divided by its own mass), and the likelihood of
#' the fit. With \eqn{F_1, F_2}{F1, F2} the grid's own margins (uniform for
#' every family but `"rank"`):
#' - Spearman's \eqn{\rho = 12\,E[F_1(U) F_2(V)] - 3}{rho = 12 E[F1(U) F2(V)] - 3},
#'   which is \eqn{12 \int\int (C(u, v) - u v) \, du \, dv}{12 * integral of (C(u, v) - u v)}
#'   when the margins are uniform;
#' - Kendall's \eqn{\tau = 4 \int\int C \, dC - 1}{tau = 4 * integral of C dC - 1};
#' - Blomqvist's \eqn{\beta = 4 C(1/2, 1/2) - 1}{beta = 4 C(1/2, 1/2) - 1} of the
#'   copula, that is with \eqn{C} taken at the medians of the margins;
#' - van der Waerden's coefficient, the correlation of the normal scores
#'   \eqn{E[\Phi^{-1}(F_1(U)) \Phi^{-1}(F_2(V))]}{E[qnorm(F1(U)) qnorm(F2(V))]}
#'   (as `kdecopula::dep_measures()` defines `"vd_waerden"`: \eqn{\rho}{rho}
#'   for a Gaussian copula);
#' - the mutual information in nats, \eqn{\int\int c \log(c / (f_1 f_2))}{integral of c log(c / (f1 f2))}.
#'
#' On the cell reading all five are exact (the information is then the sum
#' over cells of \eqn{p_{ab} \log(p_{ab} / (p_{a\cdot} p_{\cdot b}))}{p_ab log(p_ab / (p_a. p_.b))}).
#' On the bilinear reading rho, tau and beta are exact, and the normal
#' scores and the information are integrated numerically (Gauss-Legendre
#' rules on the pieces between the cell centres, where the integrands are
#' smooth), to far below the estimate's own error. All are invariant to the
#' margins of the grid, so they agree with what [simulate.kelno_density()]
#' draws. They are the measures of the smoothed estimate, not of the sample:
#' a wide bandwidth draws them towards 0, and the mutual information of an
#' estimate from independent data is small but positive.
#'
#' The likelihood lines are those of [logLik.kelno_density()]: the
#' in-sample log-likelihood, the leave-one-out one, the effective number of
#' parameters (their difference), AIC, its small-sample form
#' \eqn{AIC + 2 df (df + 1) / (n - df - 1)}{AIC + 2 df (df + 1) / (n - df - 1)}
#' and BIC.
#'
#' @param object An object of class `kelno_density`.
#' @param x An object of class `summary.kelno_density`.
#' @param digits Significant digits of the printed measures.
#' @param ... Unused.
#' @return `summary()` gives an object of class `summary.kelno_density`, a
#'   list with `spearman`, `kendall`, `blomqvist`, `van_der_waerden`,
#'   `mutual_information`, `mass` (the mean of the grid, 1 when no mass is
#'   lost at the edges), `m` (the side of the grid), `reading`, `method`,
#'   `n`, `names`, and `loglik`, `loo`, `df`, `aic`, `caic` and `bic` (`NULL`
#'   for an object without its sample's pseudo-observations). `print()`
#'   returns its argument invisibly.
#' @examples
#' dens <- rank_density(faithful)
#' summary(dens)
#' cor(faithful, method = "spearman")[1, 2]
#' @export
summary.kelno_density <- function(object, ...) {
  g <- density_grid(object)
  reading <- density_reading(object)
  measures <- dependence_measures(g, reading)
  likelihood <- if (!is.null(object$pseudo)) {
    ll <- density_likelihood(object)$loglik
    df <- attr(ll, "df")
    n <- object$n
    aic <- -2 * as.numeric(ll) + 2 * df
    list(loglik = as.numeric(ll), loo = attr(ll, "loo"), df = df, aic = aic,
         caic = aic + 2 * df * (df + 1) / (n - df - 1), bic = -2 * as.numeric(ll) + log(n) * df)
  }
  structure(c(measures, list(mass = mean(g), m = nrow(g), reading = reading,
                             method = if (is.null(object$method)) "rank" else object$method,
                             n = object$n, names = object$names), likelihood),
            class = "summary.kelno_density")
}

#' @rdname summary.kelno_density
#' @export
print.summary.kelno_density <- function(x, digits = 4, ...) {
  cat(sprintf("Copula density of %s and %s (kelno, method \"%s\"): %d x %d grid from %d observations\n",
              x$names[1L], x$names[2L], x$method, x$m, x$m, x$n))
  show <- function(label, value) cat(sprintf("  %-22s%s\n", label, format(value, digits = digits)))
  show("Spearman's rho:", x$spearman)
  show("Kendall's tau:", x$kendall)
  show("Blomqvist's beta:", x$blomqvist)
  show("van der Waerden:", x$van_der_waerden)
  cat(sprintf("  %-22s%s nats\n", "mutual information:", format(x$mutual_information, digits = digits)))
  show("mean of the grid:", x$mass)
  if (!is.null(x$loglik)) {
    wide <- function(value) format(value, digits = max(digits, 6L))
    cat(sprintf("  logLik %s (leave-one-out %s), effective parameters %s\n", wide(x$loglik), wide(x$loo),
                format(x$df, digits = digits)))
    cat(sprintf("  AIC %s, cAIC %s, BIC %s\n", wide(x$aic), wide(x$caic), wide(x$bic)))
  }
  invisible(x)
}

#' Summary of a bandwidth search
#'
#' The chosen bandwidth in rank units and on the copula scale (`bw / n`),
#' its criterion and likelihood figures ([logLik.kelno_bw()]), how much of
#' the curve was evaluated, and the evaluations next to the maximum, with
#' how far each falls below it. `nobs()` is the number of observations.
#'
#' @param object An object of class `kelno_bw` from [select_bw()].
#' @param x An object of class `summary.kelno_bw`.
#' @param digits Significant digits of the printed figures.
#' @param ... Unused.
#' @return `summary()` gives an object of class `summary.kelno_bw`, a list
#'   with `bw`, `bw_copula` (`bw / n`), `criterion`, `scale`, `loglik` (the
#'   `"logLik"` object), `aic`, `bic`, `n`, `d`, `evaluations`, `finite`
#'   (evaluations with a finite criterion), `range` (of the bandwidths
#'   evaluated), `at_edge`, `independence` and `near` (a data frame of the
#'   evaluations next to the chosen bandwidth: `bw`, `bw_copula`,
#'   `criterion` and `below`, the drop from the maximum). `print()` returns
#'   its argument invisibly; `nobs()` an integer.
#' @examples
#' sel <- select_bw(faithful)
#' summary(sel)
#' nobs(sel)
#' @export
summary.kelno_bw <- function(object, ...) {
  curve <- object$curve[order(object$curve$bw), , drop = FALSE]
  best <- which(curve$bw == object$bw)[1L]
  rows <- max(1L, best - 2L):min(nrow(curve), best + 2L)
  near <- data.frame(bw = curve$bw[rows], bw_copula = curve$bw[rows] / object$n,
                     criterion = curve$criterion[rows], below = object$criterion - curve$criterion[rows])
  ll <- stats::logLik(object)
  structure(list(bw = object$bw, bw_copula = object$bw / object$n, criterion = object$criterion,
                 scale = object$scale, loglik = ll, aic = stats::AIC(object), bic = stats::BIC(object),
                 n = object$n, d = object$d, evaluations = nrow(curve), finite = sum(is.finite(curve$criterion)),
                 range = range(curve$bw), at_edge = object$at_edge, independence = isTRUE(object$independence),
                 near = near),
            class = "summary.kelno_bw")
}

#' @rdname summary.kelno_bw
#' @export
print.summary.kelno_bw <- function(x, digits = 4, ...) {
  cat(sprintf("Bandwidth search (kelno): %d observations of %d variable%s\n", x$n, x$d,
              if (x$d == 1L) "" else "s"))
  cat(sprintf("  bandwidth: %s rank units, bw / n = %s on the copula scale\n",
              format(x$bw, digits = digits), format(x$bw_copula, digits = digits)))
  cat(sprintf("  criterion: %s (total leave-one-out log-likelihood, %s scale); AIC %s, BIC %s\n",
              format(x$criterion, digits = max(digits, 7L)), x$scale,
              format(x$aic, digits = max(digits, 7L)), format(x$bic, digits = max(digits, 7L))))
  cat(sprintf("  curve:     %d evaluations (%d finite) from %s to %s\n", x$evaluations, x$finite,
              format(x$range[1L], digits = digits), format(x$range[2L], digits = digits)))
  table <- data.frame(bw = format(x$near$bw, digits = digits), `bw / n` = format(x$near$bw_copula, digits = digits),
                      criterion = format(x$near$criterion, digits = max(digits, 7L)),
                      `below the maximum` = format(x$near$below, digits = digits), check.names = FALSE)
  lines <- utils::capture.output(print(table, row.names = FALSE, right = TRUE))
  cat("  next to the maximum:\n", paste0("    ", lines, "\n"), sep = "")
  if (x$independence) {
    cat("  The criterion rises up to the largest bandwidth, n: the data look independent.\n")
  } else if (x$at_edge) {
    cat("  The chosen bandwidth is at the edge of the search: the maximum may lie beyond it.\n")
  }
  invisible(x)
}

#' @rdname summary.kelno_bw
#' @export
nobs.kelno_bw <- function(object, ...) as.integer(object$n)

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
