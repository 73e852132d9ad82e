# The coarse grid and the toolbox on a fitted grid.

as_density <- function(grid, n = nrow(grid), names = c("u", "v")) {
  structure(list(density = grid, n = n, names = names), class = "kelno_density")
}
coarse <- function(ranks, bw, m, ...) kelno:::coarse_density(ranks, bw, m, ...)

# The native grid's joint term (product weight 0), n J, and its renormalised form.
native_grid <- function(ranks, bw, edge = "renormalise") {
  n <- nrow(ranks)
  out <- .C("getDistribution", as.integer(n), as.integer(floor(ranks)), c(bw, bw), 0,
            out = double(n * n), PACKAGE = "kelno")$out
  grid <- matrix(out, n, n)
  if (edge != "renormalise") return(grid)
  mass <- ref_mass(bw, n)
  grid / outer(mass, mass)
}

gaussian_ranks <- function(n, rho) {
  z <- rnorm(n)
  x <- cbind(z, rho * z + sqrt(1 - rho^2) * rnorm(n))
  apply(x, 2L, rank)
}

# Closed forms on the cell centres: FGM c = 1 + theta (1 - 2u)(1 - 2v) is
# bilinear, so each cell holds its exact mass and C is exact at the corners;
# its rows and columns sum to m. The block diagonal is the ordinal sum of m
# independence copulas.
fgm_grid <- function(m, theta) {
  u <- (seq_len(m) - 0.5) / m
  1 + theta * outer(1 - 2 * u, 1 - 2 * u)
}
fgm_cdf <- function(u, v, theta) u * v * (1 + theta * (1 - u) * (1 - v))

test_that("coarse_density with m = n is the native grid, renormalised or not", {
  set.seed(11)
  cases <- expand.grid(n = c(40, 150), bw = c(0.4, 3, 20, 200), ties = c(FALSE, TRUE),
                       edge = c("renormalise", "none"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    x <- if (cs$ties) matrix(sample(cs$n %/% 4, 2 * cs$n, TRUE), ncol = 2) else matrix(runif(2 * cs$n), ncol = 2)
    ranks <- apply(x, 2L, rank)  # mid-ranks under ties: the grid takes their floor
    expect_equal(coarse(ranks, cs$bw, cs$n, edge = cs$edge), native_grid(ranks, cs$bw, cs$edge),
                 tolerance = 1e-12, label = paste(cs, collapse = " "))
  }
})

test_that("the mixture with independence is applied after the edge correction", {
  set.seed(3)
  ranks <- gaussian_ranks(60, 0.5)
  for (mix in c(0.25, 1)) {
    expect_equal(coarse(ranks, 4, 60, mix = mix), (1 - mix) * native_grid(ranks, 4) + mix,
                 tolerance = 1e-12, label = paste("mix", mix))
  }
  expect_equal(coarse(ranks, 4, 15, mix = 1), matrix(1, 15, 15))
})

test_that("a coarse grid bins ranks into cells of u = r / n and matches the fine grid's block means", {
  # one observation per cell of a 4 x 4 grid from n = 8: ranks 2a - 1 and 2a share cell a
  ranks <- cbind(1:8, c(2, 1, 4, 3, 6, 5, 8, 7))
  grid <- coarse(ranks, 1e-3, 4, edge = "none")
  expect_equal(grid, diag(2 * 16 / 8, 4))
  # rows follow the first column
  ranks <- cbind(c(1, 2), c(2, 2))
  expect_equal(which(coarse(ranks, 1e-3, 2, edge = "none") > 0, arr.ind = TRUE), cbind(row = 1:2, col = 2L))

  set.seed(7)
  n <- 1200
  ranks <- gaussian_ranks(n, 0.6)
  fine <- native_grid(ranks, 60)
  block <- function(g, k) {
    index <- (seq_len(nrow(g)) - 1L) %/% k + 1L
    t(rowsum(t(rowsum(g, index)), index)) / k^2
  }
  for (m in c(100, 40)) {
    grid <- coarse(ranks, 60, m)
    expect_identical(dim(grid), as.integer(c(m, m)))
    expect_lt(max(abs(grid - block(fine, n / m))), 0.03 * max(fine))
  }
})

test_that("renormalised coarse grids of independent data stay near 1 up to the corners", {
  set.seed(2)
  n <- 20000
  ranks <- cbind(rank(runif(n)), rank(runif(n)))
  for (m in c(25, 64)) {
    grid <- coarse(ranks, n / 8, m)
    expect_lt(max(abs(grid - 1)), 0.12, label = paste("renormalised, m =", m))
    expect_equal(mean(grid), 1, tolerance = 0.01)
    # without the correction the corner holds about a quarter of the mass
    expect_lt(coarse(ranks, n / 8, m, edge = "none")[1, 1], 0.4)
  }
})

test_that("the coarse lattice's table stays finite past a half-width of 46,340", {
  # bw = 10 n on a grid of 1,600 or more cells a side gives such half-widths
  for (h in c(2, 15000, 16000, 4e5)) {
    w <- ref_half_width(h)
    one_side <- exp(-(as.double(seq_len(w))^2) / (2 * h^2))
    expect_equal(kelno:::coarse_kernel(h, 5), exp(-(0:5)^2 / (2 * h^2)) / (1 + 2 * sum(one_side)),
                 tolerance = 1e-14, label = paste("h =", h))
  }
})

test_that("the coarse grid smoothed in bands is the whole kernel matrix's product", {
  set.seed(38)
  n <- 700
  ranks <- gaussian_ranks(n, 0.6)
  ranks[1:50, 2] <- rank(ranks[1:50, 2])    # a corner of many points
  # kernels of one cell, of several blocks, and wider than the grid; the
  # first pass by products of blocks of rows or by the occupied cells
  scattered <- logical(0)
  for (case in list(list(bw = 1e-4, m = 150), list(bw = 3, m = 150), list(bw = 40, m = 65),
                    list(bw = 40, m = 300, edge = "none", mix = 0.02), list(bw = 400, m = 129),
                    list(bw = 5000, m = 200), list(bw = 100, m = 700))) {
    edge <- if (is.null(case$edge)) "renormalise" else case$edge
    mix <- if (is.null(case$mix)) 0 else case$mix
    label <- sprintf("bw %g, m %d", case$bw, case$m)
    expect_equal(coarse(ranks, case$bw, case$m, edge = edge, mix = mix),
                 ref_coarse(ranks, case$bw, case$m, edge, mix), tolerance = 1e-13, label = label)
    cell <- function(r) pmax(ceiling(floor(r) * case$m / n), 1)
    counts <- table(factor(cell(ranks[, 1]), 1:case$m), factor(cell(ranks[, 2]), 1:case$m))
    counts <- matrix(as.double(counts), case$m, case$m)
    weights <- kelno:::coarse_kernel(case$bw * case$m / n, case$m - 1)
    reach <- max(which(weights > 0)) - 1L
    scattered[label] <- kelno:::scatter_pays(sum(counts > 0), case$m, reach)
    expect_equal(kelno:::scatter_rows(counts, which(counts > 0), weights, reach),
                 kelno:::smooth_rows(counts, weights, reach), tolerance = 1e-14, label = label)
  }
  expect_true(any(scattered) && !all(scattered))
})

test_that("coarse_density refuses what it cannot bin", {
  ranks <- cbind(1:5, 5:1)
  cases <- list(
    list(quote(coarse(ranks, 1, 0)), "'m' must be a whole number from 1 to 46340, not 0"),
    list(quote(coarse(ranks, 1, 2.5)), "'m' must be a whole number"),
    list(quote(coarse(ranks, 1, 46341)), "'m' must be a whole number"),
    list(quote(coarse(ranks, 1, 6)), "'m' must be at most the number of observations, n = 5 .*, not 6$"),
    list(quote(coarse(ranks, 0, 3)), "'bw' must be a single finite number greater than 0"),
    list(quote(coarse(ranks, 1, 3, mix = 2)), "'mix' must lie in \\[0, 1\\]"),
    list(quote(coarse(ranks, 1, 3, edge = "reflect")), "'edge' must be one of \"renormalise\", .*, not \"reflect\""),
    list(quote(coarse(cbind(1:5, c(1, 2, 3, 4, 6)), 1, 3)), "'ranks' must hold ranks from 1 to 5"),
    list(quote(coarse(cbind(1:5, c(1, 2, NA, 4, 5)), 1, 3)), "'ranks' must hold ranks"),
    list(quote(coarse(1:5, 1, 3)), "'ranks' must be a numeric matrix of two columns"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("predict gives the cell, the copula and the conditional distributions in the grid's orientation", {
  # all mass in cell (1, 4): u in (0, 1/4], v in (3/4, 1]
  g <- matrix(0, 4, 4)
  g[1, 4] <- 16
  dens <- as_density(g)
  points <- rbind(c(0.1, 0.9), c(0.9, 0.1), c(0, 1), c(0.25, 0.75), c(0.125, 1), c(1, 0.875))
  expect_equal(predict(dens, points), c(16, 0, 16, 0, 16, 0))
  expect_equal(predict(dens, points, type = "cdf"), c(0.4 * 0.6, 0, 0, 0, 0.5, 0.5))
  # given v in the full column, U is uniform on (0, 1/4]; elsewhere independence
  expect_equal(predict(dens, points, type = "h1"), c(0.4, 0.9, 0, 0.25, 0.5, 1))
  expect_equal(predict(dens, points, type = "h2"), c(0.6, 0.1, 1, 0, 1, 0.875))
  # bilinear between centres, constant within half a cell of the border
  expect_equal(predict(dens, rbind(c(0.125, 0.875), c(0.25, 0.875), c(0.05, 0.99)), method = "bilinear"),
               c(16, 8, 16))
  expect_named(predict(dens, data.frame(u = 0.1, v = 0.2, row.names = "a")), "a")
})

test_that("the copula of the grid has the properties of a copula", {
  set.seed(5)
  n <- 300
  fits <- list(fine = rank_density(gaussian_ranks(n, 0.7), bw = 15, ties = "first"),
               renormalised = as_density(coarse(gaussian_ranks(n, -0.4), 20, n), n),
               coarse = as_density(coarse(gaussian_ranks(n, 0.5), 20, 32), n),
               independence = as_density(matrix(1, 7, 7), 100))
  u <- runif(40)
  v <- runif(40)
  grid <- seq(0, 1, length.out = 41)
  for (name in names(fits)) {
    dens <- fits[[name]]
    cdf <- function(a, b) predict(dens, cbind(a, b), type = "cdf")
    expect_equal(cdf(1, 1), 1, label = name)
    expect_equal(cdf(c(0 * u, u), c(v, 0 * v)), double(80), label = name)
    # the bounds of a joint distribution by its margins
    expect_true(all(cdf(u, v) <= pmin(cdf(u, 1), cdf(1, v)) + 1e-12), label = name)
    expect_true(all(cdf(u, v) >= cdf(u, 1) + cdf(1, v) - 1 - 1e-12), label = name)
    expect_true(all(diff(cdf(grid, 0.6)) >= 0) && all(diff(cdf(0.3, grid)) >= 0), label = name)
    margin_tol <- if (name == "fine") 0.1 else 1.5 / nrow(dens$density)
    expect_lt(max(abs(cdf(grid, 1) - grid)), margin_tol, label = paste(name, "C(u, 1)"))
    expect_lt(max(abs(cdf(1, grid) - grid)), margin_tol, label = paste(name, "C(1, v)"))
    for (type in c("h1", "h2")) {
      given <- c(0.05, 0.5, 0.97)
      for (w in given) {
        h <- if (type == "h1") predict(dens, cbind(grid, w), type = type)
             else predict(dens, cbind(w, grid), type = type)
        expect_true(all(h >= 0 & h <= 1) && all(diff(h) >= 0), label = paste(name, type, w))
        expect_equal(h[c(1, 41)], c(0, 1), label = paste(name, type, w))
      }
    }
  }
  expect_equal(predict(fits$independence, cbind(u, v), type = "cdf"), u * v)
  expect_equal(predict(fits$independence, cbind(u, v), type = "h1"), u)
  expect_equal(predict(fits$independence, cbind(u, v), type = "h2"), v)
})

test_that("cdf and h-functions match the closed forms of a grid with uniform margins", {
  m <- 20
  theta <- 0.8
  dens <- as_density(fgm_grid(m, theta))
  corners <- expand.grid(u = 0:m / m, v = 0:m / m)
  expect_equal(predict(dens, corners, type = "cdf"), fgm_cdf(corners$u, corners$v, theta),
               ignore_attr = TRUE)
  set.seed(8)
  u <- runif(30, 0.01, 0.99)
  v <- runif(30, 0.01, 0.99)
  # C is linear in each coordinate inside a cell, so a difference inside the
  # cell is its derivative
  step <- 1e-6
  inside <- function(x) pmin(pmax(x, (ceiling(x * m) - 1) / m + step), ceiling(x * m) / m - step)
  v <- inside(v)
  u <- inside(u)
  dv <- (predict(dens, cbind(u, v + step), type = "cdf") - predict(dens, cbind(u, v - step), type = "cdf")) / (2 * step)
  du <- (predict(dens, cbind(u + step, v), type = "cdf") - predict(dens, cbind(u - step, v), type = "cdf")) / (2 * step)
  expect_equal(predict(dens, cbind(u, v), type = "h1"), dv, tolerance = 1e-6)
  expect_equal(predict(dens, cbind(u, v), type = "h2"), du, tolerance = 1e-6)
})

test_that("predict refuses points it cannot place, naming the rows", {
  dens <- as_density(matrix(1, 5, 5))
  cases <- list(
    list(rbind(c(0.2, 0.3), c(NA, 0.5)),
         "'newdata' must lie in \\[0, 1\\]\\^2 without NA; refused: row 2 \\(NA, 0.5\\)"),
    list(rbind(c(0.2, 1.5), c(0.1, 0.1), c(-0.1, 0.2)), "refused: row 1 \\( ?0.2, 1.5\\), row 3 \\(-0.1, ?0.2\\)"),
    list(cbind(c(0.5, NaN), 0.5), "row 2"),
    list(cbind(c(0.5, Inf), 0.5), "row 2"),
    list(cbind(rep(2, 7), 0.5), "row 5 \\(2, 0.5\\) and 2 more"),
    list(matrix(0.5, 2, 3), "'newdata' must be a matrix or data frame of two numeric columns"),
    list(c(0.1, 0.2, 0.3), "'newdata' must be a matrix or data frame of two numeric columns"),
    list(data.frame(u = 0.5, v = "a"), "'newdata' must have numeric columns only"),
    list(matrix("0.5", 1, 2), "'newdata' must be a matrix or data frame"))
  for (cs in cases) for (type in c("density", "cdf", "h1")) {
    expect_error(predict(dens, cs[[1]], type = type), cs[[2]], label = paste(deparse(cs[[1]]), type))
  }
  expect_error(predict(dens), "'newdata' is missing")
  expect_error(predict(dens, c(0.5, 0.5), type = "quantile"), "'type' must be one of .*, not \"quantile\"")
  bad <- list(negative = matrix(-1, 3, 3), na = matrix(NA_real_, 3, 3), empty = matrix(0, 3, 3),
              oblong = matrix(1, 3, 4))
  for (name in names(bad)) {
    expect_error(predict(as_density(bad[[name]]), c(0.5, 0.5)), "'object' ", label = name)
    expect_error(summary(as_density(bad[[name]])), "'object' ", label = name)
  }
})

test_that("summary recovers closed forms on exact grids", {
  cases <- list(
    list(grid = matrix(1, 9, 9), rho = 0, tau = 0, mi = 0, tol = 1e-12),
    list(grid = matrix(2.5, 4, 4), rho = 0, tau = 0, mi = 0, tol = 1e-12),
    # m independent blocks on the diagonal: rho = 1 - 1/m^2, tau = 1 - 1/m, MI = log m
    list(grid = diag(10, 10), rho = 1 - 1 / 100, tau = 1 - 1 / 10, mi = log(10), tol = 1e-12),
    # the same blocks on the other diagonal
    list(grid = diag(10, 10)[10:1, ], rho = -1 + 1 / 100, tau = -1 + 1 / 10, mi = log(10), tol = 1e-12),
    # FGM: rho = theta / 3, tau = 2 theta / 9, up to the grid resolution
    list(grid = fgm_grid(50, 0.8), rho = 0.8 / 3, tau = 2 * 0.8 / 9, mi = NA, tol = 1e-3),
    list(grid = fgm_grid(50, -0.6), rho = -0.6 / 3, tau = -2 * 0.6 / 9, mi = NA, tol = 1e-3))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    s <- summary(as_density(cs$grid))
    expect_equal(s$spearman, cs$rho, tolerance = cs$tol, label = paste("rho, case", k))
    expect_equal(s$kendall, cs$tau, tolerance = cs$tol, label = paste("tau, case", k))
    if (!is.na(cs$mi)) expect_equal(s$mutual_information, cs$mi, tolerance = cs$tol, label = paste("MI, case", k))
  }
  # margins that are not uniform: the information is that of the cells against their margins
  s <- summary(as_density(diag(5) * outer(1:5, 1:5)))
  expect_equal(s$mutual_information, -sum((1:5)^2 / 55 * log((1:5)^2 / 55)))
})

test_that("independent samples give tau and mutual information near 0 (n = 2,000)", {
  set.seed(2000)
  n <- 2000
  ranks <- cbind(rank(runif(n)), rank(runif(n)))
  fits <- list(`rank grid, renormalised` = as_density(native_grid(ranks, 100), n),
               `coarse m = 200` = as_density(coarse(ranks, 150, 200), n),
               `coarse m = 50, bw 100` = as_density(coarse(ranks, 100, 50), n))
  for (name in names(fits)) {
    s <- summary(fits[[name]])
    expect_lt(abs(s$kendall), 0.03, label = paste(name, "tau"))
    expect_lt(abs(s$spearman), 0.045, label = paste(name, "rho"))
    expect_lt(s$mutual_information, 0.01, label = paste(name, "MI"))
    expect_gte(s$mutual_information, 0)
  }
})

test_that("summary and simulate reproduce the dependence of a Gaussian sample (rho = 0.7)", {
  set.seed(70)
  n <- 1000
  ranks <- gaussian_ranks(n, 0.7)
  sample_rho <- cor(ranks, method = "spearman")[1, 2]
  sample_tau <- cor(ranks, method = "kendall")[1, 2]
  fits <- list(`rank grid` = rank_density(ranks, bw = 20, ties = "first"),
               `rank grid, renormalised` = as_density(native_grid(ranks, 30), n),
               `coarse m = 128` = as_density(coarse(ranks, 30, 128), n),
               `coarse m = 64, mix` = as_density(coarse(ranks, 30, 64, mix = 0.01), n))
  for (name in names(fits)) {
    s <- summary(fits[[name]])
    expect_lt(abs(s$spearman - sample_rho), 0.05, label = paste(name, "rho"))
    expect_lt(abs(s$kendall - sample_tau), 0.08, label = paste(name, "tau"))
    expect_gt(s$mutual_information, 0.2)
    draws <- simulate(fits[[name]], nsim = 20000, seed = 1)
    expect_lt(abs(cor(draws, method = "spearman")[1, 2] - s$spearman), 0.05, label = paste(name, "simulated rho"))
  }
})

test_that("simulate draws inside the cells with mass, reproducibly", {
  g <- matrix(0, 4, 4)
  g[1, 4] <- 12
  g[3, 2] <- 4
  draws <- simulate(as_density(g, names = c("x", "y")), nsim = 4000, seed = 42)
  expect_identical(dim(draws), c(4000L, 2L))
  expect_identical(colnames(draws), c("x", "y"))
  expect_true(all(draws > 0 & draws < 1))
  cells <- paste(ceiling(draws[, 1] * 4), ceiling(draws[, 2] * 4))
  expect_setequal(unique(cells), c("1 4", "3 2"))
  expect_equal(mean(cells == "1 4"), 0.75, tolerance = 0.03)
  # uniform inside its cell
  first <- draws[cells == "1 4", ]
  expect_gt(ks.test(first[, 1] * 4, "punif")$p.value, 1e-4)
  expect_gt(ks.test(first[, 2] * 4 - 3, "punif")$p.value, 1e-4)

  # a seed gives the same draw and leaves the session's stream alone
  set.seed(1)
  before <- .Random.seed
  a <- simulate(as_density(g), nsim = 10, seed = 9)
  expect_identical(.Random.seed, before)
  expect_identical(a, simulate(as_density(g), nsim = 10, seed = 9))
  expect_false(identical(a[, 1], simulate(as_density(g), nsim = 10, seed = 10)[, 1]))
  expect_identical(dim(simulate(as_density(g), nsim = 0)), c(0L, 2L))
  for (nsim in list(-1, 2.5, NA, "10", c(1, 2)))
    expect_error(simulate(as_density(g), nsim = nsim), "'nsim' must be a whole number", label = deparse(nsim))
})

test_that("summary prints its measures", {
  out <- capture.output(print(summary(as_density(diag(10, 10), n = 50, names = c("a", "b")))))
  expect_match(out[1], "Copula density of a and b .*10 x 10 grid from 50 observations")
  expect_match(out, "Spearman's rho: +0.99$", all = FALSE)
  expect_match(out, "Kendall's tau: +0.9$", all = FALSE)
  expect_match(out, "mutual information: +2.303 nats", all = FALSE)
})

test_that("logLik of a bandwidth fit is its criterion with one parameter", {
  set.seed(4)
  x <- cbind(rnorm(80), rnorm(80))
  x[, 2] <- x[, 2] + x[, 1]
  sel <- select_bw(x, bw = c(3, 6, 12))
  ll <- logLik(sel)
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), sel$criterion)
  expect_identical(attr(ll, "df"), 1L)
  expect_identical(attr(ll, "nobs"), 80L)
  expect_equal(AIC(sel), -2 * sel$criterion + 2)
  expect_equal(BIC(sel), -2 * sel$criterion + log(80))
  expect_identical(nobs(ll), 80L)
})

test_that("the contour views draw on any grid", {
  pdf(NULL)
  on.exit(dev.off())
  fits <- list(as_density(fgm_grid(30, 0.5)), as_density(coarse(gaussian_ranks(200, 0.5), 10, 16), 200),
               as_density(matrix(1, 1, 1)), as_density(matrix(1, 4, 4)))
  for (dens in fits) {
    expect_identical(expect_silent(kelno:::plot_copula_contour(dens)), dens)
    expect_identical(expect_silent(kelno:::plot_copula_normal(dens, nlevels = 5, col = "grey")), dens)
  }
})

test_that("rank_density serves the exact grid up to n = 2,000 and a coarse one beyond or on request", {
  set.seed(41)
  x <- cbind(rnorm(300), rnorm(300))
  x[, 2] <- x[, 1] + x[, 2]
  ranks <- apply(x, 2L, rank)
  exact <- rank_density(x, bw = 6)
  expect_identical(dim(exact$density), c(300L, 300L))
  expect_identical(rank_density(x, bw = 6, grid = 300)$density, exact$density)
  for (edge in c("renormalise", "none")) {
    small <- rank_density(x, bw = 6, grid = 40, edge = edge, mix = 0.01)
    expect_identical(small$density, coarse(ranks, 6, 40, edge = edge, mix = 0.01))
    expect_identical(c(small$grid, small$n), c(40L, 300L))
  }
  expect_output(print(small), "40 x 40 grid of 300 observations")
  # the toolbox works on either grid, and both describe the same copula up
  # to the coarse cells' own smoothing
  expect_lt(abs(summary(small)$spearman - summary(exact)$spearman), 0.05)

  big <- cbind(runif(2001), runif(2001))
  expect_identical(rank_density(big, bw = 100)$grid, 512L)
  expect_identical(rank_density(big[-1, ], bw = 100)$grid, 2000L)
})
