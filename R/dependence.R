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
# - the mutual information E[log(c / (f1 f2))], and Linfoot's informational
#   coefficient of correlation sqrt(1 - exp(-2 I)) from it;
# - Gini's gamma 4 [int C(t, 1 - t) dt - int (t - C(t, t)) dt] of the
#   copula, C taken at the quantiles of the margins, by a Gauss-Legendre
#   rule on the pieces between the knots of either reading (exact on uniform
#   margins, where C is a polynomial of degree 4 at most on each piece).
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
  lower <- if (reading != "cell") hat_order(nrow(g))
  spearman <- 12 * sum(probability * outer(margin_mean_cdf(row_mass, reading, lower),
                                           margin_mean_cdf(col_mass, reading, lower))) - 3
  if (reading == "cell") {
    held <- probability > 0
    information <- sum(probability[held] * log(probability[held] / outer(row_mass, col_mass)[held]))
    scores <- list(cell_normal_scores(row_mass), cell_normal_scores(col_mass))
  } else {
    information <- bilinear_information(probability, row_mass, col_mass)
    scores <- list(bilinear_normal_scores(row_mass), bilinear_normal_scores(col_mass))
  }
  list(spearman = spearman, kendall = grid_kendall(g, reading), blomqvist = blomqvist,
       van_der_waerden = sum(probability * outer(scores[[1L]], scores[[2L]])),
       mutual_information = information, gini = gini_gamma(g, row_mass, col_mass, reading),
       linfoot = sqrt(1 - exp(-2 * max(information, 0))))
}

# The measures of a stack with parametric components (`mixture`, see
# mixture_prediction()): the kernel grid's own (exact, above) and each
# component's, weighted, for the measures linear in the copula (rho, beta,
# gamma, van der Waerden's); Kendall's tau, quadratic in it, as
# sum_jk w_j w_k tau_jk with tau_jj each part's own (a component's in
# closed form) and, for two parts, tau_jk = 1 - 4 int int h1_k h2_j (by
# parts from 4 int int C_j dC_k - 1); the information of the mixture's
# density. A component's integrals are by composite Gauss-Legendre rules:
# rho = 12 int int C - 3 and the cross terms on 64 x 64 pieces of 4 x 4
# points, gamma on 256 pieces of 4 points, van der Waerden's
# int int (C(Phi(x), Phi(y)) - Phi(x) Phi(y)) dx dy (Hoeffding) on
# [-8.5, 8.5]^2, and the information on the tanh-sinh rule's nodes in
# both coordinates, which the singular corners of the densities do not
# spoil.
mixture_measures <- function(mixture, reading) {
  components <- mixture$components
  threads <- kelno_threads()
  grid_part <- mixture$kernel_weight > 0
  weights <- c(if (grid_part) mixture$kernel_weight, vapply(components, `[[`, double(1), "weight"))
  # one part's value of a type at points: the kernel grid first, then the components
  part_value <- function(k, points, type) {
    if (grid_part && k == 1L) return(grid_prediction(mixture$kernel_density, reading, type, points, threads))
    component <- components[[k - grid_part]]
    component_values(list(c(component[names(component) != "weight"], list(weight = 1))), points, type)
  }
  parts <- seq_along(weights)
  formula_parts <- parts[!(grid_part & parts == 1L)]
  own <- if (grid_part) dependence_measures(mixture$kernel_density, reading)
  rule <- composite_rule(64L, 4L)
  square <- cbind(rep(rule$x, times = length(rule$x)), rep(rule$x, each = length(rule$x)))
  area <- rep(rule$w, times = length(rule$x)) * rep(rule$w, each = length(rule$x))
  line <- composite_rule(256L, 4L)
  scores <- composite_rule(128L, 4L)
  scores$x <- -8.5 + 17 * scores$x
  scores$w <- 17 * scores$w
  score_points <- stats::pnorm(cbind(rep(scores$x, times = length(scores$x)), rep(scores$x, each = length(scores$x))))
  score_area <- rep(scores$w, times = length(scores$x)) * rep(scores$w, each = length(scores$x))
  linear <- vapply(parts, function(k) {
    if (grid_part && k == 1L) return(unlist(own[c("spearman", "blomqvist", "gini", "van_der_waerden")]))
    cdf <- function(points) part_value(k, points, "cdf")
    diagonal <- cdf(cbind(line$x, line$x))
    anti <- cdf(cbind(line$x, 1 - line$x))
    c(spearman = 12 * sum(area * cdf(square)) - 3, blomqvist = 4 * cdf(cbind(0.5, 0.5)) - 1,
      gini = 4 * (sum(line$w * anti) - sum(line$w * (line$x - diagonal))),
      van_der_waerden = sum(score_area * (cdf(score_points) - score_points[, 1L] * score_points[, 2L])))
  }, double(4))
  measures <- as.list(as.vector(linear %*% weights))
  names(measures) <- rownames(linear)
  # Kendall's tau
  own_tau <- vapply(parts, function(k) {
    if (grid_part && k == 1L) own$kendall else components[[k - grid_part]]$tau
  }, double(1))
  kendall <- sum(weights^2 * own_tau)
  if (length(parts) > 1L) {
    h1 <- lapply(parts, function(k) part_value(k, square, "h1"))
    h2 <- lapply(parts, function(k) part_value(k, square, "h2"))
    for (j in parts) for (k in parts) {
      if (j != k) kendall <- kendall + weights[j] * weights[k] * (1 - 4 * sum(area * h1[[k]] * h2[[j]]))
    }
  }
  # the mutual information of the mixture's density
  ts <- tanh_sinh_rule(step = 1 / 16)
  nodes <- cbind(rep(ts$x, times = length(ts$x)), rep(ts$x, each = length(ts$x)))
  node_weight <- rep(ts$weight, times = length(ts$x)) * rep(ts$weight, each = length(ts$x))
  density <- mixture_prediction(mixture, reading, "density", nodes, threads)
  information <- sum(node_weight[density > 0] * density[density > 0] * log(density[density > 0]))
  list(spearman = measures$spearman, kendall = kendall, blomqvist = measures$blomqvist,
       van_der_waerden = measures$van_der_waerden, mutual_information = information, gini = measures$gini,
       linfoot = sqrt(1 - exp(-2 * max(information, 0))))
}

# Nodes x and weights w of the composite Gauss-Legendre rule of `pieces`
# equal pieces of `points` points each on [0, 1].
composite_rule <- function(pieces, points) {
  rule <- gauss_legendre(points)
  left <- (seq_len(pieces) - 1) / pieces
  list(x = as.vector(outer((rule$nodes + 1) / (2 * pieces), left, `+`)),
       w = rep(rule$weights / (2 * pieces), times = pieces))
}

# Gini's gamma of the copula of the grid, on the diagonal and the
# antidiagonal: 3 Gauss-Legendre points on each of the 2m pieces between
# the multiples of 1 / (2m), which hold the knots of both readings; margins
# that are not uniform move the knots, and get 8m pieces.
gini_gamma <- function(g, row_mass, col_mass, reading, points = 3L) {
  m <- nrow(g)
  rule <- gauss_legendre(points)
  uniform <- max(abs(row_mass * m - 1), abs(col_mass * m - 1)) < 1e-9
  pieces <- if (uniform) 2L * m else 8L * m
  t <- rep(seq_len(pieces) - 1, each = points) / pieces + rep((rule$nodes + 1) / 2, pieces) / pieces
  weight <- rep(rule$weights / 2, pieces) / pieces
  first <- margin_quantile(row_mass, t, reading)
  corners <- corner_cdf(g)
  diagonal <- reading_cdf(g, first, margin_quantile(col_mass, t, reading), reading, corners)
  antidiagonal <- reading_cdf(g, first, margin_quantile(col_mass, 1 - t, reading), reading, corners)
  4 * (sum(weight * antidiagonal) - sum(weight * (t - diagonal)))
}

# Kendall's tau = 4 E[C(U, V)] - 1 of the density of a grid under its
# reading: on the cell reading C is bilinear in each cell; on the bilinear
# one through the probabilities of two draws from the hat components.
grid_kendall <- function(g, reading) {
  probability <- g / sum(g)
  if (reading == "cell") return(4 * sum(probability * cell_mean_cdf(corner_cdf(g))) - 1)
  lower <- hat_order(nrow(g))
  4 * sum(probability * t(order_rows(t(order_rows(probability, lower)), lower))) - 1
}

# The mean of C over each cell: C is bilinear inside a cell, so the mean is
# that of its four corners.
cell_mean_cdf <- function(corners) {
  k <- nrow(corners)
  (corners[-k, -k] + corners[-1L, -k] + corners[-k, -1L] + corners[-1L, -1L]) / 4
}

# The quantiles at probabilities p of a margin with probabilities `mass`
# under a reading, and its median.
margin_quantile <- function(mass, p, reading) {
  profile <- conditional_profile(matrix(mass, ncol = 1L), 0.5, reading)
  profile_quantile(profile, p * profile_total(profile))
}
margin_median <- function(mass, reading) margin_quantile(mass, 0.5, reading)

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

# The dependence measures of the sample itself, from its ranks (an n x 2
# matrix, mid-ranks for ties), summed in lexicographic order of the ranks
# so that they do not depend on the order of the rows; with u = r / (n + 1):
# - Kendall's tau-b, (n_c - n_d) / sqrt((n_0 - n_1)(n_0 - n_2)) over the
#   pairs, counted in O(n log n) (Knight 1966), as cor(method = "kendall");
# - Spearman's rho, the correlation of the ranks (cor(method = "spearman"));
# - Blomqvist's beta, 4 C_n(1/2, 1/2) - 1 with the empirical copula C_n of
#   the pseudo-observations;
# - Gini's gamma, sum |r + s - n - 1| - |r - s| over floor(n^2 / 2);
# - van der Waerden's coefficient, the sum of the products of the normal
#   scores qnorm(u) qnorm(v) over the sum of the squared scores of 1..n.
sample_measures <- function(ranks) {
  n <- nrow(ranks)
  ranks <- ranks[value_order(ranks), , drop = FALSE]
  r <- ranks[, 1L]
  s <- ranks[, 2L]
  u <- pseudo_observations(ranks)
  list(kendall = kendall_tau(r, s), spearman = sample_spearman(ranks),
       blomqvist = 4 * sum(u[, 1L] <= 0.5 & u[, 2L] <= 0.5) / n - 1,
       gini = sum(abs(r + s - n - 1) - abs(r - s)) / floor(n^2 / 2),
       van_der_waerden = sum(stats::qnorm(u[, 1L]) * stats::qnorm(u[, 2L])) /
         sum(stats::qnorm(seq_len(n) / (n + 1))^2))
}

# The tail-dependence coefficients of the sample by the nonparametric
# estimator of Schmidt and Stadtmueller (2006): the empirical tail copula
# Lambda(x, y), the count of ranks r at most k x with s at most k y, over k
# (above n - k x and n - k y for the upper tail), at (1, 1), with k the
# floor of sqrt(n) ranks by default. Its standard error is that of the
# Gaussian limit of
# sqrt(k) (Lambda - lambda), variance
# lambda + d1^2 + d2^2 - 2 lambda (d1 + d2) + 2 d1 d2 lambda, with the
# partial derivatives d1, d2 of Lambda at (1, 1) estimated by differences
# of step k^(-1/4), held to [0, 1].
sample_tail <- function(ranks, k = NULL) {
  n <- nrow(ranks)
  if (is.null(k)) k <- floor(sqrt(n))
  step <- k^(-1 / 4)
  one_tail <- function(r, s) {
    at <- function(x, y) sum(r <= k * x & s <= k * y) / k
    lambda <- at(1, 1)
    d1 <- min(max((at(1 + step, 1) - at(1 - step, 1)) / (2 * step), 0), 1)
    d2 <- min(max((at(1, 1 + step) - at(1, 1 - step)) / (2 * step), 0), 1)
    variance <- lambda + d1^2 + d2^2 - 2 * lambda * (d1 + d2) + 2 * d1 * d2 * lambda
    c(estimate = lambda, se = sqrt(max(variance, 0) / k))
  }
  lower <- one_tail(ranks[, 1L], ranks[, 2L])
  upper <- one_tail(n + 1 - ranks[, 1L], n + 1 - ranks[, 2L])
  data.frame(sample = c(lower[["estimate"]], upper[["estimate"]]), se = c(lower[["se"]], upper[["se"]]),
             k = k, row.names = c("lower", "upper"))
}

# The measures of a fit beside those of its sample, and the tail
# coefficients: the fit's (its families', weighted, R/families.R) and the
# sample's. `k` NULL for the default of sample_tail().
fit_dependence <- function(object, k = NULL) {
  g <- check_density(object)
  fit <- if (is.null(object$mixture)) dependence_measures(g, object$reading)
         else mixture_measures(object$mixture, object$reading)
  held <- !is.null(object$ranks)
  sample <- if (held) sample_measures(sample_ranks(object))
  tail <- if (held) sample_tail(sample_ranks(object), k)
  implied <- implied_tail_dependence(object)
  measures <- c("kendall", "spearman", "blomqvist", "gini", "van_der_waerden", "mutual_information", "linfoot")
  table <- data.frame(fit = c(unlist(fit[measures]), implied),
                      sample = c(if (held) unlist(sample[measures[1:5]]) else rep(NA_real_, 5L), NA, NA,
                                 if (held) tail$sample else c(NA, NA)),
                      se = c(rep(NA_real_, 7L), if (held) tail$se else c(NA, NA)),
                      row.names = c(measures, "lower_tail", "upper_tail"))
  list(fit = fit, table = table, tail_k = if (held) tail$k[1L])
}

#' Dependence measures of a copula density and of its sample
#'
#' `dependence()` gives every dependence measure of a [rank_density()] fit
#' beside the same measure of the sample it was fitted to, as
#' `kdecopula::dep_measures()` gives them for its estimates, with the
#' lower and upper tail-dependence coefficients; on data (two columns, or
#' `x` and `y`) the sample's measures alone.
#'
#' The fit's measures are those of [summary.kelno_density()] (computed from
#' the grid under its reading), with Gini's gamma
#' \eqn{\gamma = 4 [\int_0^1 C(t, 1 - t) dt - \int_0^1 (t - C(t, t)) dt]}{
#' gamma = 4 [int C(t, 1 - t) dt - int (t - C(t, t)) dt]}
#' and Linfoot's informational coefficient of correlation
#' \eqn{\sqrt{1 - \exp(-2 I)}}{sqrt(1 - exp(-2 I))} from the mutual information
#' `I` (kdecopula's `"gini"` and `"linfoot"`). The sample's are the rank
#' statistics: Kendall's tau-b, Spearman's rho (the correlation of the
#' ranks), Blomqvist's beta \eqn{4 C_n(1/2, 1/2) - 1}{4 Cn(1/2, 1/2) - 1}
#' of the empirical copula, Gini's gamma
#' \eqn{\sum_i (|r_i + s_i - n - 1| - |r_i - s_i|) / \lfloor n^2 / 2 \rfloor}{
#' sum_i (|r_i + s_i - n - 1| - |r_i - s_i|) / floor(n^2 / 2)}
#' and van der Waerden's normal-scores coefficient; the mutual information
#' and Linfoot's coefficient have no sample value here. A kernel estimate
#' smooths: its measures lie nearer independence than the sample's (by
#' about 0.01 to 0.04 in Spearman's rho at n = 500 on the bench of
#' bench/README.md, less as n grows), which is the estimate's bias, not
#' dependence the sample lacks.
#'
#' @section Tail dependence:
#' \eqn{\lambda_L = \lim_{t \to 0} C(t, t) / t}{lambda_L = lim C(t, t) / t} and
#' \eqn{\lambda_U = \lim_{t \to 1} (1 - 2t + C(t, t)) / (1 - t)}{lambda_U = lim (1 - 2t + C(t, t)) / (1 - t)}.
#' A kernel estimate has a bounded density, so its coefficients are 0 (at
#' `t = 0.001` a fit of a Clayton sample with \eqn{\lambda_L = 0.71}{lambda_L = 0.71}
#' gives about 0.2): the fit's column gives what its families imply, their
#' coefficients weighted by their weights in the stack: 0 for the kernel
#' families, a parametric component's from its parameters. The sample's column is the nonparametric
#' estimator of Schmidt and Stadtmüller (2006), the empirical tail copula at
#' `(1, 1)`:
#' \deqn{\hat\lambda_L = \frac{1}{k} \#\{i : r_i \le k, s_i \le k\}, \quad
#' \hat\lambda_U = \frac{1}{k} \#\{i : r_i > n - k, s_i > n - k\},}{
#' lambda_L = #{i: r_i <= k, s_i <= k} / k, lambda_U = #{i: r_i > n - k, s_i > n - k} / k,}
#' with `k` the number of ranks in the tail (by default
#' \eqn{\lfloor \sqrt n \rfloor}{floor(sqrt(n))}), and `se` its standard error
#' from the asymptotic normality of \eqn{\sqrt k (\hat\lambda - \lambda)}{sqrt(k) (lambda_hat - lambda)}
#' (Schmidt and Stadtmüller 2006, Theorem 6):
#' \eqn{\sigma^2 = \lambda + d_1^2 + d_2^2 - 2 \lambda (d_1 + d_2) + 2 \lambda d_1 d_2}{
#' sigma^2 = lambda + d1^2 + d2^2 - 2 lambda (d1 + d2) + 2 lambda d1 d2},
#' with \eqn{d_1, d_2}{d1, d2} the partial derivatives of the tail copula at
#' `(1, 1)`, estimated by differences of step \eqn{k^{-1/4}}{k^(-1/4)}.
#' `k` trades bias (too large) against variance (too small); an interval
#' `sample +- 1.96 se` covers the coefficient of the copula only as far as
#' the tail has reached its limit at `k / n`.
#'
#' @param x A [rank_density()] fit, or data: a numeric vector (with `y`) or
#'   a matrix or data frame of two numeric columns.
#' @param y `NULL`, or with a vector `x` the second variable.
#' @param k The number of ranks in each tail for the tail coefficients:
#'   `NULL` for \eqn{\lfloor \sqrt n \rfloor}{floor(sqrt(n))}, or a whole
#'   number from 1 to `n`.
#' @param ties For data, how [rank()] breaks ties (as in [rank_density()]).
#' @param ... Nothing: an argument that is not one of these is refused,
#'   naming it (kdecopula's `measures` and `n_qmc` among them: every
#'   measure is given, and the fit's are integrals of the estimate).
#' @return A data frame with a row for each measure (`kendall`, `spearman`,
#'   `blomqvist`, `gini`, `van_der_waerden`, `mutual_information`,
#'   `linfoot`, `lower_tail`, `upper_tail`) and the columns `fit` (for a
#'   fit), `sample` and `se` (the standard error of the sample's tail
#'   coefficients; `NA` elsewhere), with attribute `k`.
#' @references
#' Schmidt, R. and Stadtmüller, U. (2006). Non-parametric estimation of tail
#' dependence. *Scandinavian Journal of Statistics* 33(2), 307--335.
#'
#' Knight, W. R. (1966). A computer method for calculating Kendall's tau
#' with ungrouped data. *Journal of the American Statistical Association*
#' 61(314), 436--439.
#'
#' Nelsen, R. B. (2006). *An Introduction to Copulas*, 2nd ed. Springer
#' (Gini's gamma, section 5.1.4).
#' @seealso [summary.kelno_density()], which prints the same.
#' @examples
#' dens <- rank_density(faithful)
#' dependence(dens)
#' dependence(faithful)
#' @export
dependence <- function(x, ...) UseMethod("dependence")

#' @rdname dependence
#' @export
dependence.kelno_density <- function(x, k = NULL, ...) {
  check_dots("dependence() of a kelno_density", ...)
  check_density(x, arg = "x")
  if (!is.null(k)) k <- check_tail_size(k, x$n)
  found <- fit_dependence(x, k)
  structure(found$table, k = found$tail_k)
}

#' @rdname dependence
#' @export
dependence.default <- function(x, y = NULL, k = NULL, ties = "average", ...) {
  check_dots("dependence()", ...)
  pair <- check_data(x, "x")
  if (!is.null(y)) {
    y <- check_data(y, "y")
    if (nrow(y) != nrow(pair)) stop_arg("y", "must have the length of 'x' (", nrow(pair), "), not ", nrow(y))
    pair <- cbind(pair, y)
  }
  if (ncol(pair) != 2L)
    stop_arg(if (is.null(y)) "x" else "y", "must give two variables, not ", ncol(pair))
  ties <- check_choice(ties, rank_ties, "ties")
  arranged <- arrange_sample(pair, ties)
  check_ties(arranged, if (is.null(y)) column_labels("x", pair) else c("'x'", "'y'"))
  n <- nrow(pair)
  if (!is.null(k)) k <- check_tail_size(k, n)
  ranks <- arranged$ranks
  measures <- sample_measures(ranks)
  tail <- sample_tail(ranks, k)
  table <- data.frame(sample = c(unlist(measures[c("kendall", "spearman", "blomqvist", "gini", "van_der_waerden")]),
                                 NA, NA, tail$sample),
                      se = c(rep(NA_real_, 7L), tail$se),
                      row.names = c("kendall", "spearman", "blomqvist", "gini", "van_der_waerden",
                                    "mutual_information", "linfoot", "lower_tail", "upper_tail"))
  structure(table, k = tail$k[1L])
}

# The number of ranks in a tail: a whole number from 1 to n.
check_tail_size <- function(k, n) {
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 1 || k > n || k != round(k))
    stop_arg("k", "must be a whole number of ranks from 1 to n = ", n, ", not ", describe_value(k))
  as.double(k)
}

#' Dependence measures and likelihood of a copula density
#'
#' Spearman's rho, Kendall's tau, Blomqvist's beta, Gini's gamma, van der
#' Waerden's coefficient, the mutual information and Linfoot's coefficient
#' of the copula density of a [rank_density()] fit, read as
#' [predict.kelno_density()] reads it, each computed from the grid (divided
#' by its own mass), beside the same rank statistics of the sample it was
#' fitted to (see [dependence()]); the tail-dependence coefficients of the
#' sample and what the fit implies; and the likelihood of the fit. With
#' \eqn{F_1, F_2}{F1, F2} the grid's own margins (uniform unless `"rank"`
#' was fitted with `margins = "kernel"`):
#' - Spearman's \eqn{\rho = 12\,E[F_1(U) F_2(V)] - 3}{rho = 12 E[F1(U) F2(V)] - 3},
#'   which is \eqn{12 \int\int (C(u, v) - u v) \, du \, dv}{12 * integral of (C(u, v) - u v)}
#'   when the margins are uniform;
#' - Kendall's \eqn{\tau = 4 \int\int C \, dC - 1}{tau = 4 * integral of C dC - 1};
#' - Blomqvist's \eqn{\beta = 4 C(1/2, 1/2) - 1}{beta = 4 C(1/2, 1/2) - 1} of the
#'   copula, that is with \eqn{C} taken at the medians of the margins;
#' - Gini's \eqn{\gamma = 4 [\int_0^1 C(t, 1 - t) dt - \int_0^1 (t - C(t, t)) dt]}{
#'   gamma = 4 [int C(t, 1 - t) dt - int (t - C(t, t)) dt]}
#'   of the copula;
#' - van der Waerden's coefficient, the correlation of the normal scores
#'   \eqn{E[\Phi^{-1}(F_1(U)) \Phi^{-1}(F_2(V))]}{E[qnorm(F1(U)) qnorm(F2(V))]}
#'   (as `kdecopula::dep_measures()` defines `"vd_waerden"`: \eqn{\rho}{rho}
#'   for a Gaussian copula);
#' - the mutual information in nats, \eqn{\int\int c \log(c / (f_1 f_2))}{integral of c log(c / (f1 f2))},
#'   and Linfoot's \eqn{\sqrt{1 - \exp(-2 I)}}{sqrt(1 - exp(-2 I))} of it.
#'
#' On the cell reading all are exact (the information is then the sum
#' over cells of \eqn{p_{ab} \log(p_{ab} / (p_{a\cdot} p_{\cdot b}))}{p_ab log(p_ab / (p_a. p_.b))}).
#' On the bilinear reading rho, tau and beta are exact, and the normal
#' scores and the information are integrated numerically (Gauss-Legendre
#' rules on the pieces between the cell centres, where the integrands are
#' smooth), to far below the estimate's own error; gamma is exact on
#' uniform margins, where C is a polynomial on each piece of its rule. All
#' are invariant to the margins of the grid, so they agree with what
#' [simulate.kelno_density()] draws. They are the measures of the smoothed
#' estimate, drawn towards independence by its bandwidth, which is why the
#' sample's own stand beside them: a difference between the two is the
#' smoothing's bias, not dependence the sample lacks. The mutual information
#' of an estimate from independent data is small but positive.
#'
#' The tail lines give the sample's coefficients (Schmidt and Stadtmüller's
#' estimator with its standard error; see [dependence()]) beside the fit's:
#' a kernel estimate has none, and a stack has its parametric components'
#' weighted by their weights.
#'
#' A stack with parametric components (`mixture` in the fit, see
#' [rank_density()]) gives the mixture's measures: those linear in the
#' copula (rho, beta, gamma, van der Waerden's) as the weighted sum of the
#' kernel grid's (exact, as above) and each component's; Kendall's tau as
#' \eqn{\sum_{jk} w_j w_k \tau_{jk}}{sum_jk w_j w_k tau_jk}, with each
#' part's own tau (a component's in closed form) and the cross terms
#' \eqn{1 - 4 \int\int h_1^{(k)} h_2^{(j)}}{1 - 4 int int h1_k h2_j}; the
#' information of the mixture's density. The components' integrals are by
#' Gauss-Legendre rules (64 x 64 pieces of 4 x 4 points on the unit
#' square, the normal scores' on \eqn{[-8.5, 8.5]^2}{[-8.5, 8.5]^2}) and the
#' information by the tanh-sinh rule in both coordinates: to about
#' \eqn{10^{-6}}{1e-6} for rho and \eqn{10^{-4}}{1e-4} for the information
#' of a Gaussian component (the tests).
#'
#' A component's parameters, with their standard errors, its tau and
#' tail coefficients are printed under `parametric components`
#' (`components` in the summary).
#' The likelihood lines are those of [logLik.kelno_density()]: the
#' in-sample log-likelihood, the leave-one-out one, the effective number of
#' parameters `edf` (the trace of the estimator's influence at the
#' observations) and the optimism (in-sample less leave-one-out), AIC, its
#' small-sample form
#' \eqn{AIC + 2 edf (edf + 1) / (n - edf - 1)}{AIC + 2 edf (edf + 1) / (n - edf - 1)}
#' and BIC, all with `edf`. Where the small-sample form is undefined
#' (`edf` at least `n - 1`) it is `NA`, and where a log-likelihood is not
#' finite (a density of 0 at some observation, possible with `mix = 0`) so
#' are it and the criteria from it; a warning says why. The summary of a
#' grid of side `m` takes about \eqn{80 m^2}{80 m^2} bytes, refused past the
#' option `kelno.max_memory` (see [kelno]).
#'
#' @param object An object of class `kelno_density`.
#' @param x An object of class `summary.kelno_density`.
#' @param digits Significant digits of the printed measures.
#' @param ... Nothing: an argument is refused, naming it.
#' @return `summary()` gives an object of class `summary.kelno_density`, a
#'   list with `spearman`, `kendall`, `blomqvist`, `gini`,
#'   `van_der_waerden`, `mutual_information`, `linfoot` (the fit's),
#'   `sample` (a list of the sample's `kendall`, `spearman`, `blomqvist`,
#'   `gini` and `van_der_waerden`), `tail` (a data frame of the lower and
#'   upper tail coefficients: `fit`, `sample`, `se`, `k`), `mass` (the mean
#'   of the grid, 1 when no mass is lost at the edges), `m` (the side of
#'   the grid), `reading`, `method`, `n`, `names`, and `loglik`, `loo`,
#'   `edf`, `optimism`, `aic`, `caic` and `bic` (`sample`, `tail` and the
#'   likelihood `NULL` for an object that does not hold its sample).
#'   `print()` returns its argument invisibly.
#' @references
#' Schmidt, R. and Stadtmüller, U. (2006). Non-parametric estimation of tail
#' dependence. *Scandinavian Journal of Statistics* 33(2), 307--335.
#' @examples
#' dens <- rank_density(faithful)
#' summary(dens)
#' @export
summary.kelno_density <- function(object, ...) {
  check_dots("summary() of a kelno_density", ...)
  check_density(object)
  check_memory(bytes_per_summary_cell * as.double(nrow(object$density))^2, "object",
               sprintf("asks for the summary of a %d x %d grid", nrow(object$density), nrow(object$density)),
               "A fit on a smaller 'grid' needs less")
  found <- fit_dependence(object)
  g <- object$density
  reading <- object$reading
  # the sample and the likelihood of a fit that holds its sample (every fit of rank_density())
  held <- !is.null(object$ranks)
  table <- found$table
  sample <- if (held) as.list(stats::setNames(table$sample[1:5], rownames(table)[1:5]))
  tail <- if (held) data.frame(fit = table$fit[8:9], sample = table$sample[8:9], se = table$se[8:9],
                               k = found$tail_k, row.names = c("lower", "upper"))
  likelihood <- if (held) {
    figures <- density_likelihood(object)
    ll <- figures$loglik
    edf <- figures$edf
    n <- object$n
    aic <- -2 * as.numeric(ll) + 2 * edf
    list(loglik = as.numeric(ll), loo = figures$loo, edf = edf, optimism = attr(ll, "optimism"), aic = aic,
         caic = corrected_aic(aic, edf, n), bic = -2 * as.numeric(ll) + log(n) * edf)
  }
  structure(c(found$fit, list(sample = sample, tail = tail, mass = mean(g), m = nrow(g), reading = reading,
                              method = object$method, n = object$n, names = object$names),
                if (!is.null(object$mixture)) list(components = component_summary(object)), likelihood),
            class = "summary.kelno_density")
}

# AIC with its small-sample correction 2 edf (edf + 1) / (n - edf - 1),
# which is defined only while edf < n - 1: NA beyond, with a warning.
corrected_aic <- function(aic, edf, n) {
  if (is.na(edf)) return(NA_real_)
  if (edf >= n - 1) {
    warning(sprintf(paste("cAIC is NA: the effective number of parameters, %s, is at least n - 1 = %d, where the",
                          "correction 2 edf (edf + 1) / (n - edf - 1) is undefined (the fit has about as many",
                          "parameters as observations, or more)"), format(edf, digits = 4), n - 1L), call. = FALSE)
    return(NA_real_)
  }
  aic + 2 * edf * (edf + 1) / (n - edf - 1)
}

#' @rdname summary.kelno_density
#' @export
print.summary.kelno_density <- function(x, digits = 4, ...) {
  check_dots("print() of a summary.kelno_density", ...)
  cat(sprintf("Copula density of %s and %s (kelno, method \"%s\"): %d x %d grid from %d observations\n",
              x$names[1L], x$names[2L], x$method, x$m, x$m, x$n))
  number <- function(value) if (is.null(value) || is.na(value)) "" else format(value, digits = digits)
  held <- !is.null(x$sample)
  if (held) cat(sprintf("  %-22s%-10s%s\n", "", "fit", "sample"))
  show <- function(label, field, unit = "") {
    value <- paste0(number(x[[field]]), unit)
    if (held && !is.null(x$sample[[field]])) {
      cat(sprintf("  %-22s%-10s%s\n", label, value, number(x$sample[[field]])))
    } else {
      cat(sprintf("  %-22s%s\n", label, value))
    }
  }
  show("Kendall's tau:", "kendall")
  show("Spearman's rho:", "spearman")
  show("Blomqvist's beta:", "blomqvist")
  show("Gini's gamma:", "gini")
  show("van der Waerden:", "van_der_waerden")
  show("mutual information:", "mutual_information", " nats")
  show("Linfoot:", "linfoot")
  if (!is.null(x$tail)) {
    tail <- x$tail
    for (side in c("lower", "upper"))
      cat(sprintf("  %-22s%-10s%s (s.e. %s)\n", sprintf("%s tail:", side), number(tail[side, "fit"]),
                  number(tail[side, "sample"]), number(tail[side, "se"])))
    cat(sprintf("  (tail dependence; the sample's by Schmidt and Stadtmueller's estimator, k = %d ranks a tail)\n",
                as.integer(tail$k[1L])))
  }
  if (!is.null(x$components)) {
    cat("  parametric components (weight; parameters, standard errors from the observed information):\n")
    for (k in seq_len(nrow(x$components)))
      cat(sprintf("    %s %s: %s; tau %s, tails %s, %s\n", x$components$label[k],
                  format(round(x$components$weight[k], 3L), nsmall = 3L), x$components$parameters[k],
                  number(x$components$tau[k]), number(x$components$lower_tail[k]),
                  number(x$components$upper_tail[k])))
  }
  show("mean of the grid:", "mass")
  if (!is.null(x$loglik)) {
    wide <- function(value) format(value, digits = max(digits, 6L))
    cat(sprintf("  logLik %s (leave-one-out %s), effective parameters %s (edf; optimism %s)\n", wide(x$loglik),
                wide(x$loo), format(x$edf, digits = digits), format(x$optimism, digits = digits)))
    cat(sprintf("  AIC %s, cAIC %s, BIC %s\n", wide(x$aic), wide(x$caic), wide(x$bic)))
  }
  invisible(x)
}
