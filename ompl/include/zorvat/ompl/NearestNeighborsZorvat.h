// NearestNeighborsZorvat.h: an ompl::NearestNeighbors<_T> structure over
// Zorvat's growing index, for the OMPL planners that take any such structure
// (RRT, RRT-Connect, RRT*, PRM and the others; zorvat/ompl/planners.h lists
// them and gives them the structure in one call).
//
// The adapter maps an OMPL state space to a Zorvat Space (space_mapping.h),
// stores each element's state as float coordinates in the index (double
// ones at map scale) and the element itself once, in a table by position
// (element_table.h). Every answer is the one OMPL's own distance gives, as
// NearestNeighborsLinear would: Zorvat finds the candidates, and the few
// whose order the stored coordinates cannot settle (exactness.h bounds
// them) are ranked again with OMPL's distance in double. The space's
// geometry and the states belong to OMPL.
//
// Planners default-construct their structures: an OmplSpaceScope (scope.h)
// tells the default constructor which space to map.
#ifndef ZORVAT_OMPL_NEARESTNEIGHBORSZORVAT_H
#define ZORVAT_OMPL_NEARESTNEIGHBORSZORVAT_H

#include <algorithm>
#include <any>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <ompl/base/StateSpace.h>
#include <ompl/datastructures/NearestNeighbors.h>
#include <ompl/util/Exception.h>

#include "zorvat/ompl/element_table.h"
#include "zorvat/ompl/exact_search.h"
#include "zorvat/ompl/exactness.h"
#include "zorvat/ompl/scope.h"
#include "zorvat/ompl/space_mapping.h"
#include "zorvat/planner/index.h"
#include "zorvat/planner/space.h"

namespace Zorvat {

// An exact nearest-neighbour structure for OMPL: nearest, nearestK and
// nearestR give the answers NearestNeighborsLinear gives with the state
// space's distance, sorted nearest first (of elements at exactly the same
// distance, the one added first comes first), from a Zorvat growing index.
//
// Requires: _T has std::hash and ==, is default-constructible and copies
// without throwing (pointers and integers do); every added element's state
// stays alive and unchanged while the element is stored; SO(2) values lie
// in [-pi, pi] as OMPL's enforceBounds keeps them (others are wrapped into
// that period first, where OMPL's own distance would assert).
//
// Exactness: the index holds float coordinates, so its distances differ
// from OMPL's double ones by at most a bound e computed for each query from
// the space (float rounding of the coordinates and, for SO(3), the 4.5e-5
// below which OMPL's distance reports 0). The float rounding of a line
// coordinate grows with its magnitude, and where a real vector's bounds lie
// far from 0 beside their width (map coordinates such as [450000, 460000],
// where a float steps by 1/32 m) it would reach the spacing of a planner's
// states; there the index stores doubles, which OMPL's values enter
// unrounded (precision() tells which; detail::omplPrecision decides).
// Whenever two candidates lie within 2e of each other, and at the edge of
// a radius, OMPL's distance decides: nearest asks the index for 2
// neighbours, nearestK for k + 1, and either widens to a radius search of
// 2e only when the last one lies that close; the extra work is the
// elements within 2e of the answer's edge, usually none. A k above 48 is gathered by a radius search instead (see
// gather), which is faster for the hundreds RRT* asks for.
//
// The space's shape: weights set, or dimensions added, after the structure
// was made are seen. Every add, remove and query compares the space's
// weights and dimensions with those mapped (a walk over a few numbers);
// add and remove map the space again and rebuild the index from the stored
// states, and a query made before that answers by a scan of every element
// under the space's current distance.
//
// The distance function: the index measures by the state space's distance
// (or, with Combine::Euclidean, by the Euclidean norm of the weighted leaf
// distances). A function set with setDistanceFunction (planners set one
// that calls the space's distance) is compared with that distance on every
// add (the new element against the one added before) and on the answers of
// every query (all of them up to 8, and 8 spread from the nearest to the
// farthest of a larger answer). Once a pair measures otherwise, the structure follows the
// function: every query from then on scans all elements with it, as
// NearestNeighborsLinear does, until another function is set or the
// structure is cleared. followsDistanceFunction() says which. A function
// that agrees with the space's distance on every pair it is compared on
// and differs elsewhere cannot be told apart. When none is set (PRM's
// setNearestNeighbors sets none) the space's distance serves.
//
// Threads: nearest, nearestK, nearestR, size and list may run at once from
// any number of threads while no thread adds, removes or clears; their
// working buffers belong to the calling thread. A planner whose threads
// add while others query takes NearestNeighborsZorvatConcurrent
// (NearestNeighborsZorvatConcurrent.h) instead.
//
// Memory follows the live elements: the element table shrinks as elements
// go, clear() releases it, and each element is stored once.
//
// Errors: std::invalid_argument from the constructors for a space or an
// element type the adapter cannot read, from add for a state with a
// coordinate that is not finite (the structure is then unchanged) or a
// space whose new shape cannot be represented, and from queries for a query
// state with a coordinate that is not finite; ompl::Exception from nearest
// when the structure is empty, as OMPL's own structures do.
template <typename _T>
class NearestNeighborsZorvat : public ::ompl::NearestNeighbors<_T> {
 public:
  using DistanceFunction = typename ::ompl::NearestNeighbors<_T>::DistanceFunction;

  // Maps the space of the innermost OmplSpaceScope of this thread. Throws
  // std::invalid_argument when there is none.
  NearestNeighborsZorvat() : NearestNeighborsZorvat(scopeData()) {}

  // Maps space (held for the structure's life) with the combination given;
  // read finds an element's state where the default cannot.
  explicit NearestNeighborsZorvat(::ompl::base::StateSpacePtr space, Combine combine = Combine::Sum,
                                  OmplStateReader<_T> read = {})
      : space_(checkedSpace(std::move(space))),
        combine_(combine),
        map_(*space_, combine),
        read_(read ? std::move(read) : detail::defaultOmplReader<_T>()) {
    static_assert(std::is_invocable_r_v<std::size_t, std::hash<_T>, const _T&>,
                  "NearestNeighborsZorvat needs std::hash for its element type");
    if (!read_)
      throw std::invalid_argument(
          "NearestNeighborsZorvat: cannot find the state of this element type; pass a state reader to the "
          "constructor or to OmplSpaceScope::reader (zorvat/ompl/planners.h does so for PRM and LazyPRM)");
  }

  ~NearestNeighborsZorvat() override = default;

  // The Zorvat space the structure searches.
  const Space& space() const { return map_.index.space(); }
  const ::ompl::base::StateSpacePtr& stateSpace() const { return space_; }
  Combine combine() const { return combine_; }
  // How the index stores coordinates: float, or double for a real vector
  // whose bounds lie far from 0 beside their width (map coordinates).
  Precision precision() const { return map_.precision; }
  // Whether queries scan every element with the distance function set,
  // which was found to measure otherwise than the space.
  bool followsDistanceFunction() const { return follow_.load(std::memory_order_relaxed); }
  // Bytes held by the index and the element table.
  std::size_t memory_bytes() const { return map_.index.memory_bytes() + table_.memory_bytes(); }

  void setDistanceFunction(const DistanceFunction& distFun) override {
    ::ompl::NearestNeighbors<_T>::setDistanceFunction(distFun);
    follow_.store(false, std::memory_order_relaxed);
  }

  bool reportsSortedResults() const override { return true; }

  void clear() override {
    map_.index.clear();
    table_.clear();
    map_.clearSlack();
    previous_ = kNoPosition;
    follow_.store(false, std::memory_order_relaxed);
    radiusHint_.store(0.0, std::memory_order_relaxed);
  }

  void add(const _T& data) override {
    remapIfReshaped();
    const ::ompl::base::State* state = read_(data);
    std::vector<double>& point = buffers().point;
    map_.readCoordinates(state, point);
    checkDistanceFunction(data, state, point);
    const Position position = map_.index.insert(point.data());  // throws before any change
    try {
      table_.insert(position, data, state);
      try {
        map_.count(state, point, +1);
      } catch (...) {
        table_.erase(position);
        throw;
      }
    } catch (...) {
      map_.index.remove(position);
      throw;
    }
    map_.noteMagnitudes(point);
    previous_ = position;
  }

  void add(const std::vector<_T>& data) override {
    remapIfReshaped();
    map_.index.reserve(map_.index.size() + data.size());
    table_.reserve(table_.size() + data.size());
    for (const _T& element : data) add(element);
  }

  // Removes the element added last among those equal to data, as
  // NearestNeighborsLinear does; false when none is stored.
  bool remove(const _T& data) override {
    remapIfReshaped();
    const Position position = table_.latest(data);
    if (position == kNoPosition) return false;
    const ::ompl::base::State* state = table_.at(position).state;
    std::vector<double>& point = buffers().point;
    map_.readCoordinates(state, point);
    map_.index.remove(position);
    table_.erase(position);
    map_.count(state, point, -1);
    return true;
  }

  _T nearest(const _T& data) const override {
    if (table_.size() == 0) throw ::ompl::Exception("No elements found in nearest neighbors data structure");
    if (scans()) {
      std::vector<_T>& out = buffers().ranked;
      scan(data, 1, std::numeric_limits<double>::infinity(), out);
      return out.front();
    }
    const Query query = prepare(data);
    std::vector<Neighbor>& found = buffers().found;
    map_.index.nearest(query.point, 2, found);
    const double band = query.band(found[0].distance);
    std::vector<Neighbor>& answer = buffers().answer;
    if (found.size() > 1 && found[1].distance - found[0].distance <= band) {
      map_.index.within(query.point, found[0].distance + band, kNoLimit, found);
      rank(query, found, band, 1, answer);
    } else {
      answer.assign(1, found[0]);
    }
    std::vector<_T>& out = buffers().ranked;
    if (!answerWithIndex(data, query, answer, out)) scan(data, 1, std::numeric_limits<double>::infinity(), out);
    return out.front();
  }

  void nearestK(const _T& data, std::size_t k, std::vector<_T>& nbh) const override {
    nbh.clear();
    const std::size_t kk = std::min(k, table_.size());
    if (kk == 0) return;
    if (scans()) return scan(data, kk, std::numeric_limits<double>::infinity(), nbh);
    const Query query = prepare(data);
    std::vector<Neighbor>& found = buffers().found;
    gather(query, kk, found);
    detail::omplRankInPlace(
        found, query.band(found[std::min(kk, found.size()) - 1].distance), kk,
        [&](Position p) { return exactDistance(table_.at(p).state, query.state); }, buffers().cluster);
    if (!answerWithIndex(data, query, found, nbh)) scan(data, kk, std::numeric_limits<double>::infinity(), nbh);
  }

  void nearestR(const _T& data, double radius, std::vector<_T>& nbh) const override {
    nbh.clear();
    // OMPL keeps the elements with distance <= radius: none for a negative
    // or NaN radius.
    if (table_.size() == 0 || !(radius >= 0.0)) return;
    if (scans()) return scan(data, table_.size(), radius, nbh);
    const Query query = prepare(data);
    const double band = query.band(radius);
    std::vector<Neighbor>& found = buffers().found;
    map_.index.within(query.point, radius + band / 2, kNoLimit, found);
    // Those farther than radius - band / 2 in float may lie on either side
    // in double: OMPL's distance decides.
    const double sure = radius - band / 2;
    std::size_t kept = 0;
    for (const Neighbor& n : found)
      if (n.distance <= sure || exactDistance(table_.at(n.position).state, query.state) <= radius)
        found[kept++] = n;
    found.resize(kept);
    std::vector<Neighbor>& answer = buffers().answer;
    rank(query, found, band, found.size(), answer);
    if (!answerWithIndex(data, query, answer, nbh)) scan(data, table_.size(), radius, nbh);
  }

  std::size_t size() const override { return table_.size(); }

  void list(std::vector<_T>& data) const override {
    data.clear();
    data.reserve(table_.size());
    for (Position p : map_.index.positions()) data.push_back(table_.at(p).data);
  }

  // The distance the answers follow, in double over the OMPL states:
  // OMPL's own under Combine::Sum.
  double exactDistance(const _T& a, const ::ompl::base::State* b) const { return exactDistance(read_(a), b); }

 private:
  // A distance function agrees with the space's distance when the two lie
  // within this much of each other, relative to 1 + the distance: far above
  // the rounding of the few dozen operations either sums in double, far
  // below any difference a different metric makes.
  static constexpr double kFunctionTolerance = 1e-9;
  // How many answers of one query are measured with the distance function
  // at most (see answerWithIndex).
  static constexpr std::size_t kAnswerChecks = 8;

  // The mapping of the space as it was read, with everything that depends
  // on it: the index, the bound on the line coordinates' rounding and the
  // rotation cells. Rebuilt as a whole when the space's shape changes.
  struct Mapping {
    std::vector<double> shape;
    std::vector<OmplLeaf> leaves;
    // Float, unless the bounds of a real vector lie far from 0 beside their
    // width (detail::omplPrecision).
    Precision precision;
    GrowingIndex index;
    // The largest magnitude of each stored coordinate so far: the float
    // rounding of a stored line coordinate is bounded through it.
    std::vector<double> magnitude;
    double lineSlack = 0.0;
    // Per leaf, the stored rotations by cell (used for SO(3) leaves only).
    std::vector<omplexact::RotationCells> cells;

    Mapping(const ::ompl::base::StateSpace& space, Combine combine)
        : shape(omplShape(space)),
          leaves(omplLeaves(space)),
          precision(detail::omplPrecision(leaves)),
          index(omplSpace(leaves, combine), precision),
          magnitude(static_cast<std::size_t>(index.dim()), 0.0),
          cells(leaves.size()) {}

    void clearSlack() {
      std::fill(magnitude.begin(), magnitude.end(), 0.0);
      lineSlack = 0.0;
      for (auto& c : cells) c.clear();
    }

    // The coordinates of a state as the index stores them.
    void readCoordinates(const ::ompl::base::State* state, std::vector<double>& out) const {
      detail::readOmplCoordinates(leaves, index.dim(), state, out, precision);
    }

    void count(const ::ompl::base::State* state, const std::vector<double>& point, int change) {
      for (std::size_t l = 0; l < leaves.size(); ++l)
        if (leaves[l].kind == OmplLeaf::SO3)
          cells[l].count(point.data() + leaves[l].first, squaredNorm(leafState(leaves[l], state)), change);
    }

    // The stored side of the line coordinates' rounding (see prepare).
    void noteMagnitudes(const std::vector<double>& point) {
      bool grew = false;
      for (std::size_t i = 0; i < point.size(); ++i) {
        const double m = std::fabs(static_cast<double>(point[i]));
        if (m > magnitude[i]) {
          magnitude[i] = m;
          grew = true;
        }
      }
      if (!grew) return;
      lineSlack = detail::omplLineSlack(
          leaves, [this](std::size_t i) { return magnitude[i]; }, detail::omplRounding(precision));
    }
  };

  using Measured = detail::OmplMeasured;

  struct Buffers {
    std::vector<double> point;
    std::vector<double> query;
    std::vector<Neighbor> found;
    std::vector<Neighbor> answer;
    std::vector<Measured> cluster;
    std::vector<std::pair<double, Position>> scanned;
    std::vector<_T> ranked;
    std::vector<double> shape;
  };
  // Every query's scratch space, one set per thread, so that concurrent
  // queries share nothing.
  static Buffers& buffers() {
    thread_local Buffers b;
    return b;
  }

  using Query = detail::OmplQueryOf<double>;

  static const detail::OmplScopeData& scopeData() {
    const detail::OmplScopeData* data = detail::currentOmplScope();
    if (!data)
      throw std::invalid_argument(
          "NearestNeighborsZorvat: default-constructed with no OmplSpaceScope alive in this thread: create one "
          "around the planner's setNearestNeighbors call, or use Zorvat::setZorvatNearestNeighbors(planner) from "
          "zorvat/ompl/planners.h");
    return *data;
  }

  explicit NearestNeighborsZorvat(const detail::OmplScopeData& scope)
      : NearestNeighborsZorvat(scope.space, scope.combine, scopeReader(scope)) {}

  static OmplStateReader<_T> scopeReader(const detail::OmplScopeData& scope) {
    if (const auto* read = std::any_cast<OmplStateReader<_T>>(&scope.reader)) return *read;
    return {};
  }

  static ::ompl::base::StateSpacePtr checkedSpace(::ompl::base::StateSpacePtr space) {
    if (!space) throw std::invalid_argument("NearestNeighborsZorvat: no state space given");
    return space;
  }

  static const ::ompl::base::State* leafState(const OmplLeaf& leaf, const ::ompl::base::State* state) {
    return detail::omplLeafState(leaf, state);
  }

  static double squaredNorm(const ::ompl::base::State* rotation) { return detail::omplSquaredNorm(rotation); }

  // ---- the space's shape ----------------------------------------------------------

  bool reshaped() const {
    std::vector<double>& shape = buffers().shape;
    shape.clear();
    detail::appendOmplShape(*space_, shape);
    return shape != map_.shape;
  }

  // Maps the space again and moves every stored element into an index
  // over the new mapping, in the order they were added (ties keep their
  // order; positions change, which only the adapter sees). Built aside and
  // swapped in: a space that can no longer be represented throws
  // std::invalid_argument with the structure unchanged.
  void remapIfReshaped() {
    if (!reshaped()) return;
    Mapping map(*space_, combine_);
    detail::OmplElementTable<_T> table;
    table.reserve(table_.size());
    map.index.reserve(table_.size());
    std::vector<double> point;
    Position previous = kNoPosition;
    for (Position p : map_.index.positions()) {
      const auto& entry = table_.at(p);
      map.readCoordinates(entry.state, point);
      const Position q = map.index.insert(point.data());
      table.insert(q, entry.data, entry.state);
      map.count(entry.state, point, +1);
      map.noteMagnitudes(point);
      if (p == previous_) previous = q;
    }
    std::swap(map_, map);
    std::swap(table_, table);
    previous_ = previous;
    radiusHint_.store(0.0, std::memory_order_relaxed);
  }

  // ---- the distance function ------------------------------------------------------

  const DistanceFunction& distanceFunction() const { return ::ompl::NearestNeighbors<_T>::distFun_; }

  static bool agrees(double given, double expected) {
    return std::fabs(given - expected) <= kFunctionTolerance * (1.0 + std::fabs(expected));
  }

  // The new element against the one added before it. A state the index
  // will refuse (a coordinate that is not finite) is left to it.
  void checkDistanceFunction(const _T& data, const ::ompl::base::State* state, const std::vector<double>& point) {
    const DistanceFunction& distFun = distanceFunction();
    if (!distFun || followsDistanceFunction() || previous_ == kNoPosition || !map_.index.contains(previous_)) return;
    for (double c : point)
      if (!std::isfinite(c)) return;
    const auto& other = table_.at(previous_);
    if (!agrees(distFun(other.data, data), exactDistance(state, other.state)))
      follow_.store(true, std::memory_order_relaxed);
  }

  bool scans() const { return followsDistanceFunction() || reshaped(); }

  // Writes the answer's elements to out, after comparing the distance
  // function, when one is set, with the space's distance on each of them;
  // false, with follow_ set, when one differs.
  bool answerWithIndex(const _T& data, const Query& query, const std::vector<Neighbor>& answer,
                       std::vector<_T>& out) const {
    const DistanceFunction& distFun = distanceFunction();
    // Every answer of a small query; of a large one (RRT* asks for
    // thousands) about kAnswerChecks spread from the nearest to the
    // farthest, so that the check stays a small part of the query.
    const std::size_t count = answer.size();
    if (distFun) {
      const std::size_t stride = count <= kAnswerChecks ? 1 : (count - 1) / (kAnswerChecks - 1);
      for (std::size_t i = 0; i < count; i = (i + stride < count || i + 1 == count) ? i + stride : count - 1) {
        const Neighbor& n = answer[i];
        const auto& entry = table_.at(n.position);
        const double given = distFun(entry.data, data);
        // Within the float bound of the index's distance, it agrees; beyond
        // it, OMPL's distance in double decides.
        if (!(std::fabs(given - n.distance) <= query.error(n.distance) + kFunctionTolerance * (1.0 + given)) &&
            !agrees(given, exactDistance(entry.state, query.state))) {
          follow_.store(true, std::memory_order_relaxed);
          return false;
        }
      }
    }
    // Written in place: out keeps its capacity from call to call (planners
    // pass the same vector each time).
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = table_.at(answer[i].position).data;
    return true;
  }

  // The distance a scan follows: the function set, once it was found to
  // measure otherwise; else the space's distance as it is now.
  double scanDistance(const detail::OmplElementTable<_T>& table, Position p, const _T& data,
                      const ::ompl::base::State* state, const std::vector<OmplLeaf>* leaves) const {
    const auto& entry = table.at(p);
    if (followsDistanceFunction() && distanceFunction()) return distanceFunction()(entry.data, data);
    if (!leaves) return exactDistance(entry.state, state);
    double sum = 0.0;
    for (const OmplLeaf& leaf : *leaves) {
      const double d = leaf.weight * leaf.space->distance(leafState(leaf, entry.state), leafState(leaf, state));
      sum += d * d;
    }
    return std::sqrt(sum);
  }

  // Every element within radius, the `limit` nearest of them, nearest first
  // (ties to the one added first), measured one by one: the answers of
  // NearestNeighborsLinear. Under Combine::Euclidean with a space reshaped
  // since the mapping, the leaves are read again for the scan.
  void scan(const _T& data, std::size_t limit, double radius, std::vector<_T>& out) const {
    const bool following = followsDistanceFunction() && distanceFunction();
    const ::ompl::base::State* state = read_(data);
    std::vector<OmplLeaf> fresh;
    const std::vector<OmplLeaf>* leaves = nullptr;
    if (!following && combine_ == Combine::Euclidean) {
      fresh = reshaped() ? omplLeaves(*space_) : map_.leaves;
      leaves = &fresh;
    }
    if (!following && !reshaped()) checkFinite(data);
    std::vector<std::pair<double, Position>>& all = buffers().scanned;
    all.clear();
    table_.forEach([&](const auto& entry) {
      const double d = scanDistance(table_, entry.position, data, state, leaves);
      if (d <= radius) all.emplace_back(d, entry.position);
    });
    const std::size_t n = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
    out.clear();
    for (std::size_t i = 0; i < n; ++i) out.push_back(table_.at(all[i].second).data);
  }

  // ---- queries through the index --------------------------------------------------

  void checkFinite(const _T& data) const {
    std::vector<double>& point = buffers().query;
    map_.readCoordinates(read_(data), point);
    for (double c : point)
      if (!std::isfinite(c)) throwNotFinite();
  }

  Query prepare(const _T& data) const {
    std::vector<double>& point = buffers().query;
    const ::ompl::base::State* state = read_(data);
    map_.readCoordinates(state, point);
    for (double c : point)
      if (!std::isfinite(c)) throwNotFinite();
    // The stored side of the line coordinates' rounding is kept in
    // lineSlack; an SO(3) leaf counts OMPL's snap to 0 only when some stored
    // rotation may be that close to the query's (see RotationCells).
    const double slack = detail::omplQuerySlack(
        map_.leaves, point.data(), map_.lineSlack,
        [&](std::size_t l) {
          const OmplLeaf& leaf = map_.leaves[l];
          return map_.cells[l].maySnap(point.data() + leaf.first, squaredNorm(leafState(leaf, state)));
        },
        detail::omplRounding(map_.precision));
    return Query{state, point.data(), slack};
  }

  double exactDistance(const ::ompl::base::State* a, const ::ompl::base::State* b) const {
    return detail::omplExactDistance(*space_, combine_, map_.leaves, a, b);
  }

  // Writes the first `limit` of found in the order of OMPL's distance
  // (detail::omplRank).
  void rank(const Query& query, const std::vector<Neighbor>& found, double band, std::size_t limit,
            std::vector<Neighbor>& out) const {
    detail::omplRank(
        found, band, limit, [&](Position p) { return exactDistance(table_.at(p).state, query.state); },
        buffers().cluster, out);
  }

  // Every element that may be among the kk nearest, nearest first
  // (detail::omplGather: a kk above kLargeK is gathered by radius).
  void gather(const Query& query, std::size_t kk, std::vector<Neighbor>& found) const {
    detail::omplGather(map_.index, query, kk, space_->getDimension(), radiusHint_, found);
  }

  [[noreturn]] static void throwNotFinite() {
    throw std::invalid_argument("NearestNeighborsZorvat: the query state has a coordinate that is not finite");
  }

  ::ompl::base::StateSpacePtr space_;
  Combine combine_;
  Mapping map_;
  detail::OmplElementTable<_T> table_;
  OmplStateReader<_T> read_;
  // The position of the element added last, while it is stored: the next
  // addition measures against it with the distance function.
  Position previous_ = kNoPosition;
  // Set once the distance function measured otherwise than the space; the
  // queries that see it scan. Concurrent queries may set it together.
  mutable std::atomic<bool> follow_{false};
  // The kk-th neighbour's distance of the last large nearestK over
  // (kk / n)^(1/d): where the next one aims its radius. Only a guess, so
  // concurrent queries may overwrite each other's.
  mutable std::atomic<double> radiusHint_{0.0};
};

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_NEARESTNEIGHBORSZORVAT_H
