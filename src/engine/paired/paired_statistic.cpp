// G-squared and X-squared of lumped paired outcomes against v . theta = b.
// The steps and their order follow lumped_statistic() and
// restricted_mle() in R/confint.R and R/statistics.R, sums of a row in long
// double as rowSums() takes them, and a root without the closed form is
// bisected to a few units in the last place as the test's own estimate
// is: the statistic agrees with the test's to rounding, far inside the tie
// tolerance that decides the region's edge.
#include "common/fp_strict.h"

#include "engine/paired/paired.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/failure.h"

namespace quillmere::engine {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

using Row = std::array<double, 3>;

double g_at(const Row& x, const Row& xc, const Row& c, double n, double lam) {
  long double s = 0;
  for (int j = 0; j < 3; ++j) {
    if (x[j] > 0) s += xc[j] / (n + lam * c[j]);
  }
  return static_cast<double>(s);
}

// The root of g in (0, hi), g decreasing there from g(0) > 0: the
// quadratic's zero when all three groups are counted, else bisection;
// then Newton steps kept inside the bracket.
double mle_root(const Row& x, const Row& xc, const Row& c, double n, double hi) {
  double lam = std::nan("");
  double la = 0, lb = hi;
  const bool full = x[0] > 0 && x[1] > 0 && x[2] > 0;
  if (full) {
    const double total = static_cast<double>(static_cast<long double>(x[0]) + x[1] + x[2]);
    const double A = c[0] * c[1] * c[2] * total;
    const double B = n * (x[0] * c[0] * (c[1] + c[2]) + x[1] * c[1] * (c[0] + c[2]) +
                          x[2] * c[2] * (c[0] + c[1]));
    const long double xcs = static_cast<long double>(xc[0]) + xc[1] + xc[2];
    const double C0 = n * n * static_cast<double>(xcs);
    const double disc = B * B - 4 * A * C0;
    const double q = -(B + (B >= 0 ? 1.0 : -1.0) * std::sqrt(std::max(disc, 0.0))) / 2;
    const double r1 = A != 0 ? q / A : inf;
    const double r2 = q != 0 ? C0 / q : inf;
    const bool ok1 = std::isfinite(r1) && r1 > 0 && r1 < hi;
    const bool ok2 = std::isfinite(r2) && r2 > 0 && r2 < hi;
    if (disc >= 0 && (ok1 || ok2)) lam = ok2 ? r2 : r1;
  }
  if (std::isnan(lam)) {
    // To a few units in the last place, as the test's own estimate: a
    // root that bisection hits exactly sits on the bracket's end, where
    // the Newton steps below are refused.
    double a = 0, b = hi;
    for (int i = 0; i < 1100; ++i) {
      const double mm = (a + b) / 2;
      if (g_at(x, xc, c, n, mm) > 0) a = mm; else b = mm;
      if (b - a <= 4 * std::numeric_limits<double>::epsilon() * b) break;
    }
    lam = (a + b) / 2;
    la = a;
    lb = b;
  }
  for (int i = 0; i < 3; ++i) {
    long double gv = 0, dg = 0;
    for (int j = 0; j < 3; ++j) {
      if (!(x[j] > 0)) continue;
      const double den = n + lam * c[j];
      gv += xc[j] / den;
      dg += xc[j] * c[j] / (den * den);
    }
    const double step = lam - static_cast<double>(gv) / -static_cast<double>(dg);
    if (std::isfinite(step) && step > la && step < lb) lam = step;
  }
  return lam;
}

// The maximum likelihood estimate under c . theta = 0 for an outcome with
// c . x > 0: on the line's root, or on the boundary where an empty group
// takes the remaining mass, or, with no negative c_j, on the face c_j > 0
// emptied.
Row restricted_mle(const Row& x, const Row& c, double n) {
  Row lim_pos{inf, inf, inf}, lim_emp{inf, inf, inf}, xc{};
  for (int j = 0; j < 3; ++j) {
    const double lim = c[j] < 0 ? n / -c[j] : inf;
    (x[j] > 0 ? lim_pos : lim_emp)[j] = lim;
    xc[j] = x[j] * c[j];
  }
  const double hi_pos = std::min({lim_pos[0], lim_pos[1], lim_pos[2]});
  const double hi_emp = std::min({lim_emp[0], lim_emp[1], lim_emp[2]});
  Row th{};
  if (!std::isfinite(hi_pos) && !std::isfinite(hi_emp)) {
    int zeros = 0;
    long double s = 0;
    for (int j = 0; j < 3; ++j) {
      if (c[j] == 0) {
        ++zeros;
        s += x[j];
      }
    }
    for (int j = 0; j < 3; ++j) {
      th[j] = c[j] != 0 ? 0.0 : s > 0 ? x[j] / static_cast<double>(s) : 1.0 / zeros;
    }
    return th;
  }
  const bool bnd = hi_emp < hi_pos && g_at(x, xc, c, n, hi_emp) >= 0;
  const double lam = bnd ? hi_emp : mle_root(x, xc, c, n, std::min(hi_pos, hi_emp));
  for (int j = 0; j < 3; ++j) th[j] = x[j] > 0 ? x[j] / (n + lam * c[j]) : 0.0;
  if (bnd) {
    int k = 0;
    while (lim_emp[k] != hi_emp) ++k;
    const long double s = static_cast<long double>(th[0]) + th[1] + th[2];
    th[k] = std::max(1 - static_cast<double>(s), 0.0);
  }
  return th;
}

}  // namespace

std::vector<double> paired_statistic(bool pearson, unsigned n, const std::array<double, 3>& v,
                                     std::span<const double> x, std::span<const double> b,
                                     MemoryBudget& budget) {
  const std::size_t m = x.size() / 3;
  if (x.size() != 3 * m) throw Failure("the outcomes must have three columns");
  if (b.size() != 1 && b.size() != m) throw Failure("`b` must hold one value or one per outcome");
  budget.take(static_cast<double>(m) * sizeof(double), "the paired statistic");
  const double nn = n;
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double bi = b.size() == 1 ? b[0] : b[i];
    const Row xi{x[i], x[i + m], x[i + 2 * m]};
    Row c{v[0] - bi, v[1] - bi, v[2] - bi};
    Row th{xi[0] / nn, xi[1] / nn, xi[2] / nn};
    const long double lhs_l = static_cast<long double>(xi[0] * c[0]) + xi[1] * c[1] + xi[2] * c[2];
    const double lhs = static_cast<double>(lhs_l);
    const double small =
        1e-12 * nn * std::max({std::fabs(c[0]), std::fabs(c[1]), std::fabs(c[2])});
    if (lhs > small) {
      th = restricted_mle(xi, c, nn);
    } else if (lhs < -small) {
      th = restricted_mle(xi, Row{-c[0], -c[1], -c[2]}, nn);
    }
    long double s = 0;
    for (int j = 0; j < 3; ++j) {
      const double e = nn * th[j];
      const double xj = xi[j];
      if (pearson) {
        s += xj == 0 && e == 0 ? 0.0 : (xj - e) * (xj - e) / e;
      } else {
        s += xj == 0 ? 0.0 : 2 * (xj * std::log(xj / e));
      }
    }
    out[i] = static_cast<double>(s);
  }
  return out;
}

}  // namespace quillmere::engine
