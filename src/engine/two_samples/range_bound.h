// A certified upper bound of the two-sample p-value at every value of an
// effect in a range [va, vb], for an interval's search: the tables that
// may lie in the region of some value of the range, split into a part that
// grows with the effect (placed on the curve of vb) and one that shrinks
// (on the curve of va), and the supremum of their probabilities' sum.
// Plain C++.
#pragma once

#include "engine/two_samples/effects.h"
#include "engine/two_samples/two_samples.h"

namespace quillmere::engine {

enum class TwoSampleStatistic { z_pooled = 0, z_unpooled = 1, score = 2 };

struct RangeBoundQuery {
  TwoSampleStatistic statistic;
  Effect effect;
  unsigned n1, n2;
  unsigned x1, x2;  // the observed table
  double va, vb;    // the range of values, va <= vb
  Side side;
  double tol, max_evals, max_seconds, decide;
  // Every table's statistic at va and at vb ((n1 + 1) (n2 + 1) each, x2
  // fastest), when the caller has them; null to compute them here.
  const double* sa = nullptr;
  const double* sb = nullptr;
};

// The bound, or 1 when the range cannot be bounded this way (a table's
// statistic that does not fall as the value rises, or a two-sided range
// holding the estimate).  The caller has counted some 16 bytes per table
// against the memory budget (for the statistics at the ends when it does
// not pass them).
double two_sample_range_bound(const RangeBoundQuery& query);

}  // namespace quillmere::engine
