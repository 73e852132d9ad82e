# The main job on data that ship with R: the copula density of the Old
# Faithful eruptions and waiting times, its summary, evaluation, conditional
# distributions and draws; the bandwidth search behind its rank-scale part;
# the Fiji earthquakes' bandwidth in five variables and independence
# recognised as such. Three pictures go to PNG files (the README's, with
# "Rscript scripts/demo.R man/figures").
# Usage: Rscript scripts/demo.R [output directory]
suppressMessages(library(kelno))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1L]] else "demo-output"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

cat("== the copula density of datasets::faithful (eruption time, waiting time)\n")
dens <- rank_density(faithful)
print(dens)
print(summary(dens))

cat("\n== the density, the copula and the conditional distribution P(V <= v | U = u)\n")
points <- cbind(u = c(0.1, 0.5, 0.9), v = c(0.1, 0.5, 0.9))
print(rbind(density = predict(dens, points), cdf = predict(dens, points, type = "cdf"),
            h1 = predict(dens, points, type = "h1")))
cat("waiting times drawn given a long eruption (u = 0.9), on the copula scale:\n")
set.seed(1)
print(predict(dens, cbind(0.9, runif(5)), type = "hinv1"))
cat("the density at eruptions of 2 and 4.5 minutes, waiting 55 and 80 minutes:\n")
print(predict(dens, data.frame(eruptions = c(2, 4.5), waiting = c(55, 80)), scale = "data"))
draws <- simulate(dens, 1000, seed = 1)
cat(sprintf("1000 draws: Spearman's rho %.3f (the estimate's %.3f)\n",
            cor(draws, method = "spearman")[1, 2], summary(dens)$spearman))

cat("\n== the bandwidth of the rank-scale estimate, by likelihood cross-validation\n")
faithful_bw <- select_bw(faithful)
print(faithful_bw)

cat("\n== datasets::quakes (lat, long, depth, mag, stations)\n")
print(select_bw(quakes))

cat("\n== two independent uniform variables, n = 1000\n")
set.seed(1)
print(select_bw(cbind(runif(1000), runif(1000))))

draw <- function(file, plot_it) {
  path <- file.path(out_dir, file)
  grDevices::png(path, width = 680, height = 560, res = 110)
  plot_it()
  grDevices::dev.off()
  normalizePath(path)
}
files <- c(draw("faithful-density.png", function() plot(dens)),
           draw("faithful-normal.png", function() plot(dens, type = "normal")),
           draw("faithful-bw.png", function() plot(faithful_bw)))
cat("\nPlots written to\n", paste0("  ", files, "\n"), sep = "")
