# Every call into compiled code, side by side, each with its arguments
# coerced at the call. Two conventions:
# - kelno's entry points (loglikelihoodVec, ufploglikelihoodVec,
#   getDistribution) are found by name in its own shared object, which
#   registers nothing: the library keeps the .C contract of plain exported
#   routines, and the R functions that call these guard it;
# - the routines of kelnocopula are registered, and called through their
#   addresses (C_<routine>): R CMD check takes the first shared object of a
#   namespace, kelno, for the package's own, where a name alone is looked up.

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

# The local likelihood density (src/copula/local_likelihood.cpp) of the
# sample `w` (n x 2), binned on `lattice`, with a kernel of bandwidth h on
# both axes and a local fit of `degree`, at the rows of `points`; at row j
# without observation left_out[j] (0 for none).
native_local_density <- function(w, h, degree, points, left_out, lattice) {
  .C(C_localLikelihoodDensity$address, as.integer(nrow(w)), as.double(w), as.integer(nrow(points)),
     as.double(points), as.integer(left_out), as.double(lattice$lower), as.double(lattice$spacing),
     lattice$cells, as.double(c(h, h)), lattice$half_width, as.integer(degree),
     density = double(nrow(points)))$density
}

# The row and column factors that give the m x m grid g row and column means
# of 1 (src/copula/margins.cpp), and the number of sweeps taken. g goes as
# it is when it is a double matrix (.C copies it once; as.double() would copy
# an n x n rank grid a second time).
native_margin_factors <- function(g, tol, max_steps) {
  m <- nrow(g)
  fitted <- .C(C_uniformMargins$address, as.integer(m), if (is.double(g)) g else as.double(g), as.double(tol),
               as.integer(max_steps), rows = double(m), cols = double(m), steps = integer(1))
  fitted[c("rows", "cols", "steps")]
}
