// The multinomial sample space: every vector of d non-negative counts that
// sums to n, enumerated in one fixed walk order.
//
// The walk starts at (n, 0, ..., 0) and ends at (0, ..., 0, n).  Each step
// takes the first positive count v = x[i], clears it, puts v - 1 into x[0]
// and carries 1 into x[i + 1], so rows come out in ascending lexicographic
// order of the reversed tail (x[d-1], ..., x[1]) (co-lexicographic order).
#pragma once

#include <cstdint>
#include <span>

namespace quillmere {

// Rewrites x in place into its successor in walk order.  x must not be the
// last composition, that is, its last count must differ from the total.
inline void next_composition(std::span<std::uint32_t> x) noexcept {
  if (x[0] > 0) {
    --x[0];
    ++x[1];
    return;
  }
  std::size_t i = 1;
  while (x[i] == 0) ++i;
  x[0] = x[i] - 1;
  ++x[i + 1];
  x[i] = 0;
}

// Number of compositions of n into d parts, C(n + d - 1, d - 1), exactly;
// 1 when d < 2.  Throws Failure when it does not fit in 64 bits.
std::uint64_t sspace_count(std::uint32_t d, std::uint32_t n);

// Writes the whole sample space, row after row in walk order, into out,
// which must hold exactly sspace_count(d, n) * d values.  d must be >= 1.
void fill_sample_space(std::uint32_t d, std::uint32_t n, std::span<double> out);

}  // namespace quillmere
