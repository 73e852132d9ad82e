# Draws from a fitted copula density, as its grid is read (R/reading.R).

#' Simulate from a copula density
#'
#' Draws points from the copula density of a [rank_density()] fit, read as
#' [predict.kelno_density()] reads it. The density is a mixture of the
#' cells: a cell with probability proportional to its value, then a point
#' from the cell's own part of the density. On the cell reading that is a
#' point uniform in the cell; on the bilinear reading, each coordinate is
#' the cell's uniform draw plus a uniform shift of up to half a cell either
#' way (a triangle about the cell's centre), reflected at 0 and 1.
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
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 0 ||
      nsim != round(nsim) || nsim > .Machine$integer.max)
    stop_arg("nsim", "must be a whole number of points, 0 or more, not ", describe_value(nsim))
  nsim <- as.integer(nsim)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != round(seed) ||
                         abs(seed) > .Machine$integer.max))
    stop_arg("seed", "must be NULL or a single whole number for set.seed(), not ", describe_value(seed))
  check_memory(bytes_per_draw * nsim, "nsim", sprintf("asks for %s draws", format(nsim, big.mark = ",")),
               "Fewer draws at a time need less")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  m <- nrow(g)
  cells <- sample.int(m * m, nsim, replace = TRUE, prob = as.vector(g))
  a <- (cells - 1L) %% m
  b <- (cells - 1L) %/% m
  # (cell - 1 + U) / m with U in (0, 1) from runif stays inside (0, 1)
  out <- cbind((a + stats::runif(nsim)) / m, (b + stats::runif(nsim)) / m)
  if (object$reading == "bilinear") {
    shifted <- out + (matrix(stats::runif(2 * nsim), nsim, 2L) - 0.5) / m
    reflected <- ifelse(shifted < 0, -shifted, ifelse(shifted > 1, 2 - shifted, shifted))
    out[] <- pmin(pmax(reflected, 2^-53), 1 - 2^-53)
  }
  colnames(out) <- object$names
  attr(out, "seed") <- state
  out
}
