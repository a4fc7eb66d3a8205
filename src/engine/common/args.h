// Reading the engine's arguments in place: the package's R code passes
// doubles and logicals of known lengths, and anything else is refused with
// a message naming the argument.
#pragma once

#include <cmath>
#include <span>
#include <string>

#include <Rinternals.h>

#include "common/failure.h"

namespace quillmere::engine::arg {

inline std::span<const double> doubles(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP) throw Failure(std::string("`") + name + "` must be a double vector");
  return {REAL(x), static_cast<std::size_t>(XLENGTH(x))};
}

inline double number(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || std::isnan(REAL(x)[0])) {
    throw Failure(std::string("`") + name + "` must be a single number");
  }
  return REAL(x)[0];
}

inline unsigned count(SEXP x, const char* name, double max) {
  const double v = number(x, name);
  if (v < 0 || v > max || v != std::floor(v)) {
    throw Failure(std::string("`") + name + "` must be a whole number between 0 and " +
                  std::to_string(static_cast<long long>(max)));
  }
  return static_cast<unsigned>(v);
}

inline bool flag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    throw Failure(std::string("`") + name + "` must be TRUE or FALSE");
  }
  return LOGICAL(x)[0] != 0;
}

}  // namespace quillmere::engine::arg
