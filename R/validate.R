# Argument checks shared by the exported functions. Everything the native
# routines would accept silently but answer with nonsense (or refuse with an
# R error from deep inside a .C call) is refused here, before any call, with a
# message that names the argument.

# The kernel table has 2 * trunc(3 * bw + 1) + 1 entries, a count that must
# fit a signed 32-bit integer.
max_bandwidth <- (2^30 - 1) / 3

# The grid has n * n cells, counted in signed 32-bit arithmetic.
max_grid_side <- 46340L

stop_arg <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

# A numeric vector, matrix or data frame of numeric columns, as a double
# matrix with one row per observation. Row names survive.
check_data <- function(x, arg) {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols))
      stop_arg(arg, "must have numeric columns only; not numeric: ",
               paste(sprintf("'%s'", names(x)[!numeric_cols]), collapse = ", "))
    x <- as.matrix(x)
  } else if (!is.numeric(x) || length(dim(x)) > 2L) {
    stop_arg(arg, "must be a numeric vector, matrix or data frame, not ",
             if (is.factor(x)) "a factor"
             else if (is.numeric(x)) sprintf("an array of %d dimensions", length(dim(x)))
             else sprintf("an object of type %s", typeof(x)))
  } else if (is.null(dim(x))) {
    x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
  }
  storage.mode(x) <- "double"
  if (ncol(x) == 0L) stop_arg(arg, "has no columns")
  if (nrow(x) < 2L) stop_arg(arg, "must have at least 2 observations, not ", nrow(x))
  if (!all(is.finite(x))) stop_arg(arg, "must not contain NA, NaN or infinite values")
  x
}

check_number <- function(value, arg) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value))
    stop_arg(arg, "must be a single finite number")
  as.double(value)
}

check_bandwidth <- function(bw, arg, several = FALSE) {
  what <- if (several) "finite numbers" else "a single finite number"
  if (!is.numeric(bw) || length(bw) == 0L || (!several && length(bw) != 1L) ||
      !all(is.finite(bw)) || any(bw <= 0) || any(bw >= max_bandwidth))
    stop_arg(arg, "must be ", what, " greater than 0 and below ",
             format(max_bandwidth, big.mark = ",", digits = 9))
  as.double(bw)
}

check_offset <- function(n_offset, n) {
  n_offset <- check_number(n_offset, "n_offset")
  if (n_offset >= n)
    stop_arg("n_offset", "must be below the number of observations (", n, "), not ", n_offset)
  n_offset
}

check_unit_interval <- function(value, arg) {
  value <- check_number(value, arg)
  if (value < 0 || value > 1) stop_arg(arg, "must lie in [0, 1], not ", value)
  value
}

check_choice <- function(value, choices, arg) {
  if (!is.character(value) || length(value) != 1L || !(value %in% choices))
    stop_arg(arg, "must be one of ", paste(sprintf("\"%s\"", choices), collapse = ", "))
  value
}

# Every column replaced by its ranks.
rank_columns <- function(x, ties) {
  ranks <- apply(x, 2L, rank, ties.method = ties)
  dim(ranks) <- dim(x)
  ranks
}
