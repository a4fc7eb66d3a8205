// The per-thread subsampling engine and Floyd's draw of distinct values.
#include "sample_space/distinct_sampler.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/failure.h"

namespace quillmere {

namespace {

SubsampleEngine seeded_engine() {
  // The engine's state is 312 words; a single 32-bit seed would reach only
  // 2^32 of its streams, so feed it a longer run of operating-system entropy.
  std::random_device entropy;
  std::array<std::uint32_t, 16> words;
  for (auto& w : words) w = entropy();
  std::seed_seq seq(words.begin(), words.end());
  return SubsampleEngine(seq);
}

// An insert-only set of 64-bit values with linear probing.  Values never
// reach 2^64 - 1 (they lie below N <= 2^64 - 1), so that word marks a free
// slot.  At most half the slots are ever used, which keeps probes short.
class HashSet {
 public:
  explicit HashSet(std::size_t k) {
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, 2 * k));
    shift_ = 64 - std::countr_zero(slots);
    mask_ = slots - 1;
    slots_.assign(slots, kFree);
  }

  // Adds v; false when it was already there.
  bool insert(std::uint64_t v) {
    // Fibonacci hashing: Floyd's draw inserts runs of consecutive values,
    // which the golden-ratio multiplier scatters across the table.
    std::size_t i = static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> shift_);
    while (true) {
      const std::uint64_t s = slots_[i];
      if (s == v) return false;
      if (s == kFree) {
        slots_[i] = v;
        return true;
      }
      i = (i + 1) & mask_;
    }
  }

 private:
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  int shift_ = 0;
};

// One bit per value of [0, N): smaller and far more cache-friendly than the
// hash set once the draw covers a fair share of the range.
class BitSet {
 public:
  explicit BitSet(std::uint64_t N) : words_(static_cast<std::size_t>(N / 64 + 1), 0) {}

  bool insert(std::uint64_t v) {
    std::uint64_t& w = words_[static_cast<std::size_t>(v / 64)];
    const std::uint64_t bit = std::uint64_t{1} << (v % 64);
    const bool fresh = (w & bit) == 0;
    w |= bit;
    return fresh;
  }

  // The members, ascending.
  void append_to(std::vector<std::uint64_t>& out) const {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      for (std::uint64_t w = words_[i]; w != 0; w &= w - 1) {
        out.push_back(std::uint64_t{i} * 64 + static_cast<unsigned>(std::countr_zero(w)));
      }
    }
  }

 private:
  std::vector<std::uint64_t> words_;
};

// Floyd: for each j in [N - k, N), take a uniform t in [0, j]; keep t unless
// it is already kept, in which case keep j (never kept before, since every
// earlier value is below j).  By induction every k-subset comes out with
// probability 1 / C(N, k), and each step costs one bounded draw.
// j + 1 <= N <= 2^64 - 1, so the bound never wraps.  `kept` sees each
// kept value once.
template <typename Set, typename Kept>
void floyd(std::uint64_t N, std::size_t k, SubsampleEngine& engine, Set& seen, Kept&& kept) {
  std::uint64_t j = N - k;
  for (std::size_t i = 0; i < k; ++i, ++j) {
    const std::uint64_t t = uniform_below(j + 1, engine);
    if (seen.insert(t)) {
      kept(t);
    } else {
      seen.insert(j);
      kept(j);
    }
    if ((i & 0xFFFF) == 0xFFFF) check_interrupt();
  }
}

}  // namespace

SubsampleEngine& thread_engine() {
  thread_local SubsampleEngine engine = seeded_engine();
  return engine;
}

std::vector<std::uint64_t> sample_distinct(std::uint64_t N, std::size_t k,
                                           SubsampleEngine& engine) {
  if (k > N) throw Failure(kAmountExceedsLength);
  std::vector<std::uint64_t> drawn;
  if (k == 0) return drawn;
  drawn.reserve(k);
  if (N / 64 <= 2 * std::uint64_t{k}) {
    // The bit set is then no larger than the hash set would be, and it
    // hands the values back sorted.
    BitSet seen(N);
    floyd(N, k, engine, seen, [](std::uint64_t) {});
    seen.append_to(drawn);
  } else {
    HashSet seen(k);
    floyd(N, k, engine, seen, [&](std::uint64_t v) { drawn.push_back(v); });
  }
  return drawn;
}

}  // namespace quillmere
