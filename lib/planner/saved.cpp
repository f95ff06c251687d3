// saved.cpp: the saved-index format (docs/saved-index.md): the header, the
// checksum, the encoding of spaces and trees, and every check a loaded file
// must pass before it becomes an index.
//
// Loading never trusts the file. The whole file is read and its checksum
// compared before anything is decoded; then every count is checked against
// the bytes that are left before anything is allocated for it, and the
// decoded trees are checked against the invariants the search relies on:
// node indexes, leaf ranges, ids, canonical finite coordinates, and boxes
// and split extents equal to what the rows make them. A file that passes
// is the state of an index the library could have built, so a file crafted
// with a valid checksum can neither make a query read out of bounds nor
// make it miss an answer.
#include "saved_format.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#define ZORVAT_POSIX_FILES 1
#endif

namespace Zorvat {
namespace detail {

namespace {

// ---- the header -----------------------------------------------------------------

// The first byte is not ASCII and the \r\n and \x1a catch a file that a text
// mode transfer has mangled.
constexpr unsigned char kMagic[8] = {0x89, 'Z', 'R', 'V', 'T', '\r', '\n', 0x1a};
constexpr std::uint32_t kVersion = 1;
// Written little-endian like every field; read back in another order it
// shows what the writer did.
constexpr std::uint32_t kByteOrderMark = 0x01020304u;
constexpr std::uint32_t kKindStatic = 1;
constexpr std::uint32_t kKindGrowing = 2;
constexpr std::uint32_t kKindPayload = 3;
constexpr std::uint32_t kPrecisionFloat = 1;
constexpr std::uint32_t kPrecisionDouble = 2;
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kChecksumBytes = 8;

const char* kind_name(std::uint32_t kind) {
  switch (kind) {
    case kKindStatic:
      return "a static index";
    case kKindGrowing:
      return "a growing index";
    case kKindPayload:
      return "an index with payloads";
    default:
      return "an unknown kind of index";
  }
}

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
constexpr bool kLittleHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#elif defined(_WIN32)
constexpr bool kLittleHost = true;
#else
constexpr bool kLittleHost = false;  // field by field: right on any host
#endif

std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

// ---- the checksum ---------------------------------------------------------------

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ull;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t round64(std::uint64_t acc, std::uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; }
std::uint64_t merge64(std::uint64_t acc, std::uint64_t v) { return (acc ^ round64(0, v)) * kP1 + kP4; }

// ---- writing --------------------------------------------------------------------

class Encoder {
 public:
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(bits);
  }
  void f32s(const float* p, std::size_t n) {
    if (n > 0) bulk(p, n);  // p may be null
  }
  void f64s(const double* p, std::size_t n) {
    if (n > 0) bulk(p, n);
  }
  // Coordinates in their own width: f32 for floats, f64 for doubles.
  void value(float v) { f32(v); }
  void value(double v) { f64(v); }
  void values(const float* p, std::size_t n) { f32s(p, n); }
  void values(const double* p, std::size_t n) { f64s(p, n); }
  void u32s(const std::uint32_t* p, std::size_t n) {
    if (n > 0) bulk(p, n);
  }
  void bytes(const std::string& b) { out_ += b; }
  std::string take() { return std::move(out_); }

  void space(const Space& s) {
    u32(static_cast<std::uint32_t>(s.dim()));
    u32(s.combine() == Combine::Sum ? 1u : 0u);
    u32(static_cast<std::uint32_t>(s.components().size()));
    for (const Component& c : s.components()) {
      u32(static_cast<std::uint32_t>(static_cast<int>(c.kind)));
      u32(static_cast<std::uint32_t>(c.count));
    }
    for (double f : s.factors()) f64(f);
  }

  template <class T>
  void tree(const TreeOf<T>& t, int dim) {
    const std::size_t n = t.size();
    u64(n);
    if (n == 0) return;
    values(t.rows().data(), n * static_cast<std::size_t>(dim));
    u32s(t.ids().data(), n);
    u64(t.nodes().size());
    for (const NodeOf<T>& node : t.nodes()) {
      u32(static_cast<std::uint32_t>(node.coord));
      value(node.lo_max);
      value(node.hi_min);
      u32(node.link);
      u32(node.end);
    }
    values(t.box_lo(), static_cast<std::size_t>(dim));
    values(t.box_hi(), static_cast<std::size_t>(dim));
  }

  // Room for the header, filled in by finish, and for about this many
  // bytes after it.
  void start_file(std::size_t body_bytes) {
    out_.reserve(kHeaderBytes + body_bytes + kChecksumBytes);
    out_.assign(kHeaderBytes, '\0');
  }
  // The whole file: the header, the body written since start_file, the
  // checksum.
  std::string finish(std::uint32_t kind, std::uint32_t precision) {
    const std::size_t body = out_.size() - kHeaderBytes;
    Encoder head;
    head.out_.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
    head.u32(kVersion);
    head.u32(kByteOrderMark);
    head.u32(kind);
    head.u32(precision);
    head.u64(body);
    out_.replace(0, kHeaderBytes, head.out_);
    u64(saved_checksum(reinterpret_cast<const unsigned char*>(out_.data()), out_.size()));
    return std::move(out_);
  }

 private:
  template <class V>
  void bulk(const V* p, std::size_t n) {
    static_assert(sizeof(V) == 4 || sizeof(V) == 8, "four- or eight-byte fields");
    if (kLittleHost) {
      out_.append(reinterpret_cast<const char*>(p), n * sizeof(V));
    } else if (sizeof(V) == 4) {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, p + i, 4);
        u32(bits);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, p + i, 8);
        u64(bits);
      }
    }
  }
  std::string out_;
};

// ---- reading --------------------------------------------------------------------

class Decoder {
 public:
  Decoder(const unsigned char* p, std::size_t n, const char* who) : p_(p), end_(p + n), who_(who) {}

  [[noreturn]] void fail(const std::string& what) const { throw FormatError(std::string(who_) + ": " + what); }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  std::uint32_t u32() {
    need(4);
    const std::uint32_t v = get32(p_);
    p_ += 4;
    return v;
  }
  std::uint64_t u64() {
    need(8);
    const std::uint64_t v = get64(p_);
    p_ += 8;
    return v;
  }
  std::int64_t i64() {
    const std::uint64_t v = u64();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? -1 - static_cast<std::int64_t>(~v)
               : static_cast<std::int64_t>(v);
  }
  float f32() {
    const std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  // A count of items of item_bytes each, refused unless that many bytes are
  // left, so that no damaged count can make a large allocation.
  std::size_t count(const char* what, std::size_t item_bytes) {
    const std::uint64_t n = u64();
    if (n > left() / std::max<std::size_t>(item_bytes, 1))
      fail(std::string(what) + ": the count " + std::to_string(n) + " needs more than the " + std::to_string(left()) +
           " bytes left");
    return static_cast<std::size_t>(n);
  }
  template <class V>
  void bulk(V* out, std::size_t n) {
    static_assert(sizeof(V) == 4 || sizeof(V) == 8, "four- or eight-byte fields");
    if (n > left() / sizeof(V)) fail("the data ends inside an array");
    if (n == 0) return;  // out may be null
    if (kLittleHost) {
      std::memcpy(out, p_, n * sizeof(V));
    } else if (sizeof(V) == 4) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t bits = get32(p_ + 4 * i);
        std::memcpy(out + i, &bits, 4);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = get64(p_ + 8 * i);
        std::memcpy(out + i, &bits, 8);
      }
    }
    p_ += n * sizeof(V);
  }
  // A coordinate in its own width.
  void value(float& v) { v = f32(); }
  void value(double& v) { v = f64(); }
  void bytes(std::string& out, std::size_t n) {
    need(n);
    out.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
  }

  Space space() {
    const std::uint32_t dim = u32();
    const std::uint32_t combine = u32();
    const std::uint32_t components = u32();
    if (dim == 0) fail("the space has no coordinate");
    // Every coordinate has an eight-byte factor and every component eight
    // bytes of its own: the counts are bounded by the bytes left.
    if (dim > left() / 8) fail("the space's dimension " + std::to_string(dim) + " exceeds the data");
    if (components > dim) fail("the space has more components than coordinates");
    if (combine > 1) fail("the space's combination code " + std::to_string(combine) + " is unknown");
    std::vector<Space> parts;
    parts.reserve(components);
    std::uint64_t covered = 0;
    for (std::uint32_t i = 0; i < components; ++i) {
      const std::uint32_t kind = u32();
      const std::uint32_t count = u32();
      const std::string which = "the space's component " + std::to_string(i);
      if (kind == static_cast<std::uint32_t>(Topology::Line)) {
        if (count == 0 || count > dim) fail(which + " has " + std::to_string(count) + " lines");
        parts.push_back(Space::lines(static_cast<int>(count)));
      } else if (kind == static_cast<std::uint32_t>(Topology::Circle)) {
        if (count != 1) fail(which + " is a circle of " + std::to_string(count) + " coordinates");
        parts.push_back(Space::circle());
      } else if (kind == static_cast<std::uint32_t>(Topology::Quaternion)) {
        if (count != static_cast<std::uint32_t>(kQuaternionBlockSize))
          fail(which + " is a quaternion block of " + std::to_string(count) + " coordinates");
        parts.push_back(Space::rotation());
      } else {
        fail(which + " has the unknown kind " + std::to_string(kind));
      }
      covered += count;
    }
    if (covered != dim) fail("the space's components cover " + std::to_string(covered) + " of its " +
                             std::to_string(dim) + " coordinates");
    std::vector<double> factors(dim);
    for (double& f : factors) f = f64();
    // Joined pairwise, so that many components cost O(d log d), not O(d^2).
    while (parts.size() > 1) {
      std::vector<Space> joined;
      joined.reserve((parts.size() + 1) / 2);
      for (std::size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(parts[i].concat(parts[i + 1]));
      if (parts.size() % 2 == 1) joined.push_back(std::move(parts.back()));
      parts.swap(joined);
    }
    if (parts.empty()) fail("the space has no component");
    Space s = std::move(parts[0]);
    try {
      for (std::uint32_t c = 0; c < dim; ++c) s.set_factor(static_cast<int>(c), factors[c]);
    } catch (const std::invalid_argument& e) {
      fail(std::string("the space is invalid: ") + e.what());
    }
    if (s.factors() != factors) fail("the space's quaternion blocks have factors that differ within a block");
    s.set_combine(combine == 1 ? Combine::Sum : Combine::Euclidean);
    return s;
  }

  // A tree over dim coordinates whose ids, removed bit aside, lie in
  // [first, end); checked in full.
  template <class T>
  TreeOf<T> tree(const Metric& metric, const std::string& what, std::int64_t first, std::int64_t end) {
    const std::size_t d = static_cast<std::size_t>(metric.dim());
    const std::size_t n = count((what + "'s rows").c_str(), sizeof(T) * d + 4);
    if (n == 0) return TreeOf<T>(metric, {}, {}, {}, {}, {});
    if (n > kIdMask) fail(what + " has " + std::to_string(n) + " rows, more than 2^31 - 1");
    std::vector<T> rows(n * d);
    bulk(rows.data(), n * d);
    std::vector<std::uint32_t> ids(n);
    bulk(ids.data(), n);
    const std::size_t node_count = count((what + "'s nodes").c_str(), 12 + 2 * sizeof(T));
    if (node_count == 0 || node_count > 2 * n) fail(what + " has " + std::to_string(node_count) + " nodes for " +
                                                    std::to_string(n) + " rows");
    std::vector<NodeOf<T>> nodes(node_count);
    for (NodeOf<T>& node : nodes) {
      node.coord = static_cast<std::int32_t>(u32());
      value(node.lo_max);
      value(node.hi_min);
      node.link = u32();
      node.end = u32();
    }
    std::vector<T> box_lo(d), box_hi(d);
    bulk(box_lo.data(), d);
    bulk(box_hi.data(), d);

    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t id = static_cast<std::int64_t>(ids[i] & kIdMask);
      if (id < first || id >= end)
        fail(what + "'s row " + std::to_string(i) + " has the position " + std::to_string(id) + ", outside [" +
             std::to_string(first) + ", " + std::to_string(end) + ")");
    }
    TreeCheck<T> check{this, metric, what, rows, nodes};
    check.run();
    const T* lo = check.boxes.data();
    const T* hi = lo + d;
    // Compared as numbers: which of 0 and -0 a build keeps depends on the
    // order it met the rows in, and the search cannot tell them apart.
    for (std::size_t c = 0; c < d; ++c)
      if (!(lo[c] == box_lo[c] && hi[c] == box_hi[c])) fail(what + "'s box is not its rows' box");
    return TreeOf<T>(metric, std::move(rows), std::move(ids), std::move(nodes), std::move(box_lo),
                     std::move(box_hi));
  }

 private:
  // The checks of a tree's structure, in three passes. First the nodes
  // alone, in preorder from the root: each subtree's rows must follow those
  // of the subtree before it, every split's low child must follow it and its
  // high child start where the low one ends, and the depth is bounded, as
  // the search's recursion is. Then the rows, leaf by leaf (on several
  // threads for a large tree: this pass reads every coordinate): finite,
  // canonical, and each leaf's box. Last the splits, from the leaves up:
  // every split's extents must be its children's, so that the cells the
  // search keeps always hold their rows.
  template <class T>
  struct TreeCheck {
    Decoder* decoder;
    const Metric& metric;
    const std::string& what;
    const std::vector<T>& rows;
    const std::vector<NodeOf<T>>& nodes;
    std::size_t d = static_cast<std::size_t>(metric.dim());
    std::vector<std::uint32_t> leaves{};  // in preorder
    std::vector<T> leaf_boxes{};          // per leaf: lo, then hi
    // Per depth: a subtree's box, lo then hi. Sized after the first pass to
    // the depth the tree has, which its nodes bound, so that a crafted
    // space of many coordinates cannot make it large.
    std::vector<T> boxes{};
    int deepest = 0;
    std::size_t rows_done = 0;
    std::size_t leaves_done = 0;

    [[noreturn]] void fail(std::size_t index, const std::string& why) const {
      decoder->fail(what + ": node " + std::to_string(index) + " " + why);
    }

    // Returns the index after the subtree at index.
    std::size_t shape(std::size_t index, int depth) {
      if (index >= nodes.size()) decoder->fail(what + ": a node's child lies past the last node");
      if (depth > TreeOf<T>::max_depth()) decoder->fail(what + " is deeper than any build makes a tree");
      deepest = std::max(deepest, depth);
      const NodeOf<T>& node = nodes[index];
      if (node.coord == -1) {
        if (node.link != rows_done || node.end <= node.link || node.end > rows.size() / d)
          decoder->fail(what + ": leaf " + std::to_string(index) + " has the rows " +
                        std::to_string(node.link) + " to " + std::to_string(node.end) +
                        ", not the next ones");
        rows_done = node.end;
        leaves.push_back(static_cast<std::uint32_t>(index));
        return index + 1;
      }
      if (node.coord < 0 || static_cast<std::size_t>(node.coord) >= d)
        fail(index, "cuts the coordinate " + std::to_string(node.coord));
      const std::size_t high = shape(index + 1, depth + 1);
      if (node.link != high) fail(index, "has its high child elsewhere than where its low child ends");
      const std::size_t after = shape(high, depth + 1);
      if (node.end != rows_done)
        fail(index, "has its rows end at " + std::to_string(node.end) + ", not at " + std::to_string(rows_done));
      return after;
    }

    void leaf_rows(std::size_t leaf) {
      const NodeOf<T>& node = nodes[leaves[leaf]];
      T* lo = leaf_boxes.data() + leaf * 2 * d;
      T* hi = lo + d;
      const T* r = rows.data() + static_cast<std::size_t>(node.link) * d;
      std::copy(r, r + d, lo);
      std::copy(r, r + d, hi);
      for (std::uint32_t i = node.link; i < node.end; ++i) {
        r = rows.data() + static_cast<std::size_t>(i) * d;
        if (!metric.is_canonical(r))
          decoder->fail(what + "'s row " + std::to_string(i) + " is not finite and in canonical form");
        for (std::size_t c = 0; c < d; ++c) {
          lo[c] = std::min(lo[c], r[c]);
          hi[c] = std::max(hi[c], r[c]);
        }
      }
    }

    // Leaves the box of the subtree at index in boxes at depth; returns the
    // index after the subtree.
    std::size_t extents(std::size_t index, int depth) {
      const NodeOf<T>& node = nodes[index];
      T* lo = boxes.data() + static_cast<std::size_t>(depth) * 2 * d;
      T* hi = lo + d;
      if (node.coord == -1) {
        const T* box = leaf_boxes.data() + leaves_done++ * 2 * d;
        std::copy(box, box + 2 * d, lo);
        return index + 1;
      }
      const std::size_t c = static_cast<std::size_t>(node.coord);
      const T* child_lo = hi + d;
      const T* child_hi = child_lo + d;
      const std::size_t high = extents(index + 1, depth + 1);
      if (!(node.lo_max == child_hi[c])) fail(index, "has a low extent that is not its low child's");
      std::copy(child_lo, child_lo + 2 * d, lo);
      const std::size_t after = extents(high, depth + 1);
      if (!(node.hi_min == child_lo[c])) fail(index, "has a high extent that is not its high child's");
      for (std::size_t k = 0; k < d; ++k) {
        lo[k] = std::min(lo[k], child_lo[k]);
        hi[k] = std::max(hi[k], child_hi[k]);
      }
      return after;
    }

    // All three passes; the tree's box is left at the start of boxes.
    void run() {
      if (shape(0, 0) != nodes.size()) decoder->fail(what + " has nodes that no walk from the root reaches");
      if (rows_done != rows.size() / d)
        decoder->fail(what + "'s leaves cover " + std::to_string(rows_done) + " of its " +
                      std::to_string(rows.size() / d) + " rows");
      leaf_boxes.resize(leaves.size() * 2 * d);
      boxes.resize(static_cast<std::size_t>(deepest + 1) * 2 * d);
      const unsigned threads = rows.size() / d >= kParallelRows ? 0u : 1u;
      parallel_for(leaves.size(), threads, [this](std::size_t leaf) { leaf_rows(leaf); });
      extents(0, 0);
    }
  };
  // Trees of fewer rows are checked on the calling thread alone.
  static constexpr std::size_t kParallelRows = std::size_t(1) << 16;

  void need(std::size_t n) const {
    if (n > left()) fail("the data ends early");
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const char* who_;
};

// The checks of the header's first fields, which come before its length is
// trusted: another format's header need not have the length where this one
// does.
void check_preamble(const unsigned char* p, std::size_t size, const Decoder& whole) {
  if (size == 0) whole.fail("no data: the stream or file is empty");
  if (std::memcmp(p, kMagic, std::min(size, sizeof kMagic)) != 0)
    whole.fail("not a saved index (the magic number differs)");
  if (size < kHeaderBytes) whole.fail("truncated: the data ends inside the header");
  const std::uint32_t version = get32(p + 8);
  if (version != kVersion)
    whole.fail("format version " + std::to_string(version) + ", and this build reads version " +
               std::to_string(kVersion));
  const std::uint32_t mark = get32(p + 12);
  if (mark != kByteOrderMark)
    whole.fail(mark == 0x04030201u ? "the file is big-endian, and saved indexes are little-endian"
                                   : "the byte-order mark is damaged");
}

// Checks the header and the checksum of a whole file, and returns a decoder
// of its body.
Decoder open_file(const std::string& file, std::uint32_t kind, std::uint32_t precision_code, const char* who) {
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const Decoder whole(p, file.size(), who);
  check_preamble(p, file.size(), whole);
  if (file.size() < kHeaderBytes + kChecksumBytes) whole.fail("truncated: the checksum is missing");
  const std::uint64_t body = get64(p + 24);
  const std::size_t have = file.size() - kHeaderBytes - kChecksumBytes;
  if (body > have) whole.fail("truncated: the header promises " + std::to_string(body) + " bytes of data, and " +
                              std::to_string(have) + " are there");
  if (body < have) whole.fail("the data runs " + std::to_string(have - body) + " bytes past its end");
  const std::uint64_t sum = saved_checksum(p, kHeaderBytes + body);
  if (sum != get64(p + kHeaderBytes + body)) whole.fail("damaged: the checksum differs");
  const std::uint32_t saved_kind = get32(p + 16);
  if (saved_kind != kind)
    whole.fail(std::string("the file holds ") + kind_name(saved_kind) + ", not " + kind_name(kind));
  const std::uint32_t precision = get32(p + 20);
  if (precision != kPrecisionFloat && precision != kPrecisionDouble)
    whole.fail("the precision code " + std::to_string(precision) + " is unknown");
  // The loaders choose the coordinate type from this field (saved_precision),
  // so a difference here is a fault of the library, not of the file.
  if (precision != precision_code)
    whole.fail("the precision code " + std::to_string(precision) + " is not the one expected");
  return Decoder(p + kHeaderBytes, static_cast<std::size_t>(body), who);
}

void expect_end(const Decoder& in) {
  if (in.left() != 0) in.fail(std::to_string(in.left()) + " bytes follow the index's contents");
}

}  // namespace

std::uint64_t saved_checksum(const unsigned char* data, std::size_t size) {
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  std::uint64_t h;
  if (size >= 32) {
    std::uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    for (; end - p >= 32; p += 32) {
      v1 = round64(v1, get64(p));
      v2 = round64(v2, get64(p + 8));
      v3 = round64(v3, get64(p + 16));
      v4 = round64(v4, get64(p + 24));
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge64(h, v1);
    h = merge64(h, v2);
    h = merge64(h, v3);
    h = merge64(h, v4);
  } else {
    h = kP5;
  }
  h += static_cast<std::uint64_t>(size);
  for (; end - p >= 8; p += 8) h = rotl(h ^ round64(0, get64(p)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    h = rotl(h ^ (static_cast<std::uint64_t>(get32(p)) * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = rotl(h ^ (static_cast<std::uint64_t>(*p) * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// ---- static index ---------------------------------------------------------------

namespace {

// The precision field of a coordinate type.
template <class T>
constexpr std::uint32_t precisionCode() {
  return precision_of<T>() == Precision::Double ? kPrecisionDouble : kPrecisionFloat;
}

// The bytes of a tree, near enough to reserve them.
template <class T>
std::size_t tree_bytes(const TreeOf<T>& t, std::size_t d) {
  return 8 + t.size() * (sizeof(T) * d + 4) + 8 + t.nodes().size() * (12 + 2 * sizeof(T)) + 2 * sizeof(T) * d;
}

}  // namespace

Precision saved_precision(const std::string& file) {
  // Read before anything is checked: a file too short to hold the field, or
  // with a code that is neither, is refused by the loader's checks, which
  // come in their own order.
  if (file.size() >= kHeaderBytes &&
      get32(reinterpret_cast<const unsigned char*>(file.data()) + 20) == kPrecisionDouble)
    return Precision::Double;
  return Precision::Float;
}

template <class T>
std::string encode_static(const Space& space, const TreeOf<T>& tree) {
  Encoder out;
  out.start_file(64 + 16 * static_cast<std::size_t>(space.dim()) + tree_bytes(tree, static_cast<std::size_t>(space.dim())));
  out.space(space);
  out.tree(tree, space.dim());
  return out.finish(kKindStatic, precisionCode<T>());
}

template <class T>
LoadedStatic<T> decode_static(const std::string& file, const char* who) {
  Decoder in = open_file(file, kKindStatic, precisionCode<T>(), who);
  LoadedStatic<T> loaded;
  loaded.space.emplace(in.space());
  const Metric metric(*loaded.space);
  loaded.tree.emplace(in.tree<T>(metric, "the tree", 0, static_cast<std::int64_t>(kIdMask)));
  expect_end(in);
  // The rows' ids must be the positions 0 .. n - 1, each once.
  const TreeOf<T>& tree = *loaded.tree;
  const std::size_t n = tree.size();
  constexpr std::uint32_t kUnset = 0xffffffffu;
  loaded.tree_row.assign(n, kUnset);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t id = tree.id(i);
    if (id >= n || loaded.tree_row[id] != kUnset)
      in.fail("the tree's row " + std::to_string(i) + " has the position " + std::to_string(id) +
              (id >= n ? ", not a row's" : ", which another row has"));
    loaded.tree_row[id] = static_cast<std::uint32_t>(i);
  }
  return loaded;
}

// ---- growing index --------------------------------------------------------------

template <class T>
std::string encode_growing(const GrowingState<T>& state, const PayloadBlob* payloads) {
  const int dim = state.space->dim();
  const std::size_t d = static_cast<std::size_t>(dim);
  std::size_t estimate = 128 + 16 * d + state.tail_rows->size() * sizeof(T) + state.tail_ids->size() * 4 +
                         state.table->size() * 8;
  for (const SavedPart<T>& part : state.parts) estimate += 16 + tree_bytes(*part.tree, d);
  if (payloads != nullptr) estimate += 8 + 8 * payloads->ends.size() + payloads->bytes.size();
  Encoder out;
  out.start_file(estimate);
  out.space(*state.space);
  out.i64(state.next);
  out.i64(state.cleared_at);
  out.i64(state.tail_first);
  out.u64(state.parts.size());
  for (const SavedPart<T>& part : state.parts) {
    out.i64(part.first);
    out.i64(part.end);
    out.tree(*part.tree, dim);
  }
  out.u64(state.tail_ids->size());
  out.values(state.tail_rows->data(), state.tail_rows->size());
  out.u32s(state.tail_ids->data(), state.tail_ids->size());
  const PositionMap<std::uint32_t>& table = *state.table;
  out.u64(table.size());
  for (std::size_t i = 0; i < table.slots(); ++i) {
    if (!table.slot(i).has_value()) continue;
    out.u32(static_cast<std::uint32_t>(table.position_of(i)));
    out.u32(*table.slot(i));
  }
  if (payloads != nullptr) {
    out.u64(payloads->ends.size());
    for (std::size_t e : payloads->ends) out.u64(e);
    out.bytes(payloads->bytes);
  }
  return out.finish(payloads != nullptr ? kKindPayload : kKindGrowing, precisionCode<T>());
}

namespace {

// The trees, oldest first, in increasing disjoint ranges of positions from
// cleared_at up to the tail's first.
template <class T>
void read_parts(Decoder& in, const Metric& metric, LoadedGrowing<T>& g) {
  // A tree holds at least one row, of at least eight bytes.
  const std::size_t part_count = in.count("the trees", 8);
  g.parts.reserve(part_count);
  std::int64_t floor = g.cleared_at;
  for (std::size_t i = 0; i < part_count; ++i) {
    const std::string what = "tree " + std::to_string(i);
    const std::int64_t first = in.i64();
    const std::int64_t end = in.i64();
    if (!(floor <= first && first < end && end <= g.tail_first))
      in.fail(what + " holds the positions [" + std::to_string(first) + ", " + std::to_string(end) +
              "), out of order with the others");
    floor = end;
    TreeOf<T> tree = in.tree<T>(metric, what, first, end);
    if (tree.size() == 0) in.fail(what + " is empty");
    std::size_t removed = 0;
    for (std::uint32_t id : tree.ids())
      if (id & kRemovedBit) ++removed;
    g.parts.push_back({std::move(tree), first, end, removed});
  }
}

// The newest points, which no tree holds: the positions from tail_first to
// next, in order. They become a tree when they reach tail_limit.
template <class T>
void read_tail(Decoder& in, const Metric& metric, std::size_t tail_limit, LoadedGrowing<T>& g) {
  const std::size_t d = static_cast<std::size_t>(metric.dim());
  const std::size_t tail = in.count("the newest points", sizeof(T) * d + 4);
  if (static_cast<std::int64_t>(tail) != g.next - g.tail_first || tail >= tail_limit)
    in.fail("the newest points number " + std::to_string(tail) + ", not the positions from " +
            std::to_string(g.tail_first) + " to " + std::to_string(g.next));
  g.tail_rows.resize(tail * d);
  in.bulk(g.tail_rows.data(), tail * d);
  g.tail_ids.resize(tail);
  in.bulk(g.tail_ids.data(), tail);
  for (std::size_t j = 0; j < tail; ++j) {
    if (!metric.is_canonical(g.tail_rows.data() + j * d))
      in.fail("newest point " + std::to_string(j) + " is not finite and in canonical form");
    if (static_cast<std::int64_t>(g.tail_ids[j] & kIdMask) != g.tail_first + static_cast<std::int64_t>(j))
      in.fail("newest point " + std::to_string(j) + " has the wrong position");
  }
}

// The table of live positions: ascending, each naming a live row that
// carries its position, as many as there are live rows, so that every live
// row has exactly one.
template <class T>
void read_table(Decoder& in, LoadedGrowing<T>& g) {
  std::size_t live_rows = 0;
  for (std::uint32_t id : g.tail_ids)
    if (!(id & kRemovedBit)) ++live_rows;
  for (const typename LoadedGrowing<T>::Part& p : g.parts) live_rows += p.tree.size() - p.removed;
  const std::size_t entries = in.count("the live positions", 8);
  if (entries != live_rows)
    in.fail(std::to_string(entries) + " live positions for " + std::to_string(live_rows) + " live rows");
  std::vector<Position> keys(entries);
  std::vector<std::optional<std::uint32_t>> rows_of(entries);
  std::size_t part = 0;
  Position last = -1;
  for (std::size_t e = 0; e < entries; ++e) {
    const Position p = in.u32();
    const std::uint32_t row = in.u32();
    if (p <= last || p < g.cleared_at || p >= g.next)
      in.fail("the live position " + std::to_string(p) + " is out of order or out of range");
    last = p;
    bool holds;
    if (p >= g.tail_first) {
      holds = row < g.tail_ids.size() && g.tail_ids[row] == static_cast<std::uint32_t>(p);
    } else {
      while (part < g.parts.size() && g.parts[part].end <= p) ++part;
      holds = part < g.parts.size() && g.parts[part].first <= p && row < g.parts[part].tree.size() &&
              g.parts[part].tree.id(row) == static_cast<std::uint32_t>(p);
    }
    if (!holds) in.fail("the live position " + std::to_string(p) + " names a row that does not hold it");
    keys[e] = p;
    rows_of[e] = row;
  }
  g.table.assign(std::move(keys), std::move(rows_of), g.next);
  g.live = entries;
}

// One payload a live point, their ends non-decreasing, their bytes the rest
// of the body.
void read_payloads(Decoder& in, std::size_t live, PayloadBlob& payloads) {
  const std::size_t count = in.count("the payloads", 8);
  if (count != live) in.fail(std::to_string(count) + " payloads for " + std::to_string(live) + " live points");
  payloads.ends.resize(count);
  std::size_t previous = 0;
  for (std::size_t& e : payloads.ends) {
    const std::uint64_t v = in.u64();
    if (v < previous) in.fail("the payloads' lengths are damaged");
    e = static_cast<std::size_t>(v);
    previous = e;
  }
  const std::size_t remaining = in.left();
  if (previous != remaining)
    in.fail("the payloads take " + std::to_string(previous) + " bytes, and " + std::to_string(remaining) +
            " follow");
  in.bytes(payloads.bytes, previous);
}

}  // namespace

template <class T>
LoadedGrowing<T> decode_growing(const std::string& file, PayloadBlob* payloads, std::size_t tail_limit,
                                const char* who) {
  Decoder in = open_file(file, payloads != nullptr ? kKindPayload : kKindGrowing, precisionCode<T>(), who);
  LoadedGrowing<T> g;
  g.space.emplace(in.space());
  const Metric metric(*g.space);
  g.next = in.i64();
  g.cleared_at = in.i64();
  g.tail_first = in.i64();
  const std::int64_t most = static_cast<std::int64_t>(kIdMask);
  if (!(0 <= g.cleared_at && g.cleared_at <= g.tail_first && g.tail_first <= g.next && g.next <= most))
    in.fail("the positions are out of order (cleared at " + std::to_string(g.cleared_at) + ", tail from " +
            std::to_string(g.tail_first) + ", next " + std::to_string(g.next) + ")");
  read_parts(in, metric, g);
  read_tail(in, metric, tail_limit, g);
  read_table(in, g);
  if (payloads != nullptr) read_payloads(in, g.live, *payloads);
  expect_end(in);
  return g;
}

#define ZORVAT_SAVED_FOR(T)                                                                          \
  template std::string encode_static<T>(const Space&, const TreeOf<T>&);                             \
  template LoadedStatic<T> decode_static<T>(const std::string&, const char*);                        \
  template std::string encode_growing<T>(const GrowingState<T>&, const PayloadBlob*);                \
  template LoadedGrowing<T> decode_growing<T>(const std::string&, PayloadBlob*, std::size_t, const char*);
ZORVAT_SAVED_FOR(float)
ZORVAT_SAVED_FOR(double)
#undef ZORVAT_SAVED_FOR

// ---- files and streams ----------------------------------------------------------

void write_saved(std::ostream& out, const std::string& file, const char* who) {
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (!out) throw std::runtime_error(std::string(who) + ": writing to the stream failed");
}

void write_saved(const std::string& path, const std::string& file, const char* who) {
  // A name of the writer's own beside the real one, in the same folder, so
  // that the rename cannot cross file systems.
  static std::atomic<unsigned> serial{0};
  std::string temporary = path + ".tmp" + std::to_string(serial++);
#ifdef ZORVAT_POSIX_FILES
  temporary += "-" + std::to_string(static_cast<long>(::getpid()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0)
    throw std::runtime_error(std::string(who) + ": cannot create " + temporary + ": " + std::strerror(errno));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < file.size()) {
    const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  const int error = ok ? 0 : errno;
  // On disk before the rename: a crash after it finds the whole file.
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    std::remove(temporary.c_str());
    throw std::runtime_error(std::string(who) + ": writing " + temporary + " failed" +
                             (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
#else
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(std::string(who) + ": cannot create " + temporary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      throw std::runtime_error(std::string(who) + ": writing " + temporary + " failed");
    }
  }
  std::remove(path.c_str());  // where a rename does not replace
#endif
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    throw std::runtime_error(std::string(who) + ": cannot rename " + temporary + " to " + path + ": " +
                             std::strerror(error));
  }
}

std::string read_saved(std::istream& in, const char* who) {
  std::string file(kHeaderBytes, '\0');
  in.read(&file[0], static_cast<std::streamsize>(kHeaderBytes));
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  file.resize(got);
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const Decoder whole(p, file.size(), who);
  check_preamble(p, got, whole);
  const std::uint64_t body = get64(p + 24);
  const std::uint64_t want = body + kChecksumBytes;
  // A stream that can tell how much it holds is read in one piece, after
  // the length is checked against it; any other in pieces, so that a
  // damaged length costs at most the bytes that are really there.
  std::size_t most_at_once = std::size_t(1) << 22;
  const std::streampos here = in.tellg();
  if (here != std::streampos(-1) && in.seekg(0, std::ios::end)) {
    const std::streamoff rest = in.tellg() - here;
    in.seekg(here);
    if (rest >= 0 && static_cast<std::uint64_t>(rest) < want)
      whole.fail("truncated: the header promises " + std::to_string(want) + " bytes after it, and " +
                 std::to_string(rest) + " are there");
    if (want <= static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max() - kHeaderBytes))
      most_at_once = std::max(most_at_once, static_cast<std::size_t>(want));
  }
  in.clear(in.rdstate() & ~std::ios::failbit);
  std::uint64_t have = 0;
  while (have < want) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(want - have, most_at_once));
    const std::size_t at = file.size();
    file.resize(at + piece);
    in.read(&file[at], static_cast<std::streamsize>(piece));
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    have += n;
    if (n < piece) {
      file.resize(at + n);
      whole.fail("truncated: the header promises " + std::to_string(want) + " bytes after it, and " +
                 std::to_string(have) + " are there");
    }
  }
  return file;
}

std::string read_saved(const std::string& path, const char* who) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(who) + ": cannot open " + path + ": " + std::strerror(errno));
  std::string file = read_saved(in, who);
  if (in.peek() != std::char_traits<char>::eof())
    throw FormatError(std::string(who) + ": " + path + " holds more bytes after the index");
  return file;
}

std::string encode_space(const Space& space) {
  Encoder out;
  out.space(space);
  return out.take();
}

Space decode_space(const std::string& bytes, const char* who) {
  Decoder in(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), who);
  Space s = in.space();
  expect_end(in);
  return s;
}

}  // namespace detail
}  // namespace Zorvat
