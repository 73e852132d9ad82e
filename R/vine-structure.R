# The structure of a regular vine: its trees, their selection by maximum
# spanning trees on |Kendall's tau| (Dissmann, Brechmann, Czado and
# Kurowicka 2013), C- and D-vines of a given order, and rvinecopulib's
# matrix form, read and written. Nothing here fits or evaluates a pair
# copula.
#
# Tree t of a vine on d variables has d - t edges. An edge is a pair copula
# of its two conditioned variables `first` and `second` given its
# conditioning set: the copula of U_first|D and U_second|D. In tree 1 its
# two nodes are the variables; in tree t > 1 they are edges of tree t - 1,
# and `nodes[e, 1]` is the one whose output gives U_first|D (it holds
# `first` among its conditioned variables), `nodes[e, 2]` the one for
# U_second|D. A tree is a list of `first`, `second`, `conditioning` (a list
# of sorted variable sets) and the two-column matrix `nodes`.
#
# The matrix form (rvinecopulib's) is d x d: its antidiagonal
# M[d + 1 - j, j] is the variable order; column j holds the pairs of
# variable order[j], one per tree: in tree t the pair of order[j] (first)
# and M[t, j] (second) given M[1, j], ..., M[t - 1, j]. Below the
# antidiagonal, and in the rows of the trees beyond a truncation, it holds 0.

# The complete set of each edge of a tree: its conditioned and conditioning
# variables, sorted.
complete_sets <- function(tree) {
  lapply(seq_along(tree$first), function(e) sort(c(tree$first[e], tree$second[e], tree$conditioning[[e]])))
}

set_key <- function(set) paste(set, collapse = ",")

# The candidate edges of tree t: in tree 1 every pair of variables, beyond
# every pair of edges of tree t - 1 that share a node (the proximity
# condition). A candidate's conditioned variables are those of one complete
# set missing from the other, its conditioning set what they share; `first`
# is the smaller variable, `a` the node that holds it and `b` the node of
# `second`.
candidate_edges <- function(t, d, previous) {
  if (t == 1L) {
    pairs <- utils::combn(d, 2L)
    return(list(a = pairs[1L, ], b = pairs[2L, ], first = pairs[1L, ], second = pairs[2L, ],
                conditioning = rep(list(integer(0)), ncol(pairs))))
  }
  pairs <- utils::combn(length(previous$first), 2L)
  nodes <- previous$nodes
  one <- nodes[pairs[1L, ], , drop = FALSE]
  other <- nodes[pairs[2L, ], , drop = FALSE]
  share <- one[, 1L] == other[, 1L] | one[, 1L] == other[, 2L] | one[, 2L] == other[, 1L] | one[, 2L] == other[, 2L]
  pairs <- pairs[, share, drop = FALSE]
  sets <- complete_sets(previous)
  apart <- function(k, from, to) setdiff(sets[[pairs[from, k]]], sets[[pairs[to, k]]])
  x <- vapply(seq_len(ncol(pairs)), apart, integer(1), from = 1L, to = 2L)
  y <- vapply(seq_len(ncol(pairs)), apart, integer(1), from = 2L, to = 1L)
  swap <- y < x
  list(a = ifelse(swap, pairs[2L, ], pairs[1L, ]), b = ifelse(swap, pairs[1L, ], pairs[2L, ]),
       first = pmin(x, y), second = pmax(x, y),
       conditioning = lapply(seq_len(ncol(pairs)),
                             function(k) sort(intersect(sets[[pairs[1L, k]]], sets[[pairs[2L, k]]]))))
}

# The maximum spanning tree of `count` nodes over the candidates from node
# `a` to node `b` with `weight`, by Kruskal's algorithm: heavier candidates
# first, ties in the order of the candidates; NA weighs 0. The indices of
# the candidates taken.
spanning_tree <- function(a, b, weight, count) {
  weight[is.na(weight)] <- 0
  parent <- seq_len(count)
  root <- function(k) {
    while (parent[k] != k) k <- parent[k]
    k
  }
  taken <- integer(0)
  for (k in order(-weight, seq_along(weight), method = "radix")) {
    ra <- root(a[k])
    rb <- root(b[k])
    if (ra == rb) next
    parent[max(ra, rb)] <- min(ra, rb)
    taken <- c(taken, k)
    if (length(taken) == count - 1L) break
  }
  taken
}

# Tree t chosen as the maximum spanning tree on |tau| of the candidates'
# pseudo-observations: `value(node, variable)` gives U_variable|D from a node
# of tree t - 1 (a column of the data in tree 1), and `taus(candidates,
# inputs)` the tau of each candidate, `inputs()` the list of their pairs of
# columns. The tree, with the tau of each of its edges.
select_tree <- function(t, d, previous, value, taus) {
  candidates <- candidate_edges(t, d, previous)
  inputs <- function() {
    lapply(seq_along(candidates$first), function(k) {
      list(value(candidates$a[k], candidates$first[k]), value(candidates$b[k], candidates$second[k]))
    })
  }
  tau <- taus(candidates, inputs)
  count <- if (t == 1L) d else length(previous$first)
  taken <- spanning_tree(candidates$a, candidates$b, abs(tau), count)
  tree_of_candidates(candidates, taken, tau[taken])
}

tree_of_candidates <- function(candidates, taken, tau) {
  list(first = candidates$first[taken], second = candidates$second[taken],
       conditioning = candidates$conditioning[taken], nodes = unname(cbind(candidates$a[taken], candidates$b[taken])),
       tau = tau)
}

# Trees 1..k completed to all d - 1 trees by spanning trees of the
# candidates in their order (the pairs beyond a truncation are independence,
# so any regular completion serves the matrix form).
complete_trees <- function(trees, d) {
  for (t in seq_len(d - 1L)[seq_len(d - 1L) > length(trees)]) {
    previous <- if (t > 1L) trees[[t - 1L]]
    candidates <- candidate_edges(t, d, previous)
    count <- if (t == 1L) d else length(previous$first)
    taken <- spanning_tree(candidates$a, candidates$b, double(length(candidates$a)), count)
    trees[[t]] <- tree_of_candidates(candidates, taken, double(length(taken)))
  }
  trees
}

# The matrix form of the trees of a vine truncated after `levels` trees
# (completed first), with `columns[t, j]`, the edge of tree t in column j.
# Column j takes a conditioned variable x of the one edge of the highest
# tree left, and in every tree below the one edge left whose conditioned
# variables hold x; x is then done with. In a regular vine that edge is
# always unique.
matrix_of_trees <- function(trees, d, levels) {
  trees <- complete_trees(trees, d)
  m <- matrix(0L, d, d)
  columns <- matrix(NA_integer_, max(d - 1L, 1L), max(d - 1L, 1L))
  alive <- lapply(trees, function(tree) rep(TRUE, length(tree$first)))
  done <- integer(0)
  for (j in seq_len(d - 1L)) {
    top <- d - j
    e <- which(alive[[top]])
    x <- trees[[top]]$first[e]
    for (t in top:1L) {
      tree <- trees[[t]]
      e <- which(alive[[t]] & (tree$first == x | tree$second == x))
      if (length(e) != 1L) stop("internal error: the trees are not a regular vine", call. = FALSE)
      m[t, j] <- if (tree$first[e] == x) tree$second[e] else tree$first[e]
      alive[[t]][e] <- FALSE
      columns[t, j] <- e
    }
    m[d + 1L - j, j] <- x
    done <- c(done, x)
  }
  m[1L, d] <- setdiff(seq_len(d), done)
  list(matrix = truncated_matrix(m, levels), columns = columns[seq_len(levels), , drop = FALSE])
}

# The trees of a vine in the order of the columns of its matrix form: edge j
# of tree t is the one in column j, and the nodes refer to that order.
# `columns` as matrix_of_trees() gives it; every field of an edge moves
# with it.
trees_in_columns <- function(trees, columns) {
  for (t in seq_along(trees)) {
    edges <- columns[t, seq_along(trees[[t]]$first)]
    tree <- lapply(trees[[t]], function(field) if (is.matrix(field)) field[edges, , drop = FALSE] else field[edges])
    if (t > 1L) tree$nodes[] <- match(tree$nodes, columns[t - 1L, ])
    trees[[t]] <- tree
  }
  trees
}

# A matrix form with the rows of the trees beyond `levels` set to 0.
truncated_matrix <- function(m, levels) {
  d <- ncol(m)
  for (j in seq_len(d - 1L)) m[seq_len(d - j)[seq_len(d - j) > levels], j] <- 0L
  m
}

# The matrix form of a D-vine (tree 1 the path order[1], ..., order[d]) or
# of a C-vine (tree t the star about order[d + 1 - t]), as rvinecopulib's
# dvine_structure() and cvine_structure() give them, truncated after
# `levels` trees.
order_matrix <- function(type, order, levels) {
  d <- length(order)
  m <- matrix(0L, d, d)
  for (j in seq_len(d)) {
    m[d + 1L - j, j] <- order[j]
    rows <- seq_len(min(d - j, levels))
    m[rows, j] <- order[if (type == "dvine") j + rows else d + 1L - rows]
  }
  m
}

# A structure in matrix form, checked and read: the variable order, the
# truncation level and the trees in the order of the columns. Every fault
# refused names what it found; `names` are the variables'. Each column's
# pairs join its variable to later ones, so no tree read from a matrix has
# a cycle; what remains to check is that each pair's inputs exist.
trees_of_matrix <- function(m, names) {
  d <- length(names)
  fail <- function(...) stop_arg("structure", "is not an R-vine matrix of the ", d, " variables: ", ...)
  if (!is.numeric(m) || !is.matrix(m) || nrow(m) != d || ncol(m) != d)
    stop_arg("structure", "must be \"rvine\", \"cvine\", \"dvine\" or a ", d, " x ", d,
             " R-vine matrix (rvinecopulib's form) for the ", d, " variables, not ",
             if (is.matrix(m)) sprintf("a %d x %d matrix", nrow(m), ncol(m)) else describe_value(m))
  if (!all(is.finite(m)) || any(m != round(m)) || any(m < 0) || any(m > d))
    fail("its entries must be whole numbers from 0 to ", d)
  m <- matrix(as.integer(m), d, d)
  order <- m[cbind(d + 1L - seq_len(d), seq_len(d))]
  if (!setequal(order, seq_len(d)) || anyDuplicated(order))
    fail("its antidiagonal must hold every variable 1..", d, " once, not ", paste(order, collapse = ", "))
  below <- row(m) + col(m) > d + 1L
  if (any(m[below] != 0L)) fail("below its antidiagonal every entry must be 0")
  levels <- if (d > 1L) sum(cumprod(m[seq_len(d - 1L), 1L] != 0L)) else 0L
  count <- function(k, what) sprintf("%d %s%s", k, what, if (k == 1L) "" else "s")
  trees <- list()
  for (j in seq_len(d - 1L)) {
    entries <- m[seq_len(d - j), j]
    expected <- min(levels, d - j)
    if (any(entries[seq_len(expected)] == 0L) || any(entries[seq_along(entries) > expected] != 0L))
      fail("column ", j, " must hold ", count(expected, "variable"), " from the top and 0 below (a vine of ",
           count(levels, "tree"), " as column 1 says), not ", paste(entries, collapse = ", "))
    entries <- entries[seq_len(expected)]
    later <- order[(j + 1L):d]
    if (anyDuplicated(entries) || !all(entries %in% later))
      fail("column ", j, " must hold distinct variables of the later columns' antidiagonal (",
           paste(later, collapse = ", "), "), not ", paste(entries, collapse = ", "))
  }
  for (t in seq_len(levels)) {
    edges <- seq_len(d - t)
    tree <- list(first = order[edges], second = m[t, edges],
                 conditioning = lapply(edges, function(j) sort(m[seq_len(t - 1L), j])))
    tree$nodes <- if (t == 1L) cbind(tree$first, tree$second) else matrix_nodes(tree, trees[[t - 1L]], t, fail, names)
    tree$tau <- rep(NA_real_, length(edges))
    trees[[t]] <- tree
  }
  list(matrix = m, order = order, levels = levels, trees = trees)
}

# The nodes in tree t - 1 of the edges of tree t read from a matrix: for each
# conditioned variable, the edge of tree t - 1 whose complete set is that
# variable with the conditioning set, holding it among its conditioned
# variables; the two must share a node (the proximity condition).
matrix_nodes <- function(tree, previous, t, fail, names) {
  keys <- vapply(complete_sets(previous), set_key, "")
  edge_text <- function(e) {
    sprintf("%s, %s | %s", names[tree$first[e]], names[tree$second[e]],
            paste(names[tree$conditioning[[e]]], collapse = ", "))
  }
  node_of <- function(e, variable) {
    k <- match(set_key(sort(c(variable, tree$conditioning[[e]]))), keys)
    if (is.na(k) || !(variable %in% c(previous$first[k], previous$second[k])))
      fail("the pair ", edge_text(e), " of tree ", t, " (column ", e, ") needs a pair of tree ", t - 1L,
           " of ", names[variable], " given the same variables but one, which the matrix has not")
    k
  }
  nodes <- t(vapply(seq_along(tree$first), function(e) c(node_of(e, tree$first[e]), node_of(e, tree$second[e])),
                    integer(2)))
  for (e in seq_len(nrow(nodes)))
    if (length(intersect(previous$nodes[nodes[e, 1L], ], previous$nodes[nodes[e, 2L], ])) == 0L)
      fail("the pair ", edge_text(e), " of tree ", t, " joins two pairs of tree ", t - 1L,
           " that share no node (the proximity condition)")
  nodes
}
