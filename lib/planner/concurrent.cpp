#include "zorvat/planner/concurrent.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "engine.h"

namespace Zorvat {
namespace detail {

// Points per tail chunk. A query scans the tail row by row, so a chunk is
// kept short; turning a full one into a tree is then a few microseconds of
// the inserting thread's time.
static constexpr std::size_t kChunk = 64;
// A new tree absorbs every older tree that holds fewer than kGrowth times
// its own points, so that sizes grow geometrically from the newest tree to
// the oldest (and a point is rebuilt about log(n / kChunk) / log(kGrowth)
// times in all).
static constexpr std::size_t kGrowth = 3;
// A merge of more rows than this first merges its newest pieces, as long as
// they hold at most this many rows, and publishes them: a few milliseconds
// of building, after which queries meet one tree where they met several.
static constexpr std::size_t kStageRows = 16384;
// A tree of which more than one point in kRebuildShare is removed is rebuilt
// over its live points.
static constexpr std::size_t kRebuildShare = 4;
// Slots in which queries announce the epoch they pinned. More threads than
// this querying at the same moment still work (they share one counter);
// they only hold back the freeing of old snapshots while they run.
static constexpr std::size_t kReaderSlots = 64;
// Positions are stored in 31 bits, as in the other indexes.
static constexpr std::uint64_t kMostPoints = kIdMask;
// A tree whose positions span at most this many times its rows finds each
// row's place by a table over the span; a sparser one sorts its rows.
static constexpr std::size_t kDenseSpan = 4;
static constexpr std::size_t kNotHere = std::numeric_limits<std::size_t>::max();

static std::invalid_argument badPoint(const Metric& metric, int coordinate) {
  std::string text =
      "ConcurrentIndex::insert: coordinate " + std::to_string(coordinate) + " of the point is NaN or infinite";
  if (static_cast<Topology>(metric.codes()[static_cast<std::size_t>(coordinate)]) == Topology::Quaternion)
    text += ", or the quaternion block it starts has length zero";
  return std::invalid_argument(text);
}

static std::out_of_range noPoint(const char* who, Position p) {
  return std::out_of_range(std::string("ConcurrentIndex::") + who + ": no live point at position " + std::to_string(p));
}

// ---- pieces and snapshots -------------------------------------------------------

// The state of a row. A tree's rows are all stored; a chunk's slot is
// pending from the moment an insertion takes it until its row is written.
enum RowState : std::uint8_t { kPending = 0, kStored = 1, kGone = 2 };

// One piece of a snapshot: a tree, never modified once built, or a tail chunk,
// whose slots are taken by insertions through an atomic counter and each
// written once. Either way, past the writing of a slot, the rows' states
// are the only thing that changes under readers. T is the coordinate type.
template <class T>
struct PieceOf {
  // An empty chunk for the positions from first on: slot i holds first + i.
  PieceOf(Position first_, std::size_t dim)
      : first(first_),
        end(first_ + static_cast<Position>(kChunk)),
        rows(new T[kChunk * dim]),
        ids(new std::uint32_t[kChunk]),
        state(new std::atomic<std::uint8_t>[kChunk]) {
    for (std::size_t i = 0; i < kChunk; ++i) state[i].store(kPending, std::memory_order_relaxed);
  }

  // A tree of the positions in [first_, end_), built over rows whose ids are
  // in increasing order.
  PieceOf(const Metric& metric, std::vector<T> rows_, std::vector<std::uint32_t> ids_, Position first_, Position end_)
      : first(first_), end(end_) {
    const std::size_t n = ids_.size();
    std::vector<std::uint32_t> order(n);
    const std::size_t span = static_cast<std::size_t>(end - first);
    tree.reset(new TreeOf<T>(metric, std::move(rows_), std::move(ids_)));
    if (span <= kDenseSpan * n) {
      constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();
      std::vector<std::uint32_t> at(span, kNoRow);
      for (std::size_t j = 0; j < n; ++j)
        at[static_cast<std::size_t>(tree->id(j) - first)] = static_cast<std::uint32_t>(j);
      std::size_t k = 0;
      for (std::uint32_t j : at)
        if (j != kNoRow) order[k++] = j;
    } else {
      for (std::size_t j = 0; j < n; ++j) order[j] = static_cast<std::uint32_t>(j);
      std::sort(order.begin(), order.end(),
                [&](std::uint32_t a, std::uint32_t b) { return tree->id(a) < tree->id(b); });
    }
    by_position = std::move(order);
    state.reset(new std::atomic<std::uint8_t>[n]);
    for (std::size_t i = 0; i < n; ++i) state[i].store(kStored, std::memory_order_relaxed);
  }

  // The slots a chunk has handed out, written or pending.
  std::size_t taken() const { return std::min(reserved.load(std::memory_order_acquire), kChunk); }
  // Rows the search can meet, at most.
  std::size_t stored() const { return tree ? tree->size() : taken(); }
  std::size_t live() const { return stored() - removed.load(std::memory_order_acquire); }
  // Rows the search can meet, at most, without reading the counters that
  // every insertion into a chunk writes.
  std::size_t reach() const { return tree ? tree->size() : kChunk; }
  // A chunk whose every slot is written: from then on it changes like a tree.
  bool full_chunk() const { return !tree && written.load(std::memory_order_acquire) == kChunk; }

  // The row of position p, or kNotHere.
  std::size_t row_of(Position p) const {
    if (p < first || p >= end) return kNotHere;
    if (!tree) {
      const std::size_t slot = static_cast<std::size_t>(p - first);
      return slot < taken() && state[slot].load(std::memory_order_acquire) != kPending ? slot : kNotHere;
    }
    auto it = std::lower_bound(by_position.begin(), by_position.end(), p,
                               [&](std::uint32_t row, Position x) { return Position(tree->id(row)) < x; });
    if (it == by_position.end() || Position(tree->id(*it)) != p) return kNotHere;
    return *it;
  }
  const T* row(std::size_t r, std::size_t dim) const { return tree ? tree->row(r) : rows.get() + r * dim; }
  bool is_gone(std::size_t r) const { return state[r].load(std::memory_order_acquire) == kGone; }

  std::size_t memory_bytes(std::size_t dim) const {
    if (!tree) return sizeof(*this) + kChunk * (dim * sizeof(T) + sizeof(std::uint32_t) + 1);
    return sizeof(*this) + tree->memory_bytes() + by_position.capacity() * sizeof(std::uint32_t) + tree->size();
  }

  const Position first;
  const Position end;
  std::unique_ptr<TreeOf<T>> tree;         // null in a chunk
  std::vector<std::uint32_t> by_position;  // a tree's rows in order of position
  std::unique_ptr<T[]> rows;               // a chunk's rows and ids
  std::unique_ptr<std::uint32_t[]> ids;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state;  // per row: a RowState
  // The counters every insertion into a chunk writes, on a cache line of
  // their own, away from the fields above that every query reads.
  alignas(64) std::atomic<std::size_t> reserved{0};  // a chunk's slots handed out (may pass kChunk)
  std::atomic<std::size_t> written{0};               // and those of them written
  alignas(64) std::atomic<std::size_t> removed{0};   // incremented before a row becomes kGone
  // Under the writers' mutex, on a line apart from removed, which queries
  // read: whether a thread is rebuilding this piece, and the positions
  // removed while it does (their marks must be carried over to the tree
  // that replaces it).
  alignas(64) bool claimed = false;
  std::vector<Position> late;
};

// Pieces are shared by the snapshots that hold them. Their control blocks
// are allocated apart from them: a block's count changes at every snapshot
// that is published or freed, and beside the piece's own fields it would
// take from every query's cache the line they read.
template <class T, class... Args>
static std::shared_ptr<PieceOf<T>> makePieceOf(Args&&... args) {
  return std::shared_ptr<PieceOf<T>>(new PieceOf<T>(std::forward<Args>(args)...));
}

// The pieces of the index at one moment, in order of position. The last one
// is always the chunk that takes insertions.
template <class T>
struct SnapshotOf {
  using Piece = PieceOf<T>;
  using Snapshot = SnapshotOf;
  std::vector<std::shared_ptr<Piece>> pieces;
  std::vector<Position> firsts;
  std::uint64_t retired_at = 0;

  void add(std::shared_ptr<Piece> p) {
    firsts.push_back(p->first);
    pieces.push_back(std::move(p));
  }
  // The index of the piece whose positions include p, or kNotHere.
  std::size_t find(Position p) const {
    const auto it = std::upper_bound(firsts.begin(), firsts.end(), p);
    if (it == firsts.begin()) return kNotHere;
    const std::size_t i = static_cast<std::size_t>(it - firsts.begin()) - 1;
    return p < pieces[i]->end ? i : kNotHere;
  }
  std::size_t index_of(const Piece* piece) const {
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].get() == piece) return i;
    return kNotHere;
  }
  // A copy with pieces [from, to) replaced by replacement (none when null).
  std::unique_ptr<Snapshot> replaced(std::size_t from, std::size_t to, std::shared_ptr<Piece> replacement) const {
    std::unique_ptr<Snapshot> s(new Snapshot);
    s->pieces.reserve(pieces.size() + 1);
    s->firsts.reserve(pieces.size() + 1);
    for (std::size_t i = 0; i < from; ++i) s->add(pieces[i]);
    if (replacement) s->add(std::move(replacement));
    for (std::size_t i = to; i < pieces.size(); ++i) s->add(pieces[i]);
    return s;
  }
};

// The writers' lock. Its holders run steps of a few microseconds at most,
// and it is taken a few times per chunk of insertions, not per insertion.
// A writer that finds it held therefore spins a little and then yields its
// core between tries rather than sleeping on it: measured with eight
// inserting threads on a busy machine, the wake-up of a sleeping writer
// took a hundred microseconds on average, thirty times the steps it waited
// for, and the threads spent more time waiting for the lock than building
// trees.
class WritersLock {
 public:
  void lock() {
    lock_unless([] { return false; });
  }
  // Takes the lock, unless done() turns true first (then returns false
  // without it): for a step that any one of several writers may take, so
  // that the others, finding it under way, do not queue for the lock one
  // after the other only to find it taken.
  template <class Done>
  bool lock_unless(Done done) {
    for (int tries = 0; !mutex_.try_lock(); ++tries) {
      if (done()) return false;
      if (tries < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
    return true;
  }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kSpins = 64;
  std::mutex mutex_;
};

struct alignas(64) ReaderSlot {
  std::atomic<std::uint64_t> epoch{0};  // 0: free
};

// ---- the index ------------------------------------------------------------------

template <class T>
class ConcurrentImplOf final : public SourceOf<T> {
  using Piece = PieceOf<T>;
  using Snapshot = SnapshotOf<T>;
  using Search = SearchOf<T>;
  template <class... Args>
  static std::shared_ptr<Piece> makePiece(Args&&... args) {
    return makePieceOf<T>(std::forward<Args>(args)...);
  }

 public:
  explicit ConcurrentImplOf(const Space& sp) : space(sp), metric(sp) {
    std::unique_ptr<Snapshot> s(new Snapshot);
    s->add(makePiece(0, dim()));
    current.store(s.release());
  }
  ~ConcurrentImplOf() { delete current.load(); }
  ConcurrentImplOf(const ConcurrentImplOf&) = delete;  // two owners would free the snapshot twice
  ConcurrentImplOf& operator=(const ConcurrentImplOf&) = delete;

  std::size_t dim() const { return static_cast<std::size_t>(metric.dim()); }

  // Holds a snapshot for the life of one query. The query announces the
  // epoch it read in a free slot before it loads the snapshot pointer;
  // writers free a replaced snapshot only when every announced epoch is
  // later than the one at which it was replaced, so whatever a query may
  // have loaded stays alive until it leaves. All steps are sequentially
  // consistent, which is what makes "announced, then loaded" and
  // "replaced, then checked" comparable.
  class Pin {
   public:
    explicit Pin(const ConcurrentImplOf& impl) : impl_(impl) {
      static std::atomic<unsigned> next_hint{0};
      thread_local const unsigned hint = next_hint.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t e = impl.epoch.load();
      for (std::size_t i = 0; i < kReaderSlots && !slot_; ++i) {
        std::atomic<std::uint64_t>& s = impl.slots[(hint + i) % kReaderSlots].epoch;
        std::uint64_t free = 0;
        if (s.load(std::memory_order_relaxed) == 0 && s.compare_exchange_strong(free, e)) slot_ = &s;
      }
      if (!slot_) impl.overflow.fetch_add(1);
      snapshot_ = impl.current.load();
    }
    ~Pin() {
      if (slot_)
        slot_->store(0, std::memory_order_release);
      else
        impl_.overflow.fetch_sub(1, std::memory_order_release);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    const Snapshot& snapshot() const { return *snapshot_; }

   private:
    const ConcurrentImplOf& impl_;
    std::atomic<std::uint64_t>* slot_ = nullptr;
    const Snapshot* snapshot_ = nullptr;
  };

  // ---- queries ----

  static std::size_t population(const Snapshot& snap) {
    std::size_t n = 0;
    for (const auto& p : snap.pieces) n += p->reach();
    return n;
  }

  // Searches every piece with the results so far.
  static void collect(const Snapshot& snap, Search& s) {
    for (const auto& p : snap.pieces) {
      if (p->tree)
        s.search_tree(*p->tree);
      else
        scan_chunk(*p, s);
    }
  }

  // Scans the written slots of a chunk, in runs, skipping the pending ones.
  // The slots not yet handed out are pending too, so the scan reads the
  // states alone: the counter of slots handed out sits on the cache line
  // that every insertion writes, and reading it would cost every query a
  // transfer of that line (and slow the insertions that write it).
  static void scan_chunk(const Piece& chunk, Search& s) {
    const std::size_t n = kChunk;
    const std::size_t d = static_cast<std::size_t>(s.metric->dim());
    std::size_t i = 0;
    while (i < n) {
      while (i < n && chunk.state[i].load(std::memory_order_acquire) == kPending) ++i;
      const std::size_t from = i;
      while (i < n && chunk.state[i].load(std::memory_order_acquire) != kPending) ++i;
      if (i > from) s.scan(chunk.rows.get() + from * d, chunk.ids.get() + from, i - from);
    }
  }

  // Whether the point at p, which the search found in snap, is marked
  // removed. A piece without removals answers from its counter alone.
  static bool removed(const Snapshot& snap, Position p) {
    const std::size_t i = snap.find(p);
    if (i == kNotHere) return true;
    const Piece& piece = *snap.pieces[i];
    if (piece.removed.load(std::memory_order_acquire) == 0) return false;
    const std::size_t r = piece.row_of(p);
    return r == kNotHere || piece.is_gone(r);
  }

  // The capacity best live answers within radius of the started query s,
  // into out. The search itself does not know the marks, so a removed
  // point can take a place; when one did and places were all filled, a
  // live point may have been left out, and the search runs again with more
  // places. Places at least double each time, and once they exceed what
  // the search finds nothing is left out, so it ends.
  void answer_in(const Snapshot& snap, Search& s, std::size_t capacity, double radius,
                 std::vector<Neighbor>& out) const {
    const std::size_t pop = population(snap);
    std::size_t places = capacity;
    for (;;) {
      s.results.reset(&metric, places, radius, pop);
      collect(snap, s);
      const std::vector<Neighbor>& found = s.results.sorted();
      out.clear();
      std::size_t dropped = 0;
      for (const Neighbor& n : found) {
        if (out.size() == capacity) break;
        if (removed(snap, n.position))
          ++dropped;
        else
          out.push_back(n);
      }
      if (dropped == 0 || out.size() == capacity || found.size() < places) return;
      places = places > kNoLimit / 4 ? kNoLimit : 2 * places + dropped;
    }
  }

  // The query front's two questions, each over the snapshot pinned for it.
  const Metric& metric_of() const override { return metric; }

  void answer(Search& s, std::size_t capacity, double radius, std::vector<Neighbor>& out) const override {
    const Pin pin(*this);
    answer_in(pin.snapshot(), s, capacity, radius, out);
  }

  Neighbor answer_nearest(Search& s) const override {
    const Pin pin(*this);
    const Snapshot& snap = pin.snapshot();
    s.results.reset(&metric, 1, std::numeric_limits<double>::infinity(), population(snap));
    collect(snap, s);
    const Neighbor best = s.results.best();
    if (best.position == kNoPosition || !removed(snap, best.position)) return best;
    thread_local std::vector<Neighbor> answers;
    answer_in(snap, s, 1, std::numeric_limits<double>::infinity(), answers);
    return answers.empty() ? Neighbor{} : answers.front();
  }

  // Calls f(piece, row) for the live point at p, and returns whether there
  // is one.
  template <class F>
  bool with_live(Position p, F f) const {
    const Pin pin(*this);
    const Snapshot& snap = pin.snapshot();
    const std::size_t i = snap.find(p);
    if (i == kNotHere) return false;
    const Piece& piece = *snap.pieces[i];
    const std::size_t r = piece.row_of(p);
    if (r == kNotHere || piece.is_gone(r)) return false;
    f(piece, r);
    return true;
  }

  std::size_t memory_bytes() const {
    const Pin pin(*this);
    std::size_t bytes = sizeof(*this);
    for (const auto& p : pin.snapshot().pieces) bytes += p->memory_bytes(dim());
    return bytes;
  }

  // ---- writers ----

  using Freed = std::vector<std::unique_ptr<Snapshot>>;

  // Takes a slot of the tail chunk with one atomic step and writes the
  // point there without the writers' mutex: under many inserting threads,
  // a mutex taken per insertion made every collision a sleep and a wake-up.
  // The mutex is taken only once per chunk, to add the next one, and by the
  // thread that writes a chunk's last slot, to turn it into a tree.
  template <class In>
  Position insert(const In* point, ConcurrentHooks* hooks) {
    thread_local std::vector<T> canonical;
    canonical.resize(dim());
    const int bad = metric.canonicalise_from(point, canonical.data());
    if (bad >= 0) throw badPoint(metric, bad);
    for (;;) {
      std::shared_ptr<Piece> filled;
      Position p;
      std::exception_ptr failure;
      {
        const Pin pin(*this);  // keeps the chunk alive while this thread writes to it
        const std::shared_ptr<Piece>& tail = pin.snapshot().pieces.back();
        const std::size_t slot = tail->reserved.fetch_add(1, std::memory_order_acq_rel);
        if (slot >= kChunk) {
          add_chunk(*tail);
          continue;
        }
        p = tail->first + static_cast<Position>(slot);
        std::copy(canonical.begin(), canonical.end(), tail->rows.get() + slot * dim());
        tail->ids[slot] = static_cast<std::uint32_t>(p);
        // The slot is taken whatever happens: a point that cannot be stored
        // leaves it marked removed, and its position is never returned.
        if (static_cast<std::uint64_t>(p) >= kMostPoints)
          failure = std::make_exception_ptr(std::length_error("ConcurrentIndex::insert: at most 2^31 - 1 insertions"));
        else if (hooks) {
          try {
            hooks->stored(p);
          } catch (...) {
            failure = std::current_exception();
          }
        }
        if (failure) {
          tail->removed.fetch_add(1, std::memory_order_release);
          tail->state[slot].store(kGone, std::memory_order_release);
        } else {
          live_count.fetch_add(1, std::memory_order_relaxed);
          tail->state[slot].store(kStored, std::memory_order_release);
        }
        if (tail->written.fetch_add(1, std::memory_order_acq_rel) + 1 == kChunk) filled = tail;
      }
      if (filled) flush(filled);
      if (failure) std::rethrow_exception(failure);
      return p;
    }
  }

  // Adds a chunk after full, unless another thread has already. The
  // caller's pin keeps whatever snapshot it loads alive, so the common case,
  // where another thread has added it, needs no lock.
  void add_chunk(const Piece& full) {
    const auto added = [&] { return current.load()->pieces.back().get() != &full; };
    if (added()) return;
    Freed freed;
    if (!writers.lock_unless(added)) return;
    const std::lock_guard<WritersLock> hold(writers, std::adopt_lock);
    const Snapshot& cur = *current.load(std::memory_order_relaxed);
    if (cur.pieces.back().get() != &full) return;
    grow(cur, freed);
  }

  // Publishes cur with a new chunk after its last (the writers' mutex held).
  void grow(const Snapshot& cur, Freed& freed) {
    std::unique_ptr<Snapshot> grown =
        cur.replaced(cur.pieces.size(), cur.pieces.size(), makePiece(cur.pieces.back()->end, dim()));
    retired.reserve(retired.size() + 1);
    publish(std::move(grown), freed);
  }

  // Turns a chunk whose every slot is written into a tree, merged at once
  // with the older trees it calls for, unless a merge has already taken it
  // or clear() has dropped it. The tail must stay a chunk, so the next chunk
  // comes first if no insertion has added it yet. The point that filled the
  // chunk is stored already: a failed allocation here only leaves the chunk
  // to be scanned until a later merge takes it.
  void flush(const std::shared_ptr<Piece>& chunk) {
    std::uint64_t gen;
    std::vector<std::shared_ptr<Piece>> run;
    try {
      run.reserve(1);  // before the mutex, so that the step under it cannot fail
    } catch (const std::bad_alloc&) {
      return;
    }
    {
      Freed freed;
      const std::lock_guard<WritersLock> hold(writers);
      const Snapshot& cur = *current.load(std::memory_order_relaxed);
      if (chunk->claimed || cur.index_of(chunk.get()) == kNotHere) return;
      if (cur.pieces.back() == chunk) {
        try {
          grow(cur, freed);
        } catch (const std::bad_alloc&) {
          return;
        }
      }
      // The chunk goes straight into the merge that a tree of its points
      // would call for: one build and one publication fewer per chunk, and
      // the writers' mutex taken one time fewer.
      const Snapshot& now = *current.load(std::memory_order_relaxed);
      std::vector<std::shared_ptr<Piece>> merged = next_run(now, now.index_of(chunk.get()));
      if (!merged.empty()) {
        run = std::move(merged);
      } else {
        chunk->claimed = true;
        run.push_back(chunk);  // within the room reserved above
      }
      gen = generation;
    }
    rebuild(std::move(run), gen);
  }

  void remove(Position p, ConcurrentHooks* hooks) {
    std::shared_ptr<Piece> compact;
    std::uint64_t gen = 0;
    {
      const std::lock_guard<WritersLock> hold(writers);
      const Snapshot& cur = *current.load(std::memory_order_relaxed);
      const std::size_t i = cur.find(p);
      if (i == kNotHere) throw noPoint("remove", p);
      Piece& piece = *cur.pieces[i];
      const std::size_t r = piece.row_of(p);
      if (r == kNotHere || piece.is_gone(r)) throw noPoint("remove", p);
      if (piece.claimed) piece.late.push_back(p);  // may throw: nothing is changed yet
      if (hooks) hooks->removed(p);
      const std::size_t removed_now = piece.removed.fetch_add(1, std::memory_order_release) + 1;
      piece.state[r].store(kGone, std::memory_order_release);
      live_count.fetch_sub(1, std::memory_order_relaxed);
      if (!piece.claimed && piece.tree && removed_now * kRebuildShare > piece.tree->size()) {
        piece.claimed = true;
        compact = cur.pieces[i];
        gen = generation;
      }
    }
    // The removal has happened: a failed allocation in the rebuild only
    // postpones the reclaiming of memory.
    if (compact) rebuild({compact}, gen);
  }

  // Closes the tail chunk to new insertions and waits for those that hold a
  // slot (each is a few steps from done, and none of them needs the mutex
  // to finish), so that no payload is being stored while the hooks drop
  // them all.
  void clear(ConcurrentHooks* hooks) {
    Freed freed;
    const std::lock_guard<WritersLock> hold(writers);
    const Snapshot& cur = *current.load(std::memory_order_relaxed);
    Piece& tail = *cur.pieces.back();
    const std::size_t taken = std::min(tail.reserved.fetch_add(kChunk, std::memory_order_acq_rel), kChunk);
    for (const auto& piece : cur.pieces) {
      if (piece->tree) continue;
      const std::size_t slots = piece.get() == &tail ? taken : kChunk;
      while (piece->written.load(std::memory_order_acquire) < slots) std::this_thread::yield();
    }
    // Positions go on from the last one handed out.
    const Position next = tail.first + static_cast<Position>(taken);
    std::unique_ptr<Snapshot> empty(new Snapshot);
    empty->add(makePiece(next, dim()));
    retired.reserve(retired.size() + 1);
    if (hooks) hooks->cleared(next);
    // Rebuilds under way now publish nothing.
    ++generation;
    live_count.store(0, std::memory_order_relaxed);
    publish(std::move(empty), freed);
  }

  // Replaces the current snapshot (the writers' mutex held, room in
  // retired reserved) and moves into freed the snapshots no query can
  // still hold.
  void publish(std::unique_ptr<Snapshot> next_snapshot, Freed& freed) {
    Snapshot* old = current.exchange(next_snapshot.release());
    old->retired_at = epoch.fetch_add(1);
    retired.emplace_back(old);
    reclaim(freed);
  }

  void reclaim(Freed& freed) {
    if (overflow.load() != 0) return;
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    for (const ReaderSlot& s : slots) {
      const std::uint64_t e = s.epoch.load();
      if (e != 0) least = std::min(least, e);
    }
    // A query that announced epoch e may hold a snapshot retired at e or
    // later; those retired before e were replaced before it loaded.
    try {
      freed.reserve(freed.size() + retired.size());
    } catch (const std::bad_alloc&) {
      return;  // freed at a later call
    }
    std::size_t kept = 0;
    for (std::unique_ptr<Snapshot>& s : retired) {
      if (s->retired_at < least)
        freed.push_back(std::move(s));
      else
        retired[kept++] = std::move(s);
    }
    retired.resize(kept);
  }

  // Builds one tree over the live points of the claimed run of adjacent
  // pieces, in order of position.
  std::shared_ptr<Piece> build(const std::vector<std::shared_ptr<Piece>>& run) const {
    const std::size_t d = dim();
    std::size_t n = 0;
    for (const auto& piece : run) n += piece->live();
    std::vector<T> rows;
    std::vector<std::uint32_t> ids;
    rows.reserve(n * d);
    ids.reserve(n);
    for (const auto& piece : run) {
      const std::size_t count = piece->stored();
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t r = piece->tree ? piece->by_position[k] : k;  // a chunk here is full
        if (piece->is_gone(r)) continue;
        const T* x = piece->row(r, d);
        rows.insert(rows.end(), x, x + d);
        ids.push_back(piece->tree ? piece->tree->id(r) : piece->ids[r]);
      }
    }
    return makePiece(metric, std::move(rows), std::move(ids), run.front()->first, run.back()->end);
  }

  // Replaces the claimed run by one tree, outside the writers' mutex but
  // for the swap, then goes on with whatever merge the new tree calls for.
  // The new tree is complete before it replaces anything, so a failed
  // allocation leaves the pieces as they were (only unclaimed).
  void rebuild(std::vector<std::shared_ptr<Piece>> run, std::uint64_t gen) {
    while (!run.empty()) {
      std::shared_ptr<Piece> tree;
      try {
        tree = build(run);
      } catch (const std::bad_alloc&) {
        unclaim(run, gen);
        return;
      }
      Freed freed;
      const std::lock_guard<WritersLock> hold(writers);
      if (generation != gen) return;  // cleared meanwhile
      const Snapshot& cur = *current.load(std::memory_order_relaxed);
      const std::size_t from = cur.index_of(run.front().get());
      std::unique_ptr<Snapshot> next_snapshot;
      try {
        next_snapshot = cur.replaced(from, from + run.size(), tree->stored() > 0 ? tree : nullptr);
        retired.reserve(retired.size() + 1);
      } catch (const std::bad_alloc&) {
        release(run);
        return;
      }
      // Nothing below allocates but the next run.
      for (const auto& piece : run)
        for (Position p : piece->late) {
          const std::size_t r = tree->row_of(p);
          if (r == kNotHere || tree->is_gone(r)) continue;
          tree->removed.fetch_add(1, std::memory_order_release);
          tree->state[r].store(kGone, std::memory_order_release);
        }
      publish(std::move(next_snapshot), freed);
      run = tree->stored() > 0 ? next_run(*current.load(std::memory_order_relaxed), from) : decltype(run)();
    }
  }

  // The run that the tree at index at of snap merges with, claimed; empty
  // when it need not merge.
  std::vector<std::shared_ptr<Piece>> next_run(const Snapshot& snap, std::size_t at) {
    std::size_t count = std::max<std::size_t>(snap.pieces[at]->live(), 1);
    std::size_t from = at;
    while (from > 0) {
      const Piece& older = *snap.pieces[from - 1];
      if (older.claimed || !(older.tree || older.full_chunk())) break;
      const std::size_t live = older.live();
      if (live >= kGrowth * count) break;
      count += live;
      --from;
    }
    if (from == at) return {};
    // A merge that reaches a large tree runs for a long time, and every
    // query searches the pieces it has claimed until it is published: the
    // small ones among them are nearly scanned row by row. So the newest
    // pieces of such a run, while they are few rows in all, are merged and
    // published first; the next step of the cascade then takes the rest.
    std::size_t stage = at;
    for (std::size_t small = snap.pieces[at]->live(); count > kStageRows && stage > from + 1;) {
      small += snap.pieces[stage - 1]->live();
      if (small > kStageRows) break;
      --stage;
    }
    if (stage < at) from = stage;
    std::vector<std::shared_ptr<Piece>> run;
    try {
      run.assign(snap.pieces.begin() + static_cast<std::ptrdiff_t>(from),
                 snap.pieces.begin() + static_cast<std::ptrdiff_t>(at + 1));
    } catch (const std::bad_alloc&) {
      return {};
    }
    for (const auto& piece : run) piece->claimed = true;
    return run;
  }

  void unclaim(const std::vector<std::shared_ptr<Piece>>& run, std::uint64_t gen) {
    const std::lock_guard<WritersLock> hold(writers);
    if (generation == gen) release(run);
  }
  // The writers' mutex held.
  static void release(const std::vector<std::shared_ptr<Piece>>& run) {
    for (const auto& piece : run) {
      piece->claimed = false;
      piece->late.clear();
    }
  }

  // What one thread writes often sits on a cache line apart from what every
  // query reads, so that writing it does not slow the queries.
  Space space;
  Metric metric;
  alignas(64) std::atomic<std::size_t> live_count{0};

  // Read by every query, written at each publication.
  alignas(64) std::atomic<Snapshot*> current{nullptr};
  std::atomic<std::uint64_t> epoch{1};
  mutable ReaderSlot slots[kReaderSlots];
  alignas(64) mutable std::atomic<std::size_t> overflow{0};

  // The writers' state, under this mutex.
  alignas(64) WritersLock writers;
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<Snapshot>> retired;

  template <class Out>
  void point(Position position, Out* out) const {
    const std::size_t d = dim();
    const bool found = with_live(position, [&](const Piece& piece, std::size_t r) {
      const T* x = piece.row(r, d);
      for (std::size_t c = 0; c < d; ++c) out[c] = static_cast<Out>(x[c]);
    });
    if (!found) throw noPoint("point", position);
  }
};

// The concurrent index of either precision. Its alternatives are built in
// place and never moved.
class ConcurrentImpl {
 public:
  ConcurrentImpl(const Space& space, Precision precision) : of(make(space, precision)) {}
  std::variant<ConcurrentImplOf<float>, ConcurrentImplOf<double>> of;

 private:
  static decltype(of) make(const Space& space, Precision precision) {
    if (precision == Precision::Double) return decltype(of)(std::in_place_type<ConcurrentImplOf<double>>, space);
    return decltype(of)(std::in_place_type<ConcurrentImplOf<float>>, space);
  }
};

}  // namespace detail

// ---- public class ---------------------------------------------------------------

namespace {
// Calls body with the index's implementation of its precision.
template <class Ptr, class Body>
decltype(auto) with(const Ptr& impl, Body body) {
  if (!impl) throw std::logic_error("ConcurrentIndex: the index was moved from");
  return std::visit(body, impl->of);
}
}  // namespace

ConcurrentIndex::ConcurrentIndex(const Space& space, Precision precision)
    : impl_(new detail::ConcurrentImpl(space, precision)) {}
ConcurrentIndex::~ConcurrentIndex() = default;
ConcurrentIndex::ConcurrentIndex(ConcurrentIndex&&) noexcept = default;
ConcurrentIndex& ConcurrentIndex::operator=(ConcurrentIndex&&) noexcept = default;

const Space& ConcurrentIndex::space() const {
  return with(impl_, [](const auto& impl) -> const Space& { return impl.space; });
}
int ConcurrentIndex::dim() const {
  return with(impl_, [](const auto& impl) { return impl.metric.dim(); });
}
Precision ConcurrentIndex::precision() const {
  return with(impl_, [](const auto& impl) { return impl.precision(); });
}
std::size_t ConcurrentIndex::size() const {
  return with(impl_, [](const auto& impl) { return impl.live_count.load(std::memory_order_relaxed); });
}

Position ConcurrentIndex::insert(const float* point) { return insert(point, nullptr); }
Position ConcurrentIndex::insert(const double* point) { return insert(point, nullptr); }
Position ConcurrentIndex::insert(const float* point, detail::ConcurrentHooks* hooks) {
  return with(impl_, [&](auto& impl) { return impl.insert(point, hooks); });
}
Position ConcurrentIndex::insert(const double* point, detail::ConcurrentHooks* hooks) {
  return with(impl_, [&](auto& impl) { return impl.insert(point, hooks); });
}
void ConcurrentIndex::remove(Position position) { remove(position, nullptr); }
void ConcurrentIndex::remove(Position position, detail::ConcurrentHooks* hooks) {
  with(impl_, [&](auto& impl) { impl.remove(position, hooks); });
}
void ConcurrentIndex::clear() { clear(nullptr); }
void ConcurrentIndex::clear(detail::ConcurrentHooks* hooks) {
  with(impl_, [&](auto& impl) { impl.clear(hooks); });
}

bool ConcurrentIndex::contains(Position position) const {
  return with(impl_, [&](const auto& impl) { return impl.with_live(position, [](const auto&, std::size_t) {}); });
}

const detail::QuerySource& ConcurrentIndex::query_source() const {
  return with(impl_, [](const auto& impl) -> const detail::QuerySource& { return impl; });
}

void ConcurrentIndex::point(Position position, float* out) const {
  with(impl_, [&](const auto& impl) { impl.point(position, out); });
}
void ConcurrentIndex::point(Position position, double* out) const {
  with(impl_, [&](const auto& impl) { impl.point(position, out); });
}

std::size_t ConcurrentIndex::memory_bytes() const {
  return with(impl_, [](const auto& impl) { return impl.memory_bytes(); });
}

}  // namespace Zorvat
