# The kernel table is observed through the windowed routine: with two rows of
# ranks 1 and 1 + k and n - nOffset = 1, the entries are log(t[w + k]) and
# log(t[w - k]) exactly, since log(1) is +0.
table_logs <- function(bw, k) {
  vapply(k, function(kk) window_loglik(cbind(c(1, 1 + kk)), bw, n_offset = 1), double(2))
}

test_that("kerFunc is the unnormalised Gaussian, bit for bit", {
  x <- c(0, 1, -1, 2.5, -7, 30, 1e-3)
  bw <- c(1, 1, 2, 0.5, 3, 1e-2, 0.7)
  expect_identical(ker_func(x, bw), exp(-(x * x) / (bw * bw + bw * bw)))
  expect_identical(ker_func(1, 1), exp(-0.5))
  expect_identical(ker_func(0, c(1, 1e-150, 1e150, -3)), rep(1, 4))
  expect_identical(ker_func(x, bw), ker_func(-x, bw))
  expect_identical(ker_func(x, bw), ker_func(x, -bw))
  expect_identical(ker_func(c(1, -2, 0), 0), c(0, 0, NaN))
})

test_that("tables hold the normalised weights, bit for bit and symmetric", {
  for (bw in c(1, 0.5, 2, 0.1, 1 / 3, 0.7, 4.2)) {
    w <- ref_half_width(bw)
    k <- 0:w
    logs <- table_logs(bw, k)
    ref <- ref_table(bw)
    expect_identical(logs[1, ], log(ref[w + 1 + k]), label = paste("bw", bw))
    expect_identical(logs[1, ], logs[2, ], label = paste("symmetry at bw", bw))
    # one step past the table there is no weight
    expect_identical(table_logs(bw, w + 1)[, 1], c(-Inf, -Inf))
  }
})

test_that("half-widths and weights match the kernel's stated values", {
  cases <- list(
    list(bw = 1, w = 4, t = c(0.398943, 0.241971, 0.053991, 0.004432, 0.000134)),
    list(bw = 0.5, w = 2, t = c(0.786571, 0.106451, 0.000264)),
    list(bw = 2, w = 7, t = NULL),
    list(bw = 1 / 3, w = 2, t = NULL),  # 3 * bw is exactly 1, so w is 2, not 1
    list(bw = 0.1, w = 1, t = c(1, exp(-50)))
  )
  for (cs in cases) {
    expect_identical(ref_half_width(cs$bw), as.integer(cs$w))
    inside <- exp(table_logs(cs$bw, 0:cs$w)[1, ])
    expect_true(all(inside > 0), label = paste("weights inside at bw", cs$bw))
    expect_identical(table_logs(cs$bw, cs$w + 1)[1, 1], -Inf)
    if (!is.null(cs$t)) expect_equal(inside, cs$t, tolerance = 1e-5)
  }
  # e, 1, e sums to exactly 1.0, so the centre weight is exactly 1
  expect_identical(table_logs(0.1, 0)[1, 1], 0)
})

test_that("degenerate bandwidths give the NaN table and the single weight", {
  # bw = 0: w = 1 and every weight NaN
  expect_true(all(is.nan(table_logs(0, 0:1))))
  expect_identical(table_logs(0, 2)[, 1], c(-Inf, -Inf))
  expect_true(all(is.nan(table_logs(1e-170, 0:1))))
  # -2/3 < bw < 0: w = 0 and the single weight 1.0; with equal first ranks the
  # window of row 0 closes at row 0, while row 1 sees row 0
  expect_identical(window_loglik(cbind(c(1, 1)), -0.5), c(-Inf, 0))
  expect_identical(table_logs(-0.5, 1)[, 1], c(-Inf, -Inf))
})

test_that("bandwidths outside the kernel's range are refused before any result", {
  r <- cbind(c(1, 2, 3))
  for (bw in c(NaN, NA, Inf, -Inf, 1e300, -1e300, 2^31 / 3, -(2^30 + 5) / 3)) {
    expect_error(call_window(r, bw), "bandwidth .* is outside the kernel's range",
                 label = paste("bw", bw))
  }
  expect_error(call_window(r, 1e300), "bandwidth 1e\\+300 is outside the kernel's range")
  # counts that are negative in 32 bits are refused by R's allocator
  for (bw in c(-0.7, -1, -1000, -(2^30) / 3, 2^30 / 3, (2^31 - 2) / 3)) {
    expect_error(call_window(r, bw), "cannot allocate", label = paste("bw", bw))
  }
})
