# Vine copulas of kelno (vine_density()) against rvinecopulib's vinecop() at
# its default family set and with family_set = "tll", and kdevine's
# kdevinecop() where it is installed, every one at its defaults.
# From the top of a fresh clone: bench/install-peers.sh && Rscript bench/vines.R
#
# Quality, out of sample: every estimator is fitted on the pseudo-observations
# rank / (n + 1) of a sample and scored by the mean log of its density at
# fresh points: 5,000 new draws from the same copula for the synthetic
# vines and copulas (whose own mean log density is the ceiling), the other
# half of the data for the real data sets (10 random half splits,
# pseudo-observations from the ranks of the full data). At n = 2,000 each
# fit's mass is checked by Monte Carlo under the truth's draws (the mean of
# estimate / truth) and under the fit's own draws (the mean of truth /
# estimate); both estimate 1 for a density of mass 1.
# Time: fit time and peak resident memory of the R process (forked workers
# not counted) against d, each fit in a fresh R process, kelno in one
# process and with its default processes, rvinecopulib on one core.
# Writes bench/out/vines.csv, vines-mass.csv, vines-time.csv and vines.md,
# and puts the tables into bench/README.md between its vines markers.
#   --quick          small n, one replication, no time part, bench/out/ only
#   --tables         no run: rebuild the tables from bench/out/
#   --part=quality   or --part=time: one part only
# KELNO_BENCH_THREADS (default 4): kelno's processes in the quality part
# (the fit is the same with any number); KELNO_PEERS_LIB: the peers' library
# (default bench/peers-lib, where bench/install-peers.sh puts them).
source("bench/common.R")
root <- normalizePath(file.path(bench_dir, ".."))
started <- Sys.time()
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
tables_only <- "--tables" %in% args
part <- sub("^--part=", "", grep("^--part=", args, value = TRUE))
parts <- if (length(part)) part else if (quick) "quality" else c("quality", "time")
out_dir <- file.path(bench_dir, "out")
dir.create(out_dir, showWarnings = FALSE)
out_file <- function(suffix) file.path(out_dir, paste0(if (quick) "vines-quick" else "vines", suffix))

if (!tables_only && system2("make", c("-s", "-C", shQuote(root), "install"), stdout = FALSE) != 0)
  stop("make install failed in ", root)
peers_lib <- Sys.getenv("KELNO_PEERS_LIB", file.path(bench_dir, "peers-lib"))
lib_paths <- c(file.path(root, "lib"), peers_lib, .libPaths())
.libPaths(lib_paths)
for (p in c("copula", "rvinecopulib", "MASS"))
  if (!requireNamespace(p, quietly = TRUE)) stop("bench/vines.R needs ", p, ": run bench/install-peers.sh")
have_kdevine <- requireNamespace("kdevine", quietly = TRUE)
if (!have_kdevine) cat("kdevine is not installed: its rows are left out\n")
suppressPackageStartupMessages(library(kelno))
threads <- as.integer(Sys.getenv("KELNO_BENCH_THREADS", "4"))

# ---- the synthetic vines and copulas ---------------------------------------------

# Gaussian pair copulas in closed form: density, h-function and inverse.
gauss_log_density <- function(u, v, r) {
  a <- qnorm(u)
  b <- qnorm(v)
  -0.5 * log(1 - r^2) - (r^2 * (a^2 + b^2) - 2 * r * a * b) / (2 * (1 - r^2))
}
gauss_h <- function(v, u, r) pnorm((qnorm(v) - r * qnorm(u)) / sqrt(1 - r^2))
gauss_hinv <- function(w, u, r) pnorm(r * qnorm(u) + sqrt(1 - r^2) * qnorm(w))

gaussian_r <- local({
  r <- matrix(0.3, 5, 5)
  r[1, 2] <- r[2, 1] <- 0.8
  r[3, 4] <- r[4, 3] <- -0.6
  r[2, 5] <- r[5, 2] <- 0.5
  r[1, 5] <- r[5, 1] <- 0.1
  diag(r) <- 1
  r
})

vine_dist <- function(family, structure, parameters) {
  pcs <- lapply(parameters, function(tree) lapply(tree, function(theta) rvinecopulib::bicop_dist(family, 0, theta)))
  rvinecopulib::vinecop_dist(pcs, structure)
}
clayton_dvine <- vine_dist("clayton", rvinecopulib::dvine_structure(1:6),
                           list(c(3, 1.5, 4, 2, 2.5), c(1, 0.8, 1.2, 0.6), c(0.5, 0.4, 0.6), c(0.3, 0.3), 0.2))
gumbel_cvine <- vine_dist("gumbel", rvinecopulib::cvine_structure(1:5),
                          list(c(3, 2, 1.6, 1.4), c(1.5, 1.3, 1.2), c(1.2, 1.1), 1.1))
t_copula <- copula::tCopula(c(0.7, 0.5, 0.3, 0.4, 0.2, 0.6), dim = 4, dispstr = "un", df = 4)

# Not a simplified vine: U2 and U3 depend on U1 through Gaussian pairs
# (0.6, 0.5), and given U1 on each other through a Gaussian pair whose
# correlation 0.85 (2 u1 - 1) moves with U1; U4 depends on U3 alone (0.7).
nonsimplified_r <- function(u1) 0.85 * (2 * u1 - 1)
nonsimplified_draw <- function(n) {
  u1 <- runif(n)
  r <- nonsimplified_r(u1)
  z2 <- rnorm(n)
  z3 <- r * z2 + sqrt(1 - r^2) * rnorm(n)
  u2 <- gauss_hinv(pnorm(z2), u1, 0.6)
  u3 <- gauss_hinv(pnorm(z3), u1, 0.5)
  cbind(u1, u2, u3, gauss_hinv(runif(n), u3, 0.7))
}
nonsimplified_log_density <- function(u) {
  gauss_log_density(u[, 1], u[, 2], 0.6) + gauss_log_density(u[, 1], u[, 3], 0.5) +
    gauss_log_density(gauss_h(u[, 2], u[, 1], 0.6), gauss_h(u[, 3], u[, 1], 0.5), nonsimplified_r(u[, 1])) +
    gauss_log_density(u[, 3], u[, 4], 0.7)
}

synthetic_cases <- list(
  list(label = "Gaussian copula, d = 5, unequal correlations",
       draw = function(n) pnorm(matrix(rnorm(n * 5), n, 5) %*% chol(gaussian_r)),
       log_density = function(u) {
         z <- qnorm(u)
         -0.5 * log(det(gaussian_r)) - 0.5 * rowSums((z %*% (solve(gaussian_r) - diag(5))) * z)
       }),
  list(label = "Clayton D-vine, d = 6", draw = function(n) rvinecopulib::rvinecop(n, clayton_dvine),
       log_density = function(u) log(rvinecopulib::dvinecop(u, clayton_dvine))),
  list(label = "Gumbel C-vine, d = 5", draw = function(n) rvinecopulib::rvinecop(n, gumbel_cvine),
       log_density = function(u) log(rvinecopulib::dvinecop(u, gumbel_cvine))),
  list(label = "t copula, d = 4, nu = 4", draw = function(n) copula::rCopula(n, t_copula),
       log_density = function(u) copula::dCopula(u, t_copula, log = TRUE)),
  list(label = "not a simplified vine, d = 4", draw = nonsimplified_draw, log_density = nonsimplified_log_density))

boston_columns <- c("crim", "indus", "nox", "rm", "age", "dis", "tax", "ptratio", "black", "lstat", "medv")
real_cases <- list(
  list(label = "quakes (5 columns)", data = datasets::quakes),
  list(label = "copula::rdj (INTC, MSFT, GE)", data = local({
    e <- new.env()
    utils::data("rdj", package = "copula", envir = e)
    e$rdj[, c("INTC", "MSFT", "GE")]
  })),
  list(label = "MASS::Boston (11 continuous columns)", data = MASS::Boston[, boston_columns]),
  list(label = "airquality, complete cases (Ozone, Solar.R, Wind, Temp)",
       data = stats::na.omit(datasets::airquality)[, c("Ozone", "Solar.R", "Wind", "Temp")]))

pseudo <- function(x) apply(as.matrix(x), 2, function(c) rank(c, ties.method = "average") / (length(c) + 1))

# ---- the estimators ------------------------------------------------------------

estimators <- list(
  "kelno vine_density" = list(
    fit = function(u) suppressWarnings(vine_density(u, threads = threads)),
    density = function(fit, u) predict(fit, u), draw = function(fit, n) simulate(fit, n),
    detail = function(fit) sprintf("%d trees, %d of %d pairs independence", fit$trunc_lvl,
                                   sum(fit$edges$independence) + length(fit$stopped$criterion),
                                   nrow(fit$edges) + length(fit$stopped$criterion))),
  "vinecop (default)" = list(
    fit = function(u) rvinecopulib::vinecop(u), density = function(fit, u) rvinecopulib::dvinecop(u, fit),
    draw = function(fit, n) rvinecopulib::rvinecop(n, fit), detail = function(fit) sprintf("npars %.1f", fit$npars)),
  "vinecop tll" = list(
    fit = function(u) rvinecopulib::vinecop(u, family_set = "tll"),
    density = function(fit, u) rvinecopulib::dvinecop(u, fit), draw = function(fit, n) rvinecopulib::rvinecop(n, fit),
    detail = function(fit) sprintf("npars %.1f", fit$npars)))
# Beside the defaults, on the real data sets (whose columns hold ties):
# kelno with randomised ranks, as its warning of heavy ties suggests.
estimators[["kelno, ties random"]] <- c(estimators[["kelno vine_density"]],
                                       list(real_only = TRUE, extra = TRUE))
estimators[["kelno, ties random"]]$fit <- function(u) suppressWarnings(vine_density(u, ties = "random", threads = threads))
# And every pair choosing among the parametric families too, as vinecop()'s
# default family set does (family_set = "all"), beside the comparison.
estimators[["kelno, family_set all"]] <- c(estimators[["kelno vine_density"]], list(extra = TRUE))
estimators[["kelno, family_set all"]]$fit <- function(u) {
  suppressWarnings(vine_density(u, family_set = "all", threads = threads))
}
if (have_kdevine)
  estimators[["kdevine"]] <- list(
    fit = function(u) kdevine::kdevinecop(u), density = function(fit, u) kdevine::dkdevinecop(u, fit),
    draw = function(fit, n) kdevine::rkdevinecop(n, fit), detail = function(fit) "", max_n = 2000L)
estimator_names <- names(estimators)

fit_and_score <- function(estimator, u, fresh) {
  e <- estimators[[estimator]]
  time <- system.time(fit <- tryCatch(e$fit(u), error = function(err) err))[["elapsed"]]
  if (inherits(fit, "error")) return(list(fit = NULL, score = NA_real_, time = time,
                                          detail = paste("error:", conditionMessage(fit))))
  values <- tryCatch(e$density(fit, fresh), error = function(err) err)
  if (inherits(values, "error")) return(list(fit = NULL, score = NA_real_, time = time,
                                             detail = paste("error in its density:", conditionMessage(values))))
  list(fit = fit, score = mean(log(values)), time = time, detail = e$detail(fit),
       nonpositive = sum(!(values > 0)))
}

# ---- the quality part --------------------------------------------------------------

sizes <- if (quick) c(300L) else c(500L, 2000L, 10000L)
replications <- function(n) if (quick) 1L else if (n >= 10000L) 1L else 2L
fresh_n <- if (quick) 1000L else 5000L
splits <- if (quick) 2L else 10L
mass_n <- if (quick) 300L else 2000L

run_quality <- function() {
  rows <- list()
  masses <- list()
  add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
  for (k in seq_along(synthetic_cases)) {
    case <- synthetic_cases[[k]]
    for (n in sizes) for (r in seq_len(replications(n))) {
      set.seed(1000L * k + n + r)
      u <- pseudo(case$draw(n))
      fresh <- case$draw(fresh_n)
      truth_log <- case$log_density(fresh)
      add(set = "synthetic", case = case$label, n = n, replication = r, estimator = "truth",
          score = mean(truth_log), seconds = NA_real_, detail = "", nonpositive = 0L)
      for (name in estimator_names) {
        if (!is.null(estimators[[name]]$max_n) && n > estimators[[name]]$max_n) next
        if (isTRUE(estimators[[name]]$real_only)) next
        result <- fit_and_score(name, u, fresh)
        add(set = "synthetic", case = case$label, n = n, replication = r, estimator = name, score = result$score,
            seconds = result$time, detail = result$detail, nonpositive = as.integer(result$nonpositive %||% NA))
        cat(sprintf("%-44s n = %5d rep %d  %-20s %8.4f  %7.1f s\n", case$label, n, r, name, result$score, result$time))
        if (n == mass_n && r == 1L && !is.null(result$fit)) {
          e <- estimators[[name]]
          ratio <- e$density(result$fit, fresh) / exp(truth_log)
          back <- tryCatch({
            own <- e$draw(result$fit, fresh_n)
            exp(case$log_density(own)) / e$density(result$fit, own)
          }, error = function(err) NA_real_)
          masses[[length(masses) + 1L]] <- data.frame(
            case = case$label, n = n, estimator = name, truth_draws = mean(ratio),
            truth_se = sd(ratio) / sqrt(length(ratio)), own_draws = mean(back),
            own_se = sd(back) / sqrt(length(back)), stringsAsFactors = FALSE)
        }
      }
    }
  }
  for (k in seq_along(real_cases)) {
    case <- real_cases[[k]]
    u_full <- pseudo(case$data)
    n_full <- nrow(u_full)
    for (s in seq_len(splits)) {
      set.seed(s)
      train <- sample(n_full, n_full %/% 2)
      for (name in estimator_names) {
        set.seed(s)
        result <- fit_and_score(name, u_full[train, ], u_full[-train, ])
        add(set = "real", case = case$label, n = length(train), replication = s, estimator = name,
            score = result$score, seconds = result$time, detail = result$detail,
            nonpositive = as.integer(result$nonpositive %||% NA))
        cat(sprintf("%-44s split %2d  %-20s %8.4f  %7.1f s\n", case$label, s, name, result$score, result$time))
      }
    }
  }
  write.csv(do.call(rbind, rows), out_file(".csv"), row.names = FALSE)
  write.csv(do.call(rbind, masses), out_file("-mass.csv"), row.names = FALSE)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- the time part -------------------------------------------------------------

# Data for the timing: a Gaussian copula of two factors with loadings from
# 0.2 to 0.8, so that the correlations differ.
time_job <- c(
  "args <- commandArgs(TRUE)",
  "what <- args[1]; d <- as.integer(args[2]); n <- as.integer(args[3])",
  "set.seed(d * 100000 + n)",
  "loadings <- matrix(runif(2 * d, 0.2, 0.8), d, 2) / sqrt(2)",
  "x <- matrix(rnorm(n * 2), n, 2) %*% t(loadings) + matrix(rnorm(n * d), n, d) %*% diag(sqrt(1 - rowSums(loadings^2)))",
  "u <- apply(x, 2, rank) / (n + 1)",
  "suppressPackageStartupMessages(library(kelno))",
  "fit <- switch(what,",
  "  kelno1 = function() vine_density(u, threads = 1),",
  "  kelno = function() vine_density(u),",
  "  tll = function() rvinecopulib::vinecop(u, family_set = 'tll'),",
  "  default = function() rvinecopulib::vinecop(u))",
  "seconds <- system.time(f <- fit())[['elapsed']]",
  "peak <- sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))",
  "cat(seconds, as.numeric(peak) / 1024, if (what %in% c('kelno1', 'kelno')) f$trunc_lvl else NA, '\\n')")

time_cases <- rbind(data.frame(d = c(5L, 10L, 20L, 50L), n = 1000L), data.frame(d = 10L, n = 10000L))
time_tools <- c(kelno1 = "kelno, one process", kelno = "kelno, default processes",
                tll = "vinecop tll (one core)", default = "vinecop default (one core)")
# vinecop's default family set at d = 50 would take some minutes on this
# machine (14 s at d = 10); it is timed up to d = 20.
time_limit <- c(default = 20L)

run_time <- function() {
  writeLines(tryCatch(readLines("/proc/loadavg")[1], error = function(e) "unknown"), out_file("-time-load.txt"))
  script <- tempfile(fileext = ".R")
  writeLines(time_job, script)
  rows <- list()
  for (k in seq_len(nrow(time_cases))) for (tool in names(time_tools)) {
    d <- time_cases$d[k]
    n <- time_cases$n[k]
    if (!is.na(time_limit[tool]) && d > time_limit[tool]) next
    out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), tool, d, n), stdout = TRUE,
                   env = paste0("R_LIBS=", paste(lib_paths, collapse = .Platform$path.sep)))
    values <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
    rows[[length(rows) + 1L]] <- data.frame(d = d, n = n, tool = time_tools[[tool]], seconds = values[1],
                                            peak_mb = values[2], trees = values[3], stringsAsFactors = FALSE)
    cat(sprintf("d = %2d n = %5d %-28s %8.1f s %8.0f MB\n", d, n, time_tools[[tool]], values[1], values[2]))
  }
  write.csv(do.call(rbind, rows), out_file("-time.csv"), row.names = FALSE)
}

load_before <- tryCatch(readLines("/proc/loadavg")[1], error = function(e) "unknown")
if (!tables_only) {
  if ("quality" %in% parts) run_quality()
  if ("time" %in% parts) run_time()
}

# ---- the tables ----------------------------------------------------------------

fmt <- function(x, digits = 4) ifelse(is.na(x), "–", formatC(x, format = "f", digits = digits))
md_table <- function(header, rows) {
  c(paste("|", paste(header, collapse = " | "), "|"), paste("|", paste(rep("---", length(header)), collapse = " | "), "|"),
    vapply(rows, function(r) paste("|", paste(r, collapse = " | "), "|"), ""))
}

block <- c("Written by bench/vines.R.", "")
if (file.exists(out_file(".csv"))) {
  results <- read.csv(out_file(".csv"), stringsAsFactors = FALSE)
  shown <- intersect(c("truth", estimator_names), unique(results$estimator))
  extras <- estimator_names[vapply(estimators, function(e) isTRUE(e$extra), logical(1))]
  peers <- setdiff(shown, c("truth", "kelno vine_density", extras))
  cells <- aggregate(cbind(score, seconds) ~ set + case + n + estimator, data = results, FUN = mean, na.action = na.pass)
  keys <- unique(cells[, c("set", "case", "n")])
  keys <- keys[order(keys$set != "synthetic", match(keys$case, c(vapply(synthetic_cases, `[[`, "", "label"),
                                                                    vapply(real_cases, `[[`, "", "label"))), keys$n), ]
  at_least <- 0L
  table_rows <- lapply(seq_len(nrow(keys)), function(i) {
    key <- keys[i, ]
    row <- cells[cells$set == key$set & cells$case == key$case & cells$n == key$n, ]
    value <- function(est) if (any(row$estimator == est)) row$score[row$estimator == est] else NA_real_
    ours <- value("kelno vine_density")
    best_peer <- max(vapply(peers, value, double(1)), na.rm = TRUE)
    if (isTRUE(ours >= best_peer)) at_least <<- at_least + 1L
    c(key$case, format(key$n, big.mark = ","), vapply(shown, function(est) fmt(value(est)), ""),
      fmt(ours - best_peer))
  })
  block <- c(block, "### Held-out mean log density", "",
             md_table(c("data", "n", shown, "kelno − best peer"), table_rows), "",
             sprintf("kelno (vine_density() at its defaults) at least as good as the best peer on %d of %d rows; \"kelno, ties random\" is vine_density(ties = \"random\") on the real data, beside the comparison. Synthetic rows: the mean over %s of %s fresh draws; real data: the mean over %d random half splits (n is the half), scored on the other half.",
                     at_least, nrow(keys), "the replications (2 at n = 500 and 2,000, 1 at 10,000)",
                     format(fresh_n, big.mark = ","), splits), "")
  times <- aggregate(seconds ~ set + case + n + estimator, data = results[results$estimator != "truth", ], FUN = mean)
  time_rows <- lapply(seq_len(nrow(keys)), function(i) {
    key <- keys[i, ]
    row <- times[times$set == key$set & times$case == key$case & times$n == key$n, ]
    c(key$case, format(key$n, big.mark = ","), vapply(setdiff(shown, "truth"), function(est) {
      if (any(row$estimator == est)) sprintf("%.2f s", row$seconds[row$estimator == est]) else "–"
    }, ""))
  })
  block <- c(block, "### Fit times of the quality runs", "",
             md_table(c("data", "n", setdiff(shown, "truth")), time_rows), "",
             sprintf("kelno with %d processes (KELNO_BENCH_THREADS), the peers at their defaults (one core).", threads), "")
}
if (file.exists(out_file("-mass.csv"))) {
  masses <- read.csv(out_file("-mass.csv"), stringsAsFactors = FALSE)
  block <- c(block, "### Mass by Monte Carlo", "",
             md_table(c("data", "n", "estimator", "under the truth's draws", "under its own draws"),
                      lapply(seq_len(nrow(masses)), function(i) {
                        m <- masses[i, ]
                        c(m$case, format(m$n, big.mark = ","), m$estimator,
                          sprintf("%.3f ± %.3f", m$truth_draws, m$truth_se), sprintf("%.3f ± %.3f", m$own_draws, m$own_se))
                      })), "",
             "Mean of estimate / truth over the truth's 5,000 fresh draws, and of truth / estimate over 5,000 draws from the fit, ± one standard error: both are 1 for a density of mass 1 (and for the second, a sampler that draws from that density).", "")
}
if (file.exists(out_file("-time.csv"))) {
  timing <- read.csv(out_file("-time.csv"), stringsAsFactors = FALSE)
  block <- c(block, "### Fit time and peak memory against d", "",
             md_table(c("d", "n", unname(time_tools)), lapply(split(timing, list(timing$d, timing$n), drop = TRUE), function(rows) {
               c(rows$d[1], format(rows$n[1], big.mark = ","), vapply(unname(time_tools), function(tool) {
                 k <- which(rows$tool == tool)
                 if (length(k)) sprintf("%.1f s, %.0f MB", rows$seconds[k], rows$peak_mb[k]) else "–"
               }, ""))
             })), "",
             sprintf("Each fit in a fresh R process on a Gaussian copula of two factors (loadings 0.2 to 0.8); peak resident memory of that process (VmHWM; kelno's forked workers not counted). kelno's default processes: kelno_threads(), %d here. Load average at the start of the time part: %s.",
                     kelno_threads(), if (file.exists(out_file("-time-load.txt"))) readLines(out_file("-time-load.txt"))[1] else "unknown"), "")
}
block <- c(block, sprintf("Run on %s, load average %s at the start; %.1f minutes in all.",
                          format(Sys.Date()), load_before, as.numeric(difftime(Sys.time(), started, units = "mins"))))

writeLines(block, out_file(".md"))
writeLines(block)
if (!quick && !tables_only) {
  write_readme_block("vines", block)
}
