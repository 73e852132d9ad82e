# The independence copula, C(u, v) = uv: no parameters, density 1. As a
# parametric family of the stack its leave-one-out density is 1 at every
# observation.

independence_spec <- list(
  name = "indep", title = "independence", parameters = character(0), lower = double(0), upper = double(0),
  rotations = 0,
  log_density = function(u, v) double(length(u)),
  cdf = function(u, v) u * v,
  log_h1 = function(u, v) log(v) + 0 * u,
  hinv1 = function(u, w) w + 0 * u,
  tau = function() 0,
  tail = function() c(0, 0),
  starts = function(tau) matrix(0, 1L, 0L))

# The row of the family table (R/parametric.R).
independence_family <- function(rotation = 0) parametric_family(independence_spec, rotation)
