# The Gaussian copula with correlation rho: the copula of a bivariate
# normal distribution, at x = qnorm(u), y = qnorm(v). Closed forms for the
# density, the h-functions and their inverses; the copula by the integral
# of Plackett's identity (R/parametric.R).

gaussian_spec <- list(
  name = "gaussian", title = "Gaussian", parameters = "rho", lower = -0.9999, upper = 0.9999, rotations = 0,
  log_density = function(u, v, rho) {
    x <- stats::qnorm(u)
    y <- stats::qnorm(v)
    r2 <- (1 - rho) * (1 + rho)
    # (rho^2 (x^2 + y^2) - 2 rho x y) / (2 r2), as a sum without cancellation
    -0.5 * log(r2) - (y - rho * x)^2 / (2 * r2) + y^2 / 2
  },
  cdf = function(u, v, rho) elliptical_cdf(u, v, stats::qnorm(u), stats::qnorm(v), rho, Inf),
  log_h1 = function(u, v, rho) {
    x <- stats::qnorm(u)
    stats::pnorm((stats::qnorm(v) - rho * x) / sqrt((1 - rho) * (1 + rho)), log.p = TRUE)
  },
  hinv1 = function(u, w, rho) {
    stats::pnorm(stats::qnorm(w) * sqrt((1 - rho) * (1 + rho)) + rho * stats::qnorm(u))
  },
  tau = function(rho) 2 / pi * asin(rho),
  tail = function(rho) c(0, 0),
  starts = function(tau) matrix(sin(pi * tau / 2), 1L))

# The row of the family table (R/parametric.R).
gaussian_family <- function(rotation = 0) parametric_family(gaussian_spec, rotation)
