// Native tests of the test engine's plain C++ parts: margin ranks, the
// omega product (every build the processor runs gives the same bits as the
// one-row reference), cell bounds on degenerate cells, and the two-sample
// region sums and their certified supremum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/common/budget.h"
#include "engine/certify/cell_bounds.h"
#include "engine/hardy_weinberg/hw_region.h"
#include "engine/independence/independence.h"
#include "engine/independence/margins.h"
#include "engine/independence/omega_product.h"
#include "engine/simplex/simplex_bernstein.h"
#include "engine/two_samples/two_samples.h"

using namespace quillmere::engine;

// A rank that takes each listed vector back to its own index proves the vectors distinct. With the
// right count and every total equal to n, the list must then hold each composition exactly once. n
// = 0 leaves only the all-zero vector, and k = 1 only the vector (n).
TEST(Margins, RankInvertsTheList) {
  for (unsigned k : {1u, 2u, 3u, 5u}) {
    for (unsigned n : {0u, 1u, 7u, 20u}) {
      const auto lf = log_factorials(n);
      Margins M(k, n, lf);
      ASSERT_EQ(M.size(), static_cast<std::size_t>(composition_count(k, n)));
      for (std::size_t i = 0; i < M.size(); ++i) {
        unsigned total = 0;
        for (unsigned j = 0; j < k; ++j) total += M.at(i)[j];
        EXPECT_EQ(total, n);
        EXPECT_EQ(M.rank(M.at(i)), i);
      }
    }
  }
}

TEST(OmegaProduct, EveryBuildGivesTheReferenceBits) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::size_t NR : {1u, 7u, 13u, 33u}) {
    for (std::size_t G : {1u, 5u, 8u, 19u}) {
      const std::size_t NC = 29;
      // Weights are stored eight columns at a time, so G is rounded up: G = 19 takes 3 octets, or
      // 24 lanes.
      const std::size_t octets = (G + 7) / 8;
      std::vector<double> M(NR * NC), W(octets * NC * 8, 0.0);
      for (double& x : M) x = u(gen);
      for (std::size_t o = 0; o < octets; ++o) {
        for (std::size_t b = 0; b < NC; ++b) {
          for (std::size_t l = 0; l < 8; ++l) {
            // Column g lives in octet g / 8 at lane g % 8, so g = 13 is octet 1, lane 5. Lanes
            // from G on keep their zero padding.
            if (o * 8 + l < G) W[o * NC * 8 + b * 8 + l] = u(gen) * 1e-3;
          }
        }
      }
      std::vector<double> ref(G * NR), got(G * NR);
      ASSERT_TRUE(product8_on("generic", M.data(), NR, NC, W.data(), G, ref.data()));
      for (const char* path : {"sse2", "avx2", "avx512"}) {
        // Inputs are never negative, so no true product is -1, and an entry the build fails to
        // write shows up in the comparison. A build that returns false is skipped.
        std::fill(got.begin(), got.end(), -1.0);
        if (!product8_on(path, M.data(), NR, NC, W.data(), G, got.data())) continue;
        // Comparing bytes rather than values leaves no room for rounding: a build that added the
        // terms in another order could fail here.
        EXPECT_EQ(std::memcmp(ref.data(), got.data(), ref.size() * sizeof(double)), 0)
            << path << " NR = " << NR << " G = " << G;
      }
      // and the reference is the plain sum
      for (std::size_t g = 0; g < G; ++g) {
        double s = 0;
        for (std::size_t b = 0; b < NC; ++b) s += M[b] * W[(g / 8) * NC * 8 + b * 8 + g % 8];
        // Only row 0 of M is summed, and its result for column g sits at g * NR. This check allows
        // a few ulps, unlike the one between builds.
        EXPECT_DOUBLE_EQ(ref[g * NR], s);
      }
    }
  }
}

TEST(CellBounds, ACellOfOnePointIsBoundedByItsValue) {
  // Both factors collapsed to one point: every corner has the same value,
  // and the bound may not fall below it.
  const std::size_t m = 1;
  std::vector<double> rp = {0.3, 0.7, 0.3, 0.7};  // 2 corners x 1 cell x 2 categories
  std::vector<double> cp = {0.5, 0.5, 0.5, 0.5};
  std::vector<CellFactor> f = {{2, 2, rp}, {2, 2, cp}};
  // Row q names one category per factor, counted from 1. The four rows (1,1), (2,1), (1,2), (2,2)
  // cover every pair, so with equal coefficients the value is 0.25 * (0.3 + 0.7) * (0.5 + 0.5) =
  // 0.25.
  std::vector<int> combos = {1, 2, 1, 2, 1, 1, 2, 2};  // Q = 4 x K = 2, column-major
  std::vector<double> a = {0.25, 0.25, 0.25, 0.25};
  std::vector<double> s_low = {0.2499};
  CellBounds b = cell_bounds(m, f, combos, a, s_low, 20, 1.0, 1e-9, -1.0);
  EXPECT_GE(b.upper[0], 0.25);
  // The lower check alone would accept a uselessly large bound; this one keeps it within 1e-4 of
  // the value.
  EXPECT_LE(b.upper[0], 0.2501);
  EXPECT_DOUBLE_EQ(b.amax[0], 0.25);
}

TEST(Budget, RefusesPastTheLimitNamingTheOption) {
  MemoryBudget mb(1000);
  mb.take(600, "a");
  try {
    // Either request fits alone; the sum 600 + 600 = 1200 passes the limit of 1000. The message
    // therefore reports the running total, 1.2 kB, and not the size of this request.
    mb.take(600, "the weights");
    FAIL() << "no failure";
  } catch (const quillmere::Failure& e) {
    EXPECT_EQ(e.text(),
              "the weights needs 1.2 kB of memory, more than the budget of 1.0 kB; "
              "options(quillmere.memory = <bytes>) sets the budget");
  }
}

TEST(Independence, WeightsOfA2x2TableSumToTheRegion) {
  MemoryBudget mb(1e9);
  // X^2 >= 0 holds everywhere: every fibre is wholly in the region.
  FibreWeights w = builtin_fibre_weights(2, 2, 6, Statistic::pearson, -1.0, mb);
  for (double o : w.omega) EXPECT_NEAR(o, 1.0, 1e-14);
  // Four cells summing to 6 can be filled in C(9, 3) = 84 ways, and all of them must be counted.
  EXPECT_EQ(w.region_size, composition_count(4, 6));
}

namespace {

// Works in logs to avoid large factorials. It needs x <= n, since n - x is unsigned, and p
// strictly between 0 and 1: at p = 0 and x = 0 the product 0 * log(0) is NaN.
double dbinom(unsigned x, unsigned n, double p) {
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(x + 1.0) - std::lgamma(n - x + 1.0) +
                  x * std::log(p) + (n - x) * std::log1p(-p));
}

}  // namespace

TEST(TwoSamples, RegionProbabilityIsTheDirectSum) {
  const unsigned n1 = 7, n2 = 5;
  std::vector<int> mask((n1 + 1) * (n2 + 1));
  // An interior run, runs touching either end, and empty rows.
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    for (unsigned x2 = 0; x2 <= n2; ++x2) {
      // The conditions combine into rows with several runs: x1 = 3 selects x2 = 0 to 3 and also 5,
      // so a row's sum must handle a gap.
      mask[x1 * (n2 + 1) + x2] = (x1 + 2 * x2) % 3 == 0 || x2 == n2 || (x1 == 3 && x2 >= 1 && x2 <= 3);
    }
  }
  const TwoSampleRegion region = two_sample_region(n1, n2, mask);
  for (auto [p1, p2] : {std::pair{0.3, 0.6}, std::pair{0.01, 0.99}, std::pair{0.5, 0.5}}) {
    double direct = 0;
    for (unsigned x1 = 0; x1 <= n1; ++x1) {
      for (unsigned x2 = 0; x2 <= n2; ++x2) {
        if (mask[x1 * (n2 + 1) + x2]) direct += dbinom(x1, n1, p1) * dbinom(x2, n2, p2);
      }
    }
    const TwoSampleValue v = two_sample_prob(region, p1, p2);
    EXPECT_NEAR(v.value, direct, 1e-13 * direct);
    EXPECT_LT(v.rel_err, 1e-12);
  }
  // The ends of the unit interval are point masses.
  EXPECT_EQ(two_sample_prob(region, 0, 1).value, mask[n2] ? 1.0 : 0.0);
}

TEST(TwoSamples, SupremumBracketsTheLargestValueOnAFineGrid) {
  const unsigned n1 = 30, n2 = 20;
  std::vector<int> mask((n1 + 1) * (n2 + 1));
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    for (unsigned x2 = 0; x2 <= n2; ++x2) {
      const double diff = static_cast<double>(x1) / n1 - static_cast<double>(x2) / n2;
      mask[x1 * (n2 + 1) + x2] = std::fabs(diff) >= 0.3;
    }
  }
  const TwoSampleRegion region = two_sample_region(n1, n2, mask);
  for (double delta : {0.0, 0.25, -0.4}) {
    // Both p2 and p1 = p2 + delta must stay in [0, 1]. That gives p2 in [0, 0.75] for delta = 0.25
    // and [0.4, 1] for delta = -0.4.
    const double lo = std::max(0.0, -delta), hi = std::min(1.0, 1 - delta);
    double grid = 0;
    for (int k = 0; k <= 20000; ++k) {
      const double p2 = lo + (hi - lo) * k / 20000;
      // The clamp catches rounding in p2 + delta that could step just outside [0, 1] at the ends
      // of the line.
      grid = std::max(grid, two_sample_prob(region, std::clamp(p2 + delta, 0.0, 1.0), p2).value);
    }
    const LineSupremum s = two_sample_line_supremum(region, delta, lo, hi, 1e-4, 1e7, 60);
    EXPECT_TRUE(s.certified);
    // The grid maximum can only fall short of the supremum, so the upper bound may not lie below
    // it beyond roundoff. The lower bound may, but by no more than the requested relative
    // tolerance.
    EXPECT_LE(grid, s.upper * (1 + 1e-12));
    EXPECT_GE(s.lower * (1 + 1e-4), grid);
    EXPECT_LE(s.upper, s.lower * (1 + 1e-4));
    // Deciding against a level stops early on the right side of it.
    const LineSupremum above = two_sample_line_supremum(region, delta, lo, hi, 1e-4, 1e7, 60, grid / 2);
    EXPECT_GT(above.lower, grid / 2);
    // The supremum lies close to the grid maximum, so half of it is a level clearly exceeded and
    // twice it a level clearly not reached.
    const LineSupremum below = two_sample_line_supremum(region, delta, lo, hi, 1e-4, 1e7, 60, grid * 2);
    EXPECT_LE(below.upper, grid * 2);
  }
}

TEST(TwoSamples, BernsteinFormAgreesWithTheLineOnEqualProportions) {
  const unsigned n1 = 25, n2 = 18;
  std::vector<int> mask((n1 + 1) * (n2 + 1));
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    for (unsigned x2 = 0; x2 <= n2; ++x2) {
      const double diff = static_cast<double>(x1) / n1 - static_cast<double>(x2) / n2;
      // The cutoffs differ on the two sides, so exchanging the sign of the difference would change
      // the region and the answer.
      mask[x1 * (n2 + 1) + x2] = diff >= 0.25 || diff <= -0.4;
    }
  }
  const TwoSampleRegion region = two_sample_region(n1, n2, mask);
  const LineSupremum line = two_sample_line_supremum(region, 0, 0, 1, 1e-5, 1e7, 60);
  const LineSupremum bern = two_sample_equal_supremum(region, 1e-5, 1e5, 60);
  EXPECT_TRUE(bern.certified);
  // Both brackets hold the supremum, so they overlap.
  EXPECT_LE(bern.lower, line.upper);
  EXPECT_LE(line.lower, bern.upper);
  EXPECT_LE(bern.upper, bern.lower * (1 + 1e-5));
  // The reported point must attain the reported lower bound. Evaluating it through two_sample_prob
  // checks the Bernstein form against the direct probability.
  const double at = two_sample_prob(region, bern.at, bern.at).value;
  EXPECT_NEAR(at, bern.lower, 1e-9 * at);
}

TEST(TwoSamples, FisherTwoSidedSumsTheLessProbableTables) {
  const unsigned n1 = 6, n2 = 4;
  const std::vector<double> got = fisher_two_sided_neglog(n1, n2);
  // Probability of x1 given the total m, from C(n1, x1) C(n2, m - x1) / C(n1 + n2, m). In n2 - m +
  // x1 the unsigned difference may wrap, but adding x1 brings it back: 4 - 7 + 5 ends at 2.
  auto dhyper = [&](unsigned x1, unsigned m) {
    return std::exp(std::lgamma(n1 + 1.0) - std::lgamma(x1 + 1.0) - std::lgamma(n1 - x1 + 1.0) +
                    std::lgamma(n2 + 1.0) - std::lgamma(m - x1 + 1.0) -
                    std::lgamma(n2 - m + x1 + 1.0) - std::lgamma(n1 + n2 + 1.0) +
                    std::lgamma(m + 1.0) + std::lgamma(n1 + n2 - m + 1.0));
  };
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    for (unsigned x2 = 0; x2 <= n2; ++x2) {
      const unsigned m = x1 + x2;
      const double dx = dhyper(x1, m);
      double p = 0;
      // The first sample can hold no fewer than m - n2 and no more than n1: m = 7 allows k from 3
      // to 6. The test before subtracting keeps the lower limit from wrapping.
      for (unsigned k = (m > n2 ? m - n2 : 0); k <= std::min(m, n1); ++k) {
        // The slack keeps tables of equal probability together despite rounding. For m = 5 the
        // weights over 252 are 6, 60, 120, 60, 6, so x1 = 2 must also count k = 4 and gives p =
        // 132/252.
        if (dhyper(k, m) <= dx * (1 + 1e-7)) p += dhyper(k, m);
      }
      // Rounding can push a sum over all tables just above 1, so it is capped before the log.
      EXPECT_NEAR(got[x1 * (n2 + 1) + x2], -std::log(std::min(1.0, p)), 1e-12);
    }
  }
}

TEST(SimplexBernstein, BracketsTheLargestValueOnAFineGrid) {
  // f(pi) = sum over compositions C of 6 into 3 parts of beta_C Mult(C; 6, pi).
  const unsigned N = 6;
  std::vector<double> counts, beta;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (unsigned a = 0; a <= N; ++a) {
    for (unsigned b = 0; a + b <= N; ++b) {
      counts.insert(counts.end(), {double(a), double(b), double(N - a - b)});
      // About half the coefficients are zero, which makes the surface uneven. They must be pushed
      // in the same order as the rows of counts, since f pairs them by index.
      beta.push_back(u(gen) < 0.5 ? u(gen) : 0.0);
    }
  }
  auto f = [&](double p1, double p2) {
    // On the edge p1 + p2 = 1 rounding can leave a tiny negative remainder, which is cut to 0. At
    // a zero probability pow(0, 0) = 1 keeps the terms with a zero count.
    const double p3 = std::max(0.0, 1 - p1 - p2);
    double s = 0;
    for (std::size_t r = 0; r < beta.size(); ++r) {
      const double a = counts[3 * r], b = counts[3 * r + 1], c = counts[3 * r + 2];
      const double coef = std::tgamma(N + 1.0) / (std::tgamma(a + 1) * std::tgamma(b + 1) * std::tgamma(c + 1));
      s += beta[r] * coef * std::pow(p1, a) * std::pow(p2, b) * std::pow(p3, c);
    }
    return s;
  };
  double grid = 0;
  for (int i = 0; i <= 400; ++i) {
    for (int j = 0; i + j <= 400; ++j) grid = std::max(grid, f(i / 400.0, j / 400.0));
  }
  MemoryBudget budget(1e9);
  const SimplexSupremum s = simplex_supremum(3, N, counts, beta, 1e-6, 1e6, 60, budget);
  EXPECT_TRUE(s.certified);
  EXPECT_LE(grid, s.upper * (1 + 1e-12));
  EXPECT_GE(s.lower * (1 + 1e-6), grid);
  EXPECT_NEAR(f(s.at[0], s.at[1]), s.lower, 1e-9 * s.lower);
  // Whatever the search takes from the budget must be given back by the time it returns.
  EXPECT_EQ(budget.used(), 0);
}

TEST(HardyWeinberg, ConditionalProbabilitiesOfTheWholeSpaceAreOne) {
  // With no threshold every genotype vector is in the region, so beta is 1
  // for every vector of allele counts, and the region is the sample space.
  MemoryBudget budget(1e9);
  for (unsigned k : {2u, 3u, 4u}) {
    const unsigned n = 7;
    const HwRegion r = hw_region(HwStatistic::lr, k, n, -INFINITY, budget);
    const unsigned g = hw_genotypes(k);
    double size = 1;
    // Builds C(n + g - 1, g - 1) one factor at a time, and each partial product is itself a
    // binomial coefficient. With g = 3 and n = 7 it runs 1, 8, 36.
    for (unsigned i = 1; i < g; ++i) size = size * (n + i) / i;
    EXPECT_DOUBLE_EQ(r.outcomes, std::round(size));
    for (double lb : r.log_beta) EXPECT_NEAR(lb, 0.0, 1e-12);
  }
}

TEST(HardyWeinberg, StatisticsAreTheFormulas) {
  // 12 AA, 31 Aa, 5 aa: q = 55/96.
  const std::vector<double> x{12, 31, 5};
  // Each AA carries two copies of the allele and each Aa one, so q = (2 * 12 + 31) / (2 * 48).
  const double q = 55.0 / 96, n = 48;
  const double e[3] = {n * q * q, 2 * n * q * (1 - q), n * (1 - q) * (1 - q)};
  double g2 = 0, x2 = 0, logp = std::lgamma(n + 1);
  const double th[3] = {q * q, 2 * q * (1 - q), (1 - q) * (1 - q)};
  for (int c = 0; c < 3; ++c) {
    // The plain formula is enough because all three counts are positive; a zero count would make 0
    // * log(0) a NaN.
    g2 += 2 * x[c] * std::log(x[c] / e[c]);
    x2 += (x[c] - e[c]) * (x[c] - e[c]) / e[c];
    logp += x[c] * std::log(th[c]) - std::lgamma(x[c] + 1);
  }
  EXPECT_NEAR(hw_statistic(HwStatistic::lr, 2, x), g2, 1e-10);
  EXPECT_NEAR(hw_statistic(HwStatistic::pearson, 2, x), x2, 1e-10);
  // The probability statistic is the negative log, so less probable vectors score higher, in line
  // with the other two statistics, which grow with departure from the expected counts.
  EXPECT_NEAR(hw_statistic(HwStatistic::prob, 2, x), -logp, 1e-10);
}
