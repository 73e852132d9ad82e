# Plain-R references written from the definitions, operation by operation.
# R's sum() accumulates in extended precision, so every sum here is an
# explicit left-to-right loop from +0.

left_sum <- function(x) Reduce(`+`, x, 0)

ref_half_width <- function(bw) as.integer(trunc(3 * bw + 1))

ref_raw_weights <- function(bw) {
  w <- ref_half_width(bw)
  k <- as.double(-w:w)
  exp(-(k * k) / (bw * bw + bw * bw))
}

ref_table <- function(bw) {
  raw <- ref_raw_weights(bw)
  raw / left_sum(raw)
}

ref_rank_index <- function(r) as.integer(trunc(r - 1))

# What both likelihood references start from, unpacked into the caller: the
# sizes n and d, the half-width w, the table t and the rank indices idx (the
# first column is read even when there is none).
ref_setup <- function(ranks, bw) {
  ranks <- as.matrix(ranks)
  n <- nrow(ranks)
  d <- ncol(ranks)
  list(n = n, d = d, w = ref_half_width(bw), t = ref_table(bw),
       idx = matrix(ref_rank_index(ranks), n, max(d, 1L)))
}

# The window sweep of the windowed leave-one-out log-likelihood, with its
# rules for repeated values and unsorted first columns, as written.
ref_window <- function(ranks, bw, n_offset) {
  list2env(ref_setup(ranks, bw), environment())
  first <- idx[, 1]
  out <- double(n)
  L <- 1L
  R <- 1L
  for (i in seq_len(n)) {
    while (first[R] - first[i] < w && R < n) R <- R + 1L
    s <- 0
    if (L <= R) {
      for (j in L:R) {
        if (j == i) next
        prod <- 1
        for (col in seq_len(d)) {
          p <- idx[j, col] - idx[i, col] + w
          prod <- if (p >= 0 && p < 2 * w + 1) prod * t[p + 1] else 0
        }
        s <- prod + s
      }
    }
    out[i] <- s
    if (i == n) break
    while (first[i + 1L] - first[L] > w && L <= i) L <- L + 1L
  }
  z <- n - n_offset
  log(out) - log(z)
}

# The rank-grid distribution, its loops as written: marginal scatter, joint
# scatter over the observations in ascending order, row-outer mix. The rows
# of `ranks` are the observations; n, the side of the grid, is separate so
# that a test can leave observations out. Indices are doubles, in which
# every 32-bit rank and offset is exact (NA stands for -2^31).
ref_distribution <- function(ranks, bw, mix_weight, n = nrow(ranks)) {
  ranks <- matrix(as.double(ranks), ncol = 2)
  ranks[is.na(ranks)] <- -2^31
  w1 <- ref_half_width(bw[1])
  k1 <- ref_table(bw[1])
  w2 <- ref_half_width(bw[2])
  k2 <- ref_table(bw[2])

  marginal <- double(n)
  for (t in seq_len(n) - 1)
    for (j in (t - w1):(t + w1))
      if (j >= 0 && j < n) marginal[j + 1] <- marginal[j + 1] + k1[j - t + w1 + 1]

  joint <- double(n * n)
  for (i in seq_len(nrow(ranks))) {
    x <- ranks[i, 1]
    y <- ranks[i, 2]
    for (a in -w2:w2) {
      r <- x - 1 + a
      for (b in -w2:w2) {
        cc <- y - 1 + b
        if (r >= 0 && r < n && cc >= 0 && cc < n) {
          cell <- r + n * cc + 1
          joint[cell] <- k2[b + w2 + 1] * k2[a + w2 + 1] + joint[cell]
        }
      }
    }
  }

  out <- double(n * n)
  q <- 1 - mix_weight
  m <- as.double(n)
  for (r in seq_len(n) - 1)
    for (cc in seq_len(n) - 1) {
      cell <- r + n * cc + 1
      out[cell] <- ((joint[cell] * q) * m) + (marginal[cc + 1] * (marginal[r + 1] * mix_weight))
    }
  list(marginal = marginal, joint = matrix(joint, n, n), out = matrix(out, n, n))
}

# The all-pairs log-domain sums as written: every candidate k, the
# observation itself included, scored column by column from +0; a candidate
# out of the table in any column is lost, a tied column adds nothing, and
# only scores strictly below 0 enter the sum, in ascending k.
ref_allpairs <- function(ranks, bw, n_offset) {
  list2env(ref_setup(ranks, bw), environment())
  out <- double(n)
  for (i in seq_len(n)) {
    s <- 0
    for (k in seq_len(n)) {
      score <- 0
      for (col in seq_len(d)) {
        j <- idx[k, col] - idx[i, col] + w
        if (j < 0 || j > 2 * w) {
          score <- 0
          break
        }
        if (j != w) score <- score + log(t[j + 1])
      }
      if (!is.nan(score) && score < 0) s <- exp(score) + s
    }
    out[i] <- log(s)
  }
  out - log(n - n_offset)
}

# M(r) from the definition: K(t - r) over t = 1..n, ascending t, from +0.
ref_mass <- function(bw, n) {
  t <- ref_table(bw)
  w <- ref_half_width(bw)
  vapply(seq_len(n), function(r) {
    s <- 0
    for (tt in seq_len(n)) if (abs(tt - r) <= w) s <- s + t[tt - r + w + 1]
    s
  }, double(1))
}

# The probit families, from their definitions: the pseudo-observations'
# normal scores on unit principal axes, linearly binned on the lattice of
# the routine (probit_lattice()); the kernel moments of the nodes, bilinear
# between them; the local fit of degree 0, 1 or 2 (for 2 with the spread of
# the binning taken out); each observation left out
# at the four cell centres around it; the grid mixed, scaled to uniform
# margins and read bilinearly. Plain loops throughout.
ref_probit_scale <- function(ranks) {
  n <- nrow(ranks)
  z <- qnorm(ranks / (n + 1))
  centred <- sweep(z, 2, colMeans(z))
  e <- eigen(crossprod(centred) / n, symmetric = TRUE)
  rotation <- t(e$vectors) / sqrt(e$values)
  list(n = n, u = ranks / (n + 1), z = z, w = z %*% t(rotation), rotation = rotation,
       jacobian = 1 / sqrt(prod(e$values)))
}

ref_probit_density <- function(w, h, degree, points, left_out, lattice, weights = rep(1, nrow(w))) {
  m <- lattice$cells
  node <- function(k, i) lattice$lower[k] + (i - 1) * lattice$spacing[k]
  place <- function(x, k) {
    p <- min(max((x - lattice$lower[k]) / lattice$spacing[k], 0), m[k] - 1)
    i <- min(floor(p), m[k] - 2)
    c(i + 1, p - i)
  }
  kernel <- function(k, a, b) {
    d <- abs(a - b)
    if (d > lattice$half_width[k]) 0 else dnorm(d * lattice$spacing[k], sd = h)
  }
  mass_of <- function(rows) {
    W <- matrix(0, m[1], m[2])
    for (j in rows) {
      a <- place(w[j, 1], 1)
      b <- place(w[j, 2], 2)
      W[a[1] + 0:1, b[1] + 0:1] <- W[a[1] + 0:1, b[1] + 0:1] + weights[j] * outer(c(1 - a[2], a[2]), c(1 - b[2], b[2]))
    }
    W
  }
  moments_at <- function(W, x) {
    a <- place(x[1], 1)
    b <- place(x[2], 2)
    moment <- double(6)
    powers <- rbind(c(0, 0), c(1, 0), c(0, 1), c(2, 0), c(1, 1), c(0, 2))
    for (ca in 0:1) for (cb in 0:1) {
      share <- (if (ca) a[2] else 1 - a[2]) * (if (cb) b[2] else 1 - b[2])
      for (i in seq_len(m[1])) for (j in seq_len(m[2])) {
        if (W[i, j] == 0) next
        k <- kernel(1, a[1] + ca, i) * kernel(2, b[1] + cb, j)
        moment <- moment + share * k * W[i, j] * node(1, i)^powers[, 1] * node(2, j)^powers[, 2]
      }
    }
    moment
  }
  fit <- function(moment, x, count) {
    if (!(moment[1] > 0)) return(0)
    f0 <- moment[1] / count
    if (degree == 0) return(f0)
    e <- moment[2:3] / moment[1]
    mu <- e - x
    linear <- f0 * exp(-0.5 * sum(mu^2) / h^2)
    if (degree == 1) return(linear)
    spread <- moment[4:6] / moment[1] - c(e[1]^2, e[1] * e[2], e[2]^2)
    S <- matrix(spread[c(1, 2, 2, 3)], 2, 2)
    if (!(S[1, 1] > 0 && S[2, 2] > 0 && det(S) > 1e-6 * h^4)) return(linear)
    value <- f0 * h^2 / sqrt(det(S)) * exp(-0.5 * sum(mu * solve(S, mu)))
    # the spread of linear binning, spacing^2 / 6 on each axis, taken out
    P <- solve(S)
    b <- P %*% mu
    Q <- P - diag(1 / h^2, 2)
    V <- diag(lattice$spacing^2 / 6)
    D <- diag(2) - V %*% Q
    if (!(det(D) > 0.25 && sum(diag(D)) > 0)) return(value)
    value * exp(-0.5 * sum(b * solve(D, V %*% b))) / sqrt(det(D))
  }
  top <- lattice$lower + (m - 1) * lattice$spacing
  all_rows <- seq_len(nrow(w))
  full <- mass_of(all_rows)
  vapply(seq_len(nrow(points)), function(p) {
    x <- pmin(pmax(points[p, ], lattice$lower), top)
    if (left_out[p] == 0) return(fit(moments_at(full, x), x, sum(weights)))
    fit(moments_at(mass_of(all_rows[-left_out[p]]), x), x, sum(weights[-left_out[p]]))
  }, double(1))
}

# Plain iterative proportional fitting, to ref_margin_tol: the routines
# take another path to the same fixed point (over-relaxed sweeps), so both
# are compared near it, the routines run to the same tolerance.
ref_margin_tol <- 1e-14

ref_uniform_margins <- function(g, tol = ref_margin_tol) {
  m <- nrow(g)
  g <- pmax(g, 1e-6)
  cols <- rep(1, m)
  for (sweep in seq_len(1e5)) {
    rows <- m / as.vector(g %*% cols)
    updated <- m / as.vector(t(g) %*% rows)
    change <- max(abs(updated / cols - 1))
    cols <- updated
    if (change < tol) break
  }
  list(grid = g * outer(rows, cols), rows = rows, cols = cols, sweeps = sweep)
}

# The grid and the leave-one-out criterion of a probit family at bandwidth h
# on a grid of side m, each observation weighing `weights` in the estimate
# and in the criterion.
ref_probit_fit <- function(ranks, h, degree, m, mix, weights = rep(1, nrow(ranks))) {
  s <- ref_probit_scale(ranks)
  centres <- (seq_len(m) - 0.5) / m
  lattice <- kelno:::probit_lattice(s$w, h, qnorm(cbind(rep(centres, m), rep(centres, each = m))) %*% t(s$rotation))
  copula_at <- function(u, left_out) {
    z <- qnorm(u)
    f <- ref_probit_density(s$w, h, degree, z %*% t(s$rotation), left_out, lattice, weights)
    (1 - mix) * f * s$jacobian / (dnorm(z[, 1]) * dnorm(z[, 2])) + mix
  }
  grid <- matrix(copula_at(cbind(rep(centres, m), rep(centres, each = m)), integer(m * m)), m, m)
  margins <- ref_uniform_margins(grid)
  loo <- vapply(seq_len(s$n), function(i) {
    p <- pmin(pmax(s$u[i, ] * m + 0.5, 1), m)
    lower <- pmin(floor(p), m - 1)
    t <- p - lower
    total <- 0
    for (a in 0:1) for (b in 0:1) {
      value <- copula_at(rbind(centres[c(lower[1] + a, lower[2] + b)]), i)
      total <- total + (if (a) t[1] else 1 - t[1]) * (if (b) t[2] else 1 - t[2]) *
        value * margins$rows[lower[1] + a] * margins$cols[lower[2] + b]
    }
    total
  }, double(1))
  list(grid = margins$grid, loo = loo, criterion = sum(weights * log(loo)))
}

# The cell of a grid of side m that holds the pseudo-observation r / (n + 1)
# of a (mid-)rank r, ceiling(r m / (n + 1)), in exact integer arithmetic
# (2 r m is a whole number).
ref_cell <- function(r, n, m) {
  pmax((2 * r * m + 2 * (n + 1) - 1) %/% (2 * (n + 1)), 1)
}

# A Gaussian copula with correlation rho: its distribution function, from
# the closed form of the h-function h1(v | u) = P(V <= v | U = u), and the
# grid of m x m cell probabilities times m^2 (the copula's exact cells).
gauss_h1 <- function(u, v, rho) pnorm((qnorm(v) - rho * qnorm(u)) / sqrt(1 - rho^2))
gauss_hinv1 <- function(u, w, rho) pnorm(rho * qnorm(u) + sqrt(1 - rho^2) * qnorm(w))
gauss_cdf <- function(u, v, rho) {
  mapply(function(a, b) {
    if (a == 0 || b == 0) return(0)
    if (a == 1) return(b)
    if (b == 1) return(a)
    integrate(function(x) dnorm(x) * pnorm((qnorm(b) - rho * x) / sqrt(1 - rho^2)), -Inf, qnorm(a),
              rel.tol = 1e-11)$value
  }, u, v)
}
gauss_grid <- function(m, rho) {
  borders <- 0:m / m
  corners <- matrix(gauss_cdf(rep(borders, m + 1), rep(borders, each = m + 1), rho), m + 1, m + 1)
  m^2 * (corners[-1, -1] - corners[-(m + 1), -1] - corners[-1, -(m + 1)] + corners[-(m + 1), -(m + 1)])
}

# The density of an m x m grid on k x k midpoints of the unit square, read
# cell by cell or bilinearly between the cell centres (constant beyond the
# first and last centre), from the definitions with approx(); scaled to
# mass 1.
ref_reading <- function(g, reading, k) {
  m <- nrow(g)
  x <- (seq_len(k) - 0.5) / k
  basis <- if (reading == "cell" || m == 1) {
    outer(ceiling(x * m), seq_len(m), "==") + 0
  } else {
    vapply(seq_len(m), function(a) approx((seq_len(m) - 0.5) / m, as.double(seq_len(m) == a), x, rule = 2)$y,
           double(k))
  }
  density <- basis %*% g %*% t(basis)
  density / mean(density)
}

# Dependence measures of that density by the midpoint rule on k x k points:
# Spearman's rho and van der Waerden's coefficient from the margins'
# distribution functions, Kendall's tau from C at the midpoints (the mean
# of its four corners), the mutual information against the margins.
ref_measures <- function(g, reading, k = 1000) {
  c <- ref_reading(g, reading, k)
  f1 <- rowMeans(c)
  f2 <- colMeans(c)
  F1 <- cumsum(f1) / k - f1 / (2 * k)
  F2 <- cumsum(f2) / k - f2 / (2 * k)
  S <- matrix(0, k + 1, k + 1)
  S[-1, -1] <- t(apply(apply(c, 2, cumsum), 1, cumsum)) / k^2
  C <- (S[-1, -1] + S[-(k + 1), -1] + S[-1, -(k + 1)] + S[-(k + 1), -(k + 1)]) / 4
  list(spearman = 12 * mean(c * outer(F1, F2)) - 3, kendall = 4 * mean(C * c) - 1,
       van_der_waerden = mean(c * outer(qnorm(F1), qnorm(F2))),
       mutual_information = mean(ifelse(c > 0, c * log(c / outer(f1, f2)), 0)))
}

# The coarse grid from its definition, the whole m x m kernel matrix of the
# coarse lattice times the binned counts on either side: the cell of rank r
# is the one that holds its pseudo-observation, ceiling(r / (n + 1) * m)
# (at least 1), the weights those of coarse_kernel(), M the column sums of
# the kernel matrix.
ref_coarse <- function(ranks, bw, m, edge = "renormalise", mix = 0) {
  n <- nrow(ranks)
  cell <- function(r) pmax(ceiling(r / (n + 1) * m), 1)
  counts <- matrix(0, m, m)
  for (i in seq_len(n)) counts[cell(ranks[i, 1]), cell(ranks[i, 2])] <- counts[cell(ranks[i, 1]), cell(ranks[i, 2])] + 1
  weights <- kelno:::coarse_kernel(bw * m / n, m - 1)
  kernel <- matrix(weights[abs(outer(1:m, 1:m, "-")) + 1], m, m)
  grid <- kernel %*% counts %*% kernel * m * m / n
  if (edge == "renormalise") grid <- grid / outer(colSums(kernel), colSums(kernel))
  (1 - mix) * grid + mix
}

# The readers of a grid (R/reading.R, src/copula/reading.cpp) written out in
# vectorised R, operation by operation as the package states them: the
# compiled readers must give these bits. The cumulative sums they read are
# cumsum()'s down each column (ref_column_cumsums()), or the package's
# corners (corner_cdf()).
ref_column_cumsums <- function(g) matrix(apply(g, 2L, cumsum), nrow(g), ncol(g))

ref_grid_cell <- function(u, m) pmax(ceiling(u * m), 1)

ref_centre_position <- function(x, m) {
  p <- pmin(pmax(x * m + 0.5, 1), m)
  lower <- pmin(floor(p), max(m - 1, 1))
  list(lower = lower, upper = pmin(lower + 1, m), weight = p - lower)
}

ref_axis_basis <- function(x, m, reading) {
  if (reading == "bilinear") return(ref_centre_position(x, m))
  cell <- ref_grid_cell(x, m)
  list(lower = cell, upper = cell, weight = 0 * x)
}

ref_axis_integral <- function(x, m, reading) {
  if (reading == "cell") {
    k <- ref_grid_cell(x, m)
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

ref_interpolate_linear <- function(lower, upper, weight) (1 - weight) * lower + weight * upper

ref_bilinear_weights <- function(s, t) cbind((1 - s) * (1 - t), s * (1 - t), (1 - s) * t, s * t)

ref_interpolate <- function(values, a0, a1, b0, b1, s, t) {
  w <- ref_bilinear_weights(s, t)
  w[, 1L] * values[cbind(a0, b0)] + w[, 2L] * values[cbind(a1, b0)] + w[, 3L] * values[cbind(a0, b1)] +
    w[, 4L] * values[cbind(a1, b1)]
}

ref_bilinear_density <- function(g, u, v) {
  m <- nrow(g)
  a <- ref_centre_position(u, m)
  b <- ref_centre_position(v, m)
  ref_interpolate(g, a$lower, a$upper, b$lower, b$upper, a$weight, b$weight)
}

ref_reading_density <- function(g, u, v, reading) {
  if (reading == "bilinear") return(ref_bilinear_density(g, u, v))
  m <- nrow(g)
  g[cbind(ref_grid_cell(u, m), ref_grid_cell(v, m))]
}



ref_reading_cdf <- function(g, u, v, reading, corners = kelno:::corner_cdf(g)) {
  m <- nrow(g)
  a <- ref_axis_integral(u, m, reading)
  b <- ref_axis_integral(v, m, reading)
  value <- 0 * u
  for (j in 1:3) for (i in 1:3)
    value <- value + a$weight[, i] * b$weight[, j] * corners[cbind(a$index[, i] + 1, b$index[, j] + 1)]
  pmin(pmax(value, 0), 1)
}

ref_conditional_profile <- function(g, given, reading) {
  basis <- ref_axis_basis(given, ncol(g), reading)
  list(cum = rbind(0, ref_column_cumsums(g)), density = g, lower = basis$lower, upper = basis$upper,
       weight = basis$weight, m = nrow(g), reading = reading)
}

ref_profile_cum <- function(profile, i) {
  ref_interpolate_linear(profile$cum[cbind(i + 1, profile$lower)], profile$cum[cbind(i + 1, profile$upper)],
                     profile$weight)
}
ref_profile_density <- function(profile, b) {
  ref_interpolate_linear(profile$density[cbind(b, profile$lower)], profile$density[cbind(b, profile$upper)],
                     profile$weight)
}
ref_profile_total <- function(profile) ref_profile_cum(profile, profile$m + 0 * profile$weight)

ref_profile_cdf <- function(profile, x) {
  m <- profile$m
  if (profile$reading == "cell") {
    k <- ref_grid_cell(x, m)
    return(ref_profile_cum(profile, k - 1) + (x * m - (k - 1)) * ref_profile_density(profile, k))
  }
  p <- x * m + 0.5
  k <- pmin(pmax(floor(p), 1), max(m - 1, 1))
  t <- pmin(pmax(p - k, 0), 1)
  low <- ref_profile_density(profile, k)
  high <- ref_profile_density(profile, pmin(k + 1, m))
  value <- ref_centre_cum(profile, k) + low * t + (high - low) * t^2 / 2
  first <- p < 1
  value[first] <- (p[first] - 0.5) * low[first]
  last <- p >= m
  value[last] <- ref_centre_cum(profile, m + 0 * x)[last] +
    (p[last] - m) * ref_profile_density(profile, m + 0 * x)[last]
  value
}

ref_centre_cum <- function(profile, b) (ref_profile_cum(profile, b - 1) + ref_profile_cum(profile, b)) / 2

ref_knot_cum <- function(profile, j) {
  if (profile$reading == "cell") return(ref_profile_cum(profile, j))
  m <- profile$m
  value <- ref_centre_cum(profile, pmin(pmax(j, 1), m))
  value[j == 0] <- 0
  end <- j == m + 1
  value[end] <- ref_profile_cum(profile, m + 0 * j)[end]
  value
}

ref_profile_quantile <- function(profile, y) {
  m <- profile$m
  top <- if (profile$reading == "cell") m else m + 1
  lower <- 0 * y
  upper <- lower + top
  open <- upper - lower > 1
  while (any(open)) {
    middle <- (lower + upper) %/% 2
    above <- ref_knot_cum(profile, middle) >= y
    upper <- ifelse(open & above, middle, upper)
    lower <- ifelse(open & !above, middle, lower)
    open <- upper - lower > 1
  }
  j <- upper
  excess <- pmax(y - ref_knot_cum(profile, j - 1), 0)
  if (profile$reading == "cell") {
    density <- ref_profile_density(profile, j)
    s <- ifelse(density > 0, pmin(excess / density, 1), 0)
    return((j - 1 + s) / m)
  }
  # between centres k = j - 1 and j: low t + (high - low) t^2 / 2 = excess
  k <- pmin(pmax(j - 1, 1), m)
  low <- ref_profile_density(profile, k)
  high <- ref_profile_density(profile, pmin(k + 1, m))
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

ref_conditional_cdf <- function(g, x, given, reading) {
  profile <- ref_conditional_profile(g, given, reading)
  total <- ref_profile_total(profile)
  value <- ref_profile_cdf(profile, x) / total
  value <- ifelse(total > 0, value, x)
  pmin(pmax(value, 0), 1)
}

ref_conditional_quantile <- function(g, w, given, reading) {
  profile <- ref_conditional_profile(g, given, reading)
  total <- ref_profile_total(profile)
  value <- ref_profile_quantile(profile, w * total)
  value <- ifelse(total > 0, value, w)
  pmin(pmax(value, 0), 1)
}

# The rank family as the stack reads it, written out from its definition:
# the observations counted in the m x m cells that hold their
# pseudo-observations u, the counts smoothed both ways by the kernel matrix
# of coarse_kernel() (ref_coarse()), scaled to uniform margins; and at
# each observation i of `rows` the same estimate made afresh from the
# sample without i (n - 1 counts, the other cells as they are), read
# bilinearly at u_i with the whole sample's margin factors.
ref_rank_member <- function(ranks, bw, m, edge, mix, rows = seq_len(nrow(ranks)), observed = rep(1, nrow(ranks))) {
  n <- nrow(ranks)
  u <- ranks / (n + 1)
  cells <- cbind(ref_grid_cell(u[, 1], m), ref_grid_cell(u[, 2], m))
  weights <- kelno:::coarse_kernel(bw * m / n, m - 1)
  kernel <- matrix(weights[abs(outer(1:m, 1:m, "-")) + 1], m, m)
  estimate <- function(kept) {
    counts <- matrix(0, m, m)
    for (i in kept) counts[cells[i, 1], cells[i, 2]] <- counts[cells[i, 1], cells[i, 2]] + observed[i]
    grid <- kernel %*% counts %*% kernel * m * m / sum(observed[kept])
    if (edge == "renormalise") grid <- grid / outer(colSums(kernel), colSums(kernel))
    (1 - mix) * grid + mix
  }
  margins <- ref_uniform_margins(estimate(seq_len(n)))
  loo <- vapply(rows, function(i) {
    scaled <- estimate(seq_len(n)[-i]) * outer(margins$rows, margins$cols)
    ref_bilinear_density(scaled, u[i, 1], u[i, 2])
  }, double(1))
  list(grid = margins$grid, loo = loo)
}
