// The bracket's dynamic programme.  Categories are taken one at a time,
// least likely first; a state is (m, s): m counts used so far and s the
// statistic of those categories rounded to a grid of step h.  The last two
// categories are never rounded: for a state, the pair's counts are fixed by
// one of them, and the pair's exact pieces are compared with the threshold
// through suffix sums of the state's row.  Rounding each of the other d - 2
// pieces to the nearest step moves the statistic by at most h / 2, so a
// state whose grid value clears the threshold by (d - 2) h / 2 is surely in
// the region (lower bound) and one that misses it by more is surely out
// (upper bound); the band between is what the grid leaves open, and the
// grid is refined until the band's mass is within the tolerance.
//
// Values are probabilities: a state's mass is P(first categories' counts
// give this state), moved on by the binomial law of the next count given
// the counts still to place.  Rows are scaled by their own logarithm and
// exponentially tilted in s (a state's stored value is its mass times
// exp(theta h s) over the row's scale), so that the states near a far
// threshold keep full relative precision when the p-value is 1e-50 or
// below the smallest double.  Mass left out on purpose (rows of
// negligible probability, contributions below the doubles' range) is
// summed into the upper bound, never dropped.
#include "common/fp_strict.h"

#include "engine/bracket/gof_bracket.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <vector>

#include "common/failure.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillmere::engine {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// log(exp(a) + exp(b)).
double log_add(double a, double b) {
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  if (a < b) std::swap(a, b);
  return a + std::log1p(std::exp(b - a));
}

using Clock = std::chrono::steady_clock;

// A pass ran out of the time it was given.
struct OutOfTime {};

// One category's piece of the statistic for counts 0..n, shifted by terms
// that add up to a constant over the categories so that every piece is
// non-negative and convex.  `shift` receives the constant.
std::vector<double> category_pieces(const BracketProblem& pr, double pj, double* shift) {
  const int n = pr.n;
  const double e = n * pj;
  std::vector<double> f(static_cast<std::size_t>(n) + 1);
  double lo = 0;
  for (int k = 0; k <= n; ++k) {
    const double x = k;
    double v = 0;
    switch (pr.type) {
      case BracketStatistic::lr:
        // 2 x log(x / e) - 2 (x - e): the linear part adds up to zero.
        v = (k == 0 ? 0.0 : 2 * x * std::log(x / e)) - 2 * (x - e);
        break;
      case BracketStatistic::pearson:
        v = (x - e) * (x - e) / e;
        break;
      case BracketStatistic::prob:
        // -log of the category's Poisson (n p_j) probability, up to
        // constants: its least value is near the mean, not at 0, so that the
        // threshold sits where the statistic's law lies and the grid is
        // spent there.  The k log n taken off adds up to n log n.
        v = std::lgamma(x + 1) - x * std::log(n * pj);
        break;
      case BracketStatistic::cressie_read: {
        const double l = pr.lambda;
        const double c = 2 / (l * (l + 1));
        v = c * ((k == 0 ? 0.0 : x * (std::pow(x / e, l) - 1)) - l * (x - e));
        break;
      }
    }
    f[static_cast<std::size_t>(k)] = v;
  }
  if (pr.type == BracketStatistic::prob) {
    lo = *std::min_element(f.begin(), f.end());
    for (double& v : f) v -= lo;
  }
  // Rounding can leave a convex piece's minimum a hair below zero.
  for (double& v : f) v = std::max(v, 0.0);
  *shift = lo;
  return f;
}

struct PassResult {
  double log_lower = kNegInf;  // surely in the region
  double log_upper = kNegInf;  // possibly in the region, left-out mass excluded
  double log_left_out = kNegInf;
  double work = 0;
  double bytes = 0;  // the pass's share of the memory budget
};

class BracketDp {
 public:
  BracketDp(const BracketProblem& pr, MemoryBudget& budget) : budget_(budget) {
    d_ = static_cast<int>(pr.p.size());
    if (d_ < 2 || pr.n < 1) throw Failure("the bracket needs two categories and one count");
    n_ = pr.n;
    const std::size_t np1 = static_cast<std::size_t>(n_) + 1;
    // Pieces, log factorials, the largest rest: (d + 2) (n + 1) doubles.
    budget_.take((static_cast<double>(d_) * 2 + 2) * static_cast<double>(np1) * sizeof(double),
                 "the bracket's tables");
    double total = 0;
    for (double v : pr.p) total += v;
    order_.resize(static_cast<std::size_t>(d_));
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](int a, int b) { return pr.p[a] < pr.p[b]; });
    p_.resize(static_cast<std::size_t>(d_));
    for (int j = 0; j < d_; ++j) p_[static_cast<std::size_t>(j)] = pr.p[order_[j]] / total;
    // Conditional probability of category j given that the count falls in
    // categories j..d-1, from sums of the tail (no cancellation).
    std::vector<double> tail(static_cast<std::size_t>(d_) + 1, 0.0);
    for (int j = d_ - 1; j >= 0; --j) tail[j] = tail[j + 1] + p_[j];
    q_.resize(static_cast<std::size_t>(d_));
    cum_.resize(static_cast<std::size_t>(d_) + 1);
    for (int j = 0; j < d_; ++j) q_[j] = std::min(1.0, p_[j] / tail[j]);
    cum_[0] = 0;
    for (int j = 0; j < d_; ++j) cum_[j + 1] = 1 - tail[j + 1];
    cum_[d_] = 1;

    lf_.resize(np1);
    for (std::size_t k = 0; k < np1; ++k) lf_[k] = std::lgamma(static_cast<double>(k) + 1);

    double shift = 0;
    f_.resize(static_cast<std::size_t>(d_));
    for (int j = 0; j < d_; ++j) {
      double s = 0;
      f_[j] = category_pieces(pr, p_[j], &s);
      shift += s;
    }
    if (pr.type == BracketStatistic::prob) shift += n_ * std::log(static_cast<double>(n_));
    t_ = pr.threshold - shift;
    // Slack for the rounding of the pieces here and of the statistic in R:
    // a few units in the last place of the sum of the terms' magnitudes.
    const double mag = std::fabs(pr.threshold) + 6.0 * n_ + lf_[np1 - 1] + 10;
    slack_ = 1e-13 * (d_ + 4) * mag;
    // rest_[j][r]: the largest sum of the pieces of categories j..d-1 over
    // their ways of sharing r counts.  The sum is convex, so the largest
    // value is at a vertex: all r counts in one category.
    rest_.assign(static_cast<std::size_t>(d_) + 1, {});
    rest_[d_].assign(np1, 0.0);
    double base = 0;
    for (int j = d_ - 1; j >= 0; --j) {
      base += f_[j][0];
      rest_[j].resize(np1);
      for (std::size_t r = 0; r < np1; ++r) {
        const double other = (j + 1 < d_) ? rest_[j + 1][r] - (base - f_[j][0]) : kNegInf;
        const double mine = f_[j][r] - f_[j][0];
        rest_[j][r] = base + std::max(mine, other);
      }
    }
    theta_ = choose_tilt();
  }

  // The tilt: the theta of the smallest Chernoff bound
  // log E exp(theta S) - theta t, with the counts taken as independent
  // Poisson (n p_j) variables (cut at n) in place of the multinomial.  Any
  // theta gives exact results; this one puts the tilted law's mass at the
  // threshold, so that the states which decide the p-value keep their
  // precision and the reach bounds below are tight.  The statistics'
  // pieces grow fast (X-squared's quadratically), so the bound is searched
  // for rather than taken from a chi-squared approximation.
  double chernoff(double theta) const {
    double total = -theta * t_;
    const std::size_t np1 = static_cast<std::size_t>(n_) + 1;
    for (int j = 0; j < d_; ++j) {
      const double mean = n_ * p_[j], lmean = std::log(mean);
      double top = kNegInf;
      for (std::size_t k = 0; k < np1; ++k) {
        top = std::max(top, k * lmean - mean - lf_[k] + theta * f_[j][k]);
      }
      double sum = 0;
      for (std::size_t k = 0; k < np1; ++k) {
        const double v = k * lmean - mean - lf_[k] + theta * f_[j][k] - top;
        if (v > -40) sum += std::exp(v);
      }
      total += top + std::log(sum);
    }
    return total;
  }
  double choose_tilt() const {
    if (t_ <= 0) return 0;
    // The bound is convex in theta: golden-section search on [0, 1].
    double a = 0, b = 1;
    if (chernoff(1e-6) >= chernoff(0)) return 0;
    const double g = 0.5 * (std::sqrt(5.0) - 1);
    double x1 = b - g * (b - a), x2 = a + g * (b - a);
    double f1 = chernoff(x1), f2 = chernoff(x2);
    for (int it = 0; it < 30 && b - a > 1e-4; ++it) {
      if (f1 <= f2) {
        b = x2;
        x2 = x1;
        f2 = f1;
        x1 = b - g * (b - a);
        f1 = chernoff(x1);
      } else {
        a = x1;
        x1 = x2;
        f1 = f2;
        x2 = a + g * (b - a);
        f2 = chernoff(x2);
      }
    }
    return std::min(0.5 * (a + b), 0.98);
  }

  double threshold() const { return t_; }
  double slack() const { return slack_; }
  int d() const { return d_; }
  double tilt() const { return theta_; }

  // log of the binomial probability of k of r with success probability q.
  double lbin(int k, int r, double lq, double l1q) const {
    return lf_[r] - lf_[k] - lf_[r - k] + (k ? k * lq : 0.0) + (r - k ? (r - k) * l1q : 0.0);
  }

  // The counts k of r, with success probability q, whose binomial
  // probability is at least exp(log_cut): an interval around the mode, and
  // a bound of the log of the probability outside it (the terms fall
  // faster than geometrically beyond the interval: the binomial law is
  // log-concave).
  struct Window {
    int k0, k1;
    double log_tail;
  };
  Window window(int r, double q, double log_cut) const {
    if (q >= 1) return {r, r, kNegInf};
    const double lq = std::log(q), l1q = std::log1p(-q);
    const double odds = q / (1 - q);
    int mode = std::clamp(static_cast<int>(std::floor((r + 1) * q)), 0, r);
    int k0 = mode, k1 = mode;
    while (k0 > 0 && lbin(k0 - 1, r, lq, l1q) >= log_cut) --k0;
    while (k1 < r && lbin(k1 + 1, r, lq, l1q) >= log_cut) ++k1;
    double tail = kNegInf;
    if (k1 < r) {
      const int k = k1 + 1;
      const double ratio = static_cast<double>(r - k) / (k + 1) * odds;
      tail = ratio < 1 ? lbin(k, r, lq, l1q) - std::log1p(-ratio) : 0.0;
    }
    if (k0 > 0) {
      const int k = k0 - 1;
      const double ratio = k > 0 ? static_cast<double>(k) / (r - k + 1) / odds : 0.0;
      tail = log_add(tail, ratio < 1 ? lbin(k, r, lq, l1q) - std::log1p(-ratio) : 0.0);
    }
    return {k0, k1, std::min(tail, 0.0)};
  }

  // Rows of the states after j categories whose probability is at least
  // exp(log_eps): an interval around the binomial mode.  Adds the rest to
  // `left_out`.
  void kept_rows(int j, double log_eps, int* lo, int* hi, double* left_out) const {
    if (j == 0) {
      *lo = *hi = 0;
      return;
    }
    const double P = cum_[j];
    if (P >= 1) {
      *lo = *hi = n_;
      return;
    }
    const double lq = std::log(P), l1q = std::log1p(-P);
    int mode = static_cast<int>(std::floor((n_ + 1) * P));
    mode = std::clamp(mode, 0, n_);
    int a = mode, b = mode;
    while (a > 0 && lbin(a - 1, n_, lq, l1q) >= log_eps) --a;
    while (b < n_ && lbin(b + 1, n_, lq, l1q) >= log_eps) ++b;
    // The tails fall geometrically at least as fast as their first term's
    // ratio; summed here term by term in logs for a bound that holds.
    double out = kNegInf;
    for (int m = 0; m < a; ++m) out = log_add(out, lbin(m, n_, lq, l1q));
    for (int m = b + 1; m <= n_; ++m) out = log_add(out, lbin(m, n_, lq, l1q));
    *left_out = log_add(*left_out, out);
    *lo = a;
    *hi = b;
  }

  // `three`: the last three categories exact (d >= 4), one fewer on the
  // grid; otherwise the last two.
  PassResult run(double h, double log_eps, Clock::time_point deadline, bool three);

  // The number of (row, count, count) triples the last three categories'
  // exact step visits, roughly: each count's window taken as 13 standard
  // deviations.
  double three_triples() const {
    if (d_ < 4) return std::numeric_limits<double>::infinity();
    const double P = cum_[d_ - 3];
    const double q1 = q_[d_ - 3], q2 = q_[d_ - 2];
    const double mean = n_ * P, sd = std::sqrt(n_ * P * (1 - P));
    const int m0 = std::max(0, static_cast<int>(mean - 7 * sd - 1));
    const int m1 = std::min(n_, static_cast<int>(mean + 7 * sd + 1));
    double total = 0;
    for (int m = m0; m <= m1; ++m) {
      const double r = n_ - m;
      const double w1 = std::min(r + 1, 13 * std::sqrt(r * q1 * (1 - q1)) + 1);
      const double w2 = std::min(r + 1, 13 * std::sqrt(r * (1 - q1) * q2 * (1 - q2)) + 1);
      total += w1 * w2;
    }
    return total;
  }

 private:
  const std::vector<std::vector<double>>& reach_tables(const std::vector<int>& klo,
                                                       const std::vector<int>& khi);

  MemoryBudget& budget_;
  // The reach bounds depend on the kept rows only, not on the grid: kept
  // from one pass to the next while those stay the same.
  std::vector<int> reach_klo_, reach_khi_;
  std::vector<std::vector<double>> reach_;
  GrowingShare reach_share_{budget_};
  int d_ = 0, n_ = 0;
  std::vector<int> order_;
  std::vector<double> p_, q_, cum_, lf_;
  std::vector<std::vector<double>> f_, rest_;
  double t_ = 0, slack_ = 0, theta_ = 0;
};

// A pass's grid: hundreds of megabytes touched once per pass, so where the
// system offers large pages they are asked for (a page fault per 2 MB
// instead of per 4 KB was a sixth of a fine pass's time).  Left
// uninitialised: a layer clears only the spans its rows will hold.
class GridBuffer {
 public:
  explicit GridBuffer(std::size_t cells) {
    const std::size_t bytes = std::max<std::size_t>(cells, 1) * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t{1} << 21;
    if (bytes >= 4 * huge) {
      void* mem = nullptr;
      const std::size_t rounded = (bytes + huge - 1) / huge * huge;
      if (posix_memalign(&mem, huge, rounded) == 0) {
        madvise(mem, rounded, MADV_HUGEPAGE);
        data_ = static_cast<double*>(mem);
        return;
      }
    }
#endif
    data_ = static_cast<double*>(std::malloc(bytes));
    if (data_ == nullptr) throw Failure("the bracket's grid could not be allocated");
  }
  ~GridBuffer() { std::free(data_); }
  GridBuffer(const GridBuffer&) = delete;
  GridBuffer& operator=(const GridBuffer&) = delete;
  double* get() const { return data_; }

 private:
  double* data_ = nullptr;
};

// sum of exp(e) v over terms (v >= 0), in the scale of the largest e
// so far: one exp per term.  Terms more than exp(-600) below the largest
// are summed apart in logs (they keep their place in the bounds).
class RowSum {
 public:
  void add(double e, double v) {
    if (e > scale_) {
      if (scale_ > kNegInf) sum_ *= std::exp(scale_ - e);
      scale_ = e;
    }
    const double rel = e - scale_;
    if (rel > -600) {
      sum_ += std::exp(rel) * v;
    } else {
      apart_ = log_add(apart_, e + std::log(v));
    }
  }
  double log_value() const {
    const double main = sum_ > 0 ? scale_ + std::log(sum_) : kNegInf;
    return log_add(main, apart_);
  }

 private:
  double scale_ = kNegInf;
  double sum_ = 0;
  double apart_ = kNegInf;
};

// out[s] += factor * in[s] over [from, to): the pass's inner loop, written
// with four independent lanes so that it vectorises at -O2 as well.
void scaled_add(double* __restrict out, const double* __restrict in, int from, int to,
                double factor) {
  int s = from;
  for (; s + 4 <= to; s += 4) {
    const double a0 = factor * in[s], a1 = factor * in[s + 1];
    const double a2 = factor * in[s + 2], a3 = factor * in[s + 3];
    out[s] += a0;
    out[s + 1] += a1;
    out[s + 2] += a2;
    out[s + 3] += a3;
  }
  for (; s < to; ++s) out[s] += factor * in[s];
}

// Suffix sums of a tilted row, kept relative to the tilt at their own start
// so that they neither overflow nor underflow: out[s] = sum_{u >= s}
// v[u] exp(-theta h (u - s)), for s in [a, b); out[b] = 0.
// Four states at a time: each block's own terms are summed apart from the
// carry, so the chain from one block to the next is one multiply and one
// add for four states instead of four of each (the serial chain's latency
// was most of the time these sums took).
void tilted_suffix(const double* v, int a, int b, double decay, double* out) {
  out[b] = 0;
  const double d1 = decay, d2 = decay * decay, d3 = d2 * decay, d4 = d2 * d2;
  int s = b;
  for (; s - 4 >= a; s -= 4) {
    const double c = out[s];
    const double v0 = v[s - 4], v1 = v[s - 3], v2 = v[s - 2], v3 = v[s - 1];
    out[s - 1] = v3 + d1 * c;
    out[s - 2] = (v2 + d1 * v3) + d2 * c;
    out[s - 3] = (v1 + (d1 * v2 + d2 * v3)) + d3 * c;
    out[s - 4] = ((v0 + d1 * v1) + (d2 * v2 + d3 * v3)) + d4 * c;
  }
  for (--s; s >= a; --s) out[s] = v[s] + decay * out[s + 1];
}

const std::vector<std::vector<double>>& BracketDp::reach_tables(const std::vector<int>& klo,
                                                                const std::vector<int>& khi) {
  if (klo == reach_klo_ && khi == reach_khi_) return reach_;
  const int layers = static_cast<int>(klo.size()) - 1;
  double hbytes = 0;
  for (int j = 0; j <= layers; ++j) hbytes += (khi[j] - klo[j] + 1.0) * sizeof(double);
  hbytes += (n_ + 1.0) * sizeof(double);  // one row of terms
  reach_klo_.clear();
  reach_khi_.clear();
  reach_share_.grow(hbytes, "the bracket's reach bounds");
  std::vector<std::vector<double>>& H = reach_;
  H.assign(static_cast<std::size_t>(layers) + 1, {});
  std::vector<double> terms(static_cast<std::size_t>(n_) + 1);
  // log of a sum of exp(terms[0..len)): the largest first; terms far below
  // it are counted at their bound, exp(-50) of it each.
  auto log_sum_terms = [&](int len) {
    double top = kNegInf;
    for (int k = 0; k < len; ++k) top = std::max(top, terms[k]);
    if (top == kNegInf) return kNegInf;
    double sum = 0;
    int far = 0;
    for (int k = 0; k < len; ++k) {
      const double v = terms[k] - top;
      if (v > -50) sum += std::exp(v); else if (terms[k] > kNegInf) ++far;
    }
    return top + std::log(sum + far * std::exp(-50.0));
  };
  {
    const int ja = d_ >= 2 ? d_ - 2 : 0, jb = d_ - 1;
    const double qa = d_ >= 2 ? p_[ja] / (p_[ja] + p_[jb]) : 1.0;
    const double lq = std::log(qa), l1q = std::log1p(-qa);
    H[layers].assign(static_cast<std::size_t>(khi[layers] - klo[layers] + 1), kNegInf);
    for (int m = klo[layers]; m <= khi[layers]; ++m) {
      const int r = n_ - m;
      for (int k = 0; k <= r; ++k) {
        const double lw = qa >= 1 ? (k == r ? 0.0 : kNegInf) : lbin(k, r, lq, l1q);
        terms[k] = lw + theta_ * (f_[ja][k] + f_[jb][r - k]);
      }
      H[layers][m - klo[layers]] = log_sum_terms(r + 1);
      if ((m & 63) == 0) check_interrupt();
    }
    for (int j = layers - 1; j >= 1; --j) {
      H[j].assign(static_cast<std::size_t>(khi[j] - klo[j] + 1), kNegInf);
      const double lqj = std::log(q_[j]), l1qj = std::log1p(-q_[j]);
      for (int m = klo[j]; m <= khi[j]; ++m) {
        const int kmin = std::max(0, klo[j + 1] - m), kmax = std::min(n_ - m, khi[j + 1] - m);
        int len = 0;
        for (int k = kmin; k <= kmax; ++k) {
          const double lw = q_[j] >= 1 ? (k == n_ - m ? 0.0 : kNegInf) : lbin(k, n_ - m, lqj, l1qj);
          terms[len++] = lw == kNegInf ? kNegInf : lw + theta_ * f_[j][k] + H[j + 1][m + k - klo[j + 1]];
        }
        H[j][m - klo[j]] = log_sum_terms(len);
      }
      check_interrupt();
    }
  }
  reach_klo_ = klo;
  reach_khi_ = khi;
  return reach_;
}

PassResult BracketDp::run(double h, double log_eps, Clock::time_point deadline, bool three) {
  PassResult res;
  three = three && d_ >= 4;
  // Kept rows and reach bounds are set up for every category but the last
  // two; the grid takes one fewer when the last three are exact.
  const int layers = std::max(d_ - 2, 0);
  const int grid_layers = three ? d_ - 3 : layers;  // categories on the grid
  // Error of the grid value of the first j categories' statistic.
  auto grid_error = [&](int j) { return j * h * 0.5000001 + slack_; };
  const double err_all = grid_error(grid_layers);
  // Width of a row: states at or past `bins` are surely in the region.
  const double top = (t_ + slack_ + err_all) / h;
  if (!(top < 2e9)) throw Failure("the bracket's grid is too fine to represent");
  const int bins = std::max(1, static_cast<int>(std::ceil(top)) + 1);
  const double th = theta_ * h;
  const double decay = std::exp(-th);

  // The kept rows of every layer, their left-out tails counted once.
  std::vector<int> klo(static_cast<std::size_t>(layers) + 1), khi(static_cast<std::size_t>(layers) + 1);
  int rows_most = 1;
  for (int j = 0; j <= layers; ++j) {
    kept_rows(j, log_eps, &klo[j], &khi[j], &res.log_left_out);
    rows_most = std::max(rows_most, khi[j] - klo[j] + 1);
  }
  // One grid holds the old rows and the new ones: row m lives in slot
  // m mod `slots`, and a layer's old and new rows together span
  // klo[j]..khi[j + 1], so no two of them share a slot.
  int slots = rows_most;
  for (int j = 0; j < grid_layers; ++j) slots = std::max(slots, khi[j + 1] - klo[j] + 1);
  const double cells = static_cast<double>(slots) * (bins + 1.0);
  const double bytes = (cells + 2.0 * (bins + 2.0)) * sizeof(double) +
                       static_cast<double>(slots) * 3 * 8 + static_cast<double>(rows_most) * 6 * 8;
  BudgetShare grid_share(budget_, bytes, "the bracket's grid");

  // For each state of the kept rows, the reach bound: H[j][m] = log E[exp(theta T_rest) | n - m counts left for the
  // categories j..d-1], over the kept rows (what passes elsewhere is in the
  // left-out tails already).  By Markov's inequality a state whose
  // statistic so far is at least T_p reaches the threshold with
  // probability at most exp(H - theta (threshold - T_p)); with the tilt
  // equal to theta that bound is the state's stored value times a constant
  // of its row, so a row's ends can be cut with their reach counted.
  const std::vector<std::vector<double>>& H = reach_tables(klo, khi);
  res.bytes = bytes + reach_share_.bytes();
  // What one row may leave out at its ends, in all.
  const double log_row_eps = log_eps - std::log(2.0);

  GridBuffer grid_buf(static_cast<std::size_t>(cells));
  double* grid = grid_buf.get();
  std::vector<double> suf(static_cast<std::size_t>(bins) + 2);
  // The new row being summed: it stays in the cache while its moves come
  // in, and goes to its slot when done.
  std::vector<double> acc(static_cast<std::size_t>(bins) + 2);
  // Per slot: the row's log scale and its span [a, b); per new row (by m
  // - nlo) the same while a layer is built.
  std::vector<double> ls_cur(slots), ls_nxt(rows_most);
  std::vector<int> a_cur(slots), b_cur(slots), a_nxt(rows_most), b_nxt(rows_most);
  std::vector<int> rbin(static_cast<std::size_t>(n_) + 1);
  // One layer's moves (a source row's count into a new row): at most one
  // per pair of kept rows.
  struct Move {
    int t, i, r, sn, sd;
    double log_factor;  // before the new row's scale
  };
  std::vector<Move> moves, ordered;
  std::vector<std::size_t> by_target, fill_at;
  GrowingShare moves_share(budget_);

  const std::size_t stride = static_cast<std::size_t>(bins) + 1;
  auto slot = [slots](int m) { return static_cast<std::size_t>(m % slots); };
  // Start: no category placed, one state (0, 0) of probability 1.
  int lo = 0, hi = 0;
  grid[0] = 1;
  ls_cur[0] = 0;
  a_cur[0] = 0;
  b_cur[0] = 1;
  double ops = 0;
  long long since_check = 0;

  for (int j = 0; j < grid_layers; ++j) {
    const std::vector<double>& fj = f_[j];
    for (int k = 0; k <= n_; ++k) {
      const double r = std::nearbyint(fj[k] / h);
      rbin[k] = r >= bins ? bins : static_cast<int>(r);
    }
    const int nlo = klo[j + 1], nhi = khi[j + 1];
    const int nrows = nhi - nlo + 1;
    const double err = grid_error(j + 1);
    const double lq = std::log(q_[j]), l1q = std::log1p(-q_[j]);
    const bool last_rest = q_[j] >= 1;
    // Scales of the new rows: the largest contribution any source gives.
    for (int t = 0; t < nrows; ++t) {
      ls_nxt[t] = kNegInf;
      a_nxt[t] = bins;
      b_nxt[t] = 0;
    }
    const double reach_base = -theta_ * (t_ - slack_ - err);
    const double need_in = (t_ + slack_ + err) / h;
    const int need_bin = static_cast<int>(std::ceil(need_in));
    // The states [sn, sd) of source row m that count k moves on: from sd
    // up they are surely in the region (grid value s + r with
    // (s + r) h - err >= threshold) and are summed at once; below sn even
    // the largest rest cannot lift them to the threshold.  The spans
    // cleared below and the moves made after must agree, so both use this.
    auto moved_span = [&](int m, int k, int r, int a, int b, int* sn, int* sd) {
      *sd = std::clamp(need_bin - r, a, b);
      const double never = (t_ - slack_ - err - rest_[j + 1][n_ - m - k]) / h - r;
      const int from = never <= a ? a : static_cast<int>(std::min<double>(std::ceil(never), b));
      *sn = std::clamp(from, a, *sd);
    };
    // Per source row, in one pass over its suffix sums: the counts worth
    // moving (the binomial law's window beside the row's own mass), the
    // states each count lifts surely into the region (summed at once), and
    // the moves of the rest, with the spans and scales of the new rows they
    // reach.  A move keeps the log of its factor before the new row's
    // scale, which is known once every source has been seen.
    for (int m = lo; m <= hi; ++m) {
      const std::size_t si = slot(m);
      const int a = a_cur[si], b = b_cur[si];
      if (a >= b) continue;
      const double* row = &grid[si * stride];
      tilted_suffix(row, a, b, decay, suf.data());
      const double total = ls_cur[si] + std::log(suf[a]) - th * a;
      const Window w = window(n_ - m, q_[j], log_eps - total);
      if (w.log_tail > kNegInf) res.log_left_out = log_add(res.log_left_out, total + w.log_tail);
      const int k0 = std::max(w.k0, nlo - m), k1 = std::min(w.k1, nhi - m);
      if (k0 > k1) continue;
      // Vectors grow to at most twice what they hold; `ordered` holds as
      // many again.
      moves_share.grow((moves.size() + (k1 - k0 + 1.0)) * 3 * sizeof(Move), "the bracket's moves");
      RowSum sure;
      for (int k = k0; k <= k1; ++k) {
        const double lw = last_rest ? 0.0 : lbin(k, n_ - m, lq, l1q);
        const int t = m + k - nlo;
        const int r = rbin[k];
        const double lbase = ls_cur[si] + lw;  // log of the untilted scale
        const double lmove = lbase + th * r;
        double& top = ls_nxt[t];
        if (lmove > top) top = lmove;
        int sn, sd;
        moved_span(m, k, r, a, b, &sn, &sd);
        if (sd < b && suf[sd] > 0) sure.add(lw - th * sd, suf[sd]);
        if (sn >= sd) continue;
        a_nxt[t] = std::min(a_nxt[t], sn + r);
        b_nxt[t] = std::max(b_nxt[t], sd + r);
        moves.push_back({t, static_cast<int>(si), r, sn, sd, lmove});
      }
      const double lsure = ls_cur[si] + sure.log_value();
      res.log_lower = log_add(res.log_lower, lsure);
      res.log_upper = log_add(res.log_upper, lsure);
    }
    // The moves, new row by new row from the last: each is summed in `acc`
    // (cleared first) with all its moves while it stays in the cache, then
    // scaled, trimmed and written to its slot.  Row m's slot held old row
    // m, whose last reader is new row m itself, and new rows read only old
    // rows at or below their own m, so going down no row is overwritten
    // before its last read.
    by_target.assign(static_cast<std::size_t>(nrows) + 1, 0);
    for (const Move& mv : moves) ++by_target[static_cast<std::size_t>(mv.t) + 1];
    for (int t = 0; t < nrows; ++t) by_target[t + 1] += by_target[t];
    ordered.resize(moves.size());
    fill_at.assign(by_target.begin(), by_target.end() - 1);
    for (const Move& mv : moves) ordered[fill_at[static_cast<std::size_t>(mv.t)]++] = mv;
    moves.clear();
    for (int t = nrows - 1; t >= 0; --t) {
      int a = a_nxt[t], b = b_nxt[t];
      if (a >= b) continue;
      double* row = acc.data();
      std::fill(row + a, row + b, 0.0);
      for (std::size_t e = by_target[t]; e < by_target[t + 1]; ++e) {
        const Move& mv = ordered[e];
        const double lf = mv.log_factor - ls_nxt[t];
        if (lf < -700) {
          // Too small beside the new row's largest contribution to be
          // held: its reach is counted instead.
          res.log_left_out = log_add(res.log_left_out, lf + std::log(static_cast<double>(mv.sd - mv.sn)) +
                                                           ls_nxt[t] + reach_base + H[j + 1][t]);
          continue;
        }
        scaled_add(row + mv.r, &grid[static_cast<std::size_t>(mv.i) * stride], mv.sn, mv.sd, std::exp(lf));
        ops += mv.sd - mv.sn;
        since_check += mv.sd - mv.sn + 8;
      }
      if (since_check > (1 << 22)) {
        since_check = 0;
        check_interrupt();
        if (Clock::now() > deadline) throw OutOfTime{};
      }
      // The row to its largest value 1, empty ends trimmed; what fell
      // below the doubles' range in the sums is bounded by one subnormal
      // step per addition.
      // The reach of one unit of this row's stored values.
      const double lbound = ls_nxt[t] + reach_base + H[j + 1][t];
      res.log_left_out =
          log_add(res.log_left_out, std::log((n_ + 2.0) * (b - a)) - 744.0 + lbound);
      double mx = 0;
      for (int s = a; s < b; ++s) mx = std::max(mx, row[s]);
      if (!(mx > 0)) {
        a_nxt[t] = b_nxt[t] = 0;
        continue;
      }
      // Cut the row's ends while their reach stays within the row's share.
      const double cut = std::exp(log_row_eps - lbound);
      if (cut > 0) {
        double low = 0, high = 0;
        while (a < b && low + row[a] <= cut) low += row[a++];
        while (b > a && high + row[b - 1] <= cut) high += row[--b];
        if (low + high > 0) {
          res.log_left_out = log_add(res.log_left_out, lbound + std::log(low + high));
        }
        if (a >= b) {
          a_nxt[t] = b_nxt[t] = 0;
          continue;
        }
      }
      while (row[a] == 0) ++a;
      while (row[b - 1] == 0) --b;
      mx = 0;
      for (int s = a; s < b; ++s) mx = std::max(mx, row[s]);
      const double inv = 1 / mx;
      double* dest = &grid[slot(nlo + t) * stride];
      for (int s = a; s < b; ++s) dest[s] = row[s] * inv;
      a_nxt[t] = a;
      b_nxt[t] = b;
      ls_nxt[t] += std::log(mx);
    }
    // The new rows' scales and spans to their slots (the old rows' are
    // read until the last move above).
    for (int t = 0; t < nrows; ++t) {
      const std::size_t st = slot(nlo + t);
      ls_cur[st] = ls_nxt[t];
      a_cur[st] = a_nxt[t];
      b_cur[st] = b_nxt[t];
    }
    lo = nlo;
    hi = nhi;
  }

  // The last two (or three) categories, exact.  With one category left
  // the pair is that category alone.  Each new term is compared with the
  // threshold through the row's suffix sums.
  const double err = grid_error(grid_layers);
  // A row's terms are summed in its own scale (the log of its weights
  // relative to the row's), then added to the bounds once per row.
  RowSum row_lower, row_upper;
  auto add_term = [&](const double* suffix, int a, int b, double lrel, double g) {
    const double sure = (t_ + slack_ + err - g) / h;
    const double maybe = (t_ - slack_ - err - g) / h;
    const int sl = sure <= a ? a : static_cast<int>(std::min<double>(std::ceil(sure), b));
    const int su = maybe <= a ? a : static_cast<int>(std::min<double>(std::ceil(maybe), b));
    if (sl < b && suffix[sl] > 0) row_lower.add(lrel - th * sl, suffix[sl]);
    if (su < b && suffix[su] > 0) row_upper.add(lrel - th * su, suffix[su]);
  };
  auto end_row = [&](double log_scale) {
    res.log_lower = log_add(res.log_lower, log_scale + row_lower.log_value());
    res.log_upper = log_add(res.log_upper, log_scale + row_upper.log_value());
    row_lower = RowSum();
    row_upper = RowSum();
  };
  // With three exact, the first count's share is q_[d - 3] and each first
  // count has its own window of the second; with two, the pair's.
  const int ja = three ? d_ - 3 : (d_ >= 2 ? d_ - 2 : 0);
  const int jb = three ? d_ - 2 : d_ - 1;
  const std::vector<double>& fa = f_[ja];
  const std::vector<double>& fb = f_[jb];
  const std::vector<double>& fc = f_[d_ - 1];
  const double q1 = three ? q_[ja] : (d_ >= 2 ? p_[ja] / (p_[ja] + p_[jb]) : 1.0);
  const double q2 = three ? q_[jb] : 1.0;
  const double lq1 = std::log(q1), l1q1 = std::log1p(-q1);
  const double lq2 = std::log(q2), l1q2 = std::log1p(-q2);
  // Each (row, first count) cuts its own window of the second count: its
  // share of what may be left out is smaller by n + 1.
  const double log_eps2 = log_eps - std::log(n_ + 1.0);
  for (int m = lo; m <= hi; ++m) {
    const std::size_t si = slot(m);
    const int a = a_cur[si], b = b_cur[si];
    if (a >= b) continue;
    const double* row = &grid[si * stride];
    tilted_suffix(row, a, b, decay, suf.data());
    const int r = n_ - m;
    const double total = ls_cur[si] + std::log(suf[a]) - th * a;
    const Window w1 = window(r, q1, log_eps - total);
    if (w1.log_tail > kNegInf) res.log_left_out = log_add(res.log_left_out, total + w1.log_tail);
    for (int k1 = w1.k0; k1 <= w1.k1; ++k1) {
      const double lw1 = q1 >= 1 ? 0.0 : lbin(k1, r, lq1, l1q1);
      const int r2 = r - k1;
      if (!three) {
        add_term(suf.data(), a, b, lw1, fa[k1] + fb[r2]);
        continue;
      }
      const Window w2 = window(r2, q2, log_eps2 - total - lw1);
      if (w2.log_tail > kNegInf) {
        res.log_left_out = log_add(res.log_left_out, total + lw1 + w2.log_tail);
      }
      for (int k2 = w2.k0; k2 <= w2.k1; ++k2) {
        const double lw2 = q2 >= 1 ? 0.0 : lbin(k2, r2, lq2, l1q2);
        add_term(suf.data(), a, b, lw1 + lw2, fa[k1] + fb[k2] + fc[r2 - k2]);
      }
      ops += w2.k1 - w2.k0 + 1;
      since_check += w2.k1 - w2.k0 + 8;
    }
    end_row(ls_cur[si]);
    ops += r + 1;
    since_check += r + 8;
    if (since_check > (1 << 22)) {
      since_check = 0;
      check_interrupt();
      if (Clock::now() > deadline) throw OutOfTime{};
    }
  }
  res.work = ops;
  return res;
}

}  // namespace

BracketResult gof_bracket(const BracketProblem& pr, MemoryBudget& budget) {
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                  std::min(pr.max_seconds, 1e7)));
  BracketDp dp(pr, budget);
  BracketResult out;
  out.log_lower = kNegInf;
  out.log_upper = 0;
  const double t = dp.threshold();
  if (t <= -dp.slack()) {
    // Every outcome's statistic is at least its least value.
    out.log_lower = 0;
    out.certified = true;
    return out;
  }
  const double tol = pr.tol;
  // Left-out mass is kept under a quarter of the tolerance of the p-value,
  // measured against the best lower bound so far (at first the observed
  // outcome's own probability).
  double ref = std::min(pr.log_p_observed, 0.0);
  double log_eps = ref + std::log(tol * 0.25) - std::log(4.0 * dp.d() * (pr.n + 1.0));
  double bins = 512;
  const double rounding = 1e-9;  // the sums' relative rounding, generously
  double last_seconds = 0, last_bytes = 0;
  // The last three categories exact, when the triples they take cost less
  // than the grid's work they save: one category fewer on the grid narrows
  // the band by a layer and takes a layer's work away.  Decided on the
  // work, as the probe below.
  const double triples = dp.three_triples();
  const int layers_two = std::max(dp.d() - 2, 0);
  bool three = false;
  bool band_refined = false;  // the last pass was aimed from a band
  for (int pass = 0; pass < 40; ++pass) {
    if (out.passes > 0) {
      // The grid aimed at, as if the last two categories were the exact
      // ones (the band's width is the grid's layers times the step).
      const int layers_last = three ? layers_two - 1 : layers_two;
      if (layers_last > 0) bins *= static_cast<double>(layers_two) / layers_last;
      bool limited = false;
      // A grid aimed far finer than the last, with much work extrapolated,
      // is preceded by one 64 times finer, whose band aims the last grid
      // better and whose time predicts its time (a fine grid leaves the
      // caches).  The choice is made on the work, not the clock, so that
      // the same call gives the same bracket on any machine unless the
      // time limit binds.
      if (bins > out.bins * 64 && out.work * (bins / out.bins) > 2e9) {
        bins = out.bins * 64;
        limited = true;
      }
      // A pass's time and memory grow about in proportion to the grid:
      // where the grid aimed at does not fit what is left of either, the
      // finest grid that does still narrows the bracket.  A pass cut short
      // by the time limit is lost whole, so a grid more than 8 times finer
      // than the last (which leaves the caches) is given twice the time
      // per cell.
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      const double margin = bins > out.bins * 8 ? 2.6 : 1.3;
      const double by_time = out.bins * left / std::max(last_seconds, 1e-3) / margin;
      const double free = budget.limit() - budget.used();
      const double by_memory = out.bins * free / std::max(last_bytes, 1.0) * 0.9;
      if (bins > std::min(by_time, by_memory)) {
        const double fits = std::min(by_time, by_memory);
        if (fits < out.bins * 4) {
          (by_time <= by_memory ? out.timed_out : out.memory_bound) = true;
          break;
        }
        bins = std::floor(fits);
        limited = true;
      }
      // The last three categories exact where their triples cost less
      // than the grid work they save (a layer of this grid's work); an
      // aimed grid then needs a layer's share fewer bins.
      const double l = layers_two;
      const double work = out.work * (bins / out.bins);
      three = layers_two >= 2 && triples * 100 < work * (1 - (l - 1) * (l - 1) / (l * l));
      if (three && !limited) bins *= (l - 1) / l;
    }
    const double h = std::max(t, dp.slack() * 4) / bins;
    PassResult pr_res;
    const auto t0 = Clock::now();
    try {
      pr_res = dp.run(h, log_eps, deadline, three);
    } catch (const OutOfTime&) {
      out.timed_out = true;
      break;
    } catch (const Failure&) {
      if (out.passes == 0) throw;
      out.memory_bound = true;
      break;
    }
    last_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    last_bytes = pr_res.bytes;
    out.work = pr_res.work;
    ++out.passes;
    out.bins = bins;
    const double lower = pr_res.log_lower + std::log1p(-rounding);
    const double upper = std::min(0.0, log_add(pr_res.log_upper, pr_res.log_left_out) +
                                           std::log1p(rounding));
    // Every pass's bracket holds; keep the tightest ends.  The observed
    // outcome and its ties are in the region whatever the grid.
    out.log_lower = std::max({out.log_lower, lower, pr.log_p_observed});
    out.log_upper = out.passes == 1 ? upper : std::min(out.log_upper, upper);
    // Each pass's bounds hold, so crossed bounds are a fault, never an
    // answer.
    if (out.log_upper < out.log_lower - 1e-9) throw Failure("the bracket's bounds crossed");
    const double gap = out.log_upper - out.log_lower;  // log(U / L)
    if (gap <= std::log1p(tol)) {
      out.certified = true;
      break;
    }
    // Left-out mass too large beside the lower bound: leave out less.
    const double target = out.log_lower + std::log(tol * 0.25);
    bool again = false;
    if (pr_res.log_left_out > target || out.log_lower == kNegInf) {
      const double base = out.log_lower == kNegInf ? log_eps - 40 : out.log_lower;
      log_eps = std::min(log_eps - 5, base + std::log(tol * 0.25) -
                                          std::log(4.0 * dp.d() * (pr.n + 1.0)));
      again = true;
    }
    // The grid's band: its width is proportional to the step, and so,
    // closely, is log(U / L) of the band (the tilted law's density changes
    // by a near-constant factor across it; the aim is off by a few tenths
    // of a percent where the statistic has no atoms of large mass).  The
    // next grid aims at 0.95 of the tolerance, less what the left-out mass
    // and the rounding take.
    const double band = pr_res.log_upper;
    const bool refined = band_refined;
    band_refined = false;
    if (out.log_lower > kNegInf && band > out.log_lower) {
      const double taken = std::exp(pr_res.log_left_out - out.log_lower) + 3 * rounding;
      const double aim = std::max(0.5, 0.95 - taken / std::log1p(tol)) * std::log1p(tol);
      if (band - out.log_lower > aim) {
        // Where the statistic has atoms at the threshold the band shrinks
        // more slowly than the step: after a refinement that fell short,
        // at least double.
        const double least = refined ? 2.0 : 1.2;
        const double factor = std::clamp((band - out.log_lower) / aim, least, 4096.0);
        bins *= factor;
        again = true;
        band_refined = true;
      }
    } else if (out.log_lower == kNegInf) {
      bins *= 4;
    }
    if (!again) bins *= 2;
  }
  return out;
}

}  // namespace quillmere::engine
