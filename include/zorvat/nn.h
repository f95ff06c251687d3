// nn.h: QEL, one scaled kd-tree over a contiguous range of a caller's points.
//
// A QEL copies its range once, multiplying every coordinate by its scale
// factor, so that the tree works in scaled space and a query only has to
// scale itself. It builds the tree with buckets of one point and the sliding
// midpoint, answers exact 1-nearest and k-nearest queries with true (not
// squared) distances, and maps the tree's local point numbers back to
// positions in the caller's array. It keeps nothing of its caller's.
#ifndef ZORVAT_NN_H
#define ZORVAT_NN_H

#include "QEL.h"
#include "kd_tree.h"

namespace Zorvat {

// Number of QEL objects constructed in this process; nothing reads it.
extern int qelcount;

class QEL {
 public:
  int point_count;
  int dimension;
  // Entry i: the scaled copy of the caller's point start + i. The
  // coordinates themselves are the tree's point_coords (one copy, in the
  // leaves' order); the entries are the QEL's own.
  QELpts scaled_points;
  QELpt query_buffer;    // scratch for the scaled query
  int* result_indices;   // k tree-local point numbers of the last search
  float* result_dists;   // k squared distances of the last search
  QELkd_tree* tree;      // owned; refers to scaled_points
  int* index_map;        // entry i: the caller's position of local point i
  double eps;            // 0: every search is exact

  // Builds over points[start] .. points[end-1].
  // Requires: size == end - start >= 1; k >= 1; dim, topology and scale as
  // for QELkd_tree (an invalid topology ends the process with status 1).
  // A coordinate that is NaN or infinite, alone or scaled, ends the process
  // with status 1: it would mask the true answers of the tree.
  // Throws std::bad_alloc when memory is exhausted, leaking nothing.
  QEL(QELpts points, int start, int end, int size, int dim, int* topology, float* scale, int k);
  // Releases the entries of scaled_points, query_buffer, index_map,
  // result_indices, result_dists, then destroys tree (and with it the
  // coordinates).
  ~QEL();
  QEL(const QEL&) = delete;  // two owners would free the same buffers twice
  QEL& operator=(const QEL&) = delete;

  // The nearest point of the range to the unscaled query: returns its
  // position in the caller's array and stores its distance in dist.
  // topology is not read; scale must be the vector given at construction.
  // When the search finds no point (a visit limit stopped it), returns -1 and
  // stores +infinity.
  int NearestNeighbor(int* topology, float* scale, QELpt query, double& dist);

  // The same answer for a query that the caller has already scaled: entry j
  // of scaled_query is query[j] * scale[j] in float, the product the call
  // above forms. For an owner that asks several QELs built with one scale
  // vector, so that the query is scaled once rather than once per QEL.
  int NearestNeighborScaled(QELpt scaled_query, double& dist);

  // The k nearest points of the range, nearest first: dists receives their
  // distances and positions their positions in the caller's array. An entry
  // the search left unfilled (a visit limit stopped it) gets position -1 and
  // distance +infinity.
  // Requires: 1 <= k <= the k given at construction, k <= point_count (a
  // larger k ends the process with status 1).
  void NearestNeighbor(int* topology, float* scale, QELpt query, int k, float* dists, int* positions);

  // The caller's position of the last and of the first point held.
  int LastNode() const { return index_map[point_count - 1]; }
  int FirstNode() const { return index_map[0]; }
};

// Test hook: the next QEL construction throws std::bad_alloc partway, after
// some of its buffers exist, as an exhausted heap would. For tests only.
void qelFailNextQELForTesting();

}  // namespace Zorvat

#endif  // ZORVAT_NN_H
