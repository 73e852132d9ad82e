# Work over R processes: the plan of execution that every exported function
# resolves once from its `threads` and `cl` and hands down as an argument,
# many candidates over workers, and the blocks of one evaluation over forked
# processes.

#' Number of processes for one likelihood evaluation
#'
#' `threads` of [loo_loglik()] and [select_bw()] defaults to
#' `kelno_threads()`: the option `kelno.threads` when it is set, otherwise the
#' number of cores ([parallel::detectCores()]) up to 8, and at most 2 when
#' `_R_CHECK_LIMIT_CORES_` is set (as under `R CMD check`). On Windows, where
#' R cannot fork, it is 1. An option above the number of cores is capped at
#' that number, with a warning, as are `threads` and a number `cl`.
#'
#' @return A whole number, at least 1.
#' @examples
#' kelno_threads()
#' old <- options(kelno.threads = 2)
#' kelno_threads()
#' options(old)
#' @export
kelno_threads <- function() {
  option <- getOption("kelno.threads")
  if (!is.null(option)) return(check_threads(option, "kelno.threads"))
  if (!can_fork()) return(1L)
  cores <- parallel::detectCores()
  if (is.na(cores) || cores < 1L) cores <- 1L
  if (check_limits_cores()) return(as.integer(min(cores, 2L)))
  as.integer(min(cores, 8L))
}

# R forks processes everywhere but on Windows.
can_fork <- function() .Platform$OS.type != "windows"

# R CMD check --as-cran allows two processes.
check_limits_cores <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(limit) && !identical(tolower(limit), "false")
}

# How the work of a call runs: `threads` processes share each evaluation by
# blocks of rows (R/split.R), at most `forks` of them forked at once, and
# `workers` take the candidates of a search: NULL (this process), a number
# of forked workers, a cluster from parallel::makeCluster() or "future".
# `threads` NULL is kelno_threads(), or 1 with workers, so that the workers
# do not fork in turn. Without fork (Windows) everything runs in turn; under
# the check's limit at most 2 forked workers run (mclapply() refuses more).
execution_plan <- function(threads = NULL, workers = NULL) {
  forking <- can_fork()
  if (is.numeric(workers) && !forking) workers <- 1L
  if (is.numeric(workers) && check_limits_cores()) workers <- min(workers, 2L)
  if (is.null(threads)) threads <- if (is.null(workers)) kelno_threads() else 1L
  with_threads(list(workers = workers), if (forking) threads else 1L)
}

# `plan` with `threads` processes for each evaluation.
with_threads <- function(plan, threads) {
  plan$threads <- threads
  plan$forks <- if (check_limits_cores()) min(threads, 2L) else threads
  plan
}

# `plan` for work done in this process: each evaluation keeps its processes.
in_this_process <- function(plan) {
  plan$workers <- NULL
  plan
}

worker_count <- function(workers) {
  if (inherits(workers, "cluster")) length(workers)
  else if (identical(workers, "future")) future::nbrOfWorkers()
  else max(workers, 1L)
}

# `evaluate` at every candidate on `workers`, as a vector. A cluster node
# receives `evaluate` with its data; its enclosure refers to the kelno
# namespace by name, which the node loads as it reads it.
evaluate_candidates <- function(candidates, evaluate, workers, bar) {
  # In chunks of one candidate per worker when the bar shows, so it moves.
  chunk_size <- if (bar$shown) worker_count(workers) else length(candidates)
  chunks <- split(seq_along(candidates), (seq_along(candidates) - 1L) %/% chunk_size)
  criterion <- double(length(candidates))
  for (chunk in chunks) {
    values <- map_bandwidths(candidates[chunk], evaluate, workers)
    criterion[chunk] <- unlist(values)
    bar$tick(length(chunk))
  }
  criterion
}

# `fun` over the bandwidths `candidates`, wherever `workers` says: NULL in
# this process, a number of forked workers, a cluster from
# parallel::makeCluster(), or "future" for the plan set with future::plan().
# A list, in the order of `candidates`.
map_bandwidths <- function(candidates, fun, workers, ...) {
  values <- if (is.null(workers)) {
    lapply(candidates, fun, ...)
  } else if (inherits(workers, "cluster")) {
    parallel::parLapply(workers, candidates, fun, ...)
  } else if (identical(workers, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE))
      stop("'cl' = \"future\" needs the package future.apply; install it with install.packages(\"future.apply\")",
           call. = FALSE)
    future.apply::future_lapply(candidates, fun, ..., future.seed = TRUE)
  } else if (workers > 1L) {
    parallel::mclapply(candidates, fun, ..., mc.cores = workers)
  } else {
    lapply(candidates, fun, ...)
  }
  failed <- vapply(values, inherits, logical(1), what = "try-error")
  if (any(failed)) stop("a worker failed: ", values[[which(failed)[1L]]], call. = FALSE)
  values
}

# A text progress bar that may stay hidden; ticks past `total` are absorbed.
progress_bar <- function(total, show) {
  if (!show) return(list(shown = FALSE, tick = function(k) NULL, close = function() NULL))
  bar <- utils::txtProgressBar(max = total, style = 3)
  done <- 0
  list(shown = TRUE,
       tick = function(k) {
         done <<- min(done + k, total)
         utils::setTxtProgressBar(bar, done)
       },
       close = function() {
         utils::setTxtProgressBar(bar, total)
         close(bar)
       })
}

# The blocks over the forked processes of `plan`, or in turn in one.
run_blocks <- function(blocks, fun, plan) {
  cores <- min(plan$forks, length(blocks))
  pieces <- if (cores > 1L) {
    parallel::mclapply(blocks, fun, mc.cores = cores)
  } else {
    lapply(blocks, fun)
  }
  failed <- vapply(pieces, function(p) inherits(p, "try-error") || is.null(p), logical(1))
  if (any(failed)) {
    first_failed <- pieces[[which(failed)[1L]]]
    stop("a worker process failed: ",
         if (is.null(first_failed)) "it returned nothing (killed?)" else first_failed, call. = FALSE)
  }
  pieces
}
