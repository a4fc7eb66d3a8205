// The effects of two binomial samples (p1 - p2, p1 / p2 and the odds
// ratio): the null curve p1 = c(p2) on which an effect takes a given value,
// bounds on its slope and bend over a range of p2, and the score statistic
// of every table against the value.  Plain C++.
#pragma once

#include <span>
#include <vector>

namespace quillmere::engine {

enum class Effect { difference = 0, ratio = 1, odds_ratio = 2 };

// p1 on the curve of `effect` = value at p2, clamped to [0, 1]: p2 + value,
// value * p2, or value * p2 / (1 + (value - 1) p2).  Each rises with p2 and
// with the value.
double curve_p1(Effect effect, double value, double p2);

// Over p2 in [a, b] (where the curve stays inside the square): c' lies in
// [slope_lo, slope_hi] (both >= 0) and |c''| is at most bend.
struct CurveShape {
  double slope_lo, slope_hi, bend;
};
CurveShape curve_shape(Effect effect, double value, double a, double b);

// The range of p2 over which the curve runs inside the unit square.
struct CurveRange {
  double lo, hi;
};
CurveRange curve_range(Effect effect, double value);

// The score statistic of every table (x1, x2), x2 varying fastest, against
// the effect's value, signed so that larger means an observed effect above
// it: Farrington and Manning's for the difference (the pooled z with their
// restricted estimate) and the ratio, Miettinen and Nurminen's for the
// odds ratio (without their factor N / (N - 1), which scales every table
// alike).  A table with no variance at the restricted estimate is 0 where
// its effect meets the value and infinite otherwise.
std::vector<double> two_sample_score(Effect effect, unsigned n1, unsigned n2, double value);

// The same into `out` ((n1 + 1) (n2 + 1) entries): an interval's search
// asks for a million of them per value at 1000 per group, written where
// the caller keeps them.
void two_sample_score(Effect effect, unsigned n1, unsigned n2, double value,
                      std::span<double> out);

// The same score of one table (x1, x2).
double two_sample_score_at(Effect effect, unsigned n1, unsigned n2, unsigned x1, unsigned x2,
                           double value);

}  // namespace quillmere::engine
