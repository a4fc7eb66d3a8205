// Unit-simplex sampling against a scripted uniform source: one load and one
// save per call around the draws, spacings checked against a slow reference,
// and the failures and interrupts with the state handling they promise.
#include <gtest/gtest.h>

#include "failure_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/failure.h"
#include "simplex/unit_simplex.h"

namespace {

using quillmere::Failure;
using quillmere::sample_unit_simplex;
using quillmere::sample_unit_simplexn;

// Hands out scripted values in order and logs every call: L(oad), D(raw),
// S(ave), and R(eplay) with its count in brackets.  Raises the stand-in
// interrupt once interrupt_after draws have been handed out.
class ScriptedSource final : public quillmere::UniformSource {
 public:
  explicit ScriptedSource(std::vector<double> values) : values_(std::move(values)) {}
  void load() override { log += 'L'; }
  void draw(std::span<double> into) override {
    for (double& u : into) {
      log += 'D';
      if (next_ + 1 == interrupt_after) native_test::interrupt_pending = true;
      u = values_.at(next_++);
    }
  }
  void save() override { log += 'S'; }
  void replay(std::uint64_t draws) override { log += "R[" + std::to_string(draws) + "]"; }
  std::string log;
  std::size_t interrupt_after = 0;

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
};

std::string expected_log(std::uint32_t d, std::uint32_t n) {
  return "L" + std::string(std::size_t{d - 1} * n, 'D') + "S";
}

// Slow reference: cut points placed by repeated minimum selection.
std::vector<double> reference_sample(const std::vector<double>& draws) {
  std::vector<double> rest = draws;
  rest.push_back(1.0);
  rest.push_back(0.0);
  std::vector<double> cuts;
  while (!rest.empty()) {
    std::size_t m = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] < rest[m]) m = i;
    }
    cuts.push_back(rest[m]);
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(m));
  }
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) out.push_back(cuts[i + 1] - cuts[i]);
  return out;
}

std::vector<double> pseudo_uniforms(std::size_t count) {
  std::vector<double> out;
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(static_cast<double>((x >> 11) | 1) * 0x1p-53);
  }
  return out;
}

TEST(UnitSimplex, CallSequenceAndValuesMatchReference) {
  const struct {
    std::uint32_t d, n;
  } shapes[] = {{1, 1}, {1, 4},  {2, 3},  {3, 5},  {7, 4},  {17, 3},  {18, 3},  {40, 3},
                {5, 0}, {0, 0},  {65, 2}, {66, 2}, {300, 2}};
  for (const auto& s : shapes) {
    SCOPED_TRACE("d = " + std::to_string(s.d) + ", n = " + std::to_string(s.n));
    const std::size_t per = s.d == 0 ? 0 : s.d - 1;
    const std::vector<double> draws = pseudo_uniforms(per * s.n);
    ScriptedSource source(draws);
    std::vector<double> out(std::size_t{s.d} * s.n, -1.0);
    sample_unit_simplexn(s.d, s.n, source, out);
    EXPECT_EQ(source.log, s.n == 0 ? "" : expected_log(s.d, s.n));
    for (std::uint32_t j = 0; j < s.n; ++j) {
      const std::vector<double> mine(draws.begin() + j * per, draws.begin() + (j + 1) * per);
      const std::vector<double> want = reference_sample(mine);
      const std::vector<double> got(out.begin() + j * s.d, out.begin() + (j + 1) * s.d);
      EXPECT_EQ(got, want) << "sample " << j;
    }
  }
}

TEST(UnitSimplex, SingleSampleKnownValuesAndTies) {
  {
    ScriptedSource source({0.7, 0.2});
    EXPECT_EQ(sample_unit_simplex(3, source),
              (std::vector<double>{0.2, 0.49999999999999994, 0.30000000000000004}));
    EXPECT_EQ(source.log, "LDDS");
  }
  {
    // Out of order, equal and extreme draws land where a full sort puts them.
    ScriptedSource source({0.5, 0.25, 0.75, 0.25, 0x1p-53, 1.0 - 0x1p-53});
    EXPECT_EQ(sample_unit_simplex(7, source),
              reference_sample({0.5, 0.25, 0.75, 0.25, 0x1p-53, 1.0 - 0x1p-53}));
  }
  {
    ScriptedSource source({0.25, 0.5, 0.25});
    EXPECT_EQ(sample_unit_simplex(4, source), (std::vector<double>{0.25, 0.0, 0.25, 0.5}));
  }
  {
    ScriptedSource source({});
    EXPECT_EQ(sample_unit_simplex(1, source), std::vector<double>{1.0});
    EXPECT_EQ(source.log, "LS");
  }
}

TEST(UnitSimplex, NaNDrawReplaysTheWholeSamplesBeforeIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string message =
      "a uniform draw is not a number (NaN): "
      "the cut points of a unit-simplex sample cannot be sorted";
  const struct {
    std::uint32_t d, n;
    std::size_t nan_at;  // index of the NaN among the draws
    std::string log;
  } cases[] = {
      {3, 3, 3, "LDDDDR[2]"},   // second draw of sample 1
      {4, 3, 3, "LDDDDDDR[3]"},  // first draw of sample 1; its others drawn all the same
      {3, 3, 0, "LDDR[0]"},     // the very first draw
      {2, 5, 4, "LDDDDDR[4]"},  // one draw per sample
      {100, 2, 150, "L" + std::string(198, 'D') + "R[99]"},  // the sorted path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("d = " + std::to_string(c.d) + ", NaN at " + std::to_string(c.nan_at));
    std::vector<double> draws = pseudo_uniforms(std::size_t{c.d - 1} * c.n);
    draws[c.nan_at] = nan;
    ScriptedSource source(draws);
    std::vector<double> out(std::size_t{c.d} * c.n);
    EXPECT_EQ(failure_text([&] { sample_unit_simplexn(c.d, c.n, source, out); }), message);
    EXPECT_EQ(source.log, c.log);
  }
}

TEST(UnitSimplex, InterruptStopsBetweenSamplesAfterSaving) {
  // Samples of 2^18 + 1 values, so every sample boundary is a check point;
  // the flag goes up inside sample 1 and is answered after it.
  const std::uint32_t d = (1u << 18) + 1, n = 4;
  ScriptedSource source(pseudo_uniforms(std::size_t{d - 1} * n));
  source.interrupt_after = (d - 1) + 10;
  std::vector<double> out(std::size_t{d} * n);
  bool interrupted = false;
  try {
    sample_unit_simplexn(d, n, source, out);
  } catch (const quillmere::Interrupted&) {
    interrupted = true;
  }
  native_test::interrupt_pending = false;
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(source.log, "L" + std::string(std::size_t{d - 1} * 2, 'D') + "S");
}

TEST(UnitSimplex, ShapeFailures) {
  const std::string no_dims =
      "cannot sample from the unit simplex in 0 dimensions: "
      "d must be at least 1 when n is at least 1";
  ScriptedSource source({});
  std::vector<double> none;
  EXPECT_EQ(failure_text([&] { sample_unit_simplexn(0, 1, source, none); }), no_dims);
  EXPECT_EQ(failure_text([&] { sample_unit_simplexn(0, 4294967295u, source, none); }), no_dims);
  EXPECT_EQ(failure_text([&] { sample_unit_simplex(0, source); }), no_dims);
  std::vector<double> short_out(5);
  EXPECT_EQ(failure_text([&] { sample_unit_simplexn(3, 2, source, short_out); }),
            "unit-simplex output holds 5 values but 6 are needed");
  EXPECT_EQ(source.log, "");
}

}  // namespace
