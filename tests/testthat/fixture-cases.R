# The results that fixture-results.rds holds, computed with the exported
# functions only: likelihoods of both methods under every ties method, both
# scales, both edges and several mixtures; exact and coarse grids, with the
# margins the kernel gives them (the grids of earlier versions) and scaled
# to uniform (the default); predict of every type; bandwidth searches,
# exhaustive and on subsamples at n = 30,000. scripts/record-fixture.R saves them; test-fixture.R recomputes
# them and compares bit for bit. Large vectors are kept as a sum and a
# stride of their elements.

fixture_results <- function() {
  c(fixture_loglik(), fixture_grids(), fixture_searches(), fixture_stack(), fixture_uniform())
}

# A selection without the fields that name the call or count this machine's cores.
fixture_selection <- function(sel) sel[setdiff(names(sel), c("call", "threads"))]

# A density without its sample's ranks and empirical margins (the data
# again, checked in test-toolbox.R), its call or the fields in `drop`.
fixture_density <- function(dens, drop = NULL) {
  unclass(dens)[setdiff(names(dens), c("ranks", "empirical_margins", "call", drop))]
}

fixture_summary <- function(values) {
  list(sum = sum(values), some = values[seq(1L, length(values), by = 97L)], names = utils::head(names(values)))
}

fixture_loglik <- function() {
  set.seed(101)
  n <- 150
  x <- cbind(a = round(rnorm(n), 1), b = sample(8, n, replace = TRUE), c = runif(n))
  rownames(x) <- sprintf("row%03d", seq_len(n))
  settings <- list(list(bw = 2.5, scale = "rank", edge = "renormalise", mix = NULL, n_offset = 1),
                   list(bw = 0.8, scale = "copula", edge = "none", mix = 0, n_offset = 0),
                   list(bw = 6, scale = "copula", edge = "renormalise", mix = 0.05, n_offset = 0.5),
                   list(bw = 15, scale = "rank", edge = "none", mix = NULL, n_offset = 1))
  out <- list()
  for (method in c("window", "pairs")) for (ties in c("average", "first", "last", "random", "max", "min")) {
    for (k in seq_along(settings)) {
      s <- settings[[k]]
      set.seed(k)
      out[[sprintf("loglik %s %s %d", method, ties, k)]] <-
        loo_loglik(x, s$bw, n_offset = s$n_offset, method = method, ties = ties, scale = s$scale,
                   edge = s$edge, mix = s$mix, threads = 1)
    }
  }
  v <- stats::setNames(x[, 1], rownames(x))
  out[["loglik vector"]] <- loo_loglik(v, 3)
  out[["loglik data frame"]] <- loo_loglik(as.data.frame(x), 4, method = "pairs", scale = "copula")
  # large enough to be shared out over processes, and cut into tiles
  set.seed(102)
  z <- rnorm(20000)
  big <- cbind(z, 0.5 * z + rnorm(20000))
  out[["loglik split window"]] <- fixture_summary(loo_loglik(big[1:10000, ], 2000, threads = 3))
  out[["loglik split pairs"]] <- fixture_summary(loo_loglik(big, 1000, method = "pairs", threads = 3))
  out
}

fixture_grids <- function() {
  set.seed(201)
  n <- 40
  x <- sample(9, n, replace = TRUE)
  y <- x + rnorm(n)
  out <- list()
  exact <- list(list(bw = 3, edge = "renormalise", mix = NULL, ties = "average"),
                list(bw = 5, edge = "none", mix = 0, ties = "first", bw_marginal = 2, product_weight = 0.3),
                list(bw = 1.5, edge = "renormalise", mix = 0.1, ties = "max"),
                list(bw = 8, edge = "renormalise", mix = NULL, ties = "last"),
                list(bw = 4, edge = "none", mix = NULL, ties = "random"))
  for (k in seq_along(exact)) {
    s <- exact[[k]]
    set.seed(k)
    dens <- rank_density(x, y, bw = s$bw, edge = s$edge, mix = s$mix, ties = s$ties,
                         bw_marginal = s$bw_marginal, product_weight = if (is.null(s$product_weight)) 0
                         else s$product_weight, margins = "kernel")
    out[[sprintf("grid exact %d", k)]] <- fixture_density(dens)
  }
  auto <- rank_density(x, y, method = "rank", margins = "kernel")
  out[["grid selected"]] <- c(fixture_density(auto, "selection"),
                              list(selection = fixture_selection(auto$selection)))
  # the bandwidth is chosen on the ranks of the first draw (the grid may differ)
  set.seed(6)
  random <- rank_density(x, y, method = "rank", ties = "random", margins = "kernel")
  out[["grid selected random"]] <- list(bw = random$bw, selection = fixture_selection(random$selection),
                                        density = random$density)

  set.seed(202)
  m <- 3000
  u <- rnorm(m)
  coarse_x <- cbind(u, round(0.7 * u + rnorm(m), 1))
  out[["grid coarse renormalise"]] <- fixture_density(rank_density(coarse_x, bw = 50, grid = 24, margins = "kernel"))
  out[["grid coarse none"]] <- fixture_density(rank_density(coarse_x, bw = 120, grid = 24, edge = "none", mix = 0.01,
                                                            margins = "kernel"))
  coarse_auto <- rank_density(coarse_x, method = "rank", grid = 24, margins = "kernel")
  out[["grid coarse selected"]] <- c(fixture_density(coarse_auto, "selection"),
                                     list(selection = fixture_selection(coarse_auto$selection)))

  points <- rbind(c(0, 0), c(1, 1), c(0, 1), c(0.5, 0.5), c(0.025, 0.975),
                  cbind(seq(0.01, 0.99, length.out = 25), rev(seq(0.02, 0.98, length.out = 25))))
  fits <- list(exact = rank_density(x, y, bw = 3, margins = "kernel"),
               coarse = rank_density(coarse_x, bw = 50, grid = 24, margins = "kernel"))
  for (fit in names(fits)) {
    for (type in c("density", "cdf", "h1", "h2"))
      out[[sprintf("predict %s %s", fit, type)]] <- stats::predict(fits[[fit]], points, type = type)
    out[[sprintf("predict %s bilinear", fit)]] <- stats::predict(fits[[fit]], points, reading = "bilinear")
    out[[sprintf("summary %s", fit)]] <- unclass(summary(fits[[fit]]))
  }
  out
}

fixture_searches <- function() {
  set.seed(301)
  n <- 200
  z <- rnorm(n)
  x <- cbind(z, round(0.6 * z + rnorm(n), 1))
  out <- list()
  out[["select default"]] <- select_bw(x, threads = 1)
  out[["select candidates"]] <- select_bw(x, bw = c(32, 1, 2, 4, 8, 16), threads = 1)
  out[["select pairs"]] <- select_bw(x, method = "pairs", n_offset = 0, threads = 1)
  out[["select raw"]] <- suppressWarnings(select_bw(x, edge = "none", mix = 0, ties = "min", threads = 1))
  set.seed(302)
  out[["select random"]] <- select_bw(x, ties = "random", threads = 1)
  out[["select forked"]] <- select_bw(x, cl = 2)    # in turn where R cannot fork
  # the default grid extended upward to n, and downward to 0.1
  out[["select extended up"]] <- select_bw(x[1:60, 1], threads = 1)
  out[["select extended down"]] <- select_bw(round(x[1:100, 1]), ties = "min", edge = "none", mix = 0,
                                             threads = 1)

  set.seed(303)
  n <- 30000
  z <- rnorm(n)
  big <- cbind(z, 0.6 * z + 0.8 * rnorm(n))
  tied <- round(big, 1)
  out[["subsample default"]] <- select_bw(big)
  out[["subsample raw"]] <- select_bw(big, edge = "none", mix = 0, n_offset = 0)
  set.seed(304)
  out[["subsample random"]] <- select_bw(tied, ties = "random")
  dens <- rank_density(big, method = "rank", grid = 16, margins = "kernel")
  out[["subsample density"]] <- c(fixture_density(dens, "selection"),
                                  list(selection = fixture_selection(dens$selection)))
  for (name in grep("^(select|subsample) ", names(out), value = TRUE))
    if (inherits(out[[name]], "kelno_bw")) out[[name]] <- fixture_selection(out[[name]])
  out
}

# The default fit (method = "auto") on three samples: faithful; a Clayton
# sample with ties in one column; and 6,000 rows of a Gaussian copula, large
# enough that the families are fitted in forked processes and the rank
# family's grid is binned. Predict of every type on each, both readings,
# the data scale, fitted values, likelihood, summary and draws. The grids
# are kept whole, as an MD5 of their bits beside a sum and a stride.
fixture_stack <- function() {
  set.seed(401)
  frailty <- rgamma(500, 1 / 3)
  clayton <- (1 + matrix(rexp(1000), 500) / frailty)^(-1 / 3)
  clayton[, 2] <- round(clayton[, 2], 2)
  set.seed(402)
  z <- rnorm(6000)
  gaussian <- cbind(x = z, y = 0.7 * z + sqrt(0.51) * rnorm(6000))
  samples <- list(faithful = faithful, clayton = clayton, gaussian = gaussian)
  bits <- function(x) {
    file <- tempfile()
    on.exit(unlink(file))
    saveRDS(x, file, version = 3, compress = FALSE)
    unname(tools::md5sum(file))
  }
  points <- rbind(c(0, 0), c(1, 1), c(0, 1), c(0.5, 0.5), c(0.002, 0.998),
                  cbind(seq(0.01, 0.99, length.out = 41), rev(seq(0.03, 0.97, length.out = 41))))
  out <- list()
  for (name in names(samples)) {
    x <- samples[[name]]
    dens <- rank_density(x)
    kept <- fixture_density(dens, "density")
    kept$loo <- fixture_summary(dens$loo)
    out[[sprintf("stack %s", name)]] <- c(kept, list(cells = fixture_summary(as.vector(dens$density)),
                                                      grid_bits = bits(dens$density)))
    for (type in c("density", "cdf", "h1", "h2", "hinv1", "hinv2"))
      out[[sprintf("stack %s %s", name, type)]] <- stats::predict(dens, points, type = type)
    out[[sprintf("stack %s cell", name)]] <- stats::predict(dens, points, reading = "cell")
    out[[sprintf("stack %s data", name)]] <- stats::predict(dens, x[c(1, 5, 9), ], scale = "data")
    out[[sprintf("stack %s fitted", name)]] <- fixture_summary(stats::fitted(dens))
    out[[sprintf("stack %s logLik", name)]] <- stats::logLik(dens)
    out[[sprintf("stack %s summary", name)]] <- unclass(summary(dens))
    out[[sprintf("stack %s simulate", name)]] <- simulate(dens, 50, seed = 7)
  }
  out
}

# The rank family alone with its default margins, scaled to uniform: exact
# and coarse grids at a given bandwidth and chosen by the search, with
# predict of every type, the likelihood, summary and draws.
fixture_uniform <- function() {
  set.seed(201)
  x <- sample(9, 40, replace = TRUE)
  y <- x + rnorm(40)
  set.seed(202)
  u <- rnorm(3000)
  coarse_x <- cbind(u, round(0.7 * u + rnorm(3000), 1))
  fits <- list(exact = rank_density(x, y, bw = 3), selected = rank_density(x, y, method = "rank"),
               raw = rank_density(x, y, bw = 5, edge = "none", mix = 0),
               coarse = rank_density(coarse_x, bw = 50, grid = 24),
               `coarse selected` = rank_density(coarse_x, method = "rank", grid = 24))
  points <- rbind(c(0, 0), c(1, 1), c(0, 1), c(0.5, 0.5), c(0.025, 0.975),
                  cbind(seq(0.01, 0.99, length.out = 25), rev(seq(0.02, 0.98, length.out = 25))))
  out <- list()
  for (fit in names(fits)) {
    dens <- fits[[fit]]
    search <- if (!is.null(dens$selection)) list(selection = fixture_selection(dens$selection))
    out[[sprintf("uniform %s", fit)]] <- c(fixture_density(dens, "selection"), search)
    for (type in c("density", "cdf", "h1", "h2", "hinv1", "hinv2"))
      out[[sprintf("uniform %s %s", fit, type)]] <- stats::predict(dens, points, type = type)
    out[[sprintf("uniform %s logLik", fit)]] <- stats::logLik(dens)
    out[[sprintf("uniform %s summary", fit)]] <- unclass(summary(dens))
    out[[sprintf("uniform %s simulate", fit)]] <- simulate(dens, 50, seed = 7)
  }
  out
}
