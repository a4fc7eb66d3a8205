# Progress of long runs (through progressr, or a bar of our own), and
# stages of it for the parts of a run.

# Steps of the progressr progressor: fine enough for any bar, and few
# enough that a run signals at most this many conditions.
progress_steps <- 1000L

# The reporter a run calls with the fraction done, and with NULL when it
# ends.  Where progressr is in use (loaded: with_progress() and handlers()
# load it; without it nobody listens) the run signals its progress there,
# and the user's handlers decide whether and how it shows (in batch jobs and
# from futures too); otherwise a text bar appears in an interactive session
# after two seconds, and never when R is not interactive.
progress_bar <- function(enabled = interactive()) {
  if (isNamespaceLoaded("progressr")) return(progressr_reporter())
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

# Fractions become whole steps, signalled only as they advance, so a run
# that reports often (or goes back a little between stages) costs nothing.
progressr_reporter <- function() {
  p <- progressr::progressor(steps = progress_steps, on_exit = FALSE)
  done <- 0L
  function(fraction) {
    if (is.null(fraction)) {
      if (!is.null(p)) p(type = "finish")
      p <<- NULL
      return(invisible(NULL))
    }
    step <- as.integer(floor(progress_steps * min(1, max(0, fraction))))
    if (!is.null(p) && step > done) {
      p(amount = step - done)
      done <<- step
    }
    invisible(NULL)
  }
}

# A stage of the run as a part [from, to] of the bar.
stage <- function(progress, from, to) {
  function(fraction) progress(from + (to - from) * fraction)
}
