# Out-of-sample quality of kelno's copula density against the kernel copula
# estimators users would pick instead, with the true density as the ceiling.
# From the top of a fresh clone: bench/install-peers.sh && Rscript bench/quality.R
#
# Every estimator is fitted on the pseudo-observations rank/(n + 1) of a
# sample and scored by the mean log of its density at fresh points: 5,000
# new draws from the same copula for the simulated rows, the other half of
# the data for the real data sets (10 random half splits, pseudo-observations
# from the ranks of the full data). Each score is given raw and divided by
# the estimate's mass over the unit square (the midpoint rule on a 400 x 400
# lattice through the same evaluation function); from the same lattice come
# the estimate's Spearman's rho, Kendall's tau and mutual information, which
# are set against the copula's. kelno and the peers run at their defaults.
# Writes bench/out/quality.csv (one row per estimator and fit),
# quality-truth.csv (the copulas' dependence measures), quality-run.csv and
# quality.md, and puts the tables into bench/README.md between its quality
# markers.
#   --quick    small n, one replication, bench/out/ only (to try the script)
#   --tables   no run: rebuild the tables from bench/out/
# KELNO_BENCH_CORES (default 3): fits at once; KELNO_PEERS_LIB: the peers'
# library (default bench/peers-lib, where bench/install-peers.sh puts them).
# KELNO_BENCH_ESTIMATORS: a comma-separated list of the estimators to run
# (their columns' names, as "kelno auto,kelno loglinear"), to set two builds
# of kelno side by side on the same fits; the run then skips the copulas'
# own measures, writes bench/out/quality.csv and stops before the tables.
source("bench/common.R")
root <- normalizePath(file.path(bench_dir, ".."))
started <- Sys.time()
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
tables_only <- "--tables" %in% args
out_dir <- file.path(bench_dir, "out")
dir.create(out_dir, showWarnings = FALSE)
out_file <- function(suffix) file.path(out_dir, paste0(if (quick) "quality-quick" else "quality", suffix))
csv_file <- out_file(".csv")
truth_file <- out_file("-truth.csv")
run_file <- out_file("-run.csv")

if (!tables_only && system2("make", c("-s", "-C", shQuote(root), "install"), stdout = FALSE) != 0)
  stop("make install failed in ", root)
peers_lib <- Sys.getenv("KELNO_PEERS_LIB", file.path(bench_dir, "peers-lib"))
.libPaths(c(file.path(root, "lib"), peers_lib, .libPaths()))
for (p in c("copula", "kdecopula", "ks", "rvinecopulib", "MASS"))
  if (!requireNamespace(p, quietly = TRUE))
    stop("package ", p, " not found in ", peers_lib, " or the default library: run bench/install-peers.sh")
suppressMessages({
  library(kelno)
  library(copula)
  library(kdecopula)
  library(ks)
  library(rvinecopulib)
})

# kelno's estimators, one column each: the methods of rank_density(). The
# first of them, or "auto" when it is listed, is the one set against the
# best peer. On a kelno without the families (no `method` in rank_density()),
#   kelno_methods <- c("rank")
kelno_methods <- c("auto", "rank", "probit", "loglinear", "logquadratic")
lead_method <- if ("auto" %in% kelno_methods) "auto" else kelno_methods[1L]

cores <- as.integer(Sys.getenv("KELNO_BENCH_CORES", "3"))  # the machine is shared
fresh <- if (quick) 1000L else 5000L
sizes <- if (quick) 200L else c(500L, 2000L)                # with `replications` each
replications <- if (quick) 1L else 3L
large_size <- if (quick) 1000L else 10000L                  # one replication
held_out_size <- if (quick) 300L else 1000L
held_out_replications <- if (quick) 1L else 2L
splits <- if (quick) 2L else 10L                            # half splits of each data set
time_limit <- 60                                            # seconds per fit (see expected_time)
lattice_side <- 400L
truth_draws <- 1e6L                                         # Monte Carlo of the mutual information (s.e. < 1e-3)

# ---- the copulas and data sets -----------------------------------------------

mixture_parts <- list(normalCopula(0.8), normalCopula(-0.8))
main_cases <- list(
  list(label = "independence", copula = indepCopula()),
  list(label = "Gaussian rho = 0.3", copula = normalCopula(0.3)),
  list(label = "Gaussian rho = 0.7", copula = normalCopula(0.7)),
  list(label = "Clayton theta = 3", copula = claytonCopula(3)),
  list(label = "Gumbel theta = 2", copula = gumbelCopula(2)),
  list(label = "Student t nu = 4, rho = 0.5", copula = tCopula(0.5, df = 4)),
  list(label = "Frank theta = 5", copula = frankCopula(5)),
  list(label = "Gaussian mixture rho = +-0.8", copula = NULL)
)
# Copulas not in the main set, for a check on shapes kelno was not tuned on.
held_out_cases <- list(
  list(label = "Clayton theta = 2, rotated 90°", copula = rotCopula(claytonCopula(2), flip = c(TRUE, FALSE))),
  list(label = "Joe theta = 3", copula = joeCopula(3)),
  list(label = "Gaussian rho = -0.5", copula = normalCopula(-0.5)),
  list(label = "Student t nu = 2, rho = -0.5", copula = tCopula(-0.5, df = 2)),
  list(label = "survival Gumbel theta = 1.8", copula = rotCopula(gumbelCopula(1.8))),
  list(label = "Frank theta = -4", copula = frankCopula(-4)),
  list(label = "AMH theta = 0.8", copula = amhCopula(0.8))
)
real_cases <- list(
  list(label = "quakes (lat, long)", data = datasets::quakes[, c("lat", "long")]),
  list(label = "faithful", data = datasets::faithful),
  list(label = "MASS::Boston (lstat, medv)", data = MASS::Boston[, c("lstat", "medv")]),
  list(label = "MASS::geyser", data = MASS::geyser),
  list(label = "airquality (Ozone, Temp)", data = stats::na.omit(datasets::airquality[, c("Ozone", "Temp")])),
  list(label = "cars", data = datasets::cars),
  list(label = "trees (Girth, Height)", data = datasets::trees[, c("Girth", "Height")])
)
case_sets <- list(main = main_cases, "held-out copula" = held_out_cases, "real data" = real_cases)
case_of <- function(set, k) case_sets[[set]][[k]]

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

# ---- the estimators ------------------------------------------------------------

# rank_density() at its defaults; before the families, it has no `method`
# and is the rank-scale estimate. Bandwidths as the fit reports them.
kelno_fit <- function(u, method) {
  if ("method" %in% names(formals(kelno::rank_density))) kelno::rank_density(u, method = method)
  else if (method == "rank") kelno::rank_density(u)
  else stop("this kelno's rank_density() has no method \"", method, "\"")
}
kelno_detail <- function(fit) {
  if (!is.null(fit$families) && is.data.frame(fit$families))
    return(paste(sprintf("%s %.2f", fit$families$family, fit$families$weight), collapse = ", "))
  if (is.numeric(fit$bw) && length(fit$bw) == 1L && is.finite(fit$bw)) sprintf("bw %.4g", fit$bw) else ""
}

# Every estimator: its fit on the pseudo-observations and its density at
# points of [0, 1]^2 (predict() for kelno reads the grid by the fit's own
# rule); `max_n` bounds the sizes it runs at.
estimators <- c(
  setNames(lapply(kelno_methods, function(m) list(
    fit = function(u) kelno_fit(u, m), density = function(fit, u) predict(fit, u),
    detail = kelno_detail, kelno = TRUE)), paste("kelno", kelno_methods)),
  list(
    # the parametric families alone (the stack of them, as "auto" weighs them)
    "kelno parametric" = list(fit = function(u) kelno::rank_density(u, family_set = "parametric"),
                              density = function(fit, u) predict(fit, u), detail = kelno_detail, kelno = TRUE),
    # the kernel and the parametric families stacked
    "kelno all" = list(fit = function(u) kelno::rank_density(u, family_set = "all"),
                       density = function(fit, u) predict(fit, u), detail = kelno_detail, kelno = TRUE),
    # rvinecopulib's default: the parametric families and tll, chosen by AIC
    "bicop (default)" = list(fit = function(u) bicop(u), density = function(fit, u) dbicop(u, fit),
                             detail = function(fit) sprintf("%s %g", fit$family, fit$rotation)),
    "kdecop (TLL2nn)" = list(fit = function(u) kdecop(u), density = function(fit, u) dkdecop(u, fit)),
    "bicop tll quadratic" = list(fit = function(u) bicop(u, family_set = "tll"),
                                 density = function(fit, u) dbicop(u, fit)),
    "bicop tll constant" = list(fit = function(u) bicop(u, family_set = "tll", nonpar_method = "constant"),
                                density = function(fit, u) dbicop(u, fit)),
    "bicop tll linear" = list(fit = function(u) bicop(u, family_set = "tll", nonpar_method = "linear"),
                              density = function(fit, u) dbicop(u, fit)),
    "kdecop TLL2" = list(fit = function(u) kdecop(u, method = "TLL2"), density = function(fit, u) dkdecop(u, fit)),
    "kdecop T" = list(fit = function(u) kdecop(u, method = "T"), density = function(fit, u) dkdecop(u, fit)),
    "kdecop bern" = list(fit = function(u) kdecop(u, method = "bern"), density = function(fit, u) dkdecop(u, fit)),
    "ks kcopula.de" = list(fit = function(u) kcopula.de(u), density = function(fit, u) predict(fit, x = u),
                           max_n = 2000L)))
only <- Sys.getenv("KELNO_BENCH_ESTIMATORS", "")
if (nzchar(only)) estimators <- estimators[intersect(names(estimators), strsplit(only, ",")[[1L]])]
estimator_names <- names(estimators)
kelno_names <- c(paste("kelno", kelno_methods), "kelno parametric", "kelno all")
peer_names <- setdiff(estimator_names, kelno_names)
lead_name <- paste("kelno", lead_method)

# ---- the lattice: mass and dependence measures -----------------------------------

lattice <- local({
  mid <- (seq_len(lattice_side) - 0.5) / lattice_side
  as.matrix(expand.grid(mid, mid))  # the first coordinate fastest: matrix(values, m) has rows = u
})

# The values of a density at the lattice points read as a piecewise-constant
# density on the m x m cells, divided by its own mass: the formulas of
# summary.kelno_density() (R/toolbox.R) with p_ab the probability of cell
# (a, b). Spearman's rho = 12 sum p_ab Fbar_a Gbar_b - 3 (Fbar_a the mean of
# the first margin's distribution function over row a), Kendall's tau =
# 4 sum p_ab (mean of C over the cell) - 1, MI = sum p log(p / (p_a. p_.b)).
lattice_measures <- function(values) {
  m <- lattice_side
  out <- c(mass = mean(values), rho = NA_real_, tau = NA_real_, mi = NA_real_)
  if (length(values) != m * m || any(!is.finite(values)) || any(values < 0) || !(sum(values) > 0))
    return(out)
  p <- matrix(values, m, m) / sum(values)
  row_mass <- rowSums(p)
  col_mass <- colSums(p)
  row_mean <- cumsum(row_mass) - row_mass / 2
  col_mean <- cumsum(col_mass) - col_mass / 2
  cum <- t(apply(apply(p, 2L, cumsum), 1L, cumsum))   # C at the upper corners of the cells
  corners <- matrix(0, m + 1L, m + 1L)
  corners[-1L, -1L] <- cum
  k <- m + 1L
  cell_mean <- (corners[-k, -k] + corners[-1L, -k] + corners[-k, -1L] + corners[-1L, -1L]) / 4
  held <- p > 0
  out[["rho"]] <- 12 * sum(p * outer(row_mean, col_mean)) - 3
  out[["tau"]] <- 4 * sum(p * cell_mean) - 1
  out[["mi"]] <- sum(p[held] * log(p[held] / outer(row_mass, col_mass)[held]))
  out
}

# ---- the copulas' own measures ------------------------------------------------------

# Spearman's rho of the Student t copula: with (X, Y) = sqrt(W) (Z1, Z2), W
# inverse gamma (nu/2, nu/2), rho_S = 6/pi E[asin(rho W1 / sqrt((W1 + W2)(W1 + W3)))]
# over three independent W (the concordance of (X1 - X2, Y1 - Y3) given the
# W's). The integrand is bounded, with sd about 0.2: 2.5e7 draws give it to
# 4e-5 (quadrature in W converges slowly for nu = 2).
t_spearman <- function(rho, df, draws = 2.5e7, chunk = 2.5e6) {
  sums <- vapply(seq_len(ceiling(draws / chunk)), function(i) {
    w <- matrix(df / rchisq(3 * chunk, df), chunk, 3L)
    sum(6 / pi * asin(rho * w[, 1] / sqrt((w[, 1] + w[, 2]) * (w[, 1] + w[, 3]))))
  }, double(1))
  sum(sums) / (chunk * length(sums))
}

# rho from 12 * integral of C - 3 by the midpoint rule on 2000 x 2000 where C
# is in closed form (copula's rho() approximates some: Gumbel theta = 2 by
# 6e-4), the Gaussian's closed form, the t's by the formula above; tau from
# copula's tau(); the mutual information E log c by Monte Carlo. The mixture
# is unchanged by v -> 1 - v, which maps each part to the other, so its rho
# and tau are 0.
truth_of <- function(case) {
  set.seed(20261225L)
  cop <- case$copula
  listed <- if (is.null(cop)) NA_real_ else tryCatch(rho(cop), error = function(e) NA_real_)
  rho_true <- if (is.null(cop)) 0
    else if (inherits(cop, "normalCopula")) rho(cop)
    else if (inherits(cop, "tCopula")) t_spearman(cop@parameters[1], cop@parameters[2])
    else {
      mid <- (seq_len(2000L) - 0.5) / 2000
      12 * mean(pCopula(as.matrix(expand.grid(mid, mid)), cop)) - 3
    }
  tau_true <- if (is.null(cop)) 0 else tau(cop)
  log_c <- log(true_density(case, draw(case, truth_draws)))
  on_lattice <- lattice_measures(true_density(case, lattice))
  data.frame(label = case$label, rho = rho_true, tau = tau_true, mi = mean(log_c),
             mi_se = sd(log_c) / sqrt(length(log_c)), rho_copula_pkg = listed,
             lattice_mass = on_lattice[["mass"]], lattice_rho = on_lattice[["rho"]],
             lattice_tau = on_lattice[["tau"]], lattice_mi = on_lattice[["mi"]],
             stringsAsFactors = FALSE)
}

# The lattice reading agrees with summary() on kelno's own grid where the
# lattice refines its cells (grid 200, lattice 400).
check_lattice <- function() {
  set.seed(1)
  fit <- kelno_fit(rCopula(200L, normalCopula(0.6)), "rank")
  ours <- lattice_measures(predict(fit, lattice, reading = "cell"))
  theirs <- summary(fit)
  gap <- abs(ours[c("rho", "tau", "mi")] - c(theirs$spearman, theirs$kendall, theirs$mutual_information))
  if (any(gap > 1e-9)) stop("the lattice measures differ from summary(): ", paste(format(gap), collapse = ", "))
}

# ---- one fit ------------------------------------------------------------------------

run_task <- function(task) {
  options(kelno.threads = 1L)  # one process a fit, as the peers; the bits do not depend on it
  case <- case_of(task$set, task$case)
  set.seed(task$seed)
  if (task$set == "real data") {
    data <- case$data
    full <- apply(data, 2L, rank) / (nrow(data) + 1)
    train <- sample.int(nrow(data), nrow(data) %/% 2L)
    u <- full[train, , drop = FALSE]
    u_new <- full[-train, , drop = FALSE]
  } else {
    x <- draw(case, task$n)
    u_new <- draw(case, fresh)
    u <- apply(x, 2L, rank) / (task$n + 1)
  }
  dimnames(u) <- NULL
  dimnames(u_new) <- NULL
  rows <- list()
  add <- function(estimator, status, score = NA_real_, measures = c(mass = NA, rho = NA, tau = NA, mi = NA),
                  bad = NA_integer_, fit_time = NA_real_, detail = "", note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(
      set = task$set, case = task$case, label = case$label, n = nrow(u), rep = task$rep,
      estimator = estimator, status = status, score = score,
      normalised = score - log(measures[["mass"]]), mass = measures[["mass"]],
      rho = measures[["rho"]], tau = measures[["tau"]], mi = measures[["mi"]],
      bad = bad, fit_time = fit_time, detail = detail, note = note, stringsAsFactors = FALSE)
  }
  if (task$set != "real data") {
    truth <- truths[truths$label == case$label, ]
    add("truth", "ok", mean(log(true_density(case, u_new))),
        c(mass = 1, rho = truth$rho, tau = truth$tau, mi = truth$mi))
  }
  for (e in estimator_names) {
    if (!is.null(task$skip[[e]])) {
      add(e, "not run", note = task$skip[[e]])
      next
    }
    spec <- estimators[[e]]
    warned <- character()
    catching <- function(expr) tryCatch(withCallingHandlers(expr, warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(err) err)
    gc(FALSE)
    start <- Sys.time()
    fit <- catching(spec$fit(u))
    fit_time <- as.double(difftime(Sys.time(), start, units = "secs"))
    if (inherits(fit, "error")) {
      add(e, "failed", fit_time = fit_time, note = paste("fit:", conditionMessage(fit)))
      next
    }
    at_new <- catching(as.double(spec$density(fit, u_new)))
    on_lattice <- catching(as.double(spec$density(fit, lattice)))
    detail <- if (is.null(spec$detail)) "" else spec$detail(fit)
    note <- paste(unique(warned), collapse = "; ")
    if (inherits(at_new, "error") || inherits(on_lattice, "error")) {
      failed <- if (inherits(at_new, "error")) at_new else on_lattice
      add(e, "failed", fit_time = fit_time, detail = detail,
          note = paste("density:", conditionMessage(failed)))
      next
    }
    bad <- sum(!(at_new > 0) | is.na(at_new))
    add(e, "ok", mean(log(at_new)), lattice_measures(on_lattice), bad, fit_time, detail, note)
    rm(fit, at_new, on_lattice)
  }
  do.call(rbind, rows)
}

# ---- which fits to leave out ---------------------------------------------------------

# A fit expected to take more than `time_limit` seconds is not run: the mean
# time at the largest simulated size run so far, scaled by the growth
# measured between the two largest (kept within n^1 to n^3; n^2 with one
# size). A row over the limit leaves out every larger size.
expected_time <- function(done, e, n) {
  d <- done[done$estimator == e & done$set != "real data" & done$status == "ok", ]
  if (!nrow(d)) return(NA_real_)
  times <- tapply(d$fit_time, d$n, mean)
  sizes_done <- as.double(names(times))
  last <- length(times)
  growth <- if (last >= 2L)
    min(max(log(times[[last]] / times[[last - 1L]]) / log(sizes_done[last] / sizes_done[last - 1L]), 1), 3)
  else 2
  times[[last]] * (n / sizes_done[last])^growth
}

skips_at <- function(done, n) {
  skip <- list()
  for (e in estimator_names) {
    limit <- estimators[[e]]$max_n
    earlier <- done[done$estimator == e & done$set != "real data", ]
    expected <- expected_time(done, e, n)
    if (!is.null(limit) && n > limit) {
      skip[[e]] <- sprintf("not run: n above %s", format(limit, big.mark = ","))
    } else if (any(earlier$status == "not run" & grepl("expected|time limit", earlier$note))) {
      skip[[e]] <- "not run: over the time limit at a smaller n"
    } else if (is.finite(expected) && expected > time_limit) {
      skip[[e]] <- sprintf("not run: about %.0f s expected", expected)
    }
  }
  skip
}

# ---- the run ----------------------------------------------------------------------------

versions <- function() vapply(c("kelno", "copula", "kdecopula", "ks", "rvinecopulib"),
                              function(p) as.character(packageVersion(p)), character(1))

if (!tables_only) {
  check_lattice()
  if (nzchar(only)) {
    truths <- data.frame(label = vapply(c(main_cases, held_out_cases), `[[`, "", "label"), rho = NA_real_,
                         tau = NA_real_, mi = NA_real_, stringsAsFactors = FALSE)
  } else {
    cat("the copulas' dependence measures ...\n")
    truths <- parallel::mclapply(c(main_cases, held_out_cases), truth_of, mc.cores = cores)
    if (!all(vapply(truths, is.data.frame, logical(1)))) stop("the copulas' measures failed: ", format(truths))
    truths <- do.call(rbind, truths)
    write.csv(truths, truth_file, row.names = FALSE)
  }

  tasks <- list()
  add_task <- function(set, k, n, r, seed)
    tasks[[length(tasks) + 1L]] <<- list(set = set, case = k, n = n, rep = r, seed = seed)
  for (n in c(sizes, large_size)) for (k in seq_along(main_cases))
    for (r in seq_len(if (n == large_size) 1L else replications))
      add_task("main", k, n, r, 20261222L + 1000L * k + 10L * match(n, c(sizes, large_size)) + r)
  for (k in seq_along(held_out_cases)) for (r in seq_len(held_out_replications))
    add_task("held-out copula", k, held_out_size, r, 20261223L + 1000L * k + r)
  for (k in seq_along(real_cases)) for (r in seq_len(splits))
    add_task("real data", k, nrow(real_cases[[k]]$data) %/% 2L, r, 20261224L + 1000L * k + r)

  # By size, smallest first, so that the times of one size decide what runs
  # at the next; the real data sets (at most 500 rows a half) with the first.
  phase_of <- vapply(tasks, function(t) if (t$set == "real data") min(c(sizes, held_out_size)) else t$n,
                     double(1))
  cat(sprintf("%d fits of %d estimators on %d cores (kelno: %s)\n", length(tasks),
              length(estimators), cores, paste(kelno_methods, collapse = ", ")))
  results <- NULL
  for (phase in sort(unique(phase_of))) {
    skip <- if (is.null(results)) list() else skips_at(results, phase)
    mine <- tasks[phase_of == phase]
    mine <- mine[order(vapply(mine, function(t) t$set == "real data", logical(1)))]
    for (i in seq_along(mine)) mine[[i]]$skip <- if (mine[[i]]$set == "real data") list() else skip
    if (length(skip))
      cat(sprintf("  n = %s: %s\n", format(phase, big.mark = ","),
                  paste(sprintf("%s %s", names(skip), unlist(skip)), collapse = "; ")))
    pieces <- parallel::mclapply(mine, function(task) {
      result <- tryCatch(run_task(task), error = function(e) e)
      if (!inherits(result, "error"))
        cat(sprintf("  %-16s %-32s n = %5d rep %2d done\n", task$set, case_of(task$set, task$case)$label,
                    result$n[1], task$rep))
      result
    }, mc.cores = cores, mc.preschedule = FALSE)
    failed <- vapply(pieces, function(p) inherits(p, "error") || !is.data.frame(p), logical(1))
    if (any(failed)) stop("a task failed: ", format(pieces[[which(failed)[1L]]]))
    results <- rbind(results, do.call(rbind, pieces))
    write.csv(results, csv_file, row.names = FALSE)  # kept so far, should a later size fail
  }
  write.csv(results, csv_file, row.names = FALSE)
  minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
  v <- versions()
  run <- data.frame(taken = format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), minutes = minutes,
                    cores = cores, replications = replications, fresh = fresh, splits = splits,
                    held_out_replications = held_out_replications, r = R.version.string,
                    commit = system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE),
                    load = paste(strsplit(readLines("/proc/loadavg", n = 1L, warn = FALSE), " ")[[1]][1:3], collapse = " "),
                    t(v), stringsAsFactors = FALSE)
  write.csv(run, run_file, row.names = FALSE)
  if (nzchar(only)) quit(save = "no")
} else {
  results <- read.csv(csv_file, stringsAsFactors = FALSE, na.strings = "NA")
  for (column in c("detail", "note")) results[[column]][is.na(results[[column]])] <- ""
  truths <- read.csv(truth_file, stringsAsFactors = FALSE)
  run <- read.csv(run_file, stringsAsFactors = FALSE, check.names = FALSE)
}

# ---- the tables ------------------------------------------------------------------------------

fmt <- function(v, digits = 4) ifelse(is.na(v), "–", ifelse(is.infinite(v), ifelse(v > 0, "Inf", "−Inf"),
                                                          formatC(v, format = "f", digits = digits)))
fmt_signed <- function(v, digits = 4) ifelse(is.finite(v) & v > 0, paste0("+", fmt(v, digits)), fmt(v, digits))
fmt_time <- function(v) ifelse(is.na(v), "–", ifelse(v < 1, sprintf("%.0f ms", 1000 * v),
                                                     ifelse(v < 10, sprintf("%.2f s", v), sprintf("%.1f s", v))))
md_table <- function(header, body, align) {
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(align, collapse = "|"), "|"),
    apply(body, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
big <- function(n) format(n, big.mark = ",", trim = TRUE)
# a column heading with its default marked
heading <- function(e) ifelse(e %in% c("kelno auto", "kdecop (TLL2nn)", "bicop tll quadratic"), paste0(e, "*"), e)
finite_mean <- function(v) if (!length(v) || any(is.na(v))) NA_real_ else mean(v)

rows_of <- function(set) unique(results[results$set == set, c("case", "label", "n")])
rows_of_sorted <- function(set) {
  r <- rows_of(set)
  r[order(r$n, r$case), , drop = FALSE]
}
cell_values <- function(rows, set, e, what, fun = finite_mean) {
  vapply(seq_len(nrow(rows)), function(i) {
    keep <- results$set == set & results$case == rows$case[i] & results$n == rows$n[i] & results$estimator == e
    part <- results[keep, , drop = FALSE]
    if (!nrow(part) || all(part$status == "not run")) return(NA_real_)
    fun(part[[what]])
  }, double(1))
}
status_of <- function(rows, set, e) {
  vapply(seq_len(nrow(rows)), function(i) {
    keep <- results$set == set & results$case == rows$case[i] & results$n == rows$n[i] & results$estimator == e
    s <- results$status[keep]
    if (!length(s)) "" else if (all(s == "not run")) "not run" else if (any(s == "failed")) "failed" else "ok"
  }, character(1))
}
# A score cell: the mean over the replications, "not run", or "failed"
# (some replications failed: the mean of the others in brackets).
score_cells <- function(rows, set, e, what) {
  status <- status_of(rows, set, e)
  mean_ok <- vapply(seq_len(nrow(rows)), function(i) {
    keep <- results$set == set & results$case == rows$case[i] & results$n == rows$n[i] &
      results$estimator == e & results$status == "ok"
    if (any(keep)) finite_mean(results[[what]][keep]) else NA_real_
  }, double(1))
  ifelse(status == "not run", "not run",
         ifelse(status == "failed", ifelse(is.na(mean_ok), "failed", sprintf("failed (%s)", fmt(mean_ok))),
                fmt(mean_ok)))
}

# kelno's lead method against the row's best peer (by the mean over the
# replications; peers that failed in a replication are not candidates),
# paired replication by replication.
against_best <- function(rows, set, what) {
  means <- sapply(peer_names, function(p) ifelse(status_of(rows, set, p) == "ok",
                                                 cell_values(rows, set, p, what), NA_real_))
  means <- matrix(means, nrow(rows))
  best <- apply(means, 1, function(v) if (all(is.na(v))) NA_integer_ else which.max(v))
  paired <- lapply(seq_len(nrow(rows)), function(i) {
    if (is.na(best[i])) return(NA_real_)
    pick <- function(e) {
      keep <- results$set == set & results$case == rows$case[i] & results$n == rows$n[i] & results$estimator == e
      results[keep, c("rep", what)]
    }
    both <- merge(pick(lead_name), pick(peer_names[best[i]]), by = "rep")
    both[[2]] - both[[3]]
  })
  list(best = best, difference = vapply(paired, function(v) finite_mean(v), double(1)),
       spread = vapply(paired, function(v) if (length(v) > 1 && all(is.finite(v))) sd(v) else NA_real_,
                       double(1)))
}
with_spread <- function(cmp) ifelse(is.na(cmp$spread), fmt_signed(cmp$difference),
                                    sprintf("%s (%s)", fmt_signed(cmp$difference), fmt(cmp$spread)))

score_table <- function(set, what, with_truth) {
  rows <- rows_of_sorted(set)
  cmp <- against_best(rows, set, what)
  cells <- sapply(estimator_names, function(e) score_cells(rows, set, e, what))
  cells <- matrix(cells, nrow(rows))
  truth <- if (with_truth) fmt(cell_values(rows, set, "truth", "score"))
  best_name <- ifelse(is.na(cmp$best), "–", peer_names[cmp$best])
  numeric <- sapply(estimator_names, function(e) ifelse(status_of(rows, set, e) == "ok",
                                                        cell_values(rows, set, e, what), NA_real_))
  numeric <- matrix(numeric, nrow(rows))
  complete <- colSums(is.na(numeric)) == 0
  mean_row <- c("**mean over rows**", "", if (with_truth) fmt(mean(cell_values(rows, set, "truth", "score"))),
                ifelse(complete, fmt(colMeans(numeric)), "–"), "", "")
  body <- rbind(cbind(rows$label, big(rows$n), truth, cells, best_name, with_spread(cmp)), mean_row)
  list(table = md_table(c("copula or data", "n", if (with_truth) "truth", heading(estimator_names),
                          "best peer", sprintf("%s − best peer (sd)", lead_name)),
                        body, c("---", "---:", if (with_truth) "---:", rep("---:", length(estimator_names)),
                                "---", "---:")),
       rows = rows, cmp = cmp)
}

miss_lines <- function(scored, what) {
  cmp <- scored$cmp
  rows <- scored$rows
  ok <- !is.na(cmp$difference)
  behind <- which(ok & cmp$difference < 0)
  c(sprintf("- %s, mass 1: %s at least as good as the best peer on %d of %d rows%s", what,
            lead_name, sum(cmp$difference[ok] >= 0), sum(ok),
            if (length(behind)) "; behind on" else "."),
    if (length(behind))
      sprintf("  - %s, n = %s: %s behind %s", rows$label[behind], big(rows$n[behind]),
              fmt(-cmp$difference[behind]), peer_names[cmp$best[behind]]))
}

main_scores <- score_table("main", "normalised", TRUE)
main_raw <- score_table("main", "score", TRUE)
held_scores <- score_table("held-out copula", "normalised", TRUE)
held_raw <- score_table("held-out copula", "score", TRUE)
real_scores <- score_table("real data", "normalised", FALSE)
real_raw <- score_table("real data", "score", FALSE)

# Fit time: mean seconds per fit, per set and n (the real data sets together).
time_groups <- local({
  sim <- unique(results[results$set != "real data", c("set", "n")])
  sim <- sim[order(sim$set != "main", sim$n), ]
  real <- results$n[results$set == "real data"]
  list(sim = sim, real = if (length(real)) range(real))
})
time_cells <- function(keep_group) sapply(estimator_names, function(e) {
  part <- results[keep_group & results$estimator == e, ]
  if (!nrow(part) || all(part$status == "not run")) return("not run")
  t <- part$fit_time[part$status != "not run"]
  paste0(fmt_time(mean(t)), if (any(part$status == "not run")) " (some not run)" else "")
})
time_body <- rbind(
  do.call(rbind, lapply(seq_len(nrow(time_groups$sim)), function(i) {
    g <- time_groups$sim[i, ]
    c(g$set, big(g$n), time_cells(results$set == g$set & results$n == g$n))
  })),
  if (!is.null(time_groups$real))
    c("real data", sprintf("%s to %s", big(time_groups$real[1]), big(time_groups$real[2])),
      time_cells(results$set == "real data")))
time_table <- md_table(c("set", "n", heading(estimator_names)), time_body,
                       c("---", "---:", rep("---:", length(estimator_names))))

# Mass over the unit square on the lattice, mean per set and n; the truth's
# shows what the midpoint rule itself misses where a density is unbounded.
mass_groups <- rbind(time_groups$sim, if (!is.null(time_groups$real)) data.frame(set = "real data", n = NA))
mass_body <- do.call(rbind, lapply(seq_len(nrow(mass_groups)), function(i) {
  g <- mass_groups[i, ]
  keep <- results$set == g$set & (is.na(g$n) | results$n == g$n) & results$status == "ok"
  truth_mass <- if (g$set == "real data") NA_real_
    else mean(truths$lattice_mass[truths$label %in% unique(results$label[keep])])
  c(g$set, if (is.na(g$n)) "all" else big(g$n), fmt(truth_mass),
    vapply(estimator_names, function(e) {
      v <- results$mass[keep & results$estimator == e]
      if (length(v)) fmt(mean(v)) else "–"
    }, character(1)))
}))
mass_table <- md_table(c("set", "n", "truth (exactly 1)", heading(estimator_names)), mass_body,
                       c("---", "---:", "---:", rep("---:", length(estimator_names))))

# Dependence measures: estimate − truth per row (mean over the replications),
# its sign flipped where the truth is negative (so that a negative bias is
# always one towards independence), then the mean and the mean absolute
# value over the rows.
bias_table <- function(set, n = NULL) {
  rows <- rows_of_sorted(set)
  if (!is.null(n)) rows <- rows[rows$n == n, , drop = FALSE]
  truth_of_row <- truths[match(rows$label, truths$label), ]
  one <- function(values, what) {
    b <- (values - truth_of_row[[what]]) * ifelse(truth_of_row[[what]] < 0, -1, 1)
    if (any(is.na(b))) c("–", "–") else c(fmt_signed(mean(b)), fmt(mean(abs(b))))
  }
  body <- do.call(rbind, lapply(estimator_names, function(e) {
    status <- status_of(rows, set, e)
    if (all(status == "not run")) return(c(heading(e), rep("not run", 6L)))
    c(heading(e), unlist(lapply(c("rho", "tau", "mi"), function(w)
      one(ifelse(status == "ok", cell_values(rows, set, e, w), NA_real_), w))))
  }))
  lattice_row <- c("truth read on the lattice", unlist(lapply(c("rho", "tau", "mi"), function(w)
    one(truth_of_row[[paste0("lattice_", w)]], w))))
  md_table(c("estimator", "Spearman: bias", "mean abs.", "Kendall: bias", "mean abs.",
             "MI: bias", "mean abs."), rbind(lattice_row, body), c("---", rep("---:", 6)))
}
truth_table <- md_table(
  c("copula", "Spearman's rho", "copula::rho()", "Kendall's tau", "MI (nats)", "MI s.e.",
    "lattice: mass", "rho", "tau", "MI"),
  cbind(truths$label, fmt(truths$rho), fmt(truths$rho_copula_pkg), fmt(truths$tau), fmt(truths$mi),
        fmt(truths$mi_se), fmt(truths$lattice_mass), fmt(truths$lattice_rho), fmt(truths$lattice_tau),
        fmt(truths$lattice_mi)),
  c("---", rep("---:", 9)))

# Failures, points at density 0 and warnings.
problems <- results[results$estimator != "truth" &
                      (results$status == "failed" | (!is.na(results$bad) & results$bad > 0)), ]
problem_lines <- if (nrow(problems)) {
  problems$what <- ifelse(problems$status == "failed", problems$note, "fresh points at density <= 0")
  problems$fits <- 1L
  problems$points <- ifelse(is.na(problems$bad), 0L, problems$bad)
  agg <- aggregate(cbind(fits, points) ~ estimator + set + label + n + what, problems, sum)
  sprintf("- %s, %s, n = %s: %s, in %d fit(s)%s", agg$estimator, agg$label, big(agg$n), agg$what, agg$fits,
          ifelse(agg$points > 0, sprintf(" (%d points in all)", agg$points), ""))
}
not_run <- unique(results[results$status == "not run", c("estimator", "set", "n", "note")])
not_run_lines <- if (nrow(not_run))
  sprintf("- %s, %s, n = %s: %s", not_run$estimator, not_run$set, big(not_run$n), sub("^not run: ", "", not_run$note))
warnings_seen <- unique(results[results$status == "ok" & results$note != "", c("estimator", "note")])
warning_lines <- if (nrow(warnings_seen))
  sprintf("- %s warned: %s", warnings_seen$estimator, substr(warnings_seen$note, 1, 200))
# kelno auto's stack: the weight of each family, mean over the replications.
weights_table <- if ("kelno auto" %in% estimator_names) {
  d <- results[results$estimator == "kelno auto" & results$status == "ok" & results$detail != "", ]
  if (nrow(d)) {
    parts <- lapply(strsplit(d$detail, ", ", fixed = TRUE), function(p) {
      v <- as.double(sub("^.* ", "", p))
      setNames(v, sub(" [^ ]*$", "", p))
    })
    families <- unique(unlist(lapply(parts, names)))
    w <- t(vapply(parts, function(p) ifelse(families %in% names(p), p[families], 0), double(length(families))))
    w <- matrix(w, nrow(d), dimnames = list(NULL, families))
    key <- paste(d$set, d$case, d$n)
    order_sets <- match(d$set, names(case_sets))
    keys <- unique(key[order(order_sets, d$n, d$case)])
    first <- d[match(keys, key), ]
    body <- t(vapply(keys, function(k) formatC(colMeans(w[key == k, , drop = FALSE]), format = "f", digits = 2),
                     character(length(families))))
    md_table(c("set", "copula or data", "n", families),
             cbind(first$set, first$label, big(first$n), matrix(body, length(keys))),
             c("---", "---", "---:", rep("---:", length(families))))
  }
}

lib_versions <- run[, c("kelno", "copula", "kdecopula", "ks", "rvinecopulib")]
block <- c(
  "### Run",
  "",
  sprintf("- %s; %s; kelno %s (commit %s), copula %s, kdecopula %s, ks %s, rvinecopulib %s; kelno's methods: %s",
          run$taken, run$r, lib_versions$kelno, run$commit, lib_versions$copula, lib_versions$kdecopula,
          lib_versions$ks, lib_versions$rvinecopulib, paste(kelno_methods, collapse = ", ")),
  sprintf(paste("- main set: replications %s at n = %s, one at n = %s; held-out copulas: %s at n = %s;",
                "%s fresh points each; real data: %s half splits; %s fits at once; load average %s at the",
                "start; %.1f minutes in all"),
          run$replications, paste(big(sizes), collapse = " and "), big(large_size), run$held_out_replications,
          big(held_out_size), big(run$fresh), run$splits, run$cores, run$load, run$minutes),
  "",
  "### Mean log copula density on the fresh points, mass 1 (main table)",
  "",
  paste("Every estimate divided by its mass over the unit square (below) before the log score; higher is",
        "better, independence scores 0, the truth is the ceiling (the true density, not normalised: it has",
        "mass 1). Mean over the replications. \"best peer\": the peer of highest mean in the row;",
        sprintf("\"%s − best peer\" pairs them replication by replication (sd over the replications).", lead_name),
        "* marks a package's default (rank_density(), kdecop() and bicop(family_set = \"tll\")).",
        "kelno's columns are rank_density(method = ) at its defaults: \"auto\" stacks the families."),
  "",
  main_scores$table,
  "",
  miss_lines(main_scores, "Main set"),
  "",
  "### The same, raw scores",
  "",
  "The estimates as they come; an estimate of mass Z gains log Z.",
  "",
  main_raw$table,
  "",
  "### Held-out copulas, mass 1",
  "",
  sprintf("Copulas not in the main set; %s fresh points each.", big(run$fresh)),
  "",
  held_scores$table,
  "",
  miss_lines(held_scores, "Held-out copulas"),
  "",
  "### Real data, mass 1",
  "",
  paste("Pseudo-observations rank/(n + 1) from the ranks of the full data set; each estimator is fitted",
        "on a random half (n is the half's size) and scored on the other half's pseudo-observations, the",
        "mean over the splits."),
  "",
  real_scores$table,
  "",
  miss_lines(real_scores, "Real data"),
  "",
  "### Held-out copulas and real data, raw scores",
  "",
  held_raw$table,
  "",
  real_raw$table,
  "",
  "### Fit time, mean seconds per fit",
  "",
  paste("The fit only (kelno: the bandwidth selection and the grid; the peers: their default bandwidth",
        "selection and fit), not the evaluation. kelno in one process (option kelno.threads = 1);",
        sprintf("%s fits ran at once on a shared machine.", run$cores)),
  "",
  time_table,
  "",
  "### Dependence measures: bias against the truth",
  "",
  paste("Each estimate read on the 400 × 400 midpoint lattice as a piecewise-constant density of mass 1;",
        "Spearman's rho, Kendall's tau and the mutual information (nats) by the formulas of",
        "summary.kelno_density(). Bias: estimate − truth per row (mean over the replications), then the",
        "mean over the rows and the mean of its absolute value; where the truth is negative (held-out",
        "copulas) the difference is counted with its sign flipped, so that a negative bias always means an",
        "estimate nearer independence than the truth. \"truth read on the lattice\": the true density",
        "through the same lattice, what the reading alone costs."),
  "",
  unlist(lapply(sort(unique(results$n[results$set == "main"])), function(n)
    c(sprintf("Main set, n = %s:", big(n)), "", bias_table("main", n), ""))),
  "Held-out copulas:",
  "",
  bias_table("held-out copula"),
  "",
  "The copulas' own measures:",
  "",
  paste("Spearman's rho as 12 ∫∫ C − 3 by the midpoint rule on 2000 × 2000 where C has a closed form,",
        "the closed form for the Gaussian, and for the t copula 6/π E asin(ρ W₁/√((W₁+W₂)(W₁+W₃))) over",
        "inverse-gamma W (2.5·10⁷ draws); copula::rho() beside it where it has one. Kendall's tau from",
        sprintf("copula::tau(); the mixture's rho and tau are 0 by symmetry. MI: the mean of log c over %s draws.",
                big(truth_draws))),
  "",
  truth_table,
  "",
  "### Mass of the estimates over the unit square",
  "",
  paste("The midpoint rule on the 400 × 400 lattice through each estimator's own evaluation (kelno's",
        "predict() reads its grid cell by cell for \"rank\", bilinearly between the cell centres for the",
        "other families); mean over the fits. A mass Z adds log Z to a raw score."),
  "",
  mass_table,
  "",
  "### Failures, fits not run, warnings",
  "",
  if (length(problem_lines)) problem_lines else "- No fit failed; no fresh point fell at density 0.",
  if (length(not_run_lines)) not_run_lines else "- Every estimator ran at every size.",
  if (length(warning_lines)) warning_lines else "- No fit warned.",
  if (length(weights_table))
    c("", "### kelno auto's stack", "",
      "The weight of each family in the stack rank_density(method = \"auto\") fitted, mean over the replications.",
      "", weights_table))

writeLines(block, out_file(".md"))
writeLines(block)
if (!quick) {
  write_readme_block("quality", block)
}
