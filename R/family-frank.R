# The Frank copula, C(u, v) = -log(1 + (e^(-theta u) - 1)(e^(-theta v) - 1)
# / (e^(-theta) - 1)) / theta, theta in [-35, 35] (0: independence): no
# tail dependence, negative dependence for theta < 0 without a rotation.
# With p = e^(-theta u), q = e^(-theta v), r = e^(-theta), the quantity
# N = p + q - pq - r = (p - r) + q (1 - p) is a sum of two terms of one sign
# for either sign of theta, so every formula below keeps its relative
# accuracy: density theta (1 - r) p q / N^2, h1 = p (1 - q) / N.

frank_quantity <- function(u, v, theta) -exp(-theta * u) * expm1(-theta * (1 - u)) - exp(-theta * v) * expm1(-theta * u)

# The values of independence where theta is 0.
frank_at_zero <- function(value, theta, independent) {
  zero <- rep_len(theta == 0, length(value))
  value[zero] <- rep_len(independent, length(value))[zero]
  value
}

frank_spec <- list(
  name = "frank", title = "Frank", parameters = "theta", lower = -35, upper = 35, rotations = 0,
  log_density = function(u, v, theta) {
    out <- log(-theta * expm1(-theta)) - theta * (u + v) - 2 * log(abs(frank_quantity(u, v, theta)))
    frank_at_zero(out, theta, 0)
  },
  cdf = function(u, v, theta) {
    ratio <- expm1(-theta * u) * expm1(-theta * v) / expm1(-theta)
    near <- !is.na(ratio) & ratio < -0.5
    out <- log1p(ratio)
    if (any(near)) {
      t <- rep_len(theta, length(out))[near]
      out[near] <- log(frank_quantity(u[near], v[near], t)) - log(-expm1(-t))
    }
    frank_at_zero(-out / theta, theta, u * v)
  },
  log_h1 = function(u, v, theta) {
    out <- -theta * u + log(-expm1(-theta * v) / frank_quantity(u, v, theta))
    frank_at_zero(out, theta, log(v))
  },
  # q = (p (1 - w) + w r) / (p (1 - w) + w), 1 - q = w (1 - r) / (p (1 - w) + w)
  hinv1 = function(u, w, theta) {
    p <- exp(-theta * u)
    below <- p * (1 - w) + w
    gap <- w * -expm1(-theta) / below
    lq <- log1p(-gap)
    far <- !is.na(gap) & abs(gap) >= 0.5
    lq[far] <- (log(p * (1 - w) + w * exp(-theta)) - log(below))[far]   # both positive
    frank_at_zero(-lq / theta, theta, w)
  },
  tau = function(theta) {
    a <- abs(theta)
    if (a < 0.1) return(theta / 9 - theta^3 / 900 + theta^5 / 52920 - theta^7 / 2721600 + theta^9 / 131725440)
    rule <- tanh_sinh_rule()
    debye <- sum(rule$weight * (a * rule$x) / expm1(a * rule$x))
    sign(theta) * (1 - 4 / a + 4 * debye / a)
  },
  tail = function(theta) c(0, 0),
  starts = NULL)

frank_spec$starts <- function(tau) matrix(invert_tau(frank_spec$tau, tau, -35, 35), 1L)

# The row of the family table (R/parametric.R).
frank_family <- function(rotation = 0) parametric_family(frank_spec, rotation)
