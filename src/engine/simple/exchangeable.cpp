// The walk over partitions for equal probabilities, and its count of
// partitions (its work, known before it starts).
#include "common/fp_strict.h"

#include "engine/simple/exchangeable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/failure.h"
#include "engine/simple/pieces.h"
#include "engine/simple/work_limit.h"

namespace quillmere::engine::simple {

Exchangeable::Exchangeable(const SimpleProblem& problem, MemoryBudget& budget)
    : d_(static_cast<int>(problem.p.size())), n_(problem.n), threshold_(problem.threshold) {
  const std::size_t w = static_cast<std::size_t>(n_) + 1;
  // Charged before the tables are allocated, so that a budget too small stops the work first.
  budget.take(static_cast<double>(w + 1) * 3 * sizeof(double) +
                  static_cast<double>(d_ + 1) * (sizeof(double) + 2 * sizeof(int)),
              "the tables of the exact evaluation");
  std::vector<double> logx;
  log_tables(n_, logx, lf_);
  f_.resize(w);
  category_pieces(problem.type, problem.lambda, n_, problem.p[0], logx, lf_, f_.data());
  const double logp = std::log(problem.p[0]);
  // The part of the log probability shared by all outcomes, log n! + n log p; walk() adds the
  // factorials and arrangements. One p serves for all categories.
  base_ = lf_[n_] + n_ * logp;
  logint_.resize(d_ + 1);
  for (int i = 1; i <= d_; ++i) logint_[i] = std::log(static_cast<double>(i));
}

double Exchangeable::partitions(int n, int d, MemoryBudget& budget) {
  // Three parts or fewer have closed forms (the nearest integer to
  // (n + 3)^2 / 12 for three), saving a pass over n on large totals.
  if (d == 2) return std::floor(n / 2.0) + 1;
  // For n = 5 this is 64 / 12 = 5.33, so 5: 5, 4+1, 3+2, 3+1+1 and 2+2+1.
  if (d == 3) return std::nearbyint((n + 3.0) * (n + 3.0) / 12);
  BudgetShare share(budget, (static_cast<double>(n) + 1) * sizeof(double),
                    "the tables of the exact evaluation");
  std::vector<double> ways(static_cast<std::size_t>(n) + 1, 0);
  ways[0] = 1;
  // Counts partitions into parts of size at most d, which are as many as those into at most d
  // parts. Rising m lets a part be used repeatedly.
  for (int part = 1; part <= d; ++part) {
    for (int m = part; m <= n; ++m) ways[m] += ways[m - part];
  }
  return ways[n];
}

// The sums build on the members' initial values and are not reset, so an object serves one run.
SimpleRegionResult Exchangeable::run(double work_limit) {
  work_limit_ = work_limit;
  until_check_ = 1 << 14;
  walk(0, n_, n_, 0, 0, 0, 0, 1);
  SimpleRegionResult out;
  out.log_p = sum_.log_value();
  out.size = static_cast<double>(size_);
  out.work = work_;
  return out;
}

// Each placed part multiplies the arrangements by (k + 1) / len: for 2, 1, 1 that gives 1, 2, 3.
void Exchangeable::walk(int k, int r, int cap, int run, double s, double lw, double lm, long double mult) {
  if (k == d_ || r == 0) {
    // The remaining positions hold zeros, one run of them.
    const int zeros = d_ - k;
    // With d = 4, a zero after 2, 1, 1 takes 3 arrangements to 3 * 4 / 1 = 12.
    double lz = lm;
    long double mz = mult;
    int len = cap == 0 ? run : 0;
    for (int i = k + 1; i <= d_; ++i) {
      ++len;
      lz += logint_[i] - logint_[len];
      mz = mz * i / len;
    }
    const double stat = s + zeros * f_[0];
    count_work();
    if (stat >= threshold_) {
      sum_.add_log(base_ + lw + lz);
      size_ += std::round(mz);
    }
    return;
  }
  const int slots = d_ - k;
  // The least part that still lets the rest fit: with r = 5 and 3 slots it is 2, as 1+1+1 falls
  // short. This ensures r reaches 0 by the last position.
  const int low = (r + slots - 1) / slots;
  for (int x = std::min(cap, r); x >= low; --x) {
    const int len = x == cap ? run + 1 : 1;
    walk(k + 1, r - x, x, len, s + f_[x], lw - lf_[x], lm + logint_[k + 1] - logint_[len],
         mult * (k + 1) / len);
  }
}

// Called once per complete partition, in the region or not, so the work agrees with partitions().
// The limit is tested only every 1 << 14 calls.
void Exchangeable::count_work() {
  work_ += 1;
  if (--until_check_ <= 0) {
    until_check_ = 1 << 14;
    check_interrupt();
    if (work_ > work_limit_) throw_work_limit(work_limit_);
  }
}

}  // namespace quillmere::engine::simple
