# The Clayton copula, C(u, v) = (u^-theta + v^-theta - 1)^(-1/theta),
# theta > 0: lower tail dependence 2^(-1/theta). Closed forms throughout,
# on the log scale: S = u^-theta + v^-theta - 1 is summed from its logs.

clayton_spec <- list(
  name = "clayton", title = "Clayton", parameters = "theta", lower = 1e-10, upper = 28,
  rotations = c(0, 90, 180, 270),
  log_density = function(u, v, theta) {
    lu <- log(u)
    lv <- log(v)
    ls <- log_sum_minus_one(-theta * lu, -theta * lv)
    log1p(theta) - (theta + 1) * (lu + lv) - (2 + 1 / theta) * ls
  },
  cdf = function(u, v, theta) exp(-log_sum_minus_one(-theta * log(u), -theta * log(v)) / theta),
  log_h1 = function(u, v, theta) {
    lu <- log(u)
    -(theta + 1) * lu - (1 + 1 / theta) * log_sum_minus_one(-theta * lu, -theta * log(v))
  },
  # the inverse: v to the power -theta is 1 + u to the power -theta times
  # (w to the power -theta / (1 + theta), less 1)
  hinv1 = function(u, w, theta) {
    grow <- expm1(-theta / (1 + theta) * log(w))
    exp(-softplus(-theta * log(u) + log(grow)) / theta)
  },
  tau = function(theta) theta / (theta + 2),
  tail = function(theta) c(2^(-1 / theta), 0),
  starts = function(tau) matrix(2 * tau / (1 - tau), 1L))

# The row of the family table (R/parametric.R).
clayton_family <- function(rotation = 0) parametric_family(clayton_spec, rotation)
