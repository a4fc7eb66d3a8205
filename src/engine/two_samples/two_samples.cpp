// Two binomial samples: the region's probability is a sum over its rows x1
// of b1(x1) times the mass of the row's runs of x2.  A run that touches an
// end of 0..n2 is read from a running sum started at that end, so tails
// keep their relative precision; an interior run is summed directly.  Each
// evaluation is then linear in n1 + n2, and so is the bound over an
// interval of the line, which takes every term at its own maximum.
#include "common/fp_strict.h"

#include "engine/two_samples/two_samples.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <queue>
#include <string>
#include <utility>

#include "common/failure.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define QUILLMERE_TWO_SAMPLES_SSE2 1
#include <immintrin.h>
#else
#define QUILLMERE_TWO_SAMPLES_SSE2 0
#endif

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

// For each row x1 the sums of K vectors of sample 2 over the row's runs, in
// one pass over the runs: out[j][x1].  Rows where `live` is 0 are skipped
// (their weights from sample 1 all vanish) and read 0.  Each run is read
// once for all K vectors, each vector's sum taken in the order of the runs.
template <std::size_t K, std::size_t... J>
void row_sums(const TwoSampleRegion& region, const std::vector<double>& live,
              const std::array<const Terms*, K>& terms, std::array<std::vector<double>, K>& out,
              std::index_sequence<J...>) {
  for (auto& v : out) v.assign(region.n1 + 1, 0.0);
  const unsigned last = region.n2;
  const double* v[K] = {terms[J]->v.data()...};
  const double* head[K] = {terms[J]->head.data()...};
  const double* tail[K] = {terms[J]->tail.data()...};
  double* o[K] = {out[J].data()...};
  for (unsigned x1 = 0; x1 <= region.n1; ++x1) {
    const std::size_t from = region.row_start[x1];
    const std::size_t to = region.row_start[x1 + 1];
    if (from == to || live[x1] == 0) continue;
    double row[K] = {};
    for (std::size_t k = from; k < to; ++k) {
      const TwoSampleRegion::Run& r = region.runs[k];
      if (r.from == 0) {
        ((row[J] += head[J][r.to]), ...);
      } else if (r.to == last) {
        ((row[J] += tail[J][r.from]), ...);
      } else {
        for (std::size_t j = 0; j < K; ++j) {
          double s = 0;
          for (unsigned x = r.from; x <= r.to; ++x) s += v[j][x];
          row[j] += s;
        }
      }
    }
    ((o[J][x1] = row[J]), ...);
  }
}

template <std::size_t K>
void row_sums(const TwoSampleRegion& region, const std::vector<double>& live,
              const std::array<const Terms*, K>& terms, std::array<std::vector<double>, K>& out) {
  row_sums(region, live, terms, out, std::make_index_sequence<K>());
}

// The running sums of K vectors from both ends.  Each sum is a chain of
// dependent additions, which the processor waits on; taken side by side
// the 2K chains overlap.  Each still adds in its own order, so the sums are
// the numbers one vector at a time would give.
template <std::size_t K, std::size_t... J>
void running_sums(const std::array<Terms*, K>& terms, std::index_sequence<J...>) {
  const std::size_t n = terms[0]->v.size() - 1;
  const double* v[K] = {terms[J]->v.data()...};
  double* head[K] = {terms[J]->head.data()...};
  double* tail[K] = {terms[J]->tail.data()...};
  double h[K] = {}, t[K] = {};
  for (std::size_t x = 0; x <= n; ++x) {
    const std::size_t y = n - x;
    ((head[J][x] = h[J] += v[J][x], tail[J][y] = t[J] += v[J][y]), ...);
  }
}

template <std::size_t K>
void running_sums(const std::array<Terms*, K>& terms) {
  running_sums(terms, std::make_index_sequence<K>());
}

// sum_i a_j[i] b_j[i] for K pairs of vectors of one length, side by side as
// running_sums does (each in the order of a single product).
template <std::size_t K, std::size_t... J>
std::array<double, K> dots(const std::array<const std::vector<double>*, K>& a,
                           const std::array<const std::vector<double>*, K>& b,
                           std::index_sequence<J...>) {
  const std::size_t n = a[0]->size();
  const double* pa[K] = {a[J]->data()...};
  const double* pb[K] = {b[J]->data()...};
  double s[K] = {};
  for (std::size_t i = 0; i < n; ++i) ((s[J] += pa[J][i] * pb[J][i]), ...);
  return {s[J]...};
}

template <std::size_t K>
std::array<double, K> dots(const std::array<const std::vector<double>*, K>& a,
                           const std::array<const std::vector<double>*, K>& b) {
  return dots(a, b, std::make_index_sequence<K>());
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  return dots<1>({&a}, {&b})[0];
}

// One sample's terms at a point (t), or over an interval of p: their
// largest and smallest values (t, tmin), a bound on the size of their
// first derivatives (d1), and an upper bound on their second derivatives
// split by sign (upos >= 0, uneg <= 0), each term's own bound.
struct Sample {
  unsigned n;
  double lgn;
  std::vector<double> lc;    // log C(n, x)
  std::vector<double> up;    // (n - x) / (x + 1): term x + 1 over term x, times (1 - p) / p
  std::vector<double> down;  // x / (n - x + 1): term x - 1 over term x, times p / (1 - p)
  std::vector<double> up2;   // up[x] * up[x + 1]
  std::vector<double> down2; // down[x] * down[x - 1]
  std::vector<double> peak;  // the term at p = x / n, its largest value over p
  std::vector<double> xs, rest, share;  // x, n - x and x / n
  std::vector<double> ta, tb;
  Terms t, tmin, d1, upos, uneg, d, dabs;
  double err = 0;
  // Whether the region's runs are read from these terms (sample 2's), which
  // takes their running sums; sample 1's are only ever weighted row by row.
  bool runs;

  explicit Sample(unsigned size, bool read_by_runs)
      : n(size), lgn(std::lgamma(size + 1.0)), lc(log_choose(size)), up(size + 1),
        down(size + 1), up2(size + 1), down2(size + 1), peak(size + 1), xs(size + 1), rest(size + 1), share(size + 1), ta(size + 1), tb(size + 1), t(size), tmin(size),
        d1(size), upos(size), uneg(size), d(size), dabs(size), runs(read_by_runs) {
    for (unsigned x = 0; x <= n; ++x) {
      up[x] = static_cast<double>(n - x) / (x + 1);
      down[x] = static_cast<double>(x) / (n - x + 1);
      const double r = static_cast<double>(x) / n;
      peak[x] = term(lc, n, x, r, x == 0 ? 0.0 : std::log(r), x == n ? 0.0 : std::log1p(-r));
      xs[x] = x;
      rest[x] = n - x;
      share[x] = r;
    }
    for (unsigned x = 0; x <= n; ++x) {
      up2[x] = x < n ? up[x] * up[x + 1] : 0.0;
      down2[x] = x > 0 ? down[x] * down[x - 1] : 0.0;
    }
  }

  // Every term at p, by the ratio of neighbours from the one at the mode
  // (a rounding or two per step, which walk_err covers); terms far in a
  // tail underflow to 0.
  void fill(double p, std::vector<double>& out) const {
    if (p <= 0 || p >= 1) {
      for (unsigned x = 0; x <= n; ++x) out[x] = term(lc, n, x, p, 0, 0);
      return;
    }
    const double odds = p / (1 - p);
    const unsigned m = static_cast<unsigned>(std::min<double>(n, std::floor((n + 1) * p)));
    out[m] = term(lc, n, m, p, std::log(p), std::log1p(-p));
    // Past the mode the terms only fall: below the smallest normal number
    // (whose arithmetic is slow) the rest are set to 0, within lost()'s
    // allowance.
    const double tiny = std::numeric_limits<double>::min();
    const double evens = 1 / odds;
    // Two interleaved chains (odd and even steps from the mode), each by
    // the product of two neighbour ratios, halve the chain of dependent
    // multiplications.
    // The walks up and down from the mode write apart and are taken
    // together while both go on, four chains at once; each step is the
    // one a walk alone would take.
    const double odds2 = odds * odds;
    const double evens2 = evens * evens;
    unsigned x = m, y = m;
    if (x < n) out[x + 1] = out[x] * up[x] * odds;
    if (y > 0) out[y - 1] = out[y] * down[y] * evens;
    for (; x + 2 <= n && out[x + 1] >= tiny && y >= 2 && out[y - 1] >= tiny; x += 2, y -= 2) {
      out[x + 2] = out[x] * up2[x] * odds2;
      if (x + 3 <= n) out[x + 3] = out[x + 1] * up2[x + 1] * odds2;
      out[y - 2] = out[y] * down2[y] * evens2;
      if (y >= 3) out[y - 3] = out[y - 1] * down2[y - 1] * evens2;
    }
    for (; x + 2 <= n && out[x + 1] >= tiny; x += 2) {
      out[x + 2] = out[x] * up2[x] * odds2;
      if (x + 3 <= n) out[x + 3] = out[x + 1] * up2[x + 1] * odds2;
    }
    for (x += 2; x <= n; ++x) out[x] = 0;
    for (; y >= 2 && out[y - 1] >= tiny; y -= 2) {
      out[y - 2] = out[y] * down2[y] * evens2;
      if (y >= 3) out[y - 3] = out[y - 1] * down2[y - 1] * evens2;
    }
    for (; y >= 2; --y) out[y - 2] = 0;
  }

  double walk_err() const { return 8 * (n + 2) * eps; }

  // The terms at p, and with `slopes` their derivatives t g (d, and |d|).
  void at(double p, bool slopes) {
    err = term_err(n, lgn, p, p) + walk_err();
    fill(p, t.v);
    if (!slopes) {
      if (runs) running_sums<1>({&t});
      return;
    }
    const double ip = p > 0 ? 1 / p : 0.0;
    const double iq = p < 1 ? 1 / (1 - p) : 0.0;
    for (unsigned x = 0; x <= n; ++x) {
      const double b = t.v[x];
      d.v[x] = b == 0 ? 0.0 : b * (xs[x] * ip - rest[x] * iq);
      dabs.v[x] = std::fabs(d.v[x]);
    }
    if (runs) running_sums<3>({&t, &d, &dabs});
  }

  // Over p in [a, b].  A term is unimodal in p with its peak at x / n, so
  // its largest value is there or at the nearer end and its smallest at an
  // end.  With g = x / p - (n - x) / (1 - p) (decreasing in p) and
  // h = x / p^2 + (n - x) / (1 - p)^2 = -g', a term's derivatives are t g
  // and t (g^2 - h); |g| is largest at an end, and h is at least
  // x / b^2 + (n - x) / (1 - a)^2.  False when an end is 0 or 1, where the
  // derivatives are unbounded: only t is set then.
  bool over(double a, double b) {
    err = term_err(n, lgn, a, b) + walk_err();
    fill(a, ta);
    fill(b, tb);
    unsigned x = 0;
#if QUILLMERE_TWO_SAMPLES_SSE2
    // Two counts at a time (here and below), each lane by the operations
    // of the scalar loop that finishes the row, so the numbers are its own.
    const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b);
    for (; x + 1 <= n; x += 2) {
      const __m128d r = _mm_loadu_pd(&share[x]);
      const __m128d lo = _mm_loadu_pd(&ta[x]), hi = _mm_loadu_pd(&tb[x]);
      const __m128d below = _mm_cmplt_pd(r, va), above = _mm_cmpgt_pd(r, vb);
      const __m128d inner = _mm_or_pd(_mm_and_pd(above, hi),
                                      _mm_andnot_pd(above, _mm_loadu_pd(&peak[x])));
      _mm_storeu_pd(&t.v[x], _mm_or_pd(_mm_and_pd(below, lo), _mm_andnot_pd(below, inner)));
      _mm_storeu_pd(&tmin.v[x], _mm_min_pd(hi, lo));  // std::min(lo, hi): hi < lo ? hi : lo
    }
#endif
    for (; x <= n; ++x) {
      const double r = share[x];
      t.v[x] = r < a ? ta[x] : r > b ? tb[x] : peak[x];
      tmin.v[x] = std::min(ta[x], tb[x]);
    }
    if (a <= 0 || b >= 1) {
      if (runs) running_sums<1>({&t});
      return false;
    }
    const double ia = 1 / a, ib = 1 / b, qa = 1 / (1 - a), qb = 1 / (1 - b);
    x = 0;
#if QUILLMERE_TWO_SAMPLES_SSE2
    const __m128d via = _mm_set1_pd(ia), vib = _mm_set1_pd(ib), vqa = _mm_set1_pd(qa);
    const __m128d vqb = _mm_set1_pd(qb), zero = _mm_setzero_pd(), sign = _mm_set1_pd(-0.0);
    for (; x + 1 <= n; x += 2) {
      const __m128d xv = _mm_loadu_pd(&xs[x]), rv = _mm_loadu_pd(&rest[x]);
      const __m128d ga = _mm_sub_pd(_mm_mul_pd(xv, via), _mm_mul_pd(rv, vqa));
      const __m128d gb = _mm_sub_pd(_mm_mul_pd(xv, vib), _mm_mul_pd(rv, vqb));
      // std::max(|ga|, |gb|): |ga| < |gb| ? |gb| : |ga|
      const __m128d g = _mm_max_pd(_mm_andnot_pd(sign, gb), _mm_andnot_pd(sign, ga));
      const __m128d h = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(xv, vib), vib),
                                   _mm_mul_pd(_mm_mul_pd(rv, vqa), vqa));
      const __m128d tv = _mm_loadu_pd(&t.v[x]);
      const __m128d u = _mm_sub_pd(_mm_mul_pd(_mm_mul_pd(tv, g), g),
                                   _mm_mul_pd(_mm_loadu_pd(&tmin.v[x]), h));
      _mm_storeu_pd(&d1.v[x], _mm_mul_pd(tv, g));
      _mm_storeu_pd(&upos.v[x], _mm_and_pd(_mm_cmpgt_pd(u, zero), u));
      _mm_storeu_pd(&uneg.v[x], _mm_and_pd(_mm_cmplt_pd(u, zero), u));
    }
#endif
    for (; x <= n; ++x) {
      const double ga = xs[x] * ia - rest[x] * qa;
      const double gb = xs[x] * ib - rest[x] * qb;
      const double g = std::max(std::fabs(ga), std::fabs(gb));
      const double h = xs[x] * ib * ib + rest[x] * qa * qa;
      const double u = t.v[x] * g * g - tmin.v[x] * h;
      d1.v[x] = t.v[x] * g;
      upos.v[x] = u > 0 ? u : 0.0;
      uneg.v[x] = u < 0 ? u : 0.0;
    }
    if (runs) running_sums<5>({&t, &tmin, &d1, &upos, &uneg});
    return true;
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

// When a best-first search stops before splitting its best interval (bound
// ub): the gap closed, the supremum's side of `decide` known, or out of
// evaluations or time (with a look for an interrupt every few splits).
struct Limits {
  double tol, max_evals, max_seconds, decide;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  long steps = 0;

  bool stop(const LineSupremum& out, double ub, double closed) {
    if (ub <= out.lower * (1 + tol)) return true;
    if (decide >= 0 && (out.lower > decide || std::max(ub, closed) <= decide)) return true;
    if (out.evaluations >= max_evals) return true;
    if ((++steps & 15) == 0) {
      check_interrupt();
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() > max_seconds) return true;
    }
    return false;
  }
};

}  // namespace

namespace {

// The runs of the tables for which in(k) holds, k = x1 (n2 + 1) + x2;
// flipped, table (x1, x2) is read at (n1 - x1, n2 - x2), k counted
// backwards.
template <class In>
TwoSampleRegion region_of(unsigned n1, unsigned n2, std::size_t cells, bool flipped, In in) {
  const std::size_t cols = static_cast<std::size_t>(n2) + 1;
  TwoSampleRegion r;
  r.n1 = n1;
  r.n2 = n2;
  r.row_start.reserve(n1 + 2);
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    r.row_start.push_back(r.runs.size());
    const std::size_t base = static_cast<std::size_t>(x1) * cols;
    auto at = [&](unsigned x2) { return in(flipped ? cells - 1 - base - x2 : base + x2); };
    for (unsigned x2 = 0; x2 <= n2;) {
      if (!at(x2)) {
        ++x2;
        continue;
      }
      unsigned end = x2;
      while (end < n2 && at(end + 1)) ++end;
      r.runs.push_back({x2, end});
      x2 = end + 1;
    }
  }
  r.row_start.push_back(r.runs.size());
  return r;
}

std::size_t grid_cells(unsigned n1, unsigned n2, std::size_t given, const char* what) {
  const std::size_t cells = (static_cast<std::size_t>(n1) + 1) * (static_cast<std::size_t>(n2) + 1);
  if (given != cells) throw Failure(std::string(what) + " must have (n1 + 1) * (n2 + 1) entries");
  return cells;
}

}  // namespace

TwoSampleRegion two_sample_region(unsigned n1, unsigned n2, std::span<const int> mask,
                                  bool flipped) {
  const std::size_t cells = grid_cells(n1, n2, mask.size(), "the region's mask");
  return region_of(n1, n2, cells, flipped, [&](std::size_t k) { return mask[k] != 0; });
}

TwoSampleRegion two_sample_region(unsigned n1, unsigned n2, std::span<const double> stat,
                                  Side side, double threshold, bool flipped) {
  const std::size_t cells = grid_cells(n1, n2, stat.size(), "the statistics");
  // A NaN compares false: no region holds it.
  switch (side) {
    case Side::two_sided:
      return region_of(n1, n2, cells, flipped,
                       [&](std::size_t k) { return std::fabs(stat[k]) >= threshold; });
    case Side::greater:
      return region_of(n1, n2, cells, flipped, [&](std::size_t k) { return stat[k] >= threshold; });
    case Side::less: break;
  }
  return region_of(n1, n2, cells, flipped, [&](std::size_t k) { return -stat[k] >= threshold; });
}

TwoSampleValue two_sample_prob(const TwoSampleRegion& region, double p1, double p2) {
  Sample s1(region.n1, false), s2(region.n2, true);
  s1.at(p1, false);
  s2.at(p2, false);
  return {region_dot(region, s1.t.v, s2.t), sum_err(region, s1, s2)};
}

LineSupremum two_sample_line_supremum(const TwoSampleRegion& region, double delta, double lo,
                                      double hi, double tol, double max_evals,
                                      double max_seconds, double decide) {
  const LinePart part{&region, delta};
  return two_sample_lines_supremum(std::span<const LinePart>(&part, 1), lo, hi, tol, max_evals,
                                   max_seconds, decide);
}

LineSupremum two_sample_lines_supremum(std::span<const LinePart> parts, double lo, double hi,
                                       double tol, double max_evals, double max_seconds,
                                       double decide) {
  LineSupremum out{0, 0, lo, 0, true};
  if (parts.empty() || !(lo <= hi)) return out;
  const unsigned n1 = parts[0].region->n1, n2 = parts[0].region->n2;
  bool empty = true;
  for (const LinePart& part : parts) {
    if (part.region->n1 != n1 || part.region->n2 != n2) {
      throw Failure("the parts of a sum of regions must share their samples' sizes");
    }
    empty = empty && part.region->runs.empty();
  }
  if (empty) return out;
  Limits limits{tol, max_evals, max_seconds, decide};
  double slack = 0;
  for (const LinePart& part : parts) slack += lost(*part.region);
  // Sample 1 sits at a point of its own on each part's line; sample 2 is
  // shared.
  std::vector<Sample> s1(parts.size(), Sample(n1, false));
  Sample s2(n2, true);
  std::array<std::vector<double>, 1> rows1;
  std::array<std::vector<double>, 3> rows3;
  std::array<std::vector<double>, 5> rows5;
  auto on_line = [](double p2, const LinePart& part) {
    return curve_p1(part.effect, part.delta, p2);
  };
  // The value at p2 (raising the incumbent) as an upper bound, and its
  // derivative along the lines with a bound on the derivative's rounding.
  struct Point {
    double value, slope, slope_err;
  };
  auto eval = [&](double p2, bool slopes) {
    s2.at(p2, slopes);
    Point pt{slack, 0, 0};
    double low = 0;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      const TwoSampleRegion& region = *parts[j].region;
      Sample& a = s1[j];
      a.at(on_line(p2, parts[j]), slopes);
      const double rel = sum_err(region, a, s2);
      std::array<std::vector<double>, 3>& r = rows3;
      if (slopes) {
        row_sums<3>(region, a.t.v, {&s2.t, &s2.d, &s2.dabs}, r);
      } else {
        row_sums<1>(region, a.t.v, {&s2.t}, rows1);
        r[0].swap(rows1[0]);
      }
      if (!slopes) {
        const double v = dot(a.t.v, r[0]);
        low += v * (1 - rel);
        pt.value += v * (1 + rel);
        continue;
      }
      const std::array<double, 5> m = dots<5>({&a.t.v, &a.d.v, &a.t.v, &a.dabs.v, &a.t.v},
                                              {&r[0], &r[0], &r[1], &r[0], &r[2]});
      low += m[0] * (1 - rel);
      pt.value += m[0] * (1 + rel);
      // Sample 1 moves at the curve's slope c'(p2).
      const double c1 = curve_shape(parts[j].effect, parts[j].delta, p2, p2).slope_hi;
      pt.slope += c1 * m[1] + m[2];
      pt.slope_err += 2 * rel * (c1 * m[3] + m[4]);
    }
    out.evaluations += 1;
    if (low > out.lower) {
      out.lower = low;
      out.at = p2;
    }
    return pt;
  };
  // A bound over [a, b]: the smaller of every term at its maximum and the
  // expansion about the midpoint m, f(m) + |f'(m)| h / 2 + M h^2 / 8 with M
  // an upper bound of f'' on [a, b].  Along a curve p1 = c(p2) f'' sums
  // t1'' c'^2 t2 + t1' c'' t2 + 2 t1' c' t2' + t1 t2'' over the region (on a
  // line c' = 1, c'' = 0); a negative bound of t1'' goes with t2's smallest
  // value and c'^2's, a positive one with their largest.  A sum of parts
  // adds their maxima and their curvatures.
  auto bound = [&](double a, double b) {
    const double h = b - a;
    const Point c = eval(a + h / 2, true);
    const bool smooth2 = s2.over(a, b);
    double maxima = slack, curv = 0;
    bool smooth = smooth2;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      const TwoSampleRegion& region = *parts[j].region;
      Sample& t1 = s1[j];
      const bool smooth1 = t1.over(on_line(a, parts[j]), on_line(b, parts[j]));
      const double rel = sum_err(region, t1, s2);
      if (!smooth1 || !smooth2) {
        smooth = false;
        row_sums<1>(region, t1.t.v, {&s2.t}, rows1);
        maxima += dot(t1.t.v, rows1[0]) * (1 + rel);
        continue;
      }
      std::array<std::vector<double>, 5>& r = rows5;
      row_sums<5>(region, t1.t.v, {&s2.t, &s2.upos, &s2.d1, &s2.tmin, &s2.uneg}, r);
      const std::array<double, 7> m =
          dots<7>({&t1.t.v, &t1.d1.v, &t1.upos.v, &t1.t.v, &t1.d1.v, &t1.uneg.v, &t1.tmin.v},
                  {&r[0], &r[0], &r[0], &r[1], &r[2], &r[3], &r[4]});
      maxima += m[0] * (1 + rel);
      const CurveShape c = curve_shape(parts[j].effect, parts[j].delta, a, b);
      const double bend = c.bend > 0 ? c.bend * m[1] : 0.0;
      const double pos = c.slope_hi * c.slope_hi * m[2] + m[3] + 2 * c.slope_hi * m[4] + bend;
      const double neg = c.slope_lo * c.slope_lo * m[5] + m[6];
      curv += std::max(0.0, pos + neg + (pos - neg) * 2 * rel);
    }
    if (!smooth) return maxima;
    return std::min(maxima, c.value + (std::fabs(c.slope) + c.slope_err) * h / 2 + curv * h * h / 8);
  };

  struct Interval {
    double a, b, ub;
    bool operator<(const Interval& o) const { return ub < o.ub; }
  };
  std::priority_queue<Interval> open;
  double closed = 0;  // the largest bound of the intervals set aside
  const int K = 16;
  if (hi == lo) {
    closed = std::min(eval(lo, false).value, bound(lo, hi));
  } else {
    eval(lo, false);
    eval(hi, false);
    double prev = lo;
    for (int k = 1; k <= K; ++k) {
      const double next = k == K ? hi : lo + (hi - lo) * k / K;
      open.push({prev, next, bound(prev, next)});
      prev = next;
    }
  }
  while (!open.empty()) {
    const Interval top = open.top();
    if (limits.stop(out, top.ub, closed)) break;
    open.pop();
    const double mid = top.a + (top.b - top.a) / 2;
    if (!(mid > top.a && mid < top.b)) {
      // Too narrow to split: its bound stands.
      closed = std::max(closed, top.ub);
      continue;
    }
    const Interval halves[2] = {{top.a, mid, 0}, {mid, top.b, 0}};
    for (Interval half : halves) {
      half.ub = bound(half.a, half.b);
      if (half.ub <= out.lower * (1 + tol)) {
        closed = std::max(closed, half.ub);
      } else {
        open.push(half);
      }
    }
  }
  out.upper = std::max(closed, open.empty() ? 0.0 : open.top().ub);
  out.upper = std::max(out.upper, out.lower);
  out.certified = out.upper <= out.lower * (1 + tol);
  return out;
}

LineSupremum two_sample_equal_supremum(const TwoSampleRegion& region, double tol,
                                       double max_evals, double max_seconds, double decide) {
  LineSupremum out{0, 0, 0, 0, true};
  if (region.runs.empty()) return out;
  Limits limits{tol, max_evals, max_seconds, decide};
  const unsigned n1 = region.n1, n2 = region.n2, N = n1 + n2;
  // beta_C: the hypergeometric probabilities of the region's tables with
  // total C, each to a few roundings of its exponent.
  const std::vector<double> lc1 = log_choose(n1), lc2 = log_choose(n2), lcN = log_choose(N);
  std::vector<double> beta(N + 1, 0.0);
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    for (std::size_t k = region.row_start[x1]; k < region.row_start[x1 + 1]; ++k) {
      for (unsigned x2 = region.runs[k].from; x2 <= region.runs[k].to; ++x2) {
        beta[x1 + x2] += std::exp(lc1[x1] + lc2[x2] - lcN[x1 + x2]);
      }
    }
  }
  const double lg = std::lgamma(N + 1.0);
  // Exponents of size up to 3 lgamma(N + 1), sums of up to n1 + 1 terms,
  // and a rounding or three per level of each subdivision.
  const double base_err = 8 * eps * (3 * lg + n1 + 8);
  const double level_err = 3 * (N + 1) * eps;
  const double slack = lost(region);

  struct Interval {
    double a, b, ub, err;
    std::vector<double> c;  // Bernstein coefficients over [a, b]
    bool operator<(const Interval& o) const { return ub < o.ub; }
  };
  auto top_coef = [](const std::vector<double>& c) { return *std::max_element(c.begin(), c.end()); };
  auto note = [&](double p, double value, double err) {
    const double low = value * (1 - err);
    if (low > out.lower) {
      out.lower = low;
      out.at = p;
    }
  };
  auto make = [&](double a, double b, std::vector<double> c, double err) {
    Interval iv{a, b, top_coef(c) * (1 + err) + slack, err, std::move(c)};
    return iv;
  };
  std::priority_queue<Interval> open;
  note(0, beta[0], base_err);
  note(1, beta[N], base_err);
  open.push(make(0, 1, beta, base_err));
  double closed = 0;
  std::vector<double> left(N + 1), work(N + 1);
  while (!open.empty()) {
    const Interval& top = open.top();
    if (limits.stop(out, top.ub, closed)) break;
    Interval iv = top;
    open.pop();
    const double mid = iv.a + (iv.b - iv.a) / 2;
    if (!(mid > iv.a && mid < iv.b)) {
      closed = std::max(closed, iv.ub);
      continue;
    }
    // de Casteljau at t = 1/2: the left half's coefficient j is the first
    // entry of level j, the right half's the last entry of level N - j, and
    // both halves meet in the value at the midpoint.
    work = iv.c;
    std::vector<double> right(N + 1);
    for (unsigned level = 0; level <= N; ++level) {
      left[level] = work[0];
      right[N - level] = work[N - level];
      for (unsigned k = 0; k + level < N; ++k) work[k] = (work[k] + work[k + 1]) / 2;
    }
    out.evaluations += 1;
    const double err = iv.err + level_err;
    note(mid, left[N], err);
    for (Interval half : {make(iv.a, mid, left, err), make(mid, iv.b, right, err)}) {
      if (half.ub <= out.lower * (1 + tol)) {
        closed = std::max(closed, half.ub);
      } else {
        open.push(std::move(half));
      }
    }
  }
  out.upper = std::max(closed, open.empty() ? 0.0 : open.top().ub);
  out.upper = std::max(out.upper, out.lower);
  out.certified = out.upper <= out.lower * (1 + tol);
  return out;
}

std::vector<double> fisher_two_sided_neglog(unsigned n1, unsigned n2) {
  const unsigned N = n1 + n2;
  const std::vector<double> lc1 = log_choose(n1), lc2 = log_choose(n2), lcN = log_choose(N);
  std::vector<double> out((static_cast<std::size_t>(n1) + 1) * (n2 + 1));
  std::vector<double> d, cum;
  std::vector<unsigned> order;
  for (unsigned m = 0; m <= N; ++m) {
    const unsigned lo = m > n2 ? m - n2 : 0;
    const unsigned hi = std::min(m, n1);
    const unsigned k = hi - lo + 1;
    d.resize(k);
    order.resize(k);
    cum.resize(k);
    for (unsigned i = 0; i < k; ++i) {
      const unsigned x1 = lo + i;
      d[i] = std::exp(lc1[x1] + lc2[m - x1] - lcN[m]);
      order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return d[a] < d[b]; });
    double s = 0;
    for (unsigned i = 0; i < k; ++i) cum[i] = s += d[order[i]];
    for (unsigned i = 0; i < k; ++i) {
      const double limit = d[i] * (1 + 1e-7);
      // The last table, in increasing probability, within the limit.
      unsigned a = 0, b = k;
      while (a < b) {
        const unsigned c = a + (b - a) / 2;
        if (d[order[c]] <= limit) a = c + 1; else b = c;
      }
      const double p = std::min(1.0, cum[a - 1]);
      const unsigned x1 = lo + i;
      out[static_cast<std::size_t>(x1) * (n2 + 1) + (m - x1)] = -std::log(p);
    }
  }
  return out;
}

namespace {

// p1's maximum likelihood estimate under p1 - p2 = delta: the root of
// Farrington and Manning's cubic in closed form, or where that fails to
// land in [lo, hi], bisection on the concave log-likelihood's derivative.
double restricted_p1(double x1, double x2, double n1, double n2, double delta) {
  const double lo = std::max(0.0, delta), hi = std::min(1.0, 1 + delta);
  const double th = n2 / n1, p1h = x1 / n1, p2h = x2 / n2;
  const double a = 1 + th;
  const double b = -(1 + th + p1h + th * p2h + delta * (th + 2));
  const double c = delta * delta + delta * (2 * p1h + th + 1) + p1h + th * p2h;
  const double d = -p1h * delta * (1 + delta);
  const double v = b * b * b / (27 * a * a * a) - b * c / (6 * a * a) + d / (2 * a);
  const double u = (v >= 0 ? 1.0 : -1.0) * std::sqrt(std::max(b * b / (9 * a * a) - c / (3 * a), 0.0));
  const double w = (std::numbers::pi + std::acos(std::clamp(v / (u * u * u), -1.0, 1.0))) / 3;
  double q = 2 * u * std::cos(w) - b / (3 * a);
  if (!std::isfinite(q) || q < lo - 1e-9 || q > hi + 1e-9) {
    double l = lo, h = hi;
    for (int i = 0; i < 60; ++i) {
      const double m = (l + h) / 2, m2 = m - delta;
      const double slope = (x1 > 0 ? x1 / m : 0.0) - (n1 - x1 > 0 ? (n1 - x1) / (1 - m) : 0.0) +
                           (x2 > 0 ? x2 / m2 : 0.0) - (n2 - x2 > 0 ? (n2 - x2) / (1 - m2) : 0.0);
      if (slope > 0) l = m; else h = m;
    }
    q = (l + h) / 2;
  }
  return std::clamp(q, lo, hi);
}

}  // namespace

double two_sample_z_at(bool pooled, unsigned n1, unsigned n2, unsigned a, unsigned c,
                       double delta) {
  const double m1 = n1, m2 = n2;
  const double inf = std::numeric_limits<double>::infinity();
  const double x1 = a, x2 = c;
  auto null_var = [&]() {
    if (delta == 0) {
      const double pb = (x1 + x2) / (m1 + m2);
      return pb * (1 - pb) * (1 / m1 + 1 / m2);
    }
    const double q1 = restricted_p1(x1, x2, m1, m2, delta), q2 = q1 - delta;
    return q1 * (1 - q1) / m1 + q2 * (1 - q2) / m2;
  };
  const double p1 = x1 / m1, p2 = x2 / m2;
  const double num = p1 - p2 - delta;
  // Both proportions at 0 or 1 leave the unpooled variance 0: the
  // difference is then infinitely many standard errors away (Wald's z, as
  // Exact and SciPy read it), the most extreme tables of all, not the
  // milder value the pooled variance would give them.
  const double v = pooled ? null_var() : p1 * (1 - p1) / m1 + p2 * (1 - p2) / m2;
  if (v > 0) return num / std::sqrt(v);
  return std::fabs(num) <= 1e-12 ? 0.0 : num > 0 ? inf : -inf;
}

std::vector<double> two_sample_z(bool pooled, unsigned n1, unsigned n2, double delta) {
  std::vector<double> out((static_cast<std::size_t>(n1) + 1) * (n2 + 1));
  std::size_t k = 0;
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    for (unsigned x2 = 0; x2 <= n2; ++x2, ++k) out[k] = two_sample_z_at(pooled, n1, n2, x1, x2, delta);
  }
  return out;
}

}  // namespace quillmere::engine
