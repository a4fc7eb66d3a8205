// The symmetry of the general walk's leading categories of equal
// probability: which of a plane's lines count in canonical order, how
// many times, and the statistic before them summed in that order.
#include "common/fp_strict.h"

#include "engine/simple/general_walk.h"

#include <algorithm>

namespace quillmere::engine::simple {

GeneralWalk::PlaneSymmetry GeneralWalk::plane_symmetry(int a1, int a2, double s) {
  PlaneSymmetry sym;
  sym.first = a1;
  sym.s = s;
  if (group_ < 2) return sym;
  const int k = d_ - 3;
  sym.in_plane = group_ == d_ - 2;
  const int members = sym.in_plane ? k : group_;
  const bool canonical = std::is_sorted(counts_.begin(), counts_.begin() + members);
  sorted_.assign(counts_.begin(), counts_.begin() + members);
  std::sort(sorted_.begin(), sorted_.end());
  // Partial sums in ascending order of the counts, and the number of
  // distinct orders of the members' counts.
  const double* f0 = f(0);
  sorted_sum_.assign(static_cast<std::size_t>(members) + 1, 0);
  int run = 0;
  for (int i = 0; i < members; ++i) {
    sorted_sum_[i + 1] = sorted_sum_[i] + f0[sorted_[i]];
    run = i > 0 && sorted_[i] == sorted_[i - 1] ? run + 1 : 1;
    sym.mult = sym.mult * (i + 1) / run;
  }
  sym.run = run;
  if (sym.in_plane) {
    sym.first = canonical ? std::max(a1, sorted_.back()) : a2 + 1;
    return sym;
  }
  sym.first = canonical ? a1 : a2 + 1;
  double sc = sorted_sum_[members];
  for (int j = members; j < k; ++j) sc = sc + f(j)[counts_[j]];
  sym.s = sc;
  return sym;
}

}  // namespace quillmere::engine::simple
