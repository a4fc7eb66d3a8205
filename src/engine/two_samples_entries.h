// .Call entry points of the two-sample engine (registered in entries.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// quillmere_two_sample_probs(mask, n1, n2, p1, p2): list(value, rel_err),
// one entry per pair (p1[i], p2[i]).
SEXP quillmere_two_sample_probs(SEXP mask, SEXP n1, SEXP n2, SEXP p1, SEXP p2);
// quillmere_two_sample_sup(mask, n1, n2, delta, lo, hi, tol, max_evals,
// max_seconds, decide): c(lower, upper, at, evaluations, certified).
SEXP quillmere_two_sample_sup(SEXP mask, SEXP n1, SEXP n2, SEXP delta, SEXP lo, SEXP hi, SEXP tol,
                              SEXP max_evals, SEXP max_seconds, SEXP decide);
}
