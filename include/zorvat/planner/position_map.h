// position_map.h: values keyed by the positions of a growing index, held in
// memory that follows the live entries, not every position ever handed out.
// Internal to the library: the growing index keeps its position table in
// one, Index<T> its payloads.
//
// Positions come in increasing order and are never reused. The newest live
// in a window, one slot a position from base(). When removals leave the
// window less than a quarter full, its longest end that is at least half
// full stays, and the live entries before it move to a sorted list of old
// entries, which is compacted in turn once half of it is removed. A
// compaction walks only what the removals since the last one have emptied,
// so every operation costs amortised O(1) (a lookup among the old entries
// O(log n)), and the memory stays within a small multiple of the live
// entries. Compaction happens only when the owner calls tidy(), so the owner
// decides when pointers to entries may go stale. A compaction builds its new arrays before it moves anything, and
// gives up, leaving the map as it was, when that allocation fails.
#ifndef ZORVAT_PLANNER_POSITION_MAP_H
#define ZORVAT_PLANNER_POSITION_MAP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zorvat {
namespace detail {

template <class V>
class PositionMap {
 public:
  // The positions of index.h: insertion numbers from 0 up.
  using Key = std::int64_t;

 private:
  // Compactions move values and must not fail halfway.
  static_assert(std::is_nothrow_move_constructible<V>::value && std::is_nothrow_move_assignable<V>::value,
                "PositionMap: values must move without throwing");

 public:
  // The position the next push names.
  Key end() const { return base_ + static_cast<Key>(window_.size()); }
  // Live entries.
  std::size_t size() const { return window_live_ + old_live_; }

  // Room for count more pushes that cannot throw. Throws std::length_error
  // when the window could never hold that many, and std::bad_alloc; the map
  // is unchanged either way.
  void reserve(std::size_t count) {
    if (count > window_.max_size() - window_.size())
      throw std::length_error("cannot reserve room for " + std::to_string(count) + " more points");
    window_.reserve(window_.size() + count);
  }
  // Room for live entries in all, as reserve(count - size()).
  void reserve_live(std::size_t count) { reserve(count > size() ? count - size() : 0); }
  // Room for one more push, grown geometrically.
  void reserve_one() {
    if (window_.size() == window_.capacity()) window_.reserve(std::max<std::size_t>(16, 2 * window_.capacity()));
  }

  // Stores value as the entry of end(). Cannot throw after a reserve; else
  // it may throw std::bad_alloc, the map unchanged.
  void push(V value) {
    window_.emplace_back(std::move(value));
    ++window_live_;
  }
  // Takes back the count newest entries, all of them pushed, and live,
  // since the last erase.
  void pop(std::size_t count) {
    window_.resize(window_.size() - count);
    window_live_ -= count;
  }

  V* find(Key p) {
    std::optional<V>* s = slot_of(p);
    return s != nullptr && s->has_value() ? &**s : nullptr;
  }
  const V* find(Key p) const { return const_cast<PositionMap*>(this)->find(p); }

  // Destroys the live entry of p (find(p) is not null). Cannot throw, and
  // moves no other entry: the slot is reclaimed by a later tidy().
  void erase(Key p) {
    if (p >= base_) {
      window_[static_cast<std::size_t>(p - base_)].reset();
      --window_live_;
    } else {
      old_values_[old_index(p)].reset();
      --old_live_;
    }
  }
  // Compacts the window or the old entries when removals have emptied
  // enough of them. Moves entries, so it invalidates pointers into the
  // map; cannot throw.
  void tidy() {
    if (window_.size() >= kLeastCompacted && window_live_ * 4 < window_.size()) compact_window();
    if (old_keys_.size() >= kLeastCompacted && old_live_ * 2 < old_keys_.size()) compact_old();
  }

  // Empties the map and releases its memory; the next push names from.
  void clear(Key from) {
    std::vector<Key>().swap(old_keys_);
    std::vector<std::optional<V>>().swap(old_values_);
    std::vector<std::optional<V>>().swap(window_);
    old_live_ = window_live_ = 0;
    base_ = from;
  }

  // Replaces the contents by the live entries keys[i] -> values[i] (keys
  // ascending, all below end, values all engaged), with end() == end. The
  // longest end of the key range that is at least half full becomes the
  // window, the rest old entries, so the memory is what a compaction would
  // leave. Throws std::bad_alloc with the map unchanged.
  void assign(std::vector<Key> keys, std::vector<std::optional<V>> values, Key end) {
    const std::size_t m = keys.size();
    std::size_t cut = m;  // the first entry the window holds
    for (std::size_t i = m; i-- > 0;)
      if (2 * static_cast<std::uint64_t>(m - i) >= static_cast<std::uint64_t>(end - keys[i])) cut = i;
    const Key base = cut < m ? keys[cut] : end;
    std::vector<std::optional<V>> window(static_cast<std::size_t>(end - base));
    for (std::size_t i = cut; i < m; ++i) window[static_cast<std::size_t>(keys[i] - base)] = std::move(values[i]);
    keys.resize(cut);
    values.resize(cut);
    old_keys_.swap(keys);
    old_values_.swap(values);
    old_live_ = cut;
    window_.swap(window);
    window_live_ = m - cut;
    base_ = base;
  }

  // The slots in position order, live or not: slot(i) for i < slots(),
  // with position_of(i) for a live one.
  std::size_t slots() const { return old_keys_.size() + window_.size(); }
  const std::optional<V>& slot(std::size_t i) const {
    return i < old_keys_.size() ? old_values_[i] : window_[i - old_keys_.size()];
  }
  Key position_of(std::size_t i) const {
    return i < old_keys_.size() ? old_keys_[i] : base_ + static_cast<Key>(i - old_keys_.size());
  }

  std::size_t memory_bytes() const {
    return old_keys_.capacity() * sizeof(Key) +
           (old_values_.capacity() + window_.capacity()) * sizeof(std::optional<V>);
  }

 private:
  // Smaller arrays are left alone: compacting them would save little and
  // cost a compaction every few removals.
  static constexpr std::size_t kLeastCompacted = 64;

  std::optional<V>* slot_of(Key p) {
    if (p >= base_) return p < end() ? &window_[static_cast<std::size_t>(p - base_)] : nullptr;
    const auto it = std::lower_bound(old_keys_.begin(), old_keys_.end(), p);
    if (it == old_keys_.end() || *it != p) return nullptr;
    return &old_values_[static_cast<std::size_t>(it - old_keys_.begin())];
  }
  std::size_t old_index(Key p) const {
    return static_cast<std::size_t>(std::lower_bound(old_keys_.begin(), old_keys_.end(), p) - old_keys_.begin());
  }

  // Keeps the longest end of the window that is at least half full; the
  // live entries before it join the old ones, whose positions are all
  // lower, so the old list stays sorted. The kept end is at most twice the
  // live entries, under half the window, so the window at least halves.
  void compact_window() {
    const std::size_t n = window_.size();
    std::size_t cut = n;
    std::size_t live = 0;
    std::size_t kept = 0;  // live entries from cut on
    for (std::size_t i = n; i-- > 0;) {
      if (window_[i].has_value()) ++live;
      if (2 * live >= n - i) {
        cut = i;
        kept = live;
      }
    }
    const std::size_t moving = window_live_ - kept;
    std::vector<std::optional<V>> rest;
    try {
      const std::size_t need = old_keys_.size() + moving;
      if (need > std::min(old_keys_.capacity(), old_values_.capacity())) {
        const std::size_t room = std::max(need, 2 * old_keys_.size());
        old_keys_.reserve(room);
        old_values_.reserve(room);
      }
      rest.reserve(n - cut);
    } catch (const std::bad_alloc&) {
      return;  // the memory is reclaimed at a later removal
    }
    // Nothing below allocates or throws.
    for (std::size_t i = 0; i < cut; ++i) {
      if (!window_[i].has_value()) continue;
      old_keys_.push_back(base_ + static_cast<Key>(i));
      old_values_.push_back(std::move(window_[i]));
    }
    for (std::size_t i = cut; i < n; ++i) rest.push_back(std::move(window_[i]));
    window_.swap(rest);
    base_ += static_cast<Key>(cut);
    old_live_ += moving;
    window_live_ -= moving;
  }

  // Drops the removed old entries, into arrays of their new size.
  void compact_old() {
    std::vector<Key> keys;
    std::vector<std::optional<V>> values;
    try {
      keys.reserve(old_live_);
      values.reserve(old_live_);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (std::size_t i = 0; i < old_keys_.size(); ++i) {
      if (!old_values_[i].has_value()) continue;
      keys.push_back(old_keys_[i]);
      values.push_back(std::move(old_values_[i]));
    }
    old_keys_.swap(keys);
    old_values_.swap(values);
  }

  std::vector<Key> old_keys_;  // ascending, all below base_
  std::vector<std::optional<V>> old_values_;
  std::size_t old_live_ = 0;
  std::vector<std::optional<V>> window_;  // entry i: position base_ + i
  Key base_ = 0;
  std::size_t window_live_ = 0;
};

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_POSITION_MAP_H
