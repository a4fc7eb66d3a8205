// Drawing k distinct values uniformly from [0, N) with the calling thread's
// own generator, which is independent of R's random number generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quillmere {

// Exact products of two 64-bit values.  (__extension__ keeps pedantic
// builds quiet about the non-standard type.)
__extension__ typedef unsigned __int128 Uint128;

// The engine behind subsampling.  Every output is a full 64-bit word, which
// the bounded draw below relies on.
using SubsampleEngine = std::mt19937_64;
static_assert(SubsampleEngine::min() == 0 &&
              SubsampleEngine::max() == std::numeric_limits<std::uint64_t>::max());

// The calling thread's engine, seeded from std::random_device the first time
// the thread asks for it and kept for the thread's life.
SubsampleEngine& thread_engine();

// A value uniform on [0, bound), bound >= 1, with no modulo bias: the
// multiply-shift reduction rejects the few raw words that would make the
// low results more likely (Lemire's method; one rejection test per draw,
// a division only when the first word lands in the thin biased zone).
inline std::uint64_t uniform_below(std::uint64_t bound, SubsampleEngine& engine) {
  Uint128 product = static_cast<Uint128>(engine()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
    while (low < threshold) {
      product = static_cast<Uint128>(engine()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

// The message every caller of the draw shows its users when k exceeds N.
inline constexpr const char* kAmountExceedsLength =
    "`amount` of samples must be less than or equal to `length`";

// k distinct values from [0, N), every k-subset equally likely, in no
// particular order.  Expected time and memory O(k), whatever N is.
// Throws Failure(kAmountExceedsLength) when k > N.
std::vector<std::uint64_t> sample_distinct(std::uint64_t N, std::size_t k,
                                           SubsampleEngine& engine);

}  // namespace quillmere
