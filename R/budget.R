# Limits a test holds to: one memory budget that every allocation growing
# with the problem is counted against before it is made
# (options(quillmere.memory)), and a time budget for certification
# (options(quillmere.max_time)).

# Half the machine's memory where R can tell (Linux), and never more than
# 4 GB; read once per session.
budget_cache <- new.env(parent = emptyenv())

default_memory_budget <- function() {
  if (is.null(budget_cache$default)) budget_cache$default <- read_memory_budget()
  budget_cache$default
}

read_memory_budget <- function() {
  total <- tryCatch({
    line <- grep("^MemTotal:", readLines("/proc/meminfo", n = 5L, warn = FALSE), value = TRUE)
    as.numeric(sub("^MemTotal:\\s+([0-9]+) kB.*$", "\\1", line[1L])) * 1024
  }, error = function(e) NA_real_, warning = function(w) NA_real_)
  if (length(total) != 1L || is.na(total) || total <= 0) return(4e9)
  min(4e9, total / 2)
}

# A limit set by options(<name> = <number>): the default when unset, an
# error naming the option and its unit when it is not one positive number.
positive_option <- function(name, unit, default) {
  v <- getOption(name)
  if (is.null(v)) return(default())
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v <= 0) {
    stop(sprintf("options(%s) must be a single positive number of %s", name, unit), call. = FALSE)
  }
  as.double(v)
}

# The budget in bytes: options(quillmere.memory = <bytes>), or the default.
memory_budget <- function() positive_option("quillmere.memory", "bytes", default_memory_budget)

fmt_bytes <- function(bytes) {
  if (bytes < 1e3) return(sprintf("%.0f bytes", bytes))
  if (bytes < 1e6) return(sprintf("%.1f kB", bytes / 1e3))
  if (bytes < 1e9) return(sprintf("%.1f MB", bytes / 1e6))
  if (bytes < 1e12) return(sprintf("%.1f GB", bytes / 1e9))
  paste(format(signif(bytes / 1e12, 3), big.mark = ",", scientific = FALSE), "TB")
}

# Refuses up front what would not fit: `what` names the thing, as in "the
# rejection region of this test"; `after` ends the message with what else
# the reader should know.
check_memory <- function(bytes, what, after = "", budget = memory_budget()) {
  if (!is.finite(bytes) || bytes > budget) {
    stop(sprintf("%s needs %s of memory, more than the budget of %s; options(quillmere.memory = <bytes>) sets the budget%s",
                 what, if (is.finite(bytes)) fmt_bytes(bytes) else "more than can be represented",
                 fmt_bytes(budget), after), call. = FALSE)
  }
  invisible(bytes)
}

# Seconds certification may take before the bracket reached so far is
# reported: options(quillmere.max_time = <seconds>), default 300.
time_budget <- function() positive_option("quillmere.max_time", "seconds", function() 300)
