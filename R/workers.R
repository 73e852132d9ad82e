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
#' that number, with a warning, as are `threads` and a number `cl`. No call
#' has more forked processes at work at once than this number (or
#' `threads`), and none forks from a forked process: the default fit of
#' [rank_density()] fits its probit families each in a process of its own
#' while the rank family's evaluations share the processes they leave.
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
  cores <- machine_cores()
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
# `threads` NULL is kelno_threads(), or 1 with workers. Only the process that
# made the plan forks (`pid`): a forked process runs everything in turn, so
# no process forks again and the processes at work never exceed the plan's.
# Without fork (Windows) everything runs in turn; under the check's limit at
# most 2 forked processes run at once. `progress` says whether long work
# shows a progress bar (kelno.progress).
execution_plan <- function(threads = NULL, workers = NULL) {
  forking <- can_fork()
  if (is.numeric(workers) && !forking) workers <- 1L
  if (is.numeric(workers) && check_limits_cores()) workers <- min(workers, 2L)
  if (is.null(threads)) threads <- if (is.null(workers)) kelno_threads() else 1L
  with_threads(list(workers = workers, pid = Sys.getpid(), progress = show_progress()), if (forking) threads else 1L)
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

# `plan` for work whose progress another bar already shows.
without_progress <- function(plan) {
  plan$progress <- FALSE
  plan
}

# Whether this process may fork for `plan`: the one that made it, where R
# can fork.
forks_here <- function(plan) can_fork() && identical(plan$pid, Sys.getpid())

# Whether long work shows progress: the option kelno.progress, TRUE or
# FALSE, or by default in interactive sessions.
show_progress <- function() {
  option <- getOption("kelno.progress")
  if (is.null(option)) return(interactive())
  if (!is.logical(option) || length(option) != 1L || is.na(option))
    stop_arg("kelno.progress", "must be TRUE, FALSE or NULL, not ", describe_value(option))
  option
}

worker_count <- function(workers) {
  if (inherits(workers, "cluster")) length(workers)
  else if (identical(workers, "future")) future::nbrOfWorkers()
  else max(workers, 1L)
}

# `evaluate` at every candidate on the workers of `plan`, as a vector. A
# cluster node receives `evaluate` with its data; its enclosure refers to the
# kelno namespace by name, which the node loads as it reads it.
evaluate_candidates <- function(candidates, evaluate, plan, bar) {
  workers <- plan$workers
  # In chunks of one candidate per worker when the bar shows, so it moves.
  chunk_size <- if (bar$shown) worker_count(workers) else length(candidates)
  chunks <- split(seq_along(candidates), (seq_along(candidates) - 1L) %/% chunk_size)
  criterion <- double(length(candidates))
  for (chunk in chunks) {
    values <- map_bandwidths(candidates[chunk], evaluate, plan)
    criterion[chunk] <- unlist(values)
    bar$tick(length(chunk))
  }
  criterion
}

# How messages name the evaluation (or `what`) at bw.
evaluation_label <- function(bw, what = "the evaluation") sprintf("%s at bw = %s", what, format(bw, digits = 6))

# `fun` over the bandwidths `candidates` on the workers of `plan` (as
# map_workers()): a list of single numbers, in the order of `candidates`,
# each refused when it is not, naming its bandwidth.
map_bandwidths <- function(candidates, fun, plan, ...) {
  labels <- vapply(candidates, evaluation_label, "")
  map_workers(as.list(candidates), function(bw) fun(bw, ...), plan, labels, check_number_result)
}

# `fun` over the list `tasks` on the workers of `plan`: NULL in this
# process, a number of forked workers, a cluster from parallel::makeCluster(),
# or "future" for the plan set with future::plan(). A list in the order of
# `tasks`: a result that is missing, NULL, an error or refused by `check`
# (by default nothing is) ends the work, named by its label in `labels`,
# wherever it came from.
map_workers <- function(tasks, fun, plan, labels, check = function(value, task) NULL) {
  workers <- plan$workers
  if (is.numeric(workers)) return(run_tasks(tasks, fun, plan, labels, check, processes = workers))
  values <- if (is.null(workers)) {
    lapply(tasks, fun)
  } else if (inherits(workers, "cluster")) {
    parallel::parLapply(workers, tasks, fun)
  } else {
    if (!requireNamespace("future.apply", quietly = TRUE))
      stop("'cl' = \"future\" needs the package future.apply; install it with install.packages(\"future.apply\")",
           call. = FALSE)
    future.apply::future_lapply(tasks, fun, future.seed = TRUE)
  }
  if (!is.list(values) || length(values) != length(tasks))
    stop_work(sprintf("the workers returned %s for %d tasks", describe_result(values), length(tasks)))
  for (k in seq_along(values)) {
    problem <- result_problem(values[[k]], check, tasks[[k]])
    if (!is.null(problem)) stop_work(sprintf("%s %s", labels[k], problem))
  }
  values
}

# A criterion: a single number (-Inf included).
check_number_result <- function(value, task) {
  if (!is.numeric(value) || length(value) != 1L) paste("returned", describe_result(value))
}

# What is wrong with a worker's `value` (NULL when nothing is) by `check`.
result_problem <- function(value, check, task = NULL) {
  if (is.null(value)) return("returned nothing (NULL)")
  if (inherits(value, "try-error")) return(paste("failed:", failure_message(value)))
  check(value, task)
}

# A value in a message: its class and length, not its contents.
describe_result <- function(value) {
  if (is.null(value)) return("NULL")
  sprintf("%s of length %d", paste(class(value), collapse = "/"), length(value))
}

# The message of a try-error.
failure_message <- function(value) {
  condition <- attr(value, "condition")
  if (inherits(condition, "condition")) conditionMessage(condition) else sub("\n$", "", as.character(value))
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

# Kernel products above which one evaluation shows its blocks' progress:
# about a minute or more in one process (bench/README.md, "Figures behind
# the constants in the code").
progress_min_work <- 5e10

# The blocks of one evaluation over the forked processes of `plan`, or in
# turn in this process; `labels` name them in messages and
# `check` refuses a piece of the wrong kind. A bar shows for an evaluation
# of `work` kernel products from progress_min_work on, when the plan says.
run_blocks <- function(blocks, fun, plan, labels = sprintf("block %d of %d", seq_along(blocks), length(blocks)),
                       check = function(value, task) NULL, work = 0) {
  bar <- progress_bar(length(blocks), show = isTRUE(plan$progress) && work >= progress_min_work)
  on.exit(bar$close())
  run_tasks(blocks, fun, plan, labels, check, processes = plan$forks, tick = bar$tick)
}

# `fun` over `tasks`, at most `processes` forked at once when the plan lets
# this process fork (otherwise in turn here), the results in the order of
# the tasks. Every result is checked as it arrives: the first that is
# missing (a process killed), an error or refused by `check` ends the work
# at once, with the other processes, and is reported by its label. However
# the work ends (an error, an interrupt), no forked process outlives it.
run_tasks <- function(tasks, fun, plan, labels, check, processes, tick = function(k) NULL) {
  if (length(tasks) < 2L || processes < 2L || !forks_here(plan)) {
    results <- vector("list", length(tasks))
    for (k in seq_along(tasks)) {
      results[[k]] <- run_checked(fun, tasks[[k]], labels[k], check)
      tick(1L)
    }
    return(results)
  }
  set <- forked_set(tasks, fun, labels, check)
  on.exit(stop_forked(set))
  while (!all(set$done)) {
    fill_slots(set, processes)
    collect_forked(list(set), timeout = 0.5, tick = tick)
  }
  wait_until_gone(set$exiting)
  set$results
}

# `x` (a vector or list) cut into k consecutive parts of nearly equal
# length, in order.
even_parts <- function(x, k) unname(split(x, cut(seq_along(x), k, labels = FALSE)))

# `fun` of `task` in this process, labelled_call(), its value refused by
# `check` as an error naming `label`.
run_checked <- function(fun, task, label, check) {
  value <- labelled_call(fun, task, label)
  problem <- check(value, task)
  if (!is.null(problem)) stop_work(sprintf("%s %s", label, problem))
  value
}

# `fun` of `task`, its errors labelled but for refused arguments, which
# keep their message, and failures of other work, labelled already.
labelled_call <- function(fun, task, label) {
  tryCatch(fun(task), error = function(e) {
    if (inherits(e, c("kelno_argument_error", "kelno_work_error"))) stop(e)
    stop_work(sprintf("%s failed: %s", label, conditionMessage(e)))
  })
}

# Work that failed, as an error of class kelno_work_error.
stop_work <- function(message) {
  stop(structure(class = c("kelno_work_error", "error", "condition"), list(message = message, call = NULL)))
}

# Tasks for forked processes, with what has come back: an environment, so
# that collecting in one place (while another set is waited for) is seen
# everywhere.
forked_set <- function(tasks, fun, labels, check) {
  set <- new.env(parent = emptyenv())
  set$tasks <- tasks
  set$fun <- fun
  set$labels <- labels
  set$check <- check
  set$results <- vector("list", length(tasks))
  set$done <- logical(length(tasks))
  set$running <- list()          # job by its process id, with its task's index
  set$exiting <- integer(0)      # processes that have sent their result and end, and since when
  set$exiting_since <- double(0)
  set$started <- 0L
  set$parent <- Sys.getpid()
  set
}

# Forks the set's next task, if there is one: the child ties itself to this
# process (it ends with it) and sends back list(value) or the error.
start_forked <- function(set) {
  k <- set$started + 1L
  if (k > length(set$tasks)) return(FALSE)
  set$started <- k
  fun <- set$fun
  task <- set$tasks[[k]]
  parent <- set$parent
  job <- parallel::mcparallel({
    if (!native_bind_to_parent(parent)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    list(value = fun(task))
  }, mc.set.seed = FALSE)
  set$running[[as.character(job$pid)]] <- list(job = job, index = k)
  TRUE
}

# Waits up to `timeout` seconds for results of the running jobs of `sets`
# and takes those that came: a failure stops every set and ends the work.
collect_forked <- function(sets, timeout, tick = function(k) NULL) {
  jobs <- unlist(lapply(sets, function(set) lapply(set$running, `[[`, "job")), recursive = FALSE)
  if (!length(jobs)) return(invisible(NULL))
  # a process that ends without a result comes back NULL, with a warning
  came <- suppressWarnings(parallel::mccollect(unname(jobs), wait = FALSE, timeout = timeout))
  for (pid in names(came)) {
    set <- Filter(function(set) !is.null(set$running[[pid]]), sets)[[1L]]
    k <- set$running[[pid]]$index
    set$running[[pid]] <- NULL
    # whatever it sent, it ends now: no other takes its place before it is gone
    set$exiting <- c(set$exiting, as.integer(pid))
    set$exiting_since <- c(set$exiting_since, as.double(Sys.time()))
    value <- came[[pid]]
    problem <- if (is.list(value) && identical(names(value), "value")) {
      set$check(value$value, set$tasks[[k]])
    } else if (is.null(value)) {
      paste("ended without a result: its process was killed (by the system, for lack of memory,",
            "or by a signal)")
    } else if (inherits(value, "try-error")) {
      condition <- attr(value, "condition")
      if (inherits(condition, "kelno_argument_error")) {
        for (other in sets) stop_forked(other)
        stop(condition)
      }
      paste("failed:", failure_message(value))
    } else {
      paste("returned", describe_result(value))
    }
    if (!is.null(problem)) {
      for (other in sets) stop_forked(other)
      stop_work(sprintf("%s %s", set$labels[k], problem))
    }
    set$results[k] <- list(value$value)
    set$done[k] <- TRUE
    if (identical(set, sets[[1L]])) tick(1L)
  }
  invisible(NULL)
}

# Ends every running process of the set, waits for each to be gone, and
# starts no more.
stop_forked <- function(set) {
  set$started <- length(set$tasks)
  jobs <- unname(lapply(set$running, `[[`, "job"))
  set$running <- list()
  if (length(jobs)) {
    # a job not yet collected is not reaped (parallel reaps a child only
    # once its pipe is closed), so its id is still its own
    for (job in jobs) tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  }
  wait_until_gone(c(set$exiting, vapply(jobs, `[[`, integer(1), "pid")))
  set$exiting <- integer(0)
  set$exiting_since <- double(0)
  invisible(NULL)
}

# The set's processes at work or still ending (an ending one is counted for
# at most `seconds`: parallel has told it to end).
busy_processes <- function(set, seconds = 5) {
  if (length(set$exiting)) {
    ending <- tools::pskill(set$exiting, 0L) & as.double(Sys.time()) - set$exiting_since < seconds
    set$exiting <- set$exiting[ending]
    set$exiting_since <- set$exiting_since[ending]
  }
  length(set$running) + length(set$exiting)
}

# Starts the set's waiting tasks while fewer than `slots` of its processes
# are busy, waiting for an ending one when that is what keeps a slot.
fill_slots <- function(set, slots) {
  while (set$started < length(set$tasks)) {
    if (busy_processes(set) < slots) {
      start_forked(set)
    } else if (length(set$exiting)) {
      Sys.sleep(0.001)
    } else {
      break
    }
  }
  invisible(NULL)
}

# Waits, up to `seconds`, until the processes `pids` (children that have
# ended or been told to, and that parallel reaps) are gone.
wait_until_gone <- function(pids, seconds = 5) {
  until <- Sys.time() + seconds
  for (pid in pids) {
    while (tools::pskill(pid, 0L) && Sys.time() < until) Sys.sleep(0.001)
  }
  invisible(NULL)
}
