// How the simple-null walks add up: probabilities in log-scaled,
// compensated form, so that a region of probability 1e-300 keeps its
// digits, and numbers of outcomes as long doubles.
#pragma once

#include <cmath>
#include <limits>

namespace quillmere::engine::simple {

constexpr double neg_inf = -std::numeric_limits<double>::infinity();

// exp(scale) * (sum + comp): terms far below the largest keep their
// relative precision, and the compensation keeps long runs of additions
// exact to a few units in the last place.
class LogSum {
 public:
  void add_log(double l) {
    if (!(l > neg_inf)) return;
    if (scale_ == neg_inf || l > scale_ + 30) {
      if (scale_ != neg_inf) {
        const double f = std::exp(scale_ - l);
        sum_ *= f;
        comp_ *= f;
      }
      scale_ = l;
    }
    const double v = std::exp(l - scale_);
    const double t = sum_ + v;
    if (std::fabs(sum_) >= std::fabs(v)) {
      comp_ += (sum_ - t) + v;
    } else {
      comp_ += (v - t) + sum_;
    }
    sum_ = t;
  }
  double log_value() const {
    if (scale_ == neg_inf) return neg_inf;
    return scale_ + std::log(sum_ + comp_);
  }

 private:
  double scale_ = neg_inf;
  double sum_ = 0;
  double comp_ = 0;
};

// Binomial coefficients as long doubles: exact while below 2^64.
inline long double choose_ld(long double top, int k) {
  long double c = 1;
  for (int i = 0; i < k; ++i) c = c * (top - i) / (i + 1);
  return c;
}

}  // namespace quillmere::engine::simple
