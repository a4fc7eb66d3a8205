// Log tail probabilities of the binomial laws Bin(r, q) for one q and every
// r up to n: summed directly from the tail's first term for rows used a few
// times, a table row (filled in O(r) by ratio recurrences of positive terms)
// for rows used often.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/common/budget.h"

namespace quillmere::engine {

class BinomialTails {
 public:
  // log_q and log_1mq are log q and log(1 - q), computed by the caller from
  // the probabilities themselves (so that neither loses precision).
  // With `linear` the table rows hold probabilities (for outside()), else
  // their logarithms (for log_lower() and log_upper()); direct sums answer
  // the other kind, and rows not yet made.
  BinomialTails(double q, double log_q, double log_1mq, int n,
                const std::vector<double>& log_factorial, MemoryBudget& budget, bool linear);

  // log P(X <= x) for 0 <= x < r, and log P(X >= x) for 0 < x <= r.
  double log_lower(int r, int x);
  double log_upper(int r, int x);
  // The same probabilities themselves (0 below the smallest double), from
  // the rows of a table made with `linear`: P(X <= x) + P(X >= y) for
  // 0 <= x < y <= r, a term left out where x < 0 or y > r.
  double outside(int r, int x, int y) {
    if (!dense_.empty()) {
      // Column x of the lower tails and column y of the upper ones hold r
      // next to r - 1, as the lines of a plane ask for them.
      const std::size_t w = uses_.size();
      return (x >= 0 ? dense_[static_cast<std::size_t>(x) * w + r] : 0) +
             (y <= r ? dense_[(w + static_cast<std::size_t>(y)) * w + r] : 0);
    }
    if (!rows_[r].empty() || use_row(r)) {
      const double* row = rows_[r].data();
      return (x >= 0 ? row[x] : 0) + (y <= r ? row[r + 1 + y] : 0);
    }
    return outside_series(r, x, y);
  }

  // Whether row r of log tails is at hand: it is made once r has been
  // asked for often enough to pay for it (each call counts as asking), and
  // log_lower() and log_upper() then look it up.
  bool row_ready(int r) { return !linear_ && use_row(r); }

  // q / (1 - q): P(X = x + 1) / P(X = x) = (r - x) / (x + 1) * odds().
  double odds() const { return std::exp(log_q_ - log_1mq_); }

  // Fills every row at once, stored by tail index (for outside()); false
  // when the budget cannot hold it.
  bool make_dense();

  // log P(X = x), from the log factorials.
  double log_pmf(int r, int x) const {
    return lf_[r] - lf_[x] - lf_[r - x] + x * log_q_ + (r - x) * log_1mq_;
  }

 private:
  bool use_row(int r);
  void build_row(int r);
  int mode(int r) const {
    const int m = static_cast<int>(std::floor((r + 1) * q_));
    return m > r ? r : (m < 0 ? 0 : m);
  }
  double log_factor_lower(int r, int x) const;
  double log_factor_upper(int r, int y) const;
  double series_lower(int r, int x) const;
  double series_upper(int r, int y) const;
  double outside_series(int r, int x, int y) const;

  double q_;
  double log_q_;
  double log_1mq_;
  const std::vector<double>& lf_;
  MemoryBudget& budget_;
  bool linear_;
  bool tables_ = true;
  std::vector<std::uint32_t> uses_;
  // Row r: log P(X <= k) for k = 0..r, then log P(X >= k); or both as
  // probabilities.
  std::vector<std::vector<double>> rows_;
  // With make_dense(): P(X <= k) at k * (n + 1) + r, then P(X >= k).
  std::vector<double> dense_;
};

}  // namespace quillmere::engine

namespace quillmere::engine {

// log x! as the engine's tables hold it: R's lgamma's values below 20 (a
// table), Stirling's series above.
double log_factorial(int x);
// The same with log(x + 1) given.
double log_factorial(int x, double log_x1);

// The lower tail of Bin(r, q) over its last term, R(r, k) = P(X <= k) /
// P(X = k), for a run of (r, k) close to each other, as the lines of the
// three-category walk ask for them.  A neighbour's value comes from the
// last one in a few operations; the steps that subtract carry a bound on
// the relative error, and past 1e-11 the factor is summed afresh.
class TailCursor {
 public:
  // q and 1 - q and their logarithms, as the caller computes them from the
  // probabilities.
  TailCursor(double q, double one_minus_q, double log_q, double log_1mq)
      : q_(q), one_minus_q_(one_minus_q), c_(one_minus_q / q), log_q_(log_q), log_1mq_(log_1mq) {}
  // R(r, k) for 0 <= k < r.
  double factor(int r, int k) { return step(r, k); }
  // P(X <= k) itself, its first term carried along with the factor (one
  // exp per fresh start instead of one per call); log_factorial[x] = log x!.
  double lower(int r, int k, const std::vector<double>& log_factorial);

 private:
  double step(int r, int k);
  // P(X = j - 1) / P(X = j).
  double rho(int r, int j) const { return j * c_ / (r - j + 1); }
  double fresh(int r, int k);
  double q_;
  double one_minus_q_;
  double c_;
  double log_q_;
  double log_1mq_;
  int r_ = -1;
  int k_ = -1;
  double value_ = 0;
  double err_ = 1;
  double pmf_ = 0;  // P(X = k) at the current (r, k), or 0 when not carried
};

}  // namespace quillmere::engine
