// Entry point of the simplex Bernstein search: compositions and their
// coefficients in, the bracket of the supremum and where it is attained out.
#include "common/fp_strict.h"

#include "engine/simplex/simplex_entries.h"

#include <vector>

#include "engine/common/args.h"
#include "engine/common/budget.h"
#include "engine/common/entry.h"
#include "engine/common/results.h"
#include "engine/simplex/simplex_bernstein.h"

using namespace quillmere::engine;

extern "C" SEXP quillmere_simplex_supremum(SEXP k, SEXP N, SEXP counts, SEXP beta, SEXP tol,
                                           SEXP max_splits, SEXP max_seconds, SEXP memory) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned kk = arg::count(k, "k", 64);
    const unsigned nn = arg::count(N, "N", 65535);
    MemoryBudget budget(arg::number(memory, "memory"));
    const SimplexSupremum s = simplex_supremum(
        kk, nn, arg::doubles(counts, "counts"), arg::doubles(beta, "beta"), arg::number(tol, "tol"),
        arg::number(max_splits, "max_splits"), arg::number(max_seconds, "max_seconds"), budget);
    const std::vector<double> bounds{s.lower, s.upper, s.splits, s.certified ? 1.0 : 0.0};
    return named_list(scope, {{"bounds", &bounds}, {"at", &s.at}});
  });
}
