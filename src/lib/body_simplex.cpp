// sample_unit_simplexn: not built yet.
#include "lib/bodies.h"

#include "common/failure.h"

namespace quillmere {

r::DoubleFill body_sample_unit_simplexn(std::uint32_t, std::uint32_t) {
  throw Failure("sample_unit_simplexn is not built yet");
}

}  // namespace quillmere
