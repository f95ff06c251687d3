// element_table.h: the adapter's one copy of each stored element, with its
// state, found by the index position the element was given; and, once the
// first removal asks for it, the way back from an element to its
// positions.
//
// Both are open-addressing tables whose size follows the live elements:
// they double when half full and halve when less than an eighth full, so
// that a planner that adds and removes for days holds memory for what it
// keeps, not for what it ever held. The positions themselves are the
// index's (insertion numbers, never reused).
#ifndef ZORVAT_OMPL_ELEMENT_TABLE_H
#define ZORVAT_OMPL_ELEMENT_TABLE_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <ompl/base/State.h>

#include "zorvat/planner/index.h"

namespace Zorvat {
namespace detail {

// Requires: copying and assigning _T never throws, and _T is default
// constructible (OMPL's element types are pointers and integers).
template <typename _T>
class OmplElementTable {
 public:
  struct Entry {
    Position position = kNoPosition;  // kNoPosition marks an empty slot
    _T data{};
    const ::ompl::base::State* state = nullptr;
  };

  std::size_t size() const { return size_; }
  std::size_t memory_bytes() const { return entries_.capacity() * sizeof(Entry) + keys_.capacity() * sizeof(Position); }

  // The entry of a stored position. Requires: position is stored.
  const Entry& at(Position position) const {
    std::size_t i = slotOf(position);
    while (entries_[i].position != position) i = (i + 1) & mask_;
    return entries_[i];
  }

  // Room for count elements without growing. Throws std::bad_alloc, the
  // table unchanged.
  void reserve(std::size_t count) {
    if (count * kMaxLoad > entries_.size()) rehash(capacityFor(count));
    if (keyed_ && count * kMaxLoad > keys_.size()) rehashKeys(capacityFor(count));
  }

  // Stores data and state under a new position. Throws std::bad_alloc, the
  // table unchanged (growing builds the larger table aside).
  void insert(Position position, const _T& data, const ::ompl::base::State* state) {
    reserve(size_ + 1);
    std::size_t i = slotOf(position);
    while (entries_[i].position != kNoPosition) i = (i + 1) & mask_;
    entries_[i].data = data;
    entries_[i].state = state;
    entries_[i].position = position;
    ++size_;
    if (keyed_) placeKey(position, data);
  }

  // Forgets a stored position. Never throws: a smaller table is made only
  // when memory allows.
  void erase(Position position) {
    if (keyed_) eraseKey(position);
    std::size_t i = slotOf(position);
    while (entries_[i].position != position) i = (i + 1) & mask_;
    eraseSlot(i);
    --size_;
    if (size_ * kShrinkLoad < entries_.size() && entries_.size() > kMinCapacity) {
      try {
        // Both tables take the same size: it holds size_ at a quarter load.
        const std::size_t capacity = entries_.size() / 2;
        rehash(capacity);
        if (keyed_) rehashKeys(capacity);
      } catch (const std::bad_alloc&) {
        // The larger tables still answer; they shrink on a later removal.
      }
    }
  }

  // The latest position (the largest) at which an element equal to data is
  // stored, or kNoPosition. The map from elements to positions is made by
  // the first call (most planners never remove): that call may throw
  // std::bad_alloc, the table unchanged.
  Position latest(const _T& data) {
    if (!keyed_) buildKeys();
    if (size_ == 0) return kNoPosition;
    Position best = kNoPosition;
    for (std::size_t i = keySlotOf(data); keys_[i] != kNoPosition; i = (i + 1) & keyMask_)
      if (keys_[i] > best && at(keys_[i]).data == data) best = keys_[i];
    return best;
  }

  // Calls f(entry) for every stored entry, in no particular order.
  template <typename F>
  void forEach(F&& f) const {
    for (const Entry& e : entries_)
      if (e.position != kNoPosition) f(e);
  }

  // Releases every slot.
  void clear() {
    // Swapped out, not assigned: assigning {} keeps the capacity.
    std::vector<Entry>().swap(entries_);
    std::vector<Position>().swap(keys_);
    mask_ = keyMask_ = 0;
    size_ = 0;
    keyed_ = false;
  }

 private:
  static constexpr std::size_t kMinCapacity = 8;
  // At most half the slots are used (probes stay short); below an eighth
  // the table halves, so that growing again takes as many insertions as
  // the shrink saved.
  static constexpr std::size_t kMaxLoad = 2;
  static constexpr std::size_t kShrinkLoad = 8;
  // 2^64 over the golden ratio: multiplying by it spreads consecutive
  // positions, and pointers whose low bits are all zero, over the table's
  // high bits.
  static constexpr std::uint64_t kGoldenMultiplier = 0x9e3779b97f4a7c15ull;

  static std::size_t capacityFor(std::size_t count) {
    std::size_t capacity = kMinCapacity;
    while (capacity < count * kMaxLoad) capacity *= 2;
    return capacity;
  }
  // The high bits of the product, as many as the table has slots for.
  static std::size_t spread(std::uint64_t key, std::size_t mask) {
    if (mask == 0) return 0;
    const std::uint64_t mixed = key * kGoldenMultiplier;
    return static_cast<std::size_t>((mixed ^ (mixed >> 32)) & mask);
  }
  std::size_t slotOf(Position position) const { return spread(static_cast<std::uint64_t>(position), mask_); }
  std::size_t keySlotOf(const _T& data) const { return spread(std::hash<_T>{}(data), keyMask_); }

  void rehash(std::size_t capacity) {
    std::vector<Entry> entries(capacity);
    const std::size_t mask = capacity - 1;
    for (const Entry& e : entries_) {
      if (e.position == kNoPosition) continue;
      std::size_t i = spread(static_cast<std::uint64_t>(e.position), mask);
      while (entries[i].position != kNoPosition) i = (i + 1) & mask;
      entries[i] = e;
    }
    entries_.swap(entries);
    mask_ = mask;
  }

  void rehashKeys(std::size_t capacity) {
    std::vector<Position> keys(capacity, kNoPosition);
    const std::size_t mask = capacity - 1;
    for (Position p : keys_) {
      if (p == kNoPosition) continue;
      std::size_t i = spread(std::hash<_T>{}(at(p).data), mask);
      while (keys[i] != kNoPosition) i = (i + 1) & mask;
      keys[i] = p;
    }
    keys_.swap(keys);
    keyMask_ = mask;
  }

  void buildKeys() {
    const std::size_t capacity = std::max(entries_.size(), kMinCapacity);
    std::vector<Position> keys(capacity, kNoPosition);
    const std::size_t mask = capacity - 1;
    forEach([&](const Entry& e) {
      std::size_t i = spread(std::hash<_T>{}(e.data), mask);
      while (keys[i] != kNoPosition) i = (i + 1) & mask;
      keys[i] = e.position;
    });
    keys_.swap(keys);
    keyMask_ = mask;
    keyed_ = true;
  }

  void placeKey(Position position, const _T& data) {
    std::size_t i = keySlotOf(data);
    while (keys_[i] != kNoPosition) i = (i + 1) & keyMask_;
    keys_[i] = position;
  }

  // Removal in linear probing without tombstones: each later entry of the
  // run moves back into the hole unless its home lies after the hole.
  template <typename Slots, typename Home, typename Empty>
  static void shiftBack(Slots& slots, std::size_t hole, std::size_t mask, Home home, Empty makeEmpty) {
    for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
      if (isEmpty(slots[j])) break;
      const std::size_t h = home(slots[j]);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    makeEmpty(slots[hole]);
  }
  static bool isEmpty(const Entry& e) { return e.position == kNoPosition; }
  static bool isEmpty(Position p) { return p == kNoPosition; }

  void eraseSlot(std::size_t hole) {
    shiftBack(entries_, hole, mask_, [this](const Entry& e) { return slotOf(e.position); },
              [](Entry& e) { e = Entry{}; });
  }

  void eraseKey(Position position) {
    std::size_t i = keySlotOf(at(position).data);
    while (keys_[i] != position) i = (i + 1) & keyMask_;
    shiftBack(keys_, i, keyMask_, [this](Position p) { return keySlotOf(at(p).data); },
              [](Position& p) { p = kNoPosition; });
  }

  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  // The positions again, placed by their element's hash: made by the first
  // latest() and kept from then on.
  std::vector<Position> keys_;
  std::size_t keyMask_ = 0;
  bool keyed_ = false;
};

// The thread-safe structure's table: each element and its state by
// position, written once by the thread that adds it, before the index
// publishes the position, and never moved or freed until the table is
// destroyed. So a query that holds a position reads its entry without a
// lock, even while another thread removes that element or clears the
// structure. The price is memory for every element ever added (about
// sizeof(Entry) each), not only the live ones; positions are never reused.
//
// Positions reach their chunk through two levels of atomic pointers (31
// bits of positions, as many as the index hands out); a missing level or
// chunk is made with a compare-and-swap by the first thread that needs it.
template <typename _T>
class OmplConcurrentElementTable {
 public:
  struct Entry {
    _T data{};
    const ::ompl::base::State* state = nullptr;
  };

  OmplConcurrentElementTable() : top_(new std::atomic<Middle*>[kTop]) {
    for (std::size_t i = 0; i < kTop; ++i) top_[i].store(nullptr, std::memory_order_relaxed);
  }
  ~OmplConcurrentElementTable() {
    for (std::size_t t = 0; t < kTop; ++t) {
      Middle* m = top_[t].load(std::memory_order_relaxed);
      if (!m) continue;
      for (std::atomic<Chunk*>& c : m->chunks) delete c.load(std::memory_order_relaxed);
      delete m;
    }
  }
  OmplConcurrentElementTable(const OmplConcurrentElementTable&) = delete;  // two owners would free each chunk twice
  OmplConcurrentElementTable& operator=(const OmplConcurrentElementTable&) = delete;

  // Writes the entry of a new position (once per position). Throws
  // std::bad_alloc when its chunk cannot be made; nothing is changed then.
  void store(Position position, const _T& data, const ::ompl::base::State* state) {
    const std::size_t u = static_cast<std::size_t>(position);
    std::atomic<Middle*>& mp = top_[u >> (kChunkBits + kMiddleBits)];
    Middle* m = mp.load(std::memory_order_acquire);
    if (!m) {
      std::unique_ptr<Middle> made(new Middle);
      if (mp.compare_exchange_strong(m, made.get(), std::memory_order_acq_rel)) m = made.release();
    }
    std::atomic<Chunk*>& cp = m->chunks[(u >> kChunkBits) & (kMiddle - 1)];
    Chunk* c = cp.load(std::memory_order_acquire);
    if (!c) {
      std::unique_ptr<Chunk> made(new Chunk);
      if (cp.compare_exchange_strong(c, made.get(), std::memory_order_acq_rel)) c = made.release();
    }
    const std::size_t i = u & (kChunk - 1);
    c->entries[i].data = data;
    c->entries[i].state = state;
    c->stored[i].store(true, std::memory_order_release);
  }

  // The entry of a position the caller learnt from the index (whose
  // publication orders the entry's writing before this read).
  const Entry& at(Position position) const {
    const std::size_t u = static_cast<std::size_t>(position);
    const Middle* m = top_[u >> (kChunkBits + kMiddleBits)].load(std::memory_order_acquire);
    const Chunk* c = m->chunks[(u >> kChunkBits) & (kMiddle - 1)].load(std::memory_order_acquire);
    return c->entries[u & (kChunk - 1)];
  }

  // Calls f(position, entry) for every stored entry, in increasing
  // position, each read after its store is seen.
  template <typename F>
  void forEach(F&& f) const {
    for (std::size_t t = 0; t < kTop; ++t) {
      const Middle* m = top_[t].load(std::memory_order_acquire);
      if (!m) continue;
      for (std::size_t k = 0; k < kMiddle; ++k) {
        const Chunk* c = m->chunks[k].load(std::memory_order_acquire);
        if (!c) continue;
        for (std::size_t i = 0; i < kChunk; ++i)
          if (c->stored[i].load(std::memory_order_acquire))
            f(static_cast<Position>((((t << kMiddleBits) | k) << kChunkBits) | i), c->entries[i]);
      }
    }
  }

  std::size_t memory_bytes() const {
    std::size_t bytes = kTop * sizeof(std::atomic<Middle*>);
    for (std::size_t t = 0; t < kTop; ++t) {
      const Middle* m = top_[t].load(std::memory_order_acquire);
      if (!m) continue;
      bytes += sizeof(Middle);
      for (const std::atomic<Chunk*>& c : m->chunks)
        if (c.load(std::memory_order_acquire)) bytes += sizeof(Chunk);
    }
    return bytes;
  }

 private:
  static constexpr int kChunkBits = 10;
  static constexpr int kMiddleBits = 10;
  static constexpr int kTopBits = 11;
  static constexpr std::size_t kChunk = std::size_t(1) << kChunkBits;
  static constexpr std::size_t kMiddle = std::size_t(1) << kMiddleBits;
  static constexpr std::size_t kTop = std::size_t(1) << kTopBits;

  struct Chunk {
    Entry entries[kChunk];
    std::atomic<bool> stored[kChunk] = {};
  };
  struct Middle {
    std::atomic<Chunk*> chunks[kMiddle] = {};
  };

  std::unique_ptr<std::atomic<Middle*>[]> top_;
};

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_OMPL_ELEMENT_TABLE_H
