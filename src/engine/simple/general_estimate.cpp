// The general walk's estimate of its own work, from random descents, which
// decides whether it runs at all.
#include "common/fp_strict.h"

#include "engine/simple/general_walk.h"

#include <algorithm>

#include "common/failure.h"
#include "engine/simple/search.h"

namespace quillmere::engine::simple {

// Knuth's estimate of a tree's size: descend at random, multiplying the
// branching factors met; the mean over many descents is unbiased.  The
// work counted is what run() counts: the children not settled by a bound.
double GeneralWalk::probe(int k, int r, double s, Probe64& rng) {
  if (k == d_ - 3) {
    const double* fc = f(k);
    const double* line_min = phi(k + 1);
    const double* fa = f(d_ - 2);
    const double* fb = f(d_ - 1);
    auto open = [&](int x) { return (s + fc[x]) + line_min[r - x] < threshold_; };
    int a1 = 0, a2 = 0;
    if (!open_run(open, r, arg(k)[r], a1, a2)) return 0;
    // Lines out of canonical order within the group cost next to nothing.
    double lines = 0;
    for (int x = std::max(a1, plane_symmetry(a1, a2, s).first); x <= a2; ++x) {
      const double s2 = s + fc[x];
      const int rr = r - x;
      if (!(s2 + (fa[0] + fb[rr]) < threshold_ && s2 + (fa[rr] + fb[0]) < threshold_)) lines += 1;
    }
    return lines;
  }
  const double* fk = f(k);
  const double* rest = phi(k + 1);
  const double* most = psi(k + 1);
  auto open = [&](int x) { return (s + fk[x]) + rest[r - x] < threshold_ + delta_; };
  int a1 = 0, a2 = 0;
  if (!open_run(open, r, arg(k)[r], a1, a2)) return 0;
  int kids = 0;
  for (int x = a1; x <= a2; ++x) {
    if (!((s + fk[x]) + most[r - x] < threshold_ - delta_)) ++kids;
  }
  if (kids == 0) return 0;
  int pick = rng.below(kids);
  for (int x = a1; x <= a2; ++x) {
    const double s2 = s + fk[x];
    if (s2 + most[r - x] < threshold_ - delta_) continue;
    if (pick-- == 0) {
      counts_[k] = x;
      return kids * (1 + probe(k + 1, r - x, s2, rng));
    }
  }
  return kids;
}

double GeneralWalk::estimate(int probes) {
  if (d_ == 2) return 1;
  Probe64 rng;
  double total = 0;
  for (int i = 0; i < probes; ++i) {
    total += probe(0, n_, 0, rng);
    if ((i & 63) == 63) check_interrupt();
  }
  return total / probes;
}

}  // namespace quillmere::engine::simple
