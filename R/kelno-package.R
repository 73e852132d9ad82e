#' kelno: copula densities from ranks, by exact kernel smoothing
#'
#' kelno estimates copula densities from the ranks of the data: the
#' discrete Gaussian kernel on the integer rank grid, whose bandwidth is
#' given in rank units, and local likelihood on the probit scale, stacked,
#' each with its smoothing chosen by exact leave-one-out likelihood; and a
#' copula toolbox on the result. Every result is a fixed sequence of double
#' operations, so it is the same to the last bit on every run.
#'
#' - [loo_loglik()]: the leave-one-out log-likelihood of every observation,
#'   in a windowed and an all-pairs form, on the rank or the copula scale.
#' - [select_bw()]: the bandwidth that maximises their sum (likelihood
#'   cross-validation), optionally on several R processes.
#' - [rank_density()]: the copula density of two variables, by default a
#'   stack of the rank-scale estimate on the `n` by `n` rank grid and local
#'   likelihood families on the probit scale.
#' - [predict.kelno_density()], [summary.kelno_density()], [dependence()],
#'   [simulate.kelno_density()], [fitted.kelno_density()], [pseudo_obs()]:
#'   the fitted copula density at new points (on the copula or the data
#'   scale), its copula, conditional distributions (h-functions conditioning
#'   on the first variable for `"h1"`, as VineCopula, rvinecopulib and
#'   kdecopula do) and their inverses, its dependence measures beside the
#'   sample's (tail dependence among them), likelihood with the effective
#'   number of parameters, and draws from it; [pseudo_obs()] also on data,
#'   as rvinecopulib's and copula's; [contour.kelno_density()] and
#'   [persp.kelno_density()] beside [plot.kelno_density()];
#'   [logLik.kelno_bw()] and [summary.kelno_bw()] for a bandwidth search.
#' - The S3 methods refuse an argument they do not use, naming it, and give
#'   kelno's spelling of a peer's (`cond_var`, `what`, `size`, ...).
#'
#' By default the copula-scale estimates are divided by the kernel mass that
#' each rank can receive on the cut grid (`edge = "renormalise"`) and mixed
#' with the independence copula (`mix = 1 / n`); `edge = "none", mix = 0`
#' gives the raw estimates. Every function works on the rows in
#' lexicographic order of their values, so no result depends on the order of
#' the rows, and ties are broken in one way everywhere (`ties = "average"`,
#' mid-ranks: the leave-one-out sums take them at their floor, the grids and
#' the toolbox at their pseudo-observations `rank / (n + 1)`).
#'
#' The native routines are called through `.C` and are not registered with
#' R: they are found by name in the package's shared library.
#'
#' @keywords internal
#' @useDynLib kelno
#' @useDynLib kelnocopula, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
