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

// ---- static index ----

std::string encode_static(const Space& space, const Tree& tree);

struct LoadedStatic {
  std::optional<Space> space;
  std::optional<Tree> tree;
  std::vector<std::uint32_t> tree_row;  // position -> row of the tree
};
// Every check of the format and of the tree's invariants is made here.
LoadedStatic decode_static(const std::string& file, const char* who);

// ---- growing index ----

struct SavedPart {
  const Tree* tree;
  Position first;
  Position end;
};
struct GrowingState {
  const Space* space;
  std::vector<SavedPart> parts;
  const std::vector<float>* tail_rows;
  const std::vector<std::uint32_t>* tail_ids;
  Position tail_first;
  Position cleared_at;
  Position next;
  const PositionMap<std::uint32_t>* table;
};
std::string encode_growing(const GrowingState& state, const PayloadBlob* payloads);

struct LoadedGrowing {
  struct Part {
    Tree tree;
    Position first;
    Position end;
    std::size_t removed;
  };
  std::optional<Space> space;
  std::vector<Part> parts;
  std::vector<float> tail_rows;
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
LoadedGrowing decode_growing(const std::string& file, PayloadBlob* payloads, std::size_t tail_limit,
                             const char* who);

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_SAVED_FORMAT_H
