# Every call into compiled code, side by side, each with its arguments
# coerced at the call. Three conventions:
# - kelno's entry points (loglikelihoodVec, ufploglikelihoodVec,
#   getDistribution) are found by name in its own shared object, which
#   registers nothing: the library keeps the .C contract of plain exported
#   routines, and the R functions that call these guard it;
# - the routines of kelnocopula are registered, and called through their
#   addresses (C_<routine>): R CMD check takes the first shared object of a
#   namespace, kelno, for the package's own, where a name alone is looked up.
#   Each also receives the lengths of its arguments and refuses, by a status,
#   a buffer of the wrong length or a control out of its range
#   (src/copula/copula.h); call_copula() passes both;
# - of those, the readers of a grid are .Call routines that take the points
#   without a copy and give their values, checking their arguments
#   themselves.

# The routine of each form of the leave-one-out sums.
loglik_routines <- c(window = "loglikelihoodVec", pairs = "ufploglikelihoodVec")

# The leave-one-out log-likelihoods of `form` on all rows of `ranks` (a
# double matrix; rows sorted on the first column for "window"), exactly as
# the routine writes `out`.
native_loglik <- function(form, ranks, bw, n_offset) {
  routine <- loglik_routines[[form]]
  .C(routine, as.integer(nrow(ranks)), as.integer(ncol(ranks)), ranks, as.double(bw), as.double(n_offset),
     out = double(nrow(ranks)), PACKAGE = "kelno")$out
}

# The n x n smoothed rank distribution of the rank cells `cells` (an n x 2
# matrix of whole numbers in 1..n), with the marginal's bandwidth first.
native_distribution <- function(cells, bw, bw_marginal, product_weight) {
  n <- nrow(cells)
  .C("getDistribution", n, as.integer(cells), c(bw_marginal, bw), product_weight,
     out = double(as.double(n) * n), PACKAGE = "kelno")$out
}

# A routine of kelnocopula under the convention of src/copula/copula.h:
# `args` in the routine's order, each coerced at the call, then the length
# of each and the status. NaN and infinite values go through (NAOK), for the
# routine to refuse where they do not belong. A refusal is the package's own
# fault (every argument is validated before), reported as such, naming the
# argument.
call_copula <- function(routine, args) {
  result <- do.call(.C, c(list(routine$address), args, list(lengths = unname(lengths(args)), status = 0L,
                                                             NAOK = TRUE)))
  if (result$status != 0L) refused_argument(routine, args, result$status)
  result
}

# A routine's refusal of argument number `status` of `args`, as an error.
refused_argument <- function(routine, args, status) {
  refused <- names(args)[status]
  stop(sprintf("internal error: kelnocopula's %s refused its argument '%s' (%s); please report it",
               routine$name, refused, describe_value(args[[refused]])), call. = FALSE)
}

# The windowed leave-one-out kernel sums at bandwidth bw of the rows `rows`
# (1-based, ascending) of a sample whose grid indices (1-based, the first
# column ascending) are `index`, against all of its rows: each the sum that
# kelno's windowed routine forms for that row (src/copula/window_rows.cpp);
# `table` is kernel_table(bw).
native_window_row_sums <- function(index, bw, rows, table = kernel_table(bw)) {
  call_copula(C_windowRowSums, list(
    n = as.integer(nrow(index)), d = as.integer(ncol(index)), half_width = as.integer(half_width(bw)),
    count = as.integer(length(rows)), index = as.integer(index - 1L), table = table,
    rows = as.integer(rows - 1L), sums = double(length(rows))))$sums
}

# The local likelihood density (src/copula/local_likelihood.cpp) of the
# sample `w` (n x 2), binned on `lattice`, with a kernel of bandwidth h on
# both axes and a local fit of `degree`, at the rows of `points`; at row j
# without observation left_out[j] (0 for none). The fit evaluates the probit
# families through native_probit_criterion(); this reads their density at
# any points.
native_local_density <- function(w, h, degree, points, left_out, lattice) {
  call_copula(C_localLikelihoodDensity, list(
    n = as.integer(nrow(w)), sample = as.double(w), k = as.integer(nrow(points)), points = as.double(points),
    left_out = as.integer(left_out), lower = as.double(lattice$lower), spacing = as.double(lattice$spacing),
    cells = as.integer(lattice$cells), bw = as.double(c(h, h)), half_width = as.integer(lattice$half_width),
    degree = as.integer(degree), density = double(nrow(points))))$density
}

# The row and column factors that give the m x m grid g row and column means
# of 1 (src/copula/margins.cpp), and the number of sweeps taken. g goes as
# it is when it is a double matrix (.C copies it once; as.double() would copy
# an n x n rank grid a second time).
native_margin_factors <- function(g, tol, max_steps) {
  m <- nrow(g)
  fitted <- call_copula(C_uniformMargins, list(m = as.integer(m), grid = if (is.double(g)) g else as.double(g),
                                               tol = as.double(tol), max_steps = as.integer(max_steps),
                                               rows = double(m), cols = double(m), steps = integer(1)))
  fitted[c("rows", "cols", "steps")]
}

# The grid of a probit family at each bandwidth of `h`, scaled to uniform
# margins (from the column factors in the columns of `start`, or from 1 when
# it is NULL), and every observation's leave-one-out contribution read
# through it (src/copula/probit_criterion.cpp), for the prepared `points` of
# probit_points() and the lattices of probit_lattice(), one for each
# bandwidth (and a degree for each, or one for all); the grids (`grids`, an
# m x m matrix for each bandwidth), and each observation's in-sample value
# and own part of it, only when `grid` is TRUE. The other results have a
# column for each bandwidth.
native_probit_criterion <- function(points, h, degree, lattices, mix, tol, max_steps, threads, grid, start = NULL) {
  n <- points$n
  m <- points$m
  k <- length(h)
  field <- function(name) unlist(lapply(lattices, `[[`, name), use.names = FALSE)
  inputs <- list(
    n = as.integer(n), sample = as.double(points$w), weights = as.double(points$weights), m = as.integer(m),
    centres = as.double(points$centres),
    centre_density = as.double(points$centre_density), rotation = as.double(points$rotation),
    jacobian = as.double(points$jacobian), u = as.double(points$u), count = as.integer(k),
    lower = as.double(field("lower")),
    spacing = as.double(field("spacing")), cells = as.integer(field("cells")), bw = as.double(rep(h, each = 2L)),
    half_width = as.integer(field("half_width")), degree = as.integer(rep_len(degree, k)), mix = as.double(mix),
    tol = as.double(tol), max_steps = as.integer(max_steps), threads = as.integer(threads),
    start = as.double(start))
  if (grid) {
    # the grids come one matrix each, without .C's copies (probitGrids)
    fitted <- .Call(C_probitGrids$address, inputs)
    names(fitted) <- c("contributions", "rows", "cols", "steps", "grids", "inside", "own", "status")
    if (fitted$status != 0L) refused_argument(C_probitGrids, inputs, fitted$status)
    return(fitted[c("contributions", "rows", "cols", "steps", "grids", "inside", "own")])
  }
  fitted <- call_copula(C_probitCriterion, c(inputs, list(
    contributions = double(n * k), rows = double(m * k), cols = double(m * k), steps = integer(k), grid = double(0),
    inside = double(0), own = double(0))))
  fitted[c("contributions", "rows", "cols", "steps")]
}

# The bandwidths that the stack's search (search_peak() with its bracket
# widened, ratio `ratio` within `limits`) finds for probit families of
# `degrees` on the grid of the prepared `points`, each from its `initial`
# bandwidths (a list, up to three each, ascending), the margins scaled to
# `tol` (src/copula/probit_search.cpp): for each family its bandwidth, the
# evaluations it took, the largest bandwidth evaluated and whether a
# finite criterion was found (1; 0 for none, -1 where memory ran out).
native_probit_search <- function(points, degrees, initial, limits, ratio, mix, tol, max_steps, threads) {
  ranges <- points$ranges
  f <- length(degrees)
  found <- call_copula(C_probitSearch, list(
    n = as.integer(points$n), sample = as.double(points$w), weights = as.double(points$weights),
    m = as.integer(points$m), centres = as.double(points$centres), centre_density = as.double(points$centre_density),
    rotation = as.double(points$rotation), jacobian = as.double(points$jacobian), u = as.double(points$u),
    ranges = as.double(c(ranges$sample_lower, ranges$sample_upper, ranges$lower, ranges$upper)),
    families = as.integer(f), degree = as.integer(degrees),
    initial = as.double(unlist(lapply(initial, function(h) c(h, rep(1, 3L - length(h)))))),
    initial_count = as.integer(lengths(initial)), limits = as.double(limits), ratio = as.double(ratio),
    mix = as.double(mix), tol = as.double(tol), max_steps = as.integer(max_steps), threads = as.integer(threads),
    bw = double(f), evaluations = integer(f), largest = double(f), found = integer(f)))
  found[c("bw", "evaluations", "largest", "found")]
}

# The stack's grid of the rank family at each bandwidth of `h`, for the
# cells that hold the observations (`cells`, an n x 2 matrix of 1..m) and
# their pseudo-observations `u` on an m x m grid, with the kernel of each
# bandwidth on the grid's lattice (`tables`, a list of the weights of the
# cell differences 0, 1, ...; nothing beyond), scaled to uniform margins
# (from the column factors in the columns of `start`, or from 1 when it is
# NULL), and every observation's leave-one-out contribution read through it
# (src/copula/rank_criterion.cpp), each observation counted with its
# weight in `observed` (NULL: 1 each); the grids, and each observation's
# in-sample value and own part of it, only when `grid` is TRUE.
native_rank_criterion <- function(cells, u, m, tables, edge, mix, tol, max_steps, threads, grid, start = NULL,
                                  observed = NULL) {
  n <- nrow(cells)
  k <- length(tables)
  fitted <- call_copula(C_rankCriterion, list(
    n = as.integer(n), cells = as.integer(cells), u = as.double(u), observed = as.double(observed), m = as.integer(m),
    count = as.integer(k),
    reach = as.integer(lengths(tables) - 1L), weights = as.double(unlist(tables, use.names = FALSE)),
    edge = as.integer(edge == "renormalise"), mix = as.double(mix), tol = as.double(tol),
    max_steps = as.integer(max_steps), threads = as.integer(threads), start = as.double(start),
    contributions = double(n * k), rows = double(m * k), cols = double(m * k), steps = integer(k),
    grid = double(if (grid) as.double(m) * m * k else 0), inside = double(if (grid) n * k else 0),
    own = double(if (grid) n * k else 0)))
  fitted[c("contributions", "rows", "cols", "steps", "grid", "inside", "own")]
}

# The routines that read a grid at points (src/copula/reading.cpp),
# through .Call: at 10^6 points the copies that .C makes cost more than the
# reading. `reading` "cell" or "bilinear"; the points go as they are (a
# double matrix of two columns is not copied); many points are shared out
# over `threads` threads, with the same bits.

# Values as doubles, copied only when they are not.
double_values <- function(x) if (is.double(x)) x else as.double(x)

# `points`: the values of u, then those of v (an n x 2 matrix, or c(u, v)).
native_read_density <- function(g, points, reading, threads = 1L) {
  .Call(C_readDensity$address, as.integer(nrow(g)), double_values(g), double_values(points),
        as.integer(reading == "bilinear"), as.integer(threads))
}

# From the (m + 1) x (m + 1) corners of corner_cdf().
native_read_cdf <- function(corners, points, reading, threads = 1L) {
  .Call(C_readCdf$address, as.integer(nrow(corners) - 1L), double_values(corners), double_values(points),
        as.integer(reading == "bilinear"), as.integer(threads))
}

# What `profile` (conditional_profile()) gives at x: "cdf" and "quantile"
# of the profile itself, "conditional cdf" and "conditional quantile" over
# its total. x is column `x_column` of `points` (an n x 2 matrix), the other
# column the profile's `given`; with `points` NULL, x itself and the
# profile's `given` (one for all, or one for each).
native_read_profile <- function(profile, x, what, points = NULL, x_column = 1L, threads = 1L) {
  mode <- match(what, c("cdf", "quantile", "conditional cdf", "conditional quantile")) - 1L
  k <- if (is.null(points)) length(x) else nrow(points)
  if (is.null(points)) points <- c(as.double(x), as.double(profile$given))
  .Call(C_readProfile$address, as.integer(profile$m), as.integer(ncol(profile$density)), double_values(profile$cum),
        double_values(profile$density), as.integer(k), double_values(points), as.integer(x_column),
        as.integer(profile$reading == "bilinear"), as.integer(mode), as.integer(threads))
}

# Points drawn in the cells `cells` (1..m^2) of an m x m grid from the
# uniforms (2 per point), as simulate() draws them: an n x 2 matrix.
native_read_draws <- function(m, cells, uniforms, reading, threads = 1L) {
  .Call(C_readDraws$address, as.integer(m), as.integer(cells), double_values(uniforms),
        as.integer(reading == "bilinear"), as.integer(threads))
}

# The grids of the list `grids` times their `weights`, added in order (a
# grid of weight 1 as it is), the bits of R's products and sums, in one
# pass (src/copula/reading_calls.cpp).
native_weighted_sum <- function(grids, weights) {
  .Call(C_weightedSum$address, lapply(grids, double_values), as.double(weights))
}

# Ties this process, forked from the R process `parent`, to it
# (src/copula/system.cpp): whether `parent` is still its parent.
native_bind_to_parent <- function(parent) {
  call_copula(C_bindToParent, list(parent = as.integer(parent), alive = 0L))$alive == 1L
}

# The physical memory of the machine and the limit of this process's
# address space, in bytes (src/copula/system.cpp): NaN and Inf where none
# is known.
native_system_memory <- function() {
  found <- call_copula(C_systemMemory, list(physical = 0, address_space = 0))
  c(physical = found$physical, address_space = found$address_space)
}
