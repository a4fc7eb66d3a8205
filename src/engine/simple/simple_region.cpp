// The simple null's exact region: which of the three walks runs (three
// categories; equal probabilities, over partitions; the general walk), from
// what each costs against the limits the caller sets.
#include "common/fp_strict.h"

#include "engine/simple/simple_region.h"

#include <algorithm>

#include "engine/simple/exchangeable.h"
#include "engine/simple/general_walk.h"
#include "engine/simple/three_categories.h"

namespace quillmere::engine {

using simple::Exchangeable;
using simple::ThreeCategories;

// Each route that declines returns a default result with only `estimate` set, so `ran` stays false
// and its `log_p` of 0 is no answer; callers must test `ran` first.
SimpleRegionResult simple_region(const SimpleProblem& problem, MemoryBudget& budget, int probes,
                                 double max_work, double other_work) {
  if (problem.p.size() == 3) {
    ThreeCategories three(problem, budget);
    const double lines = three.lines();
    // A negative line count is a signal, not a cost, so it is handled before the limits are
    // compared.
    if (lines < 0) return three.everything();
    if (lines > max_work || lines > other_work) {
      SimpleRegionResult out;
      out.estimate = lines;
      return out;
    }
    SimpleRegionResult out = three.run();
    out.estimate = lines;
    return out;
  }
  bool equal = true;
  // The comparison is exact: entries differing in the last bit take the general walk.
  for (double v : problem.p) equal = equal && v == problem.p[0];
  if (equal && problem.p.size() > 2) {
    // A partition costs about twice a line of the general walk.
    const double parts =
        2 * Exchangeable::partitions(problem.n, static_cast<int>(problem.p.size()), budget);
    // Without probes there is no estimate to compare with, so the limits alone decide. With
    // probes, a small cost skips the descents: 30000 partitions give 60000 and run at once, 80000
    // give 160000 and go on to the comparison below.
    if (parts <= max_work && parts <= other_work && (probes == 0 || parts < 1e5)) {
      Exchangeable ex(problem, budget);
      SimpleRegionResult out = ex.run(4 * max_work);
      out.estimate = parts;
      out.ran = true;
      return out;
    }
    if (probes > 0) {
      simple::GeneralWalk engine(problem, budget);
      const double estimate = engine.estimate(probes);
      if (parts <= estimate && parts <= max_work && parts <= other_work) {
        Exchangeable ex(problem, budget);
        SimpleRegionResult out = ex.run(4 * max_work);
        out.estimate = parts;
        out.ran = true;
        return out;
      }
      if (estimate > max_work || estimate > other_work) {
        SimpleRegionResult out;
        out.estimate = std::min(estimate, parts);
        return out;
      }
      // Reached only when the general walk is the cheaper: partitions at or below the estimate but
      // over a limit would put the estimate over it too.
      SimpleRegionResult out = engine.run(4 * max_work, estimate);
      out.estimate = estimate;
      out.ran = true;
      return out;
    }
  }
  simple::GeneralWalk engine(problem, budget);
  // With no probes the estimate is 0, which passes positive limits, so only the cap of 4 *
  // max_work bounds the walk.
  const double estimate = probes > 0 ? engine.estimate(probes) : 0;
  if (estimate > max_work || estimate > other_work) {
    SimpleRegionResult out;
    out.estimate = estimate;
    return out;
  }
  SimpleRegionResult out = engine.run(4 * max_work, estimate);
  out.estimate = estimate;
  out.ran = true;
  return out;
}

}  // namespace quillmere::engine
