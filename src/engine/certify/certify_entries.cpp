// .Call entry point of the cell bounds: the factors' corner points come as
// a list of double vectors, one per factor.
#include "engine/certify/certify_entries.h"

#include <vector>

#include "engine/common/args.h"
#include "engine/certify/cell_bounds.h"
#include "engine/common/entry.h"
#include "engine/common/results.h"

using namespace quillmere::engine;

// Turns R vectors into the spans and factor records that cell_bounds() works on, and its two
// result vectors into a named R list. The checks throw Failure inside guarded(), which turns it
// into an R error once the C++ objects are gone.
extern "C" SEXP quillmere_cell_bounds(SEXP points, SEXP corners, SEXP dims, SEXP combos, SEXP a,
                                      SEXP s_low, SEXP n, SEXP kappa, SEXP slack, SEXP thresh,
                                      SEXP a_low) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    if (TYPEOF(points) != VECSXP) throw quillmere::Failure("`points` must be a list");
    const auto nv = arg::doubles(corners, "corners");
    const auto dm = arg::doubles(dims, "dims");
    const std::size_t K = static_cast<std::size_t>(XLENGTH(points));
    if (nv.size() != K || dm.size() != K) {
      throw quillmere::Failure("`corners` and `dims` must have one entry per factor");
    }
    const auto cb = arg::doubles(combos, "combos");
    std::vector<int> ci(cb.size());
    for (std::size_t i = 0; i < cb.size(); ++i) {
      // The negated test also refuses NaN, and the upper limit keeps the cast to int defined.
      if (!(cb[i] >= 1 && cb[i] <= 1e6)) throw quillmere::Failure("`combos` must index corners");
      ci[i] = static_cast<int>(cb[i]);
    }
    const auto av = arg::doubles(a, "a");
    const auto sl = arg::doubles(s_low, "s_low");
    // No lower bounds means numeric(0), giving an empty span; NULL is not a double vector and is
    // refused.
    const auto al = arg::doubles(a_low, "a_low");
    const std::size_t m = sl.size();
    std::vector<CellFactor> factors;
    for (std::size_t k = 0; k < K; ++k) {
      if (!(nv[k] >= 1 && dm[k] >= 1)) throw quillmere::Failure("each factor needs corners");
      // The span views R's own memory, which the caller's list keeps alive during the call.
      factors.push_back({static_cast<std::size_t>(nv[k]), static_cast<std::size_t>(dm[k]),
                         arg::doubles(VECTOR_ELT(points, static_cast<R_xlen_t>(k)), "points")});
    }
    CellBounds b = cell_bounds(m, factors, ci, av, sl, arg::number(n, "n"), arg::number(kappa, "kappa"),
                               arg::number(slack, "slack"), arg::number(thresh, "thresh"), al);
    // Both vectors are copied into R memory held by the scope, so b may go on return.
    return named_list(scope, {{"upper", &b.upper}, {"amax", &b.amax}});
  });
}
