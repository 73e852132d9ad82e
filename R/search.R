# The fast bandwidth search: the exhaustive search on subsamples finds the
# neighbourhood, a few exact evaluations on all rows find the maximum in it.
# Nothing here knows the criterion: it is whatever `evaluate` and
# `select_fun` compute, so the reported criterion is always an exact
# evaluation on the whole sample.

select_searches <- c("auto", "exhaustive", "subsample")

# Above this many rows, "auto" searches on subsamples.
subsample_min_n <- 20000L

resolve_search <- function(search, default_grid, n) {
  if (search == "subsample" && !default_grid)
    stop_arg("search", "= \"subsample\" needs the default grid (bw = NULL)")
  if (search == "auto") search <- if (default_grid && n > subsample_min_n) "subsample" else "exhaustive"
  search
}

# The subsample: a tenth of the rows, at least 5,000 (but at most half).
subsample_size <- function(n) as.integer(max(n %/% 10L, min(n %/% 2L, 5000L)))

# Rows at a fixed stride of the rows sorted lexicographically: no random
# numbers are drawn, and the same observations are taken whatever the order
# of the rows of `x`.
subsample_rows <- function(x, m) {
  columns <- lapply(seq_len(ncol(x)), function(c) x[, c])
  sorted <- do.call(order, c(columns, list(method = "radix")))
  sorted[unique(as.integer(round(seq(1, nrow(x), length.out = m))))]
}

# The bandwidth `select_fun` picks on subsamples of m and m / 4 rows,
# carried to all n rows. A cross-validated bandwidth in rank units grows like
# n^((d + 3) / (d + 4)) where the copula density is smooth; at the edges and
# with the -Inf cliff of the uncorrected criterion it grows more slowly
# (about n^0.65 for correlated normals, d = 2), so the growth is measured
# between the two subsamples and kept within [0.5, 1].
subsample_bandwidth <- function(x, select_fun, m = subsample_size(nrow(x))) {
  n <- nrow(x)
  d <- ncol(x)
  small_m <- max(m %/% 4L, min(m, 500L))
  sizes <- unique(c(small_m, m))
  found <- vapply(sizes, function(size) select_fun(x[subsample_rows(x, size), , drop = FALSE]),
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
# outward in the same steps while the best is at an end (or none is finite),
# within [lower, upper]; then optimize() on log(bw) between the best point's
# neighbours to `tol`. `evaluate_many` evaluates a vector of bandwidths (so
# that the first three can go to workers together). Every evaluation is kept.
refine_near <- function(evaluate, start, lower, upper, ratio = 1.1, tol = 0.01,
                        evaluate_many = function(bws) vapply(bws, evaluate, double(1))) {
  start <- min(max(start, lower), upper)
  grid <- sort(unique(pmin(pmax(start * ratio^(-1:1), lower), upper)))
  criterion <- evaluate_many(grid)
  repeat {
    best <- if (any(is.finite(criterion))) which.max(criterion) else length(grid)
    top <- grid[length(grid)]
    if (best == length(grid) && top < upper) {
      grid <- c(grid, min(top * ratio, upper))
      criterion <- c(criterion, evaluate(grid[length(grid)]))
    } else if (best == 1L && grid[1L] > lower) {
      grid <- c(max(grid[1L] / ratio, lower), grid)
      criterion <- c(evaluate(grid[1L]), criterion)
    } else {
      break
    }
  }
  seen_bw <- double(0)
  seen_criterion <- double(0)
  if (any(is.finite(criterion))) {
    objective <- function(log_bw) {
      bw <- exp(log_bw)
      value <- evaluate(bw)
      seen_bw <<- c(seen_bw, bw)
      seen_criterion <<- c(seen_criterion, value)
      if (is.finite(value)) value else -.Machine$double.xmax
    }
    limits <- grid[c(max(best - 1L, 1L), min(best + 1L, length(grid)))]
    if (limits[1L] < limits[2L])
      stats::optimize(objective, log(limits), maximum = TRUE, tol = tol)
  }
  list(bw = c(grid, seen_bw), criterion = c(criterion, seen_criterion),
       refined = c(logical(length(grid)), rep(TRUE, length(seen_bw))))
}

# Both steps for select_bw(): the start from the subsamples, the exact
# evaluations near it, and what the start was.
subsample_search <- function(x, select_fun, evaluate, evaluate_many, lower, upper) {
  start <- subsample_bandwidth(x, select_fun)
  found <- refine_near(evaluate, start$start, lower, upper, evaluate_many = evaluate_many)
  c(found, list(start = start))
}
