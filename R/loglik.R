#' Leave-one-out log-likelihoods on the rank grid
#'
#' Replaces every column of `x` by its ranks and computes, for each
#' observation, the logarithm of a leave-one-out discrete Gaussian kernel
#' density estimate at that observation on the integer rank grid, corrected
#' for the kernel mass lost at the edges of the grid and mixed with
#' independence.
#'
#' @section The estimate:
#' The raw value is
#' \deqn{\ell_i = \log \sum_{j \ne i} \prod_c K(r_{jc} - r_{ic}) - \log(n - n_{offset})}{l_i = log(sum over j != i of prod over c of K(r_jc - r_ic)) - log(n - n_offset)}
#' where \eqn{K} is the kernel normalised over the rank differences
#' \eqn{-w, \dots, w}{-w..w}, \eqn{w = \lfloor 3 bw + 1 \rfloor}{w = trunc(3 bw + 1)},
#' and zero beyond. It is a probability mass on the lattice of rank pairs.
#'
#' The kernel is cut at the ends of the rank range, so rank \eqn{r} can
#' receive only \eqn{M(r) = \sum_{t=1}^n K(t - r)}{M(r) = sum over t = 1..n of K(t - r)}
#' of a unit of mass: about 1 in the middle, about 1/2 at the first and the
#' last rank. With `edge = "renormalise"` (the default) the estimate is
#' divided by those masses, and on the copula scale (a density with respect
#' to the uniform distribution on \eqn{(0, 1)^d}, 1 under independence) it is
#' \deqn{\log \hat c_i = \ell_i + d \log n - \sum_c \log M(r_{ic}).}{log c_i = l_i + d log n - sum over c of log M(r_ic).}
#' With `edge = "none"` the last term is left out. The value returned is
#' \eqn{\log((1 - mix) \hat c_i + mix)}{log((1 - mix) c_i + mix)}, the
#' estimate mixed with the independence copula, whose density is 1: with
#' `mix > 0` no observation gets `-Inf`. On the rank scale it is that value
#' less \eqn{d \log n}{d log n}, a log mass on the rank lattice; with
#' `edge = "none"` and `mix = 0` it is \eqn{\ell_i} itself, bit for bit.
#'
#' Mid-ranks (from `ties = "average"`) are used through the integer below:
#' two values tied for ranks 2 and 3 both sit at rank 2, in the kernel sums
#' and in \eqn{M}.
#'
#' @section Ties:
#' A column with a single value has no ranks to smooth and is refused. On
#' heavily tied data the estimate is not sound: a copula of discrete margins
#' is not identified, and a group of tied values sits on one rank (or, with
#' `"first"` and `"last"`, takes ranks in an order the other columns decide),
#' so that the criterion of [select_bw()] prefers bandwidths that resolve
#' those spikes, down to the floor of its search. A warning names the
#' columns in which more than 10% of the pairs of values tie (as in a
#' column of ten or fewer equally common values), with their number of
#' distinct values and that share, and says when more than \eqn{0.8 / d}{0.8 / d}
#' of the rows repeat another row in every column (as the bandwidth goes to
#' 0, such rows make the criterion grow without bound). `ties = "random"`
#' (randomised ranks: each group spread over its ranks at random) gives a
#' sound estimate there, as does jittering the values; with it the warning is
#' not given.
#'
#' @section Row order:
#' Inside, the rows are put in lexicographic order of their values (first
#' column first, then the second, ...) before they are ranked and summed, and
#' the values are returned in the caller's order. So permuting the rows of
#' `x` permutes the result and changes no bit, for every ties method but
#' `"random"`. (Rows equal in every column are interchangeable; `"first"` and
#' `"last"` give them distinct ranks, and which of them gets which value
#' follows their order in `x`.)
#'
#' @section The two methods:
#' `"window"` orders the rows by their first-column rank, visits for each
#' observation only the rows whose first-column rank lies within \eqn{w},
#' and multiplies the kernel weights column by column. Its cost grows with
#' `n * bw * d`.
#'
#' `"pairs"` compares every observation with every row and scores each pair
#' in the log domain (a sum of log weights, then `exp()`).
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
#' @param x A numeric vector, matrix or data frame of numeric columns: `n`
#'   observations (rows, at least 2) of `d` variables (columns). No `NA`,
#'   `NaN` or infinite values (see [stats::na.omit()]).
#' @param bw The bandwidth in rank units: a single finite number greater than
#'   0 whose square does not underflow, at most `10 * n`; or a `kelno_bw`
#'   object from [select_bw()] (its bandwidth is used), which must come from
#'   a search on as many observations of as many variables with the same
#'   `ties`, `edge` and `mix`: otherwise it is refused, with each difference
#'   named.
#' @param n_offset The normalising count is `n - n_offset`; a single number
#'   in \[0, n). The default 1 counts the `n - 1` other observations.
#' @param method `"window"` (the default) or `"pairs"`, see the section below.
#' @param ties How [rank()] breaks ties in each column: `"average"` (the
#'   default, mid-ranks), `"first"`, `"last"`, `"random"`, `"max"` or `"min"`.
#' @param scale `"rank"` (the default) for log masses on the rank lattice, `"copula"` for
#'   log copula densities (the rank-scale values plus \eqn{d \log n}{d log n}).
#' @param edge `"renormalise"` (the default) to divide by the kernel mass each rank can
#'   receive, `"none"` for the raw estimate.
#' @param mix The weight of the independence copula in the mixture, in
#'   \[0, 1\); `NULL` for the default `1 / n`.
#' @param threads The number of R processes that share one evaluation:
#'   `NULL` (the default) for [kelno_threads()]; more than the machine's cores
#'   are capped at that number, with a warning. Large evaluations are split into blocks of
#'   rows, each computed by a forked process ([parallel::mclapply()]; one
#'   process on Windows) through the same native routine on the rows that
#'   reach the block; the values are identical, bit for bit, to those of one
#'   process. Evaluations too small for a fork to pay (below about
#'   \eqn{2 \cdot 10^8}{2e8} kernel products) run in one process. With
#'   `"window"`, two or more columns and samples large enough that the
#'   routine takes its slower guarded path (about \eqn{n > 5 \cdot 10^5}{n > 5e5}
#'   for d = 2), blocks are also cut into bands of the second column that
#'   leave out the rows whose products are exactly 0, in one process too
#'   (about 4 times faster at \eqn{n = 10^6}{n = 1e6}, same bits). Each
#'   block's call computes every row it holds, so where the kernel's window
#'   reaches most rows (bandwidths near `n`) an evaluation takes fewer
#'   blocks, or one process, rather than repeating the work in each: the
#'   blocks together hold at most twice the rows, none more than 0.7 of
#'   them. A long evaluation shows a progress bar over its blocks in
#'   interactive sessions (option `kelno.progress`).
#' @return A numeric vector of length `n`, in the row order of `x`, named
#'   after the row names of `x` (or the names of a vector) when it has them.
#'   With `scale = "copula"` and the settings of a [select_bw()] result, the
#'   values sum to its criterion.
#' @seealso [select_bw()] chooses `bw` by maximising the sum of these values.
#' @examples
#' ll <- loo_loglik(faithful, bw = 5, scale = "copula")
#' summary(ll)
#' # the raw values, and the two methods side by side
#' raw <- loo_loglik(faithful, bw = 5, edge = "none", mix = 0)
#' all.equal(raw, loo_loglik(faithful, bw = 5, method = "pairs", edge = "none", mix = 0))
#' @export
loo_loglik <- function(x, bw, n_offset = 1, method = loglik_forms, ties = "average",
                       scale = loglik_scales, edge = edge_corrections, mix = NULL,
                       threads = NULL) {
  x <- check_data(x, "x")
  n <- nrow(x)
  n_offset <- check_offset(n_offset, n)
  form <- check_choice(method, loglik_forms, "method")
  ties <- check_choice(ties, rank_ties, "ties")
  scale <- check_choice(scale, loglik_scales, "scale")
  edge <- check_choice(edge, edge_corrections, "edge")
  mix <- check_mix(mix, default_mix(n))
  if (inherits(bw, "kelno_bw")) bw <- check_selection(bw, n, ncol(x), ties, edge, mix)
  bw <- check_bandwidth(bw, "bw", n)
  settings <- loglik_settings(n_offset, edge, mix, scale)
  plan <- execution_plan(if (!is.null(threads)) check_threads(threads))
  arranged <- arrange_sample(x, ties)
  check_ties(arranged, column_labels("x", x))
  sample <- loglik_sample(arranged, form)
  values <- double(n)
  values[sample$order] <- loglik_contributions(sample, bw, settings, plan)
  names(values) <- rownames(x)
  values
}

# The arranged sample (R/arrange.R) as the routine of `form` ("window" or
# "pairs") takes it: the windowed routine needs the rows in ascending order
# of their first-column rank, which "last" reverses and "random" shuffles
# within ties of the first column; the all-pairs routine takes them as
# arranged. `ranks` and `order` follow the rows; `index` holds the 1-based
# position of each rank on the lattice, the routines' rank index plus 1.
loglik_sample <- function(arranged, form) {
  ranks <- arranged$ranks
  order <- arranged$order
  if (form == "window") {
    first <- order(ranks[, 1L], method = "radix")
    ranks <- ranks[first, , drop = FALSE]
    order <- order[first]
  }
  index <- matrix(as.integer(rank_index(ranks)) + 1L, nrow(ranks), ncol(ranks))
  list(ranks = ranks, order = order, index = index, form = form)
}

# How the contributions are formed from the routine's raw values.
loglik_settings <- function(n_offset, edge, mix, scale) {
  list(n_offset = n_offset, edge = edge, mix = mix, scale = scale)
}

# The contributions of the observations of `sample` on the scale of
# `settings`, in the order of its rows. One evaluation runs as `plan` says
# (R/split.R).
loglik_contributions <- function(sample, bw, settings, plan) {
  scaled_contributions(split_loglik(sample$ranks, bw, settings$n_offset, sample$form, plan), sample, bw, settings)
}

# The routine's raw values of `sample` at `bw` taken to the scale of
# `settings`; of its rows `rows` alone when given.
scaled_contributions <- function(raw, sample, bw, settings, rows = NULL) {
  index <- sample$index
  n <- nrow(index)
  if (!is.null(rows)) index <- index[rows, , drop = FALSE]
  copula_shift <- ncol(index) * log(n)
  mix <- settings$mix
  # The mixture works on the copula scale; without it, rank-scale values
  # start from the raw ones unshifted (the routine's bits with edge = "none").
  values <- if (settings$scale == "copula" || mix > 0) raw + copula_shift else raw
  if (settings$edge == "renormalise") values <- values - row_log_mass(index, log(kernel_mass(bw, n)))
  if (mix > 0) {
    values <- log_mixture(values, mix)
    if (settings$scale == "rank") values <- values - copula_shift
  }
  values
}

# A total of leave-one-out log densities, summed in the order given (the
# sample's sorted rows, so that it does not depend on the caller's); NaN
# (which no valid input gives) counts like -Inf.
log_likelihood_total <- function(values, weights = NULL) {
  total <- if (is.null(weights)) sum(values) else sum(weights[weights > 0] * values[weights > 0])
  if (is.nan(total)) -Inf else total
}

# The criterion of select_bw(): the total of the contributions.
loglik_criterion <- function(sample, settings, plan) {
  force(sample)
  force(settings)
  force(plan)
  function(bw) run_jobs(list(criterion_job(sample, bw, settings, plan)), plan)[[1L]]
}

# The criterion at `bw` as work for processes (split_job(), R/split.R), so
# that several can share them.
criterion_job <- function(sample, bw, settings, plan) {
  job <- split_job(sample$ranks, bw, settings$n_offset, sample$form, plan)
  raw <- job$finish
  job$finish <- function(pieces) log_likelihood_total(scaled_contributions(raw(pieces), sample, bw, settings))
  job
}

# What the bandwidth search (R/search.R) needs of the criterion on an
# arranged sample: its size, the criterion as a function of the bandwidth
# for a plan of execution (and as work for processes, `job`), the work of
# one evaluation, the same objective on a subsample of m rows, and (for
# the windowed form) the criterion estimated from `count` rows
# (estimated_objective()). `mix` NULL takes the default mixture of each
# sample's own size; a subsample takes an `n_offset` of half its rows or
# more as 1.
loglik_objective <- function(arranged, form, n_offset, edge, mix) {
  n <- nrow(arranged$ranks)
  d <- ncol(arranged$ranks)
  settings <- loglik_settings(n_offset, edge, if (is.null(mix)) default_mix(n) else mix, criterion_scale(edge))
  sample <- loglik_sample(arranged, form)
  list(n = n, d = d, ties = arranged$ties, form = form, settings = settings,
       criterion = function(plan) loglik_criterion(sample, settings, plan),
       job = function(plan) function(bw) criterion_job(sample, bw, settings, plan),
       work = function(bw) evaluation_work(bw, n, d, form),
       subsample = function(m) {
         part <- subsample(arranged, m)
         rows <- nrow(part$ranks)
         loglik_objective(part, form, if (n_offset < rows / 2) n_offset else 1, edge, mix)
       },
       estimated = if (form == "window") function(count) estimated_objective(sample, settings, count))
}

# The criterion of a windowed sample estimated from `count` of its rows, at
# a fixed stride of the sorted first column: their exact leave-one-out
# contributions against all n rows (native_window_row_sums(), the bits of
# the whole evaluation at those rows), totalled and scaled by n / count.
# As loglik_objective(), with the estimates' standard errors (`se(bw)`,
# for the bandwidths evaluated here so far, NA for others) and no
# subsample.
estimated_objective <- function(sample, settings, count) {
  n <- nrow(sample$ranks)
  d <- ncol(sample$ranks)
  rows <- stride_rows(n, count)
  count <- length(rows)
  log_normaliser <- log(n - settings$n_offset)
  errors <- new.env(parent = emptyenv())
  work <- function(bw) window_work(count, half_width(bw), d)
  evaluation <- function(bw, plan) {
    parts <- if (plan$threads >= 2L && count >= 2L * plan$threads && work(bw) >= split_work_threshold()) {
      even_parts(seq_len(count), plan$threads)
    } else {
      list(seq_len(count))
    }
    # the table once for every part (the forked processes share it)
    table <- kernel_table(bw)
    list(tasks = parts, run = function(part) native_window_row_sums(sample$index, bw, rows[part], table),
         finish = function(pieces) {
           raw <- log(unlist(pieces)) - log_normaliser
           values <- scaled_contributions(raw, sample, bw, settings, rows)
           errors[[format(bw, digits = 17)]] <- n * stats::sd(values) / sqrt(count) * sqrt(1 - count / n)
           n / count * log_likelihood_total(values)
         },
         labels = function() {
           label <- evaluation_label(bw, "the estimate")
           if (length(parts) == 1L) label else sprintf("part %d of %d of %s", seq_along(parts), length(parts), label)
         },
         check = function(value, part) piece_problem(value, length(part)), work = work(bw))
  }
  job <- function(plan) function(bw) evaluation(bw, plan)
  list(n = n, d = d, form = "window", settings = settings, rows = count,
       criterion = function(plan) function(bw) run_jobs(list(job(plan)(bw)), plan)[[1L]],
       job = job, work = work,
       se = function(bw) {
         se <- errors[[format(bw, digits = 17)]]
         if (is.null(se)) NA_real_ else se
       })
}

# log((1 - mix) * exp(a) + mix), without overflow for large a and equal to
# log(mix) where a is -Inf.
log_mixture <- function(a, mix) {
  estimate <- log1p(-mix) + a
  uniform <- log(mix)
  top <- pmax(estimate, uniform)
  top + log1p(exp(-abs(estimate - uniform)))
}

# Sum over the columns, in column order, of log M at each row's integer ranks.
row_log_mass <- function(index, log_mass) {
  total <- log_mass[index[, 1L]]
  for (c in seq_len(ncol(index))[-1L]) total <- total + log_mass[index[, c]]
  total
}
