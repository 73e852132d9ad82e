# Argument checks shared by the exported functions. Everything the native
# routines would accept silently but answer with nonsense (or refuse with an
# R error from deep inside a .C call) is refused here, before any call, with a
# message that names the argument and shows the value it refuses.

# Past ten times the number of ranks the kernel is flat over every rank
# difference (K(n) / K(0) > 0.995), so a larger bandwidth only makes a
# longer table.
max_bandwidth_per_rank <- 10

# The grid has n * n cells, counted in signed 32-bit arithmetic.
max_grid_side <- 46340L

# The choices of the arguments that take one of several strings, each written
# here once. An exported function's formal default is the vector itself (or
# its first element), and check_choice() takes the first when it is left so.
loglik_forms <- c("window", "pairs")
rank_ties <- c("average", "first", "last", "random", "max", "min")
edge_corrections <- c("renormalise", "none")
loglik_scales <- c("rank", "copula")
select_searches <- c("auto", "exhaustive", "subsample", "estimated")
prediction_types <- c("density", "cdf", "h1", "h2", "hinv1", "hinv2")
grid_readings <- c("cell", "bilinear")
prediction_scales <- c("copula", "data")
density_plots <- c("image", "contour", "normal", "surface")
contour_margins <- c("uniform", "normal")
density_margins <- c("uniform", "kernel")

# The scale of a leave-one-out criterion: the renormalised estimate is judged
# as a copula density; without the correction the criterion stays on the
# rank scale of earlier versions.
criterion_scale <- function(edge) if (edge == "renormalise") "copula" else "rank"

# The weight of the uniform copula in the defensive mixture when the caller
# gives none; kept here alone so that the evidence can move it.
default_mix <- function(n) 1 / n

# An argument refused, as an error of class kelno_argument_error: work
# that runs in other processes reports it as it stands.
stop_arg <- function(arg, ...) {
  stop(structure(class = c("kelno_argument_error", "error", "condition"),
                 list(message = sprintf("'%s' %s", arg, paste0(...)), call = NULL)))
}

# A short description of a refused value, for the messages.
describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.function(value)) return("a function")
  if (is.factor(value)) return("a factor")
  if (!is.atomic(value)) return(sprintf("an object of class \"%s\"", class(value)[1L]))
  if (length(value) == 0L) return(sprintf("an empty %s vector", typeof(value)))
  if (length(value) > 1L) {
    shown <- vapply(value[seq_len(min(length(value), 3L))], describe_value, character(1))
    return(sprintf("c(%s%s)", paste(shown, collapse = ", "), if (length(value) > 3L) ", ..." else ""))
  }
  if (is.character(value)) return(sprintf("\"%s\"", value))
  format(value, digits = 15)
}

# Dates, times and time differences are ordered numbers, and rank() ranks
# them as such: they are taken as their numbers (days, seconds, units of
# the difference).
time_classes <- c("Date", "POSIXt", "difftime")

times_as_numbers <- function(x) {
  if (!inherits(x, time_classes)) return(x)
  if (inherits(x, "POSIXlt")) x <- as.POSIXct(x)
  dims <- dim(x)
  names <- names(x)
  x <- as.double(unclass(x))
  dim(x) <- dims
  names(x) <- names
  x
}

# The class of a value that is not numeric, for the messages.
not_numeric <- function(x) {
  if (is.factor(x)) return("a factor")
  if (is.object(x)) return(sprintf("an object of class \"%s\"", class(x)[1L]))
  sprintf("an object of type %s", typeof(x))
}

# A numeric vector, matrix or data frame of numeric columns (dates, times
# and time differences taken as numbers), as a double matrix with one row
# per observation. Row names survive.
check_data <- function(x, arg) {
  if (is.data.frame(x)) {
    x[] <- lapply(x, times_as_numbers)
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols))
      stop_arg(arg, "must have numeric columns only; not numeric: ",
               paste(sprintf("'%s' (%s)", names(x)[!numeric_cols], vapply(x[!numeric_cols], not_numeric, "")),
                     collapse = ", "))
    x <- as.matrix(x)
  } else if (!is.numeric(x <- times_as_numbers(x)) || length(dim(x)) > 2L) {
    stop_arg(arg, "must be a numeric vector, matrix or data frame, not ",
             if (is.numeric(x)) sprintf("an array of %d dimensions", length(dim(x))) else not_numeric(x))
  } else if (is.null(dim(x))) {
    x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
  }
  storage.mode(x) <- "double"
  if (ncol(x) == 0L) stop_arg(arg, "has no columns")
  if (nrow(x) < 2L) stop_arg(arg, "must have at least 2 observations, not ", nrow(x))
  if (!all(is.finite(x))) {
    bad <- which(!is.finite(x), arr.ind = TRUE)[1L, ]
    column <- if (is.null(colnames(x))) sprintf("column %d", bad[2L]) else sprintf("column '%s'", colnames(x)[bad[2L]])
    count <- sum(!is.finite(x))
    stop_arg(arg, "must not contain NA, NaN or infinite values: ", column, " has ",
             format(x[bad[1L], bad[2L]]), " in row ", bad[1L],
             if (count > 1L) sprintf(" (%d such values in all)", count) else "",
             "; drop the incomplete rows first, e.g. with na.omit()")
  }
  x
}

check_number <- function(value, arg) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value))
    stop_arg(arg, "must be a single finite number, not ", describe_value(value))
  as.double(value)
}

# A bandwidth must give a kernel table of real weights (its square must not
# underflow: at 0 every weight is NaN) and must not be absurd for
# the n ranks it smooths.
check_bandwidth <- function(bw, arg, n, several = FALSE) {
  what <- if (several) "finite numbers" else "a single finite number"
  if (!is.numeric(bw) || length(bw) == 0L || (!several && length(bw) != 1L))
    stop_arg(arg, "must be ", what, " greater than 0, not ", describe_value(bw))
  bad <- which(!is.finite(bw) | bw <= 0 | bw >= max_bandwidth)
  if (length(bad))
    stop_arg(arg, "must be ", what, " greater than 0 and below ",
             format(max_bandwidth, big.mark = ",", digits = 9), ", not ", describe_value(bw[bad[1L]]))
  bw <- as.double(bw)
  smallest <- sqrt(.Machine$double.xmin)
  bad <- which(bw < smallest)
  if (length(bad))
    stop_arg(arg, "must be at least ", format(smallest, digits = 3),
             ": the square of ", describe_value(bw[bad[1L]]),
             " underflows (to 0 it makes every kernel weight NaN)")
  bad <- which(bw > max_bandwidth_per_rank * n)
  if (length(bad))
    stop_arg(arg, "must be at most ", max_bandwidth_per_rank, " times the number of observations (",
             format(max_bandwidth_per_rank * n, big.mark = ","), " for n = ", n,
             "): beyond that the kernel is flat over all ranks; not ", describe_value(bw[bad[1L]]))
  bw
}

check_offset <- function(n_offset, n) {
  n_offset <- check_number(n_offset, "n_offset")
  if (n_offset < 0 || n_offset >= n)
    stop_arg("n_offset", "must lie in [0, n), at least 0 and below the number of observations (",
             n, "), not ", describe_value(n_offset))
  n_offset
}

# Observation weights for n rows: NULL, or n finite numbers of 0 or more of
# which at least two are above 0 (each observation is judged without itself,
# which must leave some weight). They come back scaled to mean 1, the scale
# the likelihoods are reported on; weights all alike are no weights (NULL),
# which gives the unweighted fit bit for bit.
check_weights <- function(weights, n, arg = "weights") {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights)) && length(dim(weights)) > 1L && min(dim(weights)) > 1L)
    stop_arg(arg, "must be a numeric vector, not ", describe_value(weights))
  if (length(weights) != n)
    stop_arg(arg, "must have a weight for each of the ", n, " observations, not ", length(weights))
  weights <- as.double(weights)
  if (!all(is.finite(weights)))
    stop_arg(arg, "must not contain NA, NaN or infinite values (", sum(!is.finite(weights)), " such; the first in ",
             "position ", which(!is.finite(weights))[1L], ")")
  if (any(weights < 0))
    stop_arg(arg, "must be 0 or more; ", describe_value(weights[weights < 0][1L]), " in position ",
             which(weights < 0)[1L])
  if (sum(weights > 0) < 2L)
    stop_arg(arg, "must give at least two observations a weight above 0, not ", sum(weights > 0))
  scale_weights(weights)
}

# Weights scaled to mean 1 (NULL for none, or for weights all alike).
scale_weights <- function(weights) {
  if (is.null(weights)) return(NULL)
  mean_weight <- mean(weights)
  if (!is.finite(mean_weight) || mean_weight <= 0)
    stop_arg("weights", "must have a finite total above 0")
  if (all(weights == weights[1L])) return(NULL)
  weights / mean_weight
}

# TRUE or FALSE, as given.
check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop_arg(arg, "must be TRUE or FALSE, not ", describe_value(value))
  value
}

check_unit_interval <- function(value, arg) {
  value <- check_number(value, arg)
  if (value < 0 || value > 1) stop_arg(arg, "must lie in [0, 1], not ", describe_value(value))
  value
}

# The weight of the uniform copula in the defensive mixture: NULL for
# `default`, otherwise in [0, 1) (a weight of 1 would leave no estimate).
check_mix <- function(mix, default) {
  if (is.null(mix)) return(default)
  mix <- check_number(mix, "mix")
  if (mix < 0 || mix >= 1) stop_arg("mix", "must lie in [0, 1), not ", describe_value(mix))
  mix
}

# One of `choices`; the first when `value` is the whole vector, an argument
# left at its default (as with match.arg()).
check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices))
    stop_arg(arg, "must be one of ", paste(sprintf("\"%s\"", choices), collapse = ", "),
             ", not ", describe_value(value))
  value
}

# More processes than cores only wait for one another (and each fork holds
# its own copy of what it changes); where R cannot count the cores, this many.
max_processes <- 1024L

# What does not change during a session (the machine's cores and memory,
# the table of families, a grid size's uniform margin under a reading),
# made the first time it is asked for: `make()`,
# kept under `name`.
session_value <- function(name, make) {
  if (is.null(session_values[[name]])) assign(name, make(), envir = session_values)
  session_values[[name]]
}

session_values <- new.env(parent = emptyenv())

# The cores of this machine, counted once a session: parallel::detectCores()
# starts a shell on Linux, 4 ms, which was a sixth of a fit at n = 500.
machine_cores <- function() session_value("cores", parallel::detectCores)

# A number of processes (`arg` names it), at most the cores of this machine.
cap_processes <- function(count, arg) {
  cores <- machine_cores()
  cap <- if (is.na(cores) || cores < 1L) max_processes else min(as.integer(cores), max_processes)
  if (count > cap) {
    warning(sprintf("'%s' = %s is more than the %d %s of this machine; %d are used", arg,
                    describe_value(count), cap, if (is.na(cores) || cores < 1L) "processes allowed" else "cores",
                    cap), call. = FALSE)
    count <- cap
  }
  as.integer(count)
}

check_threads <- function(threads, arg = "threads") {
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
      threads != round(threads))
    stop_arg(arg, "must be a whole number of processes, at least 1, not ", describe_value(threads))
  cap_processes(threads, arg)
}

check_workers <- function(cl) {
  if (is.null(cl) || identical(cl, "future")) return(cl)
  if (inherits(cl, "cluster")) return(check_cluster(cl))
  if (!is.numeric(cl) || length(cl) != 1L || !is.finite(cl) || cl < 1 || cl != round(cl))
    stop_arg("cl", "must be NULL, a whole number of workers (at least 1), a cluster from ",
             "parallel::makeCluster() or \"future\", not ", describe_value(cl))
  cap_processes(cl, "cl")
}

# A cluster's nodes receive the criterion with the kelno namespace as its
# enclosure, by name: a node that cannot load kelno would fail on the first
# call of an internal function. Asked once, before any work is sent.
check_cluster <- function(cl) {
  loads <- tryCatch(unlist(parallel::clusterCall(cl, requireNamespace, "kelno", quietly = TRUE)),
                    error = function(e) stop_arg("cl", "is a cluster whose nodes do not answer: ", conditionMessage(e)))
  missing <- which(!vapply(loads, isTRUE, logical(1)))
  if (length(missing))
    stop_arg("cl", "is a cluster on whose node", if (length(missing) > 1L) "s" else "", " ",
             paste(missing, collapse = ", "), " kelno is not installed (or not on the library path); ",
             "install it there, or set the path with parallel::clusterCall(cl, .libPaths, <library>)")
  cl
}

# A whole number of cells a side, at least 1 and at most the n ranks it
# bins (a finer grid leaves cells that no rank can fall in); the counts are
# tabulated into m^2 bins, an integer count.
check_grid_side <- function(m, arg = "grid", n = NULL) {
  if (!is.numeric(m) || length(m) != 1L || !is.finite(m) || m < 1 || m != round(m) ||
      m > max_grid_side)
    stop_arg(arg, "must be a whole number from 1 to ", max_grid_side, ", not ", describe_value(m))
  if (!is.null(n) && m > n)
    stop_arg(arg, "must be at most the number of observations, n = ", n,
             " (a finer grid than the ranks leaves empty cells), not ", describe_value(m))
  as.integer(m)
}

# Ties. A column with a single value has no ranks to smooth. Tied values
# share one rank (with ties = "average", "max", "min"), or take ranks in an
# order the other columns decide ("first", "last"), so that a group of g
# tied values is a spike g ranks wide on one rank: the copula of discrete
# margins is not identified, and the leave-one-out criterion prefers
# bandwidths that resolve the spikes. ties = "random" (randomised ranks)
# spreads every group over its ranks at random and is the sound estimate
# there. Measured on data sets of R and samples of 300 to 5,000 rows
# (bench/README.md, "Ties"):
# - a column whose share of tied pairs (the chance that two observations
#   picked at random have the same value; 1 / k for k equally common
#   values) exceeds this is as tied as one of ten equally common values or
#   fewer: beside a continuous column such columns made select_bw() choose
#   bandwidths 8 to 140 times smaller than with randomised ranks, and the
#   floor of the search for two Poisson(0.5) columns (0.47). Below it, 20 to
#   40 values still pull a search of two variables down; from 0.04 on,
#   quakes and iris would warn, whose bandwidths barely move.
max_tied_pairs <- 0.1
# - as the bandwidth goes to 0 the leave-one-out value of a row that has t
#   copies in every column tends to (d - 1) log n + log t on the copula
#   scale, and every other row's to log(mix) = -log n: beyond about 1 / d of
#   such rows the criterion at the floor exceeds that of independence (0).
#   Rounded normals ran to the floor from 0.51 to 0.57 of repeated rows on
#   for d = 2 (0.42 for d = 3) and were unharmed up to 0.43 or more; warn
#   above this share times 1 / d.
max_repeated_rows_per_column <- 0.8

# The messages' names of the columns of data argument `arg`: by name where
# it has one, by number otherwise.
column_labels <- function(arg, x) {
  names <- colnames(x)
  if (is.null(names)) names <- character(ncol(x))
  sprintf("'%s' %s", arg, ifelse(nzchar(names), sprintf("column '%s'", names),
                                 sprintf("column %d", seq_len(ncol(x)))))
}

# Refuses a constant column and warns of heavy ties, with ties other than
# "random", in the arranged sample (R/arrange.R: its `values` in
# lexicographic order). `labels` name the columns, as column_labels().
check_ties <- function(arranged, labels) {
  values <- arranged$values
  n <- nrow(values)
  d <- ncol(values)
  # (the rows' order sorts the first column)
  groups <- lapply(seq_len(d), function(c) value_groups(values[, c], sorted = c == 1L))
  constant <- which(lengths(groups) == 1L)
  if (length(constant)) {
    c <- constant[1L]
    stop(sprintf("%s is constant (all %d values are %s): it has no ranks to smooth; drop it",
                 labels[c], n, describe_value(values[1L, c])), call. = FALSE)
  }
  if (arranged$ties == "random") return(invisible(NULL))
  tied_pairs <- vapply(groups, function(g) sum(g * (g - 1)) / (as.double(n) * (n - 1)), double(1))
  heavy <- which(tied_pairs > max_tied_pairs)
  repeated <- repeated_row_share(values)
  many_repeated <- repeated > max_repeated_rows_per_column / d
  if (!length(heavy) && !many_repeated) return(invisible(NULL))
  percent <- function(share) paste0(format(signif(100 * share, 3)), "%")
  found <- c(
    if (length(heavy))
      sprintf("%s (%d distinct values; %s of its pairs of values tie)",
              labels[heavy], lengths(groups)[heavy], vapply(tied_pairs[heavy], percent, "")),
    if (many_repeated && d > 1L)
      sprintf("%s of the rows repeat another row in every column", percent(repeated)),
    if (many_repeated && d == 1L && !length(heavy))
      sprintf("%s (%s of its values repeat another)", labels[1L], percent(repeated)))
  spikes <- if (arranged$ties %in% c("first", "last")) {
    "takes its ranks in the order of the other columns, a dependence of the ranking's making"
  } else {
    "sits on one rank, which draws the bandwidth towards 0"
  }
  warning(sprintf(paste("heavily tied data: %s. A copula of discrete margins is not identified, and",
                        "with ties = \"%s\" each group of tied values %s; ties = \"random\" (randomised",
                        "ranks) or jittered values give a sound estimate"),
                  paste(found, collapse = "; "), arranged$ties, spikes), call. = FALSE)
  invisible(NULL)
}

# Two variables whose ranks are the same, or reversed, have for copula the
# upper or the lower Frechet bound, which has no density: refused for every
# method (the probit families refuse ranks that are almost so too).
check_not_monotone <- function(ranks) {
  n <- nrow(ranks)
  if (all(ranks[, 1L] == ranks[, 2L]) || all(ranks[, 1L] + ranks[, 2L] == n + 1))
    stop_arg("x", "has two variables whose ranks are (almost) the same or reversed: ",
             "their copula has no density to estimate")
}

# The sizes of the groups of equal values of `v`, in ascending order of
# value (`sorted`: v is in that order already).
value_groups <- function(v, sorted = FALSE) {
  if (!sorted) v <- sort.int(v, method = "radix")
  n <- length(v)
  diff(c(0L, which(v[-1L] != v[-n]), n))
}

# The share of the rows of `values` (in lexicographic order, so that equal
# rows are neighbours) equal in every column to another row.
repeated_row_share <- function(values) {
  n <- nrow(values)
  same <- rep(TRUE, n - 1L)
  for (c in seq_len(ncol(values))) same <- same & values[-1L, c] == values[-n, c]
  mean(c(same, FALSE) | c(FALSE, same))
}

# A bandwidth search (select_bw()) applied to data: it must have been made on
# as many observations of as many variables, with the same ties, edge and
# mixture (`mix` resolved, as the search stores it), so with the criterion on
# the same scale. Returns its bandwidth; every mismatch is named.
check_selection <- function(selection, n, d, ties, edge, mix, arg = "bw") {
  found <- character(0)
  known_d <- !is.null(selection$d)
  if (!isTRUE(selection$n == n) || (known_d && !isTRUE(selection$d == d))) {
    found <- if (known_d) {
      sprintf("on %s observations of %s, not on these %d of %d", format(selection$n),
              variables(selection$d), n, d)
    } else {
      sprintf("on %s observations, not on these %d", format(selection$n), n)
    }
  }
  setting <- function(name, used) {
    given <- selection[[name]]
    if (length(given) != 1L || !isTRUE(given == used))
      sprintf("with %s = %s, not %s", name, describe_value(given), describe_value(used))
  }
  found <- c(found, setting("ties", ties), setting("edge", edge), setting("mix", mix))
  # the scale follows from the edge, unless the object was changed
  if (isTRUE(selection$edge == edge)) found <- c(found, setting("scale", criterion_scale(edge)))
  if (length(found)) stop_arg(arg, "comes from a search ", paste(found, collapse = ", and "))
  selection$bw
}

variables <- function(d) sprintf("%s variable%s", format(d), if (isTRUE(d == 1)) "" else "s")

# The margins of a picture: "uniform" (the copula scale) or "normal"; the
# peers' "unif" and "norm" are taken for them.
check_plot_margins <- function(margins) {
  if (is.character(margins) && length(margins) == 1L && margins %in% names(plot_margin_spellings))
    margins <- plot_margin_spellings[[margins]]
  check_choice(margins, contour_margins, "margins")
}
plot_margin_spellings <- c(unif = "uniform", norm = "normal")

# What the copula packages users come from call by another name, and what
# kelno calls it: an argument given in a peer's spelling is refused with
# kelno's.
peer_spellings <- list(
  cond_var = "rvinecopulib's hbicop(cond_var = ) is type = \"h1\" (given the first variable) or \"h2\"",
  cond.var = "kdecopula's hkdecop(cond.var = ) is type = \"h1\" (given the first variable) or \"h2\"",
  what = paste("rvinecopulib's predict(what = ) is type = \"density\", \"cdf\", \"h1\", \"h2\", \"hinv1\"",
               "or \"hinv2\""),
  inverse = "rvinecopulib's hbicop(inverse = TRUE) is type = \"hinv1\" or \"hinv2\"",
  u = "the points are 'newdata'",
  size = "the number of points a side is 'resolution'",
  ties_method = "the ties method is 'ties'",
  ties.method = "the ties method is 'ties'",
  lower.tail = "kelno spells it 'lower_tail'",
  na.last = "NA stays NA",
  quasi = "the draws are pseudo-random (set 'seed' to repeat them)",
  qrng = "the draws are pseudo-random (set 'seed' to repeat them)",
  measures = "dependence() gives every measure; take the rows you need",
  n_qmc = "the measures are integrals of the estimate, not Monte Carlo means")

# Refuses whatever reaches the `...` of `method` (a method that takes none),
# naming it; a peer's spelling gets kelno's.
check_dots <- function(method, ...) {
  if (...length() == 0L) return(invisible(NULL))
  given <- ...names()
  if (is.null(given)) given <- character(...length())
  refuse_arguments(method, given)
}

# The same for the `...` of a method that hands them to the default methods
# of the generics `functions` of graphics: their arguments and the
# graphical parameters of par() pass, anything else is refused.
check_graphics_dots <- function(method, functions, ...) {
  given <- ...names()
  if (is.null(given)) given <- character(...length())
  formal <- function(generic) names(formals(utils::getS3method(generic, "default")))
  known <- c(graphical_parameters, unlist(lapply(functions, formal)))
  refuse_arguments(method, given[!(nzchar(given) & given %in% setdiff(known, "..."))])
}

# The names of par(), written out: asking par() for them would open a device.
graphical_parameters <- c(
  "xlog", "ylog", "adj", "ann", "ask", "bg", "bty", "cex", "cex.axis", "cex.lab", "cex.main", "cex.sub", "cin",
  "col", "col.axis", "col.lab", "col.main", "col.sub", "cra", "crt", "csi", "cxy", "din", "err", "family", "fg",
  "fig", "fin", "font", "font.axis", "font.lab", "font.main", "font.sub", "lab", "las", "lend", "lheight", "ljoin",
  "lmitre", "lty", "lwd", "mai", "mar", "mex", "mfcol", "mfg", "mfrow", "mgp", "mkh", "new", "oma", "omd", "omi",
  "page", "pch", "pin", "plt", "ps", "pty", "smo", "srt", "tck", "tcl", "usr", "xaxp", "xaxs", "xaxt", "xpd", "yaxp",
  "yaxs", "yaxt", "ylbias")

refuse_arguments <- function(method, given) {
  if (!length(given)) return(invisible(NULL))
  if (!nzchar(given[1L]))
    stop(sprintf("%s takes no further unnamed argument: name every argument after the first", method),
         call. = FALSE)
  name <- given[1L]
  hint <- peer_spellings[[name]]
  stop_arg(name, "is not an argument of ", method, if (!is.null(hint)) paste0(": ", hint),
           if (length(given) > 1L) sprintf(" (nor %s)", paste(sprintf("'%s'", given[-1L]), collapse = ", ")))
}
