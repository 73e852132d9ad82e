# The BB7 (Joe-Clayton) copula, C(u, v) = 1 - (1 - m)^(1/theta),
# m = (S1)^(-1/delta), S1 = (1 - a)^-delta + (1 - b)^-delta - 1,
# a = (1 - u)^theta, b = (1 - v)^theta, theta >= 1, delta > 0: lower tail
# dependence 2^(-1/delta), upper 2 - 2^(1/theta). S1 is summed from its
# logs; tau by quadrature; the inverse h-function is found by the root
# finder of R/parametric.R.

# log(1 - (1 - u)^theta), log S1 and log(1 - m) at (u, v).
bb7_parts <- function(u, v, theta, delta) {
  lu1 <- log1p(-u)
  lv1 <- log1p(-v)
  l1a <- log1mexp(theta * lu1)
  l1b <- log1mexp(theta * lv1)
  ls <- log_sum_minus_one(-delta * l1a, -delta * l1b)
  list(lu1 = lu1, lv1 = lv1, l1a = l1a, l1b = l1b, ls = ls, lm = -ls / delta, l1m = log1mexp(-ls / delta))
}

bb7_spec <- list(
  name = "bb7", title = "BB7", parameters = c("theta", "delta"), lower = c(1, 0.01), upper = c(6, 25),
  rotations = c(0, 90, 180, 270),
  log_density = function(u, v, theta, delta) {
    p <- bb7_parts(u, v, theta, delta)
    log(theta) + (1 / theta - 1) * p$l1m - (1 / delta + 2) * p$ls - (delta + 1) * (p$l1a + p$l1b) +
      (theta - 1) * (p$lu1 + p$lv1) + log((1 + delta) + (1 - 1 / theta) / expm1(-p$lm))
  },
  cdf = function(u, v, theta, delta) -expm1(bb7_parts(u, v, theta, delta)$l1m / theta),
  log_h1 = function(u, v, theta, delta) {
    p <- bb7_parts(u, v, theta, delta)
    (1 / theta - 1) * p$l1m - (1 / delta + 1) * p$ls - (delta + 1) * p$l1a + (theta - 1) * p$lu1
  },
  hinv1 = NULL,
  # 1 + 4 int phi / phi', s = 1 - t on the nodes
  tau = function(theta, delta) {
    rule <- tanh_sinh_rule()
    ls <- rule$log_x
    l1s <- log1mexp(theta * ls)
    integrand <- exp(l1s + (1 - theta) * ls) * -expm1(delta * l1s)
    1 - 4 / (delta * theta) * sum(rule$weight * integrand)
  },
  tail = function(theta, delta) c(2^(-1 / delta), 2 - 2^(1 / theta)),
  starts = NULL)

bb7_spec$starts <- function(tau) {
  tau_curve_starts(bb7_spec$tau, max(tau, 0.01), 1L, c(1, 1.5, 2.5), bb7_spec$lower, bb7_spec$upper)
}

# The row of the family table (R/parametric.R).
bb7_family <- function(rotation = 0) parametric_family(bb7_spec, rotation)
