# The BB1 (Clayton-Gumbel) copula, C(u, v) = (1 + s)^(-1/theta),
# s = (x^delta + y^delta)^(1/delta), x = u^-theta - 1, y = v^-theta - 1,
# theta > 0, delta >= 1: lower tail dependence 2^(-1/(theta delta)), upper
# 2 - 2^(1/delta). Everything from the logs of x, y and s; the inverse
# h-function is found by the root finder of R/parametric.R.

bb1_spec <- list(
  name = "bb1", title = "BB1", parameters = c("theta", "delta"), lower = c(1e-10, 1), upper = c(7, 7),
  rotations = c(0, 90, 180, 270),
  log_density = function(u, v, theta, delta) {
    lu <- log(u)
    lv <- log(v)
    lx <- log_expm1(-theta * lu)
    ly <- log_expm1(-theta * lv)
    ls <- log_add_exp(delta * lx, delta * ly) / delta
    -(1 / theta + 2) * softplus(ls) + (1 - 2 * delta) * ls + (delta - 1) * (lx + ly) - (theta + 1) * (lu + lv) +
      log_add_exp(log(theta * (delta - 1)), log(theta * delta + 1) + ls)
  },
  cdf = function(u, v, theta, delta) {
    ls <- log_add_exp(delta * log_expm1(-theta * log(u)), delta * log_expm1(-theta * log(v))) / delta
    exp(-softplus(ls) / theta)
  },
  log_h1 = function(u, v, theta, delta) {
    lu <- log(u)
    lx <- log_expm1(-theta * lu)
    ls <- log_add_exp(delta * lx, delta * log_expm1(-theta * log(v))) / delta
    -(1 / theta + 1) * softplus(ls) + (1 - delta) * ls + (delta - 1) * lx - (theta + 1) * lu
  },
  hinv1 = NULL,
  tau = function(theta, delta) 1 - 2 / (delta * (theta + 2)),
  tail = function(theta, delta) c(2^(-1 / (theta * delta)), 2 - 2^(1 / delta)),
  starts = function(tau) {
    delta <- c(1, 1.5, 2.5)
    cbind(pmax(2 / (delta * (1 - tau)) - 2, 0.05), delta)
  })

# The row of the family table (R/parametric.R).
bb1_family <- function(rotation = 0) parametric_family(bb1_spec, rotation)
