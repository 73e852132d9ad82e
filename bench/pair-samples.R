# The samples of the pair-copula timing benches (bench/families.R,
# bench/stack.R): n draws, seed 1, of a Gaussian copula (rho = 0.7) or a
# Clayton copula (theta = 3).
sample_of <- function(copula, n) {
  set.seed(1)
  if (copula == "Gaussian") {
    z <- stats::rnorm(n)
    return(cbind(z, 0.7 * z + sqrt(1 - 0.49) * stats::rnorm(n)))
  }
  # Clayton theta = 3 by Marshall and Olkin's frailty construction
  frailty <- stats::rgamma(n, 1 / 3)
  (1 + matrix(stats::rexp(2 * n), n) / frailty)^(-1 / 3)
}
