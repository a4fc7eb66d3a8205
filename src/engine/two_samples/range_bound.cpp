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

// The region of one part of the bound, closed under moves that raise the
// effect (up: raising x1 and lowering x2) or lower it.  Such a set holds
// in each row x1 one run: up, x2 <= top[x1] with top the running maximum
// of the rows' largest members from x1 = 0; down, x2 >= bottom[x1] with
// bottom the running minimum of the smallest from x1 = n1.  `edge` holds
// each row's own extreme member (-1 or n2 + 1 where it has none).  Flipped,
// the tables (n1 - x1, n2 - x2), as two_sample_region reads a mask.
TwoSampleRegion monotone_region(const std::vector<long>& edge, unsigned n1, unsigned n2, bool up,
                                bool flipped) {
  const long n2l = n2;
  std::vector<long> reach(edge.size());
  if (up) {
    long top = -1;
    for (unsigned x1 = 0; x1 <= n1; ++x1) reach[x1] = top = std::max(top, edge[x1]);
  } else {
    long bottom = n2l + 1;
    for (unsigned x1 = n1 + 1; x1-- > 0;) reach[x1] = bottom = std::min(bottom, edge[x1]);
  }
  TwoSampleRegion r;
  r.n1 = n1;
  r.n2 = n2;
  r.row_start.reserve(n1 + 2);
  for (unsigned x1 = 0; x1 <= n1; ++x1) {
    r.row_start.push_back(r.runs.size());
    const long e = reach[flipped ? n1 - x1 : x1];
    // Row x1's run [from, to], empty where from > to.
    long from = up ? 0 : e, to = up ? e : n2l;
    if (flipped) {
      const long f = n2l - to;
      to = n2l - from;
      from = f;
    }
    if (from <= to) r.runs.push_back({static_cast<unsigned>(from), static_cast<unsigned>(to)});
  }
  r.row_start.push_back(r.runs.size());
  return r;
}

}  // namespace

double two_sample_range_bound(const RangeBoundQuery& query) {
  const unsigned n1 = query.n1, n2 = query.n2;
  const std::size_t cols = static_cast<std::size_t>(n2) + 1;
  const std::size_t cells = (static_cast<std::size_t>(n1) + 1) * cols;
  auto stat = [&](unsigned x1, unsigned x2, double v) {
    switch (query.statistic) {
      case TwoSampleStatistic::z_pooled: return two_sample_z_at(true, n1, n2, x1, x2, v);
      case TwoSampleStatistic::z_unpooled: return two_sample_z_at(false, n1, n2, x1, x2, v);
      case TwoSampleStatistic::score: break;
    }
    return two_sample_score_at(query.effect, n1, n2, x1, x2, v);
  };
  // The statistics at the ends: the caller's, when it keeps them (an
  // interval's search bounds ranges that share their ends), or our own.
  std::vector<double> own_a, own_b;
  auto every = [&](double v) {
    if (query.statistic == TwoSampleStatistic::score) return two_sample_score(query.effect, n1, n2, v);
    return two_sample_z(query.statistic == TwoSampleStatistic::z_pooled, n1, n2, v);
  };
  if (query.sa == nullptr) own_a = every(query.va);
  if (query.sb == nullptr) own_b = every(query.vb);
  const double* sa = query.sa != nullptr ? query.sa : own_a.data();
  const double* sb = query.sb != nullptr ? query.sb : own_b.data();
  // A table whose statistic does not fall over the range (rounding at a
  // vanishing variance, far out on the scale) cannot be settled from its
  // ends: it is kept.  The observed table's must fall, as the thresholds
  // are read from its ends.
  auto rising = [&](std::size_t k) {
    const double slack = std::isfinite(sa[k]) ? 1e-9 * std::max(1.0, std::fabs(sa[k])) : 0.0;
    return sb[k] > sa[k] + slack;
  };
  const std::size_t obs = static_cast<std::size_t>(query.x1) * cols + query.x2;
  if (rising(obs)) return 1;
  const double ra = sa[obs], rb = sb[obs];
  if (query.side == Side::two_sided && ra >= 0 && rb <= 0) return 1;
  const Judge judge{query.side};
  // A rising table whose statistic is 0 to within rounding at both ends
  // (its effect meets the value: the variance's rounding then shows as a
  // slope) stays out of a region whose threshold is above 1.
  const double least = std::min(std::fabs(ra), std::fabs(rb));
  auto noise = [&](std::size_t k) {
    return least > 1 && std::fabs(sa[k]) < 1e-4 && std::fabs(sb[k]) < 1e-4;
  };
  // Only each row's extreme members matter to the closed parts: the
  // largest x2 of the part that grows with the effect, the smallest of the
  // other.
  std::vector<long> top(static_cast<std::size_t>(n1) + 1, -1);
  std::vector<long> bottom(static_cast<std::size_t>(n1) + 1, static_cast<long>(n2) + 1);
  bool any_up = false, any_down = false;
  auto keep = [&](std::size_t k) {
    const long x1 = static_cast<long>(k / cols), x2 = static_cast<long>(k % cols);
    const bool upper = query.side == Side::greater || (query.side == Side::two_sided && sa[k] > 0);
    if (upper) {
      top[x1] = std::max(top[x1], x2);
      any_up = true;
    } else {
      bottom[x1] = std::min(bottom[x1], x2);
      any_down = true;
    }
  };
  // A few open tables are settled over halves of the range, then
  // quarters (at most 30 halvings; any still open are kept).  Many mean a
  // range too wide to settle this way, which the search splits instead:
  // past `most` they are all kept.
  constexpr std::size_t most = 16;
  std::vector<std::size_t> open;
  bool many = false;
  // The observed table's side of the thresholds at the range's ends, taken
  // once: the same tests as judge.out_over(s, t, ra, rb), in_region(s, ra)
  // and in_region(t, rb) make of every table.
  const double cut = level(std::min(std::fabs(ra), std::fabs(rb)));
  const double level_a = level(query.side == Side::less ? -ra : query.side == Side::two_sided ? std::fabs(ra) : ra);
  const double level_b = level(query.side == Side::less ? -rb : query.side == Side::two_sided ? std::fabs(rb) : rb);
  auto out_main = [&](double su, double sv) {
    switch (query.side) {
      case Side::two_sided: return su < cut && sv > -cut;  // ra, rb do not straddle 0 here
      case Side::greater: return su < level_b;
      case Side::less: return -sv < level_a;
    }
    return false;
  };
  auto in_main = [&](double s, double lv) {
    switch (query.side) {
      case Side::two_sided: return std::fabs(s) >= lv;
      case Side::greater: return s >= lv;
      case Side::less: return -s >= lv;
    }
    return true;
  };
  for (std::size_t k = 0; k < cells; ++k) {
    if (rising(k)) {
      if (!noise(k)) keep(k);
      continue;
    }
    if (out_main(sa[k], sb[k])) continue;
    if (in_main(sa[k], level_a) || in_main(sb[k], level_b) || many) {
      keep(k);
      continue;
    }
    open.push_back(k);
    if (open.size() > most) {
      many = true;
      for (const std::size_t i : open) keep(i);
      open.clear();
    }
  }
  if (!open.empty()) {
    struct Cell {
      std::size_t i;
      double u, v, su, sv, ru, rv;
    };
    std::vector<Cell> live, next;
    std::vector<std::uint8_t> settled(open.size(), 0);
    for (std::size_t j = 0; j < open.size(); ++j) {
      const std::size_t i = open[j];
      live.push_back({j, query.va, query.vb, sa[i], sb[i], ra, rb});
    }
    for (int step = 0; step < 30 && !live.empty(); ++step) {
      next.clear();
      for (const Cell& c : live) {
        const double m = (c.u + c.v) / 2;
        const std::size_t i = open[c.i];
        const unsigned x1 = static_cast<unsigned>(i / cols), x2 = static_cast<unsigned>(i % cols);
        const double sm = stat(x1, x2, m), rm = stat(query.x1, query.x2, m);
        if (judge.in_region(sm, rm)) settled[c.i] = 1;
        next.push_back({c.i, c.u, m, c.su, sm, c.ru, rm});
        next.push_back({c.i, m, c.v, sm, c.sv, rm, c.rv});
      }
      live.clear();
      for (const Cell& c : next) {
        if (!settled[c.i] && !judge.out_over(c.su, c.sv, c.ru, c.rv) && c.v > c.u) live.push_back(c);
      }
      if (live.size() > 2 * most) break;
    }
    for (const Cell& c : live) settled[c.i] = 1;
    for (std::size_t j = 0; j < open.size(); ++j) {
      if (settled[j]) keep(open[j]);
    }
  }
  if (!any_up && !any_down) return 0;
  // A small odds ratio's curves are read with successes and failures
  // swapped (see two_sample_region), the odds ratio inverted.
  const bool flip = query.effect == Effect::odds_ratio && query.vb < 1 && query.va > 0;
  std::vector<TwoSampleRegion> regions;
  std::vector<LinePart> parts;
  regions.reserve(2);
  if (any_up) {
    regions.push_back(monotone_region(top, n1, n2, true, flip));
    parts.push_back({&regions.back(), flip ? 1 / query.vb : query.vb, query.effect});
  }
  if (any_down) {
    regions.push_back(monotone_region(bottom, n1, n2, false, flip));
    parts.push_back({&regions.back(), flip ? 1 / query.va : query.va, query.effect});
  }
  CurveRange range = curve_range(query.effect, query.va);
  if (query.effect == Effect::difference) range.lo = std::max(0.0, -query.vb);
  const LineSupremum s = two_sample_lines_supremum(parts, range.lo, range.hi, query.tol,
                                                   query.max_evals, query.max_seconds, query.decide);
  return std::min(1.0, s.upper);
}

}  // namespace quillmere::engine
