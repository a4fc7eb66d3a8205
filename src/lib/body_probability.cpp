// calc_multinom_probs: refused from the lengths alone before anything is
// allocated, then the sums are written straight into the R result.
#include "lib/bodies.h"

#include <utility>

#include "probability/multinom_probs.h"

namespace quillmere {

r::DoubleFill body_calc_multinom_probs(std::vector<double> sar, std::vector<double> logt,
                                       std::vector<double> logc, std::uint32_t d,
                                       std::uint32_t n, std::uint32_t nt) {
  check_multinom_probs_reads(sar.size(), logt.size(), logc.size(), d, n, nt);
  return {nt, [sar = std::move(sar), logt = std::move(logt), logc = std::move(logc), d,
               n](std::span<double> out) { calc_multinom_probs_into(sar, logt, logc, d, n, out); }};
}

}  // namespace quillmere
