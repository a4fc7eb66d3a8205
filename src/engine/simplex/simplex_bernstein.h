// The supremum over the unit simplex of a polynomial in Bernstein form,
// f(pi) = sum over compositions C of N into k parts of beta_C Mult(C; N, pi),
// with beta_C >= 0: over any sub-simplex f is at most its largest Bernstein
// coefficient there, and splitting a sub-simplex at the midpoint of its
// longest edge (de Casteljau along that edge) brings the coefficients to
// the values.  Plain C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/budget.h"

namespace quillmere::engine {

struct SimplexSupremum {
  double lower;
  double upper;
  std::vector<double> at;  // the point of the simplex where lower is attained
  double splits;
  bool certified;
};

// `counts` holds the compositions with a coefficient, one per row of k
// entries (row-major), and `beta` their coefficients.  The search stops
// once upper <= lower (1 + tol), after max_splits splits or max_seconds.
SimplexSupremum simplex_supremum(unsigned k, unsigned N, std::span<const double> counts,
                                 std::span<const double> beta, double tol, double max_splits,
                                 double max_seconds, MemoryBudget& budget);

}  // namespace quillmere::engine
