# Parallel backends: a cluster from the parallel package given as `cl`, or,
# when there is none, the future framework's plan (future.apply), for the
# work that needs nothing kept on the workers between calls.

# What runs the parallel parts of a test: `cl` itself when given; without
# it, the future framework when future.apply is installed and the user's
# plan is not sequential (the plan is the user's choice, so a session that
# set one gets it without naming it again); NULL (serial) otherwise.  A
# plan is set through the future package or its option and environment
# variable, so a session with none of them does not pay for loading it.
parallel_backend <- function(cl) {
  if (!is.null(cl)) return(cl)
  planned <- isNamespaceLoaded("future") || !is.null(getOption("future.plan")) ||
    nzchar(Sys.getenv("R_FUTURE_PLAN"))
  if (!planned || !requireNamespace("future.apply", quietly = TRUE)) return(NULL)
  if (inherits(future::plan(), "sequential")) return(NULL)
  structure(list(workers = max(1L, as.integer(future::nbrOfWorkers()))),
            class = "quillmere_future")
}

uses_future <- function(cl) inherits(cl, "quillmere_future")

# A cluster keeps a unit's region on the worker that built it; futures keep
# nothing between calls, so under a plan the region comes back here and its
# sums run on this process.
keeps_state <- function(cl) !is.null(cl) && !uses_future(cl)

backend_workers <- function(cl) {
  if (is.null(cl)) 1L else if (uses_future(cl)) cl$workers else length(cl)
}

# FUN over X on the backend, results in the order of X.  The work units are
# cut the same way whoever runs them, and the callers add the results in
# that order, so the answer does not depend on the backend or its workers.
# FUN draws nothing from the session's generator (the Monte Carlo blocks set
# and restore their own streams), so futures need no seed of their own.
backend_lapply <- function(cl, X, FUN, ...) {
  if (uses_future(cl)) {
    return(future.apply::future_lapply(X, FUN, ..., future.seed = NULL,
                                       future.packages = "quillmere"))
  }
  parallel::clusterApply(cl, X, FUN, ...)
}
