# Waiting on a forked child without trusting the clock: poll for evidence
# (a file the child writes, its CPU time, its resident memory) until it
# shows, with a timeout far beyond any machine's load as a safety net only.

wait_for <- function(condition, what, timeout = 600, pid = NULL) {
  start <- proc.time()[["elapsed"]]
  repeat {
    if (isTRUE(condition())) return(invisible(TRUE))
    if (!is.null(pid) && child_ended(pid)) {
      stop(sprintf("the child ended before %s", what), call. = FALSE)
    }
    if (proc.time()[["elapsed"]] - start > timeout) {
      stop(sprintf("gave up after %g s waiting for %s", timeout, what), call. = FALSE)
    }
    Sys.sleep(0.01)
  }
}

# The child's result, or a failure (with the child killed) if it never ends.
collect_child <- function(job, timeout = 600) {
  res <- NULL
  wait_for(function() {
    got <- parallel::mccollect(job, wait = FALSE, timeout = 0.1)
    if (!is.null(got)) res <<- got[[1]]
    !is.null(got)
  }, "the child to return", timeout)
  res
}

# Linux's view of another process: NULL where /proc has no such file.
proc_fields <- function(pid, file) {
  path <- file.path("/proc", pid, file)
  if (!file.exists(path)) return(NULL)
  tryCatch(readLines(path, warn = FALSE), error = function(e) NULL)
}

# CPU seconds used by the process (user and system).
child_cpu <- function(pid) {
  stat <- proc_fields(pid, "stat")
  if (is.null(stat)) return(NA_real_)
  # The command name may hold spaces: the fields after its closing
  # parenthesis start at field 3, so utime and stime are the 12th and 13th.
  f <- strsplit(sub("^.*\\) ", "", stat[1]), " ", fixed = TRUE)[[1]]
  sum(as.numeric(f[12:13])) / clock_ticks()
}

clock_ticks <- local({
  tck <- NULL
  function() {
    if (is.null(tck)) {
      got <- suppressWarnings(as.numeric(system2("getconf", "CLK_TCK", stdout = TRUE, stderr = FALSE)))
      tck <<- if (length(got) == 1L && is.finite(got) && got > 0) got else 100
    }
    tck
  }
})

# Whether the process has exited (a zombie not yet collected counts); FALSE
# where /proc cannot tell.
child_ended <- function(pid) {
  if (!has_proc()) return(FALSE)
  stat <- proc_fields(pid, "stat")
  is.null(stat) || startsWith(sub("^.*\\) ", "", stat[1]), "Z")
}

# Resident memory of the process in bytes.
child_rss <- function(pid) {
  status <- proc_fields(pid, "status")
  line <- grep("^VmRSS:", status, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(sub("^VmRSS:\\s*([0-9]+) kB.*$", "\\1", line)) * 1024
}

has_proc <- function() !is.null(proc_fields(Sys.getpid(), "status"))

# The child says it got this far by writing a line to `path` atomically, so
# the parent never reads it half written.
signal_started <- function(path, value = "") {
  tmp <- paste0(path, ".tmp")
  writeLines(as.character(value), tmp)
  file.rename(tmp, path)
}
