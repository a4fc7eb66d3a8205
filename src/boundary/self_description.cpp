// The routine table seen from R: the nested metadata list, and the R source
// of the package's wrapper functions with their roxygen comments.
#include "boundary/self_description.h"

#include <initializer_list>
#include <mutex>
#include <utility>

namespace quillmere::r {

namespace {

// Every object below is made while the caller holds the access lock; the
// helpers take it again (it is re-entrant) so that each stays safe alone.

SEXP text_leaf(ProtectScope& scope, std::string_view text) {
  SEXP out = alloc_vector(scope, STRSXP, 1);
  SET_STRING_ELT(out, 0, make_utf8(scope, text.data(), text.size()));
  return out;
}

SEXP logical_leaf(ProtectScope& scope, int value) {
  SEXP out = alloc_vector(scope, LGLSXP, 1);
  LOGICAL(out)[0] = value;
  return out;
}

SEXP bool_leaf(ProtectScope& scope, bool value) {
  return logical_leaf(scope, value ? TRUE : FALSE);
}

// Absent is R's logical NA, so the three states stay apart in R.
SEXP tristate_leaf(ProtectScope& scope, const std::optional<bool>& value) {
  return logical_leaf(scope, value ? (*value ? TRUE : FALSE) : NA_LOGICAL);
}

// A record: a list whose elements carry names, in the order given.
SEXP record(ProtectScope& scope,
            std::initializer_list<std::pair<std::string_view, SEXP>> fields) {
  const auto n = static_cast<R_xlen_t>(fields.size());
  SEXP out = alloc_vector(scope, VECSXP, n);
  SEXP names = alloc_vector(scope, STRSXP, n);
  R_xlen_t i = 0;
  for (const auto& [name, value] : fields) {
    SET_VECTOR_ELT(out, i, value);
    SET_STRING_ELT(names, i, make_utf8(scope, name.data(), name.size()));
    ++i;
  }
  set_attrib(out, R_NamesSymbol, names);
  return out;
}

// A sequence: a list without names, of length 0 when there is nothing in it.
template <typename T, typename F>
SEXP sequence(ProtectScope& scope, const std::vector<T>& items, F&& element) {
  SEXP out = alloc_vector(scope, VECSXP, static_cast<R_xlen_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i), element(items[i]));
  }
  return out;
}

SEXP param_record(ProtectScope& scope, const ParamInfo& param) {
  // The default is left out on purpose: tools read the labels, not R code.
  return record(scope, {{"name", text_leaf(scope, param.name)},
                        {"arg_type", text_leaf(scope, param.arg_type)}});
}

SEXP routine_record(ProtectScope& scope, const RoutineInfo& routine) {
  SEXP args = sequence(scope, routine.args,
                       [&](const ParamInfo& p) { return param_record(scope, p); });
  return record(scope, {{"doc", text_leaf(scope, routine.doc)},
                        {"native_name", text_leaf(scope, routine.native_name)},
                        {"mod_name", text_leaf(scope, routine.mod_name)},
                        {"r_name", text_leaf(scope, routine.r_name)},
                        {"c_name", text_leaf(scope, routine.c_name)},
                        {"args", args},
                        {"return_type", text_leaf(scope, routine.return_type)},
                        {"hidden", bool_leaf(scope, routine.hidden)},
                        {"invisible", tristate_leaf(scope, routine.invisible)}});
}

SEXP routine_sequence(ProtectScope& scope, const std::vector<RoutineInfo>& routines) {
  return sequence(scope, routines,
                  [&](const RoutineInfo& r) { return routine_record(scope, r); });
}

SEXP group_record(ProtectScope& scope, const MethodGroup& group) {
  return record(scope, {{"doc", text_leaf(scope, group.doc)},
                        {"name", text_leaf(scope, group.name)},
                        {"methods", routine_sequence(scope, group.methods)}});
}

// One routine as an R function: its roxygen comments, then a single line
// that hands the arguments to the registered routine.
void append_routine_block(std::string& out, const RoutineInfo& routine, bool use_symbols,
                          std::string_view package_name) {
  const bool invisible = routine.invisible.value_or(false);
  out += render_doc_block(routine.doc);
  out += r_safe_name(routine.r_name);
  out += " <- function(";
  for (std::size_t i = 0; i < routine.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += r_safe_name(routine.args[i].name);
    if (routine.args[i].default_value) {
      out += " = ";
      out += *routine.args[i].default_value;
    }
  }
  out += invisible ? ") invisible(.Call(" : ") .Call(";
  if (use_symbols) {
    out += routine.c_name;
  } else {
    out += '"';
    out += routine.c_name;
    out += '"';
  }
  for (const ParamInfo& param : routine.args) {
    out += ", ";
    out += r_safe_name(param.name);
  }
  if (!use_symbols) {
    out += ", PACKAGE = \"";
    out += package_name;
    out += '"';
  }
  out += invisible ? "))\n\n" : ")\n\n";
}

}  // namespace

SEXP build_metadata_list(ProtectScope& scope, const RoutineTable& table) {
  std::lock_guard<std::recursive_mutex> guard(access_lock());
  SEXP functions = routine_sequence(scope, table.functions);
  SEXP impls = sequence(scope, table.impls,
                        [&](const MethodGroup& g) { return group_record(scope, g); });
  return record(scope, {{"name", text_leaf(scope, table.name)},
                        {"functions", functions},
                        {"impls", impls}});
}

std::string render_wrapper_source(const RoutineTable& table, bool use_symbols,
                                  std::string_view package_name) {
  std::string out;
  for (const RoutineInfo& routine : table.functions) {
    if (!routine.hidden) append_routine_block(out, routine, use_symbols, package_name);
  }
  // The library has no method groups.  Should one appear, its methods become
  // plain functions after the routines rather than vanishing from R.
  for (const MethodGroup& group : table.impls) {
    for (const RoutineInfo& method : group.methods) {
      if (!method.hidden) append_routine_block(out, method, use_symbols, package_name);
    }
  }
  return out;
}

std::string render_doc_block(std::string_view doc) {
  if (doc.empty()) return {};
  std::string out = "#'";
  for (char c : doc) {
    out += c;
    if (c == '\n') out += "#'";
  }
  out += '\n';
  return out;
}

std::string r_safe_name(std::string_view name) {
  if (!name.empty() && name.front() == '_') return "`" + std::string(name) + "`";
  return std::string(name);
}

}  // namespace quillmere::r
