// The metadata list and the wrapper source (not built yet).
#include "boundary/self_description.h"

#include "common/failure.h"

namespace quillmere::r {

SEXP build_metadata_list(ProtectScope&, const RoutineTable&) {
  throw Failure("get_quillmere_metadata is not built yet");
}

std::string render_wrapper_source(const RoutineTable&, bool, std::string_view) {
  throw Failure("make_quillmere_wrappers is not built yet");
}

}  // namespace quillmere::r
