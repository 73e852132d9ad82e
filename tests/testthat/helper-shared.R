# Helpers shared by the test files: direct .C calls into the installed
# library, samples of ranks, the order in which the R functions work, and
# results without the fields that name the call or count this machine's
# processes.

call_loglik <- function(routine, ranks, bw, n_offset = 1, n = nrow(ranks), d = ncol(ranks),
                        out = double(max(n, 0L))) {
  ranks <- as.matrix(ranks)
  .C(routine, as.integer(n), as.integer(d), as.double(ranks),
     as.double(bw), as.double(n_offset), out = as.double(out), NAOK = TRUE, PACKAGE = "kelno")
}

call_window <- function(...) call_loglik("loglikelihoodVec", ...)
call_allpairs <- function(...) call_loglik("ufploglikelihoodVec", ...)

window_loglik <- function(ranks, bw, n_offset = 1) call_window(ranks, bw, n_offset)$out
allpairs_loglik <- function(ranks, bw, n_offset = 1) call_allpairs(ranks, bw, n_offset)$out

# kerFunc is a plain function of two doubles, which .C cannot call; a small
# shim compiled on first use calls it through its exported address.
ker_func <- local({
  shim <- NULL
  function(x, bw) {
    if (is.null(shim)) {
      dir <- tempfile("kershim")
      dir.create(dir)
      src <- file.path(dir, "kershim.c")
      writeLines(c(
        "#include <Rinternals.h>",
        "typedef double (*kernel_fn)(double, double);",
        "SEXP call_kernel(SEXP fn, SEXP x, SEXP bw) {",
        "  kernel_fn f = (kernel_fn) R_ExternalPtrAddrFn(fn);",
        "  R_xlen_t n = XLENGTH(x);",
        "  SEXP out = PROTECT(allocVector(REALSXP, n));",
        "  for (R_xlen_t i = 0; i < n; i++) REAL(out)[i] = f(REAL(x)[i], REAL(bw)[i]);",
        "  UNPROTECT(1);",
        "  return out;",
        "}"), src)
      rcmd <- file.path(R.home("bin"), "R")
      status <- system2(rcmd, c("CMD", "SHLIB", shQuote(src)), stdout = FALSE, stderr = FALSE)
      if (status != 0) stop("could not build the kerFunc shim")
      dll <- dyn.load(file.path(dir, paste0("kershim", .Platform$dynlib.ext)))
      shim <<- list(dll = dll, fn = getNativeSymbolInfo("kerFunc", "kelno")$address)
    }
    n <- max(length(x), length(bw))
    .Call(getNativeSymbolInfo("call_kernel", shim$dll), shim$fn,
          rep_len(as.double(x), n), rep_len(as.double(bw), n))
  }
})

# Rows ordered on the first column, as the windowed routine expects.
sort_first <- function(m) m[order(m[, 1], method = "radix"), , drop = FALSE]

random_ranks <- function(n, d, ties = FALSE) {
  m <- vapply(seq_len(d), function(c) {
    x <- if (ties) sample(1:max(2, n %/% 3), n, replace = TRUE) else runif(n)
    rank(x, ties.method = "average")
  }, double(n))
  matrix(m, n, d)
}

# ranks is an n x 2 integer matrix; NA_integer_ is the most negative 32-bit
# integer, so NAOK lets it through as a rank.
call_distribution <- function(ranks, bw, mix_weight, n = nrow(ranks),
                              out = double(max(n, 0L)^2)) {
  .C("getDistribution", as.integer(n), as.integer(ranks), as.double(bw),
     as.double(mix_weight), out = as.double(out), NAOK = TRUE, PACKAGE = "kelno")
}

distribution <- function(ranks, bw, mix_weight) {
  n <- nrow(ranks)
  matrix(call_distribution(ranks, bw, mix_weight)$out, n, n)
}

# The lexicographic order of the rows, in which every function works.
lex_order <- function(x) do.call(order, c(unname(as.data.frame(x)), method = "radix"))

# A list without `fields`, by default those of a kelno_bw that may differ
# between runs with the same results.
without_fields <- function(x, fields = c("call", "threads")) x[setdiff(names(x), fields)]

# The warning of heavily tied data muffled, for tests whose subject is what
# the functions compute on tied data; every other warning still shows.
quiet_ties <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (startsWith(conditionMessage(w), "heavily tied data:")) invokeRestart("muffleWarning")
  })
}

# `expr` evaluated with options(kelno.threads = threads).
withr_threads <- function(threads, expr) {
  old <- options(kelno.threads = threads)
  on.exit(options(old))
  expr
}

# The processes of this machine from /proc (Linux): id, parent and state,
# zombies left out (they are gone but for their parent's reaping).
process_table <- function() {
  files <- Sys.glob("/proc/[0-9]*/stat")
  rows <- lapply(files, function(file) {
    line <- tryCatch(suppressWarnings(readLines(file, warn = FALSE)), error = function(e) character(0))
    if (!length(line)) return(NULL)
    fields <- strsplit(sub("^.*\\) ", "", line[1]), " ")[[1]]   # after the command, which may hold spaces
    c(pid = sub("^/proc/([0-9]+)/stat$", "\\1", file), state = fields[1], ppid = fields[2])
  })
  rows <- do.call(rbind, rows)
  table <- data.frame(pid = as.integer(rows[, "pid"]), ppid = as.integer(rows[, "ppid"]), state = rows[, "state"])
  table[table$state != "Z", ]
}

# The living descendants of process `pid`, with their depth below it.
descendants <- function(pid, table = process_table()) {
  found <- data.frame(pid = integer(0), depth = integer(0))
  front <- pid
  depth <- 0L
  while (length(front)) {
    depth <- depth + 1L
    front <- table$pid[table$ppid %in% front]
    found <- rbind(found, data.frame(pid = front, depth = rep(depth, length(front))))
  }
  found
}

alive <- function(pids, table = process_table()) pids[pids %in% table$pid]

# An R script started in the background (`lines`, with `dir` a directory of
# its own for files it writes), the package's library on its path; `env`
# more variables. Returns its process id, which it writes first.
start_r_script <- function(lines, dir, env = character(0)) {
  script <- file.path(dir, "script.R")
  pid_file <- file.path(dir, "pid")
  writeLines(c(sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
               "suppressPackageStartupMessages(library(kelno))", lines), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, shQuote(script), wait = FALSE, stdout = file.path(dir, "out"), stderr = file.path(dir, "out"),
          env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)), env))
  wait_for(function() file.exists(pid_file) && length(readLines(pid_file)) == 1L, 60)
  as.integer(readLines(pid_file))
}

# Polls `condition` every 20 ms for up to `seconds`; whether it came true.
wait_for <- function(condition, seconds) {
  until <- Sys.time() + seconds
  while (Sys.time() < until) {
    if (isTRUE(condition())) return(TRUE)
    Sys.sleep(0.02)
  }
  isTRUE(condition())
}

has_proc <- function() .Platform$OS.type != "windows" && dir.exists("/proc/self")
