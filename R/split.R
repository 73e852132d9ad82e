# One evaluation over blocks. The native library starts no threads, so one
# likelihood evaluation is shared out by rows over forked R processes: every
# observation's sum is formed independently, and the rows that can reach a
# block of observations are known from the first column alone. Each process
# calls the same entry point on the sub-matrix of those rows, with the count
# offset set so that the routine's normaliser is log(1) = +0; the normaliser
# of the whole sample is subtracted here, one IEEE subtraction as in the
# routine. The result is identical, bit for bit, to the call on all rows.
# Several functions here mirror decisions of the windowed routine
# (src/window.cpp) and say which; change both together.

# Kernel products (rows times window rows times columns) below which one
# process does the whole evaluation, since forking and collecting a worker
# costs more than it saves (bench/README.md, "Sharing one evaluation").
split_min_work <- 2e8

# The threshold in force: the internal option kelno.split_min_work lowers it
# so that the tests, the sanitizers and the soak run the forked blocks on
# small samples.
split_work_threshold <- function() getOption("kelno.split_min_work", split_min_work)

# Kernel products of an evaluation whose windows hold the rows within
# `half_width` in the first column.
window_work <- function(n, half_width, d) as.double(n) * min(n, 2 * half_width + 1) * max(d, 1L)

# Kernel products of one evaluation of `form` at `bw` on n rows of d columns.
evaluation_work <- function(bw, n, d, form) {
  window_work(n, if (form == "window") half_width(bw) else n, d)
}

# The log-likelihoods of `ranks` (rows sorted on the first column for
# "window", as given for "pairs"), exactly as the routine's `out`, with the
# processes of `plan` (execution_plan(), R/workers.R).
split_loglik <- function(ranks, bw, n_offset, form, plan, min_work = split_work_threshold(), tiles = NA) {
  run_jobs(list(split_job(ranks, bw, n_offset, form, plan, min_work, tiles)), plan)[[1L]]
}

# One evaluation as work for processes: its `tasks` (blocks of rows, or the
# whole call alone where a split would not pay), `run` (a task's log-sums),
# `finish` (the routine's `out` from the tasks' pieces, in their order),
# `labels()` (the tasks' labels for messages, made when a message needs
# them: formatting them took a tenth of a small evaluation), `check` (what
# is wrong with a piece, NULL when nothing) and its `work` in kernel
# products, over the processes of the plan (R/workers.R).
split_job <- function(ranks, bw, n_offset, form, plan, min_work = split_work_threshold(), tiles = NA) {
  n <- nrow(ranks)
  d <- ncol(ranks)
  threads <- plan$threads
  normaliser <- n - n_offset
  w <- half_width(bw)
  work <- window_work(n, if (form == "window") w else n, d)
  whole <- function() whole_job(form, ranks, bw, n_offset, work)
  # The routine's own normaliser whenever the split would not pay, or its
  # subtraction here could not be the same (a count that is not positive).
  if (n < 4L || !is.finite(normaliser) || normaliser <= 0) return(whole())
  if (form == "window" && window_work(n, w, d) < min_work) return(whole())

  first <- as.integer(rank_index(ranks[, 1L]))
  if (form == "window") {
    if (d >= 2L && bw * bw > 0) {
      # Tiles pay in one process too; blocks of rows only with several.
      second <- as.integer(rank_index(ranks[, 2L]))
      if (if (is.na(tiles)) tiles_pay(ranks, first, second, w, threads) else tiles) {
        blocks <- spread_blocks(function(k) window_blocks(first, w, k), threads, n, least = 1L)
        return(blocks_job(blocks, function(block) tile_loglik(block, ranks, first, second, bw, w), n, normaliser,
                          bw, work))
      }
    }
    if (threads < 2L || n < 2L * threads) return(whole())
    blocks <- spread_blocks(function(k) window_blocks(first, w, k), threads, n)
  } else {
    blocks <- pairs_blocks(first, w, threads, d, min_work)
  }
  if (is.null(blocks)) return(whole())

  block_loglik <- function(block) {
    sub <- ranks[block$rows, , drop = FALSE]
    if (form == "window") sub <- pad_window_block(sub, block, w)
    shift <- attr(sub, "shift")
    block_log_sums(form, sub, bw)[block$keep + if (is.null(shift)) 0L else shift]
  }
  blocks_job(blocks, block_loglik, n, normaliser, bw, work)
}

# The whole call in one task.
whole_job <- function(form, ranks, bw, n_offset, work) {
  n <- nrow(ranks)
  list(tasks = list(NULL), run = function(task) native_loglik(form, ranks, bw, n_offset),
       finish = function(pieces) pieces[[1L]], labels = function() evaluation_label(bw),
       check = function(value, task) piece_problem(value, n), work = work)
}

# Blocks whose log-sums `run` gives, put together less the normaliser.
blocks_job <- function(blocks, run, n, normaliser, bw, work) {
  labels <- function() {
    if (length(blocks) == 1L) evaluation_label(bw)
    else sprintf("block %d of %d of %s", seq_along(blocks), length(blocks), evaluation_label(bw))
  }
  list(tasks = blocks, run = run, finish = function(pieces) assemble(blocks, pieces, n, normaliser),
       labels = labels, check = function(value, block) piece_problem(value, length(block$target)), work = work)
}

# A piece of log-sums must be a double vector of one value per observation.
piece_problem <- function(value, count) {
  if (!is.double(value) || length(value) != count)
    sprintf("returned %s where %d log-sums were due", describe_result(value), count)
}

# The evaluations `jobs` (split_job()) over the processes of `plan` at once,
# every task of every job in one pool; each job's result, in order. The
# bits of a job do not depend on which process ran which task.
run_jobs <- function(jobs, plan) {
  # one evaluation in one piece with no progress to show runs here, as
  # run_tasks() would run it, without the pool's bookkeeping (most of a
  # small evaluation's time)
  if (length(jobs) == 1L && length(jobs[[1L]]$tasks) == 1L && jobs[[1L]]$work < progress_min_work) {
    job <- jobs[[1L]]
    return(list(job$finish(list(run_checked(job$run, job$tasks[[1L]], job$labels(), job$check)))))
  }
  owner <- rep(seq_along(jobs), vapply(jobs, function(job) length(job$tasks), integer(1)))
  within <- unlist(lapply(jobs, function(job) seq_along(job$tasks)))
  tasks <- Map(function(j, k) list(job = j, index = k), owner, within)
  pieces <- run_blocks(tasks, function(task) jobs[[task$job]]$run(jobs[[task$job]]$tasks[[task$index]]), plan,
                       labels = unlist(lapply(jobs, function(job) job$labels())),
                       check = function(value, task) {
                         jobs[[task$job]]$check(value, jobs[[task$job]]$tasks[[task$index]])
                       },
                       work = sum(vapply(jobs, `[[`, double(1), "work")))
  lapply(seq_along(jobs), function(j) jobs[[j]]$finish(pieces[owner == j]))
}

# The routine's log-sums on a block of m rows: (double) m - (m - 1) is 1
# exactly, so the routine subtracts log(1) = +0.
block_log_sums <- function(form, sub, bw) native_loglik(form, sub, bw, nrow(sub) - 1)

# The blocks' log-sums in row order, less the normaliser of all n rows.
assemble <- function(blocks, pieces, n, normaliser) {
  log_normaliser <- log(normaliser)
  out <- double(n)
  for (k in seq_along(blocks)) out[blocks[[k]]$target] <- pieces[[k]]
  out - log_normaliser
}

# Most rows of a window on the first column lie far from the observation in
# the second: their products are exactly +0.0, and adding +0.0 to a sum that
# is +0.0 or positive changes no bit. So a block's observations are taken in
# bands of 2w on the second column, each with only the rows of the block's
# reach within w of the band there. Each band keeps its observations' window
# ends: the row at which a window stops (the first at or beyond c(i) + w in
# the first column) is kept, and when it lies outside the band its second
# column is set just beyond the band's reach, where its products stay +0.0.
# Every other row left out contributes +0.0 to every sum of the band. (A
# table of NaN would break this; it only comes from a bandwidth whose square
# is 0, never split.)
tile_loglik <- function(block, ranks, first, second, bw, half_width) {
  n <- length(first)
  targets <- block$target
  block_rows <- block$rows
  by_second <- block_rows[order(second[block_rows], method = "radix")]
  sorted_second <- second[by_second]
  stopper <- count_below(first, first[targets] + half_width) + 1L
  target_second <- second[targets]
  band <- floor((target_second - min(target_second)) / (2 * half_width))
  out <- double(length(targets))
  for (members in split(seq_along(targets), band)) {
    low <- min(target_second[members]) - half_width
    high <- max(target_second[members]) + half_width
    from <- count_below(sorted_second, low) + 1L
    to <- count_at_most(sorted_second, high)
    rows <- by_second[from:to]                    # never empty: holds the band's observations
    stops <- unique(stopper[members])
    stops <- stops[stops <= n]
    outside <- stops[second[stops] < low | second[stops] > high]
    rows <- sort(c(rows, outside), method = "radix")
    sub <- ranks[rows, , drop = FALSE]
    if (length(outside)) {
      moved <- match(outside, rows)
      sub[moved, 2L] <- ifelse(second[outside] < low, low - 1, high + 1) + 1
    }
    out[members] <- block_log_sums("window", sub, bw)[match(targets[members], rows)]
  }
  out
}

# Whether tiles cost less than the whole call: the share of each window's
# rows that lie within 2w of the observation in the second column (on 256
# observations at a fixed stride), against the whole call. A tile's index
# range is wide for its rows, so the routine takes its guarded path there;
# tiles are taken only where the whole call takes the guarded path too, as
# planWindowSums() (src/window.cpp) decides, since against its padded table
# they lost (bench/README.md, "Tiles").
tiles_pay <- function(ranks, first, second, half_width, threads) {
  n <- length(first)
  probe <- unique(as.integer(round(seq(1, n, length.out = 256L))))
  lo <- count_below(first, first[probe] - half_width) + 1L
  hi <- pmin(n, count_below(first, first[probe] + half_width) + 1L)
  near <- 0
  for (k in seq_along(probe))
    near <- near + sum(abs(second[lo[k]:hi[k]] - second[probe[k]]) <= 2 * half_width)
  all <- sum(as.double(hi - lo + 1))
  index <- rank_index(ranks)
  range <- max(index) - min(index)
  paired <- range <= 2 * n && padded_table_pays(max(range, half_width), half_width)
  margins <- 1 + 2 * half_width * threads / n
  !paired && near / all * margins < 0.5
}

# Rows a..b in blocks of equal count. The window of row i runs from the first
# row whose first-column index is at least c(i) - w to the first row whose
# index is at least c(i) + w (the last row when there is none): the rules of
# slideWindows() (src/window.cpp) on a sorted column. Both ends are found by
# counting the indices below, so a repeated value at the right end is taken
# once, as the sweep takes it.
window_blocks <- function(first, half_width, blocks) {
  n <- length(first)
  starts <- unique(as.integer(round(seq(1, n + 1, length.out = blocks + 1L))))
  lapply(seq_len(length(starts) - 1L), function(k) {
    a <- starts[k]
    b <- starts[k + 1L] - 1L
    lo <- count_below(first, first[a] - half_width) + 1L
    hi <- min(n, count_below(first, first[b] + half_width) + 1L)
    list(rows = lo:hi, keep = (a - lo + 1L):(b - lo + 1L), target = a:b,
         free_below = first[a] - half_width - 1, free_above = first[hi] >= first[b] + half_width)
  })
}

# The limits of planWindowSums() (src/window.cpp) on the padded table.
padded_in_tlb <- 1048576
padded_in_cache <- 65536
padded_wide_window <- 16

# Whether the routine takes its paired sums for a padded table over index
# differences up to `padded_half_width`, given that the range fits: the rule
# of planWindowSums() (src/window.cpp).
padded_table_pays <- function(padded_half_width, half_width) {
  size <- 2 * padded_half_width + 1
  size <= padded_in_cache || (size <= padded_in_tlb && half_width >= padded_wide_window) ||
    size <= 4 * (2 * half_width + 1)
}

# The routine forms each pair's product once (a zero-padded table over every
# index difference) only while the index range is at most twice its row
# count; a block of rows spread over the whole range takes the slower path
# that forms every product twice. Rows added where no block row's window
# reaches bring the count up: below the block's left reach in the first
# column and, when the block's right end stops at a row (rather than at the
# last one), after that row; all other columns at the lowest index, so the
# range is unchanged. Only when the added rows cost less than the products
# they spare. `keep` follows the rows added in front.
pad_window_block <- function(sub, block, half_width) {
  m <- nrow(sub)
  index <- rank_index(sub)
  lowest <- min(index)
  highest <- max(index)
  padded_half_width <- max(highest - lowest, half_width)
  if (padded_half_width <= 2 * m || !padded_table_pays(padded_half_width, half_width)) return(sub)
  need <- ceiling(padded_half_width / 2) - m
  space_below <- max(0, block$free_below - lowest + 1)
  space_above <- if (block$free_above) highest - index[m, 1L] + 1 else 0
  space <- space_below + space_above
  if (space < 1) return(sub)
  # Each added row pairs with the added rows within the half width above it.
  added_pairs <- need * min(need, (half_width + 1) * need / space)
  if (added_pairs > 0.6 * m * min(m, half_width)) return(sub)
  below <- round(need * space_below / space)
  above <- need - below
  first_below <- if (below > 0) lowest + floor((seq_len(below) - 1) * space_below / below) else double(0)
  first_above <- if (above > 0) index[m, 1L] + floor((seq_len(above) - 1) * space_above / above) else double(0)
  filler <- function(first) {
    rows <- matrix(lowest + 1, length(first), ncol(sub))
    rows[, 1L] <- first + 1
    rows
  }
  padded <- rbind(filler(first_below), sub, filler(first_above))
  attr(padded, "shift") <- below
  padded
}

# Observations in blocks of consecutive first-column index (in a stable
# order), one block per process; each block's sub-matrix holds every row
# within the half width of one of them in the first column, in the original
# order of the rows, so each sum takes the same terms in the same order (the
# routine leaves out every other row: it fails the window test of
# placeWindows(), src/allpairs.cpp). NULL when blocks would not pay: the
# routine itself only visits the rows within reach in the first column, so
# blocks gain nothing in one process.
pairs_blocks <- function(first, half_width, threads, d, min_work) {
  n <- length(first)
  if (threads < 2L || n < 2L * threads) return(NULL)
  if (window_work(n, half_width, d) < min_work) return(NULL)
  sorted <- order(first, method = "radix")
  index <- first[sorted]
  reach <- function(k) {
    starts <- unique(as.integer(round(seq(1, n + 1, length.out = k + 1L))))
    lapply(seq_len(length(starts) - 1L), function(b) {
      members <- starts[b]:(starts[b + 1L] - 1L)
      lo <- count_below(index, index[members[1L]] - half_width) + 1L
      hi <- count_at_most(index, index[members[length(members)]] + half_width)
      list(rows = lo:hi, members = members)
    })
  }
  spans <- spread_blocks(reach, threads, n)
  if (is.null(spans)) return(NULL)
  lapply(spans, function(span) {
    rows <- sort(sorted[span$rows], method = "radix")
    target <- sorted[span$members]
    list(rows = rows, keep = match(target, rows), target = target)
  })
}

# Blocks of rows for one evaluation, `make_blocks(k)` for k blocks: the
# routine's call on a block computes the sums of every row the block holds,
# those its observations only reach included, so blocks that overlap
# multiply the work (bandwidths near n: every block holds every row). The
# most blocks, up to `threads`, whose rows together are at most twice the
# sample and none more than 0.7 of it; one block when `least` is 1 and no
# split pays (the tiles, which pay in one process); NULL otherwise.
spread_blocks <- function(make_blocks, threads, n, least = 2L) {
  for (k in rev(seq_len(threads))) {
    if (k < least) break
    blocks <- make_blocks(k)
    if (k == 1L) return(blocks)
    rows <- vapply(blocks, function(block) length(block$rows), integer(1))
    if (length(blocks) >= 2L && sum(rows) <= 2 * n && max(rows) <= 0.7 * n) return(blocks)
  }
  NULL
}

# Number of elements of the ascending `sorted` below `value`, at most `value`.
count_below <- function(sorted, value) findInterval(value, sorted, left.open = TRUE)
count_at_most <- function(sorted, value) findInterval(value, sorted)
