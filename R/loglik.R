loglik_methods <- c("window", "pairs")
rank_ties <- c("average", "first", "last", "random", "max", "min")

#' Leave-one-out log-likelihoods on the rank grid
#'
#' Replaces every column of `x` by its ranks and computes, for each
#' observation, the logarithm of a leave-one-out discrete Gaussian kernel
#' density estimate at that observation on the integer rank grid:
#' \deqn{\ell_i = \log \sum_{j \ne i} \prod_c K(r_{jc} - r_{ic}) - \log(n - n_{offset})}{l_i = log(sum over j != i of prod over c of K(r_jc - r_ic)) - log(n - n_offset)}
#' where \eqn{K} is the kernel normalised over the rank differences
#' \eqn{-w, \dots, w}{-w..w}, \eqn{w = \lfloor 3 bw + 1 \rfloor}{w = trunc(3 bw + 1)},
#' and zero beyond.
#'
#' @section The two methods:
#' `"window"` orders the rows by their first-column rank (a stable order),
#' visits for each observation only the rows whose first-column rank lies
#' within \eqn{w}, multiplies the kernel weights column by column and returns
#' the values in the original row order. Its cost grows with `n * bw * d`.
#'
#' `"pairs"` compares every observation with every row, as given, and scores
#' each pair in the log domain (a sum of log weights, then `exp()`).
#'
#' On data without ties (every column a permutation of `1:n`) the two agree to
#' within a few units in the last place. With ties they differ on purpose:
#' - A column in which two rows have equal ranks contributes the centre
#'   weight \eqn{K(0)} to the window product, but a factor of 1 to the pairs
#'   score.
#' - A row equal to observation `i` in every column is counted for `i` by
#'   `"window"` (with the product of the centre weights) and left out by
#'   `"pairs"`, which leaves out every candidate whose score is exactly 0.
#' - In `"window"`, of several rows whose first-column rank lies exactly
#'   \eqn{w} above that of `i`, only the first in the sorted order is counted.
#'
#' Mid-ranks (from `ties = "average"`) are truncated to the integer below:
#' two values tied for ranks 2 and 3 both sit at rank 2.
#'
#' An observation that no other row reaches gets `-Inf`.
#'
#' @param x A numeric vector, matrix or data frame of numeric columns: `n`
#'   observations (rows, at least 2) of `d` variables (columns). No `NA`,
#'   `NaN` or infinite values.
#' @param bw The bandwidth in rank units: a single finite number greater than 0.
#' @param n_offset The normalising count is `n - n_offset`; a single finite
#'   number below `n`. The default 1 counts the `n - 1` other observations.
#' @param method `"window"` or `"pairs"`, see the section below.
#' @param ties How [rank()] breaks ties in each column: `"average"`,
#'   `"first"`, `"last"`, `"random"`, `"max"` or `"min"`.
#' @param threads The number of R processes that share one evaluation,
#'   [kelno_threads()] by default. Large evaluations are split into blocks of
#'   rows, each computed by a forked process ([parallel::mclapply()]; one
#'   process on Windows) through the same native routine on the rows that
#'   reach the block; the values are identical, bit for bit, to those of one
#'   process. Evaluations too small for a fork to pay (below about
#'   \eqn{2 \cdot 10^8}{2e8} kernel products) run in one process. With
#'   `"window"`, two or more columns and samples large enough that the
#'   routine takes its slower guarded path (about \eqn{n > 5 \cdot 10^5}{n > 5e5}
#'   for d = 2), blocks are also cut into bands of the second column that
#'   leave out the rows whose products are exactly 0, in one process too
#'   (about 4 times faster at \eqn{n = 10^6}{n = 1e6}, same bits).
#' @return A numeric vector of length `n`, the leave-one-out log-likelihoods in
#'   the row order of `x`, named after the row names of `x` (or the names of a
#'   vector) when it has them.
#' @seealso [select_bw()] chooses `bw` by maximising the sum of these values.
#' @examples
#' ll <- loo_loglik(faithful, bw = 5)
#' summary(ll)
#' all.equal(ll, loo_loglik(faithful, bw = 5, method = "pairs"))
#' @export
loo_loglik <- function(x, bw, n_offset = 1, method = c("window", "pairs"), ties = "average",
                       threads = kelno_threads()) {
  x <- check_data(x, "x")
  bw <- check_bandwidth(bw, "bw")
  n_offset <- check_offset(n_offset, nrow(x))
  method <- check_choice(if (missing(method)) method[1L] else method, loglik_methods, "method")
  ties <- check_choice(ties, rank_ties, "ties")
  threads <- check_threads(threads)
  arranged <- arrange_ranks(rank_columns(x, ties), method)
  arranged$threads <- threads
  values <- native_loglik(arranged, bw, n_offset)
  names(values) <- rownames(x)
  values
}

# The ranks as the routine of `method` takes them. The windowed routine needs
# the rows in ascending order of the first column; `order` leads back.
arrange_ranks <- function(ranks, method) {
  order <- if (method == "window") order(ranks[, 1L], method = "radix")
  if (!is.null(order)) ranks <- ranks[order, , drop = FALSE]
  storage.mode(ranks) <- "double"
  list(ranks = ranks, order = order, method = method)
}

# The log-likelihoods in the original row order.
native_loglik <- function(arranged, bw, n_offset) {
  ranks <- arranged$ranks
  # Shared over processes by blocks of rows, with the same bits (R/parallel.R).
  threads <- if (is.null(arranged$threads)) 1L else arranged$threads
  values <- split_loglik(ranks, bw, n_offset, arranged$method, threads)
  if (!is.null(arranged$order)) values[arranged$order] <- values
  values
}
