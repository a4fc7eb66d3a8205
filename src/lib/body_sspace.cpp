// sspace_multinom: the whole sample space, sized exactly first and then
// written straight into the R result.
#include "lib/bodies.h"

#include "common/failure.h"
#include "sample_space/compositions.h"

namespace quillmere {

r::DoubleFill body_sspace_multinom(std::uint32_t d, std::uint32_t n) {
  if (d == 0) throw index_out_of_bounds(0, 0);
  const std::uint64_t rows = sspace_count(d, n);
  if (rows > r::max_vector_length / d) {
    throw Failure("sample space too large: " + std::to_string(rows) + " rows of " +
                  std::to_string(d) + " values exceed the maximum length of an R vector");
  }
  return {rows * d, [d, n](std::span<double> out) { fill_sample_space(d, n, out); }};
}

}  // namespace quillmere
