# The Joe copula, C(u, v) = 1 - S^(1/theta), S = a + b - ab, a = (1 - u)^theta,
# b = (1 - v)^theta, theta >= 1: upper tail dependence 2 - 2^(1/theta). S is
# taken as 1 - (1 - a)(1 - b) where that is not near 0, so that C keeps its
# relative accuracy near (0, 0); the inverse h-function is found by the root
# finder of R/parametric.R.

# log S, from log(1 - u) and log(1 - v).
joe_log_s <- function(lu1, lv1, theta) {
  la <- theta * lu1
  lb <- theta * lv1
  both <- expm1(la) * expm1(lb)
  out <- log1p(-both)
  # near (1, 1), a + b (1 - a) from its logs: a and b may underflow
  near <- !is.na(both) & both > 0.5
  out[near] <- log_add_exp(la, lb + log1mexp(la))[near]
  out
}

joe_spec <- list(
  name = "joe", title = "Joe", parameters = "theta", lower = 1, upper = 30, rotations = c(0, 90, 180, 270),
  log_density = function(u, v, theta) {
    lu1 <- log1p(-u)
    lv1 <- log1p(-v)
    ls <- joe_log_s(lu1, lv1, theta)
    (1 / theta - 2) * ls + (theta - 1) * (lu1 + lv1) + log(theta - 1 + exp(ls))
  },
  cdf = function(u, v, theta) -expm1(joe_log_s(log1p(-u), log1p(-v), theta) / theta),
  log_h1 = function(u, v, theta) {
    lu1 <- log1p(-u)
    lv1 <- log1p(-v)
    (1 / theta - 1) * joe_log_s(lu1, lv1, theta) + (theta - 1) * lu1 + log1mexp(theta * lv1)
  },
  hinv1 = NULL,
  # tau is 1 + 2 (digamma of 2 less digamma of 1 + 2 / theta) / (2 - theta)
  tau = function(theta) 1 - 2 / theta * digamma_slope(2 / theta),
  tail = function(theta) c(0, 2 - 2^(1 / theta)),
  starts = NULL)

joe_spec$starts <- function(tau) matrix(invert_tau(joe_spec$tau, tau, 1, 30), 1L)

# The row of the family table (R/parametric.R).
joe_family <- function(rotation = 0) parametric_family(joe_spec, rotation)
