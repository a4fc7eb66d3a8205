// Entry points of the paired engine: regions come as integer or logical
// masks over (x1, x3), x3 varying fastest; the groups' coefficients as
// three increasing numbers.
#include "common/fp_strict.h"

#include "engine/paired/paired_entries.h"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "engine/common/args.h"
#include "engine/common/budget.h"
#include "engine/common/entry.h"
#include "engine/common/results.h"
#include "engine/paired/paired.h"

using namespace quillmere::engine;

namespace {

// The R side walks the whole lumped sample space, far below this.
constexpr double max_total = 1e5;

// Only the length is tested here. That the coefficients are finite and strictly increasing is
// checked later by the line and slab suprema, while the statistic uses them as given.
std::array<double, 3> read_coefficients(SEXP v) {
  const std::span<const double> s = arg::doubles(v, "v");
  if (s.size() != 3) throw quillmere::Failure("`v` must hold three coefficients");
  return {s[0], s[1], s[2]};
}

// The span views R's own memory without a copy, so it is valid only while the argument is alive.
// Any nonzero entry counts as inside the region, and that includes NA.
std::span<const int> read_mask(SEXP mask, unsigned n, const char* name) {
  if (TYPEOF(mask) != LGLSXP && TYPEOF(mask) != INTSXP) {
    throw quillmere::Failure(std::string("`") + name + "` must be a logical vector");
  }
  // Widened before adding and squaring, since an n of 1e5 gives about 1e10 entries, more than 32
  // bits hold. For n = 2 there are 9 entries, (x1, x3) at x1 * 3 + x3, and those with x1 + x3 > 2
  // are not read by the engine.
  const std::size_t side = static_cast<std::size_t>(n) + 1;
  if (static_cast<std::size_t>(XLENGTH(mask)) != side * side) {
    throw quillmere::Failure(std::string("`") + name + "` must hold (n + 1)^2 entries");
  }
  const int* m = TYPEOF(mask) == LGLSXP ? LOGICAL(mask) : INTEGER(mask);
  return {m, side * side};
}

// The braces fill PairedLimits by position, so their order must follow its members. A negative
// `decide` turns off the search for a side.
PairedLimits read_limits(SEXP tol, SEXP max_evals, SEXP max_seconds, SEXP decide) {
  return {arg::number(tol, "tol"), arg::number(max_evals, "max_evals"),
          arg::number(max_seconds, "max_seconds"), arg::number(decide, "decide")};
}

// R reads these by position, so the order is part of the interface; the flag becomes 1 or 0
// because the vector holds doubles only.
std::vector<double> result(const PairedSupremum& s) {
  return {s.lower, s.upper, s.at, s.evaluations, s.certified ? 1.0 : 0.0};
}

}  // namespace

extern "C" SEXP quillmere_paired_statistic(SEXP x, SEXP n, SEXP v, SEXP b, SEXP pearson,
                                           SEXP memory) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned nn = arg::count(n, "n", max_total);
    MemoryBudget budget(arg::number(memory, "memory"));
    return fresh_doubles(scope, paired_statistic(arg::flag(pearson, "pearson"), nn,
                                                 read_coefficients(v), arg::doubles(x, "x"),
                                                 arg::doubles(b, "b"), budget));
  });
}

extern "C" SEXP quillmere_paired_line_sup(SEXP mask, SEXP n, SEXP v, SEXP b, SEXP tol,
                                          SEXP max_evals, SEXP max_seconds, SEXP decide,
                                          SEXP memory) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned nn = arg::count(n, "n", max_total);
    MemoryBudget budget(arg::number(memory, "memory"));
    // The region keeps its own list of runs, so the mask is not needed once this returns.
    const PairedRegion region = paired_region(nn, read_mask(mask, nn, "mask"), budget);
    const PairedSupremum s =
        paired_line_supremum(region, read_coefficients(v), arg::number(b, "b"),
                             read_limits(tol, max_evals, max_seconds, decide), budget);
    return fresh_doubles(scope, result(s));
  });
}

extern "C" SEXP quillmere_paired_slab_sup(SEXP upper, SEXP lower, SEXP n, SEXP v, SEXP ba,
                                          SEXP bb, SEXP tol, SEXP max_evals, SEXP max_seconds,
                                          SEXP decide, SEXP memory) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned nn = arg::count(n, "n", max_total);
    MemoryBudget budget(arg::number(memory, "memory"));
    // A hull only adds outcomes to its mask. With n = 2 and the single outcome (x1, x3) = (1, 1),
    // the upward hull is (0, 1), (0, 2), (1, 1) and the downward one (1, 0), (1, 1), (2, 0).
    const std::vector<int> up = paired_hull(nn, read_mask(upper, nn, "upper"), true, budget);
    const std::vector<int> down = paired_hull(nn, read_mask(lower, nn, "lower"), false, budget);
    const PairedRegion up_region = paired_region(nn, up, budget);
    const PairedRegion down_region = paired_region(nn, down, budget);
    // The pairing is crossed: the first region is evaluated on the line bb and the second on ba,
    // although ba comes first among the arguments.
    const PairedSupremum s = paired_slab_supremum(
        up_region, down_region, read_coefficients(v), arg::number(ba, "ba"), arg::number(bb, "bb"),
        read_limits(tol, max_evals, max_seconds, decide), budget);
    return fresh_doubles(scope, result(s));
  });
}
