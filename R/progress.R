# A progress bar for long runs, and stages of it for the parts of a run.

# A text progress bar for long runs in an interactive session: it appears
# only after two seconds, and never when R is not interactive.  Calling the
# reporter with NULL closes the bar.
progress_bar <- function(enabled = interactive()) {
  if (!enabled) return(function(fraction) invisible(NULL))
  start <- proc.time()[["elapsed"]]
  bar <- NULL
  function(fraction) {
    if (is.null(fraction)) {
      if (!is.null(bar)) close(bar)
      bar <<- NULL
      return(invisible(NULL))
    }
    if (is.null(bar) && proc.time()[["elapsed"]] - start > 2) {
      bar <<- utils::txtProgressBar(style = 3)
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, min(1, max(0, fraction)))
    invisible(NULL)
  }
}

# A stage of the run as a part [from, to] of the bar.
stage <- function(progress, from, to) {
  function(fraction) progress(from + (to - from) * fraction)
}
