// The simple-null engine's .Call entry point (registered in
// engine/common/entries.cpp).
#pragma once

#include <Rinternals.h>

namespace quillmere::engine {

// quillmere_simple_region(type, n, p, threshold, memory, probes, max_work,
// other_work, lambda): c(log p, region size, estimated work, work done,
// ran); type 0 to 3 for "lr", "pearson", "prob" and "cressie_read", whose
// lambda is the last argument (the others ignore it).
SEXP quillmere_simple_region(SEXP type, SEXP n, SEXP p, SEXP threshold, SEXP memory, SEXP probes,
                          SEXP max_work, SEXP other_work, SEXP lambda);

// quillmere_simple_split(type, n, p, threshold, memory, lambda): c(log p,
// log of its upper bound, region size) by the two halves of the categories
// (split_halves.h); type and lambda as for the walk.
SEXP quillmere_simple_split(SEXP type, SEXP n, SEXP p, SEXP threshold, SEXP memory, SEXP lambda);

// quillmere_simple_test(x, null, statistic, tol, gamma, dname, labels,
// fixed), fixed = list(templates, settings), settings = c(default memory
// budget, default work limit, tie tolerance, split row work, max split
// rows): the common call of the simple null's test in one step, for plain
// vectors of counts and of positive probabilities, a built-in statistic,
// gamma = 0 and tol in (0, 1).  The result is the statistic's template
// (one per built-in statistic) with its numbers filled in, or NULL when
// the call is not of that kind, an option is not a positive number, or the
// walk would not run on its own (the general path then answers).
SEXP quillmere_simple_test(SEXP x, SEXP null, SEXP statistic, SEXP tol, SEXP gamma, SEXP dname,
                           SEXP labels, SEXP fixed);

}  // namespace quillmere::engine
