# The rank family: the discrete Gaussian kernel on the integer rank grid,
# edge corrected and mixed with independence (R/rank-grid.R), its bandwidth
# in rank units from the search of select_bw(). Fitted alone (method =
# "rank") it is the n x n rank grid, or a coarse grid, read cell by cell and
# scaled to uniform margins, so that it is a copula density; with margins =
# "kernel" its margins are left as the kernel gives them (the rank-scale
# estimate of earlier versions, bit for bit). In the stack it is binned to
# the stack's side, scaled to uniform margins and read bilinearly.

# The bandwidth of the rank family, checked: a number in rank units or a
# search from select_bw() on the same data; with the arguments only this
# family takes.
check_rank_bandwidth <- function(bw, n, settings) {
  options <- settings$options
  if (settings$side != n && options$product_weight != 0)
    stop_arg("product_weight", "applies to the n x n rank grid only (grid = ", n, "), not to grid = ", settings$side)
  selection <- NULL
  if (inherits(bw, "kelno_bw")) {
    selection <- bw
    bw <- check_selection(selection, n, 2L, settings$ties, settings$edge, settings$mix)
  }
  if (!is.null(bw)) bw <- check_bandwidth(bw, "bw", n)
  if (!is.null(options$bw_marginal)) options$bw_marginal <- check_bandwidth(options$bw_marginal, "bw_marginal", n)
  list(bw = bw, selection = selection, options = options)
}

# The memory of the family on n observations and a grid of side m
# (R/resources.R): the exact grid twice over while .C hands it back, or the
# coarse one's passes, and the search.
rank_memory <- function(n, side) {
  (if (side == n) 18 * as.double(n)^2 else 36 * as.double(side)^2) + 400 * as.double(n)
}

# The side of the rank grid when the caller gives none: the exact rank grid
# up to 2,000 observations, 512 cells a side beyond.
rank_grid_side <- function(n) if (n <= 2000) as.integer(n) else 512L

# The kelno_bw of select_bw() with the default grid and search on an
# arranged sample.
select_rank_bandwidth <- function(arranged, edge, mix, plan, call) {
  objective <- loglik_objective(arranged, "window", 1, edge, mix)
  found <- search_bandwidth(objective, NULL, resolve_search("auto", TRUE, nrow(arranged$ranks)), plan)
  bandwidth_result(found, objective, plan, call)
}

# The family alone: the grid at the given bandwidth, or at select_bw()'s
# with the same edge, mix and ties on the same ranks; its criterion is that
# search's. With uniform margins (the default) the grid is scaled, and the
# fit keeps the factors, by which its leave-one-out values are read.
fit_rank_alone <- function(arranged, settings, plan, call) {
  bw <- settings$bw
  selection <- settings$selection
  if (is.null(bw)) {
    selection <- select_rank_bandwidth(arranged, settings$edge, settings$mix, plan, call)
    bw <- selection$bw
  }
  options <- settings$options
  bw_marginal <- if (is.null(options$bw_marginal)) bw else options$bw_marginal
  cells <- rank_grid(arranged$ranks, bw, settings$edge, settings$mix, settings$side, bw_marginal,
                     options$product_weight)
  margins <- if (is.null(options$margins)) "uniform" else options$margins
  fields <- list(bw_marginal = bw_marginal, product_weight = options$product_weight, selection = selection,
                 margins = margins)
  if (margins == "uniform") {
    scaled <- uniform_margins(cells)
    cells <- scaled$grid
    fields$margin_factors <- list(rows = scaled$row_factor, cols = scaled$col_factor)
  }
  list(grid = cells, bw = bw, criterion = if (is.null(selection)) NA_real_ else selection$criterion,
       fields = fields)
}

# The family in the stack: the grid binned to the stack's side m, smoothed
# on the grid's lattice, mixed, scaled to uniform margins and read
# bilinearly (finish_rank_member()). It is screened first on the windowed
# sums on the copula scale, as select_bw() takes them, whose peak is found
# near `start` (NULL: about where it lies on smooth copulas, 0.4 n^0.7) by
# the search of the probit families (search_peak()); the values of their
# best evaluation are kept as provisional contributions. Where the family
# weighs in the stack on those, the stack finishes it (R/families.R): its
# bandwidth then maximises the criterion of the estimate as the stack reads
# it, searched from the windowed sums' bandwidth. On tied data the two part
# ways: the windowed sums see each group of tied values on one rank, a
# spike that the grid's cells do not hold.
fit_rank_member <- function(arranged, settings, plan) {
  edge <- settings$edge
  mix <- settings$mix
  n <- nrow(arranged$ranks)
  sample <- loglik_sample(arranged, "window")
  criterion_settings <- loglik_settings(1, edge, mix, "copula")
  best <- list(criterion = -Inf, values = NULL)
  evaluate <- function(bw) {
    values <- loglik_contributions(sample, bw, criterion_settings, plan)
    criterion <- log_likelihood_total(values)
    if (is.null(best$values) || criterion > best$criterion)
      best <<- list(bw = bw, criterion = criterion, values = values)
    criterion
  }
  start <- if (is.null(settings$start)) rank_start_at(0.4, 1, n) else settings$start
  # the windowed sums weigh every observation alike: with weights the
  # search runs on the estimate the stack reads from the start
  if (!is.null(arranged$weights))
    return(finish_rank_member(arranged, start, edge, mix, settings$side, plan$threads))
  search <- search_peak(function(bws) vapply(bws, evaluate, double(1)), start, 0.1, rank_member_widest(n),
                        ratio = 1.3)
  found <- search$found
  if (search$vertex) found <- add_evaluation(found, search$bw, evaluate(search$bw))
  values <- double(n)
  values[sample$order] <- best$values
  values <- values[arranged$order]
  finish <- function() finish_rank_member(arranged, best$bw, edge, mix, settings$side, plan$threads)
  list(bw = best$bw, contributions = exp(values), criterion = best$criterion, curve = search_curve(found),
       finish = finish)
}

# The family as the stack reads it (src/copula/rank_criterion.cpp): the
# observations counted in the cells of the m x m grid that hold them, the
# counts smoothed along each axis with the discrete Gaussian kernel of the
# grid's lattice (coarse_kernel(), bandwidth bw m / n), divided by the mass
# each cell can receive, mixed and scaled to uniform margins; its criterion
# the leave-one-out likelihood of exactly that, at every observation the
# grid without it read at the four centres around it with the margin
# factors of the whole sample. The bandwidth that maximises it, found by
# fit_at_peak() from `start` within [0.1, n], with the grid, the
# contributions, the in-sample and own values there, and the curve of the
# search.
finish_rank_member <- function(arranged, start, edge, mix, side, threads) {
  n <- nrow(arranged$ranks)
  u <- pseudo_observations(arranged$ranks)
  cells <- grid_cell(u, side)
  observed <- arranged$weights
  fits_at <- function(h, tol, grid, start = NULL) {
    tables <- lapply(h, function(bw) rank_member_kernel(bw, n, side))
    fitted <- native_rank_criterion(cells, u, side, tables, edge, mix, tol, 10000L, threads, grid, start, observed)
    criterion_fits(fitted, h, n, side, grid, observed)
  }
  searched <- warm_criterion(function(h, start) fits_at(h, margin_search_tol, FALSE, start))
  fit_at_peak(searched, function(h) fits_at(h, 1e-10, TRUE)[[1L]], start, 0.1, n, ratio = 1.3)
}

# The weights of the kernel of bandwidth bw (rank units, n ranks) on the
# lattice of m cells, for the cell differences 0, 1, ... up to the last
# that is not 0.
rank_member_kernel <- function(bw, n, m) {
  weights <- coarse_kernel(bw * m / n, m - 1L)
  weights[seq_len(max(which(weights > 0)))]
}

# Where the search of the family in the stack starts on `to` rows, from the
# bandwidth found on `from`: the growth of the criterion's peak on smooth
# copulas, n^0.7 (in rank units).
rank_start_at <- function(bw, from, to) bw * (to / from)^0.7

# The widest bandwidth of the family's search on the windowed sums: an
# eighth of the ranks, at least rank_member_widest_least (all ranks of a
# smaller sample). An evaluation costs n times the rows within three
# bandwidths, so the last steps of a criterion that climbs on towards
# independence cost the most (at n = 10,000, 0.31 s at bw = n against
# 0.08 s for the steps before it); there the family's estimate is all but
# flat, which the probit families' widest fits give as well, and it weighs
# nothing in the stack (a vine's pairs beyond its first trees are mostly
# such: a vine of ten variables at n = 1,000 fits in 2.0 s rather than 2.8
# with the search up to n).
rank_member_widest <- function(n) max(n / 8, min(n, rank_member_widest_least))

rank_member_widest_least <- 250

# The leave-one-out log densities on the copula scale (windowed, n_offset 1,
# the fit's edge, mix and ties) of the family's estimate at its bandwidth,
# on the ranks of the fit in their lexicographic order, with those ranks.
rank_loo_values <- function(object) {
  ranks <- sample_ranks(object)
  order <- value_order(ranks)
  ranks <- unname(ranks[order, , drop = FALSE])
  sample <- loglik_sample(list(values = ranks, ranks = ranks, order = order, ties = object$ties), "window")
  values <- double(nrow(ranks))
  settings <- loglik_settings(1, object$edge, object$mix, "copula")
  values[sample$order] <- loglik_contributions(sample, object$bw, settings, execution_plan())
  list(values = values[order], ranks = ranks)
}

# The in-sample value of the kernel estimate at each observation (copula
# scale, mixed, before any margin scaling), from its leave-one-out value
# (`values`, the log of (1 - mix) d + mix, d the estimate without the
# observation), and the part of it that the observation itself gives: its
# own kernel at its own ranks, (1 - mix) n K(0)^2 / (M(r) M(c)). With the
# observation the kernel sum gains K(0)^2 and its divisor n - 1 becomes n,
# so the in-sample value is (n - 1) / n ((1 - mix) d) + own + mix.
rank_own_share <- function(values, ranks, bw, edge, mix) {
  n <- nrow(ranks)
  centre <- kernel_table(bw, max_difference = 0)
  index <- matrix(as.integer(rank_index(ranks)) + 1L, n, ncol(ranks))
  mass <- if (edge == "renormalise") exp(row_log_mass(index, log(kernel_mass(bw, n)))) else 1
  own <- (1 - mix) * n * centre^ncol(ranks) / mass
  list(own = own, inside = (n - 1) / n * (exp(values) - mix) + own + mix)
}

# The leave-one-out log-likelihood on the copula scale of the family fitted
# alone, and its effective number of parameters: the sum over the
# observations of the share of the estimate at each that it gives itself
# (the margin factors cancel). The leave-one-out figure is the search's
# criterion when the search summed this estimate (windowed, n_offset 1, the
# same edge, mix and ties, margins as the kernel gives them); otherwise the
# windowed sums at its bandwidth on its ranks, in their lexicographic order,
# read through the margin factors at each observation's cell.
rank_likelihood <- function(object) {
  loo <- rank_loo_values(object)
  own <- rank_own_share(loo$values, loo$ranks, object$bw, object$edge, object$mix)
  edf <- sum(own$own / own$inside)
  uniform <- identical(object$margins, "uniform")
  search <- object$selection
  if (!uniform && !is.null(search) && object$edge == "renormalise" && identical(search$method, "window") &&
      identical(search$n_offset, 1) && identical(search$edge, object$edge) && identical(search$mix, object$mix) &&
      identical(search$ties, object$ties))
    return(list(loo = search$criterion, edf = edf))
  values <- loo$values
  if (uniform) {
    m <- nrow(object$density)
    u <- pseudo_observations(loo$ranks)
    factors <- object$margin_factors
    values <- values + log(factors$rows[grid_cell(u[, 1L], m)] * factors$cols[grid_cell(u[, 2L], m)])
  }
  list(loo = log_likelihood_total(values), edf = edf)
}

# How the family's bandwidth is shown in the table of a stack.
rank_bw_text <- function(bw, n, digits) sprintf("rank units, bw / n = %s", format(bw / n, digits = digits))

# print()'s lines of the settings of the family alone.
describe_rank_fit <- function(x, digits) {
  cat(sprintf("  bw = %s rank units (bw / n = %s)%s, edge \"%s\", mix = %s, ties \"%s\"\n",
              format(x$bw, digits = digits), format(x$bw / x$n, digits = digits),
              if (is.null(x$selection)) "" else ", select_bw", x$edge, format(x$mix, digits = digits), x$ties))
  cat(if (identical(x$margins, "uniform")) "  margins scaled to uniform\n"
      else "  margins as the kernel gives them (margins = \"kernel\"): not a copula density\n")
  if (x$product_weight > 0)
    cat(sprintf("  product of the marginals: weight %s, bw_marginal = %s\n",
                format(x$product_weight, digits = digits), format(x$bw_marginal, digits = digits)))
}

# The title of a plot of the family alone, with its bandwidth when the
# object has one.
rank_title <- function(x) {
  if (length(x$bw) != 1L || is.na(x$bw)) return("rank density")
  sprintf("rank density, bw = %s", format(x$bw, digits = 4))
}
