// MultiQEL.h: the growing index. Points are appended one at a time with a
// payload; a query returns the payload of the nearest stored point.
//
// Older points live in power-of-two blocks, each held by one scaled kd-tree
// (a QEL) in slot s for a block of 2^s points; every 16 insertions the trees
// of the smallest sizes are merged with the 16 newest points into one new
// tree, like a binary counter incremented by 16. The points that no tree holds
// yet, at most 15, are scanned exhaustively under the mixed metric. The index
// owns its point block, its payloads, its copies of the topology and scale
// vectors, and its trees; it keeps nothing of its caller's.
#ifndef ZORVAT_MULTIQEL_H
#define ZORVAT_MULTIQEL_H

#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QEL.h"
#include "nn.h"

namespace Zorvat {

// T must be default-constructible (the payload array is made with new T[]
// for the whole capacity at construction), copy-assignable (InsertPoint
// copies the payload in) and copy-constructible (NearestNeighbor returns a
// copy, or a value-initialised T when no point answers). For move-only
// payloads, use the planner API's Index<T> (<zorvat/planner/index.h>).
template <class T>
class MultiQEL {
 public:
  // Slots 0 .. QEL_SLOT_COUNT-1 exist; only QEL_FIRST_SLOT .. QEL_LAST_SLOT
  // are ever filled, since every rebuild happens at a multiple of 16.
  static constexpr int QEL_SLOT_COUNT = 31;
  static constexpr int QEL_FIRST_SLOT = 4;
  static constexpr int QEL_LAST_SLOT = 30;
  static constexpr int QEL_REBUILD_PERIOD = 1 << QEL_FIRST_SLOT;  // 16

  int point_count;         // points inserted so far
  int dimension;           // coordinates per point
  int last_rebuild_count;  // point_count when the rebuild trigger last fired
  QELpts points;           // the point block, unscaled, in insertion order; owned
  T* payloads;             // one payload per point; owned
  int neighbour_count;     // the k every tree is built for: 1
  int* topology;           // own copy, dimension codes
  QELpt scaling;           // own copy, dimension factors
  QEL* trees[QEL_SLOT_COUNT];  // slot s: empty, or a tree over 2^s points
  int capacity;            // largest number of points the block holds
  // Set when a rebuild failed part way; the next rebuild then repairs every
  // slot instead of merging, since the slot rule no longer holds.
  bool repair_pending;
  // The occupied slots from the highest down, the order in which a query
  // asks them, kept by every change of trees.
  int occupied[QEL_SLOT_COUNT];
  int occupied_count;

  // An empty index for points of dim coordinates, with room for max_points
  // of them. topology_codes and scale hold dim entries each and are copied.
  // An invalid topology vector or a dimension below 1, and then a NaN or
  // infinite scale factor or a quaternion block factor too small to measure
  // (qelScaleProblem), end the process with status 1 through qelError (a tree
  // could never be built over such points, or would answer at random).
  // A zero factor makes its coordinates count for nothing; a negative one
  // counts as its magnitude.
  // Throws std::bad_array_new_length for a negative max_points, std::bad_alloc
  // when memory is exhausted, leaking nothing.
  MultiQEL(int dim, int max_points, const int* topology_codes, const QELcoord* scale)
      : point_count(0),
        dimension(dim),
        last_rebuild_count(0),
        points(nullptr),
        payloads(nullptr),
        neighbour_count(1),
        topology(nullptr),
        scaling(nullptr),
        capacity(max_points),
        repair_pending(false),
        occupied_count(0) {
    if (const char* problem = qelTopologyProblem(dim, topology_codes)) qelError(problem, QELfatal);
    if (const char* problem = qelScaleProblem(dim, topology_codes, scale)) qelError(problem, QELfatal);
    std::unique_ptr<int[]> topo(new int[dim]);
    std::unique_ptr<QELcoord[]> scal(qelAllocPt(dim));
    QELpts block = qelAllocPts(max_points, dim);
    struct BlockGuard {
      QELpts& p;
      ~BlockGuard() { qelDeallocPts(p); }
    } guard{block};
    std::unique_ptr<T[]> pay(new T[max_points]);
    for (int i = 0; i < dim; ++i) {
      topo[i] = topology_codes[i];
      scal[i] = scale[i];
    }
    // Nothing below allocates.
    payloads = pay.release();
    topology = topo.release();
    scaling = scal.release();
    points = block;
    block = nullptr;  // dismisses the guard
    for (int s = 0; s < QEL_SLOT_COUNT; ++s) trees[s] = nullptr;
  }

  ~MultiQEL() {
    qelDeallocPts(points);
    delete[] payloads;
    qelDeallocPt(scaling);
    delete[] topology;
    for (int s = 0; s < QEL_SLOT_COUNT; ++s) {
      delete trees[s];
      trees[s] = nullptr;
    }
    occupied_count = 0;
  }

  MultiQEL(const MultiQEL&) = delete;  // two owners would free the block twice
  MultiQEL& operator=(const MultiQEL&) = delete;

  // Appends the dimension coordinates of point (copied) with its payload, then
  // rebuilds the trees when the count reaches a new multiple of 16.
  // Throws std::length_error when the index already holds capacity points,
  // and std::invalid_argument when a coordinate, or its product with its
  // scale factor, is NaN or infinite; the index is then unchanged. (Such a
  // point would have no finite distance to anything, and once inside a tree
  // it would mask the true answers of that tree.) A failed rebuild throws
  // std::bad_alloc after the point is stored: no point is lost, queries stay
  // exact, and the next rebuild repairs the trees.
  void InsertPoint(const QELcoord* point, T payload) {
    if (point_count >= capacity)
      throw std::length_error("MultiQEL::InsertPoint: the index is full (capacity " +
                              std::to_string(capacity) + " points)");
    for (int i = 0; i < dimension; ++i) {
      const QELcoord scaled = point[i] * scaling[i];
      if (!std::isfinite(point[i]) || !std::isfinite(scaled))
        throw std::invalid_argument("MultiQEL::InsertPoint: coordinate " + std::to_string(i) +
                                    " is not finite (NaN or infinite, alone or scaled)");
    }
    QELpt slot = points[point_count];
    for (int i = 0; i < dimension; ++i) slot[i] = point[i];
    payloads[point_count] = payload;
    ++point_count;
    if (point_count != last_rebuild_count && point_count % QEL_REBUILD_PERIOD == 0) {
      last_rebuild_count = point_count;
      UpdateQelArray();
    }
  }

  // The payload of the stored point nearest to the unscaled query; index
  // receives its position (insertion number) and distance its distance.
  // Of equally near candidates the first wins: the trees from the highest
  // slot down, then the scanned points in insertion order. A candidate whose
  // distance is NaN never wins, and neither does a tree whose search a visit
  // limit stopped before it met any point. When no candidate wins (an empty
  // index, or a query for which every distance is NaN), index is -1, distance
  // +infinity and the result a value-initialised T. A finite query of a
  // non-empty index always names a point, also when its squared distances
  // overflow float: those are formed in double instead.
  // The query changes nothing in the index and keeps its scratch in buffers
  // of the calling thread, so several threads may query one index at once
  // while no thread inserts into it.
  T NearestNeighbor(const QELcoord* query, int& index, double& distance) const {
    double best = std::numeric_limits<double>::infinity();
    int scan_start = 0;
    index = -1;
    if (occupied_count > 0) {
      // Each tree would scale the query by scaling in float; the product is
      // the same for all of them, so it is formed once per query.
      static thread_local std::vector<QELcoord> scratch;
      if (scratch.size() < static_cast<std::size_t>(dimension)) scratch.resize(static_cast<std::size_t>(dimension));
      QELcoord* const scaled_query = scratch.data();
      for (int i = 0; i < dimension; ++i) scaled_query[i] = query[i] * scaling[i];
      for (int i = 0; i < occupied_count; ++i) {
        double local = 0;
        const int position = trees[occupied[i]]->NearestNeighborScaled(scaled_query, local);
        if (best > local) {
          index = position;
          best = local;
        }
      }
      // The lowest occupied slot holds the newest tree.
      scan_start = trees[occupied[occupied_count - 1]]->LastNode() + 1;
    }
    for (int j = scan_start; j < point_count; ++j) {
      const double d = PointDistance(points[j], query);
      if (best > d) {
        index = j;
        best = d;
      }
    }
    distance = best;
    if (index < 0) return T();
    return payloads[index];
  }

  // The mixed metric on unscaled coordinates, each term scaled by its
  // coordinate's factor: lines in float, circles and quaternion blocks in
  // double, summed in double in coordinate order. Reads only p, q and the
  // vector copies.
  double PointDistance(const QELcoord* p, const QELcoord* q) const {
    double sum = 0;
    int k = 0;
    while (k < dimension) {
      switch (topology[k]) {
        case TOPO_R: {
          // A line term is formed in float, like the trees' own terms, and
          // again in double where the float square overflows (more than
          // about 1.8e19 scaled units apart), so that far points stay
          // comparable.
          const float d = (p[k] - q[k]) * scaling[k];
          const float square = d * d;
          if (std::isfinite(square)) {
            sum += static_cast<double>(square);
          } else {
            const double wide =
                (static_cast<double>(p[k]) - static_cast<double>(q[k])) * static_cast<double>(scaling[k]);
            sum += wide * wide;
          }
          k += 1;
          break;
        }
        case TOPO_S1: {
          const double e = static_cast<double>(std::fabs(p[k] - q[k]));
          const double a = (QEL_TWO_PI - e < e) ? QEL_TWO_PI - e : e;
          const double t = static_cast<double>(scaling[k]) * a;
          sum += t * t;
          k += 1;
          break;
        }
        case TOPO_P3: {
          sum += QuaternionTerm(p + k, q + k, scaling[k]);
          k += QEL_BLOCK_SIZE;
          break;
        }
        default:
          k += 1;
          break;
      }
    }
    return std::sqrt(sum);
  }

  // The rebuild: at a new multiple of 16, merges the trees of the lowest
  // occupied slots with the 16 newest points into one tree of the next power
  // of two. A call when no rebuild is due builds nothing. After a failed
  // rebuild, the next call at a multiple of 16 (even at the same count)
  // repairs every slot instead.
  void UpdateQelArray() {
    const int n = point_count;
    if (n <= 0 || n % QEL_REBUILD_PERIOD != 0) return;
    if (repair_pending) {
      RepairSlots();
      return;
    }
    // The lowest occupied slot holds the newest tree; if it already ends at
    // the last point, this count has been rebuilt.
    int newest_last = 0;
    for (int s = QEL_LAST_SLOT; s >= QEL_FIRST_SLOT; --s)
      if (trees[s] != nullptr) newest_last = trees[s]->LastNode();
    if (newest_last + 1 == n) return;

    int power = QEL_FIRST_SLOT;
    while (power <= QEL_LAST_SLOT && trees[power] != nullptr) {
      delete trees[power];
      trees[power] = nullptr;
      ++power;
    }
    RefreshOccupied();
    // A merge into slot 31 would need 2^31 points, beyond what the int count
    // can hold.
    assert(power <= QEL_LAST_SLOT && "merge beyond the last slot");
    if (power > QEL_LAST_SLOT) return;

    int start = 0;
    if (n != QEL_REBUILD_PERIOD) {
      for (int s = power + 1; s <= QEL_LAST_SLOT; ++s) {
        if (trees[s] != nullptr) {
          start = trees[s]->LastNode() + 1;
          break;
        }
      }
    }
    const int size = static_cast<int>(std::pow(2.0, power));
    assert(size == n - start && "a slot's tree holds exactly 2^s points");
    // Until the new tree is in its slot, the slot rule does not hold.
    repair_pending = true;
    trees[power] = new QEL(points, start, n, size, dimension, topology, scaling, neighbour_count);
    repair_pending = false;
    RefreshOccupied();
  }

 private:
  // Kept out of line: inlined into a caller whose query is a short local
  // array, GCC warns that p[2] and q[3] may lie past it, not knowing that the
  // topology puts a block only where four coordinates exist. The scan meets
  // at most 15 points, so the call costs nothing that shows.
  [[gnu::noinline]] static double QuaternionTerm(const QELcoord* p, const QELcoord* q, QELcoord scale) {
    const float dot = p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3];
    double x = static_cast<double>(dot);
    // Unit quaternions can give a dot product just outside [-1, 1] by
    // rounding; only then is it normalised, so that acos stays defined.
    if (dot > 1 || dot < -1) {
      const float np = p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3];
      const float nq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
      x = static_cast<double>(dot) / std::sqrt(static_cast<double>(np) * static_cast<double>(nq));
      // For blocks a few 1e-5 apart the float dot product and norms can
      // leave the quotient itself just past 1; the arc cosine would be NaN
      // and the nearest point could never win.
      if (x > 1) x = 1;
      if (x < -1) x = -1;
    }
    // q and -q are one rotation: take the smaller of the two angles.
    const double a1 = std::acos(x);
    const double a2 = std::acos(-x);
    const double a = (a1 > a2) ? a2 : a1;
    const double t = static_cast<double>(scale) * a;
    return t * t;
  }

  // The first position that slot s holds at count n: n with bits 0 .. s
  // cleared. Formed in unsigned, where 2 << 30 does not overflow.
  static int SlotStart(int n, int s) {
    return static_cast<int>(static_cast<unsigned>(n) & ~((2u << s) - 1u));
  }

  // Brings every slot in line with the slot rule for the current count after
  // a failed rebuild: a tree whose range is the one its slot needs is kept,
  // any other is destroyed, and each missing one is built. Until this has
  // run, the exhaustive scan from the newest remaining tree covers the points
  // of the lost trees, so queries stay exact meanwhile.
  void RepairSlots() {
    const int n = point_count;
    for (int s = QEL_FIRST_SLOT; s <= QEL_LAST_SLOT; ++s) {
      const bool needed = ((n >> s) & 1) != 0;
      const int start = SlotStart(n, s);
      if (trees[s] != nullptr && (!needed || trees[s]->FirstNode() != start ||
                                  trees[s]->LastNode() != start + (1 << s) - 1)) {
        delete trees[s];
        trees[s] = nullptr;
      }
    }
    RefreshOccupied();
    // Oldest first, so that a failure part way leaves the built trees as a
    // prefix of the block and the scan start after them.
    for (int s = QEL_LAST_SLOT; s >= QEL_FIRST_SLOT; --s) {
      if (((n >> s) & 1) == 0 || trees[s] != nullptr) continue;
      const int start = SlotStart(n, s);
      const int size = 1 << s;
      trees[s] = new QEL(points, start, start + size, size, dimension, topology, scaling, neighbour_count);
      RefreshOccupied();
    }
    repair_pending = false;
  }

  // Lists the occupied slots again, from the highest down. Only slots
  // QEL_FIRST_SLOT .. QEL_LAST_SLOT are ever filled.
  void RefreshOccupied() {
    occupied_count = 0;
    for (int s = QEL_LAST_SLOT; s >= QEL_FIRST_SLOT; --s)
      if (trees[s] != nullptr) occupied[occupied_count++] = s;
  }
};

}  // namespace Zorvat

#endif  // ZORVAT_MULTIQEL_H
