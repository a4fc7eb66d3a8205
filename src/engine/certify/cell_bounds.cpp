// Cell bounds of the branch and bound, cell by cell: the first-order bound
// from the Bhattacharyya coefficients of the corners, then the second-order
// ones (plain, Cauchy-Schwarz, relative, and through the complement) at
// tangent points moved toward the corners with the largest bounds, the
// smallest of them kept.
#include "common/fp_strict.h"

#include "engine/certify/cell_bounds.h"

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
  if (t0 <= 0) return v > 0 ? inf : 0.0;
  const double u = v / t0;
  const double dl = u - 1;
  double h;
  if (std::fabs(dl) < 0.01) {
    const double x = dl;
    h = x * x *
        (1.0 / 2 - x * (1.0 / 6 - x * (1.0 / 12 - x * (1.0 / 20 - x * (1.0 / 30 - x * (1.0 / 42 - x / 56))))));
  } else {
    h = u > 0 ? u * std::log(u) - dl : 1.0;
  }
  return t0 * h;
}

// (sqrt(v) - sqrt(t0))^2 / sqrt(t0)
double root_term(double v, double t0) {
  if (t0 <= 0) return v > 0 ? inf : 0.0;
  const double rt = std::sqrt(t0);
  const double s = std::sqrt(v) + rt;
  return (v - t0) * (v - t0) / (rt * s * s);
}

// NaN marks a bound that degenerate arithmetic made useless.
double usable(double u) { return std::isnan(u) ? inf : u; }

const double lambdas[] = {0.05, 0.1, 0.2, 0.35, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12};
constexpr std::size_t n_lambdas = sizeof(lambdas) / sizeof(lambdas[0]);

// Refuses inputs whose sizes do not fit together; returns the number of
// corner combinations Q.
std::size_t check_inputs(std::size_t m, const std::vector<CellFactor>& factors,
                         std::span<const int> combos, std::span<const double> a,
                         std::span<const double> s_low) {
  const std::size_t K = factors.size();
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
  return Q;
}

// Category j of corner i of factor k, in one cell.
struct Corners {
  const std::vector<CellFactor>& factors;
  std::size_t m;
  std::size_t c;
  double operator()(std::size_t k, std::size_t i, std::size_t j) const {
    const CellFactor& f = factors[k];
    return f.points[i * m * f.dim + j * m + c];
  }
};

// The working space of the bounds, made once for every cell.
struct Scratch {
  Scratch(const std::vector<CellFactor>& factors, std::size_t Q)
      : aq(Q), qq(Q), logbc(Q), kl(Q), rt(Q), klh(Q), klr(Q), br(Q), z(Q) {
    const std::size_t K = factors.size();
    w.resize(K);
    hw.resize(K);
    klk.resize(K);
    rtk.resize(K);
    klhk.resize(K);
    klrk.resize(K);
    roots.resize(K);
    std::size_t maxv = 0, maxd = 0;
    for (std::size_t k = 0; k < K; ++k) {
      w[k].resize(factors[k].corners);
      hw[k].resize(factors[k].dim);
      klk[k].resize(factors[k].corners);
      rtk[k].resize(factors[k].corners);
      klhk[k].resize(factors[k].corners);
      klrk[k].resize(factors[k].corners);
      roots[k].resize(factors[k].corners * factors[k].dim);
      maxv = std::max(maxv, factors[k].corners);
      maxd = std::max(maxd, factors[k].dim);
    }
    far.resize(maxv);
    t0.resize(maxd);
  }
  // aq: corner probabilities rounded up; qq: the complement's, rounded up
  // (empty when the lower corner values are not given).
  std::vector<double> aq, qq, logbc, kl, rt, klh, klr, br, z;
  std::vector<std::vector<double>> w, hw, klk, rtk, klhk, klrk, roots;
  std::vector<double> far, t0;
};

// The first-order bound: how far the corners' products can reach from the
// largest corner probability, by the Bhattacharyya coefficients of each
// factor's corners.
double first_order_bound(const std::vector<CellFactor>& factors, const Corners& pt,
                         std::span<const int> combos, std::size_t Q, double n, Scratch& s) {
  const std::size_t K = factors.size();
  std::fill(s.logbc.begin(), s.logbc.end(), 0.0);
  for (std::size_t k = 0; k < K; ++k) {
    const CellFactor& f = factors[k];
    for (std::size_t i = 0; i < f.corners; ++i) {
      double ss = 0;
      for (std::size_t j = 0; j < f.dim; ++j) {
        const double sp = std::sqrt(pt(k, i, j));
        s.roots[k][i * f.dim + j] = sp;
        ss += sp * sp;
      }
      const double norm = std::sqrt(ss);
      for (std::size_t j = 0; j < f.dim; ++j) s.roots[k][i * f.dim + j] /= norm;
    }
    std::fill(s.far.begin(), s.far.begin() + f.corners, 0.0);
    for (std::size_t i = 0; i < f.corners; ++i) {
      for (std::size_t i2 = i + 1; i2 < f.corners; ++i2) {
        double ch2 = 0;
        for (std::size_t j = 0; j < f.dim; ++j) {
          const double dd = s.roots[k][i * f.dim + j] - s.roots[k][i2 * f.dim + j];
          ch2 += dd * dd;
        }
        s.far[i] = std::max(s.far[i], ch2);
        s.far[i2] = std::max(s.far[i2], ch2);
      }
    }
    for (std::size_t q = 0; q < Q; ++q) {
      const std::size_t i = static_cast<std::size_t>(combos[q + k * Q] - 1);
      s.logbc[q] += std::log1p(-std::min(s.far[i], 2.0) / 2);
    }
  }
  double reach = inf;
  for (std::size_t q = 0; q < Q; ++q) {
    const double delta = -std::expm1(n * s.logbc[q]);
    const double angle = 2 * std::asin(std::sqrt(std::min(delta / 2, 1.0))) + 1e-13;
    const double phi = std::asin(std::sqrt(std::min(s.aq[q], 1.0)));
    reach = std::min(reach, phi + angle);
  }
  return reach >= pi / 2 ? 1.0 : std::pow(std::sin(std::min(reach, pi / 2)), 2);
}

// The weights of the relative bound per factor and category, from the
// largest attained value of the cell (s_low).
void relative_weights(const std::vector<CellFactor>& factors, const Corners& pt, double s_low,
                      double n, const double* em1, Scratch& s) {
  const std::size_t K = factors.size();
  const double l1 = std::log(1 / s_low);
  for (std::size_t k = 0; k < K; ++k) {
    const CellFactor& f = factors[k];
    for (std::size_t j = 0; j < f.dim; ++j) {
      double tm = inf;
      for (std::size_t i = 0; i < f.corners; ++i) tm = std::min(tm, pt(k, i, j));
      const double cj = l1 / (n * tm);
      double h = inf;
      for (std::size_t l = 0; l < n_lambdas; ++l) {
        const double lam = lambdas[l];
        const double v = (em1[l] + cj) / lam;
        if (!(v >= h)) h = std::isnan(v) ? h : v;
      }
      s.hw[k][j] = std::isfinite(h) ? h : inf;
    }
  }
}

struct SecondOrder {
  double plain = inf;
  double cs = inf;
  double rel = inf;
  double comp = inf;
  double cen = inf;
};

// The second-order bounds at tangent points moved toward the corners with
// the largest bounds; each round's bound is valid, the smallest kept.
SecondOrder second_order_bounds(const std::vector<CellFactor>& factors, const Corners& pt,
                                std::span<const int> combos, std::size_t Q, double n,
                                double rn, double kappa, double slack, double thresh,
                                double u_first, Scratch& s) {
  const std::size_t K = factors.size();
  SecondOrder u;
  for (std::size_t k = 0; k < K; ++k) {
    std::fill(s.w[k].begin(), s.w[k].end(), 1.0 / static_cast<double>(factors[k].corners));
  }
  double& u_plain = u.plain;
  double& u_cs = u.cs;
  double& u_rel = u.rel;
  double& u_comp = u.comp;
  double& u_cen = u.cen;
  const bool complement = !s.qq.empty();
  const double r3 = std::sqrt(3.0);
  const double r2 = std::sqrt(2.0);
  auto best = [&]() {
    return std::min(std::min(std::min(u_first, u_plain), std::min(u_cs, u_rel)),
                    std::min(u_comp, u_cen));
  };
  for (int round = 0; round < 6; ++round) {
    const double s_up = best();
    std::fill(s.kl.begin(), s.kl.end(), 0.0);
    std::fill(s.rt.begin(), s.rt.end(), 0.0);
    std::fill(s.klh.begin(), s.klh.end(), 0.0);
    std::fill(s.klr.begin(), s.klr.end(), 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      const CellFactor& f = factors[k];
      double tot = 0;
      for (std::size_t j = 0; j < f.dim; ++j) {
        double t = 0;
        for (std::size_t i = 0; i < f.corners; ++i) t += s.w[k][i] * pt(k, i, j);
        s.t0[j] = t;
        tot += t;
      }
      for (std::size_t j = 0; j < f.dim; ++j) s.t0[j] /= tot;
      for (std::size_t i = 0; i < f.corners; ++i) {
        double sk = 0, sh = 0, sr = 0, st = 0;
        for (std::size_t j = 0; j < f.dim; ++j) {
          const double v = pt(k, i, j);
          const double tk = kl_term(v, s.t0[j]);
          double rho = std::min(1.0, s_up * s.hw[k][j]);
          if (std::isnan(rho)) rho = 1;
          sk += tk;
          if (tk > 0) sh += tk * s.hw[k][j];
          sr += tk * rho;
          st += root_term(v, s.t0[j]);
        }
        s.klk[k][i] = sk;
        s.klhk[k][i] = sh;
        s.klrk[k][i] = sr;
        s.rtk[k][i] = st;
      }
      for (std::size_t q = 0; q < Q; ++q) {
        const std::size_t i = static_cast<std::size_t>(combos[q + k * Q] - 1);
        s.kl[q] += s.klk[k][i];
        s.rt[q] += s.rtk[k][i];
        s.klh[q] += s.klhk[k][i];
        s.klr[q] += s.klrk[k][i];
      }
    }
    double up = -inf, ucs = -inf, ur1 = -inf, ur2 = -inf, ucen = -inf;
    for (std::size_t q = 0; q < Q; ++q) {
      up = std::max(up, usable(s.aq[q] + n * s.kl[q]));
      // Centred: E[1_R S] = P E[S] + Cov(1_R, S) <= P n F + sqrt(P) sd(S),
      // Var(S) <= n sum_j w_j^4 / theta_j^3, so S* <= a + S* n KL + sqrt(S*)
      // 2 sqrt(n) RT, solved for sqrt(S*); never above Cauchy-Schwarz's.
      const double bq = n * s.kl[q];
      const double cq = 2 * rn * s.rt[q];
      if (bq < 1) {
        const double x = (cq + std::sqrt(cq * cq + 4 * (1 - bq) * s.aq[q])) / (2 * (1 - bq));
        ucen = std::max(ucen, usable(x * x));
      } else {
        ucen = inf;
      }
      const double b = kappa * n * s.kl[q] + 2 * rn * s.rt[q];
      const double root = (b + std::sqrt(b * b + 4 * s.aq[q])) / 2;
      ucs = std::max(ucs, usable(root * root));
      s.br[q] = s.aq[q] + n * s.klr[q];
      ur1 = std::max(ur1, usable(s.br[q]));
      const double den = 1 - n * s.klh[q];
      ur2 = std::max(ur2, den > 0 ? usable(s.aq[q] / den) : inf);
    }
    u_plain = std::min(u_plain, up);
    u_cs = std::min(u_cs, ucs);
    u_rel = std::min(u_rel, std::min(ur1, ur2));
    u_cen = std::min(u_cen, ucen);
    if (complement) {
      // Through the complement: with Q = 1 - P, P'' = -Q'' >= -E[1_A l'^2]
      // >= -sqrt(Q) sqrt(E[l'^4]), and E[l'^4] <= 3 n^2 F^2 + n sum_j w_j^4 /
      // theta_j^3 (F the Fisher information along the segment; rows and
      // columns independent under independence, so no kappa), which
      // integrates to D = sqrt(Q*) (sqrt(3) n KL + 2 sqrt(n) sum_j (sqrt(v_j)
      // - sqrt(theta'_j))^2 / sqrt(theta'_j)) with the same terms as above.
      // Q* bounds the complement on the cell by the plain bound applied to
      // it.  Where P is near 1 on much of the null this is several times
      // smaller than the plain bound.
      double qstar = -inf;
      for (std::size_t q = 0; q < Q; ++q) qstar = std::max(qstar, usable(s.qq[q] + n * s.kl[q]));
      // Centred as above, Var(l'^2) <= 2 n^2 F^2 + n sum_j w_j^4 / theta_j^3
      // gives the factor Q* + sqrt(2 Q*) on n KL instead; the smaller is used.
      if (qstar < 1) {
        const double qs = std::max(qstar, 0.0);
        const double sq = std::sqrt(qs);
        const double fk = std::min(r3 * sq, qs + r2 * sq);
        double uc = -inf;
        for (std::size_t q = 0; q < Q; ++q) {
          uc = std::max(uc, usable(s.aq[q] + fk * n * s.kl[q] + sq * 2 * rn * s.rt[q]));
        }
        u_comp = std::min(u_comp, uc);
      }
    }
    if (Q == 1) break;
    double top = -inf, bottom = inf;
    for (std::size_t q = 0; q < Q; ++q) {
      top = std::max(top, s.br[q]);
      bottom = std::min(bottom, s.br[q]);
    }
    const double spread = std::max(top - bottom, 1e-300);
    double zs = 0;
    for (std::size_t q = 0; q < Q; ++q) {
      s.z[q] = std::exp(-4 * (top - s.br[q]) / spread);
      if (std::isnan(s.z[q])) s.z[q] = 0;
      zs += s.z[q];
    }
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t i = 0; i < factors[k].corners; ++i) {
        double marg = 0;
        for (std::size_t q = 0; q < Q; ++q) {
          if (static_cast<std::size_t>(combos[q + k * Q] - 1) == i) marg += zs > 0 ? s.z[q] / zs : 0;
        }
        s.w[k][i] = std::max(0.5 * s.w[k][i] + 0.5 * marg, 1e-6);
      }
    }
    const double now = best();
    if (!(now * (1 + slack) > thresh)) break;
  }
  return u;
}

}  // namespace

CellBounds cell_bounds(std::size_t m, const std::vector<CellFactor>& factors,
                       std::span<const int> combos, std::span<const double> a,
                       std::span<const double> s_low, double n, double kappa, double slack,
                       double thresh, std::span<const double> a_low) {
  const std::size_t Q = check_inputs(m, factors, combos, a, s_low);
  if (!a_low.empty() && a_low.size() != a.size()) {
    throw Failure("`a_low` must hold one value per cell and corner, like `a`");
  }
  CellBounds out;
  out.upper.assign(m, 1.0);
  out.amax.assign(m, 0.0);
  const double rn = std::sqrt(n);
  Scratch s(factors, Q);
  if (a_low.empty()) s.qq.clear();
  // expm1 of each lambda of the relative bound, the same for every cell
  double em1[n_lambdas];
  for (std::size_t l = 0; l < n_lambdas; ++l) em1[l] = std::expm1(lambdas[l]);
  for (std::size_t c = 0; c < m; ++c) {
    const Corners pt{factors, m, c};
    double amax = -inf;
    for (std::size_t q = 0; q < Q; ++q) {
      s.aq[q] = a[c + q * m];
      amax = std::max(amax, s.aq[q]);
      // 1 - P rounded up: the subtraction is exact for P >= 1/2 and off by
      // half an ulp of 1 below, which the final slack covers.
      if (!a_low.empty()) s.qq[q] = std::min(1.0, std::max(0.0, 1.0 - a_low[c + q * m]));
    }
    out.amax[c] = amax;
    const double u_first = first_order_bound(factors, pt, combos, Q, n, s);
    relative_weights(factors, pt, s_low[c], n, em1, s);
    const SecondOrder second = second_order_bounds(factors, pt, combos, Q, n, rn, kappa, slack,
                                                   thresh, u_first, s);
    const double u_plain = second.plain;
    const double u_cs = second.cs;
    double u_rel = second.rel;
    // The relative bound holds when the supremum is at most 1/e.
    const double u_other = std::min(std::min(std::min(u_first, second.comp), second.cen),
                                    std::min(u_plain, u_cs));
    if (u_other > std::exp(-1.0)) u_rel = inf;
    const double u = std::min(u_other, u_rel) * (1 + slack);
    out.upper[c] = std::isnan(u) ? 1.0 : std::min(1.0, u);
  }
  return out;
}

}  // namespace quillmere::engine
