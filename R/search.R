# The bandwidth search: exhaustive on a grid of candidates, or on subsamples
# to find the neighbourhood and a few exact evaluations on all rows to find
# the maximum in it. Nothing here knows the criterion: `objective` (as
# loglik_objective() in R/loglik.R makes it) gives the criterion as a
# function of one positive parameter, searched on the log scale, with the
# work of an evaluation and the same objective on a subsample, so the
# reported criterion is always an exact evaluation on the whole sample.

# Above this many rows, "auto" searches on subsamples; below the second,
# even "subsample" searches all rows.
subsample_min_n <- 20000L
subsample_least_n <- 2000L

# Where one exact evaluation at the subsamples' start would take more
# kernel products than this (about half a minute on eight processes), and
# the sample has at least estimate_min_d columns, "auto" estimates the
# criterion from estimate_rows rows rather than evaluating it on all of
# them: the bandwidth it picks then lies within about 1% of the exact
# search's at d = 5 and 2% at d = 3, but 5 to 12% at d = 2, whose
# criterion is flatter against the rows' noise (bench/README.md, "d = 5 at
# a million rows").
estimate_min_work <- 1e11
estimate_min_d <- 3L
estimate_rows <- 25000L

# Whether the criterion of `objective` may be estimated where an exact
# evaluation is large.
estimable <- function(objective) !is.null(objective$estimated) && objective$d >= estimate_min_d

# The figures in force: the internal options kelno.estimate_min_work and
# kelno.estimate_rows lower them so that the tests estimate from some rows
# of small samples.
estimate_work_threshold <- function() getOption("kelno.estimate_min_work", estimate_min_work)
estimate_row_count <- function() getOption("kelno.estimate_rows", estimate_rows)

# The search that runs: "exhaustive", "subsample", "estimated", or "auto"
# where the choice between the last two waits for the subsamples' start.
resolve_search <- function(search, default_grid, n, form = "window") {
  if (search %in% c("subsample", "estimated") && !default_grid)
    stop_arg("search", sprintf("= \"%s\" needs the default grid (bw = NULL)", search))
  if (search == "estimated" && form != "window")
    stop_arg("search", "= \"estimated\" needs method = \"window\"")
  if (search == "auto" && !(default_grid && n > subsample_min_n)) search <- "exhaustive"
  if (search == "auto" && form != "window") search <- "subsample"
  # Subsamples of a few hundred rows say little; below this the whole
  # search is cheap anyway.
  if (search != "exhaustive" && n < subsample_least_n) search <- "exhaustive"
  search
}

# Log-spaced from below one rank to a tenth of the ranks, or 5 sqrt(n) when
# that is less: the windowed routine's cost grows with the bandwidth, so a
# grid up to n / 10 would cost as much as all pairs for large n, and the
# extension goes further when the data ask for it.
bandwidth_grid <- function(n) exp(seq(log(0.5), log(max(min(n / 10, 5 * sqrt(n)), 2)), length.out = 16L))

# The search of `search` ("exhaustive" or "subsample") over `candidates`
# (NULL for the default grid), run as `plan` says: every bandwidth evaluated
# with its criterion, the refinement's marked `refined`, and what the
# subsample search started from.
search_bandwidth <- function(objective, candidates, search, plan) {
  default_grid <- is.null(candidates)
  if (default_grid) candidates <- bandwidth_grid(objective$n)
  refine_budget <- if (default_grid) 20L else 0L
  work <- sum(vapply(candidates, objective$work, double(1)))
  bar <- progress_bar(length(candidates) + refine_budget,
                      show = isTRUE(plan$progress) && work * (1 + refine_budget / length(candidates)) > 2e9)
  on.exit(bar$close())
  # the bar of the search shows the progress of everything below
  plan <- without_progress(plan)
  found <- if (search == "exhaustive") {
    c(exhaustive_search(objective, candidates, default_grid, plan, bar), list(search = search))
  } else {
    subsample_search(objective, plan, bar, estimate = switch(search, auto = NA, subsample = FALSE, TRUE))
  }
  c(found, list(default_grid = default_grid))
}

# Every candidate on the workers of the plan; with the default grid, the
# grid goes on past its ends while the best point is an end, one point at a
# time so that the grid does not depend on the workers, and optimize()
# refines the best grid point between its two neighbours.
exhaustive_search <- function(objective, candidates, default_grid, plan, bar) {
  evaluate <- objective$criterion(in_this_process(plan))
  evaluate_many <- function(bws) evaluate_candidates(bws, evaluate, plan, bar)
  found <- list(bw = candidates, criterion = evaluate_many(candidates))
  if (default_grid) {
    # below 0.1 no neighbour has a weight of note
    found <- bracket_maximum(found, evaluate_many, lower = 0.1, upper = objective$n,
                             ratio = candidates[2L] / candidates[1L], steps = 1L)
  }
  stop_unless_finite(found)
  found$refined <- logical(length(found$bw))
  if (!default_grid) return(c(found, list(start = NULL)))
  best <- which.max(found$criterion)
  limits <- found$bw[c(max(best - 1L, 1L), min(best + 1L, length(found$bw)))]
  more <- refine_bandwidth(limits, evaluate, bar)
  list(bw = c(found$bw, more$bw), criterion = c(found$criterion, more$criterion),
       refined = c(found$refined, rep(TRUE, length(more$bw))), start = NULL)
}

# While the best point of `found` (bandwidths in ascending order and their
# criteria) is the last one, or none is finite, `steps` more above it a
# factor `ratio` apart, up to `upper`; while it is the first, below it down
# to `lower`. With `widen`, one point at a time, and the step from the end
# doubles (on the log scale) while the best point stays there; a point that
# would fall within a factor `ratio` of the limit is the limit itself.
# `evaluate_many` evaluates a vector of bandwidths.
bracket_maximum <- function(found, evaluate_many, lower, upper, ratio, steps, widen = FALSE) {
  grid <- found$bw
  criterion <- found$criterion
  step <- ratio
  last_end <- 0L
  repeat {
    best <- if (any(is.finite(criterion))) which.max(criterion) else length(grid)
    top <- grid[length(grid)]
    end <- if (best == length(grid) && top < upper) 1L else if (best == 1L && grid[1L] > lower) -1L else 0L
    if (end == 0L) break
    if (widen) {
      step <- if (end == last_end) step^2 else ratio
      last_end <- end
    }
    factors <- if (widen) step else ratio^seq_len(steps)
    if (end == 1L) {
      more <- if (widen && top * step * ratio >= upper) upper else unique(pmin(top * factors, upper))
      grid <- c(grid, more)
      criterion <- c(criterion, evaluate_many(more))
    } else {
      more <- if (widen && grid[1L] / (step * ratio) <= lower) lower else rev(unique(pmax(grid[1L] / factors, lower)))
      grid <- c(more, grid)
      criterion <- c(evaluate_many(more), criterion)
    }
  }
  list(bw = grid, criterion = criterion)
}

# A bandwidth with a criterion of -Inf is never chosen; when every one is,
# there is nothing to choose.
stop_unless_finite <- function(found) {
  if (!any(is.finite(found$criterion)))
    stop(sprintf(paste("no candidate bandwidth gives a finite criterion (the largest tried is %s):",
                       "some observation has no other within reach; try a larger 'bw' or 'mix' > 0"),
                 format(max(found$bw), digits = 4)), call. = FALSE)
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

# The start from the subsamples, then evaluations near it: exact ones on
# all rows, or with `estimate` TRUE (NA: where the criterion is estimable()
# and an exact evaluation at the start would take more than
# estimate_min_work) the criterion estimated from estimate_rows of them.
# The refinement runs in this process, the points of one step together.
# `search` says which ran; `estimate` holds the rows of the estimate and
# the standard error of each evaluation's, in the order of `bw` (NULL for
# exact searches).
subsample_search <- function(objective, plan, bar, estimate = FALSE, lower = 0.1, upper = objective$n) {
  start <- subsample_start(objective, in_this_process(plan))
  if (is.na(estimate)) estimate <- estimable(objective) && objective$work(start$start) > estimate_work_threshold()
  target <- if (estimate) objective$estimated(min(estimate_row_count(), objective$n)) else objective
  evaluate <- target$criterion(in_this_process(plan))
  found <- refine_near(function(bw) evaluate_candidates(bw, evaluate, in_this_process(plan), bar), start$start,
                       lower, upper,
                       evaluate_many = function(bws) evaluate_together(bws, target, plan, bar))
  stop_unless_finite(found)
  errors <- if (estimate) list(rows = target$rows, se = vapply(found$bw, target$se, double(1)))
  c(found, list(start = start, search = if (estimate) "estimated" else "subsample", estimate = errors))
}

# The subsample: a tenth of the rows, at least 5,000 (but at most half).
subsample_size <- function(n) as.integer(max(n %/% 10L, min(n %/% 2L, 5000L)))

# The bandwidth the search picks on subsamples of m and m / 4 rows (each
# searched as a sample of its size would be, on subsamples in turn when it
# is large, and then on an estimated criterion where that may be
# estimated), carried to all n rows. A cross-validated bandwidth in rank
# units grows like n^((d + 3) / (d + 4)) where the copula density is smooth; where
# it is unbounded in a corner it grows more slowly (bench/README.md, "The
# growth between the subsamples"), so the growth is measured between the
# two subsamples and kept within [0.5, 1].
subsample_start <- function(objective, plan, m = subsample_size(objective$n)) {
  small_m <- max(m %/% 4L, min(m, 500L))
  sizes <- unique(c(small_m, m))
  found <- vapply(sizes, function(size) {
    part <- objective$subsample(size)
    # a start needs no exact criterion: a large subsample's is estimated
    search <- if (part$n > subsample_min_n && estimable(part)) "estimated" else "auto"
    curve <- search_curve(search_bandwidth(part, NULL, resolve_search(search, TRUE, part$n, part$form), plan))
    curve$bw[which.max(curve$criterion)]
  }, double(1))
  exponent <- (objective$d + 3) / (objective$d + 4)
  if (length(sizes) == 2L) {
    measured <- log(found[2L] / found[1L]) / log(sizes[2L] / sizes[1L])
    if (is.finite(measured)) exponent <- min(max(measured, 0.5), 1)
  }
  list(start = found[length(found)] * (objective$n / m)^exponent, exponent = exponent,
       sizes = sizes, found = found)
}

# Exact evaluations near `start`: three points a factor `ratio` apart, moved
# outward two steps at a time while the best is at an end (or none is finite;
# with `widen`, one point at a time, each step twice as long on the log scale
# as the last), within [lower, upper]; then, on log(bw), parabolic steps (parabola_step())
# until the vertex falls within `tol` / 2 of the best point or the neighbours
# lie within `tol` of each other. Every evaluation is kept, the
# refinement's marked `refined`. `evaluate_many` evaluates a vector of
# bandwidths (so that the points of one step can be evaluated together).
refine_near <- function(evaluate, start, lower, upper, ratio = 1.1, tol = 0.01, max_refine = 15L,
                        evaluate_many = function(bws) vapply(bws, evaluate, double(1)), widen = FALSE) {
  start <- min(max(start, lower), upper)
  grid <- sort(unique(pmin(pmax(start * ratio^(-1:1), lower), upper)))
  found <- bracket_maximum(list(bw = grid, criterion = evaluate_many(grid)), evaluate_many,
                           lower, upper, ratio, steps = 2L, widen = widen)
  grid <- found$bw
  criterion <- found$criterion
  refined <- logical(length(grid))
  for (step in seq_len(max_refine)) {
    if (!any(is.finite(criterion))) break
    best <- which.max(criterion)
    if (best == 1L || best == length(grid)) break
    vertex <- parabola_step(log(grid[best + (-1:1)]), criterion[best + (-1:1)], tol)
    if (is.null(vertex)) break
    bw <- exp(vertex)
    value <- evaluate(bw)
    at <- findInterval(bw, grid)
    grid <- append(grid, bw, after = at)
    criterion <- append(criterion, value, after = at)
    refined <- append(refined, TRUE, after = at)
  }
  list(bw = grid, criterion = criterion, refined = refined)
}

# The peak of the criterion `evaluate` (a function of a vector of
# bandwidths, giving their criteria) near `start`, for the families of the
# stack, whose every evaluation costs a grid: three points a factor `ratio`
# apart (evaluated together), the bracket widened while the best point is at
# an end (one point at a time, each step twice as long on the log scale as
# the last), within [lower, upper]; where that left a neighbour of the best
# point more than a factor `ratio` away, the point midway (on the log scale)
# to the farther neighbour, marked refined, until neither is; then the vertex of
# the parabola on log(bw) through the best point and its neighbours, which
# the caller evaluates (`bw`). Where the best point is at an end of the
# range or the three do not bend down, `bw` is the best point itself and
# `vertex` FALSE. Every evaluation is in `found`.
search_peak <- function(evaluate, start, lower, upper, ratio, max_refine = 8L) {
  start <- min(max(start, lower), upper)
  grid <- sort(unique(pmin(pmax(start * ratio^(-1:1), lower), upper)))
  found <- bracket_maximum(list(bw = grid, criterion = evaluate(grid)), evaluate, lower, upper, ratio,
                           steps = 1L, widen = TRUE)
  found$refined <- logical(length(found$bw))
  stop_unless_finite(found)
  gap <- log(ratio) * (1 + 1e-9)
  for (step in seq_len(max_refine)) {
    best <- which.max(found$criterion)
    if (best == 1L || best == length(found$bw)) break
    x <- log(found$bw[best + (-1:1)])
    gaps <- diff(x)
    if (max(gaps) <= gap) break
    wider <- which.max(gaps)
    bw <- exp((x[wider] + x[wider + 1L]) / 2)
    at <- findInterval(bw, found$bw)
    found <- list(bw = append(found$bw, bw, after = at), criterion = append(found$criterion, evaluate(bw), after = at),
                  refined = append(found$refined, TRUE, after = at))
  }
  best <- which.max(found$criterion)
  vertex <- NA
  if (best > 1L && best < length(found$bw)) {
    x <- log(found$bw[best + (-1:1)])
    f <- found$criterion[best + (-1:1)]
    bend <- (x[2L] - x[1L]) * (f[2L] - f[3L]) - (x[2L] - x[3L]) * (f[2L] - f[1L])
    if (all(is.finite(f)) && bend > 0) {
      vertex <- x[2L] - 0.5 * ((x[2L] - x[1L])^2 * (f[2L] - f[3L]) - (x[2L] - x[3L])^2 * (f[2L] - f[1L])) / bend
      vertex <- min(max(vertex, x[1L]), x[3L])
    }
  }
  list(found = found, bw = if (is.na(vertex)) found$bw[best] else exp(vertex), vertex = !is.na(vertex))
}

# The fits at some bandwidths that a criterion routine of the stack's
# families gives (native_probit_criterion(), native_rank_criterion(): a
# column of n contributions, m factors and, with `grid`, n in-sample and
# own values for each bandwidth of `h`, and its m^2 cells, in a column of
# `grid` or as a matrix of the list `grids`), one list each: its
# bandwidth, grid, contributions, criterion, column factors and sweeps,
# and with the grid its in-sample and own values.
# With `grid_when_asked`, each bandwidth's grid comes as `grid_of()`, which
# takes it out of the routine's when it is first called (R/families.R,
# member_spearman() and stack_grid()).
criterion_fits <- function(fitted, h, n, m, grid, weights = NULL, grid_when_asked = FALSE) {
  lapply(seq_along(h), function(e) {
    # bandwidth e's part of a field, `size` values each (a range, which R
    # reads without making an index vector as long as a grid)
    part <- function(field, size) {
      if (length(h) == 1L) fitted[[field]] else fitted[[field]][((e - 1) * size + 1):(e * size)]
    }
    # taken out once: the stack reads it for the family's rho and its sum
    made <- NULL
    grid_of <- function() {
      if (is.null(made))
        made <<- if (is.null(fitted$grids)) as_square(part("grid", as.double(m) * m), m) else fitted$grids[[e]]
      made
    }
    contributions <- part("contributions", n)
    c(list(bw = h[e], grid = if (grid && !grid_when_asked) grid_of(), contributions = contributions,
           criterion = log_likelihood_total(log(contributions), weights),
           col_factor = part("cols", m), steps = fitted$steps[e]),
      if (grid) list(inside = part("inside", n), own = part("own", n)),
      if (grid && grid_when_asked) list(grid_of = grid_of))
  })
}

# The values of an m x m grid as a matrix; a part of a vector is its own
# copy already, which takes its dimensions without another.
as_square <- function(values, m) {
  dim(values) <- c(m, m)
  values
}

# The criterion that search_peak() evaluates, from `fits_of(h, start)`: the
# criterion_fits() of bandwidths h with the margins scaled from the column
# factors `start` (NULL: from 1), each evaluation's scaling starting from
# the factors of the one before.
warm_criterion <- function(fits_of) {
  factors <- NULL
  function(h) {
    fits <- fits_of(h, if (!is.null(factors)) rep(factors, length(h)))
    factors <<- fits[[length(fits)]]$col_factor
    vapply(fits, `[[`, double(1), "criterion")
  }
}

# The fit of a family of the stack at the peak of its criterion: search_peak()
# on `searched` (the criterion with the margins scaled to margin_search_tol)
# from `start`, then `exact(h)`, the fit at full tolerance with its grid, at
# the vertex that the search gives, or at its best point where that is
# better by more than `vertex_slack` (the criterion can be a little rough);
# with the curve of every evaluation.
fit_at_peak <- function(searched, exact, start, lower, upper, ratio) {
  search <- search_peak(searched, start, lower, upper, ratio)
  found <- search$found
  fit <- exact(search$bw)
  found <- add_evaluation(found, search$bw, fit$criterion)
  if (search$vertex && fit$criterion < max(found$criterion) - vertex_slack) {
    other <- exact(found$bw[which.max(found$criterion)])
    found <- add_evaluation(found, other$bw, other$criterion)
    if (other$criterion > fit$criterion) fit <- other
  }
  c(fit, list(curve = search_curve(found)))
}

# A hundredth of a unit of log-likelihood, about a ten-thousandth of an
# observation's.
vertex_slack <- 0.01

# `found` with the evaluation at `bw` added, marked refined.
add_evaluation <- function(found, bw, criterion) {
  list(bw = c(found$bw, bw), criterion = c(found$criterion, criterion), refined = c(found$refined, TRUE))
}

# The next point on the log scale from the best point x[2] and its
# neighbours x[1], x[3] with criteria f: the vertex of the parabola through
# them, or a golden-section step into the wider side where a neighbour is
# -Inf (the cliff) or the parabola opens the wrong way; never closer than
# tol / 4 to a point already evaluated. NULL when the search is done: the
# neighbours lie within `tol`, or the vertex within tol / 2 of x[2].
parabola_step <- function(x, f, tol) {
  if (x[3L] - x[1L] < tol) return(NULL)
  vertex <- NA
  if (all(is.finite(f))) {
    bend <- (x[2L] - x[1L]) * (f[2L] - f[3L]) - (x[2L] - x[3L]) * (f[2L] - f[1L])
    if (bend > 0) {
      vertex <- x[2L] - 0.5 * ((x[2L] - x[1L])^2 * (f[2L] - f[3L]) -
                               (x[2L] - x[3L])^2 * (f[2L] - f[1L])) / bend
      if (abs(vertex - x[2L]) < tol / 2) return(NULL)
      if (!(vertex > x[1L] && vertex < x[3L])) vertex <- NA
    }
  }
  if (is.na(vertex)) {
    wide <- if (x[3L] - x[2L] > x[2L] - x[1L]) 3L else 1L
    vertex <- x[2L] + 0.381966 * (x[wide] - x[2L])
  }
  vertex <- min(max(vertex, x[1L] + tol / 4), x[3L] - tol / 4)
  if (abs(vertex - x[2L]) < tol / 4) vertex <- x[2L] + sign(vertex - x[2L] + 1e-300) * tol / 4
  vertex
}

# Every evaluation of a search, in ascending order of the bandwidth.
search_curve <- function(found) {
  by_bw <- order(found$bw)
  columns_table(bw = found$bw[by_bw], criterion = found$criterion[by_bw], refined = found$refined[by_bw])
}

# Several large evaluations at once: without workers for the candidates,
# the processes of the plan are shared among them, each evaluation taking
# its part, which wastes less than one evaluation split `threads` ways
# (every block of rows also computes the rows around it). The bits do not
# depend on how an evaluation is split. Not for the largest evaluations,
# which the tiles of the second column split `threads` ways at little waste
# (bench/README.md, "Several evaluations together").
together_max_work <- 2e10

evaluate_together <- function(candidates, objective, plan, bar) {
  threads <- plan$threads
  together <- min(length(candidates), threads)
  work <- vapply(candidates, objective$work, double(1))
  large <- all(work >= split_work_threshold()) && all(work < together_max_work)
  if (!is.null(plan$workers) || together < 2L || !large)
    return(evaluate_candidates(candidates, objective$criterion(in_this_process(plan)), plan, bar))
  # each evaluation split its share of the ways, every block of every one
  # in one pool of the plan's processes
  shared <- with_threads(in_this_process(plan), max(1L, threads %/% together))
  criteria <- unlist(run_jobs(lapply(candidates, objective$job(shared)), plan))
  bar$tick(length(candidates))
  criteria
}
