# Points passed through the trees of a vine (R/vine-structure.R): up the
# trees for the density and the Rosenblatt transform, down them for its
# inverse. A pair copula is a kelno_density (rank_density()'s object) used
# through predict() only, or NULL for the independence copula; nothing here
# knows how a pair was fitted.
#
# Each edge of tree t takes U_first|D and U_second|D and gives its two
# outputs: `first`, U_first|D,second = h2 (P(U <= u | V = v)), and
# `second`, U_second|D,first = h1. The node of an edge in tree t - 1 hands
# on the output of its variable.

# The output of node `node` of tree t - 1 (`previous`, with its `outputs`)
# for `variable`; in tree 1 the variable's column of u.
node_value <- function(t, node, variable, u, previous, outputs) {
  if (t == 1L) return(u[, variable])
  if (previous$first[node] == variable) outputs[[node]]$first else outputs[[node]]$second
}

# The inputs of every edge of `tree` (tree t), one n x 2 matrix each.
tree_inputs <- function(tree, t, u, previous, outputs) {
  lapply(seq_along(tree$first), function(e) {
    cbind(node_value(t, tree$nodes[e, 1L], tree$first[e], u, previous, outputs),
          node_value(t, tree$nodes[e, 2L], tree$second[e], u, previous, outputs))
  })
}

# The two outputs of a pair at its inputs, each read by `read(type)`
# (predict(); for a pair just fitted, vine.R's fitted_outputs()).
pair_outputs <- function(pair, inputs, read = function(type) stats::predict(pair, inputs, type = type)) {
  if (is.null(pair)) return(list(first = inputs[, 1L], second = inputs[, 2L]))
  list(first = read("h2"), second = read("h1"))
}

tree_outputs <- function(pairs, inputs) Map(pair_outputs, pairs, inputs)

pair_log_density <- function(pair, inputs) {
  if (is.null(pair)) return(double(nrow(inputs)))
  log(stats::predict(pair, inputs, type = "density"))
}

# The input on `side` ("first" or "second") whose output is `value`, given
# the other input: the inverse h-functions.
pair_inverse <- function(pair, side, value, other) {
  if (is.null(pair)) return(value)
  if (side == "first") stats::predict(pair, cbind(value, other), type = "hinv2")
  else stats::predict(pair, cbind(other, value), type = "hinv1")
}

# Points u (N x d, copula scale) up the trees of `vine`: the log density at
# each (its pairs' log densities summed tree by tree, edge by edge) and the
# outputs of every tree.
vine_pass <- function(vine, u) {
  log_density <- double(nrow(u))
  outputs <- list()
  for (t in seq_len(vine$trunc_lvl)) {
    tree <- vine$trees[[t]]
    inputs <- tree_inputs(tree, t, u, if (t > 1L) vine$trees[[t - 1L]], if (t > 1L) outputs[[t - 1L]])
    for (e in seq_along(inputs)) log_density <- log_density + pair_log_density(vine$pairs[[t]][[e]], inputs[[e]])
    outputs[[t]] <- tree_outputs(vine$pairs[[t]], inputs)
  }
  list(log_density = log_density, outputs = outputs)
}

# The Rosenblatt transform, as rvinecopulib defines it for the matrix form:
# the column of variable order[j] is U_order[j] given the variables of
# column j (those later in the order), from the highest tree of column j;
# the last variable of the order stays as it is.
vine_rosenblatt <- function(vine, u) {
  outputs <- vine_pass(vine, u)$outputs
  d <- ncol(u)
  w <- u
  for (j in seq_len(d - 1L)) {
    top <- min(vine$trunc_lvl, d - j)
    if (top == 0L) next
    x <- vine$order[j]
    w[, x] <- if (vine$trees[[top]]$first[j] == x) outputs[[top]][[j]]$first else outputs[[top]][[j]]$second
  }
  w
}

# Its inverse: the columns of the order from the last to the first, each
# from its highest tree down by the inverse h-functions, given the outputs
# of the later columns; then the outputs of its own edges from the point
# found, for the columns before it.
vine_inverse_rosenblatt <- function(vine, w) {
  d <- ncol(w)
  order <- vine$order
  trees <- vine$trees
  u <- w
  outputs <- lapply(seq_len(vine$trunc_lvl), function(t) vector("list", d - t))
  value <- function(t, node, variable) {
    node_value(t, node, variable, u, if (t > 1L) trees[[t - 1L]], if (t > 1L) outputs[[t - 1L]])
  }
  for (j in rev(seq_len(d - 1L))) {
    x <- order[j]
    top <- min(vine$trunc_lvl, d - j)
    current <- w[, x]
    for (t in rev(seq_len(top))) {
      tree <- trees[[t]]
      side <- if (tree$first[j] == x) "first" else "second"
      other <- if (side == "first") 2L else 1L
      partner <- value(t, tree$nodes[j, other], c(tree$first[j], tree$second[j])[other])
      current <- pair_inverse(vine$pairs[[t]][[j]], side, current, partner)
    }
    u[, x] <- current
    for (t in seq_len(top)) {
      tree <- trees[[t]]
      inputs <- cbind(value(t, tree$nodes[j, 1L], tree$first[j]), value(t, tree$nodes[j, 2L], tree$second[j]))
      outputs[[t]][[j]] <- pair_outputs(vine$pairs[[t]][[j]], inputs)
    }
  }
  u
}
