# The estimator families of rank_density() other than "rank", and their
# stack: the criterion against the plain-R reference, the row order, the
# margins, the search, the stack and the arguments.

families_sample <- function(n, rho = 0.6, seed = 1) {
  set.seed(seed)
  z <- rnorm(n)
  cbind(a = z, b = rho * z + sqrt(1 - rho^2) * rnorm(n))
}

# Clayton's copula (Marshall and Olkin's construction): lower tail dependence,
# which no bandwidth of the log-quadratic family smooths into a normal.
clayton_sample <- function(n, theta, seed = 1) {
  set.seed(seed)
  frailty <- rgamma(n, 1 / theta)
  (1 + matrix(rexp(2 * n), n) / frailty)^(-1 / theta)
}

test_that("the probit families' grid and criterion follow their definition", {
  x <- families_sample(20)
  arranged <- kelno:::arrange_sample(x, "average")
  scores <- kelno:::normal_scores(arranged$ranks)
  points <- kelno:::probit_points(scores, 5L)
  for (degree in 0:2) {
    h <- c(0.5, 0.8, 1.5)[degree + 1L]
    fit <- kelno:::probit_fit(scores, h, degree, points, mix = 0.05)
    ref <- ref_probit_fit(arranged$ranks, h, degree, 5L, mix = 0.05)
    expect_equal(fit$grid, ref$grid, tolerance = 1e-10, label = sprintf("grid, degree %d", degree))
    expect_equal(fit$contributions, ref$loo, tolerance = 1e-10, label = sprintf("loo, degree %d", degree))
    expect_equal(fit$criterion, ref$criterion, tolerance = 1e-12, label = sprintf("criterion, degree %d", degree))
  }
})

test_that("leaving an observation out equals binning the sample without it", {
  x <- families_sample(60)
  scores <- kelno:::normal_scores(kelno:::arrange_sample(x, "average")$ranks)
  points <- rbind(scores$w[c(3, 17, 60), ], c(0, 0), c(-5, 9))   # the last beyond the lattice
  lattice <- kelno:::probit_lattice(scores$w, 0.4, points[1:4, ])
  density <- function(sample, points, left_out) {
    kelno:::native_local_density(sample, 0.4, 2L, points, left_out, lattice)
  }
  for (i in c(3L, 17L, 60L)) {
    expect_equal(density(scores$w, points, rep(i, nrow(points))),
                 density(scores$w[-i, ], points, integer(nrow(points))), tolerance = 1e-12)
  }
})

test_that("every method gives the same bits under a permutation of the rows", {
  x <- families_sample(300)
  x[, 2] <- round(x[, 2], 1)                         # ties too
  perm <- sample(nrow(x))
  for (method in c("auto", "probit", "loglinear", "logquadratic")) {
    a <- rank_density(x, method = method)
    b <- rank_density(x[perm, ], method = method)
    expect_identical(a$density, b$density, label = method)
    expect_identical(a$criterion, b$criterion, label = method)
    expect_identical(a$loo[perm], b$loo, label = method)
    expect_identical(a$families, b$families, label = method)
  }
})

test_that("the estimate is a copula density: uniform margins, C(u, 1) = u", {
  x <- families_sample(400, rho = -0.8)
  for (method in c("auto", "loglinear", "logquadratic")) {
    dens <- rank_density(x, method = method)
    g <- dens$density
    expect_lt(max(abs(rowMeans(g) - 1), abs(colMeans(g) - 1)), 1e-8)
    borders <- seq(0, 1, length.out = 17)
    expect_equal(predict(dens, cbind(borders, 1), type = "cdf"), borders, tolerance = 1e-6)
    expect_equal(predict(dens, cbind(1, borders), type = "cdf"), borders, tolerance = 1e-6)
  }
})

test_that("the search keeps its best bandwidth, inside the range, and the stack beats each family", {
  x <- clayton_sample(500, 3)
  dens <- rank_density(x)
  table <- dens$families
  expect_identical(table$family, c("rank", "loglinear", "logquadratic"))
  expect_equal(sum(table$weight), 1)
  expect_gte(dens$criterion, max(table$criterion) - 1e-8)
  for (family in c("loglinear", "logquadratic")) {
    curve <- dens$fits[[family]]$curve
    h <- table$bw[table$family == family]
    best <- rank_density(x, bw = h, method = family)$criterion
    expect_equal(best, table$criterion[table$family == family])
    expect_identical(best, max(curve$criterion))
    expect_true(h > min(curve$bw) && h < max(curve$bw), label = family)
    # the criterion is a little rough on the scale of the lattice's nodes,
    # but falls well away from the optimum
    for (factor in c(0.5, 2))
      expect_lt(rank_density(x, bw = h * factor, method = family)$criterion, best, label = family)
  }
  expect_equal(sum(dens$loo), dens$criterion)
})

test_that("stack weights maximise the combined log-likelihood", {
  set.seed(7)
  contributions <- cbind(rexp(200), rexp(200) + 0.5, rexp(200) * 2)
  weights <- kelno:::stack_weights(contributions)
  objective <- function(w) sum(log(contributions %*% w))
  expect_equal(sum(weights), 1)
  others <- replicate(200, objective(diff(c(0, sort(runif(2)), 1))))
  expect_lte(max(others), objective(weights) + 1e-9)
  expect_identical(kelno:::stack_weights(contributions[, 1, drop = FALSE]), 1)
})

test_that("print shows every family, its criterion and its weight", {
  dens <- rank_density(families_sample(200))
  out <- capture.output(print(dens))
  expect_match(out[1], "method \"auto\"): 200 x 200 grid", fixed = TRUE)
  units <- "\\((rank units, bw / n = [0-9.]+|probit scale)\\)"
  for (family in c("rank", "loglinear", "logquadratic"))
    expect_true(any(grepl(sprintf("^ +%s +[0-9.]+ %s +[-0-9.]+ +[0-9.]+", family, units), out)),
                label = family)
  expect_true(any(grepl("criterion: ", out)))
})

test_that("the log-quadratic family keeps the dependence of normal data at every bandwidth", {
  # Exact for a normal density at any bandwidth, but for the spread of the
  # binning, which the routine takes out; left in, it weakened Spearman's rho
  # by 0.02 at h = 2 and by 0.2 at h = 8.
  x <- families_sample(1000, rho = 0.6)
  scores <- qnorm(apply(x, 2, rank) / 1001)
  implied <- 6 / pi * asin(cor(scores)[1, 2] / 2)
  rho <- vapply(c(1, 2, 4, 10), function(h) summary(rank_density(x, bw = h, method = "logquadratic"))$spearman,
                double(1))
  expect_lt(max(abs(rho - implied)), 0.01)
})

test_that("the families fitted at once in forked processes give the bits of the fits in turn", {
  x <- clayton_sample(1500, 2)
  old <- options(kelno.families_fork_min_n = 0)
  on.exit(options(old))
  set.seed(5)
  seed <- .Random.seed
  forked <- local({
    options(kelno.threads = 3)
    rank_density(x)
  })
  # the forked processes draw nothing from the session's stream
  expect_identical(.Random.seed, seed)
  options(kelno.threads = 1)
  in_turn <- rank_density(x)
  expect_identical(forked[setdiff(names(forked), "fits")], in_turn[setdiff(names(in_turn), "fits")])
  expect_identical(forked$fits, in_turn$fits)
  options(kelno.families_fork_min_n = 1e6, kelno.threads = 3)
  expect_identical(rank_density(x)$density, in_turn$density)
})
