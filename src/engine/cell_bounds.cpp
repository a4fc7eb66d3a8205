// Cell bounds of the branch and bound, cell by cell.
#include "common/fp_strict.h"

#include "engine/cell_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/failure.h"

namespace quillmere::engine {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double pi = 3.14159265358979323846;

// u log u - u + 1 at u = v / t0, times t0, without cancellation near u = 1.
double kl_term(double v, double t0) {
  // A category with zero mass at the tangent point adds nothing if the corner has none either;
  // otherwise the term is infinite, and so is the bound built on it.
  if (t0 <= 0) return v > 0 ? inf : 0.0;
  const double u = v / t0;
  const double dl = u - 1;
  double h;
  // Near u = 1 the direct form subtracts two nearly equal numbers: at u = 1.001 both are about
  // 1e-3 and their difference is only 5e-7. The series in x, with coefficients 1/2, 1/6, 1/12 and
  // so on, keeps those digits.
  if (std::fabs(dl) < 0.01) {
    const double x = dl;
    h = x * x *
        (1.0 / 2 - x * (1.0 / 6 - x * (1.0 / 12 - x * (1.0 / 20 - x * (1.0 / 30 - x * (1.0 / 42 - x / 56))))));
  } else {
    // At u = 0 the logarithm is not evaluated; the limit of u log u is 0, so h is 1 and the term
    // is t0.
    h = u > 0 ? u * std::log(u) - dl : 1.0;
  }
  return t0 * h;
}

// (sqrt(v) - sqrt(t0))^2 / sqrt(t0)
double root_term(double v, double t0) {
  if (t0 <= 0) return v > 0 ? inf : 0.0;
  const double rt = std::sqrt(t0);
  const double s = std::sqrt(v) + rt;
  // The difference of roots is rewritten as (v - t0) / (sqrt(v) + sqrt(t0)), which avoids
  // subtracting close roots. For v = 0.36 and t0 = 0.25 this is 0.0121 / (0.5 * 1.21) = 0.02.
  return (v - t0) * (v - t0) / (rt * s * s);
}

// NaN marks a bound that degenerate arithmetic made useless.
double usable(double u) { return std::isnan(u) ? inf : u; }

// Trial points for the minimum taken in the relative weights; entries must be positive because
// each one is a divisor there.
const double lambdas[] = {0.05, 0.1, 0.2, 0.35, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12};

}  // namespace

// Arrays are column-major: `a` is m by Q, `combos` is Q by K with one-based corner numbers, and a
// factor's points run by cell, then category, then corner.
CellBounds cell_bounds(std::size_t m, const std::vector<CellFactor>& factors,
                       std::span<const int> combos, std::span<const double> a,
                       std::span<const double> s_low, double n, double kappa, double slack,
                       double thresh) {
  const std::size_t K = factors.size();
  // K is tested first, so the remainder is never taken by zero.
  if (K == 0 || combos.size() % K != 0) throw Failure("`combos` must have one column per factor");
  const std::size_t Q = combos.size() / K;
  if (a.size() != m * Q || s_low.size() != m) {
    throw Failure("`a` must hold one value per cell and corner, `s_low` one per cell");
  }
  for (const CellFactor& f : factors) {
    if (f.points.size() != f.corners * m * f.dim) {
      throw Failure("each factor's points must hold every corner of every cell");
    }
  }
  for (std::size_t q = 0; q < Q; ++q) {
    for (std::size_t k = 0; k < K; ++k) {
      const int c = combos[q + k * Q];
      if (c < 1 || static_cast<std::size_t>(c) > factors[k].corners) {
        throw Failure("`combos` must index the factors' corners");
      }
    }
  }
  CellBounds out;
  out.upper.assign(m, 1.0);
  out.amax.assign(m, 0.0);
  const double rn = std::sqrt(n);

  std::size_t maxv = 0, maxd = 0;
  for (const CellFactor& f : factors) {
    maxv = std::max(maxv, f.corners);
    maxd = std::max(maxd, f.dim);
  }
  std::vector<double> aq(Q), logbc(Q), kl(Q), rt(Q), klh(Q), klr(Q), br(Q), z(Q);
  std::vector<std::vector<double>> w(K), hw(K), klk(K), rtk(K), klhk(K), klrk(K), roots(K);
  for (std::size_t k = 0; k < K; ++k) {
    w[k].resize(factors[k].corners);
    hw[k].resize(factors[k].dim);
    klk[k].resize(factors[k].corners);
    rtk[k].resize(factors[k].corners);
    klhk[k].resize(factors[k].corners);
    klrk[k].resize(factors[k].corners);
    roots[k].resize(factors[k].corners * factors[k].dim);
  }
  std::vector<double> far(maxv), t0(maxd), tmin(maxd);

  for (std::size_t c = 0; c < m; ++c) {
    // With m = 10, dim = 3, corner 1, category 2 and cell 4, the index is 30 + 20 + 4 = 54.
    auto pt = [&](std::size_t k, std::size_t i, std::size_t j) {
      const CellFactor& f = factors[k];
      return f.points[i * m * f.dim + j * m + c];
    };
    double amax = -inf;
    for (std::size_t q = 0; q < Q; ++q) {
      aq[q] = a[c + q * m];
      amax = std::max(amax, aq[q]);
    }
    out.amax[c] = amax;

    // First-order bound from the Bhattacharyya coefficients.
    std::fill(logbc.begin(), logbc.end(), 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      const CellFactor& f = factors[k];
      for (std::size_t i = 0; i < f.corners; ++i) {
        double ss = 0;
        for (std::size_t j = 0; j < f.dim; ++j) {
          const double sp = std::sqrt(pt(k, i, j));
          roots[k][i * f.dim + j] = sp;
          ss += sp * sp;
        }
        // Scaling the roots to unit length makes the squared distance of two corners equal 2 (1 -
        // BC), BC being their Bhattacharyya coefficient; the step from far to logbc relies on
        // this.
        const double norm = std::sqrt(ss);
        for (std::size_t j = 0; j < f.dim; ++j) roots[k][i * f.dim + j] /= norm;
      }
      // far[i] becomes the largest squared distance from corner i to another corner of the same
      // factor; it stays 0 when there is just one.
      std::fill(far.begin(), far.begin() + f.corners, 0.0);
      for (std::size_t i = 0; i < f.corners; ++i) {
        for (std::size_t i2 = i + 1; i2 < f.corners; ++i2) {
          double ch2 = 0;
          for (std::size_t j = 0; j < f.dim; ++j) {
            const double dd = roots[k][i * f.dim + j] - roots[k][i2 * f.dim + j];
            ch2 += dd * dd;
          }
          far[i] = std::max(far[i], ch2);
          far[i2] = std::max(far[i2], ch2);
        }
      }
      for (std::size_t q = 0; q < Q; ++q) {
        const std::size_t i = static_cast<std::size_t>(combos[q + k * Q] - 1);
        // Logs add up over independent factors. A distance of 0.02 gives log 0.99, and the cap at
        // 2 keeps the argument of log1p from falling below -1.
        logbc[q] += std::log1p(-std::min(far[i], 2.0) / 2);
      }
    }
    double reach = inf;
    for (std::size_t q = 0; q < Q; ++q) {
      // One minus the coefficient of n draws, BC^n; expm1 keeps it accurate when n * logbc is
      // tiny.
      const double delta = -std::expm1(n * logbc[q]);
      // This equals arccos(1 - delta), written through asin to stay accurate for small delta;
      // 1e-13 is added as a margin for rounding.
      const double angle = 2 * std::asin(std::sqrt(std::min(delta / 2, 1.0))) + 1e-13;
      const double phi = std::asin(std::sqrt(std::min(aq[q], 1.0)));
      reach = std::min(reach, phi + angle);
    }
    // sin^2 increases only up to pi/2, so a reach beyond that gives the trivial bound 1.
    const double u_first = reach >= pi / 2 ? 1.0 : std::pow(std::sin(std::min(reach, pi / 2)), 2);

    // Weights of the relative bound per factor and category.
    const double l1 = std::log(1 / s_low[c]);
    for (std::size_t k = 0; k < K; ++k) {
      const CellFactor& f = factors[k];
      for (std::size_t j = 0; j < f.dim; ++j) {
        double tm = inf;
        for (std::size_t i = 0; i < f.corners; ++i) tm = std::min(tm, pt(k, i, j));
        const double cj = l1 / (n * tm);
        double h = inf;
        for (double lam : lambdas) {
          // For cj = 0.5 the values at 0.5, 0.75 and 1 are about 2.30, 2.16 and 2.22, so h ends at
          // 2.16.
          const double v = (std::expm1(lam) + cj) / lam;
          // The negated comparison also lets NaN through, and the conditional then keeps the old
          // h.
          if (!(v >= h)) h = std::isnan(v) ? h : v;
        }
        hw[k][j] = std::isfinite(h) ? h : inf;
      }
    }

    // Second-order bounds at tangent points moved toward the corners with
    // the largest bounds; each round's bound is valid, the smallest kept.
    for (std::size_t k = 0; k < K; ++k) {
      std::fill(w[k].begin(), w[k].end(), 1.0 / static_cast<double>(factors[k].corners));
    }
    double u_plain = inf, u_cs = inf, u_rel = inf;
    for (int round = 0; round < 6; ++round) {
      // The best bound so far shrinks rho in this round. It enters only br, and through it u_rel
      // and the weights, never u_plain or u_cs.
      const double s_up = std::min(std::min(u_first, u_plain), std::min(u_cs, u_rel));
      std::fill(kl.begin(), kl.end(), 0.0);
      std::fill(rt.begin(), rt.end(), 0.0);
      std::fill(klh.begin(), klh.end(), 0.0);
      std::fill(klr.begin(), klr.end(), 0.0);
      for (std::size_t k = 0; k < K; ++k) {
        const CellFactor& f = factors[k];
        double tot = 0;
        for (std::size_t j = 0; j < f.dim; ++j) {
          double s = 0;
          for (std::size_t i = 0; i < f.corners; ++i) s += w[k][i] * pt(k, i, j);
          t0[j] = s;
          tot += s;
        }
        // The floored weights need not sum to one, so the tangent point is scaled back to a
        // probability vector.
        for (std::size_t j = 0; j < f.dim; ++j) t0[j] /= tot;
        for (std::size_t i = 0; i < f.corners; ++i) {
          double sk = 0, sh = 0, sr = 0, st = 0;
          for (std::size_t j = 0; j < f.dim; ++j) {
            const double v = pt(k, i, j);
            const double tk = kl_term(v, t0[j]);
            double rho = std::min(1.0, s_up * hw[k][j]);
            // NaN comes from a zero s_up times an infinite weight; rho = 1 falls back to the plain
            // term.
            if (std::isnan(rho)) rho = 1;
            sk += tk;
            // Skipping zero terms avoids 0 * inf, which would turn the whole sum into NaN.
            if (tk > 0) sh += tk * hw[k][j];
            sr += tk * rho;
            st += root_term(v, t0[j]);
          }
          klk[k][i] = sk;
          klhk[k][i] = sh;
          klrk[k][i] = sr;
          rtk[k][i] = st;
        }
        for (std::size_t q = 0; q < Q; ++q) {
          const std::size_t i = static_cast<std::size_t>(combos[q + k * Q] - 1);
          kl[q] += klk[k][i];
          rt[q] += rtk[k][i];
          klh[q] += klhk[k][i];
          klr[q] += klrk[k][i];
        }
      }
      double up = -inf, ucs = -inf, ur1 = -inf, ur2 = -inf;
      for (std::size_t q = 0; q < Q; ++q) {
        up = std::max(up, usable(aq[q] + n * kl[q]));
        const double b = kappa * n * kl[q] + 2 * rn * rt[q];
        // Solves S = a + b sqrt(S) for sqrt(S). With a = 0.04 and b = 0.3 the root is (0.3 + 0.5)
        // / 2 = 0.4, so S = 0.16.
        const double root = (b + std::sqrt(b * b + 4 * aq[q])) / 2;
        ucs = std::max(ucs, usable(root * root));
        br[q] = aq[q] + n * klr[q];
        ur1 = std::max(ur1, usable(br[q]));
        // Solves S = a + S n klh: a = 0.01 and n klh = 0.5 give 0.02. Once n klh reaches 1 there
        // is no finite solution.
        const double den = 1 - n * klh[q];
        ur2 = std::max(ur2, den > 0 ? usable(aq[q] / den) : inf);
      }
      u_plain = std::min(u_plain, up);
      u_cs = std::min(u_cs, ucs);
      u_rel = std::min(u_rel, std::min(ur1, ur2));
      if (Q == 1) break;
      double top = -inf, bottom = inf;
      for (std::size_t q = 0; q < Q; ++q) {
        top = std::max(top, br[q]);
        bottom = std::min(bottom, br[q]);
      }
      // The floor avoids 0 / 0 when the corners tie.
      const double spread = std::max(top - bottom, 1e-300);
      double zs = 0;
      for (std::size_t q = 0; q < Q; ++q) {
        // The corner with the largest bound gets weight 1 and the one with the smallest e^-4,
        // about 0.018.
        z[q] = std::exp(-4 * (top - br[q]) / spread);
        if (std::isnan(z[q])) z[q] = 0;
        zs += z[q];
      }
      for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t i = 0; i < factors[k].corners; ++i) {
          double marg = 0;
          for (std::size_t q = 0; q < Q; ++q) {
            if (static_cast<std::size_t>(combos[q + k * Q] - 1) == i) marg += zs > 0 ? z[q] / zs : 0;
          }
          // Averaging with the old weight damps the move: 0.5 with a share of 0.98 becomes 0.74.
          // The floor keeps each corner in the mix, so a category that is positive at some corner
          // keeps a positive tangent point and finite terms.
          w[k][i] = std::max(0.5 * w[k][i] + 0.5 * marg, 1e-6);
        }
      }
      const double now = std::min(std::min(u_first, u_plain), std::min(u_cs, u_rel));
      // Further rounds are pointless once the cell falls to the threshold, slack included; the
      // negated test also stops on NaN.
      if (!(now * (1 + slack) > thresh)) break;
    }
    // The relative bound holds when the supremum is at most 1/e.
    const double u_other = std::min(u_first, std::min(u_plain, u_cs));
    // The test uses only bounds that do not depend on the relative one, so that bound cannot
    // justify itself.
    if (u_other > std::exp(-1.0)) u_rel = inf;
    const double u = std::min(u_other, u_rel) * (1 + slack);
    out.upper[c] = std::isnan(u) ? 1.0 : std::min(1.0, u);
  }
  return out;
}

}  // namespace quillmere::engine
