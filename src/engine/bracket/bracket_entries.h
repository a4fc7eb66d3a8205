// .Call entry point of the simple null's certified bracket (registered in
// engine/common/entries.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// quillmere_gof_bracket(type, lambda, n, p, threshold, log_p_observed, tol,
// max_seconds, memory): c(log_lower, log_upper, certified, timed_out,
// memory_bound, passes, bins, work).
SEXP quillmere_gof_bracket(SEXP type, SEXP lambda, SEXP n, SEXP p, SEXP threshold,
                           SEXP log_p_observed, SEXP tol, SEXP max_seconds, SEXP memory);
}
