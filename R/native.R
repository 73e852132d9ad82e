# Every call into compiled code, side by side, each with its arguments
# coerced at the call. Two conventions:
# - kelno's entry points (loglikelihoodVec, ufploglikelihoodVec,
#   getDistribution) are found by name in its own shared object, which
#   registers nothing: the library keeps the .C contract of plain exported
#   routines, and the R functions that call these guard it;
# - the routines of kelnocopula are registered, and called through their
#   addresses (C_<routine>): R CMD check takes the first shared object of a
#   namespace, kelno, for the package's own, where a name alone is looked up.
#   Each also receives the lengths of its arguments and refuses, by a status,
#   a buffer of the wrong length or a control out of its range
#   (src/copula/copula.h); call_copula() passes both.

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
  if (result$status != 0L) {
    refused <- names(args)[result$status]
    stop(sprintf("internal error: kelnocopula's %s refused its argument '%s' (%s); please report it",
                 routine$name, refused, describe_value(args[[refused]])), call. = FALSE)
  }
  result
}

# The local likelihood density (src/copula/local_likelihood.cpp) of the
# sample `w` (n x 2), binned on `lattice`, with a kernel of bandwidth h on
# both axes and a local fit of `degree`, at the rows of `points`; at row j
# without observation left_out[j] (0 for none).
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
