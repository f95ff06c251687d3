#include "kdgeom.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "rule_steps.h"

namespace Zorvat {

namespace {

// The values the primitives compare: coordinate d of the indexed points. Only
// a view; it owns nothing and never writes to a point.
class IndexedValues {
 public:
  IndexedValues(QELpts points, const int* idx, int d) : points_(points), idx_(idx), d_(d) {}
  QELcoord operator[](int position) const { return points_[idx_[position]][d_]; }

 private:
  QELpts points_;
  const int* idx_;
  int d_;
};

}  // namespace

static void exchange(int* idx, int a, int b) { std::swap(idx[a], idx[b]); }

// ---- boxes and half-spaces ---------------------------------------------------

double qelAspectRatio(int dim, const QELorthRect& rect) {
  // Without a coordinate there is no first side to start from.
  if (dim < 1) return std::numeric_limits<double>::quiet_NaN();
  float longest = rect.hi[0] - rect.lo[0];
  float shortest = longest;
  for (int i = 0; i < dim; ++i) {
    const float side = rect.hi[i] - rect.lo[i];
    if (side > longest) longest = side;
    if (side < shortest) shortest = side;
  }
  // The quotient is a float one; only the returned value is widened.
  return static_cast<double>(longest / shortest);
}

void qelEnclRect(QELpts points, const int* idx, int n, int dim, QELorthRect& bounds) {
  // The first indexed point seeds every coordinate; with no point there is
  // nothing to seed from, and an unchanged box is the least surprising answer.
  if (n < 1) return;
  for (int d = 0; d < dim; ++d) {
    const IndexedValues value(points, idx, d);
    QELcoord low = value[0];
    QELcoord high = low;
    for (int i = 0; i < n; ++i) {
      const QELcoord v = value[i];
      if (v < low)
        low = v;
      else if (v > high)
        high = v;
    }
    bounds.lo[d] = low;
    bounds.hi[d] = high;
  }
}

void qelEnclCube(QELpts points, const int* idx, int n, int dim, QELorthRect& bounds) {
  // Without points the box is not enclosed, so it must not be widened either.
  if (n < 1) return;
  qelEnclRect(points, idx, n, dim, bounds);
  float longest = 0;
  for (int d = 0; d < dim; ++d) {
    const float side = bounds.hi[d] - bounds.lo[d];
    if (side > longest) longest = side;
  }
  for (int d = 0; d < dim; ++d) {
    const float half = (longest - (bounds.hi[d] - bounds.lo[d])) * 0.5f;
    bounds.lo[d] = bounds.lo[d] - half;
    bounds.hi[d] = bounds.hi[d] + half;
  }
}

void qelBox2Bnds(const QELorthRect& inner, const QELorthRect& outer, int dim, int& bound_count,
                 QELorthHalfSpace*& half_spaces) {
  bound_count = 0;
  int count = 0;
  for (int i = 0; i < dim; ++i) {
    if (inner.lo[i] > outer.lo[i]) ++count;
    if (outer.hi[i] > inner.hi[i]) ++count;
  }
  // An empty list is still a new array, so the caller always has one to
  // release. The caller's count and pointer change only once it exists.
  std::unique_ptr<QELorthHalfSpace[]> list(new QELorthHalfSpace[count]);
  int k = 0;
  for (int i = 0; i < dim; ++i) {
    if (inner.lo[i] > outer.lo[i]) list[k++] = QELorthHalfSpace(i, inner.lo[i], +1);
    if (outer.hi[i] > inner.hi[i]) list[k++] = QELorthHalfSpace(i, inner.hi[i], -1);
  }
  bound_count = count;
  half_spaces = list.release();
}

void qelBnds2Box(const QELorthRect& outer, int dim, int bound_count, const QELorthHalfSpace* half_spaces,
                 QELorthRect& inner) {
  qelAssignRect(dim, inner, outer);
  for (int b = 0; b < bound_count; ++b) {
    const QELorthHalfSpace& h = half_spaces[b];
    const float side = static_cast<float>(h.side);
    // Both corners are tested: a bound beyond the whole side moves lo and hi
    // onto it, so lo never ends up above hi along that coordinate.
    if ((inner.lo[h.coord] - h.value) * side < 0) inner.lo[h.coord] = h.value;
    if ((inner.hi[h.coord] - h.value) * side < 0) inner.hi[h.coord] = h.value;
  }
}

// ---- partitioning primitives ---------------------------------------------------

float qelSpread(QELpts points, const int* idx, int n, int d) {
  // No values, no spread: 0, and nothing is read.
  if (n < 1) return 0;
  QELcoord low, high;
  qelMinMax(points, idx, n, d, low, high);
  return high - low;
}

void qelMinMax(QELpts points, const int* idx, int n, int d, QELcoord& min_value, QELcoord& max_value) {
  minMaxOf(IndexedView(points, idx), n, d, min_value, max_value);
}

int qelMaxSpread(QELpts points, const int* idx, int n, int dim) {
  if (n < 1 || dim <= 0) return 0;
  float best = 0;
  int result = 0;
  for (int d = 0; d < dim; ++d) {
    const float spread = qelSpread(points, idx, n, d);
    // Strict, so the first of several equal spreads keeps the answer.
    if (spread > best) {
      best = spread;
      result = d;
    }
  }
  return result;
}

void qelMedianSplit(QELpts points, int* idx, int n, int d, QELcoord& cut_value, int low_count) {
  // A cut needs a value on each side of it; with low_count outside 1 .. n-1
  // one side is empty, so nothing is touched.
  if (low_count < 1 || low_count > n - 1) return;
  const IndexedValues value(points, idx, d);
  int l = 0;
  int r = n - 1;
  while (l < r) {
    const int m = (l + r) / 2;
    if (value[m] > value[r]) exchange(idx, m, r);
    exchange(idx, l, m);
    const QELcoord pivot = value[l];
    // The scans below have no bounds test. The upward scan goes on only while
    // value < pivot, and the value at r fails that test: either the exchange
    // above put the larger value there, or value[m] > value[r] was false, which
    // is the same comparison. The downward scan goes on only while
    // value > pivot, which the pivot itself at l fails. Every later exchange
    // moves a value that has just failed one scan's test into the other
    // scan's way, where it fails that same test again. A NaN makes every
    // comparison false, so it can only stop a scan, never carry one past
    // these stops: both scans stay within l .. r on any input.
    int i = l;
    int k = r;
    for (;;) {
      do ++i;
      while (value[i] < pivot);
      do --k;
      while (value[k] > pivot);
      if (i >= k) break;
      exchange(idx, i, k);
    }
    exchange(idx, l, k);
    if (k > low_count)
      r = k - 1;
    else if (k < low_count)
      l = k + 1;
    else
      break;
  }
  // The selection leaves position low_count right but not the order of the
  // low side; its largest value is brought to the edge of the cut.
  int largest = 0;
  for (int i = 1; i < low_count; ++i)
    if (value[i] > value[largest]) largest = i;
  exchange(idx, largest, low_count - 1);
  cut_value = qelMidpoint(value[low_count - 1], value[low_count]);
}

void qelPlaneSplit(QELpts points, int* idx, int n, int d, QELcoord cut_value, int& first_equal,
                   int& first_above) {
  planeSplitOf(IndexedStretch(points, idx), n, d, cut_value, first_equal, first_above);
}

void qelBoxSplit(QELpts points, int* idx, int n, int dim, QELorthRect& box, int& inside_count) {
  int l = 0;
  int r = n - 1;
  for (;;) {
    while (l < n && box.inside(dim, points[idx[l]])) ++l;
    while (r >= 0 && !box.inside(dim, points[idx[r]])) --r;
    if (l > r) break;
    exchange(idx, l, r);
    ++l;
    --r;
  }
  inside_count = l;
}

int qelSplitBalance(QELpts points, const int* idx, int n, int d, QELcoord cut_value) {
  const IndexedValues value(points, idx, d);
  int below = 0;
  for (int i = 0; i < n; ++i)
    if (value[i] < cut_value) ++below;
  return below - n / 2;
}

// ---- box distances -------------------------------------------------------------

// The gap from a circle coordinate q outside [lo, hi] to the box: the direct
// way or the way around a circle of circumference period, whichever is
// shorter. Both differences are float; the way around is formed from the
// period in double and rounded once, so a period given exactly keeps the
// wrap as exact as the float inputs allow.
static float circleGap(QELcoord q, QELcoord lo, QELcoord hi, double period) {
  float direct;
  float wrap;
  if (q < lo) {
    direct = lo - q;
    wrap = static_cast<float>(period - static_cast<double>(std::fabs(hi - q)));
  } else {
    direct = q - hi;
    wrap = static_cast<float>(period - static_cast<double>(std::fabs(q - lo)));
  }
  // Values outside one period, or a box wider than it, make the way around
  // negative. Squared, it would claim the box is farther than it can be and
  // let a search prune the subtree that holds the answer; 0 keeps the result
  // a lower bound.
  if (wrap < 0) wrap = 0;
  return wrap < direct ? wrap : direct;
}

float qelBoxDistance(QELpt q, QELpt lo, QELpt hi, int dim, const double* scale, const int* topology) {
  float sum = 0;
  int i = 0;
  while (i < dim) {
    if (topology[i] == TOPO_S1) {
      if (q[i] < lo[i] || q[i] > hi[i]) {
        // A negative factor's circle has the circumference of its magnitude.
        const float gap = circleGap(q[i], lo[i], hi[i], QEL_TWO_PI * std::fabs(scale[i]));
        sum = gap * gap + sum;
      }
      ++i;
    } else if (topology[i] == TOPO_P3 && i + QEL_BLOCK_SIZE <= dim) {
      // q and -q are the same rotation, so the block is as near as the nearer
      // of the two; its coordinates are already scaled.
      const QELRectangle block(lo[i], hi[i], lo[i + 1], hi[i + 1], lo[i + 2], hi[i + 2], lo[i + 3],
                               hi[i + 3]);
      const float dpos = block.DistPointRectangle(q[i], q[i + 1], q[i + 2], q[i + 3]);
      const float dneg = block.DistPointRectangle(-q[i], -q[i + 1], -q[i + 2], -q[i + 3]);
      sum = (dneg < dpos ? dneg : dpos) + sum;
      i += QEL_BLOCK_SIZE;
    } else {
      // A line. A code 3 with fewer than four coordinates left before dim
      // also lands here: its coordinates are measured one by one as lines,
      // which reads nothing beyond dim. The tree build rejects such vectors,
      // so a search never passes one.
      if (q[i] < lo[i]) {
        const float gap = lo[i] - q[i];
        sum = gap * gap + sum;
      } else if (q[i] > hi[i]) {
        const float gap = q[i] - hi[i];
        sum = gap * gap + sum;
      }
      ++i;
    }
  }
  return sum;
}

}  // namespace Zorvat
