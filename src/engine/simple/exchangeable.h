// The simple-null walk for equal probabilities: the statistic and the
// probability depend on the multiset of counts only, so the walk goes over
// partitions of n into at most d parts, each weighted by its number of
// arrangements.
#pragma once

#include <vector>

#include "engine/common/budget.h"
#include "engine/simple/log_sum.h"
#include "engine/simple/simple_region.h"

namespace quillmere::engine::simple {

class Exchangeable {
 public:
  Exchangeable(const SimpleProblem& problem, MemoryBudget& budget);

  // Partitions of n into at most d parts: the work of run().  Its table of
  // n + 1 counts is held against the budget while it is counted.
  static double partitions(int n, int d, MemoryBudget& budget);

  SimpleRegionResult run(double work_limit);

 private:
  // Position k of a non-increasing sequence, at most `cap`, the rest
  // summing to r; `run` earlier positions equal `cap`.  s: the statistic so
  // far, lw: -sum log x_i!, lm: log(k! / prod of run lengths!), mult the
  // same as a number.
  void walk(int k, int r, int cap, int run, double s, double lw, double lm, long double mult);
  void count_work();

  int d_;
  int n_;
  double threshold_;
  double base_ = 0;
  std::vector<double> lf_;
  std::vector<double> f_;
  std::vector<double> logint_;
  LogSum sum_;
  long double size_ = 0;
  double work_ = 0;
  double work_limit_ = 0;
  int until_check_ = 0;
};

}  // namespace quillmere::engine::simple
