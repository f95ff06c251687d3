// concurrent.h: the planner API's index for many threads at once:
// ConcurrentIndex, which any number of threads may insert into, remove from
// and query at the same time, and ConcurrentIndexOf<T>, the same with one
// payload per point.
//
// The queries and the distance are those of index.h (the same Space, the
// same exact answers in double, the same order of ties, the same choice of
// float or double storage and the same conversion of input of the other
// type); only the rule on threads differs. What index.h says of errors holds here too: bad input
// throws std::invalid_argument, an unknown position std::out_of_range,
// exhausted memory std::bad_alloc, and an operation that throws leaves the
// index as it was.
//
// What a query sees. Each query is exact over a set of points that
// contains every point whose insert returned before the query began and no
// point whose remove returned before it began; a point inserted or removed
// while the query runs may or may not count. ("Before" is the order the
// caller's own synchronisation establishes: a thread's own earlier calls,
// or calls of other threads that it has synchronised with.) A query never
// returns a position that was never inserted. Positions are unique across
// all threads and never reused, not even after clear().
//
// How it works, and why those guarantees hold. The points live in a short
// list of pieces, published together as one immutable snapshot: kd-trees of
// geometrically growing sizes, never modified once published, and an
// append-only tail of fixed-capacity chunks, whose slots insertions take
// with one atomic increment and publish one by one with a release store. A
// query pins the current snapshot (it announces the snapshot's epoch in a
// slot of its own, so that the snapshot is not freed under it), searches
// every piece with the same engine as the other indexes, and drops from its
// answers the points marked removed. A removal is one atomic mark per point,
// checked by every query after its search; when a removed point took a place
// among the answers, the search is rerun with more places, so the answer
// stays exact over the live points. An insertion writes its row into its
// slot without any lock. The writers coordinate through one mutex for the
// rest, held only for short, bounded steps: adding a chunk, setting a
// removal mark, swapping the snapshot pointer. The thread that writes a
// chunk's last slot builds, outside the mutex, one tree of the chunk and
// the older trees that are not much larger (a merge that reaches a large
// tree first merges and publishes its small pieces, so that queries stop
// meeting them early); the new tree is published with one pointer swap,
// and the snapshot it replaces is freed once no query pins it. Several
// threads may be building disjoint trees at once. A tree of which more
// than a quarter is removed is rebuilt without those points by the
// remover, so memory follows the live points under any churn of insertions
// and removals.
//
// Progress. Queries never wait for anything: no lock, no retry on a
// conflict with a writer. Pinning is a bounded number of atomic steps (one
// compare-and-swap on the caller's slot in the common case), the search
// walks a snapshot that nothing modifies, and the rerun for removed answers
// at least doubles its places each time, so it ends after a few. Queries are
// wait-free in that sense; the one thing they may wait on is the memory
// allocator, when an answer vector or the thread's search buffers grow.
// Insertions take no lock, with two exceptions: one that finds the tail
// chunk full takes the writers' mutex to add the next chunk (unless another
// thread does so first: then it waits for that step instead of queueing for
// the mutex), and the one that fills a chunk takes it to claim the pieces
// of its merge and to publish the merged tree (spending the amortised
// O(log n) building time outside it). Removals and clear() take the mutex,
// for steps whose length does not grow with the index. So writers block
// each other only for bounded steps, and no writer ever waits for a query;
// clear() also waits for the insertions already under way, each a few
// steps from done.
//
// Cost. A query costs what a GrowingIndex query costs, plus one pin and the
// removal check of its answers. An insertion costs amortised O(log n) tree
// building, as in GrowingIndex, done by the inserting threads themselves.
#ifndef ZORVAT_PLANNER_CONCURRENT_H
#define ZORVAT_PLANNER_CONCURRENT_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zorvat/planner/index.h"
#include "zorvat/planner/space.h"

namespace Zorvat {

class ConcurrentIndex;

namespace detail {
class ConcurrentImpl;
// What a payload index stores beside the points, called by the index so
// that a payload is in place before any query can return its position and
// is gone once its removal returns.
class ConcurrentHooks {
 public:
  // Called by the inserting thread before the point at position is
  // published, at the same time as other insertions' calls (never twice
  // for one position); throwing cancels the insertion.
  virtual void stored(Position position) = 0;
  // Called with the writers' mutex held when the live point at position is
  // removed. Must not throw.
  virtual void removed(Position position) noexcept = 0;
  // Called with the writers' mutex held when clear() removes every point,
  // while no insertion is under way; next is the first position that
  // insertions will hand out afterwards. Must not throw.
  virtual void cleared(Position next) noexcept = 0;

 protected:
  ~ConcurrentHooks() = default;
};
// Insertion with hooks, for a structure that keeps its own table by
// position beside a ConcurrentIndex (the OMPL adapter's thread-safe one):
// its entry is then in place before any query can return the position.
struct ConcurrentInsertion {
  static Position insert(ConcurrentIndex& index, const float* point, ConcurrentHooks& hooks);
  static Position insert(ConcurrentIndex& index, const double* point, ConcurrentHooks& hooks);
};
}  // namespace detail

// A concurrent index of points without payloads. Every member function may
// be called from any number of threads at once, except construction,
// destruction and the moves, which need the index to themselves. The
// queries are the front's (queries.h), as for every index; each query of a
// batch pins a snapshot of its own.
class ConcurrentIndex : public Queries<ConcurrentIndex> {
 public:
  explicit ConcurrentIndex(const Space& space, Precision precision = Precision::Float);
  ~ConcurrentIndex();
  ConcurrentIndex(ConcurrentIndex&&) noexcept;
  ConcurrentIndex& operator=(ConcurrentIndex&&) noexcept;
  ConcurrentIndex(const ConcurrentIndex&) = delete;  // the trees are large: move them
  ConcurrentIndex& operator=(const ConcurrentIndex&) = delete;

  const Space& space() const;
  int dim() const;
  Precision precision() const;
  // Live points: exact when no thread modifies the index, otherwise a value
  // it had during the call.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // As GrowingIndex::insert. Threads that insert at once get distinct
  // positions (each point's position is fixed before it is stored, so they
  // need not come back in the order of the calls' return).
  Position insert(const float* point);
  Position insert(const double* point);
  // As GrowingIndex::remove. Of two threads removing the same point, one
  // succeeds and the other gets std::out_of_range.
  void remove(Position position);
  bool contains(Position position) const;
  // Removes every point inserted before the call (and those whose insertion
  // overlaps it); positions go on from where they were.
  void clear();


  // The stored coordinates of a live point (quaternion blocks normalised),
  // converted to out's type. Throws std::out_of_range as remove does.
  void point(Position position, float* out) const;
  void point(Position position, double* out) const;
  void point(Position position, std::nullptr_t) const { point(position, static_cast<float*>(nullptr)); }
  // Bytes held by the pieces of the current snapshot (older snapshots that a
  // query still pins are not counted).
  std::size_t memory_bytes() const;

 private:
  friend class Queries<ConcurrentIndex>;
  template <class T>
  friend class ConcurrentIndexOf;
  friend struct detail::ConcurrentInsertion;
  const detail::QuerySource& query_source() const;
  Position insert(const float* point, detail::ConcurrentHooks* hooks);
  Position insert(const double* point, detail::ConcurrentHooks* hooks);
  void remove(Position position, detail::ConcurrentHooks* hooks);
  void clear(detail::ConcurrentHooks* hooks);

  std::unique_ptr<detail::ConcurrentImpl> impl_;
};

// The concurrent index with a payload per point, what a parallel planner
// keeps with each configuration (a tree node, a state pointer). T needs only
// to be move-constructible: payloads are moved in, never copied, and
// destroyed when their point is removed or cleared.
//
// A payload is stored before its point can be found by any query, so a
// position that a query returns has its payload in place. payload() returns
// a reference that stays valid until the point is removed: reading it
// while another thread removes the point is the caller's race, as with any
// object another thread destroys. Payloads are not synchronised with each
// other: two threads that modify one payload need a lock of their own.
template <class T>
class ConcurrentIndexOf : public Queries<ConcurrentIndexOf<T>> {
 public:
  explicit ConcurrentIndexOf(const Space& space, Precision precision = Precision::Float)
      : points_(space, precision) {}
  ConcurrentIndexOf(const ConcurrentIndexOf&) = delete;  // two owners would destroy each payload twice
  ConcurrentIndexOf& operator=(const ConcurrentIndexOf&) = delete;

  const Space& space() const { return points_.space(); }
  int dim() const { return points_.dim(); }
  Precision precision() const { return points_.precision(); }
  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }

  // As ConcurrentIndex::insert; the payload is stored only once the point is.
  Position insert(const float* point, T payload) {
    Storing storing(slots_, payload);
    return points_.insert(point, &storing);
  }
  Position insert(const double* point, T payload) {
    Storing storing(slots_, payload);
    return points_.insert(point, &storing);
  }
  // As ConcurrentIndex::remove; the payload is destroyed.
  void remove(Position position) {
    Removing removing(slots_);
    points_.remove(position, &removing);
  }
  bool contains(Position position) const { return points_.contains(position); }
  void clear() {
    Removing removing(slots_);
    points_.clear(&removing);
  }

  // The payload of a live point; std::out_of_range otherwise.
  T& payload(Position position) { return *checked(position); }
  const T& payload(Position position) const { return *checked(position); }
  void point(Position position, float* out) const { points_.point(position, out); }
  void point(Position position, double* out) const { points_.point(position, out); }


  // The underlying index of positions.
  const ConcurrentIndex& points() const { return points_; }
  std::size_t memory_bytes() const { return points_.memory_bytes() + slots_.memory_bytes(); }

 private:
  friend class Queries<ConcurrentIndexOf>;
  const detail::QuerySource& query_source() const { return points_.query_source(); }

  // Payloads by position, in blocks of kBlock reached through two levels of
  // atomic pointers, so that a reader finds a payload without a lock. An
  // insertion fills its own slot, making a missing level or block with a
  // compare-and-swap; removals and clear() run under the index's writers'
  // mutex. A block is freed once every position in it has come and gone,
  // so memory follows the live points; the pointer levels cost eight bytes
  // per kBlock insertions.
  class Slots {
   public:
    static constexpr int kBlockBits = 10;
    static constexpr int kMiddleBits = 10;
    static constexpr int kTopBits = 11;  // 31 bits of positions in all
    static constexpr std::size_t kBlock = std::size_t(1) << kBlockBits;
    static constexpr std::size_t kMiddle = std::size_t(1) << kMiddleBits;
    static constexpr std::size_t kTop = std::size_t(1) << kTopBits;
    // A block's count holds the positions that have come to it (live or
    // gone) above this unit, and its live payloads below, in one word, so
    // that the step that leaves it with every position come and none live
    // is one atomic step, and exactly one thread sees it.
    static constexpr std::uint64_t kCame = std::uint64_t(1) << 32;
    static constexpr std::uint64_t kDone = kBlock * kCame;

    struct Block {
      explicit Block(std::uint64_t came) : count(came * kCame) {}
      std::optional<T> slot[kBlock];
      std::atomic<std::uint64_t> count;
    };
    struct Middle {
      std::atomic<Block*> blocks[kMiddle] = {};
    };

    Slots() : top_(new std::atomic<Middle*>[kTop]) {
      for (std::size_t i = 0; i < kTop; ++i) top_[i].store(nullptr, std::memory_order_relaxed);
    }
    Slots(const Slots&) = delete;  // two owners would free each block twice
    Slots& operator=(const Slots&) = delete;
    ~Slots() {
      release_all(0);
      for (std::size_t t = 0; t < kTop; ++t) delete top_[t].load(std::memory_order_relaxed);
    }

    // The block of position p, or null.
    Block* find(Position p) const {
      const std::size_t u = static_cast<std::size_t>(p);
      Middle* m = top_[u >> (kBlockBits + kMiddleBits)].load(std::memory_order_acquire);
      if (!m) return nullptr;
      return m->blocks[(u >> kBlockBits) & (kMiddle - 1)].load(std::memory_order_acquire);
    }
    std::optional<T>& at(Block* b, Position p) const { return b->slot[static_cast<std::size_t>(p) & (kBlock - 1)]; }

    // Stores the payload of position p, its block made first if need be.
    void store(Position p, T& payload) {
      const std::size_t u = static_cast<std::size_t>(p);
      std::atomic<Middle*>& mp = top_[u >> (kBlockBits + kMiddleBits)];
      Middle* m = mp.load(std::memory_order_acquire);
      if (!m) {
        std::unique_ptr<Middle> made(new Middle);
        if (mp.compare_exchange_strong(m, made.get(), std::memory_order_acq_rel)) m = made.release();
      }
      std::atomic<Block*>& bp = m->blocks[(u >> kBlockBits) & (kMiddle - 1)];
      Block* b = bp.load(std::memory_order_acquire);
      if (!b) {
        // The positions of this block below the last clear() came before
        // it and went with it: they count as come and gone.
        const std::size_t begin = u & ~(kBlock - 1);
        const std::size_t floor = static_cast<std::size_t>(floor_);
        std::unique_ptr<Block> made(new Block(floor > begin ? std::min(floor - begin, kBlock) : 0));
        if (bp.compare_exchange_strong(b, made.get(), std::memory_order_acq_rel)) b = made.release();
      }
      try {
        at(b, p).emplace(std::move(payload));
      } catch (...) {
        arrive(b, p, kCame);  // the position has come and gone
        throw;
      }
      arrive(b, p, kCame + 1);
    }
    void removed(Position p) noexcept {
      Block* b = find(p);
      if (!b) return;
      at(b, p).reset();
      if (b->count.fetch_sub(1, std::memory_order_acq_rel) - 1 == kDone) drop(p);
    }
    // Frees every block (their payloads with them); positions from next on
    // are still to come.
    void release_all(Position next) noexcept {
      for (std::size_t t = 0; t < kTop; ++t) {
        Middle* m = top_[t].load(std::memory_order_relaxed);
        if (!m) continue;
        for (std::atomic<Block*>& bp : m->blocks) {
          delete bp.load(std::memory_order_relaxed);
          bp.store(nullptr, std::memory_order_relaxed);
        }
      }
      floor_ = next;
    }
    std::size_t memory_bytes() const {
      std::size_t bytes = kTop * sizeof(std::atomic<Middle*>);
      for (std::size_t t = 0; t < kTop; ++t) {
        Middle* m = top_[t].load(std::memory_order_acquire);
        if (!m) continue;
        bytes += sizeof(Middle);
        for (const std::atomic<Block*>& bp : m->blocks)
          if (bp.load(std::memory_order_acquire)) bytes += sizeof(Block);
      }
      return bytes;
    }

   private:
    void arrive(Block* b, Position p, std::uint64_t step) noexcept {
      if (b->count.fetch_add(step, std::memory_order_acq_rel) + step == kDone) drop(p);
    }
    void drop(Position p) noexcept {
      const std::size_t u = static_cast<std::size_t>(p);
      Middle* m = top_[u >> (kBlockBits + kMiddleBits)].load(std::memory_order_relaxed);
      std::atomic<Block*>& bp = m->blocks[(u >> kBlockBits) & (kMiddle - 1)];
      delete bp.exchange(nullptr, std::memory_order_acq_rel);
    }
    std::unique_ptr<std::atomic<Middle*>[]> top_;
    // The first position after the last clear(): written by clear() while
    // no insertion is under way, and read by the insertions after it.
    Position floor_ = 0;
  };

  class Storing final : public detail::ConcurrentHooks {
   public:
    Storing(Slots& slots, T& payload) : slots_(slots), payload_(payload) {}
    void stored(Position p) override { slots_.store(p, payload_); }  // may throw: the insertion is then undone
    void removed(Position p) noexcept override { slots_.removed(p); }
    void cleared(Position next) noexcept override { slots_.release_all(next); }

   private:
    Slots& slots_;
    T& payload_;
  };
  class Removing final : public detail::ConcurrentHooks {
   public:
    explicit Removing(Slots& slots) : slots_(slots) {}
    void stored(Position) override {}
    void removed(Position p) noexcept override { slots_.removed(p); }
    void cleared(Position next) noexcept override { slots_.release_all(next); }

   private:
    Slots& slots_;
  };

  T* checked(Position position) const {
    typename Slots::Block* b = points_.contains(position) ? slots_.find(position) : nullptr;
    std::optional<T>* s = b ? &slots_.at(b, position) : nullptr;
    if (!s || !s->has_value())
      throw std::out_of_range("ConcurrentIndexOf: no live point at position " + std::to_string(position));
    return &**s;
  }

  ConcurrentIndex points_;
  Slots slots_;
};

inline Position detail::ConcurrentInsertion::insert(ConcurrentIndex& index, const float* point,
                                                   ConcurrentHooks& hooks) {
  return index.insert(point, &hooks);
}
inline Position detail::ConcurrentInsertion::insert(ConcurrentIndex& index, const double* point,
                                                   ConcurrentHooks& hooks) {
  return index.insert(point, &hooks);
}

}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_CONCURRENT_H
