#!/bin/bash
# R CMD check --as-cran on the built package (the tracked files as they stand
# in the working tree); fails on any ERROR or WARNING.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/workdir.sh
(cd "$work" && R CMD build --no-manual pkg >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
export _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=0 _R_CHECK_CRAN_INCOMING_REMOTE_=false
# Built without debug information, as binary packages are: the -g of R's
# default flags alone would put the library over the size that R CMD check
# notes (the other flags stay as R has them).
flags="$(R CMD config CXX20FLAGS | sed -e 's/\(^\| \)-g[0-9]*\( \|$\)/ /g')"
printf 'CXX20FLAGS = %s\n' "$flags" > "$work/Makevars"
(cd "$work" && R_MAKEVARS_USER="$work/Makevars" R CMD check --as-cran --no-manual quillmere_*.tar.gz >check.log 2>&1)
grep -E "^\* .*(WARNING|ERROR|NOTE)$|^Status" -A8 "$work/check.log"
if grep -qE "^Status: .*(ERROR|WARNING)" "$work/check.log"; then exit 1; fi
grep -q "^Status:" "$work/check.log"
