// nn.h: QEL, one scaled kd-tree over a contiguous range of a caller's points.
//
// A QEL copies its range once, multiplying every coordinate by its scale
// factor, so that the tree works in scaled space and a query only has to
// scale itself. It builds the tree with buckets of one point and the sliding
// midpoint, answers exact 1-nearest and k-nearest queries with true (not
// squared) distances, and maps the tree's local point numbers back to
// positions in the caller's array. It keeps nothing of its caller's, and its
// queries change nothing in it.
#ifndef ZORVAT_NN_H
#define ZORVAT_NN_H

#include <atomic>

#include "QEL.h"
#include "kd_tree.h"

namespace Zorvat {

// Number of QEL objects constructed in this process; nothing in the library
// reads it. Atomic, so that indexes built in several threads at once count
// each construction exactly once.
extern std::atomic<int> qelcount;

class QEL {
 public:
  int point_count;
  int dimension;
  // Entry i: the scaled copy of the caller's point start + i. The
  // coordinates themselves are the tree's point_coords (one copy, in the
  // leaves' order); the entries are the QEL's own.
  QELpts scaled_points;
  QELkd_tree* tree;      // owned; refers to scaled_points
  int* index_map;        // entry i: the caller's position of local point i
  double eps;            // 0: every search is exact

  // Builds over points[start] .. points[end-1].
  // Requires: size == end - start >= 1; dim, topology and scale as for
  // QELkd_tree. A negative dim throws std::bad_array_new_length, the
  // allocator's report of an invalid length, before anything is allocated.
  // Checked next, also before any allocation: an invalid topology vector or
  // a dim of 0 (qelTopologyProblem), and then a NaN or infinite scale factor
  // or a quaternion block factor too small to measure (qelScaleProblem), end
  // the process with status 1 through qelError with that function's text.
  // A coordinate that is NaN or infinite, alone or scaled, ends the process
  // with status 1: it would mask the true answers of the tree.
  // k is the number of neighbours the caller means to ask for; queries may
  // ask for any k from 1 to point_count, as their buffers belong to the
  // querying thread and grow as needed, so it limits nothing.
  // Throws std::bad_alloc when memory is exhausted, leaking nothing.
  QEL(QELpts points, int start, int end, int size, int dim, const int* topology, const float* scale, int k);
  // Releases the entries of scaled_points and index_map, then destroys tree
  // (and with it the coordinates).
  ~QEL();
  QEL(const QEL&) = delete;  // two owners would free the same buffers twice
  QEL& operator=(const QEL&) = delete;

  // Queries keep their working state (the scaled query, the tree's answer)
  // in buffers of the calling thread, so any number of threads may query one
  // QEL at once. Distances are those of the tree's float search, rooted in
  // float; a squared distance beyond float's range (about 1.8e19 scaled
  // units and more) is formed again in double (qelWideSquaredDistance), so
  // that a finite query always names a point, with its true distance.

  // The nearest point of the range to the unscaled query: returns its
  // position in the caller's array and stores its distance in dist.
  // topology is not read; scale must be the vector given at construction.
  // When the search finds no point (a visit limit stopped it), returns -1 and
  // stores +infinity.
  int NearestNeighbor(const int* topology, const float* scale, const QELcoord* query, double& dist) const;

  // The same answer for a query that the caller has already scaled: entry j
  // of scaled_query is query[j] * scale[j] in float, the product the call
  // above forms. For an owner that asks several QELs built with one scale
  // vector, so that the query is scaled once rather than once per QEL.
  int NearestNeighborScaled(const QELcoord* scaled_query, double& dist) const;

  // The k nearest points of the range, nearest first: dists receives their
  // distances and positions their positions in the caller's array. An entry
  // the search left unfilled (a visit limit stopped it) gets position -1 and
  // distance +infinity.
  // Requires: 1 <= k <= point_count (a k outside ends the process with
  // status 1, as the tree's search does).
  void NearestNeighbor(const int* topology, const float* scale, const QELcoord* query, int k, float* dists,
                       int* positions) const;

  // The caller's position of the last and of the first point held.
  int LastNode() const { return index_map[point_count - 1]; }
  int FirstNode() const { return index_map[0]; }
};

// Test hook: the next QEL construction throws std::bad_alloc partway, after
// some of its buffers exist, as an exhausted heap would. For tests only.
void qelFailNextQELForTesting();

}  // namespace Zorvat

#endif  // ZORVAT_NN_H
