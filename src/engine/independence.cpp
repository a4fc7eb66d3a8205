// Fibre weights and margin-pair evaluation for independence nulls.
#include "common/fp_strict.h"

#include "engine/independence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "common/failure.h"
#include "engine/margins.h"
#include "engine/omega_product.h"

namespace quillmere::engine {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

bool decreasing(const std::uint16_t* R, unsigned k) {
  for (unsigned j = 1; j < k; ++j) {
    if (R[j] > R[j - 1]) return false;
  }
  return true;
}

// For every margin, the position of its sorted (decreasing) rearrangement
// in the list of sorted margins.
struct SortedMargins {
  std::vector<std::size_t> list;      // margin indices that are sorted
  std::vector<std::uint32_t> orbit;   // margin index -> position in list
};

SortedMargins sort_margins(const Margins& M) {
  SortedMargins s;
  std::vector<std::uint32_t> pos(M.size(), 0);
  for (std::size_t i = 0; i < M.size(); ++i) {
    if (decreasing(M.at(i), M.parts())) {
      pos[i] = static_cast<std::uint32_t>(s.list.size());
      s.list.push_back(i);
    }
  }
  s.orbit.resize(M.size());
  std::vector<std::uint16_t> R(M.parts());
  for (std::size_t i = 0; i < M.size(); ++i) {
    std::copy(M.at(i), M.at(i) + M.parts(), R.begin());
    std::sort(R.begin(), R.end(), std::greater<>());
    s.orbit[i] = pos[M.rank(R.data())];
  }
  return s;
}

// Tables of one fibre, cell by cell: the first r - 1 rows are filled left
// to right (the last column of a row takes what is left of its total), the
// last row takes what is left of the column totals.
class FibreWalk {
 public:
  FibreWalk(unsigned nrow, unsigned ncol, const std::vector<double>& lfact,
            const std::vector<double>& term_table, Statistic stat)
      : r_(nrow), c_(ncol), lf_(lfact), tt_(term_table), stat_(stat),
        colrem_(ncol), w_(static_cast<std::size_t>(nrow) * ncol) {}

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
      for (unsigned x = lo; x <= hi; ++x) {
        const unsigned y = rowrem - x;
        const unsigned u = ca - x;
        const unsigned v = cb - y;
        const double st = s0 + term(i, j, x) + term(i, j + 1, y) + term(i + 1, j, u) +
                          term(i + 1, j + 1, v);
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
  const std::uint16_t* R_ = nullptr;
  double target_ = 0, lk_ = 0, omega_ = 0, count_ = 0;
};

void check_shape(unsigned nrow, unsigned ncol, unsigned n) {
  if (nrow < 2 || ncol < 2 || n > 65535) {
    throw Failure("the engine takes tables of at least 2 x 2 with a total below 65536");
  }
}

double xlogx(double x) { return x > 0 ? x * std::log(x) : 0.0; }

}  // namespace

FibreWeights builtin_fibre_weights(unsigned nrow, unsigned ncol, unsigned n, Statistic stat,
                                   double threshold, MemoryBudget& budget) {
  check_shape(nrow, ncol, n);
  budget.take(Margins::bytes(nrow, n) + Margins::bytes(ncol, n), "the margins of this table");
  const std::vector<double> lf = log_factorials(n);
  const Margins rows(nrow, n, lf);
  const Margins cols(ncol, n, lf);
  const double NR = static_cast<double>(rows.size());
  const double NC = static_cast<double>(cols.size());
  budget.take(NR * NC * sizeof(double) + (NR + NC) * 12, "the fibre weights of this test");
  const SortedMargins rs = sort_margins(rows);
  const SortedMargins cs = sort_margins(cols);
  const double ns = static_cast<double>(rs.list.size()) * static_cast<double>(cs.list.size());
  budget.take(ns * 2 * sizeof(double), "the fibre weights of this test");

  std::vector<double> tt(static_cast<std::size_t>(n) + 1);
  for (unsigned x = 0; x <= n; ++x) {
    tt[x] = stat == Statistic::lr ? xlogx(x) : static_cast<double>(x) * static_cast<double>(x);
  }
  std::vector<double> om(static_cast<std::size_t>(ns));
  std::vector<double> ct(static_cast<std::size_t>(ns));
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
      om[k] = std::min(1.0, walk.omega());
      ct[k] = walk.count();
      ++k;
      check_interrupt();
    }
  }

  FibreWeights out;
  out.omega.resize(rows.size() * cols.size());
  const std::size_t ncs = cs.list.size();
  double size = 0;
  for (std::size_t a = 0; a < rows.size(); ++a) {
    const std::size_t ra = rs.orbit[a] * ncs;
    double* dst = &out.omega[a * cols.size()];
    for (std::size_t b = 0; b < cols.size(); ++b) {
      dst[b] = om[ra + cs.orbit[b]];
      size += ct[ra + cs.orbit[b]];
    }
  }
  out.region_size = size;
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

namespace {

// log of each entry, -inf for 0.
void logs_of(const double* p, unsigned k, double* out) {
  for (unsigned i = 0; i < k; ++i) {
    out[i] = p[i] > 0 ? std::log(p[i]) : -std::numeric_limits<double>::infinity();
  }
}

// la[R] = log Mult(R; n, p) for every margin, and its maximum.
double log_pmf(const Margins& M, const double* logp, double* la) {
  const unsigned k = M.parts();
  double mx = -std::numeric_limits<double>::infinity();
  for (std::size_t a = 0; a < M.size(); ++a) {
    const std::uint16_t* R = M.at(a);
    double s = M.log_coef(a);
    for (unsigned i = 0; i < k; ++i) {
      if (R[i] > 0) s += R[i] * logp[i];
    }
    la[a] = s;
    if (s > mx) mx = s;
  }
  return mx;
}

// Weights exp(la - max), those below `tau` set to 0; returns how many are
// kept.
std::size_t scaled(const double* la, double mx, std::size_t N, double tau, double* w) {
  const double cut = tau > 0 ? std::log(tau) : -std::numeric_limits<double>::infinity();
  std::size_t kept = 0;
  for (std::size_t a = 0; a < N; ++a) {
    const double z = la[a] - mx;
    if (z >= cut && std::isfinite(la[a])) {
      w[a] = std::exp(z);
      ++kept;
    } else {
      w[a] = 0;
    }
  }
  return kept;
}

// v[R] = sum_C omega[R, C] b[C]  (by_cols), or u[C] = sum_R a[R] omega[R, C].
void reduce(const double* omega, std::size_t NR, std::size_t NC, bool by_cols, const double* w,
            double* out) {
  if (by_cols) {
    for (std::size_t a = 0; a < NR; ++a) {
      const double* row = omega + a * NC;
      double s = 0;
      for (std::size_t b = 0; b < NC; ++b) s += row[b] * w[b];
      out[a] = s;
    }
  } else {
    std::fill(out, out + NC, 0.0);
    for (std::size_t a = 0; a < NR; ++a) {
      const double wa = w[a];
      if (wa == 0) continue;
      const double* row = omega + a * NC;
      for (std::size_t b = 0; b < NC; ++b) out[b] += wa * row[b];
    }
  }
}

// The products of omega with G weight vectors at once: V[g][R] =
// sum_C omega[R, C] W[g][C] (by columns), or V[g][C] = sum_R W[g][R]
// omega[R, C], the same product over omega's transpose.  The weights are
// laid out in octets of lanes for product8.
void product_block(const double* omega, const double* omega_t, std::size_t NR, std::size_t NC,
                   bool by_cols, const double* W, std::size_t G, double* V, double* scratch) {
  const std::size_t inner = by_cols ? NC : NR;
  const std::size_t octets = (G + 7) / 8;
  for (std::size_t o = 0; o < octets; ++o) {
    double* dst = scratch + o * inner * 8;
    for (std::size_t b = 0; b < inner; ++b) {
      for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t g = o * 8 + k;
        dst[b * 8 + k] = g < G ? W[g * inner + b] : 0.0;
      }
    }
  }
  if (by_cols) {
    product8(omega, NR, NC, scratch, G, V);
  } else {
    product8(omega_t, NC, NR, scratch, G, V);
  }
}

double dot(const double* x, const double* y, std::size_t N) {
  double s = 0;
  for (std::size_t a = 0; a < N; ++a) s += x[a] * y[a];
  return s;
}

// Candidates sorted by their rows of `p` (k columns), so that equal rows are
// consecutive; returns the start of each run of equal rows.
std::vector<std::size_t> group_rows(const double* p, unsigned k, std::size_t m,
                                    std::vector<std::size_t>& order) {
  order.resize(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto less = [&](std::size_t a, std::size_t b) {
    return std::memcmp(p + a * k, p + b * k, k * sizeof(double)) < 0;
  };
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < m; ++i) {
    if (i == 0 || std::memcmp(p + order[i] * k, p + order[i - 1] * k, k * sizeof(double)) != 0) {
      starts.push_back(i);
    }
  }
  starts.push_back(m);
  return starts;
}

}  // namespace

MarginProbs margin_probs(std::span<const double> omega, std::span<const double> omega_t,
                         unsigned nrow, unsigned ncol, unsigned n, std::span<const double> r,
                         std::span<const double> c, std::size_t m, bool grad, int orient,
                         MemoryBudget& budget) {
  check_shape(nrow, ncol, n);
  budget.take(Margins::bytes(nrow, n) + Margins::bytes(ncol, n), "the margins of this table");
  const std::vector<double> lf = log_factorials(n);
  const Margins rows(nrow, n, lf);
  const Margins cols(ncol, n, lf);
  const std::size_t NR = rows.size();
  const std::size_t NC = cols.size();
  if (omega.size() != NR * NC || omega_t.size() != NR * NC) {
    throw Failure("`omega` and its transpose must have one weight per pair of margins");
  }
  if (r.size() != m * nrow || c.size() != m * ncol) {
    throw Failure("`r` and `c` must hold one margin probability vector per candidate");
  }
  budget.take(static_cast<double>(NR + NC) * 4 * sizeof(double) +
                  static_cast<double>(m) * (nrow + ncol + 4) * sizeof(double),
              "evaluating candidates");
  MarginProbs out;
  out.value.assign(m, 0.0);
  out.rel_err.assign(m, 0.0);
  if (grad) out.grad.assign(m * (nrow + ncol), 0.0);

  std::vector<double> la(NR), lb(NC), a(NR), b(NC), v(std::max(NR, NC)), u(NC);
  std::vector<double> logr(nrow), logc(ncol);
  const double sizes = static_cast<double>(NR + NC);

  // Relative rounding: each log term carries about (k + 1) eps of
  // lgamma(n + 1) + n max|log p|, which exp turns into relative error; the
  // two sums add one rounding per term; the final scaling adds the rest.
  auto rounding = [&](const double* lr, const double* lc) {
    double big = 0;
    for (unsigned i = 0; i < nrow; ++i) {
      if (std::isfinite(lr[i])) big = std::max(big, std::fabs(lr[i]));
    }
    for (unsigned j = 0; j < ncol; ++j) {
      if (std::isfinite(lc[j])) big = std::max(big, std::fabs(lc[j]));
    }
    return 2 * eps * (2.0 * (nrow + ncol + 4) * (lf[n] + n * big) + sizes + 10);
  };
  auto rounding_of = [&](const double* lp, unsigned k, double big) {
    for (unsigned i = 0; i < k; ++i) {
      if (std::isfinite(lp[i])) big = std::max(big, std::fabs(lp[i]));
    }
    return 2 * eps * (2.0 * (nrow + ncol + 4) * (lf[n] + n * big) + sizes + 10);
  };

  if (grad) {
    for (std::size_t q = 0; q < m; ++q) {
      logs_of(&r[q * nrow], nrow, logr.data());
      logs_of(&c[q * ncol], ncol, logc.data());
      const double ma = log_pmf(rows, logr.data(), la.data());
      const double mb = log_pmf(cols, logc.data(), lb.data());
      scaled(la.data(), ma, NR, 0, a.data());
      scaled(lb.data(), mb, NC, 0, b.data());
      reduce(omega.data(), NR, NC, true, b.data(), v.data());
      reduce(omega.data(), NR, NC, false, a.data(), u.data());
      const double scale = std::exp(ma + mb);
      out.value[q] = dot(a.data(), v.data(), NR) * scale;
      out.rel_err[q] = rounding(logr.data(), logc.data());
      // d/dp_i of p^R is R_i p^(R - e_i): from the scaled terms when p_i > 0,
      // and from the terms with R_i = 1 alone when p_i = 0.
      auto partials = [&](const Margins& M, const double* logp, const double* p, const double* w,
                          double mw, const double* other, double* dst) {
        const unsigned k = M.parts();
        for (unsigned i = 0; i < k; ++i) {
          double s = 0;
          if (p[i] > 0) {
            for (std::size_t t = 0; t < M.size(); ++t) {
              if (M.at(t)[i] > 0) s += M.at(t)[i] * w[t] * other[t];
            }
            s = s / p[i];
          } else {
            for (std::size_t t = 0; t < M.size(); ++t) {
              const std::uint16_t* R = M.at(t);
              if (R[i] != 1) continue;
              double l = M.log_coef(t);
              for (unsigned h = 0; h < k; ++h) {
                if (h != i && R[h] > 0) l += R[h] * logp[h];
              }
              if (std::isfinite(l)) s += std::exp(l - mw) * other[t];
            }
          }
          dst[i] = s * scale;
        }
      };
      partials(rows, logr.data(), &r[q * nrow], a.data(), ma, v.data(),
               &out.grad[q * (nrow + ncol)]);
      partials(cols, logc.data(), &c[q * ncol], b.data(), mb, u.data(),
               &out.grad[q * (nrow + ncol) + nrow]);
      check_interrupt();
    }
    return out;
  }

  // Group the candidates by whichever margin repeats more, and form the
  // expensive product over omega once per distinct value of it, for up to
  // `block` values per pass over omega (which is read from memory once per
  // pass).
  std::vector<std::size_t> order_r, order_c;
  const std::vector<std::size_t> runs_r = group_rows(r.data(), nrow, m, order_r);
  const std::vector<std::size_t> runs_c = group_rows(c.data(), ncol, m, order_c);
  const bool by_c = orient == 0 ? runs_c.size() <= runs_r.size() : orient == 1;
  const std::vector<std::size_t>& runs = by_c ? runs_c : runs_r;
  const std::vector<std::size_t>& order = by_c ? order_c : order_r;
  const Margins& gm = by_c ? cols : rows;        // the grouped side
  const Margins& om = by_c ? rows : cols;        // each candidate's own side
  const unsigned gk = gm.parts();
  const unsigned ok = om.parts();
  const double* gp = by_c ? c.data() : r.data();
  const double* op = by_c ? r.data() : c.data();
  const std::size_t NG = gm.size();
  const std::size_t NO = om.size();
  // Terms below tau of their margin's largest are left out: the margins'
  // probabilities sum to one, so what is left out is at most
  // (NR + NC) tau in all.  A value that this could move by more than a
  // part in 1e16 is computed again with every term.
  const double tau = 1e-30;
  constexpr std::size_t block = 64;
  budget.take(static_cast<double>(block) * (2 * NG + NO) * sizeof(double), "evaluating candidates");
  // (the weights, their interleaved copy and the products, for `block`
  // groups at a time)
  std::vector<double> W(block * NG), V(block * NO), lw(std::max(NG, NO)), wo(NO),
      scratch(block * NG);
  std::vector<double> lg(gk), lo(ok);
  const std::size_t ngroups = runs.size() - 1;
  for (std::size_t g0 = 0; g0 < ngroups; g0 += block) {
    const std::size_t G = std::min(block, ngroups - g0);
    double mg[block];
    double big_g[block];
    for (std::size_t h = 0; h < G; ++h) {
      const std::size_t q0 = order[runs[g0 + h]];
      logs_of(gp + q0 * gk, gk, lg.data());
      mg[h] = log_pmf(gm, lg.data(), lw.data());
      scaled(lw.data(), mg[h], NG, tau, &W[h * NG]);
      big_g[h] = 0;
      for (unsigned i = 0; i < gk; ++i) {
        if (std::isfinite(lg[i])) big_g[h] = std::max(big_g[h], std::fabs(lg[i]));
      }
    }
    product_block(omega.data(), omega_t.data(), NR, NC, by_c, W.data(), G, V.data(),
                  scratch.data());
    for (std::size_t h = 0; h < G; ++h) {
      const std::size_t g = g0 + h;
      bool redo = false;
      for (std::size_t i = runs[g]; i < runs[g + 1]; ++i) {
        const std::size_t q = order[i];
        logs_of(op + q * ok, ok, lo.data());
        const double mo = log_pmf(om, lo.data(), lw.data());
        scaled(lw.data(), mo, NO, tau, wo.data());
        const double val = dot(wo.data(), &V[h * NO], NO) * std::exp(mo + mg[h]);
        const double trunc = sizes * tau * (1 + 1e-9);
        if (trunc > 1e-16 * val) {
          out.rel_err[q] = -1;
          redo = true;
          continue;
        }
        out.value[q] = val;
        out.rel_err[q] = rounding_of(lo.data(), ok, big_g[h]) + trunc / val;
      }
      if (redo) {
        // Every term, for the values too small for the shortcut.
        const std::size_t q0 = order[runs[g]];
        logs_of(gp + q0 * gk, gk, lg.data());
        const double m0 = log_pmf(gm, lg.data(), lw.data());
        std::vector<double> w1(NG), v1(NO);
        scaled(lw.data(), m0, NG, 0, w1.data());
        product_block(omega.data(), omega_t.data(), NR, NC, by_c, w1.data(), 1, v1.data(),
                      scratch.data());
        for (std::size_t i = runs[g]; i < runs[g + 1]; ++i) {
          const std::size_t q = order[i];
          if (out.rel_err[q] >= 0) continue;
          logs_of(op + q * ok, ok, lo.data());
          const double mo = log_pmf(om, lo.data(), lw.data());
          scaled(lw.data(), mo, NO, 0, wo.data());
          out.value[q] = dot(wo.data(), v1.data(), NO) * std::exp(mo + m0);
          out.rel_err[q] = rounding_of(lo.data(), ok, big_g[h]);
        }
      }
    }
    check_interrupt();
  }
  return out;
}

}  // namespace quillmere::engine
