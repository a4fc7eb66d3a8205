// The routine table: one constant row per routine that R can call.  It is the
// single source of truth for registration, the metadata list and the R
// wrapper source; adding a routine means adding a row here (and its body).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Rinternals.h>

#include "lib/routine_docs.h"

// The registered call wrappers, defined in lib.cpp.
extern "C" {
SEXP wrap__sample_unit_simplexn(SEXP d, SEXP n);
SEXP wrap__calc_multinom_probs(SEXP sar, SEXP logt, SEXP logc, SEXP d, SEXP n, SEXP nt);
SEXP wrap__sspace_multinom(SEXP d, SEXP n);
SEXP wrap__sspace_multinom_sample(SEXP d, SEXP n, SEXP k);
SEXP wrap__get_quillmere_metadata(void);
SEXP wrap__make_quillmere_wrappers(SEXP use_symbols, SEXP package_name);
}

namespace quillmere {

// Type labels: each selects one argument or result conversion.
namespace label {
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view vec = "Vec";
inline constexpr std::string_view boolean = "bool";
inline constexpr std::string_view text = "&str";
inline constexpr std::string_view string = "String";
inline constexpr std::string_view metadata = "Metadata";
}  // namespace label

inline constexpr std::string_view package_name = "quillmere";

struct ParamRow {
  std::string_view name;
  std::string_view arg_type;
  std::optional<std::string_view> default_value;
};

struct RoutineRow {
  std::string_view name;    // also the body's, the module's and R's name
  std::string_view c_name;  // "wrap__" + name, the symbol registered with R
  std::string_view doc;
  std::span<const ParamRow> params;
  std::string_view return_type;
  bool hidden;
  std::optional<bool> invisible;
  DL_FUNC entry;
};

namespace params {
inline constexpr std::array<ParamRow, 2> d_n{{{"d", label::u32, {}}, {"n", label::u32, {}}}};
inline constexpr std::array<ParamRow, 6> probs{{{"sar", label::vec, {}},
                                                 {"logt", label::vec, {}},
                                                 {"logc", label::vec, {}},
                                                 {"d", label::u32, {}},
                                                 {"n", label::u32, {}},
                                                 {"nt", label::u32, {}}}};
inline constexpr std::array<ParamRow, 3> d_n_k{
    {{"d", label::u32, {}}, {"n", label::u32, {}}, {"k", label::u32, {}}}};
inline constexpr std::array<ParamRow, 2> wrappers{
    {{"use_symbols", label::boolean, {}}, {"package_name", label::text, {}}}};
}  // namespace params

#define QUILLMERE_ROUTINE(name, param_list, result, hidden)                                \
  RoutineRow {                                                                           \
    #name, "wrap__" #name, docs::name, param_list, result, hidden, std::nullopt,          \
        reinterpret_cast<DL_FUNC>(&wrap__##name)                                          \
  }

// Registration order is table order.
inline const std::array<RoutineRow, 6> routines{{
    QUILLMERE_ROUTINE(sample_unit_simplexn, params::d_n, label::vec, false),
    QUILLMERE_ROUTINE(calc_multinom_probs, params::probs, label::vec, false),
    QUILLMERE_ROUTINE(sspace_multinom, params::d_n, label::vec, false),
    QUILLMERE_ROUTINE(sspace_multinom_sample, params::d_n_k, label::vec, false),
    QUILLMERE_ROUTINE(get_quillmere_metadata, std::span<const ParamRow>{}, label::metadata, true),
    QUILLMERE_ROUTINE(make_quillmere_wrappers, params::wrappers, label::string, true),
}};

#undef QUILLMERE_ROUTINE

// Positions in the table, for the wrappers that name their own row.
namespace row {
inline constexpr std::size_t sample_unit_simplexn = 0;
inline constexpr std::size_t calc_multinom_probs = 1;
inline constexpr std::size_t sspace_multinom = 2;
inline constexpr std::size_t sspace_multinom_sample = 3;
inline constexpr std::size_t get_quillmere_metadata = 4;
inline constexpr std::size_t make_quillmere_wrappers = 5;
}  // namespace row

// The table as owned records, built afresh for each self-description call.
struct ParamInfo {
  std::string name;
  std::string arg_type;
  std::optional<std::string> default_value;
};

struct RoutineInfo {
  std::string doc;
  std::string native_name;
  std::string mod_name;
  std::string r_name;
  std::string c_name;
  std::vector<ParamInfo> args;
  std::string return_type;
  bool hidden = false;
  std::optional<bool> invisible;
};

struct MethodGroup {
  std::string doc;
  std::string name;
  std::vector<RoutineInfo> methods;
};

struct RoutineTable {
  std::string name;
  std::vector<RoutineInfo> functions;
  std::vector<MethodGroup> impls;
};

RoutineTable build_routine_table();

}  // namespace quillmere
