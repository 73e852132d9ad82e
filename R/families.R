# The estimator families of the copula density behind one interface. Each
# fits an arranged sample of two columns (R/arrange.R) for a grid of side m
# and gives
#   bw             its smoothing parameter (rank units for "rank", units of
#                  the scores' principal axes for the probit families),
#   criterion      its leave-one-out criterion,
#   contributions  its leave-one-out copula density at every observation,
#                  in the sorted order,
#   grid           its m x m grid of cell-centre values,
#   curve          every parameter it evaluated;
# the contributions and the grid mixed with independence (weight `mix`) and
# scaled to uniform margins. "auto" fits the families of `auto_families` and
# stacks them: the convex combination of their grids whose weights maximise
# the criterion of the combined contributions (stacked density estimation,
# Smyth and Wolpert 1999); a mixture of copula densities is one.

density_methods <- c("auto", "rank", "probit", "loglinear", "logquadratic")

# The families "auto" combines. The transformation estimator without a local
# fit ("probit") is left out: in the stack it lowered the held-out score on
# most rows of the quality bench (bench/README.md).
auto_families <- c("rank", "loglinear", "logquadratic")

fit_family <- function(family, arranged, mix, side, edge, plan, bw = NULL) {
  if (family == "rank") return(fit_rank_family(arranged, mix, side, edge, plan))
  fit_probit(family, arranged, mix, side, bw)
}

# The grid side of the families when the caller gives none: fine enough for
# bilinear reading of a smooth estimate, never finer than the ranks.
default_family_side <- function(n) as.integer(min(n, 256L))

# The rank-scale estimate in the same form: the bandwidth of the rank
# family's own search, its grid (binned to m x m when m < n) scaled to
# uniform margins, and its leave-one-out values read through the same
# margin factors.
fit_rank_family <- function(arranged, mix, side, edge, plan) {
  selection <- select_rank_bandwidth(arranged, edge, mix, plan, call = NULL)
  bw <- selection$bw
  margins <- uniform_margins(rank_grid(arranged$ranks, bw, edge, mix, side))
  sample <- loglik_sample(arranged, "window")
  values <- double(nrow(arranged$ranks))
  values[sample$order] <- loglik_contributions(sample, bw, loglik_settings(1, edge, mix, "copula"), plan)
  n <- nrow(arranged$ranks)
  first <- centre_position(arranged$ranks[, 1L] / (n + 1), side)
  second <- centre_position(arranged$ranks[, 2L] / (n + 1), side)
  factor <- interpolate_factor(margins$rows, first) * interpolate_factor(margins$cols, second)
  contributions <- exp(values[arranged$order]) * factor
  list(family = "rank", bw = bw, grid = margins$grid, contributions = contributions,
       criterion = log_likelihood_total(log(contributions)), curve = selection$curve)
}

interpolate_factor <- function(factor, position) {
  (1 - position$weight) * factor[position$lower] + position$weight * factor[position$upper]
}

# Weights on the simplex that maximise sum_i log(sum_k w_k c_ik), a concave
# function of w: BFGS on the logits of the weights against the first, from
# equal weights; a single family when that is better still (logits cannot
# reach a corner of the simplex).
stack_weights <- function(contributions) {
  k <- ncol(contributions)
  if (k == 1L) return(1)
  weights_of <- function(logits) {
    e <- exp(c(0, logits) - max(0, logits))
    e / sum(e)
  }
  objective <- function(logits) -sum(log(contributions %*% weights_of(logits)))
  gradient <- function(logits) {
    weights <- weights_of(logits)
    total <- as.vector(contributions %*% weights)
    -(weights * (colSums(contributions / total) - nrow(contributions)))[-1L]
  }
  fit <- stats::optim(double(k - 1L), objective, gradient, method = "BFGS",
                      control = list(reltol = 1e-12, maxit = 500L))
  single <- vapply(seq_len(k), function(j) -sum(log(contributions[, j])), double(1))
  if (min(single) <= fit$value) return(as.double(seq_len(k) == which.min(single)))
  weights_of(fit$par)
}

# The families of `method` fitted (a single one at `bw` when given) and, for
# "auto", stacked: the grid with the mixture, the table of families, the
# criterion of the result and its leave-one-out log densities in sorted
# order. From `families_fork_min_n` observations the families are fitted at
# once in forked processes where the plan has them; below, a forked R
# process spends on copying the pages its collector touches about what the
# fits gain (bench/README.md, "Estimator families").
families_fork_min_n <- 5000L

fit_density <- function(method, arranged, mix, side, edge, plan, bw = NULL) {
  families <- if (method == "auto") auto_families else method
  at_once <- if (nrow(arranged$ranks) >= families_fork_min_n) plan else with_threads(plan, 1L)
  fits <- run_blocks(families, function(family) {
    fit_family(family, arranged = arranged, mix = mix, side = side, edge = edge, plan = plan, bw = bw)
  }, at_once)
  contributions <- matrix(vapply(fits, `[[`, double(nrow(arranged$ranks)), "contributions"),
                          ncol = length(fits))
  weights <- stack_weights(contributions)
  grid <- Reduce(`+`, Map(function(fit, weight) weight * fit$grid, fits, weights))
  loo <- log(as.vector(contributions %*% weights))
  table <- data.frame(family = families, bw = vapply(fits, `[[`, double(1), "bw"),
                      criterion = vapply(fits, `[[`, double(1), "criterion"), weight = weights)
  names(fits) <- families
  list(grid = grid, families = table, criterion = log_likelihood_total(loo), loo = loo,
       fits = lapply(fits, `[`, c("family", "bw", "criterion", "curve")))
}

# Row and column factors a, b that give a * g * b' row and column means of
# 1 (iterative proportional fitting, as kdecopula does, run to convergence in
# src/probit/margins.cpp): a copula density, whose copula has C(u, 1) = u and
# C(1, v) = v at the cell borders. Cells below 1e-6 count as 1e-6, so that
# every row and column keeps some mass (the routine says why).
uniform_margins <- function(g, tol = 1e-10, max_steps = 10000L) {
  m <- nrow(g)
  fitted <- .C(C_uniformMargins$address, as.integer(m), as.double(g), as.double(tol), as.integer(max_steps),
               rows = double(m), cols = double(m), steps = integer(1))
  list(grid = pmax(g, 1e-6) * fitted$rows * rep(fitted$cols, each = m), rows = fitted$rows,
       cols = fitted$cols, steps = fitted$steps)
}
