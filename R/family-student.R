# The Student t copula with correlation rho and nu degrees of freedom: the
# copula of a bivariate t distribution, at x = qt(u, nu), y = qt(v, nu).
# Closed forms for the density, the h-functions (t distributions with
# nu + 1 degrees of freedom) and their inverses; the copula by the integral
# of Plackett's identity (R/parametric.R), for any nu, whole or not.

student_spec <- list(
  name = "t", title = "Student t", parameters = c("rho", "nu"), lower = c(-0.9999, 2), upper = c(0.9999, 50),
  rotations = 0,
  log_density = function(u, v, rho, nu) {
    x <- stats::qt(u, nu)
    y <- stats::qt(v, nu)
    r2 <- (1 - rho) * (1 + rho)
    # x^2 + y^2 - 2 rho x y = (y - rho x)^2 + r2 x^2
    lgamma((nu + 2) / 2) + lgamma(nu / 2) - 2 * lgamma((nu + 1) / 2) - 0.5 * log(r2) -
      (nu + 2) / 2 * log1p(((y - rho * x)^2 + r2 * x^2) / (nu * r2)) +
      (nu + 1) / 2 * (log1p(x^2 / nu) + log1p(y^2 / nu))
  },
  cdf = function(u, v, rho, nu) elliptical_cdf(u, v, stats::qt(u, nu), stats::qt(v, nu), rho, nu),
  log_h1 = function(u, v, rho, nu) {
    x <- stats::qt(u, nu)
    scale <- sqrt((nu + x^2) * (1 - rho) * (1 + rho) / (nu + 1))
    stats::pt((stats::qt(v, nu) - rho * x) / scale, nu + 1, log.p = TRUE)
  },
  hinv1 = function(u, w, rho, nu) {
    x <- stats::qt(u, nu)
    scale <- sqrt((nu + x^2) * (1 - rho) * (1 + rho) / (nu + 1))
    stats::pt(stats::qt(w, nu + 1) * scale + rho * x, nu)
  },
  tau = function(rho, nu) 2 / pi * asin(rho),
  tail = function(rho, nu) rep(2 * stats::pt(-sqrt((nu + 1) * (1 - rho) / (1 + rho)), nu + 1), 2L),
  starts = function(tau) cbind(sin(pi * tau / 2), c(3, 6, 12, 30)),
  # the likelihood is nearer a quadratic in 1 / nu, flat in nu towards 50
  working = list(to = function(par) cbind(par[, 1L], 1 / par[, 2L]),
                 from = function(par) cbind(par[, 1L], 1 / par[, 2L])))

# The row of the family table (R/parametric.R).
student_family <- function(rotation = 0) parametric_family(student_spec, rotation)
