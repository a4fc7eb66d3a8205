// Results of the engine's entry points as fresh R vectors: doubles, and
// named lists of them.  Allocation goes through the boundary's unwind
// protection, so an R error while building them unwinds C++ normally.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <Rinternals.h>

#include "boundary/r_access.h"

namespace quillmere::engine {

inline SEXP fresh_doubles(r::ProtectScope& scope, const std::vector<double>& v) {
  SEXP x = r::alloc_vector(scope, REALSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), REAL(x));
  return x;
}

// A named list of the given vectors.
inline SEXP named_list(
    r::ProtectScope& scope,
    std::initializer_list<std::pair<const char*, const std::vector<double>*>> items) {
  SEXP out = r::alloc_vector(scope, VECSXP, static_cast<R_xlen_t>(items.size()));
  SEXP names = r::alloc_vector(scope, STRSXP, static_cast<R_xlen_t>(items.size()));
  R_xlen_t i = 0;
  for (const auto& [name, vec] : items) {
    SET_VECTOR_ELT(out, i, fresh_doubles(scope, *vec));
    SET_STRING_ELT(names, i, r::make_utf8(scope, name, std::char_traits<char>::length(name)));
    ++i;
  }
  r::set_attrib(out, R_NamesSymbol, names);
  return out;
}

}  // namespace quillmere::engine
