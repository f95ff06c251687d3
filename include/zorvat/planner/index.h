// index.h: the planner API's indexes over a Space: a static index over a
// fixed array of points, a growing index that takes insertions and removals,
// and Index<T>, the growing index with one payload per point.
//
// All three answer exact queries: the nearest point, the k nearest, and the
// points within a radius, under the distance that space.h defines, the same
// answer as a brute-force scan of the live points in double over the stored
// float coordinates. Distances come back in double. Of points at the same
// distance, the one inserted first (the lower position) comes first.
//
// Threads: const operations (every query) may run at once from any number of
// threads, on one index or many, as long as no thread modifies that index;
// different indexes may be built and modified in different threads at once.
// Each query keeps its working state in buffers of its own thread, which grow
// to the largest dimension and k asked so far and are then reused, so a
// query allocates nothing but the result vector it returns (the overloads
// that fill a caller's vector reuse its capacity).
//
// Errors never end the process: bad input throws std::invalid_argument,
// an unknown position std::out_of_range, exhausted memory std::bad_alloc,
// and an index is unchanged by an operation that throws.
#ifndef ZORVAT_PLANNER_INDEX_H
#define ZORVAT_PLANNER_INDEX_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zorvat/planner/space.h"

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
class StaticImpl;
class GrowingImpl;
}  // namespace detail

// The queries both indexes answer. q points at dim() coordinates. A query
// with a NaN or infinite coordinate finds nothing (kNoPosition, +infinity,
// or no answers); so does any query of an empty index.
//
//   nearest(q)                 the nearest point.
//   nearest(q, k)              the k nearest, nearest first (all of them when
//                              fewer than k exist); k < 1 throws
//                              std::invalid_argument.
//   within(q, r, max_count)    every point at distance <= r, nearest first,
//                              at most max_count of them (the nearest ones);
//                              a negative or NaN r throws.
//   nearest_batch(qs, m, k, positions, distances, threads)
//                              nearest(qs + i * dim(), k) for i < m, written
//                              to positions[i * k + j] and distances[i * k + j],
//                              with kNoPosition and +infinity where fewer than
//                              k exist; threads = 0 uses default_threads()
//                              (zorvat/planner/threads.h).

// An exact index over a fixed array of points (a row a point), the twin of
// QEL. It copies the points, so the caller's array may go after the build.
class StaticIndex {
 public:
  // Builds over count rows of space.dim() floats. Throws
  // std::invalid_argument for a NaN or infinite coordinate or a quaternion
  // block of length zero, naming the row and coordinate.
  StaticIndex(const Space& space, const float* points, std::size_t count);
  ~StaticIndex();
  StaticIndex(StaticIndex&&) noexcept;
  StaticIndex& operator=(StaticIndex&&) noexcept;
  StaticIndex(const StaticIndex&) = delete;  // the trees are large: move them
  StaticIndex& operator=(const StaticIndex&) = delete;

  const Space& space() const;
  int dim() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  Neighbor nearest(const float* q) const;
  std::vector<Neighbor> nearest(const float* q, int k) const;
  void nearest(const float* q, int k, std::vector<Neighbor>& out) const;
  std::vector<Neighbor> within(const float* q, double radius, std::size_t max_count = kNoLimit) const;
  void within(const float* q, double radius, std::size_t max_count, std::vector<Neighbor>& out) const;
  void nearest_batch(const float* queries, std::size_t m, int k, Position* positions, double* distances,
                     unsigned threads = 0) const;

  // The stored coordinates of a row (quaternion blocks normalised) into out.
  // Throws std::out_of_range for a position that is not a row.
  void point(Position position, float* out) const;
  // Bytes held by the index.
  std::size_t memory_bytes() const;

 private:
  std::unique_ptr<detail::StaticImpl> impl_;
};

// A growing index of points without payloads: insert returns the point's
// position, remove takes it. Storage grows as needed. Older points live in
// a few kd-trees of doubling sizes, merged as the index grows; the newest
// ones, which no tree holds yet, are scanned. Each insertion costs amortised
// O(log n) tree building; a removed point stops answering at once, and its
// memory is reclaimed when the tree holding it is next rebuilt.
class GrowingIndex {
 public:
  explicit GrowingIndex(const Space& space);
  ~GrowingIndex();
  GrowingIndex(GrowingIndex&&) noexcept;
  GrowingIndex& operator=(GrowingIndex&&) noexcept;
  GrowingIndex(const GrowingIndex&) = delete;  // the trees are large: move them
  GrowingIndex& operator=(const GrowingIndex&) = delete;

  const Space& space() const;
  int dim() const;
  // Live points.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The position the next insertion returns.
  Position next_position() const;

  // Stores a copy of the dim() coordinates of point and returns its
  // position. Throws std::invalid_argument (index unchanged) for a NaN or
  // infinite coordinate or a quaternion block of length zero, and
  // std::length_error beyond 2^31 - 1 insertions.
  Position insert(const float* point);
  // Room for this many live points without growing (a hint).
  void reserve(std::size_t count);
  // Removes a live point: it never answers again. Throws std::out_of_range
  // (index unchanged) when position names no live point, for example when
  // it was removed already.
  void remove(Position position);
  bool contains(Position position) const;
  // Removes every point; positions go on from where they were.
  void clear();

  Neighbor nearest(const float* q) const;
  std::vector<Neighbor> nearest(const float* q, int k) const;
  void nearest(const float* q, int k, std::vector<Neighbor>& out) const;
  std::vector<Neighbor> within(const float* q, double radius, std::size_t max_count = kNoLimit) const;
  void within(const float* q, double radius, std::size_t max_count, std::vector<Neighbor>& out) const;
  void nearest_batch(const float* queries, std::size_t m, int k, Position* positions, double* distances,
                     unsigned threads = 0) const;

  // The stored coordinates of a live point (quaternion blocks normalised).
  // Throws std::out_of_range as remove does.
  void point(Position position, float* out) const;
  // The positions of the live points, in insertion order.
  std::vector<Position> positions() const;
  // Bytes held by the index.
  std::size_t memory_bytes() const;

 private:
  std::unique_ptr<detail::GrowingImpl> impl_;
};

// The growing index with a payload per point: what a planner stores with a
// configuration (a tree node, a state pointer). T needs only to be
// move-constructible: payloads are moved in, never copied, and destroyed when
// their point is removed.
template <class T>
class Index {
 public:
  explicit Index(const Space& space) : points_(space) {}

  const Space& space() const { return points_.space(); }
  int dim() const { return points_.dim(); }
  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }

  // As GrowingIndex::insert; the payload is stored only once the point is.
  Position insert(const float* point, T payload) {
    payloads_.emplace_back();  // may throw: nothing is inserted yet
    Position p;
    try {
      p = points_.insert(point);
    } catch (...) {
      payloads_.pop_back();
      throw;
    }
    payloads_.back().emplace(std::move(payload));
    return p;
  }
  void reserve(std::size_t count) {
    points_.reserve(count);
    payloads_.reserve(count);
  }
  // As GrowingIndex::remove; the payload is destroyed.
  void remove(Position position) {
    points_.remove(position);
    slot(position).reset();
  }
  bool contains(Position position) const { return points_.contains(position); }
  void clear() {
    points_.clear();
    payloads_.clear();
    base_ = points_.next_position();
  }

  // The payload of a live point; std::out_of_range otherwise.
  T& payload(Position position) { return *checked(position); }
  const T& payload(Position position) const { return *checked(position); }
  void point(Position position, float* out) const { points_.point(position, out); }

  Neighbor nearest(const float* q) const { return points_.nearest(q); }
  std::vector<Neighbor> nearest(const float* q, int k) const { return points_.nearest(q, k); }
  void nearest(const float* q, int k, std::vector<Neighbor>& out) const { points_.nearest(q, k, out); }
  std::vector<Neighbor> within(const float* q, double radius, std::size_t max_count = kNoLimit) const {
    return points_.within(q, radius, max_count);
  }
  void within(const float* q, double radius, std::size_t max_count, std::vector<Neighbor>& out) const {
    points_.within(q, radius, max_count, out);
  }
  void nearest_batch(const float* queries, std::size_t m, int k, Position* positions, double* distances,
                     unsigned threads = 0) const {
    points_.nearest_batch(queries, m, k, positions, distances, threads);
  }

  // Iteration over the live points in insertion order: each entry gives the
  // position and the payload.
  struct Entry {
    Position position;
    const T& payload;
  };
  class const_iterator {
   public:
    Entry operator*() const { return {owner_->base_ + static_cast<Position>(i_), *owner_->payloads_[i_]}; }
    const_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    friend class Index;
    const_iterator(const Index* owner, std::size_t i) : owner_(owner), i_(i) { skip(); }
    void skip() {
      while (i_ < owner_->payloads_.size() && !owner_->payloads_[i_].has_value()) ++i_;
    }
    const Index* owner_;
    std::size_t i_;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, payloads_.size()); }

  // The underlying index of positions.
  const GrowingIndex& points() const { return points_; }

 private:
  std::optional<T>& slot(Position position) { return payloads_[static_cast<std::size_t>(position - base_)]; }
  const T* checked(Position position) const {
    if (!points_.contains(position))
      throw std::out_of_range("Index: no live point at position " + std::to_string(position));
    return &*payloads_[static_cast<std::size_t>(position - base_)];
  }
  T* checked(Position position) { return const_cast<T*>(static_cast<const Index*>(this)->checked(position)); }

  GrowingIndex points_;
  // Entry i: the payload of position base_ + i, empty once removed.
  std::vector<std::optional<T>> payloads_;
  Position base_ = 0;
};

}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_INDEX_H
