// The engine's .Call entry points, registered next to the six routines and
// called only from the package's own R code.
#pragma once

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

namespace quillmere::engine {

// The rows appended to the registration table; ends with a null row.
extern const R_CallMethodDef entry_points[];

}  // namespace quillmere::engine
