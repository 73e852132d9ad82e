# Which file of R/ calls which: a file calls another when it uses a name
# defined at the top level of the other. Prints one line per file, the
# files it calls and how many names of each, and fails when two files call
# each other, directly or round a longer loop.
#   Rscript scripts/file-calls.R [R]
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1L]] else "R"
files <- sort(list.files(dir, pattern = "[.]R$", full.names = TRUE))
parsed <- lapply(files, parse, keep.source = FALSE)
names(parsed) <- basename(files)

defined_in <- function(exprs) {
  names <- character(0)
  for (e in exprs) {
    if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]]))
      names <- c(names, as.character(e[[2L]]))
  }
  names
}
definitions <- lapply(parsed, defined_in)
owner <- stack(definitions)
owner$ind <- as.character(owner$ind)
if (anyDuplicated(owner$values)) {
  twice <- owner[owner$values %in% owner$values[duplicated(owner$values)], ]
  stop("defined in more than one file: ", paste(sprintf("%s (%s)", twice$values, twice$ind), collapse = ", "))
}

# The names an expression uses, but for the field after `$` or `@`.
used_names <- function(e) {
  if (is.name(e)) return(as.character(e))
  if (is.call(e)) {
    head <- e[[1L]]
    if (is.name(head) && as.character(head) %in% c("$", "@")) return(used_names(e[[2L]]))
    return(unlist(lapply(as.list(e), used_names)))
  }
  if (is.pairlist(e)) return(unlist(lapply(as.list(e), used_names)))
  character(0)
}

calls <- lapply(names(parsed), function(file) {
  used <- unique(unlist(lapply(parsed[[file]], used_names)))
  used <- setdiff(used, definitions[[file]])
  hits <- owner[owner$values %in% used, ]
  table(hits$ind)
})
names(calls) <- names(parsed)

for (file in names(calls)) {
  callees <- calls[[file]]
  shown <- if (length(callees)) paste(sprintf("%s (%d)", names(callees), as.integer(callees)), collapse = ", ")
           else "-"
  cat(sprintf("%-18s -> %s\n", file, shown))
}

# Loops, by depth-first search from every file.
edges <- lapply(calls, names)
loops <- character(0)
visit <- function(file, path) {
  for (next_file in edges[[file]]) {
    if (next_file %in% path) {
      loop <- path[match(next_file, path):length(path)]
      first <- which.min(rank(loop))       # each loop once, from its first file
      loop <- c(loop[first:length(loop)], loop[seq_len(first - 1L)])
      loops <<- c(loops, paste(c(loop, loop[1L]), collapse = " -> "))
    } else {
      visit(next_file, c(path, next_file))
    }
  }
}
for (file in names(edges)) visit(file, file)
if (length(loops)) {
  cat("\nfiles that call each other:\n", paste0("  ", unique(loops), "\n"), sep = "")
  quit(status = 1L)
}
