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
#include <cmath>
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
        magnitude_(static_cast<std::size_t>(index_.dim()), 0.0) {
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
    std::fill(magnitude_.begin(), magnitude_.end(), 0.0);
  }

  void add(const _T& data) override {
    const ::ompl::base::State* state = read_(data);
    checkDistanceFunction(data, state);
    std::vector<float>& point = buffers().point;
    readCoordinates(state, point);
    const Position position = index_.insert(point.data(), data);  // throws before any change
    try {
      where_.emplace(data, position);
    } catch (...) {
      index_.remove(position);
      throw;
    }
    for (std::size_t i = 0; i < point.size(); ++i)
      magnitude_[i] = std::max(magnitude_[i], static_cast<double>(std::fabs(point[i])));
  }

  void add(const std::vector<_T>& data) override {
    index_.reserve(index_.size() + data.size());
    where_.reserve(where_.size() + data.size());
    for (const _T& element : data) add(element);
  }

  // Removes the element added last among those equal to data, as
  // NearestNeighborsLinear does; false when none is stored.
  bool remove(const _T& data) override {
    auto range = where_.equal_range(data);
    if (range.first == range.second) return false;
    auto latest = range.first;
    for (auto it = range.first; it != range.second; ++it)
      if (it->second > latest->second) latest = it;
    index_.remove(latest->second);
    where_.erase(latest);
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
    return index_.payload(found[0].position);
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
      if (n.distance <= sure || exactDistance(index_.payload(n.position), query.state) <= radius)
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
    // at most the weighted sum of those moves.
    double slack = 0.0;
    for (const OmplLeaf& leaf : leaves_) {
      switch (leaf.kind) {
        case OmplLeaf::RealVector: {
          double sum = 0.0;
          for (unsigned i = 0; i < leaf.dim; ++i) {
            const std::size_t c = static_cast<std::size_t>(leaf.first) + i;
            sum += magnitude_[c] + std::fabs(static_cast<double>(point[c]));
          }
          slack += leaf.weight * sum * kFloatRounding * 1.01;
          break;
        }
        case OmplLeaf::SO2:
          slack += leaf.weight * 2.0 * kCircleSlack;
          break;
        case OmplLeaf::SO3:
          slack += leaf.weight * (2.0 * kRotationSlack + kOmplRotationSnap);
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
    std::vector<std::pair<double, Position>>& cluster = buffers().cluster;
    for (std::size_t i = 0; i < found.size() && out.size() < limit;) {
      std::size_t j = i + 1;
      while (j < found.size() && found[j].distance - found[j - 1].distance <= band) ++j;
      if (j == i + 1) {
        out.push_back(index_.payload(found[i].position));
      } else {
        cluster.clear();
        for (std::size_t m = i; m < j; ++m)
          cluster.emplace_back(exactDistance(index_.payload(found[m].position), query.state), found[m].position);
        std::sort(cluster.begin(), cluster.end());
        for (std::size_t m = 0; m < cluster.size() && out.size() < limit; ++m)
          out.push_back(index_.payload(cluster[m].second));
      }
      i = j;
    }
  }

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
  // one search of unlimited radius when it is half the elements or more,
  // and otherwise by a radius aimed, from the distance of the kSampleK-th
  // neighbour and the space's dimension, at twice kk elements; when that
  // holds too few (the elements need not spread evenly), the k-nearest
  // search answers after all.
  void gather(const Query& query, std::size_t kk, std::vector<Neighbor>& found) const {
    const std::size_t n = index_.size();
    if (kk > kLargeK) {
      if (kk * 2 >= n) {
        index_.within(query.point, std::numeric_limits<double>::infinity(), kNoLimit, found);
        if (found.empty()) throwNotFinite();
        return;
      }
      index_.nearest(query.point, static_cast<int>(kSampleK), found);
      if (found.empty()) throwNotFinite();
      const double dimension = std::max(1u, space_->getDimension());
      const double radius = std::max(
          found.back().distance * std::pow(2.0 * static_cast<double>(kk) / kSampleK, 1.0 / dimension),
          query.band(0.0));
      index_.within(query.point, radius, kNoLimit, found);
      if (found.size() >= kk) {
        const double last = found[kk - 1].distance;
        if (last + query.band(last) <= radius) return;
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
  // The largest magnitude of each stored coordinate so far: the float
  // rounding of a stored line coordinate is bounded through it.
  std::vector<double> magnitude_;
  int checks_left_ = kDistanceChecks;
};

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_NEARESTNEIGHBORSZORVAT_H
