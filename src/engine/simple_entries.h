// The simple-null engine's .Call entry point (registered in entries.cpp).
#pragma once

#include <Rinternals.h>

namespace quillmere::engine {

// quillmere_simple_region(type, n, p, threshold, memory, probes, max_work,
// other_work): c(log p, region size, estimated work, work done, ran).
SEXP quillmere_simple_region(SEXP type, SEXP n, SEXP p, SEXP threshold, SEXP memory, SEXP probes,
                          SEXP max_work, SEXP other_work);

}  // namespace quillmere::engine
