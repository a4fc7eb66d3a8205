// The evaluation over margin pairs for independence nulls: the region's
// probability E[omega(R, C)] at many candidates (r, c), with its gradient
// one candidate at a time, or without it grouped by the margin the
// candidates share, the expensive product over omega formed once per group;
// omega kept either per margin pair or once per orbit pair.
#include "common/fp_strict.h"

#include "engine/independence/independence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "common/failure.h"
#include "engine/independence/margins.h"
#include "engine/independence/omega_product.h"

namespace quillmere::engine {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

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

// Relative rounding: each log term carries about (k + 1) eps of
// lgamma(n + 1) + n max|log p|, which exp turns into relative error; the
// two sums add one rounding per term; the final scaling adds the rest.
struct Rounding {
  unsigned nrow;
  unsigned ncol;
  unsigned n;
  const std::vector<double>& lf;
  double sizes;
  // From both margins' log probabilities.
  double both(const double* lr, const double* lc) const {
    double big = 0;
    for (unsigned i = 0; i < nrow; ++i) {
      if (std::isfinite(lr[i])) big = std::max(big, std::fabs(lr[i]));
    }
    for (unsigned j = 0; j < ncol; ++j) {
      if (std::isfinite(lc[j])) big = std::max(big, std::fabs(lc[j]));
    }
    return 2 * eps * (2.0 * (nrow + ncol + 4) * (lf[n] + n * big) + sizes + 10);
  }
  // From one margin's, the other's largest |log p| already in `big`.
  double side(const double* lp, unsigned k, double big) const {
    for (unsigned i = 0; i < k; ++i) {
      if (std::isfinite(lp[i])) big = std::max(big, std::fabs(lp[i]));
    }
    return 2 * eps * (2.0 * (nrow + ncol + 4) * (lf[n] + n * big) + sizes + 10);
  }
};

// d/dp_i of p^R is R_i p^(R - e_i): from the scaled terms when p_i > 0,
// and from the terms with R_i = 1 alone when p_i = 0.
void margin_partials(const Margins& M, const double* logp, const double* p, const double* w,
                     double mw, const double* other, double scale, double* dst) {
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
}

// Values and gradients, one candidate at a time: both products over omega
// are needed for the partial derivatives in r and in c.
void probs_with_gradient(std::span<const double> omega, const Margins& rows, const Margins& cols,
                         std::span<const double> r, std::span<const double> c, std::size_t m,
                         const Rounding& rounding, MarginProbs& out) {
  const unsigned nrow = rows.parts();
  const unsigned ncol = cols.parts();
  const std::size_t NR = rows.size();
  const std::size_t NC = cols.size();
  std::vector<double> la(NR), lb(NC), a(NR), b(NC), v(std::max(NR, NC)), u(NC);
  std::vector<double> logr(nrow), logc(ncol);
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
    out.rel_err[q] = rounding.both(logr.data(), logc.data());
    margin_partials(rows, logr.data(), &r[q * nrow], a.data(), ma, v.data(), scale,
                    &out.grad[q * (nrow + ncol)]);
    margin_partials(cols, logc.data(), &c[q * ncol], b.data(), mb, u.data(), scale,
                    &out.grad[q * (nrow + ncol) + nrow]);
    check_interrupt();
  }
}

// Values alone, the candidates grouped by one margin.
void probs_grouped(std::span<const double> omega, std::span<const double> omega_t,
                   const Margins& rows, const Margins& cols, std::span<const double> r,
                   std::span<const double> c, std::size_t m, int orient,
                   const Rounding& rounding, MemoryBudget& budget, MarginProbs& out) {
  const unsigned nrow = rows.parts();
  const unsigned ncol = cols.parts();
  const std::size_t NR = rows.size();
  const std::size_t NC = cols.size();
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
  const double sizes = static_cast<double>(NR + NC);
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
        out.rel_err[q] = rounding.side(lo.data(), ok, big_g[h]) + trunc / val;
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
          out.rel_err[q] = rounding.side(lo.data(), ok, big_g[h]);
        }
      }
    }
    check_interrupt();
  }
}

// Weights summed per orbit: out[o] = sum of w over the margins in orbit o.
void per_orbit(const double* w, const MarginOrbits& orb, double* out) {
  std::fill(out, out + orb.list.size(), 0.0);
  for (std::size_t a = 0; a < orb.orbit.size(); ++a) out[orb.orbit[a]] += w[a];
}

// v[a] = sum_b omega[a, b] w[b] over orbits (by columns), or v[b] =
// sum_a w[a] omega[a, b].
void orbit_product(const double* omega, std::size_t SR, std::size_t SC, bool by_cols,
                   const double* w, double* v) {
  reduce(omega, SR, SC, by_cols, w, v);
}

// Values and gradients on orbits, one candidate at a time: the two products
// over omega, spread back over the margins, are what the partial
// derivatives need.
void orbit_with_gradient(std::span<const double> omega, const Margins& rows, const Margins& cols,
                         const MarginOrbits& ro, const MarginOrbits& co,
                         std::span<const double> r, std::span<const double> c, std::size_t m,
                         const Rounding& rounding, MarginProbs& out) {
  const unsigned nrow = rows.parts();
  const unsigned ncol = cols.parts();
  const std::size_t NR = rows.size();
  const std::size_t NC = cols.size();
  const std::size_t SR = ro.list.size();
  const std::size_t SC = co.list.size();
  std::vector<double> la(NR), lb(NC), a(NR), b(NC), v(NR), u(NC);
  std::vector<double> as(SR), bs(SC), vs(SR), us(SC);
  std::vector<double> logr(nrow), logc(ncol);
  for (std::size_t q = 0; q < m; ++q) {
    logs_of(&r[q * nrow], nrow, logr.data());
    logs_of(&c[q * ncol], ncol, logc.data());
    const double ma = log_pmf(rows, logr.data(), la.data());
    const double mb = log_pmf(cols, logc.data(), lb.data());
    scaled(la.data(), ma, NR, 0, a.data());
    scaled(lb.data(), mb, NC, 0, b.data());
    per_orbit(a.data(), ro, as.data());
    per_orbit(b.data(), co, bs.data());
    orbit_product(omega.data(), SR, SC, true, bs.data(), vs.data());
    orbit_product(omega.data(), SR, SC, false, as.data(), us.data());
    for (std::size_t t = 0; t < NR; ++t) v[t] = vs[ro.orbit[t]];
    for (std::size_t t = 0; t < NC; ++t) u[t] = us[co.orbit[t]];
    const double scale = std::exp(ma + mb);
    out.value[q] = dot(as.data(), vs.data(), SR) * scale;
    out.rel_err[q] = rounding.both(logr.data(), logc.data());
    margin_partials(rows, logr.data(), &r[q * nrow], a.data(), ma, v.data(), scale,
                    &out.grad[q * (nrow + ncol)]);
    margin_partials(cols, logc.data(), &c[q * ncol], b.data(), mb, u.data(), scale,
                    &out.grad[q * (nrow + ncol) + nrow]);
    check_interrupt();
  }
}

// Values alone on orbits, the candidates grouped by one margin: per group
// the grouped margin's weights are summed per orbit and multiplied into
// omega once; per candidate its own margin's weights are summed per orbit
// and met with that product.  Terms are cut below tau as in
// probs_grouped(), with the same fallback.
void orbit_grouped(std::span<const double> omega, const Margins& rows, const Margins& cols,
                   const MarginOrbits& ro, const MarginOrbits& co, std::span<const double> r,
                   std::span<const double> c, std::size_t m, int orient,
                   const Rounding& rounding, MarginProbs& out) {
  const unsigned nrow = rows.parts();
  const unsigned ncol = cols.parts();
  std::vector<std::size_t> order_r, order_c;
  const std::vector<std::size_t> runs_r = group_rows(r.data(), nrow, m, order_r);
  const std::vector<std::size_t> runs_c = group_rows(c.data(), ncol, m, order_c);
  const bool by_c = orient == 0 ? runs_c.size() <= runs_r.size() : orient == 1;
  const std::vector<std::size_t>& runs = by_c ? runs_c : runs_r;
  const std::vector<std::size_t>& order = by_c ? order_c : order_r;
  const Margins& gm = by_c ? cols : rows;
  const Margins& om = by_c ? rows : cols;
  const MarginOrbits& go = by_c ? co : ro;
  const MarginOrbits& oo = by_c ? ro : co;
  const unsigned gk = gm.parts();
  const unsigned ok = om.parts();
  const double* gp = by_c ? c.data() : r.data();
  const double* op = by_c ? r.data() : c.data();
  const std::size_t NG = gm.size();
  const std::size_t NO = om.size();
  const std::size_t SR = ro.list.size();
  const std::size_t SC = co.list.size();
  const std::size_t SG = go.list.size();
  const std::size_t SO = oo.list.size();
  const double tau = 1e-30;
  const double trunc = static_cast<double>(rows.size() + cols.size()) * tau * (1 + 1e-9);
  std::vector<double> lw(std::max(NG, NO)), wg(NG), wo(NO), gs(SG), os(SO), vs(SO);
  std::vector<double> lg(gk), lo(ok);
  const std::size_t ngroups = runs.size() - 1;
  for (std::size_t g = 0; g < ngroups; ++g) {
    const std::size_t q0 = order[runs[g]];
    logs_of(gp + q0 * gk, gk, lg.data());
    double big_g = 0;
    for (unsigned i = 0; i < gk; ++i) {
      if (std::isfinite(lg[i])) big_g = std::max(big_g, std::fabs(lg[i]));
    }
    // Cut at tau first, then (only if some value needs it) with every term.
    for (double cut : {tau, 0.0}) {
      const double mg = log_pmf(gm, lg.data(), lw.data());
      scaled(lw.data(), mg, NG, cut, wg.data());
      per_orbit(wg.data(), go, gs.data());
      orbit_product(omega.data(), SR, SC, by_c, gs.data(), vs.data());
      bool redo = false;
      for (std::size_t i = runs[g]; i < runs[g + 1]; ++i) {
        const std::size_t q = order[i];
        if (cut == 0 && out.rel_err[q] >= 0) continue;
        logs_of(op + q * ok, ok, lo.data());
        const double mo = log_pmf(om, lo.data(), lw.data());
        scaled(lw.data(), mo, NO, cut, wo.data());
        per_orbit(wo.data(), oo, os.data());
        const double val = dot(os.data(), vs.data(), SO) * std::exp(mo + mg);
        if (cut > 0 && trunc > 1e-16 * val) {
          out.rel_err[q] = -1;
          redo = true;
          continue;
        }
        out.value[q] = val;
        out.rel_err[q] = rounding.side(lo.data(), ok, big_g) + (cut > 0 ? trunc / val : 0.0);
      }
      if (!redo) break;
    }
    check_interrupt();
  }
}

}  // namespace

MarginProbs orbit_probs(std::span<const double> omega, unsigned nrow, unsigned ncol, unsigned n,
                        std::span<const double> r, std::span<const double> c, std::size_t m,
                        bool grad, int orient, MemoryBudget& budget) {
  check_shape(nrow, ncol, n);
  budget.take(Margins::bytes(nrow, n) + Margins::bytes(ncol, n), "the margins of this table");
  const std::vector<double> lf = log_factorials(n);
  const Margins rows(nrow, n, lf);
  const Margins cols(ncol, n, lf);
  const std::size_t NR = rows.size();
  const std::size_t NC = cols.size();
  budget.take(MarginOrbits::bytes(static_cast<double>(NR)) +
                  MarginOrbits::bytes(static_cast<double>(NC)),
              "the orbits of this table's margins");
  const MarginOrbits ro = margin_orbits(rows);
  const MarginOrbits co = margin_orbits(cols);
  if (omega.size() != ro.list.size() * co.list.size()) {
    throw Failure("`omega` must have one weight per pair of decreasing margins");
  }
  if (r.size() != m * nrow || c.size() != m * ncol) {
    throw Failure("`r` and `c` must hold one margin probability vector per candidate");
  }
  budget.take(static_cast<double>(NR + NC) * 6 * sizeof(double) +
                  static_cast<double>(m) * (nrow + ncol + 4) * sizeof(double),
              "evaluating candidates");
  MarginProbs out;
  out.value.assign(m, 0.0);
  out.rel_err.assign(m, 0.0);
  if (grad) out.grad.assign(m * (nrow + ncol), 0.0);
  const Rounding rounding{nrow, ncol, n, lf, static_cast<double>(NR + NC)};
  if (grad) {
    orbit_with_gradient(omega, rows, cols, ro, co, r, c, m, rounding, out);
  } else {
    orbit_grouped(omega, rows, cols, ro, co, r, c, m, orient, rounding, out);
  }
  return out;
}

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

  const Rounding rounding{nrow, ncol, n, lf, static_cast<double>(NR + NC)};
  if (grad) {
    probs_with_gradient(omega, rows, cols, r, c, m, rounding, out);
  } else {
    probs_grouped(omega, omega_t, rows, cols, r, c, m, orient, rounding, budget, out);
  }
  return out;
}

}  // namespace quillmere::engine
