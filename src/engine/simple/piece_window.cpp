// Widening a category's window of pieces and log factorials, the counts
// already made copied over.
#include "common/fp_strict.h"

#include "engine/simple/piece_window.h"

#include <algorithm>
#include <limits>

#include "engine/simple/log_sum.h"
#include "engine/simple/pieces.h"

namespace quillmere::engine::simple {

void PieceWindow::grow(int x, MemoryBudget& budget) {
  const int width = std::max(64, hi_ - lo_);
  int lo = lo_;
  int hi = hi_;
  if (hi_ == lo_) {
    lo = x - 32;
    hi = x + 33;
  } else if (x < lo_) {
    lo = std::min(x - 16, lo_ - width);
  } else {
    hi = std::max(x + 17, hi_ + width);
  }
  lo = std::max(lo, 0);
  hi = std::min(hi, n_ + 1);
  // The new window is filled while the old one is still held: both are
  // counted until the old one goes.
  const double old_bytes = 2.0 * (hi_ - lo_) * sizeof(double);
  budget.take(2.0 * (hi - lo) * sizeof(double), "the tables of the exact evaluation");
  std::vector<double> f(static_cast<std::size_t>(hi - lo));
  std::vector<double> lf(f.size());
  // log(i + 1) serves log i! and the next count's piece: one log per
  // count.
  double log_i = neg_inf;
  for (int i = lo; i < hi; ++i) {
    const std::size_t at = static_cast<std::size_t>(i - lo);
    if (i >= lo_ && i < hi_) {
      f[at] = f_[static_cast<std::size_t>(i - lo_)];
      lf[at] = lf_[static_cast<std::size_t>(i - lo_)];
      log_i = neg_inf;
      continue;
    }
    const double v = static_cast<double>(i);
    if (type_ == SimpleStatistic::pearson || type_ == SimpleStatistic::cressie_read) {
      lf[at] = std::numeric_limits<double>::quiet_NaN();
      f[at] = statistic_piece(type_, v, 0, e_, loge_, logp_, 0, lambda_);
      continue;
    }
    if (log_i == neg_inf && i > 0) log_i = std::log(v);
    const double log_next = std::log(v + 1);
    lf[at] = type_ == SimpleStatistic::prob ? log_factorial(i, log_next)
                                            : std::numeric_limits<double>::quiet_NaN();
    f[at] = statistic_piece(type_, v, log_i, e_, loge_, logp_, lf[at], lambda_);
    log_i = log_next;
  }
  f_.swap(f);
  lf_.swap(lf);
  std::vector<double>().swap(f);
  std::vector<double>().swap(lf);
  budget.give(old_bytes);
  lo_ = lo;
  hi_ = hi;
}

}  // namespace quillmere::engine::simple
