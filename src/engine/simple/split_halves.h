// The simple null evaluated by two halves of the categories: the statistic
// and the log probability both add up over categories, so for each way m +
// (n - m) of sharing the counts between the halves, each half's outcomes are
// listed once, one list sorted by its part of the statistic with suffix sums
// of its weights, and the other paired with it by binary search.  The cost
// is the halves' sizes (times a log), not their product; categories of
// equal probability inside a half are listed once per multiset of counts.
#pragma once

#include "engine/common/budget.h"
#include "engine/simple/simple_region.h"

namespace quillmere::engine {

struct SplitResult {
  double log_p = 0;      // log of the region's probability summed (-Inf when empty)
  double log_upper = 0;  // log of an upper bound: the sum and what fell below the doubles
  double size = 0;       // the number of outcomes in the region
};

// Items the split lists in all (both halves, every m): its work.
double split_items(int n, std::span<const double> p);

SplitResult split_region(const SimpleProblem& problem, MemoryBudget& budget);

}  // namespace quillmere::engine
