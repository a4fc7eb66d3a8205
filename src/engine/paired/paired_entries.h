// .Call entry points of the paired engine (registered in
// engine/common/entries.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// quillmere_paired_statistic(x, n, v, b, pearson, memory): the built-in
// statistic of the m x 3 lumped outcomes x against v . theta = b (b of
// length 1 or m).
SEXP quillmere_paired_statistic(SEXP x, SEXP n, SEXP v, SEXP b, SEXP pearson, SEXP memory);
// quillmere_paired_line_sup(mask, n, v, b, tol, max_evals, max_seconds,
// decide, memory): c(lower, upper, at, evaluations, certified) for the
// region `mask` ((n + 1)^2 entries, x3 varying fastest) along v . theta = b.
SEXP quillmere_paired_line_sup(SEXP mask, SEXP n, SEXP v, SEXP b, SEXP tol, SEXP max_evals,
                               SEXP max_seconds, SEXP decide, SEXP memory);
// quillmere_paired_slab_sup(upper, lower, n, v, ba, bb, tol, max_evals,
// max_seconds, decide, memory): the same vector for a bound over the slab
// ba <= v . theta <= bb of the region made of the two masks, the first
// taken with its upward hull on the line bb, the second with its downward
// hull on the line ba.
SEXP quillmere_paired_slab_sup(SEXP upper, SEXP lower, SEXP n, SEXP v, SEXP ba, SEXP bb, SEXP tol,
                               SEXP max_evals, SEXP max_seconds, SEXP decide, SEXP memory);
}
