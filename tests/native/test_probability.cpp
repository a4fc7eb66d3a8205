// The probability sums and the exponential under them: every compiled path
// against the others bit for bit, the exponential against a long double
// reference, and the sums and their failures against a slow reference that
// reads the inputs in the defining order.
#include "common/fp_strict.h"  // the reference sums must not contract either

#include <gtest/gtest.h>

#include "failure_text.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/failure.h"
#include "probability/exp_kernel.h"
#include "probability/multinom_probs.h"

namespace {

using quillmere::ExpPath;
using quillmere::Failure;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// R's NA: a NaN whose low word is 1954; it must come through as a NaN with
// that payload (quieted), as R's own arithmetic keeps it.
const double kRNA = from_bits(0x7ff00000000007a2);

std::vector<ExpPath> available_paths() {
  std::vector<ExpPath> paths;
  for (ExpPath p : quillmere::kAllExpPaths) {
    if (quillmere::exp_path_available(p)) paths.push_back(p);
  }
  return paths;
}

std::string path_name(ExpPath p) { return std::string(quillmere::exp_path_name(p)); }

// Equal bits, except that any two NaNs count as equal: which of two NaN
// payloads an addition keeps is up to the compiler's operand order.
bool same_sum(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// ---------------------------------------------------------------------------
// Arguments

// Thresholds and the places where the algorithm changes course, each with
// its neighbours a few ulps away.
std::vector<double> hard_arguments() {
  const double ln2_16 = std::log(2.0) / 16;
  std::vector<double> centres = {
      0.0, 1.0, -1.0, 0.5, 1e-300, DBL_TRUE_MIN, DBL_MIN, 0x1p-54, 0x1p-26,
      709.782712893384,      // log(DBL_MAX): overflow above
      709.79, 710.0, 710.5, 711.0,
      -708.3964185322641,    // log(DBL_MIN): subnormal results below
      -708.4, -720.0, -740.0, -744.44007192138126,
      -745.1332191019411,    // log(2^-1075): +0 below
      -745.13321910194122, -745.14, -746.0, -746.5, -1000.0,
      680.0, -680.0, 679.999, -679.999, 1000.0, DBL_MAX, -DBL_MAX,
  };
  for (int m = -3; m <= 3; ++m) centres.push_back((m + 0.5) * ln2_16);  // k rounding ties
  for (int m : {-17200, -16350, -11330, 11250, 16350, 16380}) centres.push_back((m + 0.5) * ln2_16);
  std::vector<double> out;
  for (double c : centres) {
    for (double s : {c, -c}) {
      double up = s, down = s;
      out.push_back(s);
      for (int i = 0; i < 3; ++i) {
        up = std::nextafter(up, kInf);
        down = std::nextafter(down, -kInf);
        out.push_back(up);
        out.push_back(down);
      }
    }
  }
  for (double s : {-0.0, kInf, -kInf, kNaN, -kNaN, kRNA, from_bits(0x7ff0000000000001),
                   from_bits(0xfff4000000000123)}) {
    out.push_back(s);
  }
  return out;
}

// At least 10^7 arguments for the accuracy test: the whole finite-result
// range, the region near 0, all magnitudes, and dense runs near the
// thresholds and the regime boundaries.
std::vector<double> accuracy_arguments() {
  std::mt19937_64 gen(20240601);
  std::vector<double> xs;
  xs.reserve(10'600'000);
  auto uniform = [&](double lo, double hi, std::size_t count) {
    std::uniform_real_distribution<double> u(lo, hi);
    for (std::size_t i = 0; i < count; ++i) xs.push_back(u(gen));
  };
  uniform(-746.0, 710.0, 6'000'000);
  uniform(-1.0, 1.0, 2'000'000);
  std::uniform_real_distribution<double> e(-60.0, 9.5);
  for (int i = 0; i < 1'000'000; ++i) {
    const double m = std::exp2(e(gen));
    xs.push_back((gen() & 1) ? m : -m);
  }
  for (auto [lo, hi] : {std::pair{-745.2, -745.0}, {-708.5, -708.3}, {709.6, 709.79},
                        {-680.01, -679.99}, {679.99, 680.01}, {-720.0, -660.0}}) {
    uniform(lo, hi, 200'000);
  }
  // Arguments within a few ulps of a tie in the rounding of k.
  std::uniform_int_distribution<int> m(-17200, 16380);
  std::uniform_int_distribution<int> nudge(-4, 4);
  const double ln2_16 = std::log(2.0) / 16;
  for (int i = 0; i < 400'000; ++i) {
    double x = (m(gen) + 0.5) * ln2_16;
    const int steps = nudge(gen);
    for (int s = 0; s < std::abs(steps); ++s) x = std::nextafter(x, steps > 0 ? kInf : -kInf);
    xs.push_back(x);
  }
  return xs;
}

// ---------------------------------------------------------------------------
// The exponential

TEST(Exp, SpecialValuesOfTheCLibrary) {
  struct Case {
    double x;
    double want;
  };
  const Case cases[] = {
      {0.0, 1.0},          {-0.0, 1.0},        {-kInf, 0.0},          {kInf, kInf},
      {710.0, kInf},       {709.79, kInf},     {1000.0, kInf},        {DBL_MAX, kInf},
      {-745.14, 0.0},      {-746.0, 0.0},      {-1000.0, 0.0},        {-DBL_MAX, 0.0},
      {-745.13, DBL_TRUE_MIN},                 {DBL_TRUE_MIN, 1.0},   {-DBL_TRUE_MIN, 1.0},
      {1.0, 2.718281828459045},                {-1.0, 0.36787944117144233},
  };
  for (ExpPath p : available_paths()) {
    for (const Case& c : cases) {
      double got = 0;
      quillmere::exp_reproducible_many(p, std::span(&c.x, 1), std::span(&got, 1));
      EXPECT_EQ(bits(got), bits(c.want)) << path_name(p) << " x = " << c.x;
    }
    // Subnormal results, strictly between 0 and the least normal double.
    for (double x : {-708.5, -720.0, -740.0, -745.0}) {
      double got = 0;
      quillmere::exp_reproducible_many(p, std::span(&x, 1), std::span(&got, 1));
      EXPECT_TRUE(got > 0 && got < DBL_MIN) << path_name(p) << " x = " << x;
    }
    // NaN in, NaN out, R's NA keeping its payload.
    for (double x : {kNaN, -kNaN, kRNA}) {
      double got = 0;
      quillmere::exp_reproducible_many(p, std::span(&x, 1), std::span(&got, 1));
      EXPECT_TRUE(std::isnan(got)) << path_name(p);
      EXPECT_EQ(bits(got) & 0xffffffff, bits(x) & 0xffffffff) << path_name(p);
    }
  }
}

// Every path gives the scalar path's bits, for the hard arguments mixed in
// among ordinary ones (so that they sit at every lane position and share
// vectors with ordinary lanes) and for random bit patterns.
TEST(Exp, AllPathsGiveTheSameBits) {
  std::mt19937_64 gen(7);
  std::vector<double> xs = hard_arguments();
  std::uniform_real_distribution<double> ordinary(-700.0, 700.0);
  const std::size_t hard = xs.size();
  for (std::size_t i = 0; i < 20 * hard; ++i) xs.push_back(ordinary(gen));
  for (int i = 0; i < 200'000; ++i) xs.push_back(from_bits(gen()));
  std::shuffle(xs.begin(), xs.end(), gen);
  xs.push_back(1.5);  // an odd count: a padded last vector on every path

  std::vector<double> want(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) want[i] = quillmere::exp_reproducible(xs[i]);
  for (ExpPath p : available_paths()) {
    std::vector<double> got(xs.size());
    quillmere::exp_reproducible_many(p, xs, got);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (bits(got[i]) != bits(want[i]) && ++mismatches <= 5) {
        ADD_FAILURE() << path_name(p) << ": exp(" << std::hexfloat << xs[i] << ") = " << got[i]
                      << ", scalar gives " << want[i];
      }
    }
    EXPECT_EQ(mismatches, 0u) << path_name(p);
  }
}

// Error in units of the last place of the exact value, with a long double
// reference (64-bit significand: its own error is about 2^-11 of a double
// ulp).  Overflow must give +Inf exactly when the exact value rounds above
// DBL_MAX, and +0 exactly when it rounds below half the least subnormal.
// The contract is 1 ulp; the algorithm's own bound is about 0.55, and 0.6 is
// what is asserted, so that a lost refinement (say, subnormal results
// rounded twice, up to 0.75 ulp) shows up here.
TEST(Exp, WithinOneUlpOverTenMillionArguments) {
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double too short";
  const std::vector<double> xs = accuracy_arguments();
  ASSERT_GE(xs.size(), 10'000'000u);
  const std::vector<ExpPath> paths = available_paths();
  std::vector<double> scalar(xs.size());
  quillmere::exp_reproducible_many(ExpPath::scalar, xs, scalar);

  const long double overflow = 0x1p1024L - 0x1p970L;  // rounds to +Inf from here on
  const long double underflow = 0x1p-1075L;            // rounds to +0 up to here
  double max_err = 0;
  double worst_x = 0;
  double max_err_subnormal = 0;
  std::size_t not_nearest = 0;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const long double ref = std::exp(static_cast<long double>(xs[i]));
    const double y = scalar[i];
    if (ref >= overflow || y == kInf) {
      if (!(ref >= overflow && y == kInf) && ++failures <= 5) {
        ADD_FAILURE() << std::hexfloat << "exp(" << xs[i] << ") = " << y;
      }
      continue;
    }
    if (ref <= underflow || y == 0) {
      if (!(ref <= underflow && bits(y) == 0) && ++failures <= 5) {
        ADD_FAILURE() << std::hexfloat << "exp(" << xs[i] << ") = " << y;
      }
      continue;
    }
    int e = 0;
    std::frexp(ref, &e);
    const long double ulp = ref < DBL_MIN ? 0x1p-1074L : std::ldexp(1.0L, e - 53);
    const double err = static_cast<double>(std::fabs(static_cast<long double>(y) - ref) / ulp);
    if (err > 0.5) ++not_nearest;
    if (ref < DBL_MIN && err > max_err_subnormal) max_err_subnormal = err;
    if (err > max_err) {
      max_err = err;
      worst_x = xs[i];
    }
  }
  std::printf("[ exp      ] max error %.4f ulp at x = %a over %zu arguments (%.4f ulp for "
              "subnormal results); %zu (%.4f%%) not the nearest double\n",
              max_err, worst_x, xs.size(), max_err_subnormal, not_nearest,
              100.0 * not_nearest / xs.size());
  RecordProperty("max_ulp_error", std::to_string(max_err));
  EXPECT_EQ(failures, 0u);
  EXPECT_LE(max_err, 0.6);
  EXPECT_LE(max_err_subnormal, 0.6);

  // The vector paths over the same ten million arguments, bit for bit.
  for (ExpPath p : paths) {
    std::vector<double> got(xs.size());
    quillmere::exp_reproducible_many(p, xs, got);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) mismatches += bits(got[i]) != bits(scalar[i]);
    EXPECT_EQ(mismatches, 0u) << path_name(p);
  }
}

// ---------------------------------------------------------------------------
// The probability sums

// The definition, read for read: every entry through at(), which fails the
// way the kernel must, in the order the sums are defined by.
std::vector<double> reference_probs(const std::vector<double>& sar, const std::vector<double>& logt,
                                    const std::vector<double>& logc, std::uint32_t d,
                                    std::uint32_t n, std::uint32_t nt) {
  auto at = [](const std::vector<double>& v, std::uint64_t i) {
    if (i >= v.size()) throw quillmere::index_out_of_bounds(v.size(), i);
    return v[i];
  };
  std::vector<double> out;
  for (std::uint64_t t = 0; t < nt; ++t) {
    double total = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      double q = 0.0;
      for (std::uint64_t k = 0; k < d; ++k) {
        const double s = at(sar, i * d + k);
        const double l = at(logt, t * d + k);
        q = k == 0 ? s * l : q + s * l;
      }
      total += quillmere::exp_reproducible(q + at(logc, i));
    }
    out.push_back(total);
  }
  return out;
}

void expect_same_sums(const std::vector<double>& got, const std::vector<double>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t t = 0; t < got.size(); ++t) {
    EXPECT_TRUE(same_sum(got[t], want[t]))
        << what << " candidate " << t << ": " << std::hexfloat << got[t] << " vs " << want[t];
  }
}

TEST(Probs, WorkedExample) {
  const std::vector<double> sar = {2, 0, 0, 1, 1, 0, 0, 2, 0};
  const std::vector<double> logc = {0, std::log(2.0), 0};
  const std::vector<double> logt = {std::log(0.5), std::log(0.3), std::log(0.2),
                                    std::log(0.2), std::log(0.2), std::log(0.6)};
  for (ExpPath p : available_paths()) {
    const auto got = quillmere::calc_multinom_probs_on(p, sar, logt, logc, 3, 3, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], 0.64, 4 * 0x1p-53) << path_name(p);
    EXPECT_NEAR(got[1], 0.16, 4 * 0x1p-55) << path_name(p);
    expect_same_sums(got, reference_probs(sar, logt, logc, 3, 3, 2), path_name(p));
  }
  EXPECT_EQ(quillmere::calc_multinom_probs(sar, logt, logc, 3, 3, 2),
            quillmere::calc_multinom_probs_on(quillmere::exp_path_chosen(), sar, logt, logc, 3,
                                              3, 2));
}

// Random blocks with the awkward values mixed in, for every d up to 12 and
// every nt up to 40 (so each candidate sits at every lane position and in
// full, partial and padded batches): each path against the reference.
TEST(Probs, AllPathsMatchTheReference) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto log_value = [&]() {
    const double r = u(gen);
    if (r < 0.03) return -kInf;
    if (r < 0.04) return kNaN;
    if (r < 0.06) return 40.0 * u(gen);  // large terms, some overflowing
    return std::log(u(gen)) * (r < 0.2 ? 200.0 : 1.0);  // some underflowing
  };
  for (std::uint32_t d = 0; d <= 12; ++d) {
    for (std::uint32_t nt : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 40u}) {
      const std::uint32_t n = 1 + static_cast<std::uint32_t>(gen() % 60);
      std::vector<double> sar(std::size_t{n} * d + gen() % 3), logt(std::size_t{nt} * d + gen() % 3),
          logc(n + gen() % 3);
      for (double& v : sar) v = static_cast<double>(gen() % 6);  // zeros meet -Inf: NaN terms
      for (double& v : logt) v = log_value();
      for (double& v : logc) v = u(gen) < 0.9 ? -10.0 * u(gen) : log_value();
      const auto want = reference_probs(sar, logt, logc, d, n, nt);
      for (ExpPath p : available_paths()) {
        expect_same_sums(quillmere::calc_multinom_probs_on(p, sar, logt, logc, d, n, nt), want,
                         path_name(p) + " d = " + std::to_string(d) + " nt = " + std::to_string(nt));
      }
    }
  }
}

TEST(Probs, EdgeShapes) {
  const std::vector<double> none;
  const std::vector<double> logc = {0.0, std::log(2.0), -kInf, 1.0};
  for (ExpPath p : available_paths()) {
    // nt = 0 and n = 0 read nothing.
    EXPECT_TRUE(quillmere::calc_multinom_probs_on(p, none, none, none, 3, 5, 0).empty());
    EXPECT_TRUE(quillmere::calc_multinom_probs_on(p, none, none, none, 0, 0, 0).empty());
    EXPECT_EQ(quillmere::calc_multinom_probs_on(p, none, none, none, 3, 0, 3),
              std::vector<double>(3, 0.0));
    // d = 0: exp(logc[0]) + ... + exp(logc[n-1]) for every candidate.
    double want = 0.0;
    for (double c : logc) want += quillmere::exp_reproducible(c);
    EXPECT_EQ(quillmere::calc_multinom_probs_on(p, none, none, logc, 0, 4, 3),
              std::vector<double>(3, want));
    // The sign of a zero sum: +0, also when every term is +0.
    const std::vector<double> tiny = {-800.0, -kInf};
    const auto zero = quillmere::calc_multinom_probs_on(p, none, none, tiny, 0, 2, 1);
    EXPECT_EQ(bits(zero[0]), 0u);
  }
}

// A zero probability: rows with a positive count in that category drop out,
// a row with a zero count there makes the sum NaN (0 * -Inf); an argument
// above the overflow threshold makes it +Inf.
TEST(Probs, ZeroProbabilitiesAndOverflow) {
  const std::vector<double> sar = {2, 0, 1, 1, 0, 2};
  const std::vector<double> logc = {0, std::log(2.0), 0};
  const std::vector<double> logt = {-kInf, std::log(0.5), std::log(0.5), std::log(0.5),
                                    710.0, 0.0};
  for (ExpPath p : available_paths()) {
    const auto two_rows = quillmere::calc_multinom_probs_on(p, sar, logt, logc, 2, 2, 1);
    EXPECT_EQ(two_rows, std::vector<double>{0.0});
    const auto all = quillmere::calc_multinom_probs_on(p, sar, logt, logc, 2, 3, 3);
    EXPECT_TRUE(std::isnan(all[0])) << path_name(p);
    EXPECT_NEAR(all[1], 1.0, 0x1p-51) << path_name(p);
    EXPECT_EQ(all[2], kInf) << path_name(p);
  }
}

// Every combination of short lengths: the kernel fails exactly when the
// reference does, with the same text, and otherwise gives the same sums.
TEST(Probs, OutOfRangeMatchesTheReadOrderExhaustively) {
  std::size_t cases = 0;
  for (std::uint32_t d = 0; d <= 3; ++d) {
    for (std::uint32_t n = 0; n <= 3; ++n) {
      for (std::uint32_t nt = 0; nt <= 3; ++nt) {
        for (std::size_t ls = 0; ls <= std::size_t{n} * d + 1; ++ls) {
          for (std::size_t lt = 0; lt <= std::size_t{nt} * d + 1; ++lt) {
            for (std::size_t lc = 0; lc <= n + 1; ++lc) {
              std::vector<double> sar(ls), logt(lt), logc(lc);
              for (std::size_t i = 0; i < ls; ++i) sar[i] = static_cast<double>(i % 3);
              for (std::size_t i = 0; i < lt; ++i) logt[i] = -0.25 * static_cast<double>(i + 1);
              for (std::size_t i = 0; i < lc; ++i) logc[i] = 0.5 * static_cast<double>(i);
              std::vector<double> want;
              const std::string want_text =
                  failure_text([&] { want = reference_probs(sar, logt, logc, d, n, nt); });
              for (ExpPath p : available_paths()) {
                std::vector<double> got;
                const std::string got_text = failure_text(
                    [&] { got = quillmere::calc_multinom_probs_on(p, sar, logt, logc, d, n, nt); });
                const std::string what = path_name(p) + " d=" + std::to_string(d) +
                                         " n=" + std::to_string(n) + " nt=" + std::to_string(nt) +
                                         " lengths " + std::to_string(ls) + "," +
                                         std::to_string(lt) + "," + std::to_string(lc);
                ASSERT_EQ(got_text, want_text) << what;
                if (want_text == "<no failure>") expect_same_sums(got, want, what);
                ++cases;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 10'000u);
}

// Sizes whose products i * d and t * d leave 32 bits: the failure is still
// the first read in order.  Each case fails early, so the reference can run.
TEST(Probs, OutOfRangeWithLargeDimensions) {
  struct Case {
    std::uint32_t d, n, nt;
    std::size_t ls, lt, lc;
    const char* text;
  };
  const Case cases[] = {
      {65536, 65536, 1, 3, 65536, 65536, "index out of bounds: the len is 3 but the index is 3"},
      {kMax32, kMax32, kMax32, 5, 2, 1, "index out of bounds: the len is 2 but the index is 2"},
      {kMax32, kMax32, kMax32, 2, 5, 1, "index out of bounds: the len is 2 but the index is 2"},
      {1, kMax32, 1, 4, 1, 3, "index out of bounds: the len is 3 but the index is 3"},
      {2, 3, kMax32, 6, 5, 3, "index out of bounds: the len is 5 but the index is 5"},
      {0, kMax32, 2, 0, 0, 7, "index out of bounds: the len is 7 but the index is 7"},
  };
  for (const Case& c : cases) {
    const std::vector<double> sar(c.ls, 1.0), logt(c.lt, -1.0), logc(c.lc, 0.0);
    EXPECT_EQ(failure_text([&] { reference_probs(sar, logt, logc, c.d, c.n, c.nt); }), c.text);
    for (ExpPath p : available_paths()) {
      EXPECT_EQ(failure_text([&] {
                  quillmere::calc_multinom_probs_on(p, sar, logt, logc, c.d, c.n, c.nt);
                }),
                c.text)
          << path_name(p) << " d=" << c.d << " n=" << c.n << " nt=" << c.nt;
    }
  }
}

TEST(Probs, PathsAreReported) {
  EXPECT_TRUE(quillmere::exp_path_available(ExpPath::scalar));
  EXPECT_TRUE(quillmere::exp_path_available(quillmere::exp_path_chosen()));
  for (ExpPath p : available_paths()) EXPECT_LE(static_cast<int>(p), static_cast<int>(quillmere::exp_path_chosen()));
  std::printf("[ paths    ] available:");
  for (ExpPath p : available_paths()) std::printf(" %s", path_name(p).c_str());
  std::printf("; chosen: %s\n", path_name(quillmere::exp_path_chosen()).c_str());
}

}  // namespace
