// Entry point of the simple null's certified bracket: the statistic, the
// null and the threshold in (checked by the package's R code), the bounds
// of the p-value on the log scale out.
#include "common/fp_strict.h"

#include "engine/bracket/bracket_entries.h"

#include <cmath>

#include "engine/bracket/gof_bracket.h"
#include "engine/common/args.h"
#include "engine/common/budget.h"
#include "engine/common/entry.h"

using namespace quillmere::engine;
using quillmere::Failure;

// Refuses bad arguments before any table is built, then copies them into a BracketProblem, runs
// gof_bracket under a memory budget and flattens the result into a numeric vector. A Failure
// thrown here or in a kernel becomes an R error once the C++ frames have closed.
extern "C" SEXP quillmere_gof_bracket(SEXP type, SEXP lambda, SEXP n, SEXP p, SEXP threshold,
                                      SEXP log_p_observed, SEXP tol, SEXP max_seconds,
                                      SEXP memory) {
  return guarded([=](quillmere::r::ProtectScope& scope) -> SEXP {
    const double kind = arg::number(type, "type");
    // Compared as a double, so 1.5 or NaN is refused before the cast to the enum.
    if (kind != 0 && kind != 1 && kind != 2 && kind != 3) {
      throw Failure("quillmere_gof_bracket: unknown `type`");
    }
    const double size = arg::number(n, "n");
    // The negated range also catches NaN, and the cap keeps the later cast to int, and n + 1, in
    // range.
    if (!(size >= 1 && size <= 2147483000.0) || size != std::floor(size)) {
      throw Failure("quillmere_gof_bracket: `n` must be a whole number from 1 to 2^31 - 1");
    }
    const auto probs = arg::doubles(p, "p");
    if (probs.size() < 2) throw Failure("quillmere_gof_bracket: `p` must hold at least two doubles");
    // The entries need not sum to 1: 1, 1, 2 is rescaled to 0.25, 0.25, 0.5. A zero would make an
    // expected count of 0, which the pieces divide by.
    for (double v : probs) {
      if (!(v > 0) || !std::isfinite(v)) {
        throw Failure("quillmere_gof_bracket: every entry of `p` must be positive");
      }
    }
    const double lam = arg::number(lambda, "lambda");
    // Only this type uses lambda; 0 or -1 would zero the divisor l * (l + 1).
    if (kind == 3 && !(lam > -1 && lam != 0 && std::isfinite(lam))) {
      throw Failure("quillmere_gof_bracket: `lambda` must exceed -1 and not be 0");
    }
    BracketProblem problem;
    problem.type = static_cast<BracketStatistic>(static_cast<int>(kind));
    problem.lambda = lam;
    problem.n = static_cast<int>(size);
    problem.p = probs;
    problem.threshold = arg::number(threshold, "threshold");
    problem.log_p_observed = arg::number(log_p_observed, "log_p_observed");
    problem.tol = arg::number(tol, "tol");
    problem.max_seconds = arg::number(max_seconds, "max_seconds");
    if (!std::isfinite(problem.threshold) || !(problem.tol > 0) || !(problem.max_seconds > 0)) {
      throw Failure("quillmere_gof_bracket: `threshold`, `tol` and `max_seconds` must be finite and positive");
    }
    MemoryBudget budget(arg::number(memory, "memory"));
    // Running out of time or memory after a finished pass still returns valid, wider bounds with a
    // flag set.
    const BracketResult res = gof_bracket(problem, budget);
    SEXP out = quillmere::r::alloc_vector(scope, REALSXP, 8);
    double* o = REAL(out);
    o[0] = res.log_lower;
    o[1] = res.log_upper;
    o[2] = res.certified ? 1 : 0;
    o[3] = res.timed_out ? 1 : 0;
    o[4] = res.memory_bound ? 1 : 0;
    // Counts finished passes; bins and work describe the last of them.
    o[5] = res.passes;
    o[6] = res.bins;
    o[7] = res.work;
    return out;
  });
}
