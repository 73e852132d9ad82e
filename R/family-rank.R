# The rank family: the discrete Gaussian kernel on the integer rank grid,
# edge corrected and mixed with independence (R/rank-grid.R), its bandwidth
# in rank units from the search of select_bw(). Fitted alone (method =
# "rank") it is the n x n rank grid of earlier versions, or a coarse grid,
# read cell by cell with its margins as they are; in the stack it is binned
# to the stack's side, scaled to uniform margins and read bilinearly.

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
  (if (side == n) 16 * as.double(n)^2 else 36 * as.double(side)^2) + 400 * as.double(n)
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
# search's.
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
  list(grid = cells, bw = bw, criterion = if (is.null(selection)) NA_real_ else selection$criterion,
       fields = list(bw_marginal = bw_marginal, product_weight = options$product_weight, selection = selection))
}

# The family in the stack: the bandwidth of its own search, its grid (binned
# to m x m when m < n) scaled to uniform margins, and its leave-one-out
# values read through the same margin factors.
fit_rank_member <- function(arranged, settings, plan) {
  edge <- settings$edge
  mix <- settings$mix
  side <- settings$side
  selection <- select_rank_bandwidth(arranged, edge, mix, plan, call = NULL)
  bw <- selection$bw
  scaled <- uniform_margins(rank_grid(arranged$ranks, bw, edge, mix, side))
  sample <- loglik_sample(arranged, "window")
  values <- double(nrow(arranged$ranks))
  values[sample$order] <- loglik_contributions(sample, bw, loglik_settings(1, edge, mix, "copula"), plan)
  u <- pseudo_observations(arranged$ranks)
  factor <- margin_factor_at(scaled, centre_position(u[, 1L], side), centre_position(u[, 2L], side))
  contributions <- exp(values[arranged$order]) * factor
  list(bw = bw, grid = scaled$grid, contributions = contributions,
       criterion = log_likelihood_total(log(contributions)), curve = selection$curve)
}

# The leave-one-out log-likelihood on the copula scale of the family fitted
# alone: its search's criterion when the search summed this estimate
# (windowed, n_offset 1, the same edge, mix and ties), otherwise the
# windowed sums at its bandwidth on its ranks, in their lexicographic order.
rank_loo_total <- function(object) {
  search <- object$selection
  if (!is.null(search) && object$edge == "renormalise" && identical(search$method, "window") &&
      identical(search$n_offset, 1) && identical(search$edge, object$edge) && identical(search$mix, object$mix) &&
      identical(search$ties, object$ties))
    return(search$criterion)
  ranks <- sample_ranks(object)
  order <- value_order(ranks)
  ranks <- unname(ranks[order, , drop = FALSE])
  sample <- loglik_sample(list(values = ranks, ranks = ranks, order = order, ties = object$ties), "window")
  loglik_criterion(sample, loglik_settings(1, object$edge, object$mix, "copula"), execution_plan())(object$bw)
}

# How the family's bandwidth is shown in the table of a stack.
rank_bw_text <- function(bw, n, digits) sprintf("rank units, bw / n = %s", format(bw / n, digits = digits))

# print()'s lines of the settings of the family alone.
describe_rank_fit <- function(x, digits) {
  cat(sprintf("  bw = %s rank units (bw / n = %s)%s, edge \"%s\", mix = %s, ties \"%s\"\n",
              format(x$bw, digits = digits), format(x$bw / x$n, digits = digits),
              if (is.null(x$selection)) "" else ", select_bw", x$edge, format(x$mix, digits = digits), x$ties))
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
