# The BB6 (Joe-Gumbel) copula, C(u, v) = 1 - (1 - e^-s)^(1/theta),
# s = (x^delta + y^delta)^(1/delta), x = -log(1 - (1 - u)^theta),
# theta >= 1, delta >= 1: upper tail dependence 2 - 2^(1/(theta delta)).
# Its tau is 1 - (1 - tau_J(theta)) / delta, tau_J the tau of the
# generator -log(1 - (1 - t)^theta). The inverse h-function is found by the
# root finder of R/parametric.R.

bb6_spec <- list(
  name = "bb6", title = "BB6", parameters = c("theta", "delta"), lower = c(1, 1), upper = c(6, 8),
  rotations = c(0, 90, 180, 270),
  log_density = function(u, v, theta, delta) {
    lu1 <- log1p(-u)
    lv1 <- log1p(-v)
    l1a <- log1mexp(theta * lu1)
    l1b <- log1mexp(theta * lv1)
    lx <- log(-l1a)
    ly <- log(-l1b)
    ls <- log_add_exp(delta * lx, delta * ly) / delta
    s <- exp(ls)
    log(theta) + (1 / theta - 1) * log1mexp(-s) - s + 2 * (1 - delta) * ls + (delta - 1) * (lx + ly) +
      (theta - 1) * (lu1 + lv1) - l1a - l1b + log(1 + (delta - 1) / s + (1 - 1 / theta) / expm1(s))
  },
  cdf = function(u, v, theta, delta) {
    lx <- log(-log1mexp(theta * log1p(-u)))
    ly <- log(-log1mexp(theta * log1p(-v)))
    -expm1(log1mexp(-exp(log_add_exp(delta * lx, delta * ly) / delta)) / theta)
  },
  log_h1 = function(u, v, theta, delta) {
    lu1 <- log1p(-u)
    l1a <- log1mexp(theta * lu1)
    lx <- log(-l1a)
    ls <- log_add_exp(delta * lx, delta * log(-log1mexp(theta * log1p(-v)))) / delta
    s <- exp(ls)
    (1 / theta - 1) * log1mexp(-s) - s + (1 - delta) * ls + (delta - 1) * lx + (theta - 1) * lu1 - l1a
  },
  hinv1 = NULL,
  tau = function(theta, delta) 1 - 2 / theta * digamma_slope(2 / theta) / delta,
  tail = function(theta, delta) c(0, 2 - 2^(1 / (theta * delta))),
  starts = function(tau) {
    theta <- c(1, 1.5, 2.5)
    cbind(theta, pmax(2 / theta * digamma_slope(2 / theta) / (1 - tau), 1))
  })

# The row of the family table (R/parametric.R).
bb6_family <- function(rotation = 0) parametric_family(bb6_spec, rotation)
