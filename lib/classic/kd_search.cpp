#include "kd_search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "kdgeom.h"

namespace Zorvat {

// ---- search state ----------------------------------------------------------------

// Each thread has its own search state, so that searches in different
// threads, of one tree or of many, never share a variable.
thread_local int QELkdDim = 0;
thread_local QELpt QELkdQ = nullptr;
thread_local QELpts QELkdPts = nullptr;
thread_local double QELkdMaxErr = 0;
thread_local QELkBest* QELkdPointMK = nullptr;
thread_local int* QELTopology = nullptr;
thread_local double* QELScale = nullptr;

// Each block coordinate lists the other coordinates of its block.
static constexpr int kBlockOthers = QEL_BLOCK_SIZE - 1;

namespace {

// The buffers every search of one thread reuses: the widened scale copy, the
// topology copy, the circumferences, the block starts, the compact walk's
// cell and stack, and the k-best list. They grow to the largest dimension, k
// and depth searched so far in the thread and are released when it ends.
class SearchBuffers {
 public:
  // One child still to be tested, or (restore set) a cut whose far child is
  // being searched, in the loop over a compact copy.
  struct Frame {
    int index;         // the far child's split index (when count > 1)
    int first;         // its first position in point_index
    int count;         // its number of points; 1: a leaf at position first
    int coord;         // the parent's cut coordinate
    float far_dist;    // the far child's box distance
    float cut;         // the parent's cut value
    float saved;       // the bound along coord that the cut replaced
    bool replaced_lo;  // saved is the low bound (else the high one)
    bool restore;      // the far child is being searched: only give the bound back
  };

  SearchBuffers() : list(1) {}
  ~SearchBuffers() {
    releaseCoordinateArrays();
    delete[] frames;
  }
  SearchBuffers(const SearchBuffers&) = delete;  // one owner of the arrays
  SearchBuffers& operator=(const SearchBuffers&) = delete;

  // Room for dim coordinates; the old arrays stay in place if a new one
  // cannot be had.
  void fit(int dim) {
    if (dim <= room) return;
    std::unique_ptr<double[]> larger_scale(new double[dim]);
    std::unique_ptr<int[]> larger_topology(new int[dim]);
    std::unique_ptr<double[]> larger_period(new double[dim]);
    std::unique_ptr<float[]> larger_lo(new float[dim]);
    std::unique_ptr<float[]> larger_hi(new float[dim]);
    std::unique_ptr<int[]> larger_others(new int[kBlockOthers * static_cast<std::size_t>(dim)]);
    releaseCoordinateArrays();
    scale = larger_scale.release();
    topology = larger_topology.release();
    period = larger_period.release();
    cell_lo = larger_lo.release();
    cell_hi = larger_hi.release();
    block_others = larger_others.release();
    room = dim;
  }

  // The arrays of one entry (or three) per coordinate.
  void releaseCoordinateArrays() {
    delete[] scale;
    delete[] topology;
    delete[] period;
    delete[] cell_lo;
    delete[] cell_hi;
    delete[] block_others;
  }

  // Room for a stack of depth frames.
  void fitFrames(int depth) {
    if (depth <= frame_room) return;
    Frame* const larger = new Frame[depth];
    delete[] frames;
    frames = larger;
    frame_room = depth;
  }

  double* scale = nullptr;
  int* topology = nullptr;
  double* period = nullptr;   // 2*pi times the scale, each circle's circumference
  float* cell_lo = nullptr;   // the cell of the node the compact loop is at
  float* cell_hi = nullptr;
  int* block_others = nullptr;  // per block coordinate, the block's other three
  int room = 0;
  Frame* frames = nullptr;
  int frame_room = 0;
  QELkBest list;
};

// The topologies a tree's coordinates use, so that the loops need not test
// codes that cannot occur.
enum class Kinds { kLines, kLinesAndCircles, kAny };

// The nodes of the tree being searched that the search may call directly:
// those in the first blocks of its node pool, which are known to be leaves
// and split nodes of that tree; and its point_coords, from which those leaves
// read their buckets. Any other node (KD_TRIVIAL, a node installed by hand,
// a node outside the first blocks) is called through its virtual
// qel_search, which does the same work the slower way. All zero between
// searches, so that no node qualifies.
struct OwnNodes {
  std::uintptr_t leaves;
  std::size_t leaf_bytes;
  std::uintptr_t splits;
  std::size_t split_bytes;
  const QELcoord* coords;  // point_coords of the tree
  const int* index;        // point_index of the tree
};
thread_local OwnNodes own_nodes = {0, 0, 0, 0, nullptr, nullptr};

// 2*pi times QELScale, coordinate by coordinate, during a search: the
// circumference of each circle, formed once per search rather than at every
// circle term (the same double product either way).
thread_local const double* search_period = nullptr;

// Clears the pointers of the search state however the search ends, so that
// nothing between searches reaches the buffers or a tree that may be gone.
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
    own_nodes = OwnNodes{0, 0, 0, 0, nullptr, nullptr};
    search_period = nullptr;
  }
};

}  // namespace

static SearchBuffers& buffers() {
  static thread_local SearchBuffers own;
  return own;
}

static bool holds(std::uintptr_t start, std::size_t bytes, const QELkd_node* node) {
  return reinterpret_cast<std::uintptr_t>(node) - start < bytes;
}

// ---- k-best list -------------------------------------------------------------------

float QELkBest::max_dist() const { return count == capacity ? entries[capacity - 1].dist : FLT_MAX; }

void QELkBest::reset(int k) {
  if (k + 1 > room) {
    Pair* larger = new Pair[k + 1];
    delete[] entries;
    entries = larger;
    room = k + 1;
  }
  capacity = k;
  count = 0;
}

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

static void visitNode(QELkd_node* node, float box);
static void addBeyondFloat(const QELkd_tree& tree, QELkBest& best);
template <Kinds kKinds, bool kExact>
static void searchCompact(const QELkd_tree& tree, SearchBuffers& own, float root_box);

// An answer that found no point.
static void writeMiss(int i, int* nn_idx, float* dd) {
  dd[i] = FLT_MAX;
  nn_idx[i] = -1;
}

// Answer i of a search: the list's entry i, or a miss past the points found.
static void writeAnswers(const QELkBest& best, int k, int* nn_idx, float* dd) {
  for (int i = 0; i < k; ++i) {
    if (i < best.count) {
      dd[i] = best.entries[i].dist;
      nn_idx[i] = best.entries[i].point_id;
    } else {
      writeMiss(i, nn_idx, dd);
    }
  }
}

// A query with a NaN or infinite coordinate has no finite distance to any
// point: it finds nothing, and visits nothing. (A NaN taken into the list as
// its bound would make every later comparison false and the answer
// arbitrary.) Returns false when the query is such a one.
static bool acceptQuery(QELpt q, int dim, int k, int* nn_idx, float* dd) {
  for (int i = 0; i < dim; ++i) {
    if (!std::isfinite(q[i])) {
      QELptsVisited = 0;
      for (int j = 0; j < k; ++j) writeMiss(j, nn_idx, dd);
      return false;
    }
  }
  return true;
}

// The per-search copies the inner loops read: the scale widened to double
// once here rather than at every circle and block term, the topology, each
// circle's circumference and each block coordinate's other three. Returns
// which topologies occur.
static Kinds copyTopology(SearchBuffers& own, int dim, const float* scale, const int* topology) {
  bool circles = false;
  bool blocks = false;
  int block = -1;
  for (int i = 0; i < dim; ++i) {
    const int code = topology[i];
    // A negative factor measures as its magnitude: the terms square it, and
    // a circle's circumference is 2*pi*|s|.
    own.scale[i] = std::fabs(static_cast<double>(scale[i]));
    own.topology[i] = code;
    own.period[i] = QEL_TWO_PI * own.scale[i];
    // A block starts at a code 3 that no block already covers; each of its
    // coordinates lists the other three in ascending order.
    if (code == TOPO_P3 && (block < 0 || i >= block + QEL_BLOCK_SIZE)) block = i;
    if (code == TOPO_P3) {
      int* const others = own.block_others + kBlockOthers * static_cast<std::size_t>(i);
      for (int c = block, k = 0; c < block + QEL_BLOCK_SIZE; ++c)
        if (c != i) others[k++] = c;
    }
    circles = circles || code == TOPO_S1;
    blocks = blocks || code == TOPO_P3;
  }
  return blocks ? Kinds::kAny : circles ? Kinds::kLinesAndCircles : Kinds::kLines;
}

// The walk over the compact copy, compiled for the topologies that occur and
// for whether eps is 0.
template <Kinds kKinds>
static void walkCompact(const QELkd_tree& tree, SearchBuffers& own, bool exact, float root_box) {
  (exact ? searchCompact<kKinds, true> : searchCompact<kKinds, false>)(tree, own, root_box);
}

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
  if (!acceptQuery(q, dim, k, nn_idx, dd)) return;

  // The buffers grow before any state is set, so a failed growth leaves
  // nothing half made.
  SearchBuffers& own = buffers();
  own.fit(dim);
  own.list.reset(k);
  // The compact copy describes the hierarchy the build made, so it is
  // followed only while that hierarchy's root is the tree's root.
  const bool compact = node_pool != nullptr && node_pool->compact() != nullptr &&
                       reinterpret_cast<std::uintptr_t>(root) == node_pool->first_splits();
  if (compact) own.fitFrames(node_pool->depth());

  const SearchStateReset reset;
  const Kinds kinds = copyTopology(own, dim, scale, topology);
  QELScale = own.scale;
  QELTopology = own.topology;
  search_period = own.period;

  QELkdQ = q;
  QELkdPts = points;
  QELptsVisited = 0;
  QELkdMaxErr = (eps + 1.0) * (eps + 1.0);

  QELkBest& best = own.list;
  QELkdPointMK = &best;

  if (node_pool != nullptr && !compact) {
    own_nodes = OwnNodes{node_pool->first_leaves(), node_pool->first_leaf_bytes(), node_pool->first_splits(),
                         node_pool->first_split_bytes(), point_coords, point_index};
  }
  const float root_box = qelBoxDistance(q, box_lo, box_hi, dim, QELScale, QELTopology);
  const bool exact = QELkdMaxErr == 1.0;
  if (!compact)
    visitNode(root, root_box);
  else if (kinds == Kinds::kLines)
    walkCompact<Kinds::kLines>(*this, own, exact, root_box);
  else if (kinds == Kinds::kLinesAndCircles)
    walkCompact<Kinds::kLinesAndCircles>(*this, own, exact, root_box);
  else
    walkCompact<Kinds::kAny>(*this, own, exact, root_box);

  // Points whose float distance overflows are rejected by every bound, so a
  // query far from every point would find nothing; they are then ranked in
  // double. A visit limit that cut the search short keeps its answer.
  const int limit = QELmaxPtsVisited.load(std::memory_order_relaxed);
  const bool cut_short = limit != 0 && QELptsVisited > limit;
  if (best.count < k && !cut_short) addBeyondFloat(*this, best);
  writeAnswers(best, k, nn_idx, dd);
}

// ---- leaf scan ---------------------------------------------------------------------

// The block term of qelWideSquaredDistance: as measureBlock, every step in
// double, and the square rounded to float only at the end.
static double wideBlock(const float* q, const float* p, double s) {
  if (s == 0) return 0;
  const double dot = ((static_cast<double>(q[0]) * p[0] + static_cast<double>(q[1]) * p[1]) +
                      static_cast<double>(q[2]) * p[2]) +
                     static_cast<double>(q[3]) * p[3];
  double x = dot / (s * s);
  if (x > 1 || x < -1) {
    const double nq = ((static_cast<double>(q[0]) * q[0] + static_cast<double>(q[1]) * q[1]) +
                       static_cast<double>(q[2]) * q[2]) +
                      static_cast<double>(q[3]) * q[3];
    const double np = ((static_cast<double>(p[0]) * p[0] + static_cast<double>(p[1]) * p[1]) +
                       static_cast<double>(p[2]) * p[2]) +
                      static_cast<double>(p[3]) * p[3];
    x = dot / std::sqrt(nq * np);
    if (x > 1) x = 1;
    if (x < -1) x = -1;
  }
  const double a = std::acos(x < 0 ? -x : x);
  return (a * s) * (a * s);
}

static float wideBlockTerm(const float* q, const float* p, double s) { return static_cast<float>(wideBlock(q, p, s)); }

double qelWideSquaredDistance(int dim, const QELcoord* q, const QELcoord* p, const int* topology,
                              const float* scale) {
  double sum = 0;
  for (int d = 0; d < dim;) {
    const double s = std::fabs(static_cast<double>(scale[d]));
    if (topology[d] == TOPO_P3) {
      sum += wideBlock(q + d, p + d, s);
      d += QEL_BLOCK_SIZE;
      continue;
    }
    const double t = static_cast<double>(q[d]) - static_cast<double>(p[d]);
    if (topology[d] == TOPO_S1) {
      const double around = QEL_TWO_PI * s - std::fabs(t);
      sum += around < std::fabs(t) ? around * around : t * t;
    } else {
      sum += t * t;
    }
    ++d;
  }
  return sum;
}

// The circle term: the direct difference or the way around, whichever is
// shorter. The wrap is formed in double against the period 2*pi*s so that it
// is as exact as the float difference allows; no reduction modulo the period
// is made, as values lie within one period.
static float measureCircle(float q, float p, double period) {
  const float t = q - p;
  const float around = static_cast<float>(period - std::fabs(static_cast<double>(t)));
  return around < std::fabs(t) ? around * around : t * t;
}

// The quaternion-block term at q and p, both scaled by s: the smaller of the
// angles to p and to -p, times s, squared. The cosine divides the float dot
// product by s^2; when rounding pushes it outside [-1, 1] the block's own
// norms take the place of s^2, so that the arc cosine stays defined.
static float measureBlock(const float* q, const float* p, double s) {
  // A block of factor 0 counts for nothing; its cosine would be 0 / 0.
  if (s == 0) return 0;
  const float dot = ((q[0] * p[0] + q[1] * p[1]) + q[2] * p[2]) + q[3] * p[3];
  // Beyond a factor of about 1.8e19 the float products overflow, though the
  // angle may be small: such blocks are measured in double.
  if (!std::isfinite(dot)) return wideBlockTerm(q, p, s);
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
  // The smaller of the angles acos(x) and acos(-x), each rounded to float,
  // is acos(|x|) rounded to float: for x >= 0, acos(x) <= pi/2 <= acos(-x),
  // and where the two come within rounding of each other (|x| below 1e-8)
  // both round to the same float. So one arc cosine gives the same bits as
  // two. A NaN x keeps its sign, as acos(x) would have kept it.
  const float a = static_cast<float>(std::acos(x < 0 ? -x : x));
  const double wide = a;
  return static_cast<float>((wide * s) * (wide * s));
}

// The squared distance from the query to the point at p: the terms summed
// in coordinate order in float. False, with the point rejected, as soon as
// the partial sum passes bound: terms are never negative, so the whole sum
// would too. A sum equal to the bound goes on, as it may still enter a list
// that is not full.
// kPeriods: search_period holds the circumferences (the compact loop); the
// virtual leaf scan, which may be called outside qelkSearch with the state
// set by hand, forms them from QELScale instead.
template <Kinds kKinds, bool kPeriods>
static bool measurePoint(const QELcoord* p, float bound, float& sum_out) {
  const QELcoord* const q = QELkdQ;
  const int dim = QELkdDim;
  float sum = 0;
  for (int d = 0; d < dim; ++d) {
    float term;
    if (kKinds == Kinds::kLines || QELTopology[d] == TOPO_R) {
      const float t = q[d] - p[d];
      term = t * t;
    } else if (kKinds == Kinds::kLinesAndCircles || QELTopology[d] == TOPO_S1) {
      term = measureCircle(q[d], p[d], kPeriods ? search_period[d] : QEL_TWO_PI * QELScale[d]);
    } else {
      // A block is met at its first coordinate and measured with that
      // coordinate's scale; its other three are skipped.
      term = measureBlock(q + d, p + d, QELScale[d]);
      d += QEL_BLOCK_SIZE - 1;
    }
    sum = sum + term;
    if (sum > bound) return false;
  }
  sum_out = sum;
  return true;
}

// The bucket's points, at rows point_at(0, id) .. : each dropped once its
// partial sum passes the bound, the survivors inserted into the list.
template <class PointAt>
static void scanBucket(const int* indices, int count, PointAt point_at) {
  // The bound only falls when a point is inserted, so it is read once and
  // again only after each insertion.
  float bound = QELkdPointMK->max_dist();
  for (int b = 0; b < count; ++b) {
    const int id = indices[b];
    float sum;
    if (!measurePoint<Kinds::kAny, false>(point_at(b, id), bound, sum)) continue;
    QELkdPointMK->insert(sum, id);
    bound = QELkdPointMK->max_dist();
  }
  // Every point of the bucket counts, rejected ones included; one update per
  // leaf keeps the counter out of the inner loop.
  QELptsVisited += count;
}

void QELkd_leaf::qel_search(float) {
  scanBucket(indices, count, [](int, int id) -> const QELcoord* { return QELkdPts[id]; });
}

// Fills the rest of a list that the search left short with the points whose
// float distance overflowed, which every bound rejects: nearest first by
// their distance in double, equal ones in point order. Their squares lie
// beyond float's range, so they come after every point the list holds.
static void addBeyondFloat(const QELkd_tree& tree, QELkBest& best) {
  std::vector<std::pair<double, int>> beyond;
  for (int id = 0; id < tree.point_count; ++id) {
    float sum;
    if (measurePoint<Kinds::kAny, false>(tree.points[id], FLT_MAX, sum)) continue;
    const double d = qelWideSquaredDistance(tree.dim, QELkdQ, tree.points[id], tree.topology, tree.scale);
    if (!std::isnan(d)) beyond.push_back({d, id});
  }
  const std::size_t wanted = static_cast<std::size_t>(best.capacity - best.count);
  const std::size_t taken = std::min(wanted, beyond.size());
  std::partial_sort(beyond.begin(), beyond.begin() + static_cast<std::ptrdiff_t>(taken), beyond.end());
  for (std::size_t i = 0; i < taken; ++i) best.insert(static_cast<float>(beyond[i].first), beyond[i].second);
}

// A leaf of the tree being searched reads its bucket from point_coords, where
// its stretch of point_index has its rows side by side: the same coordinates
// as QELkdPts gives, without a pointer to follow per point.
static void scanOwnLeaf(const QELkd_leaf& leaf) {
  const std::size_t dim = static_cast<std::size_t>(QELkdDim);
  const QELcoord* const rows =
      own_nodes.coords + static_cast<std::size_t>(leaf.indices - own_nodes.index) * dim;
  scanBucket(leaf.indices, leaf.count, [rows, dim](int b, int) { return rows + static_cast<std::size_t>(b) * dim; });
}

// ---- split-node descent -------------------------------------------------------------
//
// At a split node the search visits one child with the node's box distance
// and then tests the other with a box distance of its own. Which child goes
// first and what the other one is tested with depend only on the query, the
// node's cut and its cell, so one function per topology makes that choice
// for both ways of walking the tree: the recursive one over the node objects
// and the loop over a tree's compact copy.

namespace {

// The child visited first (high or low) and the box distance the other child
// is tested with.
struct Choice {
  bool near_high;
  float far_dist;
};

}  // namespace

// A line cut. box holds the square of the query's gap to this cell along the
// cut, g2; the far child replaces it with the square of the gap to the cut.
static inline Choice chooseLine(float box, float q, float t, float lo_bound, float hi_bound) {
  if (t < 0) {
    const float g = lo_bound - q;
    const float g2 = g < 0 ? 0 : g * g;
    return {false, (t * t - g2) + box};
  }
  // A query on the cut goes high first; the low child is then 0 away along
  // the cut, so it gets box unchanged.
  const float g = q - hi_bound;
  const float g2 = g < 0 ? 0 : g * g;
  return {true, (t * t - g2) + box};
}

// A circle cut of circumference period. Either child may be the nearer one,
// the other being reached the other way around. g is the direct gap to the
// own child (on the query's side of the cut), w the way-around gap to the
// other child, u the way-around gap to the own child. The cell's share in box
// is min(g, w)^2: whichever child carries it is visited first, and the other
// gets it replaced by its own gap, the shorter of the two ways.
static inline Choice chooseCircle(float box, float q, float t, float lo_bound, float hi_bound, double period) {
  const bool own_high = !(t < 0);
  float g, w;
  if (!own_high) {
    g = lo_bound - q;
    w = static_cast<float>(period - static_cast<double>(hi_bound - q));
  } else {
    g = q - hi_bound;
    w = static_cast<float>(period - static_cast<double>(q - lo_bound));
  }
  // A query inside the cell has no gap; a cell wider than the period would
  // give a negative wrap.
  if (g < 0) g = 0;
  if (w < 0) w = 0;
  if (w > g) {
    const float a = (t * t - g * g) + box;
    const float b = (w * w - g * g) + box;
    return {own_high, b <= a ? b : a};
  }
  // u needs no clamp: the query lies within one period of the cut.
  const float u = own_high ? static_cast<float>(period - static_cast<double>(t))
                           : static_cast<float>(period + static_cast<double>(t));
  const float a = (g * g - w * w) + box;
  const float b = (u * u - w * w) + box;
  return {!own_high, a <= b ? a : b};
}

// The squared gap of x to [lo, hi] along one coordinate of a block box, as
// QELRectangle::DistPointRectangle forms each of its terms.
static float blockTerm(float x, float lo, float hi) {
  if (x < lo) return (lo - x) * (lo - x);
  if (x < hi) return 0;
  return (hi - x) * (hi - x);
}

// A cut on a quaternion-block coordinate. The children's boxes are
// four-coordinate boxes over the block: along the cut, [lo_bound, cut] and
// [cut, hi_bound]; along the block's other three coordinates, the cell's
// bounds bb, low and high pair by pair. Each child's block distance is the
// smaller of the distances of v and -v to its box (q and -q are the same
// rotation), each the four terms summed in float in the box's coordinate
// order, the cut first. The two boxes differ only along the cut, so the
// other three terms, for v and for -v, are formed once and serve both sums.
// The block's share in box is at most the nearer child's block distance, so
// subtracting that one and adding the farther child's keeps the far child's
// distance a lower bound.
static inline Choice chooseBlock(float box, float cut, float lo_bound, float hi_bound, const float bb[6], float v0, float v1,
                   float v2, float v3) {
  const float pos1 = blockTerm(v1, bb[0], bb[1]);
  const float pos2 = blockTerm(v2, bb[2], bb[3]);
  const float pos3 = blockTerm(v3, bb[4], bb[5]);
  const float neg1 = blockTerm(-v1, bb[0], bb[1]);
  const float neg2 = blockTerm(-v2, bb[2], bb[3]);
  const float neg3 = blockTerm(-v3, bb[4], bb[5]);
  const float lo_pos = ((blockTerm(v0, lo_bound, cut) + pos1) + pos2) + pos3;
  const float lo_neg = ((blockTerm(-v0, lo_bound, cut) + neg1) + neg2) + neg3;
  const float hi_pos = ((blockTerm(v0, cut, hi_bound) + pos1) + pos2) + pos3;
  const float hi_neg = ((blockTerm(-v0, cut, hi_bound) + neg1) + neg2) + neg3;
  const float d_lo = lo_neg < lo_pos ? lo_neg : lo_pos;
  const float d_hi = hi_neg < hi_pos ? hi_neg : hi_pos;
  if (d_hi > d_lo) return {false, (box - d_lo) + d_hi};
  return {true, (box - d_hi) + d_lo};
}

// The far-child test: the child searched second is visited only if its box
// distance, stretched by the error factor, is still below the bound the
// first child left behind. Both sides are compared in double, so that the
// factor is not rounded to float.
static inline bool stretchedPasses(float far_dist, float bound, double max_err);
static bool farChildPasses(float far_dist) {
  return stretchedPasses(far_dist, QELkdPointMK->max_dist(), QELkdMaxErr);
}

// The visit limit, tested only at split nodes: a search stops descending once
// its leaves have scanned more points than the limit.
// The limit is read afresh, as another thread may set it meanwhile.
static bool visitLimitReached() {
  const int limit = QELmaxPtsVisited.load(std::memory_order_relaxed);
  return limit != 0 && QELptsVisited > limit;
}


// The far-child test with eps > 0. A list that is not yet full has the bound
// FLT_MAX, which a finite box distance stretched by the factor may pass in
// double; the child is visited all the same, since the list needs its points
// (the box distances of ordinary coordinates never come near). A full list
// whose last distance is FLT_MAX only visits more than it must.
static inline bool stretchedPasses(float far_dist, float bound, double max_err) {
  return static_cast<double>(far_dist) * max_err < static_cast<double>(bound) ||
         (bound == FLT_MAX && far_dist < FLT_MAX);
}

// ---- the recursive descent over node objects

static void descend(const QELkd_split& node, float box_dist);

// One step of the search at any node: a node of the tree being searched is
// called directly, any other through its virtual qel_search.
static void visitNode(QELkd_node* node, float box) {
  if (holds(own_nodes.splits, own_nodes.split_bytes, node))
    descend(*static_cast<const QELkd_split*>(node), box);
  else if (holds(own_nodes.leaves, own_nodes.leaf_bytes, node))
    scanOwnLeaf(*static_cast<const QELkd_leaf*>(node));
  else
    node->qel_search(box);
}

static void descend(const QELkd_split& node, float box_dist) {
  if (visitLimitReached()) return;

  const int j = node.cut_coord;
  const float q = QELkdQ[j];
  const float t = q - node.cut_value;
  const int code = QELTopology[j];
  Choice choice;
  if (code == TOPO_R) {
    choice = chooseLine(box_dist, q, t, node.lo_bound, node.hi_bound);
  } else if (code == TOPO_S1) {
    choice = chooseCircle(box_dist, q, t, node.lo_bound, node.hi_bound, QEL_TWO_PI * QELScale[j]);
  } else {
    choice = chooseBlock(box_dist, node.cut_value, node.lo_bound, node.hi_bound, node.block_bounds, q,
                         QELkdQ[node.block_coords[0]], QELkdQ[node.block_coords[1]], QELkdQ[node.block_coords[2]]);
  }
  QELkd_node* const near = choice.near_high ? node.hi_child : node.lo_child;
  QELkd_node* const far = choice.near_high ? node.lo_child : node.hi_child;
  visitNode(near, box_dist);
  if (farChildPasses(choice.far_dist)) visitNode(far, choice.far_dist);
}

void QELkd_split::qel_search(float box_dist) { descend(*this, box_dist); }

// ---- the loop over a compact copy

// The leaf of the compact loop at position p: its one point measured and
// inserted unless rejected. Returns the list's bound afterwards. The point's
// number is read only for an insertion, as most points are rejected.
template <Kinds kKinds>
static inline float scanCompactLeaf(const QELcoord* coords, const int* point_index, std::size_t dim, int p,
                                    float bound, QELkBest& list) {
  float sum;
  if (!measurePoint<kKinds, true>(coords + static_cast<std::size_t>(p) * dim, bound, sum)) return bound;
  list.insert(sum, point_index[p]);
  return list.max_dist();
}

// The far-child test of the compact loop. With eps = 0 the factor is 1, the
// product exact and widening to double preserves order, so the float compare
// decides the same as the double one.
template <bool kExact>
static inline bool farPasses(float far_dist, float bound, double max_err) {
  return kExact ? far_dist < bound : stretchedPasses(far_dist, bound, max_err);
}

// The same descent over a tree's compact copy (see QELkdNodePool::Compact),
// as a loop with a stack of the children still to be tested. A split node is
// known by its index and its stretch of point_index (first position and
// count); a side of one point is a leaf at that position. The loop keeps the
// cell of the split node it is at in cell_lo and cell_hi: each frame holds
// the one bound its node replaced, so that popping it gives the cell back
// (leaves read no cell, so descending into one changes nothing). A far child
// is tested when its frame is popped, which is exactly when the near child's
// subtree is done, as in the recursion; when the near child is a leaf, that
// is at once, and no frame is needed. Every leaf is the tree's own, so the
// bound, the visit count and the list change only here: they are kept in
// members and the count is written back at the end.
// kKinds: the topologies the tree uses; kExact: eps is 0.
namespace {
template <Kinds kKinds, bool kExact>
class CompactWalk {
 public:
  CompactWalk(const QELkd_tree& tree, SearchBuffers& own, float root_box)
      : nodes_(tree.node_pool->compact()),
        q_(QELkdQ),
        topology_(QELTopology),
        max_err_(QELkdMaxErr),
        max_visited_(QELmaxPtsVisited.load(std::memory_order_relaxed)),
        list_(*QELkdPointMK),
        point_index_(tree.point_index),
        coords_(tree.point_coords),
        dim_(static_cast<std::size_t>(tree.dim)),
        own_(own),
        cell_lo_(own.cell_lo),
        cell_hi_(own.cell_hi),
        stack_(own.frames),
        bound_(list_.max_dist()),
        visited_(QELptsVisited),
        count_(tree.point_count),
        box_(root_box) {
    for (std::size_t c = 0; c < dim_; ++c) {
      cell_lo_[c] = tree.box_lo[c];
      cell_hi_[c] = tree.box_hi[c];
    }
  }

  // Walks the whole tree from the root, which has at least two points.
  void run() {
    for (;;) {
      if ((max_visited_ == 0 || visited_ <= max_visited_) && enterChild()) continue;
      if (!backtrack()) break;
    }
    QELptsVisited = visited_;
  }

 private:
  // Which side of the current split node the query is on, and the far
  // side's box distance, by the topology of the cut coordinate j.
  Choice choose(int j, float cut) const {
    const float lo_bound = cell_lo_[j];
    const float hi_bound = cell_hi_[j];
    const float qj = q_[j];
    if (kKinds == Kinds::kLines || topology_[j] == TOPO_R) return chooseLine(box_, qj, qj - cut, lo_bound, hi_bound);
    if (kKinds == Kinds::kLinesAndCircles || topology_[j] == TOPO_S1)
      return chooseCircle(box_, qj, qj - cut, lo_bound, hi_bound, search_period[j]);
    // The block's other three coordinates, in ascending order.
    const int* const others = own_.block_others + kBlockOthers * j;
    const float bb[6] = {cell_lo_[others[0]], cell_hi_[others[0]], cell_lo_[others[1]],
                         cell_hi_[others[1]], cell_lo_[others[2]], cell_hi_[others[2]]};
    return chooseBlock(box_, cut, lo_bound, hi_bound, bb, qj, q_[others[0]], q_[others[1]], q_[others[2]]);
  }

  void scanLeaf(int position) {
    bound_ = scanCompactLeaf<kKinds>(coords_, point_index_, dim_, position, bound_, list_);
    ++visited_;
  }

  // Makes the split node (index, first, count, box) the current one.
  void moveTo(int index, int first, int count, float box) {
    index_ = index;
    first_ = first;
    count_ = count;
    box_ = box;
  }

  // Handles the current split node: moves to the child to search next and
  // returns true, or returns false when its subtree is done (both sides were
  // leaves, or the far side does not pass).
  bool enterChild() {
    const QELkdNodePool::Compact node = nodes_[index_];
    const int j = static_cast<int>(node.packed & ((1u << QELkdNodePool::kCompactCoordBits) - 1));
    const int low_count = static_cast<int>(node.packed >> QELkdNodePool::kCompactCoordBits);
    const float cut = node.cut_value;
    const Choice choice = choose(j, cut);
    // The two sides: the low one at index + 1, the high one at
    // index + low_count, when they are split nodes.
    const bool high = choice.near_high;
    const int near_index = high ? index_ + low_count : index_ + 1;
    const int near_first = high ? first_ + low_count : first_;
    const int near_count = high ? count_ - low_count : low_count;
    const int far_index = high ? index_ + 1 : index_ + low_count;
    const int far_first = high ? first_ : first_ + low_count;
    const int far_count = high ? low_count : count_ - low_count;
    const float lo_bound = cell_lo_[j];
    const float hi_bound = cell_hi_[j];
    if (near_count > 1) {
      // The far side waits in a frame that gives the bound back.
      SearchBuffers::Frame& frame = stack_[top_++];
      frame.coord = j;
      frame.cut = cut;
      frame.far_dist = choice.far_dist;
      frame.restore = false;
      frame.index = far_index;
      frame.first = far_first;
      frame.count = far_count;
      frame.replaced_lo = high;
      frame.saved = high ? lo_bound : hi_bound;
      (high ? cell_lo_ : cell_hi_)[j] = cut;
      moveTo(near_index, near_first, near_count, box_);
      return true;
    }
    scanLeaf(near_first);
    if (!farPasses<kExact>(choice.far_dist, bound_, max_err_)) return false;
    if (far_count == 1) {
      scanLeaf(far_first);
      return false;
    }
    // The far side is a split node: its cell replaces the near side's
    // bound, given back by a frame after its subtree.
    SearchBuffers::Frame& frame = stack_[top_++];
    frame.coord = j;
    frame.restore = true;
    frame.replaced_lo = !high;
    frame.saved = high ? hi_bound : lo_bound;
    (high ? cell_hi_ : cell_lo_)[j] = cut;
    moveTo(far_index, far_first, far_count, choice.far_dist);
    return true;
  }

  // Back to the nearest frame whose far child passes, made the current
  // node; false when no frame is left.
  bool backtrack() {
    for (;;) {
      if (top_ == 0) return false;
      SearchBuffers::Frame& frame = stack_[top_ - 1];
      (frame.replaced_lo ? cell_lo_ : cell_hi_)[frame.coord] = frame.saved;
      if (frame.restore || !farPasses<kExact>(frame.far_dist, bound_, max_err_)) {
        --top_;
        continue;
      }
      if (frame.count == 1) {
        scanLeaf(frame.first);
        --top_;
        continue;
      }
      // The far child's cell replaces the other bound; the frame stays, to
      // give it back after the far subtree.
      float* const other = frame.replaced_lo ? cell_hi_ : cell_lo_;
      frame.saved = other[frame.coord];
      frame.replaced_lo = !frame.replaced_lo;
      other[frame.coord] = frame.cut;
      frame.restore = true;
      moveTo(frame.index, frame.first, frame.count, frame.far_dist);
      return true;
    }
  }

  const QELkdNodePool::Compact* const nodes_;
  const QELcoord* const q_;
  const int* const topology_;
  const double max_err_;
  const int max_visited_;
  QELkBest& list_;
  const int* const point_index_;
  const QELcoord* const coords_;
  const std::size_t dim_;
  const SearchBuffers& own_;
  float* const cell_lo_;
  float* const cell_hi_;
  SearchBuffers::Frame* const stack_;
  int top_ = 0;
  float bound_;
  int visited_;
  // The split node the walk is at.
  int index_ = 0;
  int first_ = 0;
  int count_;
  float box_;
};
}  // namespace

template <Kinds kKinds, bool kExact>
static void searchCompact(const QELkd_tree& tree, SearchBuffers& own, float root_box) {
  CompactWalk<kKinds, kExact>(tree, own, root_box).run();
}

}  // namespace Zorvat
