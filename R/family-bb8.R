# The BB8 (Joe-Frank) copula, C(u, v) = (1 - R^(1/theta)) / delta,
# R = 1 - p q / eta, p = 1 - (1 - delta u)^theta, q = 1 - (1 - delta v)^theta,
# eta = 1 - (1 - delta)^theta, theta >= 1, 0 < delta <= 1: no tail
# dependence but at delta = 1 (the Joe copula), upper 2 - 2^(1/theta). R is
# taken as ((eta - p) + p (1 - q)) / eta, two positive terms, where pq / eta
# is near 1; tau by quadrature; the inverse h-function is found by the root
# finder of R/parametric.R.

# log(1 - delta u), log p, log eta, P = pq / eta and log R at (u, v).
bb8_parts <- function(u, v, theta, delta) {
  l1u <- log1p(-delta * u)
  l1v <- log1p(-delta * v)
  l1d <- log1p(-delta)
  lp <- log1mexp(theta * l1u)
  lq <- log1mexp(theta * l1v)
  leta <- log1mexp(theta * l1d)
  big_p <- exp(lp + lq - leta)
  lr <- log1p(-big_p)
  near <- !is.na(big_p) & big_p > 0.5
  if (any(near)) {
    gap <- -exp(theta * l1u) * expm1(theta * (l1d - l1u))      # eta - p
    lr_near <- log(gap + exp(lp + theta * l1v)) - leta
    lr[near] <- lr_near[near]
  }
  list(l1u = l1u, l1v = l1v, lq = lq, leta = leta, big_p = big_p, lr = lr)
}

bb8_spec <- list(
  name = "bb8", title = "BB8", parameters = c("theta", "delta"), lower = c(1, 1e-4), upper = c(8, 1),
  rotations = c(0, 90, 180, 270),
  log_density = function(u, v, theta, delta) {
    p <- bb8_parts(u, v, theta, delta)
    log(delta) - p$leta + log(theta - p$big_p) + (theta - 1) * (p$l1u + p$l1v) + (1 / theta - 2) * p$lr
  },
  cdf = function(u, v, theta, delta) -expm1(bb8_parts(u, v, theta, delta)$lr / theta) / delta,
  log_h1 = function(u, v, theta, delta) {
    p <- bb8_parts(u, v, theta, delta)
    (1 / theta - 1) * p$lr + p$lq - p$leta + (theta - 1) * p$l1u
  },
  hinv1 = NULL,
  # 1 + 4 int phi / phi', phi / phi' = log(p / eta) p / (theta delta (1 - delta t)^(theta - 1))
  tau = function(theta, delta) {
    rule <- tanh_sinh_rule()
    l1t <- ifelse(rule$x < 0.5, log1p(-delta * rule$x), log((1 - delta) + delta * rule$complement))
    lp <- log1mexp(theta * l1t)
    leta <- log1mexp(theta * log1p(-delta))
    integrand <- (lp - leta) * exp(lp - (theta - 1) * l1t) / (theta * delta)
    1 + 4 * sum(rule$weight * integrand)
  },
  tail = function(theta, delta) c(0, if (delta == 1) 2 - 2^(1 / theta) else 0),
  starts = NULL)

bb8_spec$starts <- function(tau) {
  tau_curve_starts(bb8_spec$tau, max(tau, 0.01), 2L, c(0.6, 0.85, 1), bb8_spec$lower, bb8_spec$upper)
}

# The row of the family table (R/parametric.R).
bb8_family <- function(rotation = 0) parametric_family(bb8_spec, rotation)
