# Shared by the benchmark scripts, which run from the repository root:
# installs what they compare against, from the repository R is configured
# with.  Use: source(file.path("bench", "setup.R")); use_packages("gtools")

# Installs the packages of pkgs that are missing, from getOption("repos").
# Stops, saying how to set one, when no repository is configured (none at
# all, or the "@CRAN@" placeholder that R ships with).
use_packages <- function(pkgs) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) == 0L) return(invisible(character(0)))
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (length(repos) == 0L) {
    stop("cannot install ", paste(missing, collapse = ", "), ": no package repository is ",
         "configured. Set one, for example with options(repos = c(CRAN = \"<mirror>\")) ",
         "in ~/.Rprofile, or choose a mirror with chooseCRANmirror(), then run this again.",
         call. = FALSE)
  }
  utils::install.packages(missing, repos = repos)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0L) {
    stop("could not install ", paste(still, collapse = ", "), call. = FALSE)
  }
  invisible(missing)
}

# Where a large result lands decides much of its cost on some machines: on
# the virtual machines these figures come from, the first touch of a fresh
# memory page costs 10 microseconds or more (well under 1 on bare metal), so
# a 2.4 MB result can pay 6 ms before any work is done.  glibc decides from
# the history of the process whether a vector gets fresh pages or pages freed
# a moment ago, so within one process it can charge one method and not
# another for the same allocation.  A script that wants the range runs itself
# under both settings below, each of which fixes that decision for every
# method alike (C libraries other than glibc ignore the variables): "reused"
# keeps freed memory in the process for vectors up to 32 MB, so each method
# is timed on its own work; "fresh" gives every vector above 128 kB fresh
# pages, as the first calls of a new session get.
malloc_settings <- list(
  reused = c(MALLOC_MMAP_THRESHOLD_ = "33554432", MALLOC_TRIM_THRESHOLD_ = "17179869184"),
  fresh = c(MALLOC_MMAP_THRESHOLD_ = "131072", MALLOC_TRIM_THRESHOLD_ = "17179869184")
)

# The setting this process runs under, or "" when it was started without one.
malloc_setting <- function() Sys.getenv("QUILLMERE_BENCH_MALLOC")

# Runs the script being run by Rscript again in a child process under the
# named setting; returns the child's exit status.
run_under_malloc_setting <- function(setting) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(script) != 1L) stop("run this script with Rscript", call. = FALSE)
  env <- malloc_settings[[setting]]
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
          env = c(paste0(names(env), "=", env), paste0("QUILLMERE_BENCH_MALLOC=", setting)))
}
