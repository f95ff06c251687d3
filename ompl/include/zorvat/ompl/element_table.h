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
#include <cstddef>
#include <cstdint>
#include <functional>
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

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_OMPL_ELEMENT_TABLE_H
