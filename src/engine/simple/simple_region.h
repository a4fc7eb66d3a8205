// The simple null with a built-in statistic: the probability and the size of
// the rejection region {x : sum_j f_j(x_j) >= threshold} of a multinomial
// (n, p), for per-category pieces f_j that are convex in the count.  Plain
// C++ over spans; the R side removes categories with p_j = 0 first.
#pragma once

#include <span>

#include "engine/common/budget.h"

namespace quillmere::engine {

// Cressie-Read's power divergence takes its lambda from the problem.
enum class SimpleStatistic { lr = 0, pearson = 1, prob = 2, cressie_read = 3 };

struct SimpleProblem {
  SimpleStatistic type;
  int n;
  std::span<const double> p;  // every entry positive, summing to 1
  // On the sum of the pieces: G-squared and X-squared themselves, and for
  // "prob" -log P + log n! (the pieces are log x_j! - x_j log p_j).
  double threshold;
  // Cressie-Read's lambda (above -1, not 0: lambda = 0 is "lr"); unused by
  // the other statistics.
  double lambda = 1;
};

struct SimpleRegionResult {
  double log_p = 0;     // log of the region's probability (-Inf when empty)
  double size = 0;      // the number of outcomes in it
  double estimate = 0;  // the work estimated before starting
  double work = 0;      // the work done: nodes and lines not settled by a bound
  bool ran = false;     // false when the estimate said not to run
};

// The work (nodes and lines the walk would visit) is first estimated from
// `probes` random descents, with a fixed generator so that the estimate is
// reproducible; with probes = 0 it is not estimated.  The walk runs unless
// the estimate passes max_work or other_work (the cost of another route, in
// the same units), and stops with a Failure if it passes four times
// max_work after all.
SimpleRegionResult simple_region(const SimpleProblem& problem, MemoryBudget& budget, int probes,
                                 double max_work, double other_work);

}  // namespace quillmere::engine
