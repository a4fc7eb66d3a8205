// Binomial tails for the simple-null engine.  A table row costs about as
// much as r / 64 direct evaluations of a tail, so a row is filled once it
// has been asked for that often; both routes keep full relative precision
// in the far tails.
#include "common/fp_strict.h"

#include "engine/simple/simple_tails.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace quillmere::engine {

BinomialTails::BinomialTails(double q, double log_q, double log_1mq, int n,
                             const std::vector<double>& log_factorial, MemoryBudget& budget,
                             bool linear)
    : q_(q), log_q_(log_q), log_1mq_(log_1mq), lf_(log_factorial), budget_(budget),
      linear_(linear) {
  budget_.take(static_cast<double>(n + 1) * (sizeof(std::uint32_t) + sizeof(std::vector<double>)),
               "the binomial tail tables of this test");
  uses_.assign(static_cast<std::size_t>(n) + 1, 0);
  rows_.resize(static_cast<std::size_t>(n) + 1);
}

bool BinomialTails::use_row(int r) {
  if (!rows_[r].empty()) return true;
  if (!tables_) return false;
  // A row costs about r / 64 direct evaluations.
  if (++uses_[r] < 8u + static_cast<std::uint32_t>(r) / 64u) return false;
  const double bytes = 2.0 * (r + 1) * sizeof(double);
  // A table is only a shortcut: past the budget, direct sums answer instead.
  if (budget_.used() + bytes > budget_.limit()) {
    tables_ = false;
    return false;
  }
  budget_.take(bytes, "the binomial tail tables of this test");
  build_row(r);
  return true;
}

// Below the mode the lower tail over its last term, F(k) / b(k) = 1 +
// F(k - 1) / b(k - 1) * b(k - 1) / b(k), is a sum of positive terms with
// ratios at most one; above it the tail is at least b(mode) and plain
// summation is exact enough.  The upper tail mirrors this.
void BinomialTails::build_row(int r) {
  std::vector<double>& row = rows_[r];
  row.resize(2 * static_cast<std::size_t>(r + 1));
  double* lower = row.data();
  double* upper = row.data() + r + 1;
  const int mode = this->mode(r);
  const double odds_down = (1 - q_) / q_;  // b(k - 1) / b(k) = k / (r - k + 1) * odds_down
  const double odds_up = q_ / (1 - q_);    // b(k + 1) / b(k) = (r - k) / (k + 1) * odds_up
  // One value per entry: the tail itself, or its log.
  auto put = [&](double* at, int k, double ratio) {
    *at = linear_ ? std::exp(log_pmf(r, k)) * ratio : log_pmf(r, k) + std::log(ratio);
  };

  double ratio = 1;
  put(lower, 0, 1);
  for (int k = 1; k <= mode; ++k) {
    ratio = 1 + ratio * (static_cast<double>(k) / (r - k + 1) * odds_down);
    put(lower + k, k, ratio);
  }
  double acc = linear_ ? lower[mode] : std::exp(lower[mode]);
  for (int k = mode + 1; k <= r; ++k) {
    acc += std::exp(log_pmf(r, k));
    lower[k] = linear_ ? acc : std::log(acc);
  }

  ratio = 1;
  put(upper + r, r, 1);
  for (int k = r - 1; k >= mode; --k) {
    ratio = 1 + ratio * (static_cast<double>(r - k) / (k + 1) * odds_up);
    put(upper + k, k, ratio);
  }
  acc = linear_ ? upper[mode] : std::exp(upper[mode]);
  for (int k = mode - 1; k >= 0; --k) {
    acc += std::exp(log_pmf(r, k));
    upper[k] = linear_ ? acc : std::log(acc);
  }
}

bool BinomialTails::make_dense() {
  const std::size_t w = uses_.size();
  const double bytes = 2.0 * static_cast<double>(w) * static_cast<double>(w) * sizeof(double);
  if (!linear_ || budget_.used() + bytes > budget_.limit()) return false;
  budget_.take(bytes, "the binomial tail tables of this test");
  dense_.assign(2 * w * w, 0);
  for (std::size_t r = 0; r < w; ++r) {
    const int ri = static_cast<int>(r);
    const bool had = !rows_[r].empty();
    if (!had) build_row(ri);
    const std::vector<double>& row = rows_[r];
    for (std::size_t k = 0; k <= r; ++k) {
      dense_[k * w + r] = row[k];
      dense_[(w + k) * w + r] = row[r + 1 + k];
    }
    if (!had) std::vector<double>().swap(rows_[r]);
  }
  return true;
}

// A tail beyond the mode from its first term: b(k) (1 + rho_1 + rho_1 rho_2
// + ...), every ratio below one and shrinking, summed until a term falls
// below 1e-17 of the sum.  Returns the log of the sum's factor.
double BinomialTails::log_factor_lower(int r, int x) const {
  const double odds_down = (1 - q_) / q_;
  double t = 1;
  double s = 1;
  for (int k = x; k >= 1; --k) {
    t *= static_cast<double>(k) / (r - k + 1) * odds_down;
    s += t;
    if (t < 1e-17 * s) break;
  }
  return std::log(s);
}

double BinomialTails::log_factor_upper(int r, int y) const {
  const double odds_up = q_ / (1 - q_);
  double t = 1;
  double s = 1;
  for (int k = y; k < r; ++k) {
    t *= static_cast<double>(r - k) / (k + 1) * odds_up;
    s += t;
    if (t < 1e-17 * s) break;
  }
  return std::log(s);
}

// Past the mode a tail is at least about one half, and one minus the other
// tail loses nothing.
double BinomialTails::series_lower(int r, int x) const {
  if (x < mode(r)) return log_pmf(r, x) + log_factor_lower(r, x);
  return std::log1p(-std::exp(log_pmf(r, x + 1) + log_factor_upper(r, x + 1)));
}

double BinomialTails::series_upper(int r, int y) const {
  if (y > mode(r)) return log_pmf(r, y) + log_factor_upper(r, y);
  return std::log1p(-std::exp(log_pmf(r, y - 1) + log_factor_lower(r, y - 1)));
}

double BinomialTails::log_lower(int r, int x) {
  if (!linear_ && use_row(r)) return rows_[r][x];
  return series_lower(r, x);
}

double BinomialTails::log_upper(int r, int x) {
  if (!linear_ && use_row(r)) return rows_[r][r + 1 + x];
  return series_upper(r, x);
}

double BinomialTails::outside_series(int r, int x, int y) const {
  double out = 0;
  if (x >= 0) out += std::exp(series_lower(r, x));
  if (y <= r) out += std::exp(series_upper(r, y));
  return out;
}

// log x! for x < 20 as R's lgamma(x + 1) gives it, to the bit: the tables
// and the R code that computes the observed statistic from lgamma() agree
// on every small count (std::lgamma differs from it in the last place for
// several of them).
constexpr double small_log_factorials[20] = {
    0x0p+0,                0x0p+0,                0x1.62e42fefa39efp-1, 0x1.cab0bfa2a2002p+0,
    0x1.96ca77c922cf9p+1,  0x1.326643c4479c9p+2,  0x1.a51273acf01cap+2, 0x1.10ce1f32dcc3p+3,
    0x1.5358e82fcb70dp+3,  0x1.99a8921a7f7cfp+3,  0x1.e357590954d17p+3, 0x1.180973f3a8d75p+4,
    0x1.3fcba16d50143p+4,  0x1.68d5a9c3b32cdp+4,  0x1.930f3df162a43p+4, 0x1.be636a63fd347p+4,
    0x1.eabff061f1a85p+4,  0x1.0c0a63f2f353ap+5,  0x1.2329df2d5ee52p+5, 0x1.3ab8153363985p+5};

double log_factorial(int x, double log_x1) {
  // Negative counts (none are asked for) meet lgamma's poles.
  if (x < 20) return x < 0 ? HUGE_VAL : small_log_factorials[x];
  constexpr double half_log_2pi = 0.91893853320467274178;
  const double z = static_cast<double>(x) + 1;
  const double z2 = 1 / (z * z);
  const double series = (1.0 / 12 - z2 * (1.0 / 360 - z2 * (1.0 / 1260 - z2 / 1680))) / z;
  return ((z - 0.5) * log_x1 - z) + (half_log_2pi + series);
}

double log_factorial(int x) {
  return x < 20 ? log_factorial(x, 0) : log_factorial(x, std::log(static_cast<double>(x) + 1));
}

// Up to the mode the factor is 1 + rho_k + rho_k rho_(k-1) + ..., every
// ratio at most one; past it, P(X <= k) is at least about one half and is
// one minus the upper tail, summed the same way from k + 1.
double TailCursor::fresh(int r, int k) {
  const int mode = static_cast<int>(std::floor((r + 1) * q_));
  double t = 1;
  double s = 1;
  int terms = 1;
  if (k <= mode) {
    for (int j = k; j >= 1; --j) {
      t *= rho(r, j);
      s += t;
      ++terms;
      if (t < 1e-17 * s) break;
    }
    err_ = 2 * DBL_EPSILON * terms;
    return s;
  }
  for (int j = k + 1; j < r; ++j) {
    t *= static_cast<double>(r - j) / ((j + 1) * c_);
    s += t;
    ++terms;
    if (t < 1e-17 * s) break;
  }
  const double log_pmf = log_factorial(r) - log_factorial(k) - log_factorial(r - k) +
                         k * log_q_ + (r - k) * log_1mq_;
  err_ = 1e-13 + 2 * DBL_EPSILON * terms;
  return std::exp(-log_pmf) - static_cast<double>(r - k) / ((k + 1) * c_) * s;
}

// The error bound covers the factor and the carried term together.
// Steps: P(X <= k + 1) adds P(X = k + 1); with one trial fewer P(X <= k)
// adds q P(X' = k).  Their inverses subtract, and the error bound grows by
// the factor the subtraction can lose.  The term P(X = k) follows the same
// steps (ratio) when it is kept.
double TailCursor::step(int r, int k) {
  if (r_ < 0 || std::abs(r - r_) > 24 || std::abs(k - k_) > 48 || k_ >= r_) {
    pmf_ = 0;
    value_ = fresh(r, k);
    r_ = r;
    k_ = k;
    return value_;
  }
  double v = value_;
  double b = pmf_;
  double err = err_;
  int rr = r_;
  int kk = k_;
  auto restart = [&]() {
    pmf_ = 0;
    r_ = r;
    k_ = k;
    return value_ = fresh(r, k);
  };
  // k below r throughout: lower k first when the number of trials falls.
  while (kk > k) {
    if (!(v > 1)) return restart();
    const double ratio = rho(rr, kk);
    err = err * v / (v - 1) + 5 * DBL_EPSILON;
    v = (v - 1) / ratio;
    b *= ratio;
    --kk;
  }
  while (rr > r) {
    if (kk >= rr - 1) return restart();
    const double ratio = (rr * one_minus_q_) / (rr - kk);
    v = v * ratio + q_;
    b /= ratio;
    err += 5 * DBL_EPSILON;
    --rr;
  }
  while (rr < r) {
    if (!(v > q_)) return restart();
    const double ratio = (rr + 1 - kk) / ((rr + 1) * one_minus_q_);
    err = err * v / (v - q_) + 5 * DBL_EPSILON;
    v = (v - q_) * ratio;
    b /= ratio;
    ++rr;
  }
  while (kk < k) {
    const double ratio = rho(rr, kk + 1);
    v = v * ratio + 1;
    b /= ratio;
    err += 5 * DBL_EPSILON;
    ++kk;
  }
  r_ = r;
  k_ = k;
  if (err > 1e-11) return restart();
  err_ = err;
  // Far from its start, or small enough to lose digits: sum afresh next.
  pmf_ = b > 1e-250 ? b : 0;
  return value_ = v;
}

double TailCursor::lower(int r, int k, const std::vector<double>& log_factorial) {
  const double v = step(r, k);
  if (pmf_ == 0) {
    const double l = log_factorial[r] - log_factorial[k] - log_factorial[r - k] + k * log_q_ +
                     (r - k) * log_1mq_;
    pmf_ = std::exp(l);
    // Below the smallest normal numbers the term is not carried.
    if (!(pmf_ > 1e-250)) {
      pmf_ = 0;
      return std::exp(l) * v;
    }
  }
  return pmf_ * v;
}

}  // namespace quillmere::engine
