// The paired design lumped to three groups: the null's one equality
// v . theta = b with v1 < v2 < v3, outcomes (x1, x2, x3) summing to n.  The
// built-in statistics against each value b, and the certified supremum of a
// region's probability along the line v . theta = b, or a bound of it over
// a slab of such lines.  Plain C++.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/common/budget.h"

namespace quillmere::engine {

// A set of outcomes as its runs of x3 on each row of constant x2: row x2
// holds runs[row_start[x2]] .. runs[row_start[x2 + 1] - 1].
struct PairedRegion {
  unsigned n = 0;
  struct Run {
    unsigned from;
    unsigned to;  // inclusive
  };
  std::vector<Run> runs;
  std::vector<std::size_t> row_start;
};

// `mask` is (n + 1) x (n + 1), x3 varying fastest (entry x1 (n + 1) + x3);
// non-zero marks the set, entries with x1 + x3 > n are ignored.
PairedRegion paired_region(unsigned n, std::span<const int> mask, MemoryBudget& budget);

// The smallest set holding the mask that is closed upward (every outcome
// with no more x1 and no fewer x3 than one of its own; up = true) or
// downward.  Outcomes of a distribution moved toward the larger
// coefficients dominate, so the probability of an upward-closed set grows.
std::vector<int> paired_hull(unsigned n, std::span<const int> mask, bool up, MemoryBudget& budget);

// The built-in statistic ("lr" or "pearson") of outcomes against
// v . theta = b, as the package's R code computes it for lumped outcomes:
// the restricted estimate's root in closed form for three groups, then
// Newton steps.  `x` is an m x 3 matrix stored by columns; `b` holds one
// value or one per outcome.
std::vector<double> paired_statistic(bool pearson, unsigned n, const std::array<double, 3>& v,
                                     std::span<const double> x, std::span<const double> b,
                                     MemoryBudget& budget);

struct PairedSupremum {
  double lower;
  double upper;
  double at;  // the point of the line's segment, 0 to 1, where lower is attained
  double evaluations;
  bool certified;
};

// When the search stops: upper <= lower (1 + tol); with decide >= 0
// instead once the supremum is known to lie above decide or at most it (or
// upper <= lower (1 + 1e-7)); or after max_evals splits or max_seconds.
struct PairedLimits {
  double tol;
  double max_evals;
  double max_seconds;
  double decide;
};

// The supremum of P(region) over the distributions with v . theta = b.
PairedSupremum paired_line_supremum(const PairedRegion& region, const std::array<double, 3>& v,
                                    double b, const PairedLimits& limits, MemoryBudget& budget);

// An upper bound of P(up) + P(down) over the distributions with
// v . theta in [ba, bb], for `up` closed upward and `down` downward (see
// paired_hull): each distribution of the slab lies between a point of the
// line ba and one of the line bb that it dominates and is dominated by, the
// two moving together, so the sum of up's probability on the upper line
// and down's on the lower one, over their common parameter, bounds it.
PairedSupremum paired_slab_supremum(const PairedRegion& up, const PairedRegion& down,
                                    const std::array<double, 3>& v, double ba, double bb,
                                    const PairedLimits& limits, MemoryBudget& budget);

}  // namespace quillmere::engine
