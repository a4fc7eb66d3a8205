// Self-description of the library: the routine table as a nested R list and
// as the R source of the package's wrapper functions.
#pragma once

#include <string>
#include <string_view>

#include "boundary/r_access.h"
#include "lib/routine_table.h"

namespace quillmere::r {

// The metadata list, built from the leaves up; every R object made on the
// way is held by scope.
SEXP build_metadata_list(ProtectScope& scope, const RoutineTable& table);

inline SEXP from_result(ProtectScope& scope, const RoutineTable& table) {
  return build_metadata_list(scope, table);
}

std::string render_wrapper_source(const RoutineTable& table, bool use_symbols,
                                  std::string_view package_name);
std::string render_doc_block(std::string_view doc);
std::string r_safe_name(std::string_view name);

}  // namespace quillmere::r
