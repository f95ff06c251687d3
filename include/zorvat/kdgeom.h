// kdgeom.h: axis-aligned boxes, the point-set partitioning primitives and
// point-to-box distances.
//
// The partitioning primitives permute index arrays and never move points; the
// order they leave within each group is part of their contract, because later
// splits of the same index array start from it. Box distances follow each
// coordinate's topology: lines, circles that wrap around, and quaternion
// blocks in which q and -q are the same rotation. The rectangle type itself,
// its membership test and qelAssignRect live in QEL.h.
#ifndef ZORVAT_KDGEOM_H
#define ZORVAT_KDGEOM_H

#include <cmath>

#include "QEL.h"

namespace Zorvat {

// The midpoint of a and b as every rule and the median split take it,
// (a + b) * 0.5 in float. Where the sum of two finite values overflows (both
// beyond about 1.7e38 in magnitude, of one sign), their halves are added
// instead, the same midpoint rounded once, so that a cut near the float
// limits still falls between them rather than at infinity.
inline QELcoord qelMidpoint(QELcoord a, QELcoord b) {
  const QELcoord sum = a + b;
  if (std::isinf(sum) && std::isfinite(a) && std::isfinite(b)) return a * 0.5f + b * 0.5f;
  return sum * 0.5f;
}

// ---- boxes and half-spaces ---------------------------------------------------

// One bound along one axis. side +1: the points with x[coord] >= value (a
// lower bound); side -1: the points with x[coord] <= value (an upper bound).
// x lies outside exactly when (x - value) * side < 0, in float.
class QELorthHalfSpace {
 public:
  int coord;
  QELcoord value;
  int side;

  QELorthHalfSpace() : coord(0), value(0), side(0) {}
  QELorthHalfSpace(int c, QELcoord v, int s) : coord(c), value(v), side(s) {}
};

// Longest side divided by shortest side, divided in float and widened to
// double. A zero side gives infinity, all sides zero give NaN.
// dim < 1 has no side to measure: the result is NaN.
double qelAspectRatio(int dim, const QELorthRect& rect);

// bounds receives the smallest box around points[idx[0]] .. points[idx[n-1]].
// The index array is only read. n < 1 encloses no point: bounds is left
// unchanged.
// Requires: idx[0 .. n-1] are positions in points; the points and both
// corners of bounds have dim coordinates.
void qelEnclRect(QELpts points, const int* idx, int n, int dim, QELorthRect& bounds);

// bounds receives the smallest cube (equal sides) centred on the enclosing box
// of the indexed points. n < 1: bounds is left unchanged.
void qelEnclCube(QELpts points, const int* idx, int n, int dim, QELorthRect& bounds);

// The half-spaces that cut inner out of outer, ordered by coordinate, a lower
// bound before an upper one; a face of inner on (or beyond) the matching face
// of outer gives none. half_spaces receives a new array of bound_count entries
// (allocated even when the count is 0), replacing without releasing whatever
// the caller held there; the caller releases it with delete[].
// Throws std::bad_alloc when memory is exhausted; bound_count is then 0 and
// half_spaces keeps the caller's pointer.
void qelBox2Bnds(const QELorthRect& inner, const QELorthRect& outer, int dim, int& bound_count,
                 QELorthHalfSpace*& half_spaces);

// inner receives outer clipped by the bound_count half-spaces, in array order:
// a corner coordinate outside a half-space is moved onto its bound (a bound
// beyond a whole side moves both corners onto it; side 0 changes nothing).
// Applied to the list qelBox2Bnds made from inner and outer, it gives back
// their intersection whenever they overlap along every coordinate.
// Requires: every coord lies in 0 .. dim-1.
void qelBnds2Box(const QELorthRect& outer, int dim, int bound_count, const QELorthHalfSpace* half_spaces,
                 QELorthRect& inner);

// ---- partitioning primitives ---------------------------------------------------
//
// The set is points[idx[0]] .. points[idx[n-1]]; "the value at position i" is
// points[idx[i]][d]. The primitives read only what they measure, allocate
// nothing and permute only the first n entries of idx, by pairwise exchange.
// Requires: idx[0 .. n-1] are positions in points, and d lies in 0 .. dim-1.
// NaN values never take a primitive outside the first n entries or into an
// endless loop; what they do to the result is said where it is defined.

// Largest minus smallest value along d. n < 1: 0.
float qelSpread(QELpts points, const int* idx, int n, int d);

// The smallest and largest value along d. n < 1: both outputs left unchanged.
void qelMinMax(QELpts points, const int* idx, int n, int d, QELcoord& min_value, QELcoord& max_value);

// The coordinate of largest spread; the first of equal spreads wins, and all
// spreads 0 (or n = 0, or dim <= 0) give 0.
int qelMaxSpread(QELpts points, const int* idx, int n, int dim);

// Selects in the manner of quickselect: afterwards positions 0 .. low_count-1
// hold the low_count smallest values with the largest of them last, position
// low_count holds the next value in sorted order, and cut_value is the float
// midpoint of those two.
// Requires: 1 <= low_count <= n-1. Outside that range nothing is permuted and
// cut_value is left unchanged, since no cut between two values exists.
// Linear on average. With NaN values the result is a permutation of no
// particular order.
void qelMedianSplit(QELpts points, int* idx, int n, int d, QELcoord& cut_value, int low_count);

// Three groups along d: positions 0 .. first_equal-1 below cut_value,
// first_equal .. first_above-1 equal to it, first_above .. n-1 above it.
// A NaN value is neither below nor equal, so it goes to the group above.
void qelPlaneSplit(QELpts points, int* idx, int n, int d, QELcoord cut_value, int& first_equal,
                   int& first_above);

// The points inside box (closed test over dim coordinates) first; inside_count
// of them. The order left is that of qelPlaneSplit's first pass, with "inside"
// for "below".
void qelBoxSplit(QELpts points, int* idx, int n, int dim, QELorthRect& box, int& inside_count);

// The number of values strictly below cut_value, minus n/2 (integer division).
// The index array is not changed.
int qelSplitBalance(QELpts points, const int* idx, int n, int d, QELcoord cut_value);

// ---- box distances -------------------------------------------------------------

// A box over the four coordinates of one quaternion block. Lows and highs are
// interleaved per coordinate. A short-lived value: it owns nothing.
class QELRectangle {
 public:
  float lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3;

  QELRectangle(float l0, float h0, float l1, float h1, float l2, float h2, float l3, float h3)
      : lo0(l0), hi0(h0), lo1(l1), hi1(h1), lo2(l2), hi2(h2), lo3(l3), hi3(h3) {}
  ~QELRectangle() {}

  // Squared Euclidean distance from (x0, x1, x2, x3) to the closed box, the
  // four terms added in float in coordinate order.
  float DistPointRectangle(float x0, float x1, float x2, float x3) const {
    return ((term(x0, lo0, hi0) + term(x1, lo1, hi1)) + term(x2, lo2, hi2)) + term(x3, lo3, hi3);
  }

 private:
  static float term(float x, float lo, float hi) {
    if (x < lo) return (lo - x) * (lo - x);
    if (x < hi) return 0;
    return (hi - x) * (hi - x);
  }
};

// Squared topology-aware distance from q to the box [lo, hi] of dim
// coordinates, summed in float in coordinate order: a line coordinate adds its
// squared gap, a circle coordinate (period 2*pi*scale[i]) the smaller of the
// direct gap and the gap the other way around, a quaternion block the smaller
// of the distances of q and -q to its four-coordinate box. Only circle
// coordinates read scale. Any code other than 2 or 3 is measured as a line.
// A circle's way-around gap that comes out negative (values outside one
// period, or a box wider than the period) counts as 0, so the result stays a
// lower bound. A code 3 with fewer than four coordinates left before dim does
// not start a block: it is measured as a line and the walk goes on at the next
// coordinate, so nothing beyond dim is read; the tree build rejects such
// vectors before any search sees them. dim <= 0 gives 0.
// A circle's circumference is 2*pi times the magnitude of its factor.
// Requires: q, lo and hi have dim coordinates; scale holds a factor for
// every circle coordinate.
float qelBoxDistance(QELpt q, QELpt lo, QELpt hi, int dim, const double* scale, const int* topology);

}  // namespace Zorvat

#endif  // ZORVAT_KDGEOM_H
