// Subsampling: exact space sizes, the distinct-value sampler, the drawn
// positions, and unranking checked against the walk itself.
#include <gtest/gtest.h>

#include "failure_text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "sample_space/compositions.h"
#include "sample_space/distinct_sampler.h"
#include "sample_space/subsample.h"

namespace {

using quillmere::Failure;
using quillmere::SubsampleEngine;
using u128 = quillmere::Uint128;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
const std::string kAmount = "`amount` of samples must be less than or equal to `length`";
const std::string kIndex00 = "index out of bounds: the len is 0 but the index is 0";

// Every row of the walk, as the doubles the routines return.
std::vector<double> walked_rows(std::uint32_t d, std::uint32_t n) {
  std::vector<std::uint32_t> x(d, 0);
  x[0] = n;
  std::vector<double> rows(x.begin(), x.end());
  while (x[d - 1] != n) {
    quillmere::next_composition(x);
    rows.insert(rows.end(), x.begin(), x.end());
  }
  return rows;
}

std::vector<double> rows_at(std::uint32_t d, std::uint32_t n,
                            const std::vector<std::uint64_t>& positions) {
  std::vector<double> out(positions.size() * d);
  quillmere::fill_compositions_at(d, n, positions, out);
  return out;
}

// ---------------------------------------------------------------------------
// Size of the space

TEST(SspaceCount, MatchesPascalsTriangle) {
  // Pascal's rule by addition only, saturating at 2^64: independent of the
  // multiplicative form under test, and exact wherever the answer fits.
  constexpr std::uint32_t kTop = 80;
  constexpr u128 kSat = u128{1} << 64;
  std::vector<std::vector<u128>> C(2 * kTop, std::vector<u128>(2 * kTop, 0));
  for (std::size_t m = 0; m < 2 * kTop; ++m) {
    C[m][0] = 1;
    for (std::size_t j = 1; j <= m; ++j) C[m][j] = std::min(kSat, C[m - 1][j - 1] + C[m - 1][j]);
  }
  int fits = 0, overflows = 0;
  for (std::uint32_t d = 0; d < kTop; ++d) {
    for (std::uint32_t n = 0; n < kTop; ++n) {
      const u128 expected = d < 2 ? 1 : C[n + d - 1][d - 1];
      if (expected < kSat) {
        ++fits;
        EXPECT_EQ(quillmere::sspace_count(d, n), static_cast<std::uint64_t>(expected))
            << "d = " << d << ", n = " << n;
      } else {
        ++overflows;
        EXPECT_THROW(quillmere::sspace_count(d, n), Failure) << "d = " << d << ", n = " << n;
      }
    }
  }
  EXPECT_GT(fits, 1000);  // both sides of the 64-bit edge were reached
  EXPECT_GT(overflows, 1000);
}

TEST(SspaceCount, ExtremeArguments) {
  const u128 big = u128{kMax32} + 2;  // n + d - 1 for d = 3, n = 2^32 - 1
  const struct {
    std::uint32_t d, n;
    std::uint64_t expected;
  } cases[] = {
      {200, 1, 200},
      {0, kMax32, 1},
      {1, kMax32, 1},
      {kMax32, 0, 1},
      {2, kMax32, std::uint64_t{1} << 32},
      {kMax32, 1, kMax32},
      {3, kMax32, static_cast<std::uint64_t>(big * (big - 1) / 2)},
      {kMax32, 2, static_cast<std::uint64_t>(u128{kMax32} * (u128{kMax32} + 1) / 2)},
      {34, 33, 7219428434016265740ull},  // C(66, 33)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillmere::sspace_count(c.d, c.n), c.expected) << "d = " << c.d << ", n = " << c.n;
  }
  EXPECT_EQ(failure_text([] { quillmere::sspace_count(4, kMax32); }),
            "sample space too large: choose(n + d - 1, d - 1) exceeds 2^64 - 1 for d = 4 and "
            "n = 4294967295");
}

// ---------------------------------------------------------------------------
// Unranking

TEST(FillCompositionsAt, EqualsTheWalkAtEveryPosition) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spaces;
  for (std::uint32_t d : {1, 2, 3, 4, 5, 6, 7}) {
    for (std::uint32_t n : {0, 1, 2, 3, 5, 8, 13}) spaces.emplace_back(d, n);
  }
  // Long columns (the estimated search), one wide space, two leaning ones.
  spaces.insert(spaces.end(), {{2, 300}, {3, 150}, {4, 70}, {5, 66}, {40, 1}, {12, 4}, {9, 9}});

  SubsampleEngine engine(7);
  for (const auto& [d, n] : spaces) {
    SCOPED_TRACE("d = " + std::to_string(d) + ", n = " + std::to_string(n));
    const std::vector<double> walk = walked_rows(d, n);
    const std::uint64_t N = walk.size() / d;
    ASSERT_EQ(N, quillmere::sspace_count(d, n));

    // Each position on its own: pure unranking.
    for (std::uint64_t p = 0; p < N; ++p) {
      const std::vector<double> row = rows_at(d, n, {p});
      ASSERT_TRUE(std::equal(row.begin(), row.end(), walk.begin() + p * d)) << "position " << p;
    }
    // All positions in one call: stepping from row to row.
    std::vector<std::uint64_t> all(N);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(rows_at(d, n, all), walk);

    // A random selection, ascending and then shuffled: stepping and
    // unranking interleave, and order is the caller's.
    std::vector<std::uint64_t> some;
    for (std::uint64_t p = 0; p < N; ++p) {
      if (quillmere::uniform_below(4, engine) == 0) some.push_back(p);
    }
    for (int shuffled = 0; shuffled < 2; ++shuffled) {
      std::vector<double> expected;
      for (const std::uint64_t p : some) {
        expected.insert(expected.end(), walk.begin() + p * d, walk.begin() + (p + 1) * d);
      }
      EXPECT_EQ(rows_at(d, n, some), expected);
      std::shuffle(some.begin(), some.end(), engine);
    }
  }
}

TEST(FillCompositionsAt, HugeSpacesAgreeWithTheStepAtRandomPositions) {
  // Spaces far too large to walk: the rows at p and p + 1, each unranked on
  // its own, must be one walk step apart; the ends are known.
  const std::pair<std::uint32_t, std::uint32_t> spaces[] = {
      {2, kMax32}, {3, kMax32}, {4, 2000000}, {20, 40}, {10, 30}, {34, 33},
      {5, 100000}, {1000, 5},   {20000, 2},   {60, 12}};
  SubsampleEngine engine(11);
  for (const auto& [d, n] : spaces) {
    SCOPED_TRACE("d = " + std::to_string(d) + ", n = " + std::to_string(n));
    const std::uint64_t N = quillmere::sspace_count(d, n);
    std::vector<double> first(d, 0.0), last(d, 0.0);
    first[0] = n;
    last[d - 1] = n;
    EXPECT_EQ(rows_at(d, n, {0}), first);
    EXPECT_EQ(rows_at(d, n, {N - 1}), last);

    std::vector<std::uint64_t> starts = {0, 1, N - 2};
    for (int i = 0; i < 300; ++i) starts.push_back(quillmere::uniform_below(N - 1, engine));
    for (const std::uint64_t p : starts) {
      const std::vector<double> row = rows_at(d, n, {p});
      ASSERT_EQ(std::accumulate(row.begin(), row.end(), 0.0), n) << "position " << p;
      std::vector<std::uint32_t> x(row.begin(), row.end());
      quillmere::next_composition(x);
      ASSERT_EQ(rows_at(d, n, {p + 1}), std::vector<double>(x.begin(), x.end()))
          << "positions " << p << " and " << p + 1;
    }
  }
}

TEST(FillCompositionsAt, RejectsWhatItCannotFill) {
  std::vector<double> out(3);
  const std::vector<std::uint64_t> end = {21};
  EXPECT_EQ(failure_text([&] { quillmere::fill_compositions_at(3, 5, end, out); }),
            "index out of bounds: the len is 21 but the index is 21");
  const std::vector<std::uint64_t> one = {0};
  EXPECT_EQ(failure_text([&] { quillmere::fill_compositions_at(0, 5, one, out); }), kIndex00);
  EXPECT_EQ(failure_text([&] { quillmere::fill_compositions_at(2, 5, one, out); }),
            "composition buffer holds 3 values, not 1 rows of 2");
}

// ---------------------------------------------------------------------------
// The distinct-value sampler

TEST(SampleDistinct, DistinctAndInRange) {
  const struct {
    std::uint64_t N;
    std::size_t k;
  } cases[] = {{0, 0},      {1, 1},         {7, 7},
               {1000, 1000}, {kMax64, 1},   {kMax64, 1000},
               {kMax64 - 1, 20000}, {(std::uint64_t{1} << 63) + 1, 5000}, {30000, 29999}};
  SubsampleEngine engine(3);
  for (const auto& c : cases) {
    SCOPED_TRACE("N = " + std::to_string(c.N) + ", k = " + std::to_string(c.k));
    const std::vector<std::uint64_t> drawn = quillmere::sample_distinct(c.N, c.k, engine);
    ASSERT_EQ(drawn.size(), c.k);
    const std::set<std::uint64_t> unique(drawn.begin(), drawn.end());
    EXPECT_EQ(unique.size(), c.k);
    if (c.k > 0) {
      EXPECT_LT(*unique.rbegin(), c.N);
    }
    if (c.k == c.N && c.k > 0) {
      EXPECT_EQ(*unique.rbegin(), c.N - 1);  // then it is all of [0, N)
    }
  }
}

TEST(SampleDistinct, FailsWhenAskedForMoreThanThereIs) {
  SubsampleEngine engine(5);
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {1, 2}, {21, 22}};
  for (const auto& [N, k] : cases) {
    EXPECT_EQ(failure_text([&] { quillmere::sample_distinct(N, k, engine); }), kAmount)
        << "N = " << N << ", k = " << k;
  }
}

TEST(SampleDistinct, EverySubsetEquallyLikely) {
  // 3 of 6: 20 subsets, each expected 3000 times in 60000 draws, standard
  // deviation about 53; the fixed seed makes this deterministic, and the
  // 6-sigma band still rejects any real bias.  (A range this small takes
  // the bit set; the next test covers the hash set.)
  SubsampleEngine engine(2024);
  std::map<std::vector<std::uint64_t>, int> seen;
  for (int i = 0; i < 60000; ++i) {
    std::vector<std::uint64_t> s = quillmere::sample_distinct(6, 3, engine);
    std::sort(s.begin(), s.end());
    ++seen[s];
  }
  ASSERT_EQ(seen.size(), 20u);
  for (const auto& [subset, count] : seen) {
    EXPECT_NEAR(count, 3000, 320) << subset[0] << subset[1] << subset[2];
  }
}

TEST(SampleDistinct, SparseDrawsSpreadEvenly) {
  // A range far larger than the draw takes the hash set.  A set that
  // wrongly reported a value as present would send Floyd to its fallback,
  // the top k values of the range, which an honest draw almost never
  // reaches (expected 0.06 times here); a lost value would show as a
  // duplicate above.  The tenths catch any coarser skew.
  SubsampleEngine engine(77);
  const std::uint64_t N = 10000000;
  const std::size_t k = 10;
  std::vector<int> tenth(10, 0);
  int top = 0;
  for (int i = 0; i < 6000; ++i) {
    for (const std::uint64_t v : quillmere::sample_distinct(N, k, engine)) {
      ++tenth[v / (N / 10)];
      top += v >= N - k;
    }
  }
  for (int b = 0; b < 10; ++b) EXPECT_NEAR(tenth[b], 6000, 440) << "tenth " << b;  // 6 sigma
  EXPECT_LE(top, 3);
}

TEST(UniformBelow, HasNoModuloBias) {
  // With bound 3 * 2^62, reducing a 64-bit word modulo the bound would put
  // half of all draws below 2^62 instead of a third.
  SubsampleEngine engine(99);
  const std::uint64_t bound = 3 * (std::uint64_t{1} << 62);
  int low = 0;
  const int draws = 30000;
  for (int i = 0; i < draws; ++i) {
    const std::uint64_t v = quillmere::uniform_below(bound, engine);
    ASSERT_LT(v, bound);
    low += v < (std::uint64_t{1} << 62);
  }
  EXPECT_NEAR(static_cast<double>(low) / draws, 1.0 / 3, 0.017);  // 6 sigma
}

TEST(ThreadEngine, OnePerThreadAndSeeded) {
  SubsampleEngine* here = &quillmere::thread_engine();
  EXPECT_EQ(here, &quillmere::thread_engine());
  SubsampleEngine* there = nullptr;
  std::uint64_t there_first = 0;
  std::thread([&] {
    there = &quillmere::thread_engine();
    there_first = (*there)();
  }).join();
  EXPECT_NE(here, there);
  // Two independently seeded 64-bit streams agreeing on a word: 2^-64.
  EXPECT_NE((*here)(), there_first);
}

// ---------------------------------------------------------------------------
// The drawn positions

TEST(DrawSubsamplePositions, FailuresInTheirOrder) {
  const struct {
    std::uint32_t d, n, k;
    std::string text;
  } cases[] = {
      {0, 5, 0, kIndex00},
      {0, 5, 1, kIndex00},
      {0, 5, 2, kAmount},  // the draw fails before d is looked at
      {1, 7, 2, kAmount},
      {5, 0, 2, kAmount},
      {3, 5, 22, kAmount},
      {40, 40, 0,
       "sample space too large: choose(n + d - 1, d - 1) exceeds 2^64 - 1 for d = 40 and n = 40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] { quillmere::draw_subsample_positions(c.d, c.n, c.k); }), c.text)
        << "d = " << c.d << ", n = " << c.n << ", k = " << c.k;
  }
}

TEST(DrawSubsamplePositions, ZeroThenTheDrawAscending) {
  // Same seed, same draw: the result must be exactly {0} joined with the
  // sampler's values, sorted.  Large k takes the radix sort.
  const struct {
    std::uint32_t d, n, k;
  } cases[] = {{3, 5, 0},    {3, 5, 10},        {3, 5, 21},       {1, 9, 1},        {2, 10, 11},
               {5, 0, 1},    {3, 2000, 100000}, {20, 40, 5000},   {2, kMax32, 10000},
               {3, kMax32, 70000}};
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("d = " + std::to_string(c.d) + ", n = " + std::to_string(c.n) +
                   ", k = " + std::to_string(c.k) + ", seed " + std::to_string(seed));
      SubsampleEngine e1(seed), e2(seed);
      const std::vector<std::uint64_t> drawn =
          quillmere::sample_distinct(quillmere::sspace_count(c.d, c.n), c.k, e1);
      std::set<std::uint64_t> expected(drawn.begin(), drawn.end());
      expected.insert(0);
      const std::vector<std::uint64_t> got = quillmere::draw_subsample_positions(c.d, c.n, c.k, e2);
      ASSERT_EQ(got, std::vector<std::uint64_t>(expected.begin(), expected.end()));
    }
  }
}

}  // namespace
