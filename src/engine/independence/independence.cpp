// The fibres of an independence null: omega, the region's conditional
// probability given each pair of margins, for a built-in statistic or for
// given tables.  (The evaluation over margin pairs is in margin_probs.cpp.)
#include "common/fp_strict.h"

#include "engine/independence/independence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/failure.h"
#include "engine/independence/margins.h"

namespace quillmere::engine {

namespace {

// Tables of one fibre, cell by cell: the first r - 1 rows are filled left
// to right (the last column of a row takes what is left of its total), the
// last row takes what is left of the column totals.  In a table of two
// rows the statistic is a sum of one convex term per column, so before a
// subtree of the first row is entered its statistic is bounded on both
// sides (by Lagrangian duality on the row's remaining total); a subtree
// wholly outside the region is skipped, one wholly inside it adds its
// hypergeometric mass in closed form (Vandermonde's identity) and its
// number of tables by a short sum.  That is what makes 2 x c tables at
// n = 100 affordable: most of their fibres' tables sit in such subtrees.
class FibreWalk {
 public:
  FibreWalk(unsigned nrow, unsigned ncol, const std::vector<double>& lfact,
            const std::vector<double>& term_table, Statistic stat)
      : r_(nrow), c_(ncol), lf_(lfact), tt_(term_table), stat_(stat),
        colrem_(ncol), w_(static_cast<std::size_t>(nrow) * ncol),
        ways_(lfact.size() + 1), ways_next_(lfact.size() + 1) {}

  // Region probability and size of the fibre (R, C) for the region
  // {S >= target}, S the sum of the cells' terms.
  void run(const std::uint16_t* R, const std::uint16_t* C, double target, double log_const) {
    R_ = R;
    target_ = target;
    lk_ = log_const;
    omega_ = 0;
    count_ = 0;
    for (unsigned j = 0; j < c_; ++j) colrem_[j] = C[j];
    for (unsigned i = 0; i < r_; ++i) {
      for (unsigned j = 0; j < c_; ++j) {
        const double rc = static_cast<double>(R[i]) * C[j];
        w_[i * c_ + j] = rc > 0 ? 1.0 / rc : 0.0;
      }
    }
    cell(0, 0, R[0], 0.0, 0.0);
  }
  double omega() const noexcept { return omega_; }
  double count() const noexcept { return count_; }

 private:
  double term(unsigned i, unsigned j, unsigned x) const noexcept {
    if (stat_ == Statistic::lr) return tt_[x];
    return tt_[x] * w_[i * c_ + j];
  }

  // Column j's share of the statistic of a two-row table whose first row
  // holds x there.
  double column(unsigned j, unsigned x) const noexcept {
    return term(0, j, x) + term(1, j, colrem_[j] - x);
  }

  // Tables x_j..x_(c-1) of the first row with sum `rest` and x_t <= C_t,
  // by one pass over the columns with running sums.
  double completions(unsigned j, unsigned rest) {
    std::fill(ways_.begin(), ways_.begin() + rest + 1, 0.0);
    ways_[0] = 1;
    for (unsigned t = j; t < c_; ++t) {
      const unsigned cap = colrem_[t];
      double run = 0;
      for (unsigned v = 0; v <= rest; ++v) {
        run += ways_[v];
        if (v > cap) run -= ways_[v - cap - 1];
        ways_next_[v] = run;
      }
      std::swap(ways_, ways_next_);
    }
    return ways_[rest];
  }

  // Two rows, columns j.. still open with `rest` left of the first row's
  // total: true when the subtree has been settled without walking it.
  bool settled(unsigned j, unsigned rest, double s, double lp) {
    double total = 0;
    for (unsigned t = j; t < c_; ++t) total += colrem_[t];
    if (rest == 0 || static_cast<double>(rest) >= total) return false;
    // The second row's cells of the columns already filled join the sums
    // only at the leaves.
    for (unsigned t = 0; t < j; ++t) {
      s += term(1, t, colrem_[t]);
      lp += lf_[colrem_[t]];
    }
    const double p = rest / total;
    // Smallest statistic: for any lambda, min sum g_t(x_t) over sum x_t =
    // rest is at least lambda rest + sum_t min_x (g_t(x) - lambda x); with
    // lambda the slope at the proportional share C_t p (the same for every
    // column under both statistics) the inner minimum of a convex g_t sits
    // at floor(C_t p) or the next integer.
    const double lambda = stat_ == Statistic::lr
                              ? std::log(p / (1 - p))
                              : 2 * p / R_[0] - 2 * (1 - p) / R_[1];
    double low = lambda * rest;
    for (unsigned t = j; t < c_; ++t) {
      const unsigned ct = colrem_[t];
      const auto fl = static_cast<unsigned>(std::floor(ct * p));
      double h = column(t, fl) - lambda * fl;
      if (fl < ct) h = std::min(h, column(t, fl + 1) - lambda * (fl + 1));
      low += h;
    }
    // Largest statistic: lambda rest + sum_t max(g_t(0), g_t(C_t) - lambda
    // C_t) for any lambda; the best lambda is one of the columns' slopes.
    double high = std::numeric_limits<double>::infinity();
    for (unsigned u = j; u < c_; ++u) {
      if (colrem_[u] == 0) continue;
      const double lam = (column(u, colrem_[u]) - column(u, 0)) / colrem_[u];
      double h = lam * rest;
      for (unsigned t = j; t < c_; ++t) {
        h += std::max(column(t, 0), column(t, colrem_[t]) - lam * colrem_[t]);
      }
      high = std::min(high, h);
    }
    // A margin far above the rounding of the walk's own sums, so that a
    // settled subtree holds exactly the tables the walk would have counted.
    const double margin = 1e-9 * (1 + std::fabs(s) + std::fabs(target_) + std::fabs(low) +
                                  (std::isfinite(high) ? std::fabs(high) : 0.0));
    if (s + high < target_ - margin) return true;
    if (s + low >= target_ + margin) {
      const auto all = static_cast<unsigned>(total);
      double lc = 0;
      for (unsigned t = j; t < c_; ++t) lc += lf_[colrem_[t]];
      omega_ += std::exp(lk_ - lp - lc + lf_[all] - lf_[rest] - lf_[all - rest]);
      count_ += completions(j, rest);
      return true;
    }
    return false;
  }

  void leaf(double s, double lp) {
    if (s >= target_) {
      omega_ += std::exp(lk_ - lp);
      count_ += 1;
    }
  }

  void cell(unsigned i, unsigned j, unsigned rowrem, double s, double lp) {
    if (i + 1 == r_) {
      for (unsigned t = 0; t < c_; ++t) {
        s += term(i, t, colrem_[t]);
        lp += lf_[colrem_[t]];
      }
      leaf(s, lp);
      return;
    }
    if (j + 1 == c_) {
      const unsigned x = rowrem;
      colrem_[j] -= x;
      cell(i + 1, 0, R_[i + 1], s + term(i, j, x), lp + lf_[x]);
      colrem_[j] += x;
      return;
    }
    if (r_ == 2 && settled(j, rowrem, s, lp)) return;
    unsigned later = 0;
    for (unsigned t = j + 1; t < c_; ++t) later += colrem_[t];
    const unsigned lo = rowrem > later ? rowrem - later : 0;
    const unsigned hi = std::min(rowrem, colrem_[j]);
    if (i + 2 == r_ && j + 2 == c_) {
      // The last free cell: x, the rest of its row (y), and the last row
      // below them are fixed by x.
      double s0 = s;
      double lp0 = lp;
      for (unsigned t = 0; t + 2 < c_; ++t) {
        s0 += term(i + 1, t, colrem_[t]);
        lp0 += lf_[colrem_[t]];
      }
      const unsigned ca = colrem_[j];
      const unsigned cb = colrem_[j + 1];
      // Along x the tables' probabilities follow the hypergeometric ratio,
      // so one exp starts the run and products carry it (a relative drift of
      // a few ulps per step); a start so small that the run could underflow
      // takes every term from its own exp instead.
      // The last four cells given x, and the table's statistic.
      auto last_cells = [&](unsigned x, unsigned* y, unsigned* u, unsigned* v) {
        *y = rowrem - x;
        *u = ca - x;
        *v = cb - *y;
        return s0 + term(i, j, x) + term(i, j + 1, *y) + term(i + 1, j, *u) + term(i + 1, j + 1, *v);
      };
      const unsigned y0 = rowrem - lo;
      double prob = std::exp(lk_ - (lp0 + lf_[lo] + lf_[y0] + lf_[ca - lo] + lf_[cb - y0]));
      if (prob >= 1e-250) {
        for (unsigned x = lo; x <= hi; ++x) {
          unsigned y, u, v;
          const double st = last_cells(x, &y, &u, &v);
          if (st >= target_) {
            omega_ += prob;
            count_ += 1;
          }
          prob *= (static_cast<double>(y) * u) / ((x + 1.0) * (v + 1.0));
        }
        return;
      }
      for (unsigned x = lo; x <= hi; ++x) {
        unsigned y, u, v;
        const double st = last_cells(x, &y, &u, &v);
        leaf(st, lp0 + lf_[x] + lf_[y] + lf_[u] + lf_[v]);
      }
      return;
    }
    for (unsigned x = lo; x <= hi; ++x) {
      colrem_[j] -= x;
      cell(i, j + 1, rowrem - x, s + term(i, j, x), lp + lf_[x]);
      colrem_[j] += x;
    }
  }

  unsigned r_, c_;
  const std::vector<double>& lf_;
  const std::vector<double>& tt_;
  Statistic stat_;
  std::vector<unsigned> colrem_;
  std::vector<double> w_;
  std::vector<double> ways_, ways_next_;
  const std::uint16_t* R_ = nullptr;
  double target_ = 0, lk_ = 0, omega_ = 0, count_ = 0;
};

double xlogx(double x) { return x > 0 ? x * std::log(x) : 0.0; }

}  // namespace

OrbitWeights builtin_orbit_weights(unsigned nrow, unsigned ncol, unsigned n, Statistic stat,
                                   double threshold, MemoryBudget& budget) {
  check_shape(nrow, ncol, n);
  budget.take(Margins::bytes(nrow, n) + Margins::bytes(ncol, n), "the margins of this table");
  const std::vector<double> lf = log_factorials(n);
  const Margins rows(nrow, n, lf);
  const Margins cols(ncol, n, lf);
  budget.take(MarginOrbits::bytes(static_cast<double>(rows.size())) +
                  MarginOrbits::bytes(static_cast<double>(cols.size())),
              "the fibre weights of this test");
  const MarginOrbits rs = margin_orbits(rows);
  const MarginOrbits cs = margin_orbits(cols);
  const double ns = static_cast<double>(rs.list.size()) * static_cast<double>(cs.list.size());
  budget.take(ns * 2 * sizeof(double), "the fibre weights of this test");

  std::vector<double> tt(static_cast<std::size_t>(n) + 1);
  for (unsigned x = 0; x <= n; ++x) {
    tt[x] = stat == Statistic::lr ? xlogx(x) : static_cast<double>(x) * static_cast<double>(x);
  }
  OrbitWeights out;
  out.omega.resize(static_cast<std::size_t>(ns));
  out.count.resize(static_cast<std::size_t>(ns));
  out.row_orbits = rs.list.size();
  out.col_orbits = cs.list.size();
  FibreWalk walk(nrow, ncol, lf, tt, stat);
  const double dn = n;
  std::size_t k = 0;
  for (std::size_t a : rs.list) {
    const std::uint16_t* R = rows.at(a);
    for (std::size_t b : cs.list) {
      const std::uint16_t* C = cols.at(b);
      double lk = -lf[n];
      double kk = -xlogx(dn);
      for (unsigned i = 0; i < nrow; ++i) {
        lk += lf[R[i]];
        kk += xlogx(R[i]);
      }
      for (unsigned j = 0; j < ncol; ++j) {
        lk += lf[C[j]];
        kk += xlogx(C[j]);
      }
      // G^2 = 2 (sum x log x - kk); X^2 = n sum x^2 / (R_i C_j) - n.
      const double target = stat == Statistic::lr ? threshold / 2 + kk : (threshold + dn) / dn;
      walk.run(R, C, target, lk);
      out.omega[k] = std::min(1.0, walk.omega());
      out.count[k] = walk.count();
      ++k;
      check_interrupt();
    }
  }
  // Every orbit pair stands for as many fibres as its margins have
  // rearrangements.
  std::vector<double> rmult(rs.list.size(), 0.0), cmult(cs.list.size(), 0.0);
  for (std::uint32_t o : rs.orbit) rmult[o] += 1;
  for (std::uint32_t o : cs.orbit) cmult[o] += 1;
  double size = 0;
  for (std::size_t a = 0; a < rs.list.size(); ++a) {
    for (std::size_t b = 0; b < cs.list.size(); ++b) {
      size += out.count[a * cs.list.size() + b] * rmult[a] * cmult[b];
    }
  }
  out.region_size = size;
  return out;
}

FibreWeights builtin_fibre_weights(unsigned nrow, unsigned ncol, unsigned n, Statistic stat,
                                   double threshold, MemoryBudget& budget) {
  OrbitWeights ow = builtin_orbit_weights(nrow, ncol, n, stat, threshold, budget);
  const std::vector<double> lf = log_factorials(n);
  const Margins rows(nrow, n, lf);
  const Margins cols(ncol, n, lf);
  const double NR = static_cast<double>(rows.size());
  const double NC = static_cast<double>(cols.size());
  budget.take(NR * NC * sizeof(double), "the fibre weights of this test");
  const MarginOrbits rs = margin_orbits(rows);
  const MarginOrbits cs = margin_orbits(cols);
  FibreWeights out;
  out.omega.resize(rows.size() * cols.size());
  const std::size_t ncs = cs.list.size();
  for (std::size_t a = 0; a < rows.size(); ++a) {
    const std::size_t ra = rs.orbit[a] * ncs;
    double* dst = &out.omega[a * cols.size()];
    for (std::size_t b = 0; b < cols.size(); ++b) dst[b] = ow.omega[ra + cs.orbit[b]];
  }
  out.region_size = ow.region_size;
  return out;
}

FibreParts table_fibre_parts(unsigned nrow, unsigned ncol, unsigned n,
                             std::span<const double> tables, MemoryBudget& budget) {
  check_shape(nrow, ncol, n);
  const std::size_t d = static_cast<std::size_t>(nrow) * ncol;
  if (tables.size() % d != 0) throw Failure("`tables` must hold whole tables of nrow * ncol counts");
  const std::size_t m = tables.size() / d;
  budget.take(Margins::bytes(nrow, n) + Margins::bytes(ncol, n), "the margins of this table");
  budget.take(static_cast<double>(m) * 40, "the fibres of a block of tables");
  const std::vector<double> lf = log_factorials(n);
  const Margins rows(nrow, n, lf);
  const Margins cols(ncol, n, lf);
  std::vector<double> idx(m), prob(m);
  std::vector<std::uint16_t> R(nrow), C(ncol);
  for (std::size_t t = 0; t < m; ++t) {
    const double* x = &tables[t * d];
    std::fill(R.begin(), R.end(), 0);
    std::fill(C.begin(), C.end(), 0);
    double lp = -lf[n];
    double total = 0;
    for (unsigned i = 0; i < nrow; ++i) {
      for (unsigned j = 0; j < ncol; ++j) {
        const double v = x[i * ncol + j];
        if (!(v >= 0) || v > n || v != std::floor(v)) {
          throw Failure("`tables` must hold counts between 0 and n");
        }
        const auto u = static_cast<unsigned>(v);
        R[i] = static_cast<std::uint16_t>(R[i] + u);
        C[j] = static_cast<std::uint16_t>(C[j] + u);
        lp -= lf[u];
        total += v;
      }
    }
    if (total != n) throw Failure("every table must sum to n");
    for (unsigned i = 0; i < nrow; ++i) lp += lf[R[i]];
    for (unsigned j = 0; j < ncol; ++j) lp += lf[C[j]];
    idx[t] = static_cast<double>(rows.rank(R.data())) * static_cast<double>(cols.size()) +
             static_cast<double>(cols.rank(C.data()));
    prob[t] = std::exp(lp);
  }
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return idx[a] < idx[b]; });
  FibreParts out;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t t = order[k];
    if (out.index.empty() || out.index.back() != idx[t]) {
      out.index.push_back(idx[t]);
      out.omega.push_back(0);
      out.count.push_back(0);
    }
    out.omega.back() += prob[t];
    out.count.back() += 1;
  }
  return out;
}

}  // namespace quillmere::engine
