// The general simple-null walk.  G-squared, X-squared and -log P are sums
// of per-category pieces convex in the count, so the acceptance region (the
// outcomes less extreme than the observed one) is the lattice of a convex
// set.  A depth-first walk over the first d - 2 counts settles every subtree
// it can from the exact minimum and maximum of the rest (the minimum is the
// min-plus convolution of the remaining pieces, the maximum sits at a
// vertex): a subtree wholly in the rejection region adds its probability,
// a binomial tail over its siblings, and one wholly accepted adds nothing.
// On the last two categories the acceptance region of a line is one
// interval, found from its neighbour's, and the line adds two binomial
// tails.  Every term is a probability of the rejection region itself,
// accumulated in log-scaled form, so tiny p-values keep their precision.
// Its tables are built in general_tables.cpp, the walk is in
// general_walk.cpp, its estimate of the work in general_estimate.cpp and
// the symmetry of equally likely leading categories in symmetry.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "common/failure.h"
#include "engine/common/budget.h"
#include "engine/simple/log_sum.h"
#include "engine/simple/simple_region.h"
#include "engine/simple/simple_tails.h"
#include "engine/simple/work_limit.h"

namespace quillmere::engine::simple {

// splitmix64: the probes' generator, seeded with a constant.
struct Probe64 {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int m) { return static_cast<int>(next() % static_cast<std::uint64_t>(m)); }
};

class GeneralWalk {
 public:
  GeneralWalk(const SimpleProblem& problem, MemoryBudget& budget);
  SimpleRegionResult run(double work_limit, double estimate);
  double estimate(int probes);

 private:
  const double* f(int j) const { return f_.data() + static_cast<std::size_t>(j) * (n_ + 1); }
  const double* phi(int j) const { return phi_.data() + static_cast<std::size_t>(j) * (n_ + 1); }
  const double* psi(int j) const { return psi_.data() + static_cast<std::size_t>(j) * (n_ + 1); }
  const int* arg(int j) const { return arg_.data() + static_cast<std::size_t>(j) * (n_ + 1); }

  // A plane's probability relative to its weight, and its outcomes.
  struct PlaneValue {
    double log_p;
    long double size;
  };
  PlaneValue node_value(int k, int r, double s);
  PlaneValue plane_value(int r, double s);
  // How a plane's lines fall under the group's symmetry: the counts from
  // `first` on are in canonical order, each counting `mult` times (times
  // (k + 1) / (run + 1) more at the group's largest count when the plane's
  // own category is in the group); the others count only when wholly in the
  // rejection region.
  struct PlaneSymmetry {
    bool in_plane = false;  // the plane's category belongs to the group
    int first = 0;
    double mult = 1;
    int run = 0;        // how often the group's largest count before the plane repeats
    double s = 0;       // the statistic before the plane, summed in canonical order
  };
  PlaneSymmetry plane_symmetry(int a1, int a2, double s);
  template <bool again>
  double line(int r, double s, double lw, int& lo_hint, int& hi_hint, std::int64_t& size,
              LogSum& sum);
  void tails(int k, int r, int a1, int a2, double lp, int m, LogSum& sum, long double& size);
  // One unit of work; every 2^14 units, an interrupt and the limit are
  // checked.
  void count_work() {
    work_ += 1;
    if (--until_check_ <= 0) {
      until_check_ = 1 << 14;
      check_interrupt();
      if (work_ > work_limit_) throw_work_limit(work_limit_);
    }
  }
  double probe(int k, int r, double s, Probe64& rng);

  int d_;
  int n_;
  double threshold_;
  double delta_;
  std::vector<double> f_;    // pieces f_j(x), x = 0..n, categories in walk order
  std::vector<double> phi_;  // min over counts of categories j.. summing to r
  std::vector<int> arg_;     // category j's count at that minimum
  std::vector<double> psi_;  // max over the same
  std::vector<double> lf_;   // log x!
  std::vector<BinomialTails> tails_;  // count of category k given the rest's total
  LogSum sum_;
  long double size_ = 0;
  double work_ = 0;
  double work_limit_ = 0;
  int until_check_ = 0;
  // The leading categories of equal probability among those before the
  // lines (at most 20): permuting their counts changes neither an
  // outcome's probability nor its statistic, so a line whose counts before
  // it are not in ascending order within the group is the same as the line
  // with them sorted.  Such a line counts once, in canonical order, times
  // its number of distinct permutations, its statistic summed in that order
  // so that every permutation gets the same decisions.  Lines wholly in the
  // rejection region are the exception: they are counted where the walk
  // meets them, since some of their permutations lie in the siblings'
  // tails.  counts_ holds the walk's counts, level by level.
  int group_ = 1;
  std::vector<int> counts_;
  std::vector<int> sorted_;
  std::vector<double> sorted_sum_;
  // The last two categories equally likely: a line's acceptance region is
  // symmetric, t accepted exactly when r - t is.
  bool mirror_lines_ = false;
  // Without table rows for the line tails, the lines carry their tails
  // from line to line (the lines of a plane are neighbours, and a plane's
  // first line is near the last plane's); these point to the cursors of
  // the last level while a plane is summed in plain doubles.
  bool tabled_lines_ = false;
  TailCursor* line_lower_ = nullptr;
  TailCursor* line_upper_ = nullptr;
  // The tails of a node's siblings, per level: siblings come one after
  // another with one trial less, so their tails too are carried.
  std::vector<TailCursor> node_lower_;
  std::vector<TailCursor> node_upper_;
};

}  // namespace quillmere::engine::simple
