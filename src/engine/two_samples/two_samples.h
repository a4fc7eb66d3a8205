// Two independent binomial samples (a 2 x 2 table with its row totals
// fixed): the probability of a rejection region under (p1, p2), and its
// certified supremum along a line p1 = p2 + delta.  Plain C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/two_samples/effects.h"

namespace quillmere::engine {

// The region as runs of x2 per x1: row x1 holds the runs
// runs[row_start[x1]] .. runs[row_start[x1 + 1] - 1].
struct TwoSampleRegion {
  unsigned n1 = 0;
  unsigned n2 = 0;
  struct Run {
    unsigned from;
    unsigned to;  // inclusive
  };
  std::vector<Run> runs;
  std::vector<std::size_t> row_start;
};

// `mask` is (n1 + 1) x (n2 + 1), x2 varying fastest; non-zero marks the region.
// With `flipped`, the region of the tables (n1 - x1, n2 - x2): successes
// and failures swapped in both samples.
TwoSampleRegion two_sample_region(unsigned n1, unsigned n2, std::span<const int> mask,
                                  bool flipped = false);

// Which tables a region takes against its threshold: those whose statistic
// (larger toward a larger p1 - p2) is at least it in size, at least it, or
// at most minus it.
enum class Side { two_sided = 0, greater = 1, less = 2 };

// The region of the tables whose statistic (`stat`, laid out as a mask) is
// on `side` of the threshold; NaN is in no region.
TwoSampleRegion two_sample_region(unsigned n1, unsigned n2, std::span<const double> stat,
                                  Side side, double threshold, bool flipped = false);

// P(region) under (p1, p2), with a bound on its relative rounding error.
struct TwoSampleValue {
  double value;
  double rel_err;
};
TwoSampleValue two_sample_prob(const TwoSampleRegion& region, double p1, double p2);

// The supremum of P(region) over p1 = p2 + delta with p2 in [lo, hi]:
// lower is attained (at p2 = at), upper is proven; certified when
// upper <= lower (1 + tol) was reached within the limits.  With decide >= 0
// the search also stops once the supremum is known to lie above decide
// (lower > decide) or at most decide (upper <= decide).
struct LineSupremum {
  double lower;
  double upper;
  double at;
  double evaluations;
  bool certified;
};
LineSupremum two_sample_line_supremum(const TwoSampleRegion& region, double delta, double lo,
                                      double hi, double tol, double max_evals, double max_seconds,
                                      double decide = -1);

// The supremum over p2 in [lo, hi] of a sum of regions' probabilities,
// each on a line of its own, p1 = p2 + delta clamped to [0, 1] (all of one
// pair of sample sizes): an interval's bound of the largest p-value over a
// range of margins adds a region that grows with p1 - p2 on the range's
// upper line to one that shrinks on its lower line.  `lower` is then the
// sum's value, attained by no single distribution.  A part of another
// effect lies on that effect's curve p1 = c(p2) at the value `delta`.
struct LinePart {
  const TwoSampleRegion* region;
  double delta;
  Effect effect = Effect::difference;
};
LineSupremum two_sample_lines_supremum(std::span<const LinePart> parts, double lo, double hi,
                                       double tol, double max_evals, double max_seconds,
                                       double decide = -1);

// The same supremum on the line p1 = p2 (delta = 0, p in [0, 1]), where the
// region's probability is a polynomial of degree n1 + n2 in Bernstein form,
// sum over C of beta_C C(N, C) p^C (1 - p)^(N - C), beta_C the region's
// conditional probability given x1 + x2 = C: the largest Bernstein
// coefficient over an interval bounds the polynomial there, and
// subdividing brings the coefficients to the values quadratically.
LineSupremum two_sample_equal_supremum(const TwoSampleRegion& region, double tol,
                                       double max_evals, double max_seconds, double decide = -1);

// Fisher's two-sided p-value of every table (x1, x2), x2 varying fastest,
// as -log p: the sum of the hypergeometric probabilities, given x1 + x2,
// of the tables no more probable than it (up to fisher.test's relative
// 1e-7).
std::vector<double> fisher_two_sided_neglog(unsigned n1, unsigned n2);

// The z statistic of every table (x1, x2), x2 varying fastest, against the
// margin delta of p1 - p2: with the variance at the estimate under the null
// (pooled; Farrington and Manning's restricted estimate when delta != 0),
// or at the observed proportions (unpooled).  A table with no variance is 0
// without a difference and infinite with one: for the unpooled z, every
// table whose two proportions both sit at 0 or 1.
std::vector<double> two_sample_z(bool pooled, unsigned n1, unsigned n2, double delta);

// The same z of one table (x1, x2).
double two_sample_z_at(bool pooled, unsigned n1, unsigned n2, unsigned x1, unsigned x2,
                       double delta);

}  // namespace quillmere::engine
