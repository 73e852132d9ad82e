# Draws from a fitted copula density, as its grid is read (R/reading.R).

#' Simulate from a copula density
#'
#' Draws points from the copula density of a [rank_density()] fit, read as
#' [predict.kelno_density()] reads it. The density is a mixture of the
#' cells: a cell with probability proportional to its value, then a point
#' from the cell's own part of the density. On the cell reading that is a
#' point uniform in the cell; on the bilinear reading, each coordinate is
#' drawn from the triangle of half width one cell about the cell's centre
#' (the sum of two uniform draws, drawn from one by inversion), reflected at
#' 0 and 1.
#'
#' @param object An object of class `kelno_density`.
#' @param nsim The number of points, a whole number (0 gives an empty
#'   matrix). Each takes about 240 bytes while it is drawn: more than the
#'   option `kelno.max_memory` allows (by default this machine's memory) is
#'   refused before anything is drawn.
#' @param seed `NULL`, or a seed for [set.seed()], a single whole number:
#'   the draw is then reproducible and the random number stream of the
#'   session is left as it was.
#' @param ... Nothing: an argument that is not one of these is refused,
#'   naming it.
#' @return An `nsim` by 2 matrix of points in \eqn{(0, 1)^2}{(0, 1)^2}, columns
#'   named after the two variables, with attribute `"seed"`: the state of the
#'   generator before the draw (as [stats::simulate()] methods give it).
#' @examples
#' dens <- rank_density(faithful)
#' draws <- simulate(dens, nsim = 1000, seed = 1)
#' head(draws)
#' cor(draws, method = "spearman")[1, 2]
#' @importFrom stats simulate
#' @export
simulate.kelno_density <- function(object, nsim = 1, seed = NULL, ...) {
  check_dots("simulate() of a kelno_density", ...)
  g <- check_density(object)
  nsim <- check_nsim(nsim)
  seeded_draw(seed, function() {
    out <- if (is.null(object$mixture)) grid_draws(g, nsim, object$reading)
           else mixture_draws(object$mixture, nsim, object$reading)
    colnames(out) <- object$names
    out
  })
}

# n draws from a grid under its reading.
grid_draws <- function(g, n, reading) {
  m <- nrow(g)
  cells <- sample.int(m * m, n, replace = TRUE, prob = as.vector(g))
  # two uniforms in (0, 1) a point, the first n for u; the points drawn
  # from them in compiled code (drawPoints(), src/copula/reading.cpp)
  native_read_draws(m, cells, stats::runif(2 * n), reading, kelno_threads())
}

# n draws from a stack with parametric components: each draw's part of the
# mixture (the kernel grid or a component) by the weights, then the draws of
# each part, the kernel grid's first and the components' in their order.
mixture_draws <- function(mixture, n, reading) {
  weights <- c(mixture$kernel_weight, vapply(mixture$components, `[[`, double(1), "weight"))
  part <- if (n > 0L) sample.int(length(weights), n, replace = TRUE, prob = weights) else integer(0)
  out <- matrix(0, n, 2L)
  for (k in seq_along(weights)) {
    rows <- which(part == k)
    if (!length(rows)) next
    out[rows, ] <- if (k == 1L) grid_draws(mixture$kernel_density, length(rows), reading)
                   else component_draws(mixture$components[[k - 1L]], length(rows))
  }
  out
}

check_nsim <- function(nsim) {
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 0 ||
      nsim != round(nsim) || nsim > .Machine$integer.max)
    stop_arg("nsim", "must be a whole number of points, 0 or more, not ", describe_value(nsim))
  nsim <- as.integer(nsim)
  check_memory(bytes_per_draw * nsim, "nsim", sprintf("asks for %s draws", format(nsim, big.mark = ",")),
               "Fewer draws at a time need less")
  nsim
}

# The result of `draw()` with attribute "seed", the state of the generator
# before it (as stats::simulate() methods give it); with `seed`, drawn after
# set.seed(seed), and the session's stream left as it was.
seeded_draw <- function(seed, draw) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != round(seed) ||
                         abs(seed) > .Machine$integer.max))
    stop_arg("seed", "must be NULL or a single whole number for set.seed(), not ", describe_value(seed))
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  out <- draw()
  attr(out, "seed") <- state
  out
}
