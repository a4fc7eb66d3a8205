#!/bin/bash
# R CMD check --as-cran on the built package (the tracked files as they stand
# in the working tree); fails on any ERROR or WARNING.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/workdir.sh
(cd "$work" && R CMD build --no-manual pkg >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
export _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=0 _R_CHECK_CRAN_INCOMING_REMOTE_=false
# Installed stripped, as binary packages are: the debug information that
# R's default flags add would otherwise put the library over the size that
# R CMD check notes.
(cd "$work" && R CMD check --as-cran --no-manual --install-args=--strip quillmere_*.tar.gz >check.log 2>&1)
grep -E "^\* .*(WARNING|ERROR|NOTE)$|^Status" -A8 "$work/check.log"
if grep -qE "^Status: .*(ERROR|WARNING)" "$work/check.log"; then exit 1; fi
grep -q "^Status:" "$work/check.log"
