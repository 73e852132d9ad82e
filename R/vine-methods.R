# The methods of kelno_vine, a fitted vine copula (vine_density()): the
# density and the Rosenblatt transforms at points, draws, likelihood,
# printed and plotted summaries. Points go through the trees by the passes
# of vine-pass.R.

# A kelno_vine with what the methods read, refused naming what it lacks.
check_vine <- function(object, arg = "object") {
  if (!inherits(object, "kelno_vine")) stop_arg(arg, "must be a kelno_vine from vine_density()")
  needed <- c("pairs", "trees", "order", "trunc_lvl", "names", "n", "d", "ties", "ranks", "empirical_margins")
  lacking <- needed[!(needed %in% names(object))]
  if (length(lacking))
    stop_arg(arg, "is not a fit of vine_density(): it holds no ", paste(sprintf("'%s'", lacking), collapse = ", "))
  object
}

# newdata as an N x d double matrix: columns named after all the variables
# are taken by name, otherwise there must be d, taken in order; on the
# copula scale (`unit`) in [0, 1]. The message names the rows refused.
check_vine_newdata <- function(newdata, names, unit = TRUE) {
  d <- length(names)
  if (is.numeric(newdata) && is.null(dim(newdata)) && length(newdata) == d) newdata <- matrix(newdata, 1L)
  columns <- if (is.data.frame(newdata) || is.matrix(newdata)) colnames(newdata)
  if (!anyDuplicated(names) && all(names %in% columns)) newdata <- newdata[, match(names, columns), drop = FALSE]
  if (is.data.frame(newdata)) {
    if (!all(vapply(newdata, is.numeric, logical(1)))) stop_arg("newdata", "must have numeric columns only")
    newdata <- as.matrix(newdata)
  }
  if (!is.numeric(newdata) || !is.matrix(newdata) || ncol(newdata) != d)
    stop_arg("newdata", "must be a matrix or data frame of ", d, " numeric columns, one for each variable (",
             paste(names, collapse = ", "), "), or a single point as a vector of length ", d)
  storage.mode(newdata) <- "double"
  fine <- if (unit) newdata >= 0 & newdata <= 1 else !is.na(newdata)
  bad <- which(rowSums(!fine | is.na(newdata)) > 0)
  if (length(bad)) {
    shown <- utils::head(bad, 3L)
    stop_arg("newdata", if (unit) "must lie in [0, 1] without NA" else "must not contain NA or NaN", "; refused: ",
             paste(sprintf("row %d (%s)", shown, apply(newdata[shown, , drop = FALSE], 1L, function(row) {
               paste(vapply(row, format, ""), collapse = ", ")
             })), collapse = ", "),
             if (length(bad) > length(shown)) sprintf(" and %d more", length(bad) - length(shown)))
  }
  newdata
}

vine_types <- c("density", "rosenblatt", "inverse_rosenblatt")

#' Evaluate a vine copula density and its Rosenblatt transforms
#'
#' `predict()` evaluates a [vine_density()] fit at new points: its copula
#' density (the product of its pair copulas, each at the h-functions of the
#' trees below), its Rosenblatt transform or the inverse. `fitted()` gives
#' the density at the sample's own pseudo-observations; `logLik()` the
#' in-sample log-likelihood, with the effective number of parameters as its
#' `df`: the sum of the pairs' `edf` (see [logLik.kelno_density()]; 0 for
#' independence), as rvinecopulib sums its pairs' `npars`, so that [AIC()]
#' and [BIC()] follow; its `loo` is the sum of the pairs' leave-one-out
#' criteria and `optimism` the in-sample less that. `nobs()` is the number
#' of observations.
#'
#' The Rosenblatt transform is that of rvinecopulib's `rosenblatt()` for the
#' matrix form (`object$matrix`): the column of variable `order[j]` (the
#' antidiagonal) is its conditional distribution given the variables of
#' column `j` of the matrix, those later in the order, and the last variable
#' of the order stays as it is. Under the fitted vine the transformed points
#' are independent and uniform; the inverse (`"inverse_rosenblatt"`, from
#' independent uniforms) draws from the vine, as [simulate.kelno_vine()]
#' does. Both use the exact inverses of the pairs' h-functions, so the one
#' undoes the other to rounding.
#'
#' With `scale = "data"`, `newdata` holds values on the scale of the fitted
#' data, taken to the copula scale by the sample's margins as
#' [pseudo_obs()] takes them; the value is still that of the copula (for
#' the types but the inverse).
#'
#' @param object An object of class `kelno_vine` from [vine_density()].
#' @param newdata The points: a matrix or data frame with a column for each
#'   variable (taken by name when all are named after the fit's variables,
#'   otherwise in order), or a single point as a vector.
#' @param type `"density"`, `"rosenblatt"` or `"inverse_rosenblatt"`.
#' @param scale `"copula"` (the default) for points in \[0, 1\],
#'   `"data"` for values on the scale of the data.
#' @param ... Nothing: an argument is refused, naming it.
#' @return `"density"`: a numeric vector with one value per point;
#'   the transforms: a matrix of the points, columns named after the
#'   variables. `logLik()`: an object of class `"logLik"` with attributes
#'   `df`, `nobs`, `loo` and `optimism`.
#' @examples
#' vine <- vine_density(quakes[, 1:4], threads = 1)
#' u <- pseudo_obs(vine)
#' head(predict(vine, u))
#' w <- predict(vine, u, type = "rosenblatt")
#' max(abs(predict(vine, w, type = "inverse_rosenblatt") - u))
#' predict(vine, quakes[1:3, 1:4], scale = "data")
#' logLik(vine)
#' AIC(vine)
#' @export
predict.kelno_vine <- function(object, newdata, type = vine_types, scale = prediction_scales, ...) {
  check_dots("predict() of a kelno_vine", ...)
  check_vine(object)
  if (missing(newdata)) stop_arg("newdata", "is missing: give the points to evaluate at")
  type <- check_choice(type, vine_types, "type")
  scale <- check_choice(scale, prediction_scales, "scale")
  if (scale == "data" && type == "inverse_rosenblatt")
    stop_arg("scale", "\"data\" applies to \"density\" and \"rosenblatt\"; \"inverse_rosenblatt\" takes ",
             "independent uniforms, on the copula scale")
  u <- if (scale == "data") copula_points(object, check_vine_newdata(newdata, object$names, unit = FALSE))
       else check_vine_newdata(newdata, object$names)
  rows <- rownames(u)
  if (type == "density") return(stats::setNames(exp(vine_pass(object, u)$log_density), rows))
  out <- if (type == "rosenblatt") vine_rosenblatt(object, u) else vine_inverse_rosenblatt(object, u)
  dimnames(out) <- list(rows, object$names)
  out
}

#' @rdname predict.kelno_vine
#' @export
fitted.kelno_vine <- function(object, ...) {
  check_dots("fitted() of a kelno_vine", ...)
  check_vine(object)
  stats::predict(object, sample_pseudo(object))
}

#' @rdname predict.kelno_vine
#' @export
logLik.kelno_vine <- function(object, ...) {
  check_dots("logLik() of a kelno_vine", ...)
  check_vine(object)
  pseudo <- sample_pseudo(object)
  values <- vine_pass(object, pseudo)$log_density
  sorted <- value_order(pseudo)
  inside <- log_likelihood_total(values[sorted], object$weights[sorted])
  loo <- object$criterion
  structure(inside, df = vine_edf(object), nobs = as.integer(object$n), loo = loo, optimism = inside - loo,
            class = "logLik")
}

# The effective number of parameters of a vine: the sum of its pairs' edf
# (0 for independence), in the order of the trees.
vine_edf <- function(object) {
  edf <- object$edges$edf
  edf[object$edges$independence] <- 0
  log_likelihood_total(edf)
}

#' @rdname predict.kelno_vine
#' @export
nobs.kelno_vine <- function(object, ...) {
  check_dots("nobs() of a kelno_vine", ...)
  check_vine(object)
  as.integer(object$n)
}

#' @rdname pseudo_obs
#' @export
pseudo_obs.kelno_vine <- function(x, newdata = NULL, ...) { # nolint: object_name_linter.
  check_dots("pseudo_obs() of a kelno_vine", ...)
  check_vine(x, "x")
  points <- if (is.null(newdata)) sample_pseudo(x)
            else copula_points(x, check_vine_newdata(newdata, x$names, unit = FALSE))
  colnames(points) <- x$names
  points
}

#' Simulate from a vine copula
#'
#' Draws points from a [vine_density()] fit by the inverse Rosenblatt
#' transform of independent uniforms (see [predict.kelno_vine()]).
#'
#' @param object An object of class `kelno_vine`.
#' @param nsim The number of points, a whole number (0 gives an empty matrix).
#' @param seed `NULL`, or a seed for [set.seed()]: the draw is then
#'   reproducible and the random number stream of the session is left as it
#'   was.
#' @param ... Unused.
#' @return An `nsim` by `d` matrix of points in \[0, 1\], columns named after
#'   the variables, with attribute `"seed"`: the state of the generator
#'   before the draw.
#' @examples
#' vine <- vine_density(quakes[, 1:4], threads = 1)
#' draws <- simulate(vine, 500, seed = 1)
#' round(cor(draws, method = "kendall"), 2)
#' round(vine$tau, 2)
#' @export
simulate.kelno_vine <- function(object, nsim = 1, seed = NULL, ...) {
  check_dots("simulate() of a kelno_vine", ...)
  check_vine(object)
  nsim <- check_nsim(nsim)
  d <- object$d
  seeded_draw(seed, function() {
    w <- matrix(stats::runif(nsim * d), nsim, d)
    out <- if (nsim > 0L) vine_inverse_rosenblatt(object, w) else w
    colnames(out) <- object$names
    out
  })
}

# What a pair's fit shows in a table: the families it stacks with a
# weight, heaviest first, each with its weight and bandwidth; or its
# method's bandwidth.
pair_families <- function(pair, digits = 3L) {
  if (is.null(pair)) return("independence")
  number <- function(value) vapply(value, format, "", digits = digits)
  families <- pair$families
  if (is.null(families)) return(sprintf("%s (bw %s)", pair$method, number(pair$bw)))
  families <- families[round(families$weight, 3L) > 0, , drop = FALSE]
  families <- families[order(-families$weight), , drop = FALSE]
  # a parametric family has parameters where a kernel family has a bandwidth
  setting <- vapply(seq_len(nrow(families)), function(k) {
    parameters <- pair$fits[[families$family[k]]]$parameters
    if (is.na(families$bw[k]) && !is.null(parameters))
      return(if (length(parameters)) paste(number(parameters), collapse = ", ") else "no parameters")
    paste("bw", number(families$bw[k]))
  }, "")
  paste(sprintf("%s %s (%s)", families$family, format(round(families$weight, 3L), nsmall = 3L), setting),
        collapse = ", ")
}

#' Print and summarise a vine copula
#'
#' `print()` shows the structure of a [vine_density()] fit, how many of its
#' pairs are independence and its leave-one-out criterion. `summary()`
#' gives the pairs tree by tree: the conditioned pair, its conditioning set,
#' the families with their weights and bandwidths, Kendall's tau of the
#' fitted pair copula (0 for independence), its leave-one-out gain over
#' independence, its effective number of parameters, and the vine's
#' likelihood as [logLik.kelno_vine()] gives it.
#'
#' @param object,x An object of class `kelno_vine` (or
#'   `summary.kelno_vine` for its print method).
#' @param digits Significant digits of the printed figures.
#' @param ... Nothing: an argument is refused, naming it.
#' @return `summary()`: an object of class `summary.kelno_vine`, a list with
#'   `pairs` (a data frame: `tree`, `edge`, `conditioned`, `conditioning`,
#'   `tau`, `gain`, `edf`, `families`), `loglik`, `loo`, `edf`, `optimism`,
#'   `aic`, `bic`, and the
#'   fit's `method`, `n`, `d`, `trunc_lvl`, `structure`. The print methods
#'   return their argument invisibly.
#' @examples
#' vine <- vine_density(quakes[, 1:4], threads = 1)
#' vine
#' summary(vine)
#' @export
print.kelno_vine <- function(x, digits = 4, ...) {
  check_dots("print() of a kelno_vine", ...)
  check_vine(x, "x")
  cat(sprintf("Vine copula (kelno, method \"%s\"): %d variables, %d observations\n", x$method, x$d, x$n))
  cat(sprintf("  structure: %s, %s\n", structure_text(x), truncation_text(x)))
  independent <- sum(x$edges$independence)
  cat(sprintf("  pairs: %d fitted, %d independence (leave-one-out gain not above 0)\n",
              nrow(x$edges) - independent, independent))
  if (!is.null(x$weights)) cat("  observations weighted (weights of mean 1; ranks and structure unweighted)\n")
  cat(sprintf("  criterion: %s (total leave-one-out log-likelihood of the pairs, copula scale)\n",
              format(x$criterion, digits = max(digits, 7L))))
  invisible(x)
}

structure_text <- function(x) {
  switch(x$structure,
         rvine = "R-vine selected by maximum spanning trees on |tau|",
         cvine = sprintf("C-vine, order %s", paste(x$names[x$order], collapse = ", ")),
         dvine = sprintf("D-vine, order %s", paste(x$names[x$order], collapse = ", ")),
         "R-vine given as a matrix")
}

truncation_text <- function(x) {
  trees <- sprintf("%d tree%s", x$trunc_lvl, if (x$trunc_lvl == 1L) "" else "s")
  if (!is.null(x$stopped)) return(sprintf("%s (tree %d all independence)", trees, x$stopped$tree))
  if (x$trunc_lvl < x$d - 1L) return(sprintf("%s (truncated)", trees))
  trees
}

#' @rdname print.kelno_vine
#' @export
summary.kelno_vine <- function(object, ...) {
  check_dots("summary() of a kelno_vine", ...)
  check_vine(object)
  edges <- object$edges
  pairs <- unlist(object$pairs, recursive = FALSE)
  tau <- vapply(pairs, function(pair) if (is.null(pair)) 0 else grid_kendall(pair$density, pair$reading), double(1))
  edf <- ifelse(edges$independence, 0, edges$edf)
  table <- data.frame(tree = edges$tree, edge = edges$edge, conditioned = paste(edges$first, edges$second, sep = ", "),
                      conditioning = edges$conditioning, tau = as.double(tau), gain = edges$criterion,
                      edf = as.double(edf), families = vapply(pairs, pair_families, ""), stringsAsFactors = FALSE)
  ll <- logLik(object)
  df <- attr(ll, "df")
  structure(list(pairs = table, loglik = as.numeric(ll), loo = attr(ll, "loo"), edf = df,
                 optimism = attr(ll, "optimism"), aic = -2 * as.numeric(ll) + 2 * df,
                 bic = -2 * as.numeric(ll) + log(object$n) * df,
                 method = object$method, n = object$n, d = object$d, trunc_lvl = object$trunc_lvl,
                 structure = structure_text(object), truncation = truncation_text(object)),
            class = "summary.kelno_vine")
}

#' @rdname print.kelno_vine
#' @export
print.summary.kelno_vine <- function(x, digits = 4, ...) {
  check_dots("print() of a summary.kelno_vine", ...)
  cat(sprintf("Vine copula (kelno, method \"%s\"): %d variables, %d observations\n", x$method, x$d, x$n))
  cat(sprintf("  structure: %s, %s\n", x$structure, x$truncation))
  pairs <- x$pairs
  if (nrow(pairs)) {
    cat("  pairs tree by tree: Kendall's tau of the pair, its leave-one-out gain over independence, its",
        "effective parameters, its families\n")
    label <- paste0(pairs$conditioned, ifelse(nzchar(pairs$conditioning), paste(" |", pairs$conditioning), ""))
    line <- sprintf("    %s  tau %s  gain %s  edf %s  %s", format(label), format(round(pairs$tau, 3L), nsmall = 3L),
                    format(round(pairs$gain, 1L), nsmall = 1L), format(round(pairs$edf, 1L), nsmall = 1L),
                    pairs$families)
    for (t in unique(pairs$tree)) cat(sprintf("  tree %d\n", t), paste0(line[pairs$tree == t], "\n"), sep = "")
  }
  wide <- function(value) format(value, digits = max(digits, 6L))
  cat(sprintf("  logLik %s (leave-one-out %s), effective parameters %s (edf; optimism %s)\n", wide(x$loglik),
              wide(x$loo), format(x$edf, digits = digits), format(x$optimism, digits = digits)))
  cat(sprintf("  AIC %s, BIC %s\n", wide(x$aic), wide(x$bic)))
  invisible(x)
}

# The trees to draw: whole numbers among the fitted ones.
check_trees <- function(tree, levels) {
  if (!is.numeric(tree) || !length(tree) || anyNA(tree) || any(tree != round(tree)) || any(tree < 1) ||
      any(tree > levels))
    stop_arg("tree", "must be whole numbers from 1 to ", levels, " (the fitted trees), not ", describe_value(tree))
  as.integer(tree)
}

# The node labels of tree t: the variables, or the pairs of tree t - 1.
node_labels <- function(x, t) {
  if (t == 1L) return(x$names)
  previous <- x$trees[[t - 1L]]
  vapply(seq_along(previous$first), function(e) {
    given <- previous$conditioning[[e]]
    sprintf("%s,%s%s", x$names[previous$first[e]], x$names[previous$second[e]],
            if (length(given)) paste0("|", paste(x$names[given], collapse = ",")) else "")
  }, "")
}

# Places for the nodes of a tree: the node of most edges at the top, its
# subtrees below it level by level, the leaves side by side in the order
# of a depth-first walk and every other node above the middle of its
# children.
tree_layout <- function(nodes, count) {
  neighbours <- lapply(seq_len(count), function(k) sort(c(nodes[nodes[, 1L] == k, 2L], nodes[nodes[, 2L] == k, 1L])))
  root <- which.max(lengths(neighbours))
  parent <- rep(NA_integer_, count)
  depth <- rep(NA_integer_, count)
  depth[root] <- 0L
  walk <- integer(0)
  stack <- root
  while (length(stack)) {
    k <- stack[1L]
    stack <- stack[-1L]
    walk <- c(walk, k)
    children <- neighbours[[k]][is.na(depth[neighbours[[k]]])]
    depth[children] <- depth[k] + 1L
    parent[children] <- k
    stack <- c(children, stack)
  }
  x <- rep(NA_real_, count)
  leaves <- walk[vapply(walk, function(k) !any(parent == k, na.rm = TRUE), logical(1))]
  x[leaves] <- seq_along(leaves)
  for (k in rev(walk)) if (is.na(x[k])) x[k] <- mean(x[which(parent == k)])
  cbind(x = x, y = -depth)
}

#' Plot the trees and the pair copulas of a vine
#'
#' `plot()` draws trees of a [vine_density()] fit, one panel each: the
#' nodes (the variables in tree 1, the pairs of the tree below beyond) and
#' the edges, a dashed grey line for a pair that is the independence
#' copula, labelled with Kendall's tau of the pair's inputs or with the
#' pair. `contour()` draws the pair copulas, tree by tree in rows, as
#' [contour.kelno_density()] does (with standard normal margins by default,
#' as rvinecopulib and kdecopula draw them); an independence pair shows the
#' circles of independence.
#'
#' @param x An object of class `kelno_vine`.
#' @param tree The trees to draw: whole numbers among the fitted ones;
#'   `plot()` draws tree 1 by default, `contour()` every tree.
#' @param edge_labels `"tau"`, `"pair"` or `"none"`.
#' @param margins `"normal"` (the default) or `"uniform"` (also the peers'
#'   `"norm"` and `"unif"`).
#' @param ... Further arguments to [graphics::plot.default()] for `plot()`
#'   (graphical parameters), to [contour.kelno_density()] for `contour()`.
#' @return `x`, invisibly.
#' @examples
#' vine <- vine_density(quakes[, 1:4], threads = 1)
#' plot(vine)
#' plot(vine, tree = 1:3, edge_labels = "pair")
#' contour(vine)
#' @export
plot.kelno_vine <- function(x, tree = 1L, edge_labels = c("tau", "pair", "none"), ...) {
  check_graphics_dots("plot() of a kelno_vine", "plot", ...)
  check_vine(x, "x")
  edge_labels <- check_choice(edge_labels, c("tau", "pair", "none"), "edge_labels")
  if (x$trunc_lvl == 0L) return(empty_vine_plot(x))
  tree <- check_trees(tree, x$trunc_lvl)
  # one tree takes its place in the caller's layout; several get panels of their own
  if (length(tree) > 1L) {
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(tree)), mar = c(1, 1, 3, 1))
    on.exit(graphics::par(old))
  }
  for (t in tree) {
    edges <- x$trees[[t]]
    labels <- node_labels(x, t)
    at <- tree_layout(edges$nodes, length(labels))
    table <- x$edges[x$edges$tree == t, ]
    spread <- function(v) range(v) + c(-0.6, 0.6)
    graphics::plot(NA, xlim = spread(at[, "x"]), ylim = spread(at[, "y"]), axes = FALSE, xlab = "", ylab = "",
                   main = sprintf("tree %d", t), ...)
    from <- at[edges$nodes[, 1L], , drop = FALSE]
    to <- at[edges$nodes[, 2L], , drop = FALSE]
    graphics::segments(from[, 1L], from[, 2L], to[, 1L], to[, 2L], col = ifelse(table$independence, "grey60", "grey20"),
                       lty = ifelse(table$independence, 2L, 1L), lwd = 1.5)
    if (edge_labels != "none") {
      text <- if (edge_labels == "tau") format(round(table$tau, 2L), nsmall = 2L) else node_labels(x, t + 1L)
      graphics::text((from[, 1L] + to[, 1L]) / 2, (from[, 2L] + to[, 2L]) / 2, text, cex = 0.75, col = "grey30",
                     pos = 3)
    }
    graphics::points(at[, "x"], at[, "y"], pch = 21, bg = "white", cex = 2.5)
    graphics::text(at[, "x"], at[, "y"], labels, cex = 0.8, pos = 1, offset = 1)
  }
  invisible(x)
}

empty_vine_plot <- function(x) {
  graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), axes = FALSE, xlab = "", ylab = "", main = "no trees")
  graphics::text(0.5, 0.5, "the independence copula: every pair is independent")
  invisible(x)
}

#' @rdname plot.kelno_vine
#' @export
contour.kelno_vine <- function(x, tree = NULL, margins = "normal", ...) {
  check_vine(x, "x")
  margins <- check_plot_margins(margins)
  if (x$trunc_lvl == 0L) return(empty_vine_plot(x))
  tree <- if (is.null(tree)) seq_len(x$trunc_lvl) else check_trees(tree, x$trunc_lvl)
  width <- x$d - min(tree)
  old <- graphics::par(mfrow = c(length(tree), width), mar = c(2, 2, 2, 0.5), mgp = c(1.2, 0.3, 0), tcl = -0.2)
  on.exit(graphics::par(old))
  for (t in tree) {
    table <- x$edges[x$edges$tree == t, ]
    for (e in seq_len(width)) {
      if (e > nrow(table)) {
        graphics::plot.new()
        next
      }
      label <- paste0(table$first[e], ",", table$second[e],
                      if (nzchar(table$conditioning[e])) paste0("|", gsub(", ", ",", table$conditioning[e])) else "")
      pair <- x$pairs[[t]][[e]]
      if (is.null(pair)) independence_contour(margins, label) else
        graphics::contour(pair, margins = margins, main = label, xlab = "", ylab = "", cex.main = 0.8, ...)
    }
  }
  invisible(x)
}

# The contours of independence: circles with standard normal margins, a
# flat square on the copula scale.
independence_contour <- function(margins, label) {
  if (margins == "uniform") {
    graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), main = label, xlab = "", ylab = "", cex.main = 0.8)
    graphics::mtext("independence", side = 3, line = 0.1, cex = 0.6)
    return(invisible(NULL))
  }
  z <- seq(-3, 3, length.out = 121)
  f <- outer(stats::dnorm(z), stats::dnorm(z))
  old <- graphics::par(pty = "s")
  on.exit(graphics::par(old))
  graphics::contour(z, z, f, levels = pretty(range(f), 8), col = "grey60", lty = 2, main = label, xlab = "",
                    ylab = "", cex.main = 0.8, drawlabels = FALSE)
}
