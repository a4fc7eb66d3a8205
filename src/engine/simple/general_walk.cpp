// The general walk itself: subtrees settled by their bounds or walked,
// planes of lines summed in plain doubles (again in log form when they sum
// to almost nothing), and each line's two binomial tails.
#include "common/fp_strict.h"

#include "engine/simple/general_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/failure.h"
#include "engine/simple/search.h"

namespace quillmere::engine::simple {

// The probability of the siblings x < a1 and x > a2, whose subtrees lie in
// the rejection region, and their number of outcomes (m categories after
// category k).
void GeneralWalk::tails(int k, int r, int a1, int a2, double lp, int m, LogSum& sum,
                   long double& size) {
  // Where many nodes share r, a row of the table; else carried from the
  // last sibling's.
  BinomialTails& t = tails_[k];
  const bool row = t.row_ready(r);
  if (a1 > 0) {
    sum.add_log(lp + (row ? t.log_lower(r, a1 - 1)
                          : t.log_pmf(r, a1 - 1) + std::log(node_lower_[k].factor(r, a1 - 1))));
    size += choose_ld(static_cast<long double>(r) + m, m) -
            choose_ld(static_cast<long double>(r - a1) + m, m);
  }
  if (a2 < r) {
    sum.add_log(lp + (row ? t.log_upper(r, a2 + 1)
                          : t.log_pmf(r, a2 + 1) +
                                std::log(node_upper_[k].factor(r, r - a2 - 1))));
    size += choose_ld(static_cast<long double>(r - a2 - 1) + m, m);
  }
}

// The probability of the region within the subtree of category k's counts
// given the earlier ones (their total n - r, their statistic s), relative
// to the probability of those, and its outcomes.
GeneralWalk::PlaneValue GeneralWalk::node_value(int k, int r, double s) {
  if (k == d_ - 3) return plane_value(r, s);
  const double* fk = f(k);
  const double* rest = phi(k + 1);
  const double* most = psi(k + 1);
  const double open_limit = threshold_ + delta_;
  const double closed_limit = threshold_ - delta_;
  const int m = d_ - k - 1;
  auto open = [&](int x) { return (s + fk[x]) + rest[r - x] < open_limit; };
  int a1 = 0, a2 = 0;
  if (!open_run(open, r, arg(k)[r], a1, a2)) {
    return {0, choose_ld(static_cast<long double>(r) + m, m)};
  }
  LogSum sum;
  long double size = 0;
  tails(k, r, a1, a2, 0, m, sum, size);
  for (int x = a1; x <= a2; ++x) {
    const double s2 = s + fk[x];
    if (s2 + most[r - x] < closed_limit) continue;
    count_work();
    counts_[k] = x;
    const PlaneValue v = node_value(k + 1, r - x, s2);
    sum.add_log(tails_[k].log_pmf(r, x) + v.log_p);
    size += v.size;
  }
  return {sum.log_value(), size};
}

GeneralWalk::PlaneValue GeneralWalk::plane_value(int r, double s) {
  const int k = d_ - 3;
  const double* fc = f(k);
  const double* line_min = phi(k + 1);
  // Counts whose line may hold an accepted outcome, with the margin of
  // rounding between the walk's order of summation and the canonical one.
  auto open = [&](int x) { return (s + fc[x]) + line_min[r - x] < threshold_ + delta_; };
  const int xs = arg(k)[r];
  int a1 = 0, a2 = 0;
  if (!open_run(open, r, xs, a1, a2)) {
    return {0, choose_ld(static_cast<long double>(r) + 2, 2)};
  }
  LogSum sum;
  long double size = 0;
  tails(k, r, a1, a2, 0, 2, sum, size);
  const PlaneSymmetry sym = plane_symmetry(a1, a2, s);
  // The statistic before the line at count x, summed in canonical order.
  auto before = [&](int x) {
    if (!sym.in_plane) return sym.s + fc[x];
    const int pos = static_cast<int>(std::upper_bound(sorted_.begin(), sorted_.end(), x) -
                                     sorted_.begin());
    double v = sorted_sum_[pos] + fc[x];
    for (int i = pos; i < k; ++i) v = v + fc[sorted_[i]];
    return v;
  };
  auto multiplicity = [&](int x) {
    if (!sym.in_plane) return sym.mult;
    return sym.mult * (k + 1) / (x == sorted_.back() ? sym.run + 1 : 1);
  };
  // Counts below sym.first whose lines surely hold an accepted outcome
  // (and so count in canonical order) are passed over as a run.
  int b1 = 0, b2 = 0;
  bool surely_run = false;
  if (sym.first > a1) {
    auto surely = [&](int x) { return (s + fc[x]) + line_min[r - x] < threshold_ - delta_; };
    surely_run = open_run(surely, r, xs, b1, b2);
  }
  const int last_other = std::min(sym.first - 1, a2);
  // The lines add up in plain doubles, relative to the largest probability
  // of category c's count among them; a plane whose lines sum to almost
  // nothing on that scale is added again term by term in log form, so that
  // nothing below the smallest double is lost.
  BinomialTails& ct = tails_[k];
  const double top = ct.log_pmf(r, std::clamp(xs, a1, a2));
  const double odds = ct.odds();
  line_lower_ = &node_lower_[d_ - 2];
  line_upper_ = &node_upper_[d_ - 2];
  double plane_sum = 0;
  long double plane_size = 0;
  // One pass over the plane's lines: in plain doubles, counting outcomes
  // and work, or again in log form.
  auto pass = [&](bool again) {
    int lo_hint = -1;
    int hi_hint = -1;
    auto whole = [&](int x, double w) {
      if (again) {
        sum.add_log(ct.log_pmf(r, x));
      } else {
        plane_sum += w;
        plane_size += r - x + 1;
      }
    };
    for (int x = a1; x <= last_other; ++x) {
      if (surely_run && x >= b1 && x <= b2) {
        x = b2;
        continue;
      }
      if (!(before(x) + line_min[r - x] < threshold_)) {
        whole(x, again ? 0 : std::exp(ct.log_pmf(r, x) - top));
      }
    }
    const int from = std::max(a1, sym.first);
    if (from > a2) return;
    double w = std::exp(ct.log_pmf(r, from) - top);
    for (int x = from; x <= a2; ++x) {
      const double sx = before(x);
      if (!(sx + line_min[r - x] < threshold_)) {
        whole(x, w);
      } else if (again) {
        std::int64_t unused = 0;
        line<true>(r - x, sx, ct.log_pmf(r, x) + std::log(multiplicity(x)), lo_hint, hi_hint,
                   unused, sum);
      } else {
        std::int64_t line_size = 0;
        const double m = multiplicity(x);
        plane_sum += m * (w * line<false>(r - x, sx, 0, lo_hint, hi_hint, line_size, sum));
        plane_size += m * static_cast<long double>(line_size);
      }
      if (w > 1e-280) {
        w *= static_cast<double>(r - x) / (x + 1) * odds;
      } else if (x < a2) {
        w = std::exp(ct.log_pmf(r, x + 1) - top);
      }
    }
  };
  pass(false);
  size += plane_size;
  if (plane_sum > 1e-250) {
    sum.add_log(top + std::log(plane_sum));
  } else {
    pass(true);
  }
  line_lower_ = nullptr;
  line_upper_ = nullptr;
  return {sum.log_value(), size};
}

// One line: counts (t, r - t) of the last two categories after the others
// have added s.  Its minimum is known to be accepted.  In log form (again =
// true, a plane's second pass) it adds exp(lw) times its tails to the sum;
// otherwise it counts its outcomes and work and returns its tails.
template <bool again>
double GeneralWalk::line(int r, double s, double lw, int& lo_hint, int& hi_hint,
                    std::int64_t& size, LogSum& sum) {
  const double* fa = f(d_ - 2);
  const double* fb = f(d_ - 1);
  if (s + (fa[0] + fb[r]) < threshold_ && s + (fa[r] + fb[0]) < threshold_) {
    lo_hint = 0;
    hi_hint = r;
    return 0;
  }
  auto accepted = [&](int t) { return s + (fa[t] + fb[r - t]) < threshold_; };
  const int ts = arg(d_ - 2)[r];
  const int lo = first_true(accepted, 0, ts, lo_hint < 0 ? ts : lo_hint);
  const int hi = mirror_lines_ ? r - lo : last_true(accepted, ts, r, hi_hint < 0 ? ts : hi_hint);
  lo_hint = lo;
  hi_hint = hi;
  BinomialTails& tail = tails_[d_ - 2];
  if (again) {
    if (lo > 0) sum.add_log(lw + tail.log_lower(r, lo - 1));
    if (hi < r) sum.add_log(lw + tail.log_upper(r, hi + 1));
    return 0;
  }
  count_work();
  size += lo + (r - hi);
  if (tabled_lines_ || line_lower_ == nullptr) return tail.outside(r, lo - 1, hi + 1);
  double out = 0;
  if (lo > 0) out = line_lower_->lower(r, lo - 1, lf_);
  if (mirror_lines_) return 2 * out;
  if (hi < r) out += line_upper_->lower(r, r - hi - 1, lf_);
  return out;
}

SimpleRegionResult GeneralWalk::run(double work_limit, double estimate) {
  work_limit_ = work_limit;
  // Lines far outnumbering the entries of the whole table: fill it at once.
  // Many lines per number of trials: rows of it, filled as they are used
  // (a row costs about as much as a few hundred carried tails).  Few:
  // each line's tails carried from its neighbour's.
  const double cells = (n_ + 1.0) * (n_ + 1.0);
  if (d_ >= 3 && estimate > 4 * cells) tabled_lines_ = tails_[d_ - 2].make_dense();
  if (estimate > cells / 8) tabled_lines_ = true;
  until_check_ = 1 << 14;
  if (d_ == 2) {
    const double* fa = f(0);
    const double* fb = f(1);
    const int ts = arg(0)[n_];
    if (!((fa[ts] + fb[n_ - ts]) < threshold_)) {
      SimpleRegionResult all;
      all.size = static_cast<double>(n_) + 1;
      all.work = 1;
      return all;
    }
    int lo_hint = -1;
    int hi_hint = -1;
    std::int64_t size = 0;
    line<false>(n_, 0, 0, lo_hint, hi_hint, size, sum_);
    size_ += size;
    lo_hint = -1;
    hi_hint = -1;
    line<true>(n_, 0, 0, lo_hint, hi_hint, size, sum_);
  } else {
    const PlaneValue v = node_value(0, n_, 0);
    sum_.add_log(v.log_p);
    size_ += v.size;
  }
  SimpleRegionResult out;
  out.log_p = sum_.log_value();
  out.size = static_cast<double>(size_);
  out.work = work_;
  return out;
}

}  // namespace quillmere::engine::simple
