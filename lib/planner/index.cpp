#include "zorvat/planner/index.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "engine.h"
#include "saved_format.h"

namespace Zorvat {
namespace detail {

// Positions are stored in 31 bits; the 32nd marks removal.
static constexpr std::uint64_t kMostPoints = kIdMask;

static std::invalid_argument badPoint(const char* who, const char* what, std::size_t row, int coordinate,
                                      const Metric& metric) {
  std::string text = std::string(who) + ": " + what + " " + std::to_string(row) + ": coordinate " +
                     std::to_string(coordinate) + " is NaN or infinite";
  if (static_cast<Topology>(metric.codes()[static_cast<std::size_t>(coordinate)]) == Topology::Quaternion)
    text += ", or the quaternion block it starts has length zero";
  return std::invalid_argument(text);
}

// A point's stored coordinates into out, converted to out's type.
template <class T, class Out>
static void copyOut(const T* row, int dim, Out* out) {
  for (int i = 0; i < dim; ++i) out[i] = static_cast<Out>(row[i]);
}

// ---- static index ---------------------------------------------------------------

template <class T>
class StaticImplOf final : public CollectingSource<T> {
 public:
  template <class In>
  StaticImplOf(const Space& sp, const In* points, std::size_t count)
      : space(sp), metric(sp), tree(makeTree(metric, points, count)) {
    tree_row.resize(count);
    for (std::size_t i = 0; i < count; ++i) tree_row[tree.id(i)] = static_cast<std::uint32_t>(i);
  }

  // A loaded index, checked by the loader.
  explicit StaticImplOf(LoadedStatic<T>&& saved)
      : space(std::move(*saved.space)), metric(space), tree(std::move(*saved.tree)), tree_row(std::move(saved.tree_row)) {}

  const Metric& metric_of() const override { return metric; }
  void collect(SearchOf<T>& s) const override { s.search_tree(tree); }
  std::size_t population() const override { return tree.size(); }

  template <class Out>
  void point(Position position, Out* out) const {
    if (position < 0 || static_cast<std::size_t>(position) >= tree.size())
      throw std::out_of_range("StaticIndex::point: no row " + std::to_string(position));
    copyOut(tree.row(tree_row[static_cast<std::size_t>(position)]), metric.dim(), out);
  }

  std::size_t memory_bytes() const {
    return sizeof(*this) + tree.memory_bytes() + tree_row.capacity() * sizeof(std::uint32_t);
  }

  Space space;
  Metric metric;
  TreeOf<T> tree;
  std::vector<std::uint32_t> tree_row;  // position -> its row in the tree

 private:
  template <class In>
  static TreeOf<T> makeTree(const Metric& metric, const In* points, std::size_t count) {
    if (count > kMostPoints)
      throw std::length_error("StaticIndex: at most 2^31 - 1 points, not " + std::to_string(count));
    const std::size_t d = static_cast<std::size_t>(metric.dim());
    std::vector<T> rows(count * d);
    std::vector<std::uint32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int bad = metric.canonicalise_from(points + i * d, rows.data() + i * d);
      if (bad >= 0) throw badPoint("StaticIndex", "row", i, bad, metric);
      ids[i] = static_cast<std::uint32_t>(i);
    }
    return TreeOf<T>(metric, std::move(rows), std::move(ids));
  }
};

// The static index of either precision.
struct StaticImpl {
  std::variant<StaticImplOf<float>, StaticImplOf<double>> of;
};

// ---- growing index --------------------------------------------------------------

template <class T>
class GrowingImplOf final : public CollectingSource<T> {
 public:
  // The newest points are scanned until this many have come, and then go
  // into a tree of their own: scanning a few dozen rows costs a query less
  // than the tree builds that a shorter tail would make every insertion pay.
  static constexpr std::size_t kTail = 64;
  static constexpr std::size_t kGrowth = 3;
  // A tree is rebuilt over its live points once more than one in this many
  // of its rows is removed: the dead rows then cost a search at most a
  // third more than a tree of the live ones, and memory stays within 4/3 of
  // what the live points need.
  static constexpr std::size_t kRemovedShare = 4;

  explicit GrowingImplOf(const Space& sp) : space(sp), metric(sp), scratch(static_cast<std::size_t>(sp.dim())) {}

  struct Part {
    TreeOf<T> tree;
    Position first;          // the positions it holds lie in [first, end)
    Position end;
    std::size_t removed = 0;  // rows marked removed
  };

  // A loaded index, checked by the loader.
  explicit GrowingImplOf(LoadedGrowing<T>&& saved)
      : space(std::move(*saved.space)), metric(space), scratch(static_cast<std::size_t>(space.dim())) {
    parts.reserve(saved.parts.size());
    for (typename LoadedGrowing<T>::Part& p : saved.parts)
      parts.push_back(Part{std::move(p.tree), p.first, p.end, p.removed});
    tail_rows = std::move(saved.tail_rows);
    tail_ids = std::move(saved.tail_ids);
    tail_first = saved.tail_first;
    make_columns();
    for (std::size_t j = 0; j < tail_ids.size(); ++j) to_columns(j, tail_rows.data() + j * static_cast<std::size_t>(space.dim()));
    table = std::move(saved.table);
    cleared_at = saved.cleared_at;
    next = saved.next;
    live_count = saved.live;
  }

  // The state a saved file keeps.
  GrowingState<T> saved_state() const {
    GrowingState<T> state{&space, {}, &tail_rows, &tail_ids, tail_first, cleared_at, next, &table};
    state.parts.reserve(parts.size());
    for (const Part& p : parts) state.parts.push_back({&p.tree, p.first, p.end});
    return state;
  }

  const Metric& metric_of() const override { return metric; }

  // Rows the search can meet, live or removed.
  std::size_t population() const override {
    std::size_t n = tail_ids.size();
    for (const Part& p : parts) n += p.tree.size();
    return n;
  }

  void collect(SearchOf<T>& s) const override {
    // The largest tree first: it is the likeliest to hold the answer, and
    // its answer prunes the smaller trees at their roots.
    for (const Part& p : parts) s.search_tree(p.tree);
    s.scan(tail_rows.data(), tail_columns.empty() ? nullptr : tail_columns.data(), kTail, tail_ids.data(),
           tail_ids.size());
  }

  // Makes the tail's columns, once, when the metric's scan reads columns.
  void make_columns() {
    if (metric.wide() == Metric::Wide::Rows && tail_columns.empty())
      tail_columns.resize(kTail * static_cast<std::size_t>(metric.dim()) + Metric::kColumnPadding);
  }
  // Copies row into row j of the tail's columns, if there are any.
  void to_columns(std::size_t j, const T* row) {
    if (tail_columns.empty()) return;
    const std::size_t d = static_cast<std::size_t>(metric.dim());
    for (std::size_t c = 0; c < d; ++c) tail_columns[c * kTail + j] = row[c];
  }

  // The row of a live position.
  std::uint32_t& location(Position p) { return *table.find(p); }
  std::uint32_t location(Position p) const { return *table.find(p); }

  bool live(Position p) const { return table.find(p) != nullptr; }

  // The part that holds position p (which no longer lies in the tail).
  Part& part_of(Position p) {
    auto it = std::upper_bound(parts.begin(), parts.end(), p, [](Position x, const Part& q) { return x < q.first; });
    return *(it - 1);
  }
  const Part& part_of(Position p) const { return const_cast<GrowingImplOf*>(this)->part_of(p); }

  // The stored coordinates of the live position p.
  const T* coordinates_of(Position p) const {
    const std::size_t d = static_cast<std::size_t>(metric.dim());
    const std::uint32_t at = location(p);
    if (p >= tail_first) return tail_rows.data() + at * d;
    return part_of(p).tree.row(at);
  }

  template <class In>
  void insert(const In* point) {
    const int bad = metric.canonicalise_from(point, scratch.data());
    if (bad >= 0) throw badPoint("GrowingIndex::insert", "point", static_cast<std::size_t>(next - cleared_at), bad, metric);
    if (static_cast<std::uint64_t>(next) >= kMostPoints)
      throw std::length_error("GrowingIndex::insert: at most 2^31 - 1 insertions");
    table.push(static_cast<std::uint32_t>(tail_ids.size()));
    const std::size_t rows_before = tail_rows.size();
    const std::size_t ids_before = tail_ids.size();
    try {
      if (tail_ids.capacity() == 0) {
        // The tail fills to kTail rows and is emptied, never released, at
        // every flush: make its room once.
        tail_rows.reserve(kTail * scratch.size());
        tail_ids.reserve(kTail);
        make_columns();
      }
      to_columns(tail_ids.size(), scratch.data());
      tail_rows.insert(tail_rows.end(), scratch.begin(), scratch.end());
      tail_ids.push_back(static_cast<std::uint32_t>(next));
      if (tail_ids.size() == kTail) flush(static_cast<const T*>(nullptr), 0, next + 1);
    } catch (...) {
      // Back to the index before the call: the point is not stored.
      tail_rows.resize(rows_before);
      tail_ids.resize(ids_before);
      table.pop(1);
      throw;
    }
    ++next;
    ++live_count;
  }

  // Inserts count rows as positions next, next + 1, ...: all of them or,
  // when anything throws, none, with next as it was. Every row is checked
  // before anything changes; room for the positions is made first; then
  // the rows join the tail or, when they would fill it, one new tree.
  template <class In>
  void insert_batch(const In* points, std::size_t count) {
    const std::size_t d = static_cast<std::size_t>(metric.dim());
    for (std::size_t i = 0; i < count; ++i) {
      const int bad = metric.canonicalise_from(points + i * d, scratch.data());
      if (bad >= 0) throw badPoint("GrowingIndex::insert_batch", "row", i, bad, metric);
    }
    if (count > kMostPoints - static_cast<std::uint64_t>(next))
      throw std::length_error("GrowingIndex::insert_batch: at most 2^31 - 1 insertions");
    if (count == 0) return;
    table.reserve(count);
    // Pushes cannot throw now; the tail path's rows are the final ones, and
    // a flush overwrites them.
    for (std::size_t i = 0; i < count; ++i) table.push(static_cast<std::uint32_t>(tail_ids.size() + i));
    try {
      if (tail_ids.size() + count < kTail) {
        tail_rows.reserve(tail_rows.size() + count * d);
        tail_ids.reserve(tail_ids.size() + count);
        make_columns();
        for (std::size_t i = 0; i < count; ++i) {
          tail_rows.resize(tail_rows.size() + d);
          metric.canonicalise_from(points + i * d, tail_rows.data() + tail_rows.size() - d);
          to_columns(tail_ids.size(), tail_rows.data() + tail_rows.size() - d);
          tail_ids.push_back(static_cast<std::uint32_t>(next + static_cast<Position>(i)));
        }
      } else {
        flush(points, count, next + static_cast<Position>(count));
      }
    } catch (...) {
      table.pop(count);
      throw;
    }
    next += static_cast<Position>(count);
    live_count += count;
  }

  // Turns the tail, with count more rows (positions from next on) when
  // extra is not null, into a tree, merging into it every newer tree that is
  // not at least kGrowth times the size of what is being merged, so that
  // the sizes of the trees grow geometrically from the newest to the oldest
  // (at most about log(n / kTail) / log(kGrowth) trees, and each point is
  // rebuilt about that many times). Removed points are dropped here. The new
  // tree is complete before anything is taken apart, so a failed allocation
  // leaves the index as it was. The new tree holds the positions up to end.
  template <class In = T>
  void flush(const In* extra, std::size_t extra_count, Position end) {
    const std::size_t d = static_cast<std::size_t>(metric.dim());
    std::size_t count = extra_count;
    for (std::uint32_t id : tail_ids)
      if (!(id & kRemovedBit)) ++count;
    std::size_t merged = 0;
    while (merged < parts.size()) {
      const Part& p = parts[parts.size() - 1 - merged];
      const std::size_t live = p.tree.size() - p.removed;
      if (live >= kGrowth * std::max<std::size_t>(count, 1)) break;
      count += live;
      ++merged;
    }
    std::vector<T> rows;
    std::vector<std::uint32_t> ids;
    rows.reserve(count * d);
    ids.reserve(count);
    auto take = [&](const T* r, std::uint32_t id) {
      if (id & kRemovedBit) return;
      rows.insert(rows.end(), r, r + d);
      ids.push_back(id);
    };
    for (std::size_t i = parts.size() - merged; i < parts.size(); ++i)
      for (std::size_t j = 0; j < parts[i].tree.size(); ++j) take(parts[i].tree.row(j), parts[i].tree.id(j));
    for (std::size_t j = 0; j < tail_ids.size(); ++j) take(tail_rows.data() + j * d, tail_ids[j]);
    for (std::size_t j = 0; j < extra_count; ++j) {
      rows.resize(rows.size() + d);
      metric.canonicalise_from(extra + j * d, rows.data() + rows.size() - d);
      ids.push_back(static_cast<std::uint32_t>(next + static_cast<Position>(j)));
    }
    const Position first = merged > 0 ? parts[parts.size() - merged].first : tail_first;
    TreeOf<T> tree(metric, std::move(rows), std::move(ids));
    if (tree.size() > 0) parts.reserve(parts.size() - merged + 1);
    // Nothing below allocates.
    parts.erase(parts.end() - static_cast<std::ptrdiff_t>(merged), parts.end());
    for (std::size_t j = 0; j < tree.size(); ++j) location(tree.id(j)) = static_cast<std::uint32_t>(j);
    if (tree.size() > 0) parts.push_back(Part{std::move(tree), first, end, 0});
    tail_rows.clear();
    tail_ids.clear();
    tail_first = end;
  }

  void remove(Position p) {
    if (!live(p))
      throw std::out_of_range("GrowingIndex::remove: no live point at position " + std::to_string(p));
    const std::uint32_t at = location(p);
    table.erase(p);
    table.tidy();
    --live_count;
    if (p >= tail_first) {
      tail_ids[at] |= kRemovedBit;
      return;
    }
    Part& part = part_of(p);
    part.tree.id(at) |= kRemovedBit;
    ++part.removed;
    if (part.removed * kRemovedShare > part.tree.size()) compact(part);
  }

  // Rebuilds a tree of which more than 1 / kRemovedShare is removed, over
  // its live points. The removal has already happened, so a failed
  // allocation here only postpones the reclaiming of memory to the tree's
  // next rebuild.
  void compact(Part& part) {
    const std::size_t d = static_cast<std::size_t>(metric.dim());
    const std::size_t keep = part.tree.size() - part.removed;
    if (keep == 0) {
      parts.erase(parts.begin() + (&part - parts.data()));
      return;
    }
    try {
      std::vector<T> rows;
      std::vector<std::uint32_t> ids;
      rows.reserve(keep * d);
      ids.reserve(keep);
      for (std::size_t j = 0; j < part.tree.size(); ++j) {
        if (part.tree.id(j) & kRemovedBit) continue;
        rows.insert(rows.end(), part.tree.row(j), part.tree.row(j) + d);
        ids.push_back(part.tree.id(j));
      }
      TreeOf<T> tree(metric, std::move(rows), std::move(ids));
      for (std::size_t j = 0; j < tree.size(); ++j) location(tree.id(j)) = static_cast<std::uint32_t>(j);
      part.tree = std::move(tree);
      part.removed = 0;
    } catch (const std::bad_alloc&) {
    }
  }

  // Releases the memory too: a planner that starts over should not keep
  // what its last run grew to.
  void clear() {
    std::vector<Part>().swap(parts);
    std::vector<T>().swap(tail_rows);
    std::vector<std::uint32_t>().swap(tail_ids);
    std::vector<T>().swap(tail_columns);
    table.clear(next);
    cleared_at = next;
    tail_first = next;
    live_count = 0;
  }

  std::size_t memory_bytes() const {
    std::size_t bytes = sizeof(*this) + table.memory_bytes() + (tail_rows.capacity() + tail_columns.capacity()) * sizeof(T) +
                        tail_ids.capacity() * sizeof(std::uint32_t) + parts.capacity() * sizeof(Part);
    for (const Part& p : parts) bytes += p.tree.memory_bytes();
    return bytes;
  }

  Space space;
  Metric metric;
  std::vector<Part> parts;  // oldest (largest) first
  std::vector<T> tail_rows;
  std::vector<std::uint32_t> tail_ids;
  // The tail again, coordinate by coordinate: coordinate c of tail row j at
  // c * kTail + j (empty unless the metric's scan reads columns).
  std::vector<T> tail_columns;
  Position tail_first = 0;  // the tail holds the positions from here on
  // The row of each live position in its tree or in the tail. Its memory
  // follows the live points, not the positions ever handed out.
  PositionMap<std::uint32_t> table;
  Position cleared_at = 0;  // next when the index was last cleared
  Position next = 0;
  std::size_t live_count = 0;
  std::vector<T> scratch;  // the point being inserted, canonical

  template <class Out>
  void point(Position position, Out* out) const {
    if (!live(position))
      throw std::out_of_range("GrowingIndex::point: no live point at position " + std::to_string(position));
    copyOut(coordinates_of(position), metric.dim(), out);
  }
};

// The growing index of either precision.
struct GrowingImpl {
  std::variant<GrowingImplOf<float>, GrowingImplOf<double>> of;
};


}  // namespace detail

// ---- public classes -------------------------------------------------------------

namespace {
template <class Ptr>
auto& use(const Ptr& impl, const char* who) {
  if (!impl) throw std::logic_error(std::string(who) + ": the index was moved from");
  return impl->of;
}

// Calls body with the index's implementation of its precision.
template <class Ptr, class Body>
decltype(auto) with(const Ptr& impl, const char* who, Body body) {
  return std::visit(body, use(impl, who));
}

// A new implementation Of, built in place from args.
template <class Variant, class Of, class... Args>
std::unique_ptr<Variant> hold(Args&&... args) {
  using Alternatives = decltype(Variant::of);
  return std::unique_ptr<Variant>(new Variant{Alternatives(std::in_place_type<Of>, std::forward<Args>(args)...)});
}

// A new implementation over the coordinate type of precision.
template <template <class> class Of, class Variant, class... Args>
std::unique_ptr<Variant> make(Precision precision, const Args&... args) {
  if (precision == Precision::Double) return hold<Variant, Of<double>>(args...);
  return hold<Variant, Of<float>>(args...);
}
}  // namespace

StaticIndex::StaticIndex(const Space& space, const float* points, std::size_t count, Precision precision)
    : impl_(make<detail::StaticImplOf, detail::StaticImpl>(precision, space, points, count)) {}
StaticIndex::StaticIndex(const Space& space, const double* points, std::size_t count, Precision precision)
    : impl_(make<detail::StaticImplOf, detail::StaticImpl>(precision, space, points, count)) {}
StaticIndex::~StaticIndex() = default;
StaticIndex::StaticIndex(StaticIndex&&) noexcept = default;
StaticIndex& StaticIndex::operator=(StaticIndex&&) noexcept = default;

const Space& StaticIndex::space() const {
  return with(impl_, "StaticIndex", [](const auto& impl) -> const Space& { return impl.space; });
}
int StaticIndex::dim() const {
  return with(impl_, "StaticIndex", [](const auto& impl) { return impl.metric.dim(); });
}
Precision StaticIndex::precision() const {
  return with(impl_, "StaticIndex", [](const auto& impl) { return impl.precision(); });
}
std::size_t StaticIndex::size() const {
  return with(impl_, "StaticIndex", [](const auto& impl) { return impl.tree.size(); });
}

const detail::QuerySource& StaticIndex::query_source() const {
  return with(impl_, "StaticIndex", [](const auto& impl) -> const detail::QuerySource& { return impl; });
}

void StaticIndex::point(Position position, float* out) const {
  with(impl_, "StaticIndex", [&](const auto& impl) { impl.point(position, out); });
}
void StaticIndex::point(Position position, double* out) const {
  with(impl_, "StaticIndex", [&](const auto& impl) { impl.point(position, out); });
}

StaticIndex::StaticIndex(std::unique_ptr<detail::StaticImpl> impl) : impl_(std::move(impl)) {}

std::string StaticIndex::encode() const {
  return with(impl_, "StaticIndex", [](const auto& impl) { return detail::encode_static(impl.space, impl.tree); });
}
StaticIndex StaticIndex::decode(const std::string& file, const char* who) {
  using detail::StaticImpl;
  using detail::StaticImplOf;
  if (detail::saved_precision(file) == Precision::Double)
    return StaticIndex(hold<StaticImpl, StaticImplOf<double>>(detail::decode_static<double>(file, who)));
  return StaticIndex(hold<StaticImpl, StaticImplOf<float>>(detail::decode_static<float>(file, who)));
}
void StaticIndex::save(std::ostream& out) const { detail::write_saved(out, encode(), "StaticIndex::save"); }
void StaticIndex::save(const std::string& path) const { detail::write_saved(path, encode(), "StaticIndex::save"); }
StaticIndex StaticIndex::load(std::istream& in) {
  return decode(detail::read_saved(in, "StaticIndex::load"), "StaticIndex::load");
}
StaticIndex StaticIndex::load(const std::string& path) {
  return decode(detail::read_saved(path, "StaticIndex::load"), "StaticIndex::load");
}

std::size_t StaticIndex::memory_bytes() const {
  return with(impl_, "StaticIndex", [](const auto& impl) { return impl.memory_bytes(); });
}

GrowingIndex::GrowingIndex(const Space& space, Precision precision)
    : impl_(make<detail::GrowingImplOf, detail::GrowingImpl>(precision, space)) {}
GrowingIndex::~GrowingIndex() = default;
GrowingIndex::GrowingIndex(GrowingIndex&&) noexcept = default;
GrowingIndex& GrowingIndex::operator=(GrowingIndex&&) noexcept = default;

const Space& GrowingIndex::space() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) -> const Space& { return impl.space; });
}
int GrowingIndex::dim() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) { return impl.metric.dim(); });
}
Precision GrowingIndex::precision() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) { return impl.precision(); });
}
std::size_t GrowingIndex::size() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) { return impl.live_count; });
}
Position GrowingIndex::next_position() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) { return impl.next; });
}

Position GrowingIndex::insert(const float* point) {
  return with(impl_, "GrowingIndex", [&](auto& impl) {
    const Position p = impl.next;
    impl.insert(point);
    return p;
  });
}
Position GrowingIndex::insert(const double* point) {
  return with(impl_, "GrowingIndex", [&](auto& impl) {
    const Position p = impl.next;
    impl.insert(point);
    return p;
  });
}

Position GrowingIndex::insert_batch(const float* points, std::size_t count) {
  return with(impl_, "GrowingIndex", [&](auto& impl) {
    const Position first = impl.next;
    impl.insert_batch(points, count);
    return first;
  });
}
Position GrowingIndex::insert_batch(const double* points, std::size_t count) {
  return with(impl_, "GrowingIndex", [&](auto& impl) {
    const Position first = impl.next;
    impl.insert_batch(points, count);
    return first;
  });
}

void GrowingIndex::reserve(std::size_t count) {
  with(impl_, "GrowingIndex", [&](auto& impl) { impl.table.reserve_live(count); });
}

void GrowingIndex::remove(Position position) {
  with(impl_, "GrowingIndex", [&](auto& impl) { impl.remove(position); });
}
bool GrowingIndex::contains(Position position) const {
  return with(impl_, "GrowingIndex", [&](const auto& impl) { return impl.live(position); });
}
void GrowingIndex::clear() {
  with(impl_, "GrowingIndex", [](auto& impl) { impl.clear(); });
}

const detail::QuerySource& GrowingIndex::query_source() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) -> const detail::QuerySource& { return impl; });
}

void GrowingIndex::point(Position position, float* out) const {
  with(impl_, "GrowingIndex", [&](const auto& impl) { impl.point(position, out); });
}
void GrowingIndex::point(Position position, double* out) const {
  with(impl_, "GrowingIndex", [&](const auto& impl) { impl.point(position, out); });
}

std::vector<Position> GrowingIndex::positions() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) {
    std::vector<Position> out;
    out.reserve(impl.live_count);
    for (std::size_t i = 0; i < impl.table.slots(); ++i)
      if (impl.table.slot(i).has_value()) out.push_back(impl.table.position_of(i));
    return out;
  });
}

std::size_t GrowingIndex::memory_bytes() const {
  return with(impl_, "GrowingIndex", [](const auto& impl) { return impl.memory_bytes(); });
}

GrowingIndex::GrowingIndex(std::unique_ptr<detail::GrowingImpl> impl) : impl_(std::move(impl)) {}

std::string GrowingIndex::encode(const detail::PayloadBlob* payloads) const {
  return with(impl_, "GrowingIndex",
              [&](const auto& impl) { return detail::encode_growing(impl.saved_state(), payloads); });
}
GrowingIndex GrowingIndex::decode(const std::string& file, detail::PayloadBlob* payloads, const char* who) {
  using detail::GrowingImpl;
  using detail::GrowingImplOf;
  if (detail::saved_precision(file) == Precision::Double)
    return GrowingIndex(hold<GrowingImpl, GrowingImplOf<double>>(
        detail::decode_growing<double>(file, payloads, GrowingImplOf<double>::kTail, who)));
  return GrowingIndex(hold<GrowingImpl, GrowingImplOf<float>>(
      detail::decode_growing<float>(file, payloads, GrowingImplOf<float>::kTail, who)));
}
void GrowingIndex::save(std::ostream& out) const { detail::write_saved(out, encode(nullptr), "GrowingIndex::save"); }
void GrowingIndex::save(const std::string& path) const {
  detail::write_saved(path, encode(nullptr), "GrowingIndex::save");
}
GrowingIndex GrowingIndex::load(std::istream& in) {
  return decode(detail::read_saved(in, "GrowingIndex::load"), nullptr, "GrowingIndex::load");
}
GrowingIndex GrowingIndex::load(const std::string& path) {
  return decode(detail::read_saved(path, "GrowingIndex::load"), nullptr, "GrowingIndex::load");
}

void detail::GrowingIndexTestAccess::clear_at(GrowingIndex& index, Position next) {
  with(index.impl_, "GrowingIndex", [&](auto& impl) {
    impl.next = next;
    impl.clear();
  });
}

}  // namespace Zorvat
