# The likelihood of a fitted copula density: its fitted values, in-sample
# and leave-one-out log-likelihoods and number of observations.

#' Fitted values and likelihood of a copula density
#'
#' `fitted()` gives the density of a [rank_density()] fit at the sample's
#' own pseudo-observations, read as [predict.kelno_density()] reads it, in
#' the row order of the data. `logLik()` gives the in-sample log-likelihood,
#' the total of their logarithms, with the effective number of parameters
#' `edf` as its `df`; [AIC()] and [BIC()] follow from it, and `nobs()` is
#' the number of observations.
#'
#' @section Effective number of parameters:
#' `edf` is the trace of the estimator's influence at the observations, as
#' the peers define it: the sum over the observations of the share of the
#' estimate at each that the observation gives itself,
#' \deqn{edf = \sum_i \frac{\hat c(u_i) - \frac{n - 1}{n} \hat c_{-i}(u_i) - \frac{\alpha_i}{n}}{\hat c(u_i)},}{
#' edf = sum_i (c(u_i) - (n - 1) / n c_-i(u_i) - a_i / n) / c(u_i),}
#' with \eqn{\hat c}{c} the estimate, \eqn{\hat c_{-i}}{c_-i} the same
#' estimate without observation `i` (as in the leave-one-out criterion) and
#' \eqn{\alpha_i}{a_i} the part of the estimate at \eqn{u_i} that the
#' mixture with independence gives (`mix` times the margin factors), which
#' no observation moves. For a kernel estimate that share is the
#' observation's own kernel at its own point, \eqn{K(0) / (n \hat c(u_i))}{K(0) / (n c(u_i))},
#' the diagonal of the estimator's hat matrix:
#' - `"rank"` (alone and in the stack): exactly so, on the rank lattice,
#'   \eqn{(1 - mix) n K(0)^2 / (M(r) M(c))}{(1 - mix) n K(0)^2 / (M(r) M(c))} over the
#'   in-sample value of the kernel estimate at the observation's ranks (the
#'   kernel sum with the observation, divided by `n`); margin factors cancel.
#' - `"probit"`: the same identity on its grid (the transformation
#'   estimator is a kernel estimate of the normal scores), read bilinearly
#'   at the observation as the criterion reads it.
#' - `"loglinear"` and `"logquadratic"`: the same formula, where the
#'   difference that deleting the observation makes to the local fit stands
#'   for its derivative, the influence \eqn{K(0) (M^{-1})_{11} / n}{K(0) (M^-1)_11 / n} of
#'   local likelihood (Loader 1999) that rvinecopulib evaluates; the two
#'   agree to first order in the influence.
#' - `"auto"`: the stack's estimate is \eqn{\sum_k w_k \hat c_k}{sum_k w_k c_k},
#'   so its share at each observation is \eqn{\sum_k w_k s_k / \sum_k w_k \hat c_k}{sum_k w_k s_k / sum_k w_k c_k},
#'   `s_k` the part of family `k`'s estimate the observation gives, with the
#'   weights held fixed.
#'
#' The peers report the same figure under other names:
#' `rvinecopulib::bicop(family_set = "tll")` as `npars` (the sum over the
#' observations of the local likelihood's influence, interpolated from its
#' grid), `kdecopula::kdecop()` as `effp` in `logLik()`'s `df` (locfit's
#' degrees of freedom for its local likelihood methods, the kernel's weight
#' at 0 over the density for the transformation estimator "T"); both use it
#' for AIC and BIC, as kelno does. The figure kelno reported before,
#' the in-sample log-likelihood less the leave-one-out one, is `optimism`:
#' it is larger (on `faithful` about twice `edf`), since
#' \eqn{-\log(1 - s) > s}{-log(1 - s) > s}. `AIC() + 2 (optimism - edf)` is
#' \eqn{-2}{-2} times the leave-one-out log-likelihood, the figure of merit
#' the bandwidths were chosen by.
#'
#' The leave-one-out figure comes with the fit, except for `method = "rank"`,
#' for which it is one evaluation of [loo_loglik()] on the copula scale
#' (read through the margin factors of the fit), made when asked for (a
#' second or so at \eqn{n = 10^5}{n = 1e5}). The in-sample density of a
#' rank-scale fit on a coarse grid (`grid < n`) is that of its coarse
#' cells, while its leave-one-out figure and `edf` are those of the exact
#' kernel sums.
#'
#' A log-likelihood that is not finite (a density of 0 at some observation,
#' possible with `mix = 0`) compares nothing: that figure is then `NA`, and
#' so are the optimism and the criteria from it, with a warning that says
#' which figure and why; so is an effective number of parameters that is
#' not finite.
#'
#' @param object An object of class `kelno_density`.
#' @param ... Nothing: an argument is refused, naming it.
#' @return `fitted()`: a numeric vector of length `n`, named by the row names
#'   of the data. `logLik()`: an object of class `"logLik"` with attributes
#'   `df` (`edf`), `nobs`, `loo` (the leave-one-out log-likelihood) and
#'   `optimism` (the in-sample less the leave-one-out log-likelihood).
#'   `nobs()`: an integer.
#' @references Loader, C. (1999). *Local Regression and Likelihood*.
#'   Springer, New York.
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
  check_dots("fitted() of a kelno_density", ...)
  check_density(object, sample = TRUE)
  stats::predict(object, sample_pseudo(object))
}

#' @rdname fitted.kelno_density
#' @export
logLik.kelno_density <- function(object, ...) {
  check_dots("logLik() of a kelno_density", ...)
  density_likelihood(object)$loglik
}

#' @rdname fitted.kelno_density
#' @importFrom stats nobs
#' @export
nobs.kelno_density <- function(object, ...) {
  check_dots("nobs() of a kelno_density", ...)
  check_density(object, sample = TRUE)
  as.integer(object$n)
}

# The effective number of parameters of a fit, as logLik() gives it in its
# "df" (NA where the method has none or it is not finite), without
# evaluating the in-sample likelihood.
density_edf <- function(object) {
  edf <- method_row(object$method)$likelihood(object)$edf
  if (is.null(edf) || !is.finite(edf)) NA_real_ else edf
}

# The in-sample and leave-one-out log-likelihoods of a fit, summed over the
# observations in lexicographic order of their pseudo-observations (so that
# neither depends on the order of the rows), and its effective number of
# parameters. The leave-one-out figure is on the copula scale, as its method
# defines it (R/families.R).
#
# A figure that is not finite is no likelihood to compare: it comes back NA,
# with a warning that says why, and so does everything computed from it
# (the optimism, AIC and BIC), rather than -Inf, Inf or NaN printed as if
# they were results.
density_likelihood <- function(object) {
  check_density(object, sample = TRUE)
  pseudo <- sample_pseudo(object)
  values <- stats::predict(object, pseudo)
  sorted <- value_order(pseudo)
  inside <- log_likelihood_total(log(values[sorted]), object$weights[sorted])
  figures <- method_row(object$method)$likelihood(object)
  loo <- figures$loo
  edf <- if (is.null(figures$edf)) NA_real_ else figures$edf
  lost <- c(if (!is.finite(inside)) sprintf("the in-sample log-likelihood is %s (some observation has density 0)",
                                             format(inside)),
            if (!is.finite(loo)) sprintf(paste("the leave-one-out log-likelihood is %s (some observation has density",
                                               "0 without itself; with 'mix' > 0 none has)"), format(loo)),
            if (!is.null(figures$edf) && !is.finite(edf))
              sprintf("the effective number of parameters is %s", format(edf)))
  if (length(lost)) {
    warning(sprintf("%s: %s NA, as are the criteria from %s", paste(lost, collapse = ", and "),
                    if (length(lost) > 1L) "these are" else "it is", if (length(lost) > 1L) "them" else "it"),
            call. = FALSE)
    if (!is.finite(inside)) inside <- NA_real_
    if (!is.finite(loo)) loo <- NA_real_
    if (!is.finite(edf)) edf <- NA_real_
  }
  list(loglik = structure(inside, df = edf, nobs = as.integer(object$n), loo = loo, optimism = inside - loo,
                          class = "logLik"),
       loo = loo, edf = edf)
}
