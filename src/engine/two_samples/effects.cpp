// The null curves of the three effects and their score statistics.  The
// restricted estimates are roots of quadratics, taken in the form that
// does not cancel (the one for the ratio is Farrington and Manning's, for
// the odds ratio the column total matched, as Miettinen and Nurminen's).
#include "common/fp_strict.h"

#include "engine/two_samples/effects.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/failure.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define QUILLMERE_EFFECTS_SSE2 1
#include <immintrin.h>
#else
#define QUILLMERE_EFFECTS_SSE2 0
#endif

#include "engine/two_samples/two_samples.h"

namespace quillmere::engine {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// A z whose variance vanished: 0 where the effect meets the value (to
// within rounding of the numerator's scale), otherwise as far as can be.
double degenerate(double num, double scale) {
  const double inf = std::numeric_limits<double>::infinity();
  return std::fabs(num) <= 1e-12 * scale ? 0.0 : num > 0 ? inf : -inf;
}

// The root in [0, 1] of a x^2 + b x + c (one there by the caller's
// argument), in the form that does not cancel.
double unit_root(double a, double b, double c) {
  if (a == 0) return std::clamp(-c / b, 0.0, 1.0);
  const double q = -(b + (b >= 0 ? 1.0 : -1.0) * std::sqrt(std::max(0.0, b * b - 4 * a * c))) / 2;
  const double r1 = q / a, r2 = q != 0 ? c / q : r1;
  auto miss = [](double r) { return r < 0 ? -r : r > 1 ? r - 1 : 0.0; };
  return std::clamp(miss(r1) <= miss(r2) ? r1 : r2, 0.0, 1.0);
}

// The odds ratio's restricted estimate depends on the table through its
// column total m = x1 + x2 only: n1 p1 + n2 p2 = m on the curve, that is
// n2 (psi - 1) p2^2 + B p2 - m = 0 with one root in [0, 1].  The smaller
// of p2 and 1 - p2 is solved for (its own quadratic, whose constant
// psi (N - m) has no cancellation), so both keep their digits; p1 and
// 1 - p1 then come from the curve.  scale is sqrt(1 / (n1 p1 q1) +
// 1 / (n2 p2 q2)), 0 where a variance vanishes.
struct OddsRatioFit {
  double p1, scale;
};

OddsRatioFit odds_ratio_fit(unsigned n1, unsigned n2, unsigned total, double v) {
  const double m1 = n1, m2 = n2, N = m1 + m2, m = total;
  const double A = m2 * (v - 1);
  const double B = m1 * v + m2 - m * (v - 1);
  double p2, q2;
  if (m == 0) {
    p2 = 0, q2 = 1;
  } else if (m == N) {
    p2 = 1, q2 = 0;
  } else {
    p2 = unit_root(A, B, -m);
    q2 = 1 - p2;
    if (p2 > 0.5) {
      q2 = unit_root(A, -(v * (N + m2 - m) + m - m2), v * (N - m));
      p2 = 1 - q2;
    }
  }
  const double D = q2 + v * p2;
  const double p1 = D > 0 ? std::clamp(v * p2 / D, 0.0, 1.0) : 0.0;
  const double q1 = D > 0 ? std::clamp(q2 / D, 0.0, 1.0) : 1.0;
  const double w1 = m1 * p1 * q1, w2 = m2 * p2 * q2;
  return {p1, w1 > 0 && w2 > 0 ? std::sqrt(1 / w1 + 1 / w2) : 0.0};
}

}  // namespace

double curve_p1(Effect effect, double value, double p2) {
  double p1 = 0;
  switch (effect) {
    case Effect::difference: p1 = p2 + value; break;
    case Effect::ratio: p1 = value * p2; break;
    // 1 - p2 is exact for p2 >= 1/2, so the denominator keeps its digits
    // where it is small (a small odds ratio near p2 = 1).
    case Effect::odds_ratio: p1 = value * p2 / ((1 - p2) + value * p2); break;
  }
  return std::clamp(p1, 0.0, 1.0);
}

CurveShape curve_shape(Effect effect, double value, double a, double b) {
  switch (effect) {
    case Effect::difference: return {1, 1, 0};
    case Effect::ratio: return {value, value, 0};
    case Effect::odds_ratio: break;
  }
  // c' = psi / D^2 and c'' = -2 psi (psi - 1) / D^3 with D = 1 + (psi - 1)
  // p2, which is monotone in p2 and at least min(1, psi) > 0; the bounds
  // are widened by a few roundings.
  const double da = 1 + (value - 1) * a, db = 1 + (value - 1) * b;
  const double lo = std::min(da, db), hi = std::max(da, db);
  const double widen = 16 * eps;
  return {value / (hi * hi) * (1 - widen), value / (lo * lo) * (1 + widen),
          2 * value * std::fabs(value - 1) / (lo * lo * lo) * (1 + widen)};
}

CurveRange curve_range(Effect effect, double value) {
  switch (effect) {
    case Effect::difference: return {std::max(0.0, -value), std::min(1.0, 1 - value)};
    case Effect::ratio: return {0.0, value > 1 ? 1 / value : 1.0};
    case Effect::odds_ratio: break;
  }
  return {0.0, 1.0};
}

double two_sample_score_at(Effect effect, unsigned n1, unsigned n2, unsigned a, unsigned c,
                           double value) {
  if (effect == Effect::difference) return two_sample_z_at(true, n1, n2, a, c, value);
  const double m1 = n1, m2 = n2, N = m1 + m2, v = value;
  const double x1 = a, x2 = c;
  if (effect == Effect::ratio) {
    // p2 is the smaller root of v N p2^2 + B p2 + (x1 + x2), B < 0.
    const double B = -(v * m1 + x1 + m2 + v * x2);
    const double C = x1 + x2;
    const double disc = std::max(0.0, B * B - 4 * v * N * C);
    double p2 = C == 0 ? 0.0 : 2 * C / (-B + std::sqrt(disc));
    p2 = std::clamp(p2, 0.0, v > 1 ? 1 / v : 1.0);
    const double p1 = std::min(1.0, v * p2);
    const double var = p1 * (1 - p1) / m1 + v * v * p2 * (1 - p2) / m2;
    const double num = x1 / m1 - v * x2 / m2;
    return var > 0 ? num / std::sqrt(var) : degenerate(num, 1 + v);
  }
  const OddsRatioFit fit = odds_ratio_fit(n1, n2, a + c, v);
  const double num = x1 - m1 * fit.p1;
  return fit.scale > 0 ? num * fit.scale : degenerate(num, m1);
}

std::vector<double> two_sample_score(Effect effect, unsigned n1, unsigned n2, double value) {
  std::vector<double> out((static_cast<std::size_t>(n1) + 1) * (n2 + 1));
  two_sample_score(effect, n1, n2, value, out);
  return out;
}

void two_sample_score(Effect effect, unsigned n1, unsigned n2, double value,
                      std::span<double> out) {
  if (out.size() != (static_cast<std::size_t>(n1) + 1) * (n2 + 1)) {
    throw Failure("the scores need (n1 + 1) * (n2 + 1) entries");
  }
  std::size_t k = 0;
  if (effect == Effect::odds_ratio) {
    // One fit per column total, the same numbers two_sample_score_at gives.
    std::vector<OddsRatioFit> fits(static_cast<std::size_t>(n1) + n2 + 1);
    for (unsigned m = 0; m <= n1 + n2; ++m) fits[m] = odds_ratio_fit(n1, n2, m, value);
    const double m1 = n1;
    for (unsigned x1 = 0; x1 <= n1; ++x1) {
      for (unsigned x2 = 0; x2 <= n2; ++x2, ++k) {
        const OddsRatioFit& fit = fits[x1 + x2];
        const double num = x1 - m1 * fit.p1;
        out[k] = fit.scale > 0 ? num * fit.scale : degenerate(num, m1);
      }
    }
    return;
  }
  if (effect == Effect::ratio) {
    // The terms of two_sample_score_at that depend on one sample only,
    // taken out of the loop in the same order of operations, so that
    // every table's score is the same number: the interval's search asks
    // for a million of them per value at 1000 per group.
    const double m1 = n1, m2 = n2, N = m1 + m2, v = value;
    const double vm1 = v * m1, fourvN = 4 * v * N, vv = v * v, cap = v > 1 ? 1 / v : 1.0;
    std::vector<double> vx2(static_cast<std::size_t>(n2) + 1), share2(vx2.size());
    for (unsigned x2 = 0; x2 <= n2; ++x2) {
      vx2[x2] = v * x2;
      share2[x2] = v * x2 / m2;
    }
    for (unsigned x1 = 0; x1 <= n1; ++x1) {
      const double row = vm1 + x1 + m2, share1 = x1 / m1;
      unsigned x2 = 0;
#if QUILLMERE_EFFECTS_SSE2
      // Two tables at a time, each lane by the operations of the loop
      // below (SSE2's arithmetic and square root round as the scalar ones
      // do), so the numbers are the same; a table with no variance is left
      // to that loop.
      const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), two = _mm_set1_pd(2.0);
      const __m128d vrow = _mm_set1_pd(row), vfour = _mm_set1_pd(fourvN), vcap = _mm_set1_pd(cap);
      const __m128d vv_ = _mm_set1_pd(v), vvv = _mm_set1_pd(vv), vm1_ = _mm_set1_pd(m1);
      const __m128d vm2_ = _mm_set1_pd(m2), vshare1 = _mm_set1_pd(share1);
      for (; x2 + 1 <= n2; x2 += 2, k += 2) {
        const __m128d minus_b = _mm_add_pd(vrow, _mm_loadu_pd(&vx2[x2]));
        const __m128d c = _mm_set_pd(static_cast<double>(x1) + (x2 + 1), static_cast<double>(x1) + x2);
        const __m128d disc =
            _mm_max_pd(_mm_sub_pd(_mm_mul_pd(minus_b, minus_b), _mm_mul_pd(vfour, c)), zero);
        __m128d p2 = _mm_div_pd(_mm_mul_pd(two, c), _mm_add_pd(minus_b, _mm_sqrt_pd(disc)));
        p2 = _mm_andnot_pd(_mm_cmpeq_pd(c, zero), p2);
        p2 = _mm_min_pd(p2, vcap);
        const __m128d p1 = _mm_min_pd(_mm_mul_pd(vv_, p2), one);
        const __m128d var =
            _mm_add_pd(_mm_div_pd(_mm_mul_pd(p1, _mm_sub_pd(one, p1)), vm1_),
                       _mm_div_pd(_mm_mul_pd(_mm_mul_pd(vvv, p2), _mm_sub_pd(one, p2)), vm2_));
        if (_mm_movemask_pd(_mm_cmpgt_pd(var, zero)) != 3) break;
        const __m128d num = _mm_sub_pd(vshare1, _mm_loadu_pd(&share2[x2]));
        _mm_storeu_pd(&out[k], _mm_div_pd(num, _mm_sqrt_pd(var)));
      }
#endif
      for (; x2 <= n2; ++x2, ++k) {
        const double B = -(row + vx2[x2]);
        const double C = static_cast<double>(x1) + x2;
        const double disc = std::max(0.0, B * B - fourvN * C);
        double p2 = C == 0 ? 0.0 : 2 * C / (-B + std::sqrt(disc));
        p2 = std::clamp(p2, 0.0, cap);
        const double p1 = std::min(1.0, v * p2);
        const double var = p1 * (1 - p1) / m1 + vv * p2 * (1 - p2) / m2;
        const double num = share1 - share2[x2];
        out[k] = var > 0 ? num / std::sqrt(var) : degenerate(num, 1 + v);
      }
    }
    return;
  }
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    for (unsigned x2 = 0; x2 <= n2; ++x2, ++k) {
      out[k] = two_sample_score_at(effect, n1, n2, x1, x2, value);
    }
  }
}

}  // namespace quillmere::engine
