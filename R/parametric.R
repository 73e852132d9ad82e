# Parametric pair copulas: what every family shares. A family file
# (R/family-<name>.R) describes its copula in its unrotated form (every one
# here is exchangeable, C(u, v) = C(v, u)) as a list, its `spec`:
#   name, title  its name in the table and in titles;
#   parameters   the names of its parameters, in order;
#   lower, upper the box the parameters are fitted in (and accepted in);
#   rotations    the rotations it takes (0 alone for a family whose
#                parameters already reach negative dependence);
#   log_density, cdf, log_h1
#                function(u, v, <parameters>) of points inside (0, 1)^2,
#                vectorised over the points and the parameters alike;
#                h1(u, v) = P(V <= v | U = u);
#   hinv1        function(u, w, <parameters>), the inverse of h1 in v; NULL
#                where there is no closed form (a root finder inverts it);
#   tau, tail    Kendall's tau, and the lower and upper tail-dependence
#                coefficients, of one parameter vector;
#   starts       function(tau): a matrix of starting values, one row each,
#                from the inversion of Kendall's tau.
# Rotations are reflections: 90 degrees reflects u (u -> 1 - u), 270
# reflects v, 180 both, so c_90(u, v) = c(1 - u, v) and so on (the rotated
# families of rvinecopulib, whose families are exchangeable). The row of
# the family table that parametric_family() builds fits, evaluates and
# simulates any rotation through the unrotated formulas.

# ---- numerics -------------------------------------------------------------

# log(1 - exp(x)) for x <= 0 (Maechler 2012).
log1mexp <- function(x) {
  out <- x
  near <- !is.na(x) & x > -log(2)
  out[near] <- log(-expm1(x[near]))
  out[!near] <- log1p(-exp(x[!near]))
  out
}

# log(exp(x) - 1) for x >= 0.
log_expm1 <- function(x) {
  out <- x
  big <- !is.na(x) & x > 1
  out[big] <- x[big] + log1p(-exp(-x[big]))
  out[!big] <- log(expm1(x[!big]))
  out
}

# log(1 + exp(x)).
softplus <- function(x) {
  out <- x
  big <- !is.na(x) & x > 0
  out[big] <- x[big] + log1p(exp(-x[big]))
  out[!big] <- log1p(exp(x[!big]))
  out
}

# log(exp(a) + exp(b)), -Inf where both are.
log_add_exp <- function(a, b) {
  top <- pmax(a, b)
  out <- top + log1p(exp(-abs(a - b)))
  out[is.infinite(top) & top < 0] <- -Inf
  out
}

# log(exp(a) + exp(b) - 1) for a, b >= 0, without cancellation or overflow.
log_sum_minus_one <- function(a, b) {
  top <- pmax(a, b)
  low <- pmin(a, b)
  top + log1p(exp(low - top) * -expm1(-low))
}

# (digamma(1 + a) - digamma(2)) / (a - 1), through its Taylor series about
# a = 1 where the difference cancels.
digamma_slope <- function(a) {
  out <- (digamma(1 + a) - digamma(2)) / (a - 1)
  near <- abs(a - 1) < 0.01
  if (any(near)) {
    d <- a[near] - 1
    series <- 0
    for (j in 14:1) series <- series * d / (j + 1) + psigamma(2, j) / factorial(j)
    out[near] <- series
  }
  out
}

# The tanh-sinh (double exponential) rule on (0, 1): nodes x, their
# distances 1 - x from 1 (both accurate near the ends) and weights. With
# step 1/32 it integrates the smooth integrands here, end singularities
# included, to about 1e-15.
tanh_sinh_rule <- function(step = 1 / 32, reach = 3.2) {
  t <- seq(-reach, reach, by = step)
  z <- pi * sinh(t)
  x <- stats::plogis(z)
  complement <- stats::plogis(-z)
  list(x = x, complement = complement, log_x = ifelse(x < 0.5, log(x), log1p(-complement)),
       weight = step * pi * cosh(t) * x * complement)
}

# The copula of a bivariate normal (nu = Inf) or t distribution with
# correlation rho at (u, v), whose quantiles are x and y. Plackett's
# identity, dC/drho = density of the radial part, integrated from rho = -1
# (where C = max(0, u + v - 1)) with rho = sin(2 phi - pi / 2): every term
# is positive, so small probabilities keep their relative accuracy (Genz
# 2004, Statistics and Computing 14, for the normal and t forms of the
# integrand).
elliptical_cdf <- function(u, v, x, y, rho, nu) {
  n <- length(u)
  rho <- rep_len(rho, n)
  nu <- rep_len(nu, n)
  rule <- tanh_sinh_rule()
  out <- double(n)
  for (block in split(seq_len(n), ceiling(seq_len(n) / 4096))) {
    top <- atan2(sqrt(1 + rho[block]), sqrt(1 - rho[block]))
    phi <- outer(top, rule$x)
    gap <- outer(top, rule$complement)
    sine <- sin(phi)
    cosine <- cos(top) * cos(gap) + sin(top) * sin(gap)
    quad <- (x[block] + y[block])^2 / sine^2 + (x[block] - y[block])^2 / cosine^2
    df <- nu[block]
    radial <- exp(-quad / 8)
    heavy <- is.finite(df)
    if (any(heavy)) radial[heavy, ] <- exp(-df[heavy] / 2 * log1p(quad[heavy, , drop = FALSE] / (4 * df[heavy])))
    radial[is.nan(radial)] <- 0
    out[block] <- pmax(0, u[block] + v[block] - 1) + as.vector(radial %*% rule$weight) * top / pi
  }
  pmin(pmax(out, 0), pmin(u, v))
}

# Roots of increasing functions, vectorised: Newton steps on t, each kept
# inside the bracket [lower, upper] that the signs of the residuals shrink,
# and bisection where a step would leave it, no slope is known, or a step
# is not below half the one before (Press et al., rtsafe), so that a slope
# that the residual's rounding spoils far in a tail costs no more than
# bisection. `residual(t, which)` gives the residuals and slopes at t for
# the problems `which`; the loop ends when a step moves t by less than a
# few units in the last place.
solve_increasing <- function(residual, start, lower, upper, iterations = 400L) {
  t <- start
  last <- upper - lower
  active <- seq_along(t)
  for (iteration in seq_len(iterations)) {
    if (!length(active)) break
    at <- residual(t[active], active)
    value <- at$value
    positive <- !is.na(value) & value > 0
    upper[active[positive]] <- t[active[positive]]
    negative <- !is.na(value) & value < 0
    lower[active[negative]] <- t[active[negative]]
    step <- value / at$slope
    proposal <- t[active] - step
    mid <- (lower[active] + upper[active]) / 2
    tiny <- 4 * .Machine$double.eps * pmax(1, abs(t[active]))
    # a step below the rounding of t with a residual far from 0 means a
    # slope that rounding has spoiled: bisect
    stalled <- !is.na(step) & abs(step) <= tiny & !(abs(value) < 1e-8)
    outside <- !is.finite(proposal) | proposal <= lower[active] | proposal >= upper[active] |
      abs(step) > last[active] / 2 | stalled
    proposal[outside] <- mid[outside]
    moved <- abs(proposal - t[active])
    last[active] <- moved
    t[active] <- proposal
    done <- (!is.na(value) & value == 0) | (moved <= tiny & !is.na(value) & abs(value) < 1e-8) |
      upper[active] - lower[active] <= 4 * .Machine$double.eps * pmax(1, abs(proposal))
    active <- active[!done]
  }
  t
}

# The points a family's formulas are evaluated at: inside [2^-996, 1 - 2^-53],
# where every log and quantile they take is finite.
interior <- function(u) pmin(pmax(u, 2^-996), 1 - 2^-53)

# ---- the unrotated family at points ---------------------------------------

family_call <- function(f, a, b, par) do.call(f, c(list(a, b), par))

# h1 = P(V <= v | U = u) of the unrotated family, and its logarithm.
base_log_h1 <- function(spec, u, v, par) {
  out <- pmin(family_call(spec$log_h1, interior(u), interior(v), par), 0)
  out[v <= 0] <- -Inf
  out[v >= 1] <- 0
  out
}

base_cdf <- function(spec, u, v, par) {
  out <- pmin(pmax(family_call(spec$cdf, interior(u), interior(v), par), 0), pmin(u, v))
  out[u <= 0 | v <= 0] <- 0
  at_one <- u >= 1
  out[at_one] <- v[at_one]
  at_one <- v >= 1
  out[at_one] <- u[at_one]
  out
}

# The inverse of h1 in v: the family's closed form, or the root in
# t = logit(v) of log h1(u, v) = log w (w <= 1/2) or of
# log(1 - h1(u, v)) = log(1 - w) (w > 1/2), which each family's log h1 gives
# to full relative accuracy in either tail. With `flip` (a rotation that
# reflects v) it solves h1(u, v) = 1 - w and gives 1 - v, each complement
# taken without rounding (by the root finder, closed form or not).
base_hinv1 <- function(spec, u, w, par, flip = FALSE) {
  n <- length(u)
  par <- lapply(par, rep_len, n)
  inside <- w > 0 & w < 1
  out <- as.double(w >= 1)
  if (!any(inside)) return(out)
  if (!is.null(spec$hinv1) && !flip) {
    out[inside] <- family_call(spec$hinv1, interior(u[inside]), w[inside], lapply(par, `[`, inside))
    return(pmin(pmax(out, 0), 1))
  }
  rows <- which(inside)
  uu <- interior(u[rows])
  ww <- w[rows]
  pp <- lapply(par, `[`, rows)
  # the h-function sought, 1 - w with flip, is above 1/2: solve for its complement
  upper_tail <- if (flip) ww < 0.5 else ww > 0.5
  target <- if (flip) ifelse(upper_tail, log(ww), log1p(-ww)) else ifelse(upper_tail, log1p(-ww), log(ww))
  residual <- function(t, which) {
    v <- interior(stats::plogis(t))
    a <- uu[which]
    p <- lapply(pp, `[`, which)
    lh <- pmin(family_call(spec$log_h1, a, v, p), 0)
    ld <- family_call(spec$log_density, a, v, p)
    dv <- stats::plogis(t) * stats::plogis(-t)
    upper <- upper_tail[which]
    lc <- log1mexp(lh)
    value <- ifelse(upper, target[which] - lc, lh - target[which])
    slope <- ifelse(upper, exp(ld - lc), exp(ld - lh)) * dv
    list(value = value, slope = slope)
  }
  start <- stats::qlogis(ww)
  t <- solve_increasing(residual, if (flip) -start else start, rep(-745, length(rows)), rep(37, length(rows)))
  out[rows] <- stats::plogis(if (flip) -t else t)
  out
}

# ---- rotations ------------------------------------------------------------

# Which coordinates a rotation reflects.
reflects_u <- function(rotation) rotation %in% c(90, 180)
reflects_v <- function(rotation) rotation %in% c(180, 270)
reflect <- function(x, flip) if (flip) 1 - x else x

# One type of predict() ("density", "cdf", "h1", "h2", "hinv1", "hinv2") of
# the rotated family at the rows of `points`: (u, v), or (u, w) for "hinv1"
# and (w, v) for "hinv2", with parameters `par` (a list, one vector each).
parametric_value <- function(spec, rotation, points, type, par) {
  a <- points[, 1L]
  b <- points[, 2L]
  fu <- reflects_u(rotation)
  fv <- reflects_v(rotation)
  complement_if <- function(log_h, flip) if (flip) -expm1(log_h) else exp(log_h)
  switch(type,
    density = {
      out <- exp(family_call(spec$log_density, interior(reflect(a, fu)), interior(reflect(b, fv)), par))
      out[is.nan(out)] <- 0
      out
    },
    cdf = {
      base <- base_cdf(spec, reflect(a, fu), reflect(b, fv), par)
      out <- if (fu && fv) a + b - 1 + base else if (fu) b - base else if (fv) a - base else base
      pmin(pmax(out, a + b - 1, 0), a, b)   # within the Frechet bounds, which rounding may cross
    },
    h1 = complement_if(base_log_h1(spec, reflect(a, fu), reflect(b, fv), par), fv),
    h2 = complement_if(base_log_h1(spec, reflect(b, fv), reflect(a, fu), par), fu),
    hinv1 = base_hinv1(spec, reflect(a, fu), b, par, flip = fv),
    hinv2 = base_hinv1(spec, reflect(b, fv), a, par, flip = fu))
}

# Kendall's tau and the tail-dependence coefficients of a rotation: 90 and
# 270 degrees reverse the sign of tau and put the tails in the other
# corners, where (0, 0) and (1, 1) have none; 180 swaps the two tails.
rotated_tau <- function(spec, rotation, parameters) {
  tau <- do.call(spec$tau, as.list(parameters))
  if (rotation %in% c(90, 270)) -tau else tau
}

rotated_tail <- function(spec, rotation, parameters) {
  tail <- do.call(spec$tail, as.list(parameters))
  if (rotation %in% c(90, 270)) tail <- c(0, 0)
  if (rotation == 180) tail <- rev(tail)
  c(lower = tail[[1L]], upper = tail[[2L]])
}

# ---- maximum likelihood ---------------------------------------------------

# The log densities of the unrotated family at points (u, v), at every row
# of the parameter matrix `par` (one row, or one per point).
log_densities <- function(spec, u, v, par) {
  family_call(spec$log_density, interior(u), interior(v), lapply(seq_len(ncol(par)), function(k) par[, k]))
}

# The observations' terms of a weighted total: each observation's value
# (a vector, or an array whose first index is the observation) times its
# weight, those of weight 0 left out (their log density may be -Inf and
# its derivatives NaN). Without weights (NULL) the values themselves.
weighted_terms <- function(values, weights) {
  if (is.null(weights)) return(values)
  live <- weights > 0
  switch(max(1L, length(dim(values))),
    values[live] * weights[live],
    values[live, , drop = FALSE] * weights[live],
    values[live, , , drop = FALSE] * weights[live])
}

# The weighted total over the observations: a number for a vector, the
# column totals of a score (n x p), the p x p total of a Hessian
# (n x p x p).
weighted_total <- function(values, weights = NULL) {
  terms <- weighted_terms(values, weights)
  switch(max(1L, length(dim(terms))), sum(terms), colSums(terms), apply(terms, c(2L, 3L), sum))
}

# The total log-likelihood at one parameter vector, each observation's log
# density weighed by its weight (none: NULL); a non-finite total is taken
# as a very low one, so that the optimiser turns back from it.
total_loglik <- function(spec, u, v, theta, weights = NULL) {
  total <- weighted_total(log_densities(spec, u, v, matrix(theta, 1L)), weights)
  if (is.finite(total)) total else -1e300
}

# Finite-difference steps and their stencils, inside the box: for each
# parameter three offsets (in steps) about the point, centred where it can
# be, one-sided near a bound. The gradient and Hessian of each observation's
# log density come from the quadratic through the stencil.
stencil_offsets <- function(theta, lower, upper, step) {
  vapply(seq_along(theta), function(k) {
    if (theta[k] - step[k] < lower[k]) c(0, 1, 2)
    else if (theta[k] + step[k] > upper[k]) c(-2, -1, 0)
    else c(-1, 0, 1)
  }, double(3))
}

# The first and second derivative weights at 0 of the quadratic through
# three offsets (in units of the step).
quadratic_weights <- function(offsets) {
  vandermonde <- outer(offsets, 0:2, `^`)
  inverse <- solve(vandermonde)
  rbind(first = inverse[2L, ], second = 2 * inverse[3L, ])
}

# The stencil of the derivatives at theta: its G = 3^p points (`at`, G x p,
# the first parameter's offset turning fastest) and the weight of each
# point in each parameter's first derivative (`first`, G x p), second
# derivative (`second`) and in the mixed derivative of each pair k < l
# (`cross`, G x p x p). A derivative of a log density is the sum over the
# points, in their order, of these weights times its values there.
derivative_stencil <- function(theta, lower, upper) {
  p <- length(theta)
  step <- 1e-4 * pmax(1, abs(theta))
  offsets <- stencil_offsets(theta, lower, upper, step)
  weights <- lapply(seq_len(p), function(k) quadratic_weights(offsets[, k]))
  index <- vapply(seq_len(p), function(k) rep_len(rep(1:3, each = 3L^(k - 1L)), 3L^p), integer(3L^p))
  count <- nrow(index)
  offset <- matrix(offsets[cbind(as.vector(index), rep(seq_len(p), each = count))], count, p)
  centred <- offset == 0
  first <- matrix(0, count, p)
  second <- matrix(0, count, p)
  cross <- array(0, c(count, p, p))
  for (g in seq_len(count)) for (k in seq_len(p)) {
    rest <- prod(as.double(centred[g, -k]))
    first[g, k] <- weights[[k]]["first", index[g, k]] * rest / step[k]
    second[g, k] <- weights[[k]]["second", index[g, k]] * rest / step[k]^2
    for (l in seq_len(p)[-seq_len(k)]) {
      others <- prod(as.double(centred[g, -c(k, l)]))
      cross[g, k, l] <- weights[[k]]["first", index[g, k]] * weights[[l]]["first", index[g, l]] * others /
        (step[k] * step[l])
    }
  }
  list(at = matrix(theta, count, p, byrow = TRUE) + matrix(step, count, p, byrow = TRUE) * offset,
       first = first, second = second, cross = cross)
}

# Each observation's score (n x p) and Hessian (n x p x p) of the log
# density of the unrotated family at theta, by finite differences.
observation_derivatives <- function(spec, u, v, theta, lower, upper) {
  stencil <- derivative_stencil(theta, lower, upper)
  p <- length(theta)
  n <- length(u)
  score <- matrix(0, n, p)
  hessian <- array(0, c(n, p, p))
  for (g in seq_len(nrow(stencil$at))) {
    values <- log_densities(spec, u, v, stencil$at[g, , drop = FALSE])
    for (k in seq_len(p)) {
      score[, k] <- score[, k] + stencil$first[g, k] * values
      hessian[, k, k] <- hessian[, k, k] + stencil$second[g, k] * values
      for (l in seq_len(p)[-seq_len(k)]) {
        term <- stencil$cross[g, k, l] * values
        hessian[, k, l] <- hessian[, k, l] + term
        hessian[, l, k] <- hessian[, l, k] + term
      }
    }
  }
  list(score = score, hessian = hessian)
}

# The parameters of a fit that are free: not on a bound of the box.
free_parameters <- function(theta, lower, upper) {
  span <- upper - lower
  theta - lower > 1e-7 * span & upper - theta > 1e-7 * span
}

# Newton steps with the observed information from theta, on the parameters
# off the bounds or whose score points inside, while they gain; `converged` once the gain the quadratic
# model promises is below 1e-10. Score and information are those of the
# log-likelihood with the observations' `weights`.
newton_polish <- function(spec, u, v, theta, loglik, iterations = 5L, weights = NULL) {
  current <- loglik(theta)
  for (iteration in seq_len(iterations)) {
    derivatives <- observation_derivatives(spec, u, v, theta, spec$lower, spec$upper)
    score <- weighted_total(derivatives$score, weights)
    # a parameter on a bound is free when the score points inside
    span <- spec$upper - spec$lower
    free <- free_parameters(theta, spec$lower, spec$upper) |
      (theta - spec$lower <= 1e-7 * span & score > 0) | (spec$upper - theta <= 1e-7 * span & score < 0)
    if (!any(free)) return(list(theta = theta, converged = TRUE))
    score <- score[free]
    information <- -weighted_total(derivatives$hessian, weights)[free, free, drop = FALSE]
    # a maximum needs a positive definite information
    if (!all(is.finite(information)) || min(eigen(information, symmetric = TRUE, only.values = TRUE)$values) <= 0) break
    step <- solve(information, score)
    if (sum(step * score) < 1e-10) return(list(theta = theta, converged = TRUE))
    proposal <- theta
    proposal[free] <- pmin(pmax(theta[free] + step, spec$lower[free]), spec$upper[free])
    gained <- loglik(proposal)
    if (!(gained > current)) break
    theta <- proposal
    current <- gained
  }
  list(theta = theta, converged = FALSE)
}

# The maximum-likelihood estimate of the unrotated family on points (u, v)
# (already reflected for a rotation): from `near`, Newton steps where they
# converge to a maximum above every row of `starts`; otherwise Brent's method for one parameter, and for two
# L-BFGS-B from the best of the starting values that invert Kendall's tau
# (or of the rows of `starts`); then Newton steps while they gain. With
# `weights` (one per point, NULL for none) the estimate maximises the
# weighted log-likelihood; the points of weight 0 take no part.
parametric_mle <- function(spec, u, v, tau, starts = NULL, near = NULL, weights = NULL) {
  lower <- spec$lower
  upper <- spec$upper
  p <- length(spec$parameters)
  if (p == 0L) return(double(0))
  if (!is.null(weights)) {
    live <- weights > 0
    u <- u[live]
    v <- v[live]
    weights <- weights[live]
  }
  loglik <- function(theta) total_loglik(spec, u, v, theta, weights)
  if (!is.null(near)) {
    polished <- newton_polish(spec, u, v, near, loglik, weights = weights)
    # a local maximum at least as high as every starting value
    if (polished$converged && all(loglik(polished$theta) >= apply(starts, 1L, loglik))) return(polished$theta)
  }
  if (p == 1L) {
    theta <- stats::optim(mean(c(lower, upper)), function(theta) -loglik(theta), method = "Brent",
                          lower = lower, upper = upper, control = list(reltol = 1e-12))$par
  } else {
    if (is.null(starts)) starts <- spec$starts(tau)
    starts <- pmin(pmax(starts, rep(lower, each = nrow(starts))), rep(upper, each = nrow(starts)))
    start <- starts[which.max(apply(starts, 1L, loglik)), ]
    step <- 1e-6 * pmax(1, abs(start))
    # L-BFGS-B's scaling can round a parameter on a bound across it (BB1's
    # delta to 1 - 2^-53, where its density is NaN): the box holds
    boxed <- function(theta) loglik(pmin(pmax(theta, lower), upper))
    gradient <- function(theta) {
      vapply(seq_len(p), function(k) {
        up <- theta
        down <- theta
        up[k] <- min(theta[k] + step[k], upper[k])
        down[k] <- max(theta[k] - step[k], lower[k])
        (boxed(up) - boxed(down)) / (up[k] - down[k])
      }, double(1))
    }
    theta <- stats::optim(start, boxed, gradient, method = "L-BFGS-B", lower = lower, upper = upper,
                          control = list(fnscale = -1, factr = 10, pgtol = 0, maxit = 500L,
                                         parscale = pmax(1, abs(start))))$par
    theta <- pmin(pmax(theta, lower), upper)
  }
  newton_polish(spec, u, v, theta, loglik, weights = weights)$theta
}

# Solves, for every row i, the small systems a_i x = b_i (a: n x p x p,
# b: n x p, p of 1 or 2) by Cramer's rule.
solve_rows <- function(a, b) {
  if (ncol(b) == 1L) return(b / a[, 1L, 1L])
  det <- a[, 1L, 1L] * a[, 2L, 2L] - a[, 1L, 2L] * a[, 2L, 1L]
  cbind((a[, 2L, 2L] * b[, 1L] - a[, 1L, 2L] * b[, 2L]) / det,
        (a[, 1L, 1L] * b[, 2L] - a[, 2L, 1L] * b[, 1L]) / det)
}

# The third derivatives of the total log-likelihood at theta (p x p x p,
# the last index the direction; weighted by `weights` where given), as
# differences of the Hessians at theta moved a little along each
# parameter, inside the box.
total_third_derivatives <- function(spec, u, v, theta, weights = NULL) {
  p <- length(theta)
  third <- array(0, c(p, p, p))
  for (k in seq_len(p)) {
    step <- 1e-3 * max(1, abs(theta[k]))
    up <- theta
    down <- theta
    up[k] <- min(theta[k] + step, spec$upper[k])
    down[k] <- max(theta[k] - step, spec$lower[k])
    hessian_at <- function(at) {
      weighted_total(observation_derivatives(spec, u, v, at, spec$lower, spec$upper)$hessian, weights)
    }
    third[, , k] <- (hessian_at(up) - hessian_at(down)) / (up[k] - down[k])
  }
  third
}

# Newton steps d for the rows of the systems r + A d + T[d, d] / 2 = 0 in
# the parameters `cols` (the others held at d = 0): r (n x p) and A
# (n x p x p) per row, T (p x p x p) shared.
expansion_root <- function(r, a, third, cols) {
  r <- r[, cols, drop = FALSE]
  a <- a[, cols, cols, drop = FALSE]
  third <- third[cols, cols, cols, drop = FALSE]
  q <- length(cols)
  d <- matrix(0, nrow(r), q)
  for (iteration in 1:4) {
    residual <- r
    jacobian <- a
    for (i in seq_len(q)) for (j in seq_len(q)) {
      residual[, i] <- residual[, i] + a[, i, j] * d[, j]
      for (k in seq_len(q)) {
        residual[, i] <- residual[, i] + third[i, j, k] * d[, j] * d[, k] / 2
        jacobian[, i, j] <- jacobian[, i, j] + third[i, j, k] * d[, k]
      }
    }
    d <- d - solve_rows(jacobian, residual)
  }
  d
}

# The leave-one-out log densities of the unrotated family fitted at theta
# on points (u, v). For every observation i the estimate without it solves
# S(theta_i) - s_i(theta_i) = 0 (S the score of the sample, s_i that of i):
# with the expansion S(theta + d) = S + H d + T[d, d] / 2 about the fit and
# s_i(theta + d) = s_i + H_i d, Newton steps from d = 0 solve it to an
# error of order |d|^3 in theta_i, which is of order n^-3 (one step alone,
# the usual approximate leave-one-out, leaves n^-2). A parameter on a bound
# stays there when the first step would take it outside. Where an
# observation moves the estimate by more than a quarter in the metric of the
# observed information (a loss of 1/32 in the log-likelihood of the
# sample), or the second-order term is a quarter of the step or more, or a
# parameter leaves its bound or the box or comes nearer a bound than twice
# its step, or the next term of the series
# would change the log density at the observation by 1e-5 or more, the
# expansion is not trusted and the fit is repeated without the
# observation, from the approximation: for at most `max_refits` of them,
# the most influential (the largest moves), the others keeping the
# expansion's value (a family that the sample does not identify or fit
# well can send most observations to a refit, each a fit on n - 1 rows).
# With `weights` (theta then the weighted estimate) an observation is left
# out by setting its weight to 0, the others unchanged: S, H and T are the
# weighted totals and s_i, H_i enter times w_i; the refits are weighted
# fits on the other rows, and an observation of weight 0 keeps theta.
parametric_loo <- function(spec, u, v, theta, derivatives, max_refits = Inf, weights = NULL) {
  n <- length(u)
  p <- length(theta)
  if (p == 0L) return(double(n))
  lower <- matrix(spec$lower, n, p, byrow = TRUE)
  upper <- matrix(spec$upper, n, p, byrow = TRUE)
  at <- matrix(theta, n, p, byrow = TRUE)
  total_h <- weighted_total(derivatives$hessian, weights)
  third <- total_third_derivatives(spec, u, v, theta, weights)
  own_s <- derivatives$score
  own_h <- derivatives$hessian
  absent <- if (is.null(weights)) logical(n) else weights <= 0
  if (!is.null(weights)) {
    own_s <- own_s * weights
    own_h <- own_h * weights
    own_s[absent, ] <- 0
    own_h[absent, , ] <- 0
  }
  rest_s <- -sweep(own_s, 2L, weighted_total(derivatives$score, weights))  # S - w_i s_i
  rest_h <- sweep(-own_h, c(2L, 3L), total_h, `+`)                         # H - w_i H_i
  on_bound <- matrix(!free_parameters(theta, spec$lower, spec$upper), n, p, byrow = TRUE)
  first <- at - solve_rows(rest_h, rest_s)
  held <- on_bound & (first < lower | first > upper)
  moved <- at
  linear <- at
  patterns <- unique(held)
  for (k in seq_len(nrow(patterns))) {
    cols <- which(!patterns[k, ])
    rows <- which(colSums(t(held) == patterns[k, ]) == p)
    if (!length(cols)) next
    r <- rest_s[rows, , drop = FALSE]
    a <- rest_h[rows, , , drop = FALSE]
    moved[rows, cols] <- at[rows, cols] + expansion_root(r, a, third, cols)
    linear[rows, cols] <- at[rows, cols] - solve_rows(a[, cols, cols, drop = FALSE], r[, cols, drop = FALSE])
  }
  # lengths in the metric of the observed information, which a ridge of the
  # likelihood does not stretch
  information_norm <- function(d) sqrt(pmax(rowSums((d %*% -total_h) * d), 0))
  size <- information_norm(moved - at)
  bend <- information_norm(moved - linear)
  # the next term of the series, about (bend / size) times the last one,
  # changes observation i's log density by its score times that term
  next_term <- abs(rowSums(derivatives$score * (moved - linear))) * bend / size
  # nearer a bound than twice the step: where the family changes its form
  # (BB6 at theta = 1 is Gumbel's) the series is least to be trusted
  near_bound <- rowSums(pmin(moved - lower, upper - moved) < 2 * abs(moved - at)) > 0
  unsure <- !is.finite(size + bend + next_term) | rowSums(moved < lower | moved > upper) > 0 |
    rowSums(on_bound & !held) > 0 | size > 0.25 | bend > 0.25 * size | next_term > 1e-5 | near_bound
  unsure[absent] <- FALSE
  moved[!is.finite(moved)] <- at[!is.finite(moved)]
  moved <- pmin(pmax(moved, lower), upper)
  moved[absent, ] <- at[absent, ]
  refits <- which(unsure)
  if (length(refits) > max_refits) refits <- refits[order(-size[refits], refits)[seq_len(max_refits)]]
  for (i in refits) {
    moved[i, ] <- parametric_mle(spec, u[-i], v[-i], 0, starts = rbind(moved[i, ], theta), near = moved[i, ],
                                 weights = weights[-i])
  }
  log_densities(spec, u, v, moved)
}

# The family in the coordinates its leave-one-out expansion works in:
# `working` (when the family gives one) maps the rows of a parameter matrix
# there (`to`) and back (`from`), where the log-likelihood is nearer a
# quadratic (the t family's 1 / nu for nu); the box follows.
working_spec <- function(spec) {
  if (is.null(spec$working)) return(c(spec, list(to = identity)))
  map <- spec$working
  ends <- map$to(rbind(spec$lower, spec$upper))
  log_density <- function(u, v, ...) {
    par <- map$from(do.call(cbind, list(...)))
    do.call(spec$log_density, c(list(u, v), lapply(seq_len(ncol(par)), function(k) par[, k])))
  }
  c(list(log_density = log_density, lower = apply(ends, 2L, min), upper = apply(ends, 2L, max), to = map$to),
    spec[setdiff(names(spec), c("log_density", "lower", "upper"))])
}

# A rotated family fitted on pseudo-observations `u` (n x 2): parameters,
# standard errors from the observed information (NA on a bound), the
# log-likelihood, and the leave-one-out copula density of every observation
# in the order of the rows (`contributions`) with their total log
# (`criterion`), the density of the fit there (`inside`) and the part of it
# that the observation itself gives, inside - contributions (`own`: the
# sum of own / inside is about the number of parameters). `near`, when
# given, is an estimate to polish first (the fit on a subsample).
# `weights`, one per row (finite, >= 0; NULL for none), make it the
# weighted maximum-likelihood fit: the log-likelihood, the information
# and the criterion are weighted totals, and observation i left out is
# its weight set to 0 (an observation of weight 0 has contribution =
# inside). Kendall's tau of the sample, which gives the starting values,
# stays unweighted.
fit_parametric <- function(spec, rotation, u, near = NULL, max_refits = Inf, weights = NULL) {
  a <- reflect(u[, 1L], reflects_u(rotation))
  b <- reflect(u[, 2L], reflects_v(rotation))
  sample_tau <- kendall_tau(u[, 1L], u[, 2L])
  if (is.na(sample_tau)) sample_tau <- 0
  tau <- if (xor(reflects_u(rotation), reflects_v(rotation))) -sample_tau else sample_tau
  theta <- if (is.null(near) || !length(near)) parametric_mle(spec, a, b, tau, weights = weights)
           else parametric_mle(spec, a, b, tau, starts = rbind(near, spec$starts(tau)), near = near, weights = weights)
  p <- length(theta)
  se <- rep(NA_real_, p)
  if (p > 0L) {
    derivatives <- observation_derivatives(spec, a, b, theta, spec$lower, spec$upper)
    free <- free_parameters(theta, spec$lower, spec$upper)
    information <- -weighted_total(derivatives$hessian, weights)[free, free, drop = FALSE]
    covariance <- tryCatch(solve(information), error = function(e) NULL)
    if (any(free) && !is.null(covariance) && all(diag(covariance) > 0)) se[free] <- sqrt(diag(covariance))
    working <- working_spec(spec)
    at <- working$to(matrix(theta, 1L))[1L, ]
    loo <- parametric_loo(working, a, b, at, observation_derivatives(working, a, b, at, working$lower, working$upper),
                          max_refits, weights)
  } else {
    loo <- double(length(a))
  }
  names(theta) <- spec$parameters
  names(se) <- spec$parameters
  at_fit <- log_densities(spec, a, b, matrix(theta, 1L))
  loglik <- weighted_total(at_fit, weights)
  if (!is.null(weights)) loo[weights <= 0] <- at_fit[weights <= 0]
  contributions <- exp(loo)
  inside <- exp(at_fit)
  list(family = spec$name, rotation = rotation, parameters = theta, se = se, loglik = loglik, npars = p,
       aic = -2 * loglik + 2 * p, n = nrow(u), tau = rotated_tau(spec, rotation, theta),
       tail = rotated_tail(spec, rotation, theta), sample_tau = sample_tau,
       bw = NA_real_, contributions = contributions,
       criterion = log_likelihood_total(log(contributions), weights),
       inside = inside, own = inside - contributions, curve = NULL)
}

# A rotated family screened on pseudo-observations `u`: the best of its
# starting values from the inversion of Kendall's tau (no optimisation:
# for a one-parameter family that estimate is consistent) and its AIC,
# what the stack ranks the parametric families by before it fits the best
# of them and computes their leave-one-out values. With `weights` the AIC
# is that of the weighted log-likelihood.
screen_parametric <- function(spec, rotation, u, weights = NULL) {
  a <- reflect(u[, 1L], reflects_u(rotation))
  b <- reflect(u[, 2L], reflects_v(rotation))
  p <- length(spec$parameters)
  if (p == 0L) return(list(parameters = double(0), aic = 0))
  sample_tau <- kendall_tau(u[, 1L], u[, 2L])
  if (is.na(sample_tau)) sample_tau <- 0
  tau <- if (xor(reflects_u(rotation), reflects_v(rotation))) -sample_tau else sample_tau
  starts <- spec$starts(tau)
  starts <- pmin(pmax(starts, rep(spec$lower, each = nrow(starts))), rep(spec$upper, each = nrow(starts)))
  loglik <- apply(starts, 1L, function(theta) total_loglik(spec, a, b, theta, weights))
  list(parameters = starts[which.max(loglik), ], aic = -2 * max(loglik) + 2 * p)
}

# The refits a family's leave-one-out values may take in the stack on n
# observations (see parametric_loo()): each costs a fit on n - 1 rows, so
# the work of all of them is bounded by that of 50,000 / n refits, and at
# least 25 are made. On the bench, 134 s of one fit at n = 2,000 went to
# refits of a misspecified family without the cap.
stack_max_refits <- function(n) max(25, ceiling(50000 / n))

# ---- starting values ------------------------------------------------------

# The parameter of a one-parameter family whose tau is `tau`, by bisection
# and secant steps on [lower, upper] (the nearer bound beyond its reach).
invert_tau <- function(tau_of, tau, lower, upper) {
  at <- c(tau_of(lower), tau_of(upper))
  if (tau <= at[1L]) return(lower)
  if (tau >= at[2L]) return(upper)
  stats::uniroot(function(theta) tau_of(theta) - tau, c(lower, upper), f.lower = at[1L] - tau,
                 f.upper = at[2L] - tau, tol = 1e-12)$root
}

# Starting values of a two-parameter family on its curve of Kendall's tau:
# for each value of the parameter `fixed` (1 or 2), the other that gives
# `tau`, or its nearer bound.
tau_curve_starts <- function(tau_of, tau, fixed, values, lower, upper) {
  other <- 3L - fixed
  rows <- lapply(values, function(value) {
    solve_for <- function(x) {
      theta <- double(2)
      theta[fixed] <- value
      theta[other] <- x
      do.call(tau_of, as.list(theta))
    }
    theta <- double(2)
    theta[fixed] <- value
    theta[other] <- invert_tau(solve_for, tau, lower[other], upper[other])
    theta
  })
  do.call(rbind, rows)
}

# ---- the row of the family table ------------------------------------------

# A parametric family takes no bandwidth.
check_parametric_bandwidth <- function(bw, n, settings) {
  if (!is.null(bw))
    stop_arg("bw", "applies to the kernel families; a parametric family has parameters, not a bandwidth")
  list(bw = NULL, selection = NULL, options = settings$options)
}

# Parameters given to a family (a fit's `parameters`), checked against its
# box.
check_parameters <- function(spec, parameters) {
  p <- length(spec$parameters)
  if (!is.numeric(parameters) || length(parameters) != p || any(!is.finite(parameters)))
    stop_arg("parameters", "must be ", p, " finite number", if (p != 1L) "s", " (",
             paste(spec$parameters, collapse = ", "), ") for the ", spec$title, " copula, not ",
             describe_value(parameters))
  if (any(parameters < spec$lower | parameters > spec$upper))
    stop_arg("parameters", "of the ", spec$title, " copula must lie in ",
             paste(sprintf("[%s, %s]", vapply(spec$lower, format, ""), vapply(spec$upper, format, "")),
                   collapse = " x "), ", not ",
             describe_value(unname(parameters)))
  unname(as.double(parameters))
}

# The row of rotation `rotation` of the family `spec` (see R/families.R
# for the fields every row has). Beyond them a parametric row gives
#   parametric  TRUE;
#   family, rotation, rotations, parameters, lower, upper
#               its name, rotation, the rotations its family takes, the
#               names of its parameters and their box;
#   screen      function(u, weights = NULL): the best starting value on
#               pseudo-observations u (`parameters`) and its `aic`, with
#               the rows' weights where given, screen_parametric();
#   dependence  the sign of Kendall's tau it can take ("positive",
#               "negative" or "any"): the preselection by the sample's tau;
#   fit_pairs   function(u, weights = NULL): the fit on pseudo-observations
#               u (n x 2), with the rows' weights where given, as `fit`
#               gives it on an arranged sample (a vine's pairs);
#   evaluate    function(fit, points, type): predict()'s types ("density",
#               "cdf", "h1", "h2", "hinv1", "hinv2") at the rows of points,
#               from fit$parameters;
#   simulate    function(fit, n): n draws (n x 2), u uniform and v its
#               conditional quantile hinv1(u, w) at a second uniform w;
#   tau, tail   function(fit): Kendall's tau; the lower and upper
#               tail-dependence coefficients;
#   parameter_text
#               function(fit, digits): the parameters with their standard
#               errors, for print() and summary().
# `fit` gives what the stack combines: `contributions`, the leave-one-out
# copula density of every observation in sorted order (not mixed with
# independence: the family's own density, which is positive inside the
# square), their `criterion`, and `bw` NA; with the parameters, standard
# errors, log-likelihood, tau and tail coefficients of the fit. It has no
# grid: its points are evaluated by its formulas; the grid of a stack that
# holds it (for plots) has its density at the cell centres (`reading`
# "bilinear"). `settings$near`, when given, is an estimate to start from;
# `arranged$weights`, when given, make it the weighted fit.
parametric_family <- function(spec, rotation = 0) {
  if (!rotation %in% spec$rotations)
    stop_arg("rotation", "of the ", spec$title, " copula must be ", paste(spec$rotations, collapse = ", "),
             ", not ", describe_value(rotation))
  par_of <- function(fit) as.list(check_parameters(spec, fit$parameters))
  turned <- if (rotation == 0) "" else sprintf(", rotated %d degrees", rotation)
  list(
    fit = function(arranged, settings, plan) {
      fit_parametric(spec, rotation, pseudo_observations(arranged$ranks), near = settings$near,
                     max_refits = stack_max_refits(nrow(arranged$ranks)), weights = arranged$weights)
    },
    fit_pairs = function(u, weights = NULL) fit_parametric(spec, rotation, u, weights = weights),
    screen = function(u, weights = NULL) screen_parametric(spec, rotation, u, weights),
    start_at = function(bw, from, to) NULL,
    # the derivatives of every observation's log density: 3^p values of n
    memory = function(n, side) 1000 * as.double(n),
    check = check_parametric_bandwidth, units = NA_character_,
    bw_text = function(bw, n, digits) "parametric, no bandwidth", reading = "bilinear",
    label = sprintf("%s copula%s", spec$title, turned),
    parametric = TRUE, family = spec$name, rotation = rotation, rotations = spec$rotations,
    parameters = spec$parameters,
    lower = spec$lower, upper = spec$upper,
    dependence = if (length(spec$rotations) == 1L) "any" else if (rotation %in% c(0, 180)) "positive" else "negative",
    evaluate = function(fit, points, type) parametric_value(spec, rotation, points, type, par_of(fit)),
    simulate = function(fit, n) {
      w <- matrix(stats::runif(2 * n), n, 2L)
      cbind(w[, 1L], parametric_value(spec, rotation, w, "hinv1", par_of(fit)))
    },
    tau = function(fit) rotated_tau(spec, rotation, check_parameters(spec, fit$parameters)),
    tail = function(fit) rotated_tail(spec, rotation, check_parameters(spec, fit$parameters)),
    parameter_text = function(fit, digits) {
      if (!length(fit$parameters)) return("no parameters")
      paste(sprintf("%s = %s (%s)", spec$parameters, format(fit$parameters, digits = digits),
                    ifelse(is.na(fit$se), "on a bound", paste("se", format(fit$se, digits = digits)))),
            collapse = ", ")
    })
}

# The rows of `rows` (a named list of family rows) that a sample of
# Kendall's tau `tau` preselects, as rvinecopulib's `presel` does by the
# sign of tau: the rotations of its sign and the families of either sign.
preselect_rows <- function(rows, tau) {
  keep <- vapply(rows, function(row) {
    is.null(row$dependence) || row$dependence == "any" ||
      row$dependence == if (tau >= 0) "positive" else "negative"
  }, logical(1))
  rows[keep]
}
