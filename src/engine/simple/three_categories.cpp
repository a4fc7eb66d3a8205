// The three-category walk: the lines meeting the acceptance region, found
// outward from the most likely one, and the runs of rejected outcomes at
// both ends of each line.
#include "common/fp_strict.h"

#include "engine/simple/three_categories.h"

#include <algorithm>
#include <cmath>

#include "common/failure.h"
#include "engine/simple/search.h"

namespace quillmere::engine::simple {

// Sets up what lines() and run() share. With counts X0, X1, X2 in ascending order of probability,
// q0_ splits X0 from the other two, and q_ splits X1 from X2 once X0 is fixed. lines() must come
// before run(), which reads the a1_, a2_ and xs_ it leaves.
ThreeCategories::ThreeCategories(const SimpleProblem& problem, MemoryBudget& budget)
    : type_(problem.type), n_(problem.n), threshold_(problem.threshold), budget_(budget) {
  // Least likely first, as in the general walk.
  int order[3] = {0, 1, 2};
  std::stable_sort(order, order + 3, [&](int a, int b) { return problem.p[a] < problem.p[b]; });
  double p[3];
  for (int j = 0; j < 3; ++j) p[j] = problem.p[order[j]];
  // Sums in the general walk's order, so that q and 1 - q are its own.
  const double rest1 = p[2] + p[1];
  const double rest0 = rest1 + p[0];
  const double log_rest0 = std::log(rest0);
  const double log_rest1 = std::log(rest1);
  for (int j = 0; j < 3; ++j) {
    int same = -1;
    for (int i = 0; i < j; ++i) {
      if (p[i] == p[j]) same = i;
    }
    if (same >= 0) {
      // Equal probabilities share one window, so its values are worked out once. cache_ points
      // into this object's own owned_, so a member-wise copy would still point at the source.
      cache_[j] = cache_[same];
    } else {
      owned_[j] = PieceWindow(type_, problem.lambda, n_, p[j]);
      cache_[j] = &owned_[j];
    }
    lp_[j] = std::log(p[j]) - log_rest0;
  }
  mirror_ = p[1] == p[2];
  q0_ = p[0] / rest0;
  // Taken as a ratio of sums, since 1 - q0_ would lose digits when q0_ is near 1.
  one_minus_q0_ = rest1 / rest0;
  log_1mq0_ = log_rest1 - log_rest0;
  q_ = p[1] / rest1;
  one_minus_q_ = p[2] / rest1;
  log_q_ = std::log(p[1]) - log_rest1;
  log_1mq_ = std::log(p[2]) - log_rest1;
  lfn_ = log_factorial(n_);
}

double ThreeCategories::lines() {
  int x = static_cast<int>(std::nearbyint(n_ * q0_));
  x = std::clamp(x, 0, n_);
  double gx = g(x);
  // At most one direction moves: after steps up, the first step down meets the larger value just
  // left.
  for (int step : {1, -1}) {
    while (x + step >= 0 && x + step <= n_) {
      const double gn = g(x + step);
      if (!(gn < gx)) break;
      x += step;
      gx = gn;
    }
  }
  xs_ = x;
  auto open = [&](int v) { return g(v) < threshold_; };
  if (!open_run(open, n_, xs_, a1_, a2_)) return -1;
  return static_cast<double>(a2_) - a1_ + 1;
}

SimpleRegionResult ThreeCategories::run() {
  SimpleRegionResult out;
  out.work = static_cast<double>(a2_) - a1_ + 1;
  const double n1 = static_cast<double>(n_) + 1;
  long double size = 0;
  // The counts past a1 and a2: every line there lies in the region.
  if (a1_ > 0) {
    TailCursor low(q0_, one_minus_q0_, lp_[0], log_1mq0_);
    const int k = a1_ - 1;
    add(log_binomial(k, lp_[0], log_1mq0_), low.factor(n_, k));
    // Line x holds n - x + 1 outcomes. With n = 10 and a1_ = 3 that is 11 + 10 + 9 = 33 - 3 = 30.
    size += static_cast<long double>(a1_) * n1 - static_cast<long double>(a1_) * (a1_ - 1) / 2;
  }
  if (a2_ < n_) {
    // X0 >= a2_ + 1 is the same event as n - X0 <= n - a2_ - 1, so the upper tail is a lower tail
    // with the two probabilities swapped.
    TailCursor high(one_minus_q0_, q0_, log_1mq0_, lp_[0]);
    const int k = n_ - a2_ - 1;
    add(log_binomial(a2_ + 1, lp_[0], log_1mq0_), high.factor(n_, k));
    size += static_cast<long double>(n_ - a2_) * (n_ - a2_ + 1) / 2;
  }
  TailCursor lower(q_, one_minus_q_, log_q_, log_1mq_);
  TailCursor upper(one_minus_q_, q_, log_1mq_, log_q_);
  Hints h{-1, -1, -1};
  std::int64_t lines_size = 0;
  // The middle line goes first because it fills the hints and cursors. walk() takes them by value,
  // so both sides start from this state.
  line(xs_, h, lower, upper, lines_size);
  // Outward from the middle line on each side, each side starting from
  // its hints and tails.
  int until_check = 1 << 12;
  auto walk = [&](int from, int to, int step, Hints hh, TailCursor lo, TailCursor hi) {
    for (int x = from; x != to + step; x += step) {
      line(x, hh, lo, hi, lines_size);
      if (--until_check == 0) {
        until_check = 1 << 12;
        check_interrupt();
      }
    }
  };
  if (xs_ < a2_) walk(xs_ + 1, a2_, 1, h, lower, upper);
  if (xs_ > a1_) walk(xs_ - 1, a1_, -1, h, lower, upper);
  size += static_cast<long double>(lines_size);
  out.log_p = scale_ == neg_inf ? neg_inf : scale_ + std::log(sum_);
  out.size = static_cast<double>(size);
  out.ran = true;
  return out;
}

SimpleRegionResult ThreeCategories::everything() const {
  SimpleRegionResult out;
  out.log_p = 0;
  out.size = static_cast<double>(choose_ld(static_cast<long double>(n_) + 2, 2));
  out.work = 1;
  out.ran = true;
  return out;
}

double ThreeCategories::line_min(int r, int& ts) {
  int t = ts < 0 ? static_cast<int>(std::nearbyint(r * q_)) : ts;
  // A hint from the line before can exceed r, as r shrinks by one per line going up.
  t = std::clamp(t, 0, r);
  double v = fa(t) + fb(r - t);
  bool moved = false;
  while (t < r) {
    const double w = fa(t + 1) + fb(r - t - 1);
    if (!(w < v)) break;
    v = w;
    ++t;
    moved = true;
  }
  // By convexity, a step up that lowered the sum rules out a smaller one below the start.
  while (!moved && t > 0) {
    const double w = fa(t - 1) + fb(r - t + 1);
    if (!(w < v)) break;
    v = w;
    --t;
  }
  ts = t;
  return v;
}

double ThreeCategories::g(int x) {
  int ts = -1;
  return cache_[0]->f(x, budget_) + line_min(n_ - x, ts);
}

double ThreeCategories::log_binomial(int k, double log_q, double log_1mq) const {
  return lfn_ - log_factorial(k) - log_factorial(n_ - k) + k * log_q + (n_ - k) * log_1mq;
}

void ThreeCategories::line(int x, Hints& h, TailCursor& lower, TailCursor& upper, std::int64_t& size) {
  const int r = n_ - x;
  const double s = cache_[0]->f(x, budget_);
  const double lead = lfn_ - cache_[0]->lf(x, budget_) + x * lp_[0];
  line_min(r, h.ts);
  // Grouped as in g(), so rounding treats the line's minimum the same way in both comparisons with
  // the threshold.
  auto accepted = [&](int t) { return s + (fa(t) + fb(r - t)) < threshold_; };
  const int ts = h.ts;
  const int lo = first_true(accepted, 0, ts, h.lo < 0 ? ts : h.lo);
  const int hi = mirror_ ? r - lo : last_true(accepted, ts, r, h.hi < 0 ? ts : h.hi);
  h.lo = lo;
  h.hi = hi;
  // Rejected are t = 0..lo-1 and hi+1..r: with r = 10, lo = 2, hi = 7, that is 2 + 3 = 5.
  size += lo + (r - hi);
  if (lo > 0) {
    const int k = lo - 1;
    const double lw = lead - cache_[1]->lf(k, budget_) - cache_[2]->lf(r - k, budget_) +
                      k * lp_[1] + (r - k) * lp_[2];
    // Along a line the outcome probabilities are proportional to Bin(r, q_), so the tail over its
    // last term is the same ratio for both.
    const double f = lower.factor(r, k);
    add(lw, mirror_ ? 2 * f : f);
  }
  if (!mirror_ && hi < r) {
    const int t = hi + 1;
    const double lw = lead - cache_[1]->lf(t, budget_) - cache_[2]->lf(r - t, budget_) +
                      t * lp_[1] + (r - t) * lp_[2];
    add(lw, upper.factor(r, r - t));
  }
}

void ThreeCategories::add(double lw, double factor) {
  if (!(factor > 0) || !(lw > neg_inf)) return;
  if (scale_ == neg_inf) scale_ = lw;
  // Rescaling keeps exp(lw - scale_) from overflowing, which happens near 709. From scale_ =
  // -1000, a term at -300 shrinks the sum by exp(-700) and becomes the new scale.
  if (lw > scale_ + 600) {
    sum_ *= std::exp(scale_ - lw);
    scale_ = lw;
  }
  sum_ += std::exp(lw - scale_) * factor;
}

}  // namespace quillmere::engine::simple
