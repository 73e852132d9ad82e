# The R interface: ranking, row order, the bandwidth search, the grid and
# the refusal of bad input before any native call. The tests of the raw
# estimates pass edge = "none", mix = 0 (and the old ties) explicitly.

# Distinct values in the first column, ties in the others.
tied_sample <- function(n) {
  cbind(a = runif(n), b = sample(5, n, replace = TRUE), c = round(rnorm(n), 1))
}

test_that("the windowed method restores the row order exactly", {
  quiet_ties({
    set.seed(11)
    x <- tied_sample(60)
    x <- x[order(x[, 1]), ]
    rownames(x) <- sprintf("r%02d", seq_len(nrow(x)))
    ranks <- apply(x, 2, rank)
    sorted <- loo_loglik(x, bw = 2.5, n_offset = 0.5, edge = "none", mix = 0)
    expect_identical(unname(sorted), window_loglik(ranks, 2.5, 0.5))
    expect_identical(names(sorted), rownames(x))
    for (k in 1:3) {
      shuffle <- sample(nrow(x))
      expect_identical(loo_loglik(x[shuffle, ], bw = 2.5, n_offset = 0.5, edge = "none", mix = 0),
                       sorted[shuffle])
    }
    # a vector is one column; a data frame gives the same values as its matrix
    v <- x[, 1]
    expect_identical(loo_loglik(v, 1.5, edge = "none", mix = 0),
                     setNames(window_loglik(cbind(rank(v)), 1.5), names(v)))
    expect_identical(loo_loglik(as.data.frame(x), 2), loo_loglik(x, 2))
  })
})

test_that("window and pairs agree on permutations and differ as documented on ties", {
  quiet_ties({
    set.seed(12)
    n <- 80
    x <- cbind(rnorm(n), rnorm(n), rexp(n))
    for (bw in c(0.7, 3, 12))
      expect_equal(loo_loglik(x, bw, method = "pairs", edge = "none", mix = 0),
                   loo_loglik(x, bw, edge = "none", mix = 0), tolerance = 1e-13)
    # pairs takes the rows in lexicographic order and returns them in the
    # caller's
    lex <- lex_order(x)
    expected <- double(n)
    expected[lex] <- allpairs_loglik(apply(x[lex, ], 2, rank), 3, n_offset = 0)
    expect_identical(loo_loglik(x, 3, n_offset = 0, method = "pairs", edge = "none", mix = 0), expected)
    # two identical rows: the window counts each for the other with the
    # centre weights, pairs leaves them out; the third row is out of reach
    twins <- rbind(c(1, 1), c(1, 1), c(2, 5))
    t <- ref_table(0.3)
    expect_identical(loo_loglik(twins, 0.3, n_offset = 0, ties = "min", edge = "none", mix = 0),
                     c(rep(log(t[2] * t[2]) - log(3), 2), -Inf))
    expect_identical(loo_loglik(twins, 0.3, n_offset = 0, ties = "min", method = "pairs",
                                edge = "none", mix = 0),
                     rep(-Inf, 3))
  })
})

test_that("select_bw returns the maximum of the curve it evaluated", {
  quiet_ties({
    set.seed(13)
    x <- tied_sample(120)
    x[, 2] <- x[, 1] + rnorm(120, sd = 0.2)
    candidates <- c(0.01, 1, 2, 4, 8, 16)
    sel <- select_bw(x, bw = rev(candidates), edge = "none", mix = 0)
    # the total is taken over the rows in lexicographic order
    lex <- lex_order(x)
    totals <- vapply(candidates, function(b) sum(loo_loglik(x[lex, ], b, edge = "none", mix = 0)), double(1))
    expect_identical(sel$curve$bw, candidates)
    expect_identical(sel$curve$criterion, totals)
    expect_identical(totals[1], -Inf)
    expect_identical(sel$bw, candidates[which.max(totals)])
    expect_identical(sel$criterion, max(totals))

    auto <- select_bw(x, method = "pairs", n_offset = 0, edge = "none", mix = 0)
    grid <- auto$curve[!auto$curve$refined, ]
    expect_true(all(exp(seq(log(0.5), log(12), length.out = 16)) %in% grid$bw))
    expect_true(any(auto$curve$refined))
    best_grid <- which.max(grid$criterion)
    neighbours <- grid$bw[c(max(best_grid - 1, 1), min(best_grid + 1, nrow(grid)))]
    added <- auto$curve$bw[auto$curve$refined]
    expect_true(all(added >= neighbours[1] & added <= neighbours[2]))
    expect_identical(auto$criterion, max(auto$curve$criterion))
    expect_gte(auto$criterion, max(grid$criterion))
    expect_identical(auto$criterion, sum(loo_loglik(x[lex, ], auto$bw, n_offset = 0, method = "pairs",
                                                    edge = "none", mix = 0)))
    expect_identical(auto$bw, auto$curve$bw[which.max(auto$curve$criterion)])

    expect_error(select_bw(x, bw = c(0.01, 0.02), mix = 0), "no candidate bandwidth gives a finite criterion")

    # the grid goes on past its ends while the best point is an end: one
    # variable without ties is uniform, and likes bandwidths above n / 10 (5);
    # many repeated values like the smallest
    for (case in list(list(x = runif(50), ties = "average"), list(x = round(rnorm(100)), ties = "min"))) {
      sel <- select_bw(case$x, ties = case$ties, edge = "none", mix = 0)
      grid <- sel$curve[!sel$curve$refined, ]
      best_grid <- which.max(grid$criterion)
      expect_gt(nrow(grid), 16)
      expect_true(best_grid > 1 || grid$bw[1] == 0.1)
      expect_true(best_grid < nrow(grid) || grid$bw[nrow(grid)] == length(case$x))
    }
  })
})

test_that("select_bw gives the same result on forked workers and on a cluster", {
  set.seed(14)
  x <- tied_sample(150)
  sequential <- select_bw(x, ties = "random")
  set.seed(14)
  x <- tied_sample(150)
  if (.Platform$OS.type != "windows")
    expect_identical(without_fields(select_bw(x, ties = "random", cl = 2)), without_fields(sequential))
  cl <- tryCatch(parallel::makeCluster(2), error = function(e) NULL)
  skip_if(is.null(cl), "no local cluster could be started")
  on.exit(parallel::stopCluster(cl))
  set.seed(14)
  x <- tied_sample(150)
  expect_identical(without_fields(select_bw(x, ties = "random", cl = cl)), without_fields(sequential))
})

test_that("rank_density is the native grid of the integer ranks", {
  # x has eight values: the ties warning is expected
  quiet_ties({
    set.seed(15)
    n <- 40
    x <- sample(8, n, replace = TRUE)
    y <- x + rnorm(n)
    # ranked after the rows are put in lexicographic order
    lex <- lex_order(cbind(x, y))
    ranks <- cbind(rank(x[lex], ties.method = "first"), rank(y[lex], ties.method = "first"))
    dens <- rank_density(x, y, bw = 3, bw_marginal = 1.5, product_weight = 0.25, edge = "none", mix = 0,
                         ties = "first", margins = "kernel")
    expect_identical(as.matrix(dens), distribution(ranks, c(1.5, 3), 0.25))
    expect_identical(dens$names, c("x", "y"))
    expect_identical(rank_density(data.frame(u = x, v = y), bw = 3, bw_marginal = 1.5, product_weight = 0.25,
                                  edge = "none", mix = 0, ties = "first", margins = "kernel")$density,
                     dens$density)
    # the joint term alone spreads a mass of n, scaled by n, over the grid
    expect_warning(narrow <- rank_density(cbind(x, y), bw = 0.2, edge = "none", mix = 0, ties = "first",
                                          margins = "kernel"), "narrower than one of the 40 ranks")
    expect_equal(mean(narrow$density), 1, tolerance = 1e-4)
  })
})

test_that("print and plot methods show the result", {
  quiet_ties({
    set.seed(16)
    x <- tied_sample(50)
    sel <- select_bw(x[, 1:2])
    expect_output(print(sel), format(sel$bw, digits = 4), fixed = TRUE)
    dens <- rank_density(x[, 1:2], bw = sel$bw)
    expect_output(print(dens), "50 x 50 grid")
    pdf(NULL)
    on.exit(dev.off())
    expect_identical(plot(sel), sel)
    expect_identical(plot(dens), dens)
  })
})

# The messages of the warnings that `expr` raises, muffled.
warnings_of <- function(expr) {
  seen <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  seen
}

test_that("heavily tied data warn, naming the columns and their shares, unless ties are random", {
  set.seed(17)
  z <- rnorm(300)
  advice <- "with ties = \"average\" each group .* ties = \"random\" \\(randomised ranks\\) or jittered values"
  cases <- list(
    poisson = list(x = cbind(rpois(1000, 0.5), rpois(1000, 0.5)),
                   warns = paste0("^heavily tied data: 'x' column 1 \\([4-6] distinct values; 4[5-8].[0-9]% of ",
                                  "its pairs of values tie\\); 'x' column 2 .*; 99.[0-9]% of the rows repeat ",
                                  "another row in every column")),
    mtcars = list(x = mtcars, warns = paste0("'x' column 'cyl' \\(3 distinct values; 33.7% .*; 'x' column 'vs' .*",
                                             "'x' column 'am' .*'x' column 'gear' .*'x' column 'carb' \\(6 distinct ",
                                             "values; 23% of its pairs of values tie\\)\\. A copula")),
    almost_constant = list(x = cbind(z, c(rep(0, 299), 1)),
                           warns = "'x' column 2 \\(2 distinct values; 99.3% of its pairs of values tie\\)\\. A"),
    one_column = list(x = faithful$waiting, warns = "'x' column 1 \\(97.1% of its values repeat another\\)"),
    faithful = list(x = faithful, warns = NULL),
    quakes = list(x = quakes, warns = NULL),
    rounded = list(x = cbind(z, round(z + rnorm(300), 1)), warns = NULL))
  for (name in names(cases)) {
    x <- cases[[name]]$x
    seen <- warnings_of(select_bw(x, bw = c(2, 5), threads = 1))
    expect_identical(warnings_of(loo_loglik(x, 3, threads = 1)), seen, label = name)
    if (is.null(cases[[name]]$warns)) {
      expect_identical(seen, character(0), label = name)
    } else {
      expect_length(seen, 1L)
      expect_match(seen, cases[[name]]$warns, label = name)
      expect_match(seen, advice, label = name)
      expect_identical(warnings_of(select_bw(x, bw = c(2, 5), ties = "random", threads = 1)), character(0),
                       label = name)
    }
  }
  expect_false(grepl("'mpg'", warnings_of(select_bw(mtcars, bw = 2))))
  expect_match(warnings_of(select_bw(mtcars[, 8:9], bw = 2, ties = "min")),
               "with ties = \"min\" each group of tied values sits on one rank")
  expect_match(warnings_of(select_bw(mtcars[, 8:9], bw = 2, ties = "last")),
               "with ties = \"last\" each group of tied values takes its ranks in the order of the other columns")
  # the thresholds: a share of tied pairs above 0.1, repeated rows above 0.8 / d
  quiet <- function(x) warnings_of(select_bw(x, bw = 2))
  expect_identical(quiet(c(1, 1, 2, 3, 4)), character(0))                   # 2 / 20 of the pairs
  expect_match(quiet(c(1, 1, 1, 2, 3)), "3 distinct values; 30% of its pairs")
  pairs <- c(1, 1, 2, 2, 3:8)
  expect_identical(quiet(cbind(pairs, pairs)), character(0))                # 4 of 10 rows
  threes <- c(1, 1, 2, 2, 3, 3, 4:7)
  expect_match(quiet(cbind(threes, threes)),
               "^heavily tied data: 60% of the rows repeat another row in every column\\.")
})

test_that("loo_loglik takes the bandwidth of a search on the same data and settings", {
  set.seed(18)
  x <- cbind(rnorm(120), rnorm(120))
  for (settings in list(list(), list(edge = "none", mix = 0, ties = "min"), list(mix = 0.05, ties = "max"))) {
    sel <- do.call(select_bw, c(list(x, bw = c(3, 6, 12), threads = 1), settings))
    values <- do.call(loo_loglik, c(list(x, sel, scale = sel$scale), settings))
    expect_identical(values, do.call(loo_loglik, c(list(x, sel$bw, scale = sel$scale), settings)))
    expect_equal(sum(values), sel$criterion, tolerance = 1e-12)
  }
  expect_error(loo_loglik(x[-1, ], sel),
               "'bw' comes from a search on 120 observations of 2 variables, not on these 119 of 2")
  expect_error(loo_loglik(x, sel, ties = "min", edge = "none"),
               paste("with ties = \"max\", not \"min\", and with edge = \"renormalise\", not \"none\",",
                     "and with mix = 0.05, not 0.00833"))
  # threads = NULL is the default, as in select_bw()
  expect_identical(loo_loglik(x, 3, threads = NULL), loo_loglik(x, 3, threads = 1))
})

test_that("AIC and BIC compare searches on one scale and the same observations only", {
  set.seed(19)
  x <- cbind(rnorm(150), rnorm(150))
  narrow <- select_bw(x, bw = 3)
  wide <- select_bw(x, bw = 30)
  table <- AIC(narrow, wide)
  expect_identical(rownames(table), c("narrow", "wide"))
  expect_equal(table$AIC, -2 * c(narrow$criterion, wide$criterion) + 2)
  expect_equal(BIC(narrow, wide)$BIC, -2 * c(narrow$criterion, wide$criterion) + log(150))
  expect_equal(AIC(narrow, wide, k = 5)$AIC, -2 * c(narrow$criterion, wide$criterion) + 5)
  expect_error(AIC(narrow, select_bw(x, bw = 3, edge = "none")),
               paste("their criteria lie on different scales",
                     "\\(narrow copula, select_bw\\(x, bw = 3, edge = \"none\"\\) rank\\)"))
  expect_error(BIC(narrow, select_bw(x[1:100, ], bw = 3)), "different numbers of observations \\(narrow 150, .* 100\\)")
})

test_that("bad input is refused with an error that names the argument", {
  table <- bad_inputs()
  env <- list2env(table$fixture)
  for (case in table$cases)
    expect_error(eval(case[[1]], env), case[[2]], label = deparse1(case[[1]]))
})
