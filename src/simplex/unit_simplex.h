// Uniform points on the unit simplex, built from the spacings of sorted
// uniform draws.  Plain C++: the uniforms come from an abstract source, which
// the boundary backs with R's own generator.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quillmere {

// Where the uniforms come from.  A call loads the source once before its
// first draw and saves it once after its last whole sample, so a source whose
// state lives elsewhere (R's .Random.seed) is copied in and out once per call
// rather than once per sample.
class UniformSource {
 public:
  virtual void load() = 0;
  // The next into.size() uniforms, in order: one call per sample.
  virtual void draw(std::span<double> into) = 0;
  virtual void save() = 0;
  // After a draw that cannot be used: go back to the state that load()
  // found, draw `draws` uniforms from it again and save there, so that the
  // saved state is the one after the last whole sample.
  virtual void replay(std::uint64_t draws) = 0;

 protected:
  ~UniformSource() = default;
};

inline constexpr std::string_view no_dimensions_message =
    "cannot sample from the unit simplex in 0 dimensions: "
    "d must be at least 1 when n is at least 1";
inline constexpr std::string_view nan_draw_message =
    "a uniform draw is not a number (NaN): "
    "the cut points of a unit-simplex sample cannot be sorted";

// Throws the no-dimensions Failure when d = 0 and at least one sample is
// asked for; n = 0 is an empty result for any d.
void check_simplex_shape(std::uint32_t d, std::uint32_t n);

// One sample of d values (d >= 1).
std::vector<double> sample_unit_simplex(std::uint32_t d, UniformSource& source);

// n samples of d values, row after row, written into out (n * d values).
// With n = 0 the source is not touched at all.  A NaN draw replays the whole
// samples before it and throws the NaN Failure; an interrupt is taken only
// between samples, after saving the source.
void sample_unit_simplexn(std::uint32_t d, std::uint32_t n, UniformSource& source,
                          std::span<double> out);

}  // namespace quillmere
