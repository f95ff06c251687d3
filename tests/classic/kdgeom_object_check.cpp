// kdgeom_object_check.cpp: the delivered kdgeom.o, linked with the QEL module
// alone, resolves its references to QELorthRect::inside and qelAssignRect and
// computes the same answers as the library.
//
// A plain program, so that nothing but the object, QEL.cpp and the standard
// library is linked in. Returns 1 and names the failed checks on failure.
#include "zorvat/kdgeom.h"

#include <cstdio>

using namespace Zorvat;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kdgeom object check failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  // Values 5, 1, 3, 3, 7, 2 along coordinate 0; coordinate 1 is 0 throughout.
  const float values[] = {5, 1, 3, 3, 7, 2};
  QELpts points = qelAllocPts(6, 2);
  for (int i = 0; i < 6; ++i) {
    points[i][0] = values[i];
    points[i][1] = 0;
  }

  int idx[] = {0, 1, 2, 3, 4, 5};
  QELcoord cut = 0;
  qelMedianSplit(points, idx, 6, 0, cut, 3);
  const int median_order[] = {1, 5, 3, 2, 0, 4};
  bool same = true;
  for (int i = 0; i < 6; ++i) same = same && idx[i] == median_order[i];
  check(same && cut == 3, "qelMedianSplit orders 5 1 3 3 7 2 as 1 5 3 2 0 4 with cut 3");

  // The box [2, 5] x [0, 0] holds the values 3, 3, 5 and 2 (closed test
  // through QELorthRect::inside).
  const float box_lo[] = {2, 0};
  const float box_hi[] = {5, 0};
  QELorthRect box(2, box_lo, box_hi);
  int all[] = {0, 1, 2, 3, 4, 5};
  int inside_count = -1;
  qelBoxSplit(points, all, 6, 2, box, inside_count);
  bool split_ok = inside_count == 4;
  for (int i = 0; i < 6; ++i) split_ok = split_ok && box.inside(2, points[all[i]]) == (i < inside_count);
  check(split_ok, "qelBoxSplit puts the four points inside the box first");

  // The round trip through half-spaces (qelBnds2Box copies outer with
  // qelAssignRect before clipping it).
  const float outer_lo[] = {0, 0}, outer_hi[] = {10, 10};
  const float inner_lo[] = {2, 0}, inner_hi[] = {10, 5};
  const QELorthRect outer(2, outer_lo, outer_hi);
  const QELorthRect inner(2, inner_lo, inner_hi);
  int bound_count = -1;
  QELorthHalfSpace* bounds = nullptr;
  qelBox2Bnds(inner, outer, 2, bound_count, bounds);
  check(bound_count == 2 && bounds[0].coord == 0 && bounds[0].value == 2 && bounds[0].side == 1 &&
            bounds[1].coord == 1 && bounds[1].value == 5 && bounds[1].side == -1,
        "qelBox2Bnds gives (0, 2, +1) and (1, 5, -1)");
  QELorthRect back(2);
  qelBnds2Box(outer, 2, bound_count, bounds, back);
  delete[] bounds;
  check(back.lo[0] == 2 && back.lo[1] == 0 && back.hi[0] == 10 && back.hi[1] == 5,
        "qelBnds2Box gives back lo (2, 0), hi (10, 5)");

  // A circle query below [0, 1] that is nearer the other way around, then a
  // line coordinate: the way around is 2*pi - 6, formed in double.
  float q[] = {-5, 3};
  float lo[] = {0, 0};
  float hi[] = {1, 1};
  const double scale[] = {1, 1};
  const int topology[] = {TOPO_S1, TOPO_R};
  const float wrap = static_cast<float>(QEL_TWO_PI - 6.0);
  check(qelBoxDistance(q, lo, hi, 2, scale, topology) == wrap * wrap + 4,
        "qelBoxDistance wraps the circle and adds the line");

  qelDeallocPts(points);
  return failures == 0 ? 0 : 1;
}
