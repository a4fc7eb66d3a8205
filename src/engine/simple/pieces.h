// The statistic's per-category pieces: G-squared, X-squared and -log P are
// each a sum over categories of a function of the category's count, convex
// in it, which is what every simple-null walk relies on.
#pragma once

#include <cmath>
#include <vector>

#include "engine/simple/simple_region.h"

namespace quillmere::engine::simple {

// One category's piece of the statistic at count x (log_x its logarithm,
// lf log x!), against expected count e = n p.
inline double statistic_piece(SimpleStatistic type, double x, double log_x, double e,
                              double loge, double logp, double lf) {
  switch (type) {
    case SimpleStatistic::lr:
      return x == 0 ? 0 : 2 * (x * (log_x - loge));
    case SimpleStatistic::pearson:
      return (x - e) * (x - e) / e;
    default:
      return lf - (x == 0 ? 0 : x * logp);
  }
}

// log x for x = 0..n (log 0 = -Inf) and log x! from it (log_factorial()).
void log_tables(int n, std::vector<double>& logx, std::vector<double>& lf);

// The pieces f(x), x = 0..n, of one category with probability p.
void category_pieces(SimpleStatistic type, int n, double p, const std::vector<double>& logx,
                     const std::vector<double>& lf, double* out);

}  // namespace quillmere::engine::simple
