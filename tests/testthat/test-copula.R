# The copula-scale estimator: the kernel mass at the edges, the mixture with
# independence, the criterion as the sum of the contributions, the order of
# the rows, and what the defaults give on data with a known answer.

# The contributions from the definitions, on the rows in lexicographic order.
ref_contributions <- function(x, bw, ties, method, edge, mix, scale, n_offset = 1) {
  x <- as.matrix(x)
  n <- nrow(x)
  d <- ncol(x)
  lex <- lex_order(x)
  ranks <- apply(x[lex, , drop = FALSE], 2, rank, ties.method = ties)
  ranks <- matrix(ranks, n, d)
  raw <- if (method == "window") {
    first <- order(ranks[, 1], method = "radix")
    out <- double(n)
    out[first] <- window_loglik(ranks[first, , drop = FALSE], bw, n_offset)
    out
  } else {
    allpairs_loglik(ranks, bw, n_offset)
  }
  lost <- 0
  if (edge == "renormalise") {
    m <- ref_mass(bw, n)
    lost <- rowSums(matrix(log(m[floor(ranks)]), n, d))
  }
  log_c <- raw + d * log(n) - lost
  value <- log((1 - mix) * exp(log_c) + mix)
  if (scale == "rank") value <- value - d * log(n)
  out <- double(n)
  out[lex] <- value
  out
}

test_that("the kernel table and the mass each rank can receive follow their definitions", {
  for (case in list(c(0.3, 7), c(1, 20), c(2.5, 9), c(7, 12), c(40, 30), c(300, 25))) {
    bw <- case[1]
    n <- case[2]
    expect_identical(kelno:::kernel_table(bw), ref_table(bw), label = sprintf("table, bw = %g", bw))
    m <- kelno:::kernel_mass(bw, n)
    expect_equal(m, ref_mass(bw, n), tolerance = 1e-15, label = sprintf("M, bw = %g, n = %g", bw, n))
    expect_equal(m, rev(m), tolerance = 1e-15)
  }
  # about 1/2 at the border for a narrow kernel, 1 in the middle
  m <- kelno:::kernel_mass(3, 100)
  expect_equal(m[c(1, 50)], c(0.5 + ref_table(3)[11] / 2, 1), tolerance = 1e-12)
})

test_that("loo_loglik on both scales, with and without the edge correction and the mixture", {
  quiet_ties({
    set.seed(21)
    n <- 45
    x <- cbind(runif(n), sample(6, n, replace = TRUE), rnorm(n))
    settings <- expand.grid(method = c("window", "pairs"), edge = c("renormalise", "none"),
                            mix = c(0, 0.02), scale = c("rank", "copula"), ties = c("average", "max"),
                            stringsAsFactors = FALSE)
    for (k in seq_len(nrow(settings))) {
      s <- settings[k, ]
      label <- paste(names(s), unlist(s), sep = " = ", collapse = ", ")
      got <- loo_loglik(x, 2.5, method = s$method, ties = s$ties, scale = s$scale, edge = s$edge, mix = s$mix)
      expect_equal(got, ref_contributions(x, 2.5, s$ties, s$method, s$edge, s$mix, s$scale),
                   tolerance = 1e-13, label = label)
    }
    # the rank scale is the copula scale less d log n; raw values stay exact
    copula <- loo_loglik(x, 4, scale = "copula")
    expect_equal(loo_loglik(x, 4), copula - 3 * log(n), tolerance = 1e-15)
    expect_identical(loo_loglik(x, 4, edge = "none", mix = 0),
                     local({
                       lex <- lex_order(x)
                       r <- apply(x[lex, ], 2, rank)
                       o <- order(r[, 1], method = "radix")
                       v <- double(n)
                       v[lex[o]] <- window_loglik(r[o, ], 4)
                       v
                     }))
    # the mixture keeps an observation out of reach at log(mix)
    far <- rbind(cbind(1:20, 1:20), c(100, -100))
    expect_identical(loo_loglik(far, 1, mix = 0, scale = "copula")[21], -Inf)
    expect_equal(loo_loglik(far, 1, mix = 0.05, scale = "copula")[21], log(0.05))
    expect_identical(loo_loglik(far, 1, scale = "copula")[21], log(1 / 21))
  })
})

test_that("the criterion is the sum of the copula-scale contributions at every bandwidth", {
  set.seed(22)
  n <- 80
  x <- cbind(rnorm(n), rnorm(n))
  x[, 2] <- x[, 1] + x[, 2]
  for (case in list(list(edge = "renormalise", mix = NULL, method = "window", scale = "copula"),
                    list(edge = "renormalise", mix = 0, method = "pairs", scale = "copula"),
                    list(edge = "none", mix = 0.01, method = "window", scale = "rank"),
                    list(edge = "none", mix = 0, method = "window", scale = "rank"))) {
    sel <- select_bw(x, edge = case$edge, mix = case$mix, method = case$method)
    label <- paste(unlist(case), collapse = ", ")
    expect_identical(sel$scale, case$scale, label = label)
    expect_identical(sel$mix, if (is.null(case$mix)) 1 / n else case$mix, label = label)
    for (b in c(sel$bw, sel$curve$bw[c(1, nrow(sel$curve))])) {
      parts <- loo_loglik(x, b, method = case$method, scale = case$scale, edge = case$edge, mix = case$mix)
      expect_equal(sum(parts), sel$curve$criterion[sel$curve$bw == b][1], label = label)
    }
    # with a mixture no contribution is -Inf
    if (!identical(case$mix, 0)) expect_true(all(is.finite(parts)), label = label)
  }
})

test_that("no result depends on the order of the rows", {
  quiet_ties({
    set.seed(23)
    n <- 40
    base <- cbind(a = round(rnorm(n), 1), b = sample(4, n, replace = TRUE), c = runif(n))
    distinct <- base[!duplicated(base), ]
    with_twins <- rbind(base, base[c(3, 7, 7), ])
    for (ties in c("average", "first", "last", "max", "min")) for (method in c("window", "pairs")) {
      label <- sprintf("ties = %s, method = %s", ties, method)
      # rows equal in every column get equal ranks only from average, max, min
      x <- if (ties %in% c("first", "last")) distinct else with_twins
      ll <- loo_loglik(x, 1.7, ties = ties, method = method, scale = "copula")
      sel <- select_bw(x[, 1:2], ties = ties, method = method)
      dens <- rank_density(with_twins[, 1:2], bw = 3, ties = ties)
      for (k in 1:3) {
        p <- sample(nrow(x))
        expect_identical(loo_loglik(x[p, ], 1.7, ties = ties, method = method, scale = "copula"), ll[p],
                         label = label)
        expect_identical(loo_loglik(x[p, ], 1.7, ties = ties, method = method, edge = "none", mix = 0),
                         loo_loglik(x, 1.7, ties = ties, method = method, edge = "none", mix = 0)[p],
                         label = label)
        expect_identical(without_fields(select_bw(x[p, 1:2], ties = ties, method = method), "call"),
                         without_fields(sel, "call"), label = label)
        q <- sample(nrow(with_twins))
        expect_identical(without_fields(select_bw(with_twins[q, 1:2], ties = ties, method = method, bw = c(1, 2, 4)),
                                        "call"),
                         without_fields(select_bw(with_twins[, 1:2], ties = ties, method = method, bw = c(1, 2, 4)),
                                        "call"),
                         label = label)
        expect_identical(rank_density(with_twins[q, 1:2], bw = 3, ties = ties)$density, dens$density,
                         label = label)
      }
    }
  })
})

test_that("the grid is the native grid of the pseudo-observations' cells, divided by M(row) M(col) and mixed", {
  set.seed(24)
  n <- 50
  x <- sample(10, n, replace = TRUE)
  y <- -x + rnorm(n)
  lex <- lex_order(cbind(x, y))
  # a mid-rank r + 1/2 in cell r + 1 below the middle, r above it
  ranks <- ref_cell(cbind(rank(x[lex]), rank(y[lex])), n, n)
  m <- kelno:::kernel_mass(4, n)
  raw <- distribution(ranks, c(4, 4), 0)
  # with its margins as the kernel gives them (the grid of earlier versions)
  dens <- rank_density(x, y, bw = 4, mix = 0.1, margins = "kernel")
  expect_identical(dens$density, 0.9 * (raw / outer(m, m)) + 0.1)
  expect_identical(rank_density(x, y, bw = 4, mix = 0, margins = "kernel")$density, raw / outer(m, m))
  expect_identical(rank_density(x, y, bw = 4, edge = "none", mix = 0.1, margins = "kernel")$density, 0.9 * raw + 0.1)
  # the product term of the native routine stays reachable
  expect_identical(rank_density(x, y, bw = 4, edge = "none", mix = 0, bw_marginal = 2,
                                product_weight = 0.3, margins = "kernel")$density,
                   distribution(ranks, c(2, 4), 0.3))
  expect_identical(dens[c("bw", "edge", "mix", "ties", "bw_marginal", "product_weight", "n")],
                   list(bw = 4, edge = "renormalise", mix = 0.1, ties = "average", bw_marginal = 4,
                        product_weight = 0, n = as.integer(n)))

  # without bw, select_bw on the same data and settings; a kelno_bw is accepted
  sel <- select_bw(cbind(x, y), ties = "min", mix = 0.05)
  auto <- rank_density(x, y, method = "rank", ties = "min", mix = 0.05)
  expect_identical(auto$bw, sel$bw)
  expect_identical(without_fields(auto$selection, "call"), without_fields(sel, "call"))
  expect_identical(rank_density(x, y, bw = sel, ties = "min", mix = 0.05)$density, auto$density)
  expect_null(rank_density(x, y, bw = sel$bw, ties = "min", mix = 0.05)$selection)
})

test_that("without bw, the bandwidth is chosen on the ranks of the grid, one draw with ties = \"random\"", {
  set.seed(27)
  x <- sample(5, 60, replace = TRUE)
  y <- x + sample(3, 60, replace = TRUE)
  set.seed(1)
  dens <- rank_density(x, y, method = "rank", ties = "random")
  set.seed(1)
  sel <- select_bw(cbind(x, y), ties = "random")
  set.seed(1)
  same_ranks <- rank_density(x, y, bw = sel$bw, ties = "random")
  expect_identical(dens$bw, sel$bw)
  expect_identical(dens$density, same_ranks$density)
  expect_identical(without_fields(dens$selection, "call"), without_fields(sel, "call"))
})

test_that("independence: a flat grid and the top of the search range", {
  set.seed(25)
  n <- 2000
  u <- cbind(runif(n), runif(n))
  dens <- rank_density(u, method = "rank")
  g <- as.matrix(dens)
  b <- n / 10
  blocks <- list(corner = g[1:b, 1:b], corner2 = g[(n - b + 1):n, 1:b],
                 edge = g[1:b, (n / 2 - b / 2):(n / 2 + b / 2)],
                 edge2 = g[(n / 2 - b / 2):(n / 2 + b / 2), n - 0:(b - 1)])
  expect_lt(abs(mean(g) - 1), 0.02)
  for (k in names(blocks)) expect_lt(abs(mean(blocks[[k]]) - 1), 0.15, label = k)
  expect_gte(dens$bw, n / 10)
  # one uniform variable is independence exactly: the criterion rises up to
  # bw = n, which print() reports as the answer, not as a failure
  one <- select_bw(runif(100))
  expect_true(one$independence)
  expect_identical(one$bw, 100)
  expect_output(print(one), "the data look independent")
  expect_false(any(grepl("maximum may lie beyond", capture.output(print(one)))))

  # without the correction the border cells lose their mass
  small <- cbind(runif(400), runif(400))
  raw <- as.matrix(rank_density(small, bw = 40, edge = "none", mix = 0, margins = "kernel"))
  fixed <- as.matrix(rank_density(small, bw = 40, mix = 0, margins = "kernel"))
  corners <- function(g) mean(c(g[1:40, 1:40], g[361:400, 1:40], g[1:40, 361:400], g[361:400, 361:400]))
  expect_lt(corners(raw), 0.6)
  expect_lt(abs(corners(fixed) - 1), 0.2)
  expect_lt(abs(mean(fixed) - 1), 0.01)
  # and the uncorrected criterion keeps falling with the bandwidth, the corrected one rises to 0
  crit <- function(edge) {
    vapply(c(40, 200, 400), function(b) sum(loo_loglik(small, b, scale = "copula", edge = edge, mix = 0)), 0)
  }
  expect_true(all(diff(crit("none")) < 0))
  expect_true(all(diff(crit("renormalise")) > 0))
  expect_lt(abs(crit("renormalise")[3]), 1)
})

test_that("real data: finite criterion, chosen inside the search", {
  skip_if_not_installed("MASS")
  sets <- list(quakes = datasets::quakes[, c("lat", "long")],
               boston = MASS::Boston[, c("lstat", "medv")],
               mtcars = datasets::mtcars[, c("mpg", "wt")])
  for (name in names(sets)) {
    sel <- select_bw(sets[[name]])
    expect_true(is.finite(sel$criterion), label = name)
    expect_gt(sel$criterion, 0, label = name)
    expect_false(sel$at_edge, label = name)
    best <- which(sel$curve$bw == sel$bw)[1]
    expect_true(all(is.finite(sel$curve$criterion)), label = name)
    expect_true(best > 1 && best < nrow(sel$curve), label = name)
  }
  # without the mixture quakes has its optimum on the -Inf cliff, and says so
  expect_warning(cliff <- select_bw(sets$quakes, edge = "none", mix = 0), "next to one at which")
  expect_identical(cliff$curve$criterion[which(cliff$curve$bw == cliff$bw)[1] - 1], -Inf)
})

test_that("the plots mark what they show", {
  set.seed(26)
  x <- cbind(runif(30), runif(30))
  x[, 2] <- x[, 1] + 0.1 * x[, 2]
  sel <- suppressWarnings(select_bw(x, bw = c(0.05, 0.1, 1, 3, 9), mix = 0))
  expect_true(any(sel$curve$criterion == -Inf))
  dens <- rank_density(x, bw = sel, mix = 0)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(sel), sel)
  expect_identical(plot(sel, legend = NULL), sel)
  expect_identical(plot(dens), dens)
  raw <- rank_density(x, bw = 2, edge = "none", mix = 0, margins = "kernel")
  expect_identical(plot(raw), raw)
  for (type in c("contour", "normal", "surface"))
    expect_identical(plot(dens, type = type), dens)
  expect_error(plot(dens, type = "persp"),
               "'type' must be one of \"image\", \"contour\", \"normal\", \"surface\", not \"persp\"")
  # the colour scale is centred at 1
  breaks <- kelno:::density_breaks(c(0, 0.5, 1, 3), 64)
  expect_equal(breaks$log[33], 0)
  expect_equal(range(breaks$log), c(-log(3), log(3)))
  expect_equal(range(kelno:::density_breaks(c(0.2, 0.5, 1), 8)$log), c(log(0.2), -log(0.2)))
})
