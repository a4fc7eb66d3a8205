#!/bin/bash
# Builds and installs the package into a private library, runs the testthat
# suite against it and prints one closing line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib"

R CMD build --no-build-vignettes --no-manual . >"$work/build.log" 2>&1 || { cat "$work/build.log"; echo "0 passed, 1 failed"; exit 1; }
tarball="$(ls quillmere_*.tar.gz | tail -n 1)"
mv "$tarball" "$work/"
R CMD INSTALL -l "$work/lib" "$work/$tarball" >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "0 passed, 1 failed"; exit 1; }

NOT_CRAN=true R_LIBS="$work/lib" Rscript -e '
  library(testthat)
  library(quillmere)
  res <- as.data.frame(test_dir("tests/testthat", reporter = ProgressReporter$new(show_praise = FALSE),
                                stop_on_failure = FALSE))
  failed <- sum(res$failed) + sum(res$error)
  passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
  cat(sprintf("%d passed, %d failed\n", passed, failed))
  quit(status = if (failed > 0) 1 else 0)
'
