// NearestNeighborsZorvatConcurrent.h: the thread-safe OMPL structure. Any
// number of threads may add, remove and query it at once, so that a
// parallel planner shares one tree without a mutex of its own.
//
// It is NearestNeighborsZorvat (NearestNeighborsZorvat.h) over Zorvat's
// concurrent index in place of the growing one, with the same exact answers
// (float candidates ranked again with OMPL's distance within the error
// bound: exact_search.h) and an element table that readers never lock
// (element_table.h).
#ifndef ZORVAT_OMPL_NEARESTNEIGHBORSZORVATCONCURRENT_H
#define ZORVAT_OMPL_NEARESTNEIGHBORSZORVATCONCURRENT_H

#include <algorithm>
#include <any>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ompl/base/StateSpace.h>
#include <ompl/datastructures/NearestNeighbors.h>
#include <ompl/util/Exception.h>

#include "zorvat/ompl/element_table.h"
#include "zorvat/ompl/exact_search.h"
#include "zorvat/ompl/scope.h"
#include "zorvat/ompl/space_mapping.h"
#include "zorvat/planner/concurrent.h"
#include "zorvat/planner/space.h"

namespace Zorvat {

// An exact nearest-neighbour structure for OMPL that add, remove, nearest,
// nearestK, nearestR, size, list and clear may be called on from any
// number of threads at once. Construction, destruction, setDistanceFunction
// and the planner's setup need the structure to themselves.
//
// What a query sees: each answer is the one NearestNeighborsLinear gives
// (sorted nearest first, ties to the element added first) over a set of
// elements that holds every element whose add returned before the query
// began and none whose remove returned before it began; elements added or
// removed while the query runs may or may not count. A query never returns
// an element that was never added. With no other thread at work, the
// answers are exactly NearestNeighborsZorvat's.
//
// Progress: queries take no lock; they may search again when an element
// they found was removed meanwhile, or when a concurrent add stored a line
// coordinate of a larger magnitude than any before (the error bound grows
// with it), both rare. add takes no lock for the index (see concurrent.h)
// and one of kShards mutexes, chosen by the element's hash, for the map
// from elements to positions that remove needs; remove takes that mutex
// and the index's writers' mutex; clear takes all of them in turn.
//
// Requires what NearestNeighborsZorvat requires (std::hash and == for _T,
// default construction, copies that do not throw; SO(2) values in
// [-pi, pi]), and also: the state of an element stays alive after its
// removal until every query that began before the remove returned has
// returned (planners free their states only when they clear).
//
// Restrictions, where following changes would need the structure to
// itself:
//   - The space's shape (its weights and dimensions) is read once. An add,
//     remove or query that finds it changed throws std::logic_error: make a
//     new structure instead.
//   - The distance function set with setDistanceFunction is compared with
//     the space's distance as NearestNeighborsZorvat compares it (each add
//     against the element added just before in any thread, and the answers
//     of every query). Where they differ, the call throws std::logic_error
//     rather than scanning every element with the function: the structure
//     measures by the space (or the Euclidean combination) only. Planners'
//     functions call the space's distance and agree.
//   - OMPL's SO(3) distance reports 0 below 4.5e-5 radians; the
//     single-threaded structure counts that error only near stored
//     rotations, this one always counts it (a wider band around each
//     answer's edge, ranked in double: a little more work, the same
//     answers).
//
// Memory: the index follows the live elements; the element table keeps an
// entry for every element ever added (a pointer and the element) so that a
// query never reads freed memory; clear() empties the index, not the table.
//
// Errors: as NearestNeighborsZorvat's, and std::logic_error for the
// restrictions above; ompl::Exception from nearest when the structure is
// empty.
template <typename _T>
class NearestNeighborsZorvatConcurrent : public ::ompl::NearestNeighbors<_T> {
 public:
  using DistanceFunction = typename ::ompl::NearestNeighbors<_T>::DistanceFunction;

  // Maps the space of the innermost OmplSpaceScope of this thread (how a
  // planner's setNearestNeighbors<NN>() reaches it). Throws
  // std::invalid_argument when there is none.
  NearestNeighborsZorvatConcurrent() : NearestNeighborsZorvatConcurrent(scopeData()) {}

  explicit NearestNeighborsZorvatConcurrent(::ompl::base::StateSpacePtr space, Combine combine = Combine::Sum,
                                            OmplStateReader<_T> read = {})
      : space_(checkedSpace(std::move(space))),
        combine_(combine),
        shape_(omplShape(*space_)),
        leaves_(omplLeaves(*space_)),
        index_(omplSpace(leaves_, combine)),
        magnitude_(new std::atomic<double>[static_cast<std::size_t>(index_.dim())]),
        read_(read ? std::move(read) : detail::defaultOmplReader<_T>()) {
    static_assert(std::is_invocable_r_v<std::size_t, std::hash<_T>, const _T&>,
                  "NearestNeighborsZorvatConcurrent needs std::hash for its element type");
    for (int i = 0; i < index_.dim(); ++i) magnitude_[static_cast<std::size_t>(i)].store(0.0);
    if (!read_)
      throw std::invalid_argument(
          "NearestNeighborsZorvatConcurrent: cannot find the state of this element type; pass a state reader to "
          "the constructor or to OmplSpaceScope::reader");
  }

  ~NearestNeighborsZorvatConcurrent() override = default;

  const Space& space() const { return index_.space(); }
  const ::ompl::base::StateSpacePtr& stateSpace() const { return space_; }
  Combine combine() const { return combine_; }
  std::size_t memory_bytes() const { return index_.memory_bytes() + table_.memory_bytes(); }

  bool reportsSortedResults() const override { return true; }

  void clear() override {
    for (Shard& shard : shards_) {
      const std::lock_guard<std::mutex> hold(shard.mutex);
      shard.positions.clear();
    }
    index_.clear();
    last_.store(kNoPosition);
    radiusHint_.store(0.0, std::memory_order_relaxed);
  }

  void add(const _T& data) override {
    checkShape();
    const ::ompl::base::State* state = read_(data);
    std::vector<float>& point = buffers().point;
    detail::readOmplCoordinates(leaves_, index_.dim(), state, point);
    // Refused before the bound below sees it: an infinite magnitude would
    // widen every later query's band to everything.
    for (float c : point)
      if (!std::isfinite(c))
        throw std::invalid_argument("NearestNeighborsZorvatConcurrent: the state has a coordinate that is not finite");
    checkDistanceFunction(data, state);
    // The bound must cover this point before any query can find it.
    noteMagnitudes(point);
    Storing storing(table_, data, state);
    const Position position = detail::ConcurrentInsertion::insert(index_, point.data(), storing);
    Shard& shard = shardOf(data);
    try {
      const std::lock_guard<std::mutex> hold(shard.mutex);
      shard.positions[data].push_back(position);
    } catch (...) {
      index_.remove(position);
      throw;
    }
    last_.store(position);
  }

  void add(const std::vector<_T>& data) override {
    for (const _T& element : data) add(element);
  }

  // Removes the element added last among those equal to data that are
  // stored, as NearestNeighborsLinear does; false when none is.
  bool remove(const _T& data) override {
    checkShape();
    Shard& shard = shardOf(data);
    const std::lock_guard<std::mutex> hold(shard.mutex);
    auto it = shard.positions.find(data);
    if (it == shard.positions.end()) return false;
    std::vector<Position>& positions = it->second;
    bool removed = false;
    while (!positions.empty() && !removed) {
      // Adds of equal elements in several threads may list their positions
      // out of order: the latest is the largest.
      auto latest = std::max_element(positions.begin(), positions.end());
      const Position p = *latest;
      positions.erase(latest);
      try {
        index_.remove(p);
        removed = true;
      } catch (const std::out_of_range&) {
        // Gone with a clear() since: forget it and look further back.
      }
    }
    if (positions.empty()) shard.positions.erase(it);
    return removed;
  }

  _T nearest(const _T& data) const override {
    checkShape();
    Buffers& b = buffers();
    Query query = prepare(data);
    for (int attempt = 0;; ++attempt) {
      index_.nearest(query.point, 2, b.found);
      if (b.found.empty()) throw ::ompl::Exception("No elements found in nearest neighbors data structure");
      const double band = query.band(b.found[0].distance);
      if (b.found.size() > 1 && b.found[1].distance - b.found[0].distance <= band) {
        index_.within(query.point, b.found[0].distance + band, kNoLimit, b.found);
        rank(query, b.found, band, 1, b.answer);
      } else {
        b.answer.assign(1, b.found[0]);
      }
      // An empty answer: the one found was removed before the second search.
      if (settled(query, attempt) && !b.answer.empty()) break;
    }
    checkAnswers(data, query, b.answer);
    return table_.at(b.answer.front().position).data;
  }

  void nearestK(const _T& data, std::size_t k, std::vector<_T>& nbh) const override {
    nbh.clear();
    checkShape();
    if (k == 0 || index_.empty()) return;
    Buffers& b = buffers();
    Query query = prepare(data);
    for (int attempt = 0;; ++attempt) {
      const std::size_t kk = std::min(k, index_.size());
      if (kk == 0) return;
      detail::omplGather(index_, query, kk, space_->getDimension(), radiusHint_, b.found);
      if (b.found.empty()) return;
      rank(query, b.found, query.band(b.found[std::min(kk, b.found.size()) - 1].distance), kk, b.answer);
      // Short of kk while more are stored: removals between the searches
      // of the gathering took some; gather again.
      const bool whole = b.answer.size() >= kk || b.answer.size() >= index_.size() || attempt >= kMaxAttempts;
      if (settled(query, attempt) && whole) break;
    }
    checkAnswers(data, query, b.answer);
    for (const Neighbor& n : b.answer) nbh.push_back(table_.at(n.position).data);
  }

  void nearestR(const _T& data, double radius, std::vector<_T>& nbh) const override {
    nbh.clear();
    checkShape();
    // OMPL keeps the elements with distance <= radius: none for a negative
    // or NaN radius.
    if (!(radius >= 0.0) || index_.empty()) return;
    Buffers& b = buffers();
    Query query = prepare(data);
    for (int attempt = 0;; ++attempt) {
      const double band = query.band(radius);
      index_.within(query.point, radius + band / 2, kNoLimit, b.found);
      // Those farther than radius - band / 2 in float may lie on either
      // side in double: OMPL's distance decides.
      const double sure = radius - band / 2;
      std::size_t kept = 0;
      for (const Neighbor& n : b.found)
        if (n.distance <= sure || exactDistance(table_.at(n.position).state, query.state) <= radius)
          b.found[kept++] = n;
      b.found.resize(kept);
      rank(query, b.found, band, b.found.size(), b.answer);
      if (settled(query, attempt)) break;
    }
    checkAnswers(data, query, b.answer);
    for (const Neighbor& n : b.answer) nbh.push_back(table_.at(n.position).data);
  }

  // Live elements: exact when no thread modifies the structure, otherwise a
  // value it had during the call.
  std::size_t size() const override { return index_.size(); }

  // The live elements in the order they were added (by position).
  void list(std::vector<_T>& data) const override {
    data.clear();
    table_.forEach([&](Position p, const typename Table::Entry& entry) {
      if (index_.contains(p)) data.push_back(entry.data);
    });
  }

  double exactDistance(const _T& a, const ::ompl::base::State* b) const { return exactDistance(read_(a), b); }

 private:
  using Table = detail::OmplConcurrentElementTable<_T>;
  using Query = detail::OmplQuery;
  static constexpr std::size_t kShards = 64;
  // A query searches again at most this many times for a larger bound or
  // for removed answers, then answers with what it found: each attempt
  // needs another thread to have added a point of a larger magnitude or
  // removed an answer within it, so more are not met in practice.
  static constexpr int kMaxAttempts = 16;
  // As NearestNeighborsZorvat's: relative tolerance of a distance function
  // that agrees with the space's distance, and how many answers of a query
  // it is compared on.
  static constexpr double kFunctionTolerance = 1e-9;
  static constexpr std::size_t kAnswerChecks = 8;

  struct Shard {
    std::mutex mutex;
    std::unordered_map<_T, std::vector<Position>> positions;
  };

  class Storing final : public detail::ConcurrentHooks {
   public:
    Storing(Table& table, const _T& data, const ::ompl::base::State* state)
        : table_(table), data_(data), state_(state) {}
    void stored(Position p) override { table_.store(p, data_, state_); }
    void removed(Position) noexcept override {}
    void cleared(Position) noexcept override {}

   private:
    Table& table_;
    const _T& data_;
    const ::ompl::base::State* state_;
  };

  struct Buffers {
    std::vector<float> point;
    std::vector<float> query;
    std::vector<Neighbor> found;
    std::vector<Neighbor> answer;
    std::vector<detail::OmplMeasured> cluster;
    std::vector<double> shape;
  };
  static Buffers& buffers() {
    thread_local Buffers b;
    return b;
  }

  static const detail::OmplScopeData& scopeData() {
    const detail::OmplScopeData* data = detail::currentOmplScope();
    if (!data)
      throw std::invalid_argument(
          "NearestNeighborsZorvatConcurrent: default-constructed with no OmplSpaceScope alive in this thread: "
          "create one around the planner's setNearestNeighbors call");
    return *data;
  }
  explicit NearestNeighborsZorvatConcurrent(const detail::OmplScopeData& scope)
      : NearestNeighborsZorvatConcurrent(scope.space, scope.combine, scopeReader(scope)) {}
  static OmplStateReader<_T> scopeReader(const detail::OmplScopeData& scope) {
    if (const auto* read = std::any_cast<OmplStateReader<_T>>(&scope.reader)) return *read;
    return {};
  }
  static ::ompl::base::StateSpacePtr checkedSpace(::ompl::base::StateSpacePtr space) {
    if (!space) throw std::invalid_argument("NearestNeighborsZorvatConcurrent: no state space given");
    return space;
  }

  Shard& shardOf(const _T& data) { return shards_[std::hash<_T>{}(data) % kShards]; }

  void checkShape() const {
    std::vector<double>& shape = buffers().shape;
    shape.clear();
    detail::appendOmplShape(*space_, shape);
    if (shape != shape_)
      throw std::logic_error(
          "NearestNeighborsZorvatConcurrent: the state space's weights or dimensions changed after the structure "
          "was made; the thread-safe structure cannot follow them: make a new one");
  }

  // Raises the largest magnitude of each coordinate to the point's and the
  // line coordinates' bound with it. The common case, no coordinate
  // larger than before, reads a few atomics and takes no lock.
  void noteMagnitudes(const std::vector<float>& point) {
    bool grows = false;
    for (std::size_t i = 0; i < point.size() && !grows; ++i)
      grows = std::fabs(static_cast<double>(point[i])) > magnitude_[i].load(std::memory_order_acquire);
    if (!grows) return;
    const std::lock_guard<std::mutex> hold(slackMutex_);
    for (std::size_t i = 0; i < point.size(); ++i) {
      const double m = std::fabs(static_cast<double>(point[i]));
      if (m > magnitude_[i].load(std::memory_order_relaxed)) magnitude_[i].store(m, std::memory_order_release);
    }
    lineSlack_.store(
        detail::omplLineSlack(leaves_, [this](std::size_t i) { return magnitude_[i].load(std::memory_order_relaxed); }),
        std::memory_order_release);
  }

  Query prepare(const _T& data) const {
    std::vector<float>& point = buffers().query;
    const ::ompl::base::State* state = read_(data);
    detail::readOmplCoordinates(leaves_, index_.dim(), state, point);
    for (float c : point)
      if (!std::isfinite(c))
        throw std::invalid_argument(
            "NearestNeighborsZorvatConcurrent: the query state has a coordinate that is not finite");
    return Query{state, point.data(), querySlack(point.data(), lineSlack_.load(std::memory_order_acquire))};
  }
  double querySlack(const float* point, double lineSlack) const {
    return detail::omplQuerySlack(leaves_, point, lineSlack, [](std::size_t) { return true; });
  }

  // Whether the answer just ranked stands: the points the searches met were
  // all covered by the bound used. A point stored with a larger magnitude
  // raised lineSlack before it could be found, so a bound that is still
  // current covers every point found; otherwise the query takes the larger
  // bound and searches again.
  bool settled(Query& query, int attempt) const {
    const double now = querySlack(query.point, lineSlack_.load(std::memory_order_acquire));
    if (now <= query.slack || attempt >= kMaxAttempts) return true;
    query.slack = now;
    return false;
  }

  double exactDistance(const ::ompl::base::State* a, const ::ompl::base::State* b) const {
    return detail::omplExactDistance(*space_, combine_, leaves_, a, b);
  }

  void rank(const Query& query, const std::vector<Neighbor>& found, double band, std::size_t limit,
            std::vector<Neighbor>& out) const {
    detail::omplRank(
        found, band, limit, [&](Position p) { return exactDistance(table_.at(p).state, query.state); },
        buffers().cluster, out);
  }

  // ---- the distance function ------------------------------------------------------

  const DistanceFunction& distanceFunction() const { return ::ompl::NearestNeighbors<_T>::distFun_; }

  static bool agrees(double given, double expected) {
    return std::fabs(given - expected) <= kFunctionTolerance * (1.0 + std::fabs(expected));
  }

  [[noreturn]] static void throwOtherFunction() {
    throw std::logic_error(
        "NearestNeighborsZorvatConcurrent: the distance function set measures otherwise than the state space; "
        "the thread-safe structure cannot follow it (NearestNeighborsZorvat can, by scanning)");
  }

  // The new element against the one added last (by any thread).
  void checkDistanceFunction(const _T& data, const ::ompl::base::State* state) {
    const DistanceFunction& distFun = distanceFunction();
    const Position last = last_.load();
    if (!distFun || last == kNoPosition) return;
    const auto& other = table_.at(last);
    if (!agrees(distFun(other.data, data), exactDistance(state, other.state))) throwOtherFunction();
  }

  // Every answer of a small query, and about kAnswerChecks spread from the
  // nearest to the farthest of a large one, measured with the distance
  // function set.
  void checkAnswers(const _T& data, const Query& query, const std::vector<Neighbor>& answer) const {
    const DistanceFunction& distFun = distanceFunction();
    if (!distFun) return;
    const std::size_t count = answer.size();
    const std::size_t stride = count <= kAnswerChecks ? 1 : (count - 1) / (kAnswerChecks - 1);
    for (std::size_t i = 0; i < count; ++i) {
      if (i % stride != 0 && i + 1 != count) continue;
      const Neighbor& n = answer[i];
      const auto& entry = table_.at(n.position);
      const double given = distFun(entry.data, data);
      if (!(std::fabs(given - n.distance) <= query.error(n.distance) + kFunctionTolerance * (1.0 + given)) &&
          !agrees(given, exactDistance(entry.state, query.state)))
        throwOtherFunction();
    }
  }

  ::ompl::base::StateSpacePtr space_;
  Combine combine_;
  std::vector<double> shape_;
  std::vector<OmplLeaf> leaves_;
  ConcurrentIndex index_;
  Table table_;
  Shard shards_[kShards];
  // The largest magnitude of each stored coordinate so far, and the bound
  // on the stored line coordinates' rounding made from them (see
  // noteMagnitudes). They only grow: clear() keeps them, a bound still
  // valid, if wider than it need be.
  std::unique_ptr<std::atomic<double>[]> magnitude_;
  std::atomic<double> lineSlack_{0.0};
  std::mutex slackMutex_;
  OmplStateReader<_T> read_;
  // The position of the element added last, compared with the next one.
  std::atomic<Position> last_{kNoPosition};
  mutable std::atomic<double> radiusHint_{0.0};
};

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_NEARESTNEIGHBORSZORVATCONCURRENT_H
