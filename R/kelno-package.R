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
#' @section Options:
#' - `kelno.threads`: the processes that share one evaluation
#'   ([kelno_threads()]).
#' - `kelno.max_memory`: the most memory, in bytes, that one call may take
#'   (`Inf` for no limit). By default it is what the system gives the R
#'   process: the machine's physical memory, or less where the process's
#'   control group or address space is limited. A call whose estimate
#'   exceeds it is refused before anything large is allocated, with the
#'   estimate and how to need less: a grid of [rank_density()] (the exact
#'   rank grid of `n` observations needs about \eqn{16 n^2}{16 n^2} bytes while
#'   `.C` hands it back), [simulate.kelno_density()] (about 240 bytes a
#'   draw), [persp.kelno_density()] and the contours with normal margins
#'   (about 240 bytes a point), [summary.kelno_density()] (about 80 bytes a
#'   cell). On a shared server, set it below the machine's memory, e.g.
#'   `options(kelno.max_memory = 8e9)`.
#' - `kelno.progress`: `TRUE` shows a progress bar for long work (a
#'   bandwidth search of more than about \eqn{2 \cdot 10^9}{2e9} kernel
#'   products, one evaluation of more than \eqn{5 \cdot 10^{10}}{5e10}),
#'   `FALSE` never; by default it shows in interactive sessions.
#'
#' @section Processes:
#' Work shared over processes forks them from the calling R process only
#' (never from a forked one), at most as many at once as the plan has
#' (`threads`, or `cl` forked workers; 2 under `_R_CHECK_LIMIT_CORES_`).
#' Every result is checked as it arrives: the first that is missing (a
#' process killed, by the system for lack of memory or by a signal), an
#' error or of the wrong kind ends the call at once, with every other
#' process, naming what failed. No forked process outlives the call,
#' whether it ends, fails or is interrupted; on Linux a forked process also
#' ends with its parent when the parent is killed.
#'
#' @keywords internal
#' @useDynLib kelno
#' @useDynLib kelnocopula, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
