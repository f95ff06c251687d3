// index.h: the planner API's indexes over a Space: a static index over a
// fixed array of points, a growing index that takes insertions and removals,
// and Index<T>, the growing index with one payload per point.
//
// All three answer the queries of queries.h, exact: the nearest point, the k
// nearest, and the points within a radius, under the distance that space.h defines, the same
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvat/planner/queries.h"
#include "zorvat/planner/position_map.h"
#include "zorvat/planner/space.h"

namespace Zorvat {

namespace detail {
class StaticImpl;
class GrowingImpl;
}  // namespace detail

// An exact index over a fixed array of points (a row a point), the twin of
// QEL. It copies the points, so the caller's array may go after the build.
class StaticIndex : public Queries<StaticIndex> {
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

  // The stored coordinates of a row (quaternion blocks normalised) into out.
  // Throws std::out_of_range for a position that is not a row.
  void point(Position position, float* out) const;
  // Bytes held by the index.
  std::size_t memory_bytes() const;

 private:
  friend class Queries<StaticIndex>;
  const detail::QuerySource& query_source() const;
  std::unique_ptr<detail::StaticImpl> impl_;
};

// A growing index of points without payloads: insert returns the point's
// position, remove takes it. Storage grows as needed. Older points live in
// a few kd-trees of doubling sizes, merged as the index grows; the newest
// ones, which no tree holds yet, are scanned. Each insertion costs amortised
// O(log n) tree building; a removed point stops answering at once, and its
// memory is reclaimed when the tree holding it is next rebuilt.
class GrowingIndex : public Queries<GrowingIndex> {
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
  // Stores count points (rows of dim() floats) as the positions from
  // next_position() on, and returns the first. All of them or none: for a
  // row insert would refuse (std::invalid_argument naming the row), beyond
  // 2^31 - 1 insertions (std::length_error) and when memory runs out
  // (std::bad_alloc), the index is unchanged, next_position() included. A
  // batch large enough goes into one new tree, built once.
  Position insert_batch(const float* points, std::size_t count);
  // Room for this many live points without growing (a hint). Throws
  // std::length_error (index unchanged) for a count no memory could hold,
  // such as SIZE_MAX, whether or not the index is empty.
  void reserve(std::size_t count);
  // Removes a live point: it never answers again. Throws std::out_of_range
  // (index unchanged) when position names no live point, for example when
  // it was removed already.
  void remove(Position position);
  bool contains(Position position) const;
  // Removes every point; positions go on from where they were.
  void clear();

  // The stored coordinates of a live point (quaternion blocks normalised).
  // Throws std::out_of_range as remove does.
  void point(Position position, float* out) const;
  // The positions of the live points, in insertion order.
  std::vector<Position> positions() const;
  // Bytes held by the index.
  std::size_t memory_bytes() const;

 private:
  friend class Queries<GrowingIndex>;
  template <class T>
  friend class Index;
  const detail::QuerySource& query_source() const;
  std::unique_ptr<detail::GrowingImpl> impl_;
};

// The growing index with a payload per point: what a planner stores with a
// configuration (a tree node, a state pointer). T needs only to be
// move-constructible: payloads are moved in, never copied, and destroyed when
// their point is removed. A payload whose moves cannot throw is stored in
// place; any other is moved once into a block of its own, so that growing
// the storage never moves it and cannot fail halfway. A reference to a
// payload stays valid until the next insertion or clear(), or the removal
// of its own point: removing other points moves no payload, so a planner
// may hold one node while it prunes others. The payloads' memory follows
// the live points, not the positions ever handed out.
template <class T>
class Index : public Queries<Index<T>> {
  using Held = std::conditional_t<std::is_nothrow_move_constructible<T>::value &&
                                      std::is_nothrow_move_assignable<T>::value,
                                  T, std::unique_ptr<T>>;
  static Held hold(T&& payload) {
    if constexpr (std::is_same<Held, T>::value)
      return std::move(payload);
    else
      return std::make_unique<T>(std::move(payload));
  }
  static const T& open(const Held& held) {
    if constexpr (std::is_same<Held, T>::value)
      return held;
    else
      return *held;
  }

 public:
  explicit Index(const Space& space) : points_(space) {}

  const Space& space() const { return points_.space(); }
  int dim() const { return points_.dim(); }
  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }

  // As GrowingIndex::insert. Everything that can throw (room for the
  // payload, its move, the point's insertion) comes before the payload is
  // stored, which cannot throw.
  Position insert(const float* point, T payload) {
    payloads_.tidy();
    payloads_.reserve_one();
    Held held = hold(std::move(payload));
    const Position p = points_.insert(point);
    payloads_.push(std::move(held));
    return p;
  }
  // As GrowingIndex::reserve.
  void reserve(std::size_t count) {
    points_.reserve(count);
    payloads_.reserve_live(count);
  }
  // As GrowingIndex::remove; the payload is destroyed. The memory of
  // removed payloads is reclaimed at later insertions, which alone move
  // payloads.
  void remove(Position position) {
    points_.remove(position);
    payloads_.erase(position);
  }
  bool contains(Position position) const { return points_.contains(position); }
  // As GrowingIndex::clear, releasing the payloads' memory too.
  void clear() {
    points_.clear();
    payloads_.clear(points_.next_position());
  }

  // The payload of a live point; std::out_of_range otherwise.
  T& payload(Position position) { return *checked(position); }
  const T& payload(Position position) const { return *checked(position); }
  void point(Position position, float* out) const { points_.point(position, out); }

  // Iteration over the live points in insertion order: each entry gives the
  // position and the payload.
  struct Entry {
    Position position;
    const T& payload;
  };
  class const_iterator {
   public:
    Entry operator*() const { return {owner_->payloads_.position_of(i_), open(*owner_->payloads_.slot(i_))}; }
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
      while (i_ < owner_->payloads_.slots() && !owner_->payloads_.slot(i_).has_value()) ++i_;
    }
    const Index* owner_;
    std::size_t i_;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, payloads_.slots()); }

  // The underlying index of positions.
  const GrowingIndex& points() const { return points_; }
  // Bytes held by the index and its payloads' slots (not counting memory
  // that payloads own themselves).
  std::size_t memory_bytes() const { return points_.memory_bytes() + payloads_.memory_bytes(); }

 private:
  friend class Queries<Index>;
  const detail::QuerySource& query_source() const { return points_.query_source(); }

  const T* checked(Position position) const {
    const Held* held = payloads_.find(position);
    if (held == nullptr) throw std::out_of_range("Index: no live point at position " + std::to_string(position));
    return &open(*held);
  }
  T* checked(Position position) { return const_cast<T*>(static_cast<const Index*>(this)->checked(position)); }

  GrowingIndex points_;
  // The payloads of the live positions, in step with points_.
  detail::PositionMap<Held> payloads_;
};

}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_INDEX_H
