# Kendall's tau of a sample, from the pairs' concordance, and its
# Spearman's rho.

# Kendall's tau-b of two columns of ranks: after sorting on (r, s) the
# discordant pairs are the inversions of s, n_1 and n_2 the pairs tied in r
# and in s, n_3 those tied in both.
kendall_tau <- function(r, s) {
  n <- length(r)
  o <- order(r, s, method = "radix")
  r <- r[o]
  s <- s[o]
  tied_pairs <- function(sizes) sum(sizes * (sizes - 1) / 2)
  both <- c(TRUE, r[-1L] != r[-n] | s[-1L] != s[-n])
  n0 <- n * (n - 1) / 2
  n1 <- tied_pairs(value_groups(r))
  n2 <- tied_pairs(value_groups(s))
  n3 <- tied_pairs(diff(c(which(both), n + 1L)))
  if (n0 == n1 || n0 == n2) return(NA_real_)
  (n0 - n1 - n2 + n3 - 2 * inversions(s)) / sqrt((n0 - n1) * (n0 - n2))
}

# The pairs i < j with y_i > y_j, by a merge sort (kelnocopula
# countInversions, src/copula/concordance.cpp): a vine's structure takes
# the tau of every candidate pair of every tree.
inversions <- function(y) {
  call_copula(C_countInversions, list(n = as.integer(length(y)), y = as.double(y), count = double(1)))$count
}

# Spearman's rho of the sample, the correlation of its ranks (an n x 2
# matrix in lexicographic order), summed in that order.
sample_spearman <- function(ranks) {
  n <- nrow(ranks)
  centred <- function(x) x - sum(x) / n
  r <- centred(ranks[, 1L])
  s <- centred(ranks[, 2L])
  sum(r * s) / sqrt(sum(r^2) * sum(s^2))
}
