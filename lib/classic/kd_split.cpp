#include "kd_split.h"

#include "kdgeom.h"
#include "rule_steps.h"

namespace Zorvat {

// Starting best spread of the fair rules, whose cut_coord starts at 0: a side
// must have a positive spread to replace it.
static constexpr float kFairStartSpread = 0;
// Aspect bound of the fair rules: a side is eligible when twice the longest
// side divided by its length is at most this.
static constexpr double kFairAspectBound = 3.0;
// Divisor that turns the longest other side into the fair rules' margin.
static constexpr float kFairMarginDivisor = 3.0f;

// ---- shared steps -------------------------------------------------------------

// The midpoint rules' coordinate (see midptCoordOf).
static int midptCoord(QELpts points, const int* idx, const QELorthRect& box, int n, int dim) {
  QELcoord min_value = 0;
  QELcoord max_value = 0;
  bool have_range = false;
  return midptCoordOf(IndexedView(points, idx), box, n, dim, min_value, max_value, have_range);
}

// The fair rules' coordinate, and the two fair bounds along it: lo + margin
// and hi - margin, where the margin is a third of the longest other side. A
// cut between the bounds leaves both children with an aspect ratio of at most
// three.
static int fairCoordAndBounds(QELpts points, const int* idx, const QELorthRect& box, int n, int dim,
                              float& lower_bound, float& upper_bound) {
  const float longest = longestSide(box, dim);
  int cut_coord = 0;
  float best_spread = kFairStartSpread;
  for (int d = 0; d < dim; ++d) {
    const float length = box.hi[d] - box.lo[d];
    // In double, so that a side of exactly two thirds of the longest gives a
    // ratio of exactly 3. A side of length 0 gives infinity (or NaN when the
    // longest is 0 too) and never qualifies.
    const double ratio = static_cast<double>(longest) * 2.0 / static_cast<double>(length);
    if (ratio <= kFairAspectBound) {
      const float spread = qelSpread(points, idx, n, d);
      if (spread > best_spread) {
        best_spread = spread;
        cut_coord = d;
      }
    }
  }
  float longest_other = 0;
  for (int d = 0; d < dim; ++d) {
    if (d == cut_coord) continue;
    const float length = box.hi[d] - box.lo[d];
    if (length > longest_other) longest_other = length;
  }
  const float margin = longest_other / kFairMarginDivisor;
  lower_bound = box.lo[cut_coord] + margin;
  upper_bound = box.hi[cut_coord] - margin;
  return cut_coord;
}

// ---- the rules ----------------------------------------------------------------

void kd_split(QELpts points, int* idx, const QELorthRect& /*box*/, int n, int dim, int& cut_coord,
              QELcoord& cut_value, int& low_count) {
  cut_coord = qelMaxSpread(points, idx, n, dim);
  low_count = n / 2;
  qelMedianSplit(points, idx, n, cut_coord, cut_value, low_count);
}

void midpt_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                 QELcoord& cut_value, int& low_count) {
  cut_coord = midptCoord(points, idx, box, n, dim);
  cut_value = qelMidpoint(box.lo[cut_coord], box.hi[cut_coord]);
  int first_equal;
  int first_above;
  qelPlaneSplit(points, idx, n, cut_coord, cut_value, first_equal, first_above);
  low_count = balancedCount(n, first_equal, first_above);
}

void sl_midpt_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                    QELcoord& cut_value, int& low_count) {
  slidingMidpointOf(IndexedStretch(points, idx), box, n, dim, cut_coord, cut_value, low_count);
}

void fair_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                QELcoord& cut_value, int& low_count) {
  float lower_bound;
  float upper_bound;
  cut_coord = fairCoordAndBounds(points, idx, box, n, dim, lower_bound, upper_bound);
  int first_equal;
  int first_above;
  // The median is the fairest cut; when it lies outside the fair bounds, the
  // nearer bound is taken instead.
  if (qelSplitBalance(points, idx, n, cut_coord, lower_bound) >= 0) {
    cut_value = lower_bound;
    qelPlaneSplit(points, idx, n, cut_coord, cut_value, first_equal, first_above);
    low_count = first_equal;
  } else if (qelSplitBalance(points, idx, n, cut_coord, upper_bound) <= 0) {
    cut_value = upper_bound;
    qelPlaneSplit(points, idx, n, cut_coord, cut_value, first_equal, first_above);
    low_count = first_above;
  } else {
    low_count = n / 2;
    qelMedianSplit(points, idx, n, cut_coord, cut_value, low_count);
  }
}

void sl_fair_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                   QELcoord& cut_value, int& low_count) {
  float lower_bound;
  float upper_bound;
  cut_coord = fairCoordAndBounds(points, idx, box, n, dim, lower_bound, upper_bound);
  QELcoord min_value;
  QELcoord max_value;
  qelMinMax(points, idx, n, cut_coord, min_value, max_value);
  int first_equal;
  int first_above;
  if (qelSplitBalance(points, idx, n, cut_coord, lower_bound) >= 0) {
    if (max_value > lower_bound) {
      cut_value = lower_bound;
      qelPlaneSplit(points, idx, n, cut_coord, cut_value, first_equal, first_above);
      low_count = first_equal;
    } else {
      // Every point lies at or below the lower bound: slide down onto the
      // highest point, which alone goes high.
      cut_value = max_value;
      qelPlaneSplit(points, idx, n, cut_coord, cut_value, first_equal, first_above);
      low_count = n - 1;
    }
  } else if (qelSplitBalance(points, idx, n, cut_coord, upper_bound) <= 0) {
    if (min_value < upper_bound) {
      cut_value = upper_bound;
      qelPlaneSplit(points, idx, n, cut_coord, cut_value, first_equal, first_above);
      low_count = first_above;
    } else {
      // Every point lies at or above the upper bound: slide up onto the
      // lowest point, which alone goes low.
      cut_value = min_value;
      qelPlaneSplit(points, idx, n, cut_coord, cut_value, first_equal, first_above);
      low_count = 1;
    }
  } else {
    low_count = n / 2;
    qelMedianSplit(points, idx, n, cut_coord, cut_value, low_count);
  }
}

}  // namespace Zorvat
