# Waiting on a forked child without trusting the clock: poll for evidence
# (a file the child writes, its CPU time, its resident memory) until it
# shows, with a timeout far beyond any machine's load as a safety net only.
# Between looks the wait blocks on the child's result pipe, so it ends the
# moment the child does and never rests on a fixed pause.

# Results of children collected while waiting, by process id.
collected <- new.env()

# TRUE once the child's result is in: waits for it up to `interval` seconds,
# returning at once when it arrives.
await_child <- function(job, interval = 0.05) {
  key <- as.character(job$pid)
  if (!exists(key, envir = collected, inherits = FALSE)) {
    got <- parallel::mccollect(job, wait = FALSE, timeout = interval)
    if (!is.null(got)) assign(key, got[[1]], envir = collected)
  }
  exists(key, envir = collected, inherits = FALSE)
}

wait_for <- function(condition, what, job, timeout = 600) {
  start <- proc.time()[["elapsed"]]
  repeat {
    if (isTRUE(condition())) return(invisible(TRUE))
    if (await_child(job) || child_ended(job$pid)) {
      if (isTRUE(condition())) return(invisible(TRUE))
      stop(sprintf("the child ended before %s", what), call. = FALSE)
    }
    if (proc.time()[["elapsed"]] - start > timeout) {
      stop(sprintf("gave up after %g s waiting for %s", timeout, what), call. = FALSE)
    }
  }
}

# The child's result, or a failure if it never ends.
collect_child <- function(job, timeout = 600) {
  key <- as.character(job$pid)
  wait_for(function() exists(key, envir = collected, inherits = FALSE), "the child to return",
           job, timeout)
  res <- get(key, envir = collected)
  rm(list = key, envir = collected)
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
