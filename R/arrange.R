# The sample as every function works on it, arranged once per call of an
# exported function. The rows are put in lexicographic order of their values
# (first column first, then the second, ...) and ranked there, so no result
# depends on the order of the caller's rows (ties = "first" and "last"
# included) and ties = "random" draws once. `values` and `ranks` hold the
# rows in that order, row p being row `order[p]` of the caller's; everything
# below the exported functions works in this order, and only they map
# results back to the caller's rows.
# Observation weights (`weights`, in the caller's order, scaled to mean 1 as
# check_weights() gives them, or NULL) follow the rows.
arrange_sample <- function(x, ties, weights = NULL) {
  order <- value_order(x)
  ranked_rows(x[order, , drop = FALSE], order, ties, if (!is.null(weights)) weights[order])
}

# Rows already in lexicographic order, ranked among themselves; `shared`
# holds what the families of one fit would each compute from the same
# ranks (shared_value()).
ranked_rows <- function(values, order, ties, weights = NULL) {
  ranks <- rank_columns(values, ties)
  storage.mode(ranks) <- "double"
  list(values = values, ranks = ranks, order = order, ties = ties, weights = weights,
       shared = new.env(parent = emptyenv()))
}

# The value `key` of an arranged sample, made by make() the first time it
# is asked for (every time for a sample with no `shared`).
shared_value <- function(arranged, key, make) {
  shared <- arranged$shared
  if (is.null(shared)) return(make())
  if (is.null(shared[[key]])) assign(key, make(), envir = shared)
  shared[[key]]
}

# m rows of an arranged sample at a fixed stride of its order, ranked among
# themselves: no random numbers are drawn to choose them, and the same
# observations are taken whatever the order of the caller's rows.
# Their weights are rows_weights().
subsample <- function(arranged, m) {
  rows <- stride_rows(nrow(arranged$values), m)
  ranked_rows(arranged$values[rows, , drop = FALSE], arranged$order[rows], arranged$ties,
              rows_weights(arranged$weights, rows))
}

# About m of n rows at a fixed stride, in order.
stride_rows <- function(n, m) unique(as.integer(round(seq(1, n, length.out = m))))

# The weights of some rows, scaled to mean 1 among them; NULL for none, or
# where fewer than two of them weigh.
rows_weights <- function(weights, rows) {
  kept <- weights[rows]
  if (!is.null(kept) && sum(kept > 0) >= 2L) scale_weights(kept)
}

# The rows in lexicographic order of their values, first column first.
value_order <- function(x) {
  do.call(order, c(lapply(seq_len(ncol(x)), function(c) x[, c]), list(method = "radix")))
}

# Every column replaced by its ranks.
rank_columns <- function(x, ties) {
  ranks <- unlist(lapply(seq_len(ncol(x)), function(c) rank(x[, c], ties.method = ties)))
  dim(ranks) <- dim(x)
  ranks
}

# The ranks of a fitted sample (a kelno_density), in the caller's order.
sample_ranks <- function(object) object$ranks

# The pseudo-observations u = r / (n + 1) of ranks r among n.
pseudo_observations <- function(ranks, n = nrow(ranks)) ranks / (n + 1)

# The 0-based grid index of a rank as the native routines take it,
# trunc(r - 1): rankIndex() (src/internal.h). A mid-rank k + 1/2 takes the
# index of k.
rank_index <- function(ranks) trunc(ranks - 1)

# A data frame of the columns given (a single value is recycled), with
# automatic row names and the columns' own names dropped: what
# data.frame() makes of them, without its conversions, which cost more
# than a small fit's other bookkeeping.
columns_table <- function(...) {
  columns <- lapply(list(...), function(column) {
    names(column) <- NULL
    column
  })
  rows <- max(lengths(columns))
  structure(lapply(columns, rep_len, rows), class = "data.frame", row.names = .set_row_names(rows))
}
