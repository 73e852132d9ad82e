# Ranks moved off 1..n: shifted below 1, stretched beyond n, or spread over
# clusters so far apart that the first column cannot be sorted by counting.
move_ranks <- function(ranks, kind) {
  n <- nrow(ranks)
  switch(kind,
    plain = ranks,
    negative = ranks - n - 0.5,
    beyond = ranks * 3 + n,
    apart = ranks + matrix(sample(c(-3e8, 0, 4e8), length(ranks), replace = TRUE), n))
}

test_that("the indexed sums agree bit for bit with the direct all-pairs loop", {
  set.seed(20261223)
  cases <- expand.grid(n = c(3, 12, 40), d = c(1, 2, 4), ties = c(FALSE, TRUE),
                       kind = c("plain", "negative", "beyond", "apart"),
                       stringsAsFactors = FALSE)
  bws <- c(0.3, 1, 2.5, 7, 40, 0, -0.4, 0.01)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    ranks <- move_ranks(random_ranks(cs$n, cs$d, cs$ties), cs$kind)
    bw <- bws[k %% length(bws) + 1]
    n_offset <- c(0, 1, 0.5, cs$n)[k %% 4 + 1]
    expect_identical(allpairs_loglik(ranks, bw, n_offset), ref_allpairs(ranks, bw, n_offset),
                     label = paste(capture.output(print(cs, row.names = FALSE))[2], bw, n_offset))
  }
  # terms near the underflow point: subnormal ones count, smaller ones vanish
  for (d in c(330, 332, 334)) {
    ranks <- matrix(c(1, 2, 3), 3, d)
    expect_identical(allpairs_loglik(ranks, 0.5), ref_allpairs(ranks, 0.5, 1), label = paste("d", d))
  }
})

test_that("terms below the underflow point may be skipped: exp gives +0 there", {
  cut <- -745.1332191019411
  expect_gt(exp(cut), 0)
  expect_identical(exp(cut - 2^-43), 0)
})

test_that("scores at and just above the underflow point count", {
  # n = 2 rows whose column differences are 1 (a columns), then 2 (b columns):
  # the score, their log weights summed in column order, is the only term of
  # either sum, and exp gives it as a subnormal. At bw 0.6 with a = 139,
  # b = 83 it lies 0.003 above the cut; at the bandwidth below with a = 130,
  # b = 76 it equals the cut. A cut moved up, or tested with <= where it stops
  # the columns or with > where it admits the score, changes the result.
  cut <- -745.1332191019411
  cases <- list(list(bw = 0.6, a = 139, b = 83), list(bw = 0.5684767061429199, a = 130, b = 76))
  for (cs in cases) {
    lw <- log(ref_table(cs$bw))
    score <- Reduce(`+`, c(rep(lw[4], cs$a), rep(lw[5], cs$b)), 0)
    expect_true(score >= cut && score < -745.13)
    ranks <- rbind(rep(1, cs$a + cs$b), c(rep(2, cs$a), rep(3, cs$b)))
    got <- allpairs_loglik(ranks, cs$bw, 1)
    expect_identical(got, ref_allpairs(ranks, cs$bw, 1), label = paste("bw", cs$bw))
    expect_identical(got, rep(log(exp(score)), 2), label = paste("bw", cs$bw))
    # one more column, outside the table: the candidate drops out, even
    # though its score had not yet gone below the cut
    beyond <- cbind(ranks, c(1, 10))
    expect_identical(allpairs_loglik(beyond, cs$bw, 1), rep(-Inf, 2), label = paste("bw", cs$bw))
    expect_identical(ref_allpairs(beyond, cs$bw, 1), rep(-Inf, 2), label = paste("bw", cs$bw))
  }
  lw <- log(ref_table(0.5684767061429199))
  expect_identical(Reduce(`+`, c(rep(lw[4], 130), rep(lw[5], 76)), 0), cut)
})

test_that("permutations with a sorted first column agree with the windowed routine", {
  set.seed(5)
  for (d in 1:3) for (bw in c(1, 2.5)) {
    n <- 60
    ranks <- cbind(1:n, replicate(d - 1, sample(n)))
    ours <- allpairs_loglik(ranks, bw)
    theirs <- window_loglik(ranks, bw)
    expect_true(all(is.finite(theirs) == is.finite(ours)))
    finite <- is.finite(ours)
    expect_lt(max(abs(ours[finite] - theirs[finite]) / abs(theirs[finite])), 8 * .Machine$double.eps)
  }
})

test_that("ties, windows and tables give the stated entries", {
  t1 <- ref_table(1)
  w1 <- ref_half_width(1)
  diff1 <- log(t1[w1 + 2])
  one <- log(exp(diff1))
  # n = 2: both entries are (up to exp and log) the log weight for a difference of 1
  expect_identical(allpairs_loglik(cbind(c(1, 2)), 1), rep(one, 2))
  expect_equal(one, -1.4189, tolerance = 1e-4)
  # a tied column counts as a factor of 1, not the centre weight
  expect_identical(allpairs_loglik(cbind(c(1, 2), c(3, 3)), 1), rep(one, 2))
  # ranks 2 and 2.5 are tied
  expect_identical(allpairs_loglik(cbind(c(1, 2), c(2, 2.5)), 1), rep(one, 2))
  # rows equal in every column do not count each other; the third counts for both
  rows <- cbind(c(1, 1, 2), c(4, 4, 4))
  expect_identical(allpairs_loglik(rows, 1, n_offset = 0),
                   c(one, one, log(exp(diff1) + exp(diff1))) - log(3))
  expect_identical(allpairs_loglik(cbind(c(3, 3), c(1, 1)), 1), c(-Inf, -Inf))
  # out of the window in one column, close in the other: nothing
  expect_identical(allpairs_loglik(cbind(c(1, 2), c(1, 9)), 1), c(-Inf, -Inf))
  # tables without usable off-centre weights: bw 0.01 (zeros), 0 (NaN), -0.5 (w = 0)
  ranks <- cbind(c(1, 2, 3, 4, 5, 6), c(2, 1, 3, 3, 6, 5))
  for (bw in c(0.01, 0, -0.5))
    expect_identical(allpairs_loglik(ranks, bw), rep(-Inf, 6), label = paste("bw", bw))
  # 400 columns ordering the rows alike: every term underflows
  expect_identical(allpairs_loglik(matrix(as.double(1:5), 5, 400), 0.5), rep(-Inf, 5))
})

test_that("small, empty and column-free samples", {
  for (n_offset in c(0, 0.5)) expect_identical(allpairs_loglik(cbind(1), 1, n_offset), -Inf)
  expect_identical(allpairs_loglik(cbind(1), 1, n_offset = 1), NaN)
  for (d in c(0L, -2L))
    expect_identical(call_allpairs(matrix(0, 4, 0), 1, n_offset = 1, n = 4L, d = d)$out,
                     rep(-Inf, 4), label = paste("d =", d))
  expect_identical(call_allpairs(matrix(1, 1, 1), 1, n = 0L, d = 1L, out = c(7, 8))$out, c(7, 8))
  for (n in c(-1L, -5L))
    expect_error(call_allpairs(matrix(1, 1, 1), 1, n = n, d = 1L, out = c(7, 8)),
                 "cannot allocate", label = paste("n =", n))
  # the normaliser at its edges
  ranks <- cbind(1:4, c(2, 1, 4, 3))
  sums <- allpairs_loglik(ranks, 2, n_offset = 3)
  expect_identical(allpairs_loglik(ranks, 2, n_offset = 4), rep(Inf, 4))
  expect_true(all(is.nan(allpairs_loglik(ranks, 2, n_offset = 5))))
  expect_true(all(allpairs_loglik(ranks, 2, n_offset = 3.5) > sums))
})

test_that("the contents of out do not matter and only out is written", {
  set.seed(3)
  ranks <- random_ranks(50, 3, ties = TRUE)
  clean <- call_allpairs(ranks, 4, 1)
  dirty <- call_allpairs(ranks, 4, 1, out = c(NaN, Inf, runif(48, -1e300, 1e300)))
  expect_identical(dirty$out, clean$out)
  expect_identical(unname(dirty[1:5]), list(50L, 3L, as.double(ranks), 4, 1))
  invisible(window_loglik(sort_first(ranks), 4))
  expect_identical(call_allpairs(ranks, 4, 1)$out, clean$out)
})

test_that("ranks outside the contract cannot take the sums out of bounds", {
  wild <- cbind(c(-Inf, -2^40, -3, 0, 1, 2^31, 2^33, Inf, NaN, 2^31 + 0.5),
                c(NaN, 1, 2^31 + 1, -2^31 - 7, Inf, 3, 4, -Inf, 5, 2^31))
  for (bw in c(0, 1, 3)) {
    out <- allpairs_loglik(wild, bw)
    expect_length(out, nrow(wild))
    expect_false(any(out > 0, na.rm = TRUE), label = paste("bw", bw))
  }
})
