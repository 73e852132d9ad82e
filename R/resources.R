# Memory: the limit a call may not pass, and the refusal of a call whose
# estimate passes it, before anything large is allocated. The estimates sit
# beside the work they measure (the families' `memory`, R/families.R;
# simulate(), persp() and the contours); each is the peak of a fresh R
# process measured on that work (bench/README.md, "Processes and memory"), rounded up.

# The most memory a call may take, in bytes: the option kelno.max_memory
# when it is set (Inf for none), otherwise what the system gives this
# process: the machine's physical memory, or less where its control group
# or its address space is limited. The system's figure is read once a
# session (reading the control group's files costs more than a small fit's
# other checks together).
memory_limit <- function() {
  option <- getOption("kelno.max_memory")
  if (!is.null(option)) {
    if (!is.numeric(option) || length(option) != 1L || is.na(option) || option <= 0)
      stop_arg("kelno.max_memory", "must be a number of bytes above 0 (Inf for no limit), not ", describe_value(option))
    return(as.double(option))
  }
  session_value("memory", function() {
    system <- native_system_memory()
    min(system[["physical"]], system[["address_space"]], control_group_memory(), Inf, na.rm = TRUE)
  })
}

# The memory limit of this process's control group (cgroup v2, then v1),
# NA where there is none or it cannot be read.
control_group_memory <- function() {
  groups <- tryCatch(readLines("/proc/self/cgroup", warn = FALSE), error = function(e) character(0))
  paths <- sub("^[^:]*:[^:]*:", "", groups[grepl("^0::|:memory:", groups)])
  files <- c("/sys/fs/cgroup/memory.max", file.path("/sys/fs/cgroup", paths, "memory.max"),
             "/sys/fs/cgroup/memory/memory.limit_in_bytes",
             file.path("/sys/fs/cgroup/memory", paths, "memory.limit_in_bytes"))
  limits <- vapply(unique(files[file.exists(files)]), function(file) {
    value <- suppressWarnings(as.double(tryCatch(readLines(file, n = 1L, warn = FALSE), error = function(e) NA)))
    # "max", or the largest page-aligned number, means none
    if (length(value) == 1L && is.finite(value) && value > 0 && value < 2^62) value else NA_real_
  }, double(1))
  if (any(!is.na(limits))) min(limits, na.rm = TRUE) else NA_real_
}

# Refuses, before it is taken, the memory `bytes` that argument `arg`
# asks for (`what`, as "asks for ..."), when it passes the limit; `lower`
# says how to need less.
check_memory <- function(bytes, arg, what, lower) {
  limit <- memory_limit()
  if (!(bytes > limit)) return(invisible(bytes))
  source <- if (is.null(getOption("kelno.max_memory"))) "what this process may have; " else ""
  stop_arg(arg, sprintf(paste("%s, which would need about %s, more than the %s that kelno may take",
                              "(%soption kelno.max_memory). %s; or raise the option"),
                        what, format_bytes(bytes), format_bytes(limit), source, lower))
}

# Bytes in SI units, three significant digits.
format_bytes <- function(bytes) {
  if (!is.finite(bytes)) return("unlimited memory")
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- min(max(floor(log10(max(bytes, 1)) / 3), 0), length(units) - 1)
  paste(format(signif(bytes / 1000^power, 3)), units[power + 1])
}

# Bytes per draw of simulate(), per point of the surfaces of persp() and of
# the contours with normal margins, and per cell of the grid of summary().
bytes_per_draw <- 240
bytes_per_surface_point <- 240
bytes_per_summary_cell <- 80
