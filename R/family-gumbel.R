# The Gumbel copula, C(u, v) = exp(-A), A = (x^theta + y^theta)^(1/theta),
# x = -log u, y = -log v, theta >= 1: upper tail dependence
# 2 - 2^(1/theta). A is summed from its logs; the inverse h-function is
# found by the root finder of R/parametric.R.

gumbel_spec <- list(
  name = "gumbel", title = "Gumbel", parameters = "theta", lower = 1, upper = 50,
  rotations = c(0, 90, 180, 270),
  log_density = function(u, v, theta) {
    x <- -log(u)
    y <- -log(v)
    lx <- log(x)
    ly <- log(y)
    la <- log_add_exp(theta * lx, theta * ly) / theta
    a <- exp(la)
    -a + (theta - 1) * (lx + ly) + x + y + (1 - 2 * theta) * la + log(a + theta - 1)
  },
  cdf = function(u, v, theta) {
    exp(-exp(log_add_exp(theta * log(-log(u)), theta * log(-log(v))) / theta))
  },
  log_h1 = function(u, v, theta) {
    x <- -log(u)
    lx <- log(x)
    la <- log_add_exp(theta * lx, theta * log(-log(v))) / theta
    -exp(la) + (1 - theta) * la + (theta - 1) * lx + x
  },
  hinv1 = NULL,
  tau = function(theta) 1 - 1 / theta,
  tail = function(theta) c(0, 2 - 2^(1 / theta)),
  starts = function(tau) matrix(1 / (1 - max(tau, 0)), 1L))

# The row of the family table (R/parametric.R).
gumbel_family <- function(rotation = 0) parametric_family(gumbel_spec, rotation)
