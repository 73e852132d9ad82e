# Vines: the structure (selection, C- and D-vines, rvinecopulib's matrix
# form), the pairs, the passes through the trees, the methods, and results
# that depend neither on the order of the rows nor on the plan of execution.

# A Gaussian copula sample whose correlation is that of a Markov tree: the
# pairs of `edges` with correlations `rho`, every other correlation the
# product along the path, so that the variables are independent given
# their neighbours.
markov_gaussian <- function(n, d, edges, rho) {
  z <- matrix(0, n, d)
  z[, edges[1L, 1L]] <- rnorm(n)
  for (k in seq_len(nrow(edges))) {
    z[, edges[k, 2L]] <- rho[k] * z[, edges[k, 1L]] + sqrt(1 - rho[k]^2) * rnorm(n)
  }
  colnames(z) <- letters[seq_len(d)]
  z
}

# The Gaussian copula of five variables with unequal correlations.
gaussian_sample <- function(n, seed) {
  set.seed(seed)
  r <- matrix(0.3, 5, 5)
  r[1, 2] <- r[2, 1] <- 0.8
  r[3, 4] <- r[4, 3] <- -0.6
  r[2, 5] <- r[5, 2] <- 0.5
  diag(r) <- 1
  z <- matrix(rnorm(n * 5), n, 5) %*% chol(r)
  colnames(z) <- letters[1:5]
  z
}

# The sets of variables of every edge of a fit, as text, tree by tree.
edge_sets <- function(vine) {
  e <- vine$edges
  paste(e$tree, vapply(seq_len(nrow(e)), function(k) paste(sort(c(e$first[k], e$second[k])), collapse = ","), ""),
        e$conditioning, sep = ":")
}

# A fit without the fields that name the call.
without_call <- function(vine) vine[setdiff(names(vine), "call")]

test_that("independent columns give the independence vine", {
  # a Halton design: three columns independent and evenly spread in every pair
  halton <- function(n, base) {
    vapply(seq_len(n), function(i) {
      f <- 1
      r <- 0
      while (i > 0) {
        f <- f / base
        r <- r + f * (i %% base)
        i <- i %/% base
      }
      r
    }, double(1))
  }
  x <- cbind(p = halton(400, 2), q = halton(400, 3), r = halton(400, 5))
  vine <- vine_density(x, threads = 1)
  expect_identical(vine$trunc_lvl, 0L)
  expect_identical(vine$stopped$tree, 1L)
  expect_true(all(vine$stopped$criterion <= 0))
  expect_identical(vine$criterion, 0)
  expect_identical(nrow(vine$edges), 0L)
  u <- matrix(runif(300), 100, 3)
  expect_identical(unname(predict(vine, u)), rep(1, 100))
  expect_identical(unname(predict(vine, u, type = "rosenblatt")), u)
  expect_identical(as.numeric(logLik(vine)), 0)
  expect_identical(unname(simulate(vine, 50, seed = 3)[, ]), {
    set.seed(3)
    matrix(runif(150), 50, 3)
  })
  expect_output(print(vine), "0 trees \\(tree 1 all independence\\)")
  expect_output(print(summary(vine)), "logLik 0 \\(leave-one-out 0\\)")
  pdf(NULL)
  expect_identical(plot(vine), vine)
  expect_identical(contour(vine), vine)
  dev.off()
  # random independent columns: whatever pairs the criterion keeps are flat
  set.seed(4)
  y <- matrix(runif(500 * 4), 500, 4)
  flat <- vine_density(y, threads = 1)
  fresh <- matrix(runif(4000 * 4), 4000, 4)
  expect_gt(mean(log(predict(flat, fresh))), -0.01)
  # (every pair may be independence, and the vine have no tree at all)
  expect_lt(max(abs(c(0, summary(flat)$pairs$tau))), 0.05)
})

test_that("a Gaussian Markov tree is recovered, and a D-vine's pairs estimate their partial correlations", {
  set.seed(5)
  edges <- rbind(c(1, 2), c(2, 3), c(2, 4), c(4, 5))
  rho <- c(0.7, 0.6, -0.5, 0.6)
  z <- markov_gaussian(1500, 5, edges, rho)
  vine <- vine_density(z, threads = 1)
  tree1 <- vine$edges[vine$edges$tree == 1, ]
  found <- vapply(seq_len(nrow(tree1)), function(k) paste(sort(c(tree1$first[k], tree1$second[k])), collapse = ""), "")
  expect_setequal(found, c("ab", "bc", "bd", "de"))
  # Kendall's tau of each fitted pair against 2 asin(rho) / pi
  truth <- setNames(2 * asin(rho) / pi, c("ab", "bc", "bd", "de"))
  fitted_tau <- summary(vine)$pairs$tau[vine$edges$tree == 1]
  expect_lt(max(abs(fitted_tau - truth[found])), 0.05)
  # given the tree, the rest is independence: small pairs above tree 1
  above <- summary(vine)$pairs$tau[vine$edges$tree > 1]
  expect_lt(max(abs(c(0, above))), 0.06)
  # the held-out density against the truth's
  fresh <- markov_gaussian(4000, 5, edges, rho)
  r <- diag(5)
  for (k in seq_len(nrow(edges))) r[edges[k, 1], edges[k, 2]] <- r[edges[k, 2], edges[k, 1]] <- rho[k]
  r[1, 3] <- r[3, 1] <- rho[1] * rho[2]
  r[1, 4] <- r[4, 1] <- rho[1] * rho[3]
  r[3, 4] <- r[4, 3] <- rho[2] * rho[3]
  r[1, 5] <- r[5, 1] <- rho[1] * rho[3] * rho[4]
  r[2, 5] <- r[5, 2] <- rho[3] * rho[4]
  r[3, 5] <- r[5, 3] <- rho[2] * rho[3] * rho[4]
  inverse <- solve(r)
  true_log <- -0.5 * log(det(r)) - 0.5 * rowSums((fresh %*% (inverse - diag(5))) * fresh)
  score <- mean(log(predict(vine, pnorm(fresh))))
  expect_gt(score, mean(true_log) - 0.03)
  expect_lt(score, mean(true_log) + 0.01)
  # a D-vine in the order of the chain a-b-d-e with c hung on: tree 2's
  # pair a, d | b is 0 in the truth
  dvine <- vine_density(z, structure = "dvine", order = c("c", "a", "b", "d", "e"), threads = 1)
  expect_identical(dvine$matrix[cbind(5:1, 1:5)], c(3L, 1L, 2L, 4L, 5L))
  e <- dvine$edges
  pair_tau <- summary(dvine)$pairs$tau
  expect_lt(abs(pair_tau[e$tree == 1 & e$first == "a" & e$second == "b" |
                           e$tree == 1 & e$first == "b" & e$second == "a"] - truth[["ab"]]), 0.05)
  expect_lt(max(abs(pair_tau[e$tree == 2 & e$conditioning == "b"])), 0.06)
})

test_that("the Rosenblatt transform and its inverse undo each other", {
  z <- gaussian_sample(600, 6)
  fits <- list(rvine = vine_density(z, threads = 1),
               cvine = vine_density(z, structure = "cvine", order = c(5, 3, 1, 4, 2), threads = 1),
               dvine = vine_density(z, structure = "dvine", threads = 1),
               truncated = vine_density(z, trunc_lvl = 2, threads = 1))
  expect_identical(fits$truncated$trunc_lvl, 2L)
  set.seed(7)
  u <- matrix(runif(500 * 5), 500, 5)
  for (name in names(fits)) {
    vine <- fits[[name]]
    w <- predict(vine, u, type = "rosenblatt")
    expect_lt(max(abs(predict(vine, w, type = "inverse_rosenblatt") - u)), 1e-9, label = name)
    back <- predict(vine, u, type = "inverse_rosenblatt")
    expect_lt(max(abs(predict(vine, back, type = "rosenblatt") - u)), 1e-9, label = name)
    # the last variable of the order stays as it is
    expect_identical(unname(w[, vine$order[5]]), u[, vine$order[5]], label = name)
    # the vine's own sample turns into independent uniforms (but where the
    # truncation leaves dependence out)
    t <- cor(predict(vine, pseudo_obs(vine), type = "rosenblatt"), method = "kendall")
    if (name != "truncated") expect_lt(max(abs(t[upper.tri(t)])), 0.07, label = name)
  }
})

test_that("draws have uniform margins and the sample's tau, reproducibly", {
  z <- gaussian_sample(800, 8)
  vine <- vine_density(z, threads = 1)
  before <- .Random.seed
  draws <- simulate(vine, 4000, seed = 11)
  expect_identical(.Random.seed, before)
  expect_identical(draws, simulate(vine, 4000, seed = 11))
  expect_identical(attr(draws, "seed")[1], 11)
  expect_identical(colnames(draws), letters[1:5])
  expect_true(all(draws > 0 & draws < 1))
  for (j in 1:5) expect_gt(suppressWarnings(ks.test(draws[, j], "punif")$p.value), 0.001)
  expect_lt(max(abs(cor(draws, method = "kendall") - vine$tau)), 0.04)
  expect_identical(dim(simulate(vine, 0)), c(0L, 5L))
  # the density integrates to 1 over uniform points, and the draws fall in
  # a box as often as its integral says
  set.seed(12)
  points <- matrix(runif(1e5 * 5), ncol = 5)
  density <- predict(vine, points)
  expect_lt(abs(mean(density) - 1), 0.03)
  box <- function(u) u[, 1] < 0.4 & u[, 2] < 0.4 & u[, 4] > 0.5
  expect_lt(abs(mean(density * box(points)) - mean(box(draws))), 0.015)
})

test_that("structures round-trip through rvinecopulib's matrix form", {
  # the matrices rvinecopulib's dvine_structure(), cvine_structure() and
  # as_rvine_matrix() give
  expect_identical(kelno:::order_matrix("dvine", 1:4, 3L), matrix(c(2L, 3L, 4L, 1L, 3L, 4L, 2L, 0L, 4L, 3L, 0L, 0L,
                                                           4L, 0L, 0L, 0L), 4, 4))
  expect_identical(kelno:::order_matrix("dvine", c(3L, 1L, 4L, 2L), 3L),
                   matrix(c(1L, 4L, 2L, 3L, 4L, 2L, 1L, 0L, 2L, 4L, 0L, 0L, 2L, 0L, 0L, 0L), 4, 4))
  expect_identical(kelno:::order_matrix("cvine", 1:4, 3L), matrix(c(4L, 3L, 2L, 1L, 4L, 3L, 2L, 0L, 4L, 3L, 0L, 0L,
                                                           4L, 0L, 0L, 0L), 4, 4))
  expect_identical(kelno:::order_matrix("cvine", 1:5, 2L),
                   matrix(c(5L, 4L, 0L, 0L, 1L, 5L, 4L, 0L, 2L, 0L, 5L, 4L, 3L, 0L, 0L, 5L, 4L, 0L, 0L, 0L,
                            5L, 0L, 0L, 0L, 0L), 5, 5))
  z <- gaussian_sample(500, 13)
  vine <- vine_density(z, threads = 1)
  again <- vine_density(z, structure = vine$matrix, threads = 1)
  expect_identical(again$matrix, vine$matrix)
  expect_identical(edge_sets(again), edge_sets(vine))
  expect_identical(again$edges$tau[again$edges$tree == 1], vine$edges$tau[vine$edges$tree == 1])
  expect_equal(again$edges$tau, vine$edges$tau, tolerance = 0.01)
  # every tree read back from the matrix is the tree selected
  expect_identical(lapply(again$trees, `[`, c("first", "second", "conditioning", "nodes")),
                   lapply(vine$trees, function(tree) {
                     swap <- tree$first != again$order[seq_along(tree$first)]
                     list(first = ifelse(swap, tree$second, tree$first), second = ifelse(swap, tree$first, tree$second),
                          conditioning = tree$conditioning, nodes = unname(ifelse(cbind(swap, swap),
                                                                                  tree$nodes[, 2:1], tree$nodes)))
                   })[seq_along(again$trees)])
  # a truncated matrix keeps its truncation
  two <- vine_density(z, structure = kelno:::truncated_matrix(vine$matrix, 2L), threads = 1)
  expect_identical(two$trunc_lvl, 2L)
  expect_identical(two$matrix, kelno:::truncated_matrix(vine$matrix, 2L))
  expect_identical(edge_sets(two), edge_sets(vine)[vine$edges$tree <= 2])

  # rvinecopulib is a peer of the benches, not a dependency: where it is
  # installed its functions come from its namespace
  skip_if_not_installed("rvinecopulib")
  rvc <- asNamespace("rvinecopulib")
  u <- pseudo_obs(vine)
  theirs <- rvc$vinecop(u, family_set = "gaussian")
  m <- unclass(rvc$as_rvine_matrix(theirs$structure))
  attributes(m) <- list(dim = dim(m))
  ours <- vine_density(z, structure = m, threads = 1)
  expect_identical(ours$matrix, matrix(as.integer(m), 5, 5))
  handed <- rvc$vinecop(u, family_set = "gaussian", structure = vine$matrix)
  back <- unclass(rvc$as_rvine_matrix(handed$structure))
  attributes(back) <- list(dim = dim(back))
  expect_identical(matrix(as.integer(back), 5, 5), vine$matrix)
  # the same pairs as rvinecopulib's Gaussian vine on the same structure,
  # and its Rosenblatt transform's convention
  expect_identical(sort(edge_sets(vine)), sort({
    s <- summary(handed)
    paste(s$tree, vapply(s$conditioned, function(v) paste(sort(letters[v]), collapse = ","), ""),
          vapply(s$conditioning, function(v) paste(letters[sort(v)], collapse = ", "), ""), sep = ":")
  }))
  w_theirs <- rvc$rosenblatt(u, handed)
  w_ours <- predict(vine, u, type = "rosenblatt")
  expect_lt(max(abs(cor(w_theirs, w_ours)[cbind(1:5, 1:5)] - 1)), 0.02)
})

test_that("a vine does not depend on the order of the rows nor on the plan of execution", {
  z <- gaussian_sample(400, 14)
  one <- vine_density(z, threads = 1)
  perm <- sample(400)
  shuffled <- vine_density(z[perm, ], threads = 1)
  fields <- setdiff(names(one), c("call", "ranks", "pairs"))
  expect_identical(shuffled[fields], one[fields])
  expect_identical(shuffled$ranks, one$ranks[perm, ])
  # each pair holds its rows in the caller's order
  for (t in seq_along(one$pairs)) for (e in seq_along(one$pairs[[t]])) {
    pair <- one$pairs[[t]][[e]]
    if (is.null(pair)) next
    again <- shuffled$pairs[[t]][[e]]
    expect_identical(again[setdiff(names(pair), c("ranks", "loo"))], pair[setdiff(names(pair), c("ranks", "loo"))])
    expect_identical(again[c("ranks", "loo")], list(ranks = pair$ranks[perm, ], loo = pair$loo[perm]))
  }
  expect_identical(fitted(shuffled), fitted(one)[perm])
  expect_identical(logLik(shuffled), logLik(one))
  skip_if_not(.Platform$OS.type != "windows")
  expect_identical(without_call(vine_density(z, threads = 2)), without_call(one))
  expect_identical(without_call(vine_density(z, cl = 2)), without_call(one))
  cl <- tryCatch(parallel::makeCluster(2), error = function(e) NULL)
  if (!is.null(cl)) {
    on.exit(parallel::stopCluster(cl))
    expect_identical(without_call(vine_density(z, cl = cl)), without_call(one))
  }
  # ten variables: the pairs go to a pool of forked workers
  set.seed(19)
  ten <- matrix(rnorm(150 * 10), 150, 10) + rnorm(150)
  expect_identical(without_call(vine_density(ten, trunc_lvl = 3, threads = 2)),
                   without_call(vine_density(ten, trunc_lvl = 3, threads = 1)))
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(without_call(vine_density(z, cl = "future")), without_call(one))
})

test_that("the pairs are rank_density()'s fits, and a vine of two variables is the pair", {
  z <- gaussian_sample(300, 15)
  vine <- vine_density(z[, 1:3], threads = 1)
  tree1 <- vine$trees[[1]]
  for (e in seq_along(tree1$first)) {
    pair <- vine$pairs[[1]][[e]]
    columns <- c(tree1$first[e], tree1$second[e])
    alone <- rank_density(z[, columns])
    fields <- setdiff(names(alone), c("empirical_margins", "ranks", "call"))
    expect_identical(pair[fields], alone[fields])
    expect_identical(unname(pair$ranks), unname(alone$ranks))
  }
  two <- vine_density(z[, c("a", "b")], threads = 1)
  alone <- rank_density(z[, c("a", "b")])
  points <- matrix(runif(200), 100, 2)
  expect_equal(unname(predict(two, points)), unname(predict(alone, points)), tolerance = 1e-14)
  expect_identical(two$criterion, alone$criterion)
  expect_equal(as.numeric(logLik(two)), as.numeric(logLik(alone)))
  # the next tree's inputs are the h-functions of the pairs
  three <- vine_density(z[, 1:3], structure = "dvine", threads = 1)
  u <- pseudo_obs(three)
  first <- three$pairs[[1]][[1]]
  second <- three$pairs[[1]][[2]]
  inputs <- cbind(predict(first, u[, c(1, 2)], type = "h2"), predict(second, u[, c(2, 3)], type = "h1"))
  top <- three$pairs[[2]][[1]]
  expected <- predict(first, u[, 1:2]) * predict(second, u[, 2:3]) * if (is.null(top)) 1 else predict(top, inputs)
  expect_equal(unname(fitted(three)), unname(expected), tolerance = 1e-12)
})

test_that("weights and family_set reach every pair, and the vine's likelihood weighs each observation", {
  z <- gaussian_sample(200, 16)
  weights <- rep(c(0, 1, 2.5, 0.5), 50)
  vine <- vine_density(z[, 1:3], weights = weights, threads = 1)
  tree1 <- vine$trees[[1]]
  for (e in seq_along(tree1$first)) {
    alone <- rank_density(z[, c(tree1$first[e], tree1$second[e])], weights = weights)
    fields <- setdiff(names(alone), c("empirical_margins", "ranks", "call", "weights"))
    expect_identical(vine$pairs[[1]][[e]][fields], alone[fields])
  }
  scaled <- weights / mean(weights)
  expect_equal(as.numeric(logLik(vine)), sum(scaled * log(fitted(vine))), tolerance = 1e-12)
  # weights all alike are no weights
  expect_identical(vine_density(z[, 1:3], weights = rep(4, 200), threads = 1)$criterion,
                   vine_density(z[, 1:3], threads = 1)$criterion)
  # the families of every pair, as rank_density() limits them
  gaussian <- vine_density(z[, 1:3], family_set = "gaussian", threads = 1)
  fitted_pairs <- Filter(Negate(is.null), unlist(gaussian$pairs, recursive = FALSE))
  expect_true(length(fitted_pairs) > 0)
  for (pair in fitted_pairs) expect_identical(pair$families$family, "gaussian")
})

test_that("a vine's likelihood, data scale and truncation are consistent", {
  z <- gaussian_sample(500, 16)
  vine <- vine_density(z, threads = 1)
  u <- pseudo_obs(vine)
  expect_identical(unname(u), unname(vine$ranks / 501))
  expect_identical(fitted(vine), predict(vine, u))
  expect_identical(predict(vine, z[1:20, ], scale = "data"), predict(vine, u[1:20, ]))
  expect_identical(predict(vine, z[1:20, 5:1], scale = "data"), predict(vine, u[1:20, ]))
  expect_identical(pseudo_obs(vine, z[1:5, ]), u[1:5, ])
  ll <- logLik(vine)
  expect_equal(as.numeric(ll), sum(log(fitted(vine))))
  expect_identical(attr(ll, "loo"), vine$criterion)
  expect_identical(attr(ll, "optimism"), as.numeric(ll) - vine$criterion)
  # the effective number of parameters: the pairs' edf summed
  edf <- vapply(unlist(vine$pairs, recursive = FALSE), function(pair) {
    if (is.null(pair)) 0 else attr(logLik(pair), "df")
  }, double(1))
  expect_equal(attr(ll, "df"), sum(edf))
  expect_gt(attr(ll, "df"), 0)
  expect_equal(AIC(vine), -2 * as.numeric(ll) + 2 * sum(edf))
  expect_equal(BIC(vine), -2 * as.numeric(ll) + log(500) * attr(ll, "df"))
  expect_identical(nobs(vine), 500L)
  expect_equal(vine$criterion, sum(vine$edges$criterion[!vine$edges$independence]))
  # truncated after tree 1: the density is that of tree 1's pairs
  first <- vine_density(z, trunc_lvl = 1, threads = 1)
  expect_identical(first$trunc_lvl, 1L)
  expect_true(all(first$matrix[2:4, 1:3][row(first$matrix[2:4, 1:3]) + col(first$matrix[2:4, 1:3]) <= 4] == 0))
  product <- Reduce(`*`, lapply(seq_along(first$pairs[[1]]), function(e) {
    predict(first$pairs[[1]][[e]], u[, c(first$trees[[1]]$first[e], first$trees[[1]]$second[e])])
  }))
  expect_equal(unname(fitted(first)), unname(product), tolerance = 1e-12)
  expect_identical(vine_density(z, trunc_lvl = 0, threads = 1)$trunc_lvl, 0L)
  # any method of rank_density() fits the pairs
  rank <- vine_density(z[, 1:3], method = "rank", grid = 64, threads = 1)
  expect_identical(unique(vapply(unlist(rank$pairs, recursive = FALSE), `[[`, "", "method")), "rank")
  expect_identical(nrow(rank$pairs[[1]][[1]]$density), 64L)
})

test_that("ties, columns without a density and degenerate inputs are refused or warned of by column", {
  set.seed(17)
  x <- data.frame(a = rnorm(200), b = rnorm(200), c = rnorm(200))
  tied <- cbind(x["a"], k = round(x$a), j = round(x$a + rnorm(200, sd = 0.3)))
  warned <- capture_warnings(vine_density(tied, threads = 1))
  expect_match(warned, "heavily tied data: 'x' column 'k' \\([0-9]+ distinct values", all = FALSE)
  expect_match(warned, "the pairs of tree 1 of 'x' columns 'k' and 'j' \\([0-9.]+% of the rows repeat", all = FALSE)
  # two columns of twenty values each, nearly always equal: only the pair is heavily tied
  k <- sample(20, 200, replace = TRUE)
  j <- k + (runif(200) < 0.1)
  expect_warning(vine_density(cbind(x[, c("a", "b")], k = k, j = j), threads = 1),
                 "^heavily tied data: the pairs of tree 1 of 'x' columns 'k' and 'j' \\([0-9.]+% of the rows repeat")
  random <- expect_silent(vine_density(tied, ties = "random", threads = 1))
  expect_false(any(duplicated(random$ranks[, "k"])))
  expect_error(vine_density(cbind(x, d = -x$b), threads = 1), "'x' columns 'b' and 'd' have reversed ranks")
  expect_error(vine_density(cbind(x, d = exp(x$c)), threads = 1), "'x' columns 'c' and 'd' have the same ranks")
})

test_that("print, summary, plot and contour show the vine", {
  z <- gaussian_sample(300, 18)
  vine <- vine_density(z, trunc_lvl = 3, threads = 1)
  expect_output(print(vine), "Vine copula \\(kelno, method \"auto\"\\): 5 variables, 300 observations")
  expect_output(print(vine), "3 trees \\(truncated\\)")
  s <- summary(vine)
  expect_identical(nrow(s$pairs), 9L)
  expect_identical(s$pairs$conditioning[s$pairs$tree == 1], rep("", 4))
  expect_output(print(s), "logLik .*leave-one-out")
  expect_identical(s$pairs$families[vine$edges$independence], rep("independence", sum(vine$edges$independence)))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(vine), vine)
  expect_identical(plot(vine, tree = 1:3, edge_labels = "pair"), vine)
  expect_identical(contour(vine), vine)
  expect_identical(contour(vine, tree = 2, margins = "uniform"), vine)
  layout <- kelno:::tree_layout(cbind(c(1, 2, 2, 4), c(2, 3, 4, 5)), 5)
  expect_identical(layout[, "y"], c(-1, 0, -1, -1, -2))
})
