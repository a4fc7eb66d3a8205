// A random subsample of the multinomial sample space: the first composition
// plus those at k distinct uniformly drawn walk positions, in walk order,
// found without walking the space.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sample_space/distinct_sampler.h"

namespace quillmere {

// The walk positions of the rows to return, ascending: 0 first, then the k
// drawn positions (0 appears once when it was drawn too), so k + 1 or k
// values.  Fails, in this order: the space has more than 2^64 - 1 rows;
// k exceeds the number of rows N (kAmountExceedsLength; N is 1 for d = 0);
// d is 0 (index out of bounds, len 0, index 0).  The first overload draws
// with the calling thread's engine.
std::vector<std::uint64_t> draw_subsample_positions(std::uint32_t d, std::uint32_t n,
                                                    std::uint32_t k);
std::vector<std::uint64_t> draw_subsample_positions(std::uint32_t d, std::uint32_t n,
                                                    std::uint32_t k,
                                                    SubsampleEngine& engine);

// Writes the composition at each walk position, d values per row, into out,
// which must hold exactly positions.size() * d values.  Each row is computed
// from its position alone, at a cost that does not grow with the size of
// the space; ascending runs of close positions are stepped instead.  Any
// order of positions is accepted.  Fails for d = 0, for a position at or
// past the end of the walk, and for an output of the wrong size.
void fill_compositions_at(std::uint32_t d, std::uint32_t n,
                          std::span<const std::uint64_t> positions, std::span<double> out);

}  // namespace quillmere
