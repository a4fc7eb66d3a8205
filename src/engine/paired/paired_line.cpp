// The region's probability along a line v . theta = b of the triangle.  The
// line meets the edge through the middle group's vertex at P and the edge
// of the outer groups at Q; at theta = (1 - s) P + s Q each of n trials
// comes from Q with probability s, so the probability is a polynomial in
// Bernstein form, sum over K of gamma_K C(n, K) s^K (1 - s)^(n - K), with
// gamma_K the region's probability for n - K trials from P and K from Q,
// a number in [0, 1].  Trials from P fix x2 (or x1 + x3) and those from Q
// then move along a row of constant x2, so gamma_K is a sum over rows of a
// binomial weight times the mass of the row's runs under another binomial.
// The supremum over s is certified as for two samples on p1 = p2: the
// largest coefficient bounds the polynomial, and halving (de Casteljau)
// brings the coefficients to its values.
#include "common/fp_strict.h"

#include "engine/paired/paired.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <queue>

#include "common/failure.h"

namespace quillmere::engine {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// The binomial probabilities of 0..N at p with running sums from both
// ends: from the mode by the ratio of neighbours, the terms below the
// smallest normal number set to 0 (lost() allows for them).
struct Binomial {
  std::vector<double> v, head, tail;

  void fill(unsigned N, double p) {
    v.assign(N + 1, 0.0);
    head.resize(N + 1);
    tail.resize(N + 2);
    if (p <= 0) {
      v[0] = 1;
    } else if (p >= 1) {
      v[N] = 1;
    } else {
      const unsigned m = static_cast<unsigned>(std::min<double>(N, std::floor((N + 1.0) * p)));
      const double lc = std::lgamma(N + 1.0) - std::lgamma(m + 1.0) - std::lgamma(N - m + 1.0);
      v[m] = std::exp(lc + (m == 0 ? 0.0 : m * std::log(p)) +
                      (m == N ? 0.0 : (N - m) * std::log1p(-p)));
      const double odds = p / (1 - p), evens = (1 - p) / p;
      const double tiny = std::numeric_limits<double>::min();
      for (unsigned x = m; x < N && v[x] >= tiny; ++x) v[x + 1] = v[x] * ((N - x) / (x + 1.0)) * odds;
      for (unsigned x = m; x > 0 && v[x] >= tiny; --x) v[x - 1] = v[x] * (x / (N - x + 1.0)) * evens;
      for (unsigned x = 0; x <= N; ++x) {
        if (v[x] < tiny) v[x] = 0;
      }
    }
    double s = 0;
    for (unsigned x = 0; x <= N; ++x) head[x] = s += v[x];
    s = 0;
    tail[N + 1] = 0;
    for (unsigned x = N + 1; x-- > 0;) tail[x] = s += v[x];
  }

  // The mass of a..b.  On the rising side of the mode the head sums'
  // difference loses at most a factor b + 1 of precision (the head is at
  // most b + 1 times the run's last term), on the falling side the tail
  // sums' likewise, and a run holding the mode holds at least 1 / (N + 1).
  double run(unsigned a, unsigned b, unsigned mode) const {
    if (a == 0) return head[b];
    if (b + 1 == v.size()) return tail[a];
    if (a >= mode) return tail[a] - tail[b + 1];
    return head[b] - head[a - 1];
  }
};

unsigned mode_of(unsigned N, double p) {
  if (p <= 0) return 0;
  if (p >= 1) return N;
  return static_cast<unsigned>(std::min<double>(N, std::floor((N + 1.0) * p)));
}

// A bound on the relative error of every term for sizes up to N: the
// exponent's parts each rounded relative to their size, and a few
// roundings per step of the ratios.
double term_err(unsigned N, double p) {
  const double lp = p > 0 && p < 1 ? -std::log(p) : 0.0;
  const double lq = p > 0 && p < 1 ? -std::log1p(-p) : 0.0;
  return 8 * eps * (3 * std::lgamma(N + 1.0) + N * (lp + lq) + 4) + 8 * (N + 2.0) * eps;
}

// Where the line v . theta = b meets the triangle's edges: P on the edge
// of groups 1 and 2 (P = (1 - p, p, 0); `high` false) or of groups 2 and
// 3 (P = (0, 1 - p, p); `high` true), Q = (1 - q, 0, q).
struct Segment {
  bool high;
  double p, q;
};

Segment segment(const std::array<double, 3>& v, double b, bool high) {
  const auto frac = [](double lo, double hi, double x) {
    return std::clamp((x - lo) / (hi - lo), 0.0, 1.0);
  };
  return {high, high ? frac(v[1], v[2], b) : frac(v[0], v[1], b), frac(v[0], v[2], b)};
}

// gamma_K for K = 0..n, added to `gamma`.  Trials from P: W of them in
// group 2 (low) or 3 (high); from Q: V in group 3.  Low: x2 = W and
// x3 = V in 0..K; high: x2 = n - K - W and x3 = W + V in W..W + K.
void add_coefficients(const PairedRegion& region, const Segment& seg, std::vector<double>& gamma,
                      Binomial& from_p, Binomial& from_q) {
  const unsigned n = region.n;
  for (unsigned K = 0; K <= n; ++K) {
    from_q.fill(K, seg.q);
    from_p.fill(n - K, seg.p);
    const unsigned mode = mode_of(K, seg.q);
    double total = 0;
    for (unsigned W = 0; W <= n - K; ++W) {
      const double w = from_p.v[W];
      if (w == 0) continue;
      const unsigned row = seg.high ? n - K - W : W;
      const unsigned lo = seg.high ? W : 0, hi = lo + K;
      double mass = 0;
      for (std::size_t r = region.row_start[row]; r < region.row_start[row + 1]; ++r) {
        const unsigned a = std::max(region.runs[r].from, lo);
        const unsigned b = std::min(region.runs[r].to, hi);
        if (a <= b) mass += from_q.run(a - lo, b - lo, mode);
      }
      total += w * mass;
    }
    gamma[K] += total;
  }
}

// Relative error of every coefficient: both binomials' terms, a run's
// difference of running sums (a factor of at most (n + 1) on its own
// rounding of (n + 1) eps) and the sums over runs and rows.
double coefficient_err(unsigned n, const Segment& seg) {
  return term_err(n, seg.p) + term_err(n, seg.q) + 4 * (n + 2.0) * (n + 2.0) * eps +
         8 * (n + 8.0) * eps;
}

// Terms set to 0 below the smallest normal number: at most one per pair of
// terms in each coefficient.
double lost(unsigned n) { return (n + 1.0) * (n + 1.0) * std::numeric_limits<double>::min(); }

// The supremum over s in [0, 1] of sum_K gamma_K C(N, K) s^K (1 - s)^(N - K),
// every coefficient within relative `err` of its value, plus `slack`.
PairedSupremum bernstein_supremum(std::vector<double> beta, double err, double slack,
                                  const PairedLimits& limits, MemoryBudget& budget) {
  PairedSupremum out{0, 0, 0, 0, true};
  const std::size_t N = beta.size() - 1;
  if (*std::max_element(beta.begin(), beta.end()) == 0) {
    out.upper = slack;
    out.certified = slack == 0;
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  // A rounding or three per level of each halving.
  const double level_err = 3 * (N + 1.0) * eps;
  const double bytes = (N + 1.0) * sizeof(double);
  struct Interval {
    double a, b, ub, err;
    std::vector<double> c;  // Bernstein coefficients over [a, b]
    bool operator<(const Interval& o) const { return ub < o.ub; }
  };
  auto note = [&](double s, double value, double e) {
    const double low = value * (1 - e);
    if (low > out.lower) {
      out.lower = low;
      out.at = s;
    }
  };
  auto make = [&](double a, double b, std::vector<double> c, double e) {
    const double top = *std::max_element(c.begin(), c.end());
    return Interval{a, b, top * (1 + e) + slack, e, std::move(c)};
  };
  // Asked for a side of `decide`, the search runs on past `tol` until it
  // knows the side: a caller that reads the bracket against a level needs
  // the supremum, not a value within tol of it.  Within 1e-7 of decide
  // either side will do.
  const double gap = limits.decide >= 0 ? std::min(limits.tol, 1e-7) : limits.tol;
  std::priority_queue<Interval> open;
  note(0, beta[0], err);
  note(1, beta[N], err);
  budget.take(bytes, "the paired interval's search");
  open.push(make(0, 1, std::move(beta), err));
  double closed = 0;
  long steps = 0;
  std::vector<double> left(N + 1), right(N + 1), work(N + 1);
  budget.take(3 * bytes, "the paired interval's search");
  while (!open.empty()) {
    const Interval& top = open.top();
    if (top.ub <= out.lower * (1 + gap)) break;
    if (limits.decide >= 0 &&
        (out.lower > limits.decide || std::max(top.ub, closed) <= limits.decide)) {
      break;
    }
    if (out.evaluations >= limits.max_evals) break;
    if ((++steps & 15) == 0) {
      check_interrupt();
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() > limits.max_seconds) break;
    }
    Interval iv = top;
    open.pop();
    budget.give(bytes);
    const double mid = iv.a + (iv.b - iv.a) / 2;
    if (!(mid > iv.a && mid < iv.b)) {
      closed = std::max(closed, iv.ub);
      continue;
    }
    // de Casteljau at 1/2: the left half's coefficient j is the first entry
    // of level j, the right half's the last entry of level N - j.
    work = iv.c;
    for (std::size_t level = 0; level <= N; ++level) {
      left[level] = work[0];
      right[N - level] = work[N - level];
      for (std::size_t k = 0; k + level < N; ++k) work[k] = (work[k] + work[k + 1]) / 2;
    }
    out.evaluations += 1;
    const double e = iv.err + level_err;
    note(mid, left[N], e);
    for (Interval half : {make(iv.a, mid, left, e), make(mid, iv.b, right, e)}) {
      if (half.ub <= out.lower * (1 + gap)) {
        closed = std::max(closed, half.ub);
      } else {
        budget.take(bytes, "the paired interval's search");
        open.push(std::move(half));
      }
    }
  }
  budget.give(3 * bytes + bytes * open.size());
  out.upper = std::max({closed, open.empty() ? 0.0 : open.top().ub, out.lower});
  out.certified = out.upper <= out.lower * (1 + limits.tol);
  return out;
}

void check_line(const std::array<double, 3>& v, double b) {
  if (!(v[0] < v[1] && v[1] < v[2]) || !std::isfinite(v[0]) || !std::isfinite(v[2])) {
    throw Failure("the groups' coefficients must be finite and increasing");
  }
  if (!(b >= v[0] && b <= v[2])) {
    throw Failure("the value tested must lie between the smallest and largest coefficient");
  }
}

}  // namespace

PairedRegion paired_region(unsigned n, std::span<const int> mask, MemoryBudget& budget) {
  const std::size_t side = static_cast<std::size_t>(n) + 1;
  if (mask.size() != side * side) throw Failure("the region's mask must have (n + 1)^2 entries");
  PairedRegion r;
  r.n = n;
  std::size_t count = 0;
  for (unsigned x2 = 0; x2 <= n; ++x2) {
    for (unsigned x3 = 0; x3 + x2 <= n; ++x3) {
      const bool in = mask[(n - x2 - x3) * side + x3] != 0;
      const bool before = x3 > 0 && mask[(n - x2 - x3 + 1) * side + x3 - 1] != 0;
      count += in && !before;
    }
  }
  budget.take(count * sizeof(PairedRegion::Run) + (side + 1) * sizeof(std::size_t),
              "the paired region's runs");
  r.runs.reserve(count);
  r.row_start.reserve(side + 1);
  for (unsigned x2 = 0; x2 <= n; ++x2) {
    r.row_start.push_back(r.runs.size());
    const unsigned width = n - x2;
    for (unsigned x3 = 0; x3 <= width;) {
      if (!mask[(width - x3) * side + x3]) {
        ++x3;
        continue;
      }
      unsigned end = x3;
      while (end < width && mask[(width - end - 1) * side + end + 1]) ++end;
      r.runs.push_back({x3, end});
      x3 = end + 1;
    }
  }
  r.row_start.push_back(r.runs.size());
  return r;
}

std::vector<int> paired_hull(unsigned n, std::span<const int> mask, bool up, MemoryBudget& budget) {
  const std::size_t side = static_cast<std::size_t>(n) + 1;
  if (mask.size() != side * side) throw Failure("the region's mask must have (n + 1)^2 entries");
  budget.take(side * side * sizeof(int) + side * sizeof(long), "the paired region's hull");
  // Up: the least x3 of the set among outcomes with at least x1 (a suffix
  // minimum over x1); an outcome is in the hull when its x3 reaches it.
  // Down: the largest x3 among outcomes with at most x1 (a prefix maximum).
  std::vector<long> edge(side, up ? static_cast<long>(side) : -1L);
  for (unsigned x1 = 0; x1 <= n; ++x1) {
    for (unsigned x3 = 0; x1 + x3 <= n; ++x3) {
      if (!mask[x1 * side + x3]) continue;
      edge[x1] = up ? std::min<long>(edge[x1], x3) : std::max<long>(edge[x1], x3);
    }
  }
  if (up) {
    for (unsigned x1 = n; x1-- > 0;) edge[x1] = std::min(edge[x1], edge[x1 + 1]);
  } else {
    for (unsigned x1 = 1; x1 <= n; ++x1) edge[x1] = std::max(edge[x1], edge[x1 - 1]);
  }
  std::vector<int> out(side * side, 0);
  for (unsigned x1 = 0; x1 <= n; ++x1) {
    for (unsigned x3 = 0; x1 + x3 <= n; ++x3) {
      out[x1 * side + x3] = up ? static_cast<long>(x3) >= edge[x1] : static_cast<long>(x3) <= edge[x1];
    }
  }
  return out;
}

PairedSupremum paired_line_supremum(const PairedRegion& region, const std::array<double, 3>& v,
                                    double b, const PairedLimits& limits, MemoryBudget& budget) {
  check_line(v, b);
  const unsigned n = region.n;
  budget.take(6 * (n + 2.0) * sizeof(double), "the paired line's coefficients");
  const Segment seg = segment(v, b, b > v[1]);
  std::vector<double> gamma(n + 1, 0.0);
  Binomial from_p, from_q;
  add_coefficients(region, seg, gamma, from_p, from_q);
  PairedSupremum out = bernstein_supremum(std::move(gamma), coefficient_err(n, seg), lost(n),
                                          limits, budget);
  budget.give(6 * (n + 2.0) * sizeof(double));
  return out;
}

PairedSupremum paired_slab_supremum(const PairedRegion& up, const PairedRegion& down,
                                    const std::array<double, 3>& v, double ba, double bb,
                                    const PairedLimits& limits, MemoryBudget& budget) {
  check_line(v, ba);
  check_line(v, bb);
  if (up.n != down.n) throw Failure("the two parts of a slab's region must share their size");
  if (!(ba <= bb)) throw Failure("the slab's lower value must not exceed its upper one");
  // Across the middle group's coefficient the segments' first ends change
  // edge: each side is bounded on its own.
  if (ba < v[1] && v[1] < bb) {
    const PairedSupremum a = paired_slab_supremum(up, down, v, ba, v[1], limits, budget);
    if (limits.decide >= 0 && a.lower > limits.decide) return a;
    const PairedSupremum c = paired_slab_supremum(up, down, v, v[1], bb, limits, budget);
    return {std::max(a.lower, c.lower), std::max(a.upper, c.upper), a.lower >= c.lower ? a.at : c.at,
            a.evaluations + c.evaluations, a.certified && c.certified};
  }
  const unsigned n = up.n;
  budget.take(6 * (n + 2.0) * sizeof(double), "the paired slab's coefficients");
  const bool high = ba >= v[1] && bb > v[1];
  const Segment upper = segment(v, bb, high), lower = segment(v, ba, high);
  std::vector<double> gamma(n + 1, 0.0);
  Binomial from_p, from_q;
  add_coefficients(up, upper, gamma, from_p, from_q);
  add_coefficients(down, lower, gamma, from_p, from_q);
  const double err = std::max(coefficient_err(n, upper), coefficient_err(n, lower));
  PairedSupremum out = bernstein_supremum(std::move(gamma), err, 2 * lost(n), limits, budget);
  budget.give(6 * (n + 2.0) * sizeof(double));
  return out;
}

}  // namespace quillmere::engine
