# Renews the printed output (the "#>" lines) of the README's R blocks from
# the installed kelno: every block that shows output is run in one session,
# in order, and each top-level call's printed output follows it again.
# Blocks without output lines (sketches such as a cluster plan) are left as
# they are. From the top of the checkout: R_LIBS=lib Rscript scripts/readme-output.R
lines <- readLines("README.md")
starts <- which(lines == "```r")
ends <- vapply(starts, function(s) s + which(lines[(s + 1):length(lines)] == "```")[1L], double(1))
suppressMessages(library(kelno))
grDevices::pdf(NULL)
env <- new.env()
out <- character(0)
last <- 0
for (k in seq_along(starts)) {
  body <- lines[(starts[k] + 1):(ends[k] - 1)]
  out <- c(out, lines[(last + 1):starts[k]])
  last <- ends[k] - 1
  if (!any(startsWith(body, "#>"))) {
    out <- c(out, body)
    next
  }
  code <- body[!startsWith(body, "#>")]
  exprs <- parse(text = code, keep.source = TRUE)
  refs <- attr(exprs, "srcref")
  for (i in seq_along(exprs)) {
    out <- c(out, code[refs[[i]][1L]:refs[[i]][3L]])
    printed <- utils::capture.output({
      result <- withVisible(eval(exprs[[i]], env))
      if (result$visible) print(result$value)
    })
    if (length(printed)) out <- c(out, paste("#>", printed))
  }
}
out <- c(out, lines[(last + 1):length(lines)])
writeLines(out, "README.md")
