// Building the owned routine table from the constant rows.
#include "lib/routine_table.h"

namespace quillmere {

// Copies every row into owned strings, in table order, so the caller may change or keep the result
// without touching the constant rows.
RoutineTable build_routine_table() {
  RoutineTable table;
  table.name = std::string(package_name);
  table.functions.reserve(routines.size());
  for (const RoutineRow& entry : routines) {
    RoutineInfo info;
    info.doc = std::string(entry.doc);
    // One row name fills all three name fields; only the C name is stored separately.
    info.native_name = std::string(entry.name);
    info.mod_name = std::string(entry.name);
    info.r_name = std::string(entry.name);
    info.c_name = std::string(entry.c_name);
    for (const ParamRow& p : entry.params) {
      ParamInfo param{std::string(p.name), std::string(p.arg_type), std::nullopt};
      // A parameter without a default stays nullopt, which keeps it distinct from one whose
      // default is an empty string.
      if (p.default_value) param.default_value = std::string(*p.default_value);
      info.args.push_back(std::move(param));
    }
    info.return_type = std::string(entry.return_type);
    info.hidden = entry.hidden;
    info.invisible = entry.invisible;
    table.functions.push_back(std::move(info));
  }
  return table;
}

}  // namespace quillmere
