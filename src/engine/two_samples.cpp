// Two binomial samples: the region's probability is a sum over its rows x1
// of b1(x1) times the mass of the row's runs of x2.  A run that touches an
// end of 0..n2 is read from a running sum started at that end, so tails
// keep their relative precision; an interior run is summed directly.  Each
// evaluation is then linear in n1 + n2, and so is the bound over an
// interval of the line, which takes every term at its own maximum.
#include "common/fp_strict.h"

#include "engine/two_samples.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <queue>

#include "common/failure.h"

namespace quillmere::engine {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

std::vector<double> log_choose(unsigned n) {
  std::vector<double> lc(n + 1);
  const double ln = std::lgamma(n + 1.0);
  for (unsigned x = 0; x <= n; ++x) lc[x] = ln - std::lgamma(x + 1.0) - std::lgamma(n - x + 1.0);
  return lc;
}

// One term of the binomial pmf from log p and log(1 - p) (p = 0 and p = 1
// give the point masses).
double term(const std::vector<double>& lc, unsigned n, unsigned x, double p, double lp,
            double lq) {
  if (p <= 0) return x == 0 ? 1.0 : 0.0;
  if (p >= 1) return x == n ? 1.0 : 0.0;
  const double a = x == 0 ? 0.0 : x * lp;
  const double b = x == n ? 0.0 : (n - x) * lq;
  return std::exp(lc[x] + a + b);
}

// A bound on the relative error of the terms for p in [a, b]: the
// exponent's parts are each rounded relative to their size, and -log p,
// -log(1 - p) are largest at the ends.
double term_err(unsigned n, double lgn, double a, double b) {
  const double lp = a > 0 && a < 1 ? -std::log(a) : 0.0;
  const double lq = b > 0 && b < 1 ? -std::log1p(-b) : 0.0;
  return 8 * eps * (3 * lgn + n * (lp + lq) + 4);
}

// A vector over one sample's counts with running sums from both ends, so
// that the sum over a run touching an end is read in one step.
struct Terms {
  std::vector<double> v, head, tail;

  explicit Terms(unsigned n) : v(n + 1), head(n + 1), tail(n + 1) {}

  void sums() {
    const std::size_t n = v.size() - 1;
    double s = 0;
    for (std::size_t x = 0; x <= n; ++x) head[x] = s += v[x];
    s = 0;
    for (std::size_t x = n + 1; x-- > 0;) tail[x] = s += v[x];
  }

  double run(const TwoSampleRegion::Run& r) const {
    if (r.from == 0) return head[r.to];
    if (r.to == v.size() - 1) return tail[r.from];
    double s = 0;
    for (unsigned x = r.from; x <= r.to; ++x) s += v[x];
    return s;
  }
};

// sum over the region of a(x1) b(x2).
double region_dot(const TwoSampleRegion& region, const std::vector<double>& a, const Terms& b) {
  double total = 0;
  for (unsigned x1 = 0; x1 <= region.n1; ++x1) {
    const std::size_t from = region.row_start[x1];
    const std::size_t to = region.row_start[x1 + 1];
    if (from == to || a[x1] == 0) continue;
    double row = 0;
    for (std::size_t k = from; k < to; ++k) row += b.run(region.runs[k]);
    total += a[x1] * row;
  }
  return total;
}

// g(x, p) = d log b(x; n, p) / dp.
double score(unsigned n, unsigned x, double p) {
  return (x == 0 ? 0.0 : x / p) - (x == n ? 0.0 : (n - x) / (1 - p));
}

// One sample's terms at a point (t, their derivatives d and |d|), or their
// bounds over an interval (t the maxima, d1 and d2 bounds on the first and
// second derivatives).
struct Sample {
  unsigned n;
  double lgn;
  std::vector<double> lc, lx, lnx;  // log C(n, x), log(x / n), log(1 - x / n)
  Terms t, d, dabs, d2;
  double err = 0;

  explicit Sample(unsigned size)
      : n(size), lgn(std::lgamma(size + 1.0)), lc(log_choose(size)), lx(size + 1),
        lnx(size + 1), t(size), d(size), dabs(size), d2(size) {
    for (unsigned x = 1; x < n; ++x) {
      lx[x] = std::log(static_cast<double>(x) / n);
      lnx[x] = std::log1p(-static_cast<double>(x) / n);
    }
  }

  void at(double p) {
    err = term_err(n, lgn, p, p);
    const double lp = p > 0 && p < 1 ? std::log(p) : 0.0;
    const double lq = p > 0 && p < 1 ? std::log1p(-p) : 0.0;
    for (unsigned x = 0; x <= n; ++x) {
      const double b = term(lc, n, x, p, lp, lq);
      t.v[x] = b;
      d.v[x] = b == 0 ? 0.0 : b * score(n, x, p);
      dabs.v[x] = std::fabs(d.v[x]);
    }
    t.sums();
    d.sums();
    dabs.sums();
  }

  // Over p in [a, b]: each term at its maximum (at x / n, or the nearer
  // end); g is monotone, so |g| is largest at an end.  An end at 0 or 1
  // leaves the derivatives unbounded (infinite).
  void over(double a, double b) {
    err = term_err(n, lgn, a, b);
    const double inf = std::numeric_limits<double>::infinity();
    const double la = a > 0 && a < 1 ? std::log(a) : 0.0;
    const double lqa = a > 0 && a < 1 ? std::log1p(-a) : 0.0;
    const double lb = b > 0 && b < 1 ? std::log(b) : 0.0;
    const double lqb = b > 0 && b < 1 ? std::log1p(-b) : 0.0;
    for (unsigned x = 0; x <= n; ++x) {
      const double r = static_cast<double>(x) / n;
      double m;
      if (r < a) {
        m = term(lc, n, x, a, la, lqa);
      } else if (r > b) {
        m = term(lc, n, x, b, lb, lqb);
      } else {
        m = term(lc, n, x, r, lx[x], lnx[x]);
      }
      t.v[x] = m;
      if (m == 0) {
        d.v[x] = d2.v[x] = 0;
        continue;
      }
      const bool open = (a <= 0 && x > 0) || (b >= 1 && x < n);
      if (open) {
        d.v[x] = d2.v[x] = inf;
        continue;
      }
      const double g = std::max(std::fabs(score(n, x, a)), std::fabs(score(n, x, b)));
      const double c = (x == 0 ? 0.0 : x / (a * a)) + (x == n ? 0.0 : (n - x) / ((1 - b) * (1 - b)));
      d.v[x] = m * g;
      d2.v[x] = m * (g * g + c);
    }
    t.sums();
    d.sums();
    d2.sums();
  }
};

// Terms below the smallest normal number may be lost: at most one such
// amount per outcome of the sample space.
double lost(const TwoSampleRegion& region) {
  return (region.n1 + 1.0) * (region.n2 + 1.0) * std::numeric_limits<double>::min();
}

// Rounding of the terms and of sums of positive numbers, and the slightly
// shifted points of a line p1 = p2 + delta.
double sum_err(const TwoSampleRegion& region, const Sample& s1, const Sample& s2) {
  return s1.err + s2.err + 8 * eps * (region.n1 + region.n2 + 8);
}

}  // namespace

TwoSampleRegion two_sample_region(unsigned n1, unsigned n2, std::span<const int> mask) {
  const std::size_t cols = static_cast<std::size_t>(n2) + 1;
  if (mask.size() != (static_cast<std::size_t>(n1) + 1) * cols) {
    throw Failure("the region's mask must have (n1 + 1) * (n2 + 1) entries");
  }
  TwoSampleRegion r;
  r.n1 = n1;
  r.n2 = n2;
  r.row_start.reserve(n1 + 2);
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    r.row_start.push_back(r.runs.size());
    const int* row = mask.data() + x1 * cols;
    for (unsigned x2 = 0; x2 <= n2;) {
      if (!row[x2]) {
        ++x2;
        continue;
      }
      unsigned end = x2;
      while (end < n2 && row[end + 1]) ++end;
      r.runs.push_back({x2, end});
      x2 = end + 1;
    }
  }
  r.row_start.push_back(r.runs.size());
  return r;
}

TwoSampleValue two_sample_prob(const TwoSampleRegion& region, double p1, double p2) {
  Sample s1(region.n1), s2(region.n2);
  s1.at(p1);
  s2.at(p2);
  return {region_dot(region, s1.t.v, s2.t), sum_err(region, s1, s2)};
}

LineSupremum two_sample_line_supremum(const TwoSampleRegion& region, double delta, double lo,
                                      double hi, double tol, double max_evals,
                                      double max_seconds) {
  LineSupremum out{0, 0, lo, 0, true};
  if (region.runs.empty() || !(lo <= hi)) return out;
  const auto start = std::chrono::steady_clock::now();
  const double slack = lost(region);
  Sample s1(region.n1), s2(region.n2);
  auto on_line = [&](double p2) { return std::clamp(p2 + delta, 0.0, 1.0); };
  // The value at p2 (raising the incumbent), its derivative along the line
  // and a bound on the derivative's rounding.
  struct Point {
    double value, slope, slope_err;
  };
  auto eval = [&](double p2) {
    s1.at(on_line(p2));
    s2.at(p2);
    const double rel = sum_err(region, s1, s2);
    const double v = region_dot(region, s1.t.v, s2.t);
    out.evaluations += 1;
    const double low = v * (1 - rel);
    if (low > out.lower) {
      out.lower = low;
      out.at = p2;
    }
    const double slope = region_dot(region, s1.d.v, s2.t) + region_dot(region, s1.t.v, s2.d);
    const double scale = region_dot(region, s1.dabs.v, s2.t) + region_dot(region, s1.t.v, s2.dabs);
    return Point{v * (1 + rel), slope, (rel + 8 * eps * (region.n1 + region.n2 + 8)) * scale};
  };
  // A bound over [a, b]: the smaller of every term at its maximum and the
  // expansion about the midpoint with the second derivative bounded.
  auto bound = [&](double a, double b) {
    const double m = a + (b - a) / 2;
    const double h = b - a;
    const Point c = eval(m);
    s1.over(on_line(a), on_line(b));
    s2.over(a, b);
    const double rel = sum_err(region, s1, s2);
    const double maxima = region_dot(region, s1.t.v, s2.t) * (1 + rel);
    const double curv = (region_dot(region, s1.d2.v, s2.t) + 2 * region_dot(region, s1.d.v, s2.d) +
                         region_dot(region, s1.t.v, s2.d2)) * (1 + rel);
    double taylor = c.value + (std::fabs(c.slope) + c.slope_err) * h / 2 + curv * h * h / 8;
    if (!(taylor == taylor)) taylor = maxima;  // inf * 0 where a derivative is unbounded
    return std::min(maxima, taylor) + slack;
  };

  struct Interval {
    double a, b, ub;
    bool operator<(const Interval& o) const { return ub < o.ub; }
  };
  std::priority_queue<Interval> open;
  double closed = 0;  // the largest bound of the intervals set aside
  const int K = 16;
  if (hi == lo) {
    closed = bound(lo, hi);
  } else {
    eval(lo);
    eval(hi);
    double prev = lo;
    for (int k = 1; k <= K; ++k) {
      const double next = k == K ? hi : lo + (hi - lo) * k / K;
      open.push({prev, next, bound(prev, next)});
      prev = next;
    }
  }
  long steps = 0;
  while (!open.empty()) {
    const Interval top = open.top();
    if (top.ub <= out.lower * (1 + tol)) break;
    if (out.evaluations >= max_evals) break;
    if ((++steps & 15) == 0) {
      check_interrupt();
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() > max_seconds) break;
    }
    open.pop();
    const double mid = top.a + (top.b - top.a) / 2;
    if (!(mid > top.a && mid < top.b)) {
      // Too narrow to split: its bound stands.
      closed = std::max(closed, top.ub);
      continue;
    }
    for (const auto& [a, b] : {std::pair{top.a, mid}, std::pair{mid, top.b}}) {
      const double ub = bound(a, b);
      if (ub <= out.lower * (1 + tol)) {
        closed = std::max(closed, ub);
      } else {
        open.push({a, b, ub});
      }
    }
  }
  out.upper = std::max(closed, open.empty() ? 0.0 : open.top().ub);
  out.upper = std::max(out.upper, out.lower);
  out.certified = out.upper <= out.lower * (1 + tol);
  return out;
}

}  // namespace quillmere::engine
