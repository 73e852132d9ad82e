# The parametric pair copulas against rvinecopulib: every family's density,
# copula, h-functions and inverses on a table of parameters that includes
# the edges of the parameter space (tau near 0 and near +-0.95 or the
# largest the box allows, t with nu from 2 to 50), each rotation; then the
# leave-one-out values against refits without each observation, and the
# time of a fit against bicop() with the same single family.
#   KELNO_PEERS_LIB=/work/peers-lib Rscript bench/parametric.R [quick]
# Needs rvinecopulib (bench/install-peers.sh); prints markdown tables.
source(file.path(local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grep("^--file=", args)])
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
}), "common.R"))
quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(bench_dir, ".."))
if (system2("make", c("-s", "-C", shQuote(root), "install"), stdout = FALSE, stderr = FALSE) != 0) stop("make install failed")
.libPaths(c(file.path(root, "lib"), Sys.getenv("KELNO_PEERS_LIB", file.path(bench_dir, "peers-lib")), .libPaths()))
if (!requireNamespace("rvinecopulib", quietly = TRUE)) stop("rvinecopulib not found: run bench/install-peers.sh")
suppressMessages(library(kelno))
cat(sprintf("rvinecopulib %s, %s, load average %s\n\n", packageVersion("rvinecopulib"), R.version.string,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))

row_of <- function(name, rotation) get(paste0(name, "_family"), asNamespace("kelno"))(rotation)
spec_of <- function(name) get(paste0(name, "_spec"), asNamespace("kelno"))
peer_name <- c(gaussian = "gaussian", student = "t", clayton = "clayton", gumbel = "gumbel", frank = "frank",
               joe = "joe", bb1 = "bb1", bb6 = "bb6", bb7 = "bb7", bb8 = "bb8")

# tau near 0, in the middle, and near the largest the box allows
cases <- list(
  list("gaussian", 0.0016), list("gaussian", 0.7071), list("gaussian", 0.9969), list("gaussian", -0.9969),
  list("student", c(0.0016, 4)), list("student", c(0.7071, 2)), list("student", c(0.7071, 4.5)),
  list("student", c(0.7071, 50)), list("student", c(0.9969, 3)), list("student", c(-0.9969, 50)),
  list("clayton", 0.002), list("clayton", 2), list("clayton", 28),
  list("gumbel", 1.001), list("gumbel", 2), list("gumbel", 20),
  list("frank", 0.009), list("frank", 5.74), list("frank", 35), list("frank", -35),
  list("joe", 1.002), list("joe", 2.86), list("joe", 30),
  list("bb1", c(0.001, 1.001)), list("bb1", c(0.5, 1.6)), list("bb1", c(7, 7)),
  list("bb6", c(1.001, 1.001)), list("bb6", c(2, 1.5)), list("bb6", c(6, 8)),
  list("bb7", c(1.001, 0.01)), list("bb7", c(2, 1.5)), list("bb7", c(6, 25)),
  list("bb8", c(1.001, 0.05)), list("bb8", c(4, 0.8)), list("bb8", c(8, 1)))
if (quick) cases <- cases[c(2, 7, 12, 15, 18, 22, 25, 28, 31, 34)]

# Inside: points from 0.001 to 0.999, where both sides should agree to the
# last digits they carry. Edges: points from 1e-9 to 1 - 1e-9 (rvinecopulib
# moves anything nearer the edges to 1e-10 and 1 - 1e-10), where the two
# part; which one is right is judged by the h-function at each side's
# inverse against the probability asked for.
inside_at <- c(0.001, 0.02, 0.1, 0.3, 0.5, 0.7, 0.9, 0.98, 0.999)
edge_at <- c(1e-9, 1e-6, 1e-3, 0.05, 0.3, 0.5, 0.7, 0.95, 0.999, 1 - 1e-6, 1 - 1e-9)
inside <- as.matrix(expand.grid(inside_at, inside_at))
edges <- as.matrix(expand.grid(edge_at, edge_at))

# Largest relative difference where rvinecopulib's value exceeds 1e-6 (where
# smaller, both sides carry the rounding of 1 - h or of 1 - u).
relative <- function(ours, peer) {
  big <- abs(peer) > 1e-6
  max(abs(ours - peer)[big] / abs(peer)[big])
}
# The residual of an inverse, |h(answer) - w|, in units of what the doubles
# allow there: the rounding of w and of the answer times the density
# (eps (w + c v)), with eps (32 + c) more for a rotation, whose h-functions
# are 1 - h of the unrotated family at reflected arguments; where neither side's answer is within 1e-15
# of 0 or 1 (an answer the doubles cannot hold).
residual <- function(row, fit, points, answer, type, keep, rotation) {
  w <- if (type == "hinv1") points[, 2L] else points[, 1L]
  at <- if (type == "hinv1") cbind(points[, 1L], answer) else cbind(answer, points[, 2L])
  h <- row$evaluate(fit, at, if (type == "hinv1") "h1" else "h2")
  density <- row$evaluate(fit, at, "density")
  eps <- .Machine$double.eps
  units <- eps * (w + density * answer) + if (rotation == 0) 0 else eps * (32 + density)
  max((abs(h - w) / units)[keep])
}
held <- function(a, b) a > 1e-15 & a < 1 - 1e-15 & b > 1e-15 & b < 1 - 1e-15
peer_value <- function(points, family, rotation, par, type) {
  switch(type,
    density = rvinecopulib::dbicop(points, family, rotation, par),
    cdf = rvinecopulib::pbicop(points, family, rotation, par),
    h1 = rvinecopulib::hbicop(points, 1, family, rotation, par),
    h2 = rvinecopulib::hbicop(points, 2, family, rotation, par),
    hinv1 = rvinecopulib::hbicop(points, 1, family, rotation, par, inverse = TRUE),
    hinv2 = rvinecopulib::hbicop(points, 2, family, rotation, par, inverse = TRUE))
}
pseudo <- function(x) apply(x, 2L, rank) / (nrow(x) + 1)
fmt <- function(x) ifelse(is.na(x) | !is.finite(x), "-", sprintf("%.0e", x))
types <- c("density", "cdf", "h1", "h2", "hinv1", "hinv2")

cat("### Density, copula, h-functions and inverses against rvinecopulib\n\n")
cat("Largest relative difference on the 9 x 9 points from 0.001 to 0.999 (inverses: the same points as",
    "(u, w) and (w, v)), over every rotation of the case. `root`: kelno inverts by its root finder;",
    "`*`: rvinecopulib's t copula interpolates its cdf linearly between whole nu. Last two columns, on the",
    "11 x 11 points from 1e-9 to 1 - 1e-9: the largest residual |h(hinv(w)) - w| of kelno's inverses and",
    "of rvinecopulib's, judged by kelno's h-functions, in units of the rounding of w and of the answer",
    "(eps (w + c v), eps (32 + c) more for a rotation), where neither answer is within 1e-15 of 0 or 1.\n\n")
cat("| family | parameters | tau | density | cdf | h1 | h2 | hinv1 | hinv2 | edges: residual kelno | rvinecopulib |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (case in cases) {
  name <- case[[1L]]
  par <- case[[2L]]
  spec <- spec_of(name)
  family <- peer_name[[name]]
  fit <- list(parameters = par)
  errors <- setNames(double(length(types)), types)
  edge_residual <- c(ours = 0, peer = 0)
  for (rotation in spec$rotations) {
    row <- row_of(name, rotation)
    for (type in types) {
      errors[[type]] <- max(errors[[type]], relative(row$evaluate(fit, inside, type),
                                                     peer_value(inside, family, rotation, par, type)))
    }
    for (type in c("hinv1", "hinv2")) {
      ours <- row$evaluate(fit, edges, type)
      peer <- peer_value(edges, family, rotation, par, type)
      keep <- held(ours, peer)
      edge_residual <- pmax(edge_residual, c(residual(row, fit, edges, ours, type, keep, rotation),
                                             residual(row, fit, edges, peer, type, keep, rotation)))
    }
  }
  tau <- row_of(name, 0)$tau(fit)
  text <- vapply(types, function(type) {
    mark <- if (type %in% c("hinv1", "hinv2") && is.null(spec$hinv1)) " root"
            else if (type == "cdf" && family == "t" && par[2L] != round(par[2L])) " *" else ""
    paste0(fmt(errors[[type]]), mark)
  }, "")
  cat(sprintf("| %s | %s | %.3f | %s | %s | %s |\n", family, paste(format(par), collapse = ", "), tau,
              paste(text, collapse = " | "), fmt(edge_residual[["ours"]]), fmt(edge_residual[["peer"]])))
}
cat("\n")

# ---- leave-one-out against refits ------------------------------------------

loo_cases <- list(list("gaussian", 0, 0.5), list("student", 0, c(0.5, 4)), list("clayton", 90, 2),
                  list("gumbel", 180, 2), list("frank", 0, -5), list("joe", 0, 2), list("bb1", 0, c(1, 2)),
                  list("bb6", 0, c(2, 2)), list("bb7", 270, c(2, 2)), list("bb8", 0, c(3, 0.7)))
sizes <- if (quick) 50 else c(50, 200)
cat("### Leave-one-out values against refits without each observation\n\n")
cat("A sample of n from the family (seed 3), its fit, the leave-one-out criterion (the sum of the log",
    "densities) of the expansion with refits where it is not trusted, and of n refits from scratch;",
    "`refits` counts the observations the expansion handed to a refit.\n\n")
cat("| family | rotation | n | criterion, refits | criterion, kelno | difference | largest per observation | refits |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
for (n in sizes) for (k in seq_along(loo_cases)) {
  case <- loo_cases[[k]]
  row <- row_of(case[[1L]], case[[2L]])
  set.seed(3)
  u <- pseudo(row$simulate(list(parameters = case[[3L]]), n))
  refits <- 0L
  suppressMessages(trace(kelno:::parametric_mle, quote(if (!is.null(starts)) refits <<- refits + 1L), print = FALSE,
                         where = asNamespace("kelno")))
  fit <- row$fit_pairs(u)
  suppressMessages(untrace(kelno:::parametric_mle, where = asNamespace("kelno")))
  exact <- vapply(seq_len(n), function(i) log(row$evaluate(row$fit_pairs(u[-i, , drop = FALSE]), u[i, , drop = FALSE],
                                                           "density")), double(1))
  loo <- log(fit$contributions)
  cat(sprintf("| %s | %d | %d | %.6f | %.6f | %.1e | %.1e | %d |\n", peer_name[[case[[1L]]]], case[[2L]], n, sum(exact),
              sum(loo), sum(loo) - sum(exact), max(abs(loo - exact)), refits))
}
cat("\n")

# ---- fit time ---------------------------------------------------------------

cat("### Time of one fit, seconds (median of 3), against bicop() with the same family\n\n")
cat("kelno's fit includes the standard errors and the leave-one-out values; bicop() with",
    "`family_set` the one family, `presel = FALSE`, its rotation given by the sample (`allow_rotations`).\n\n")
fit_sizes <- if (quick) 500 else c(500, 2000)
cat("| family | n | kelno | bicop() | log-likelihood, kelno | log-likelihood, bicop() |\n")
cat("|---|---:|---:|---:|---:|---:|\n")
for (n in fit_sizes) for (k in seq_along(loo_cases)) {
  case <- loo_cases[[k]]
  row <- row_of(case[[1L]], case[[2L]])
  set.seed(4)
  u <- pseudo(row$simulate(list(parameters = case[[3L]]), n))
  ours <- timed(function() row$fit_pairs(u), runs = 3)
  peer <- timed(function() rvinecopulib::bicop(u, family_set = peer_name[[case[[1L]]]], presel = FALSE), runs = 3)
  cat(sprintf("| %s | %d | %.3f | %.3f | %.3f | %.3f |\n", peer_name[[case[[1L]]]], n, ours$time, peer$time,
              ours$value$loglik, peer$value$loglik))
}
