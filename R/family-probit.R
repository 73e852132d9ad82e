# The probit families: copula densities estimated on the probit scale. The
# pseudo-observations
# u = r / (n + 1) of two columns go to normal scores z = qnorm(u); there the
# density of z is estimated by a local polynomial fit of its logarithm with a
# normal kernel of bandwidth matrix h^2 S, S the covariance of the scores
# (degree 0: the transformation estimator; 1: log-linear; 2: log-quadratic,
# Geenens, Charpentier and Paindaveine 2017), and the copula density is
# f(z1, z2) / (phi(z1) phi(z2)). The scores are turned to their principal
# axes and scaled to unit variance (`w`), where the kernel is h^2 times the
# identity: the native routines (src/copula/, in the shared object
# kelnocopula) bin them on a lattice and evaluate the fit. Tail peaks of the
# copula become bumps of bounded height on the z scale, which is where
# these estimators beat the rank-scale one.
#
# The estimate is delivered on the m x m grid of cell centres of the unit
# square, mixed with independence, scaled to uniform margins and read
# between the centres bilinearly. The bandwidth maximises the leave-one-out
# likelihood of exactly that: at every observation, the grid built without
# it at the four centres around it, with the margin factors of the whole
# sample, interpolated. One call of the routine (probitCriterion,
# src/copula/probit_criterion.cpp) makes all of it for some bandwidths.

# A row of the family table (R/families.R) for the local fit of `degree`,
# but for its label.
probit_family <- function(degree) {
  list(fit = function(arranged, settings, plan) {
         fit_probit(degree, arranged, settings$mix, settings$side, settings$bw, plan$threads, settings$start)
       },
       start_at = probit_start_at, check = check_probit_bandwidth, units = probit_units,
       bw_text = function(bw, n, digits) "probit scale",
       reading = "bilinear", memory = probit_memory)
}

probit_units <- "principal axes of the normal scores"

# The memory of a probit family on n observations and a grid of side m
# (R/resources.R): the points where the fit is evaluated (the cell centres
# and four around each observation) and the lattice, at most 1,024 a side.
probit_memory <- function(n, side) 96 * as.double(side)^2 + 80 * 1024^2 + 400 * as.double(n)

# The pseudo-observations u of an arranged sample of two columns on the
# probit scale: w = z R' on unit principal axes (z their normal scores, R
# = `rotation`), with the Jacobian |R| of that map.
normal_scores <- function(ranks) {
  n <- nrow(ranks)
  u <- pseudo_observations(ranks)
  z <- stats::qnorm(u)
  centred <- z - rep(colMeans(z), each = n)
  axes <- eigen(crossprod(centred) / n, symmetric = TRUE)
  if (!(min(axes$values) > 1e-10 * max(axes$values)))
    stop_arg("x", "has two variables whose ranks are (almost) the same or reversed: ",
             "their copula has no density to estimate")
  rotation <- t(axes$vectors) / sqrt(axes$values)
  list(n = n, u = u, w = z %*% t(rotation), rotation = rotation, jacobian = 1 / sqrt(prod(axes$values)))
}

# The lattice the scores are binned on for bandwidth h: from four
# bandwidths below the smallest score (but not below the lowest point it is
# evaluated at) to four beyond the largest (nor beyond the highest), nodes a
# third of a bandwidth apart and at most a quarter of the scores' standard
# deviation (a node spacing s spreads each score by s^2 / 6 in variance,
# which the log-quadratic fit takes out; see local_fit.h), at most
# 1,024 a side, where they move further apart. The kernel is cut four
# bandwidths out. With nodes a fixed fraction of the bandwidth apart, the
# binned estimate and its criterion move smoothly with h. The ranges of the
# scores and of the points (`ranges`) do not depend on h: a fit takes them
# once.
probit_lattice <- function(w, h, points, reach = 4, nodes_per_bw = 3, widest = 0.25, most = 1024L,
                           ranges = lattice_ranges(w, points)) {
  lower <- axis_max(ranges$sample_lower - reach * h, ranges$lower)
  upper <- axis_min(ranges$sample_upper + reach * h, ranges$upper)
  span <- upper - lower
  spacing <- axis_max(min(h / nodes_per_bw, widest), span / (most - 1))
  cells <- axis_min(axis_max(ceiling(span / spacing - 1e-9) + 1, 2), most)
  list(lower = lower, spacing = spacing, cells = as.integer(cells),
       half_width = as.integer(axis_min(floor(reach * h / spacing + 1e-9), cells - 1)))
}

# pmax() and pmin() of the two axes' values (a number stands for both),
# without their checks: the lattice is laid out for every evaluation.
axis_max <- function(a, b) c(max(a[1L], b[1L]), max(a[length(a)], b[length(b)]))
axis_min <- function(a, b) c(min(a[1L], b[1L]), min(a[length(a)], b[length(b)]))

# The smallest and largest score on each axis, and the same over the scores
# and the points the fit is evaluated at.
lattice_ranges <- function(w, points) {
  list(sample_lower = c(min(w[, 1L]), min(w[, 2L])), sample_upper = c(max(w[, 1L]), max(w[, 2L])),
       lower = c(min(w[, 1L], points[, 1L]), min(w[, 2L], points[, 2L])),
       upper = c(max(w[, 1L], points[, 1L]), max(w[, 2L], points[, 2L])))
}

# What a fit on a grid of side m evaluates, taken once for all its
# bandwidths: the probit scale of the m cell centres (`centres`) and the
# normal density there; the pseudo-observations, which the routine places
# among the centres as centre_position() does; the observations' weights
# (NULL for none); and the ranges of the lattice.
# The m^2 cell centres on the principal axes are w = R z for z =
# (centres[a], centres[b]) (src/copula/probit_criterion.cpp): their range
# on each axis is the sum of the ranges of the two products, since rounding
# a sum is monotone in each term.
probit_points <- function(scores, m, weights = NULL) {
  centres <- stats::qnorm((seq_len(m) - 0.5) / m)
  rotation <- scores$rotation
  w <- scores$w
  axis_range <- function(j) {
    on_first <- centres * rotation[j, 1L]
    on_second <- centres * rotation[j, 2L]
    c(min(on_first) + min(on_second), max(on_first) + max(on_second))
  }
  ranges <- list(sample_lower = c(min(w[, 1L]), min(w[, 2L])), sample_upper = c(max(w[, 1L]), max(w[, 2L])))
  ranges$lower <- pmin(ranges$sample_lower, c(axis_range(1L)[1L], axis_range(2L)[1L]))
  ranges$upper <- pmax(ranges$sample_upper, c(axis_range(1L)[2L], axis_range(2L)[2L]))
  list(m = m, n = scores$n, w = w, weights = weights, centres = centres, centre_density = stats::dnorm(centres),
       rotation = rotation, jacobian = scores$jacobian, u = scores$u, ranges = ranges)
}

# Some bandwidths, each on its own with the local fit of `degree` (one for
# all, or one for each bandwidth): the grid mixed with independence and
# scaled to uniform margins (to the relative tolerance `tol`, from the
# column factors in the columns of `start` or from 1), the same estimate
# built without each observation read at it (with the margin factors of the
# whole sample), and their criterion; with `grid` FALSE, without the grid.
# With the grid, the estimate with every observation read at each
# (`inside`) and the part of it that the observation gives (`own`): what is
# left of it when the estimate without the observation, weighted (n - 1) /
# n, and the observation's share of the independence part are taken away.
# For a kernel estimate that is its own kernel, K(0) / n; for a local fit,
# the difference its deletion makes. The work is shared out over `threads`
# threads, with the same bits. A list with a fit for each bandwidth (its
# grid made when asked for with `grid_when_asked`, criterion_fits()).
probit_fits <- function(scores, h, degree, points, mix, tol = 1e-10, threads = 1L, grid = TRUE, start = NULL,
                        grid_when_asked = FALSE) {
  lattices <- lapply(h, function(bw) probit_lattice(h = bw, ranges = points$ranges))
  fitted <- native_probit_criterion(points, h, degree, lattices, mix, tol, 10000L, threads, grid, start)
  criterion_fits(fitted, h, points$n, points$m, grid, points$weights, grid_when_asked)
}

# One bandwidth (probit_fits()).
probit_fit <- function(scores, h, degree, points, mix, tol = 1e-10, threads = 1L, grid = TRUE, start = NULL) {
  probit_fits(scores, h, degree, points, mix, tol, threads, grid, start)[[1L]]
}

# A start for the search: about the normal reference rate n^(-1/6), wider
# for the higher degrees, which fit the local slope and curvature themselves
# (near the median of the bandwidths chosen on the quality bench).
probit_start <- function(degree, n) c(0.9, 1.8, 3.5)[degree + 1L] * n^(-1 / 6)

probit_search_range <- c(0.02, 10)

# Where the search starts on `to` rows from the bandwidth found on `from`:
# the normal reference rate n^(-1/6), within the range.
probit_start_at <- function(bw, from, to) {
  min(max(bw * (to / from)^(-1 / 6), probit_search_range[1L]), probit_search_range[2L])
}

# The local fit of `degree` on an arranged sample at bandwidth `bw`, or at
# the bandwidth (in units of the scores' principal axes) that maximises the
# criterion, searched on the log scale from `start` (NULL for
# probit_start()) by fit_at_peak(). `threads` threads share each
# evaluation. Where the fit is the grid at one bandwidth, found without it
# (given, or from the coarse search), it is left to the stack
# (`waiting`), which makes the grids of its probit families in one call
# (finish_probit_fits()).
fit_probit <- function(degree, arranged, mix, side, bw = NULL, threads = 1L, start = NULL) {
  scores <- shared_value(arranged, "normal_scores", function() normal_scores(arranged$ranks))
  points_of <- function(m) {
    shared_value(arranged, paste("probit_points", m), function() probit_points(scores, m, arranged$weights))
  }
  points <- points_of(side)
  exact <- function(h) probit_fit(scores, h, degree, points, mix, threads = threads)
  exact_alone <- function(h) {
    list(bw = h, waiting = list(scores = scores, points = points, degree = degree, mix = mix, threads = threads))
  }
  if (!is.null(bw)) return(exact_alone(bw))
  searched <- function(points) {
    team <- probit_threads(points, threads)
    warm_criterion(function(h, start) {
      probit_fits(scores, h, degree, points, mix, tol = margin_search_tol, threads = team, grid = FALSE,
                  start = start)
    })
  }
  if (is.null(start)) start <- probit_start(degree, scores$n)
  range <- probit_search_range
  if (side > 2L * coarse_side && scores$n <= side^2 / 16) {
    fit <- exact_alone(NULL)
    fit$waiting$search <- list(points = points_of(coarse_side), start = start)
    return(fit)
  }
  fit_at_peak(searched(points), exact, start, range[1L], range[2L], ratio = 1.3)
}

# The fits waiting on `field` of their `waiting` ("search" or "points")
# made `together()` (the fits of one group and the first one's `waiting`;
# a list of the fits made), a group for each sample: those whose points
# (`points_of(waiting)`), mix and threads are identical.
make_waiting_fits <- function(fits, field, points_of, together) {
  waiting <- which(vapply(fits, function(fit) !is.null(fit$waiting[[field]]), logical(1)))
  shared <- function(waiting) list(points_of(waiting), waiting$mix, waiting$threads)
  while (length(waiting)) {
    first <- fits[[waiting[1L]]]$waiting
    along <- waiting[vapply(fits[waiting], function(fit) identical(shared(fit$waiting), shared(first)), logical(1))]
    fits[along] <- together(fits[along], first)
    waiting <- setdiff(waiting, along)
  }
  fits
}

# The degrees of waiting fits, as numbers.
waiting_degrees <- function(fits) vapply(fits, function(fit) as.double(fit$waiting$degree), double(1))

# The bandwidth of each fit left waiting on its coarse search
# (`waiting$search`, the coarse grid's points and the start): search_peak()
# on the coarse grid for all of them in one call where they share the
# sample (the families' searches run side by side on the threads, with the
# bits of one search at a time), times coarse_shift; the fits then wait
# for their grids only.
search_probit_fits <- function(fits) {
  range <- probit_search_range
  ratio <- 1.3
  make_waiting_fits(fits, "search", function(waiting) waiting$search$points, function(group, first) {
    initial <- lapply(group, function(fit) {
      start <- min(max(fit$waiting$search$start, range[1L]), range[2L])
      sort(unique(pmin(pmax(start * ratio^(-1:1), range[1L]), range[2L])))
    })
    found <- native_probit_search(first$search$points, waiting_degrees(group), initial, range, ratio, first$mix,
                                  margin_search_tol, 10000L, first$threads)
    if (any(found$found < 0L)) stop("the search of the probit families' bandwidths ran out of memory", call. = FALSE)
    lapply(seq_along(group), function(j) {
      if (found$found[j] == 0L) stop_unless_finite(list(bw = found$largest[j], criterion = -Inf))
      fit <- group[[j]]
      fit$bw <- min(max(found$bw[j] * coarse_shift, range[1L]), range[2L])
      fit$waiting$search <- NULL
      fit
    })
  })
}

# The fits of the stack with those left waiting by fit_probit() made:
# their grids in one call for each sample of scores (the bits are those of
# one call each; the threads' team and the margin scalings are shared), each
# curve that single evaluation.
finish_probit_fits <- function(fits) {
  make_waiting_fits(search_probit_fits(fits), "points", function(waiting) waiting$points, function(group, first) {
    h <- vapply(group, `[[`, double(1), "bw")
    made <- probit_fits(first$scores, h, waiting_degrees(group), first$points, first$mix, threads = first$threads,
                        grid_when_asked = length(h) > 1L)
    lapply(made, function(fit) {
      c(fit, list(curve = columns_table(bw = fit$bw, criterion = fit$criterion, refined = FALSE)))
    })
  })
}

# The threads for evaluations at `points`: one where the cells and the four
# corners of every observation are too few for a team of threads to gain
# what starting it costs (the 64-cell grid's evaluations up to about 1,000
# observations took 0.55 ms on one thread and 0.75 to 0.8 ms on four or
# eight; from 2,000 on, threads gain). The bits do not depend on it.
probit_threads <- function(points, threads) {
  if (as.double(points$m)^2 + 4 * points$n < probit_team_min_points) 1L else threads
}

probit_team_min_points <- 10000

# Where the grid costs more than the observations (n up to a sixteenth of
# the grid's cells), the bandwidth is searched on a grid of `coarse_side` a
# side, whose criterion peaks a little below the delivered grid's (by 7 %
# at the median of the quality bench's rows), and the delivered grid is
# made once, at that peak times `coarse_shift`. Searching the delivered
# grid about that point as well (three or four more grids a family, as
# kelno did before) gave a held-out score lower by 0.00008 nats an
# observation on the quality bench's fifteen copulas at n = 500 and 2,000
# (0.00006 at 4,000) and by 0.00001 on its real data, for two thirds more
# time (bench/README.md, "The default fit against n").
coarse_side <- 64L
coarse_shift <- 1.07

# A bandwidth of the probit families, in units of the scores' principal axes
# (NULL: chosen by the fit).
check_probit_bandwidth <- function(bw, n, settings) {
  if (is.null(bw)) return(list(bw = NULL, selection = NULL, options = settings$options))
  bw <- check_number(bw, "bw")
  if (bw < probit_search_range[1L] || bw > probit_search_range[2L])
    stop_arg("bw", "must lie in [", probit_search_range[1L], ", ", probit_search_range[2L],
             "] (units of the normal scores' principal axes) for the probit families, not ",
             describe_value(bw))
  list(bw = bw, selection = NULL, options = settings$options)
}
