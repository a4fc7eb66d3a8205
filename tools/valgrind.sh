#!/bin/bash
# Runs the testthat suite (or the files named as arguments, e.g.
# "conversions sample-space") under valgrind's memcheck against a normal build
# of the package, and fails on any error that valgrind reports.
set -uo pipefail
cd "$(dirname "$0")/.."

. tools/workdir.sh
R CMD INSTALL --preclean -l "$work/lib" "$work/pkg" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

filter=""
if [ $# -gt 0 ]; then filter="^($(IFS='|'; echo "$*"))\$"; fi
cat > "$work/run.R" <<RS
library(testthat); library(quillmere)
res <- as.data.frame(test_dir("$work/pkg/tests/testthat", reporter = "summary",
                              filter = if (nzchar("$filter")) "$filter" else NULL,
                              stop_on_failure = FALSE))
cat(sprintf("%d passed, %d failed\n", sum(res\$nb) - sum(res\$failed) - sum(res\$skipped),
            sum(res\$failed) + sum(res\$error)))
RS
R_LIBS="$work/lib" R -d "valgrind --error-exitcode=42 --track-origins=yes --log-file=$work/vg.%p" \
  --vanilla --slave -f "$work/run.R" 2>&1 | tail -n 5
grep -h "ERROR SUMMARY" "$work"/vg.* | sort | uniq -c
if grep -qh "ERROR SUMMARY: [1-9]" "$work"/vg.*; then
  grep -h -B2 -A25 "Invalid\|uninitialised\|Mismatched" "$work"/vg.* | head -n 120
  exit 1
fi
