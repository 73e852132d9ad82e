# The fast bandwidth search: the exhaustive search on subsamples finds the
# neighbourhood, a few exact evaluations on all rows find the maximum in it.
# Nothing here knows the criterion: it is whatever `evaluate` and
# `select_fun` compute, so the reported criterion is always an exact
# evaluation on the whole sample.

select_searches <- c("auto", "exhaustive", "subsample")

# Above this many rows, "auto" searches on subsamples; below the second,
# even "subsample" searches all rows.
subsample_min_n <- 20000L
subsample_least_n <- 2000L

resolve_search <- function(search, default_grid, n) {
  if (search == "subsample" && !default_grid)
    stop_arg("search", "= \"subsample\" needs the default grid (bw = NULL)")
  if (search == "auto") search <- if (default_grid && n > subsample_min_n) "subsample" else "exhaustive"
  # Subsamples of a few hundred rows say little; below this the whole
  # search is cheap anyway.
  if (search == "subsample" && n < subsample_least_n) search <- "exhaustive"
  search
}

# The subsample: a tenth of the rows, at least 5,000 (but at most half).
subsample_size <- function(n) as.integer(max(n %/% 10L, min(n %/% 2L, 5000L)))

# m rows at a fixed stride of `sorted`, the rows in lexicographic order
# (value_order()): no random numbers are drawn, and the same observations are
# taken whatever the order of the caller's rows.
subsample_rows <- function(sorted, m) sorted[unique(as.integer(round(seq(1, length(sorted), length.out = m))))]

# The bandwidth `select_fun` picks on subsamples of m and m / 4 rows,
# carried to all n rows. A cross-validated bandwidth in rank units grows like
# n^((d + 3) / (d + 4)) where the copula density is smooth; where it is
# unbounded in a corner it grows more slowly (n^0.70 to n^0.75 between the
# subsamples for correlated normals, d = 2, and about n^0.65 with edge =
# "none"), so the growth is measured between the two subsamples and kept
# within [0.5, 1].
subsample_bandwidth <- function(x, select_fun, m = subsample_size(nrow(x))) {
  n <- nrow(x)
  d <- ncol(x)
  small_m <- max(m %/% 4L, min(m, 500L))
  sizes <- unique(c(small_m, m))
  sorted <- value_order(x)
  found <- vapply(sizes, function(size) select_fun(x[subsample_rows(sorted, size), , drop = FALSE]),
                  double(1))
  exponent <- (d + 3) / (d + 4)
  if (length(sizes) == 2L) {
    measured <- log(found[2L] / found[1L]) / log(sizes[2L] / sizes[1L])
    if (is.finite(measured)) exponent <- min(max(measured, 0.5), 1)
  }
  list(start = found[length(found)] * (n / m)^exponent, exponent = exponent,
       sizes = sizes, found = found)
}

# Exact evaluations near `start`: three points a factor `ratio` apart, moved
# outward two steps at a time while the best is at an end (or none is finite),
# within [lower, upper]; then, on log(bw), the vertex of the parabola through
# the best point and its two neighbours, until the vertex falls within `tol`
# / 2 of the best point or the neighbours lie within `tol` of each other.
# Where a neighbour is -Inf (the cliff) or the parabola opens the wrong way,
# a golden-section step into the wider side instead. Every evaluation is
# kept, the refinement's marked `refined`. `evaluate_many` evaluates a vector
# of bandwidths (so that the first three can go to workers together).
refine_near <- function(evaluate, start, lower, upper, ratio = 1.1, tol = 0.01, max_refine = 15L,
                        evaluate_many = function(bws) vapply(bws, evaluate, double(1))) {
  start <- min(max(start, lower), upper)
  grid <- sort(unique(pmin(pmax(start * ratio^(-1:1), lower), upper)))
  criterion <- evaluate_many(grid)
  repeat {
    best <- if (any(is.finite(criterion))) which.max(criterion) else length(grid)
    top <- grid[length(grid)]
    # two steps at a time, which `evaluate_many` may evaluate together
    if (best == length(grid) && top < upper) {
      more <- unique(pmin(top * ratio^(1:2), upper))
      grid <- c(grid, more)
      criterion <- c(criterion, evaluate_many(more))
    } else if (best == 1L && grid[1L] > lower) {
      more <- rev(unique(pmax(grid[1L] / ratio^(1:2), lower)))
      grid <- c(more, grid)
      criterion <- c(evaluate_many(more), criterion)
    } else {
      break
    }
  }
  refined <- logical(length(grid))
  for (step in seq_len(max_refine)) {
    if (!any(is.finite(criterion))) break
    best <- which.max(criterion)
    if (best == 1L || best == length(grid)) break
    x <- log(grid[best + (-1:1)])
    f <- criterion[best + (-1:1)]
    if (x[3L] - x[1L] < tol) break
    vertex <- NA
    if (all(is.finite(f))) {
      bend <- (x[2L] - x[1L]) * (f[2L] - f[3L]) - (x[2L] - x[3L]) * (f[2L] - f[1L])
      if (bend > 0) {
        vertex <- x[2L] - 0.5 * ((x[2L] - x[1L])^2 * (f[2L] - f[3L]) -
                                 (x[2L] - x[3L])^2 * (f[2L] - f[1L])) / bend
        if (abs(vertex - x[2L]) < tol / 2) break
        if (!(vertex > x[1L] && vertex < x[3L])) vertex <- NA
      }
    }
    if (is.na(vertex)) {
      wide <- if (x[3L] - x[2L] > x[2L] - x[1L]) 3L else 1L
      vertex <- x[2L] + 0.381966 * (x[wide] - x[2L])
    }
    # not closer than tol / 4 to a point already evaluated
    vertex <- min(max(vertex, x[1L] + tol / 4), x[3L] - tol / 4)
    if (abs(vertex - x[2L]) < tol / 4) vertex <- x[2L] + sign(vertex - x[2L] + 1e-300) * tol / 4
    bw <- exp(vertex)
    value <- evaluate(bw)
    at <- findInterval(bw, grid)
    grid <- append(grid, bw, after = at)
    criterion <- append(criterion, value, after = at)
    refined <- append(refined, TRUE, after = at)
  }
  list(bw = grid, criterion = criterion, refined = refined)
}

# Both steps for select_bw(): the start from the subsamples, the exact
# evaluations near it, and what the start was.
subsample_search <- function(x, select_fun, evaluate, evaluate_many, lower, upper) {
  start <- subsample_bandwidth(x, select_fun)
  found <- refine_near(evaluate, start$start, lower, upper, evaluate_many = evaluate_many)
  c(found, list(start = start))
}
