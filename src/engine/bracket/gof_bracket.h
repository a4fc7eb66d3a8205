// The simple null's certified bracket: lower and upper bounds of
// P(sum_j f_j(X_j) >= threshold) for X multinomial (n, p), by a dynamic
// programme over the categories whose state is (counts used so far, the
// statistic so far on a grid).  Its cost grows polynomially in d and n,
// where the exact walk's grows with the size of the region's boundary.
// Plain C++ over spans.
#pragma once

#include <span>

#include "engine/common/budget.h"

namespace quillmere::engine {

// The built-in statistics in the order of the package's R code, plus the
// Cressie-Read power divergence (lambda = 0 is G-squared, 1 is X-squared).
enum class BracketStatistic { lr = 0, pearson = 1, prob = 2, cressie_read = 3 };

struct BracketProblem {
  BracketStatistic type;
  double lambda = 0;          // the Cressie-Read exponent
  int n = 0;
  std::span<const double> p;  // every entry positive; normalised here
  // On the statistic as the R code computes it: G-squared, X-squared, the
  // power divergence, and for "prob" -log P + log n!, ties already folded in.
  double threshold = 0;
  // log of a lower bound of the p-value: the probability of the observed
  // outcome and of the outcomes tied with it by equal probabilities.
  double log_p_observed = 0;
  double tol = 1e-3;          // relative width the bracket should reach
  double max_seconds = 60;    // refinement stops here with the bracket reached
};

struct BracketResult {
  double log_lower = 0;  // log of the lower bound (-Inf for 0)
  double log_upper = 0;  // log of the upper bound
  bool certified = false;  // upper <= lower * (1 + tol)
  bool timed_out = false;  // refinement stopped by the time limit
  bool memory_bound = false;  // refinement stopped by the memory budget
  int passes = 0;
  double bins = 0;       // grid size of the last pass
  double work = 0;       // cells updated over all passes
};

BracketResult gof_bracket(const BracketProblem& problem, MemoryBudget& budget);

}  // namespace quillmere::engine
