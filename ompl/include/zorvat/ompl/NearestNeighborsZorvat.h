// NearestNeighborsZorvat.h: an ompl::NearestNeighbors<_T> structure over
// Zorvat's growing index, for the OMPL planners that take any such structure
// (RRT, RRT-Connect, RRT*, PRM and the others).
//
// The adapter maps an OMPL state space to a Zorvat Space once, when it is
// made, and stores each element's state as float coordinates. Real vectors,
// SO(2), SO(3), SE(2), SE(3) and compound spaces of these are understood;
// any other kind of space (Dubins and Reeds-Shepp curves derive from SE(2)
// but measure otherwise) is refused with std::invalid_argument at
// construction. Every answer is the one OMPL's own distance gives, as
// NearestNeighborsLinear would: Zorvat finds the candidates in float, and
// the few whose order floats cannot settle are ranked again with OMPL's
// distance in double. The index, the hash from elements to positions and
// the planners' calls are this header's business; the space's geometry and
// the states belong to OMPL.
//
// Planners default-construct their structures: the OmplSpaceScope below
// tells the default constructor which space to map, and
// zorvat/ompl/planners.h wraps that up for a planner in one call.
#ifndef ZORVAT_OMPL_NEARESTNEIGHBORSZORVAT_H
#define ZORVAT_OMPL_NEARESTNEIGHBORSZORVAT_H

#include <algorithm>
#include <any>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ompl/base/StateSpace.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/base/spaces/SE2StateSpace.h>
#include <ompl/base/spaces/SE3StateSpace.h>
#include <ompl/base/spaces/SO2StateSpace.h>
#include <ompl/base/spaces/SO3StateSpace.h>
#include <ompl/datastructures/NearestNeighbors.h>
#include <ompl/util/Exception.h>

#include "zorvat/planner/index.h"
#include "zorvat/planner/space.h"

namespace Zorvat {

// ---- mapping a state space -------------------------------------------------------

// One leaf of an OMPL state space as the adapter reads it: where its state
// sits inside a compound state, what kind it is, its weight (the product of
// the weights on the way down) and its first coordinate in the Zorvat space.
struct OmplLeaf {
  enum Kind { RealVector, SO2, SO3 };
  Kind kind;
  std::vector<unsigned> path;  // component indexes from the root state down
  unsigned dim;                // coordinates: n, 1 or 4
  double weight;
  int first;
  const ::ompl::base::StateSpace* space;  // refers to, does not own
};

namespace detail {

inline std::string omplSpaceName(const ::ompl::base::StateSpace& space) {
  const std::string name = space.getName();
  return name.empty() ? std::string(typeid(space).name()) : name;
}

// Exact dynamic types only: a class derived from one of these (Dubins and
// Reeds-Shepp derive from SE(2)) may measure otherwise, and an answer under
// the base class's metric would be wrong without any sign of it.
inline void collectOmplLeaves(const ::ompl::base::StateSpace& space, std::vector<unsigned>& path, double weight,
                              std::vector<OmplLeaf>& leaves, int& coordinates) {
  namespace ob = ::ompl::base;
  const std::type_info& type = typeid(space);
  if (type == typeid(ob::RealVectorStateSpace) || type == typeid(ob::SO2StateSpace) ||
      type == typeid(ob::SO3StateSpace)) {
    OmplLeaf leaf;
    if (type == typeid(ob::RealVectorStateSpace)) {
      leaf.kind = OmplLeaf::RealVector;
      leaf.dim = space.getDimension();
    } else if (type == typeid(ob::SO2StateSpace)) {
      leaf.kind = OmplLeaf::SO2;
      leaf.dim = 1;
    } else {
      leaf.kind = OmplLeaf::SO3;
      leaf.dim = 4;
    }
    // A component of weight zero adds nothing to OMPL's distance: it is left
    // out of the index, which needs positive factors.
    if (weight == 0.0 || leaf.dim == 0) return;
    if (!(weight > 0.0) || !(weight <= Space::kLargestFactor))
      throw std::invalid_argument("NearestNeighborsZorvat: component '" + omplSpaceName(space) +
                                  "' has weight " + std::to_string(weight) +
                                  ", outside the positive factors the index takes");
    leaf.path = path;
    leaf.weight = weight;
    leaf.first = coordinates;
    leaf.space = &space;
    coordinates += static_cast<int>(leaf.dim);
    leaves.push_back(std::move(leaf));
    return;
  }
  if (type == typeid(ob::CompoundStateSpace) || type == typeid(ob::SE2StateSpace) ||
      type == typeid(ob::SE3StateSpace)) {
    const auto& compound = static_cast<const ob::CompoundStateSpace&>(space);
    for (unsigned i = 0; i < compound.getSubspaceCount(); ++i) {
      path.push_back(i);
      collectOmplLeaves(*compound.getSubspace(i), path, weight * compound.getSubspaceWeight(i), leaves,
                        coordinates);
      path.pop_back();
    }
    return;
  }
  throw std::invalid_argument("NearestNeighborsZorvat: state space '" + omplSpaceName(space) +
                              "' measures distance in a way the index cannot represent; supported are "
                              "RealVectorStateSpace, SO2StateSpace, SO3StateSpace, SE2StateSpace, "
                              "SE3StateSpace and CompoundStateSpace of these");
}

}  // namespace detail

// The leaves of space in the order its distance adds them. Throws
// std::invalid_argument for a space of another kind, anywhere inside, and
// for a space whose every component has weight zero.
inline std::vector<OmplLeaf> omplLeaves(const ::ompl::base::StateSpace& space) {
  std::vector<OmplLeaf> leaves;
  std::vector<unsigned> path;
  int coordinates = 0;
  detail::collectOmplLeaves(space, path, 1.0, leaves, coordinates);
  if (leaves.empty())
    throw std::invalid_argument("NearestNeighborsZorvat: state space '" + detail::omplSpaceName(space) +
                                "' has no coordinate of positive weight");
  return leaves;
}

// The Zorvat space that measures as OMPL measures space: a real vector
// space becomes a group of lines with its weight as factor, SO(2) a circle,
// SO(3) a quaternion block (OMPL's SO(3) distance is acos |q1.q2|, the
// angle between the two unit 4-vectors, which is the block's angle as well,
// so the weight is the factor unchanged), and a compound space the
// concatenation of its components with the weights multiplied down.
// Combine::Sum is OMPL's own distance (a compound space adds its weighted
// components); Combine::Euclidean is the Euclidean norm of the weighted
// leaf distances. Throws as omplLeaves does.
inline Space omplSpace(const ::ompl::base::StateSpace& space, Combine combine = Combine::Sum) {
  const std::vector<OmplLeaf> leaves = omplLeaves(space);
  auto leafSpace = [](const OmplLeaf& leaf) {
    switch (leaf.kind) {
      case OmplLeaf::RealVector:
        return Space::lines(static_cast<int>(leaf.dim), leaf.weight);
      case OmplLeaf::SO2:
        return Space::circle(leaf.weight);
      case OmplLeaf::SO3:
        break;
    }
    return Space::rotation(leaf.weight);
  };
  Space result = leafSpace(leaves[0]);
  for (std::size_t i = 1; i < leaves.size(); ++i) result = result.concat(leafSpace(leaves[i]));
  result.set_combine(combine);
  return result;
}

// ---- the default constructor's configuration -------------------------------------

// How the adapter finds an element's state: the state itself when _T is
// convertible to const ompl::base::State*, element->state when _T is a
// pointer to a type with such a member (every Motion of OMPL's tree
// planners), and otherwise a function given to the constructor or to an
// OmplSpaceScope (PRM's roadmap vertices: see zorvat/ompl/planners.h).
template <typename _T>
using OmplStateReader = std::function<const ::ompl::base::State*(const _T&)>;

namespace detail {

struct OmplScopeData {
  ::ompl::base::StateSpacePtr space;
  Combine combine;
  std::any reader;  // an OmplStateReader<_T> for one _T, or empty
  const OmplScopeData* outer;
};

// The innermost live OmplSpaceScope of this thread; valid until it ends.
inline const OmplScopeData*& currentOmplScope() {
  thread_local const OmplScopeData* top = nullptr;
  return top;
}

template <typename _T, typename = void>
struct HasStateMember : std::false_type {};
template <typename _T>
struct HasStateMember<_T, std::void_t<decltype(static_cast<const ::ompl::base::State*>(std::declval<_T>()->state))>>
    : std::is_pointer<_T> {};

template <typename _T>
OmplStateReader<_T> defaultOmplReader() {
  if constexpr (std::is_convertible_v<const _T&, const ::ompl::base::State*>) {
    return [](const _T& element) { return static_cast<const ::ompl::base::State*>(element); };
  } else if constexpr (HasStateMember<_T>::value) {
    return [](const _T& element) { return static_cast<const ::ompl::base::State*>(element->state); };
  } else {
    return {};
  }
}

}  // namespace detail

// While it lives, every NearestNeighborsZorvat default-constructed in this
// thread maps space with the combination given, and reads an element's
// state with the reader set by reader<_T>() when its _T matches. Scopes
// nest; the innermost wins. Planners create their structures inside
// setNearestNeighbors<NN>(), so a scope around that call reaches them:
//
//   Zorvat::OmplSpaceScope scope(si->getStateSpace());
//   planner->setNearestNeighbors<Zorvat::NearestNeighborsZorvat>();
class OmplSpaceScope {
 public:
  explicit OmplSpaceScope(::ompl::base::StateSpacePtr space, Combine combine = Combine::Sum)
      : data_{std::move(space), combine, {}, detail::currentOmplScope()} {
    detail::currentOmplScope() = &data_;
  }
  ~OmplSpaceScope() { detail::currentOmplScope() = data_.outer; }
  // It registers its own address: a copy would leave a dangling one behind.
  OmplSpaceScope(const OmplSpaceScope&) = delete;
  OmplSpaceScope& operator=(const OmplSpaceScope&) = delete;

  template <typename _T>
  OmplSpaceScope& reader(OmplStateReader<_T> read) {
    data_.reader = std::move(read);
    return *this;
  }

 private:
  detail::OmplScopeData data_;
};

// ---- the structure -----------------------------------------------------------------

// An exact nearest-neighbour structure for OMPL: nearest, nearestK and
// nearestR give the answers NearestNeighborsLinear gives with the state
// space's distance, sorted nearest first (of elements at exactly the same
// distance, the one added first comes first), from a Zorvat growing index.
//
// Requires: _T has std::hash and == (pointers and integers do), every added
// element's state stays alive and unchanged while the element is stored,
// and SO(2) values lie in [-pi, pi] as OMPL's enforceBounds keeps them
// (others are wrapped into that period first, where OMPL's own distance
// would assert).
//
// Exactness: the index holds float coordinates, so its distances differ
// from OMPL's double ones by at most a bound e computed for each query from
// the space (float rounding of the coordinates and, for SO(3), the 4.5e-5
// below which OMPL's distance reports 0). Whenever two candidates lie
// within 2e of each other, and at the edge of a radius, OMPL's distance
// decides: nearest asks the index for 2 neighbours, nearestK for k + 1, and
// either widens to a radius search of 2e only when the last one lies that
// close; the extra work is the elements within 2e of the answer's edge,
// usually none. A k above 48 is gathered by a radius search instead (see
// gather), which is faster for the hundreds RRT* asks for.
//
// The distance function: the answers follow the state space's distance
// (or, with Combine::Euclidean, the Euclidean norm of the weighted leaf
// distances). A function set with setDistanceFunction must measure the
// same: it is compared with that distance on the first elements added after
// it is set, and add throws std::invalid_argument, storing nothing, when
// they differ. When none is set (PRM::setNearestNeighbors sets none) the
// space's distance serves.
//
// Threads: nearest, nearestK, nearestR, size and list may run at once from
// any number of threads while no thread adds, removes or clears; their
// working buffers belong to the calling thread.
//
// Errors: std::invalid_argument from the constructors for a space or an
// element type the adapter cannot read, and from add for a state with a
// coordinate that is not finite (the structure is then unchanged);
// ompl::Exception from nearest when the structure is empty, as OMPL's own
// structures do.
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
        leaves_(omplLeaves(*space_)),
        combine_(combine),
        index_(omplSpace(*space_, combine)),
        read_(read ? std::move(read) : detail::defaultOmplReader<_T>()),
        magnitude_(static_cast<std::size_t>(index_.dim()), 0.0),
        cells_(leaves_.size()) {
    static_assert(std::is_invocable_r_v<std::size_t, std::hash<_T>, const _T&>,
                  "NearestNeighborsZorvat needs std::hash for its element type");
    if (!read_)
      throw std::invalid_argument(
          "NearestNeighborsZorvat: cannot find the state of this element type; pass a state reader to the "
          "constructor or to OmplSpaceScope::reader (zorvat/ompl/planners.h does so for PRM)");
  }

  ~NearestNeighborsZorvat() override = default;

  // The Zorvat space the structure searches.
  const Space& space() const { return index_.space(); }
  const ::ompl::base::StateSpacePtr& stateSpace() const { return space_; }
  Combine combine() const { return combine_; }

  void setDistanceFunction(const DistanceFunction& distFun) override {
    ::ompl::NearestNeighbors<_T>::setDistanceFunction(distFun);
    checks_left_ = kDistanceChecks;
  }

  bool reportsSortedResults() const override { return true; }

  void clear() override {
    index_.clear();
    where_.clear();
    whereKept_ = false;
    elements_.clear();
    base_ = index_.points().next_position();
    for (auto& cells : cells_) cells.clear();
    std::fill(magnitude_.begin(), magnitude_.end(), 0.0);
    lineSlack_ = 0.0;
    radiusHint_.store(0.0, std::memory_order_relaxed);
  }

  void add(const _T& data) override {
    const ::ompl::base::State* state = read_(data);
    checkDistanceFunction(data, state);
    std::vector<float>& point = buffers().point;
    readCoordinates(state, point);
    elements_.reserve(elements_.size() + 1);  // may throw: nothing is stored yet
    const Position position = index_.insert(point.data(), data);  // throws before any change
    // Capacity is reserved: this cannot throw. The entry stays, dead, if
    // what follows throws, since the position is not given again.
    elements_.push_back(Element{data, state});
    try {
      if (whereKept_) where_.emplace(data, position);
      countCells(state, point, +1);
    } catch (...) {
      auto range = where_.equal_range(data);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == position) {
          where_.erase(it);
          break;
        }
      index_.remove(position);
      throw;
    }
    bool grew = false;
    for (std::size_t i = 0; i < point.size(); ++i) {
      const double m = std::fabs(static_cast<double>(point[i]));
      if (m > magnitude_[i]) {
        magnitude_[i] = m;
        grew = true;
      }
    }
    if (grew) updateLineSlack();
  }

  void add(const std::vector<_T>& data) override {
    index_.reserve(index_.size() + data.size());
    if (whereKept_) where_.reserve(where_.size() + data.size());
    for (const _T& element : data) add(element);
  }

  // Removes the element added last among those equal to data, as
  // NearestNeighborsLinear does; false when none is stored.
  bool remove(const _T& data) override {
    keepWhere();
    auto range = where_.equal_range(data);
    if (range.first == range.second) return false;
    auto latest = range.first;
    for (auto it = range.first; it != range.second; ++it)
      if (it->second > latest->second) latest = it;
    const Position position = latest->second;
    index_.remove(position);
    where_.erase(latest);
    std::vector<float>& point = buffers().point;
    const ::ompl::base::State* state = elementAt(position).state;
    readCoordinates(state, point);
    countCells(state, point, -1);
    return true;
  }

  _T nearest(const _T& data) const override {
    if (index_.empty()) throw ::ompl::Exception("No elements found in nearest neighbors data structure");
    Query query = prepare(data);
    std::vector<Neighbor>& found = buffers().found;
    index_.nearest(query.point, 2, found);
    if (found.empty()) throwNotFinite();
    const double band = query.band(found[0].distance);
    if (found.size() > 1 && found[1].distance - found[0].distance <= band) {
      index_.within(query.point, found[0].distance + band, kNoLimit, found);
      std::vector<_T>& ranked = buffers().ranked;
      rank(query, found, band, 1, ranked);
      return ranked.front();
    }
    return elementAt(found[0].position).data;
  }

  void nearestK(const _T& data, std::size_t k, std::vector<_T>& nbh) const override {
    nbh.clear();
    const std::size_t kk = std::min(k, index_.size());
    if (kk == 0) return;
    Query query = prepare(data);
    std::vector<Neighbor>& found = buffers().found;
    gather(query, kk, found);
    rank(query, found, query.band(found[std::min(kk, found.size()) - 1].distance), kk, nbh);
  }

  void nearestR(const _T& data, double radius, std::vector<_T>& nbh) const override {
    nbh.clear();
    // OMPL keeps the elements with distance <= radius: none for a negative
    // or NaN radius.
    if (index_.empty() || !(radius >= 0.0)) return;
    Query query = prepare(data);
    const double band = query.band(radius);
    std::vector<Neighbor>& found = buffers().found;
    index_.within(query.point, radius + band / 2, kNoLimit, found);
    // Those farther than radius - band / 2 in float may lie on either side
    // in double: OMPL's distance decides.
    const double sure = radius - band / 2;
    std::size_t kept = 0;
    for (const Neighbor& n : found)
      if (n.distance <= sure || exactDistance(elementAt(n.position).state, query.state) <= radius)
        found[kept++] = n;
    found.resize(kept);
    rank(query, found, band, found.size(), nbh);
  }

  std::size_t size() const override { return index_.size(); }

  void list(std::vector<_T>& data) const override {
    data.clear();
    data.reserve(index_.size());
    for (const auto& entry : index_) data.push_back(entry.payload);
  }

  // The distance the answers follow, in double over the OMPL states:
  // OMPL's own under Combine::Sum.
  double exactDistance(const _T& a, const ::ompl::base::State* b) const { return exactDistance(read_(a), b); }

 private:
  // The first elements added after setDistanceFunction are measured with
  // both distances.
  static constexpr int kDistanceChecks = 32;
  // Above this k, nearestK gathers by radius (see gather).
  static constexpr std::size_t kLargeK = 48;
  static constexpr std::size_t kSampleK = 16;
  // A large query's radius is aimed at this many times kk elements, as
  // evenly spread elements would fill it.
  static constexpr double kAim = 1.1;
  static constexpr double kHintDecay = 0.95;
  static constexpr int kRadiusAttempts = 4;
  // Rounding a double to the nearest float moves it by at most this much
  // relative to its magnitude.
  static constexpr double kFloatRounding = 0x1p-24;
  // The largest float below pi: the float nearest to a double just under
  // pi lies above it, and the circle metric has no reduction modulo 2 pi.
  static constexpr float kFloatBelowPi = 0x1.921fb4p+1f;
  static constexpr double kPi = 3.14159265358979323846;
  // How far one SO(2) value moves on its way to a float: rounding (pi times
  // kFloatRounding) or the clamp to kFloatBelowPi (1.5e-7), rounded up.
  static constexpr double kCircleSlack = 2e-7;
  // How far one rotation moves on its way to a float block, normalised
  // there, in angle: a few float roundings of unit components.
  static constexpr double kRotationSlack = 4e-7;
  // OMPL's SO(3) distance reports 0 once |q1.q2| > 1 - 1e-9, that is for
  // angles below acos(1 - 1e-9) = 4.47e-5, rounded up.
  static constexpr double kOmplRotationSnap = 4.5e-5;
  // Both sides sum their terms in double: a relative slack far above the
  // rounding of a few dozen operations.
  static constexpr double kRelativeSlack = 1e-9;

  struct Buffers {
    std::vector<float> point;
    std::vector<float> query;
    std::vector<Neighbor> found;
    std::vector<std::pair<double, Position>> cluster;
    std::vector<_T> ranked;
  };
  // Every query's scratch space, one set per thread, so that concurrent
  // queries share nothing.
  static Buffers& buffers() {
    thread_local Buffers b;
    return b;
  }

  struct Query {
    const ::ompl::base::State* state;
    const float* point;
    double slack;  // bound on |index distance - OMPL distance|, absolute part
    // The gap below which the float order of two candidates at about
    // distance d says nothing: twice the bound on either's error.
    double band(double d) const { return 2.0 * (slack + kRelativeSlack * d); }
  };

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
    for (unsigned i : leaf.path) state = state->as<::ompl::base::CompoundState>()->components[i];
    return state;
  }

  // The coordinates of a state as the index stores them.
  void readCoordinates(const ::ompl::base::State* state, std::vector<float>& out) const {
    namespace ob = ::ompl::base;
    out.resize(static_cast<std::size_t>(index_.dim()));
    for (const OmplLeaf& leaf : leaves_) {
      const ob::State* s = leafState(leaf, state);
      float* c = out.data() + leaf.first;
      switch (leaf.kind) {
        case OmplLeaf::RealVector: {
          const double* values = s->as<ob::RealVectorStateSpace::StateType>()->values;
          for (unsigned i = 0; i < leaf.dim; ++i) c[i] = static_cast<float>(values[i]);
          break;
        }
        case OmplLeaf::SO2: {
          double v = s->as<ob::SO2StateSpace::StateType>()->value;
          if (v < -kPi || v > kPi) v = std::remainder(v, 2.0 * kPi);
          c[0] = std::clamp(static_cast<float>(v), -kFloatBelowPi, kFloatBelowPi);
          break;
        }
        case OmplLeaf::SO3: {
          // Normalised in double, so that a query block is a unit one as
          // the stored blocks are.
          const auto* q = s->as<ob::SO3StateSpace::StateType>();
          const double norm = std::sqrt(q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w);
          c[0] = static_cast<float>(q->x / norm);
          c[1] = static_cast<float>(q->y / norm);
          c[2] = static_cast<float>(q->z / norm);
          c[3] = static_cast<float>(q->w / norm);
          break;
        }
      }
    }
  }

  Query prepare(const _T& data) const {
    std::vector<float>& point = buffers().query;
    const ::ompl::base::State* state = read_(data);
    readCoordinates(state, point);
    // A line coordinate of the query and of a stored point each moved by at
    // most kFloatRounding times its magnitude; a group's distance moves by
    // at most the weighted sum of those moves (the stored side is kept in
    // lineSlack_). OMPL's SO(3) distance reports 0 for rotations closer
    // than kOmplRotationSnap: that error is counted only when some stored
    // rotation may be that close to the query's (see countCells).
    double slack = lineSlack_;
    for (const OmplLeaf& leaf : leaves_) {
      switch (leaf.kind) {
        case OmplLeaf::RealVector: {
          double sum = 0.0;
          for (unsigned i = 0; i < leaf.dim; ++i)
            sum += std::fabs(static_cast<double>(point[static_cast<std::size_t>(leaf.first) + i]));
          slack += leaf.weight * sum * kFloatRounding * 1.01;
          break;
        }
        case OmplLeaf::SO2:
          slack += leaf.weight * 2.0 * kCircleSlack;
          break;
        case OmplLeaf::SO3:
          slack += leaf.weight * (2.0 * kRotationSlack +
                                  (maySnap(static_cast<std::size_t>(&leaf - leaves_.data()), state, point)
                                       ? kOmplRotationSnap
                                       : 0.0));
          break;
      }
    }
    return Query{state, point.data(), 2.0 * slack};
  }

  double exactDistance(const ::ompl::base::State* a, const ::ompl::base::State* b) const {
    if (combine_ == Combine::Sum) return space_->distance(a, b);
    double sum = 0.0;
    for (const OmplLeaf& leaf : leaves_) {
      const double d = leaf.weight * leaf.space->distance(leafState(leaf, a), leafState(leaf, b));
      sum += d * d;
    }
    return std::sqrt(sum);
  }

  // Writes the payloads of the first `limit` of found, sorted by the index's
  // distance, in the order of OMPL's distance. Candidates closer together
  // than band make a cluster whose order only the exact distance settles;
  // between clusters the float order is the exact one.
  void rank(const Query& query, const std::vector<Neighbor>& found, double band, std::size_t limit,
            std::vector<_T>& out) const {
    out.clear();
    out.reserve(std::min(limit, found.size()));
    std::vector<std::pair<double, Position>>& cluster = buffers().cluster;
    for (std::size_t i = 0; i < found.size() && out.size() < limit;) {
      std::size_t j = i + 1;
      while (j < found.size() && found[j].distance - found[j - 1].distance <= band) ++j;
      if (j == i + 1) {
        out.push_back(elementAt(found[i].position).data);
      } else {
        cluster.clear();
        for (std::size_t m = i; m < j; ++m)
          cluster.emplace_back(exactDistance(elementAt(found[m].position).state, query.state), found[m].position);
        std::sort(cluster.begin(), cluster.end());
        for (std::size_t m = 0; m < cluster.size() && out.size() < limit; ++m)
          out.push_back(elementAt(cluster[m].second).data);
      }
      i = j;
    }
  }

  // The stored side of the line coordinates' rounding (see prepare).
  void updateLineSlack() {
    double slack = 0.0;
    for (const OmplLeaf& leaf : leaves_) {
      if (leaf.kind != OmplLeaf::RealVector) continue;
      double sum = 0.0;
      for (unsigned i = 0; i < leaf.dim; ++i) sum += magnitude_[static_cast<std::size_t>(leaf.first) + i];
      slack += leaf.weight * sum * kFloatRounding * 1.01;
    }
    lineSlack_ = slack;
  }

  // OMPL's SO(3) distance is 0 once |q1.q2| > 1 - 1e-9: for unit
  // quaternions, once |q1 - q2| (or |q1 + q2|) is below 4.475e-5. Every
  // stored rotation is counted in a grid of cells kCell wide over the float
  // unit quaternion, under both of its signs, so that a query finds in the
  // cells within kSnapReach of its own quaternion whether any stored
  // rotation may be that close; almost always none is, and the 4.5e-5 of
  // the snap then stays out of the query's error bound. A quaternion whose
  // squared norm is off 1 by more than kUnitNorm makes the bound count the
  // snap on every query, as a closer product may then reach the threshold.
  static constexpr double kCell = 1e-4;
  static constexpr double kSnapReach = 5e-5;  // 4.475e-5 and float rounding
  static constexpr double kUnitNorm = 1e-12;

  static std::int64_t cellOf(double u) { return static_cast<std::int64_t>(std::floor(u / kCell)); }
  static std::uint64_t cellKey(const std::int64_t* cell) {
    std::uint64_t key = 0;
    for (int i = 0; i < 4; ++i) key = (key << 16) | (static_cast<std::uint64_t>(cell[i] + 10001) & 0xffffu);
    return key;
  }
  static double squaredNorm(const ::ompl::base::State* rotation) {
    const auto* q = rotation->as<::ompl::base::SO3StateSpace::StateType>();
    return q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
  }

  void countCells(const ::ompl::base::State* state, const std::vector<float>& point, int change) {
    for (std::size_t l = 0; l < leaves_.size(); ++l) {
      const OmplLeaf& leaf = leaves_[l];
      if (leaf.kind != OmplLeaf::SO3) continue;
      if (change > 0 && !(std::fabs(squaredNorm(leafState(leaf, state)) - 1.0) <= kUnitNorm)) notUnit_ = true;
      for (double sign : {1.0, -1.0}) {
        std::int64_t cell[4];
        for (int i = 0; i < 4; ++i) cell[i] = cellOf(sign * point[static_cast<std::size_t>(leaf.first + i)]);
        const std::uint64_t key = cellKey(cell);
        if (change > 0) {
          ++cells_[l][key];
        } else {
          auto it = cells_[l].find(key);
          if (it != cells_[l].end() && --it->second == 0) cells_[l].erase(it);
        }
      }
    }
  }

  // Whether a stored rotation of leaf l may lie within OMPL's snap of the
  // query's.
  bool maySnap(std::size_t l, const ::ompl::base::State* state, const std::vector<float>& point) const {
    const OmplLeaf& leaf = leaves_[l];
    if (notUnit_ || !(std::fabs(squaredNorm(leafState(leaf, state)) - 1.0) <= kUnitNorm)) return true;
    const auto& cells = cells_[l];
    if (cells.empty()) return false;
    // Per coordinate, its own cell and the neighbour within kSnapReach.
    std::int64_t low[4], high[4];
    for (int i = 0; i < 4; ++i) {
      const double u = point[static_cast<std::size_t>(leaf.first + i)];
      low[i] = cellOf(u - kSnapReach);
      high[i] = cellOf(u + kSnapReach);
    }
    std::int64_t cell[4];
    for (cell[0] = low[0]; cell[0] <= high[0]; ++cell[0])
      for (cell[1] = low[1]; cell[1] <= high[1]; ++cell[1])
        for (cell[2] = low[2]; cell[2] <= high[2]; ++cell[2])
          for (cell[3] = low[3]; cell[3] <= high[3]; ++cell[3])
            if (cells.count(cellKey(cell))) return true;
    return false;
  }

  // Most planners never remove: the map from elements to positions is made
  // by the first remove, and kept up to date from then on.
  void keepWhere() {
    if (whereKept_) return;
    std::unordered_multimap<_T, Position> where;
    where.reserve(index_.size());
    for (const auto& entry : index_) where.emplace(entry.payload, entry.position);
    where_ = std::move(where);
    whereKept_ = true;
  }

  struct Element {
    _T data;
    const ::ompl::base::State* state;
  };
  const Element& elementAt(Position position) const { return elements_[static_cast<std::size_t>(position - base_)]; }

  void checkDistanceFunction(const _T& data, const ::ompl::base::State* state) {
    const DistanceFunction& distFun = ::ompl::NearestNeighbors<_T>::distFun_;
    if (checks_left_ <= 0 || !distFun || index_.empty()) return;
    const Position last = index_.points().next_position() - 1;
    if (!index_.contains(last)) return;
    const _T& other = index_.payload(last);
    const double given = distFun(data, other);
    const double expected = exactDistance(state, read_(other));
    if (!(std::fabs(given - expected) <= 1e-9 * (1.0 + std::fabs(expected))))
      throw std::invalid_argument(
          "NearestNeighborsZorvat: the distance function set measures " + std::to_string(given) +
          " where the state space '" + detail::omplSpaceName(*space_) + "' measures " + std::to_string(expected) +
          (combine_ == Combine::Sum ? "" : " (Euclidean combination)") +
          ": a custom distance function cannot be searched by this structure; use the space's distance");
    --checks_left_;
  }

  // Fills found, nearest first, with every element that may be among the
  // kk nearest under OMPL's distance. For a kk above kLargeK a k-nearest
  // search pays for its growing list of the k best on every candidate,
  // while a radius search collects its answers and sorts them once: RRT*
  // asks for k = 64 ln n neighbours in three dimensions and 446 ln n in
  // six, often more than half of what is stored. Such a kk is gathered by
  // radius: all elements when kk is all of them, and otherwise a radius
  // aimed at a little more than kk elements, from the distance of the kk-th
  // neighbour in the previous large query (scaled by (kk / n)^(1/d), as for
  // evenly spread elements), or, on the first one, from the distance of the
  // kSampleK-th neighbour. A radius that holds too few grows until it holds
  // enough; a k-nearest search answers only when it keeps falling short.
  void gather(const Query& query, std::size_t kk, std::vector<Neighbor>& found) const {
    const std::size_t n = index_.size();
    if (kk > kLargeK) {
      if (kk * 2 >= n) {
        index_.within(query.point, std::numeric_limits<double>::infinity(), kNoLimit, found);
        if (found.empty()) throwNotFinite();
        return;
      }
      const double dimension = std::max(1u, space_->getDimension());
      const double share = std::pow(static_cast<double>(kk) / static_cast<double>(n), 1.0 / dimension);
      const double aim = std::pow(kAim, 1.0 / dimension);
      double radius = radiusHint_.load(std::memory_order_relaxed) * share * aim;
      if (!(radius > 0.0)) {
        index_.nearest(query.point, static_cast<int>(kSampleK), found);
        if (found.empty()) throwNotFinite();
        radius = found.back().distance * std::pow(2.0 * static_cast<double>(kk) / kSampleK, 1.0 / dimension);
      }
      radius = std::max(radius, query.band(0.0));
      for (int attempt = 0; attempt < kRadiusAttempts; ++attempt) {
        index_.within(query.point, radius, kNoLimit, found);
        if (found.size() >= kk) {
          const double last = found[kk - 1].distance;
          // The hint follows the larger distances met: it rises at once
          // and sinks slowly, so that most radii hold enough the first time.
          const double seen = last / share, hint = radiusHint_.load(std::memory_order_relaxed);
          radiusHint_.store(std::max(seen, hint * kHintDecay), std::memory_order_relaxed);
          if (last + query.band(last) <= radius) return;
          radius = last + query.band(last);  // enough elements: only the edge's ties are missing
        } else {
          // Too few: grow as evenly spread elements would need, and a
          // little more.
          const double have = static_cast<double>(std::max<std::size_t>(found.size(), 1));
          radius *= aim * std::pow(static_cast<double>(kk) / have, 1.0 / dimension);
        }
      }
    }
    index_.nearest(query.point, static_cast<int>(kk + 1), found);
    if (found.empty()) throwNotFinite();
    const double last = found[std::min(kk, found.size()) - 1].distance;
    if (found.size() > kk && found[kk].distance - last <= query.band(last))
      index_.within(query.point, last + query.band(last), kNoLimit, found);
  }

  [[noreturn]] static void throwNotFinite() {
    throw std::invalid_argument("NearestNeighborsZorvat: the query state has a coordinate that is not finite");
  }

  ::ompl::base::StateSpacePtr space_;
  std::vector<OmplLeaf> leaves_;
  Combine combine_;
  Index<_T> index_;
  OmplStateReader<_T> read_;
  // Element -> its positions in the index (several when equal elements are
  // added), so that remove needs no scan.
  std::unordered_multimap<_T, Position> where_;
  bool whereKept_ = false;
  // The largest magnitude of each stored coordinate so far: the float
  // rounding of a stored line coordinate is bounded through it.
  std::vector<double> magnitude_;
  double lineSlack_ = 0.0;
  // Element and state of position base_ + i, so that answers need neither
  // the index's checked lookup nor the state reader.
  std::vector<Element> elements_;
  Position base_ = 0;
  // Per SO(3) leaf, the stored rotations by cell (see countCells).
  std::vector<std::unordered_map<std::uint64_t, int>> cells_;
  bool notUnit_ = false;
  // The kk-th neighbour's distance of the last large nearestK over
  // (kk / n)^(1/d): where the next one aims its radius. Only a guess, so
  // concurrent queries may overwrite each other's.
  mutable std::atomic<double> radiusHint_{0.0};
  int checks_left_ = kDistanceChecks;
};

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_NEARESTNEIGHBORSZORVAT_H
