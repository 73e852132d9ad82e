# The main job on data that ship with R: bandwidths by likelihood
# cross-validation for the Old Faithful eruptions and for the Fiji
# earthquakes, independence recognised as such, and the rank density of Old
# Faithful at its bandwidth, drawn to two PNG files.
# Usage: Rscript scripts/demo.R [output directory]
suppressMessages(library(kelno))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1L]] else "demo-output"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

cat("== datasets::faithful (eruption time, waiting time)\n")
faithful_bw <- select_bw(faithful)
print(faithful_bw)

cat("\n== datasets::quakes (lat, long, depth, mag, stations)\n")
quakes_bw <- select_bw(quakes)
print(quakes_bw)

cat("\n== two independent uniform variables, n = 1000\n")
set.seed(1)
print(select_bw(cbind(runif(1000), runif(1000))))

cat("\n== rank density of faithful at its bandwidth\n")
dens <- rank_density(faithful, bw = faithful_bw)
print(dens)

draw <- function(file, object) {
  path <- file.path(out_dir, file)
  grDevices::png(path, width = 680, height = 560, res = 110)
  plot(object)
  grDevices::dev.off()
  normalizePath(path)
}
files <- c(draw("faithful-bw.png", faithful_bw), draw("faithful-density.png", dens))
cat("\nPlots written to\n", paste0("  ", files, "\n"), sep = "")
