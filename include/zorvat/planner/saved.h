// saved.h: what saving and loading an index share: the error a refused file
// raises and the plumbing Index<T> uses to add its payloads. The format is
// described in docs/saved-index.md.
#ifndef ZORVAT_PLANNER_SAVED_H
#define ZORVAT_PLANNER_SAVED_H

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zorvat {

// A saved index that cannot be loaded: not a saved index, another format
// version, another kind of index, damaged (the checksum differs), truncated,
// or with contents that do not make a valid index. The message names the
// problem. Loading never leaves a half-loaded index behind.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Space;

namespace detail {

// The payloads of an Index<T>, encoded by the caller's writer: one after the
// other in bytes, payload i ending at ends[i].
struct PayloadBlob {
  std::string bytes;
  std::vector<std::size_t> ends;
};

// Writes a saved index's bytes to out; throws std::runtime_error when the
// stream fails.
void write_saved(std::ostream& out, const std::string& file, const char* who);
// Writes them to a temporary file beside path and renames it into place, so
// that path holds either its old contents or the whole new file.
void write_saved(const std::string& path, const std::string& file, const char* who);
// Reads one saved index's bytes from in: exactly as many as its header
// says, so that a stream may hold several. Throws FormatError when the
// stream does not start with a saved index or ends early.
std::string read_saved(std::istream& in, const char* who);
// The same from a file, which must hold nothing after the index.
std::string read_saved(const std::string& path, const char* who);

// A space alone, in the encoding a saved index keeps it in (the Python
// bindings pickle spaces so).
std::string encode_space(const Space& space);
Space decode_space(const std::string& bytes, const char* who);

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_SAVED_H
