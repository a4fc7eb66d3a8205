// Unit-simplex sampling against a scripted uniform source: the exact
// load/draw/save sequence, spacings checked against a slow reference, and
// the failures with the state handling they promise.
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
// S(ave).
class ScriptedSource final : public quillmere::UniformSource {
 public:
  explicit ScriptedSource(std::vector<double> values) : values_(std::move(values)) {}
  void load() override { log += 'L'; }
  double draw() override {
    log += 'D';
    return values_.at(next_++);
  }
  void save() override { log += 'S'; }
  std::string log;

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
};

std::string expected_log(std::uint32_t d, std::uint32_t n) {
  std::string per_sample = "L" + std::string(d - 1, 'D') + "S";
  std::string out;
  for (std::uint32_t j = 0; j < n; ++j) out += per_sample;
  return out;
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
  } shapes[] = {{1, 1}, {1, 4}, {2, 3},  {3, 5},  {7, 4},   {40, 3},
                {5, 0}, {0, 0}, {63, 2}, {64, 2}, {300, 2}};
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
    ScriptedSource source({0.25, 0.5, 0.25});
    EXPECT_EQ(sample_unit_simplex(4, source), (std::vector<double>{0.25, 0.0, 0.25, 0.5}));
  }
  {
    ScriptedSource source({});
    EXPECT_EQ(sample_unit_simplex(1, source), std::vector<double>{1.0});
    EXPECT_EQ(source.log, "LS");
  }
}

TEST(UnitSimplex, NaNDrawFailsWithoutSavingThatSample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ScriptedSource source({0.1, 0.2, 0.3, nan, 0.5, 0.6});
  std::vector<double> out(3 * 3);
  EXPECT_EQ(failure_text([&] { sample_unit_simplexn(3, 3, source, out); }),
            "a uniform draw is not a number (NaN): "
            "the cut points of a unit-simplex sample cannot be sorted");
  EXPECT_EQ(source.log, "LDDSLDD");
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
