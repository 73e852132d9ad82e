# Kendall's tau of a sample, from the pairs' concordance.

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

# The pairs i < j with y_i > y_j, by a merge sort run bottom up: at each
# width the values of every right block are looked up among the sorted
# values of its left block (keys pair * K + value keep the blocks apart),
# then each pair of blocks is merged by sorting on (pair, value).
inversions <- function(y) {
  n <- length(y)
  y <- match(y, sort(unique(y)))
  span <- max(y) + 1
  total <- 0
  width <- 1
  position <- seq_len(n) - 1
  while (width < n) {
    block <- position %/% width
    pair <- block %/% 2
    left <- block %% 2 == 0
    keys <- pair[left] * span + y[left]
    right_pair <- pair[!left]
    at_most <- findInterval(right_pair * span + y[!left], keys)
    before <- findInterval(right_pair * span, keys)
    total <- total + sum(width - (at_most - before))
    y <- y[order(pair, y, method = "radix")]
    width <- 2 * width
  }
  total
}
