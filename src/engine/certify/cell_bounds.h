// Upper bounds of a region's probability over cells of a null (products of
// simplices), from the probabilities at the cells' corners: the inner loop
// of the branch and bound that certifies a supremum.  The derivation of the
// bounds is documented with cell_bounds() in the package's R code.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quillmere::engine {

struct CellFactor {
  std::size_t corners;  // nv_k
  std::size_t dim;      // categories of the factor
  // corner i, cell c, category j at [i * m * dim + j * m + c]
  std::span<const double> points;
};

struct CellBounds {
  std::vector<double> upper;
  std::vector<double> amax;
};

// a: m x Q corner probabilities (rounded up), column-major; s_low: the
// largest attained (rounded down) value per cell; combos: Q x K corner
// indices (1-based), column-major; a_low: the corner probabilities rounded
// down, like a, or empty (then the bound through the complement, which
// needs them, is left out).
CellBounds cell_bounds(std::size_t m, const std::vector<CellFactor>& factors,
                       std::span<const int> combos, std::span<const double> a,
                       std::span<const double> s_low, double n, double kappa, double slack,
                       double thresh, std::span<const double> a_low = {});

}  // namespace quillmere::engine
