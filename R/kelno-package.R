#' kelno: exact kernel smoothing on ranks
#'
#' kelno replaces each variable of a sample by its ranks and smooths on the
#' integer rank grid with a discrete Gaussian kernel whose bandwidth is given
#' in rank units. Every result is a fixed sequence of double operations, so it
#' is the same to the last bit on every run.
#'
#' - [loo_loglik()]: the leave-one-out log-likelihood of every observation,
#'   in a windowed and an all-pairs form, on the rank or the copula scale.
#' - [select_bw()]: the bandwidth that maximises their sum (likelihood
#'   cross-validation), optionally on several R processes.
#' - [rank_density()]: the smoothed bivariate rank distribution, a copula
#'   density on the `n` by `n` rank grid.
#' - [predict.kelno_density()], [summary.kelno_density()],
#'   [simulate.kelno_density()]: the fitted copula density at new points, its
#'   copula and conditional distributions, its dependence measures and draws
#'   from it; [logLik.kelno_bw()] for [AIC()] and [BIC()] of a bandwidth fit.
#'
#' By default the copula-scale estimates are divided by the kernel mass that
#' each rank can receive on the cut grid (`edge = "renormalise"`) and mixed
#' with the independence copula (`mix = 1 / n`); `edge = "none", mix = 0`
#' gives the raw estimates. Every function works on the rows in
#' lexicographic order of their values, so no result depends on the order of
#' the rows, and ties are broken in one way everywhere (`ties = "average"`,
#' mid-ranks used through their floor).
#'
#' The native routines are called through `.C` and are not registered with
#' R: they are found by name in the package's shared library.
#'
#' @keywords internal
#' @useDynLib kelno
#' @useDynLib kelnoprobit, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
