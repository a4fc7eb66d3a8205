// Composition lists and their ranks.
#include "common/fp_strict.h"

#include "engine/independence/margins.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/failure.h"

namespace quillmere::engine {

void check_shape(unsigned nrow, unsigned ncol, unsigned n) {
  if (nrow < 2 || ncol < 2 || n > 65535) {
    throw Failure("the engine takes tables of at least 2 x 2 with a total below 65536");
  }
}

std::vector<double> log_factorials(unsigned n) {
  std::vector<double> out(static_cast<std::size_t>(n) + 1);
  for (unsigned k = 0; k <= n; ++k) out[k] = std::lgamma(static_cast<double>(k) + 1.0);
  return out;
}

double composition_count(unsigned k, unsigned n) {
  if (k == 0) return n == 0 ? 1 : 0;
  // choose(n + k - 1, k - 1) by the product formula, exact in doubles for
  // the sizes the engine accepts.
  double c = 1;
  for (unsigned i = 1; i < k; ++i) c = c * (static_cast<double>(n) + i) / i;
  return std::round(c);
}

double Margins::bytes(unsigned k, unsigned n) {
  const double count = composition_count(k, n);
  return count * (k * sizeof(std::uint16_t) + sizeof(double)) +
         (static_cast<double>(k) + 1) * (n + 2) * sizeof(double);
}

Margins::Margins(unsigned k, unsigned n, const std::vector<double>& lfact)
    : k_(k), n_(n), count_(static_cast<std::size_t>(composition_count(k, n))) {
  cum_.assign(static_cast<std::size_t>(k + 1) * (n + 2), 0.0);
  for (unsigned j = 1; j <= k; ++j) {
    double acc = 0;
    for (unsigned t = 0; t <= n; ++t) {
      acc += composition_count(j, t);
      cum_[j * (n + 2) + t + 1] = acc;
    }
  }
  parts_.resize(count_ * k);
  log_coef_.resize(count_);
  // Walk with the last part slowest: an odometer over parts k-1 .. 1, the
  // first part taking what is left.
  std::vector<unsigned> R(k, 0);
  R[0] = n;
  for (std::size_t i = 0; i < count_; ++i) {
    double lc = lfact[n];
    for (unsigned j = 0; j < k; ++j) {
      parts_[i * k + j] = static_cast<std::uint16_t>(R[j]);
      lc -= lfact[R[j]];
    }
    log_coef_[i] = lc;
    // next: increase the lowest part j >= 1 that can grow (R[0] > 0 after
    // resetting the parts below it), carrying into higher parts.
    unsigned j = 1;
    while (j < k) {
      // total of parts 1..j-1 returns to part 0 and part j grows by one
      unsigned freed = 0;
      for (unsigned t = 1; t < j; ++t) freed += R[t];
      if (R[0] + freed >= 1) {
        for (unsigned t = 1; t < j; ++t) R[t] = 0;
        R[0] = R[0] + freed - 1;
        R[j] += 1;
        break;
      }
      ++j;
    }
    if (j >= k) break;
  }
}

std::size_t Margins::rank(const std::uint16_t* R) const noexcept { return rank_of(R); }

namespace {

bool decreasing(const std::uint16_t* R, unsigned k) {
  for (unsigned j = 1; j < k; ++j) {
    if (R[j] > R[j - 1]) return false;
  }
  return true;
}

}  // namespace

MarginOrbits margin_orbits(const Margins& M) {
  MarginOrbits s;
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

}  // namespace quillmere::engine
