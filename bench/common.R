# Shared pieces of the benchmark scripts: compiling a comparison routine kept
# in bench/, timing by the median of several runs, and the printed rows.

bench_dir <- local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grep("^--file=", args)])
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})

compile_comparison <- function(source) {
  dir <- tempfile("kelno-bench")
  dir.create(dir)
  file.copy(file.path(bench_dir, source), dir)
  file.copy(file.path(bench_dir, "..", "src"), dir, recursive = TRUE)
  src <- file.path(dir, source)
  old <- setwd(dir)
  on.exit(setwd(old))
  Sys.setenv(PKG_CXXFLAGS = "-fvisibility=hidden", PKG_CPPFLAGS = "-I src")
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(basename(src))),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not compile ", source)
  dyn.load(sub("\\.cpp$", .Platform$dynlib.ext, src))
}


# The median over `runs` of the time per call, each run timing `reps` calls
# in a row (for calls too short for the clock).
timed <- function(fun, runs = 5, reps = 1) {
  value <- NULL
  times <- vapply(seq_len(runs), function(i) {
    gc(FALSE)
    system.time(for (r in seq_len(reps)) value <<- fun())[["elapsed"]] / reps
  }, double(1))
  list(time = median(times), value = value)
}

# A likelihood routine's .C call on `ranks` as a function of no arguments:
# a name resolves in kelno, a native symbol where it was loaded.
likelihood_call <- function(routine, ranks, bw, n_offset = 1) {
  args <- list(as.integer(nrow(ranks)), as.integer(ncol(ranks)), as.double(ranks),
               as.double(bw), as.double(n_offset), out = double(nrow(ranks)))
  function() do.call(.C, c(list(routine), args, if (is.character(routine)) list(PACKAGE = "kelno")))$out
}

correlated_ranks <- function(n, d, rho) {
  z <- matrix(rnorm(n * d), n, d)
  common <- rnorm(n)
  x <- sqrt(rho) * common + sqrt(1 - rho) * z
  apply(x, 2, rank)
}

report <- function(label, ours, theirs, same) {
  cat(sprintf("%-44s kelno %8.4f s   direct %8.4f s   ratio %6.2f   same bits: %s\n",
              label, ours, theirs, theirs / ours, same))
}

# Puts `block` into bench/README.md between the markers of `name`
# ("<!-- name:begin" and "<!-- name:end"), or says that it has none.
write_readme_block <- function(name, block) {
  readme <- file.path(bench_dir, "README.md")
  text <- readLines(readme)
  begin <- grep(sprintf("^<!-- %s:begin", name), text)
  end <- grep(sprintf("^<!-- %s:end", name), text)
  if (length(begin) == 1L && length(end) == 1L && begin < end) {
    writeLines(c(text[seq_len(begin)], "", block, "", text[end:length(text)]), readme)
  } else {
    cat(sprintf("bench/README.md has no %s markers; tables written to bench/out/ only\n", name))
  }
}
