// The range bound of an interval's search for two samples.  Each table's
// statistic falls as the effect's value rises (checked at the range's
// ends), so a table in the region of some value of the range is settled
// from its statistics at the ends against the least threshold over the
// range; the few left open are settled over halves of the range, then
// quarters.  The tables kept are closed under moves that raise (or lower)
// the effect, whose probability then rises (falls) along the curves.
#include "common/fp_strict.h"

#include "engine/two_samples/range_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/failure.h"

namespace quillmere::engine {

namespace {

// Ties with the observed statistic: the region's threshold a hair below
// it, as the R side's region_threshold.
double level(double t) { return std::isfinite(t) ? t - 1e-9 * std::max(std::fabs(t), 1.0) : t; }

struct Judge {
  Side side;
  bool in_region(double s, double r) const {
    switch (side) {
      case Side::two_sided: return std::fabs(s) >= level(std::fabs(r));
      case Side::greater: return s >= level(r);
      case Side::less: return -s >= level(-r);
    }
    return true;
  }
  // Out of the region of every value between u and v, from the table's
  // statistics su, sv and the observed one's ru, rv at the ends.
  bool out_over(double su, double sv, double ru, double rv) const {
    switch (side) {
      case Side::two_sided: {
        const bool straddle = ru >= 0 && rv <= 0;
        if (straddle) return false;
        const double cut = level(std::min(std::fabs(ru), std::fabs(rv)));
        return su < cut && sv > -cut;
      }
      case Side::greater: return su < level(rv);
      case Side::less: return -sv < level(-ru);
    }
    return false;
  }
};

// Closed under raising x1 and lowering x2 (dir > 0), or the reverse.
std::vector<int> monotone_hull(const std::vector<std::uint8_t>& in, unsigned n1, unsigned n2,
                               int dir) {
  const std::size_t cols = static_cast<std::size_t>(n2) + 1;
  std::vector<int> out(in.size(), 0);
  auto idx = [&](unsigned x1, unsigned x2) {
    return dir > 0 ? static_cast<std::size_t>(x1) * cols + x2
                   : static_cast<std::size_t>(n1 - x1) * cols + (n2 - x2);
  };
  // Down the columns (x1 rising), then along each row from the right.
  std::vector<std::uint8_t> carry(cols, 0);
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    std::uint8_t right = 0;
    for (unsigned x2 = 0; x2 <= n2; ++x2) carry[x2] = carry[x2] | in[idx(x1, x2)];
    for (unsigned x2 = n2 + 1; x2-- > 0;) {
      right = right | carry[x2];
      out[idx(x1, x2)] = right;
    }
  }
  return out;
}

}  // namespace

double two_sample_range_bound(const RangeBoundSpec& spec) {
  const unsigned n1 = spec.n1, n2 = spec.n2;
  const std::size_t cols = static_cast<std::size_t>(n2) + 1;
  const std::size_t cells = (static_cast<std::size_t>(n1) + 1) * cols;
  auto stat = [&](unsigned x1, unsigned x2, double v) {
    switch (spec.statistic) {
      case TwoSampleStatistic::z_pooled: return two_sample_z_at(true, n1, n2, x1, x2, v);
      case TwoSampleStatistic::z_unpooled: return two_sample_z_at(false, n1, n2, x1, x2, v);
      case TwoSampleStatistic::score: break;
    }
    return two_sample_score_at(spec.effect, n1, n2, x1, x2, v);
  };
  std::vector<double> sa, sb;
  if (spec.statistic == TwoSampleStatistic::score) {
    sa = two_sample_score(spec.effect, n1, n2, spec.va);
    sb = two_sample_score(spec.effect, n1, n2, spec.vb);
  } else {
    const bool pooled = spec.statistic == TwoSampleStatistic::z_pooled;
    sa = two_sample_z(pooled, n1, n2, spec.va);
    sb = two_sample_z(pooled, n1, n2, spec.vb);
  }
  // A table whose statistic does not fall over the range (rounding at a
  // vanishing variance, far out on the scale) cannot be settled from its
  // ends: it is kept.  The observed table's must fall, as the thresholds
  // are read from its ends.
  std::vector<std::uint8_t> rising(cells);
  for (std::size_t k = 0; k < cells; ++k) {
    const double slack = std::isfinite(sa[k]) ? 1e-9 * std::max(1.0, std::fabs(sa[k])) : 0.0;
    rising[k] = sb[k] > sa[k] + slack;
  }
  const std::size_t obs = static_cast<std::size_t>(spec.x1) * cols + spec.x2;
  if (rising[obs]) return 1;
  const double ra = sa[obs], rb = sb[obs];
  if (spec.side == Side::two_sided && ra >= 0 && rb <= 0) return 1;
  const Judge judge{spec.side};
  std::vector<std::uint8_t> member(cells);
  std::vector<std::size_t> open;
  // A rising table whose statistic is 0 to within rounding at both ends
  // (its effect meets the value: the variance's rounding then shows as a
  // slope) stays out of a region whose threshold is above 1.
  const double least = std::min(std::fabs(ra), std::fabs(rb));
  auto noise = [&](std::size_t k) {
    return least > 1 && std::fabs(sa[k]) < 1e-4 && std::fabs(sb[k]) < 1e-4;
  };
  for (std::size_t k = 0; k < cells; ++k) {
    if (rising[k]) {
      member[k] = !noise(k);
      continue;
    }
    member[k] = !judge.out_over(sa[k], sb[k], ra, rb);
    if (member[k] && !judge.in_region(sa[k], ra) && !judge.in_region(sb[k], rb)) open.push_back(k);
  }
  // A few open tables are settled over halves of the range, then
  // quarters (at most 30 halvings; any still open are kept).  Many mean a
  // range too wide to settle this way, which the search splits instead.
  constexpr std::size_t most = 16;
  if (!open.empty() && open.size() <= most) {
    struct Cell {
      std::size_t i;
      double u, v, su, sv, ru, rv;
    };
    std::vector<Cell> live, next;
    for (const std::size_t i : open) {
      member[i] = 0;
      live.push_back({i, spec.va, spec.vb, sa[i], sb[i], ra, rb});
    }
    for (int step = 0; step < 30 && !live.empty(); ++step) {
      next.clear();
      for (const Cell& c : live) {
        const double m = (c.u + c.v) / 2;
        const unsigned x1 = static_cast<unsigned>(c.i / cols), x2 = static_cast<unsigned>(c.i % cols);
        const double sm = stat(x1, x2, m), rm = stat(spec.x1, spec.x2, m);
        if (judge.in_region(sm, rm)) member[c.i] = 1;
        next.push_back({c.i, c.u, m, c.su, sm, c.ru, rm});
        next.push_back({c.i, m, c.v, sm, c.sv, rm, c.rv});
      }
      live.clear();
      for (const Cell& c : next) {
        if (!member[c.i] && !judge.out_over(c.su, c.sv, c.ru, c.rv) && c.v > c.u) live.push_back(c);
      }
      if (live.size() > 2 * most) break;
    }
    for (const Cell& c : live) member[c.i] = 1;
  }
  std::vector<std::uint8_t> up(cells, 0), down(cells, 0);
  bool any_up = false, any_down = false;
  for (std::size_t k = 0; k < cells; ++k) {
    if (!member[k]) continue;
    const bool upper = spec.side == Side::greater || (spec.side == Side::two_sided && sa[k] > 0);
    (upper ? up : down)[k] = 1;
    (upper ? any_up : any_down) = true;
  }
  if (!any_up && !any_down) return 0;
  sa = {};
  sb = {};
  // A small odds ratio's curves are read with successes and failures
  // swapped (see two_sample_region), the odds ratio inverted.
  const bool flip = spec.effect == Effect::odds_ratio && spec.vb < 1 && spec.va > 0;
  std::vector<TwoSampleRegion> regions;
  std::vector<LinePart> parts;
  regions.reserve(2);
  auto add = [&](const std::vector<std::uint8_t>& part, int dir, double value) {
    const std::vector<int> hull = monotone_hull(part, n1, n2, dir);
    regions.push_back(two_sample_region(n1, n2, hull, flip));
    parts.push_back({&regions.back(), flip ? 1 / value : value, spec.effect});
  };
  if (any_up) add(up, 1, spec.vb);
  if (any_down) add(down, -1, spec.va);
  CurveRange range = curve_range(spec.effect, spec.va);
  if (spec.effect == Effect::difference) range.lo = std::max(0.0, -spec.vb);
  const LineSupremum s = two_sample_lines_supremum(parts, range.lo, range.hi, spec.tol,
                                                   spec.max_evals, spec.max_seconds, spec.decide);
  return std::min(1.0, s.upper);
}

}  // namespace quillmere::engine
