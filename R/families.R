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
#              reads them. A fit whose contributions are provisional gives
#              instead `finish`, a function of no arguments giving its
#              grid, contributions, criterion, inside and own as the stack
#              reads them (and its bw and curve where it searches them
#              again). The search starts near settings$start when it is
#              given;
#   start_at   where to start that search on `to` rows from the bandwidth
#              found on a subsample of `from` rows: function(bw, from, to);
#   check      how its bandwidth (and any argument of its own) is checked:
#              function(bw, n, settings) giving list(bw, selection);
#   units      the units of its bandwidth, and bw_text() how a bandwidth is
#              shown in the table of a fit;
#   reading    how the grid of the family fitted alone is read (R/reading.R);
#   label      the title of a plot of it (or title(), a function of the fit);
#   memory     the bytes a fit of it needs: function(n, side), from
#              measured peaks (R/resources.R);
#   tail       the lower and upper tail-dependence coefficients of its
#              estimate, when they are not 0 (a kernel estimate's are).
# Every fit as a member of the stack takes observation weights (the
# arranged sample's `weights`): its criterion and estimate weigh each
# observation by them. A form of its own (`alone`) takes none.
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

# The table is the same in every call (its rows are functions of nothing
# but the package's code), and making its forty rows took a tenth of a
# default fit at n = 500: it is made once a session.
density_families <- function() session_value("families", function() c(kernel_families(), parametric_rows()))

kernel_families <- function() {
  list(
    rank = list(fit = fit_rank_member, start_at = rank_start_at, check = check_rank_bandwidth, units = "rank units",
                bw_text = rank_bw_text, memory = rank_memory,
                reading = "cell", label = "rank density", title = rank_title,
                alone = fit_rank_alone, options = c("bw_marginal", "product_weight", "margins"), side = rank_grid_side,
                describe = describe_rank_fit, likelihood = rank_likelihood),
    probit = c(probit_family(degree = 0L), label = "copula density, method \"probit\""),
    loglinear = c(probit_family(degree = 1L), label = "copula density, method \"loglinear\""),
    logquadratic = c(probit_family(degree = 2L), label = "copula density, method \"logquadratic\""))
}

# The parametric families (R/parametric.R), one row per rotation: a
# family's unrotated row under its own name (rvinecopulib's), a rotation
# under the name and the angle ("clayton_90").
parametric_rows <- function() {
  makers <- list(indep = independence_family, gaussian = gaussian_family, t = student_family,
                 clayton = clayton_family, gumbel = gumbel_family, frank = frank_family, joe = joe_family,
                 bb1 = bb1_family, bb6 = bb6_family, bb7 = bb7_family, bb8 = bb8_family)
  rows <- list()
  for (name in names(makers)) {
    unrotated <- makers[[name]](0)
    rows[[name]] <- unrotated
    for (rotation in setdiff(unrotated$rotations, 0)) rows[[paste0(name, "_", rotation)]] <- makers[[name]](rotation)
  }
  rows
}

is_parametric <- function(families, names) vapply(families[names], function(row) isTRUE(row$parametric), logical(1))

# The candidates of "auto" that `family_set` names, as rvinecopulib names
# them: "nonparametric" (the default, NULL: the kernel families of
# `auto_families`), "all" (those and every parametric row), "parametric"
# (every parametric row), or a vector of
# those words and of families: a kernel family, a parametric family by
# its name (every rotation of it) or one rotation of it by its row's name.
family_set_words <- c("all", "parametric", "nonparametric")

# `method` is the method it goes with: only "auto" takes one.
check_family_set <- function(family_set, method) {
  if (is.null(family_set)) return(NULL)
  if (method != "auto")
    stop_arg("family_set", "limits the families of method = \"auto\"; method \"", method, "\" is one family")
  families <- density_families()
  groups <- unique(vapply(families[is_parametric(families, names(families))], `[[`, "", "family"))
  known <- c(family_set_words, names(families), groups)
  if (!is.character(family_set) || !length(family_set) || anyNA(family_set))
    stop_arg("family_set", "must be \"all\", \"parametric\", \"nonparametric\" or a vector of family names, not ",
             describe_value(family_set))
  unknown <- setdiff(family_set, known)
  if (length(unknown))
    stop_arg("family_set", "names no family: ", paste(sprintf("\"%s\"", unknown), collapse = ", "),
             "; the families are ", paste(sprintf("\"%s\"", c(auto_families, "probit", groups)), collapse = ", "),
             " (a rotation as \"clayton_90\"), or \"all\", \"parametric\", \"nonparametric\"")
  unique(family_set)
}

family_set_members <- function(family_set, families = density_families()) {
  # The parametric families join the default stack only when asked: on the
  # quality bench's real data they lowered the held-out score of every row
  # (bench/README.md, "The parametric families in the stack").
  if (is.null(family_set)) family_set <- "nonparametric"
  parametric <- names(families)[is_parametric(families, names(families))]
  group_of <- vapply(families[parametric], `[[`, "", "family")
  members <- unlist(lapply(family_set, function(name) {
    switch(name, all = c(auto_families, parametric), parametric = parametric, nonparametric = auto_families,
           if (name %in% group_of) parametric[group_of == name] else name)
  }))
  # in the order of the table
  names(families)[names(families) %in% members]
}

# The families "auto" combines. The transformation estimator without a local
# fit ("probit") is left out: in the stack it lowered the held-out score on
# most rows of the quality bench (bench/README.md).
auto_families <- c("rank", "loglinear", "logquadratic")

# The method of a bandwidth given without one: the rank-scale estimate, as
# before there were families.
bandwidth_method <- "rank"

# The methods whose bandwidth is on the normal scores' scale, as a warning
# lists them: "a", "b" or "c".
normal_scale_methods <- function() {
  on_scores <- vapply(density_families(), function(row) identical(row$units, probit_units), logical(1))
  names <- sprintf("\"%s\"", rev(names(on_scores)[on_scores]))
  if (length(names) < 2L) return(names)
  paste(paste(names[-length(names)], collapse = ", "), "or", names[length(names)])
}

# The methods of rank_density(): the stack, then every family.
density_methods <- function() c("auto", names(density_families()))

# The candidates of a stack of `method` (family_set for "auto"), the
# parametric ones preselected by the sign of the sample's Kendall's tau
# (`tau()` computes it; 0 where it is undefined), as rvinecopulib's `presel`
# does (kept all when none would be).
stack_members <- function(method, family_set, tau) {
  families <- density_families()
  members <- if (method == "auto") family_set_members(family_set, families) else method
  parametric <- members[is_parametric(families, members)]
  if (length(parametric) > 1L) {
    kept <- names(preselect_rows(families[parametric], tau()))
    if (length(kept)) members <- members[!(members %in% parametric) | members %in% kept]
  }
  members
}

# Observation weights for n rows (check_weights()), refused for a method
# whose fit is a family's form of its own (the rank family's exact grid,
# the only one), which takes none.
check_method_weights <- function(weights, n, method) {
  weights <- check_weights(weights, n)
  if (is.null(weights) || is.null(method_row(method)$alone)) return(weights)
  stop_arg("weights", "are not taken by method = \"", method, "\", the exact rank-scale grid, whose kernel sums ",
           "weigh every observation alike; method = \"auto\" (whose rank family is weighted), the probit families ",
           "and the parametric families take them")
}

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
  members <- if (method == "auto") c(auto_families, "t") else method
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
    named <- setdiff(names(families)[!is_parametric(families, names(families))], bandwidth_method)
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
  tau <- function() {
    tau <- kendall_tau(arranged$ranks[, 1L], arranged$ranks[, 2L])
    if (is.na(tau)) 0 else tau
  }
  members <- stack_members(method, settings$family_set, tau)
  settings$reading <- row$reading
  c(fit_stack(members, arranged, settings, plan), list(reading = row$reading))
}

# Weights on the simplex that maximise sum_i log(sum_k w_k c_ik), a concave
# function of w: Newton steps on the face of the simplex where the weights
# are positive (the step projected so that the weights keep their sum),
# halved until the objective rises and cut short where a weight reaches 0,
# which leaves the face; a family at 0 whose gradient exceeds that of the
# face's comes back. It stops when a step gains less than 1e-10 and no
# family comes back; a singular system (two families alike) falls back on
# BFGS on the logits of the weights.
# With observation weights `observed` the sum weighs each observation's
# term; the weights of 0 drop out.
stack_weights <- function(contributions, observed = NULL) {
  k <- ncol(contributions)
  if (k == 1L) return(1)
  if (!is.null(observed)) {
    contributions <- contributions[observed > 0, , drop = FALSE]
    observed <- observed[observed > 0]
  }
  objective <- function(w) stack_objective(contributions, w, observed)
  single <- vapply(seq_len(k), function(j) objective(as.double(seq_len(k) == j)), double(1))
  weights <- newton_weights(contributions, objective, which.max(single), observed)
  if (is.null(weights)) weights <- bfgs_weights(contributions, observed)
  if (max(single) >= objective(weights)) return(as.double(seq_len(k) == which.max(single)))
  weights
}

newton_weights <- function(contributions, objective, start, observed = NULL) {
  k <- ncol(contributions)
  w <- rep(0.5 / (k - 1L), k)
  w[start] <- 0.5
  value <- objective(w)
  for (iteration in seq_len(200L)) {
    scaled <- contribution_shares(contributions, w)
    gradient <- stack_gradient(scaled, observed)
    free <- w > 0
    face <- sum(gradient[free] * w[free])
    back <- !free & gradient > face * (1 + 1e-12)
    if (any(back)) free <- free | back
    hessian <- stack_hessian(scaled, free, observed)
    f <- sum(free)
    system <- rbind(cbind(hessian, 1), c(rep(1, f), 0))
    solved <- tryCatch(solve(system, c(gradient[free], 0)), error = function(e) NULL)
    if (is.null(solved) || any(!is.finite(solved))) return(NULL)
    step <- double(k)
    step[free] <- solved[seq_len(f)]
    gain <- sum(gradient * step)
    if (!(gain > 1e-10) && !any(back)) break
    moved <- ascent_step(w, step, value, objective, normalise = TRUE)
    if (is.null(moved)) break
    w <- moved$w / sum(moved$w)
    value <- objective(w)
  }
  w
}

# The longest step from `w` along `step` that keeps every weight at 0 or
# more, halved until `objective` rises above `value`: the weights there
# (scaled to sum 1 with `normalise`), a weight the full step took to 0 or
# below set to 0, and their value; NULL where no step rises.
ascent_step <- function(w, step, value, objective, normalise) {
  falling <- step < 0
  reach <- if (any(falling)) min(1, min(-w[falling] / step[falling])) else 1
  t <- reach
  repeat {
    trial <- pmax(w + t * step, 0)
    if (normalise) trial <- trial / sum(trial)
    trial_value <- objective(trial)
    if (trial_value > value || t < 1e-8) break
    t <- t / 2
  }
  if (!(trial_value > value)) return(NULL)
  if (t == reach && reach < 1) trial[falling & (w + reach * step <= 0)] <- 0
  list(w = trial, value = trial_value)
}

# The stack's criterion at weights `w`.
stack_objective <- function(contributions, w, observed = NULL) {
  log_likelihood_total(log(as.vector(contributions %*% w)), observed)
}

# The criterion's derivatives in the weights: each family's contribution
# over the stack's at `w` (`scaled`), the gradient, and the Hessian's
# negative on the families `free`.
contribution_shares <- function(contributions, w) contributions / as.vector(contributions %*% w)
stack_gradient <- function(scaled, observed = NULL) {
  if (is.null(observed)) colSums(scaled) else colSums(observed * scaled)
}
stack_hessian <- function(scaled, free, observed = NULL) {
  if (is.null(observed)) crossprod(scaled[, free, drop = FALSE])
  else crossprod(scaled[, free, drop = FALSE], observed * scaled[, free, drop = FALSE])
}

# Every kernel estimate is pulled towards independence by its smoothing,
# and a stack that mixes in a family smoothed further (the log-linear fit
# of a weakly dependent sample, the rank family) more so. Spearman's rho
# is linear in the copula density: the stack's is sum_k w_k rho_k, with
# rho_k its families'. Weights within `slack` nats of the stack's
# criterion are about as good as its best by the leave-one-out likelihood
# (each weight carries an optimism of about a nat): among them, these are
# the weights whose rho is nearest the sample's (`target`), the best by
# the criterion at that rho. The slack is half a nat, and a thousandth of
# a nat an observation below 500 (with one nat, the move cost up to 0.02
# nats a fresh point on the small data sets of the quality bench, n = 25
# to 149). The weights' rho moves from the stack's towards
# the target, to the target itself where that costs less than `slack`,
# otherwise to the level where the criterion has fallen by `slack` (regula
# falsi with the Illinois step on that level, the criterion's largest value
# at a level of rho being concave in it), and never past the family of
# rho furthest in that direction. (Not with observation weights:
# matches_rho().)
rho_weights <- function(weights, contributions, rho, target,
                        slack = min(rho_slack, rho_slack_per_row * nrow(contributions))) {
  at <- sum(weights * rho)
  toward <- sign(target - at)
  far <- if (toward > 0) max(rho) else min(rho)
  if (toward == 0 || !((far - at) * toward > 0)) return(weights)
  vertex <- which(rho == far)[1L]
  floor <- stack_objective(contributions, weights) - slack
  # the best weights at `level` (between at and far), from `from`, moved
  # towards the family at the far end until their rho is the level
  at_level <- function(level, from) {
    from_rho <- sum(from * rho)
    share <- (level - from_rho) / (far - from_rho)
    start <- (1 - share) * from
    start[vertex] <- start[vertex] + share
    level_weights(contributions, rho, level, start)
  }
  goal <- if ((target - far) * toward > 0) far else target
  w_goal <- at_level(goal, weights)
  gap_goal <- stack_objective(contributions, w_goal) - floor
  if (gap_goal >= 0) return(w_goal)
  # a bracket [near, beyond] of levels where the criterion is above and
  # below the floor, and the gaps to the floor there
  near <- at
  gap_near <- slack
  w_near <- weights
  beyond <- goal
  gap_beyond <- gap_goal
  last <- 0L
  for (step in seq_len(40L)) {
    level <- (near * gap_beyond - beyond * gap_near) / (gap_beyond - gap_near)
    w <- at_level(level, w_near)
    gap <- stack_objective(contributions, w) - floor
    if (gap >= 0) {
      near <- level
      gap_near <- gap
      w_near <- w
      if (last == -1L) gap_beyond <- gap_beyond / 2
      last <- -1L
    } else {
      beyond <- level
      gap_beyond <- gap
      if (last == 1L) gap_near <- gap_near / 2
      last <- 1L
    }
    if ((gap >= 0 && gap < 1e-3) || abs(beyond - near) < 1e-9) break
  }
  w_near
}

rho_slack <- 0.5
rho_slack_per_row <- 0.001

# Weights on the simplex whose rho (sum_k w_k rho_k) is `level` that
# maximise the stack's criterion, from the weights `start` at that level:
# the Newton steps of newton_weights() held to both constraints, the
# gradient at a family at 0 set against both multipliers for its return.
# Where two families or fewer are free the level fixes the weights.
level_weights <- function(contributions, rho, level, start) {
  k <- ncol(contributions)
  w <- pmax(start, 0)
  if (k <= 2L) return(w)
  objective <- function(v) stack_objective(contributions, v)
  value <- objective(w)
  for (iteration in seq_len(200L)) {
    scaled <- contribution_shares(contributions, w)
    gradient <- stack_gradient(scaled)
    free <- w > 0
    step <- NULL
    for (pass in 1:2) {
      f <- sum(free)
      if (f < 2L) break
      system <- rbind(cbind(stack_hessian(scaled, free), 1, rho[free]), c(rep(1, f), 0, 0), c(rho[free], 0, 0))
      solved <- tryCatch(solve(system, c(gradient[free], 0, 0)), error = function(e) NULL)
      if (is.null(solved) || any(!is.finite(solved))) return(w)
      reduced <- gradient - solved[f + 1L] - solved[f + 2L] * rho
      back <- !free & reduced > 1e-12 * abs(solved[f + 1L])
      step <- double(k)
      step[free] <- solved[seq_len(f)]
      if (pass == 2L || !any(back)) break
      free <- free | back
    }
    if (is.null(step)) break
    if (!(sum(gradient * step) > 1e-10)) break
    moved <- ascent_step(w, step, value, objective, normalise = FALSE)
    if (is.null(moved)) break
    w <- moved$w
    value <- moved$value
  }
  w
}

# The former method: BFGS on the logits of the weights against the first,
# from equal weights (logits cannot reach a corner of the simplex).
bfgs_weights <- function(contributions, observed = NULL) {
  k <- ncol(contributions)
  if (is.null(observed)) observed <- rep(1, nrow(contributions))
  weights_of <- function(logits) {
    e <- exp(c(0, logits) - max(0, logits))
    e / sum(e)
  }
  objective <- function(logits) -sum(observed * log(contributions %*% weights_of(logits)))
  gradient <- function(logits) {
    weights <- weights_of(logits)
    total <- as.vector(contributions %*% weights)
    -(weights * (colSums(observed * contributions / total) - sum(observed)))[-1L]
  }
  fit <- stats::optim(double(k - 1L), objective, gradient, method = "BFGS",
                      control = list(reltol = 1e-12, maxit = 500L))
  weights_of(fit$par)
}

# The families `members` fitted and stacked: the grid with the mixture, the
# table of families, the criterion of the result and its leave-one-out log
# densities in sorted order. The families are fitted one after the other,
# each evaluation shared out over the threads (or processes) of the plan.
#
# Screening. A family may give provisional contributions and a `finish()`
# that makes its grid and its exact ones (the rank family, whose grid costs
# more than its search): the stack is weighed on the provisional ones
# first, and a family below `screen_min_weight` there is left out unfinished.
# Above `screen_min_n` observations the stack is first fitted on a stride
# subsample of `screen_rows` rows: a family below `screen_min_weight` there
# is not fitted on all rows, and the bandwidths found there start the
# searches on all rows; the subsample's weights are those of its best
# criterion (rho_weights() moves only the weights of the families fitted
# on all rows). A family left out keeps a row of the table with weight 0
# (bench/README.md, "The default fit against n").
#
# Observation weights (the arranged sample's `weights`) weigh each
# observation's term of the stack's criterion and of its effective number
# of parameters; the families take them in their own fits.
screen_min_weight <- 0.01
screen_min_n <- 20000L
screen_rows <- 10000L

fit_stack <- function(members, arranged, settings, plan) {
  families <- density_families()
  n <- nrow(arranged$ranks)
  screening <- NULL
  fitted <- members
  starts <- list()
  observed <- arranged$weights
  part <- if (length(members) > 1L && n > screen_min_n) subsample(arranged, screen_rows)
  # a subsample where fewer than two rows weigh does not screen
  if (!is.null(part) && (is.null(observed) || !is.null(part$weights))) {
    # (on the weights of the best criterion: a family that only the move
    # towards the sample's rho would weigh is not worth its fit on all rows)
    screening <- fit_stack(members, part, replace(settings, "match_rho", list(FALSE)), plan)$families
    fitted <- members[screening$weight >= screen_min_weight]
    starts <- Map(function(family, bw) families[[family]]$start_at(bw, nrow(part$ranks), n),
                  screening$family, screening$bw)
    names(starts) <- screening$family
  }
  near <- list()
  parametric <- fitted[is_parametric(families, fitted)]
  keep <- if (length(parametric) < length(fitted)) parametric_keep_with_kernels else parametric_keep
  if (length(parametric) > keep) {
    screened <- screen_parametric_members(parametric, arranged, families, keep)
    fitted <- fitted[!(fitted %in% parametric) | fitted %in% screened$kept]
    near <- screened$near
  }
  fits <- finish_probit_fits(lapply(fitted, function(family) {
    families[[family]]$fit(arranged, c(settings, list(start = starts[[family]], near = near[[family]])), plan)
  }))
  names(fits) <- fitted
  weights <- stack_weights(member_contributions(fits, n), observed)
  provisional <- vapply(fits, function(fit) !is.null(fit$finish), logical(1))
  if (any(provisional)) {
    kept <- !provisional | weights >= screen_min_weight
    finished <- kept & provisional
    fits[finished] <- lapply(fits[finished], function(fit) {
      done <- fit$finish()
      c(done, fit[setdiff(c("bw", "curve"), names(done))])
    })
    weights <- double(length(fits))
    weights[kept] <- stack_weights(member_contributions(fits[kept], n), observed)
  } else {
    kept <- rep(TRUE, length(fits))
  }
  contributions <- member_contributions(fits[kept], n)
  formula <- is_parametric(families, fitted)
  weights[kept] <- if (all(formula[kept])) {
    single_parametric(weights[kept], contributions, fits[kept], formula[kept], observed)
  } else {
    parametric_beside_kernels(weights[kept], contributions, formula[kept], sum(is_parametric(families, members)),
                              observed)
  }
  # the kernel families' grids, and the parametric families of positive
  # weight as components evaluated by their formulas
  gridded <- kept & !formula
  if (matches_rho(settings, observed) && !any(weights[kept & formula] > 0) && sum(gridded) > 1L) {
    rho <- member_spearman(fits[gridded], settings$reading)
    weights[gridded] <- rho_weights(weights[gridded], contributions[, gridded[kept], drop = FALSE], rho,
                                    sample_spearman(arranged$ranks))
  }
  grid <- if (any(gridded)) stack_grid(fits[gridded], weights[gridded])
  components <- which(kept & formula & weights > 0)
  loo <- log(as.vector(contributions %*% weights[kept]))
  # the share of the estimate at each observation that it gives itself
  share <- function(field) {
    as.vector(matrix(vapply(fits[kept], `[[`, double(n), field), ncol = sum(kept)) %*% weights[kept])
  }
  own_share <- share("own") / share("inside")
  edf <- if (is.null(observed)) sum(own_share) else sum(observed * own_share)
  table <- columns_table(family = members, bw = NA_real_,
                         units = vapply(members, function(family) families[[family]]$units, ""),
                         criterion = NA_real_, weight = 0, screened = TRUE)
  rows <- match(fitted, members)
  table$bw[rows] <- vapply(fits, `[[`, double(1), "bw")
  table$criterion[rows] <- vapply(fits, `[[`, double(1), "criterion")
  table$weight[rows] <- weights
  table$screened[rows] <- !kept
  mixture <- NULL
  if (length(components)) {
    parts <- Map(function(fit, family, weight) {
      c(list(family = family, weight = weight), fit[c("parameters", "se", "loglik", "tau", "tail")])
    }, fits[components], fitted[components], weights[components])
    kernel_weight <- sum(weights[gridded])
    side <- if (is.null(grid)) settings$side else nrow(grid)
    kernel <- if (kernel_weight > 0) grid / kernel_weight
    # the grid (for plots and as.matrix()): the mixture at the cell centres
    grid <- component_grid(unname(parts), side) + (if (is.null(grid)) 0 else grid)
    mixture <- list(components = unname(parts), kernel_weight = kernel_weight, kernel_density = kernel)
  }
  fits <- Map(function(fit, family) {
    c(list(family = family), fit[intersect(c("bw", "criterion", "curve", "parameters", "se", "loglik", "tau", "tail"),
                                           names(fit))])
  }, fits, fitted)
  list(grid = grid, bw = if (length(members) == 1L) table$bw else NA_real_, families = table,
       criterion = log_likelihood_total(loo, observed), loo = loo, edf = edf, fits = fits, screening = screening,
       mixture = mixture)
}

# A kernel family's grid, given or made when asked for.
family_grid <- function(fit) if (is.null(fit$grid_of)) fit$grid else fit$grid_of()

# The grids of kernel families weighted and added in their order. A family
# of weight 0 adds +0 to cells that are all positive, and one of weight 1
# is its grid times 1: the sum is the same without either product, and the
# grid of a family of weight 0 is not read (a family may give it by
# `grid_of()`, made when asked for, rather than as `grid`). Where every
# weight is 0 (a parametric family has it all) the grid is the sum of the
# products still.
stack_grid <- function(fits, weights) {
  used <- if (any(weights != 0)) weights != 0 else rep(TRUE, length(weights))
  native_weighted_sum(lapply(fits[used], family_grid), weights[used])
}

# The stack's weights, or all on one parametric family: the best family
# alone by the criterion, when it is parametric and the stack gains less
# over it than the number of weights the stack adds (k - 1 for k families
# of positive weight). The weights are fitted to the leave-one-out values
# of the very sample they are judged on, so that each carries an optimism
# of about one nat, as a parameter does in AIC: two parametric families
# alike (BB6 near Gumbel, survival Joe near Clayton) would otherwise share a
# sample drawn from one of them.
single_parametric <- function(weights, contributions, fits, parametric, observed = NULL) {
  alone <- vapply(fits, `[[`, double(1), "criterion")
  best <- which.max(alone)
  if (!length(best) || !parametric[best]) return(weights)
  stacked <- stack_objective(contributions, weights, observed)
  if (stacked - alone[best] < sum(weights > 0) - 1) return(as.double(seq_along(weights) == best))
  weights
}

# The stack's weights where it holds parametric and kernel families, or
# the kernel families' own stack: the parametric family beside them was
# chosen by the sample itself, among `candidates` (the lowest AIC at the
# starts), and its leave-one-out criterion carries the optimism of that
# choice, about log(candidates) nats (the largest of K log-likelihood
# ratios where none is real grows as log K), beside the nat each weight
# carries (single_parametric()). The parametric families stay in the
# stack only where it gains more than that over the kernel families'
# stack; without them the weights are that stack's, as the kernel
# families alone give them. On small real samples a family so chosen had taken all the weight
# and lost on the other half (bench/README.md, "The parametric families in
# the stack").
parametric_beside_kernels <- function(weights, contributions, parametric, candidates, observed = NULL) {
  if (!any(parametric)) return(weights)
  kernel <- double(length(weights))
  kernel[!parametric] <- stack_weights(contributions[, !parametric, drop = FALSE], observed)
  if (!any(weights[parametric] > 0)) return(kernel)
  criterion <- function(w) log_likelihood_total(log(as.vector(contributions %*% w)), observed)
  if (criterion(weights) - criterion(kernel) < log(candidates) + sum(weights[parametric] > 0)) kernel else weights
}

# Screening of the parametric families: every one at its best starting
# value from Kendall's tau (on a stride subsample of
# `parametric_screen_rows` rows of a larger sample), and the `keep` of
# lowest AIC there fitted, with their leave-one-out values, each started
# from that value: `parametric_keep` in a stack of parametric families
# alone, `parametric_keep_with_kernels` beside kernel families (three
# there cost three times the leave-one-out refits and, on small samples,
# gave the stack more families to overfit with). The others keep a row of
# the table with weight 0 (bench/README.md, "The parametric families in
# the stack").
parametric_keep <- 3L
parametric_keep_with_kernels <- 1L
parametric_screen_rows <- 2000L

screen_parametric_members <- function(parametric, arranged, families, keep) {
  u <- pseudo_observations(arranged$ranks)
  observed <- arranged$weights
  if (nrow(u) > parametric_screen_rows) {
    rows <- stride_rows(nrow(u), parametric_screen_rows)
    u <- u[rows, , drop = FALSE]
    observed <- rows_weights(observed, rows)
  }
  screens <- lapply(parametric, function(family) families[[family]]$screen(u, observed))
  aic <- vapply(screens, `[[`, double(1), "aic")
  kept <- parametric[order(aic)[seq_len(keep)]]
  near <- lapply(screens, `[[`, "parameters")
  names(near) <- parametric
  list(kept = kept, near = near[kept])
}

# The components' density, weighted, at the centres of an m x m grid.
component_grid <- function(components, m) {
  centres <- (seq_len(m) - 0.5) / m
  points <- cbind(rep(centres, times = m), rep(centres, each = m))
  matrix(component_values(components, points, "density"), m, m)
}

# One type of predict() of the parametric components of a stack, weighted
# and summed in their order, at the rows of `points`.
component_values <- function(components, points, type) {
  families <- density_families()
  total <- double(nrow(points))
  for (component in components)
    total <- total + component$weight * families[[component$family]]$evaluate(component, points, type)
  total
}

# Draws from one component: an n x 2 matrix.
component_draws <- function(component, n) density_families()[[component$family]]$simulate(component, n)

# Whether the stack's weights move its Spearman's rho towards the sample's
# (rho_weights()): by default, and not with observation weights.
matches_rho <- function(settings, observed) {
  is.null(observed) && !identical(settings$match_rho, FALSE)
}

# Spearman's rho of each kernel family's m x m grid, its margins taken as
# the uniform ones it is scaled to (every row and column of mean 1, to the
# scaling's tolerance): 12 a' g a / m^2 - 3, with a the mean of the uniform
# distribution function over each cell or hat of the reading (made once a
# session for each m).
member_spearman <- function(fits, reading) {
  vapply(fits, function(fit) {
    g <- family_grid(fit)
    m <- nrow(g)
    a <- session_value(paste("uniform margin", m, reading), function() margin_mean_cdf(rep(1 / m, m), reading))
    12 * sum(a * (g %*% a)) / m^2 - 3
  }, double(1))
}

# The contributions of the fits, one column each.
member_contributions <- function(fits, n) {
  matrix(vapply(fits, `[[`, double(n), "contributions"), ncol = length(fits))
}

# The tail-dependence coefficients (lower, upper) that a fit implies: its
# families' weighted as in the stack, since a mixture's coefficients are
# the weighted ones of its components: a parametric component's from its
# parameters, a kernel estimate's (of bounded density) 0.
implied_tail_dependence <- function(object) {
  components <- object$mixture$components
  if (is.null(components)) return(c(0, 0))
  Reduce(`+`, lapply(components, function(component) component$weight * unname(component$tail)), c(0, 0))
}

# The parametric components of a stack, for summary(): each one's family,
# weight, parameters with their standard errors, Kendall's tau and tail
# coefficients; NULL for a stack of kernel families alone.
component_summary <- function(object, digits = 4L) {
  components <- object$mixture$components
  if (is.null(components)) return(NULL)
  rows <- density_families()
  data.frame(family = vapply(components, `[[`, "", "family"),
             label = vapply(components, function(component) rows[[component$family]]$label, ""),
             weight = vapply(components, `[[`, double(1), "weight"),
             parameters = vapply(components, function(component) {
               rows[[component$family]]$parameter_text(component, digits)
             }, ""),
             tau = vapply(components, `[[`, double(1), "tau"),
             lower_tail = vapply(components, function(component) component$tail[[1L]], double(1)),
             upper_tail = vapply(components, function(component) component$tail[[2L]], double(1)),
             row.names = NULL)
}

# print() of a stack: the mixture, each family's bandwidth, criterion and
# weight (a family left out at screening marked, with the bandwidth and
# criterion it was screened at, if any), and the criterion of the result.
describe_stack <- function(x, digits) {
  cat(sprintf("  mix = %s, ties \"%s\"; margins scaled to uniform\n", format(x$mix, digits = digits), x$ties))
  if (!is.null(x$weights)) cat("  observations weighted (weights of mean 1; ranks unweighted)\n")
  families <- x$families
  screened <- if (is.null(families$screened)) logical(nrow(families)) else families$screened
  rows <- density_families()
  parametric <- is_parametric(rows, families$family)
  criterion <- ifelse(is.na(families$criterion), "", format(families$criterion, digits = max(digits, 7L)))
  weight <- format(round(families$weight, 3L), nsmall = 3L)
  weight <- ifelse(screened, paste(weight, "(left out)"), weight)
  show <- function(table) {
    lines <- utils::capture.output(print(table, row.names = FALSE, right = FALSE))
    cat(paste0("    ", lines, collapse = "\n"), "\n", sep = "")
  }
  if (any(!parametric)) {
    kernel <- which(!parametric)
    text <- vapply(kernel, function(k) {
      if (is.na(families$bw[k])) return("")
      sprintf("%s (%s)", format(families$bw[k], digits = digits),
              rows[[families$family[k]]]$bw_text(families$bw[k], x$n, digits))
    }, "")
    cat("  families (leave-one-out criterion; the weight of each in the estimate):\n")
    show(data.frame(family = families$family[kernel], bw = text, criterion = criterion[kernel],
                    weight = weight[kernel]))
  }
  # the parametric families screened out are counted below, not listed
  listed <- which(parametric & !screened)
  if (length(listed)) {
    text <- vapply(listed, function(k) {
      rows[[families$family[k]]]$parameter_text(x$fits[[families$family[k]]], digits)
    }, "")
    cat("  parametric families (leave-one-out criterion, weight; parameters, standard errors):\n")
    show(data.frame(family = families$family[listed], criterion = criterion[listed], weight = weight[listed],
                    parameters = text))
  }
  if (any(screened & !parametric))
    cat(sprintf("  left out: weighing below %s %s; their grids not made\n", format(screen_min_weight),
                if (is.null(x$screening)) "before the margin scaling"
                else sprintf("in the stack of %s rows", format(screen_rows, big.mark = ","))))
  if (any(screened & parametric))
    cat(sprintf("  left out: %d parametric families, not %s of lowest AIC at their start from tau%s\n",
                sum(screened & parametric),
                if (sum(!screened & parametric) == 1L) "the one"
                else sprintf("among the %d", sum(!screened & parametric)),
                if (is.null(x$screening)) ""
                else sprintf(" or weighing below %s in the stack of %s rows", format(screen_min_weight),
                             format(screen_rows, big.mark = ","))))
  cat(sprintf("  criterion: %s (total leave-one-out log-likelihood, copula scale)\n",
              format(x$criterion, digits = max(digits, 7L))))
}
