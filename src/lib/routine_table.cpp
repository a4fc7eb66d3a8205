// Building the owned routine table from the constant rows.
#include "lib/routine_table.h"

namespace quillmere {

RoutineTable build_routine_table() {
  RoutineTable table;
  table.name = std::string(package_name);
  table.functions.reserve(routines.size());
  for (const RoutineSpec& spec : routines) {
    RoutineInfo info;
    info.doc = std::string(spec.doc);
    info.native_name = std::string(spec.name);
    info.mod_name = std::string(spec.name);
    info.r_name = std::string(spec.name);
    info.c_name = std::string(spec.c_name);
    for (const ParamSpec& p : spec.params) {
      ParamInfo param{std::string(p.name), std::string(p.arg_type), std::nullopt};
      if (p.default_value) param.default_value = std::string(*p.default_value);
      info.args.push_back(std::move(param));
    }
    info.return_type = std::string(spec.return_type);
    info.hidden = spec.hidden;
    info.invisible = spec.invisible;
    table.functions.push_back(std::move(info));
  }
  return table;
}

}  // namespace quillmere
