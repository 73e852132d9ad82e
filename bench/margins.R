# What scaling the estimate to uniform margins does to its score: the
# families of "auto" as they are (every grid mixed, then scaled by iterative
# proportional fitting to row and column means of 1) against the same
# families with each grid only divided by its mean (mass 1, margins as
# estimated), each with its own bandwidths chosen by its own leave-one-out
# criterion. Mean log density on 5,000 fresh points of each copula, and the
# largest deviation of C(u, 1) from u on the grid.
# Needs the copula package (bench/install-peers.sh). From the top of the
# checkout after `make install`: Rscript bench/margins.R
.libPaths(c("lib", file.path("bench", "peers-lib"), .libPaths()))
suppressMessages({
  library(kelno)
  library(copula)
})
ns <- asNamespace("kelno")
scaled <- get("uniform_margins", ns)
mass_only <- function(g, tol = 1e-10, max_steps = 10000L) {
  m <- nrow(g)
  k <- mean(g)
  list(grid = g / k, rows = rep(1 / k, m), cols = rep(1, m), steps = 0L)
}
use <- function(fun) {
  unlockBinding("uniform_margins", ns)
  assign("uniform_margins", fun, envir = ns)
  lockBinding("uniform_margins", ns)
}

cases <- list(independence = indepCopula(), "Gaussian 0.7" = normalCopula(0.7),
              "Clayton 3" = claytonCopula(3), "Gumbel 2" = gumbelCopula(2),
              "Student t 4, 0.5" = tCopula(0.5, df = 4), "Frank 5" = frankCopula(5))
margin_error <- function(g) max(abs(rowMeans(g) - 1), abs(colMeans(g) - 1))
rows <- list()
for (n in c(500L, 2000L)) for (label in names(cases)) for (r in 1:2) {
  set.seed(1000 * r + n + nchar(label))
  x <- rCopula(n, cases[[label]])
  fresh <- rCopula(5000, cases[[label]])
  use(scaled)
  uniform <- rank_density(x)
  use(mass_only)
  estimated <- rank_density(x)
  use(scaled)
  rows[[length(rows) + 1L]] <- data.frame(
    copula = label, n = n, uniform = mean(log(predict(uniform, fresh))),
    estimated = mean(log(predict(estimated, fresh))), error_uniform = margin_error(uniform$density),
    error_estimated = margin_error(estimated$density))
}
results <- do.call(rbind, rows)
table <- aggregate(cbind(uniform, estimated, error_uniform, error_estimated) ~ copula + n, results, mean)
table <- table[order(table$n, match(table$copula, names(cases))), ]
lines <- c("| copula | n | uniform margins | margins as estimated | gain | largest row or column mean − 1, uniform | as estimated |",
           "|---|---:|---:|---:|---:|---:|---:|",
           sprintf("| %s | %s | %.4f | %.4f | %+.4f | %.1e | %.1e |", table$copula, format(table$n, big.mark = ","),
                   table$uniform, table$estimated, table$uniform - table$estimated,
                   table$error_uniform, table$error_estimated))
dir.create(file.path("bench", "out"), showWarnings = FALSE)
writeLines(lines, file.path("bench", "out", "margins.md"))
writeLines(lines)
