# The estimator families of the copula density, as a table: one row each,
# each family in a file of its own (R/family-*.R). A row gives
#   fit        how the family fits an arranged sample (R/arrange.R) of two
#              columns as a member of the stack: function(arranged,
#              settings, plan) giving its bandwidth `bw`, its leave-one-out
#              `criterion`, its leave-one-out copula density at every
#              observation (`contributions`, sorted order), its in-sample
#              value there (`inside`) and the part of it that the
#              observation itself gives (`own`), whose sum over the
#              observations of own / inside is the effective number of
#              parameters, its m x m `grid` of cell-centre values and the
#              `curve` of every bandwidth evaluated; the contributions
#              and the grid mixed with independence (weight settings$mix),
#              scaled to uniform margins and read bilinearly, as the stack
#              reads them;
#   check      how its bandwidth (and any argument of its own) is checked:
#              function(bw, n, settings) giving list(bw, selection);
#   units      the units of its bandwidth, and bw_text() how a bandwidth is
#              shown in the table of a fit;
#   reading    how the grid of the family fitted alone is read (R/reading.R);
#   label      the title of a plot of it (or title(), a function of the fit);
#   memory     the bytes a fit of it needs: function(n, side), from
#              measured peaks (R/resources.R);
#   shares_processes  TRUE for a family whose evaluations are split over
#              the plan's processes (R/split.R): fitted at once with others,
#              it keeps this process and the processes they leave;
#   tail       the lower and upper tail-dependence coefficients of its
#              estimate, when they are not 0 (a kernel estimate's are).
# A family with a form of its own when fitted alone gives also
#   alone       function(arranged, settings, plan, call): the fit's grid,
#               `bw`, `criterion` and the fields it adds to the object;
#   options     the arguments of rank_density() that only it takes;
#   side        the side of its grid when the caller gives none;
#   describe    the lines print() shows of its settings;
#   likelihood  the leave-one-out log-likelihood of a fit of it on the
#               copula scale (`loo`) and its effective number of
#               parameters (`edf`).
# Every other family alone is the stack of that one family, and takes those
# from the stack. "auto" stacks the families of `auto_families`: the convex
# combination of their grids whose weights maximise the criterion of the
# combined contributions (stacked density estimation, Smyth and Wolpert
# 1999); a mixture of copula densities is one. Nothing outside this file and
# the families' own knows a family by name.

density_families <- function() {
  list(
    rank = list(fit = fit_rank_member, check = check_rank_bandwidth, units = "rank units", bw_text = rank_bw_text,
                shares_processes = TRUE, memory = rank_memory,
                reading = "cell", label = "rank density", title = rank_title,
                alone = fit_rank_alone, options = c("bw_marginal", "product_weight", "margins"), side = rank_grid_side,
                describe = describe_rank_fit, likelihood = rank_likelihood),
    probit = c(probit_family(degree = 0L), label = "copula density, method \"probit\""),
    loglinear = c(probit_family(degree = 1L), label = "copula density, method \"loglinear\""),
    logquadratic = c(probit_family(degree = 2L), label = "copula density, method \"logquadratic\""))
}

# What is wrong with a family's fit of n observations on a grid of side m
# (NULL when nothing): the fields the stack takes, in their shapes.
family_fit_problem <- function(fit, n, m) {
  whole <- is.list(fit) && is.numeric(fit$bw) && length(fit$bw) == 1L && is.numeric(fit$criterion) &&
    length(fit$criterion) == 1L && is.double(fit$contributions) && length(fit$contributions) == n &&
    is.matrix(fit$grid) && identical(dim(fit$grid), c(m, m))
  if (!whole) sprintf("returned %s, not a fit with its bw, criterion, %d contributions and %d x %d grid",
                      describe_result(fit), n, m, m)
}

# The families "auto" combines. The transformation estimator without a local
# fit ("probit") is left out: in the stack it lowered the held-out score on
# most rows of the quality bench (bench/README.md).
auto_families <- c("rank", "loglinear", "logquadratic")

# The method of a bandwidth given without one: the rank-scale estimate, as
# before there were families.
bandwidth_method <- "rank"

# The methods of rank_density(): the stack, then every family.
density_methods <- function() c("auto", names(density_families()))

# The row of a method: a family's, completed by the stack's for what the
# family takes from it, or the stack's own for "auto".
method_row <- function(method) {
  stack <- list(units = NA_character_, reading = "bilinear", label = "copula density, method \"auto\"",
                options = character(0), side = stack_grid_side, describe = describe_stack,
                likelihood = function(object) list(loo = object$criterion, edf = object$edf))
  row <- if (method == "auto") stack else density_families()[[method]]
  if (is.null(row$alone)) row <- c(row, stack[setdiff(names(stack), names(row))])
  if (is.null(row$title)) row$title <- function(x) row$label
  row
}

# The memory a fit of `method` needs on n observations with a grid of side
# m: the family alone, or the members of its stack at once (they may run
# together) and their combination.
method_memory <- function(method, n, side) {
  families <- density_families()
  if (!is.null(method_row(method)$alone)) return(families[[method]]$memory(n, side))
  members <- if (method == "auto") auto_families else method
  sum(vapply(members, function(family) families[[family]]$memory(n, side), double(1))) +
    32 * as.double(side)^2 + 100 * as.double(n)
}

# The grid side of the stack when the caller gives none: fine enough for
# bilinear reading of a smooth estimate, never finer than the ranks.
stack_grid_side <- function(n) as.integer(min(n, 256L))

# The arguments that only some families take (`options`, a named list, at
# their defaults when NULL or 0), refused for a method that does not.
check_family_options <- function(method, options) {
  taken <- method_row(method)$options
  families <- density_families()
  for (arg in names(options)) {
    given <- options[[arg]]
    if (is.null(given) || identical(given, 0) || arg %in% taken) next
    takers <- names(families)[vapply(families, function(row) arg %in% row$options, logical(1))]
    stop_arg(arg, "applies to method = ", paste(sprintf("\"%s\"", takers), collapse = " or "), " only")
  }
}

# The bandwidth given to `method`: NULL (chosen by the fit), or checked by
# its family; a search from select_bw() only for the families that take one.
check_method_bandwidth <- function(method, bw, n, settings) {
  families <- density_families()
  if (method == "auto") {
    if (is.null(bw)) return(list(bw = NULL, selection = NULL, options = settings$options))
    named <- setdiff(names(families), bandwidth_method)
    stop_arg("bw", "needs a single family: give 'method' (",
             paste(sprintf("\"%s\"", named[-length(named)]), collapse = ", "), " or \"", named[length(named)],
             "\") with it")
  }
  if (inherits(bw, "kelno_bw") && !identical(families[[method]]$units, "rank units")) {
    takers <- names(families)[vapply(families, function(row) identical(row$units, "rank units"), logical(1))]
    stop_arg("bw", "is a rank-scale bandwidth from select_bw(), for method = ",
             paste(sprintf("\"%s\"", takers), collapse = " or "), "; not for \"", method, "\"")
  }
  families[[method]]$check(bw, n, settings)
}

# `method` fitted on an arranged sample: the family alone, or the stack of
# its families. `settings` holds mix, edge, side, the checked bw and
# selection, and the options.
fit_method <- function(method, arranged, settings, plan, call) {
  row <- method_row(method)
  if (!is.null(row$alone)) return(c(row$alone(arranged, settings, plan, call), list(reading = row$reading)))
  members <- if (method == "auto") auto_families else method
  c(fit_stack(members, arranged, settings, plan), list(reading = row$reading))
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

# The families `members` fitted and stacked: the grid with the mixture, the
# table of families, the criterion of the result and its leave-one-out log
# densities in sorted order. From `families_fork_min_n` observations (the
# internal option kelno.families_fork_min_n, for the tests) the families are
# fitted at once where the plan has the processes: those whose row says
# `shares_processes` (their evaluations split over processes) here, the
# others each in a forked process (run_together(), R/workers.R); below, a
# forked R process spends on copying the pages its collector touches about
# what the fits gain (bench/README.md, "Estimator families").
families_fork_min_n <- 5000L

fit_stack <- function(members, arranged, settings, plan) {
  families <- density_families()
  n <- nrow(arranged$ranks)
  shares <- vapply(members, function(family) isTRUE(families[[family]]$shares_processes), logical(1))
  at_once <- n >= getOption("kelno.families_fork_min_n", families_fork_min_n)
  fits <- run_together(members, function(family, plan) families[[family]]$fit(arranged, settings, plan), shares,
                       plan, sprintf("the family \"%s\"", members),
                       check = function(fit, family) family_fit_problem(fit, n, settings$side), at_once = at_once)
  fits <- Map(function(fit, family) c(list(family = family), fit), fits, members)
  contributions <- matrix(vapply(fits, `[[`, double(nrow(arranged$ranks)), "contributions"),
                          ncol = length(fits))
  weights <- stack_weights(contributions)
  grid <- Reduce(`+`, Map(function(fit, weight) weight * fit$grid, fits, weights))
  loo <- log(as.vector(contributions %*% weights))
  # the share of the estimate at each observation that it gives itself
  share <- function(field) {
    as.vector(matrix(vapply(fits, `[[`, double(nrow(arranged$ranks)), field), ncol = length(fits)) %*% weights)
  }
  units <- vapply(members, function(family) families[[family]]$units, "")
  table <- data.frame(family = members, bw = vapply(fits, `[[`, double(1), "bw"), units = units,
                      criterion = vapply(fits, `[[`, double(1), "criterion"), weight = weights,
                      row.names = NULL)
  names(fits) <- members
  list(grid = grid, bw = if (length(members) == 1L) table$bw else NA_real_, families = table,
       criterion = log_likelihood_total(loo), loo = loo, edf = sum(share("own") / share("inside")),
       fits = lapply(fits, `[`, c("family", "bw", "criterion", "curve")))
}

# The tail-dependence coefficients (lower, upper) that a fit implies: its
# families' (a row's `tail`), weighted as in the stack, since a mixture's
# coefficients are the weighted ones of its components. Every family here
# is a kernel estimate of bounded density, whose coefficients are 0.
implied_tail_dependence <- function(object) {
  families <- density_families()
  row_tail <- function(family) {
    given <- families[[family]]$tail
    if (is.null(given)) c(0, 0) else given
  }
  if (!is.null(object$families))
    return(Reduce(`+`, Map(function(family, weight) weight * row_tail(family), object$families$family,
                           object$families$weight)))
  if (isTRUE(object$method %in% names(families))) row_tail(object$method) else c(0, 0)
}

# print() of a stack: the mixture, each family's bandwidth, criterion and
# weight, and the criterion of the result.
describe_stack <- function(x, digits) {
  cat(sprintf("  mix = %s, ties \"%s\"; margins scaled to uniform\n", format(x$mix, digits = digits), x$ties))
  families <- x$families
  text <- vapply(seq_len(nrow(families)), function(k) {
    density_families()[[families$family[k]]]$bw_text(families$bw[k], x$n, digits)
  }, "")
  table <- data.frame(family = families$family,
                      bw = sprintf("%s (%s)", format(families$bw, digits = digits), text),
                      criterion = format(families$criterion, digits = max(digits, 7L)),
                      weight = format(round(families$weight, 3L), nsmall = 3L))
  cat("  families (leave-one-out criterion; the weight of each in the estimate):\n")
  lines <- utils::capture.output(print(table, row.names = FALSE, right = FALSE))
  cat(paste0("    ", lines, collapse = "\n"), "\n", sep = "")
  cat(sprintf("  criterion: %s (total leave-one-out log-likelihood, copula scale)\n",
              format(x$criterion, digits = max(digits, 7L))))
}
