// Log tail probabilities of the binomial laws Bin(r, q) for one q and every
// r up to n: R's pbinom for rows used a few times, a table row (filled in
// O(r) by ratio recurrences of positive terms) for rows used often.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/budget.h"

namespace quillmere::engine {

class BinomialTails {
 public:
  // log_q and log_1mq are log q and log(1 - q), computed by the caller from
  // the probabilities themselves (so that neither loses precision).
  BinomialTails(double q, double log_q, double log_1mq, int n,
                const std::vector<double>& log_factorial, MemoryBudget& budget);

  // log P(X <= x) for 0 <= x < r, and log P(X >= x) for 0 < x <= r.
  double log_lower(int r, int x);
  double log_upper(int r, int x);

  // log P(X = x), from the log factorials.
  double log_pmf(int r, int x) const {
    return lf_[r] - lf_[x] - lf_[r - x] + x * log_q_ + (r - x) * log_1mq_;
  }

 private:
  bool use_row(int r);
  void build_row(int r);

  double q_;
  double log_q_;
  double log_1mq_;
  const std::vector<double>& lf_;
  MemoryBudget& budget_;
  bool tables_ = true;
  std::vector<std::uint32_t> uses_;
  // Row r: log P(X <= k) for k = 0..r, then log P(X >= k) for k = 0..r.
  std::vector<std::vector<double>> rows_;
};

}  // namespace quillmere::engine
