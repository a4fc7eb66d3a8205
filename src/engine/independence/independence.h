// Independence in an r x c table with the total n fixed.  P_theta(x) is
// the product of the margins' multinomial probabilities (R ~ Mult(n, r),
// C ~ Mult(n, c)) and the hypergeometric probability of x given its margins,
// which does not depend on theta.  So the probability of any region is
// E[omega(R, C)], where omega is the region's conditional probability within
// the fibre of tables with margins (R, C): the engine computes omega once per
// test and evaluates candidates as sums over margin pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/budget.h"

namespace quillmere::engine {

enum class Statistic { lr = 0, pearson = 1 };

struct FibreWeights {
  std::vector<double> omega;  // row margins x column margins, row-major
  double region_size = 0;     // tables in the region
};

// omega for a built-in statistic: the region is every table whose G-squared
// (X-squared) against R_i C_j / n reaches `threshold`.  Both statistics and
// the hypergeometric probabilities are unchanged by permuting rows or
// columns, so only fibres with decreasing margins are enumerated.
FibreWeights builtin_fibre_weights(unsigned nrow, unsigned ncol, unsigned n, Statistic stat,
                                   double threshold, MemoryBudget& budget);

// The same weights kept once per orbit pair (see MarginOrbits): omega and
// the region's tables per fibre of each pair of decreasing margins, row
// orbits x column orbits, row-major.  A fraction of the full weights' size
// (a 3 x 4 table at n = 40 has 861 x 12,341 margin pairs and 154 x 632
// orbit pairs), which is what lets larger tables fit the memory budget.
struct OrbitWeights {
  std::vector<double> omega;
  std::vector<double> count;
  std::size_t row_orbits = 0;
  std::size_t col_orbits = 0;
  double region_size = 0;
};
OrbitWeights builtin_orbit_weights(unsigned nrow, unsigned ncol, unsigned n, Statistic stat,
                                   double threshold, MemoryBudget& budget);

// The fibre contributions of given tables (flattened by rows, one per row of
// `tables`), summed per fibre in row order: sorted fibre indices (row margin
// rank * column margins + column margin rank), their omega parts and table
// counts.
struct FibreParts {
  std::vector<double> index;
  std::vector<double> omega;
  std::vector<double> count;
};
FibreParts table_fibre_parts(unsigned nrow, unsigned ncol, unsigned n,
                             std::span<const double> tables, MemoryBudget& budget);

// The region's probability at m candidates (r, c), rows of `r` (m x nrow)
// and `c` (m x ncol); with `grad`, also the partial derivatives in r and c
// (m x (nrow + ncol)).  `rel_err` bounds each value's relative error.
// `omega_t` is omega transposed (column margins x row margins).  The
// candidates are grouped by their column margin (orient 1), by their row
// margin (2), or by whichever repeats more (0); a value depends only on its
// own candidate and the grouping, never on the other candidates.
struct MarginProbs {
  std::vector<double> value;
  std::vector<double> rel_err;
  std::vector<double> grad;
};
MarginProbs margin_probs(std::span<const double> omega, std::span<const double> omega_t,
                         unsigned nrow, unsigned ncol, unsigned n, std::span<const double> r,
                         std::span<const double> c, std::size_t m, bool grad, int orient,
                         MemoryBudget& budget);

// The same from the weights on orbits (OrbitWeights::omega): each margin's
// probabilities are summed per orbit first, so the product over omega is
// one of orbits.  Candidates are grouped by their column margin (orient 1)
// or row margin (2) as above.
MarginProbs orbit_probs(std::span<const double> omega, unsigned nrow, unsigned ncol, unsigned n,
                        std::span<const double> r, std::span<const double> c, std::size_t m,
                        bool grad, int orient, MemoryBudget& budget);

}  // namespace quillmere::engine
