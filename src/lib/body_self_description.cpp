// The self-description routines: the routine table for the metadata list, and
// the wrapper source rendered from it.  Both build the table afresh from the
// same constant rows that drive registration.
#include "boundary/self_description.h"
#include "lib/bodies.h"

namespace quillmere {

RoutineTable body_get_quillmere_metadata() { return build_routine_table(); }

std::string body_make_quillmere_wrappers(bool use_symbols, std::string package_name) {
  return r::render_wrapper_source(build_routine_table(), use_symbols, package_name);
}

}  // namespace quillmere
