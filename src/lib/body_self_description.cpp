// The self-description routines: the metadata list and the wrapper source.
#include "lib/bodies.h"

#include "common/failure.h"

namespace quillmere {

RoutineTable body_get_quillmere_metadata() { throw Failure("get_quillmere_metadata is not built yet"); }

std::string body_make_quillmere_wrappers(bool, std::string) {
  throw Failure("make_quillmere_wrappers is not built yet");
}

}  // namespace quillmere
