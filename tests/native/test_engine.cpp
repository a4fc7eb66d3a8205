// Native tests of the test engine's plain C++ parts: margin ranks, the
// omega product (every build the processor runs gives the same bits as the
// one-row reference), and cell bounds on degenerate cells.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/budget.h"
#include "engine/cell_bounds.h"
#include "engine/independence.h"
#include "engine/margins.h"
#include "engine/omega_product.h"

using namespace quillmere::engine;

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
      const std::size_t octets = (G + 7) / 8;
      std::vector<double> M(NR * NC), W(octets * NC * 8, 0.0);
      for (double& x : M) x = u(gen);
      for (std::size_t o = 0; o < octets; ++o) {
        for (std::size_t b = 0; b < NC; ++b) {
          for (std::size_t l = 0; l < 8; ++l) {
            if (o * 8 + l < G) W[o * NC * 8 + b * 8 + l] = u(gen) * 1e-3;
          }
        }
      }
      std::vector<double> ref(G * NR), got(G * NR);
      ASSERT_TRUE(product8_on("generic", M.data(), NR, NC, W.data(), G, ref.data()));
      for (const char* path : {"sse2", "avx2", "avx512"}) {
        std::fill(got.begin(), got.end(), -1.0);
        if (!product8_on(path, M.data(), NR, NC, W.data(), G, got.data())) continue;
        EXPECT_EQ(std::memcmp(ref.data(), got.data(), ref.size() * sizeof(double)), 0)
            << path << " NR = " << NR << " G = " << G;
      }
      // and the reference is the plain sum
      for (std::size_t g = 0; g < G; ++g) {
        double s = 0;
        for (std::size_t b = 0; b < NC; ++b) s += M[b] * W[(g / 8) * NC * 8 + b * 8 + g % 8];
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
  std::vector<int> combos = {1, 2, 1, 2, 1, 1, 2, 2};  // Q = 4 x K = 2, column-major
  std::vector<double> a = {0.25, 0.25, 0.25, 0.25};
  std::vector<double> s_low = {0.2499};
  CellBounds b = cell_bounds(m, f, combos, a, s_low, 20, 1.0, 1e-9, -1.0);
  EXPECT_GE(b.upper[0], 0.25);
  EXPECT_LE(b.upper[0], 0.2501);
  EXPECT_DOUBLE_EQ(b.amax[0], 0.25);
}

TEST(Budget, RefusesPastTheLimitNamingTheOption) {
  MemoryBudget mb(1000);
  mb.take(600, "a");
  try {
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
  EXPECT_EQ(w.region_size, composition_count(4, 6));
}
