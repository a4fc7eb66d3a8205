// The simple-null engine's entry point: reads its arguments in place (the
// package's R code has checked them and holds them), runs the engine
// guarded, and returns its numbers as one double vector.
#include "common/fp_strict.h"

#include "engine/simple_entries.h"

#include <cmath>
#include <span>

#include "engine/args.h"
#include "engine/budget.h"
#include "engine/entry.h"
#include "engine/simple_region.h"

namespace quillmere::engine {
// Checks eight R arguments, builds a problem and a memory budget from them, and passes both to
// simple_region, whose result fills five doubles. Validation comes first, so bad input throws
// Failure before any table is built. The engine then works only if its estimate is within both
// max_work and other_work.
SEXP quillmere_simple_region(SEXP type, SEXP n, SEXP p, SEXP threshold, SEXP memory, SEXP probes,
                          SEXP max_work, SEXP other_work) {
  return guarded([=](r::ProtectScope& scope) -> SEXP {
    const double kind = arg::number(type, "type");
    const double size = arg::number(n, "n");
    // NaN equals none of the three, so it is rejected here and the cast to int below is well
    // defined.
    if (kind != 0 && kind != 1 && kind != 2) throw Failure("quillmere_simple_region: unknown `type`");
    // Written as a negation so that NaN fails too. The bound stays 647 below the largest int,
    // leaving room for the engine's n + 1.
    if (!(size >= 1 && size <= 2147483000.0) || size != std::floor(size)) {
      throw Failure("quillmere_simple_region: `n` must be a whole number from 1 to 2^31 - 1");
    }
    if (TYPEOF(p) != REALSXP || XLENGTH(p) < 2) {
      throw Failure("quillmere_simple_region: `p` must hold at least two doubles");
    }
    // A view of R's own memory, so `p` must stay alive until the engine returns.
    std::span<const double> probs(REAL(p), static_cast<std::size_t>(XLENGTH(p)));
    for (double v : probs) {
      // The engine takes log p and divides by n p, so a zero would give infinities; the negated
      // test also catches NaN.
      if (!(v > 0) || !std::isfinite(v)) {
        throw Failure("quillmere_simple_region: every entry of `p` must be positive");
      }
    }
    SimpleProblem problem{static_cast<SimpleStatistic>(static_cast<int>(kind)),
                          static_cast<int>(size), probs, arg::number(threshold, "threshold")};
    MemoryBudget budget(arg::number(memory, "memory"));
    const double nprobes = arg::number(probes, "probes");
    // With zero probes the general walk runs unestimated, its estimate taken as 0, and stops by
    // throwing past four times max_work.
    SimpleRegionResult res = simple_region(problem, budget, static_cast<int>(nprobes),
                                           arg::number(max_work, "max_work"),
                                           arg::number(other_work, "other_work"));
    SEXP out = r::alloc_vector(scope, REALSXP, 5);
    double* o = REAL(out);
    o[0] = res.log_p;
    o[1] = res.size;
    o[2] = res.estimate;
    o[3] = res.work;
    // 0 means the estimate exceeded a limit: o[2] then holds that estimate and no p-value was
    // computed.
    o[4] = res.ran ? 1 : 0;
    return out;
  });
}

}  // namespace quillmere::engine
