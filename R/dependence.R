# Dependence summaries of a fitted copula density: the measures of the
# density a grid defines under its reading
# (R/reading.R), with p_ab = g_ab / sum(g) the probability of component
# (a, b) of the mixture and r, s the probabilities of the rows and columns
# (the grid's own margins, uniform or not). Every measure is one of the
# copula: it does not depend on the margins of the grid.
# - Spearman's rho = 12 E[F1(U) F2(V)] - 3, Kendall's tau = 4 E[C(U, V)] - 1,
#   through the probabilities K[a', a] = P(X_a' <= X_a) of two draws from
#   the components' densities along one axis (exact on both readings);
# - Blomqvist's beta = 4 C(F1^-1(1/2), F2^-1(1/2)) - 1;
# - van der Waerden's coefficient E[qnorm(F1(U)) qnorm(F2(V))], the
#   correlation of the normal scores (their variances are 1), as the sum of
#   p_ab Z_a Z'_b with Z_a the mean normal score of component a;
# - the mutual information E[log(c / (f1 f2))].
# On the cell reading every one is exact. On the bilinear reading rho, tau
# and beta are exact; the normal scores and the information are integrated
# by Gauss-Legendre rules on the pieces between the centres, where the
# integrands are smooth (the singular ends of the normal scores in closed
# form).

dependence_measures <- function(g, reading) {
  probability <- g / sum(g)
  row_mass <- rowSums(probability)
  col_mass <- colSums(probability)
  medians <- c(margin_median(row_mass, reading), margin_median(col_mass, reading))
  blomqvist <- 4 * reading_cdf(g, medians[1L], medians[2L], reading) - 1
  if (reading == "cell") {
    # the margins' distribution functions, averaged over each cell
    row_mean <- cumsum(row_mass) - row_mass / 2
    col_mean <- cumsum(col_mass) - col_mass / 2
    spearman <- 12 * sum(probability * outer(row_mean, col_mean)) - 3
    kendall <- 4 * sum(probability * cell_mean_cdf(corner_cdf(g))) - 1
    held <- probability > 0
    information <- sum(probability[held] * log(probability[held] / outer(row_mass, col_mass)[held]))
    scores <- list(cell_normal_scores(row_mass), cell_normal_scores(col_mass))
  } else {
    lower <- hat_order(nrow(g))
    spearman <- 12 * sum(probability * outer(order_rows(row_mass, lower)[, 1L],
                                             order_rows(col_mass, lower)[, 1L])) - 3
    kendall <- 4 * sum(probability * t(order_rows(t(order_rows(probability, lower)), lower))) - 1
    information <- bilinear_information(probability, row_mass, col_mass)
    scores <- list(bilinear_normal_scores(row_mass), bilinear_normal_scores(col_mass))
  }
  list(spearman = spearman, kendall = kendall, blomqvist = blomqvist,
       van_der_waerden = sum(probability * outer(scores[[1L]], scores[[2L]])),
       mutual_information = information)
}

# The mean of C over each cell: C is bilinear inside a cell, so the mean is
# that of its four corners.
cell_mean_cdf <- function(corners) {
  k <- nrow(corners)
  (corners[-k, -k] + corners[-1L, -k] + corners[-k, -1L] + corners[-1L, -1L]) / 4
}

# The median of a margin with probabilities `mass` under a reading.
margin_median <- function(mass, reading) {
  profile <- conditional_profile(matrix(mass, ncol = 1L), 0.5, reading)
  profile_quantile(profile, profile_total(profile) / 2)
}

# The mean normal score qnorm(F(U)) of U uniform on each cell, F the margin
# (linear within a cell): (dnorm(qnorm(F_a-1)) - dnorm(qnorm(F_a))) / r_a, in
# closed form; a row without mass gets 0 (it has no weight).
cell_normal_scores <- function(mass) {
  mass <- mass / sum(mass)
  cum <- pmin(c(0, cumsum(mass)), 1)
  height <- stats::dnorm(stats::qnorm(cum))
  m <- length(mass)
  ifelse(mass > 0, (height[-(m + 1L)] - height[-1L]) / mass, 0)
}

# The same for the hat components of the bilinear reading, where F is
# quadratic between centres: Gauss-Legendre on each piece between centres,
# and in closed form on the two end pieces, where F is linear from 0 (and
# to 1) and the score singular.
bilinear_normal_scores <- function(mass, points = 8L) {
  mass <- mass / sum(mass)
  m <- length(mass)
  profile <- conditional_profile(matrix(mass, ncol = 1L), 0.5, "bilinear")
  scores <- double(m)
  ends <- c(mass[1L] / 2, centre_cum(profile, m) / profile_total(profile))
  scores[1L] <- if (mass[1L] > 0) -stats::dnorm(stats::qnorm(ends[1L])) / mass[1L] else 0
  scores[m] <- scores[m] + if (mass[m] > 0) stats::dnorm(stats::qnorm(ends[2L])) / mass[m] else 0
  if (m > 1L) {
    rule <- gauss_legendre(points)
    k <- rep(seq_len(m - 1L), each = points)      # the piece between centres k and k + 1
    t <- rep((rule$nodes + 1) / 2, m - 1L)
    weight <- rep(rule$weights / 2, m - 1L)
    z <- stats::qnorm(pmin(pmax(profile_cdf(profile, (k + t - 0.5) / m), 0), 1))
    contribution <- function(share) as.vector(tapply(weight * share * z, factor(k, levels = seq_len(m - 1L)), sum))
    scores[-m] <- scores[-m] + contribution(1 - t)
    scores[-1L] <- scores[-1L] + contribution(t)
  }
  ifelse(mass > 0, scores, 0)
}

# The mutual information of the bilinear reading: the integral of c log c
# over the pieces between centres, less those of the margins' f log f, by a
# Gauss-Legendre rule of 3 points a side on every piece; the density is
# evaluated a block of rows of nodes at a time.
bilinear_information <- function(probability, row_mass, col_mass, points = 3L) {
  m <- nrow(probability)
  rule <- gauss_legendre(points)
  breaks <- c(0.5, seq_len(m), m + 0.5)
  width <- diff(breaks)
  p <- rep(breaks[-length(breaks)], each = points) + rep(width, each = points) * (rule$nodes + 1) / 2
  weight <- rep(width, each = points) * rule$weights / 2 / m     # on the copula scale
  at <- centre_position((p - 0.5) / m, m)
  x_log_x <- function(x) ifelse(x > 0, x * log(x), 0)
  margin <- function(mass) {
    f <- m * interpolate_linear(mass[at$lower], mass[at$upper], at$weight)
    sum(weight * x_log_x(f))
  }
  block <- max(1L, 2^18 %/% length(p))
  total <- 0
  for (start in seq(1L, length(p), by = block)) {
    rows <- start:min(start + block - 1L, length(p))
    across <- interpolate_linear(probability[at$lower[rows], , drop = FALSE],
                                 probability[at$upper[rows], , drop = FALSE], at$weight[rows])
    density <- m^2 * interpolate_linear(across[, at$lower, drop = FALSE], across[, at$upper, drop = FALSE],
                                        rep(at$weight, each = length(rows)))
    total <- total + sum(weight[rows] * x_log_x(density) * rep(weight, each = length(rows)))
  }
  total - margin(row_mass) - margin(col_mass)
}

# P(X_(a - 1) <= X_a), a = 1..m (the first NA), for draws X_a from the hat
# components m phi_a of the bilinear reading: exact by the 2-point
# Gauss-Legendre rule on each piece (the integrand is cubic). Two interior
# hats give 1 - 1/24, the chance that a sum of four uniforms stays below 3;
# the first and the last pair differ.
hat_order <- function(m) {
  lower <- rep(NA_real_, m)
  if (m < 2L) return(lower)
  rule <- gauss_legendre(2L)
  pair <- function(a) {
    pieces <- c(a - 1, a, if (a == m) m + 0.5 else a + 1)
    p <- c(pieces[1L] + (rule$nodes + 1) / 2 * (pieces[2L] - pieces[1L]),
           pieces[2L] + (rule$nodes + 1) / 2 * (pieces[3L] - pieces[2L]))
    weight <- c(rule$weights / 2 * (pieces[2L] - pieces[1L]), rule$weights / 2 * (pieces[3L] - pieces[2L]))
    sum(weight * hat_cdf(a - 1, p, m) * hat(a, p, m))
  }
  lower[2L] <- pair(2L)
  if (m >= 4L) lower[3:(m - 1L)] <- pair(3L)
  if (m >= 3L) lower[m] <- pair(m)
  lower
}

# The hat function of centre b and its integral from the left end, on the
# scale p = x m + 1/2 of the centres (b at p = b, the ends at 1/2 and
# m + 1/2).
hat <- function(b, p, m) {
  value <- pmax(0, 1 - abs(p - b))
  if (b == 1) value[p <= 1] <- 1
  if (b == m) value[p >= m] <- 1
  value
}
hat_cdf <- function(b, p, m) {
  value <- ifelse(p <= b - 1, 0, ifelse(p <= b, (p - b + 1)^2 / 2, ifelse(p <= b + 1, 1 - (b + 1 - p)^2 / 2, 1)))
  if (b == 1) value[p <= 1] <- p[p <= 1] - 0.5
  if (b == m) value[p >= m] <- 0.5 + p[p >= m] - m
  if (m == 1) value <- p - 0.5
  value
}

# K' x for the matrix K[a', a] = P(X_a' <= X_a) of one axis: 1 for a' <= a - 2,
# lower[a] for a' = a - 1, 1/2 for a' = a, 1 - lower[a + 1] for a' = a + 1,
# 0 beyond; applied to every column of x.
order_rows <- function(x, lower) {
  x <- as.matrix(x)
  m <- nrow(x)
  out <- rbind(0, 0, column_cumsums(x))[seq_len(m), , drop = FALSE] + 0.5 * x
  if (m > 1L) {
    out[-1L, ] <- out[-1L, ] + lower[-1L] * x[-m, , drop = FALSE]
    out[-m, ] <- out[-m, ] + (1 - lower[-1L]) * x[-1L, , drop = FALSE]
  }
  out
}

# Nodes and weights of the q-point Gauss-Legendre rule on [-1, 1] (Golub
# and Welsch).
gauss_legendre <- function(q) {
  if (q == 1L) return(list(nodes = 0, weights = 2))
  k <- seq_len(q - 1L)
  off <- k / sqrt(4 * k^2 - 1)
  jacobi <- matrix(0, q, q)
  jacobi[cbind(k, k + 1L)] <- off
  jacobi[cbind(k + 1L, k)] <- off
  e <- eigen(jacobi, symmetric = TRUE)
  o <- order(e$values)
  list(nodes = e$values[o], weights = 2 * e$vectors[1L, o]^2)
}

#' Dependence measures and likelihood of a copula density
#'
#' Spearman's rho, Kendall's tau, Blomqvist's beta, van der Waerden's
#' coefficient and the mutual information of the copula density of a
#' [rank_density()] fit, read as [predict.kelno_density()] reads it, each
#' computed from the grid (divided by its own mass), and the likelihood of
#' the fit. With \eqn{F_1, F_2}{F1, F2} the grid's own margins (uniform for
#' every family but `"rank"`):
#' - Spearman's \eqn{\rho = 12\,E[F_1(U) F_2(V)] - 3}{rho = 12 E[F1(U) F2(V)] - 3},
#'   which is \eqn{12 \int\int (C(u, v) - u v) \, du \, dv}{12 * integral of (C(u, v) - u v)}
#'   when the margins are uniform;
#' - Kendall's \eqn{\tau = 4 \int\int C \, dC - 1}{tau = 4 * integral of C dC - 1};
#' - Blomqvist's \eqn{\beta = 4 C(1/2, 1/2) - 1}{beta = 4 C(1/2, 1/2) - 1} of the
#'   copula, that is with \eqn{C} taken at the medians of the margins;
#' - van der Waerden's coefficient, the correlation of the normal scores
#'   \eqn{E[\Phi^{-1}(F_1(U)) \Phi^{-1}(F_2(V))]}{E[qnorm(F1(U)) qnorm(F2(V))]}
#'   (as `kdecopula::dep_measures()` defines `"vd_waerden"`: \eqn{\rho}{rho}
#'   for a Gaussian copula);
#' - the mutual information in nats, \eqn{\int\int c \log(c / (f_1 f_2))}{integral of c log(c / (f1 f2))}.
#'
#' On the cell reading all five are exact (the information is then the sum
#' over cells of \eqn{p_{ab} \log(p_{ab} / (p_{a\cdot} p_{\cdot b}))}{p_ab log(p_ab / (p_a. p_.b))}).
#' On the bilinear reading rho, tau and beta are exact, and the normal
#' scores and the information are integrated numerically (Gauss-Legendre
#' rules on the pieces between the cell centres, where the integrands are
#' smooth), to far below the estimate's own error. All are invariant to the
#' margins of the grid, so they agree with what [simulate.kelno_density()]
#' draws. They are the measures of the smoothed estimate, not of the sample:
#' a wide bandwidth draws them towards 0, and the mutual information of an
#' estimate from independent data is small but positive.
#'
#' The likelihood lines are those of [logLik.kelno_density()]: the
#' in-sample log-likelihood, the leave-one-out one, the effective number of
#' parameters (their difference), AIC, its small-sample form
#' \eqn{AIC + 2 df (df + 1) / (n - df - 1)}{AIC + 2 df (df + 1) / (n - df - 1)}
#' and BIC. Where the small-sample form is undefined (`df` at least
#' `n - 1`) it is `NA`, and where a log-likelihood is not finite (a density
#' of 0 at some observation, possible with `mix = 0`) so are `df` and the
#' criteria; a warning says why. The summary of a grid of side `m` takes
#' about \eqn{80 m^2}{80 m^2} bytes, refused past the option
#' `kelno.max_memory` (see [rank_density()]).
#'
#' @param object An object of class `kelno_density`.
#' @param x An object of class `summary.kelno_density`.
#' @param digits Significant digits of the printed measures.
#' @param ... Unused.
#' @return `summary()` gives an object of class `summary.kelno_density`, a
#'   list with `spearman`, `kendall`, `blomqvist`, `van_der_waerden`,
#'   `mutual_information`, `mass` (the mean of the grid, 1 when no mass is
#'   lost at the edges), `m` (the side of the grid), `reading`, `method`,
#'   `n`, `names`, and `loglik`, `loo`, `df`, `aic`, `caic` and `bic` (`NULL`
#'   for an object that does not hold its sample). `print()`
#'   returns its argument invisibly.
#' @examples
#' dens <- rank_density(faithful)
#' summary(dens)
#' cor(faithful, method = "spearman")[1, 2]
#' @export
summary.kelno_density <- function(object, ...) {
  g <- check_density(object)
  check_memory(bytes_per_summary_cell * as.double(nrow(g))^2, "object",
               sprintf("asks for the summary of a %d x %d grid", nrow(g), nrow(g)),
               "A fit on a smaller 'grid' needs less")
  reading <- object$reading
  measures <- dependence_measures(g, reading)
  # the likelihood of a fit that holds its sample (every fit of rank_density())
  likelihood <- if (!is.null(object$ranks)) {
    ll <- density_likelihood(object)$loglik
    df <- attr(ll, "df")
    n <- object$n
    aic <- -2 * as.numeric(ll) + 2 * df
    list(loglik = as.numeric(ll), loo = attr(ll, "loo"), df = df, aic = aic, caic = corrected_aic(aic, df, n),
         bic = -2 * as.numeric(ll) + log(n) * df)
  }
  structure(c(measures, list(mass = mean(g), m = nrow(g), reading = reading, method = object$method,
                             n = object$n, names = object$names), likelihood),
            class = "summary.kelno_density")
}

# AIC with its small-sample correction 2 df (df + 1) / (n - df - 1), which
# is defined only while df < n - 1: NA beyond, with a warning.
corrected_aic <- function(aic, df, n) {
  if (is.na(df)) return(NA_real_)
  if (df >= n - 1) {
    warning(sprintf(paste("cAIC is NA: the effective number of parameters, %s, is at least n - 1 = %d, where the",
                          "correction 2 df (df + 1) / (n - df - 1) is undefined (the fit has about as many",
                          "parameters as observations)"), format(df, digits = 4), n - 1L), call. = FALSE)
    return(NA_real_)
  }
  aic + 2 * df * (df + 1) / (n - df - 1)
}

#' @rdname summary.kelno_density
#' @export
print.summary.kelno_density <- function(x, digits = 4, ...) {
  cat(sprintf("Copula density of %s and %s (kelno, method \"%s\"): %d x %d grid from %d observations\n",
              x$names[1L], x$names[2L], x$method, x$m, x$m, x$n))
  show <- function(label, value) cat(sprintf("  %-22s%s\n", label, format(value, digits = digits)))
  show("Spearman's rho:", x$spearman)
  show("Kendall's tau:", x$kendall)
  show("Blomqvist's beta:", x$blomqvist)
  show("van der Waerden:", x$van_der_waerden)
  cat(sprintf("  %-22s%s nats\n", "mutual information:", format(x$mutual_information, digits = digits)))
  show("mean of the grid:", x$mass)
  if (!is.null(x$loglik)) {
    wide <- function(value) format(value, digits = max(digits, 6L))
    cat(sprintf("  logLik %s (leave-one-out %s), effective parameters %s\n", wide(x$loglik), wide(x$loo),
                format(x$df, digits = digits)))
    cat(sprintf("  AIC %s, cAIC %s, BIC %s\n", wide(x$aic), wide(x$caic), wide(x$bic)))
  }
  invisible(x)
}
