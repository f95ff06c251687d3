#include "nn.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace Zorvat {

int qelcount = 0;

namespace {

// Releases a point array made by qelAllocPts unless it has been handed on.
struct PtsGuard {
  QELpts& pts;
  ~PtsGuard() { qelDeallocPts(pts); }
};

}  // namespace

// Set by qelFailNextQELForTesting; consumed by the next construction.
static bool fail_next_construction = false;

// target = source times scale, coordinate by coordinate, in float. Points and
// queries go through this one product, so a query at a stored point lands on
// its scaled copy bit for bit.
static void scaleInto(QELpt target, const QELcoord* source, const float* scale, int dim) {
  for (int j = 0; j < dim; ++j) target[j] = source[j] * scale[j];
}

// ---- construction and destruction -------------------------------------------

QEL::QEL(QELpts points, int start, int end, int size, int dim, int* topology, float* scale, int k)
    : point_count(size),
      dimension(dim),
      scaled_points(nullptr),
      query_buffer(nullptr),
      result_indices(nullptr),
      result_dists(nullptr),
      tree(nullptr),
      index_map(nullptr) {
  ++qelcount;

  // Every buffer lives in a local owner until the tree is built, so a
  // bad_alloc at any step releases what exists and leaves no half-built QEL.
  std::unique_ptr<QELcoord[]> query(qelAllocPt(dim, 0));
  QELpts scaled = qelAllocPts(size, dim);
  PtsGuard scaled_guard{scaled};
  std::unique_ptr<int[]> indices(new int[k]);
  std::unique_ptr<float[]> dists(new float[k]);
  eps = 0;
  std::unique_ptr<int[]> map(new int[size]);

  // The tree works in scaled space, so that a query only scales itself.
  for (int i = start; i < end; ++i) {
    map[i - start] = i;
    scaleInto(scaled[i - start], points[i], scale, dim);
  }

  // A NaN or infinite coordinate has no finite distance to anything, and in
  // the tree it would mask the true answers of every query: refuse the range.
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < dim; ++j)
      if (!std::isfinite(scaled[i][j]))
        qelError("non-finite coordinate (NaN or infinite, alone or scaled) in the points of a QEL", QELfatal);

  // The test hook fails here, once every buffer exists, as an exhausted heap
  // would while the tree is being built.
  if (fail_next_construction) {
    fail_next_construction = false;
    throw std::bad_alloc();
  }

  std::unique_ptr<QELkd_tree> built(new QELkd_tree(scaled, size, dim, scale, topology, 1, QEL_SPLIT_DEFAULT));

  // Nothing below allocates.
  // The tree holds the same scaled coordinates in point_coords, in the order
  // its leaves read them. Each entry of scaled_points is pointed at its row
  // there, so that the QEL keeps one copy of its points rather than two, and
  // the block made above goes.
  std::unique_ptr<QELcoord[]> first_copy(scaled[0]);
  for (int p = 0; p < size; ++p)
    scaled[built->point_index[p]] = built->point_coords + static_cast<std::size_t>(p) * static_cast<std::size_t>(dim);
  query_buffer = query.release();
  scaled_points = scaled;
  scaled = nullptr;  // dismisses the guard
  result_indices = indices.release();
  result_dists = dists.release();
  tree = built.release();
  index_map = map.release();
}

QEL::~QEL() {
  // The coordinates belong to the tree; only the entries are the QEL's.
  delete[] scaled_points;
  scaled_points = nullptr;
  qelDeallocPt(query_buffer);
  delete[] index_map;
  delete[] result_indices;
  delete[] result_dists;
  // The tree only refers to scaled_points, whose entries are gone by now;
  // its destructor releases its own arrays, the coordinates they pointed to
  // among them, and never reads the points.
  delete tree;
}

// ---- queries ----------------------------------------------------------------

int QEL::NearestNeighbor(int* /*topology: the tree keeps its own copy*/, float* scale, QELpt query, double& dist) {
  scaleInto(query_buffer, query, scale, dimension);
  return NearestNeighborScaled(query_buffer, dist);
}

int QEL::NearestNeighborScaled(QELpt scaled_query, double& dist) {
  tree->qelkSearch(scaled_query, 1, result_indices, result_dists, eps);
  // A visit limit can stop the search before it has seen any point; the
  // entry is then -1 and must not index index_map.
  if (result_indices[0] < 0) {
    dist = std::numeric_limits<double>::infinity();
    return -1;
  }
  // The root is taken in float, as the squared distance was summed; only the
  // result is widened.
  dist = static_cast<double>(std::sqrt(result_dists[0]));
  return index_map[result_indices[0]];
}

void QEL::NearestNeighbor(int* /*topology: the tree keeps its own copy*/, float* scale, QELpt query, int k,
                          float* dists, int* positions) {
  scaleInto(query_buffer, query, scale, dimension);
  tree->qelkSearch(query_buffer, k, result_indices, result_dists, eps);
  for (int i = 0; i < k; ++i) {
    const int local = result_indices[i];
    if (local < 0) {
      positions[i] = -1;
      dists[i] = std::numeric_limits<float>::infinity();
    } else {
      positions[i] = index_map[local];
      dists[i] = std::sqrt(result_dists[i]);
    }
  }
}

// ---- test hook --------------------------------------------------------------

void qelFailNextQELForTesting() { fail_next_construction = true; }

}  // namespace Zorvat
