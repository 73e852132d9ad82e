# How a grid is read as a density on the unit square, and the distribution
# functions of that density. Cell (a, b) of an m x m grid g stands for
# ((a - 1)/m, a/m] x ((b - 1)/m, b/m]; rows are the first variable.
# - "cell": the density is g[a, b] throughout the cell;
# - "bilinear": g holds the density at the cell centres c_a = (a - 1/2)/m,
#   interpolated bilinearly between them and constant within half a cell of
#   the border.
# Which one a fit's grid takes is the fit's `reading`.
# Either way the density is sum_ab g_ab phi_a(u) phi_b(v), with phi_a the
# indicator of cell a or the hat function of centre a (1 at c_a, 0 at the
# neighbouring centres, 1 out to the border at the two ends). Every phi_a
# integrates to 1/m, so the mass is mean(g) under both readings, and a grid
# whose rows and columns have mean 1 has uniform margins under both. The
# density is also a mixture: cell (a, b) with probability g_ab / sum(g),
# then u and v independently from m phi_a and m phi_b (simulate() draws it
# so). Everything here works on that form; nothing depends on the family
# that made the grid.

# The cell that holds u, u = 0 in the first. The one rule that places a
# point on a grid: rank_density() puts an observation of (mid-)rank r in the
# cell that holds its pseudo-observation r / (n + 1), and predict() reads a
# point in the cell that holds it.
grid_cell <- function(u, m) pmax(ceiling(u * m), 1)

# Where x in [0, 1] lies among the centres (c - 1/2) / m of m cells: the
# centres below and above it and the weight of the one above, constant
# within half a cell of the border.
centre_position <- function(x, m) {
  p <- pmin(pmax(x * m + 0.5, 1), m)
  lower <- pmin(floor(p), max(m - 1, 1))
  list(lower = lower, upper = pmin(lower + 1, m), weight = p - lower)
}

# The basis functions that are not 0 at x: the density along this axis is
# (1 - weight) g[lower] + weight g[upper].
axis_basis <- function(x, m, reading) {
  if (reading == "bilinear") return(centre_position(x, m))
  cell <- grid_cell(x, m)
  list(lower = cell, upper = cell, weight = 0 * x)
}

# m times the integrals of the basis functions from 0 to x, as weights on
# three of the cumulative indicators I_j = [a <= j], j in 0..m (I_0 = 0):
# sum_a f_a m Phi_a(x) = sum_k weight_k F(index_k) for any f with
# cumulative sums F (F(0) = 0). All weights are 0 or more.
axis_integral <- function(x, m, reading) {
  if (reading == "cell") {
    k <- grid_cell(x, m)
    s <- x * m - (k - 1)
    return(list(index = matrix(c(k - 1, k, k), ncol = 3L), weight = matrix(c(1 - s, s, 0 * s), ncol = 3L)))
  }
  p <- x * m + 0.5
  k <- pmin(pmax(floor(p), 1), max(m - 1, 1))
  t <- p - k
  index <- matrix(c(k - 1, k, k + 1), ncol = 3L)
  weight <- matrix(c((1 - t)^2 / 2, 0.5 + t - t^2, t^2 / 2), ncol = 3L)
  low <- p < 1                       # constant density between 0 and the first centre
  index[low, ] <- cbind(0, 1, 1)[rep(1L, sum(low)), ]
  weight[low, ] <- cbind(0, p[low] - 0.5, 0)
  high <- p >= m                     # and between the last centre and 1
  index[high, ] <- cbind(m - 1, m, m)[rep(1L, sum(high)), ]
  weight[high, ] <- cbind(m + 0.5 - p[high], p[high] - m + 0.5, 0)
  list(index = index, weight = weight)
}

# The value at weight w from `lower` (w = 0) to `upper` (w = 1).
interpolate_linear <- function(lower, upper, weight) (1 - weight) * lower + weight * upper

# The weights of the four corners (a0, b0), (a1, b0), (a0, b1), (a1, b1) of
# bilinear interpolation with weights s towards a1 and t towards b1, one
# column each.
bilinear_weights <- function(s, t) cbind((1 - s) * (1 - t), s * (1 - t), (1 - s) * t, s * t)

# Bilinear interpolation in `values` between rows a0 and a1 and columns b0
# and b1, with weights s towards a1 and t towards b1.
interpolate <- function(values, a0, a1, b0, b1, s, t) {
  w <- bilinear_weights(s, t)
  w[, 1L] * values[cbind(a0, b0)] + w[, 2L] * values[cbind(a1, b0)] + w[, 3L] * values[cbind(a0, b1)] +
    w[, 4L] * values[cbind(a1, b1)]
}

# The density between the cell centres, constant within half a cell of the
# border.
bilinear_density <- function(g, u, v) {
  m <- nrow(g)
  a <- centre_position(u, m)
  b <- centre_position(v, m)
  interpolate(g, a$lower, a$upper, b$lower, b$upper, a$weight, b$weight)
}

# The density at (u, v) under a reading.
reading_density <- function(g, u, v, reading) {
  if (reading == "bilinear") return(bilinear_density(g, u, v))
  m <- nrow(g)
  g[cbind(grid_cell(u, m), grid_cell(v, m))]
}

# C at the grid corners, (m + 1) x (m + 1): element [i + 1, j + 1] is the
# mass of cells a <= i, b <= j over the whole mass, with the zero row and
# column of C(0, v) = C(u, 0) = 0.
corner_cdf <- function(g) {
  m <- nrow(g)
  cum <- column_cumsums(g)
  if (m > 1L) for (j in 2:m) cum[, j] <- cum[, j - 1L] + cum[, j]
  corners <- matrix(0, m + 1L, m + 1L)
  corners[-1L, -1L] <- cum / cum[m, m]
  corners
}

# The cumulative sums down every column of the m x m grid, as a matrix.
column_cumsums <- function(g) matrix(apply(g, 2L, cumsum), nrow(g), ncol(g))

# The copula C(u, v) of the density under a reading: the corners of
# corner_cdf() weighted by the integrals of the basis functions in u and v
# (on the cell reading, bilinear between the corners of the cell).
reading_cdf <- function(g, u, v, reading, corners = corner_cdf(g)) {
  m <- nrow(g)
  a <- axis_integral(u, m, reading)
  b <- axis_integral(v, m, reading)
  value <- 0 * u
  for (j in 1:3) for (i in 1:3)
    value <- value + a$weight[, i] * b$weight[, j] * corners[cbind(a$index[, i] + 1, b$index[, j] + 1)]
  pmin(pmax(value, 0), 1)
}

# The distribution of one variable along the rows of `g` (the "target")
# where the density of the other is read at `given` (its columns): for each
# point, the column profile (1 - w) g[, lower] + w g[, upper] and its
# cumulative sums. A margin is the profile of a one-column `g`.
conditional_profile <- function(g, given, reading) {
  basis <- axis_basis(given, ncol(g), reading)
  list(cum = rbind(0, column_cumsums(g)), density = g, lower = basis$lower, upper = basis$upper,
       weight = basis$weight, m = nrow(g), reading = reading)
}

# The profile's cumulative sum up to row i (0..m) and its value at row b,
# one of each per point.
profile_cum <- function(profile, i) {
  interpolate_linear(profile$cum[cbind(i + 1, profile$lower)], profile$cum[cbind(i + 1, profile$upper)],
                     profile$weight)
}
profile_density <- function(profile, b) {
  interpolate_linear(profile$density[cbind(b, profile$lower)], profile$density[cbind(b, profile$upper)],
                     profile$weight)
}
profile_total <- function(profile) profile_cum(profile, profile$m + 0 * profile$weight)

# The profile's integral from 0 to x, in the units of the grid's sums (its
# total at x = 1): linear within a cell on the cell reading; on the
# bilinear reading linear between 0 and the first centre and between the
# last centre and 1, quadratic between centres.
profile_cdf <- function(profile, x) {
  m <- profile$m
  if (profile$reading == "cell") {
    k <- grid_cell(x, m)
    return(profile_cum(profile, k - 1) + (x * m - (k - 1)) * profile_density(profile, k))
  }
  p <- x * m + 0.5
  k <- pmin(pmax(floor(p), 1), max(m - 1, 1))
  t <- pmin(pmax(p - k, 0), 1)
  low <- profile_density(profile, k)
  high <- profile_density(profile, pmin(k + 1, m))
  value <- centre_cum(profile, k) + low * t + (high - low) * t^2 / 2
  first <- p < 1
  value[first] <- (p[first] - 0.5) * low[first]
  last <- p >= m
  value[last] <- centre_cum(profile, m + 0 * x)[last] + (p[last] - m) * profile_density(profile, m + 0 * x)[last]
  value
}

# The bilinear reading's integral up to centre b (1..m).
centre_cum <- function(profile, b) (profile_cum(profile, b - 1) + profile_cum(profile, b)) / 2

# The integral at the knots of the reading, j = 0..J: the cell borders j / m
# (J = m) on the cell reading; 0, the m centres and 1 (J = m + 1) on the
# bilinear one.
knot_cum <- function(profile, j) {
  if (profile$reading == "cell") return(profile_cum(profile, j))
  m <- profile$m
  value <- centre_cum(profile, pmin(pmax(j, 1), m))
  value[j == 0] <- 0
  end <- j == m + 1
  value[end] <- profile_cum(profile, m + 0 * j)[end]
  value
}

# The smallest x with profile_cdf(x) >= y (y from 0 to the total): the knot
# interval by bisection, then the exact inverse of the linear or quadratic
# piece within it.
profile_quantile <- function(profile, y) {
  m <- profile$m
  top <- if (profile$reading == "cell") m else m + 1
  lower <- 0 * y
  upper <- lower + top
  open <- upper - lower > 1
  while (any(open)) {
    middle <- (lower + upper) %/% 2
    above <- knot_cum(profile, middle) >= y
    upper <- ifelse(open & above, middle, upper)
    lower <- ifelse(open & !above, middle, lower)
    open <- upper - lower > 1
  }
  j <- upper
  excess <- pmax(y - knot_cum(profile, j - 1), 0)
  if (profile$reading == "cell") {
    density <- profile_density(profile, j)
    s <- ifelse(density > 0, pmin(excess / density, 1), 0)
    return((j - 1 + s) / m)
  }
  # between centres k = j - 1 and j: low t + (high - low) t^2 / 2 = excess
  k <- pmin(pmax(j - 1, 1), m)
  low <- profile_density(profile, k)
  high <- profile_density(profile, pmin(k + 1, m))
  root <- sqrt(pmax(low^2 + 2 * (high - low) * excess, 0))
  t <- ifelse(excess > 0, pmin(2 * excess / (low + root), 1), 0)
  x <- (k + t - 0.5) / m
  # the constant pieces at the two ends
  first <- j == 1
  x[first] <- ifelse(low[first] > 0, pmin(excess[first] / low[first], 0.5), 0) / m
  last <- j == m + 1
  x[last] <- (m - 0.5 + ifelse(low[last] > 0, pmin(excess[last] / low[last], 0.5), 0)) / m
  x
}

# P(target <= x | given): the profile's integral to x over its total; a
# profile without mass gives x, the value under independence.
conditional_cdf <- function(g, x, given, reading) {
  profile <- conditional_profile(g, given, reading)
  total <- profile_total(profile)
  value <- profile_cdf(profile, x) / total
  value <- ifelse(total > 0, value, x)
  pmin(pmax(value, 0), 1)
}

# Its inverse in x: the smallest x with P(target <= x | given) >= w.
conditional_quantile <- function(g, w, given, reading) {
  profile <- conditional_profile(g, given, reading)
  total <- profile_total(profile)
  value <- profile_quantile(profile, w * total)
  value <- ifelse(total > 0, value, w)
  pmin(pmax(value, 0), 1)
}
