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
#' @section Large samples:
#' With `search = "subsample"` (the choice of `"auto"` above 20,000 rows with
#' the default grid) the search above runs on two subsamples of the rows
#' (a tenth of them, at least 5,000, and a quarter of that; rows at a fixed
#' stride of the lexicographically sorted data, so no random numbers are
#' drawn), and the larger one's bandwidth is carried to all `n` rows by the
#' growth measured between the two (a power of `n` between 0.5 and 1; the
#' theory for a smooth copula density gives \eqn{(d + 3) / (d + 4)}). Then a
#' few exact evaluations on all rows near that start find the maximum:
#' three points 10\% apart, moved outward two steps at a time while the best is
#' at an end (the points of one step evaluated together, sharing the
#' processes of `threads`), then
#' parabolic steps on the log scale through the best point and its
#' neighbours (golden-section steps where a neighbour is `-Inf`) until the
#' vertex lies within 0.5\% of the best point, typically 3 to 6
#' evaluations in all. The
#' reported bandwidth and criterion are always exact evaluations on all
#' rows; on the cases in the tests the bandwidth is within 2\% of that of
#' `search = "exhaustive"`. Subsamples of more than 20,000 rows are searched
#' the same way in turn. Below 2,000 rows `"subsample"` searches all rows, as
#' `"exhaustive"` (the result's `search` says which ran).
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
#' worker). With `cl`, `threads` defaults to 1 so that the workers do not fork
#' in turn. The result is the same as without `cl`, bit
#' for bit where the nodes share the processor type and C math library. The
#' refinement runs in the calling process. In interactive sessions a text
#' progress bar shows when the search is long.
#'
#' @inheritParams loo_loglik
#' @param bw `NULL` for the default grid, or a vector of candidate bandwidths,
#'   each finite, greater than 0 and at most `10 * n`.
#' @param method `"window"` or `"pairs"`, as in [loo_loglik()].
#' @param cl `NULL` (evaluate in this process), a number of forked workers,
#'   a cluster from [parallel::makeCluster()], or `"future"` for the plan of
#'   `future::plan()`.
#' @param threads The number of processes that share each evaluation;
#'   `NULL` for [kelno_threads()], or 1 when `cl` is given.
#' @param search `"auto"`, `"exhaustive"` or `"subsample"`: see the section
#'   on large samples. `"auto"` is `"subsample"` for more than 20,000 rows with
#'   the default grid, `"exhaustive"` otherwise.
#' @return An object of class `kelno_bw`, a list with
#'   \item{bw}{the chosen bandwidth;}
#'   \item{criterion}{its total leave-one-out log-likelihood;}
#'   \item{curve}{a data frame of every bandwidth evaluated (`bw`,
#'     `criterion`, and `refined`, `TRUE` for the points [optimize()] added),
#'     in ascending order of `bw`;}
#'   \item{at_edge}{`TRUE` when the chosen bandwidth is the smallest or the
#'     largest evaluated, so that the maximum may lie beyond;}
#'   \item{independence}{`TRUE` when the default grid went up to `n` and the
#'     criterion was still rising: the data look independent;}
#'   \item{scale}{`"copula"`, or `"rank"` with `edge = "none"`: the scale of
#'     the criterion;}
#'   \item{search}{`"exhaustive"` or `"subsample"`, the search that ran;}
#'   \item{start}{for `"subsample"`, a list of the subsample sizes, the
#'     bandwidths found on them, the growth exponent and the start on all
#'     rows; `NULL` otherwise;}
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
select_bw <- function(x, bw = NULL, method = "window", n_offset = 1, ties = "average",
                      edge = c("renormalise", "none"), mix = NULL, cl = NULL, threads = NULL,
                      search = c("auto", "exhaustive", "subsample")) {
  call <- match.call()
  x <- check_data(x, "x")
  n <- nrow(x)
  default_grid <- is.null(bw)
  candidates <- if (default_grid) bandwidth_grid(n) else sort(unique(check_bandwidth(bw, "bw", n, several = TRUE)))
  method <- check_choice(method, loglik_methods, "method")
  n_offset <- check_offset(n_offset, n)
  ties <- check_choice(ties, rank_ties, "ties")
  edge <- check_listed(edge, edge_methods, "edge", missing(edge))
  given_mix <- mix
  mix <- check_mix(mix, n)
  cl <- check_workers(cl)
  scale <- criterion_scale(edge)
  # With workers for the candidates, each evaluation runs in one process.
  threads <- if (!is.null(threads)) check_threads(threads) else if (is.null(cl)) kelno_threads() else 1L
  search <- resolve_search(check_choice(if (missing(search)) "auto" else search, select_searches, "search"),
                           default_grid, n)
  arranged <- arrange_ranks(x, ties, method)
  arranged$threads <- threads
  evaluate <- criterion_function(arranged, n_offset, edge, mix, scale)

  refine_budget <- if (default_grid) 20L else 0L
  work <- sum(vapply(candidates, evaluation_work, double(1), arranged = arranged))
  bar <- progress_bar(length(candidates) + refine_budget,
                      show = interactive() && work * (1 + refine_budget / length(candidates)) > 2e9)
  on.exit(bar$close())

  start <- NULL
  if (search == "subsample") {
    # The exhaustive search on subsamples, then exact evaluations near its
    # answer (R/search.R). A subsample takes the default mixture of its own
    # size unless the caller set one.
    found <- subsample_search(
      x,
      select_fun = function(part) {
        select_bw(part, method = method, n_offset = if (n_offset < nrow(part) / 2) n_offset else 1,
                  ties = ties, edge = edge, mix = given_mix, threads = threads)$bw
      },
      evaluate = function(bw) evaluate_candidates(bw, evaluate, NULL, bar),
      evaluate_many = function(bws) {
        evaluate_together(bws, arranged, evaluate, cl, threads, bar,
                          function(shared) criterion_function(shared, n_offset, edge, mix, scale))
      },
      lower = 0.1, upper = n)
    candidates <- found$bw
    criterion <- found$criterion
    refined <- found$refined
    start <- found$start
  } else {
    criterion <- evaluate_candidates(candidates, evaluate, cl, bar)
    refined <- logical(length(candidates))
  }
  if (default_grid && search == "exhaustive") {
    grid <- extend_grid(candidates, criterion, n, evaluate, cl, bar)
    candidates <- grid$bw
    criterion <- grid$criterion
    refined <- logical(length(candidates))
  }
  if (!any(is.finite(criterion)))
    stop(sprintf(paste("no candidate bandwidth gives a finite criterion (the largest tried is %s):",
                       "some observation has no other within reach; try a larger 'bw' or 'mix' > 0"),
                 format(max(candidates), digits = 4)), call. = FALSE)
  if (default_grid && search == "exhaustive") {
    best <- which.max(criterion)
    limits <- candidates[c(max(best - 1L, 1L), min(best + 1L, length(candidates)))]
    found <- refine_bandwidth(limits, evaluate, bar)
    candidates <- c(candidates, found$bw)
    criterion <- c(criterion, found$criterion)
    refined <- c(refined, rep(TRUE, length(found$bw)))
  }

  curve <- data.frame(bw = candidates, criterion = criterion, refined = refined)
  curve <- curve[order(curve$bw), , drop = FALSE]
  rownames(curve) <- NULL
  best <- which.max(curve$criterion)
  last <- nrow(curve)
  if (mix == 0 && any(curve$criterion[c(best - 1L, best + 1L)[c(best > 1L, best < last)]] == -Inf))
    warning(sprintf(paste("the chosen bandwidth %s lies next to one at which some observation has",
                          "no other within reach (criterion -Inf): the optimum may be set by the",
                          "kernel's truncation rather than by the data; 'mix' > 0 avoids this"),
                    format(curve$bw[best], digits = 4)), call. = FALSE)
  structure(list(bw = curve$bw[best], criterion = curve$criterion[best], curve = curve,
                 at_edge = last > 1L && best %in% c(1L, last),
                 independence = default_grid && best == last && curve$bw[last] >= n,
                 scale = scale, method = method, n_offset = n_offset, ties = ties,
                 edge = edge, mix = mix, n = n, d = ncol(x), default_grid = default_grid,
                 search = search, start = start, threads = threads, call = call),
            class = "kelno_bw")
}

# The renormalised estimate is judged as a copula density; without the
# correction the criterion stays on the rank scale of earlier versions.
criterion_scale <- function(edge) if (edge == "renormalise") "copula" else "rank"

# The criterion as a function of the bandwidth alone, for the grid, its
# extension, the refinement and the workers. The contributions are summed in
# the order of the sorted rows, so that the total does not depend on the
# caller's; NaN (which no valid input gives) counts like -Inf.
criterion_function <- function(arranged, n_offset, edge, mix, scale) {
  force(arranged)
  force(n_offset)
  force(edge)
  force(mix)
  force(scale)
  function(bw) {
    values <- loglik_contributions(arranged, bw, n_offset, edge, mix, scale)
    total <- sum(values[arranged$order])
    if (is.nan(total)) -Inf else total
  }
}

# Log-spaced from below one rank to a tenth of the ranks, or 5 sqrt(n) when
# that is less: the windowed routine's cost grows with the bandwidth, so a
# grid up to n / 10 would cost as much as all pairs for large n, and the
# extension below goes further when the data ask for it.
bandwidth_grid <- function(n) exp(seq(log(0.5), log(max(min(n / 10, 5 * sqrt(n)), 2)), length.out = 16L))

# Several large evaluations at once: without workers for the candidates,
# the processes of `threads` are shared among them, each evaluation taking
# its part, which wastes less than one evaluation split `threads` ways (every
# block of rows also computes the rows around it). The bits do not depend on
# how an evaluation is split. Not for the largest evaluations, which the
# tiles of the second column split `threads` ways at little waste (n = 10^6,
# bw = 10^4: 6.5 times faster in 8 processes than in one, and three of them
# in turn 10 % faster than together with 2 processes each).
together_max_work <- 2e10

evaluate_together <- function(candidates, arranged, evaluate, cl, threads, bar, criterion_for) {
  together <- min(length(candidates), threads)
  work <- vapply(candidates, evaluation_work, double(1), arranged = arranged)
  large <- all(work >= split_min_work) && all(work < together_max_work)
  if (!is.null(cl) || together < 2L || !large || .Platform$OS.type == "windows")
    return(evaluate_candidates(candidates, evaluate, cl, bar))
  shared <- arranged
  shared$threads <- max(1L, threads %/% together)
  evaluate_candidates(candidates, criterion_for(shared), together, bar)
}

# While the best grid point is the last one (or no point gives a finite
# criterion), the grid goes on upward in its own steps up to n; while it is
# the first, downward to 0.1, below which no neighbour has a weight of note.
# One point at a time, so that the grid does not depend on `cl`.
extend_grid <- function(grid, criterion, n, evaluate, cl, bar) {
  ratio <- grid[2L] / grid[1L]
  repeat {
    best <- if (any(is.finite(criterion))) which.max(criterion) else length(grid)
    top <- grid[length(grid)]
    if (best == length(grid) && top < n) {
      grid <- c(grid, min(top * ratio, n))
      criterion <- c(criterion, evaluate_candidates(grid[length(grid)], evaluate, cl, bar))
    } else if (best == 1L && grid[1L] > 0.1) {
      grid <- c(max(grid[1L] / ratio, 0.1), grid)
      criterion <- c(evaluate_candidates(grid[1L], evaluate, cl, bar), criterion)
    } else {
      break
    }
  }
  list(bw = grid, criterion = criterion)
}

# Kernel products formed for one evaluation, to judge whether a search is long.
evaluation_work <- function(bw, arranged) {
  n <- nrow(arranged$ranks)
  half_width <- if (arranged$method == "window") trunc(3 * bw + 1) else n
  window_work(n, half_width, ncol(arranged$ranks))
}

check_workers <- function(cl) {
  if (is.null(cl) || inherits(cl, "cluster") || identical(cl, "future")) return(cl)
  if (!is.numeric(cl) || length(cl) != 1L || !is.finite(cl) || cl < 1 || cl != round(cl))
    stop_arg("cl", "must be NULL, a whole number of workers (at least 1), a cluster from ",
             "parallel::makeCluster() or \"future\", not ", describe_value(cl))
  if (.Platform$OS.type == "windows") 1L else as.integer(cl)
}

worker_count <- function(cl) {
  if (inherits(cl, "cluster")) length(cl)
  else if (identical(cl, "future")) future::nbrOfWorkers()
  else max(cl, 1L)
}

# A cluster node receives `evaluate` with its data; its enclosure refers to
# the kelno namespace by name, which the node loads as it reads it.
evaluate_candidates <- function(candidates, evaluate, cl, bar) {
  # In chunks of one candidate per worker when the bar shows, so it moves.
  chunk_size <- if (bar$shown) worker_count(cl) else length(candidates)
  chunks <- split(seq_along(candidates), (seq_along(candidates) - 1L) %/% chunk_size)
  criterion <- double(length(candidates))
  for (chunk in chunks) {
    values <- map_bandwidths(candidates[chunk], evaluate, cl)
    criterion[chunk] <- unlist(values)
    bar$tick(length(chunk))
  }
  criterion
}

# optimize() on log(bw) between two grid points, to 1% in the bandwidth;
# every evaluation is kept.
refine_bandwidth <- function(limits, evaluate, bar) {
  seen_bw <- double(0)
  seen_criterion <- double(0)
  objective <- function(log_bw) {
    bw <- exp(log_bw)
    value <- evaluate(bw)
    seen_bw <<- c(seen_bw, bw)
    seen_criterion <<- c(seen_criterion, value)
    bar$tick(1L)
    if (is.finite(value)) value else -.Machine$double.xmax
  }
  if (limits[1L] < limits[2L])
    stats::optimize(objective, log(limits), maximum = TRUE, tol = 0.01)
  list(bw = seen_bw, criterion = seen_criterion)
}

# A text progress bar that may stay hidden; ticks past `total` are absorbed.
progress_bar <- function(total, show) {
  if (!show) return(list(shown = FALSE, tick = function(k) NULL, close = function() NULL))
  bar <- utils::txtProgressBar(max = total, style = 3)
  done <- 0
  list(shown = TRUE,
       tick = function(k) {
         done <<- min(done + k, total)
         utils::setTxtProgressBar(bar, done)
       },
       close = function() {
         utils::setTxtProgressBar(bar, total)
         close(bar)
       })
}

#' @rdname plot.kelno_bw
#' @export
print.kelno_bw <- function(x, digits = 4, ...) {
  cat("Bandwidth by likelihood cross-validation (kelno)\n")
  cat(sprintf("  data:      %d observations of %d variable%s, ties \"%s\"\n",
              x$n, x$d, if (x$d == 1L) "" else "s", x$ties))
  cat(sprintf("  method:    \"%s\", n_offset = %s, edge \"%s\", mix = %s\n", x$method,
              format(x$n_offset), x$edge, format(x$mix, digits = digits)))
  cat(sprintf("  bandwidth: %s rank units\n", format(x$bw, digits = digits)))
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
  if (any(x$curve$refined))
    cat(sprintf(", refined %s in %d evaluations",
                if (identical(x$search, "subsample")) "by parabolic steps" else "with optimize()",
                sum(x$curve$refined)))
  cat("\n")
  if (identical(x$search, "subsample"))
    cat(sprintf("  start:     %s from subsamples of %s rows (growth n^%.2f), all values exact\n",
                format(x$start$start, digits = digits), paste(x$start$sizes, collapse = " and "),
                x$start$exponent))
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
#' @param ... Further graphical parameters for [plot.default()].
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
  finite <- is.finite(x$curve$criterion)
  curve <- x$curve[finite, , drop = FALSE]
  lost <- x$curve$bw[!finite]
  graphics::plot(curve$bw, curve$criterion, log = "x", type = "o",
                 xlim = range(x$curve$bw), pch = ifelse(curve$refined, 20, 1),
                 main = main, xlab = xlab, ylab = ylab, ...)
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
