// The simple-null walk for three categories: the walk is over the count of
// the least likely one, each of its values a line over the other two, so
// the work is the number of lines that meet the acceptance region, about
// the square root of n.  Nothing is tabled over 0..n: each category's
// pieces and log factorials are kept over the window of counts the walk
// reaches (PieceWindow), and the lines' binomial tails come from their
// neighbours' (TailCursor), outward from the middle line.
#pragma once

#include <cstdint>

#include "engine/common/budget.h"
#include "engine/simple/log_sum.h"
#include "engine/simple/piece_window.h"
#include "engine/simple/simple_region.h"
#include "engine/simple/simple_tails.h"

namespace quillmere::engine::simple {

class ThreeCategories {
 public:
  ThreeCategories(const SimpleProblem& problem, MemoryBudget& budget);

  // The number of lines the walk will take; -1 when even the most likely
  // line is wholly in the rejection region.
  double lines();

  SimpleRegionResult run();

  SimpleRegionResult everything() const;

 private:
  struct Hints {
    int ts;
    int lo;
    int hi;
  };

  double fa(int t) { return cache_[1]->f(t, budget_); }
  double fb(int t) { return cache_[2]->f(t, budget_); }

  // The smallest sum of the line's pieces over (t, r - t), and its t, from
  // a hint: the sum is convex in t.
  double line_min(int r, int& ts);

  // The least statistic with the first count at x.
  double g(int x);

  // log P(X = k), X ~ Bin(n, q).
  double log_binomial(int k, double log_q, double log_1mq) const;

  // One line, x0 = x: its two runs of rejected outcomes, each as its first
  // term times the tail's factor.
  void line(int x, Hints& h, TailCursor& lower, TailCursor& upper, std::int64_t& size);

  // exp(lw) * factor into a sum scaled by its first term: terms below
  // exp(-745) of it vanish, far below its last place.
  void add(double lw, double factor);

  SimpleStatistic type_;
  int n_;
  double threshold_;
  MemoryBudget& budget_;
  PieceWindow owned_[3];
  PieceWindow* cache_[3] = {nullptr, nullptr, nullptr};
  double lp_[3] = {0, 0, 0};  // log p_j
  bool mirror_ = false;
  double q0_ = 0;
  double one_minus_q0_ = 0;
  double log_1mq0_ = 0;
  double q_ = 0;
  double one_minus_q_ = 0;
  double log_q_ = 0;
  double log_1mq_ = 0;
  double lfn_ = 0;
  int xs_ = 0;
  int a1_ = 0;
  int a2_ = 0;
  double scale_ = neg_inf;
  double sum_ = 0;
};

}  // namespace quillmere::engine::simple
