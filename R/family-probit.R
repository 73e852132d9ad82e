# The probit families: copula densities estimated on the probit scale. The
# pseudo-observations
# u = r / (n + 1) of two columns go to normal scores z = qnorm(u); there the
# density of z is estimated by a local polynomial fit of its logarithm with a
# normal kernel of bandwidth matrix h^2 S, S the covariance of the scores
# (degree 0: the transformation estimator; 1: log-linear; 2: log-quadratic,
# Geenens, Charpentier and Paindaveine 2017), and the copula density is
# f(z1, z2) / (phi(z1) phi(z2)). The scores are turned to their principal
# axes and scaled to unit variance (`w`), where the kernel is h^2 times the
# identity: the native routine (src/copula/local_likelihood.cpp, in the
# shared object kelnocopula) bins them on a grid and evaluates the fit at
# any points. Tail peaks of the copula become bumps of bounded height on
# the z scale, which is where these estimators beat the rank-scale one.
#
# The estimate is delivered on the m x m grid of cell centres of the unit
# square, mixed with independence, scaled to uniform margins
# (R/margins.R) and read between the centres bilinearly. The bandwidth
# maximises the leave-one-out likelihood of exactly that: at every observation, the grid built without it at the
# four centres around it, with the margin factors of the whole sample,
# interpolated.

# A row of the family table (R/families.R) for the local fit of `degree`,
# but for its label.
probit_family <- function(degree) {
  list(fit = function(arranged, settings, plan) fit_probit(degree, arranged, settings$mix, settings$side, settings$bw),
       check = check_probit_bandwidth, units = probit_units, bw_text = function(bw, n, digits) "probit scale",
       reading = "bilinear", memory = probit_memory)
}

probit_units <- "principal axes of the normal scores"

# The memory of a probit family on n observations and a grid of side m
# (R/resources.R): the points where the fit is evaluated (the cell centres
# and four around each observation) and the lattice, at most 1,024 a side.
probit_memory <- function(n, side) 96 * as.double(side)^2 + 80 * 1024^2 + 400 * as.double(n)

# The pseudo-observations u of an arranged sample of two columns on the
# probit scale: z, their normal scores, and w = z R' on unit principal axes
# (R = `rotation`), with the Jacobian |R| of that map.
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
  list(n = n, u = u, z = z, w = z %*% t(rotation), rotation = rotation, jacobian = 1 / sqrt(prod(axes$values)))
}

# The lattice the scores are binned on for bandwidth h: from four
# bandwidths below the smallest score (but not below the lowest point it is
# evaluated at) to four beyond the largest (nor beyond the highest), nodes a
# third of a bandwidth apart and at most a quarter of the scores' standard
# deviation (a node spacing s spreads each score by s^2 / 6 in variance,
# which the log-quadratic fit takes out; see local_likelihood.cpp), at most
# 1,024 a side, where they move further apart. The kernel is cut four
# bandwidths out. With nodes a fixed fraction of the bandwidth apart, the
# binned estimate and its criterion move smoothly with h.
probit_lattice <- function(w, h, points, reach = 4, nodes_per_bw = 3, widest = 0.25, most = 1024L) {
  lower <- pmax(c(min(w[, 1L]), min(w[, 2L])) - reach * h,
                c(min(w[, 1L], points[, 1L]), min(w[, 2L], points[, 2L])))
  upper <- pmin(c(max(w[, 1L]), max(w[, 2L])) + reach * h,
                c(max(w[, 1L], points[, 1L]), max(w[, 2L], points[, 2L])))
  span <- upper - lower
  spacing <- pmax(min(h / nodes_per_bw, widest), span / (most - 1))
  cells <- pmin(pmax(ceiling(span / spacing - 1e-9) + 1, 2), most)
  list(lower = lower, spacing = spacing, cells = as.integer(cells),
       half_width = as.integer(pmin(floor(reach * h / spacing + 1e-9), cells - 1)))
}

# The fitted density of w at the rows of `points` (w coordinates); at row j
# without observation left_out[j] (0 for none).
probit_local_density <- function(scores, h, degree, points, left_out) {
  native_local_density(scores$w, h, degree, points, left_out, probit_lattice(scores$w, h, points))
}

# Where the fit is evaluated for a grid of side m: the m^2 cell centres
# (column-major, first coordinate fastest) and, for every observation, the
# four centres around it with its bilinear weights; `to_copula` takes the
# density of w there to the copula scale.
probit_points <- function(scores, m) {
  centre_z <- stats::qnorm((seq_len(m) - 0.5) / m)
  grid_z <- cbind(rep(centre_z, m), rep(centre_z, each = m))
  first <- centre_position(scores$u[, 1L], m)
  second <- centre_position(scores$u[, 2L], m)
  rows <- c(first$lower, first$upper, first$lower, first$upper)
  cols <- c(second$lower, second$lower, second$upper, second$upper)
  around_z <- cbind(centre_z[rows], centre_z[cols])
  z <- rbind(grid_z, around_z)
  list(m = m, w = z %*% t(scores$rotation),
       to_copula = scores$jacobian / (stats::dnorm(z[, 1L]) * stats::dnorm(z[, 2L])),
       left_out = c(integer(m * m), rep(seq_len(scores$n), 4L)), rows = rows, cols = cols,
       weights = as.vector(bilinear_weights(first$weight, second$weight)))
}

# One bandwidth: the grid mixed with independence and scaled to uniform
# margins, the same estimate built without each observation read at it
# (with the margin factors of the whole sample), and their criterion. With
# them the estimate with every observation read at each (`inside`) and the
# part of it that the observation gives (`own`): what is left of it when
# the estimate without the observation, weighted (n - 1) / n, and the
# observation's share of the independence part are taken away. For a kernel
# estimate that is its own kernel, K(0) / n; for a local fit, the
# difference its deletion makes.
probit_fit <- function(scores, h, degree, points, mix) {
  m <- points$m
  n <- scores$n
  density <- probit_local_density(scores, h, degree, points$w, points$left_out)
  mixed <- (1 - mix) * (density * points$to_copula) + mix
  on_grid <- seq_len(m * m)
  scaled <- uniform_margins(matrix(mixed[on_grid], m, m))
  rows <- scaled$row_factor[points$rows]
  cols <- scaled$col_factor[points$cols]
  read <- function(values) rowSums(matrix(values * points$weights, n, 4L))
  contributions <- read(mixed[-on_grid] * rows * cols)
  inside <- read(mixed[points$rows + (points$cols - 1L) * m] * rows * cols)
  list(bw = h, grid = scaled$grid, contributions = contributions,
       criterion = log_likelihood_total(log(contributions)), inside = inside,
       own = inside - (n - 1) / n * contributions - read(mix * rows * cols) / n)
}

# A start for the search: about the normal reference rate n^(-1/6), wider
# for the higher degrees, which fit the local slope and curvature themselves
# (near the median of the bandwidths chosen on the quality bench).
probit_start <- function(degree, n) c(0.9, 1.8, 3.5)[degree + 1L] * n^(-1 / 6)

probit_search_range <- c(0.02, 10)

# The local fit of `degree` on an arranged sample at bandwidth `bw`, or at
# the bandwidth (in units of the scores' principal axes) that maximises the
# criterion, searched on the log scale.
fit_probit <- function(degree, arranged, mix, side, bw = NULL) {
  scores <- normal_scores(arranged$ranks)
  points <- probit_points(scores, side)
  if (!is.null(bw)) {
    fit <- probit_fit(scores, bw, degree, points, mix)
    return(c(fit, list(curve = data.frame(bw = bw, criterion = fit$criterion, refined = FALSE))))
  }
  fits <- list()
  evaluate <- function(h) {
    fit <- probit_fit(scores, h, degree, points, mix)
    fits[[length(fits) + 1L]] <<- fit
    fit$criterion
  }
  found <- refine_near(evaluate, probit_start(degree, scores$n), probit_search_range[1L],
                       probit_search_range[2L], ratio = 1.3, tol = 0.05)
  stop_unless_finite(found)
  best <- fits[[which.max(vapply(fits, `[[`, double(1), "criterion"))]]
  c(best, list(curve = search_curve(found)))
}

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
