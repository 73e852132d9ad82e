# One evaluation shared by blocks of rows, the thread default, the map over
# bandwidths, and the search on subsamples against the exhaustive one.

forking <- .Platform$OS.type != "windows"
# split_loglik() with the processes of `threads`, as an exported function plans them.
split_loglik <- function(ranks, bw, n_offset, method, threads, ...) {
  kelno:::split_loglik(ranks, bw, n_offset, method, kelno:::execution_plan(threads), ...)
}

# Ranks of several kinds, with rows sorted on the first column for "window".
split_cases <- function() {
  set.seed(21)
  n <- 900
  z <- rnorm(n)
  list(
    permutations = cbind(rnorm(n), 0.6 * z + rnorm(n), rexp(n)),
    # many rows on each first-column value, so window ends fall on repeats
    repeated_first = cbind(sample(40, n, TRUE), rnorm(n)),
    few_values = cbind(sample(4, n, TRUE), sample(3, n, TRUE)),
    mid_ranks = cbind(round(z, 1), round(rnorm(n), 1)),
    one_column = cbind(round(rnorm(n), 2))
  )
}

test_that("split evaluations give the bits of the single call", {
  for (name in names(split_cases())) {
    x <- split_cases()[[name]]
    for (ties in c("average", "min")) {
      ranks <- kelno:::rank_columns(x, ties)
      storage.mode(ranks) <- "double"
      sorted <- sort_first(ranks)
      settings <- list(c(0.4, 1), c(2, -2.5), c(17, 0.75), c(150, 0))
      for (setting in settings) {
        bw <- setting[1]
        n_offset <- setting[2]
        info <- sprintf("%s, ties %s, bw %g, n_offset %g", name, ties, bw, n_offset)
        whole_window <- window_loglik(sorted, bw, n_offset)
        whole_pairs <- allpairs_loglik(ranks, bw, n_offset)
        for (threads in 2:3) {
          expect_identical(split_loglik(sorted, bw, n_offset, "window", threads, min_work = 0),
                           whole_window, info = paste(info, threads, "window"))
          if (ncol(ranks) >= 2L)
            expect_identical(split_loglik(sorted, bw, n_offset, "window", threads - 1L, min_work = 0,
                                          tiles = TRUE),
                             whole_window, info = paste(info, threads - 1L, "window in tiles"))
          expect_identical(split_loglik(ranks, bw, n_offset, "pairs", threads, min_work = 0),
                           whole_pairs, info = paste(info, threads, "pairs"))
        }
      }
    }
  }
})

test_that("blocks padded to the routine's faster path keep the bits", {
  set.seed(22)
  n <- 3000
  ranks <- sort_first(cbind(as.double(1:n), as.double(sample(n))))
  first <- as.integer(ranks[, 1] - 1)
  blocks <- kelno:::window_blocks(first, trunc(3 * 30 + 1), 3L)
  middle <- blocks[[2]]
  padded <- kelno:::pad_window_block(ranks[middle$rows, ], middle, trunc(3 * 30 + 1))
  expect_gt(nrow(padded), length(middle$rows))
  expect_gt(attr(padded, "shift"), 0)
  for (bw in c(10, 30, 100))
    expect_identical(split_loglik(ranks, bw, 1, "window", 3L, min_work = 0), window_loglik(ranks, bw))
})

test_that("loo_loglik and select_bw give the same values with any number of processes", {
  skip_if_not(forking)
  set.seed(23)
  n <- 20000
  z <- rnorm(n)
  x <- cbind(z, 0.5 * z + rnorm(n))
  # at least 2e8 kernel products, where evaluations are shared out
  expect_identical(loo_loglik(x[1:10000, ], 2000, threads = 3), loo_loglik(x[1:10000, ], 2000, threads = 1))
  expect_identical(loo_loglik(x, 1000, method = "pairs", threads = 3),
                   loo_loglik(x, 1000, method = "pairs", threads = 1))
  y <- x[1:2500, ]
  expect_identical(without_fields(select_bw(y, bw = c(300, 900), threads = 2)),
                   without_fields(select_bw(y, bw = c(300, 900), threads = 1)))
})

test_that("the default number of processes follows the option and the check limit", {
  old <- options(kelno.threads = NULL)
  on.exit(options(old))
  old_limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", NA)
  on.exit(if (is.na(old_limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
          else Sys.setenv("_R_CHECK_LIMIT_CORES_" = old_limit), add = TRUE)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_lte(kelno_threads(), 2L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "false")
  expect_lte(kelno_threads(), 8L)
  expect_gte(kelno_threads(), 1L)
  options(kelno.threads = 5)
  expect_identical(kelno_threads(), 5L)
  options(kelno.threads = 0)
  expect_error(kelno_threads(), "'kelno.threads' must be a whole number of processes, at least 1, not 0")
})

test_that("map_bandwidths gives the same list wherever it runs", {
  fun <- function(bw, shift) bw^2 + shift
  candidates <- c(0.5, 2, 7)
  expected <- lapply(candidates, fun, shift = 1)
  on <- function(workers) kelno:::execution_plan(1L, workers)
  expect_identical(kelno:::map_bandwidths(candidates, fun, on(NULL), shift = 1), expected)
  expect_identical(kelno:::map_bandwidths(candidates, fun, on(2L), shift = 1), expected)
  expect_error(kelno:::map_bandwidths(candidates, function(bw) stop("no"), on(2L)),
               "^the evaluation at bw = (0.5|2|7) failed: no$")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  expect_identical(kelno:::map_bandwidths(candidates, fun, on("future"), shift = 1), expected)
  set.seed(24)
  x <- cbind(rnorm(120), rnorm(120))
  expect_identical(without_fields(select_bw(x, cl = "future")), without_fields(select_bw(x, threads = 1)))
})

test_that("the search on subsamples finds the exhaustive bandwidth to 2%", {
  n <- 10000
  set.seed(25)
  z <- rnorm(n)
  w <- sqrt(3 / rchisq(n, 3))
  cases <- list(
    independent = cbind(runif(n), runif(n)),
    gaussian_0.3 = cbind(z, 0.3 * z + sqrt(0.91) * rnorm(n)),
    gaussian_0.7 = cbind(z, 0.7 * z + sqrt(0.51) * rnorm(n)),
    student_3 = w * cbind(z, 0.5 * z + sqrt(0.75) * rnorm(n)))
  for (name in names(cases)) {
    x <- cases[[name]]
    exhaustive <- select_bw(x, search = "exhaustive", threads = 2)
    fast <- select_bw(x, search = "subsample", threads = 2)
    expect_lt(abs(fast$bw / exhaustive$bw - 1), 0.02, label = name)
    expect_identical(fast$search, "subsample")
    # the reported criterion is an exact evaluation on all rows
    expect_equal(fast$criterion, sum(loo_loglik(x, fast$bw, scale = "copula", threads = 1)),
                 tolerance = 1e-12, info = name)
    if (name == "independent") {
      # the criterion rises up to the flattest kernel
      expect_true(fast$independence && exhaustive$independence, info = name)
    } else {
      expect_true(fast$curve$bw[1] < fast$bw && fast$bw < fast$curve$bw[nrow(fast$curve)], info = name)
    }
  }
})

test_that("the criterion estimated from some rows is their exact terms scaled up, and finds the exhaustive bandwidth", {
  # half the rows of five variables: the estimate's noise moves the
  # bandwidth by a few per cent here (less with more rows, more with fewer
  # variables and smaller bandwidths)
  old <- options(kelno.estimate_rows = 3000)
  on.exit(options(old))
  n <- 6000
  set.seed(28)
  z <- rnorm(n)
  w <- sqrt(3 / rchisq(n, 3))
  cases <- list(gaussian = sqrt(0.5) * z + sqrt(0.5) * matrix(rnorm(n * 5), n, 5),
                student_3 = w * (sqrt(0.5) * z + sqrt(0.5) * matrix(rnorm(n * 5), n, 5)))
  for (name in names(cases)) {
    x <- cases[[name]]
    exhaustive <- select_bw(x, search = "exhaustive", threads = 2)
    estimated <- select_bw(x, search = "estimated", threads = 2)
    expect_lt(abs(estimated$bw / exhaustive$bw - 1), 0.05, label = name)
    expect_identical(estimated$search, "estimated")
    # n / 3000 times the exact terms of the rows at a stride of the sorted first column
    values <- loo_loglik(x, estimated$bw, scale = "copula", threads = 1)
    rows <- order(x[, 1])[kelno:::stride_rows(n, 3000)]
    expect_equal(estimated$criterion, n / 3000 * sum(values[rows]), tolerance = 1e-12, info = name)
    expect_identical(estimated$estimate$rows, 3000L)
    expect_equal(estimated$estimate$se, n * sd(values[rows]) / sqrt(3000) * sqrt(1 - 3000 / n),
                 tolerance = 1e-12, info = name)
  }
  expect_output(print(estimated), "estimate:  every criterion from the leave-one-out terms of 3,000 of the 6,000 rows")
  expect_output(print(summary(estimated)), "estimated from the terms of 3,000 of the rows, standard error")
  # from all rows, the estimate is the exact criterion and the search the exact one
  options(kelno.estimate_rows = n)
  fields <- c("bw", "criterion", "curve", "start")
  expect_identical(select_bw(x, search = "estimated", threads = 2)[fields],
                   select_bw(x, search = "subsample", threads = 2)[fields])
  # "auto" estimates where one exact evaluation at the start would cost too much
  # (with three variables or more: two give a criterion too flat for the estimate)
  x <- x[rep(seq_len(n), length.out = 21000), 1:3] + rnorm(63000) * 1e-3
  options(kelno.estimate_rows = 4000)
  expect_identical(select_bw(x, threads = 2)$search, "subsample")
  options(kelno.estimate_min_work = 0)
  expect_identical(select_bw(x, threads = 2)[c("bw", "criterion", "search", "estimate")],
                   select_bw(x, search = "estimated", threads = 2)[c("bw", "criterion", "search", "estimate")])
  expect_identical(select_bw(x[, 1:2], threads = 2)$search, "subsample")
})

test_that("the subsample draws no random numbers and ignores the row order", {
  set.seed(26)
  n <- 6000
  z <- rnorm(n)
  x <- cbind(z, 0.5 * z + rnorm(n), rexp(n))
  seed <- .Random.seed
  sel <- select_bw(x, search = "subsample", threads = 1)
  expect_identical(.Random.seed, seed)
  # the same observations in another order give the same bits
  expect_identical(select_bw(x[sample(n), ], search = "subsample", threads = 1)[c("bw", "criterion", "curve")],
                   sel[c("bw", "criterion", "curve")])
  expect_identical(sel$start$sizes, c(750L, 3000L))
  expect_output(print(sel), "from subsamples of 750 and 3000 rows")
  expect_output(print(sel), "refined by parabolic steps in")
  expect_identical(select_bw(x[1:3000, ])$search, "exhaustive")
  # too few rows for subsamples: all of them are searched
  small <- select_bw(x[1:500, ], search = "subsample")
  expect_identical(small$search, "exhaustive")
  expect_identical(small[c("bw", "curve")], select_bw(x[1:500, ])[c("bw", "curve")])
})

test_that("processes beyond the machine's cores are capped with a warning", {
  x <- cbind(1:30, c(2:30, 1))
  cap <- "is more than the [0-9]+ (cores|processes allowed) of this machine; [0-9]+ are used"
  sel <- NULL
  expect_warning(sel <- select_bw(x, bw = 2, threads = 1e6), paste("^'threads' = 1e\\+06", cap))
  expect_lte(sel$threads, max(parallel::detectCores(), 1L, na.rm = TRUE))
  expect_warning(select_bw(x, bw = c(2, 4), cl = 1e6), paste("^'cl' = 1e\\+06", cap))
  expect_warning(loo_loglik(x, 2, threads = 5000), paste("^'threads' = 5000", cap))
  old <- options(kelno.threads = 1e6)
  on.exit(options(old))
  expect_warning(kelno_threads(), paste("^'kelno.threads' = 1e\\+06", cap))
})

test_that("a cluster whose nodes cannot load kelno is refused before any work", {
  cl <- tryCatch(parallel::makeCluster(1), error = function(e) NULL)
  skip_if(is.null(cl), "no local cluster could be started")
  on.exit(parallel::stopCluster(cl))
  # the node's library path without the one that holds kelno (a function of
  # the test's environment would bring the kelno namespace to the node)
  forget <- function() {
    .libPaths(character(0))
    nzchar(system.file(package = "kelno"))
  }
  environment(forget) <- globalenv()
  found <- parallel::clusterCall(cl, forget)[[1]]
  skip_if(found, "kelno is installed in the node's base or site library")
  expect_error(select_bw(cbind(1:20, 20:1), bw = c(1, 2), cl = cl),
               "'cl' is a cluster on whose node 1 kelno is not installed \\(or not on the library path\\)")
})

test_that("under the check's limit on cores a number of workers forks at most 2", {
  old_limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", NA)
  on.exit(if (is.na(old_limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
          else Sys.setenv("_R_CHECK_LIMIT_CORES_" = old_limit))
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_lte(kelno:::execution_plan(NULL, 5L)$workers, 2L)
  x <- cbind(1:30, c(2:30, 1))
  expect_identical(without_fields(select_bw(x, bw = c(1, 2, 3), cl = 3)),
                   without_fields(select_bw(x, bw = c(1, 2, 3), threads = 1)))
})

test_that("a worker that dies, fails or returns the wrong thing is refused, naming its task", {
  skip_if_not(forking)
  on <- function(workers) kelno:::execution_plan(1L, workers)
  die_at_2 <- function(bw) {
    if (bw == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
    bw
  }
  # a process killed by the system comes back NULL: never shifted onto another bandwidth
  expect_error(kelno:::map_bandwidths(c(1.5, 2, 3.5), die_at_2, on(3L)),
               "^the evaluation at bw = 2 ended without a result: its process was killed")
  # whichever worker answers first is refused first
  expect_error(kelno:::map_bandwidths(c(1.5, 2), function(bw) c(bw, bw), on(2L)),
               "^the evaluation at bw = (1.5|2) returned numeric of length 2")
  expect_error(kelno:::map_bandwidths(c(1.5, 2), function(bw) NULL, on(NULL)),
               "^the evaluation at bw = 1.5 returned nothing \\(NULL\\)")
  # the blocks of one evaluation
  plan <- kelno:::execution_plan(3L)
  blocks <- list(list(target = 1:2), list(target = 3:4), list(target = 5:6))
  kill_second <- function(block) {
    if (block$target[1] == 3L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    as.double(block$target)
  }
  check <- function(value, block) kelno:::piece_problem(value, length(block$target))
  expect_error(kelno:::run_blocks(blocks, kill_second, plan, check = check),
               "^block 2 of 3 ended without a result: its process was killed")
  expect_error(kelno:::run_blocks(blocks, function(block) 1, plan, check = check),
               "^block [1-3] of 3 returned numeric of length 1 where 2 log-sums were due$")
  expect_identical(kelno:::run_blocks(blocks, function(block) as.double(block$target), plan, check = check),
                   lapply(blocks, function(block) as.double(block$target)))
  # a refused argument keeps its message, from any process
  refuse <- function(block) kelno:::stop_arg("bw", "is refused here")
  expect_error(kelno:::run_blocks(blocks, refuse, plan), "^'bw' is refused here$")
  expect_error(kelno:::run_blocks(blocks[1], refuse, plan), "^'bw' is refused here$")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  expect_error(kelno:::map_bandwidths(c(1.5, 2), function(bw) if (bw == 2) NULL else bw, on("future")),
               "^the evaluation at bw = 2 returned nothing")
})

test_that("the first failure of forked tasks ends them at once, with every process", {
  skip_if_not(forking && has_proc())
  dir <- tempfile("together")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  plan <- kelno:::execution_plan(3L)
  long <- function(task) {
    Sys.sleep(10)
    writeLines("finished", file.path(dir, task))
    task
  }
  tasks <- list("long", "short", "failing")
  labels <- sprintf("the task \"%s\"", unlist(tasks))
  check <- function(value, task) NULL
  fun <- function(task) {
    switch(task, long = long(task), short = task,
           failing = {
             Sys.sleep(0.3)
             stop("cannot allocate vector of size 2.3 Gb")
           })
  }
  started <- Sys.time()
  expect_error(kelno:::run_tasks(tasks, fun, plan, labels, check, processes = 3L),
               "^the task \"failing\" failed: cannot allocate vector of size 2.3 Gb$")
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 8)
  expect_false(file.exists(file.path(dir, "long")))
  expect_identical(nrow(descendants(Sys.getpid())), 0L)
  # a process killed by the system, the same
  fun <- function(task) {
    if (task == "failing") tools::pskill(Sys.getpid(), tools::SIGKILL)
    if (task == "long") long(task) else task
  }
  expect_error(kelno:::run_tasks(tasks, fun, plan, labels, check, processes = 3L),
               "^the task \"failing\" ended without a result: its process was killed")
  expect_identical(nrow(descendants(Sys.getpid())), 0L)
  # without failures: every result in order, at once or in turn
  fun <- function(task) task
  expect_identical(kelno:::run_tasks(tasks, fun, plan, labels, check, processes = 3L), tasks)
  expect_identical(kelno:::run_tasks(tasks, fun, plan, labels, check, processes = 1L), tasks)
})

# A bandwidth search of the rank family in a child R process, its
# evaluations split over forked processes, `lines` after it. The script
# counts the machine's cores first (parallel::detectCores() runs a shell
# pipeline of its own) and then writes "ready": every process it starts
# after that is the fit's.
fit_script <- function(dir, n, lines = character(0), threads = "3") {
  c("invisible(kelno:::machine_cores())",
    sprintf("file.create(%s)", deparse(file.path(dir, "ready"))),
    sprintf("options(kelno.split_min_work = 0%s)", if (is.null(threads)) "" else
      paste0(", kelno.threads = ", threads)),
    sprintf("set.seed(1); z <- rnorm(%d); x <- cbind(z, 0.6 * z + rnorm(%d))", n, n),
    "result <- tryCatch({ rank_density(x, method = 'rank', grid = 64); 'done' },",
    "                   interrupt = function(e) 'interrupted')",
    sprintf("writeLines(result, %s)", deparse(file.path(dir, "result"))), lines)
}

# Starts fit_script() and returns its process id once it is ready.
start_fit <- function(dir, n, lines = character(0), threads = "3", env = character(0)) {
  pid <- start_r_script(fit_script(dir, n, lines, threads), dir, env)
  if (!wait_for(function() file.exists(file.path(dir, "ready")), 60)) {
    tools::pskill(pid, tools::SIGKILL)
    stop("the fit's script did not start")
  }
  pid
}

# The processes a plan of 3 forks at once: 2 under the check's limit.
forks_of_three <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(tolower(limit), "false")) 2L else 3L
}

# Samples the descendants of `pid` every 20 ms until `stop(found)` is TRUE
# of a sample: the most at once, their greatest depth and every one seen.
watch_descendants <- function(pid, stop, seconds = 120) {
  most <- 0L
  deepest <- 0L
  seen <- integer(0)
  until <- Sys.time() + seconds
  repeat {
    found <- descendants(pid)
    most <- max(most, nrow(found))
    deepest <- max(deepest, found$depth)
    seen <- union(seen, found$pid)
    if (isTRUE(stop(found)) || Sys.time() >= until) break
    Sys.sleep(0.02)
  }
  list(most = most, deepest = deepest, seen = seen)
}

test_that("a fit runs no more processes than its plan, forks none from a fork, and an interrupt leaves none", {
  skip_if_not(forking && has_proc())
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  result <- file.path(dir, "result")
  pid <- start_fit(dir, 60000, "Sys.sleep(60)")
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)
  # until its forked processes work, then for a second more
  forked <- NULL
  watched <- watch_descendants(pid, function(found) {
    if (is.null(forked) && nrow(found) >= 1L) forked <<- Sys.time()
    file.exists(result) || (!is.null(forked) && Sys.time() > forked + 1)
  })
  expect_false(file.exists(result))
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(function() file.exists(result), 30))
  expect_identical(readLines(result), "interrupted")
  expect_true(wait_for(function() nrow(descendants(pid)) == 0L, 20))
  expect_lte(watched$most, forks_of_three())
  expect_identical(watched$deepest, 1L)
  expect_identical(alive(watched$seen), integer(0))
})

test_that("the forked processes of a fit end with it, however it ends", {
  skip_if_not(forking && has_proc())
  dir <- tempfile("killed")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid <- start_fit(dir, 60000)
  expect_true(wait_for(function() nrow(descendants(pid)) >= 1L, 60))
  children <- descendants(pid)$pid
  tools::pskill(pid, tools::SIGKILL)
  expect_true(wait_for(function() length(alive(c(pid, children))) == 0L, 10))
})

test_that("under the check's limit of two cores a fit forks at most two processes at once", {
  skip_if_not(forking && has_proc())
  dir <- tempfile("limit")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # R's exit removes its temporary directory by a shell (sh, and rm below
  # it), which is no fork of the fit: the script waits to be let go until
  # the watch is over.
  let_go <- file.path(dir, "let-go")
  pid <- start_fit(dir, 20000, sprintf("while (!file.exists(%s)) Sys.sleep(0.02)", deparse(let_go)),
                   threads = NULL, env = "_R_CHECK_LIMIT_CORES_=TRUE")
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)
  watched <- watch_descendants(pid, function(found) file.exists(file.path(dir, "result")))
  file.create(let_go)
  wait_for(function() !tools::pskill(pid, 0L), 30)
  expect_identical(readLines(file.path(dir, "result")), "done")
  expect_gte(watched$most, 1L)
  expect_lte(watched$most, 2L)
  expect_identical(watched$deepest, 1L)
})

test_that("a windowed evaluation whose windows reach most rows is not split into blocks that repeat it", {
  set.seed(27)
  n <- 20000L
  ranks <- sort_first(cbind(as.double(1:n), as.double(sample(n))))
  plan <- kelno:::execution_plan(8L)
  rows <- function(job) sum(vapply(job$tasks, function(block) if (is.null(block)) n else length(block$rows), 1L))
  for (bw in c(30, 300, 1000, 3000, 2e4, 1e5)) for (form in c("window", "pairs")) {
    job <- kelno:::split_job(ranks, bw, 1, form, plan, min_work = 0, tiles = FALSE)
    # every block's call computes every row it holds: together at most twice the sample
    expect_lte(rows(job), 2 * n, label = sprintf("%s, bw = %g", form, bw))
    if (bw >= 3000) expect_length(job$tasks, 1L)
    expect_identical(kelno:::run_jobs(list(job), plan)[[1]],
                     if (form == "window") window_loglik(ranks, bw) else allpairs_loglik(ranks, bw),
                     label = sprintf("%s, bw = %g", form, bw))
  }
  expect_length(kelno:::split_job(ranks, 30, 1, "window", plan, min_work = 0)$tasks, 8L)
})

test_that("long work shows progress when the session is interactive or kelno.progress asks", {
  old <- options(kelno.progress = TRUE)
  on.exit(options(old))
  expect_true(kelno:::execution_plan(1L)$progress)
  options(kelno.progress = FALSE)
  expect_false(kelno:::execution_plan(1L)$progress)
  options(kelno.progress = NULL)
  expect_identical(kelno:::execution_plan(1L)$progress, interactive())
  options(kelno.progress = "yes")
  expect_error(kelno:::execution_plan(1L), "'kelno.progress' must be TRUE, FALSE or NULL, not \"yes\"")
  options(kelno.progress = TRUE)
  plan <- kelno:::execution_plan(2L)
  blocks <- list(list(target = 1L), list(target = 2L))
  long <- kelno:::progress_min_work
  out <- capture.output(invisible(kelno:::run_blocks(blocks, function(block) 1, plan, work = long)))
  expect_match(paste(out, collapse = ""), "100%")
  expect_identical(capture.output(invisible(kelno:::run_blocks(blocks, function(block) 1, plan, work = 1))),
                   character(0))
})
