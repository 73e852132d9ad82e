# The coarse grid and the toolbox on a fitted grid.

as_density <- function(grid, n = nrow(grid), names = c("u", "v"), reading = "cell") {
  structure(list(density = grid, n = n, names = names, method = "rank", reading = reading), class = "kelno_density")
}
coarse <- function(ranks, bw, m, ...) kelno:::coarse_density(ranks, bw, m, ...)

# The native grid's joint term (product weight 0), n J, and its renormalised
# form, each observation in the cell that holds its pseudo-observation.
native_grid <- function(ranks, bw, edge = "renormalise") {
  n <- nrow(ranks)
  out <- .C("getDistribution", as.integer(n), as.integer(ref_cell(ranks, n, n)), c(bw, bw), 0,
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

# Every value within an absolute tolerance of the expected one.
expect_near <- function(actual, expected, tol, label) {
  expect_lt(max(abs(actual - expected)), tol, label = label)
}

test_that("coarse_density with m = n is the native grid, renormalised or not", {
  set.seed(11)
  cases <- expand.grid(n = c(40, 150), bw = c(0.4, 3, 20, 200), ties = c(FALSE, TRUE),
                       edge = c("renormalise", "none"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    x <- if (cs$ties) matrix(sample(cs$n %/% 4, 2 * cs$n, TRUE), ncol = 2) else matrix(runif(2 * cs$n), ncol = 2)
    ranks <- apply(x, 2L, rank)  # mid-ranks under ties: the cells of their pseudo-observations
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

test_that("a coarse grid bins ranks into the cells of u = r / (n + 1) and matches the fine grid's block means", {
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
  # h1 conditions on the first variable: given u in the full row, V is
  # uniform on (3/4, 1]; h2 given v in the full column, U uniform on (0, 1/4];
  # elsewhere independence
  expect_equal(predict(dens, points, type = "h1"), c(0.6, 0.1, 1, 0, 1, 0.875))
  expect_equal(predict(dens, points, type = "h2"), c(0.4, 0.9, 0, 0.25, 0.5, 1))
  # bilinear between centres, constant within half a cell of the border
  expect_equal(predict(dens, rbind(c(0.125, 0.875), c(0.25, 0.875), c(0.05, 0.99)), reading = "bilinear"),
               c(16, 8, 16))
  expect_named(predict(dens, data.frame(u = 0.1, v = 0.2, row.names = "a")), "a")
})

test_that("the copula of the grid has the properties of a copula", {
  set.seed(5)
  n <- 300
  fits <- list(fine = rank_density(gaussian_ranks(n, 0.7), bw = 15, ties = "first"),
               renormalised = as_density(coarse(gaussian_ranks(n, -0.4), 20, n), n),
               coarse = as_density(coarse(gaussian_ranks(n, 0.5), 20, 32), n),
               `coarse, bilinear` = as_density(coarse(gaussian_ranks(n, 0.5), 20, 32), n, reading = "bilinear"),
               loglinear = rank_density(gaussian_ranks(n, -0.6), method = "loglinear", grid = 40),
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
    # the families' margins are uniform everywhere on the bilinear reading
    margin_tol <- switch(name, fine = 0.1, loglinear = 1e-8, 1.5 / nrow(dens$density))
    expect_lt(max(abs(cdf(grid, 1) - grid)), margin_tol, label = paste(name, "C(u, 1)"))
    expect_lt(max(abs(cdf(1, grid) - grid)), margin_tol, label = paste(name, "C(1, v)"))
    for (type in c("h1", "h2")) {
      given <- c(0.05, 0.5, 0.97)
      for (w in given) {
        h <- if (type == "h1") predict(dens, cbind(w, grid), type = type)
             else predict(dens, cbind(grid, w), type = type)
        expect_true(all(h >= 0 & h <= 1) && all(diff(h) >= 0), label = paste(name, type, w))
        expect_equal(h[c(1, 41)], c(0, 1), label = paste(name, type, w))
      }
    }
  }
  expect_equal(predict(fits$independence, cbind(u, v), type = "cdf"), u * v)
  expect_equal(predict(fits$independence, cbind(u, v), type = "h1"), v)
  expect_equal(predict(fits$independence, cbind(u, v), type = "h2"), u)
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
  expect_equal(predict(dens, cbind(u, v), type = "h1"), du, tolerance = 1e-6)
  expect_equal(predict(dens, cbind(u, v), type = "h2"), dv, tolerance = 1e-6)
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

test_that("summary prints its measures and the likelihood of the fit", {
  out <- capture.output(print(summary(as_density(diag(10, 10), n = 50, names = c("a", "b")))))
  expect_match(out[1], "Copula density of a and b .*10 x 10 grid from 50 observations")
  expect_match(out, "Spearman's rho: +0.99$", all = FALSE)
  expect_match(out, "Kendall's tau: +0.9$", all = FALSE)
  expect_match(out, "Blomqvist's beta: +1$", all = FALSE)
  expect_match(out, "van der Waerden: +0.9", all = FALSE)
  expect_match(out, "mutual information: +2.303 nats", all = FALSE)
  dens <- rank_density(faithful, bw = 12)
  out <- capture.output(print(summary(dens)))
  ll <- logLik(dens)
  expect_match(out, sprintf("logLik %s \\(leave-one-out %s\\), effective parameters %s",
                            format(as.numeric(ll), digits = 6), format(attr(ll, "loo"), digits = 6),
                            format(attr(ll, "df"), digits = 4)), all = FALSE)
  expect_match(out, sprintf("AIC %s, cAIC .*, BIC %s", format(AIC(dens), digits = 6), format(BIC(dens), digits = 6)),
               all = FALSE)
  # the bandwidth on the copula scale beside the rank units
  expect_output(print(dens), "bw = 12 rank units \\(bw / n = 0.04412\\)")
  sel <- select_bw(faithful, bw = c(8, 16, 32))
  expect_output(print(sel), "bandwidth: 16 rank units \\(bw / n = 0.05882 on the copula scale\\)")
  out <- capture.output(print(summary(sel)))
  expect_match(out, "bandwidth: 16 rank units, bw / n = 0.05882", all = FALSE)
  expect_match(out, "3 evaluations \\(3 finite\\) from 8 to 32", all = FALSE)
  expect_identical(summary(sel)$near$bw, c(8, 16, 32))
  expect_identical(summary(sel)$near$below[2], 0)
})

test_that("figures that are not results are NA, with a warning that says why", {
  # cAIC's small-sample correction 2 edf (edf + 1) / (n - edf - 1) is a
  # correction only while edf < n - 1; beyond it is NA, never below AIC
  cases <- list(rank_density(c(1, 2, 3, 4), c(2, 1, 4, 3), method = "logquadratic"),
                rank_density(c(1, 2, 3, 4, 5), c(2, 1, 4, 5, 3), method = "loglinear"))
  for (dens in cases) {
    s <- withCallingHandlers(summary(dens), warning = function(w) {
      expect_match(conditionMessage(w), "^cAIC is NA: the effective number of parameters, [0-9.]+, is at least n - 1")
      invokeRestart("muffleWarning")
    })
    expect_true(is.na(s$caic) == (s$edf >= s$n - 1))
    if (!is.na(s$caic)) expect_gte(s$caic, s$aic)
    expect_true(is.finite(s$aic))
  }
  set.seed(1)
  x <- rnorm(10)
  y <- rnorm(10)
  # a kernel narrower than one rank: every observation is almost all its own estimate
  narrow <- suppressWarnings(rank_density(x, y, bw = 0.2, mix = 0, edge = "none"))
  lost <- "^the leave-one-out log-likelihood is -Inf \\(some observation has density 0 without itself"
  expect_warning(ll <- logLik(narrow), lost)
  # the leave-one-out density of 0 (mix = 0) leaves no leave-one-out figure
  # and no optimism; print() shows NA rather than -Inf, Inf or NaN
  expect_identical(attr(ll, "loo"), NA_real_)
  expect_identical(attr(ll, "optimism"), NA_real_)
  expect_true(is.finite(as.numeric(ll)))
  warned <- character(0)
  s <- withCallingHandlers(summary(narrow), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(warned, lost, all = FALSE)
  expect_match(warned, "^cAIC is NA: the effective number of parameters, 10, is at least n - 1 = 9", all = FALSE)
  expect_identical(c(s$loo, s$optimism, s$caic), rep(NA_real_, 3))
  out <- capture.output(print(s))
  expect_match(out, "leave-one-out NA\\), effective parameters 10 \\(edf; optimism NA\\)", all = FALSE)
  expect_match(out, "cAIC NA", all = FALSE)
  expect_false(any(grepl("Inf|NaN", out)))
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

test_that("the contour views, the surface and the image draw on any grid", {
  pdf(NULL)
  on.exit(dev.off())
  peaked <- matrix(1, 12, 12)
  peaked[1, 1] <- 3000
  fits <- list(as_density(fgm_grid(30, 0.5)), as_density(coarse(gaussian_ranks(200, 0.5), 10, 16), 200),
               as_density(fgm_grid(30, -0.5), reading = "bilinear"), as_density(peaked),
               as_density(matrix(1, 1, 1)), as_density(matrix(1, 4, 4)))
  for (dens in fits) {
    expect_identical(expect_silent(kelno:::plot_copula_contour(dens)), dens)
    expect_identical(expect_silent(kelno:::plot_copula_normal(dens, nlevels = 5, col = "grey")), dens)
    expect_identical(expect_silent(contour(dens)), dens)
    expect_identical(expect_silent(contour(dens, margins = "normal", limit = 2)), dens)
    expect_identical(expect_silent(persp(dens, resolution = 20)), dens)
    expect_identical(expect_silent(plot(dens)), dens)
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
    small <- rank_density(x, bw = 6, grid = 40, edge = edge, mix = 0.01, margins = "kernel")
    expect_identical(small$density, coarse(ranks, 6, 40, edge = edge, mix = 0.01))
    # scaled to uniform margins by default
    expect_identical(rank_density(x, bw = 6, grid = 40, edge = edge, mix = 0.01)$density,
                     kelno:::uniform_margins(small$density)$grid)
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

test_that("h1 conditions on the first variable: the closed forms of a Gaussian copula", {
  rho <- 0.7
  set.seed(17)
  n <- 1500
  z <- rnorm(n)
  sample <- cbind(z, rho * z + sqrt(1 - rho^2) * rnorm(n))
  exact <- gauss_grid(40, rho)
  fits <- list(`exact cells` = list(fit = as_density(exact), tol = 0.03),
               `exact cells, bilinear` = list(fit = as_density(exact, reading = "bilinear"), tol = 0.03),
               rank = list(fit = rank_density(sample, method = "rank"), tol = 0.08),
               logquadratic = list(fit = rank_density(sample, method = "logquadratic"), tol = 0.08))
  u <- c(0.9, 0.1, 0.3, 0.5, 0.7, 0.6)
  v <- c(0.1, 0.9, 0.4, 0.5, 0.6, 0.2)
  w <- c(0.2, 0.5, 0.8, 0.3, 0.6, 0.9)
  for (name in names(fits)) {
    dens <- fits[[name]]$fit
    tol <- fits[[name]]$tol
    expect_near(predict(dens, cbind(u, v), type = "h1"), gauss_h1(u, v, rho), tol, label = paste(name, "h1"))
    # exchangeable: h2(u, v) = P(U <= u | V = v) is h1 with the roles swapped
    expect_near(predict(dens, cbind(u, v), type = "h2"), gauss_h1(v, u, rho), tol, label = paste(name, "h2"))
    expect_near(predict(dens, cbind(u, w), type = "hinv1"), gauss_hinv1(u, w, rho), tol, label = paste(name, "hinv1"))
    expect_near(predict(dens, cbind(w, v), type = "hinv2"), gauss_hinv1(v, w, rho), tol, label = paste(name, "hinv2"))
  }
  # at (0.9, 0.1) the two conventions are 0.001 and 0.999 apart
  expect_lt(predict(fits$rank$fit, c(0.9, 0.1), type = "h1"), 0.01)
})

test_that("the inverse h-functions invert the h-functions on both readings", {
  set.seed(9)
  positive <- matrix(rexp(64) + 0.05, 8, 8)
  holes <- positive
  holes[3:4, ] <- 0                  # two empty rows: flat stretches of h2 and an empty h1 profile
  holes[, 6] <- 0
  cases <- expand.grid(grid = c("positive", "holes"), reading = c("cell", "bilinear"), stringsAsFactors = FALSE)
  u <- c(0, 0.01, 0.2, 0.33, 0.5, 0.66, 0.9, 0.999, 1)
  grid_of <- list(positive = positive, holes = holes)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    dens <- as_density(grid_of[[cs$grid]], reading = cs$reading)
    label <- paste(cs, collapse = ", ")
    x <- expand.grid(a = u, b = u)
    for (type in c("1", "2")) {
      h <- paste0("h", type)
      hinv <- paste0("hinv", type)
      # newdata of hinv1 is (u, w), of hinv2 (w, v)
      w <- predict(dens, x, type = h)
      back <- predict(dens, if (type == "1") cbind(x$a, w) else cbind(w, x$b), type = hinv)
      again <- predict(dens, if (type == "1") cbind(x$a, back) else cbind(back, x$b), type = h)
      expect_equal(again, w, tolerance = 1e-12, label = paste(label, hinv, "h(hinv(w)) = w"))
      if (cs$grid == "positive")
        expect_equal(back, if (type == "1") x$b else x$a, tolerance = 1e-12, label = paste(label, hinv))
      probabilities <- seq(0, 1, length.out = 21)
      q <- predict(dens, if (type == "1") cbind(0.4, probabilities) else cbind(probabilities, 0.4), type = hinv)
      expect_true(all(diff(q) >= 0) && q[1] == 0 && all(q >= 0 & q <= 1), label = paste(label, hinv, "monotone"))
    }
  }
  # a row without mass: independence, h1(u, v) = v and its inverse w
  dens <- as_density(holes)
  expect_equal(predict(dens, cbind(0.3, c(0.2, 0.7)), type = "h1"), c(0.2, 0.7))
  expect_equal(predict(dens, cbind(0.3, c(0.2, 0.7)), type = "hinv1"), c(0.2, 0.7))
})

test_that("every type follows the reading of the grid", {
  set.seed(10)
  m <- 6
  g <- matrix(rexp(m * m) + 0.2, m, m)
  fine <- 600
  x <- (seq_len(fine) - 0.5) / fine
  points <- cbind(c(0.05, 0.3, 0.52, 0.71, 0.96), c(0.9, 0.02, 0.5, 0.4, 0.97))   # off the cell borders
  for (reading in c("cell", "bilinear")) {
    dens <- as_density(g, reading = reading)
    # the copula integrates the density (midpoint rule on 600 x 600 points)
    density <- matrix(predict(dens, expand.grid(x, x)), fine, fine) / mean(g)
    for (k in seq_len(nrow(points))) {
      inside <- outer(x <= points[k, 1], x <= points[k, 2])
      expect_near(predict(dens, points[k, , drop = FALSE], type = "cdf"), sum(density * inside) / fine^2,
                  1e-4, label = paste(reading, "cdf", k))
    }
    # the h-functions are its partial derivatives over the margin's density
    step <- 1e-6
    shift <- cbind(rep(step, nrow(points)), 0)
    du <- (predict(dens, points + shift, type = "cdf") - predict(dens, points - shift, type = "cdf")) / (2 * step)
    margin <- (predict(dens, cbind(points[, 1] + step, 1), type = "cdf") -
                 predict(dens, cbind(points[, 1] - step, 1), type = "cdf")) / (2 * step)
    expect_equal(predict(dens, points, type = "h1"), du / margin, tolerance = 1e-6, label = paste(reading, "h1"))
    # "reading" overrides the fit's reading for every type
    other <- setdiff(c("cell", "bilinear"), reading)
    for (type in c("density", "cdf", "h1", "h2", "hinv1", "hinv2"))
      expect_identical(predict(dens, points, type = type, reading = other),
                       predict(as_density(g, reading = other), points, type = type), label = paste(reading, type))
    # its former name still works, with a deprecation warning
    expect_warning(former <- predict(dens, points, type = "cdf", method = other),
                   "'method' of predict\\(\\) is deprecated")
    expect_identical(former, predict(dens, points, type = "cdf", reading = other))
  }
  # on a grid with uniform margins the bilinear reading has C(u, 1) = u everywhere
  dens <- as_density(fgm_grid(9, 0.7), reading = "bilinear")
  u <- c(0.013, 0.1, 0.37, 0.5, 0.81, 0.99)
  expect_equal(predict(dens, cbind(u, 1), type = "cdf"), u, tolerance = 1e-12)
  expect_equal(predict(dens, cbind(1, u), type = "cdf"), u, tolerance = 1e-12)
})

test_that("the compiled column sums are cumsum()'s, bit for bit", {
  set.seed(3)
  for (shape in list(c(1, 1), c(1, 5), c(2, 3), c(7, 1), c(256, 256), c(300, 2))) {
    # magnitudes far apart, so that the sums round at every step
    g <- matrix(rexp(prod(shape)) * 10^runif(prod(shape), -15, 15), shape[1], shape[2])
    expect_identical(kelno:::column_cumsums(g), ref_column_cumsums(g), label = paste(shape, collapse = " x "))
    expect_identical(kelno:::column_cumsums(g, leading_zero = TRUE), rbind(0, ref_column_cumsums(g)))
  }
  # integers, a length that is not whole columns, flags that are not 0 or 1
  for (call in list(quote(.Call(kelno:::C_columnCumsums$address, 1:4, 2L, 0L, 1L)),
                    quote(.Call(kelno:::C_columnCumsums$address, double(5), 2L, 0L, 1L)),
                    quote(.Call(kelno:::C_columnCumsums$address, double(4), 0L, 0L, 1L)),
                    quote(.Call(kelno:::C_columnCumsums$address, double(4), 2L, 2L, 1L)),
                    quote(.Call(kelno:::C_columnCumsums$address, double(4), 2L, 0L, -1L))))
    expect_error(eval(call), "columnCumsums: ", label = deparse1(call))
})

test_that("the compiled readers give the bits of the readers written out in R, on any number of threads", {
  set.seed(12)
  cases <- expand.grid(m = c(1, 2, 3, 7, 64), reading = c("cell", "bilinear"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    m <- cases$m[k]
    reading <- cases$reading[k]
    g <- matrix(rexp(m * m), m, m)
    g[sample(m * m, m %/% 3)] <- 0           # empty cells, and for m = 7 and 64 empty stretches
    if (m >= 7) g[2, ] <- 0
    # the cell borders and centres, the ends, and points between
    edges <- c(0, 1, (0:m) / m, pmin(((0:m) + 0.5) / m, 1))
    u <- c(edges, runif(300))
    v <- c(rev(edges), runif(300))
    label <- sprintf("m = %d, %s", m, reading)
    expect_identical(kelno:::reading_density(g, u, v, reading), ref_reading_density(g, u, v, reading),
                     label = paste(label, "density"))
    expect_identical(kelno:::reading_cdf(g, u, v, reading), ref_reading_cdf(g, u, v, reading),
                     label = paste(label, "cdf"))
    for (grid in list(g, t(g))) {
      expect_identical(kelno:::conditional_cdf(grid, u, v, reading), ref_conditional_cdf(grid, u, v, reading),
                       label = paste(label, "conditional cdf"))
      expect_identical(kelno:::conditional_quantile(grid, u, v, reading), ref_conditional_quantile(grid, u, v, reading),
                       label = paste(label, "conditional quantile"))
    }
    # a margin: the profile of one column, as the dependence measures read it
    profile <- kelno:::conditional_profile(matrix(g[, 1L] + 0.1, ncol = 1L), 0.5, reading)
    reference <- ref_conditional_profile(matrix(g[, 1L] + 0.1, ncol = 1L), 0.5, reading)
    expect_identical(kelno:::profile_cdf(profile, u), ref_profile_cdf(reference, u), label = paste(label, "margin cdf"))
    total <- ref_profile_total(reference)
    expect_identical(kelno:::profile_quantile(profile, u * total), ref_profile_quantile(reference, u * total),
                     label = paste(label, "margin quantile"))
  }
  # from 50,000 points the readers share them out over threads, with the same bits
  dens <- as_density(matrix(rexp(400), 20, 20), reading = "bilinear")
  points <- matrix(runif(2 * 60000), ncol = 2)
  alone <- withr_threads(1, lapply(c("density", "cdf", "h1", "h2", "hinv1", "hinv2"),
                                   function(type) predict(dens, points, type = type)))
  shared <- withr_threads(3, lapply(c("density", "cdf", "h1", "h2", "hinv1", "hinv2"),
                                    function(type) predict(dens, points, type = type)))
  expect_identical(shared, alone)
  expect_identical(withr_threads(3, simulate(dens, 60000, seed = 4)), withr_threads(1, simulate(dens, 60000, seed = 4)))
})

test_that("the readers in compiled code refuse what does not fit, before writing", {
  g <- matrix(1, 4, 4)
  bad <- list(
    # the baseline, which fits; then integer points, an odd count, a point
    # outside [0, 1] or NaN, a grid of another side, no such reading, no
    # thread, corners that are not (m + 1)^2, a conditioning column of one
    # value that is not the second, a mode beyond 3, a cell beyond m^2, a
    # uniform at 0
    quote(.Call(kelno:::C_readDensity$address, 4L, as.double(g), c(0.5, 0.5), 1L, 1L)),
    quote(.Call(kelno:::C_readDensity$address, 4L, as.double(g), 1:2, 1L, 1L)),
    quote(.Call(kelno:::C_readDensity$address, 4L, as.double(g), c(0.5, 0.5, 0.5), 1L, 1L)),
    quote(.Call(kelno:::C_readDensity$address, 4L, as.double(g), c(0.5, 1.5), 1L, 1L)),
    quote(.Call(kelno:::C_readDensity$address, 4L, as.double(g), c(0.5, NaN), 1L, 1L)),
    quote(.Call(kelno:::C_readDensity$address, 5L, as.double(g), c(0.5, 0.5), 1L, 1L)),
    quote(.Call(kelno:::C_readDensity$address, 4L, as.double(g), c(0.5, 0.5), 2L, 1L)),
    quote(.Call(kelno:::C_readDensity$address, 4L, as.double(g), c(0.5, 0.5), 1L, 0L)),
    quote(.Call(kelno:::C_readCdf$address, 4L, as.double(g), c(0.5, 0.5), 1L, 1L)),
    quote(.Call(kelno:::C_readProfile$address, 4L, 4L, double(20), as.double(g), 2L, c(0.5, 0.5, 0.2), 2L, 1L, 3L, 1L)),
    quote(.Call(kelno:::C_readProfile$address, 4L, 4L, double(20), as.double(g), 1L, c(0.5, 0.2), 1L, 1L, 4L, 1L)),
    quote(.Call(kelno:::C_readDraws$address, 4L, c(1L, 17L), c(0.5, 0.5, 0.5, 0.5), 1L, 1L)),
    quote(.Call(kelno:::C_readDraws$address, 4L, c(1L, 2L), c(0.5, 0, 0.5, 0.5), 1L, 1L)))
  expect_identical(eval(bad[[1L]]), 1)
  for (call in bad[-1L]) expect_error(eval(call), "read[A-Za-z]+: ", label = deparse1(call))
})

test_that("an empty newdata gives empty values of every type and reading", {
  for (reading in c("cell", "bilinear")) for (type in c("density", "cdf", "h1", "h2", "hinv1", "hinv2")) {
    dens <- as_density(matrix(c(1, 2, 3, 2), 2, 2), reading = reading)
    expect_identical(predict(dens, matrix(0, 0, 2), type = type), numeric(0), label = type)
    # a data frame of no rows, as a matrix of none
    expect_identical(predict(dens, data.frame(u = numeric(0), v = numeric(0)), type = type), numeric(0), label = type)
  }
  dens <- rank_density(faithful, bw = 10)
  expect_identical(predict(dens, faithful[0, ], scale = "data"), numeric(0))
  expect_identical(predict(dens, faithful[0, 2:1]), numeric(0))
  expect_identical(pseudo_obs(dens, faithful[0, ]), matrix(0, 0, 2, dimnames = list(NULL, names(faithful))))
})

test_that("dates, times and time differences are taken as their numbers, as rank() takes them", {
  set.seed(31)
  n <- 40
  seconds <- round(rnorm(n) * 1e5)
  days <- sample(1000, n)
  hours <- round(rnorm(n), 2)
  times <- data.frame(t = as.POSIXct("2020-01-01", tz = "UTC") + seconds, d = as.Date("2021-06-01") + days,
                      h = as.difftime(hours, units = "hours"))
  numbers <- cbind(t = seconds, d = days, h = hours)
  expect_identical(quiet_ties(loo_loglik(times, 2)), quiet_ties(loo_loglik(numbers, 2)))
  expect_identical(rank_density(times$t, times$h, bw = 3)$density, rank_density(seconds, hours, bw = 3)$density)
  expect_identical(rank_density(as.POSIXlt(times$t), times$d, bw = 3)$density,
                   rank_density(seconds, days, bw = 3)$density)
  dens <- rank_density(times[, c("t", "h")], bw = 3)
  expect_identical(unname(predict(dens, times[1:3, c("t", "h")], scale = "data")), fitted(dens)[1:3])
})

test_that("the grid and predict place an observation alike: the cell of its pseudo-observation (faithful)", {
  n <- nrow(faithful)
  ranks <- apply(faithful, 2L, rank)
  dens <- rank_density(faithful, bw = 10)
  cells <- ref_cell(ranks, n, n)
  expect_identical(fitted(dens), setNames(dens$density[cells], rownames(faithful)))
  # the floor of a mid-rank, the rule of earlier versions, is another cell on a quarter of the coordinates
  expect_identical(sum(cells != floor(ranks)), 124L)
  # on a coarse grid too
  coarse_fit <- rank_density(faithful, bw = 10, grid = 50)
  expect_identical(unname(fitted(coarse_fit)), coarse_fit$density[ref_cell(ranks, n, 50)])
  # the raw data on the data scale are the fitted values
  for (fit in list(dens, coarse_fit, rank_density(faithful, method = "loglinear")))
    expect_identical(predict(fit, faithful, scale = "data"), fitted(fit))
  # mid-ranks round towards the middle, so reversing a variable mirrors the
  # grid (n odd: no mid-rank is the middle itself)
  odd <- faithful[-1, ]
  a <- rank_density(odd, bw = 10)$density
  b <- rank_density(cbind(odd$eruptions, -odd$waiting), bw = 10)$density
  expect_equal(b, a[, rev(seq_len(ncol(a)))], tolerance = 1e-12)
})

test_that("pseudo_obs and predict(scale = \"data\") take raw values through the sample's margins", {
  # column a has four values: the ties warning is expected
  quiet_ties({
    x <- data.frame(a = c(3, 1, 2, 2, 5, 2), b = c(10, 40, 20, 30, 60, 50))
    n <- nrow(x)
    new <- data.frame(a = c(2, 0, 9, 2.5, 1), b = c(25, 5, 70, 60, 40))
    # the rank among the sample: below the sample, above it, between values, tied
    below <- c(1, 0, 6, 4, 0)
    upto <- c(4, 0, 6, 4, 1)
    cases <- list(average = (below + upto + 1) / 2, first = (below + upto + 1) / 2, max = upto, min = below + 1)
    for (ties in names(cases)) {
      dens <- rank_density(x, bw = 1, ties = ties)
      expect_identical(unname(pseudo_obs(dens, new)[, "a"]), cases[[ties]] / (n + 1), label = ties)
      if (ties != "first")
        expect_identical(pseudo_obs(dens, x), pseudo_obs(dens)[, c("a", "b")], ignore_attr = TRUE, label = ties)
    }
    # tied values under "first" share their ranks' mean
    expect_identical(unname(pseudo_obs(rank_density(x, bw = 1, ties = "first"), x)[, "a"]),
                     rank(x$a, ties.method = "average") / (n + 1))
    # columns by name, in any order and among others; unnamed ones by position
    dens <- rank_density(x, bw = 1)
    swapped <- data.frame(extra = 1:5, b = new$b, a = new$a)
    expect_identical(predict(dens, swapped, scale = "data"), predict(dens, as.matrix(new), scale = "data"))
    expect_identical(predict(dens, unname(as.matrix(new)), scale = "data"), predict(dens, new, scale = "data"))
    on_unit <- data.frame(b = c(0.2, 0.9), a = c(0.5, 0.1))
    expect_identical(predict(dens, on_unit, type = "cdf"), predict(dens, cbind(c(0.5, 0.1), c(0.2, 0.9)), type = "cdf"))
  })
})

test_that("logLik, AIC, BIC and nobs of a density fit: in-sample, with the effective parameters as its df", {
  set.seed(21)
  x <- cbind(a = rnorm(150), b = rnorm(150))
  x[, 2] <- x[, 1] + x[, 2]
  copula_values <- function(bw, edge, mix) loo_loglik(x, bw, scale = "copula", edge = edge, mix = mix)
  copula_loo <- function(bw, edge, mix) sum(copula_values(bw, edge, mix))
  # the rank family's own margins scaled: each value read through the factors of its cell
  scaled_loo <- function(fit) {
    u <- pseudo_obs(fit)
    m <- nrow(fit$density)
    factors <- fit$margin_factors
    sum(copula_values(fit$bw, fit$edge, fit$mix) +
          log(factors$rows[ceiling(u[, 1] * m)] * factors$cols[ceiling(u[, 2] * m)]))
  }
  pairs <- select_bw(x, method = "pairs", n_offset = 0, bw = c(6, 9, 12))
  rank <- rank_density(x, method = "rank")
  fits <- list(list(fit = rank_density(x, method = "rank", margins = "kernel"), loo = NULL),
               list(fit = rank, loo = scaled_loo(rank)),
               list(fit = rank_density(x, bw = 9, margins = "kernel"), loo = copula_loo(9, "renormalise", 1 / 150)),
               # a search by other sums: the estimate's own leave-one-out figure, not the search's
               list(fit = rank_density(x, bw = pairs, margins = "kernel"),
                    loo = copula_loo(pairs$bw, "renormalise", 1 / 150)),
               list(fit = rank_density(x, bw = 9, edge = "none", mix = 0.02, margins = "kernel"),
                    loo = copula_loo(9, "none", 0.02)),
               list(fit = rank_density(x, method = "loglinear"), loo = NULL),
               list(fit = rank_density(x), loo = NULL))
  for (case in fits) {
    dens <- case$fit
    label <- paste(dens$method, dens$margins)
    ll <- logLik(dens)
    loo <- if (is.null(case$loo)) dens$criterion else case$loo
    edf <- attr(ll, "df")
    expect_s3_class(ll, "logLik")
    expect_equal(as.numeric(ll), sum(log(fitted(dens))), tolerance = 1e-12, label = label)
    expect_equal(attr(ll, "loo"), loo, tolerance = 1e-12, label = label)
    expect_equal(attr(ll, "optimism"), as.numeric(ll) - loo, tolerance = 1e-12, label = label)
    # each observation's share of the estimate at it is below what its deletion costs in log density
    expect_true(edf > 1 && edf < attr(ll, "optimism") + 1, label = label)
    expect_equal(AIC(dens), -2 * as.numeric(ll) + 2 * edf, tolerance = 1e-12, label = label)
    expect_equal(BIC(dens), -2 * as.numeric(ll) + log(150) * edf, label = label)
    expect_identical(nobs(dens), 150L)
    if (!is.null(dens$loo)) expect_equal(sum(dens$loo), loo, tolerance = 1e-12)
  }
  # the rank family's edf is the trace of its hat matrix: on untied data the
  # exact grid's cell at an observation is the kernel estimate there, and the
  # observation's own share of it what is left when the estimate without it
  # (weighted (n - 1) / n) and the mixture's share are taken away
  for (mix in c(1 / 150, 0.05)) {
    dens <- rank_density(x, bw = 9, mix = mix, margins = "kernel")
    inside <- fitted(dens)
    without <- exp(copula_values(9, "renormalise", mix))
    expect_equal(attr(logLik(dens), "df"), sum((inside - 149 / 150 * without - mix / 150) / inside),
                 tolerance = 1e-10, label = paste("mix", mix))
    # the margin factors cancel: the same edf with uniform margins
    expect_equal(attr(logLik(rank_density(x, bw = 9, mix = mix)), "df"), attr(logLik(dens), "df"),
                 tolerance = 1e-12)
  }
  # the local fits and the stack: the same share, from the fit's own
  # leave-one-out and in-sample values (the mixture's share aside, 1 / n^2 a point)
  # (the kernel families of "auto": a parametric family's share is
  # 1 - loo / inside, about its number of parameters, test-stack.R)
  for (method in c("probit", "logquadratic", "auto")) {
    dens <- if (method == "auto") rank_density(x, family_set = "nonparametric") else rank_density(x, method = method)
    share <- sum(1 - 149 / 150 * exp(dens$loo) / fitted(dens))
    expect_lt(abs(attr(logLik(dens), "df") - share), 0.05, label = method)
  }
  # the sums do not depend on the order of the rows
  perm <- sample(150)
  expect_identical(logLik(rank_density(x[perm, ], bw = 9)), logLik(rank_density(x, bw = 9)))
  expect_identical(nobs(select_bw(x, bw = c(4, 8))), 150L)
})

test_that("summary gives the measures of known copulas", {
  rho <- 0.6
  gauss <- gauss_grid(40, rho)
  theta <- 0.8
  # Gaussian: Spearman (6 / pi) asin(rho / 2), Kendall and Blomqvist (2 / pi) asin(rho), van der Waerden rho;
  # FGM: theta / 3, 2 theta / 9, theta / 4, theta / pi (E[qnorm(U) (1 - 2U)] = -1 / sqrt(pi))
  closed <- list(gauss = c(6 / pi * asin(rho / 2), 2 / pi * asin(rho), 2 / pi * asin(rho), rho),
                 fgm = c(theta / 3, 2 * theta / 9, theta / 4, theta / pi),
                 independence = c(0, 0, 0, 0))
  grids <- list(gauss = gauss, fgm = fgm_grid(50, theta), independence = matrix(1, 8, 8))
  # the grid holds the copula's exact cells (or, FGM being bilinear, exact
  # centre values); rho, tau and the normal scores differ from the copula's
  # by the grid's resolution, beta at the corner (1/2, 1/2) not at all
  tolerance <- list(cell = c(2e-3, 2e-3, 1e-10, 1e-2), bilinear = c(2e-3, 2e-3, 1e-3, 1e-2))
  measures <- c("spearman", "kendall", "blomqvist", "van_der_waerden")
  for (name in names(grids)) for (reading in c("cell", "bilinear")) {
    s <- summary(as_density(grids[[name]], reading = reading))
    for (k in seq_along(measures))
      expect_near(s[[measures[k]]], closed[[name]][k], tolerance[[reading]][k],
                  label = paste(name, reading, measures[k]))
  }
  expect_identical(unlist(summary(as_density(matrix(1, 8, 8), reading = "bilinear"))["mutual_information"]),
                   c(mutual_information = 0))
})

test_that("summary integrates each reading exactly or to quadrature accuracy", {
  set.seed(12)
  skewed <- matrix(rexp(100) + 0.1, 10, 10) * outer(1:10, 1:10)
  uniform <- kelno:::uniform_margins(skewed)$grid
  grids <- list(`skewed margins` = skewed, `uniform margins` = uniform, `one cell` = matrix(2, 1, 1))
  for (name in names(grids)) for (reading in c("cell", "bilinear")) {
    g <- grids[[name]]
    s <- summary(as_density(g, reading = reading))
    ref <- ref_measures(g, reading)
    for (measure in c("spearman", "kendall", "van_der_waerden", "mutual_information"))
      expect_near(s[[measure]], ref[[measure]], 2e-4, label = paste(name, reading, measure))
    # beta is 4 C - 1 at the medians of the margins, as predict() gives C
    medians <- c(kelno:::margin_median(rowSums(g), reading), kelno:::margin_median(colSums(g), reading))
    expect_equal(predict(as_density(g, reading = reading), medians, type = "cdf"), (s$blomqvist + 1) / 4,
                 label = paste(name, reading, "beta"))
    expect_equal(predict(as_density(g, reading = reading), cbind(medians[1], 1), type = "cdf"), 0.5,
                 label = paste(name, reading, "median"))
  }
  # two draws from interior hats: P(X_(a-1) <= X_a) = 1 - P(sum of four uniforms > 3) = 1 - 1/24
  expect_equal(kelno:::hat_order(7)[3:6], rep(23 / 24, 4), tolerance = 1e-14)
  # the same ordering with a probability 1 of the cell below is the cell reading's Kendall
  g <- skewed / sum(skewed)
  expect_equal(4 * sum(g * t(kelno:::order_rows(t(kelno:::order_rows(g, rep(1, 10))), rep(1, 10)))) - 1,
               summary(as_density(skewed))$kendall, tolerance = 1e-14)
})

test_that("simulate draws from the reading of the grid", {
  set.seed(3)
  g <- matrix(rexp(25), 5, 5)
  g[2, ] <- 0
  points <- cbind(c(0.05, 0.1, 0.3, 0.55, 0.8, 0.97), c(0.5, 0.95, 0.2, 0.6, 0.3, 0.97))
  for (reading in c("cell", "bilinear")) {
    dens <- as_density(g, reading = reading)
    draws <- simulate(dens, nsim = 40000, seed = 5)
    expect_true(all(draws > 0 & draws < 1))
    below <- function(k) mean(draws[, 1] <= points[k, 1] & draws[, 2] <= points[k, 2])
    empirical <- vapply(seq_len(nrow(points)), below, double(1))
    expect_near(empirical, predict(dens, points, type = "cdf"), 0.01, label = reading)
  }
  # the bilinear reading spreads into the empty row's cells, the cell reading does not
  inside <- function(draws) mean(ceiling(draws[, 1] * 5) == 2)
  expect_identical(inside(simulate(as_density(g), nsim = 2000, seed = 1)), 0)
  expect_gt(inside(simulate(as_density(g, reading = "bilinear"), nsim = 2000, seed = 1)), 0.05)
})

test_that("the key and the axes are labelled in plain round numbers", {
  key <- function(top) kelno:::key_text(kelno:::key_labels(kelno:::density_breaks(c(1 / top, top), 64)$log))
  cases <- list(list(top = 1.01, labels = c("0.95", "1", "1.05", "1.1")),      # independence: no 0.952
                list(top = 1.3, labels = c("0.8", "0.9", "1", "1.1", "1.2", "1.3")),
                list(top = 5, labels = c("1/4", "1/2", "1", "2", "4")),
                list(top = 3000, labels = c("1/512", "1/64", "1/8", "1", "8", "64", "512")))
  for (cs in cases) expect_identical(key(cs$top), cs$labels, label = format(cs$top))
  expect_identical(kelno:::plain_numbers(c(0.5, 1, 5, 50, 500, 5000)), c("0.5", "1", "5", "50", "500", "5000"))
  # contours: powers of 2 from 1/4 to the bulk of the values, not into a narrow peak
  peaked <- matrix(1.5, 20, 20)
  peaked[1:10, 11:20] <- 0.2
  peaked[1, 1] <- 500
  expect_identical(kelno:::contour_levels(peaked / mean(peaked)), c(0.25, 0.5, 1, 2))
})
