# The parametric pair copulas (R/parametric.R and R/family-<name>.R):
# every type against the derivatives of the copula and against closed
# forms, rotations as reflections, tau and the tail coefficients, the fit,
# its leave-one-out values against refits, edges of the parameter space,
# and rvinecopulib where it is installed.

parametric_row <- function(name, rotation = 0) get(paste0(name, "_family"), asNamespace("kelno"))(rotation)
parametric_spec <- function(name) get(paste0(name, "_spec"), asNamespace("kelno"))

# Parameters of each family: the middle, and the edges (tau near 0 and
# near the largest the box allows, t with nu from 2 to 50).
parametric_cases <- function() {
  list(
    list("gaussian", c(0.5)), list("gaussian", c(1e-3)), list("gaussian", c(-0.9969)), list("gaussian", c(0.9999)),
    list("student", c(0.5, 4)), list("student", c(0.3, 2)), list("student", c(-0.9969, 4.5)),
    list("student", c(0.9969, 50)), list("student", c(1e-3, 12)),
    list("clayton", 2), list("clayton", 1e-4), list("clayton", 28),
    list("gumbel", 2), list("gumbel", 1.0001), list("gumbel", 20),
    list("frank", 5), list("frank", 1e-6), list("frank", -35), list("frank", 35),
    list("joe", 2), list("joe", 1.0001), list("joe", 30),
    list("bb1", c(0.5, 1.5)), list("bb1", c(1e-4, 1.0001)), list("bb1", c(7, 7)),
    list("bb6", c(2, 2)), list("bb6", c(1.0001, 1.0001)), list("bb6", c(6, 8)),
    list("bb7", c(2, 2)), list("bb7", c(1.0001, 0.01)), list("bb7", c(6, 25)),
    list("bb8", c(3, 0.7)), list("bb8", c(1.0001, 1e-4)), list("bb8", c(8, 1)))
}

case_rotations <- function(name) parametric_spec(name)$rotations

test_that("the h-functions and the density are the derivatives of the copula", {
  grid <- as.matrix(expand.grid(u = c(0.07, 0.3, 0.52, 0.81, 0.95), v = c(0.11, 0.4, 0.63, 0.9)))
  # five-point differences, with a step that keeps them inside (0, 1)
  derivative <- function(f, x, h) (f(x - 2 * h) - 8 * f(x - h) + 8 * f(x + h) - f(x + 2 * h)) / (12 * h)
  for (case in parametric_cases()) for (rotation in case_rotations(case[[1L]])) {
    row <- parametric_row(case[[1L]], rotation)
    fit <- list(parameters = case[[2L]])
    label <- sprintf("%s(%s), rotation %d", case[[1L]], paste(case[[2L]], collapse = ", "), rotation)
    value <- function(u, v, type) row$evaluate(fit, cbind(u, v), type)
    h <- 1e-4
    dcdu <- derivative(function(u) value(u, grid[, 2L], "cdf"), grid[, 1L], h)
    dcdv <- derivative(function(v) value(grid[, 1L], v, "cdf"), grid[, 2L], h)
    dh1 <- derivative(function(v) value(grid[, 1L], v, "h1"), grid[, 2L], h)
    dh2 <- derivative(function(u) value(u, grid[, 2L], "h2"), grid[, 1L], h)
    h1 <- value(grid[, 1L], grid[, 2L], "h1")
    h2 <- value(grid[, 1L], grid[, 2L], "h2")
    density <- value(grid[, 1L], grid[, 2L], "density")
    expect_equal(h1, dcdu, tolerance = 1e-6, label = paste("h1 = dC/du,", label))
    expect_equal(h2, dcdv, tolerance = 1e-6, label = paste("h2 = dC/dv,", label))
    # the density is steep where the copula nears a singular one: judged
    # against its own scale
    scale <- pmax(density, 1)
    expect_lt(max(abs(density - dh1) / scale), 1e-5, label = paste("density = dh1/dv,", label))
    expect_lt(max(abs(density - dh2) / scale), 1e-5, label = paste("density = dh2/du,", label))
  }
})

test_that("the inverse h-functions invert the h-functions, to the tails", {
  at <- c(1e-12, 1e-6, 0.01, 0.2, 0.5, 0.77, 0.99, 1 - 1e-6, 1 - 1e-12)
  grid <- as.matrix(expand.grid(u = at, v = at))
  for (case in parametric_cases()) for (rotation in case_rotations(case[[1L]])) {
    row <- parametric_row(case[[1L]], rotation)
    fit <- list(parameters = case[[2L]])
    label <- sprintf("%s(%s), rotation %d", case[[1L]], paste(case[[2L]], collapse = ", "), rotation)
    h1 <- row$evaluate(fit, grid, "h1")
    h2 <- row$evaluate(fit, grid, "h2")
    density <- row$evaluate(fit, grid, "density")
    back1 <- row$evaluate(fit, cbind(grid[, 1L], h1), "hinv1")
    back2 <- row$evaluate(fit, cbind(h2, grid[, 2L]), "hinv2")
    # what w determines: v to within the rounding of w over the density; a
    # rotation that reflects the variable sought takes the h-function as
    # 1 - h of the unrotated family, whose log formulas are accurate to a
    # few dozen units in the last place in absolute terms, and a reflected
    # argument is rounded to the spacing of doubles near 1
    flip_v <- rotation %in% c(180, 270)
    flip_u <- rotation %in% c(90, 180)
    eps <- .Machine$double.eps
    reflected <- if (rotation == 0) 0 else 32 * eps
    slack1 <- 8 * eps * (if (flip_v) 32 else h1 + .Machine$double.xmin) / density + 4 * eps * grid[, 2L] + reflected
    slack2 <- 8 * eps * (if (flip_u) 32 else h2 + .Machine$double.xmin) / density + 4 * eps * grid[, 1L] + reflected
    # an h-function that rounds to 0 or 1 leaves nothing to invert
    ok1 <- h1 > 0 & h1 < 1 & is.finite(slack1)
    ok2 <- h2 > 0 & h2 < 1 & is.finite(slack2)
    expect_true(all(abs(back1 - grid[, 2L])[ok1] <= 1e3 * slack1[ok1]), label = paste("hinv1(h1),", label))
    expect_true(all(abs(back2 - grid[, 1L])[ok2] <= 1e3 * slack2[ok2]), label = paste("hinv2(h2),", label))
    expect_true(all(back1 >= 0 & back1 <= 1 & back2 >= 0 & back2 <= 1), label = paste("range,", label))
  }
})

test_that("a rotation is the unrotated family with its arguments reflected", {
  set.seed(5)
  p <- matrix(runif(40), 20)
  u <- p[, 1L]
  v <- p[, 2L]
  for (case in parametric_cases()) {
    rotations <- case_rotations(case[[1L]])
    if (length(rotations) == 1L) next
    fit <- list(parameters = case[[2L]])
    base <- parametric_row(case[[1L]], 0)
    f <- function(a, b, type) base$evaluate(fit, cbind(a, b), type)
    # (U, V) from the family: 90 degrees is (1 - U, V), 180 (1 - U, 1 - V), 270 (U, 1 - V)
    expected <- list(
      `90` = list(density = f(1 - u, v, "density"), cdf = v - f(1 - u, v, "cdf"), h1 = f(1 - u, v, "h1"),
                  h2 = 1 - f(1 - u, v, "h2")),
      `180` = list(density = f(1 - u, 1 - v, "density"), cdf = u + v - 1 + f(1 - u, 1 - v, "cdf"),
                   h1 = 1 - f(1 - u, 1 - v, "h1"), h2 = 1 - f(1 - u, 1 - v, "h2")),
      `270` = list(density = f(u, 1 - v, "density"), cdf = u - f(u, 1 - v, "cdf"), h1 = 1 - f(u, 1 - v, "h1"),
                   h2 = f(u, 1 - v, "h2")))
    for (rotation in c(90, 180, 270)) {
      row <- parametric_row(case[[1L]], rotation)
      for (type in names(expected[[as.character(rotation)]])) {
        expect_equal(row$evaluate(fit, p, type), expected[[as.character(rotation)]][[type]], tolerance = 1e-12,
                     label = sprintf("%s %s, rotation %d", case[[1L]], type, rotation))
      }
      expect_equal(row$tau(fit), -(rotation != 180) * base$tau(fit) + (rotation == 180) * base$tau(fit))
      expect_equal(unname(row$tail(fit)), if (rotation == 180) rev(unname(base$tail(fit))) else c(0, 0))
    }
  }
})

test_that("density, copula and h-function agree with their textbook forms", {
  set.seed(6)
  p <- matrix(runif(60, 0.02, 0.98), 30)
  u <- p[, 1L]
  v <- p[, 2L]
  forms <- list(
    list("clayton", 2.5, density = function(t) (1 + t) * (u * v)^(-t - 1) * (u^-t + v^-t - 1)^(-1 / t - 2),
         cdf = function(t) (u^-t + v^-t - 1)^(-1 / t), h1 = function(t) u^(-t - 1) * (u^-t + v^-t - 1)^(-1 / t - 1)),
    list("gumbel", 2.5, cdf = function(t) exp(-((-log(u))^t + (-log(v))^t)^(1 / t)),
         density = function(t) {
           x <- -log(u)
           y <- -log(v)
           a <- (x^t + y^t)^(1 / t)
           exp(-a) * (x * y)^(t - 1) / (u * v) * a^(1 - 2 * t) * (a + t - 1)
         }),
    list("frank", -4, cdf = function(t) -log(1 + (exp(-t * u) - 1) * (exp(-t * v) - 1) / (exp(-t) - 1)) / t,
         density = function(t) {
           t * (1 - exp(-t)) * exp(-t * (u + v)) / ((1 - exp(-t)) - (1 - exp(-t * u)) * (1 - exp(-t * v)))^2
         }),
    list("joe", 3, cdf = function(t) 1 - ((1 - u)^t + (1 - v)^t - (1 - u)^t * (1 - v)^t)^(1 / t),
         density = function(t) {
           a <- (1 - u)^t
           b <- (1 - v)^t
           (a + b - a * b)^(1 / t - 2) * (1 - u)^(t - 1) * (1 - v)^(t - 1) * (t - 1 + a + b - a * b)
         }),
    list("gaussian", 0.6, density = function(r) {
      x <- qnorm(u)
      y <- qnorm(v)
      exp(-(r^2 * (x^2 + y^2) - 2 * r * x * y) / (2 * (1 - r^2))) / sqrt(1 - r^2)
    }, h1 = function(r) pnorm((qnorm(v) - r * qnorm(u)) / sqrt(1 - r^2))),
    list("bb1", c(0.8, 1.7), cdf = function(t, d) (1 + ((u^-t - 1)^d + (v^-t - 1)^d)^(1 / d))^(-1 / t)),
    list("bb6", c(1.8, 1.6), cdf = function(t, d) {
      1 - (1 - exp(-((-log(1 - (1 - u)^t))^d + (-log(1 - (1 - v)^t))^d)^(1 / d)))^(1 / t)
    }),
    list("bb7", c(1.8, 1.6), cdf = function(t, d) {
      1 - (1 - ((1 - (1 - u)^t)^-d + (1 - (1 - v)^t)^-d - 1)^(-1 / d))^(1 / t)
    }),
    list("bb8", c(2.5, 0.6), cdf = function(t, d) {
      eta <- 1 - (1 - d)^t
      (1 - (1 - (1 - (1 - d * u)^t) * (1 - (1 - d * v)^t) / eta)^(1 / t)) / d
    }))
  for (form in forms) {
    row <- parametric_row(form[[1L]])
    fit <- list(parameters = form[[2L]])
    for (type in intersect(names(form), c("density", "cdf", "h1"))) {
      expect_equal(row$evaluate(fit, p, type), do.call(form[[type]], as.list(form[[2L]])), tolerance = 1e-12,
                   label = paste(form[[1L]], type))
    }
  }
  # any elliptical copula at the medians: 1/4 + asin(rho) / (2 pi)
  for (row in list(list(parametric_row("gaussian"), c(-0.7)), list(parametric_row("student"), c(-0.7, 3.3)))) {
    expect_equal(row[[1L]]$evaluate(list(parameters = row[[2L]]), cbind(0.5, 0.5), "cdf"),
                 0.25 + asin(-0.7) / (2 * pi), tolerance = 1e-14)
  }
  # the t copula's cdf as the integral of its h-function, for whole and
  # fractional degrees of freedom
  row <- parametric_row("student")
  for (nu in c(3, 7.5)) {
    fit <- list(parameters = c(0.4, nu))
    ref <- integrate(function(s) row$evaluate(fit, cbind(s, 0.7), "h1"), 0, 0.35, rel.tol = 1e-12)$value
    expect_equal(row$evaluate(fit, cbind(0.35, 0.7), "cdf"), ref, tolerance = 1e-11)
  }
})

test_that("Kendall's tau and the tail coefficients follow their definitions", {
  # tau = 1 - 4 E[h1 h2], the double integral on a product tanh-sinh rule
  rule <- kelno:::tanh_sinh_rule(1 / 32)
  weights <- outer(rule$weight, rule$weight)
  grid <- cbind(rep(rule$x, length(rule$x)), rep(rule$x, each = length(rule$x)))
  for (case in parametric_cases()) {
    row <- parametric_row(case[[1L]])
    fit <- list(parameters = case[[2L]])
    if (abs(row$tau(fit)) > 0.8) next   # too steep for this rule
    ref <- 1 - 4 * sum(weights * row$evaluate(fit, grid, "h1") * row$evaluate(fit, grid, "h2"))
    expect_equal(row$tau(fit), ref, tolerance = 1e-6, label = sprintf("tau of %s(%s)", case[[1L]],
                                                                         paste(case[[2L]], collapse = ", ")))
  }
  # the tail coefficients as the limits of C(t, t) / t and (1 - 2t + C(t, t)) / (1 - t)
  limits <- list(list("clayton", 2), list("gumbel", 2), list("joe", 3), list("bb1", c(1, 2)), list("bb6", c(2, 2)),
                 list("bb7", c(2, 2)), list("bb8", c(3, 1)), list("student", c(0.5, 3)), list("gaussian", 0.5),
                 list("frank", 5), list("bb8", c(3, 0.7)))
  t <- 1e-9
  for (case in limits) {
    row <- parametric_row(case[[1L]])
    fit <- list(parameters = case[[2L]])
    tail <- row$tail(fit)
    lower <- unname(row$evaluate(fit, cbind(t, t), "cdf") / t)
    # the upper limit by the survival copula at (t, t)
    upper <- parametric_row(case[[1L]], if (length(case_rotations(case[[1L]])) > 1L) 180 else 0)
    upper_value <- if (length(case_rotations(case[[1L]])) > 1L) unname(upper$evaluate(fit, cbind(t, t), "cdf") / t)
                   else lower
    expect_equal(unname(tail[["lower"]]), lower, tolerance = 0.02, label = paste("lower tail of", case[[1L]]))
    expect_equal(unname(tail[["upper"]]), upper_value, tolerance = 0.02, label = paste("upper tail of", case[[1L]]))
  }
  expect_equal(unname(parametric_row("clayton")$tail(list(parameters = 2))), c(2^-0.5, 0))
  expect_equal(unname(parametric_row("gumbel")$tail(list(parameters = 2))), c(0, 2 - sqrt(2)))
  expect_equal(parametric_row("frank")$tau(list(parameters = -5)), -parametric_row("frank")$tau(list(parameters = 5)))
  expect_equal(parametric_row("frank")$tau(list(parameters = 0.05)), 0.05 / 9 - 0.05^3 / 900 + 0.05^5 / 52920,
               tolerance = 1e-12)
  # Frank's tau, 1 - 4 / theta + 4 D1(theta) / theta, at the ends of its box
  debye <- integrate(function(t) t / expm1(t), 0, 35, rel.tol = 1e-13)$value / 35
  expect_equal(parametric_row("frank")$tau(list(parameters = 35)), 1 - 4 / 35 + 4 * debye / 35, tolerance = 1e-13)
})

test_that("Kendall's tau of a sample is cor(method = \"kendall\"), ties included", {
  set.seed(7)
  for (n in c(3, 17, 200)) {
    u <- sample(round(runif(n) * 10))
    v <- u + sample(round(runif(n) * 10))
    expect_equal(kelno:::kendall_tau(u, v), cor(u, v, method = "kendall"), tolerance = 1e-14)
    w <- runif(n)
    x <- -w + rnorm(n)
    expect_equal(kelno:::kendall_tau(w, x), cor(w, x, method = "kendall"), tolerance = 1e-14)
  }
})

# A sample of `n` from a row at parameters `par`, as an arranged sample.
parametric_sample <- function(row, par, n, seed) {
  set.seed(seed)
  x <- row$simulate(list(parameters = par), n)
  kelno:::arrange_sample(x, "average")
}

test_that("fits recover the parameters and tau of simulated samples", {
  cases <- list(list("gaussian", 0, -0.6), list("student", 0, c(0.5, 5)), list("clayton", 0, 3),
                list("clayton", 90, 3), list("gumbel", 180, 2), list("gumbel", 270, 1.6), list("frank", 0, -6),
                list("joe", 0, 2.5), list("bb1", 0, c(1, 1.6)), list("bb6", 0, c(1.6, 1.8)), list("bb7", 90, c(1.8, 2)),
                list("bb8", 0, c(4, 0.8)))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    row <- parametric_row(case[[1L]], case[[2L]])
    arranged <- parametric_sample(row, case[[3L]], 1500, seed = k)
    fit <- row$fit(arranged, list(), NULL)
    label <- sprintf("%s rotated %d", case[[1L]], case[[2L]])
    expect_true(all(abs(fit$parameters - case[[3L]]) < 4 * fit$se), label = paste("parameters within 4 se,", label))
    expect_lt(abs(fit$tau - row$tau(list(parameters = case[[3L]]))), 0.05, label = paste("tau,", label))
    expect_equal(fit$sample_tau, cor(arranged$ranks, method = "kendall")[1L, 2L], tolerance = 1e-12)
    expect_lt(abs(fit$tau - fit$sample_tau), 0.05, label = paste("tau of the sample,", label))
    expect_length(fit$contributions, 1500L)
    expect_identical(fit$criterion, kelno:::log_likelihood_total(log(fit$contributions)))
    # the log-likelihood is the maximum: no parameter nearby does better
    points <- kelno:::pseudo_observations(arranged$ranks)
    loglik <- function(par) sum(log(row$evaluate(list(parameters = par), points, "density")))
    expect_equal(fit$loglik, loglik(fit$parameters), tolerance = 1e-10)
    for (j in seq_along(fit$parameters)) for (sign in c(-1, 1)) {
      moved <- fit$parameters
      moved[j] <- moved[j] + sign * 1e-3 * fit$se[j]
      expect_lte(loglik(moved), fit$loglik + 1e-9)
    }
  }
})

test_that("the leave-one-out values equal refits without each observation", {
  cases <- list(list("gaussian", 0, 0.5), list("student", 0, c(0.5, 4)), list("clayton", 90, 2),
                list("gumbel", 180, 2), list("frank", 0, -5), list("joe", 0, 2), list("bb1", 0, c(1, 2)),
                list("bb6", 0, c(2, 2)), list("bb7", 270, c(2, 2)), list("bb8", 0, c(3, 0.7)))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    row <- parametric_row(case[[1L]], case[[2L]])
    spec <- parametric_spec(case[[1L]])
    arranged <- parametric_sample(row, case[[3L]], 40, seed = 10 + k)
    fit <- row$fit(arranged, list(), NULL)
    u <- kelno:::pseudo_observations(arranged$ranks)
    exact <- vapply(seq_len(40), function(i) {
      refit <- row$fit_pairs(u[-i, , drop = FALSE])
      log(row$evaluate(refit, u[i, , drop = FALSE], "density"))
    }, double(1))
    label <- sprintf("%s rotated %d", case[[1L]], case[[2L]])
    expect_lt(max(abs(log(fit$contributions) - exact)), 5e-4, label = paste("each observation,", label))
    expect_lt(abs(fit$criterion - sum(exact)), 1e-3, label = paste("criterion,", label))
  }
})

# Weighted fits: weights in the arranged order, scaled to mean 1, as the
# family table passes them.
weighted_sample <- function(row, par, n, seed) {
  arranged <- parametric_sample(row, par, n, seed)
  set.seed(seed)
  weights <- runif(n, 0.2, 3)
  weights[c(2L, n - 1L)] <- 0
  arranged$weights <- weights / mean(weights)
  arranged
}

test_that("equal weights give the unweighted fit bit for bit, screening included", {
  plan <- kelno:::execution_plan()
  for (case in list(list("gumbel", 180, 2), list("bb1", 0, c(1, 2)), list("student", 0, c(0.5, 4)))) {
    row <- parametric_row(case[[1L]], case[[2L]])
    arranged <- parametric_sample(row, case[[3L]], 120, seed = 4)
    unweighted <- row$fit(arranged, list(near = NULL), plan)
    for (weights in list(rep(1, 120), rep(3, 120) / mean(rep(3, 120)))) {
      arranged$weights <- weights
      expect_identical(row$fit(arranged, list(near = NULL), plan), unweighted, label = case[[1L]])
      u <- kelno:::pseudo_observations(arranged$ranks)
      expect_identical(row$screen(u, weights), row$screen(u), label = case[[1L]])
      expect_identical(row$fit_pairs(u, weights), row$fit_pairs(u), label = case[[1L]])
    }
  }
})

test_that("integer weights fit as the sample with those rows repeated", {
  for (case in list(list("clayton", 90, 2), list("student", 0, c(0.4, 5)), list("bb7", 0, c(1.5, 1.2)))) {
    row <- parametric_row(case[[1L]], case[[2L]])
    u <- kelno:::pseudo_observations(parametric_sample(row, case[[3L]], 150, seed = 7)$ranks)
    twice <- seq(3, 150, by = 4)
    counts <- rep(1, 150)
    counts[twice] <- 2
    counts[c(5L, 50L)] <- 0
    weights <- counts / mean(counts)
    weighted <- row$fit_pairs(u, weights)
    repeated <- row$fit_pairs(u[rep(seq_len(150), counts), , drop = FALSE])
    label <- case[[1L]]
    expect_equal(weighted$parameters, repeated$parameters, tolerance = 1e-6, label = label)
    expect_equal(weighted$loglik * mean(counts), repeated$loglik, tolerance = 1e-9, label = label)
    expect_equal(weighted$aic, -2 * weighted$loglik + 2 * weighted$npars, label = label)
    # the information of weights of mean 1 is that of the repeated sample over mean(counts)
    expect_equal(weighted$se, repeated$se * sqrt(mean(counts)), tolerance = 1e-4, label = label)
    expect_identical(weighted$inside, row$evaluate(weighted, u, "density"), label = label)
    expect_identical(weighted$sample_tau, row$fit_pairs(u)$sample_tau, label = label)
  }
})

test_that("weighted leave-one-out values equal weighted fits with the observation's weight 0", {
  plan <- kelno:::execution_plan()
  cases <- list(list("gumbel", 0, 2), list("frank", 0, -5), list("bb1", 180, c(1, 2)), list("student", 0, c(0.5, 4)))
  for (case in cases) {
    row <- parametric_row(case[[1L]], case[[2L]])
    arranged <- weighted_sample(row, case[[3L]], 30, seed = 12)
    weights <- arranged$weights
    fit <- row$fit(arranged, list(near = NULL), plan)
    u <- kelno:::pseudo_observations(arranged$ranks)
    exact <- vapply(seq_len(30), function(i) {
      without <- weights
      without[i] <- 0
      log(row$evaluate(row$fit_pairs(u, without), u[i, , drop = FALSE], "density"))
    }, double(1))
    label <- case[[1L]]
    expect_lt(max(abs(log(fit$contributions) - exact)), 2e-4, label = paste("each observation,", label))
    absent <- weights == 0
    expect_identical(fit$contributions[absent], fit$inside[absent], label = label)
    expect_equal(fit$criterion, sum(weights[!absent] * log(fit$contributions[!absent])), tolerance = 1e-12,
                 label = label)
    expect_identical(fit$own, fit$inside - fit$contributions, label = label)
    expect_equal(fit$loglik, sum(weights * log(fit$inside)), tolerance = 1e-12, label = label)
  }
})

test_that("weighted standard errors are the inverse of the weighted information", {
  for (case in list(list("joe", 270, 2), list("bb8", 0, c(3, 0.7)), list("gaussian", 0, 0.6))) {
    row <- parametric_row(case[[1L]], case[[2L]])
    arranged <- weighted_sample(row, case[[3L]], 400, seed = 21)
    fit <- row$fit(arranged, list(near = NULL), kelno:::execution_plan())
    u <- kelno:::pseudo_observations(arranged$ranks)
    loglik <- function(par) sum(arranged$weights * log(row$evaluate(list(parameters = par), u, "density")))
    theta <- fit$parameters
    p <- length(theta)
    step <- 1e-3 * pmax(1, abs(theta))
    at <- function(i, j, si, sj) {
      par <- theta
      par[i] <- par[i] + si * step[i]
      par[j] <- par[j] + sj * step[j]
      loglik(par)
    }
    hessian <- matrix(0, p, p)
    for (i in seq_len(p)) for (j in seq_len(p))
      hessian[i, j] <- (at(i, j, 1, 1) - at(i, j, 1, -1) - at(i, j, -1, 1) + at(i, j, -1, -1)) / (4 * step[i] * step[j])
    expect_equal(unname(fit$se), sqrt(diag(solve(-hessian))), tolerance = 1e-3, label = case[[1L]])
  }
})
test_that("every type stays finite and in range at the edges of the square and of the box", {
  edge <- c(0, 1e-300, 1e-12, 0.5, 1 - 1e-12, 1)
  grid <- as.matrix(expand.grid(edge, edge))
  boxes <- list(gaussian = c(0, 0.9999, -0.9999), student = list(c(-0.9999, 2), c(0.9999, 50), c(0, 2)),
                clayton = c(1e-10, 28), gumbel = c(1, 50), frank = c(0, -35, 35, 1e-12), joe = c(1, 30),
                bb1 = list(c(1e-10, 1), c(7, 7), c(1e-10, 7), c(7, 1)), bb6 = list(c(1, 1), c(6, 8)),
                bb7 = list(c(1, 0.01), c(6, 25), c(1, 25), c(6, 0.01)),
                bb8 = list(c(1, 1e-4), c(8, 1), c(1, 1), c(8, 1e-4)),
                independence = list(double(0)))
  for (name in names(boxes)) for (par in as.list(boxes[[name]])) for (rotation in case_rotations(name)) {
    row <- parametric_row(name, rotation)
    fit <- list(parameters = par)
    label <- sprintf("%s(%s), rotation %d", name, paste(par, collapse = ", "), rotation)
    for (type in c("cdf", "h1", "h2", "hinv1", "hinv2")) {
      value <- row$evaluate(fit, grid, type)
      expect_true(all(!is.na(value) & value >= 0 & value <= 1), label = paste(type, label))
    }
    density <- row$evaluate(fit, grid, "density")
    expect_true(all(!is.na(density) & density >= 0), label = paste("density", label))
    # the density at 1e-300 may pass the largest double; from 1e-12 it is finite
    inner <- grid[, 1L] >= 1e-12 & grid[, 1L] < 1 & grid[, 2L] >= 1e-12 & grid[, 2L] < 1
    cdf <- row$evaluate(fit, grid, "cdf")
    expect_equal(cdf[grid[, 1L] == 0 | grid[, 2L] == 0], rep(0, sum(grid[, 1L] == 0 | grid[, 2L] == 0)))
    expect_equal(cdf[grid[, 1L] == 1], grid[grid[, 1L] == 1, 2L])
    expect_equal(cdf[grid[, 2L] == 1], grid[grid[, 2L] == 1, 1L])
    # the h-functions are distribution functions in their free variable
    for (u in c(1e-12, 0.5)) {
      h <- row$evaluate(fit, cbind(u, seq(0, 1, length.out = 201)), "h1")
      expect_true(all(diff(h) >= -1e-12) && h[1L] == 0 && h[201L] == 1, label = paste("h1 increasing,", label))
    }
    expect_true(all(is.finite(row$evaluate(fit, grid[inner, , drop = FALSE], "density"))))
  }
})

test_that("fits on degenerate samples stay on the box, with finite criteria", {
  n <- 30
  same <- kelno:::arrange_sample(cbind(1:n, 1:n), "average")
  reversed <- kelno:::arrange_sample(cbind(1:n, n:1), "average")
  for (name in c("gaussian", "student", "clayton", "gumbel", "frank", "joe", "bb1", "bb6", "bb7", "bb8")) {
    spec <- parametric_spec(name)
    for (sample in list(same, reversed)) {
      rotation <- if (length(spec$rotations) > 1L && sample$ranks[1L, 2L] == n) 90 else 0
      fit <- parametric_row(name, rotation)$fit(sample, list(), NULL)
      expect_true(all(fit$parameters >= spec$lower & fit$parameters <= spec$upper), label = name)
      expect_true(is.finite(fit$criterion) && is.finite(fit$loglik), label = name)
      expect_true(all(is.finite(fit$contributions) & fit$contributions > 0), label = name)
    }
  }
  # independent ranks: the families whose box starts at independence fit there
  set.seed(3)
  flat <- kelno:::arrange_sample(cbind(rnorm(300), rnorm(300)), "average")
  fit <- parametric_row("gumbel")$fit(flat, list(), NULL)
  expect_true(fit$parameters[["theta"]] >= 1 && is.finite(fit$criterion))
  independence <- parametric_row("independence")$fit(flat, list(), NULL)
  expect_identical(independence$contributions, rep(1, 300))
  expect_identical(independence$criterion, 0)
  expect_identical(independence$npars, 0L)
})

test_that("a parametric row has the fields of the family table and what a component needs", {
  row <- parametric_row("clayton", 270)
  expect_true(all(c("fit", "check", "units", "bw_text", "reading", "label", "evaluate", "simulate", "tau", "tail",
                    "fit_pairs", "parameter_text", "dependence") %in% names(row)))
  expect_identical(row$label, "Clayton copula, rotated 270 degrees")
  expect_identical(row$dependence, "negative")
  expect_identical(parametric_row("gaussian")$dependence, "any")
  expect_error(row$check(5, 10, list()), "'bw' applies to the kernel families")
  expect_identical(row$check(NULL, 10, list(options = list(a = 1)))$options, list(a = 1))
  arranged <- parametric_sample(row, 2, 200, seed = 2)
  fit <- row$fit(arranged, list(), NULL)
  expect_identical(names(fit$parameters), "theta")
  expect_true(is.na(fit$bw))
  expect_match(row$parameter_text(fit, 3), "^theta = [0-9.]+ \\(se [0-9.]+\\)$")
  set.seed(1)
  a <- row$simulate(fit, 5)
  set.seed(1)
  expect_identical(row$simulate(fit, 5), a)
  set.seed(1)
  w <- matrix(runif(10), 5)
  expect_identical(a, cbind(w[, 1L], row$evaluate(fit, w, "hinv1")))
  rows <- list(a = parametric_row("clayton", 0), b = parametric_row("clayton", 90), c = parametric_row("frank"))
  expect_named(kelno:::preselect_rows(rows, 0.3), c("a", "c"))
  expect_named(kelno:::preselect_rows(rows, -0.3), c("b", "c"))
})

test_that("the families agree with rvinecopulib where both have closed forms", {
  # a peer, not a dependency: CI does not install it
  peer <- "rvinecopulib"
  skip_if_not_installed(peer)
  dbicop <- getExportedValue(peer, "dbicop")
  pbicop <- getExportedValue(peer, "pbicop")
  hbicop <- getExportedValue(peer, "hbicop")
  set.seed(8)
  p <- matrix(runif(40), 20)
  names <- c(gaussian = "gaussian", student = "t", clayton = "clayton", gumbel = "gumbel", frank = "frank",
             joe = "joe", bb1 = "bb1", bb6 = "bb6", bb7 = "bb7", bb8 = "bb8")
  # the first case of each family: the edges, where the two differ by the
  # rounding of 1 - h or of 1 - u, are in bench/parametric.R
  cases <- parametric_cases()
  cases <- cases[!duplicated(vapply(cases, `[[`, "", 1L))]
  for (case in cases) for (rotation in case_rotations(case[[1L]])) {
    family <- names[[case[[1L]]]]
    par <- case[[2L]]
    if (family == "t" && par[2L] != round(par[2L])) next   # rvinecopulib interpolates its cdf between whole nu
    row <- parametric_row(case[[1L]], rotation)
    fit <- list(parameters = par)
    label <- sprintf("%s(%s), rotation %d", family, paste(par, collapse = ", "), rotation)
    expect_equal(row$evaluate(fit, p, "density"), dbicop(p, family, rotation, par), tolerance = 1e-8,
                 label = paste("density", label))
    expect_equal(row$evaluate(fit, p, "h1"), hbicop(p, 1, family, rotation, par), tolerance = 1e-8,
                 label = paste("h1", label))
    expect_equal(row$evaluate(fit, p, "h2"), hbicop(p, 2, family, rotation, par), tolerance = 1e-8,
                 label = paste("h2", label))
    if (!family %in% c("gaussian", "t"))
      expect_equal(row$evaluate(fit, p, "cdf"), pbicop(p, family, rotation, par), tolerance = 1e-8,
                   label = paste("cdf", label))
  }
})

test_that("the t family's remembered quantiles are qt()'s, for every sample and nu", {
  set.seed(41)
  u <- c(runif(50), 0.25, 0.25, 0.5)
  other <- replace(u, 7L, 0.999)
  for (nu in c(3.7, 12, 3.7)) {
    expect_identical(kelno:::t_quantiles(u, nu), stats::qt(u, nu))
    expect_identical(kelno:::t_quantiles(other, nu), stats::qt(other, nu))
  }
  nus <- seq(2.5, 9, length.out = length(u))
  expect_identical(kelno:::t_quantiles(u, nus), stats::qt(u, nus))
})
