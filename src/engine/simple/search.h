// The searches of the simple-null walks over a convex statistic: where an
// interval of counts begins and ends, galloping from the neighbour's answer.
#pragma once

#include <algorithm>

namespace quillmere::engine::simple {

// Smallest x in [lo, hi] where pred holds, pred being false then true on
// [lo, hi] and true at hi.  Gallops from the hint, so a run of similar
// searches costs little more than the distance between their answers.
template <typename Pred>
inline int first_true(const Pred& pred, int lo, int hi, int hint) {
  int h = std::clamp(hint, lo, hi);
  int bad;  // pred(bad) false, or bad == lo - 1
  int good;
  if (pred(h)) {
    good = h;
    int step = 1;
    for (;;) {
      const int c = good - step;
      if (c < lo) {
        bad = lo - 1;
        break;
      }
      if (!pred(c)) {
        bad = c;
        break;
      }
      good = c;
      step *= 2;
    }
  } else {
    bad = h;
    int step = 1;
    for (;;) {
      const int c = bad + step;
      if (c >= hi) {
        good = hi;
        break;
      }
      if (pred(c)) {
        good = c;
        break;
      }
      bad = c;
      step *= 2;
    }
  }
  while (good - bad > 1) {
    const int mid = bad + (good - bad) / 2;
    if (pred(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

// Largest x in [lo, hi] where pred holds, pred being true then false and
// true at lo.
template <typename Pred>
inline int last_true(const Pred& pred, int lo, int hi, int hint) {
  auto mirrored = [&](int i) { return pred(lo + hi - i); };
  return lo + hi - first_true(mirrored, lo, hi, lo + hi - hint);
}

// The run [a1, a2] of counts in [0, hi] where `open` holds, `open` holding
// on one interval around `at` (the minimiser of the statistic's rest).
// False, leaving a1 and a2 as they are, when it fails at `at` itself.
template <typename Pred>
inline bool open_run(const Pred& open, int hi, int at, int& a1, int& a2) {
  if (!open(at)) return false;
  a1 = first_true(open, 0, at, at);
  a2 = last_true(open, at, hi, at);
  return true;
}

}  // namespace quillmere::engine::simple
