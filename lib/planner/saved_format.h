// saved_format.h: the encoding of saved indexes (docs/saved-index.md),
// between the indexes' state and bytes. Internal to the library: index.cpp
// hands its state over and takes a checked state back; saved.cpp owns the
// format.
#ifndef ZORVAT_PLANNER_SAVED_FORMAT_H
#define ZORVAT_PLANNER_SAVED_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "zorvat/planner/position_map.h"
#include "zorvat/planner/saved.h"
#include "zorvat/planner/space.h"

namespace Zorvat {
namespace detail {

// The 64-bit hash a saved index ends with: XXH64 with seed 0.
std::uint64_t saved_checksum(const unsigned char* data, std::size_t size);

// The precision a saved file's header names (Float when it names neither:
// the loader then refuses the file with the reason). Read before anything
// is checked, to choose the coordinate type the file is decoded in.
Precision saved_precision(const std::string& file);

// ---- static index ----

template <class T>
std::string encode_static(const Space& space, const TreeOf<T>& tree);

template <class T>
struct LoadedStatic {
  std::optional<Space> space;
  std::optional<TreeOf<T>> tree;
  std::vector<std::uint32_t> tree_row;  // position -> row of the tree
};
// Every check of the format and of the tree's invariants is made here; a
// file whose coordinates are not of type T is refused.
template <class T>
LoadedStatic<T> decode_static(const std::string& file, const char* who);

// ---- growing index ----

template <class T>
struct SavedPart {
  const TreeOf<T>* tree;
  Position first;
  Position end;
};
template <class T>
struct GrowingState {
  const Space* space;
  std::vector<SavedPart<T>> parts;
  const std::vector<T>* tail_rows;
  const std::vector<std::uint32_t>* tail_ids;
  Position tail_first;
  Position cleared_at;
  Position next;
  const PositionMap<std::uint32_t>* table;
};
template <class T>
std::string encode_growing(const GrowingState<T>& state, const PayloadBlob* payloads);

template <class T>
struct LoadedGrowing {
  struct Part {
    TreeOf<T> tree;
    Position first;
    Position end;
    std::size_t removed;
  };
  std::optional<Space> space;
  std::vector<Part> parts;
  std::vector<T> tail_rows;
  std::vector<std::uint32_t> tail_ids;
  Position tail_first = 0;
  Position cleared_at = 0;
  Position next = 0;
  PositionMap<std::uint32_t> table;
  std::size_t live = 0;
};
// Refuses a file of payloads when payloads is null and one without them
// when it is not; the newest points, which no tree holds, are fewer than
// tail_limit.
template <class T>
LoadedGrowing<T> decode_growing(const std::string& file, PayloadBlob* payloads, std::size_t tail_limit,
                                const char* who);

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_SAVED_FORMAT_H
