// .Call entry point of the branch and bound's cell bounds.
#pragma once

#include <Rinternals.h>

extern "C" {
SEXP quillmere_cell_bounds(SEXP points, SEXP corners, SEXP dims, SEXP combos, SEXP a, SEXP s_low,
                           SEXP n, SEXP kappa, SEXP slack, SEXP thresh, SEXP a_low);
}
