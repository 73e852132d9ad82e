test_that("the windowed routine agrees bit for bit with the reference sweep", {
  set.seed(20261222)
  cases <- expand.grid(n = c(2, 7, 40), d = c(1, 2, 4), ties = c(FALSE, TRUE),
                       bw = c(0.3, 1, 2.5, 7, 0, -0.4), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    ranks <- sort_first(random_ranks(cs$n, cs$d, cs$ties))
    n_offset <- c(0, 1, 0.5, cs$n)[k %% 4 + 1]
    expect_identical(window_loglik(ranks, cs$bw, n_offset), ref_window(ranks, cs$bw, n_offset),
                     label = paste(capture.output(print(cs, row.names = FALSE))[2], n_offset))
  }
  # unsorted first columns follow the same rules
  for (bw in c(0.5, 2)) {
    ranks <- random_ranks(30, 2, ties = TRUE)
    expect_identical(window_loglik(ranks, bw), ref_window(ranks, bw, 1))
  }
})

test_that("wide windows, narrow and far-flung index ranges agree with the reference sweep", {
  # index ranges within 2n (also below 0), and tables wider than the range up
  # to 2n (bw 20), take a table padded to every difference; an outlier widens
  # the range past 2n, as does the table for bw 40
  set.seed(7)
  n <- 45
  base <- sort_first(random_ranks(n, 5, ties = TRUE))
  shifted <- base - 30
  outlier <- base
  outlier[n, 5] <- 1e6
  for (bw in c(3, 10, 20, 40)) {
    for (ranks in list(base, shifted, outlier)) {
      expect_identical(window_loglik(ranks, bw), ref_window(ranks, bw, 1), label = paste("bw", bw))
      expect_identical(window_loglik(ranks[, 1:2], bw), ref_window(ranks[, 1:2], bw, 1),
                       label = paste("d = 2, bw", bw))
    }
  }
})

test_that("with a sorted first column without ties the window loses nothing", {
  set.seed(2)
  n <- 25
  ranks <- cbind(1:n, sample(n), sample(n))
  t <- ref_table(1)
  w <- ref_half_width(1)
  all_pairs <- vapply(seq_len(n), function(i) {
    terms <- vapply(setdiff(seq_len(n), i), function(j) {
      p <- ranks[j, ] - ranks[i, ] + w
      if (all(p >= 0 & p <= 2 * w)) Reduce(`*`, t[p + 1], 1) else 0
    }, double(1))
    log(left_sum(terms)) - log(n - 1)
  }, double(1))
  expect_identical(window_loglik(ranks, 1), all_pairs)
})

test_that("the sums of chosen rows against all rows are the windowed routine's bits at those rows", {
  set.seed(20261226)
  cases <- expand.grid(n = c(5, 40, 300), d = c(1, 2, 4), ties = c(FALSE, TRUE), bw = c(0.3, 2.5, 20, 1e4),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    ranks <- sort_first(random_ranks(cs$n, cs$d, cs$ties))
    index <- matrix(as.integer(kelno:::rank_index(ranks)) + 1L, cs$n, cs$d)
    # the first and last rows, some between (fewer than four, and more)
    rows <- sort(unique(c(1, cs$n, sample(cs$n, min(cs$n, 1 + k %% 9)))))
    sums <- kelno:::native_window_row_sums(index, cs$bw, rows)
    expect_identical(log(sums) - log(cs$n - 1), window_loglik(ranks, cs$bw)[rows],
                     label = paste(capture.output(print(cs, row.names = FALSE))[2]))
  }
  expect_identical(kelno:::native_window_row_sums(index, 2, integer(0)), double(0))
})

test_that("window edge cases give the results of the sweep", {
  t1 <- ref_table(1)
  # repeated value at the right end: row 0 counts only the first of the two 5s
  expect_identical(window_loglik(cbind(c(1, 5, 5)), 1, n_offset = 0)[1], log(t1[9]) - log(3))
  both <- window_loglik(cbind(c(1, 5, 5)), 1, n_offset = 0)[2:3]
  expect_identical(both, rep(log(t1[1] + t1[5]) - log(3), 2))
  # unsorted first column: the window of row 0 ends at row 1
  expect_identical(window_loglik(cbind(c(1, 3, 2)), 0.1, n_offset = 0)[1], -Inf)
  # no columns: the count of window neighbours
  n <- 10
  w <- ref_half_width(1.2)
  counts <- pmin(n - 1, 0:(n - 1) + w) - pmax(0, 0:(n - 1) - w)
  for (d in c(0, -3))
    expect_identical(call_window(matrix(as.double(1:n)), 1.2, n_offset = 1, d = d)$out,
                     log(counts) - log(n - 1), label = paste("d =", d))
  # mid-ranks share the index of the rank below
  expect_identical(window_loglik(cbind(c(1, 2, 2.5), c(3, 1, 1)), 1),
                   window_loglik(cbind(c(1, 2, 2), c(3, 1, 1)), 1))
  # identical rows count each other with the centre weights
  expect_identical(window_loglik(cbind(c(1, 1), c(2, 2)), 1, n_offset = 1),
                   rep(log(t1[5] * t1[5]), 2))
  # a neighbour far away in the second column contributes exactly 0
  expect_identical(window_loglik(cbind(c(1, 2), c(1, 9)), 1), c(-Inf, -Inf))
  # bw = 0: NaN weights everywhere
  expect_true(all(is.nan(window_loglik(cbind(1:6), 0))))
  # nOffset = n: positive sums become +Inf
  expect_identical(window_loglik(cbind(1:5, c(2, 1, 3, 5, 4)), 2, n_offset = 5), rep(Inf, 5))
})

test_that("small and empty samples", {
  expect_identical(window_loglik(cbind(1), 1, n_offset = 0), -Inf)
  expect_identical(window_loglik(cbind(1), 1, n_offset = 1), NaN)
  for (n in c(0L, -1L, -5L)) {
    res <- call_window(matrix(1, 1, 1), 1, n = n, d = 1, out = c(7, 8))
    expect_identical(res$out, c(7, 8), label = paste("n =", n))
  }
})

test_that("the contents of out do not matter and only out is written", {
  set.seed(3)
  ranks <- sort_first(random_ranks(50, 3, ties = TRUE))
  clean <- call_window(ranks, 2, 1)
  dirty <- call_window(ranks, 2, 1, out = c(NaN, Inf, runif(48, -1e300, 1e300)))
  expect_identical(dirty$out, clean$out)
  expect_identical(unname(dirty[1:5]), list(50L, 3L, as.double(ranks), 2, 1))
  expect_identical(call_window(ranks, 2, 1)$out, clean$out)
})

test_that("ranks outside the contract cannot take the sweep out of bounds", {
  wild <- cbind(c(-Inf, -2^40, -3, 0, 1, 2^31, 2^33, Inf, NaN),
                c(NaN, 1, 2^31 + 1, -2^31 - 7, Inf, 3, 4, -Inf, 5))
  for (bw in c(0, 1, 3)) {
    out <- window_loglik(wild, bw)
    expect_length(out, nrow(wild))
    expect_false(any(out > 0, na.rm = TRUE), label = paste("bw", bw))
  }
})
