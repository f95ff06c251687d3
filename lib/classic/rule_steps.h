// rule_steps.h: the steps of the midpoint rules and of the primitives they
// use, written once over any stretch of points.
//
// Private to the library. A stretch presents n points in order: value(i, d)
// is coordinate d of the point at position i, and exchange(a, b) swaps the
// points at two positions. The public primitives and rules run these steps on
// the caller's index array (IndexedStretch); the data constructor runs the
// sliding midpoint on its own copied rows, a stretch that exchanges rows.
// Either way the values read, the exchanges made and so the cut are the
// same, since the steps depend only on the sequence of values.
#ifndef ZORVAT_RULE_STEPS_H
#define ZORVAT_RULE_STEPS_H

#include <utility>

#include "kdgeom.h"

namespace Zorvat {

// A side counts as longest when its length is at least this fraction
// (1 - 0.001) of the longest one, so that sides differing only by rounding
// compete on spread instead of on length.
constexpr double kLongSideFraction = 0.999;
// Starting best spread of the midpoint rules: below every spread, so the
// first longest side is taken even when every spread is 0.
constexpr float kMidptStartSpread = -1.0f;

// The caller's points through an index array, for the steps that only read.
class IndexedView {
 public:
  IndexedView(QELpts points, const int* idx) : points_(points), idx_(idx) {}
  QELcoord value(int position, int d) const { return points_[idx_[position]][d]; }

 private:
  QELpts points_;
  const int* idx_;
};

// The same, for the steps that exchange: only the index array is written.
class IndexedStretch : public IndexedView {
 public:
  IndexedStretch(QELpts points, int* idx) : IndexedView(points, idx), idx_(idx) {}
  void exchange(int a, int b) const { std::swap(idx_[a], idx_[b]); }

 private:
  int* idx_;
};

// The lowest and highest of coordinate d over the stretch. Position 0 seeds
// both; with no position there is no value to give, and nothing is set.
template <class Stretch>
inline void minMaxOf(const Stretch& s, int n, int d, QELcoord& min_value, QELcoord& max_value) {
  if (n < 1) return;
  min_value = max_value = s.value(0, d);
  for (int i = 1; i < n; ++i) {
    const QELcoord v = s.value(i, d);
    if (v < min_value)
      min_value = v;
    else if (v > max_value)
      max_value = v;
  }
}

// qelPlaneSplit's partition: below the cut first, then equal, then above.
// Each pass scans with one test from the left and its exact negation from
// the right. On ordinary values that is the same as "at least" and "greater
// than"; with a NaN, which fails both "below" and "at most", the negation
// still claims it, so the three groups stay exact and a NaN ends up in the
// group above the cut. The scans are bounded by n and by the start of their
// pass, so no value can lead them out of the stretch.
template <class Stretch>
inline void planeSplitOf(const Stretch& s, int n, int d, QELcoord cut_value, int& first_equal, int& first_above) {
  int l = 0;
  int r = n - 1;
  for (;;) {
    while (l < n && s.value(l, d) < cut_value) ++l;
    while (r >= 0 && !(s.value(r, d) < cut_value)) --r;
    if (l > r) break;
    s.exchange(l, r);
    ++l;
    --r;
  }
  first_equal = l;
  r = n - 1;
  for (;;) {
    while (l < n && s.value(l, d) <= cut_value) ++l;
    while (r >= first_equal && !(s.value(r, d) <= cut_value)) --r;
    if (l > r) break;
    s.exchange(l, r);
    ++l;
    --r;
  }
  first_above = l;
}

// The longest side of the box, in float, starting from coordinate 0.
inline float longestSide(const QELorthRect& box, int dim) {
  float longest = box.hi[0] - box.lo[0];
  for (int d = 1; d < dim; ++d) {
    const float length = box.hi[d] - box.lo[d];
    if (length > longest) longest = length;
  }
  return longest;
}

// The midpoint rules' coordinate: among the sides of at least
// kLongSideFraction of the longest, the one of greatest spread, the lowest
// coordinate on equal spreads. cut_coord starts at 0 so that a box whose
// lengths are NaN, where no side passes, still yields a coordinate; on
// NaN-free boxes the longest side always passes, so the start changes no
// result. The scan that measured the chosen coordinate's spread also found
// its lowest and highest value: they are given back with have_range set
// (unset when the coordinate was never a candidate).
template <class Stretch>
inline int midptCoordOf(const Stretch& s, const QELorthRect& box, int n, int dim, QELcoord& min_value,
                        QELcoord& max_value, bool& have_range) {
  const float longest = longestSide(box, dim);
  float best_spread = kMidptStartSpread;
  int cut_coord = 0;
  have_range = false;
  for (int d = 0; d < dim; ++d) {
    const double length = box.hi[d] - box.lo[d];
    if (!(length >= kLongSideFraction * static_cast<double>(longest))) continue;
    // No values, no spread: 0, and nothing is read.
    QELcoord low = 0;
    QELcoord high = 0;
    minMaxOf(s, n, d, low, high);
    const float spread = high - low;
    if (spread > best_spread) {
      best_spread = spread;
      cut_coord = d;
    }
    if (d == cut_coord) {
      have_range = true;
      min_value = low;
      max_value = high;
    }
  }
  return cut_coord;
}

// Of all low counts that keep cut_value between the two sides (first_equal ..
// first_above), the one closest to n/2.
inline int balancedCount(int n, int first_equal, int first_above) {
  if (first_equal > n / 2) return first_equal;
  if (first_above < n / 2) return first_above;
  return n / 2;
}

// The sliding midpoint: the midpoint rules' coordinate, cut at the midpoint
// of the box along it, or, when the midpoint lies beyond every point, slid
// onto the nearest point, which alone then goes to its side.
template <class Stretch>
inline void slidingMidpointOf(const Stretch& s, const QELorthRect& box, int n, int dim, int& cut_coord,
                              QELcoord& cut_value, int& low_count) {
  QELcoord min_value = 0;
  QELcoord max_value = 0;
  bool have_range = false;
  cut_coord = midptCoordOf(s, box, n, dim, min_value, max_value, have_range);
  if (!have_range) minMaxOf(s, n, cut_coord, min_value, max_value);
  const float midpoint = qelMidpoint(box.lo[cut_coord], box.hi[cut_coord]);
  if (min_value > midpoint) {
    cut_value = min_value;
  } else if (max_value < midpoint) {
    cut_value = max_value;
  } else {
    cut_value = midpoint;
  }
  int first_equal;
  int first_above;
  planeSplitOf(s, n, cut_coord, cut_value, first_equal, first_above);
  if (min_value > midpoint) {
    low_count = 1;
  } else if (midpoint > max_value) {
    low_count = n - 1;
  } else {
    low_count = balancedCount(n, first_equal, first_above);
  }
}

}  // namespace Zorvat

#endif
