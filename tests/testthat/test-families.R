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

test_that("the probit families' grid and criterion follow their definition, with and without weights", {
  x <- families_sample(20)
  arranged <- kelno:::arrange_sample(x, "average")
  scores <- kelno:::normal_scores(arranged$ranks)
  set.seed(3)
  # weights of mean 1, one of them 0 (its observation is in the ranks, not in the estimate)
  weights <- replace(runif(20, 0.2, 3), 7L, 0)
  weights <- weights / mean(weights)
  for (weighted in c(FALSE, TRUE)) {
    points <- kelno:::probit_points(scores, 5L, if (weighted) weights)
    for (degree in 0:2) {
      h <- c(0.5, 0.8, 1.5)[degree + 1L]
      label <- sprintf("degree %d%s", degree, if (weighted) ", weighted" else "")
      fit <- kelno:::probit_fit(scores, h, degree, points, mix = 0.05, tol = ref_margin_tol)
      ref <- if (weighted) ref_probit_fit(arranged$ranks, h, degree, 5L, mix = 0.05, weights)
             else ref_probit_fit(arranged$ranks, h, degree, 5L, mix = 0.05)
      expect_equal(fit$grid, ref$grid, tolerance = 1e-10, label = paste("grid,", label))
      expect_equal(fit$contributions, ref$loo, tolerance = 1e-10, label = paste("loo,", label))
      expect_equal(fit$criterion, ref$criterion, tolerance = 1e-12, label = paste("criterion,", label))
    }
  }
  # an observation of weight 0 gives nothing of its own
  expect_identical(fit$own[7L], 0)
  # weights of 1 each are the unweighted routine, bit for bit
  ones <- kelno:::probit_fit(scores, 0.8, 2L, kelno:::probit_points(scores, 5L, rep(1, 20)), mix = 0.05)
  expect_identical(ones, kelno:::probit_fit(scores, 0.8, 2L, kelno:::probit_points(scores, 5L), mix = 0.05))
})

test_that("bandwidths evaluated together give each the bits it has alone, whatever the threads", {
  x <- clayton_sample(300, 3)
  scores <- kelno:::normal_scores(kelno:::arrange_sample(x, "average")$ranks)
  points <- kelno:::probit_points(scores, 40L)
  for (degree in 0:2) {
    h <- c(0.3, 0.9, 2.5)
    alone <- lapply(h, function(bw) kelno:::probit_fit(scores, bw, degree, points, mix = 1 / 300))
    together <- kelno:::probit_fits(scores, h, degree, points, mix = 1 / 300, threads = 3L)
    expect_identical(together, alone, label = sprintf("degree %d", degree))
    # two threads for one grid share out each sweep of its margin scaling
    expect_identical(kelno:::probit_fit(scores, h[3L], degree, points, mix = 1 / 300, threads = 2L), alone[[3L]],
                     label = sprintf("degree %d, one grid on two threads", degree))
    # from given column factors the scaling ends where it would from 1, to its tolerance
    start <- alone[[2L]]$col_factor * (1 + 1e-3)
    warm <- kelno:::probit_fit(scores, h[2L], degree, points, mix = 1 / 300, start = start)
    expect_equal(warm$criterion, alone[[2L]]$criterion, tolerance = 1e-8)
    expect_identical(kelno:::probit_fit(scores, h[2L], degree, points, mix = 1 / 300, start = start, threads = 2L),
                     warm)
  }
  # a degree for each bandwidth, as the stack makes its families' grids
  mixed <- kelno:::probit_fits(scores, c(0.9, 2.5, 0.3), c(1, 2, 0), points, mix = 1 / 300, threads = 3L)
  expect_identical(mixed, lapply(1:3, function(j) {
    kelno:::probit_fit(scores, c(0.9, 2.5, 0.3)[j], c(1L, 2L, 0L)[j], points, mix = 1 / 300)
  }))
  # the whole fit, every method, on one thread and on three; the default
  # fit, and a weighted one (whose rank family's grid is searched), on four
  fields <- c("density", "criterion", "loo", "families")
  for (method in c("auto", "loglinear", "logquadratic")) {
    one <- withr_threads(1, rank_density(x, method = method))
    three <- withr_threads(3, rank_density(x, method = method))
    expect_identical(three[fields], one[fields], label = method)
  }
  weights <- rep(c(0.5, 2), length.out = nrow(x))
  for (w in list(NULL, weights)) {
    expect_identical(withr_threads(4, rank_density(x, weights = w))[fields],
                     withr_threads(1, rank_density(x, weights = w))[fields])
  }
})

test_that("the probit criterion in compiled code refuses buffers and controls that do not fit, naming them", {
  x <- families_sample(30)
  scores <- kelno:::normal_scores(kelno:::arrange_sample(x, "average")$ranks)
  points <- kelno:::probit_points(scores, 8L)
  lattice <- kelno:::probit_lattice(h = 0.7, ranges = points$ranges)
  n <- points$n
  m <- points$m
  args <- list(n = n, sample = as.double(points$w), weights = double(0), m = m, centres = points$centres,
               centre_density = points$centre_density, rotation = as.double(points$rotation),
               jacobian = points$jacobian, u = as.double(points$u), count = 1L,
               lower = lattice$lower, spacing = lattice$spacing, cells = lattice$cells, bw = c(0.7, 0.7),
               half_width = lattice$half_width, degree = 2L, mix = 1 / 30, tol = 1e-10, max_steps = 10000L,
               threads = 2L, start = double(0), contributions = double(n), rows = double(m), cols = double(m),
               steps = integer(1), grid = double(m * m), inside = double(n), own = double(n))
  # the convention of kelnocopula: the lengths, then a status; NaN passes R to the routine
  call <- function(args, sizes = unname(lengths(args))) {
    do.call(.C, c(list(kelno:::C_probitCriterion), args, list(lengths = sizes, status = 0L, NAOK = TRUE)))
  }
  fine <- call(args)
  expect_identical(fine$status, 0L)
  expect_equal(fine$contributions, kelno:::probit_fit(scores, 0.7, 2L, points, 1 / 30)$contributions)
  changes <- list(n = 1L, lower = c(NaN, 0), spacing = c(0, 0.1), cells = c(1L, 40L), bw = c(0.7, -1),
                  degree = 3L, mix = 1, jacobian = Inf, tol = NaN, max_steps = 0L, threads = 0L, start = rep(NaN, m),
                  u = replace(as.double(points$u), 3L, 1.5), count = 2L, grid = double(5), inside = double(0),
                  weights = c(2, -1, rep(1, n - 2L)))
  for (name in names(changes)) {
    bad <- args
    bad[[name]] <- changes[[name]]
    refused <- call(bad)
    expect_identical(names(args)[refused$status], switch(name, count = "lower", inside = "inside", name), label = name)
    expect_identical(refused$contributions, double(n), label = name)
  }
  # a mix of NaN and a start of the wrong length
  expect_identical(names(args)[call(replace(args, "mix", NaN))$status], "mix")
  expect_identical(names(args)[call(replace(args, "start", list(1)))$status], "start")
  # a degree for each bandwidth, no more and no fewer
  expect_identical(names(args)[call(replace(args, "degree", list(c(2L, 2L))))$status], "degree")
  # weights: fewer than two above 0, NaN, the wrong length
  for (weights in list(c(1, double(n - 1L)), c(NaN, rep(1, n - 1L)), c(1, 1)))
    expect_identical(names(args)[call(replace(args, "weights", list(weights)))$status], "weights")
  # a length that does not match the buffer given
  expect_identical(names(args)[call(args, sizes = replace(unname(lengths(args)), 2L, 2L))$status], "sample")
  # through .Call (the inputs alone, in a list): the same bits, each grid a
  # matrix, the same refusals, and the wrong types or count refused by name
  inputs <- args[seq_len(21L)]
  grids <- function(inputs) .Call(kelno:::C_probitGrids$address, inputs)
  made <- grids(inputs)
  expect_identical(made[[8L]], 0L)
  expect_identical(made[[5L]], list(matrix(fine$grid, m, m)))
  expect_identical(made[c(1:4, 6:7)], unname(fine[c("contributions", "rows", "cols", "steps", "inside", "own")]))
  for (name in c("n", "u", "degree", "mix", "start", "weights")) {
    expect_identical(names(args)[grids(replace(inputs, name, changes[name]))[[8L]]], name, label = name)
  }
  expect_error(grids(replace(inputs, "n", list(as.double(n)))), "input 1 must be integers")
  expect_error(grids(replace(inputs, "sample", list(as.integer(points$w)))), "input 2 must be doubles")
  expect_error(grids(inputs[-21L]), "a list of 21 vectors")
})

test_that("the rank family's criterion in compiled code refuses buffers and controls that do not fit, naming them", {
  ranks <- kelno:::arrange_sample(families_sample(30), "average")$ranks
  n <- nrow(ranks)
  m <- 8L
  u <- kelno:::pseudo_observations(ranks)
  weights <- kelno:::rank_member_kernel(6, n, m)
  args <- list(n = n, cells = as.integer(kelno:::grid_cell(u, m)), u = as.double(u), observed = double(0), m = m,
               count = 1L,
               reach = length(weights) - 1L, weights = weights, edge = 1L, mix = 1 / 30, tol = 1e-10,
               max_steps = 10000L, threads = 2L, start = double(0), contributions = double(n), rows = double(m),
               cols = double(m), steps = integer(1), grid = double(m * m), inside = double(n), own = double(n))
  call <- function(args, sizes = unname(lengths(args))) {
    do.call(.C, c(list(kelno:::C_rankCriterion), args, list(lengths = sizes, status = 0L, NAOK = TRUE)))
  }
  fine <- call(args)
  expect_identical(fine$status, 0L)
  expect_identical(fine$contributions,
                   kelno:::native_rank_criterion(kelno:::grid_cell(u, m), u, m, list(weights), "renormalise",
                                                 1 / 30, 1e-10, 10000L, 1L, grid = TRUE)$contributions)
  changes <- list(n = 1L, cells = replace(args$cells, 4L, 9L), u = replace(args$u, 3L, NaN), m = 0L, count = 2L,
                  reach = m, weights = replace(weights, 1L, -1), edge = 2L, mix = 1, tol = NaN, max_steps = 0L,
                  threads = 0L, start = rep(Inf, m), rows = double(m + 1L), grid = double(5), own = double(0),
                  observed = c(3, double(n - 1L)))
  for (name in names(changes)) {
    bad <- args
    bad[[name]] <- changes[[name]]
    refused <- call(bad)
    expected <- switch(name, count = "reach", reach = "reach", name)
    expect_identical(names(args)[refused$status], expected, label = name)
    expect_identical(refused$contributions, double(n), label = name)
    expect_identical(refused$grid, bad$grid, label = name)
  }
  # a length that does not match the buffer given
  expect_identical(names(args)[call(args, sizes = replace(unname(lengths(args)), 3L, 2L))$status], "u")
})

test_that("the stack's search finds the peak of a smooth criterion from afar, and stops at a bound", {
  calls <- 0
  criterion <- function(bws) {
    calls <<- calls + length(bws)
    -(log(bws) - log(2.7))^2 + 0.01 * (log(bws) - log(2.7))^3
  }
  for (start in c(0.05, 1, 2.5, 40)) {
    calls <- 0
    found <- kelno:::search_peak(criterion, start, 0.02, 100, ratio = 1.3)
    expect_true(found$vertex, label = start)
    expect_lt(abs(log(found$bw / 2.7)), 0.01)
    # no neighbour of the best point more than a factor 1.3 away
    curve <- found$found
    best <- which.max(curve$criterion)
    expect_lte(max(abs(diff(log(curve$bw[best + (-1:1)])))), log(1.3) + 1e-9, label = start)
    expect_equal(calls, length(curve$bw))
    expect_lt(calls, 16, label = start)
  }
  rising <- kelno:::search_peak(function(bws) log(bws), 1, 0.02, 10, ratio = 1.3)
  expect_false(rising$vertex)
  expect_identical(rising$bw, 10)
})

test_that("the probit families' coarse searches in compiled code find search_peak()'s bandwidths, bit for bit", {
  samples <- list(clayton = clayton_sample(300, 3), gaussian = families_sample(300, rho = 0.7),
                  weak = families_sample(300, rho = 0.1))
  for (name in names(samples)) {
    for (weighted in c(FALSE, TRUE)) {
      arranged <- kelno:::arrange_sample(samples[[name]], "average", if (weighted) rep(c(0.5, 1.5), 150))
      waiting <- lapply(0:2, function(degree) kelno:::fit_probit(degree, arranged, 1 / 300, 256L, threads = 3L))
      found <- kelno:::search_probit_fits(waiting)
      scores <- waiting[[1L]]$waiting$scores
      coarse <- waiting[[1L]]$waiting$search$points
      for (degree in 0:2) {
        searched <- kelno:::warm_criterion(function(h, start) {
          kelno:::probit_fits(scores, h, degree, coarse, 1 / 300, tol = kelno:::margin_search_tol, grid = FALSE,
                              start = start)
        })
        peak <- kelno:::search_peak(searched, kelno:::probit_start(degree, 300), 0.02, 10, ratio = 1.3)
        expect_identical(found[[degree + 1L]]$bw, min(max(peak$bw * kelno:::coarse_shift, 0.02), 10),
                         label = sprintf("%s, weighted %s, degree %d", name, weighted, degree))
      }
    }
  }
  # the routine refuses what does not fit, naming it
  points <- coarse
  args <- list(n = points$n, sample = as.double(points$w), weights = double(0), m = points$m,
               centres = points$centres, centre_density = points$centre_density,
               rotation = as.double(points$rotation), jacobian = points$jacobian, u = as.double(points$u),
               ranges = with(points$ranges, c(sample_lower, sample_upper, lower, upper)), families = 1L,
               degree = 2L, initial = c(0.5, 0.7, 0.9), initial_count = 3L, limits = c(0.02, 10), ratio = 1.3,
               mix = 1 / 300, tol = 1e-6, max_steps = 10000L, threads = 2L, bw = double(1), evaluations = integer(1),
               largest = double(1), found = integer(1))
  call <- function(args) {
    do.call(.C, c(list(kelno:::C_probitSearch), args, list(lengths = unname(lengths(args)), status = 0L,
                                                             NAOK = TRUE)))
  }
  fine <- call(args)
  expect_identical(c(fine$status, fine$found), c(0L, 1L))
  changes <- list(initial = c(0.5, 0.4, 0.9), initial_count = 4L, limits = c(10, 0.02), ratio = 1, degree = 3L,
                  ranges = replace(args$ranges, 5L, Inf), families = 2L, threads = 0L)
  for (name in names(changes)) {
    refused <- call(replace(args, name, list(changes[[name]])))
    expect_identical(names(args)[refused$status], switch(name, families = "degree", name), label = name)
    expect_identical(refused$bw, 0, label = name)
  }
})

test_that("families that weigh nothing are left out: the rank family unfinished; above 20,000 rows on a subsample", {
  # Gaussian data: the log-quadratic fit carries the stack, the rank family's
  # provisional weight stays below 0.01 and its grid is never made
  dens <- rank_density(families_sample(400, rho = 0.7))
  table <- dens$families
  expect_true(table$screened[table$family == "rank"])
  expect_identical(table$weight[table$family == "rank"], 0)
  expect_true(is.finite(table$bw[table$family == "rank"]) && is.finite(table$criterion[table$family == "rank"]))
  expect_equal(sum(table$weight), 1)
  expect_equal(sum(dens$loo), dens$criterion)
  # where the rank family weighs, it is finished: its criterion is that of its grid, margins scaled
  weighty <- rank_density(faithful)
  rank <- weighty$families$family == "rank"
  expect_false(weighty$families$screened[rank])
  expect_gt(weighty$families$weight[rank], 0.01)
  expect_null(weighty$screening)
  # above 20,000 rows the stack is first fitted on a stride of 10,000: what
  # weighs nothing there is not fitted on all rows
  big <- rank_density(families_sample(25000, rho = 0.7))
  expect_identical(big$screening$family, big$families$family)
  left <- big$screening$weight < 0.01
  expect_true(any(left))
  expect_identical(big$families$screened, left)
  expect_true(all(is.na(big$families$bw[left])) && all(is.na(big$families$criterion[left])))
  expect_identical(names(big$fits), big$families$family[!left])
  expect_equal(sum(big$families$weight), 1)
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

test_that("the rank family in the stack is judged on the estimate it delivers, below its in-sample value on ties", {
  # A small sample with heavy ties in both columns, on a grid coarser than
  # the ranks: the grid and every leave-one-out value against the estimate
  # made afresh without the observation. The routine subtracts the
  # observation's own term from the smoothed counts and the reference
  # multiplies kernel matrices (BLAS), and each fits its own margin
  # factors to 1e-10: equal to 1e-12 (they agree to about 1e-15), not bit
  # for bit.
  set.seed(23)
  first <- sample(6, 150, replace = TRUE)
  x <- cbind(first, round(first + rnorm(150)))
  ranks <- kelno:::arrange_sample(x, "average")$ranks
  n <- nrow(ranks)
  member <- function(ranks, bw, m, edge, mix, threads = 1L, weights = NULL, tol = 1e-10) {
    u <- kelno:::pseudo_observations(ranks)
    tables <- lapply(bw, function(h) kelno:::rank_member_kernel(h, nrow(ranks), m))
    fitted <- kelno:::native_rank_criterion(kelno:::grid_cell(u, m), u, m, tables, edge, mix, tol, 10000L,
                                            threads, grid = TRUE, observed = weights)
    kelno:::criterion_fits(fitted, bw, nrow(ranks), m, grid = TRUE, weights)
  }
  for (edge in c("renormalise", "none")) {
    for (bw in c(3, 12)) {
      fit <- member(ranks, bw, 40L, edge, 1 / n, tol = ref_margin_tol)[[1L]]
      ref <- ref_rank_member(ranks, bw, 40L, edge, 1 / n)
      label <- sprintf("edge %s, bw %g", edge, bw)
      expect_equal(fit$grid, ref$grid, tolerance = 1e-12, label = label)
      expect_equal(fit$contributions, ref$loo, tolerance = 1e-12, label = label)
      expect_lt(fit$criterion, kelno:::log_likelihood_total(log(fit$inside)))
    }
  }
  # bandwidths together give each the bits it has alone, on one thread or four
  together <- member(ranks, c(3, 12, 40), 40L, "renormalise", 1 / n, threads = 4L)
  alone <- lapply(c(3, 12, 40), function(bw) member(ranks, bw, 40L, "renormalise", 1 / n)[[1L]])
  expect_identical(together, alone)
  # observation weights (mean 1, some 0): each counted with its weight, left out with it
  weights <- rep(c(0, 0.5, 1.5, 2), length.out = n)
  weights <- weights / mean(weights)
  fit <- member(ranks, 6, 40L, "renormalise", 1 / n, weights = weights, tol = ref_margin_tol)[[1L]]
  ref <- ref_rank_member(ranks, 6, 40L, "renormalise", 1 / n, observed = weights)
  expect_equal(fit$grid, ref$grid, tolerance = 1e-12)
  expect_equal(fit$contributions, ref$loo, tolerance = 1e-12)
  expect_equal(fit$criterion, sum(weights * log(ref$loo)), tolerance = 1e-12)
  expect_identical(member(ranks, 6, 40L, "renormalise", 1 / n, weights = rep(1, n)),
                   member(ranks, 6, 40L, "renormalise", 1 / n))

  # quakes (magnitude, stations): 1,000 rows on about 400 distinct pairs. The
  # stack's criterion of the family is that of its 256 x 256 grid as the
  # stack reads it, below that grid's in-sample log-likelihood (on the
  # windowed sums of the exact rank lattice it was above 10,000 against an
  # in-sample value below 2,000)
  quakes_pair <- as.matrix(datasets::quakes[, c("mag", "stations")])
  one <- quiet_ties(withr_threads(1, rank_density(quakes_pair)))
  three <- quiet_ties(withr_threads(3, rank_density(quakes_pair)))
  expect_identical(three[setdiff(names(three), "call")], one[setdiff(names(one), "call")])
  row <- one$families[one$families$family == "rank", ]
  expect_false(row$screened)
  ranks <- kelno:::arrange_sample(quakes_pair, "average")$ranks
  fit <- member(ranks, row$bw, 256L, one$edge, one$mix)[[1L]]
  expect_identical(fit$criterion, row$criterion)
  expect_lt(row$criterion, kelno:::log_likelihood_total(log(fit$inside)))
  expect_lt(one$criterion, as.numeric(stats::logLik(one)))
  rows <- c(1L, 2L, 250L, 500L, 777L, 1000L)
  for (bw in c(row$bw, 25)) {
    fit <- member(ranks, bw, 256L, one$edge, one$mix, tol = ref_margin_tol)[[1L]]
    ref <- ref_rank_member(ranks, bw, 256L, one$edge, one$mix, rows)
    expect_equal(fit$contributions[rows], ref$loo, tolerance = 1e-12, label = sprintf("quakes, bw %g", bw))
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
    # (a stack with parametric components: its grid holds their density at
    # the centres, for plots; predict() evaluates them by their formulas)
    if (is.null(dens$mixture)) expect_lt(max(abs(rowMeans(g) - 1), abs(colMeans(g) - 1)), 1e-8)
    borders <- seq(0, 1, length.out = 17)
    expect_equal(predict(dens, cbind(borders, 1), type = "cdf"), borders, tolerance = 1e-6)
    expect_equal(predict(dens, cbind(1, borders), type = "cdf"), borders, tolerance = 1e-6)
  }
})

test_that("the search keeps its best bandwidth, inside the range, and the stack beats each family", {
  x <- clayton_sample(500, 3)
  dens <- rank_density(x)
  table <- dens$families
  expect_identical(table$family[1:3], c("rank", "loglinear", "logquadratic"))
  expect_equal(sum(table$weight), 1)
  # (the weights of the best criterion; by default they move towards the
  # sample's rho within half a nat of it)
  expect_gte(rank_density(x, match_rho = FALSE)$criterion, max(table$criterion, na.rm = TRUE) - 1e-8)
  expect_gte(dens$criterion, max(table$criterion, na.rm = TRUE) - 0.5 - 1e-8)
  for (family in c("loglinear", "logquadratic")) {
    curve <- dens$fits[[family]]$curve
    h <- table$bw[table$family == family]
    best <- rank_density(x, bw = h, method = family)$criterion
    expect_equal(best, table$criterion[table$family == family])
    expect_identical(best, max(curve$criterion))
    expect_true(h %in% curve$bw, label = family)
    expect_true(h > kelno:::probit_search_range[1L] && h < kelno:::probit_search_range[2L], label = family)
    # the criterion is a little rough on the scale of the lattice's nodes,
    # but falls well away from the optimum
    for (factor in c(0.5, 2))
      expect_lt(rank_density(x, bw = h * factor, method = family)$criterion, best, label = family)
  }
  expect_equal(sum(dens$loo), dens$criterion)
})

test_that("stack weights maximise the combined log-likelihood", {
  set.seed(7)
  a <- rexp(300) + 0.1
  b <- rexp(300) + 0.1
  cases <- list(spread = cbind(rexp(200), rexp(200) + 0.5, rexp(200) * 2),
                corner = cbind(a, a * 0.5, a * 2),                # one family dominates every row
                alike = cbind(a, a),                              # two families the same
                between = cbind(a, b, (a + b) / 2),               # one the mixture of the others
                pair = cbind(a, a * runif(300, 0.9, 1.3)))
  for (name in names(cases)) {
    contributions <- cases[[name]]
    weights <- kelno:::stack_weights(contributions)
    objective <- function(w) sum(log(contributions %*% w))
    expect_equal(sum(weights), 1, label = name)
    expect_true(all(weights >= 0), label = name)
    k <- ncol(contributions)
    others <- replicate(300, objective(diff(c(0, sort(runif(k - 1)), 1))))
    corners <- vapply(seq_len(k), function(j) objective(as.double(seq_len(k) == j)), double(1))
    expect_lte(max(others, corners), objective(weights) + 1e-9, label = name)
  }
  expect_identical(kelno:::stack_weights(cases$spread[, 1, drop = FALSE]), 1)
  expect_identical(kelno:::stack_weights(cases$corner), c(0, 0, 1))
})

test_that("the stack's grid is its families' grids times their weights, added in order, bit for bit", {
  set.seed(8)
  grids <- replicate(3L, matrix(rexp(36), 6L), simplify = FALSE)
  in_r <- function(grids, weights) Reduce(`+`, Map(function(g, w) if (w == 1) g else w * g, grids, weights))
  for (weights in list(c(0.2, 0.3, 0.5), c(1, 0.7, 1), 1, 0.4)) {
    used <- seq_along(weights)
    expect_identical(kelno:::native_weighted_sum(grids[used], weights), in_r(grids[used], weights))
  }
  expect_error(kelno:::native_weighted_sum(list(grids[[1]], grids[[2]][1:5, ]), c(0.5, 0.5)), "'grids' must be")
  expect_error(kelno:::native_weighted_sum(grids[1:2], 1), "'weights' must be 2 doubles")
})

test_that("the stack's weights move towards the sample's rho within their slack, and no further", {
  set.seed(8)
  a <- rexp(400) + 0.1
  contributions <- cbind(a * runif(400, 0.8, 1.25), a * runif(400, 0.8, 1.25), a * runif(400, 0.8, 1.25))
  objective <- function(w) sum(log(contributions %*% w))
  best <- kelno:::stack_weights(contributions)
  rho <- c(0.2, 0.35, 0.5)
  at <- sum(best * rho)
  slack <- 0.4
  # a target inside the families' range, one beyond it either way, and the
  # stack's own rho
  for (target in c(at + 0.03, at - 0.03, 0.9, -0.9, at)) {
    w <- kelno:::rho_weights(best, contributions, rho, target, slack = slack)
    label <- sprintf("target %.3f", target)
    expect_equal(sum(w), 1, label = label)
    expect_true(all(w >= 0), label = label)
    moved <- sum(w * rho)
    # towards the target, never past it nor past the furthest family
    expect_true((moved - at) * (target - at) >= 0 && abs(moved - at) <= abs(target - at) + 1e-12,
                label = label)
    expect_gte(objective(w), objective(best) - slack - 1e-9, label = label)
    if (abs(moved - target) > 1e-9) {
      # the margin is used up, and no other weights at that rho do better
      expect_lt(objective(w) - (objective(best) - slack), 1e-3, label = label)
    }
    # the best at its rho: against random weights of the same rho
    others <- replicate(200, {
      v <- diff(c(0, sort(runif(2)), 1))
      v <- v + (moved - sum(v * rho)) * c(-1, 0, 1) / 0.3   # onto the level, along a family pair
      if (all(v >= 0)) objective(v) else -Inf
    })
    expect_lte(max(others), objective(w) + 1e-7, label = label)
  }
  expect_identical(kelno:::rho_weights(best, contributions, rho, at), best)
  # a target the furthest family cannot approach leaves the weights
  expect_identical(kelno:::rho_weights(c(0, 0, 1), contributions, rho, 0.9), c(0, 0, 1))
})

test_that("match_rho moves the default fit's rho towards the sample's, within half a nat", {
  set.seed(3)
  z <- rnorm(500)
  x <- cbind(z, 0.3 * z + rnorm(500))
  fitted <- rank_density(x)
  plain <- rank_density(x, match_rho = FALSE)
  sample_rho <- cor(x, method = "spearman")[1, 2]
  rho_of <- function(fit) dependence(fit)["spearman", "fit"]
  expect_lt(abs(rho_of(fitted) - sample_rho), abs(rho_of(plain) - sample_rho))
  expect_gte(fitted$criterion, plain$criterion - 0.5 - 1e-9)
  expect_equal(sum(fitted$loo), fitted$criterion)
  expect_equal(sum(fitted$families$weight), 1)
  # observation weights: no move
  weights <- rep(c(1, 2), 250)
  expect_identical(rank_density(x, weights = weights)$families,
                   rank_density(x, weights = weights, match_rho = FALSE)$families)
  expect_error(rank_density(x, match_rho = NA), "'match_rho' must be TRUE or FALSE, not NA")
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

test_that("the default fit gives the same bits whatever its threads and processes, and draws nothing", {
  x <- clayton_sample(1500, 2)
  old <- options(kelno.split_min_work = 0)
  on.exit(options(old))
  set.seed(5)
  seed <- .Random.seed
  # the probit families' evaluations on threads, the rank family's split
  # over forked processes
  shared <- local({
    options(kelno.threads = 3)
    rank_density(x)
  })
  # the processes draw nothing from the session's stream
  expect_identical(.Random.seed, seed)
  options(kelno.threads = 1)
  in_turn <- rank_density(x)
  expect_identical(shared[setdiff(names(shared), "fits")], in_turn[setdiff(names(in_turn), "fits")])
  expect_identical(shared$fits, in_turn$fits)
  options(kelno.split_min_work = 1e18, kelno.threads = 3)
  expect_identical(rank_density(x)$density, in_turn$density)
})

test_that("margin scaling reaches plain fitting's fixed point in fewer sweeps", {
  # a Gaussian copula of rho = 0.95 on 128 x 128 centres with margins far
  # from uniform (plain sweeps take about 200), and a grid with an empty
  # block (cells at the floor) and a heavy corner
  m <- 128L
  z <- stats::qnorm((seq_len(m) - 0.5) / m)
  rho <- 0.95
  gaussian <- outer(z, z, function(a, b) {
    exp((a^2 + b^2) / 2 - (a^2 - 2 * rho * a * b + b^2) / (2 * (1 - rho^2))) / sqrt(1 - rho^2)
  }) * outer(1 + 0.5 * stats::pnorm(z), 2 - stats::pnorm(z))
  set.seed(31)
  blocks <- matrix(stats::runif(64^2), 64L)
  blocks[1:40, 1:30] <- 0
  blocks[50:64, 50:64] <- 50
  # plain sweeps converge slowly on the first (by a factor close to 1 a
  # sweep), where relaxing pays most
  cases <- list(list(name = "gaussian", g = gaussian, fewer = 1 / 2), list(name = "blocks", g = blocks, fewer = 1))
  for (case in cases) {
    fitted <- kelno:::native_margin_factors(case$g, 1e-10, 10000L)
    scaled <- pmax(case$g, 1e-6) * outer(fitted$rows, fitted$cols)
    expect_equal(colMeans(scaled), rep(1, nrow(scaled)), tolerance = 1e-9, label = case$name)
    expect_equal(rowMeans(scaled), rep(1, nrow(scaled)), tolerance = 1e-9, label = case$name)
    expect_equal(scaled, ref_uniform_margins(case$g)$grid, tolerance = 1e-9, label = case$name)
    expect_lt(fitted$steps, ref_uniform_margins(case$g, 1e-10)$sweeps * case$fewer, label = case$name)
  }
})
