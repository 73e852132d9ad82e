#' Bandwidth by likelihood cross-validation
#'
#' Chooses the bandwidth (in rank units) that maximises the total
#' leave-one-out log-likelihood of the edge-corrected, defensively mixed
#' copula density estimate: the sum of
#' `loo_loglik(x, bw, scale = "copula", edge = edge, mix = mix)` over the
#' observations.
#'
#' The kernel is cut at the ends of the rank range; `edge = "renormalise"`
#' divides the estimate by the mass each rank can receive (see
#' [loo_loglik()]), so that a large bandwidth is not penalised for the mass it
#' loses at the edges and the search can reach independence: for independent
#' variables the criterion rises towards 0 as the bandwidth grows, and the
#' top of the search range is the right answer. The mixture with the
#' independence copula (`mix`, default `1 / n`) keeps every contribution
#' finite: without it, an observation with no other within the kernel's reach
#' makes the criterion `-Inf`, and the optimum would sit at the smallest
#' bandwidth that reaches every observation, a property of the truncation
#' rather than of the data. With `mix = 0`, a warning says so when the chosen
#' bandwidth lies next to such a bandwidth.
#'
#' With `edge = "none"` the criterion is the total on the rank scale, as in
#' earlier versions: with `mix = 0` the sum of the raw values
#' `loo_loglik(x, bw, edge = "none", mix = 0)`.
#'
#' Without `bw`, the criterion is evaluated on 16 log-spaced bandwidths from
#' 0.5 to `min(n / 10, 5 * sqrt(n))` (at least 2). When the best of them is the largest (or none
#' gives a finite criterion), the grid goes on upward in the same steps, up
#' to `n`; when it is the smallest, downward to 0.1. Then [optimize()] refines
#' the best grid point on the log scale between its two neighbours. With `bw`, only those
#' candidates are evaluated. The chosen bandwidth is the best point of the
#' returned curve. A bandwidth with a criterion of `-Inf` stays on the curve
#' and is never chosen; when every candidate gives `-Inf`, `select_bw()`
#' stops. The rows are put in lexicographic order and ranked once, so the
#' result does not depend on their order and `ties = "random"` gives every
#' candidate the same ranks.
#'
#' A constant column is refused, and heavily tied data give a warning that
#' names the columns and the share of their tied values, unless
#' `ties = "random"`: see the section on ties in [loo_loglik()].
#'
#' @section Large samples:
#' With `search = "subsample"` (the choice of `"auto"` above 20,000 rows with
#' the default grid) the search above runs on two subsamples of the rows
#' (a tenth of them, at least 5,000, and a quarter of that; rows at a fixed
#' stride of the lexicographically sorted data, so no random numbers are
#' drawn), and the larger one's bandwidth is carried to all `n` rows by the
#' growth measured between the two (a power of `n` between 0.5 and 1; the
#' theory for a smooth copula density gives \eqn{(d + 3) / (d + 4)}). Then a
#' few exact evaluations on all rows near that start find the maximum:
#' three points 10% apart, moved outward two steps at a time while the best is
#' at an end (the points of one step evaluated together, sharing the
#' processes of `threads`), then
#' parabolic steps on the log scale through the best point and its
#' neighbours (golden-section steps where a neighbour is `-Inf`) until the
#' vertex lies within 0.5% of the best point, typically 3 to 6
#' evaluations in all. The
#' reported bandwidth and criterion are always exact evaluations on all
#' rows; on the cases in the tests the bandwidth is within 2% of that of
#' `search = "exhaustive"`. Subsamples of more than 20,000 rows are searched
#' the same way in turn. Below 2,000 rows `"subsample"` searches all rows, as
#' `"exhaustive"` (the result's `search` says which ran).
#'
#' An exact evaluation on all rows costs about `n` times the rows within
#' `3 bw` in the first column times `d` kernel products: at `d = 5` and a
#' million rows some \eqn{10^{12}}{10^12} at the chosen bandwidth, several
#' minutes even on eight processes. With `search = "estimated"` (the choice
#' of `"auto"` where one exact evaluation at the subsamples' start would take
#' more than \eqn{10^{11}}{10^11} products, for `method = "window"` and three
#' variables or more) the same
#' steps run on an estimate of the criterion instead: the exact leave-one-out
#' terms of 25,000 of the rows (at a fixed stride of the first column's
#' order; all rows when there are fewer), each against all `n` rows, their
#' total times `n / 25000`. The same rows serve every bandwidth, so the
#' estimate's error moves little from one bandwidth to the next and the
#' chosen bandwidth is close to that of the exact criterion: within 0.1% on
#' a Gaussian sample of \eqn{10^5}{10^5} rows at `d = 5` (bench/scale.R),
#' within about 2% at `d = 3`; with two variables the criterion is flatter
#' against the noise of the rows (5 to 12% off at \eqn{10^5}{10^5} rows), so
#' `"auto"` does not estimate there. Subsamples of the start above 20,000
#' rows are searched on the estimate too. The reported criterion is the
#' estimate, and `estimate` holds its standard error; [loo_loglik()] at the
#' chosen bandwidth gives the exact terms.
#'
#' @section Parallel evaluation:
#' The native routines run on one thread. `threads` shares every large
#' evaluation over forked processes by blocks of rows, with the same bits
#' (see [loo_loglik()]). `cl` spreads the candidates over R
#' processes instead: a number asks for that many
#' forked workers ([parallel::mclapply()]; on Windows, where forking is not
#' available, the candidates are evaluated in turn), a cluster from
#' [parallel::makeCluster()] runs them there ([parallel::parLapply()]; every
#' node needs kelno installed), and `"future"` hands them to
#' `future.apply::future_lapply()` under the plan set with `future::plan()`
#' (for instance `plan(cluster, workers = c("host1", "host2"))` to use
#' several machines; needs the \pkg{future.apply} package, and kelno on every
#' worker). With `cl`, `threads` defaults to 1, and a worker evaluates each
#' of its candidates in one process: no process forks again. A worker's
#' result that is missing (a forked worker killed by the system), an error
#' or not a single number ends the search with an error that names its
#' bandwidth. The result is the same as without `cl`, bit
#' for bit where the nodes share the processor type and C math library. The
#' refinement runs in the calling process. In interactive sessions (or with
#' the option `kelno.progress = TRUE`) a text progress bar shows when the
#' search is long.
#'
#' @inheritParams loo_loglik
#' @param bw `NULL` for the default grid, or a vector of candidate bandwidths,
#'   each finite, greater than 0 and at most `10 * n`.
#' @param method `"window"` or `"pairs"`, as in [loo_loglik()].
#' @param cl `NULL` (evaluate in this process), a number of forked workers
#'   (more than the machine's cores are capped at that number, with a
#'   warning), a cluster from [parallel::makeCluster()] whose nodes can load
#'   kelno (checked before any work is sent), or `"future"` for the plan of
#'   `future::plan()`.
#' @param threads The number of processes that share each evaluation made
#'   in the calling process; `NULL` for [kelno_threads()], or 1 when `cl`
#'   is given. More than the machine's cores are capped at that number, with
#'   a warning.
#' @param search `"auto"` (the default), `"exhaustive"`, `"subsample"` or
#'   `"estimated"`: see the section on large samples. `"auto"` is
#'   `"subsample"` for more than 20,000 rows with the default grid (or
#'   `"estimated"` where an exact evaluation would be very large),
#'   `"exhaustive"` otherwise.
#' @return An object of class `kelno_bw`, a list with
#'   \item{bw}{the chosen bandwidth;}
#'   \item{criterion}{its total leave-one-out log-likelihood (estimated for
#'     `search = "estimated"`);}
#'   \item{curve}{a data frame of every bandwidth evaluated (`bw`,
#'     `criterion`, and `refined`, `TRUE` for the points [optimize()] added),
#'     in ascending order of `bw`;}
#'   \item{at_edge}{`TRUE` when the chosen bandwidth is the smallest or the
#'     largest evaluated, so that the maximum may lie beyond;}
#'   \item{independence}{`TRUE` when the default grid went up to `n` and the
#'     criterion was still rising: the data look independent;}
#'   \item{scale}{`"copula"`, or `"rank"` with `edge = "none"`: the scale of
#'     the criterion;}
#'   \item{search}{`"exhaustive"`, `"subsample"` or `"estimated"`, the
#'     search that ran;}
#'   \item{start}{for `"subsample"` and `"estimated"`, a list of the
#'     subsample sizes, the bandwidths found on them, the growth exponent and
#'     the start on all rows; `NULL` otherwise;}
#'   \item{estimate}{for `"estimated"`, a list of `rows`, the number of rows
#'     whose terms estimate the criterion, and `se`, the standard error of
#'     the reported criterion; `NULL` otherwise;}
#'   \item{method, n_offset, ties, edge, mix, n, d, default_grid, threads, call}{the settings.}
#' @seealso [plot.kelno_bw()], [rank_density()].
#' @examples
#' sel <- select_bw(faithful)
#' sel
#' plot(sel)
#' select_bw(faithful, bw = c(2, 4, 8, 16))$bw
#' # the criterion is the sum of the copula-scale contributions
#' all.equal(sel$criterion, sum(loo_loglik(faithful, sel$bw, scale = "copula")))
#' @export
select_bw <- function(x, bw = NULL, method = loglik_forms, n_offset = 1, ties = "average",
                      edge = edge_corrections, mix = NULL, cl = NULL, threads = NULL,
                      search = select_searches) {
  call <- match.call()
  x <- check_data(x, "x")
  n <- nrow(x)
  candidates <- if (!is.null(bw)) sort(unique(check_bandwidth(bw, "bw", n, several = TRUE)))
  form <- check_choice(method, loglik_forms, "method")
  n_offset <- check_offset(n_offset, n)
  ties <- check_choice(ties, rank_ties, "ties")
  edge <- check_choice(edge, edge_corrections, "edge")
  # NULL: the default mixture of the sample's size (and of each subsample's)
  mix <- check_mix(mix, default = NULL)
  cl <- check_workers(cl)
  plan <- execution_plan(if (!is.null(threads)) check_threads(threads), cl)
  search <- resolve_search(check_choice(search, select_searches, "search"), is.null(bw), n, form)
  arranged <- arrange_sample(x, ties)
  check_ties(arranged, column_labels("x", x))
  objective <- loglik_objective(arranged, form, n_offset, edge, mix)
  bandwidth_result(search_bandwidth(objective, candidates, search, plan), objective, plan, call)
}

# The kelno_bw object of a search (search_bandwidth(), R/search.R) of the
# leave-one-out criterion: the best point of its curve, and the settings.
bandwidth_result <- function(found, objective, plan, call) {
  curve <- search_curve(found)
  best <- which.max(curve$criterion)
  last <- nrow(curve)
  settings <- objective$settings
  if (settings$mix == 0 && any(curve$criterion[c(best - 1L, best + 1L)[c(best > 1L, best < last)]] == -Inf))
    warning(sprintf(paste("the chosen bandwidth %s lies next to one at which some observation has",
                          "no other within reach (criterion -Inf): the optimum may be set by the",
                          "kernel's truncation rather than by the data; 'mix' > 0 avoids this"),
                    format(curve$bw[best], digits = 4)), call. = FALSE)
  structure(list(bw = curve$bw[best], criterion = curve$criterion[best], curve = curve,
                 at_edge = last > 1L && best %in% c(1L, last),
                 independence = found$default_grid && best == last && curve$bw[last] >= objective$n,
                 scale = settings$scale, method = objective$form, n_offset = settings$n_offset,
                 ties = objective$ties, edge = settings$edge, mix = settings$mix, n = objective$n,
                 d = objective$d, default_grid = found$default_grid, search = found$search,
                 start = found$start, estimate = estimate_summary(found, curve$bw[best]),
                 threads = plan$threads, call = call),
            class = "kelno_bw")
}

# For a search on an estimated criterion, the rows of the estimate and the
# standard error of the criterion at `bw`; NULL otherwise.
estimate_summary <- function(found, bw) {
  if (is.null(found$estimate)) return(NULL)
  list(rows = found$estimate$rows, se = found$estimate$se[match(bw, found$bw)])
}

#' @rdname logLik.kelno_bw
#' @param k The penalty per parameter, as in [stats::AIC()].
#' @details `AIC()` and `BIC()` of several searches refuse to compare criteria
#'   of different scales (the copula-scale criterion of
#'   `edge = "renormalise"` and the rank-scale one of `edge = "none"` differ
#'   by \eqn{n d \log n}{n d log n} and more, whatever the fit) or of
#'   different numbers of observations.
#' @importFrom stats AIC
#' @export
AIC.kelno_bw <- function(object, ..., k = 2) {
  check_comparable(list(object, ...), call_labels(match.call(), "k"), "AIC")
  NextMethod()
}

#' @rdname logLik.kelno_bw
#' @importFrom stats BIC
#' @export
BIC.kelno_bw <- function(object, ...) {
  check_comparable(list(object, ...), call_labels(match.call()), "BIC")
  NextMethod()
}

# The arguments of a call as the caller wrote them, but for those named in `drop`.
call_labels <- function(call, drop = character(0)) {
  args <- as.list(call)[-1L]
  if (!is.null(names(args))) args <- args[!(names(args) %in% drop)]
  vapply(args, deparse1, character(1))
}

# The searches among `objects` must share the scale of their criterion and
# their number of observations for `what` (AIC or BIC) to compare them;
# `labels` name the objects.
check_comparable <- function(objects, labels, what) {
  searches <- vapply(objects, inherits, logical(1), what = "kelno_bw")
  if (sum(searches) < 2L) return(invisible(NULL))
  objects <- objects[searches]
  labels <- labels[searches]
  describe <- function(field, text) {
    values <- vapply(objects, function(o) if (length(o[[field]]) == 1L) format(o[[field]]) else "unknown",
                     character(1))
    if (length(unique(values)) > 1L)
      sprintf(text, paste(sprintf("%s %s", labels, values), collapse = ", "))
  }
  found <- c(describe("scale", "their criteria lie on different scales (%s); use the same 'edge' for all"),
             describe("n", "they were fitted to different numbers of observations (%s)"))
  if (length(found))
    stop(sprintf("%s cannot compare these bandwidth searches: %s", what, paste(found, collapse = "; ")),
         call. = FALSE)
  invisible(NULL)
}

#' @rdname plot.kelno_bw
#' @export
print.kelno_bw <- function(x, digits = 4, ...) {
  check_dots("print() of a kelno_bw", ...)
  cat("Bandwidth by likelihood cross-validation (kelno)\n")
  cat(sprintf("  data:      %d observations of %d variable%s, ties \"%s\"\n",
              x$n, x$d, if (x$d == 1L) "" else "s", x$ties))
  cat(sprintf("  method:    \"%s\", n_offset = %s, edge \"%s\", mix = %s\n", x$method,
              format(x$n_offset), x$edge, format(x$mix, digits = digits)))
  cat(sprintf("  bandwidth: %s rank units (bw / n = %s on the copula scale)\n", format(x$bw, digits = digits),
              format(x$bw / x$n, digits = digits)))
  cat(sprintf("  criterion: %s (total leave-one-out log-likelihood, %s scale)\n",
              format(x$criterion, digits = max(digits, 7L)), x$scale))
  given <- x$curve$bw[!x$curve$refined]
  if (length(given) == 1L) {
    cat("  searched:  1 candidate")
  } else {
    cat(sprintf("  searched:  %d %s from %s to %s", length(given),
                if (x$default_grid) "grid points" else "candidates",
                format(min(given), digits = digits), format(max(given), digits = digits)))
  }
  sampled <- x$search %in% c("subsample", "estimated")
  if (any(x$curve$refined))
    cat(sprintf(", refined %s in %d evaluations", if (sampled) "by parabolic steps" else "with optimize()",
                sum(x$curve$refined)))
  cat("\n")
  if (sampled)
    cat(sprintf("  start:     %s from subsamples of %s rows (growth n^%.2f), %s\n",
                format(x$start$start, digits = digits), paste(x$start$sizes, collapse = " and "),
                x$start$exponent, if (is.null(x$estimate)) "all values exact" else "then estimated"))
  if (!is.null(x$estimate))
    cat(sprintf(paste0("  estimate:  every criterion from the leave-one-out terms of %s of the %s rows\n",
                       "             (against all rows) times n / %s; standard error %s\n"),
                format(x$estimate$rows, big.mark = ","), format(x$n, big.mark = ","),
                format(x$estimate$rows, big.mark = ","), format(x$estimate$se, digits = 3)))
  if (isTRUE(x$independence)) {
    cat("  The criterion rises up to the largest bandwidth, n: the data look independent,\n",
        "  and the flattest kernel, close to the independence copula, is the estimate.\n", sep = "")
  } else if (x$at_edge) {
    cat("  The chosen bandwidth is at the edge of the search: the maximum may lie beyond it.\n")
  }
  invisible(x)
}

#' Print and plot a bandwidth search
#'
#' `print()` shows the chosen bandwidth, its criterion, the settings and how
#' it was found. `plot()` draws the total leave-one-out log-likelihood
#' against the bandwidth on a log axis: grid points or candidates as open
#' circles, the points added by the refinement as dots, the chosen bandwidth
#' marked by a dashed line. Bandwidths with a criterion of `-Inf` (some
#' observation out of everyone's reach) are marked by triangles on the lower
#' edge of the plot. A legend names the marks.
#'
#' @param x An object of class `kelno_bw` from [select_bw()].
#' @param main,xlab,ylab Titles, as in [plot.default()].
#' @param legend Where to put the legend, a keyword of [graphics::legend()],
#'   or `NULL` for none. By default it goes into the upper corner away from
#'   the chosen bandwidth, where the curve lies lower.
#' @param ... Further graphical parameters for [plot.default()] (anything
#'   else is refused, naming it); for `print()`, nothing.
#' @param digits Significant digits of the printed bandwidth and criterion.
#' @return `x`, invisibly.
#' @examples
#' plot(select_bw(faithful))
#' plot(select_bw(quakes[, 1:2], mix = 0, edge = "none"))
#' @export
plot.kelno_bw <- function(x, main = sprintf("bw = %s", format(x$bw, digits = 4)),
                          xlab = "bandwidth (rank units, log scale)",
                          ylab = sprintf("total leave-one-out log-likelihood (%s scale)", x$scale),
                          legend = NA, ...) {
  check_graphics_dots("plot() of a kelno_bw", "plot", ...)
  finite <- is.finite(x$curve$criterion)
  curve <- x$curve[finite, , drop = FALSE]
  lost <- x$curve$bw[!finite]
  graphics::plot(curve$bw, curve$criterion, log = "x", type = "o", xaxt = "n",
                 xlim = range(x$curve$bw), pch = ifelse(curve$refined, 20, 1),
                 main = main, xlab = xlab, ylab = ylab, ...)
  ticks <- graphics::axTicks(1L)
  graphics::axis(1L, at = ticks, labels = plain_numbers(ticks))
  if (length(lost)) {
    bottom <- graphics::par("usr")[3L]
    graphics::points(lost, rep(bottom, length(lost)), pch = 25, col = "grey30", bg = "grey70",
                     xpd = TRUE)
  }
  graphics::abline(v = x$bw, lty = 2, col = "firebrick")
  graphics::points(x$bw, x$criterion, pch = 19, col = "firebrick")
  if (identical(legend, NA)) {
    middle <- sqrt(prod(range(x$curve$bw)))
    legend <- if (x$bw > middle) "topleft" else "topright"
  }
  if (!is.null(legend)) {
    marks <- data.frame(label = c(if (x$default_grid) "grid point" else "candidate", "refinement",
                                  "chosen bandwidth", "criterion -Inf"),
                        pch = c(1, 20, 19, 25), col = c("black", "black", "firebrick", "grey30"),
                        shown = c(TRUE, any(curve$refined), TRUE, length(lost) > 0L))
    marks <- marks[marks$shown, ]
    graphics::legend(legend, legend = marks$label, pch = marks$pch, col = marks$col, pt.bg = "grey70",
                     bty = "n", cex = 0.85)
  }
  invisible(x)
}

# Tick labels without exponents or padding: 0.5, 1, 2, 5, 10, 500.
plain_numbers <- function(values) {
  vapply(values, function(v) format(v, scientific = FALSE, trim = TRUE, drop0trailing = TRUE, digits = 6), "")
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
#' @param ... Nothing: an argument is refused, naming it.
#' @return `summary()` gives an object of class `summary.kelno_bw`, a list
#'   with `bw`, `bw_copula` (`bw / n`), `criterion`, `scale`, `loglik` (the
#'   `"logLik"` object), `aic`, `bic`, `n`, `d`, `evaluations`, `finite`
#'   (evaluations with a finite criterion), `range` (of the bandwidths
#'   evaluated), `at_edge`, `independence` and `near` (a data frame of the
#'   evaluations next to the chosen bandwidth: `bw`, `bw_copula`,
#'   `criterion` and `below`, the drop from the maximum) and `estimate` (as
#'   in [select_bw()]: for an estimated criterion, its rows and standard
#'   error; `NULL` otherwise). `print()` returns
#'   its argument invisibly; `nobs()` an integer.
#' @examples
#' sel <- select_bw(faithful)
#' summary(sel)
#' nobs(sel)
#' @export
summary.kelno_bw <- function(object, ...) {
  check_dots("summary() of a kelno_bw", ...)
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
                 near = near, estimate = object$estimate),
            class = "summary.kelno_bw")
}

#' @rdname summary.kelno_bw
#' @export
print.summary.kelno_bw <- function(x, digits = 4, ...) {
  check_dots("print() of a summary.kelno_bw", ...)
  cat(sprintf("Bandwidth search (kelno): %d observations of %d variable%s\n", x$n, x$d,
              if (x$d == 1L) "" else "s"))
  cat(sprintf("  bandwidth: %s rank units, bw / n = %s on the copula scale\n",
              format(x$bw, digits = digits), format(x$bw_copula, digits = digits)))
  cat(sprintf("  criterion: %s (total leave-one-out log-likelihood, %s scale); AIC %s, BIC %s\n",
              format(x$criterion, digits = max(digits, 7L)), x$scale,
              format(x$aic, digits = max(digits, 7L)), format(x$bic, digits = max(digits, 7L))))
  if (!is.null(x$estimate))
    cat(sprintf("             estimated from the terms of %s of the rows, standard error %s\n",
                format(x$estimate$rows, big.mark = ","), format(x$estimate$se, digits = 3)))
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
nobs.kelno_bw <- function(object, ...) {
  check_dots("nobs() of a kelno_bw", ...)
  as.integer(object$n)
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
#' After `search = "estimated"` it is the estimate that the search
#' maximised (see `estimate` in [select_bw()]).
#'
#' @param object An object of class `kelno_bw` from [select_bw()].
#' @param ... Nothing: an argument is refused, naming it.
#' @return An object of class `"logLik"` with attributes `df` and `nobs`.
#' @examples
#' sel <- select_bw(faithful, bw = c(4, 8, 16))
#' logLik(sel)
#' AIC(sel)
#' BIC(sel)
#' @importFrom stats logLik
#' @export
logLik.kelno_bw <- function(object, ...) {
  check_dots("logLik() of a kelno_bw", ...)
  structure(object$criterion, df = 1L, nobs = as.integer(object$n), class = "logLik")
}
