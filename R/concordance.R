# Kendall's tau of a sample, from the pairs' concordance, and its
# Spearman's rho.

# Kendall's tau-b of two columns of ranks: after sorting on (r, s) the
# discordant pairs are the inversions of s, n_1 and n_2 the pairs tied in r
# and in s, n_3 those tied in both.
kendall_tau <- function(r, s) kendall_taus(list(list(r, s)))

# The same of each pair of a list, list(r, s) each (one length for all),
# in one call of kelnocopula's kendallTaus (src/copula/concordance.cpp): a
# vine's structure takes the tau of every candidate pair of every tree.
kendall_taus <- function(pairs) {
  if (!length(pairs)) return(double(0))
  n <- length(pairs[[1L]][[1L]])
  column <- function(k) {
    values <- as.double(unlist(lapply(pairs, `[[`, k), use.names = FALSE))
    if (length(values) != n * length(pairs)) stop("kendall_taus: the pairs differ in length", call. = FALSE)
    matrix(values, n, length(pairs))
  }
  .Call(C_kendallTaus$address, column(1L), column(2L))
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
