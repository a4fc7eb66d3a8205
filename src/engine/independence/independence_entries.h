// .Call entry points of the independence engine.
#pragma once

#include <Rinternals.h>

extern "C" {
// Gives R unmangled names for the calls that build fibre weights and those that evaluate them;
// weights come first, and the omega they return is passed back in with the same nrow, ncol and n.
SEXP quillmere_independence_weights(SEXP nrow, SEXP ncol, SEXP n, SEXP stat, SEXP threshold,
                                    SEXP budget);
SEXP quillmere_table_fibres(SEXP tables, SEXP nrow, SEXP ncol, SEXP n, SEXP budget);
SEXP quillmere_margin_probs(SEXP omega, SEXP omega_t, SEXP nrow, SEXP ncol, SEXP n, SEXP r,
                            SEXP c, SEXP grad, SEXP orient, SEXP budget);
SEXP quillmere_orbit_weights(SEXP nrow, SEXP ncol, SEXP n, SEXP stat, SEXP threshold,
                             SEXP budget);
SEXP quillmere_orbit_probs(SEXP omega, SEXP nrow, SEXP ncol, SEXP n, SEXP r, SEXP c, SEXP grad,
                           SEXP orient, SEXP budget);
}
