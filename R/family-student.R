# The Student t copula with correlation rho and nu degrees of freedom: the
# copula of a bivariate t distribution, at x = qt(u, nu), y = qt(v, nu).
# Closed forms for the density, the h-functions (t distributions with
# nu + 1 degrees of freedom) and their inverses; the copula by the integral
# of Plackett's identity (R/parametric.R), for any nu, whole or not.

student_spec <- list(
  name = "t", title = "Student t", parameters = c("rho", "nu"), lower = c(-0.9999, 2), upper = c(0.9999, 50),
  rotations = 0,
  log_density = function(u, v, rho, nu) {
    x <- t_quantiles(u, nu)
    y <- t_quantiles(v, nu)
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

# qt(u, nu) for one nu, remembered for the last few (u, nu): qt() for a
# nu that is not whole takes most of a fit, and the fit asks for the same
# quantiles again and again (the stencils of the numerical derivatives and
# the optimiser's gradient vary rho at a fixed nu, each refit keeps its
# sample), and a grid's cell centres repeat. A pure function, so the bits
# are qt()'s; samples above 10^5 values are not kept.
t_quantiles <- function(u, nu) {
  if (length(nu) != 1L || length(u) > t_memo_most) return(stats::qt(u, nu))
  entries <- t_memo$entries
  for (entry in entries) if (identical(entry$nu, nu) && identical(entry$u, u)) return(entry$x)
  # once for each distinct value (a grid's cell centres repeat m times)
  distinct <- unique(u)
  x <- stats::qt(distinct, nu)
  if (length(distinct) < length(u)) x <- x[match(u, distinct)]
  t_memo$entries <- c(list(list(u = u, nu = nu, x = x)), entries)[seq_len(min(length(entries) + 1L, t_memo_size))]
  x
}

t_memo <- new.env(parent = emptyenv())
t_memo_size <- 6L
t_memo_most <- 1e5

# The row of the family table (R/parametric.R).
student_family <- function(rotation = 0) parametric_family(student_spec, rotation)
