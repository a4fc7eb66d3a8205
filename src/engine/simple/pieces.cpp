// The tables of the statistic's pieces over every count 0..n, for the
// walks that table them (the general walk and the one over partitions).
#include "common/fp_strict.h"

#include "engine/simple/pieces.h"

#include <cstddef>
#include <limits>

#include "engine/simple/simple_tails.h"

namespace quillmere::engine::simple {

void log_tables(int n, std::vector<double>& logx, std::vector<double>& lf) {
  const std::size_t w = static_cast<std::size_t>(n) + 2;
  logx.resize(w);
  lf.resize(w - 1);
  logx[0] = -std::numeric_limits<double>::infinity();
  for (std::size_t x = 1; x < w; ++x) logx[x] = std::log(static_cast<double>(x));
  for (std::size_t x = 0; x + 1 < w; ++x) lf[x] = log_factorial(static_cast<int>(x), logx[x + 1]);
}

void category_pieces(SimpleStatistic type, double lambda, int n, double p,
                     const std::vector<double>& logx, const std::vector<double>& lf,
                     double* out) {
  const double e = n * p;
  const double loge = std::log(e);
  const double logp = std::log(p);
  for (int i = 0; i <= n; ++i) {
    out[i] = statistic_piece(type, static_cast<double>(i), logx[i], e, loge, logp, lf[i], lambda);
  }
}

}  // namespace quillmere::engine::simple
