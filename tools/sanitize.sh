#!/bin/bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a temporary library and runs the testthat suite under them.  Any sanitizer
# report from the library fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."

. tools/workdir.sh

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat > "$work/Makevars" <<MK
CXX20FLAGS = -g -O1 $flags
SHLIB_CXX20LDFLAGS = -shared $flags
MK
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$work/pkg" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1:abort_on_error=1:log_path=$work/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/ubsan"
(cd "$work/pkg/tests" && NOT_CRAN=true LD_PRELOAD="$asan $ubsan" R_LIBS="$work/lib" Rscript -e '
  library(testthat); library(quillmere)
  res <- as.data.frame(test_dir("testthat", reporter = "summary", stop_on_failure = FALSE))
  cat(sprintf("%d passed, %d failed\n", sum(res$nb) - sum(res$failed) - sum(res$skipped),
              sum(res$failed) + sum(res$error)))
  quit(status = if (sum(res$failed) + sum(res$error) > 0) 1 else 0)
') 2>&1 | tail -n 5
status=${PIPESTATUS[0]}
# Failed allocations that R then reports as ordinary errors leave warnings in
# the logs; only errors count.
reports="$(cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null | grep -E "ERROR: AddressSanitizer|runtime error:" || true)"
if [ -n "$reports" ]; then
  cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null | head -n 80
  echo "sanitizer reports found"
  exit 1
fi
echo "no sanitizer reports"
exit "$status"
