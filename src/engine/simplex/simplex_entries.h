// .Call entry point of the simplex Bernstein search (registered in
// engine/common/entries.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// quillmere_simplex_supremum(k, N, counts, beta, tol, max_splits,
// max_seconds, memory): list(bounds = c(lower, upper, splits, certified),
// at = the point of the simplex).
SEXP quillmere_simplex_supremum(SEXP k, SEXP N, SEXP counts, SEXP beta, SEXP tol, SEXP max_splits,
                                SEXP max_seconds, SEXP memory);
}
