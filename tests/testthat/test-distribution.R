random_pairs <- function(n, ties = FALSE) {
  ranks <- if (ties) cbind(sample(n, n, TRUE), sample(n, n, TRUE)) else cbind(sample(n), sample(n))
  if (ties && n >= 3) ranks[2:3, ] <- ranks[c(1, 1), ]  # several observations on one pair
  ranks
}

test_that("single-weight tables give counts and the product of ones", {
  ranks <- cbind(c(1L, 2L, 3L), c(3L, 1L, 2L))
  expected <- double(9)
  expected[c(7, 2, 6)] <- 3
  expect_identical(call_distribution(ranks, c(-0.5, -0.5), 0)$out, expected)
  expect_identical(call_distribution(ranks, c(-0.5, -0.5), 1)$out, rep(1, 9))
})

test_that("one observation gives the closed form", {
  k1 <- ref_table(1)[5]
  k2 <- ref_table(2)[8]
  for (mix in c(0, 0.3, 1, -0.5, 2)) {
    expect_identical(call_distribution(cbind(1L, 1L), c(1, 2), mix)$out,
                     ((k2 * k2) * (1 - mix)) * 1 + k1 * (k1 * mix), label = paste("mix", mix))
  }
})

test_that("the grid agrees bit for bit with the loops as written", {
  set.seed(20261223)
  bws <- c(0, -0.5, 0.5, 1, 2)
  cases <- expand.grid(n = c(1, 3, 12), bw1 = bws, bw2 = bws, ties = c(FALSE, TRUE))
  mixes <- c(0.3, 0, 1, -0.5, 1.5)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    ranks <- random_pairs(cs$n, cs$ties)
    bw <- c(cs$bw1, cs$bw2)
    mix <- mixes[k %% length(mixes) + 1]
    expect_identical(distribution(ranks, bw, mix), ref_distribution(ranks, bw, mix)$out,
                     label = paste(c(capture.output(print(cs, row.names = FALSE))[2], mix), collapse = " "))
  }
  # large enough for the grid to be built in several blocks of columns, with
  # windows across their borders
  n <- 300
  z <- rnorm(n)
  ranks <- cbind(rank(z, ties.method = "first"), rank(z + rnorm(n, sd = 0.5), ties.method = "first"))
  ranks[5:9, ] <- ranks[rep(4, 5), ]
  expect_identical(distribution(ranks, c(1.5, 4), 0.3), ref_distribution(ranks, c(1.5, 4), 0.3)$out)
})

test_that("the weight mixes the joint term and the marginal products as stated", {
  set.seed(5)
  ranks <- random_pairs(15, ties = TRUE)
  bw <- c(1.3, 0.8)
  ref <- ref_distribution(ranks, bw, 0)
  for (mix in c(0.3, -0.5, 1.5)) {
    expect_identical(distribution(ranks, bw, mix),
                     (ref$joint * (1 - mix)) * 15 + outer(ref$marginal * mix, ref$marginal),
                     label = paste("mix", mix))
  }
  expect_identical(distribution(ranks, bw, 0), ref$joint * 15)
  expect_identical(distribution(ranks, bw, 1), outer(ref$marginal, ref$marginal))
  # the marginal smooths one unit at every position, whatever the ranks
  expect_identical(distribution(cbind(rep(1L, 15), rep(15L, 15)), bw, 1), distribution(ranks, bw, 1))
})

test_that("swapping the rank columns transposes the joint term", {
  set.seed(7)
  ranks <- random_pairs(20, ties = TRUE)
  swapped <- ranks[, 2:1]
  expect_identical(distribution(swapped, c(1, 2), 0), t(distribution(ranks, c(1, 2), 0)))
  expect_equal(distribution(swapped, c(1, 2), 0.3), t(distribution(ranks, c(1, 2), 0.3)),
               tolerance = 4 * .Machine$double.eps)
})

test_that("ranks outside the grid add only the cells inside it", {
  int_min <- NA_integer_  # -2^31 once it reaches the routine
  int_max <- .Machine$integer.max
  n <- 11L
  # w2 = 1: first rank 0 reaches row 0 only; ranks -1 and n + 2 reach nothing
  bw <- c(1, 0.3)
  ranks <- rbind(c(0L, 2L), c(-1L, 2L), c(n + 2L, 2L), c(2L, -1L), c(2L, n + 2L),
                 c(int_min, 2L), c(int_max, 2L), c(2L, int_min), c(2L, int_max),
                 c(int_min + 1L, int_max - 1L), c(int_max, int_min))
  k2 <- ref_table(bw[2])
  expected <- matrix(0, n, n)
  expected[1, 1:3] <- ((k2[1:3] * k2[3]) * 1) * n
  expect_identical(distribution(ranks, bw, 0), expected)
  # at each edge, among observations that reach nothing and others that add up
  inside <- rbind(c(0L, 3L), c(n + 1L, 3L), c(3L, 0L), c(3L, n + 1L), c(4L, 4L), c(4L, 4L))
  mixed <- rbind(ranks[2:4, ], inside[1:3, ], ranks[9:10, ], inside[4:6, ])
  expect_identical(distribution(mixed, bw, 0.3), ref_distribution(inside, bw, 0.3, n = n)$out)
})

test_that("no observations leave out as it was, after both tables", {
  for (n in c(0L, -1L, -46341L)) {
    res <- call_distribution(cbind(1L, 1L), c(1, 1), 0.3, n = n, out = c(7, 8))
    expect_identical(res$out, c(7, 8), label = paste("n =", n))
  }
  for (bw in list(c(NaN, 1), c(1, NaN), c(1, 1e300))) {
    expect_error(call_distribution(cbind(1L, 1L), bw, 0.3, n = 0L), "outside the kernel's range")
  }
  expect_error(call_distribution(cbind(1L, 1L), c(1, -1), 0.3, n = 0L), "cannot allocate")
})

test_that("the contents of out do not matter and only out is written", {
  set.seed(11)
  ranks <- random_pairs(10, ties = TRUE)
  clean <- call_distribution(ranks, c(1, 2), 0.3)
  dirty <- call_distribution(ranks, c(1, 2), 0.3, out = c(NaN, Inf, runif(98, -1e300, 1e300)))
  expect_identical(dirty$out, clean$out)
  expect_identical(unname(dirty[1:4]), list(10L, as.integer(ranks), c(1, 2), 0.3))
})
