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
# within half a cell of the border. (centrePosition() in
# src/copula/reading.cpp, which the readers below use, is the same.)
centre_position <- function(x, m) {
  p <- pmin(pmax(x * m + 0.5, 1), m)
  lower <- pmin(floor(p), max(m - 1, 1))
  list(lower = lower, upper = pmin(lower + 1, m), weight = p - lower)
}

# The value at weight w from `lower` (w = 0) to `upper` (w = 1).
interpolate_linear <- function(lower, upper, weight) (1 - weight) * lower + weight * upper

# Reading at points is done point by point in compiled code
# (src/copula/reading.cpp, one routine for each function below), in the
# order of operations stated there; the cumulative sums it reads are formed
# here, once per call.
#
# The density at (u, v): on the cell reading the cell that holds the point
# (grid_cell() on each axis), on the bilinear one the four centres around
# it (centre_position() on each axis) with the weights (1 - s)(1 - t),
# s(1 - t), (1 - s)t and st of the fractions s, t towards the upper ones,
# their products added in that order.
# `points` (u then v, an n x 2 matrix) may take the place of u and v.
reading_density <- function(g, u, v, reading, points = cbind(u, v), threads = 1L) {
  native_read_density(g, points, reading, threads)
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

# The cumulative sums down every column of the grid, as a matrix: those of
# cumsum() (src/copula/reading_calls.cpp), with a row of zeros on top for
# `leading_zero`.
column_cumsums <- function(g, leading_zero = FALSE) {
  .Call(C_columnCumsums$address, double_values(g), as.integer(nrow(g)), as.integer(leading_zero),
        as.integer(isTRUE(capabilities("long.double"))))
}

# The copula C(u, v) of the density under a reading: the corners of
# corner_cdf() weighted by the integrals of the basis functions in u and v,
# m times the integral from 0 to x of each basis function as weights on
# three of the cumulative indicators I_j = [a <= j], j in 0..m (on the cell
# reading, bilinear between the corners of the cell; on the bilinear one,
# quadratic between the centres and linear beyond the first and the last),
# the nine terms added from 0, the second axis outermost; then held within
# [0, 1].
reading_cdf <- function(g, u, v, reading, corners = corner_cdf(g), points = cbind(u, v), threads = 1L) {
  native_read_cdf(corners, points, reading, threads)
}

# The distribution of one variable along the rows of `g` (the "target")
# where the density of the other is read at `given` (its columns): for each
# point, the column profile (1 - w) g[, lower] + w g[, upper] and its
# cumulative sums (axis_basis()). A margin is the profile of a one-column
# `g`.
conditional_profile <- function(g, given = NULL, reading) {
  list(cum = column_cumsums(g, leading_zero = TRUE), density = g, given = given, m = nrow(g), reading = reading)
}

# The profile's cumulative sum up to row i (0..m), one per point, and its
# total (Profile::cumAt() in src/copula/reading.cpp).
profile_cum <- function(profile, i) {
  basis <- axis_basis(profile$given, ncol(profile$density), profile$reading)
  interpolate_linear(profile$cum[cbind(i + 1, basis$lower)], profile$cum[cbind(i + 1, basis$upper)], basis$weight)
}
profile_total <- function(profile) profile_cum(profile, profile$m + 0 * profile$given)

# The bilinear reading's integral up to centre b (1..m).
centre_cum <- function(profile, b) (profile_cum(profile, b - 1) + profile_cum(profile, b)) / 2

# The basis functions that are not 0 at x: the density along this axis is
# (1 - weight) g[lower] + weight g[upper].
axis_basis <- function(x, m, reading) {
  if (reading == "bilinear") return(centre_position(x, m))
  cell <- grid_cell(x, m)
  list(lower = cell, upper = cell, weight = 0 * x)
}

# The profile's integral from 0 to x, in the units of the grid's sums (its
# total at x = 1): linear within a cell on the cell reading; on the
# bilinear reading linear between 0 and the first centre and between the
# last centre and 1, quadratic between centres.
profile_cdf <- function(profile, x) native_read_profile(profile, x, "cdf")

# The smallest x with profile_cdf(x) >= y (y from 0 to the total): the knot
# interval by bisection (the knots are the cell borders on the cell reading;
# 0, the centres and 1 on the bilinear one), then the exact inverse of the
# linear or quadratic piece within it.
profile_quantile <- function(profile, y) native_read_profile(profile, y, "quantile")

# P(target <= x | given): the profile's integral to x over its total; a
# profile without mass gives x, the value under independence. x and given
# may come as the columns `x_column` and the other of `points` (n x 2).
conditional_cdf <- function(g, x = NULL, given = NULL, reading, points = NULL, x_column = 1L, threads = 1L) {
  native_read_profile(conditional_profile(g, given, reading), x, "conditional cdf", points, x_column, threads)
}

# Its inverse in x: the smallest x with P(target <= x | given) >= w.
conditional_quantile <- function(g, w = NULL, given = NULL, reading, points = NULL, x_column = 1L, threads = 1L) {
  native_read_profile(conditional_profile(g, given, reading), w, "conditional quantile", points, x_column, threads)
}

# The mean of a margin's distribution function over each cell (the cell
# reading) or each centre's hat (bilinear, with `lower` from hat_order()),
# for the margin of probabilities `mass`.
margin_mean_cdf <- function(mass, reading, lower = hat_order(length(mass))) {
  if (reading == "cell") cumsum(mass) - mass / 2 else order_rows(mass, lower)[, 1L]
}

# P(X_(a - 1) <= X_a), a = 1..m (the first NA), for draws X_a from the hat
# components m phi_a of the bilinear reading: exact by the 2-point
# Gauss-Legendre rule on each piece (the integrand is cubic). Two interior
# hats give 1 - 1/24, the chance that a sum of four uniforms stays below 3;
# the first and the last pair differ.
hat_order <- function(m) {
  lower <- rep(NA_real_, m)
  if (m < 2L) return(lower)
  rule <- gauss_legendre(2L)
  pair <- function(a) {
    pieces <- c(a - 1, a, if (a == m) m + 0.5 else a + 1)
    p <- c(pieces[1L] + (rule$nodes + 1) / 2 * (pieces[2L] - pieces[1L]),
           pieces[2L] + (rule$nodes + 1) / 2 * (pieces[3L] - pieces[2L]))
    weight <- c(rule$weights / 2 * (pieces[2L] - pieces[1L]), rule$weights / 2 * (pieces[3L] - pieces[2L]))
    sum(weight * hat_cdf(a - 1, p, m) * hat(a, p, m))
  }
  lower[2L] <- pair(2L)
  if (m >= 4L) lower[3:(m - 1L)] <- pair(3L)
  if (m >= 3L) lower[m] <- pair(m)
  lower
}

# The hat function of centre b and its integral from the left end, on the
# scale p = x m + 1/2 of the centres (b at p = b, the ends at 1/2 and
# m + 1/2).
hat <- function(b, p, m) {
  value <- pmax(0, 1 - abs(p - b))
  if (b == 1) value[p <= 1] <- 1
  if (b == m) value[p >= m] <- 1
  value
}
hat_cdf <- function(b, p, m) {
  value <- ifelse(p <= b - 1, 0, ifelse(p <= b, (p - b + 1)^2 / 2, ifelse(p <= b + 1, 1 - (b + 1 - p)^2 / 2, 1)))
  if (b == 1) value[p <= 1] <- p[p <= 1] - 0.5
  if (b == m) value[p >= m] <- 0.5 + p[p >= m] - m
  if (m == 1) value <- p - 0.5
  value
}

# K' x for the matrix K[a', a] = P(X_a' <= X_a) of one axis: 1 for a' <= a - 2,
# lower[a] for a' = a - 1, 1/2 for a' = a, 1 - lower[a + 1] for a' = a + 1,
# 0 beyond; applied to every column of x.
order_rows <- function(x, lower) {
  x <- as.matrix(x)
  m <- nrow(x)
  out <- rbind(0, 0, column_cumsums(x))[seq_len(m), , drop = FALSE] + 0.5 * x
  if (m > 1L) {
    out[-1L, ] <- out[-1L, ] + lower[-1L] * x[-m, , drop = FALSE]
    out[-m, ] <- out[-m, ] + (1 - lower[-1L]) * x[-1L, , drop = FALSE]
  }
  out
}

# Nodes and weights of the q-point Gauss-Legendre rule on [-1, 1] (Golub
# and Welsch).
gauss_legendre <- function(q) {
  if (q == 1L) return(list(nodes = 0, weights = 2))
  k <- seq_len(q - 1L)
  off <- k / sqrt(4 * k^2 - 1)
  jacobi <- matrix(0, q, q)
  jacobi[cbind(k, k + 1L)] <- off
  jacobi[cbind(k + 1L, k)] <- off
  e <- eigen(jacobi, symmetric = TRUE)
  o <- order(e$values)
  list(nodes = e$values[o], weights = 2 * e$vectors[1L, o]^2)
}
