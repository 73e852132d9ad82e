# Out-of-sample quality of kelno's copula density against the kernel copula
# estimators users would pick instead, with the true density as the ceiling.
# From the top of a fresh clone: bench/install-peers.sh && Rscript bench/quality.R
#
# For every copula, n and replication: n points are drawn from the copula and
# every estimator is fitted on their ranks; 5,000 fresh points from the same
# copula are scored by the mean log of each estimate. kelno's bandwidth comes
# from its own copula-scale likelihood cross-validation, the peers use their
# default bandwidth selection. Writes bench/out/quality.csv and
# bench/out/quality.md and puts the tables into bench/README.md between its
# quality markers.
#   --quick    small n, one replication, bench/out/ only (to try the script)
#   --tables   no run: rebuild the tables from bench/out/quality.csv
source("bench/common.R")
root <- normalizePath(file.path(bench_dir, ".."))
started <- Sys.time()
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
tables_only <- "--tables" %in% args
out_dir <- file.path(bench_dir, "out")
dir.create(out_dir, showWarnings = FALSE)
csv_file <- file.path(out_dir, if (quick) "quality-quick.csv" else "quality.csv")

if (!tables_only && system2("make", c("-s", "-C", shQuote(root), "install"), stdout = FALSE) != 0)
  stop("make install failed in ", root)
.libPaths(c(file.path(root, "lib"), file.path(bench_dir, "peers-lib"), .libPaths()))
suppressMessages({
  library(kelno)
  library(copula)
  library(kdecopula)
  library(ks)
})

cores <- as.integer(Sys.getenv("KELNO_BENCH_CORES", "3"))  # the machine is shared
fresh <- if (quick) 1000L else 5000L
sizes <- if (quick) 300L else c(500L, 2000L)
replications <- if (quick) 1L else 3L
# The weights of the defensive mixture that are compared; `chosen_mix` is the
# one the main table shows (the default recommended from this comparison).
mixes <- c("0" = function(n) 0, "1/n^2" = function(n) 1 / n^2, "1/n" = function(n) 1 / n,
           "1/sqrt(n)" = function(n) 1 / sqrt(n), "0.05" = function(n) 0.05)
chosen_mix <- "1/n"
oracle_mix <- "1/n"
oracle_factors <- c(0.5, 0.7, 1, 1.4, 2)
peers <- c("kdecop TLL2", "kdecop bern", "kdecop T", "ks kcopula.de")

# ---- the copulas -------------------------------------------------------------

mixture_parts <- list(normalCopula(0.8), normalCopula(-0.8))
cases <- list(
  list(label = "independence", copula = indepCopula()),
  list(label = "Gaussian rho = 0.3", copula = normalCopula(0.3)),
  list(label = "Gaussian rho = 0.7", copula = normalCopula(0.7)),
  list(label = "Clayton theta = 3", copula = claytonCopula(3)),
  list(label = "Gumbel theta = 2", copula = gumbelCopula(2)),
  list(label = "Student t nu = 4, rho = 0.5", copula = tCopula(0.5, df = 4)),
  list(label = "Frank theta = 5", copula = frankCopula(5)),
  list(label = "Gaussian mixture rho = +-0.8", copula = NULL)
)

draw <- function(case, n) {
  if (!is.null(case$copula)) return(rCopula(n, case$copula))
  first <- rCopula(n, mixture_parts[[1]])
  second <- rCopula(n, mixture_parts[[2]])
  take <- runif(n) < 0.5
  first[!take, ] <- second[!take, ]
  first
}

true_density <- function(case, u) {
  if (!is.null(case$copula)) return(dCopula(u, case$copula))
  0.5 * dCopula(u, mixture_parts[[1]]) + 0.5 * dCopula(u, mixture_parts[[2]])
}

# ---- kelno's estimator ---------------------------------------------------------

# The copula-scale criterion and grid, log c_i = l_i + d log n - sum_c log M(r_ic)
# with M(r) the kernel mass that rank r receives on 1..n, mixed as
# (1 - mix) c + mix: select_bw() and rank_density() with `edge` and `mix`.
criterion <- function(x, bw, edge, mix) {
  # select_bw() stops when no candidate is finite.
  sel <- tryCatch(kelno::select_bw(x, bw = bw, edge = edge, mix = mix), error = function(e) NULL)
  if (is.null(sel)) return(rep(-Inf, length(bw)))
  sel$curve$criterion[match(bw, sel$curve$bw)]
}

grid_of <- function(x, bw, edge, mix) {
  kelno::rank_density(x, bw = bw, edge = edge, mix = mix)$density
}

# 24 log-spaced bandwidths from 0.5 to n, then optimize() on log(bw) between
# the neighbours of the best; the best of every point evaluated is taken.
search_bw <- function(x, edge, mix) {
  n <- nrow(x)
  grid <- exp(seq(log(0.5), log(n), length.out = 24L))
  values <- criterion(x, grid, edge, mix)
  if (!any(is.finite(values))) stop("no bandwidth gives a finite criterion")
  best <- which.max(values)
  limits <- log(grid[c(max(best - 1L, 1L), min(best + 1L, length(grid)))])
  objective <- function(log_bw) {
    value <- criterion(x, exp(log_bw), edge, mix)
    grid <<- c(grid, exp(log_bw))
    values <<- c(values, value)
    if (is.finite(value)) value else -.Machine$double.xmax
  }
  optimize(objective, limits, maximum = TRUE, tol = 0.01)
  grid[which.max(values)]
}

# A point u of (0, 1)^2 is scored in cell ceiling(u * n) (u = 0 in cell 1).
cell_values <- function(grid, u) {
  n <- nrow(grid)
  cells <- pmin(pmax(ceiling(u * n), 1), n)
  grid[cbind(cells[, 1], cells[, 2])]
}

# ---- one replication of one row -------------------------------------------------

score <- function(density) {
  bad <- sum(!(density > 0) | is.na(density))
  list(score = mean(log(density)), bad = bad)
}

# The integral over the unit square, by the midpoint rule on a 400 x 400
# lattice for the peers (exact for kelno's cells): a log score is fair only
# between densities of mass 1, and an estimate of mass Z > 1 gains log(Z).
quadrature <- local({
  m <- 400L
  mid <- (seq_len(m) - 0.5) / m
  as.matrix(expand.grid(mid, mid))
})

run_task <- function(task) {
  case <- cases[[task$case]]
  n <- task$n
  set.seed(task$seed)
  x <- draw(case, n)
  u_new <- draw(case, fresh)
  pseudo <- apply(x, 2, rank) / (n + 1)
  rows <- list()
  add <- function(method, mix, edge, fit_time, density, bw = NA_real_, note = "", integral = 1) {
    s <- score(density)
    rows[[length(rows) + 1L]] <<- data.frame(
      case = task$case, label = case$label, n = n, rep = task$rep, method = method,
      mix = mix, edge = edge, score = s$score, bad = s$bad, integral = integral,
      fit_time = fit_time, bw = bw, note = note, stringsAsFactors = FALSE)
  }
  add("truth", "", "", 0, true_density(case, u_new))

  for (edge in c("renormalise", "none")) for (m in names(mixes)) {
    mix <- mixes[[m]](n)
    start <- Sys.time()
    fit <- tryCatch({
      bw <- search_bw(x, edge, mix)
      list(bw = bw, grid = grid_of(x, bw, edge, mix))
    }, error = function(e) e)
    fit_time <- as.double(difftime(Sys.time(), start, units = "secs"))
    if (inherits(fit, "error")) {
      add("kelno", m, edge, fit_time, NA_real_, note = conditionMessage(fit))
    } else {
      add("kelno", m, edge, fit_time, cell_values(fit$grid, u_new), fit$bw,
          integral = mean(fit$grid))
      # How much a better bandwidth would give: the selected one against
      # multiples of it, judged on the fresh points themselves.
      if (m == oracle_mix && edge == "renormalise") {
        tried <- fit$bw * oracle_factors
        found <- lapply(tried, function(b)
          cell_values(if (b == fit$bw) fit$grid else grid_of(x, b, edge, mix), u_new))
        best <- which.max(vapply(found, function(v) mean(log(v)), double(1)))
        add("kelno oracle", m, edge, NA_real_, found[[best]], tried[best])
      }
    }
    rm(fit)
  }

  for (p in peers) {
    warned <- character()
    start <- Sys.time()
    fit <- tryCatch(withCallingHandlers(
      switch(p,
             "kdecop TLL2" = kdecop(pseudo, method = "TLL2"),
             "kdecop bern" = kdecop(pseudo, method = "bern"),
             "kdecop T" = kdecop(pseudo, method = "T"),
             "ks kcopula.de" = kcopula.de(pseudo)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), error = function(e) e)
    fit_time <- as.double(difftime(Sys.time(), start, units = "secs"))
    if (inherits(fit, "error")) {
      add(p, "", "", fit_time, NA_real_, note = conditionMessage(fit))
      next
    }
    density <- tryCatch(
      if (inherits(fit, "kdecopula")) dkdecop(u_new, fit) else predict(fit, x = u_new),
      error = function(e) e)
    if (inherits(density, "error")) {
      add(p, "", "", fit_time, NA_real_, note = conditionMessage(density))
    } else {
      mass <- tryCatch(mean(if (inherits(fit, "kdecopula")) dkdecop(quadrature, fit)
                            else predict(fit, x = quadrature)), error = function(e) NA_real_)
      add(p, "", "", fit_time, density, note = paste(unique(warned), collapse = "; "),
          integral = mass)
    }
  }
  do.call(rbind, rows)
}

# ---- the run ------------------------------------------------------------------

if (!tables_only) {
  tasks <- list()
  for (n in rev(sizes)) for (k in seq_along(cases)) for (r in seq_len(replications))
    tasks[[length(tasks) + 1L]] <- list(case = k, n = n, rep = r,
                                        seed = 20261222L + 1000L * k + 10L * match(n, sizes) + r)
  cat(sprintf("%d fits of %d estimators on %d cores; kelno through %s\n", length(tasks),
              length(peers) + 2L * length(mixes), cores,
              "select_bw(edge =, mix =) and rank_density(edge =, mix =)"))
  pieces <- parallel::mclapply(tasks, function(task) {
    result <- tryCatch(run_task(task), error = function(e) e)
    if (!inherits(result, "error"))
      cat(sprintf("  %-30s n = %4d rep %d done\n", cases[[task$case]]$label, task$n, task$rep))
    result
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(pieces, function(p) inherits(p, "error") || is.null(p), logical(1))
  if (any(failed)) stop("a replication failed: ", format(pieces[[which(failed)[1L]]]))
  results <- do.call(rbind, pieces)
  write.csv(results, csv_file, row.names = FALSE)
  minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
  writeLines(sprintf("%.1f", minutes), sub("\\.csv$", "-minutes.txt", csv_file))
} else {
  results <- read.csv(csv_file, stringsAsFactors = FALSE, na.strings = "NA")
  results$mix[is.na(results$mix)] <- ""
  results$edge[is.na(results$edge)] <- ""
  results$note[is.na(results$note)] <- ""
  minutes <- as.double(readLines(sub("\\.csv$", "-minutes.txt", csv_file)))
}

# ---- the tables -----------------------------------------------------------------

rows <- unique(results[order(results$case, results$n), c("case", "label", "n")])
column <- function(method, mix = "", edge = "") {
  keep <- results$method == method & results$mix == mix & results$edge == edge
  results[keep, , drop = FALSE]
}
per_row <- function(part, what, fun = mean) {
  vapply(seq_len(nrow(rows)), function(i) {
    v <- part[[what]][part$case == rows$case[i] & part$n == rows$n[i]]
    if (length(v)) fun(v) else NA_real_
  }, double(1))
}
fmt <- function(v, digits = 4) ifelse(is.na(v), "failed", ifelse(is.infinite(v), ifelse(v > 0, "Inf", "−Inf"),
                                                            formatC(v, format = "f", digits = digits)))
fmt_time <- function(v) ifelse(v < 1, sprintf("%.0f ms", 1000 * v), sprintf("%.1f s", v))
md_table <- function(header, body, align) {
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(align, collapse = "|"), "|"),
    apply(body, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
row_names <- cbind(rows$label, format(rows$n, big.mark = ","))
results$normalised <- results$score - log(results$integral)

truth <- per_row(column("truth"), "score")
kelno <- column("kelno", chosen_mix, "renormalise")
kelno_score <- per_row(kelno, "score")
oracle_score <- per_row(column("kelno oracle", oracle_mix, "renormalise"), "score")
none_score <- per_row(column("kelno", chosen_mix, "none"), "score")

# kelno against the row's best peer, paired within a replication, on the raw
# scores or on those of the estimates scaled to mass 1.
against_best <- function(what) {
  scores <- sapply(peers, function(p) per_row(column(p), what))
  best <- apply(scores, 1, function(v) if (all(is.na(v))) NA_integer_ else which.max(v))
  paired <- lapply(seq_len(nrow(rows)), function(i) {
    ours <- kelno[kelno$case == rows$case[i] & kelno$n == rows$n[i], c("rep", what)]
    theirs <- column(peers[best[i]])
    theirs <- theirs[theirs$case == rows$case[i] & theirs$n == rows$n[i], c("rep", what)]
    both <- merge(ours, theirs, by = "rep")
    both[[2]] - both[[3]]
  })
  list(scores = scores, best = best, difference = vapply(paired, mean, double(1)),
       spread = vapply(paired, function(v) if (length(v) > 1) sd(v) else NA_real_, double(1)))
}
raw <- against_best("score")
normalised <- against_best("normalised")
with_spread <- function(cmp) ifelse(is.na(cmp$spread), fmt(cmp$difference),
                                    sprintf("%s (%s)", fmt(cmp$difference), fmt(cmp$spread)))

main <- md_table(
  c("copula", "n", "truth", sprintf("kelno (mix = %s)", chosen_mix), "kelno, best bw of 0.5–2×",
    "kelno, edge \"none\"", "kdecop TLL2", "kdecop bern", "kdecop T", "ks::kcopula.de",
    "kelno − best peer (sd)", "same, mass 1 (sd)"),
  cbind(row_names, fmt(truth), fmt(kelno_score), fmt(oracle_score), fmt(none_score),
        matrix(fmt(raw$scores), nrow(rows)), with_spread(raw), with_spread(normalised)),
  c("---", "---:", rep("---:", 10)))

sizes_run <- sort(unique(results$n))
mass_of <- function(part) vapply(sizes_run, function(k) mean(part$integral[part$n == k]), double(1))
masses <- do.call(rbind, c(list(mass_of(kelno)), lapply(peers, function(p) mass_of(column(p)))))
mass_table <- md_table(c("estimator", sprintf("n = %s", format(sizes_run, big.mark = ","))),
                       cbind(c(sprintf("kelno (mix = %s)", chosen_mix), peers), matrix(fmt(masses), nrow(masses))),
                       c("---", rep("---:", ncol(masses))))

times <- cbind(per_row(kelno, "fit_time"), per_row(kelno, "bw"),
               per_row(column("kelno", chosen_mix, "none"), "fit_time"),
               sapply(peers, function(p) per_row(column(p), "fit_time")))
timing <- md_table(
  c("copula", "n", "kelno", "kelno bw (rank units)", "kelno, edge \"none\"",
    "kdecop TLL2", "kdecop bern", "kdecop T", "ks::kcopula.de"),
  cbind(row_names, fmt_time(times[, 1]), formatC(times[, 2], format = "f", digits = 1),
        matrix(fmt_time(times[, -(1:2)]), nrow(rows))),
  c("---", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---:"))

mix_scores <- sapply(names(mixes), function(m) per_row(column("kelno", m, "renormalise"), "score"))
mix_bad <- sapply(names(mixes), function(m) per_row(column("kelno", m, "renormalise"), "bad", sum))
mix_bw <- sapply(names(mixes), function(m) per_row(column("kelno", m, "renormalise"), "bw"))
mix_cells <- matrix(sprintf("%s [%s]", fmt(mix_scores), formatC(mix_bw, format = "f", digits = 1)),
                    nrow(rows))
mix_cells[mix_bad > 0] <- paste0(mix_cells[mix_bad > 0], " (", mix_bad[mix_bad > 0], " at 0)")
shortfall <- truth - mix_scores
finite_mean <- function(v) if (any(!is.finite(v))) -Inf else mean(v)
mix_summary <- rbind(
  c("**mean over rows**", "", fmt(apply(mix_scores, 2, finite_mean))),
  c("**mean shortfall from the truth**", "", fmt(-apply(-shortfall, 2, finite_mean))),
  c("**worst shortfall from the truth**", "", fmt(apply(shortfall, 2, max))),
  c("**rows where this mix is best**", "", apply(mix_scores == apply(mix_scores, 1, max), 2, sum)),
  c("**points in a zero cell, all rows**", "", colSums(mix_bad)))
mix_table <- md_table(c("copula", "n", sprintf("mix = %s", names(mixes))),
                      rbind(cbind(row_names, mix_cells), mix_summary),
                      c("---", "---:", rep("---:", length(mixes))))

loss_lines <- function(cmp, what) {
  losses <- which(cmp$difference < 0)
  c(sprintf("- %s: kelno (mix = %s) at least as good as the best peer on %d of %d rows%s",
            what, chosen_mix, sum(cmp$difference >= 0, na.rm = TRUE), nrow(rows),
            if (length(losses)) "; behind on" else "."),
    if (length(losses))
      sprintf("  - %s, n = %s: %s behind %s", rows$label[losses], format(rows$n[losses], big.mark = ","),
              formatC(-cmp$difference[losses], format = "f", digits = 4), peers[cmp$best[losses]]))
}
summary_lines <- c(loss_lines(raw, "Raw scores"), loss_lines(normalised, "Estimates scaled to mass 1"))
notes <- unique(results$note[results$note != ""])
failures <- results[is.na(results$score) | (results$bad > 0 & !startsWith(results$method, "kelno")), ]
peer_notes <- c(
  if (nrow(failures)) sprintf("- %s, %s, n = %d, rep %d: %s", failures$method, failures$label,
                              failures$n, failures$rep,
                              ifelse(is.na(failures$score), failures$note,
                                     paste(failures$bad, "fresh points at density <= 0"))),
  if (length(notes)) paste("- messages:", paste(notes, collapse = "; ")))

versions <- vapply(c("kelno", "copula", "kdecopula", "ks"), function(p) as.character(packageVersion(p)),
                   character(1))
block <- c(
  "### Run",
  "",
  sprintf("- %s; %s; kelno %s (%s), copula %s, kdecopula %s, ks %s",
          format(file.mtime(csv_file), "%Y-%m-%d %H:%M UTC", tz = "UTC"), R.version.string,
          versions[["kelno"]], "its own edge and mix",
          versions[["copula"]], versions[["kdecopula"]], versions[["ks"]]),
  sprintf("- %d replications per row, %s fresh points each; %s cores; %.1f minutes in all",
          replications, format(fresh, big.mark = ","), cores, minutes),
  "",
  "### Mean log copula density on the fresh points",
  "",
  paste("Higher is better; independence scores 0, the true density is the ceiling.",
        "Mean over the replications. \"best bw of 0.5–2×\": kelno at the best of 0.5, 0.7, 1, 1.4 and 2 times",
        "its selected bandwidth, judged on the fresh points themselves (not an estimator; it shows what the",
        "bandwidth choice leaves). \"kelno − best peer\" pairs kelno with the row's best peer replication by",
        "replication (standard deviation over the replications in brackets); \"mass 1\" does the same after",
        "dividing every estimate by its integral over the unit square (below)."),
  "",
  main,
  "",
  summary_lines,
  if (length(peer_notes)) c("", peer_notes),
  "",
  "### Mass of the estimates over the unit square",
  "",
  paste("Mean over rows and replications; kelno's is the mean of its grid, the peers' the midpoint rule",
        "on a 400 × 400 lattice through the same evaluation function as the scores. A mass Z adds log Z",
        "to a score."),
  "",
  mass_table,
  "",
  "### Fit time (mean over the replications)",
  "",
  "kelno's time is the whole bandwidth search and the n × n grid; the peers' their default bandwidth selection and fit. Three fits ran at once on a shared machine.",
  "",
  timing,
  "",
  "### The weight of the defensive mixture",
  "",
  "kelno (edge \"renormalise\") with each weight, used both in the bandwidth criterion and in the grid. \"at 0\": fresh points that fell in a cell of density 0 (log score −Inf).",
  "",
  mix_table)

writeLines(block, file.path(out_dir, if (quick) "quality-quick.md" else "quality.md"))
writeLines(block)
if (!quick) {
  readme <- file.path(bench_dir, "README.md")
  text <- readLines(readme)
  begin <- grep("^<!-- quality:begin", text)
  end <- grep("^<!-- quality:end", text)
  if (length(begin) == 1L && length(end) == 1L && begin < end) {
    writeLines(c(text[seq_len(begin)], "", block, "", text[end:length(text)]), readme)
  } else {
    cat("bench/README.md has no quality markers; tables written to bench/out/ only\n")
  }
}
