// calc_multinom_probs: not built yet.
#include "lib/bodies.h"

#include "common/failure.h"

namespace quillmere {

std::vector<double> body_calc_multinom_probs(std::vector<double>, std::vector<double>, std::vector<double>, std::uint32_t, std::uint32_t, std::uint32_t) {
  throw Failure("calc_multinom_probs is not built yet");
}

}  // namespace quillmere
