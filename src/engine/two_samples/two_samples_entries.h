// .Call entry points of the two-sample engine (registered in
// engine/common/entries.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// quillmere_two_sample_sup(mask, n1, n2, delta, lo, hi, tol, max_evals,
// max_seconds, decide): c(lower, upper, at, evaluations, certified).  With
// k margins in `delta` and k masks one after another, the supremum of the
// sum of the regions' probabilities, each on its own line.
SEXP quillmere_two_sample_sup(SEXP mask, SEXP n1, SEXP n2, SEXP delta, SEXP lo, SEXP hi, SEXP tol,
                              SEXP max_evals, SEXP max_seconds, SEXP decide);
// quillmere_two_sample_equal_sup(mask, n1, n2, tol, max_evals, max_seconds,
// decide): the same on the line p1 = p2, by Bernstein coefficients.
SEXP quillmere_two_sample_equal_sup(SEXP mask, SEXP n1, SEXP n2, SEXP tol, SEXP max_evals,
                                    SEXP max_seconds, SEXP decide);
// quillmere_fisher_two_sided(n1, n2): -log of Fisher's two-sided p-value of
// every table (x1, x2), x2 varying fastest.
SEXP quillmere_fisher_two_sided(SEXP n1, SEXP n2);
// quillmere_two_sample_z(pooled, n1, n2, delta): the z statistic of every
// table, x2 varying fastest.
SEXP quillmere_two_sample_z(SEXP pooled, SEXP n1, SEXP n2, SEXP delta);
// quillmere_two_sample_curve_sup(mask, n1, n2, effect, value, lo, hi, tol,
// max_evals, max_seconds, decide): as quillmere_two_sample_sup, on the
// curves p1 = c(p2) of `effect` (0 difference, 1 ratio, 2 odds ratio) at
// each value, p2 in [lo, hi].
SEXP quillmere_two_sample_curve_sup(SEXP mask, SEXP n1, SEXP n2, SEXP effect, SEXP value,
                                    SEXP lo, SEXP hi, SEXP tol, SEXP max_evals,
                                    SEXP max_seconds, SEXP decide);
// quillmere_two_sample_curve_sup_stat(stat, side, threshold, n1, n2, effect,
// value, lo, hi, tol, max_evals, max_seconds, decide): the same on one
// curve, for the region of the tables whose statistic `stat` (every
// table's) is on `side` (0 two-sided, 1 greater, 2 less) of the threshold.
SEXP quillmere_two_sample_curve_sup_stat(SEXP stat, SEXP side, SEXP threshold, SEXP n1, SEXP n2,
                                         SEXP effect, SEXP value, SEXP lo, SEXP hi, SEXP tol,
                                         SEXP max_evals, SEXP max_seconds, SEXP decide);
// quillmere_two_sample_score(effect, n1, n2, value): the score statistic of
// every table against the effect's value, x2 varying fastest.
SEXP quillmere_two_sample_score(SEXP effect, SEXP n1, SEXP n2, SEXP value);
// quillmere_two_sample_range_bound(statistic, effect, n1, n2, x1, x2, va,
// vb, side, tol, max_evals, max_seconds, decide, sa, sb): a certified upper
// bound of the p-value of table (x1, x2) at every value of the effect in
// [va, vb] (statistic 0 pooled z, 1 unpooled z, 2 score; side 0
// two-sided, 1 greater, 2 less); 1 where the range cannot be bounded.  sa
// and sb are every table's statistic at va and vb, or NULL.
SEXP quillmere_two_sample_range_bound(SEXP statistic, SEXP effect, SEXP n1, SEXP n2, SEXP x1,
                                      SEXP x2, SEXP va, SEXP vb, SEXP side, SEXP tol,
                                      SEXP max_evals, SEXP max_seconds, SEXP decide, SEXP sa,
                                      SEXP sb);
}
