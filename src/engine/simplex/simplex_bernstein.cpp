// Best-first subdivision of the simplex for a polynomial in Bernstein
// form.  Coefficients are indexed by the rank of their composition (stars
// and bars: the bars' positions as a combination, ranked by the
// combinatorial number system).  Splitting the edge (i, j) of a sub-simplex
// runs, for every set of the other exponents, the univariate de Casteljau
// step at 1/2 along that edge; the child that keeps vertex i takes the left
// half, the one that keeps vertex j the right half.  A corner coefficient is
// the polynomial's value at that vertex, so the values at all vertices
// visited give the lower bound.
#include "common/fp_strict.h"

#include "engine/simplex/simplex_bernstein.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <queue>
#include <string>

#include "common/failure.h"

namespace quillmere::engine {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

class Compositions {
 public:
  Compositions(unsigned k, unsigned N) : k_(k), N_(N), choose_((N + k) * k, 0.0) {
    for (unsigned n = 0; n < N + k; ++n) {
      at(n, 0) = 1;
      for (unsigned j = 1; j < k && j <= n; ++j) at(n, j) = at(n - 1, j - 1) + (j <= n - 1 ? at(n - 1, j) : 0);
    }
    size_ = k == 1 ? 1 : at(N + k - 1, k - 1);
  }

  double size() const { return size_; }

  std::size_t rank(const unsigned* alpha) const {
    double r = 0;
    unsigned s = 0;
    for (unsigned j = 0; j + 1 < k_; ++j) {
      s += alpha[j];
      r += at(s + j, j + 1);
    }
    return static_cast<std::size_t>(r);
  }

  // Every composition, in rank order, k entries each.
  std::vector<unsigned> all() const {
    std::vector<unsigned> out(static_cast<std::size_t>(size_) * k_);
    std::vector<unsigned> alpha(k_, 0);
    fill(alpha, 0, N_, out);
    return out;
  }

 private:
  double& at(unsigned n, unsigned j) { return choose_[n * k_ + j]; }
  double at(unsigned n, unsigned j) const { return j > n ? 0.0 : choose_[n * k_ + j]; }

  void fill(std::vector<unsigned>& alpha, unsigned pos, unsigned left,
            std::vector<unsigned>& out) const {
    if (pos + 1 == k_) {
      alpha[pos] = left;
      const std::size_t r = rank(alpha.data());
      std::copy(alpha.begin(), alpha.end(), out.begin() + r * k_);
      return;
    }
    for (unsigned a = 0; a <= left; ++a) {
      alpha[pos] = a;
      fill(alpha, pos + 1, left - a, out);
    }
  }

  unsigned k_, N_;
  std::vector<double> choose_;
  double size_;
};

struct Node {
  std::vector<double> vertices;  // k x k, one vertex per row
  std::vector<double> coef;
  double err;
  double ub;
  bool operator<(const Node& o) const { return ub < o.ub; }
};

}  // namespace

SimplexSupremum simplex_supremum(unsigned k, unsigned N, std::span<const double> counts,
                                 std::span<const double> beta, double tol, double max_splits,
                                 double max_seconds, MemoryBudget& budget) {
  if (k < 2 || counts.size() != beta.size() * k) {
    throw Failure("simplex_supremum: `counts` must hold k entries per coefficient");
  }
  const auto start = std::chrono::steady_clock::now();
  const Compositions comps(k, N);
  const double M = comps.size();
  budget.take(M * (k * sizeof(unsigned) + 3 * sizeof(double)), "the Bernstein coefficients");
  const std::vector<unsigned> all = comps.all();
  const std::size_t m = static_cast<std::size_t>(M);

  std::vector<double> root(m, 0.0);
  std::vector<unsigned> alpha(k);
  for (std::size_t r = 0; r < beta.size(); ++r) {
    unsigned total = 0;
    for (unsigned j = 0; j < k; ++j) {
      alpha[j] = static_cast<unsigned>(counts[r * k + j]);
      total += alpha[j];
    }
    if (total != N) throw Failure("simplex_supremum: a composition does not sum to N");
    root[comps.rank(alpha.data())] += beta[r];
  }

  SimplexSupremum out{0, 0, std::vector<double>(k, 1.0 / k), 0, true};
  // A split's level of de Casteljau rounds each coefficient once.
  const double split_err = (N + 2) * eps;
  auto corners = [&](const Node& node) {
    for (unsigned l = 0; l < k; ++l) {
      std::fill(alpha.begin(), alpha.end(), 0u);
      alpha[l] = N;
      const double v = node.coef[comps.rank(alpha.data())] * (1 - node.err);
      if (v > out.lower) {
        out.lower = v;
        out.at.assign(node.vertices.begin() + l * k, node.vertices.begin() + (l + 1) * k);
      }
    }
  };
  auto finish = [&](Node& node) {
    node.ub = *std::max_element(node.coef.begin(), node.coef.end()) * (1 + node.err);
  };

  // Each node kept holds m coefficients; what the budget has left bounds
  // how many may be open at once.
  const double node_bytes = (m + k * k) * sizeof(double) + 64;
  const double room = std::max(4.0, (budget.limit() - budget.used()) / node_bytes - 2);

  std::priority_queue<Node> open;
  Node first{std::vector<double>(k * k, 0.0), root, 4 * eps, 0};
  for (unsigned l = 0; l < k; ++l) first.vertices[l * k + l] = 1;
  finish(first);
  corners(first);
  open.push(std::move(first));
  double closed = 0;
  std::vector<double> fiber, level;
  std::vector<std::size_t> where;
  long steps = 0;
  while (!open.empty()) {
    const Node& top = open.top();
    if (top.ub <= out.lower * (1 + tol)) break;
    if (out.splits >= max_splits || static_cast<double>(open.size()) + 2 > room) break;
    if ((++steps & 7) == 0) {
      check_interrupt();
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() > max_seconds) break;
    }
    Node node = top;
    open.pop();
    // The longest edge.
    unsigned ei = 0, ej = 1;
    double longest = -1;
    for (unsigned a = 0; a < k; ++a) {
      for (unsigned b = a + 1; b < k; ++b) {
        double d2 = 0;
        for (unsigned c = 0; c < k; ++c) {
          const double diff = node.vertices[a * k + c] - node.vertices[b * k + c];
          d2 += diff * diff;
        }
        if (d2 > longest) {
          longest = d2;
          ei = a;
          ej = b;
        }
      }
    }
    if (longest < 1e-28) {
      closed = std::max(closed, node.ub);
      continue;
    }
    Node left{node.vertices, std::vector<double>(m), node.err + split_err, 0};
    Node right{node.vertices, std::vector<double>(m), node.err + split_err, 0};
    for (unsigned c = 0; c < k; ++c) {
      const double mid = (node.vertices[ei * k + c] + node.vertices[ej * k + c]) / 2;
      left.vertices[ej * k + c] = mid;   // keeps vertex i
      right.vertices[ei * k + c] = mid;  // keeps vertex j
    }
    // Every fibre: the coefficients with the other exponents fixed, from
    // all weight on i (step 0) to all on j (step s).
    for (std::size_t r = 0; r < m; ++r) {
      const unsigned* base = &all[r * k];
      if (base[ej] != 0) continue;
      const unsigned s = base[ei];
      std::copy(base, base + k, alpha.begin());
      fiber.resize(s + 1);
      where.resize(s + 1);
      for (unsigned t = 0; t <= s; ++t) {
        alpha[ei] = s - t;
        alpha[ej] = t;
        where[t] = comps.rank(alpha.data());
        fiber[t] = node.coef[where[t]];
      }
      level = fiber;
      for (unsigned lv = 0; lv <= s; ++lv) {
        left.coef[where[lv]] = level[0];
        right.coef[where[s - lv]] = level[s - lv];
        for (unsigned t = 0; t + lv < s; ++t) level[t] = (level[t] + level[t + 1]) / 2;
      }
    }
    out.splits += 1;
    for (Node* child : {&left, &right}) {
      finish(*child);
      corners(*child);
    }
    for (Node* child : {&left, &right}) {
      if (child->ub <= out.lower * (1 + tol)) {
        closed = std::max(closed, child->ub);
      } else {
        open.push(std::move(*child));
      }
    }
  }
  out.upper = std::max({closed, open.empty() ? 0.0 : open.top().ub, out.lower});
  out.certified = out.upper <= out.lower * (1 + tol);
  budget.give(M * (k * sizeof(unsigned) + 3 * sizeof(double)));
  return out;
}

}  // namespace quillmere::engine
