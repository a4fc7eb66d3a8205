// The simple-null engine.  G-squared, X-squared and -log P are sums of
// per-category pieces convex in the count, so the acceptance region (the
// outcomes less extreme than the observed one) is the lattice of a convex
// set.  A depth-first walk over the first d - 2 counts settles every subtree
// it can from the exact minimum and maximum of the rest (the minimum is the
// min-plus convolution of the remaining pieces, the maximum sits at a
// vertex): a subtree wholly in the rejection region adds its probability,
// a binomial tail over its siblings, and one wholly accepted adds nothing.
// On the last two categories the acceptance region of a line is one
// interval, found from its neighbour's, and the line adds two binomial
// tails.  Every term is a probability of the rejection region itself,
// accumulated in log-scaled form, so tiny p-values keep their precision.
#include "common/fp_strict.h"

#include "engine/simple_region.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "common/failure.h"
#include "engine/simple_tails.h"

namespace quillmere::engine {
namespace {

constexpr double neg_inf = -std::numeric_limits<double>::infinity();

// exp(scale) * (sum + comp): terms far below the largest keep their
// relative precision, and the compensation keeps long runs of additions
// exact to a few units in the last place.
class LogSum {
 public:
  void add_log(double l) {
    if (!(l > neg_inf)) return;
    if (scale_ == neg_inf || l > scale_ + 30) {
      if (scale_ != neg_inf) {
        const double f = std::exp(scale_ - l);
        sum_ *= f;
        comp_ *= f;
      }
      scale_ = l;
    }
    const double v = std::exp(l - scale_);
    const double t = sum_ + v;
    if (std::fabs(sum_) >= std::fabs(v)) {
      comp_ += (sum_ - t) + v;
    } else {
      comp_ += (v - t) + sum_;
    }
    sum_ = t;
  }
  double log_value() const {
    if (scale_ == neg_inf) return neg_inf;
    return scale_ + std::log(sum_ + comp_);
  }

 private:
  double scale_ = neg_inf;
  double sum_ = 0;
  double comp_ = 0;
};

// Binomial coefficients as long doubles: exact while below 2^64.
long double choose_ld(long double top, int k) {
  long double c = 1;
  for (int i = 0; i < k; ++i) c = c * (top - i) / (i + 1);
  return c;
}

// Smallest x in [lo, hi] where pred holds, pred being false then true on
// [lo, hi] and true at hi.  Gallops from the hint, so a run of similar
// searches costs little more than the distance between their answers.
template <typename Pred>
int first_true(const Pred& pred, int lo, int hi, int hint) {
  int h = std::clamp(hint, lo, hi);
  int bad;  // pred(bad) false, or bad == lo - 1
  int good;
  if (pred(h)) {
    good = h;
    int step = 1;
    for (;;) {
      const int c = good - step;
      if (c < lo) {
        bad = lo - 1;
        break;
      }
      if (!pred(c)) {
        bad = c;
        break;
      }
      good = c;
      step *= 2;
    }
  } else {
    bad = h;
    int step = 1;
    for (;;) {
      const int c = bad + step;
      if (c >= hi) {
        good = hi;
        break;
      }
      if (pred(c)) {
        good = c;
        break;
      }
      bad = c;
      step *= 2;
    }
  }
  while (good - bad > 1) {
    const int mid = bad + (good - bad) / 2;
    if (pred(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

// Largest x in [lo, hi] where pred holds, pred being true then false and
// true at lo.
template <typename Pred>
int last_true(const Pred& pred, int lo, int hi, int hint) {
  auto mirrored = [&](int i) { return pred(lo + hi - i); };
  return lo + hi - first_true(mirrored, lo, hi, lo + hi - hint);
}

// The run [a1, a2] of counts in [0, hi] where `open` holds, `open` holding
// on one interval around `at` (the minimiser of the statistic's rest).
// False, leaving a1 and a2 as they are, when it fails at `at` itself.
template <typename Pred>
bool open_run(const Pred& open, int hi, int at, int& a1, int& a2) {
  if (!open(at)) return false;
  a1 = first_true(open, 0, at, at);
  a2 = last_true(open, at, hi, at);
  return true;
}

// splitmix64: the probes' generator, seeded with a constant.
struct Probe64 {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int m) { return static_cast<int>(next() % static_cast<std::uint64_t>(m)); }
};

// log x for x = 0..n (log 0 = -Inf) and log x! from it (log_factorial()).
void log_tables(int n, std::vector<double>& logx, std::vector<double>& lf) {
  const std::size_t w = static_cast<std::size_t>(n) + 2;
  logx.resize(w);
  lf.resize(w - 1);
  logx[0] = neg_inf;
  for (std::size_t x = 1; x < w; ++x) logx[x] = std::log(static_cast<double>(x));
  for (std::size_t x = 0; x + 1 < w; ++x) lf[x] = log_factorial(static_cast<int>(x), logx[x + 1]);
}

// One category's piece of the statistic at count x (log_x its logarithm,
// lf log x!), against expected count e = n p.
inline double statistic_piece(SimpleStatistic type, double x, double log_x, double e,
                              double loge, double logp, double lf) {
  switch (type) {
    case SimpleStatistic::lr:
      return x == 0 ? 0 : 2 * (x * (log_x - loge));
    case SimpleStatistic::pearson:
      return (x - e) * (x - e) / e;
    default:
      return lf - (x == 0 ? 0 : x * logp);
  }
}

// The pieces f(x), x = 0..n, of one category with probability p.
void category_pieces(SimpleStatistic type, int n, double p, const std::vector<double>& logx,
                     const std::vector<double>& lf, double* out) {
  const double e = n * p;
  const double loge = std::log(e);
  const double logp = std::log(p);
  for (int i = 0; i <= n; ++i) {
    out[i] = statistic_piece(type, static_cast<double>(i), logx[i], e, loge, logp, lf[i]);
  }
}

[[noreturn]] void throw_work_limit(double limit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g", limit);
  throw Failure(std::string("the exact evaluation passed ") + buf +
                " units of work, four times options(quillmere.max_work), far beyond its estimate; raise the option to let it finish");
}

class Engine {
 public:
  Engine(const SimpleProblem& problem, MemoryBudget& budget);
  SimpleRegionResult run(double work_limit, double estimate);
  double estimate(int probes);

 private:
  const double* f(int j) const { return f_.data() + static_cast<std::size_t>(j) * (n_ + 1); }
  const double* phi(int j) const { return phi_.data() + static_cast<std::size_t>(j) * (n_ + 1); }
  const double* psi(int j) const { return psi_.data() + static_cast<std::size_t>(j) * (n_ + 1); }
  const int* arg(int j) const { return arg_.data() + static_cast<std::size_t>(j) * (n_ + 1); }

  // A plane's probability relative to its weight, and its outcomes.
  struct PlaneValue {
    double log_p;
    long double size;
  };
  PlaneValue node_value(int k, int r, double s);
  PlaneValue plane_value(int r, double s);
  struct PlaneSymmetry;
  PlaneSymmetry plane_symmetry(int a1, int a2, double s);
  template <bool again>
  double line(int r, double s, double lw, int& lo_hint, int& hi_hint, std::int64_t& size,
              LogSum& sum);
  void tails(int k, int r, int a1, int a2, double lp, int m, LogSum& sum, long double& size);
  void count_work();
  double probe(int k, int r, double s, Probe64& rng);

  int d_;
  int n_;
  double threshold_;
  double delta_;
  std::vector<double> f_;    // pieces f_j(x), x = 0..n, categories in walk order
  std::vector<double> phi_;  // min over counts of categories j.. summing to r
  std::vector<int> arg_;     // category j's count at that minimum
  std::vector<double> psi_;  // max over the same
  std::vector<double> lf_;   // log x!
  std::vector<BinomialTails> tails_;  // count of category k given the rest's total
  LogSum sum_;
  long double size_ = 0;
  double work_ = 0;
  double work_limit_ = 0;
  int until_check_ = 0;
  // The leading categories of equal probability among those before the
  // lines (at most 20): permuting their counts changes neither an
  // outcome's probability nor its statistic, so a line whose counts before
  // it are not in ascending order within the group is the same as the line
  // with them sorted.  Such a line counts once, in canonical order, times
  // its number of distinct permutations, its statistic summed in that order
  // so that every permutation gets the same decisions.  Lines wholly in the
  // rejection region are the exception: they are counted where the walk
  // meets them, since some of their permutations lie in the siblings'
  // tails.  counts_ holds the walk's counts, level by level.
  int group_ = 1;
  std::vector<int> counts_;
  std::vector<int> sorted_;
  std::vector<double> sorted_sum_;
  // The last two categories equally likely: a line's acceptance region is
  // symmetric, t accepted exactly when r - t is.
  bool mirror_lines_ = false;
  // Without table rows for the line tails, the lines carry their tails
  // from line to line (the lines of a plane are neighbours, and a plane's
  // first line is near the last plane's); these point to the cursors of
  // the last level while a plane is summed in plain doubles.
  bool tabled_lines_ = false;
  TailCursor* line_lower_ = nullptr;
  TailCursor* line_upper_ = nullptr;
  // The tails of a node's siblings, per level: siblings come one after
  // another with one trial less, so their tails too are carried.
  std::vector<TailCursor> node_lower_;
  std::vector<TailCursor> node_upper_;
};

Engine::Engine(const SimpleProblem& problem, MemoryBudget& budget)
    : d_(static_cast<int>(problem.p.size())), n_(problem.n), threshold_(problem.threshold) {
  const int d = d_;
  const std::size_t w = static_cast<std::size_t>(n_) + 1;
  budget.take(static_cast<double>(w) * d * (3 * sizeof(double) + sizeof(int)) +
                  static_cast<double>(w + 1) * 2 * sizeof(double),
              "the tables of the exact evaluation");
  // Smallest probabilities first, the two largest last: the projections of
  // the acceptance region onto the leading counts, which the walk visits,
  // are then smallest, and the lines longest.
  std::vector<int> order(d);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return problem.p[a] < problem.p[b]; });
  std::vector<double> p(d);
  for (int j = 0; j < d; ++j) p[j] = problem.p[order[j]];
  while (d >= 4 && group_ < d - 2 && group_ < 20 && p[group_] == p[0]) ++group_;
  counts_.assign(static_cast<std::size_t>(d), 0);
  mirror_lines_ = d >= 2 && p[d - 2] == p[d - 1];

  std::vector<double> logx;
  log_tables(n_, logx, lf_);
  f_.resize(w * d);
  double magnitude = std::fabs(threshold_);
  for (int j = 0; j < d; ++j) {
    double* fj = f_.data() + j * w;
    category_pieces(problem.type, n_, p[j], logx, lf_, fj);
    double top = 0;
    for (std::size_t i = 0; i < w; ++i) top = std::max(top, std::fabs(fj[i]));
    magnitude += top;
  }
  // Bounds are sums in another order than the walk's: decisions from them
  // keep this margin, and what it leaves open is walked.
  delta_ = 64 * d * DBL_EPSILON * magnitude;

  // Min-plus convolution of convex sequences: going from r to r + 1 the
  // minimum adds one unit where the next increment is smaller.
  phi_.resize(w * d);
  arg_.assign(w * d, 0);
  psi_.resize(w * d);
  std::copy(f(d - 1), f(d - 1) + w, phi_.begin() + (d - 1) * w);
  double zero_sum = f(d - 1)[0];
  std::vector<double> top(w);
  for (std::size_t r = 0; r < w; ++r) top[r] = f(d - 1)[r] - f(d - 1)[0];
  for (std::size_t r = 0; r < w; ++r) psi_[(d - 1) * w + r] = zero_sum + top[r];
  for (int k = d - 2; k >= 0; --k) {
    const double* fk = f(k);
    const double* next = phi(k + 1);
    double* out = phi_.data() + k * w;
    int* at = arg_.data() + k * w;
    int x = 0;
    out[0] = fk[0] + next[0];
    for (std::size_t r = 1; r < w; ++r) {
      const double stay = fk[x] + next[r - x];
      const double move = fk[x + 1] + next[r - x - 1];
      if (move < stay) {
        ++x;
        out[r] = move;
      } else {
        out[r] = stay;
      }
      at[r] = x;
    }
    zero_sum += fk[0];
    double* ps = psi_.data() + k * w;
    for (std::size_t r = 0; r < w; ++r) {
      top[r] = std::max(top[r], fk[r] - fk[0]);
      ps[r] = zero_sum + top[r];
    }
  }

  // Category k's count given the total of categories k.. is binomial with
  // q_k = p_k / (p_k + ... + p_d).
  std::vector<double> rest(d + 1, 0);
  for (int j = d - 1; j >= 0; --j) rest[j] = rest[j + 1] + p[j];
  tails_.reserve(d > 1 ? d - 1 : 0);
  for (int k = 0; k + 1 < d; ++k) {
    const double lr = std::log(rest[k]);
    const double q = p[k] / rest[k];
    const double q1 = rest[k + 1] / rest[k];
    node_lower_.emplace_back(q, q1, std::log(p[k]) - lr, std::log(rest[k + 1]) - lr);
    node_upper_.emplace_back(q1, q, std::log(rest[k + 1]) - lr, std::log(p[k]) - lr);
    tails_.emplace_back(p[k] / rest[k], std::log(p[k]) - lr, std::log(rest[k + 1]) - lr, n_, lf_,
                        budget, k == d - 2);
  }
}

void Engine::count_work() {
  work_ += 1;
  if (--until_check_ <= 0) {
    until_check_ = 1 << 14;
    check_interrupt();
    if (work_ > work_limit_) throw_work_limit(work_limit_);
  }
}

// The probability of the siblings x < a1 and x > a2, whose subtrees lie in
// the rejection region, and their number of outcomes (m categories after
// category k).
void Engine::tails(int k, int r, int a1, int a2, double lp, int m, LogSum& sum,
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
Engine::PlaneValue Engine::node_value(int k, int r, double s) {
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

// How a plane's lines fall under the group's symmetry: the counts from
// `first` on are in canonical order, each counting `mult` times (times
// (k + 1) / (run + 1) more at the group's largest count when the plane's
// own category is in the group); the others count only when wholly in the
// rejection region.
struct Engine::PlaneSymmetry {
  bool in_plane = false;  // the plane's category belongs to the group
  int first = 0;
  double mult = 1;
  int run = 0;        // how often the group's largest count before the plane repeats
  double s = 0;       // the statistic before the plane, summed in canonical order
};

Engine::PlaneSymmetry Engine::plane_symmetry(int a1, int a2, double s) {
  PlaneSymmetry sym;
  sym.first = a1;
  sym.s = s;
  if (group_ < 2) return sym;
  const int k = d_ - 3;
  sym.in_plane = group_ == d_ - 2;
  const int members = sym.in_plane ? k : group_;
  const bool canonical = std::is_sorted(counts_.begin(), counts_.begin() + members);
  sorted_.assign(counts_.begin(), counts_.begin() + members);
  std::sort(sorted_.begin(), sorted_.end());
  // Partial sums in ascending order of the counts, and the number of
  // distinct orders of the members' counts.
  const double* f0 = f(0);
  sorted_sum_.assign(static_cast<std::size_t>(members) + 1, 0);
  int run = 0;
  for (int i = 0; i < members; ++i) {
    sorted_sum_[i + 1] = sorted_sum_[i] + f0[sorted_[i]];
    run = i > 0 && sorted_[i] == sorted_[i - 1] ? run + 1 : 1;
    sym.mult = sym.mult * (i + 1) / run;
  }
  sym.run = run;
  if (sym.in_plane) {
    sym.first = canonical ? std::max(a1, sorted_.back()) : a2 + 1;
    return sym;
  }
  sym.first = canonical ? a1 : a2 + 1;
  double sc = sorted_sum_[members];
  for (int j = members; j < k; ++j) sc = sc + f(j)[counts_[j]];
  sym.s = sc;
  return sym;
}

Engine::PlaneValue Engine::plane_value(int r, double s) {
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
double Engine::line(int r, double s, double lw, int& lo_hint, int& hi_hint,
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

SimpleRegionResult Engine::run(double work_limit, double estimate) {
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

// Knuth's estimate of a tree's size: descend at random, multiplying the
// branching factors met; the mean over many descents is unbiased.  The
// work counted is what run() counts: the children not settled by a bound.
double Engine::probe(int k, int r, double s, Probe64& rng) {
  if (k == d_ - 3) {
    const double* fc = f(k);
    const double* line_min = phi(k + 1);
    const double* fa = f(d_ - 2);
    const double* fb = f(d_ - 1);
    auto open = [&](int x) { return (s + fc[x]) + line_min[r - x] < threshold_; };
    int a1 = 0, a2 = 0;
    if (!open_run(open, r, arg(k)[r], a1, a2)) return 0;
    // Lines out of canonical order within the group cost next to nothing.
    double lines = 0;
    for (int x = std::max(a1, plane_symmetry(a1, a2, s).first); x <= a2; ++x) {
      const double s2 = s + fc[x];
      const int rr = r - x;
      if (!(s2 + (fa[0] + fb[rr]) < threshold_ && s2 + (fa[rr] + fb[0]) < threshold_)) lines += 1;
    }
    return lines;
  }
  const double* fk = f(k);
  const double* rest = phi(k + 1);
  const double* most = psi(k + 1);
  auto open = [&](int x) { return (s + fk[x]) + rest[r - x] < threshold_ + delta_; };
  int a1 = 0, a2 = 0;
  if (!open_run(open, r, arg(k)[r], a1, a2)) return 0;
  int kids = 0;
  for (int x = a1; x <= a2; ++x) {
    if (!((s + fk[x]) + most[r - x] < threshold_ - delta_)) ++kids;
  }
  if (kids == 0) return 0;
  int pick = rng.below(kids);
  for (int x = a1; x <= a2; ++x) {
    const double s2 = s + fk[x];
    if (s2 + most[r - x] < threshold_ - delta_) continue;
    if (pick-- == 0) {
      counts_[k] = x;
      return kids * (1 + probe(k + 1, r - x, s2, rng));
    }
  }
  return kids;
}

double Engine::estimate(int probes) {
  if (d_ == 2) return 1;
  Probe64 rng;
  double total = 0;
  for (int i = 0; i < probes; ++i) {
    total += probe(0, n_, 0, rng);
    if ((i & 63) == 63) check_interrupt();
  }
  return total / probes;
}


// Equal probabilities: the statistic and the probability depend on the
// multiset of counts only, so the walk goes over partitions of n into at
// most d parts, each weighted by its number of arrangements.
class Exchangeable {
 public:
  Exchangeable(const SimpleProblem& problem, MemoryBudget& budget)
      : d_(static_cast<int>(problem.p.size())), n_(problem.n), threshold_(problem.threshold) {
    const std::size_t w = static_cast<std::size_t>(n_) + 1;
    budget.take(static_cast<double>(w + 1) * 3 * sizeof(double) +
                    static_cast<double>(d_ + 1) * (sizeof(double) + 2 * sizeof(int)),
                "the tables of the exact evaluation");
    std::vector<double> logx;
    log_tables(n_, logx, lf_);
    f_.resize(w);
    category_pieces(problem.type, n_, problem.p[0], logx, lf_, f_.data());
    const double logp = std::log(problem.p[0]);
    base_ = lf_[n_] + n_ * logp;
    logint_.resize(d_ + 1);
    for (int i = 1; i <= d_; ++i) logint_[i] = std::log(static_cast<double>(i));
  }

  // Partitions of n into at most d parts: the work of run().
  static double partitions(int n, int d) {
    // Three parts or fewer have closed forms (the nearest integer to
    // (n + 3)^2 / 12 for three), saving a pass over n on large totals.
    if (d == 2) return std::floor(n / 2.0) + 1;
    if (d == 3) return std::nearbyint((n + 3.0) * (n + 3.0) / 12);
    std::vector<double> ways(static_cast<std::size_t>(n) + 1, 0);
    ways[0] = 1;
    for (int part = 1; part <= d; ++part) {
      for (int m = part; m <= n; ++m) ways[m] += ways[m - part];
    }
    return ways[n];
  }

  SimpleRegionResult run(double work_limit) {
    work_limit_ = work_limit;
    until_check_ = 1 << 14;
    walk(0, n_, n_, 0, 0, 0, 0, 1);
    SimpleRegionResult out;
    out.log_p = sum_.log_value();
    out.size = static_cast<double>(size_);
    out.work = work_;
    return out;
  }

 private:
  // Position k of a non-increasing sequence, at most `cap`, the rest
  // summing to r; `run` earlier positions equal `cap`.  s: the statistic so
  // far, lw: -sum log x_i!, lm: log(k! / prod of run lengths!), mult the
  // same as a number.
  void walk(int k, int r, int cap, int run, double s, double lw, double lm, long double mult) {
    if (k == d_ || r == 0) {
      // The remaining positions hold zeros, one run of them.
      const int zeros = d_ - k;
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
    const int low = (r + slots - 1) / slots;
    for (int x = std::min(cap, r); x >= low; --x) {
      const int len = x == cap ? run + 1 : 1;
      walk(k + 1, r - x, x, len, s + f_[x], lw - lf_[x], lm + logint_[k + 1] - logint_[len],
           mult * (k + 1) / len);
    }
  }

  void count_work() {
    work_ += 1;
    if (--until_check_ <= 0) {
      until_check_ = 1 << 14;
      check_interrupt();
      if (work_ > work_limit_) throw_work_limit(work_limit_);
    }
  }

  int d_;
  int n_;
  double threshold_;
  double base_ = 0;
  std::vector<double> lf_;
  std::vector<double> f_;
  std::vector<double> logint_;
  LogSum sum_;
  long double size_ = 0;
  double work_ = 0;
  double work_limit_ = 0;
  int until_check_ = 0;
};


// Three categories: the walk is over the count of the least likely one,
// each of its values a line over the other two, so the work is the number
// of lines that meet the acceptance region, about the square root of n.
// Nothing is tabled over 0..n: each category's pieces and log factorials
// are kept over the window of counts the walk reaches, and the lines'
// binomial tails come from their neighbours' (TailCursor), outward from
// the middle line.
class ThreeCategories {
 public:
  ThreeCategories(const SimpleProblem& problem, MemoryBudget& budget)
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
        cache_[j] = cache_[same];
      } else {
        owned_[j] = Window(type_, n_, p[j]);
        cache_[j] = &owned_[j];
      }
      lp_[j] = std::log(p[j]) - log_rest0;
    }
    mirror_ = p[1] == p[2];
    q0_ = p[0] / rest0;
    one_minus_q0_ = rest1 / rest0;
    log_1mq0_ = log_rest1 - log_rest0;
    q_ = p[1] / rest1;
    one_minus_q_ = p[2] / rest1;
    log_q_ = std::log(p[1]) - log_rest1;
    log_1mq_ = std::log(p[2]) - log_rest1;
    lfn_ = log_factorial(n_);
  }

  // The number of lines the walk will take; -1 when even the most likely
  // line is wholly in the rejection region.
  double lines() {
    int x = static_cast<int>(std::nearbyint(n_ * q0_));
    x = std::clamp(x, 0, n_);
    double gx = g(x);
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

  SimpleRegionResult run() {
    SimpleRegionResult out;
    out.work = static_cast<double>(a2_) - a1_ + 1;
    const double n1 = static_cast<double>(n_) + 1;
    long double size = 0;
    // The counts past a1 and a2: every line there lies in the region.
    if (a1_ > 0) {
      TailCursor low(q0_, one_minus_q0_, lp_[0], log_1mq0_);
      const int k = a1_ - 1;
      add(log_binomial(k, lp_[0], log_1mq0_), low.factor(n_, k));
      size += static_cast<long double>(a1_) * n1 - static_cast<long double>(a1_) * (a1_ - 1) / 2;
    }
    if (a2_ < n_) {
      TailCursor high(one_minus_q0_, q0_, log_1mq0_, lp_[0]);
      const int k = n_ - a2_ - 1;
      add(log_binomial(a2_ + 1, lp_[0], log_1mq0_), high.factor(n_, k));
      size += static_cast<long double>(n_ - a2_) * (n_ - a2_ + 1) / 2;
    }
    TailCursor lower(q_, one_minus_q_, log_q_, log_1mq_);
    TailCursor upper(one_minus_q_, q_, log_1mq_, log_q_);
    Hints h{-1, -1, -1};
    std::int64_t lines_size = 0;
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

  SimpleRegionResult everything() const {
    SimpleRegionResult out;
    out.log_p = 0;
    out.size = static_cast<double>(choose_ld(static_cast<long double>(n_) + 2, 2));
    out.work = 1;
    out.ran = true;
    return out;
  }

 private:
  // One category's pieces and log factorials over a window of counts that
  // widens (at least doubling) as the walk asks for more.
  class Window {
   public:
    Window() = default;
    Window(SimpleStatistic type, int n, double p)
        : type_(type), n_(n), e_(n * p), loge_(std::log(n * p)), logp_(std::log(p)) {}
    double f(int x, MemoryBudget& budget) {
      if (x < lo_ || x >= hi_) grow(x, budget);
      return f_[static_cast<std::size_t>(x - lo_)];
    }
    // Log factorials are made as they are asked for, except for "prob",
    // whose pieces need them all (the lines ask for a few per line).
    double lf(int x, MemoryBudget& budget) {
      if (x < lo_ || x >= hi_) grow(x, budget);
      double& v = lf_[static_cast<std::size_t>(x - lo_)];
      if (std::isnan(v)) v = log_factorial(x);
      return v;
    }

   private:
    void grow(int x, MemoryBudget& budget) {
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
      budget.take(2.0 * ((hi - lo) - (hi_ - lo_)) * sizeof(double),
                  "the tables of the exact evaluation");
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
        if (type_ == SimpleStatistic::pearson) {
          lf[at] = std::numeric_limits<double>::quiet_NaN();
          f[at] = statistic_piece(type_, v, 0, e_, loge_, logp_, 0);
          continue;
        }
        if (log_i == neg_inf && i > 0) log_i = std::log(v);
        const double log_next = std::log(v + 1);
        lf[at] = type_ == SimpleStatistic::prob ? log_factorial(i, log_next)
                                                : std::numeric_limits<double>::quiet_NaN();
        f[at] = statistic_piece(type_, v, log_i, e_, loge_, logp_, lf[at]);
        log_i = log_next;
      }
      f_.swap(f);
      lf_.swap(lf);
      lo_ = lo;
      hi_ = hi;
    }

    SimpleStatistic type_ = SimpleStatistic::lr;
    int n_ = 0;
    double e_ = 0;
    double loge_ = 0;
    double logp_ = 0;
    int lo_ = 0;
    int hi_ = 0;
    std::vector<double> f_;
    std::vector<double> lf_;
  };

  struct Hints {
    int ts;
    int lo;
    int hi;
  };

  double fa(int t) { return cache_[1]->f(t, budget_); }
  double fb(int t) { return cache_[2]->f(t, budget_); }

  // The smallest sum of the line's pieces over (t, r - t), and its t, from
  // a hint: the sum is convex in t.
  double line_min(int r, int& ts) {
    int t = ts < 0 ? static_cast<int>(std::nearbyint(r * q_)) : ts;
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
    while (!moved && t > 0) {
      const double w = fa(t - 1) + fb(r - t + 1);
      if (!(w < v)) break;
      v = w;
      --t;
    }
    ts = t;
    return v;
  }

  // The least statistic with the first count at x.
  double g(int x) {
    int ts = -1;
    return cache_[0]->f(x, budget_) + line_min(n_ - x, ts);
  }

  // log P(X = k), X ~ Bin(n, q).
  double log_binomial(int k, double log_q, double log_1mq) const {
    return lfn_ - log_factorial(k) - log_factorial(n_ - k) + k * log_q + (n_ - k) * log_1mq;
  }

  // One line, x0 = x: its two runs of rejected outcomes, each as its first
  // term times the tail's factor.
  void line(int x, Hints& h, TailCursor& lower, TailCursor& upper, std::int64_t& size) {
    const int r = n_ - x;
    const double s = cache_[0]->f(x, budget_);
    const double lead = lfn_ - cache_[0]->lf(x, budget_) + x * lp_[0];
    line_min(r, h.ts);
    auto accepted = [&](int t) { return s + (fa(t) + fb(r - t)) < threshold_; };
    const int ts = h.ts;
    const int lo = first_true(accepted, 0, ts, h.lo < 0 ? ts : h.lo);
    const int hi = mirror_ ? r - lo : last_true(accepted, ts, r, h.hi < 0 ? ts : h.hi);
    h.lo = lo;
    h.hi = hi;
    size += lo + (r - hi);
    if (lo > 0) {
      const int k = lo - 1;
      const double lw = lead - cache_[1]->lf(k, budget_) - cache_[2]->lf(r - k, budget_) +
                        k * lp_[1] + (r - k) * lp_[2];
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

  // exp(lw) * factor into a sum scaled by its first term: terms below
  // exp(-745) of it vanish, far below its last place.
  void add(double lw, double factor) {
    if (!(factor > 0) || !(lw > neg_inf)) return;
    if (scale_ == neg_inf) scale_ = lw;
    if (lw > scale_ + 600) {
      sum_ *= std::exp(scale_ - lw);
      scale_ = lw;
    }
    sum_ += std::exp(lw - scale_) * factor;
  }

  SimpleStatistic type_;
  int n_;
  double threshold_;
  MemoryBudget& budget_;
  Window owned_[3];
  Window* cache_[3] = {nullptr, nullptr, nullptr};
  double lp_[3] = {0, 0, 0};  // log p_j
  bool mirror_ = false;
  double q0_ = 0;
  double one_minus_q0_ = 0;
  double log_1mq0_ = 0;
  double q_ = 0;
  double one_minus_q_ = 0;
  double log_q_ = 0;
  double log_1mq_ = 0;
  double lfn_ = 0;
  int xs_ = 0;
  int a1_ = 0;
  int a2_ = 0;
  double scale_ = neg_inf;
  double sum_ = 0;
};

}  // namespace

SimpleRegionResult simple_region(const SimpleProblem& problem, MemoryBudget& budget, int probes,
                                 double max_work, double other_work) {
  if (problem.p.size() == 3) {
    ThreeCategories three(problem, budget);
    const double lines = three.lines();
    if (lines < 0) return three.everything();
    if (lines > max_work || lines > other_work) {
      SimpleRegionResult out;
      out.estimate = lines;
      return out;
    }
    SimpleRegionResult out = three.run();
    out.estimate = lines;
    return out;
  }
  bool equal = true;
  for (double v : problem.p) equal = equal && v == problem.p[0];
  if (equal && problem.p.size() > 2) {
    // A partition costs about twice a line of the general walk.
    const double parts = 2 * Exchangeable::partitions(problem.n, static_cast<int>(problem.p.size()));
    budget.take(static_cast<double>(problem.n + 1) * sizeof(double),
                "the tables of the exact evaluation");
    if (parts <= max_work && parts <= other_work && (probes == 0 || parts < 1e5)) {
      Exchangeable ex(problem, budget);
      SimpleRegionResult out = ex.run(4 * max_work);
      out.estimate = parts;
      out.ran = true;
      return out;
    }
    if (probes > 0) {
      Engine engine(problem, budget);
      const double estimate = engine.estimate(probes);
      if (parts <= estimate && parts <= max_work && parts <= other_work) {
        Exchangeable ex(problem, budget);
        SimpleRegionResult out = ex.run(4 * max_work);
        out.estimate = parts;
        out.ran = true;
        return out;
      }
      if (estimate > max_work || estimate > other_work) {
        SimpleRegionResult out;
        out.estimate = std::min(estimate, parts);
        return out;
      }
      SimpleRegionResult out = engine.run(4 * max_work, estimate);
      out.estimate = estimate;
      out.ran = true;
      return out;
    }
  }
  Engine engine(problem, budget);
  const double estimate = probes > 0 ? engine.estimate(probes) : 0;
  if (estimate > max_work || estimate > other_work) {
    SimpleRegionResult out;
    out.estimate = estimate;
    return out;
  }
  SimpleRegionResult out = engine.run(4 * max_work, estimate);
  out.estimate = estimate;
  out.ran = true;
  return out;
}

}  // namespace quillmere::engine
