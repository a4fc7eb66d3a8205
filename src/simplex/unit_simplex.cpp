// Unit-simplex sampling: per sample, load the source, draw d - 1 uniforms,
// add the cut points 1 and 0, sort, save, and take the spacings.
#include "common/fp_strict.h"

#include "simplex/unit_simplex.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/failure.h"

namespace quillmere {

namespace {

// Work units between interrupt checks, a few milliseconds apart.  A unit is
// one draw with its share of the sort; loading and saving R's state copies
// the whole Mersenne-Twister table and allocates a fresh .Random.seed, which
// measures at a few hundred draws.
constexpr std::uint64_t interrupt_interval = std::uint64_t{1} << 18;
constexpr std::uint64_t state_round_trip_units = 256;

// Up to this many cut points, insertion sort beats std::sort on random keys
// (measured about 25% faster at d = 20, still ahead near d = 100); both give
// the same ascending vector.
constexpr std::size_t insertion_sort_limit = 64;

void sort_cuts(std::span<double> cuts) {
  if (cuts.size() > insertion_sort_limit) {
    std::sort(cuts.begin(), cuts.end());
    return;
  }
  for (std::size_t i = 1; i < cuts.size(); ++i) {
    const double v = cuts[i];
    std::size_t k = i;
    for (; k > 0 && v < cuts[k - 1]; --k) cuts[k] = cuts[k - 1];
    cuts[k] = v;
  }
}

class InterruptPacer {
 public:
  void spend(std::uint64_t units) {
    if (units < left_) {
      left_ -= units;
      return;
    }
    left_ = interrupt_interval;
    check_interrupt();
  }

 private:
  std::uint64_t left_ = interrupt_interval;
};

// One sample into out[0, cuts.size() - 1), using cuts (d + 1 values) as the
// working vector.  The save is skipped when the sort cannot go ahead, so the
// uniforms of a failed sample are never recorded in the source's state.
void draw_sample(UniformSource& source, std::span<double> cuts, double* out,
                 InterruptPacer& pacer) {
  const std::size_t draws = cuts.size() - 2;
  source.load();
  for (std::size_t i = 0; i < draws; ++i) {
    cuts[i] = source.draw();
    pacer.spend(1);
  }
  cuts[draws] = 1.0;
  cuts[draws + 1] = 0.0;
  // Sorting needs a strict weak order, which NaN breaks; refusing it here is
  // what an ordinary comparison of doubles that fails on NaN amounts to.
  if (std::any_of(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(draws),
                  [](double u) { return std::isnan(u); })) {
    throw Failure(std::string(nan_draw_message));
  }
  sort_cuts(cuts);
  source.save();
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) out[i] = cuts[i + 1] - cuts[i];
  pacer.spend(state_round_trip_units);
}

}  // namespace

void check_simplex_shape(std::uint32_t d, std::uint32_t n) {
  if (d == 0 && n > 0) throw Failure(std::string(no_dimensions_message));
}

std::vector<double> sample_unit_simplex(std::uint32_t d, UniformSource& source) {
  check_simplex_shape(d, 1);
  std::vector<double> cuts(std::size_t{d} + 1);
  std::vector<double> sample(d);
  InterruptPacer pacer;
  draw_sample(source, cuts, sample.data(), pacer);
  return sample;
}

void sample_unit_simplexn(std::uint32_t d, std::uint32_t n, UniformSource& source,
                          std::span<double> out) {
  check_simplex_shape(d, n);
  const std::uint64_t length = std::uint64_t{d} * n;  // u32 * u32 fits in 64 bits
  if (out.size() != length) {
    throw Failure("unit-simplex output holds " + std::to_string(out.size()) + " values but " +
                  std::to_string(length) + " are needed");
  }
  if (n == 0) return;
  std::vector<double> cuts(std::size_t{d} + 1);
  InterruptPacer pacer;
  double* row = out.data();
  for (std::uint32_t j = 0; j < n; ++j, row += d) draw_sample(source, cuts, row, pacer);
}

}  // namespace quillmere
