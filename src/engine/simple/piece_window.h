// One category's pieces and log factorials over a window of counts that
// widens (at least doubling) as the walk asks for more: the three-category
// walk reaches about the square root of n counts, and tables nothing over
// 0..n.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/common/budget.h"
#include "engine/simple/simple_region.h"
#include "engine/simple/simple_tails.h"

namespace quillmere::engine::simple {

class PieceWindow {
 public:
  PieceWindow() = default;
  PieceWindow(SimpleStatistic type, double lambda, int n, double p)
      : type_(type), lambda_(lambda), n_(n), e_(n * p), loge_(std::log(n * p)),
        logp_(std::log(p)) {}
  double f(int x, MemoryBudget& budget) {
    if (x < lo_ || x >= hi_) grow(x, budget);
    return f_[static_cast<std::size_t>(x - lo_)];
  }
  // Log factorials are made as they are asked for, except for "prob",
  // whose pieces need them all (the lines ask for a few per line).
  double lf(int x, MemoryBudget& budget) {
    if (x < lo_ || x >= hi_) grow(x, budget);
    double& v = lf_[static_cast<std::size_t>(x - lo_)];
    if (std::isnan(v)) v = log_factorial(x);
    return v;
  }

 private:
  void grow(int x, MemoryBudget& budget);

  SimpleStatistic type_ = SimpleStatistic::lr;
  double lambda_ = 1;
  int n_ = 0;
  double e_ = 0;
  double loge_ = 0;
  double logp_ = 0;
  int lo_ = 0;
  int hi_ = 0;
  std::vector<double> f_;
  std::vector<double> lf_;
};

}  // namespace quillmere::engine::simple
