// Unit-simplex sampling: load the source once, then per sample draw d - 1
// uniforms, put them in ascending order between the cut points 0 and 1, and
// take the spacings; save the source once at the end.
#include "common/fp_strict.h"

#include "simplex/unit_simplex.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/failure.h"

namespace quillmere {

namespace {

// Work units between interrupt checks, a few milliseconds apart.  A unit is
// one draw with its share of the ordering.
constexpr std::uint64_t interrupt_interval = std::uint64_t{1} << 18;

// How a sample's draws are put in order among the cut points 0 and 1.  Each
// draw in turn is placed among the ones before it, which are in order
// already: for a few draws by compare-and-swap down the whole row, which has
// no branch to mispredict on random keys; for more, by shifting until its
// place is found; and beyond insertion_limit by one std::sort.  All three give
// the same ascending vector, equal draws ending up as equal neighbours.
constexpr std::size_t branchless_limit = 16;
constexpr std::size_t insertion_limit = 64;

// Places cuts[last] among the ascending cuts[0, last).
inline void place_branchless(double* cuts, std::size_t last) {
  for (std::size_t k = last; k > 0; --k) {
    const double a = cuts[k - 1], b = cuts[k];
    cuts[k - 1] = std::min(a, b);
    cuts[k] = std::max(a, b);
  }
}

inline void place_shifting(double* cuts, std::size_t last) {
  const double u = cuts[last];
  std::size_t k = last;
  for (; k > 0 && u < cuts[k - 1]; --k) cuts[k] = cuts[k - 1];
  cuts[k] = u;
}

// One sample into out[0, cuts.size() - 1), with cuts (d + 1 values) as the
// working vector.  Returns false, leaving out unwritten, when a draw is not a
// number: no ordering of doubles can place it.
bool draw_sample(UniformSource& source, std::span<double> cuts, double* out) {
  const std::size_t draws = cuts.size() - 2;
  double* c = cuts.data();
  if (draws <= insertion_limit) {
    // c[0] = 0 first; 1 is placed last like any draw, so a source that hands
    // out values above 1 is ordered as a full sort would order it.
    c[0] = 0.0;
    source.draw(std::span<double>(c + 1, draws));
    c[draws + 1] = 1.0;
    for (std::size_t i = 1; i <= draws; ++i) {
      if (std::isnan(c[i])) return false;
    }
    if (draws <= branchless_limit) {
      for (std::size_t i = 1; i <= draws + 1; ++i) place_branchless(c, i);
    } else {
      for (std::size_t i = 1; i <= draws + 1; ++i) place_shifting(c, i);
    }
  } else {
    source.draw(std::span<double>(c, draws));
    for (std::size_t i = 0; i < draws; ++i) {
      if (std::isnan(c[i])) return false;
    }
    c[draws] = 1.0;
    c[draws + 1] = 0.0;
    std::sort(cuts.begin(), cuts.end());
  }
  for (std::size_t i = 0; i <= draws; ++i) out[i] = c[i + 1] - c[i];
  return true;
}

}  // namespace

void check_simplex_shape(std::uint32_t d, std::uint32_t n) {
  if (d == 0 && n > 0) throw Failure(std::string(no_dimensions_message));
}

std::vector<double> sample_unit_simplex(std::uint32_t d, UniformSource& source) {
  check_simplex_shape(d, 1);
  std::vector<double> sample(d);
  sample_unit_simplexn(d, 1, source, sample);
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
  const std::uint64_t units = d;  // d - 1 draws and the spacings; d = 1 still costs one
  std::uint64_t left = interrupt_interval;
  source.load();
  double* row = out.data();
  for (std::uint32_t j = 0; j < n; ++j, row += d) {
    if (!draw_sample(source, cuts, row)) {
      source.replay(std::uint64_t{j} * (d - 1));
      throw Failure(std::string(nan_draw_message));
    }
    if (units < left) {
      left -= units;
    } else {
      left = interrupt_interval;
      // Between samples, so the state saved is the one after sample j.
      if (interrupt_requested()) {
        source.save();
        throw Interrupted{};
      }
    }
  }
  source.save();
}

}  // namespace quillmere
