# The parametric families in the stack: the candidates (family_set,
# method by name, the preselection by tau's sign), the choice of the true
# family on a large sample from it, and a stack of a kernel grid and
# parametric components as a copula: every predict() type, simulate(),
# the dependence measures and the tail coefficients it implies.

stack_row <- function(name) kelno:::density_families()[[name]]

stack_sample <- function(name, parameters, n, seed) {
  set.seed(seed)
  stack_row(name)$simulate(list(parameters = parameters), n)
}

# A fit of faithful (kernel families alone) made a mixture with a rotated
# Gumbel component of weight 0.4: both parts of the mixture at once.
mixed_fit <- function() {
  fit <- rank_density(faithful, family_set = "nonparametric")
  component <- list(family = "gumbel_180", weight = 0.4, parameters = c(theta = 1.8), se = c(theta = 0.1),
                    loglik = 0, tau = 1 - 1 / 1.8, tail = c(lower = 2 - 2^(1 / 1.8), upper = 0))
  fit$mixture <- list(components = list(component), kernel_weight = 0.6, kernel_density = fit$density)
  fit
}

test_that("the stack gives the true family (nearly) all the weight on a large sample from it", {
  # (not Clayton: on 3,000 draws of Clayton 3 the survival Joe copula has
  # the higher likelihood, for rvinecopulib's bicop() too; nor Frank 6,
  # where these draws give survival BB8 a weight of 0.26 beside it)
  cases <- list(list("gaussian", 0.6), list("t", c(0.5, 4)), list("gumbel_90", 2))
  for (case in cases) {
    u <- stack_sample(case[[1L]], case[[2L]], 3000, seed = 5)
    fit <- rank_density(u, family_set = "all")
    weight <- fit$families$weight[fit$families$family == case[[1L]]]
    expect_gt(weight, 0.85, label = case[[1L]])
    component <- fit$mixture$components[[which(vapply(fit$mixture$components, `[[`, "", "family") == case[[1L]])]]
    expect_equal(unname(component$parameters), case[[2L]], tolerance = 0.15, label = case[[1L]])
    # the leave-one-out values in the caller's order, summing to the criterion
    expect_equal(sum(fit$loo), fit$criterion)
    expect_equal(as.numeric(logLik(fit)), sum(log(fitted(fit))))
  }
})

test_that("family_set and method by name choose the candidates", {
  u <- stack_sample("frank", 4, 300, seed = 2)
  parametric <- rank_density(u, family_set = "parametric")
  expect_false(any(c("rank", "loglinear", "logquadratic") %in% parametric$families$family))
  # the preselection by the sign of tau: no rotation by 90 or 270 degrees for positive dependence
  expect_false(any(grepl("_(90|270)$", parametric$families$family)))
  expect_true(all(c("gaussian", "t", "frank", "clayton_180") %in% parametric$families$family))
  expect_equal(sum(parametric$families$weight), 1)
  kernel <- rank_density(u, family_set = "nonparametric")
  expect_identical(kernel$families$family, c("rank", "loglinear", "logquadratic"))
  expect_null(kernel$mixture)
  chosen <- rank_density(u, family_set = c("clayton", "frank", "rank"))
  expect_identical(chosen$families$family, c("rank", "clayton", "clayton_180", "frank"))
  # a negative sample preselects the other rotations; a rotation named alone is kept
  expect_identical(rank_density(1 - u[, 1L], u[, 2L], family_set = "clayton")$families$family,
                   c("clayton_90", "clayton_270"))
  expect_identical(rank_density(u, family_set = "clayton_90")$families$family, "clayton_90")
  # one family by name: its maximum-likelihood fit, alone
  alone <- rank_density(u, method = "frank")
  expect_identical(alone$families$family, "frank")
  expect_identical(alone$families$weight, 1)
  direct <- stack_row("frank")$fit_pairs(pseudo_obs(u))
  expect_equal(alone$mixture$components[[1L]]$parameters, direct$parameters)
  expect_equal(alone$criterion, direct$criterion)
  expect_equal(alone$edf, 1, tolerance = 0.2)
  expect_output(print(alone), "theta = [0-9.]+ \\(se [0-9.]+\\)")
})

test_that("a parametric family beside the kernels stays only where it gains more than its choice's optimism", {
  # a kernel column and a parametric one that beats it by `gain` nats in
  # all, spread evenly: kept above log(K) + 1 (K = 11 candidates, 3.4 nats)
  set.seed(8)
  kernel <- runif(60, 0.5, 2)
  for (gain in c(1, 3, 4, 20)) {
    contributions <- cbind(kernel, kernel * exp(gain / 60))
    stacked <- kelno:::stack_weights(contributions)
    expect_identical(stacked, c(0, 1))
    chosen <- kelno:::parametric_beside_kernels(stacked, contributions, c(FALSE, TRUE), candidates = 11)
    expect_identical(chosen, if (gain < log(11) + 1) c(1, 0) else stacked, label = paste("gain", gain))
  }
  # weights weigh the criteria: a gain of 4 nats over 60 rows is 2 where half weigh 0
  contributions <- cbind(kernel, kernel * exp(4 / 60))
  expect_identical(kelno:::parametric_beside_kernels(c(0, 1), contributions, c(FALSE, TRUE), 11), c(0, 1))
  expect_identical(kelno:::parametric_beside_kernels(c(0, 1), contributions, c(FALSE, TRUE), 11, rep(0:1, 30)),
                   c(1, 0))
  # no parametric weight: the kernel families' own stack
  three <- cbind(kernel, rev(kernel), kernel * exp(-1 / 60))
  expect_identical(kelno:::parametric_beside_kernels(c(0.4, 0.6, 0), three, c(FALSE, FALSE, TRUE), 11),
                   c(kelno:::stack_weights(three[, 1:2]), 0))
  # faithful's two clusters: the family the screening picks takes no weight,
  # and "all" gives the kernel families' estimate, bit for bit
  all <- rank_density(faithful, family_set = "all")
  kernel <- rank_density(faithful)
  parametric <- kelno:::is_parametric(kelno:::density_families(), all$families$family)
  expect_identical(sum(all$families$weight[parametric]), 0)
  expect_null(all$mixture)
  expect_identical(all$density, kernel$density)
  expect_identical(all$loo, kernel$loo)
})

test_that("a stack with parametric components is a copula: every type consistent", {
  fit <- mixed_fit()
  points <- as.matrix(expand.grid(u = c(0.05, 0.3, 0.52, 0.81, 0.97), v = c(0.08, 0.4, 0.66, 0.93)))
  value <- function(u, v, type) predict(fit, cbind(u, v), type = type)
  h <- 1e-5
  dcdu <- (value(points[, 1L] + h, points[, 2L], "cdf") - value(points[, 1L] - h, points[, 2L], "cdf")) / (2 * h)
  dcdv <- (value(points[, 1L], points[, 2L] + h, "cdf") - value(points[, 1L], points[, 2L] - h, "cdf")) / (2 * h)
  expect_equal(unname(predict(fit, points, type = "h1")), unname(dcdu), tolerance = 1e-5)
  expect_equal(unname(predict(fit, points, type = "h2")), unname(dcdv), tolerance = 1e-5)
  dh <- (value(points[, 1L], points[, 2L] + h, "h1") - value(points[, 1L], points[, 2L] - h, "h1")) / (2 * h)
  expect_equal(unname(predict(fit, points, type = "density")), unname(dh), tolerance = 1e-4)
  # the mixture's values are the weighted ones of its parts
  gumbel <- stack_row("gumbel_180")$evaluate(fit$mixture$components[[1L]], points, "cdf")
  grid <- kelno:::grid_prediction(fit$density, "bilinear", "cdf", points, 1L)
  expect_equal(unname(predict(fit, points, type = "cdf")), 0.6 * grid + 0.4 * gumbel)
  # uniform margins, and the inverses invert
  edges <- c(0, 0.2, 0.7, 1)
  expect_equal(unname(value(edges, 1, "cdf")), edges)
  expect_equal(unname(value(1, edges, "cdf")), edges)
  w <- c(0, 1e-9, 0.01, 0.37, 0.5, 0.9, 1 - 1e-9, 1)
  for (u in c(0.02, 0.5, 0.95)) {
    v <- predict(fit, cbind(u, w), type = "hinv1")
    expect_equal(unname(value(u, v, "h1")), w, tolerance = 1e-9)
    v <- predict(fit, cbind(w, u), type = "hinv2")
    expect_equal(unname(value(v, u, "h2")), w, tolerance = 1e-9)
  }
  expect_identical(unname(predict(fit, cbind(0.3, c(0, 1)), type = "hinv1")), c(0, 1))
  # the density integrates to 1 (Gauss-Legendre on 64 x 64 pieces)
  rule <- kelno:::composite_rule(64L, 4L)
  square <- cbind(rep(rule$x, times = length(rule$x)), rep(rule$x, each = length(rule$x)))
  mass <- sum(rep(rule$w, times = length(rule$x)) * rep(rule$w, each = length(rule$x)) *
                predict(fit, square))
  expect_equal(mass, 1, tolerance = 2e-3)
})

test_that("draws, dependence measures and tails of a stack are its mixture's", {
  fit <- mixed_fit()
  draws <- simulate(fit, 4000, seed = 3)
  expect_identical(simulate(fit, 4000, seed = 3), draws)
  expect_true(all(draws > 0 & draws < 1))
  expect_equal(colMeans(draws), c(0.5, 0.5), tolerance = 0.03, ignore_attr = TRUE)
  measures <- dependence(fit)
  expect_equal(cor(draws, method = "kendall")[1, 2], measures["kendall", "fit"], tolerance = 0.03)
  expect_equal(cor(draws, method = "spearman")[1, 2], measures["spearman", "fit"], tolerance = 0.03)
  # a Gumbel rotated 180 degrees has a lower tail; the kernel part none
  expect_equal(measures["lower_tail", "fit"], 0.4 * (2 - 2^(1 / 1.8)))
  expect_identical(measures["upper_tail", "fit"], 0)
  # one Gaussian component: the measures of its closed forms
  u <- stack_sample("gaussian", 0.7, 400, seed = 4)
  gaussian <- rank_density(u, method = "gaussian")
  rho <- gaussian$mixture$components[[1L]]$parameters[["rho"]]
  found <- dependence(gaussian)
  expect_identical(found["kendall", "fit"], 2 / pi * asin(rho))
  expect_equal(found["spearman", "fit"], 6 / pi * asin(rho / 2), tolerance = 1e-7)
  expect_equal(found["blomqvist", "fit"], 2 / pi * asin(rho), tolerance = 1e-10)
  expect_equal(found["van_der_waerden", "fit"], rho, tolerance = 1e-5)
  expect_equal(found["mutual_information", "fit"], -log(1 - rho^2) / 2, tolerance = 1e-3)
  summary_text <- capture.output(print(summary(gaussian)))
  expect_true(any(grepl("Gaussian copula 1.000: rho = [0-9.]+ \\(se [0-9.]+\\)", summary_text)))
})
