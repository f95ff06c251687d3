// planners.h: one call that gives an OMPL planner NearestNeighborsZorvat
// structures over its own state space.
//
// Planners make their structures themselves, with no arguments, inside
// setNearestNeighbors<NN>(); this helper holds an OmplSpaceScope around
// that call. Tree planners store Motion pointers, whose state the adapter
// finds by itself; PRM stores roadmap vertices, whose states live in the
// planner's graph, so for PRM and the planners derived from it the helper
// also registers a reader over that graph and sets the distance function
// that PRM::setNearestNeighbors leaves unset.
#ifndef ZORVAT_OMPL_PLANNERS_H
#define ZORVAT_OMPL_PLANNERS_H

#include <type_traits>

#include <boost/graph/adjacency_list.hpp>
#include <ompl/base/Planner.h>
#include <ompl/geometric/planners/prm/PRM.h>

#include "zorvat/ompl/NearestNeighborsZorvat.h"

namespace Zorvat {

// Replaces planner's nearest-neighbour structures with
// NearestNeighborsZorvat ones over planner's state space (what the planner
// stored so far is cleared, as setNearestNeighbors always does). Planner is
// any OMPL planner with a setNearestNeighbors<NN>() member: RRT,
// RRTConnect, RRTstar, PRM and others. Throws std::invalid_argument when
// the space is of a kind the adapter cannot represent; the planner then
// keeps its structures.
//
// NN is NearestNeighborsZorvat or a wrapper around it whose default
// constructor default-constructs one (to time it, for example).
//
// Requires: for a PRM, the planner outlives its structure (it always does
// unless a caller keeps the structure after the planner ends).
template <template <typename> class NN = NearestNeighborsZorvat, class Planner>
void setZorvatNearestNeighbors(Planner& planner, Combine combine = Combine::Sum) {
  namespace og = ::ompl::geometric;
  const ::ompl::base::SpaceInformationPtr si = planner.getSpaceInformation();
  OmplSpaceScope scope(si->getStateSpace(), combine);
  if constexpr (std::is_base_of_v<og::PRM, Planner>) {
    const og::PRM::Graph* graph = &planner.getRoadmap();
    scope.reader<og::PRM::Vertex>([graph](const og::PRM::Vertex& v) -> const ::ompl::base::State* {
      return boost::get(og::PRM::vertex_state_t(), *graph, v);
    });
    planner.template setNearestNeighbors<NN>();
    planner.getNearestNeighbors()->setDistanceFunction([graph, si](const og::PRM::Vertex a, const og::PRM::Vertex b) {
      return si->distance(boost::get(og::PRM::vertex_state_t(), *graph, a),
                          boost::get(og::PRM::vertex_state_t(), *graph, b));
    });
  } else {
    planner.template setNearestNeighbors<NN>();
  }
}

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_PLANNERS_H
