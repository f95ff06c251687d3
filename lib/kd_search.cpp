#include "kd_search.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>

#include "kdgeom.h"

namespace Zorvat {

// ---- search state ----------------------------------------------------------------

int QELkdDim = 0;
QELpt QELkdQ = nullptr;
QELpts QELkdPts = nullptr;
double QELkdMaxErr = 0;
QELkBest* QELkdPointMK = nullptr;
int* QELTopology = nullptr;
double* QELScale = nullptr;

namespace {

// Clears the pointers of the search state however the search ends, so that
// nothing between searches can reach a freed list or freed copies.
struct SearchStateReset {
  SearchStateReset() = default;
  SearchStateReset(const SearchStateReset&) = delete;
  SearchStateReset& operator=(const SearchStateReset&) = delete;
  ~SearchStateReset() {
    QELkdQ = nullptr;
    QELkdPts = nullptr;
    QELkdPointMK = nullptr;
    QELTopology = nullptr;
    QELScale = nullptr;
  }
};

}  // namespace

// ---- k-best list -------------------------------------------------------------------

float QELkBest::max_dist() const { return count == capacity ? entries[capacity - 1].dist : FLT_MAX; }

void QELkBest::insert(float dist, int id) {
  // Shift only past strictly larger distances, so an equal distance goes
  // after the ones already held. In a full list the shift starts in the
  // scratch pair, which receives either the old last pair or the new one.
  int i = count;
  while (i > 0 && entries[i - 1].dist > dist) {
    entries[i] = entries[i - 1];
    --i;
  }
  entries[i].dist = dist;
  entries[i].point_id = id;
  if (count < capacity) ++count;
}

// ---- search driver -------------------------------------------------------------------

void QELkd_tree::qelkSearch(QELpt q, int k, int* nn_idx, float* dd, double eps) {
  // The list's bound is the distance of its last countable pair, so a list
  // must have at least one.
  if (k < 1) qelError("Requesting fewer than one near neighbor", QELfatal);

  QELkdDim = dim;
  // A tree of no points has no scale or topology copy, so the count is
  // checked before the copies are read; for every other tree the order makes
  // no difference, since the check ends the process.
  if (point_count < k) {
    std::fprintf(stderr, "k=%d,poits=%d", k, point_count);
    qelError("Requesting more near neighbors than data points", QELfatal);
  }

  // A query with a NaN or infinite coordinate has no finite distance to any
  // point: it finds nothing. (A NaN taken into the list as its bound would
  // make every later comparison false and the answer arbitrary.)
  for (int i = 0; i < dim; ++i) {
    if (!std::isfinite(q[i])) {
      QELptsVisited = 0;
      for (int j = 0; j < k; ++j) {
        dd[j] = FLT_MAX;
        nn_idx[j] = -1;
      }
      return;
    }
  }

  const SearchStateReset reset;
  // The inner loops read per-search copies, the scale widened to double once
  // here rather than at every circle and block term.
  std::unique_ptr<double[]> scale_copy(new double[dim]);
  std::unique_ptr<int[]> topology_copy(new int[dim]);
  for (int i = 0; i < dim; ++i) {
    scale_copy[i] = scale[i];
    topology_copy[i] = topology[i];
  }
  QELScale = scale_copy.get();
  QELTopology = topology_copy.get();

  QELkdQ = q;
  QELkdPts = points;
  QELptsVisited = 0;
  QELkdMaxErr = (eps + 1.0) * (eps + 1.0);

  std::unique_ptr<QELkBest> best(new QELkBest(k));
  QELkdPointMK = best.get();

  root->qel_search(qelBoxDistance(q, box_lo, box_hi, dim, QELScale, QELTopology));

  for (int i = 0; i < k; ++i) {
    if (i < best->count) {
      dd[i] = best->entries[i].dist;
      nn_idx[i] = best->entries[i].point_id;
    } else {
      dd[i] = FLT_MAX;
      nn_idx[i] = -1;
    }
  }

  scale_copy.reset();
  topology_copy.reset();
  best.reset();
}

// ---- leaf scan ---------------------------------------------------------------------

// The circle term: the direct difference or the way around, whichever is
// shorter. The wrap is formed in double against 2*pi*s so that it is as exact
// as the float difference allows; no reduction modulo the period is made, as
// values lie within one period.
static float measureCircle(float q, float p, double s) {
  const float t = q - p;
  const float around = static_cast<float>(QEL_TWO_PI * s - std::fabs(static_cast<double>(t)));
  return around < std::fabs(t) ? around * around : t * t;
}

// The quaternion-block term at q and p, both scaled by s: the smaller of the
// angles to p and to -p, times s, squared. The cosine divides the float dot
// product by s^2; when rounding pushes it outside [-1, 1] the block's own
// norms take the place of s^2, so that the arc cosine stays defined.
static float measureBlock(const float* q, const float* p, double s) {
  const float dot = ((q[0] * p[0] + q[1] * p[1]) + q[2] * p[2]) + q[3] * p[3];
  double x = dot / (s * s);
  if (x > 1 || x < -1) {
    const float nq = ((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3];
    const float np = ((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]) + p[3] * p[3];
    x = dot / std::sqrt(static_cast<double>(nq) * static_cast<double>(np));
    // The float dot product and norms can still put the quotient just past
    // 1 in magnitude for nearly equal blocks; the arc cosine would then be
    // NaN, and a NaN in the list would stop the search from visiting any
    // further subtree.
    if (x > 1) x = 1;
    if (x < -1) x = -1;
  }
  const float a1 = static_cast<float>(std::acos(x));
  const float a2 = static_cast<float>(std::acos(-x));
  const double a = a2 < a1 ? a2 : a1;
  return static_cast<float>((a * s) * (a * s));
}

void QELkd_leaf::qel_search(float) {
  // The bound only falls when a point is inserted, so it is read once and
  // again only after each insertion.
  float bound = QELkdPointMK->max_dist();
  for (int b = 0; b < count; ++b) {
    const int id = indices[b];
    const QELpt p = QELkdPts[id];
    float sum = 0;
    bool rejected = false;
    for (int d = 0; d < QELkdDim; ++d) {
      float term;
      if (QELTopology[d] == TOPO_R) {
        const float t = QELkdQ[d] - p[d];
        term = t * t;
      } else if (QELTopology[d] == TOPO_S1) {
        term = measureCircle(QELkdQ[d], p[d], QELScale[d]);
      } else {
        // A block is met at its first coordinate and measured with that
        // coordinate's scale; its other three are skipped.
        term = measureBlock(QELkdQ + d, p + d, QELScale[d]);
        d += QEL_BLOCK_SIZE - 1;
      }
      sum = sum + term;
      // Terms are never negative, so once the partial sum is past the bound
      // the whole sum is too. A sum equal to the bound goes on: it may still
      // enter a list that is not full.
      if (sum > bound) {
        rejected = true;
        break;
      }
    }
    if (rejected) continue;
    QELkdPointMK->insert(sum, id);
    bound = QELkdPointMK->max_dist();
  }
  // Every point of the bucket counts, rejected ones included; one update per
  // leaf keeps the counter out of the inner loop.
  QELptsVisited += count;
}

// ---- split-node descent -------------------------------------------------------------

// Visits the child searched second only if its box distance, stretched by the
// error factor, is still below the bound the first child left behind. Both
// sides are compared in double, so that the factor is not rounded to float.
static void visitFarChild(QELkd_node* child, float far_dist) {
  const float bound = QELkdPointMK->max_dist();
  if (static_cast<double>(far_dist) * QELkdMaxErr < static_cast<double>(bound)) child->qel_search(far_dist);
}

// A line cut. box holds the square of the query's gap to this cell along the
// cut, g2; the far child replaces it with the square of the gap to the cut.
static void descendLine(const QELkd_split& node, float box, float q, float t) {
  if (t < 0) {
    node.lo_child->qel_search(box);
    const float g = node.lo_bound - q;
    const float g2 = g < 0 ? 0 : g * g;
    visitFarChild(node.hi_child, (t * t - g2) + box);
  } else {
    // A query on the cut goes high first; the low child is then 0 away along
    // the cut, so it gets box unchanged.
    node.hi_child->qel_search(box);
    const float g = q - node.hi_bound;
    const float g2 = g < 0 ? 0 : g * g;
    visitFarChild(node.lo_child, (t * t - g2) + box);
  }
}

// A circle cut of circumference period. Either child may be the nearer one,
// the other being reached the other way around. g is the direct gap to the
// own child (on the query's side of the cut), w the way-around gap to the
// other child, u the way-around gap to the own child. The cell's share in box
// is min(g, w)^2: whichever child carries it is visited first, and the other
// gets it replaced by its own gap, the shorter of the two ways.
static void descendCircle(const QELkd_split& node, float box, float q, float t, double period) {
  QELkd_node* own;
  QELkd_node* other;
  float g, w, u;
  if (t < 0) {
    own = node.lo_child;
    other = node.hi_child;
    g = node.lo_bound - q;
    w = static_cast<float>(period - static_cast<double>(node.hi_bound - q));
    u = static_cast<float>(period + static_cast<double>(t));
  } else {
    own = node.hi_child;
    other = node.lo_child;
    g = q - node.hi_bound;
    w = static_cast<float>(period - static_cast<double>(q - node.lo_bound));
    u = static_cast<float>(period - static_cast<double>(t));
  }
  // A query inside the cell has no gap; a cell wider than the period would
  // give a negative wrap. u needs no clamp: the query lies within one period
  // of the cut.
  if (g < 0) g = 0;
  if (w < 0) w = 0;
  if (w > g) {
    own->qel_search(box);
    const float a = (t * t - g * g) + box;
    const float b = (w * w - g * g) + box;
    visitFarChild(other, b <= a ? b : a);
  } else {
    other->qel_search(box);
    const float a = (g * g - w * w) + box;
    const float b = (u * u - w * w) + box;
    visitFarChild(own, a <= b ? a : b);
  }
}

// The distance of v or -v to a block box, whichever is smaller: q and -q are
// the same rotation.
static float measureBlockBox(const QELRectangle& box, float v0, float v1, float v2, float v3) {
  const float dpos = box.DistPointRectangle(v0, v1, v2, v3);
  const float dneg = box.DistPointRectangle(-v0, -v1, -v2, -v3);
  return dneg < dpos ? dneg : dpos;
}

// A cut on a quaternion-block coordinate. The children's boxes are
// four-coordinate boxes over the block. The block's share in box is at most
// the nearer child's block distance, so subtracting that one and adding the
// farther child's keeps the far child's distance a lower bound.
static void descendBlock(const QELkd_split& node, float box) {
  const float* bb = node.block_bounds;
  const QELRectangle lo_box(node.lo_bound, node.cut_value, bb[0], bb[1], bb[2], bb[3], bb[4], bb[5]);
  const QELRectangle hi_box(node.cut_value, node.hi_bound, bb[0], bb[1], bb[2], bb[3], bb[4], bb[5]);
  const float v0 = QELkdQ[node.cut_coord];
  const float v1 = QELkdQ[node.block_coords[0]];
  const float v2 = QELkdQ[node.block_coords[1]];
  const float v3 = QELkdQ[node.block_coords[2]];
  const float d_lo = measureBlockBox(lo_box, v0, v1, v2, v3);
  const float d_hi = measureBlockBox(hi_box, v0, v1, v2, v3);
  if (d_hi > d_lo) {
    node.lo_child->qel_search(box);
    visitFarChild(node.hi_child, (box - d_lo) + d_hi);
  } else {
    node.hi_child->qel_search(box);
    visitFarChild(node.lo_child, (box - d_hi) + d_lo);
  }
}

void QELkd_split::qel_search(float box_dist) {
  // The only place the visit limit is tested: a search stops descending once
  // its leaves have scanned more points than the limit.
  if (QELmaxPtsVisited != 0 && QELptsVisited > QELmaxPtsVisited) return;

  const float q = QELkdQ[cut_coord];
  const float t = q - cut_value;
  const int code = QELTopology[cut_coord];
  if (code == TOPO_R)
    descendLine(*this, box_dist, q, t);
  else if (code == TOPO_S1)
    descendCircle(*this, box_dist, q, t, QEL_TWO_PI * QELScale[cut_coord]);
  else
    descendBlock(*this, box_dist);
}

}  // namespace Zorvat
