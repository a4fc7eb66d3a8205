// sspace_multinom_sample: the positions are drawn first, so the result is
// sized exactly, and the rows are then written straight into the R result.
#include "lib/bodies.h"

#include <utility>

#include "common/failure.h"
#include "sample_space/subsample.h"

namespace quillmere {

r::DoubleFill body_sspace_multinom_sample(std::uint32_t d, std::uint32_t n, std::uint32_t k) {
  std::vector<std::uint64_t> positions = draw_subsample_positions(d, n, k);
  const std::uint64_t rows = positions.size();
  if (rows > r::max_vector_length / d) {
    throw Failure("subsample too large: " + std::to_string(rows) + " rows of " +
                  std::to_string(d) + " values exceed the maximum length of an R vector");
  }
  return {rows * d, [d, n, positions = std::move(positions)](std::span<double> out) {
            fill_compositions_at(d, n, positions, out);
          }};
}

}  // namespace quillmere
