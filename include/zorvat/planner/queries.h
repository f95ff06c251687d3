// queries.h: the one query front of the planner API: Neighbor, positions,
// and the queries every index answers, written once for all of them.
//
// An index class derives from Queries<itself> and hands the front its
// searchable state (a detail::QuerySource); nearest, the k nearest, the
// radius query and the batch are then the same code for every index, and a
// new query option is added here and in lib/planner/queries.cpp only.
#ifndef ZORVAT_PLANNER_QUERIES_H
#define ZORVAT_PLANNER_QUERIES_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace Zorvat {

// A point's handle: the row of a static index, or the insertion number of a
// growing index (never reused). -1 names no point.
using Position = std::int64_t;
constexpr Position kNoPosition = -1;
// No limit on the number of answers of a radius query.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

struct Neighbor {
  Position position = kNoPosition;
  double distance = std::numeric_limits<double>::infinity();
  bool operator==(const Neighbor& o) const { return position == o.position && distance == o.distance; }
};

namespace detail {
// What an index offers the front: its metric, the points a search can meet
// and the search over its structures. Defined inside the library.
class QuerySource;

// Each for float and for double queries.
Neighbor query_nearest(const QuerySource& source, const float* q);
Neighbor query_nearest(const QuerySource& source, const double* q);
void query_nearest(const QuerySource& source, const float* q, std::size_t k, std::vector<Neighbor>& out);
void query_nearest(const QuerySource& source, const double* q, std::size_t k, std::vector<Neighbor>& out);
void query_within(const QuerySource& source, const float* q, double radius, std::size_t max_count,
                  std::vector<Neighbor>& out);
void query_within(const QuerySource& source, const double* q, double radius, std::size_t max_count,
                  std::vector<Neighbor>& out);
void query_batch(const QuerySource& source, const float* queries, std::size_t m, int k, Position* positions,
                 double* distances, unsigned threads);
void query_batch(const QuerySource& source, const double* queries, std::size_t m, int k, Position* positions,
                 double* distances, unsigned threads);

// Throws std::invalid_argument for a k below 1.
[[noreturn]] void refuse_k(long long k);
// k as a count of answers, any integer type: a signed k below 1 or an
// unsigned k of 0 is refused; an unsigned k beyond the points there are
// asks for all of them.
template <class K>
std::size_t answer_count(K k) {
  static_assert(std::is_integral<K>::value && !std::is_same<K, bool>::value, "k is a number of answers");
  if constexpr (std::is_signed<K>::value) {
    if (k < 1) refuse_k(static_cast<long long>(k));
  } else {
    if (k == 0) refuse_k(0);
  }
  return static_cast<std::size_t>(k);
}
}  // namespace detail

// The queries every index answers. q points at dim() coordinates, float or
// double: a double query of a float index is rounded once to float, a float
// query of a double index widened exactly (precision.h), and then brought to
// the canonical form as a stored point is. A query with a NaN or infinite
// coordinate finds nothing (kNoPosition, +infinity, or no answers); so does
// any query of an empty index.
//
//   nearest(q)                 the nearest point.
//   nearest(q, k)              the k nearest, nearest first (all of them when
//                              fewer than k exist); k is any integer type,
//                              and k < 1 throws std::invalid_argument. A
//                              std::size_t k as large as kNoLimit asks for
//                              every point.
//   within(q, r, max_count)    every point at distance <= r, nearest first,
//                              at most max_count of them (the nearest ones);
//                              a negative or NaN r throws.
//   nearest_batch(qs, m, k, positions, distances, threads)
//                              nearest(qs + i * dim(), k) for i < m, written
//                              to positions[i * k + j] and distances[i * k + j],
//                              with kNoPosition and +infinity where fewer than
//                              k exist; threads = 0 uses default_threads()
//                              (zorvat/planner/threads.h): one per CPU the
//                              process may run on.
//
// The overloads that fill a caller's vector reuse its capacity; the others
// return a new one. Index must have a member query_source() (it may be
// private, with Queries<Index> a friend).
template <class Index>
class Queries {
 public:
  Neighbor nearest(const float* q) const { return detail::query_nearest(source(), q); }
  Neighbor nearest(const double* q) const { return detail::query_nearest(source(), q); }
  template <class K, std::enable_if_t<std::is_integral<K>::value, int> = 0>
  std::vector<Neighbor> nearest(const float* q, K k) const {
    std::vector<Neighbor> out;
    nearest(q, k, out);
    return out;
  }
  template <class K, std::enable_if_t<std::is_integral<K>::value, int> = 0>
  std::vector<Neighbor> nearest(const double* q, K k) const {
    std::vector<Neighbor> out;
    nearest(q, k, out);
    return out;
  }
  template <class K, std::enable_if_t<std::is_integral<K>::value, int> = 0>
  void nearest(const float* q, K k, std::vector<Neighbor>& out) const {
    detail::query_nearest(source(), q, detail::answer_count(k), out);
  }
  template <class K, std::enable_if_t<std::is_integral<K>::value, int> = 0>
  void nearest(const double* q, K k, std::vector<Neighbor>& out) const {
    detail::query_nearest(source(), q, detail::answer_count(k), out);
  }
  std::vector<Neighbor> within(const float* q, double radius, std::size_t max_count = kNoLimit) const {
    std::vector<Neighbor> out;
    within(q, radius, max_count, out);
    return out;
  }
  std::vector<Neighbor> within(const double* q, double radius, std::size_t max_count = kNoLimit) const {
    std::vector<Neighbor> out;
    within(q, radius, max_count, out);
    return out;
  }
  void within(const float* q, double radius, std::size_t max_count, std::vector<Neighbor>& out) const {
    detail::query_within(source(), q, radius, max_count, out);
  }
  void within(const double* q, double radius, std::size_t max_count, std::vector<Neighbor>& out) const {
    detail::query_within(source(), q, radius, max_count, out);
  }
  void nearest_batch(const float* queries, std::size_t m, int k, Position* positions, double* distances,
                     unsigned threads = 0) const {
    detail::query_batch(source(), queries, m, k, positions, distances, threads);
  }
  void nearest_batch(const double* queries, std::size_t m, int k, Position* positions, double* distances,
                     unsigned threads = 0) const {
    detail::query_batch(source(), queries, m, k, positions, distances, threads);
  }

 protected:
  // Only as the base of an index: never destroyed through this type.
  ~Queries() = default;

 private:
  const detail::QuerySource& source() const { return static_cast<const Index&>(*this).query_source(); }
};

}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_QUERIES_H
