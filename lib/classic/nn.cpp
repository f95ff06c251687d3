#include "nn.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "kd_search.h"

namespace Zorvat {

std::atomic<int> qelcount{0};

namespace {

// Releases a point array made by qelAllocPts unless it has been handed on.
struct PtsGuard {
  QELpts& pts;
  ~PtsGuard() { qelDeallocPts(pts); }
};

// The working arrays of one thread's queries: the scaled query and the
// tree's answer. They grow to the largest dimension and k asked so far in
// the thread and are released when it ends.
struct QueryBuffers {
  std::vector<QELcoord> query;
  std::vector<int> indices;
  std::vector<float> dists;

  void fit(int dim, int k) {
    if (query.size() < static_cast<std::size_t>(dim)) query.resize(static_cast<std::size_t>(dim));
    if (indices.size() < static_cast<std::size_t>(k)) {
      indices.resize(static_cast<std::size_t>(k));
      dists.resize(static_cast<std::size_t>(k));
    }
  }
};

}  // namespace

static QueryBuffers& queryBuffers() {
  static thread_local QueryBuffers own;
  return own;
}

// Set by qelFailNextQELForTesting; consumed by the next construction. Atomic,
// as constructions in other threads read it.
static std::atomic<bool> fail_next_construction{false};

// target = source times scale, coordinate by coordinate, in float. Points and
// queries go through this one product, so a query at a stored point lands on
// its scaled copy bit for bit.
static void scaleInto(QELpt target, const QELcoord* source, const float* scale, int dim) {
  for (int j = 0; j < dim; ++j) target[j] = source[j] * scale[j];
}

// ---- construction and destruction -------------------------------------------

QEL::QEL(QELpts points, int start, int end, int size, int dim, const int* topology, const float* scale,
         int /*k: limits nothing, see nn.h*/)
    : point_count(size), dimension(dim), scaled_points(nullptr), tree(nullptr), index_map(nullptr) {
  // A negative dimension is an invalid array length, reported as the
  // allocator reports one, so that a caller can catch it; nothing has been
  // allocated or counted yet. The vectors are checked next, before anything
  // is allocated, so that a dimension of 0 is reported rather than built.
  if (dim < 0) throw std::bad_array_new_length();
  if (const char* problem = qelTopologyProblem(dim, topology)) qelError(problem, QELfatal);
  if (const char* problem = qelScaleProblem(dim, topology, scale)) qelError(problem, QELfatal);
  ++qelcount;

  // Every buffer lives in a local owner until the tree is built, so a
  // bad_alloc at any step releases what exists and leaves no half-built QEL.
  QELpts scaled = qelAllocPts(size, dim);
  PtsGuard scaled_guard{scaled};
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
  if (fail_next_construction.load(std::memory_order_relaxed) && fail_next_construction.exchange(false)) {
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
  scaled_points = scaled;
  scaled = nullptr;  // dismisses the guard
  tree = built.release();
  index_map = map.release();
}

QEL::~QEL() {
  // The coordinates belong to the tree; only the entries are the QEL's.
  delete[] scaled_points;
  scaled_points = nullptr;
  delete[] index_map;
  // The tree only refers to scaled_points, whose entries are gone by now;
  // its destructor releases its own arrays, the coordinates they pointed to
  // among them, and never reads the points.
  delete tree;
}

// ---- queries ----------------------------------------------------------------

// The distance to the tree's point local from a scaled query whose squared
// distance the tree's float search gave as squared: its float root, or, where
// the square lies beyond float's range, the root of the square formed in
// double, so that far points keep distances that can be compared.
static double rootDistance(const QELkd_tree& tree, const QELcoord* scaled_query, int local, float squared) {
  // The root is taken in float, as the squared distance was summed; only the
  // result is widened.
  if (squared <= FLT_MAX) return static_cast<double>(std::sqrt(squared));
  return std::sqrt(
      qelWideSquaredDistance(tree.dim, scaled_query, tree.points[local], tree.topology, tree.scale));
}

int QEL::NearestNeighbor(const int* /*topology: the tree keeps its own copy*/, const float* scale,
                         const QELcoord* query, double& dist) const {
  QueryBuffers& own = queryBuffers();
  own.fit(dimension, 1);
  scaleInto(own.query.data(), query, scale, dimension);
  return NearestNeighborScaled(own.query.data(), dist);
}

int QEL::NearestNeighborScaled(const QELcoord* scaled_query, double& dist) const {
  QueryBuffers& own = queryBuffers();
  own.fit(0, 1);
  // The search only reads the query.
  tree->qelkSearch(const_cast<QELpt>(scaled_query), 1, own.indices.data(), own.dists.data(), eps);
  // A visit limit can stop the search before it has seen any point; the
  // entry is then -1 and must not index index_map.
  const int local = own.indices[0];
  if (local < 0) {
    dist = std::numeric_limits<double>::infinity();
    return -1;
  }
  dist = rootDistance(*tree, scaled_query, local, own.dists[0]);
  return index_map[local];
}

void QEL::NearestNeighbor(const int* /*topology: the tree keeps its own copy*/, const float* scale,
                          const QELcoord* query, int k, float* dists, int* positions) const {
  QueryBuffers& own = queryBuffers();
  // A k below 1 is left to the search to refuse, with its own report.
  own.fit(dimension, k < 1 ? 1 : k);
  QELcoord* const scaled_query = own.query.data();
  scaleInto(scaled_query, query, scale, dimension);
  tree->qelkSearch(scaled_query, k, own.indices.data(), own.dists.data(), eps);
  for (int i = 0; i < k; ++i) {
    const int local = own.indices[static_cast<std::size_t>(i)];
    if (local < 0) {
      positions[i] = -1;
      dists[i] = std::numeric_limits<float>::infinity();
    } else {
      positions[i] = index_map[local];
      dists[i] = static_cast<float>(rootDistance(*tree, scaled_query, local, own.dists[static_cast<std::size_t>(i)]));
    }
  }
}

// ---- test hook --------------------------------------------------------------

void qelFailNextQELForTesting() { fail_next_construction = true; }

}  // namespace Zorvat
