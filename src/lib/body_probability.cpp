// calc_multinom_probs: the probability kernel over the converted copies.
#include "lib/bodies.h"

#include "probability/multinom_probs.h"

namespace quillmere {

std::vector<double> body_calc_multinom_probs(std::vector<double> sar, std::vector<double> logt,
                                             std::vector<double> logc, std::uint32_t d,
                                             std::uint32_t n, std::uint32_t nt) {
  return calc_multinom_probs(sar, logt, logc, d, n, nt);
}

}  // namespace quillmere
