// The evaluation by two halves of the categories (split_halves.h).  A half's
// outcomes with a given total are listed by a depth-first pass over its
// categories, least likely first; inside a run of equally likely categories
// the counts do not increase, and an item stands for its distinct
// rearrangements (its multiplicity), so a uniform null lists multisets of
// counts instead of sequences.
#include "common/fp_strict.h"

#include "engine/simple/split_halves.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <vector>

#include "common/failure.h"
#include "engine/simple/log_sum.h"
#include "engine/simple/pieces.h"

namespace quillmere::engine {
namespace {

using simple::LogSum;
using simple::neg_inf;

struct Item {
  double s;     // the half's part of the statistic
  double lw;    // log of the half's weight: sum of x log p - log x!, and log multiplicity
  double mult;  // the outcomes the item stands for
};

// One half of the categories: their pieces and log weights for counts
// 0..n, and which of them continue a run of equal probability.
class Half {
 public:
  Half(const std::vector<const double*>& f, const std::vector<const double*>& lw,
       const std::vector<bool>& same)
      : f_(f), lw_(lw), same_(same), g_(static_cast<int>(f.size())), x_(f.size(), 0),
        to_end_(f.size(), false) {
    // to_end_[j]: categories j..g-1 form one run, so their counts, which do
    // not increase, give category j at least its share of what is left.
    for (int j = g_ - 1; j >= 0; --j) {
      to_end_[j] = j == g_ - 1 || (same_[j + 1] && to_end_[j + 1]);
    }
  }

  // Every item of total exactly m, appended to `out`.
  void list(int m, std::vector<Item>& out) {
    out_ = &out;
    visit(0, m, 0.0, 0.0, 1.0, 1, 1);
  }

  // The number of items of total exactly m, without listing them (at most
  // C(m + g - 1, g - 1)).
  static double bound(int m, int g) {
    double c = 1;
    for (int i = 1; i < g; ++i) c = c * (m + i) / i;
    return c;
  }

 private:
  // Category j gets its count; `run` is the length of the current run of
  // equal probabilities so far and `streak` how many of its last counts are
  // equal, so the multiplicity grows by run / streak at each step (each
  // step's value is a multinomial coefficient, so the division is exact).
  void visit(int j, int left, double s, double lw, double mult, int run, int streak) {
    if (j == g_ - 1) {
      place(j, left, s, lw, mult, run, streak);
      return;
    }
    if (j == g_ - 2) {
      last_two(j, left, s, lw, mult, run, streak);
      return;
    }
    const int top = (j > 0 && same_[j]) ? std::min(left, x_[j - 1]) : left;
    const int low = to_end_[j] ? (left + g_ - 1 - j) / (g_ - j) : 0;
    for (int x = low; x <= top; ++x) {
      x_[j] = x;
      int r = run, k = streak;
      double mu = mult;
      extend_run(j > 0 && same_[j], x, j > 0 ? x_[j - 1] : 0, &r, &k, &mu);
      visit(j + 1, left - x, s + f_[j][x], lw + lw_[j][x], mu, r, k);
    }
  }
  // A category's count x after the previous one's, `prev`: within a run
  // of equal probabilities the run and the streak of equal counts grow
  // and the multiplicity by run / streak; a new run starts at 1.
  static void extend_run(bool same, int x, int prev, int* run, int* streak, double* mult) {
    if (same) {
      ++*run;
      *streak = (x == prev) ? *streak + 1 : 1;
      *mult = *mult * *run / *streak;
    } else {
      *run = 1;
      *streak = 1;
    }
  }

  // The last two categories in one loop: the count of the last is what is
  // left.  The same steps as visit() then place(), in the same order of
  // operations, without a call per item.
  void last_two(int j, int left, double s, double lw, double mult, int run, int streak) {
    const bool same_j = j > 0 && same_[j];
    const bool same_l = same_[j + 1];
    const int top = same_j ? std::min(left, x_[j - 1]) : left;
    const int low = to_end_[j] ? (left + g_ - 1 - j) / (g_ - j) : 0;
    const double* fj = f_[j];
    const double* wj = lw_[j];
    const double* fl = f_[j + 1];
    const double* wl = lw_[j + 1];
    std::vector<Item>& out = *out_;
    for (int x = low; x <= top; ++x) {
      const int y = left - x;
      if (same_l && y > x) continue;
      int r = run, k = streak;
      double mu = mult;
      extend_run(same_j, x, j > 0 ? x_[j - 1] : 0, &r, &k, &mu);
      if (same_l) extend_run(true, y, x, &r, &k, &mu);
      const double s1 = s + fj[x];
      const double lw1 = lw + wj[x];
      out.push_back({s1 + fl[y], lw1 + wl[y] + (mu > 1 ? std::log(mu) : 0.0), mu});
    }
  }
  void place(int j, int x, double s, double lw, double mult, int run, int streak) {
    if (j > 0 && same_[j]) {
      if (x > x_[j - 1]) return;
      extend_run(true, x, x_[j - 1], &run, &streak, &mult);
    }
    x_[j] = x;
    out_->push_back({s + f_[j][x], lw + lw_[j][x] + (mult > 1 ? std::log(mult) : 0.0), mult});
  }

  std::vector<const double*> f_, lw_;
  std::vector<bool> same_;
  int g_;
  std::vector<int> x_;
  std::vector<bool> to_end_;
  std::vector<Item>* out_ = nullptr;
};

// Sorts items by s: a radix sort on a 22-bit key that is s's place
// between the list's least and largest value (monotone in s), two passes
// of 11 bits, then insertion by the exact value, which moves only items
// whose keys tie.  Linear where a comparison sort's log factor was most of
// the evaluation's time.
void sort_by_s(std::vector<Item>& v, std::vector<Item>& tmp) {
  const std::size_t len = v.size();
  double lo = 0, hi = 0;
  if (len > 0) lo = hi = v.front().s;
  for (const Item& it : v) {
    lo = std::min(lo, it.s);
    hi = std::max(hi, it.s);
  }
  const double range = hi - lo;
  if (len < 64 || !(range > 0) || !std::isfinite(range)) {
    std::sort(v.begin(), v.end(), [](const Item& a, const Item& b) { return a.s < b.s; });
    return;
  }
  const double scale = 4194303.0 / range;  // 2^22 - 1
  auto key = [lo, scale](double x) {
    // (x - lo) and the product round monotonically, so keys never invert
    // the order; the clamp guards the top end's rounding.
    const double k = (x - lo) * scale;
    return std::min(static_cast<std::uint32_t>(k), std::uint32_t{4194303});
  };
  tmp.resize(len);
  std::vector<Item>* from = &v;
  std::vector<Item>* to = &tmp;
  std::size_t count[2048];
  for (int pass = 0; pass < 2; ++pass) {
    const int shift = 11 * pass;
    std::fill(std::begin(count), std::end(count), std::size_t{0});
    for (const Item& it : *from) ++count[(key(it.s) >> shift) & 2047];
    std::size_t at = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = at;
      at += here;
    }
    for (const Item& it : *from) (*to)[count[(key(it.s) >> shift) & 2047]++] = it;
    std::swap(from, to);
  }
  if (from != &v) v.swap(tmp);
  for (std::size_t i = 1; i < len; ++i) {
    if (!(v[i].s < v[i - 1].s)) continue;
    const Item it = v[i];
    std::size_t j = i;
    while (j > 0 && it.s < v[j - 1].s) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = it;
  }
}

// The halves: categories sorted by probability, the first d / 2 on one side.
struct Layout {
  std::vector<int> order;
  int h = 0;
};
Layout layout(std::span<const double> p) {
  Layout out;
  out.order.resize(p.size());
  std::iota(out.order.begin(), out.order.end(), 0);
  std::stable_sort(out.order.begin(), out.order.end(), [&](int a, int b) { return p[a] < p[b]; });
  out.h = static_cast<int>(p.size()) / 2;
  return out;
}

// Items of a half with every total 0..n: C(n + g, g), divided by the
// orderings its runs of equal probabilities leave out.
double half_items(int n, const std::vector<double>& q) {
  double c = 1;
  const int g = static_cast<int>(q.size());
  for (int i = 1; i <= g; ++i) c = c * (n + i) / i;
  int run = 1;
  for (int j = 1; j <= g; ++j) {
    if (j < g && q[j] == q[j - 1]) {
      ++run;
      continue;
    }
    for (int i = 2; i <= run; ++i) c /= i;
    run = 1;
  }
  return c;
}

}  // namespace

double split_items(int n, std::span<const double> p) {
  const Layout lay = layout(p);
  std::vector<double> a, b;
  for (std::size_t j = 0; j < p.size(); ++j) {
    (static_cast<int>(j) < lay.h ? a : b).push_back(p[lay.order[j]]);
  }
  return half_items(n, a) + half_items(n, b);
}

SplitResult split_region(const SimpleProblem& pr, MemoryBudget& budget) {
  const int d = static_cast<int>(pr.p.size());
  const int n = pr.n;
  if (d < 2 || n < 1) throw Failure("the split evaluation needs two categories and one count");
  const Layout lay = layout(pr.p);
  const std::size_t np1 = static_cast<std::size_t>(n) + 1;
  const int ga = lay.h, gb = d - lay.h;
  // The tables (pieces and log weights per category, logs and log
  // factorials), then the largest list of each half and the right half's
  // suffix sums.
  budget.take((2.0 * d + 3) * static_cast<double>(np1) * sizeof(double), "the split evaluation's tables");
  const double most_a = Half::bound(n, ga), most_b = Half::bound(n, gb);
  budget.take(most_a * sizeof(Item) + most_b * (sizeof(Item) + 3 * sizeof(double)) +
                  std::max(most_a, most_b) * sizeof(Item),
              "the split evaluation's lists");

  std::vector<double> logx, lf;
  simple::log_tables(n, logx, lf);
  std::vector<std::vector<double>> pieces(static_cast<std::size_t>(d)), weights(static_cast<std::size_t>(d));
  std::vector<const double*> fa, fb, wa, wb;
  std::vector<bool> sa, sb;
  for (int j = 0; j < d; ++j) {
    const int c = lay.order[j];
    const double pj = pr.p[c];
    pieces[j].resize(np1);
    weights[j].resize(np1);
    simple::category_pieces(pr.type, pr.lambda, n, pj, logx, lf, pieces[j].data());
    const double lp = std::log(pj);
    for (std::size_t x = 0; x < np1; ++x) weights[j][x] = (x == 0 ? 0.0 : x * lp) - lf[x];
    const bool same = j > 0 && pr.p[lay.order[j - 1]] == pj && (j != ga);
    if (j < ga) {
      fa.push_back(pieces[j].data());
      wa.push_back(weights[j].data());
      sa.push_back(same);
    } else {
      fb.push_back(pieces[j].data());
      wb.push_back(weights[j].data());
      sb.push_back(same);
    }
  }
  Half left(fa, wa, sa), right(fb, wb, sb);
  std::vector<Item> la, lb;
  la.reserve(static_cast<std::size_t>(most_a));
  lb.reserve(static_cast<std::size_t>(most_b));
  std::vector<Item> spare;
  spare.reserve(static_cast<std::size_t>(std::max(most_a, most_b)));
  std::vector<double> suf_w, suf_c, suf_u;
  suf_w.reserve(static_cast<std::size_t>(most_b) + 1);
  suf_c.reserve(static_cast<std::size_t>(most_b) + 1);
  suf_u.reserve(static_cast<std::size_t>(most_b) + 1);

  const double thr = pr.threshold;
  const double log_nfact = lf[np1 - 1];
  // Terms this far below their block's largest are summed apart (exactly,
  // in logs) or, on the sorted side, bounded.
  const double deep = -700;
  LogSum total, bound;
  long double size = 0;
  for (int m = 0; m <= n; ++m) {
    la.clear();
    lb.clear();
    left.list(m, la);
    right.list(n - m, lb);
    check_interrupt();
    if (la.empty() || lb.empty()) continue;
    // The right half's items that no left item lifts to the threshold are
    // dropped, and those that every left item does are summed once; only
    // the others are sorted.  (Subtraction rounds monotonically, so these
    // agree with the comparison each pair would make.)
    double min_a = la.front().s, max_a = la.front().s;
    for (const Item& a : la) {
      min_a = std::min(min_a, a.s);
      max_a = std::max(max_a, a.s);
    }
    const double never = thr - max_a, always = thr - min_a;
    double ref = neg_inf;
    std::size_t kept = 0;
    for (const Item& b : lb) {
      if (b.s < never) continue;
      ref = std::max(ref, b.lw);
      lb[kept++] = b;
    }
    if (kept == 0) continue;
    lb.resize(kept);
    double all_w = 0, all_c = 0, all_u = 0;
    kept = 0;
    for (const Item& b : lb) {
      if (b.s >= always) {
        const double rel = b.lw - ref;
        if (rel < deep) all_u += b.mult; else all_w += std::exp(rel);
        all_c += b.mult;
      } else {
        lb[kept++] = b;
      }
    }
    lb.resize(kept);
    sort_by_s(lb, spare);
    const std::size_t nb = lb.size();
    suf_w.assign(nb + 1, all_w);
    suf_c.assign(nb + 1, all_c);
    suf_u.assign(nb + 1, all_u);
    for (std::size_t i = nb; i-- > 0;) {
      const double rel = lb[i].lw - ref;
      const bool under = rel < deep;
      suf_w[i] = suf_w[i + 1] + (under ? 0.0 : std::exp(rel));
      suf_u[i] = suf_u[i + 1] + (under ? lb[i].mult : 0.0);
      suf_c[i] = suf_c[i + 1] + lb[i].mult;
    }
    // The block's sum, scaled by its largest term so far.
    double scale = neg_inf, sum = 0;
    LogSum apart;
    // The left half in increasing s: the threshold each item leaves for the
    // right half falls, so the first right item that reaches it only moves
    // down.
    sort_by_s(la, spare);
    std::size_t first = nb;
    for (const Item& a : la) {
      const double need = thr - a.s;
      while (first > 0 && !(lb[first - 1].s < need)) --first;
      if (suf_c[first] == 0) continue;
      size += static_cast<long double>(a.mult) * suf_c[first];
      if (suf_u[first] > 0) bound.add_log(a.lw + ref + deep + std::log(suf_u[first]) + log_nfact);
      const double w = suf_w[first];
      if (!(w > 0)) continue;
      if (a.lw > scale) {
        if (scale > neg_inf) {
          const double r = a.lw - scale;
          if (r > -deep) {
            apart.add_log(scale + std::log(sum));
            sum = 0;
          } else {
            sum *= std::exp(-r);
          }
        }
        scale = a.lw;
      }
      const double rel = a.lw - scale;
      if (rel < deep) {
        apart.add_log(a.lw + std::log(w));
      } else {
        sum += std::exp(rel) * w;
      }
    }
    if (sum > 0) apart.add_log(scale + std::log(sum));
    const double block = apart.log_value();
    if (block > neg_inf) total.add_log(block + ref + log_nfact);
  }
  SplitResult out;
  out.log_p = total.log_value();
  const double extra = bound.log_value();
  out.log_upper = extra == neg_inf ? out.log_p
                  : out.log_p == neg_inf ? extra
                  : std::max(out.log_p, extra) + std::log1p(std::exp(std::min(out.log_p, extra) - std::max(out.log_p, extra)));
  out.size = static_cast<double>(size);
  return out;
}

}  // namespace quillmere::engine
