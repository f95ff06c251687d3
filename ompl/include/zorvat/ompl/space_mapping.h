// space_mapping.h: how an OMPL state space becomes a Zorvat Space: its
// leaves (real vectors, SO(2), SO(3)) with the weights multiplied down, the
// Space that measures as OMPL's distance does, and the shape of the space
// (weights and dimensions) as a list of numbers that shows when the user
// changed it after the mapping.
//
// Only the exact classes named below are understood: a class derived from
// one of them (Dubins and Reeds-Shepp derive from SE(2)) may measure
// otherwise, and is refused with std::invalid_argument naming its class.
// The states themselves and their distance stay OMPL's.
#ifndef ZORVAT_OMPL_SPACE_MAPPING_H
#define ZORVAT_OMPL_SPACE_MAPPING_H

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <ompl/base/StateSpace.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/base/spaces/SE2StateSpace.h>
#include <ompl/base/spaces/SE3StateSpace.h>
#include <ompl/base/spaces/SO2StateSpace.h>
#include <ompl/base/spaces/SO3StateSpace.h>

#include "zorvat/planner/space.h"

namespace Zorvat {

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

// A class as its source names it (ompl::base::DubinsStateSpace), where
// the compiler can say; its mangled name elsewhere.
inline std::string omplTypeName(const std::type_info& type) {
  const char* mangled = type.name();
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status == 0 && plain) return plain.get();
#endif
  return mangled;
}

inline std::string omplClassName(const ::ompl::base::StateSpace& space) { return omplTypeName(typeid(space)); }

// A space as the user made it: OMPL names spaces after their base class
// ("SE2CompoundSpace3" for a Dubins space), so the class is given beside
// the name.
inline std::string omplSpaceName(const ::ompl::base::StateSpace& space) {
  const std::string name = space.getName();
  const std::string type = omplClassName(space);
  return name.empty() ? type : "'" + name + "' (" + type + ")";
}

enum class OmplSpaceRole { Leaf, Compound, Other };

// Exact dynamic types only (see the top of this file).
inline OmplSpaceRole omplSpaceRole(const ::ompl::base::StateSpace& space) {
  namespace ob = ::ompl::base;
  const std::type_info& type = typeid(space);
  if (type == typeid(ob::RealVectorStateSpace) || type == typeid(ob::SO2StateSpace) ||
      type == typeid(ob::SO3StateSpace))
    return OmplSpaceRole::Leaf;
  if (type == typeid(ob::CompoundStateSpace) || type == typeid(ob::SE2StateSpace) ||
      type == typeid(ob::SE3StateSpace))
    return OmplSpaceRole::Compound;
  return OmplSpaceRole::Other;
}

inline void collectOmplLeaves(const ::ompl::base::StateSpace& space, std::vector<unsigned>& path, double weight,
                              std::vector<OmplLeaf>& leaves, int& coordinates) {
  namespace ob = ::ompl::base;
  switch (omplSpaceRole(space)) {
    case OmplSpaceRole::Leaf: {
      OmplLeaf leaf;
      const std::type_info& type = typeid(space);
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
      // A component of weight zero adds nothing to OMPL's distance: it is
      // left out of the index, which needs positive factors.
      if (weight == 0.0 || leaf.dim == 0) return;
      if (!(weight > 0.0) || !(weight <= Space::kLargestFactor))
        throw std::invalid_argument("NearestNeighborsZorvat: component " + omplSpaceName(space) + " has weight " +
                                    std::to_string(weight) + ", outside the positive factors the index takes");
      leaf.path = path;
      leaf.weight = weight;
      leaf.first = coordinates;
      leaf.space = &space;
      coordinates += static_cast<int>(leaf.dim);
      leaves.push_back(std::move(leaf));
      return;
    }
    case OmplSpaceRole::Compound: {
      const auto& compound = static_cast<const ob::CompoundStateSpace&>(space);
      for (unsigned i = 0; i < compound.getSubspaceCount(); ++i) {
        path.push_back(i);
        collectOmplLeaves(*compound.getSubspace(i), path, weight * compound.getSubspaceWeight(i), leaves,
                          coordinates);
        path.pop_back();
      }
      return;
    }
    case OmplSpaceRole::Other:
      break;
  }
  throw std::invalid_argument("NearestNeighborsZorvat: state space " + omplSpaceName(space) +
                              " measures distance in a way the index cannot represent; supported are exactly "
                              "RealVectorStateSpace, SO2StateSpace, SO3StateSpace, SE2StateSpace, "
                              "SE3StateSpace and CompoundStateSpace of these (not classes derived from them)");
}

// Appends what the mapping of space depends on, in the order of a walk
// through it: per compound space its component count and weights, per real
// vector space its dimension. Allocates nothing once shape has the
// capacity, so that a query may compare it cheaply.
inline void appendOmplShape(const ::ompl::base::StateSpace& space, std::vector<double>& shape) {
  switch (omplSpaceRole(space)) {
    case OmplSpaceRole::Leaf:
      shape.push_back(static_cast<double>(space.getDimension()));
      return;
    case OmplSpaceRole::Compound: {
      const auto& compound = static_cast<const ::ompl::base::CompoundStateSpace&>(space);
      shape.push_back(static_cast<double>(compound.getSubspaceCount()));
      for (unsigned i = 0; i < compound.getSubspaceCount(); ++i) {
        shape.push_back(compound.getSubspaceWeight(i));
        appendOmplShape(*compound.getSubspace(i), shape);
      }
      return;
    }
    case OmplSpaceRole::Other:
      shape.push_back(-1.0);
      return;
  }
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
    throw std::invalid_argument("NearestNeighborsZorvat: state space " + detail::omplSpaceName(space) +
                                " has no coordinate of positive weight");
  return leaves;
}

// The shape of space (see appendOmplShape): equal shapes map to equal
// Spaces.
inline std::vector<double> omplShape(const ::ompl::base::StateSpace& space) {
  std::vector<double> shape;
  detail::appendOmplShape(space, shape);
  return shape;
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
inline Space omplSpace(const std::vector<OmplLeaf>& leaves, Combine combine) {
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
  Space result = leafSpace(leaves.at(0));
  for (std::size_t i = 1; i < leaves.size(); ++i) result = result.concat(leafSpace(leaves[i]));
  result.set_combine(combine);
  return result;
}

inline Space omplSpace(const ::ompl::base::StateSpace& space, Combine combine = Combine::Sum) {
  return omplSpace(omplLeaves(space), combine);
}

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_SPACE_MAPPING_H
