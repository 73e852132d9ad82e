# The likelihood of a fitted copula density: its fitted values, in-sample
# and leave-one-out log-likelihoods and number of observations.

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
#' A log-likelihood that is not finite (a density of 0 at some observation,
#' possible with `mix = 0`) compares nothing: that figure is then `NA`, and
#' so are `df` and the criteria from it, with a warning that says which
#' figure and why.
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
  check_density(object, sample = TRUE)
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
nobs.kelno_density <- function(object, ...) {
  check_density(object, sample = TRUE)
  as.integer(object$n)
}

# The in-sample and leave-one-out log-likelihoods of a fit, summed over the
# observations in lexicographic order of their pseudo-observations (so that
# neither depends on the order of the rows). The leave-one-out figure is on
# the copula scale, as its method defines it (R/families.R).
#
# A figure that is not finite is no likelihood to compare: it comes back NA,
# with a warning that says why, and so does everything computed from it
# (the effective number of parameters, AIC and BIC), rather than -Inf, Inf
# or NaN printed as if they were results.
density_likelihood <- function(object) {
  check_density(object, sample = TRUE)
  pseudo <- sample_pseudo(object)
  values <- stats::predict(object, pseudo)
  inside <- log_likelihood_total(log(values[value_order(pseudo)]))
  loo <- method_row(object$method)$loo_total(object)
  lost <- c(if (!is.finite(inside)) sprintf("the in-sample log-likelihood is %s (some observation has density 0)",
                                             format(inside)),
            if (!is.finite(loo)) sprintf(paste("the leave-one-out log-likelihood is %s (some observation has density",
                                               "0 without itself; with 'mix' > 0 none has)"), format(loo)))
  if (length(lost)) {
    warning(sprintf("%s: %s NA, as are the effective number of parameters and the criteria from it",
                    paste(lost, collapse = ", and "), if (length(lost) > 1L) "both are" else "it is"), call. = FALSE)
    if (!is.finite(inside)) inside <- NA_real_
    if (!is.finite(loo)) loo <- NA_real_
  }
  df <- if (is.finite(inside) && is.finite(loo)) inside - loo else NA_real_
  list(loglik = structure(inside, df = df, nobs = as.integer(object$n), loo = loo, class = "logLik"), loo = loo)
}
