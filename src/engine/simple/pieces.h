// The statistic's per-category pieces: G-squared, X-squared, -log P and
// Cressie-Read's power divergence are each a sum over categories of a
// function of the category's count, convex in it, which is what every
// simple-null walk relies on.
#pragma once

#include <cmath>
#include <vector>

#include "engine/simple/simple_region.h"

namespace quillmere::engine::simple {

// Cressie-Read's piece 2 / (l (l + 1)) x ((x / e)^l - 1), in the order the
// R code computes it.  It is c (x^(l + 1) e^-l - x) with c = 2 / (l (l +
// 1)), whose second derivative in x is c l (l + 1) x^(l - 1) e^-l = 2
// x^(l - 1) e^-l > 0 for every l > -1: convex for l in (-1, 0) too, where c
// is negative and x^(l + 1) concave, and continuous at x = 0 (l + 1 > 0).
// The walks' bounds need nothing else.  The linear term -l (x - e) that
// makes each piece non-negative sums to zero over the categories and is
// left out, as in the R code.
inline double cressie_read_piece(double x, double e, double lambda) {
  if (x == 0) return 0;
  return 2 / (lambda * (lambda + 1)) * x * (std::pow(x / e, lambda) - 1);
}

// One category's piece of the statistic at count x (log_x its logarithm,
// lf log x!), against expected count e = n p.
inline double statistic_piece(SimpleStatistic type, double x, double log_x, double e,
                              double loge, double logp, double lf, double lambda) {
  switch (type) {
    case SimpleStatistic::lr:
      return x == 0 ? 0 : 2 * (x * (log_x - loge));
    case SimpleStatistic::pearson:
      return (x - e) * (x - e) / e;
    case SimpleStatistic::cressie_read:
      return cressie_read_piece(x, e, lambda);
    default:
      return lf - (x == 0 ? 0 : x * logp);
  }
}

// log x for x = 0..n (log 0 = -Inf) and log x! from it (log_factorial()).
void log_tables(int n, std::vector<double>& logx, std::vector<double>& lf);

// The pieces f(x), x = 0..n, of one category with probability p.
void category_pieces(SimpleStatistic type, double lambda, int n, double p,
                     const std::vector<double>& logx, const std::vector<double>& lf,
                     double* out);

}  // namespace quillmere::engine::simple
