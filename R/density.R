#' Copula density of two variables
#'
#' Estimates the copula density of two variables from their ranks. By
#' default (`method = "auto"`) several estimators are fitted, each with its
#' smoothing parameter chosen by exact leave-one-out likelihood on the copula
#' scale, and combined: the weights of the combination maximise the
#' leave-one-out likelihood of the result. `method = "rank"` is the
#' rank-scale kernel estimate on the `n` by `n` rank grid described below.
#' Every method's fit is a copula density: its margins are uniform, so that
#' \eqn{C(u, 1) = u}{C(u, 1) = u}, the h-functions are the partial derivatives of
#' the copula and lie in \[0, 1\], and draws have uniform margins, whatever
#' the ties in the data.
#'
#' @section Estimator families:
#' - `"rank"`: the discrete Gaussian kernel on the integer rank grid, edge
#'   corrected and mixed with independence (below), bandwidth from
#'   [select_bw()]. It is best where the copula is close to independence or
#'   weakly dependent, and where the structure is finer than a smooth family
#'   follows.
#' - `"probit"`, `"loglinear"`, `"logquadratic"`: the pseudo-observations
#'   `u = r / (n + 1)` are taken to normal scores `z = qnorm(u)`, whose
#'   density is estimated with a normal kernel of bandwidth matrix
#'   \eqn{h^2 S}{h^2 S} (`S` the covariance of the scores) by a local fit of its
#'   logarithm of degree 0 (the transformation estimator), 1 or 2 (local
#'   likelihood; Geenens, Charpentier and Paindaveine 2017); the copula
#'   density is \eqn{f(z_1, z_2) / (\phi(z_1) \phi(z_2))}{f(z1, z2) / (phi(z1) phi(z2))}.
#'   Peaks of the copula in a corner become bounded bumps on that scale,
#'   which these families follow where the rank-scale estimate cannot. `bw`
#'   is `h`, in units of the scores' principal axes.
#' - the parametric families of rvinecopulib's `bicop()`, by its names:
#'   `"indep"`, `"gaussian"`, `"t"`, `"clayton"`, `"gumbel"`, `"frank"`,
#'   `"joe"`, `"bb1"`, `"bb6"`, `"bb7"`, `"bb8"`, and the rotations by 90,
#'   180 and 270 degrees of those that are not symmetric (`"clayton_90"`,
#'   `"gumbel_180"`, ...), each fitted by maximum likelihood on the
#'   pseudo-observations (starting from the inversion of Kendall's tau),
#'   with standard errors from the observed information. Their leave-one-out
#'   values are those of the fit without each observation, by a
#'   second-order expansion of the score about the fit that falls back on
#'   the refit itself wherever it is not trusted (equal to `n` refits to
#'   about \eqn{10^{-6}}{1e-6} nats an observation on the bench). A
#'   parametric family is evaluated by its formulas: [predict.kelno_density()]
#'   gives its exact density, copula, h-functions and inverses.
#' - `"auto"`: `"rank"`, `"loglinear"` and `"logquadratic"`, stacked; with
#'   `family_set = "all"` (or `"parametric"`, or names) the parametric
#'   families too. The parametric
#'   families are preselected by the sign of the sample's Kendall's tau, as
#'   rvinecopulib's `presel` does (90 and 270 degrees for negative
#'   dependence, 0 and 180 for positive, the others always); each is
#'   screened at its best start from tau by AIC. Beside the kernel
#'   families (`family_set = "all"`) the one of lowest AIC is fitted and
#'   enters the stack, and stays there only where the stack gains more over
#'   the kernel families' own stack than log(K) + 1 nats, K the parametric
#'   candidates: the optimism of a family chosen among K by the sample and
#'   of its weight. Among parametric families alone the 3 of lowest AIC are
#'   fitted and stacked; when the best of them alone gains less than the
#'   number of weights the stack adds (k - 1 nats for k families of
#'   positive weight), the estimate is that family alone. A stack with
#'   parametric components is their mixture with the grid of the kernel
#'   families: every type of
#'   [predict.kelno_density()], [simulate.kelno_density()] and the
#'   dependence measures are the mixture's, the components by their
#'   formulas (`mixture` in the object); the grid (`density`) then holds
#'   the mixture at the cell centres, for plots.
#'
#' The probit families and `"auto"` give an `m` by `m` grid (`grid`, 256 by
#' default, at most `n`) of the estimate at the cell centres
#' \eqn{((a - 1/2) / m, (b - 1/2) / m)}{((a - 1/2) / m, (b - 1/2) / m)}, mixed with independence
#' (`mix`) and scaled to uniform margins by iterative proportional fitting,
#' so that every row and column has mean 1 and the copula has
#' \eqn{C(u, 1) = u}{C(u, 1) = u} and \eqn{C(1, v) = v}{C(1, v) = v} at the cell borders;
#' [predict.kelno_density()] reads it bilinearly between the centres. Each
#' bandwidth maximises the leave-one-out criterion
#' \deqn{\sum_i \log \hat c_{-i}(u_i),}{sum_i log c_-i(u_i),}
#' where \eqn{\hat c_{-i}}{c_-i} is exactly that estimate (grid, mixture,
#' bilinear reading) built without observation `i`, with the margin factors
#' of the whole sample; for `"rank"` the criterion is that of
#' [select_bw()]. The sums run over the rows in lexicographic order, so the
#' results do not depend on the order of the rows.
#'
#' The search for a probit family's bandwidth scales the margins to a
#' relative tolerance of \eqn{10^{-6}}{1e-6} (every criterion within about
#' \eqn{10^{-6}}{1e-6} of the delivered one); it brackets the criterion's
#' peak with points 30 % apart and takes the vertex of the parabola through
#' the best three, where the grid and the criterion are computed at full
#' tolerance. Up to `n = m^2 / 16` observations, where the grid costs more
#' than the observations, the search runs on a grid of 64 cells a side,
#' whose criterion peaks a little below the delivered grid's, and the
#' delivered grid is made once, at 1.07 times that peak (on the quality
#' bench, as good out of sample as searching the delivered grid too, in
#' 40 % less time). The work of every evaluation is shared out over
#' [kelno_threads()] threads, with the same bits.
#'
#' In `"auto"`, the rank family's bandwidth maximises its own criterion
#' (found by the same search, not [select_bw()]'s grid, on the windowed
#' sums up to an eighth of the ranks, at least 250: the criterion climbs
#' further only near independence, where the family weighs nothing and
#' each step costs most), and its grid and
#' margin scaling are made only when its weight in the stack, weighed on
#' its estimate before the scaling, is 0.01 or more; otherwise it is left
#' out (`screened` in `families`). Above 20,000 observations the stack is
#' first fitted on 10,000 rows at a fixed stride of the sorted sample: a
#' family whose weight there (by the best criterion, not moved towards the
#' sample's rho) is below 0.01 is not fitted on all rows, and the
#' bandwidths found there start the searches on all rows.
#'
#' The weights of the stack are those of its best leave-one-out likelihood
#' moved towards the sample's Spearman's rho, while that likelihood falls
#' by at most half a nat (less than the optimism of a single weight, about
#' one), and at most a thousandth of a nat an observation below 500: every
#' kernel estimate is pulled towards independence by its smoothing, a
#' family smoothed further more so, and the rho of a mixture is its
#' families' rho weighted. Among the weights within that margin the stack
#' takes those whose rho is nearest the sample's (the best by the criterion
#' at that rho), never past the family of rho furthest that way. On the
#' quality bench this took the mean absolute bias of the fit's rho from
#' 0.018 to 0.015 at n = 500 and from 0.0066 to 0.0057 at 2,000, with the
#' same scores out of sample to 0.001. `match_rho = FALSE` gives the
#' weights of the best criterion alone; the move is not made with
#' observation weights, or where a parametric family weighs in the stack.
#'
#' A column with a single value is refused, and heavily tied data are warned
#' of as in [select_bw()]: a copula of discrete margins is not identified;
#' `ties = "random"` (randomised ranks) or jittering gives a sound estimate.
#' Two variables whose ranks are the same or reversed (the copula of a
#' variable with itself, or with its negative, which has no density) are
#' refused by every method.
#'
#' @section Observation weights:
#' `weights`, as rvinecopulib's `bicop()` takes them, weigh each
#' observation in the estimate and in every criterion it is chosen by. They
#' are scaled to mean 1 (their scale changes nothing; weights all alike are
#' the unweighted fit, bit for bit). The stack's rank family counts each
#' observation in its cell with its weight (its bandwidth is then searched
#' on that estimate from the start, without the windowed sums), a probit
#' family bins each score with its weight (the kernel estimate
#' \eqn{\sum_i w_i K(z - z_i) / \sum_i w_i}{sum_i w_i K(z - z_i) / sum_i w_i},
#' and so the local fits), a parametric family maximises
#' \eqn{\sum_i w_i \log c(u_i; \theta)}{sum_i w_i log c(u_i; theta)}, and
#' the criterion of every family and of the stack is
#' \eqn{\sum_i w_i \log \hat c_{-i}(u_i)}{sum_i w_i log c_-i(u_i)}, where
#' leaving observation `i` out sets its weight to 0. The stack's weights
#' maximise the same weighted criterion, and `logLik()`, `edf` (see
#' [logLik.kelno_density()]) and AIC weigh each observation's term. The
#' ranks, and so the pseudo-observations and the normal scores' principal
#' axes, are those of the sample as it is, unweighted (rvinecopulib takes
#' pseudo-observations as given). `method = "rank"` alone, the exact
#' rank-scale grid of the native kernel sums, weighs every observation
#' alike and is refused with weights.
#'
#' @section The rank-scale estimate:
#' Every observation spreads a two-dimensional kernel window of mass 1
#' centred on its pair of ranks (bandwidth `bw` in both directions); \eqn{J(r, c)}
#' is the sum of these windows at cell `(r, c)` and \eqn{n J(r, c)} the raw
#' copula density (a density with respect to the uniform distribution on the
#' `n^2` cells, so that a value above 1 marks a pair of ranks more frequent
#' than under independence). The kernel is cut at the ends of the rank range,
#' so rank `r` can receive only \eqn{M(r) = \sum_{t=1}^n K(t - r)}{M(r) = sum over t = 1..n of K(t - r)}
#' of a unit of mass (see [loo_loglik()]). Cell `(r, c)` holds
#' \deqn{(1 - mix) \, \frac{n J(r, c)}{M(r) M(c)} + mix}{(1 - mix) * n * J(r, c) / (M(r) * M(c)) + mix}
#' with `edge = "renormalise"` (the default), and the same without the
#' division with `edge = "none"`, whose grid loses mass near the edges (its
#' mean falls short of 1). The renormalised grid has mean close to 1, also
#' for large bandwidths.
#'
#' The rows of the data are put in lexicographic order of their values
#' before they are ranked, so the grid does not depend on their order. An
#' observation of (mid-)rank `k` lies in the cell that holds its
#' pseudo-observation `k / (n + 1)`, the rule by which
#' [predict.kelno_density()] reads a point: an integer rank `k` in cell `k`,
#' a mid-rank `k + 1/2` (from `ties = "average"`, the default) in cell
#' `k + 1` in the lower half of the ranks and in cell `k` in the upper half,
#' the one of the two nearer the middle. (The bandwidth criterion,
#' [loo_loglik()], takes a mid-rank at the integer below.)
#'
#' Without `bw`, the bandwidth is [select_bw()] on the same two variables
#' with the same `edge`, `mix` and `ties`, chosen on the ranks the grid is
#' made of (with `ties = "random"`, the same draw).
#'
#' The margins of that grid are close to uniform but not exactly (on
#' `MASS::geyser`, whose durations tie, its column means run from 0.76 to
#' 1.54): by default (`margins = "uniform"`) the grid is scaled to uniform
#' margins by iterative proportional fitting (cell `(r, c)` times
#' \eqn{a_r b_c}{a_r b_c}, every row and column of mean 1), as the other
#' families are, so that the fit is a copula density; its leave-one-out
#' values are read through the same factors at each observation's cell.
#' `margins = "kernel"` leaves the margins as the kernel gives them: the
#' estimate of earlier versions of kelno, bit for bit.
#'
#' The native routine can also mix the joint term with the product of the
#' smoothed marginals: with `product_weight` \eqn{\omega > 0}{w > 0} the raw
#' cell is \eqn{(1 - \omega) n J(r, c) + \omega M_1(r) M_1(c)}{(1 - w) n J(r, c) + w M1(r) M1(c)},
#' where \eqn{M_1}{M1} is the marginal that bandwidth `bw_marginal` gives a
#' sample holding each rank once; the edge division and `mix` then apply to
#' that cell. It is 0 by default.
#'
#' The exact grid (`grid = n`) takes `8 * n^2` bytes, and about twice that
#' while it is made (`.C` hands back a copy): 200 MB for `n = 5000`, 400 MB
#' while it is made. The edge division and the mixture work in place on
#' blocks of columns, so they add little memory (and about 1 s at
#' `n = 8000`). It is the default up to `n = 2000`.
#'
#' A fit whose estimated memory exceeds the option `kelno.max_memory` (by
#' default the memory the system gives the R process) is refused before it
#' starts, naming the estimate: about \eqn{16 n^2}{16 n^2} bytes for the exact
#' grid, \eqn{36 m^2}{36 m^2} for a coarse one of side `m`, \eqn{96 m^2}{96 m^2}
#' and 80 MB for a probit family, the sum of its families and
#' \eqn{32 m^2}{32 m^2} for `"auto"` (the families may run at once), and
#' about 400 bytes an observation for the searches (see [kelno]).
#'
#' @section Large samples:
#' With `grid = m` below `n` (the default is 512 from `n = 2001` on), the
#' ranks are binned into `m` by `m` counts, cell `a` holding the ranks
#' `r` with `ceiling(r / (n + 1) * m) = a` (the same rule), and the
#' counts are smoothed separably with the discrete Gaussian kernel of the
#' coarse lattice at bandwidth `bw * m / n`; the edges are renormalised and
#' `mix` applied as on the exact grid. Time grows with `m^2` times the
#' kernel's reach in cells, plus `n`, and memory with `m^2 + n`, not `n^2`,
#' so a million observations take well under a second once the bandwidth is
#' known. This path goes through matrix products and agrees
#' with the exact grid to rounding (at `m = n`), not bit for bit. Cell
#' `(a, b)` stands for the square `((a - 1) / m, a / m] x ((b - 1) / m, b / m]`
#' of the copula scale.
#'
#' @param x A numeric vector (with `y`), or a matrix or data frame of two
#'   numeric columns (without `y`).
#' @param y `NULL`, or a numeric vector of the same length as `x`.
#' @param bw `NULL` to choose the bandwidth by leave-one-out likelihood, or
#'   for a single family its bandwidth, in that family's units (the fit's
#'   `bw_units`): for `"rank"`, in rank units (`bw / n` on the copula
#'   scale), a `kelno_bw` object from [select_bw()] on the same data (as many
#'   observations of two variables, the same `ties`, `edge` and `mix`; its
#'   bandwidth is used) or a single finite number greater than 0, at most
#'   `10 * n`; a number below 1, narrower than one rank, gets a warning that
#'   gives it on the copula scale in rank units (kdecopula's and
#'   rvinecopulib's bandwidths are on the copula or the normal scores'
#'   scale); for the probit families, in units of the normal scores'
#'   principal axes, a number in \[0.02, 10\].
#' @param method `"auto"`, `"rank"`, `"probit"`, `"loglinear"`,
#'   `"logquadratic"` or a parametric family by its name, a rotation by its
#'   name and angle (`"clayton_90"`; see the section on families). When `bw`
#'   is given and `method` is not, `"rank"`.
#' @param family_set For `"auto"`, the families it stacks, as
#'   rvinecopulib's `family_set` names them: `NULL` or `"nonparametric"`
#'   (the default: the kernel families alone), `"all"` (those and every
#'   parametric family), `"parametric"`, or a vector of those words and of family
#'   names (`"clayton"` for every rotation of it, `"clayton_90"` for one).
#' @param edge `"renormalise"` to divide every cell by \eqn{M(r) M(c)},
#'   `"none"` for the raw grid (the rank-scale estimate, also within
#'   `"auto"`).
#' @param mix The weight of the independence copula, in \[0, 1\): `NULL` for
#'   the default `1 / n`, as in [select_bw()].
#' @param ties How [rank()] breaks ties: `"average"` (the default),
#'   `"first"`, `"last"`, `"random"`, `"max"` or `"min"`.
#' @param grid The side of the grid. For `"rank"`: `NULL` for `n` up to
#'   2,000 observations and 512 beyond, `n` for the exact rank grid (at most
#'   46,340), or a smaller whole number for a coarse grid (see the section
#'   below). For the other methods: `NULL` for 256 (or `n` when smaller).
#'   At most `n`.
#' @param bw_marginal The bandwidth of the marginal in the product term;
#'   `NULL` for `bw`.
#' @param product_weight The weight of the product of the smoothed marginals
#'   in the native routine, in \[0, 1\]; 0 by default. Exact grid only.
#' @param weights `NULL`, or a weight for each observation: finite, 0 or
#'   more, at least two above 0 (see the section on weights). Not for
#'   `method = "rank"` alone.
#' @param match_rho For `"auto"`: `TRUE` (the default) to move the stack's
#'   weights towards the sample's Spearman's rho within half a nat of its
#'   best leave-one-out likelihood (see Details), `FALSE` for the weights of
#'   the best.
#' @param margins For `"rank"`: `"uniform"` (the default) to scale the grid
#'   to uniform margins, a copula density; `"kernel"` for the grid with the
#'   margins the kernel gives it (earlier versions' estimate). The other
#'   methods are always scaled.
#' @return An object of class `kelno_density`, a list with
#'   \item{density}{the `grid` by `grid` matrix: row `r` for rank `r` of the
#'     first variable, column `c` for rank `c` of the second (on a coarse
#'     grid, for the `r`-th and `c`-th bins of ranks; for the other methods,
#'     the cell centres);}
#'   \item{method, reading}{the method, and how [predict.kelno_density()]
#'     reads the grid (`"cell"` or `"bilinear"`);}
#'   \item{bw, bw_units}{the bandwidth used (`NA` for `"auto"`, whose
#'     families each have their own) and its units: `"rank units"` for
#'     `"rank"`, `"principal axes of the normal scores"` for the probit
#'     families;}
#'   \item{edge, mix, ties, n, grid}{the settings;}
#'   \item{criterion}{the leave-one-out criterion of the estimate (for
#'     `"rank"`, that of its [select_bw()] search, `NA` when `bw` was a
#'     number);}
#'   \item{names}{the names of the two variables.}
#'   For `"rank"` also `bw_marginal`, `product_weight`, `selection` (the
#'   `kelno_bw` object the bandwidth came from, or `NULL`), `margins` and,
#'   for uniform margins, `margin_factors` (the row and column factors
#'   `rows` and `cols`); for the other
#'   methods `families` (a data frame of each family, its bandwidth and its
#'   units, its criterion and its weight in the estimate, and whether it was
#'   left out at screening, `screened`: its weight is then 0, and its
#'   bandwidth and criterion those of its estimate before the margin
#'   scaling, or `NA` where it was screened on a subsample, whose stack is
#'   then `screening`), `loo` (the
#'   leave-one-out log density at each observation, in the caller's order;
#'   they sum to `criterion`), `fits` (each family's bandwidth search, or
#'   a parametric family's `parameters`, `se`, `loglik`, `tau` and
#'   `tail`), `edf` (the effective number of parameters,
#'   [logLik.kelno_density()]) and, when parametric families weigh in the
#'   estimate, `mixture`: its `components` (each one's `family`, `weight`,
#'   `parameters`, `se`, `loglik`, `tau` and `tail`), the weight of the
#'   kernel families (`kernel_weight`) and their grid of mass 1
#'   (`kernel_density`).
#'   For every method `ranks` (the ranks of the sample, in the caller's
#'   order; [pseudo_obs()] gives the pseudo-observations `rank / (n + 1)`)
#'   and `empirical_margins` (the sorted values of each variable, which take
#'   new data to the copula scale), and `call`, so that [update()] refits
#'   with other arguments. [as.matrix()] gives the matrix.
#' @seealso [plot.kelno_density()]; [select_bw()] for the bandwidth.
#' @examples
#' dens <- rank_density(faithful)
#' dens
#' plot(dens)
#' # one family, and the rank-scale estimate, alone
#' quadratic <- rank_density(faithful, method = "logquadratic")
#' rank <- update(dens, method = "rank")
#' range(colMeans(as.matrix(rank)))
#' # its margins as the kernel gives them, and the raw grid of earlier versions
#' kernel <- update(rank, margins = "kernel")
#' range(colMeans(as.matrix(kernel)))
#' raw <- rank_density(faithful, bw = 8, edge = "none", mix = 0, margins = "kernel")
#' # a coarse 64 x 64 grid
#' coarse <- rank_density(faithful, bw = 8, grid = 64)
#' dim(as.matrix(coarse))
#' @export
rank_density <- function(x, y = NULL, bw = NULL, method = "auto", edge = edge_corrections,
                         mix = NULL, ties = "average", grid = NULL, bw_marginal = NULL, product_weight = 0,
                         margins = density_margins, family_set = NULL, weights = NULL, match_rho = TRUE) {
  call <- match.call()
  pair <- check_pair(x, y, c(deparse1(substitute(x)), deparse1(substitute(y))))
  x <- pair$x
  n <- nrow(x)
  method <- if (missing(method) && !is.null(bw)) bandwidth_method else check_choice(method, density_methods(), "method")
  product_weight <- check_unit_interval(product_weight, "product_weight")
  edge <- check_choice(edge, edge_corrections, "edge")
  mix <- check_mix(mix, default_mix(n))
  ties <- check_choice(ties, rank_ties, "ties")
  margins <- check_choice(margins, density_margins, "margins")
  labels <- if (is.null(y)) column_labels("x", x) else c("'x'", "'y'")
  options <- list(bw_marginal = bw_marginal, product_weight = product_weight,
                  margins = if (margins != "uniform") margins)
  check_family_options(method, options)
  row <- method_row(method)
  side <- if (is.null(grid)) row$side(n) else check_grid_side(grid, "grid", n)
  check_fit_memory(method, n, side, given = !is.null(grid))
  family_set <- check_family_set(family_set, method)
  weights <- check_method_weights(weights, n, method)
  settings <- list(mix = mix, edge = edge, ties = ties, side = side, options = options, family_set = family_set,
                   weights = weights, match_rho = check_flag(match_rho, "match_rho"))
  checked <- check_method_bandwidth(method, bw, n, settings)
  settings[c("bw", "selection", "options")] <- checked[c("bw", "selection", "options")]
  if (is.null(settings$selection)) warn_bandwidth_units(method, settings$bw, n)
  fit_pair(x, method, settings, execution_plan(), pair$names, call, labels)
}

# A bandwidth in rank units below one rank is narrower than the lattice it
# smooths, and is most likely a bandwidth on another scale (kdecopula's and
# rvinecopulib's are on the copula or the normal scores' scale): a warning
# gives the conversions.
warn_bandwidth_units <- function(method, bw, n) {
  units <- method_row(method)$units
  if (is.null(bw) || !identical(units, "rank units") || bw >= 1) return(invisible(NULL))
  warning(sprintf(paste("'bw' = %s is in rank units for method = \"%s\", narrower than one of the %d",
                        "ranks: a bandwidth of %s on the copula scale is bw = %s rank units (bw * n); one",
                        "on the normal scores' scale (kdecopula's, rvinecopulib's) is a bandwidth of",
                        "method = %s"),
                  describe_value(bw), method, n, describe_value(bw), format(bw * n, digits = 4),
                  normal_scale_methods()), call. = FALSE)
}

# The copula of the two columns of `x` (values, or pseudo-observations of a
# vine's tree), ranked with settings$ties, fitted by `method` as `plan`
# says: a kelno_density. `settings` as rank_density() checks them (mix,
# edge, ties, side, bw, selection, options); `labels` name the columns for
# the checks of ties and of columns whose ranks are the same or reversed,
# NULL when the caller has made them; `call` is kept for update().
fit_pair <- function(x, method, settings, plan, names, call = NULL, labels = NULL) {
  arranged <- arrange_sample(x, settings$ties, settings$weights)
  if (!is.null(labels)) {
    check_ties(arranged, labels)
    check_not_monotone(arranged$ranks)
  }
  fit <- fit_method(method, arranged, settings, plan, call)
  density_object(fit, method, method_row(method), settings, arranged, x, names, call)
}

# The settings of fit_pair() for `method` with its bandwidths chosen by the
# fit, the edge correction and the arguments only some families take at
# their defaults (margins scaled to uniform), as rank_density() makes them.
pair_settings <- function(method, n, mix, ties, side) {
  settings <- list(mix = mix, edge = edge_corrections[1L], ties = ties, side = side,
                   options = list(bw_marginal = NULL, product_weight = 0, margins = NULL))
  checked <- check_method_bandwidth(method, NULL, n, settings)
  settings[c("bw", "selection", "options")] <- checked[c("bw", "selection", "options")]
  settings
}

# A fit that would need more memory than kelno may take is refused before
# it starts, blaming the grid when the caller gave it and the sample
# otherwise.
check_fit_memory <- function(method, n, side, given) {
  bytes <- method_memory(method, n, side)
  fit <- sprintf("a fit of method \"%s\"", method)
  if (given) {
    check_memory(bytes, "grid", sprintf("asks for %s on a %d x %d grid", fit, side, side),
                 "A smaller 'grid' needs less (the memory grows with its square)")
  } else {
    check_memory(bytes, "x", sprintf("has %s observations for %s", format(n, big.mark = ","), fit),
                 "A subsample needs less")
  }
}

# The two variables of rank_density() as one matrix of two columns, and
# their names (`names`: how the caller wrote x and y).
check_pair <- function(x, y, names) {
  x <- check_data(x, "x")
  if (is.null(y)) {
    if (ncol(x) != 2L)
      stop_arg("x", "must have exactly two columns when 'y' is not given, not ", ncol(x))
    names <- if (is.null(colnames(x))) paste0(names[1L], c("[, 1]", "[, 2]")) else colnames(x)
    return(list(x = x, names = names))
  }
  if (ncol(x) != 1L) stop_arg("x", "must be a single variable when 'y' is given, not ", ncol(x), " columns")
  y <- check_data(y, "y")
  if (ncol(y) != 1L) stop_arg("y", "must be a single variable, not ", ncol(y), " columns")
  if (nrow(y) != nrow(x))
    stop_arg("y", "must have the length of 'x' (", nrow(x), "), not ", nrow(y))
  list(x = cbind(x, y), names = names)
}

# The kelno_density object: the grid, the settings every method has, what
# the method adds, and what the toolbox needs of the sample: its ranks in
# the caller's order, and its sorted columns, the empirical margins that
# take new data to the copula scale. Leave-one-out values come back in the
# caller's order.
density_object <- function(fit, method, row, settings, arranged, x, names, call) {
  n <- nrow(x)
  ranks <- matrix(0, n, 2L, dimnames = list(rownames(x), names))
  ranks[arranged$order, ] <- arranged$ranks
  loo <- if (!is.null(fit$loo)) {
    values <- double(n)
    values[arranged$order] <- fit$loo
    list(loo = values)
  }
  stack <- if (!is.null(fit$families)) {
    c(list(families = fit$families, fits = fit$fits, edf = fit$edf),
      if (!is.null(fit$screening)) list(screening = fit$screening),
      if (!is.null(fit$mixture)) list(mixture = fit$mixture))
  }
  structure(c(list(density = fit$grid, bw = fit$bw, bw_units = row$units, edge = settings$edge, mix = settings$mix,
                   ties = settings$ties, n = n, grid = nrow(fit$grid), names = names, method = method,
                   reading = fit$reading, criterion = fit$criterion),
              fit$fields, stack, loo,
              if (!is.null(settings$weights)) list(weights = stats::setNames(settings$weights, rownames(x))),
              list(ranks = ranks,
                   empirical_margins = matrix(c(sort(x[, 1L]), sort(x[, 2L])), n, 2L, dimnames = list(NULL, names)),
                   call = call)),
            class = "kelno_density")
}
