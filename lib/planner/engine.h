// engine.h: the planner API's kd-tree engine: the metric in double, the
// static tree over rows of coordinates, and the exact search with its
// per-call state. Internal to the library; index.cpp builds the public
// indexes from these pieces.
//
// The coordinate type T is float or double (Precision): the tree, the
// search and the leaf scans are written once over it and compiled for both
// in engine.cpp. Every distance is computed in double either way; the type
// decides only what is stored, and so what a cell's bounds and a query's
// canonical form are made of.
//
// A tree owns its rows in tree order (each leaf's points lie together), one
// id per row, and its nodes in one flat array in preorder. The search keeps
// the query's cell (the bounds along every coordinate) as it descends and a
// lower bound on the distance to every point of the cell, per component, so
// that lines, circles and quaternion blocks are each bounded by their own
// geometry. Every bound is shrunk by a small relative slack before it is
// compared, so that no point nearer in double is ever skipped.
#ifndef ZORVAT_PLANNER_ENGINE_H
#define ZORVAT_PLANNER_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "zorvat/planner/index.h"
#include "zorvat/planner/precision.h"
#include "zorvat/planner/queries.h"
#include "zorvat/planner/space.h"

namespace Zorvat {
namespace detail {

// The high bit of a row's id marks a removed point; the rest is its position.
constexpr std::uint32_t kRemovedBit = 0x80000000u;
constexpr std::uint32_t kIdMask = 0x7fffffffu;

// The precision of a coordinate type.
template <class T>
constexpr Precision precision_of();
template <>
constexpr Precision precision_of<float>() { return Precision::Float; }
template <>
constexpr Precision precision_of<double>() { return Precision::Double; }

// The distance of a Space as the search evaluates it. A key orders points as
// their distances do: the squared distance under Combine::Euclidean, the
// distance itself under Combine::Sum.
class Metric {
 public:
  explicit Metric(const Space& space);

  // Brings a point to the canonical form that the indexes store (circles
  // wrapped into [-pi, pi), blocks normalised), in the coordinate type T
  // (float or double). Returns -1, or the first coordinate that is NaN or
  // infinite, or the first of a block of length zero (then out is
  // unspecified). out may be in: every coordinate is read before it is
  // written.
  template <class T>
  int canonicalise(const T* in, T* out) const;
  // The same from input of another type: converted to T first (a double
  // rounded once to float, a float widened exactly), then canonicalised.
  template <class T, class In>
  int canonicalise_from(const In* in, T* out) const {
    if constexpr (std::is_same<T, In>::value) {
      return canonicalise(in, out);
    } else {
      for (int i = 0; i < dim_; ++i) out[i] = static_cast<T>(in[i]);
      return canonicalise(out, out);
    }
  }
  // True when p is finite and in the canonical form already: canonicalise
  // would give p back. Cheaper than canonicalising and comparing.
  template <class T>
  bool is_canonical(const T* p) const;

  // The key of p and q when it is at most bound; otherwise some value above
  // bound (the sum stops as soon as it passes).
  template <class T>
  double key(const T* p, const T* q, double bound) const;
  template <class T>
  double key(const T* p, const T* q) const;
  // acc plus the term of the blocks u and v with factor s, or some value
  // above bound once that is certain.
  template <class T>
  double key_block(const T* u, const T* v, double s, double acc, double bound) const;
  double distance_of_key(double key) const;
  // The largest key whose distance can be at most d (a little above d^2 for
  // Euclidean keys, so that the square root's rounding cannot lose a tie).
  double key_bound(double d) const;
  // Both points canonicalised first.
  template <class T>
  double distance(const T* p, const T* q) const;

  // The layouts with a leaf scan of their own, chosen once here: the
  // generic scan walks the components, these have the terms written out.
  enum class Layout { Generic, Lines, SE2, SE3, Joints, SE2Sum, SE3Sum };

  // On a processor with AVX2, under the Euclidean combination, the leaf
  // scans of rows of five to kWideDims lines and circles (one circle at
  // least), and of SE(3) rows, first measure every row four coordinates
  // at a time and take the exact steps only for the rows that can pass
  // (see scanWide in engine.cpp). Rows of one to kWideDims lines alone, of
  // circles alone, and SE(2) rows are instead measured four rows at a time,
  // each lane summing its own row's terms in coordinate order, so that every
  // key is the exact kernel's to the bit (see scanRows); five circles or
  // more in the leaves of a large tree, which are read row by row, keep the
  // scan above.
  static constexpr int kWideDims = 8;
  // Values every column copy of rows holds past its last column, so that a
  // scan may load a whole register of a column's last rows.
  static constexpr std::size_t kColumnPadding = 8;
  enum class Wide { None, LinesAndCircles, Pose, Rows };

  int dim() const { return dim_; }
  // Whether the key is the distance itself (summed components) or its
  // square (Euclidean). A sum over one group of lines is searched as the
  // Euclidean norm, which is the same to the last bit and faster.
  bool sum() const { return sum_; }
  bool lines_only() const { return lines_only_; }
  Layout layout() const { return layout_; }
  Wide wide() const { return wide_; }
  // Whether rows of floats may be ruled out first by a float sum (rows of
  // circles alone under Wide::Rows, with factors in a range that cannot
  // overflow or underflow a float square): see prefilterEight.
  bool narrow_prefilter() const { return narrow_; }
  const std::vector<Component>& components() const { return components_; }
  const std::vector<int>& codes() const { return code_; }         // per coordinate
  const std::vector<double>& factors() const { return factor_; }  // per coordinate
  const std::vector<int>& component_of() const { return component_of_; }

  // For the tests of the leaf scans: this metric with the generic scan and
  // the combination given, the definition every layout's kernel must match.
  Metric generic(Combine combine) const {
    Metric m = *this;
    m.layout_ = Layout::Generic;
    m.wide_ = Wide::None;
    m.narrow_ = false;
    m.sum_ = combine == Combine::Sum;
    return m;
  }

 private:
  int dim_;
  bool sum_;
  bool lines_only_;
  Layout layout_ = Layout::Generic;
  Wide wide_ = Wide::None;
  bool narrow_ = false;
  std::vector<Component> components_;
  std::vector<int> code_;
  std::vector<double> factor_;
  std::vector<int> component_of_;
};

// One node of the flat array. A split node's low child follows it; its
// high child is at index high(). lo_max and hi_min are the largest
// coordinate along coord in the low child and the smallest in the high one,
// so a query between them is outside both. A leaf (coord < 0) holds the
// rows first() .. end - 1. The two kinds share one field, link, so that a
// node stays 20 bytes over floats (32 over doubles).
template <class T>
struct NodeOf {
  std::int32_t coord;
  T lo_max;
  T hi_min;
  std::uint32_t link;  // a split node's high child, a leaf's first row
  std::uint32_t end;

  bool leaf() const { return coord < 0; }
  std::uint32_t high() const { return link; }
  std::uint32_t first() const { return link; }
};
using Node = NodeOf<float>;

template <class T>
class TreeOf {
 public:
  // Takes the rows (count * dim values, canonical) and their ids, and
  // reorders both while it builds.
  TreeOf(const Metric& metric, std::vector<T> rows, std::vector<std::uint32_t> ids);
  // A tree as it was built, from its saved parts: the rows in tree order,
  // their ids, the nodes and the box (empty when there are no rows). Takes
  // them as they are: the loader checks them before it builds one.
  TreeOf(const Metric& metric, std::vector<T> rows, std::vector<std::uint32_t> ids, std::vector<NodeOf<T>> nodes,
         std::vector<T> box_lo, std::vector<T> box_hi);
  TreeOf(TreeOf&&) noexcept = default;
  TreeOf& operator=(TreeOf&&) noexcept = default;

  std::size_t size() const { return ids_.size(); }
  const T* row(std::size_t i) const { return rows_.data() + i * static_cast<std::size_t>(dim_); }
  std::uint32_t id(std::size_t i) const { return ids_[i]; }
  std::uint32_t& id(std::size_t i) { return ids_[i]; }
  const std::vector<T>& rows() const { return rows_; }
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  const std::vector<NodeOf<T>>& nodes() const { return nodes_; }
  // The rows again, coordinate by coordinate (coordinate c of row i at
  // columns()[c * size() + i]), for the scans that measure four rows at a
  // time; null in a large tree, under a metric whose scan reads rows, and
  // in a tree made from its saved parts (whose scans then read the rows).
  const T* columns() const { return columns_.empty() ? nullptr : columns_.data(); }
  const T* box_lo() const { return box_lo_.data(); }
  const T* box_hi() const { return box_hi_.data(); }
  std::size_t memory_bytes() const;
  // The deepest node a build makes lies this many levels below the root;
  // the search's recursion is bounded by it.
  static int max_depth();

 private:
  // The steps of the build (engine.cpp says what each does).
  int build(const Metric& metric, std::uint32_t begin, std::uint32_t end, int depth, T* lo, T* hi);
  void bound(std::uint32_t begin, std::uint32_t end, T* lo, T* hi) const;
  void make_columns(const Metric& metric);
  int choose_cut(const Metric& metric, std::uint32_t begin, std::uint32_t end, bool exact, T* lo, T* hi) const;
  T split_value(int cut, std::uint32_t begin, std::uint32_t end, int depth, const T* lo, const T* hi) const;
  template <class Low>
  std::uint32_t partition(int cut, std::uint32_t begin, std::uint32_t end, Low low);
  std::uint32_t divide(int cut, std::uint32_t begin, std::uint32_t end, T split, const T* lo, const T* hi);
  T value(std::uint32_t row, int cut) const {
    return rows_[row * static_cast<std::size_t>(dim_) + static_cast<std::size_t>(cut)];
  }

  int dim_;
  std::uint32_t leaf_size_ = 0;  // rows per leaf at most, by the tree's size
  std::vector<T> rows_;
  std::vector<std::uint32_t> ids_;
  std::vector<NodeOf<T>> nodes_;
  std::vector<T> box_lo_;
  std::vector<T> box_hi_;
  std::vector<T> columns_;
  std::vector<T> scratch_;  // bounding boxes during the build, then released
};
using Tree = TreeOf<float>;

// The best answers of one query, in the order of (distance, position):
// capacity of them (kNoLimit: every one offered). A candidate is offered with
// its key; bound_key() is the key it must not exceed to have a chance. The
// nearest alone is kept as a key, its distance taken once at the end; a few
// answers are kept sorted as they come; more are gathered in arrival order
// and cut back to the best capacity by a selection whenever twice that many
// have come (all of them when the capacity reaches the population), and the
// answers are sorted once at the end, so that a large k costs O(n + k log k),
// not O(n k).
class Results {
 public:
  // population: how many points the search can meet at most.
  void reset(const Metric* metric, std::size_t capacity, double radius, std::size_t population);
  double bound_key() const { return bound_key_; }
  void offer(double key, std::uint32_t position);
  // The answers, sorted.
  const std::vector<Neighbor>& sorted();
  void finish(std::vector<Neighbor>& out) {
    const std::vector<Neighbor>& s = sorted();
    out.assign(s.begin(), s.end());
  }
  // The nearest answer only (capacity 1).
  Neighbor best() const;

 private:
  enum class Mode { Nearest, Sorted, Gather, All };
  void offer_nearest(double key, std::uint32_t position);
  // Keeps the best capacity_ of the gathered answers, in no order.
  void select();
  const Metric* metric_ = nullptr;
  std::vector<Neighbor> entries_;
  std::size_t capacity_ = 1;
  double radius_ = 0;
  double bound_key_ = 0;
  Mode mode_ = Mode::Sorted;
  // Mode::Nearest: the best key so far and its position, if any.
  bool have_best_ = false;
  double best_key_ = 0;
  std::uint32_t best_position_ = 0;
};

// Per-call state of a search: the canonical query, the cell along every
// coordinate and the bounds built from it. Every thread has its own (see
// thread_search()), reused from query to query. T is the coordinate type of
// the rows it searches.
template <class T>
struct SearchOf {
  const Metric* metric = nullptr;
  std::vector<T> query;
  std::vector<T> cell_lo, cell_hi;
  std::vector<double> coord_term;   // per coordinate: its squared gap (+q for blocks)
  std::vector<double> negated_coord_term;  // blocks: the squared gap of -q
  std::vector<double> comp_sum;     // per component: the sum of its coord_term
  std::vector<double> negated_comp_sum;
  std::vector<double> comp_bound;   // per component: its lower bound, in key units
  double total = 0;
  Results results;
  // For a wide metric: the query, the factors and a mask of the circles'
  // lanes, padded with zeros to kWideDims lanes. For SE(3): the position's
  // query and factors in lanes 0 to 2, the block's query in lanes 4 to 7
  // and the square of its factor in wide_factor[4].
  alignas(32) double wide_query[Metric::kWideDims];
  alignas(32) double wide_factor[Metric::kWideDims];
  alignas(32) double wide_circle[Metric::kWideDims];
  // For a metric with the float prefilter: the query and the factors in
  // float.
  float narrow_query[Metric::kWideDims];
  float narrow_factor[Metric::kWideDims];

  // Canonicalises q (converted to T first, as Metric::canonicalise_from
  // does) into query; false when q has a NaN or infinite coordinate or a
  // block of length zero (the query then finds nothing).
  template <class In>
  bool start(const Metric& m, const In* q);
  // Searches one tree with the results so far.
  void search_tree(const TreeOf<T>& tree);
  // Scans rows one by one (the points no tree holds yet). columns, when not
  // null, holds the same rows coordinate by coordinate, coordinate c of row
  // i at columns[c * stride + i].
  void scan(const T* rows, const T* columns, std::size_t stride, const std::uint32_t* ids, std::size_t count);
  void scan(const T* rows, const std::uint32_t* ids, std::size_t count) { scan(rows, nullptr, 0, ids, count); }

 private:
  template <class Kernel>
  void descend(const TreeOf<T>& tree, std::uint32_t node);
  template <class Kernel>
  void scan_rows(const T* rows, const T* columns, std::size_t stride, const std::uint32_t* ids, std::size_t count);
  // The search's state along one cut: the cell's interval along its
  // coordinate, that coordinate's terms, its component's sums and bound,
  // and the total bound.
  struct CutState {
    T lo, hi;
    double term, negated_term, sum, negated_sum, bound, total;
  };
  CutState cut_state(std::size_t c, std::size_t ci, T lo, T hi) const;
  CutState current(std::size_t c, std::size_t ci) const;
  void set(std::size_t c, std::size_t ci, const CutState& k);
  // Searches node with the state k along coordinate c, then restores it.
  template <class Kernel>
  void descend_with(const TreeOf<T>& tree, std::uint32_t node, std::size_t c, std::size_t ci, const CutState& k);
  // The same for a line cut under the Euclidean combination, where only
  // the coordinate's term and the total change: searches node with term
  // along c and the total new_total, then restores both.
  template <class Kernel>
  void descend_with_term(const TreeOf<T>& tree, std::uint32_t node, std::size_t c, double term, double new_total);
};
using Search = SearchOf<float>;

// For the tests alone: empties index as clear() does, with the next
// insertion numbered next, so that the limit on insertions can be reached
// without making them all.
struct GrowingIndexTestAccess {
  static void clear_at(GrowingIndex& index, Position next);
};

// The calling thread's search state over rows of T.
template <class T = float>
SearchOf<T>& thread_search();

// What an index hands the query front (queries.h): the one implementation
// of every query kind runs over these. The front checks the arguments, reads
// the source's precision, starts the query in the search state of that
// coordinate type (SearchOf<T>::start) and hands it to the source, a
// SourceOf<T>, which answers it.
class QuerySource {
 public:
  virtual const Metric& metric_of() const = 0;
  Precision precision() const { return precision_; }

 protected:
  explicit QuerySource(Precision precision) : precision_(precision) {}
  ~QuerySource() = default;

 private:
  Precision precision_;
};

template <class T>
class SourceOf : public QuerySource {
 public:
  // The capacity nearest points within radius of the query started in s,
  // sorted by (distance, position), into out.
  virtual void answer(SearchOf<T>& s, std::size_t capacity, double radius, std::vector<Neighbor>& out) const = 0;
  // The nearest point of the query started in s, or Neighbor{} for none.
  virtual Neighbor answer_nearest(SearchOf<T>& s) const = 0;

 protected:
  SourceOf() : QuerySource(precision_of<T>()) {}
  ~SourceOf() = default;
};

// A source whose structures a search walks once, with its results bounded
// by the rows it can meet: the static and the growing index.
template <class T>
class CollectingSource : public SourceOf<T> {
 public:
  // Rows the search can meet, live or removed: a bound on its answers.
  virtual std::size_t population() const = 0;
  // Searches every structure of the index with s's query and results.
  virtual void collect(SearchOf<T>& s) const = 0;

  void answer(SearchOf<T>& s, std::size_t capacity, double radius, std::vector<Neighbor>& out) const final {
    s.results.reset(&this->metric_of(), capacity, radius, population());
    collect(s);
    s.results.finish(out);
  }
  Neighbor answer_nearest(SearchOf<T>& s) const final {
    s.results.reset(&this->metric_of(), 1, std::numeric_limits<double>::infinity(), population());
    collect(s);
    return s.results.best();
  }

 protected:
  ~CollectingSource() = default;
};

// Runs body(i) for i < count on up to threads threads (0: default_threads()).
// The first exception thrown by any call is rethrown after all have ended.
template <class Body>
void parallel_for(std::size_t count, unsigned threads, Body body);

}  // namespace detail
}  // namespace Zorvat

#include "parallel.h"

#endif  // ZORVAT_PLANNER_ENGINE_H
