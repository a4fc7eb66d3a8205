// Entry points of the two-sample engine: the region comes as an integer
// mask over (x1, x2), x2 varying fastest, as R's logical matrix t(mask)
// lays it out.
#include "common/fp_strict.h"

#include "engine/two_samples/two_samples_entries.h"

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "engine/common/args.h"
#include "engine/common/entry.h"
#include "engine/common/results.h"
#include "engine/two_samples/range_bound.h"
#include "engine/two_samples/two_samples.h"

using namespace quillmere::engine;

namespace {

// The R side keeps each sample at most this large.
constexpr double max_sample = 1e7;

// Region masks of two samples, `count` of them one after another (0: one,
// of any length), each of (n1 + 1) (n2 + 1) entries; `each` says what one
// mask stands for.
struct Masks {
  // Both are at least 1 in a value returned by read_masks, which throws on an empty sample.
  unsigned n1, n2;
  // Entries in one mask, and so the stride from one mask to the next. With n1 = 2 and n2 = 3 there
  // are 3 * 4 = 12, table (x1, x2) sits at x1 * 4 + x2, and mask j starts at data + 12 * j.
  std::size_t cells;
  // Borrowed from the R vector, not copied, so it may be used only while the `mask` argument is
  // alive.
  const int* data;
};
// Checks the type and sizes and returns a view. With `count` 0 the length is not compared here:
// read_region takes that route and passes on the vector's whole length instead.
Masks read_masks(SEXP mask, SEXP n1, SEXP n2, std::size_t count, const char* each) {
  // R stores logical and integer elements alike as int, which is why one const int* can serve both
  // types.
  if (TYPEOF(mask) != LGLSXP && TYPEOF(mask) != INTSXP) {
    throw quillmere::Failure("`mask` must be a logical vector");
  }
  const unsigned a = arg::count(n1, "n1", max_sample);
  const unsigned b = arg::count(n2, "n2", max_sample);
  if (a == 0 || b == 0) throw quillmere::Failure("each sample needs at least one observation");
  // The cast comes before the product so that it is formed in std::size_t: two samples of 100000
  // already give about 1e10 cells, more than a 32-bit unsigned holds.
  const std::size_t cells = (static_cast<std::size_t>(a) + 1) * (b + 1);
  // The length must match exactly, not just suffice. Two margins with n1 = 2 and n2 = 3 need 2 *
  // 12 = 24 entries.
  if (count > 0 && static_cast<std::size_t>(XLENGTH(mask)) != cells * count) {
    throw quillmere::Failure(std::string("`mask` must hold (n1 + 1) * (n2 + 1) entries for each ") +
                             each);
  }
  return {a, b, cells, TYPEOF(mask) == LGLSXP ? LOGICAL(mask) : INTEGER(mask)};
}

TwoSampleRegion read_region(SEXP mask, SEXP n1, SEXP n2) {
  const Masks k = read_masks(mask, n1, n2, 0, "");
  return two_sample_region(k.n1, k.n2,
                           std::span<const int>(k.data, static_cast<std::size_t>(XLENGTH(mask))));
}

}  // namespace

// The number of margins picks the path. A single margin requires its whole line to lie in the unit
// square; several margins share one p2 range and need only margins within [-1, 1], each with its
// own mask.
extern "C" SEXP quillmere_two_sample_sup(SEXP mask, SEXP n1, SEXP n2, SEXP delta, SEXP lo, SEXP hi,
                                         SEXP tol, SEXP max_evals, SEXP max_seconds,
                                         SEXP decide) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const std::span<const double> deltas = arg::doubles(delta, "delta");
    const double a = arg::number(lo, "lo");
    const double b = arg::number(hi, "hi");
    const double t = arg::number(tol, "tol"), e = arg::number(max_evals, "max_evals");
    const double sec = arg::number(max_seconds, "max_seconds"), dec = arg::number(decide, "decide");
    if (deltas.size() == 1) {
      const TwoSampleRegion region = read_region(mask, n1, n2);
      const double d = deltas[0];
      // Written as a negated conjunction so that a NaN, which fails every comparison, is refused
      // too. The slack of 1e-12 lets p2 + delta miss 0 or 1 by rounding. With delta = 0.2 and hi =
      // 0.9, p1 would reach 1.1 and the call fails, while the same margin among several is
      // accepted.
      if (!(a >= 0 && b <= 1 && a <= b && a + d >= -1e-12 && b + d <= 1 + 1e-12)) {
        throw quillmere::Failure("the line p1 = p2 + delta must stay in the unit square");
      }
      const LineSupremum s = two_sample_line_supremum(region, d, a, b, t, e, sec, dec);
      return fresh_doubles(scope, {s.lower, s.upper, s.at, s.evaluations, s.certified ? 1.0 : 0.0});
    }
    // Several lines: one mask after another, each line's p1 clamped to [0, 1].
    if (deltas.empty()) throw quillmere::Failure("`delta` must hold at least one margin");
    // All margins and the p2 range are checked before the masks are read and any region is built.
    for (const double d : deltas) {
      if (!(d >= -1 && d <= 1)) throw quillmere::Failure("`delta` must lie in [-1, 1]");
    }
    if (!(a >= 0 && b <= 1 && a <= b)) {
      throw quillmere::Failure("the range of p2 must lie in [0, 1]");
    }
    const Masks k = read_masks(mask, n1, n2, deltas.size(), "margin");
    const unsigned m1 = k.n1, m2 = k.n2;
    const std::size_t cells = k.cells;
    const int* m = k.data;
    std::vector<TwoSampleRegion> regions;
    regions.reserve(deltas.size());
    for (std::size_t j = 0; j < deltas.size(); ++j) {
      // Region j gets its own slice of the vector: with 12 cells per mask, j = 1 covers entries 12
      // to 23. The margins and masks must therefore come in the same order.
      regions.push_back(two_sample_region(m1, m2, std::span<const int>(m + j * cells, cells)));
    }
    std::vector<LinePart> parts;
    // Each part keeps the address of an element of `regions`, so this loop starts only after the
    // last region is pushed. Growing `regions` after this point could move its elements and leave
    // the parts dangling. The effect member, which curve_sup sets, is left at its default here.
    for (std::size_t j = 0; j < deltas.size(); ++j) parts.push_back({&regions[j], deltas[j]});
    const LineSupremum s = two_sample_lines_supremum(parts, a, b, t, e, sec, dec);
    return fresh_doubles(scope, {s.lower, s.upper, s.at, s.evaluations, s.certified ? 1.0 : 0.0});
  });
}

extern "C" SEXP quillmere_two_sample_equal_sup(SEXP mask, SEXP n1, SEXP n2, SEXP tol,
                                               SEXP max_evals, SEXP max_seconds, SEXP decide) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    // The region is read first, so a bad mask or sample size is reported before a bad tolerance or
    // limit. No p2 range is taken.
    const TwoSampleRegion region = read_region(mask, n1, n2);
    const LineSupremum s = two_sample_equal_supremum(
        region, arg::number(tol, "tol"), arg::number(max_evals, "max_evals"),
        arg::number(max_seconds, "max_seconds"), arg::number(decide, "decide"));
    return fresh_doubles(scope, {s.lower, s.upper, s.at, s.evaluations, s.certified ? 1.0 : 0.0});
  });
}

extern "C" SEXP quillmere_fisher_two_sided(SEXP n1, SEXP n2) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned a = arg::count(n1, "n1", max_sample);
    const unsigned b = arg::count(n2, "n2", max_sample);
    return fresh_doubles(scope, fisher_two_sided_neglog(a, b));
  });
}

extern "C" SEXP quillmere_two_sample_z(SEXP pooled, SEXP n1, SEXP n2, SEXP delta) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const unsigned a = arg::count(n1, "n1", max_sample);
    const unsigned b = arg::count(n2, "n2", max_sample);
    if (a == 0 || b == 0) throw quillmere::Failure("each sample needs at least one observation");
    const double d = arg::number(delta, "delta");
    // Refuses anything outside [-1, 1], and NaN as well. For d = 1 the first term is true but d !=
    // 1 is false, so the end is accepted; for NaN all three terms are true and the call fails.
    if (!(d > -1 && d < 1) && d != -1 && d != 1) throw quillmere::Failure("`delta` must lie in [-1, 1]");
    return fresh_doubles(scope, two_sample_z(arg::flag(pooled, "pooled"), a, b, d));
  });
}

namespace {

// The codes are compared exactly as doubles, so 1.5 matches none of them and reaches the throw
// instead of being truncated to 1.
Effect read_effect(SEXP effect) {
  const double e = arg::number(effect, "effect");
  if (e == 0) return Effect::difference;
  if (e == 1) return Effect::ratio;
  if (e == 2) return Effect::odds_ratio;
  throw quillmere::Failure("`effect` must be 0 (difference), 1 (ratio) or 2 (odds ratio)");
}

// Unlike read_effect, this casts the code itself, so the enumerators of Side must keep the values
// 0, 1 and 2 in the order the message gives. The check beforehand ensures the cast drops no
// fraction.
Side read_side(SEXP side) {
  const double sd = arg::number(side, "side");
  if (sd != 0 && sd != 1 && sd != 2) {
    throw quillmere::Failure("`side` must be 0 (two-sided), 1 (greater) or 2 (less)");
  }
  return static_cast<Side>(static_cast<int>(sd));
}

// A ratio or odds ratio is a positive number; a difference lies in [-1, 1].
void check_value(Effect effect, double v) {
  // The effect chooses which range applies: -0.5 passes as a difference but not as a ratio. Zero
  // passes for a ratio or odds ratio, infinity does not, and NaN fails under either.
  if (effect == Effect::difference ? !(v >= -1 && v <= 1) : !(v >= 0 && std::isfinite(v))) {
    throw quillmere::Failure(effect == Effect::difference
                                 ? "a difference must lie in [-1, 1]"
                                 : "a ratio or odds ratio must be a finite number >= 0");
  }
}

}  // namespace

namespace {

// The supremum along the curves of `effect` at `values`, p2 in [a, b], of
// the regions region(j, flip) builds (flipped for a small odds ratio).
template <class Build>
SEXP curve_sup(quillmere::r::ProtectScope& scope, Effect e, std::span<const double> values,
               double a, double b, double t, double ev, double sec, double dec, Build region) {
  if (values.empty()) throw quillmere::Failure("`value` must hold at least one value");
  // Every value is checked before `region` is first called, so the builders and the reciprocal
  // below can rely on values in range.
  for (const double v : values) check_value(e, v);
  if (!(a >= 0 && b <= 1 && a <= b)) throw quillmere::Failure("the range of p2 must lie in [0, 1]");
  // A small odds ratio's curve rises from p1 = 0 to 1 within a sliver
  // next to p2 = 1, where doubles are sparse: successes and failures
  // swapped, it is the curve of 1 / psi next to p2 = 0.
  bool flip = e == Effect::odds_ratio;
  // One flag serves all curves because they share one p2 range, so a single value outside (0, 1)
  // turns the swap off for all. Odds ratios 0.2 and 0.5 are flipped, 0.2 and 3 are not. Zero is
  // excluded because its reciprocal is not finite.
  for (const double v : values) flip = flip && v < 1 && v > 0;
  std::vector<TwoSampleRegion> regions;
  regions.reserve(values.size());
  // The builder receives `flip` because region, value and p2 range must all be swapped together;
  // changing only some of them would pair a region with the wrong curve.
  for (std::size_t j = 0; j < values.size(); ++j) regions.push_back(region(j, flip));
  std::vector<LinePart> parts;
  for (std::size_t j = 0; j < values.size(); ++j) {
    // Swapping successes and failures inverts both odds, hence their ratio too: a value of 0.2
    // becomes 5. The pointers stay valid because `regions` is complete by now.
    parts.push_back({&regions[j], flip ? 1 / values[j] : values[j], e});
  }
  // Replacing p2 by 1 - p2 reverses the order, so the ends trade places: [0.9, 1] becomes [0,
  // 0.1].
  const double lo2 = flip ? 1 - b : a, hi2 = flip ? 1 - a : b;
  const LineSupremum s = two_sample_lines_supremum(parts, lo2, hi2, t, ev, sec, dec);
  // Only the location has to be mapped back, so 0.03 on the swapped scale is reported as 0.97. The
  // bounds are probabilities of the same tables under other labels and need no change.
  const double at = flip ? 1 - s.at : s.at;
  return fresh_doubles(scope, {s.lower, s.upper, at, s.evaluations, s.certified ? 1.0 : 0.0});
}

}  // namespace

extern "C" SEXP quillmere_two_sample_curve_sup(SEXP mask, SEXP n1, SEXP n2, SEXP effect,
                                               SEXP value, SEXP lo, SEXP hi, SEXP tol,
                                               SEXP max_evals, SEXP max_seconds, SEXP decide) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const Effect e = read_effect(effect);
    const std::span<const double> values = arg::doubles(value, "value");
    const double a = arg::number(lo, "lo");
    const double b = arg::number(hi, "hi");
    const double t = arg::number(tol, "tol"), ev = arg::number(max_evals, "max_evals");
    const double sec = arg::number(max_seconds, "max_seconds"), dec = arg::number(decide, "decide");
    // The masks are read once the values and the range are checked.
    return curve_sup(scope, e, values, a, b, t, ev, sec, dec, [&](std::size_t j, bool flip) {
      // Runs once per value, but repeats only the checks and copies no mask. Passing the number of
      // values makes the first call verify the length for all of them, so the offset j * cells
      // stays inside the vector.
      const Masks k = read_masks(mask, n1, n2, values.size(), "value");
      return two_sample_region(k.n1, k.n2, std::span<const int>(k.data + j * k.cells, k.cells),
                               flip);
    });
  });
}

// Here the region is built from the tables' statistics, a side and a threshold instead of a mask,
// and there is exactly one value; the rest of the path is curve_sup as for masks.
extern "C" SEXP quillmere_two_sample_curve_sup_stat(SEXP stat, SEXP side, SEXP threshold,
                                                    SEXP n1, SEXP n2, SEXP effect, SEXP value,
                                                    SEXP lo, SEXP hi, SEXP tol, SEXP max_evals,
                                                    SEXP max_seconds, SEXP decide) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const Effect e = read_effect(effect);
    const double v = arg::number(value, "value");
    const Side sd = read_side(side);
    const double cut = arg::number(threshold, "threshold");
    const unsigned m1 = arg::count(n1, "n1", max_sample);
    const unsigned m2 = arg::count(n2, "n2", max_sample);
    if (m1 == 0 || m2 == 0) throw quillmere::Failure("each sample needs at least one observation");
    const std::span<const double> z = arg::doubles(stat, "stat");
    const double a = arg::number(lo, "lo");
    const double b = arg::number(hi, "hi");
    const double t = arg::number(tol, "tol"), ev = arg::number(max_evals, "max_evals");
    const double sec = arg::number(max_seconds, "max_seconds"), dec = arg::number(decide, "decide");
    // The span points at the local `v`, and the builder captures locals by reference. Both are
    // sound because curve_sup finishes with them before this body returns.
    return curve_sup(scope, e, std::span<const double>(&v, 1), a, b, t, ev, sec, dec,
                     [&](std::size_t, bool flip) {
                       // The index is ignored since the single value makes 0 the only one.
                       return two_sample_region(m1, m2, z, sd, cut, flip);
                     });
  });
}

extern "C" SEXP quillmere_two_sample_score(SEXP effect, SEXP n1, SEXP n2, SEXP value) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const Effect e = read_effect(effect);
    const unsigned a = arg::count(n1, "n1", max_sample);
    const unsigned b = arg::count(n2, "n2", max_sample);
    if (a == 0 || b == 0) throw quillmere::Failure("each sample needs at least one observation");
    const double v = arg::number(value, "value");
    // Checked before the result is allocated, so a bad value costs no large vector.
    check_value(e, v);
    const std::size_t cells = (static_cast<std::size_t>(a) + 1) * (b + 1);
    // The length is passed as R_xlen_t because it can exceed what an int holds: two samples of
    // 50000 give about 2.5e9 cells. The statistics are then written straight into this vector,
    // with no copy in between.
    SEXP out = quillmere::r::alloc_vector(scope, REALSXP, static_cast<R_xlen_t>(cells));
    two_sample_score(e, a, b, v, std::span<double>(REAL(out), cells));
    return out;
  });
}

extern "C" SEXP quillmere_two_sample_range_bound(SEXP statistic, SEXP effect, SEXP n1, SEXP n2,
                                                 SEXP x1, SEXP x2, SEXP va, SEXP vb, SEXP side,
                                                 SEXP tol, SEXP max_evals, SEXP max_seconds,
                                                 SEXP decide, SEXP sa, SEXP sb) {
  return guarded([=](quillmere::r::ProtectScope& scope) {
    const double st = arg::number(statistic, "statistic");
    // Exact comparison guards the cast below, which relies on TwoSampleStatistic numbering its
    // enumerators as the message does.
    if (st != 0 && st != 1 && st != 2) {
      throw quillmere::Failure("`statistic` must be 0 (pooled z), 1 (unpooled z) or 2 (score)");
    }
    const Side sd = read_side(side);
    RangeBoundQuery query{};
    query.statistic = static_cast<TwoSampleStatistic>(static_cast<int>(st));
    query.effect = read_effect(effect);
    query.n1 = arg::count(n1, "n1", max_sample);
    query.n2 = arg::count(n2, "n2", max_sample);
    if (query.n1 == 0 || query.n2 == 0) {
      throw quillmere::Failure("each sample needs at least one observation");
    }
    // The sample size serves as the upper limit of the count, so n1 and n2 must be read before x1
    // and x2.
    query.x1 = arg::count(x1, "x1", query.n1);
    query.x2 = arg::count(x2, "x2", query.n2);
    query.va = arg::number(va, "va");
    query.vb = arg::number(vb, "vb");
    check_value(query.effect, query.va);
    check_value(query.effect, query.vb);
    // Equal ends are allowed and describe a single value.
    if (!(query.va <= query.vb)) throw quillmere::Failure("the range's ends must be va <= vb");
    // Only the score statistic goes with every effect; statistic 0 or 1 with a ratio or odds ratio
    // is refused.
    if (query.statistic != TwoSampleStatistic::score && query.effect != Effect::difference) {
      throw quillmere::Failure("the z statistics are for the difference");
    }
    query.side = sd;
    query.tol = arg::number(tol, "tol");
    query.max_evals = arg::number(max_evals, "max_evals");
    query.max_seconds = arg::number(max_seconds, "max_seconds");
    query.decide = arg::number(decide, "decide");
    // The statistics at the ends, when the caller keeps them.
    const std::size_t cells = (static_cast<std::size_t>(query.n1) + 1) * (query.n2 + 1);
    // Turns an optional argument into a pointer: NULL gives nullptr, anything else a pointer into
    // the vector's data. That pointer carries no length, so the size is compared here, while it is
    // still known.
    auto ends = [&](SEXP s, const char* name) -> const double* {
      if (s == R_NilValue) return nullptr;
      const std::span<const double> v = arg::doubles(s, name);
      if (v.size() != cells) {
        throw quillmere::Failure("the statistics at a range's end must have (n1 + 1) * (n2 + 1) entries");
      }
      return v.data();
    };
    // The query now holds borrowed pointers, so it must not outlive this call.
    query.sa = ends(sa, "sa");
    query.sb = ends(sb, "sb");
    return fresh_doubles(scope, {two_sample_range_bound(query)});
  });
}
