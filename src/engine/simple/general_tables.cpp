// The general walk's tables, made before it starts: the categories in walk
// order, their pieces, the least and largest statistic of the categories
// from each one on (the bounds that settle subtrees), and the binomial
// tails of each level.
#include "common/fp_strict.h"

#include "engine/simple/general_walk.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "engine/simple/pieces.h"

namespace quillmere::engine::simple {

GeneralWalk::GeneralWalk(const SimpleProblem& problem, MemoryBudget& budget)
    : d_(static_cast<int>(problem.p.size())), n_(problem.n), threshold_(problem.threshold) {
  const int d = d_;
  const std::size_t w = static_cast<std::size_t>(n_) + 1;
  // The tables over counts (pieces, their least and largest sums, the
  // arguments of the least, log x and log x!), and per category its
  // probability, its place in the walk's order, its count, the rest's
  // probability and the binomial tails of its level.
  budget.take(static_cast<double>(w) * d * (3 * sizeof(double) + sizeof(int)) +
                  static_cast<double>(w + 1) * 2 * sizeof(double) +
                  (static_cast<double>(d) + 1) *
                      (2 * sizeof(double) + 2 * sizeof(int) + 2 * sizeof(TailCursor) +
                       sizeof(BinomialTails)),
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
    category_pieces(problem.type, problem.lambda, n_, p[j], logx, lf_, fj);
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
  // The largest rise of any category so far, needed only while the tables
  // are built.
  BudgetShare top_share(budget, static_cast<double>(w) * sizeof(double),
                        "the tables of the exact evaluation");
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

}  // namespace quillmere::engine::simple
