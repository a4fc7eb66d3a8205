// .Call entry points of the independence engine: argument checks, the
// engine call, and the results as fresh R vectors (lists of doubles).
#include "engine/independence/independence_entries.h"

#include <vector>

#include "engine/common/args.h"
#include "engine/common/entry.h"
#include "engine/independence/independence.h"
#include "engine/common/results.h"

namespace quillmere::engine {

namespace {

// Works in two steps that R drives: one call turns a statistic and threshold, or given tables,
// into conditional weights omega, and a later call averages omega over the margins' distribution
// at many candidates. No state is kept between calls, so R must hand omega back with the same
// nrow, ncol and n, and weights per margin pair and per orbit pair each go to their own evaluator.
// Each entry builds its own MemoryBudget inside guarded(). The total stops at 65535 because the
// engine stores margins as std::uint16_t.
constexpr double max_total = 65535;
constexpr double max_dim = 64;

}  // namespace

}  // namespace quillmere::engine

using namespace quillmere::engine;

extern "C" SEXP quillmere_independence_weights(SEXP nrow, SEXP ncol, SEXP n, SEXP stat,
                                               SEXP threshold, SEXP budget) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned nr = arg::count(nrow, "nrow", max_dim);
    const unsigned nc = arg::count(ncol, "ncol", max_dim);
    const unsigned nn = arg::count(n, "n", max_total);
    // 0 is Statistic::lr and 1 is Statistic::pearson, so this limit has to follow the enum for the
    // cast below to name a declared value.
    const unsigned st = arg::count(stat, "stat", 1);
    const double thr = arg::number(threshold, "threshold");
    MemoryBudget mb(arg::number(budget, "budget"));
    FibreWeights w = builtin_fibre_weights(nr, nc, nn, static_cast<Statistic>(st), thr, mb);
    std::vector<double> size{w.region_size};
    return named_list(scope, {{"omega", &w.omega}, {"size", &size}});
  });
}

// Tables are read row by row, nrow * ncol counts each, whereas R stores matrices by column, so the
// caller has to flatten them accordingly. A table given twice adds its probability and its count
// twice.
extern "C" SEXP quillmere_table_fibres(SEXP tables, SEXP nrow, SEXP ncol, SEXP n, SEXP budget) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const auto x = arg::doubles(tables, "tables");
    const unsigned nr = arg::count(nrow, "nrow", max_dim);
    const unsigned nc = arg::count(ncol, "ncol", max_dim);
    const unsigned nn = arg::count(n, "n", max_total);
    MemoryBudget mb(arg::number(budget, "budget"));
    FibreParts p = table_fibre_parts(nr, nc, nn, x, mb);
    return named_list(scope, {{"index", &p.index}, {"omega", &p.omega}, {"count", &p.count}});
  });
}

extern "C" SEXP quillmere_margin_probs(SEXP omega, SEXP omega_t, SEXP nrow, SEXP ncol, SEXP n,
                                       SEXP r, SEXP c, SEXP grad, SEXP orient, SEXP budget) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const auto om = arg::doubles(omega, "omega");
    const auto omt = arg::doubles(omega_t, "omega_t");
    const unsigned nr = arg::count(nrow, "nrow", max_dim);
    const unsigned nc = arg::count(ncol, "ncol", max_dim);
    const unsigned nn = arg::count(n, "n", max_total);
    const auto rr = arg::doubles(r, "r");
    const auto cc = arg::doubles(c, "c");
    const bool g = arg::flag(grad, "grad");
    const int o = static_cast<int>(arg::count(orient, "orient", 2));
    MemoryBudget mb(arg::number(budget, "budget"));
    // The division drops a remainder, which the engine then catches by comparing sizes: nrow = 3
    // with 7 values gives m = 2, and 7 != 6 throws. The test on nr keeps a zero from being divided
    // by before check_shape() runs.
    const std::size_t m = nr > 0 ? rr.size() / nr : 0;
    MarginProbs p = margin_probs(om, omt, nr, nc, nn, rr, cc, m, g, o, mb);
    // grad has length zero unless it was asked for.
    return named_list(scope, {{"value", &p.value}, {"rel_err", &p.rel_err}, {"grad", &p.grad}});
  });
}

extern "C" SEXP quillmere_orbit_weights(SEXP nrow, SEXP ncol, SEXP n, SEXP stat, SEXP threshold,
                                        SEXP budget) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned nr = arg::count(nrow, "nrow", max_dim);
    const unsigned nc = arg::count(ncol, "ncol", max_dim);
    const unsigned nn = arg::count(n, "n", max_total);
    const unsigned st = arg::count(stat, "stat", 1);
    const double thr = arg::number(threshold, "threshold");
    MemoryBudget mb(arg::number(budget, "budget"));
    OrbitWeights w = builtin_orbit_weights(nr, nc, nn, static_cast<Statistic>(st), thr, mb);
    std::vector<double> size{w.region_size};
    // Both counts are needed to read omega, which is row-major: 154 row orbits and 632 column
    // orbits mean 97,328 weights, with pair (a, b) at a * 632 + b.
    std::vector<double> dims{static_cast<double>(w.row_orbits), static_cast<double>(w.col_orbits)};
    return named_list(scope, {{"omega", &w.omega}, {"size", &size}, {"orbits", &dims}});
  });
}

extern "C" SEXP quillmere_orbit_probs(SEXP omega, SEXP nrow, SEXP ncol, SEXP n, SEXP r, SEXP c,
                                      SEXP grad, SEXP orient, SEXP budget) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const auto om = arg::doubles(omega, "omega");
    const unsigned nr = arg::count(nrow, "nrow", max_dim);
    const unsigned nc = arg::count(ncol, "ncol", max_dim);
    const unsigned nn = arg::count(n, "n", max_total);
    const auto rr = arg::doubles(r, "r");
    const auto cc = arg::doubles(c, "c");
    const bool g = arg::flag(grad, "grad");
    // Has no effect when grad is set, since gradients are computed one candidate at a time.
    const int o = static_cast<int>(arg::count(orient, "orient", 2));
    MemoryBudget mb(arg::number(budget, "budget"));
    const std::size_t m = nr > 0 ? rr.size() / nr : 0;
    MarginProbs p = orbit_probs(om, nr, nc, nn, rr, cc, m, g, o, mb);
    return named_list(scope, {{"value", &p.value}, {"rel_err", &p.rel_err}, {"grad", &p.grad}});
  });
}
