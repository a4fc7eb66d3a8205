// sample_unit_simplexn: checked and sized before any draw, then sampled with
// R's generator straight into the R result.
#include "lib/bodies.h"

#include "boundary/rng.h"
#include "simplex/unit_simplex.h"

namespace quillmere {

r::DoubleFill body_sample_unit_simplexn(std::uint32_t d, std::uint32_t n) {
  check_simplex_shape(d, n);
  // Two 32-bit factors cannot overflow 64 bits; the R length limit is the
  // binding one, and it is checked before R's state is first touched.
  const std::uint64_t length = std::uint64_t{d} * n;
  r::check_vector_length(length);
  return {length, [d, n](std::span<double> out) {
            r::RUniformSource source;
            sample_unit_simplexn(d, n, source, out);
          }};
}

}  // namespace quillmere
