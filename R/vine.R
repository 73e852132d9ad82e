#' Vine copula density of several variables
#'
#' Fits a regular vine copula to two or more continuous variables: a copula
#' density built of pair copulas, tree by tree, each fitted by
#' [rank_density()]'s machinery on the pseudo-observations of its tree.
#'
#' @section Structure:
#' With `structure = "rvine"` (the default) the trees are selected as
#' Dissmann, Brechmann, Czado and Kurowicka (2013) do, and as
#' `rvinecopulib::vinecop()` does by default: tree 1 is the maximum spanning
#' tree of the variables on the absolute values of Kendall's tau of their
#' pseudo-observations; tree t the maximum spanning tree, on the same
#' weights, among the pairs of edges of tree t - 1 that share a node (the
#' proximity condition), its pseudo-observations the h-functions of the
#' fitted pairs of tree t - 1. Ties of weight go to the pair of lower
#' variable numbers.
#'
#' A structure can be given instead: `"dvine"` with `order` the path of
#' tree 1, `"cvine"` with `order[d]` the root of tree 1, `order[d - 1]` that
#' of tree 2 and so on (as `rvinecopulib::dvine_structure(order)` and
#' `rvinecopulib::cvine_structure(order)`; `order` `NULL` is the columns in
#' turn), or a `d` by `d` matrix in rvinecopulib's form
#' (`rvinecopulib::as_rvine_matrix()`): its antidiagonal is the variable
#' order, and column `j` holds the pairs of variable `M[d + 1 - j, j]`, in
#' tree `t` with `M[t, j]` given `M[1, j], ..., M[t - 1, j]`; rows of trees
#' beyond a truncation hold 0. The fitted vine's `matrix` is in the same
#' form, so a structure can be taken from and handed to rvinecopulib.
#'
#' @section Pairs:
#' Each pair copula is fitted by `method` (the default `"auto"` stacks the
#' families of [rank_density()]; any of its methods can be given) with its
#' bandwidths chosen by leave-one-out likelihood, on the ranks of its two
#' inputs: the data's pseudo-observations `rank / (n + 1)` in tree 1, and in
#' tree t the h-functions of tree t - 1 at them. A pair copula of (U, V) in
#' tree t is the copula of `U_first|D` and `U_second|D` with `D` its
#' conditioning set; the next tree takes its h-functions `h2`
#' \eqn{= P(U \le u \mid V = v)}{= P(U <= u | V = v)} and `h1`
#' \eqn{= P(V \le v \mid U = u)}{= P(V <= v | U = u)} (see
#' [predict.kelno_density()]) at the inputs themselves, as new points are
#' evaluated. A pair whose leave-one-out criterion (the gain of its
#' log-likelihood over independence, on the copula scale) is not above 0 is
#' the independence copula. When every pair of a tree is independence, the
#' vine is truncated after the tree before it (as it is after `trunc_lvl`
#' trees): the trees above are independence.
#'
#' Every pair's grid has `grid` cells a side (256 by default, `n` when
#' smaller, whatever the method: a vine holds many pairs). The data are
#' ranked once with `ties` (so that `"random"` draws once for all pairs); a
#' constant column is refused, two columns with the same or reversed ranks
#' too (their copula has no density), and heavily tied data are warned of,
#' each naming the columns, as in [rank_density()]. The rows are put in
#' lexicographic order first, so no result depends on their order.
#'
#' @section Parallel fitting:
#' The pairs of one tree are independent of each other. Without `cl`, from
#' 15 pairs (six variables) on, they are fitted at once in `threads` forked
#' processes (default [kelno_threads()]), each pair in one process: the
#' processes are forked once, at the start, take the pairs of every tree
#' one at a time and are stopped at the end. A tree of a single pair, and
#' every tree of a smaller vine, is fitted in this process, each pair on
#' `threads` threads (forking costs more than it gains there). With `cl` the
#' pairs go to workers as in [select_bw()]: a
#' number of forked workers, a cluster from [parallel::makeCluster()] (kelno
#' installed on every node), or `"future"` for the plan set with
#' `future::plan()` (needs \pkg{future.apply}), so that a vine of many
#' variables can run on a cluster scheduler through the future ecosystem.
#' Each pair is fitted in one process there; nothing forks inside a forked
#' process. The result is the same whatever the plan, bit for bit where the
#' processes share the processor type and C math library.
#'
#' @param x A matrix or data frame of two or more numeric columns.
#' @param structure `"rvine"` (selected; also `NULL`), `"cvine"`, `"dvine"`
#'   or an R-vine matrix (see the section on the structure).
#' @param order For `"cvine"` and `"dvine"`, the variables in order, by
#'   number or name; `NULL` for the columns in turn.
#' @param method How each pair copula is fitted: a method of
#'   [rank_density()], `"auto"` by default.
#' @param trunc_lvl The number of trees fitted, a whole number from 0
#'   (independence) or `Inf` (all `d - 1`, or fewer when a tree is all
#'   independence).
#' @param ties How [rank()] breaks ties, as in [rank_density()].
#' @param mix The weight of the independence copula in each pair, in
#'   \[0, 1\): `NULL` for `1 / n`.
#' @param grid The side of each pair's grid: `NULL` for 256 (or `n` when
#'   smaller), or a whole number up to `n`.
#' @param cl `NULL`, a number of forked workers, a cluster or `"future"`, as
#'   in [select_bw()].
#' @param threads Without `cl`, the number of forked processes that fit the
#'   pairs of a tree (from 15 pairs on) or of threads that fit each pair
#'   (below, and for a tree of one pair); `NULL` for [kelno_threads()].
#' @param family_set For `method = "auto"`, the families each pair stacks,
#'   as in [rank_density()]: `NULL` for the kernel families, `"all"` to add
#'   the parametric ones (as rvinecopulib's `vinecop()` selects among them),
#'   `"parametric"`, or names.
#' @param weights `NULL`, or a weight for each observation, as in
#'   [rank_density()]: every pair copula is fitted with them, and the
#'   vine's likelihoods weigh each observation's term. The structure is
#'   selected on the unweighted Kendall's tau.
#' @param match_rho As in [rank_density()]: `TRUE` (the default) moves each
#'   pair's stack weights towards its sample's Spearman's rho within half a
#'   nat of its best leave-one-out likelihood; `FALSE` keeps the weights of
#'   the best.
#' @return An object of class `kelno_vine`, a list with
#'   \item{pairs}{the pair copulas, a list of trees, each a list of
#'     kelno_density objects (`NULL` for independence) in the order of the
#'     columns of `matrix`, each fitted to its inputs in the row order of the
#'     data (its `ranks` and `loo` follow the data's rows);}
#'   \item{edges}{a data frame of every pair: `tree`, `edge`, the
#'     conditioned variables `first` and `second` and the `conditioning`
#'     set (names), `tau` (Kendall's tau of the pair's inputs), `criterion`
#'     (its leave-one-out gain over independence), `edf` (its effective
#'     number of parameters, 0 for independence) and `independence`;}
#'   \item{matrix, order, trunc_lvl}{the structure in rvinecopulib's matrix
#'     form, its variable order (the antidiagonal) and the number of trees;}
#'   \item{structure}{`"rvine"`, `"cvine"`, `"dvine"` or `"matrix"`;}
#'   \item{stopped}{when a whole tree was independence, its number and its
#'     pairs' criteria; otherwise `NULL`;}
#'   \item{criterion}{the sum of the pairs' leave-one-out criteria (0 for
#'     independence);}
#'   \item{trees}{the trees as the passes through the vine read them;}
#'   \item{names, n, d, method, ties, mix, grid, family_set, call}{the
#'     settings, and `weights` (scaled to mean 1) when given;}
#'   \item{ranks, empirical_margins, tau}{the ranks of the sample (in the
#'     caller's order), its sorted columns (which take new data to the
#'     copula scale) and the matrix of Kendall's tau of its columns.}
#' @seealso [predict.kelno_vine()], [summary.kelno_vine()], [plot.kelno_vine()].
#' @examples
#' vine <- vine_density(quakes[, 1:4], threads = 1)
#' vine
#' summary(vine)
#' head(predict(vine, pseudo_obs(vine)))
#' # a D-vine in a given order, and the structure handed on
#' dvine <- vine_density(quakes[, 1:4], structure = "dvine", order = c(4, 3, 1, 2), threads = 1)
#' dvine$matrix
#' @export
vine_density <- function(x, structure = vine_structures, order = NULL, method = "auto", trunc_lvl = Inf,
                         ties = "average", mix = NULL, grid = NULL, cl = NULL, threads = NULL, family_set = NULL,
                         weights = NULL, match_rho = TRUE) {
  call <- match.call()
  x <- check_data(x, "x")
  n <- nrow(x)
  d <- ncol(x)
  if (d < 2L) stop_arg("x", "must have at least two columns (variables), not ", d)
  names <- vine_names(x)
  given <- check_vine_structure(structure, order, names)
  method <- check_choice(method, density_methods(), "method")
  family_set <- check_family_set(family_set, method)
  weights <- check_method_weights(weights, n, method)
  trunc_lvl <- check_trunc_lvl(trunc_lvl, d)
  ties <- check_choice(ties, rank_ties, "ties")
  match_rho <- check_flag(match_rho, "match_rho")
  mix <- check_mix(mix, default_mix(n))
  side <- if (is.null(grid)) stack_grid_side(n) else check_grid_side(grid, "grid", n)
  cl <- check_workers(cl)
  plan <- execution_plan(if (!is.null(threads)) check_threads(threads), cl)
  arranged <- arrange_sample(x, ties, weights)
  labels <- column_labels("x", x)
  check_ties(arranged, labels)
  check_distinct_ranks(arranged$ranks, labels)
  u <- pseudo_observations(arranged$ranks)
  colnames(u) <- names
  # every pair is fitted on its inputs in the caller's order, with the weights
  settings <- c(pair_settings(method, n, mix, pair_ties(ties), side),
                list(family_set = family_set, weights = weights, match_rho = match_rho))
  fitter <- pair_fitter(method, settings)
  fit <- fit_vine(u, arranged$order, given, trunc_lvl, fitter, plan, names)
  if (length(fit$trees)) check_pair_ties(arranged$values, fit$trees[[1L]], labels, ties)
  vine_object(fit, x, arranged, c(list(names = names, n = n, d = d, method = method, ties = ties, mix = mix,
                                          grid = side, family_set = family_set),
                                     if (!is.null(weights)) list(weights = stats::setNames(weights, rownames(x))),
                                     list(call = call)))
}

# The kinds of structure, the selected one first.
vine_structures <- c("rvine", "cvine", "dvine")

# The names of the variables: the columns', or V1, V2, ... where they have
# none.
vine_names <- function(x) {
  names <- colnames(x)
  if (is.null(names)) names <- character(ncol(x))
  ifelse(nzchar(names), names, paste0("V", seq_len(ncol(x))))
}

# The structure asked for: list(type, read), `read` the matrix form read by
# trees_of_matrix() (C- and D-vines too), NULL for the one selected.
check_vine_structure <- function(structure, order, names) {
  d <- length(names)
  if (inherits(structure, c("rvine_structure", "vinecop", "vinecop_dist")))
    stop_arg("structure", "is an object of rvinecopulib: give its matrix form, rvinecopulib::as_rvine_matrix(",
             if (inherits(structure, "rvine_structure")) "structure" else "fit$structure", ")")
  if (is.null(structure)) structure <- vine_structures[1L]
  if (is.matrix(structure)) {
    if (!is.null(order)) stop_arg("order", "applies to structure = \"cvine\" or \"dvine\" only, not to a matrix")
    return(list(type = "matrix", read = trees_of_matrix(structure, names)))
  }
  if (!is.character(structure))
    stop_arg("structure", "must be \"rvine\", \"cvine\", \"dvine\" or a ", d, " x ", d,
             " R-vine matrix (rvinecopulib's form), not ", describe_value(structure))
  type <- check_choice(structure, vine_structures, "structure")
  if (type == "rvine") {
    if (!is.null(order)) stop_arg("order", "applies to structure = \"cvine\" or \"dvine\" only, not to \"rvine\"")
    return(list(type = type, read = NULL))
  }
  order <- check_vine_order(order, names)
  list(type = type, read = trees_of_matrix(order_matrix(type, order, d - 1L), names))
}

# Every variable once, by number or name.
check_vine_order <- function(order, names) {
  d <- length(names)
  if (is.null(order)) return(seq_len(d))
  found <- if (is.character(order)) match(order, names)
           else if (is.numeric(order) && all(is.finite(order)) && all(order == round(order))) as.integer(order)
  if (is.null(found) || length(found) != d || anyNA(found) || !setequal(found, seq_len(d)) || anyDuplicated(found))
    stop_arg("order", "must give each of the ", d, " variables once, by number (1 to ", d, ") or name, not ",
             describe_value(order))
  found
}

check_trunc_lvl <- function(trunc_lvl, d) {
  if (identical(trunc_lvl, Inf)) return(d - 1L)
  if (!is.numeric(trunc_lvl) || length(trunc_lvl) != 1L || is.na(trunc_lvl) || trunc_lvl < 0 ||
      (is.finite(trunc_lvl) && trunc_lvl != round(trunc_lvl)) || trunc_lvl == -Inf)
    stop_arg("trunc_lvl", "must be a whole number of trees, 0 or more, or Inf, not ", describe_value(trunc_lvl))
  as.integer(min(trunc_lvl, d - 1L))
}

# Two columns whose ranks are the same or reversed have a copula without a
# density.
check_distinct_ranks <- function(ranks, labels) {
  n <- nrow(ranks)
  columns <- sub("^'x' column ", "", labels)
  for (a in seq_len(ncol(ranks) - 1L)) for (b in (a + 1L):ncol(ranks)) {
    same <- all(ranks[, a] == ranks[, b])
    if (same || all(ranks[, a] == n + 1 - ranks[, b]))
      stop(sprintf("'x' columns %s and %s have %s ranks: their copula has no density; drop one of them",
                   columns[a], columns[b], if (same) "the same" else "reversed"), call. = FALSE)
  }
}

# The pairs of tree 1 heavily tied, warned of as rank_density() warns of
# two such variables: more of the rows repeated in both columns than it
# allows two variables (R/validate.R).
check_pair_ties <- function(values, tree, labels, ties) {
  if (ties == "random") return(invisible(NULL))
  shares <- vapply(seq_along(tree$first), function(e) {
    pair <- values[, c(tree$first[e], tree$second[e]), drop = FALSE]
    repeated_row_share(pair[value_order(pair), , drop = FALSE])
  }, double(1))
  heavy <- which(shares > max_repeated_rows_per_column / 2)
  if (!length(heavy)) return(invisible(NULL))
  columns <- sub("^'x' column ", "", labels)
  found <- sprintf("%s and %s (%s%% of the rows repeat another row in both)", columns[tree$first[heavy]],
                   columns[tree$second[heavy]], format(signif(100 * shares[heavy], 3)))
  spikes <- if (ties %in% c("first", "last")) "takes its ranks in the order of the other columns"
            else "sits on one rank, which draws the bandwidth towards 0"
  warning(sprintf(paste("heavily tied data: the pairs of tree 1 of 'x' columns %s. A copula of discrete margins is",
                        "not identified, and with ties = \"%s\" each group of tied values %s; ties = \"random\"",
                        "(randomised ranks) or jittered values give a sound estimate"),
                  paste(found, collapse = "; "), ties, spikes), call. = FALSE)
  invisible(NULL)
}

# The ties of a pair's ranking: the data's ranks hold no ties left to break
# when they were broken ("first", "last", "random"), so the pairs keep them
# by ranking with "average" (which draws no random numbers); "min" and
# "max" keep their ties as they are.
pair_ties <- function(ties) if (ties %in% c("average", "min", "max")) ties else "average"

# The fit of one pair as the workers run it: `item` holds its inputs (an
# n x 2 matrix), their names, the pair's label and whether the next tree
# needs its outputs. It gives the pair (NULL for independence, when its
# criterion is not above 0), its criterion and its outputs at its inputs,
# or the message of its error.
pair_fitter <- function(method, settings) {
  force(method)
  force(settings)
  function(item, plan) {
    pair <- tryCatch(fit_pair(item$inputs, method, settings, plan, item$names), error = function(e) e)
    if (inherits(pair, "error"))
      return(list(pair = NULL, criterion = NA_real_, edf = NA_real_, outputs = NULL, error = conditionMessage(pair)))
    criterion <- pair$criterion
    if (!isTRUE(criterion > 0)) pair <- NULL
    list(pair = pair, criterion = criterion, edf = if (is.null(pair)) 0 else density_edf(pair),
         outputs = if (item$outputs) fitted_outputs(pair, item$inputs), error = NULL)
  }
}

# pair_outputs() of a pair fitted here and now, on its own inputs: both
# were made by the fit, so predict()'s checks of the grid and the points
# (about a millisecond a pair at n = 1,000) are left out.
fitted_outputs <- function(pair, inputs) {
  pair_outputs(pair, inputs, function(type) density_values(pair, pair$density, pair$reading, type, inputs))
}

# The job of a worker: one pair, in one process.
pair_job <- function(fitter, plan) {
  force(fitter)
  force(plan)
  function(item) fitter(item, plan)
}

# The pairs of one tree fitted as `plan` says: on its workers (the pool of
# vine_plan() or the caller's), each pair in one process; otherwise one
# after another in this process, each on the plan's threads, as a tree of a
# single pair is. Every result is checked before it is used.
fit_tree <- function(items, fitter, plan) {
  results <- if (length(items) == 1L || is.null(plan$workers)) {
    lapply(items, fitter, plan = in_this_process(plan))
  } else {
    job <- pair_job(fitter, with_threads(in_this_process(plan), 1L))
    if (isTRUE(plan$pooled)) {
      # one pair at a time to whichever worker is free: pairs differ in cost
      parallel::clusterApplyLB(plan$workers, items, job)
    } else {
      map_workers(items, job, plan, vapply(items, function(item) sprintf("the pair %s", item$label), ""))
    }
  }
  Map(function(result, item) {
    n <- nrow(item$inputs)
    outputs <- if (is.list(result)) result$outputs
    sound <- is.list(result) && all(c("pair", "criterion", "edf", "error") %in% names(result)) &&
      (is.null(result$pair) || inherits(result$pair, "kelno_density")) &&
      is.numeric(result$criterion) && length(result$criterion) == 1L &&
      is.numeric(result$edf) && length(result$edf) == 1L &&
      (!is.null(result$error) || !item$outputs ||
         (is.list(outputs) && identical(lengths(outputs[c("first", "second")]), c(first = n, second = n))))
    if (!sound) stop("a worker returned no fit for the pair ", item$label, call. = FALSE)
    if (!is.null(result$error)) stop("the pair ", item$label, ": ", result$error, call. = FALSE)
    result
  }, results, items)
}

# Kendall's tau of a list of pairs, in blocks on the plan's workers (the
# pool of vine_plan() or the caller's) when there are many.
candidate_taus <- function(inputs, plan) {
  count <- if (!is.null(plan$workers)) worker_count(plan$workers) else 1L
  if (count < 2L || length(inputs) < 4L * count) return(kendall_taus(inputs))
  blocks <- even_parts(inputs, count)
  labels <- sprintf("the taus of block %d of %d", seq_along(blocks), length(blocks))
  values <- map_workers(blocks, kendall_taus, plan, labels)
  if (!identical(unname(lengths(values)), unname(lengths(blocks))) || !all(vapply(values, is.double, logical(1))))
    stop("a worker returned no tau for some of the candidate pairs", call. = FALSE)
  unlist(values, use.names = FALSE)
}

# The matrix of Kendall's tau of the columns of u.
tau_matrix <- function(u, plan) {
  d <- ncol(u)
  pairs <- utils::combn(d, 2L)
  tau <- diag(d)
  tau[t(pairs)] <- candidate_taus(lapply(seq_len(ncol(pairs)), function(k) list(u[, pairs[1L, k]], u[, pairs[2L, k]])),
                                  plan)
  tau[t(pairs[2:1, , drop = FALSE])] <- tau[t(pairs)]
  dimnames(tau) <- list(colnames(u), colnames(u))
  tau
}

# From this many pairs on, a vine fitted in forked processes fits its pairs
# on forked workers started once, before the fitted pairs fill this
# process's memory (forked afresh for every tree, processes copied the pages
# of that memory their collector touches: at d = 50 and n = 1,000, 92 s of
# system time of 75 s on 8 processes). Below it the pairs are fitted in
# this process, one after another on the threads, which is faster than
# either there (at n = 1,000 on 8 threads or processes: d = 4 0.15 s
# against 0.22 forked for each tree and 0.31 with the pool, d = 5 0.25 to
# 0.31 against 0.36 to 0.45 and 0.46); from six variables on the pool is
# (d = 7: 0.54 to 0.66 s, against 0.67 to 0.78 forked for each tree and
# 0.75 to 0.84 on the threads).
pool_min_pairs <- 15L

# The plan of a vine's fit: the caller's, or with a pool of forked workers
# (`pool`, to be stopped at the end). The pool's sockets send every write
# at once (TCP_NODELAY): R's serialisation writes a message in pieces, and
# with Nagle's algorithm a piece waited for the other end's delayed
# acknowledgement, 40 ms, several times a tree.
vine_plan <- function(plan, d) {
  if (!is.null(plan$workers) || plan$forks < 2L || d * (d - 1) / 2 < pool_min_pairs)
    return(list(plan = plan, pool = NULL))
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  pool <- parallel::makeForkCluster(plan$forks)
  pooled <- plan
  pooled$workers <- pool
  pooled$pooled <- TRUE
  list(plan = pooled, pool = pool)
}

# The variables of an edge as text: "a, b | c, d" for the pair, "a|c,d" for
# the name of one of its inputs.
edge_label <- function(tree, e, names, t) {
  given <- tree$conditioning[[e]]
  sprintf("%s, %s%s (tree %d)", names[tree$first[e]], names[tree$second[e]],
          if (length(given)) paste0(" | ", paste(names[given], collapse = ", ")) else "", t)
}
input_name <- function(variable, given, names) {
  if (length(given)) sprintf("%s|%s", names[variable], paste(names[given], collapse = ",")) else names[variable]
}

# The vine fitted tree by tree on the pseudo-observations u (sorted rows,
# row p the caller's row rows[p]): each tree selected or given, its pairs
# fitted on their inputs in the caller's order (so that a pair's rows are
# the data's), their outputs the next tree's inputs, until `levels` trees or
# a tree all independence. Then the trees and pairs in the order of the
# columns of the matrix form.
fit_vine <- function(u, rows, given, trunc_lvl, fitter, plan, names) {
  d <- ncol(u)
  read <- given$read
  levels <- min(trunc_lvl, if (!is.null(read)) read$levels else d - 1L)
  setup <- vine_plan(plan, d)
  if (!is.null(setup$pool)) on.exit(parallel::stopCluster(setup$pool))
  plan <- setup$plan
  tau <- tau_matrix(u, plan)
  taus <- function(candidates, inputs) {
    if (t == 1L) tau[cbind(candidates$first, candidates$second)] else candidate_taus(inputs(), plan)
  }
  trees <- list()
  pairs <- list()
  outputs <- NULL
  stopped <- NULL
  for (t in seq_len(levels)) {
    previous <- if (t > 1L) trees[[t - 1L]]
    tree <- if (is.null(read)) {
      select_tree(t, d, previous, function(node, variable) node_value(t, node, variable, u, previous, outputs), taus)
    } else {
      read$trees[[t]]
    }
    inputs <- tree_inputs(tree, t, u, previous, outputs)
    if (!is.null(read)) tree$tau <- taus(tree, function() lapply(inputs, function(m) list(m[, 1L], m[, 2L])))
    items <- lapply(seq_along(inputs), function(e) {
      given_set <- tree$conditioning[[e]]
      caller <- inputs[[e]]
      caller[rows, ] <- inputs[[e]]
      list(inputs = caller, label = edge_label(tree, e, names, t), outputs = t < levels,
           names = c(input_name(tree$first[e], given_set, names), input_name(tree$second[e], given_set, names)))
    })
    fits <- fit_tree(items, fitter, plan)
    tree$criterion <- vapply(fits, `[[`, double(1), "criterion")
    tree$edf <- vapply(fits, `[[`, double(1), "edf")
    if (!any(tree$criterion > 0)) {
      stopped <- list(tree = t, criterion = tree$criterion)
      break
    }
    trees[[t]] <- tree
    pairs[[t]] <- lapply(fits, `[[`, "pair")
    # the outputs in the sorted order of the rows, as the inputs are
    if (t < levels) outputs <- lapply(fits, function(fit) lapply(fit$outputs, `[`, rows))
  }
  levels <- length(trees)
  if (is.null(read)) {
    form <- matrix_of_trees(trees, d, levels)
    trees <- trees_in_columns(trees, form$columns)
    pairs <- lapply(seq_len(levels), function(t) pairs[[t]][form$columns[t, seq_along(pairs[[t]])]])
    m <- form$matrix
  } else {
    m <- truncated_matrix(read$matrix, levels)
  }
  list(pairs = pairs, trees = trees, matrix = m, order = m[cbind(d + 1L - seq_len(d), seq_len(d))],
       trunc_lvl = levels, structure = given$type, stopped = stopped, tau = tau)
}

# The kelno_vine object: the fit, a table of its pairs, the criterion, and
# what the methods need of the sample (its ranks in the caller's order, its
# sorted columns, the tau of its columns).
vine_object <- function(fit, x, arranged, settings) {
  names <- settings$names
  edges <- do.call(rbind, c(lapply(seq_along(fit$trees), function(t) {
    tree <- fit$trees[[t]]
    data.frame(tree = t, edge = seq_along(tree$first), first = names[tree$first], second = names[tree$second],
               conditioning = vapply(tree$conditioning, function(g) paste(names[g], collapse = ", "), ""),
               tau = tree$tau, criterion = tree$criterion, edf = tree$edf,
               independence = vapply(fit$pairs[[t]], is.null, logical(1)), stringsAsFactors = FALSE)
  }), list(data.frame(tree = integer(0), edge = integer(0), first = character(0), second = character(0),
                      conditioning = character(0), tau = double(0), criterion = double(0), edf = double(0),
                      independence = logical(0)))))
  rownames(edges) <- NULL
  kept <- edges$criterion
  kept[edges$independence] <- 0
  n <- settings$n
  ranks <- matrix(0, n, settings$d, dimnames = list(rownames(x), names))
  ranks[arranged$order, ] <- arranged$ranks
  margins <- matrix(apply(x, 2L, sort), n, settings$d, dimnames = list(NULL, names))
  object <- c(fit[c("pairs", "matrix", "order", "trunc_lvl", "structure", "stopped")],
              list(edges = edges, criterion = log_likelihood_total(kept), trees = fit$trees),
              settings, list(ranks = ranks, empirical_margins = margins, tau = fit$tau))
  class(object) <- "kelno_vine"
  object
}
