// sspace_multinom_sample: not built yet.
#include "lib/bodies.h"

#include "common/failure.h"

namespace quillmere {

r::DoubleFill body_sspace_multinom_sample(std::uint32_t, std::uint32_t, std::uint32_t) {
  throw Failure("sspace_multinom_sample is not built yet");
}

}  // namespace quillmere
