# What a user coming from rvinecopulib or kdecopula relies on: the table of
# behaviours (helper-behaviour.R), and the properties that need a sample of
# their own: every method a proper copula on tied data, the peers'
# pseudo-observations, the sample's tail dependence, the bandwidth's units,
# the pictures and a clean build.

test_that("the behaviours of the table hold", {
  table <- behaviours()
  env <- list2env(table$fixture)
  for (case in table$cases) {
    value <- eval(case[[1]], env)
    expected <- if (is.language(case[[2]])) eval(case[[2]], env) else case[[2]]
    label <- deparse1(case[[1]])
    if (is.null(case$check)) expect_equal(value, expected, tolerance = 1e-12, label = label)
    else expect_true(case$check(value, expected), label = label)
  }
})

# A function of a peer package, from the library of KELNO_PEERS_LIB (where
# the benches install them) or R's own; NULL when it is not installed.
peer_function <- function(package, name) {
  peers <- Sys.getenv("KELNO_PEERS_LIB")
  space <- tryCatch(loadNamespace(package, lib.loc = c(if (nzchar(peers)) peers, .libPaths())),
                    error = function(e) NULL)
  if (is.null(space)) NULL else getExportedValue(space, name)
}

test_that("pseudo_obs() gives rvinecopulib's and copula's pseudo-observations on untied data", {
  set.seed(62)
  x <- cbind(a = rnorm(50), b = rexp(50))
  rvine <- peer_function("rvinecopulib", "pseudo_obs")
  pobs <- peer_function("copula", "pobs")
  if (!is.null(rvine)) expect_identical(pseudo_obs(x), rvine(x))
  if (!is.null(pobs)) expect_equal(pseudo_obs(x), pobs(x), tolerance = 1e-15)
  # rvinecopulib's lower_tail, and ties broken as rank_density() breaks them
  expect_identical(pseudo_obs(x, lower_tail = FALSE), 1 - pseudo_obs(x))
  # (the second column's ranks are not those of the first reversed under
  # any ties method: such a pair has no copula density to fit)
  tied <- cbind(c(1, 2, 2, 3, 3, 3), c(6, 3, 4, 5, 1, 2))
  perm <- c(4, 1, 6, 2, 5, 3)
  for (ties in c("average", "first", "last", "max", "min")) {
    expect_identical(pseudo_obs(tied, ties = ties), pseudo_obs(quiet_ties(rank_density(tied, bw = 2, ties = ties))),
                     ignore_attr = TRUE, label = ties)
    expect_identical(pseudo_obs(tied[perm, ], ties = ties), pseudo_obs(tied, ties = ties)[perm, ], label = ties)
  }
})

# A sample with ties in both columns, as MASS::geyser (4 % of the pairs of
# durations tie) and rounded data have them.
tied_copula_sample <- function(n, digits, seed) {
  set.seed(seed)
  z <- rnorm(n)
  cbind(round(z, digits), round(0.7 * z + sqrt(0.51) * rnorm(n), digits))
}

test_that("every method is a proper copula, on every tie pattern: C(u, 1) = u, h = dC/du in [0, 1], uniform draws", {
  samples <- list(untied = tied_copula_sample(300, 8, 63), rounded = tied_copula_sample(300, 1, 64))
  if (requireNamespace("MASS", quietly = TRUE)) samples$geyser <- MASS::geyser
  grid <- seq(0, 1, length.out = 41)
  quiet_ties(for (name in names(samples)) for (method in c("rank", "auto", "logquadratic")) {
    for (ties in c("average", "first", "max")) {
      dens <- rank_density(samples[[name]], method = method, ties = ties)
      label <- paste(name, method, ties)
      cdf <- function(u, v) predict(dens, cbind(u, v), type = "cdf")
      expect_lt(max(abs(cdf(grid, 1) - grid), abs(cdf(1, grid) - grid)), 1e-6, label = label)
      # h1 is the derivative of C in u, and a distribution function in v
      u <- c(0.1234, 0.5017, 0.9071)      # inside a cell of every grid here
      step <- 1e-5
      for (at in u) {
        h <- predict(dens, cbind(at, grid), type = "h1")
        expect_true(all(h >= 0 & h <= 1) && all(diff(h) >= 0), label = label)
        slope <- (cdf(at + step, grid) - cdf(at - step, grid)) / (2 * step)
        expect_lt(max(abs(slope - h)), 1e-3, label = paste(label, at))
      }
      if (ties == "average") {
        draws <- simulate(dens, 4000, seed = 1)
        expect_gt(stats::ks.test(draws[, 1], "punif")$p.value, 1e-3, label = label)
        expect_gt(stats::ks.test(draws[, 2], "punif")$p.value, 1e-3, label = label)
      }
    }
  })
})

test_that("uniform margins move the rank family's fit, and the kernel's margins are still reachable", {
  skip_if_not_installed("MASS")
  x <- MASS::geyser
  quiet_ties({
    scaled <- rank_density(x, method = "rank")
    kernel <- rank_density(x, method = "rank", margins = "kernel")
  })
  expect_identical(scaled$bw, kernel$bw)
  expect_identical(without_fields(scaled$selection), without_fields(kernel$selection))
  expect_identical(scaled$density, kelno:::uniform_margins(kernel$density)$grid)
  # the kernel's own grid is not a copula on tied data (geyser: 4 % of the pairs of durations tie)
  borders <- seq(0, 1, length.out = 301)
  expect_gt(max(abs(predict(kernel, cbind(1, borders), type = "cdf") - borders)), 0.015)
  expect_gt(diff(range(colMeans(kernel$density))), 0.5)
  expect_lt(max(abs(predict(scaled, cbind(1, borders), type = "cdf") - borders)), 1e-8)
  expect_output(print(scaled), "margins scaled to uniform")
  expect_output(print(kernel), "margins as the kernel gives them \\(margins = \"kernel\"\\)")
})

test_that("the sample's tail dependence: Schmidt and Stadtmueller's estimator and its standard error", {
  # Clayton theta = 2: lower tail dependence 2^(-1/2), none in the upper tail
  set.seed(66)
  n <- 5000
  frailty <- rgamma(n, 1 / 2)
  x <- (1 + matrix(rexp(2 * n), n) / frailty)^(-1 / 2)
  found <- dependence(x)
  k <- floor(sqrt(n))
  expect_identical(attr(found, "k"), k)
  ranks <- apply(x, 2L, rank)
  expect_identical(found["lower_tail", "sample"], sum(ranks[, 1] <= k & ranks[, 2] <= k) / k)
  expect_identical(found["upper_tail", "sample"], sum(ranks[, 1] > n - k & ranks[, 2] > n - k) / k)
  expect_lt(abs(found["lower_tail", "sample"] - 2^-0.5), 3 * found["lower_tail", "se"])
  expect_lt(found["upper_tail", "sample"], 0.15)
  expect_true(found["lower_tail", "se"] > 0.02 && found["lower_tail", "se"] < 0.1)
  # the kernel families have none, its sample's coefficients stand beside
  kernel <- rank_density(x[1:1000, ], family_set = "nonparametric")
  s <- summary(kernel)
  expect_identical(s$tail$fit, c(0, 0))
  expect_identical(s$tail$sample, dependence(x[1:1000, ])[c("lower_tail", "upper_tail"), "sample"])
  expect_output(print(s), "lower tail: +0 +0\\.[0-9]+ \\(s\\.e\\. 0\\.[0-9]+\\)")
  # with the parametric families, its parametric components', weighted
  dens <- rank_density(x[1:1000, ], family_set = "all")
  s <- summary(dens)
  implied <- Reduce(`+`, lapply(dens$mixture$components, function(part) part$weight * unname(part$tail)))
  expect_identical(s$tail$fit, implied)
  expect_gt(s$tail$fit[1L], 0.5)
  expect_output(print(s), "lower tail: +0\\.[0-9]+ +0\\.[0-9]+ \\(s\\.e\\. 0\\.[0-9]+\\)")
  expect_output(print(s), "Schmidt and Stadtmueller's estimator, k = 31 ranks a tail")
  # a larger k, and the result does not depend on the order of the rows
  expect_identical(attr(dependence(x, k = 200), "k"), 200)
  perm <- sample(n)
  expect_identical(dependence(x[perm, ]), found)
})

test_that("the sample's measures are the rank statistics, summed in an order the rows do not change", {
  set.seed(67)
  x <- tied_copula_sample(500, 1, 67)
  ranks <- apply(x, 2L, rank)
  n <- nrow(x)
  found <- dependence(x)
  expect_equal(found["kendall", "sample"], cor(x, method = "kendall")[1, 2], tolerance = 1e-14)
  expect_equal(found["spearman", "sample"], cor(x, method = "spearman")[1, 2], tolerance = 1e-14)
  expect_equal(found["blomqvist", "sample"], 4 * mean(ranks[, 1] / (n + 1) <= 0.5 & ranks[, 2] / (n + 1) <= 0.5) - 1)
  expect_equal(found["gini", "sample"],
               sum(abs(ranks[, 1] + ranks[, 2] - n - 1) - abs(ranks[, 1] - ranks[, 2])) / floor(n^2 / 2))
  scores <- qnorm(ranks / (n + 1))
  expect_equal(found["van_der_waerden", "sample"], sum(scores[, 1] * scores[, 2]) / sum(qnorm(1:n / (n + 1))^2))
  expect_identical(dependence(x[sample(n), ]), found)
  # Kendall's tau b against its definition by all pairs, bit for bit (the
  # counts are exact): ties in either column and in both, mid-ranks, runs
  # in order and reversed, sizes that are not powers of 2, a constant
  # column; and all of them in one call, as a vine's trees take them
  tau_b <- function(r, s) {
    n <- length(r)
    upper <- outer(seq_len(n), seq_len(n), "<")
    pairs <- function(tied) sum(upper & tied)
    n0 <- n * (n - 1) / 2
    n1 <- pairs(outer(r, r, "=="))
    n2 <- pairs(outer(s, s, "=="))
    n3 <- pairs(outer(r, r, "==") & outer(s, s, "=="))
    # discordant: the pairs strictly ordered by r whose s are strictly reversed
    discordant <- pairs(outer(r, r, "<") & outer(s, s, ">") | outer(r, r, ">") & outer(s, s, "<"))
    if (n0 == n1 || n0 == n2) return(NA_real_)
    (n0 - n1 - n2 + n3 - 2 * discordant) / sqrt((n0 - n1) * (n0 - n2))
  }
  cases <- list(list(sample(20, 300, replace = TRUE), rank(round(rnorm(300), 1))),
                list(1:37, 37:1), list(1:37, 1:37), list(c(2, 1), c(1, 2)), list(5, 3), list(numeric(0), numeric(0)),
                list(c(rep(3, 10), rep(1, 7), 2), c(1:9, rep(4, 9))), list(rep(1, 6), 1:6),
                list(round(runif(1001), 2), round(runif(1001), 1)))
  for (case in cases) expect_identical(kelno:::kendall_tau(case[[1]], case[[2]]), tau_b(case[[1]], case[[2]]))
  same <- cases[c(2, 3)]
  expect_identical(kelno:::kendall_taus(same), vapply(same, function(p) tau_b(p[[1]], p[[2]]), double(1)))
})

test_that("Gini's gamma of a grid: exact under either reading, the FGM copula's 4 theta / 15 in the limit", {
  # the reference: E[2 (|U + V - 1| - |U - V|)] by the midpoint rule on a
  # lattice 100 times finer than the grid, read as predict() reads it, with
  # each coordinate taken through its margin, F1(u) = C(u, 1), F2(v) = C(1, v)
  reference <- function(dens, fine = 100) {
    k <- fine * nrow(dens$density)
    at <- (seq_len(k) - 0.5) / k
    points <- expand.grid(u = at, v = at)
    density <- predict(dens, points)
    f1 <- predict(dens, cbind(at, 1), type = "cdf")[rep(seq_len(k), k)]
    f2 <- predict(dens, cbind(1, at), type = "cdf")[rep(seq_len(k), each = k)]
    2 * sum((abs(f1 + f2 - 1) - abs(f1 - f2)) * density) / sum(density)
  }
  grid_density <- function(g, reading) {
    structure(list(density = g, n = 100L, names = c("u", "v"), method = "rank", reading = reading),
              class = "kelno_density")
  }
  m <- 12
  u <- (seq_len(m) - 0.5) / m
  for (theta in c(-0.7, 1)) {
    fgm <- kelno:::uniform_margins(1 + theta * outer(1 - 2 * u, 1 - 2 * u))$grid
    for (reading in c("cell", "bilinear")) {
      dens <- grid_density(fgm, reading)
      gini <- summary(dens)$gini
      expect_equal(gini, reference(dens), tolerance = 1e-5, label = paste(theta, reading))
      expect_lt(abs(gini - 4 * theta / 15), 2 / m^2, label = paste(theta, reading))
    }
  }
  # margins that are not uniform: the copula's gamma, read at the margins' quantiles
  set.seed(68)
  skewed <- matrix(rexp(64) + 0.2, 8, 8) * outer(1:8, 8:1)
  for (reading in c("cell", "bilinear")) {
    dens <- grid_density(skewed, reading)
    expect_equal(summary(dens)$gini, reference(dens, 200), tolerance = 1e-3, label = reading)
  }
  expect_equal(summary(grid_density(matrix(1, 9, 9), "bilinear"))$gini, 0, tolerance = 1e-14)
})

test_that("a rank bandwidth below one rank warns with the conversion to the other scales", {
  expect_warning(rank_density(faithful, bw = 0.3),
                 paste0("'bw' = 0.3 is in rank units for method = \"rank\", narrower than one of the 272 ranks: ",
                        "a bandwidth of 0.3 on the copula scale is bw = 81.6 rank units"), fixed = TRUE)
  expect_warning(rank_density(faithful, bw = 0.3, method = "rank"), "of method = \"logquadratic\"")
  # a bandwidth of a rank or more, a search's and the probit families' do not warn
  expect_silent(rank_density(faithful, bw = 1))
  expect_silent(rank_density(faithful, bw = 0.3, method = "logquadratic"))
  sel <- suppressWarnings(select_bw(cbind(1:30, c(2:30, 1)), bw = c(0.5, 0.8)))
  expect_silent(rank_density(cbind(1:30, c(2:30, 1)), bw = sel))
})

test_that("plot() draws on the copula scale and leaves par() as it found it", {
  pdf(NULL)
  on.exit(dev.off())
  dens <- rank_density(faithful, bw = 12)
  seen <- new.env()
  trace("image.default", where = asNamespace("graphics"), print = FALSE,
        tracer = bquote(if (is.null(.(seen)$x)) assign("x", list(x = x, xlim = xlim), envir = .(seen))))
  on.exit(untrace("image.default", where = asNamespace("graphics")), add = TRUE)
  kept <- c("mar", "mfrow", "oma", "cex", "las", "mgp")
  par(mfrow = c(2, 2), mar = c(3, 3, 2, 1))
  before <- par(kept)
  for (type in c("image", "contour", "normal", "surface")) plot(dens, type = type)
  expect_identical(par(kept), before)
  expect_identical(par("mfg"), c(2L, 2L, 2L, 2L))     # four figures on one page
  drawn <- seen$x
  expect_identical(drawn$xlim, c(0, 1))
  expect_identical(drawn$x, (seq_len(272) - 0.5) / 272)
  # the peers' spelling of the normal margins, with and without a type
  for (call in list(quote(plot(dens, margins = "norm")), quote(plot(dens, type = "surface", margins = "norm")),
                    quote(plot(dens, type = "contour", margins = "normal")), quote(persp(dens, margins = "norm")),
                    quote(contour(dens, margins = "norm"))))
    expect_identical(expect_silent(eval(call)), dens)
})

test_that("a package built after an install in place ships no object files", {
  root <- test_path("..", "..")
  skip_if_not(file.exists(file.path(root, "DESCRIPTION")) && file.exists(file.path(root, ".Rbuildignore")),
              "not run from a source checkout")
  ignore <- readLines(file.path(root, ".Rbuildignore"))
  shipped <- c("src/copula/local_likelihood.o", "src/copula/kelnocopula.so", "src/kernel.o", "src/kelno.so")
  ignored <- vapply(shipped, function(f) any(vapply(ignore, grepl, logical(1), x = f, perl = TRUE)), logical(1))
  expect_true(all(ignored), label = paste(shipped[!ignored], collapse = ", "))
})
