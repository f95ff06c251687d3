// index.h: the planner API's indexes over a Space: a static index over a
// fixed array of points, a growing index that takes insertions and removals,
// and Index<T>, the growing index with one payload per point.
//
// All three answer the queries of queries.h, exact: the nearest point, the k
// nearest, and the points within a radius, under the distance that space.h
// defines, the same answer as a brute-force scan of the live points in
// double over the stored coordinates. Distances come back in double. Of
// points at the same distance, the one inserted first (the lower position)
// comes first.
//
// Each stores its coordinates as float (Precision::Float, the default) or
// as double (Precision::Double), chosen when it is made (precision.h). Every
// function that takes or gives coordinates has a float and a double form,
// for either precision: input is converted to the index's type (a double
// rounded once to float, a float widened exactly) before it is brought to
// the canonical form, and point() converts the stored coordinates the same
// way. A double index gives every guarantee a float one does, over its
// double coordinates, at twice the memory a coordinate.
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
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvat/planner/position_map.h"
#include "zorvat/planner/precision.h"
#include "zorvat/planner/queries.h"
#include "zorvat/planner/saved.h"
#include "zorvat/planner/space.h"

namespace Zorvat {

namespace detail {
class StaticImpl;
class GrowingImpl;
struct GrowingIndexTestAccess;
}  // namespace detail

// An exact index over a fixed array of points (a row a point), the twin of
// QEL. It copies the points, so the caller's array may go after the build.
class StaticIndex : public Queries<StaticIndex> {
 public:
  // Builds over count rows of space.dim() floats or doubles, stored in the
  // precision given. Throws std::invalid_argument for a NaN or infinite
  // coordinate (after the conversion: a double beyond the float range is
  // infinite as a float) or a quaternion block of length zero, naming the
  // row and coordinate.
  StaticIndex(const Space& space, const float* points, std::size_t count, Precision precision = Precision::Float);
  StaticIndex(const Space& space, const double* points, std::size_t count, Precision precision = Precision::Float);
  // No rows (count 0) given as a null array: an empty index.
  StaticIndex(const Space& space, std::nullptr_t, std::size_t count, Precision precision = Precision::Float)
      : StaticIndex(space, static_cast<const float*>(nullptr), count, precision) {}
  ~StaticIndex();
  StaticIndex(StaticIndex&&) noexcept;
  StaticIndex& operator=(StaticIndex&&) noexcept;
  StaticIndex(const StaticIndex&) = delete;  // the trees are large: move them
  StaticIndex& operator=(const StaticIndex&) = delete;

  const Space& space() const;
  int dim() const;
  Precision precision() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The stored coordinates of a row (quaternion blocks normalised) into out,
  // converted to out's type. Throws std::out_of_range for a position that
  // is not a row.
  void point(Position position, float* out) const;
  void point(Position position, double* out) const;
  void point(Position position, std::nullptr_t) const { point(position, static_cast<float*>(nullptr)); }
  // Bytes held by the index.
  std::size_t memory_bytes() const;

  // Saving and loading (the format: docs/saved-index.md). save writes the
  // index as it is, trees and all; load restores it without rebuilding, and
  // the loaded index answers every query exactly as the saved one did. A
  // stream may hold several saved indexes one after the other: load reads
  // one and leaves the stream after it. The path variants write a
  // temporary file beside path and rename it into place, so that a crash
  // never leaves a half-written file under the real name, and refuse a
  // file with anything after the index. save throws std::runtime_error
  // when writing fails; load throws FormatError (saved.h) for a file that
  // is not a saved index of this kind, is damaged or truncated, or whose
  // contents do not make a valid index, and std::runtime_error when the
  // file cannot be opened.
  void save(std::ostream& out) const;
  void save(const std::string& path) const;
  static StaticIndex load(std::istream& in);
  static StaticIndex load(const std::string& path);

 private:
  friend class Queries<StaticIndex>;
  explicit StaticIndex(std::unique_ptr<detail::StaticImpl> impl);
  std::string encode() const;
  static StaticIndex decode(const std::string& file, const char* who);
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
  explicit GrowingIndex(const Space& space, Precision precision = Precision::Float);
  ~GrowingIndex();
  GrowingIndex(GrowingIndex&&) noexcept;
  GrowingIndex& operator=(GrowingIndex&&) noexcept;
  GrowingIndex(const GrowingIndex&) = delete;  // the trees are large: move them
  GrowingIndex& operator=(const GrowingIndex&) = delete;

  const Space& space() const;
  int dim() const;
  Precision precision() const;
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
  Position insert(const double* point);
  // Stores count points (rows of dim() floats or doubles) as the positions from
  // next_position() on, and returns the first. All of them or none: for a
  // row insert would refuse (std::invalid_argument naming the row), beyond
  // 2^31 - 1 insertions (std::length_error) and when memory runs out
  // (std::bad_alloc), the index is unchanged, next_position() included. A
  // batch large enough goes into one new tree, built once.
  Position insert_batch(const float* points, std::size_t count);
  Position insert_batch(const double* points, std::size_t count);
  Position insert_batch(std::nullptr_t, std::size_t count) {
    return insert_batch(static_cast<const float*>(nullptr), count);
  }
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

  // The stored coordinates of a live point (quaternion blocks normalised),
  // converted to out's type. Throws std::out_of_range as remove does.
  void point(Position position, float* out) const;
  void point(Position position, double* out) const;
  void point(Position position, std::nullptr_t) const { point(position, static_cast<float*>(nullptr)); }
  // The positions of the live points, in insertion order.
  std::vector<Position> positions() const;
  // Bytes held by the index.
  std::size_t memory_bytes() const;

  // Saving and loading (the format: docs/saved-index.md). save writes the
  // index as it is, trees and all; load restores it without rebuilding, and
  // the loaded index answers every query exactly as the saved one did,
  // with the same live positions and next_position(), so that positions a
  // planner kept stay valid. A
  // stream may hold several saved indexes one after the other: load reads
  // one and leaves the stream after it. The path variants write a
  // temporary file beside path and rename it into place, so that a crash
  // never leaves a half-written file under the real name, and refuse a
  // file with anything after the index. save throws std::runtime_error
  // when writing fails; load throws FormatError (saved.h) for a file that
  // is not a saved index of this kind, is damaged or truncated, or whose
  // contents do not make a valid index, and std::runtime_error when the
  // file cannot be opened.
  void save(std::ostream& out) const;
  void save(const std::string& path) const;
  static GrowingIndex load(std::istream& in);
  static GrowingIndex load(const std::string& path);

 private:
  friend class Queries<GrowingIndex>;
  friend struct detail::GrowingIndexTestAccess;
  template <class T>
  friend class Index;
  explicit GrowingIndex(std::unique_ptr<detail::GrowingImpl> impl);
  // The saved bytes: of a growing index without payloads, or with the
  // payloads given.
  std::string encode(const detail::PayloadBlob* payloads) const;
  // An index from saved bytes, which must hold payloads exactly when
  // payloads is not null (they are put there, one a live point).
  static GrowingIndex decode(const std::string& file, detail::PayloadBlob* payloads, const char* who);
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
  explicit Index(const Space& space, Precision precision = Precision::Float) : points_(space, precision) {}

  const Space& space() const { return points_.space(); }
  int dim() const { return points_.dim(); }
  Precision precision() const { return points_.precision(); }
  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }

  // As GrowingIndex::insert. Everything that can throw (room for the
  // payload, its move, the point's insertion) comes before the payload is
  // stored, which cannot throw.
  Position insert(const float* point, T payload) { return insert_point(point, std::move(payload)); }
  Position insert(const double* point, T payload) { return insert_point(point, std::move(payload)); }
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
  void point(Position position, double* out) const { points_.point(position, out); }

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

  // Saving and loading with the payloads, as GrowingIndex::save and load.
  // write(std::ostream&, const T&) writes one payload; it is called for
  // every live point in insertion order, and the stream must be good after
  // it. read(std::istream&) returns a T from a stream that holds exactly the
  // bytes its writer wrote (the format keeps each payload's length): a
  // reader that fails its stream, reads past those bytes or leaves some
  // unread is refused with FormatError, and whatever the reader throws
  // passes through. Either way no index is made.
  template <class Writer>
  void save(std::ostream& out, Writer write) const {
    detail::write_saved(out, encode(write), "Index::save");
  }
  template <class Writer>
  void save(const std::string& path, Writer write) const {
    detail::write_saved(path, encode(write), "Index::save");
  }
  template <class Reader>
  static Index load(std::istream& in, Reader read) {
    return decode(detail::read_saved(in, "Index::load"), read);
  }
  template <class Reader>
  static Index load(const std::string& path, Reader read) {
    return decode(detail::read_saved(path, "Index::load"), read);
  }

  // The underlying index of positions.
  const GrowingIndex& points() const { return points_; }
  // Bytes held by the index and its payloads' slots (not counting memory
  // that payloads own themselves).
  std::size_t memory_bytes() const { return points_.memory_bytes() + payloads_.memory_bytes(); }

 private:
  friend class Queries<Index>;
  const detail::QuerySource& query_source() const { return points_.query_source(); }

  explicit Index(GrowingIndex&& points) : points_(std::move(points)) {}

  template <class C>
  Position insert_point(const C* point, T payload) {
    payloads_.tidy();
    payloads_.reserve_one();
    Held held = hold(std::move(payload));
    const Position p = points_.insert(point);
    payloads_.push(std::move(held));
    return p;
  }

  template <class Writer>
  std::string encode(Writer& write) const {
    detail::PayloadBlob blob;
    std::ostringstream out(std::ios::out | std::ios::binary);
    blob.ends.reserve(size());
    for (std::size_t i = 0; i < payloads_.slots(); ++i) {
      const std::optional<Held>& slot = payloads_.slot(i);
      if (!slot.has_value()) continue;
      write(static_cast<std::ostream&>(out), open(*slot));
      if (!out)
        throw std::runtime_error("Index::save: the payload writer failed at position " +
                                 std::to_string(payloads_.position_of(i)));
      blob.ends.push_back(static_cast<std::size_t>(out.tellp()));
    }
    blob.bytes = out.str();
    return points_.encode(&blob);
  }

  template <class Reader>
  static Index decode(const std::string& file, Reader& read) {
    detail::PayloadBlob blob;
    Index index(GrowingIndex::decode(file, &blob, "Index::load"));
    const std::vector<Position> live = index.points_.positions();
    std::vector<Position> keys(live.begin(), live.end());
    std::vector<std::optional<Held>> values;
    values.reserve(live.size());
    std::size_t begin = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
      const std::size_t length = blob.ends[i] - begin;
      std::istringstream in(blob.bytes.substr(begin, length), std::ios::in | std::ios::binary);
      T value = read(static_cast<std::istream&>(in));
      const auto which = [&] { return "Index::load: the payload of position " + std::to_string(live[i]); };
      if (in.fail())
        throw FormatError(which() + " (" + std::to_string(length) +
                          " bytes) could not be read: its reader failed or read past its bytes");
      if (in.peek() != std::char_traits<char>::eof())
        throw FormatError(which() + ": its reader left some of its " + std::to_string(length) + " bytes unread");
      values.emplace_back(hold(std::move(value)));
      begin = blob.ends[i];
    }
    index.payloads_.assign(std::move(keys), std::move(values), index.points_.next_position());
    return index;
  }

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
