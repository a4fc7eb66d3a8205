#!/bin/bash
# Runs the interrupt tests again and again while busy loops keep every core
# loaded, to show that they wait for evidence rather than for the clock.
# Usage: bash tools/interrupt-under-load.sh [runs, default 20] [hogs per core, default 2]
# Installs the working tree into a private library first; prints one closing
# line "N passed, N failed" (one per run).
set -uo pipefail
cd "$(dirname "$0")/.."
runs="${1:-20}"
per_core="${2:-2}"

work="$(mktemp -d)"
hogs=()
cleanup() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/lib"
R CMD INSTALL --preclean -l "$work/lib" . >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

for _ in $(seq 1 $(( $(nproc) * per_core ))); do
  ( while :; do :; done ) &
  hogs+=("$!")
done

passed=0
failed=0
for i in $(seq 1 "$runs"); do
  if NOT_CRAN=true R_LIBS="$work/lib" Rscript -e '
      library(testthat); library(quillmere)
      res <- as.data.frame(test_file("tests/testthat/test-interrupt.R", reporter = "summary"))
      quit(status = if (sum(res$failed) + sum(res$error) + sum(res$skipped) > 0) 1 else 0)
    ' >"$work/run.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "run $i failed:"
    tail -n 30 "$work/run.log"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
