// planners.h: one call that gives an OMPL planner NearestNeighborsZorvat
// structures over its own state space.
//
// Planners make their structures themselves, with no arguments, inside
// setNearestNeighbors<NN>(); this helper holds an OmplSpaceScope around
// that call. Tree planners store Motion pointers, whose state the adapter
// finds by itself; PRM and LazyPRM store roadmap vertices, whose states
// live in the planner's graph, so for them (and the planners derived from
// them) the helper also registers a reader over that graph and sets the
// distance function their setNearestNeighbors leaves unset. FMT* has no
// setNearestNeighbors: the helper sets its structure directly, before its
// setup() would make one. pRRT calls its structure from several threads:
// it gets the thread-safe structure (NearestNeighborsZorvatConcurrent). The
// planners' classes are OMPL's; which of them are covered, and why the
// others are not, is in docs/ompl.md.
#ifndef ZORVAT_OMPL_PLANNERS_H
#define ZORVAT_OMPL_PLANNERS_H

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/graph/adjacency_list.hpp>
#include <ompl/base/Planner.h>
#include <ompl/geometric/planners/fmt/FMT.h>
#include <ompl/geometric/planners/prm/LazyPRM.h>
#include <ompl/geometric/planners/prm/PRM.h>
#include <ompl/geometric/planners/rrt/BiTRRT.h>
#include <ompl/geometric/planners/rrt/LBTRRT.h>
#include <ompl/geometric/planners/rrt/LazyRRT.h>
#include <ompl/geometric/planners/rrt/RRT.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/geometric/planners/rrt/RRTXstatic.h>
#include <ompl/geometric/planners/rrt/RRTstar.h>
#include <ompl/geometric/planners/rrt/TRRT.h>
#include <ompl/geometric/planners/rrt/pRRT.h>
#include <ompl/geometric/planners/sst/SST.h>
#include <ompl/tools/config/SelfConfig.h>

#include "zorvat/ompl/NearestNeighborsZorvat.h"
#include "zorvat/ompl/NearestNeighborsZorvatConcurrent.h"

namespace Zorvat {

// The structure setZorvatNearestNeighbors gives a planner whose threads
// call one structure at once (pRRT): for the default, NearestNeighborsZorvat,
// the thread-safe NearestNeighborsZorvatConcurrent; any other NN as given.
// A wrapper of one's own (to time it, say) may specialise this to name its
// thread-safe counterpart.
template <template <typename> class NN>
struct ThreadSafeNearestNeighbors {
  template <typename T>
  using type = NN<T>;
};
template <>
struct ThreadSafeNearestNeighbors<NearestNeighborsZorvat> {
  template <typename T>
  using type = NearestNeighborsZorvatConcurrent<T>;
};
namespace detail {

// FMT* and LazyPRM keep their structure and roadmap protected, with no
// setter. A pointer to a protected member may be formed through a derived
// class and then applied to any object of the base: these classes exist
// only to form those pointers, and are never made.
namespace og = ::ompl::geometric;

struct FmtMembers : ::ompl::geometric::FMT {
  using Motion = ::ompl::geometric::FMT::Motion;
  using Structure = std::shared_ptr<::ompl::NearestNeighbors<Motion*>>;
  using Distance = double (og::FMT::*)(const Motion*, const Motion*) const;
  static constexpr Structure og::FMT::*structure() { return &FmtMembers::nn_; }
  static constexpr Distance distance() { return &FmtMembers::distanceFunction; }
};

struct LazyPrmMembers : ::ompl::geometric::LazyPRM {
  using Graph = ::ompl::geometric::LazyPRM::Graph;
  static constexpr Graph og::LazyPRM::*graph() { return &LazyPrmMembers::g_; }
  static constexpr RoadmapNeighbors og::LazyPRM::*structure() { return &LazyPrmMembers::nn_; }
};

// TRRT's setNearestNeighbors reads the structure its setup() makes, and
// fails before that.
struct TrrtMembers : ::ompl::geometric::TRRT {
  using Motion = ::ompl::geometric::TRRT::Motion;
  using Structure = std::shared_ptr<::ompl::NearestNeighbors<Motion*>>;
  static constexpr Structure og::TRRT::*structure() { return &TrrtMembers::nearestNeighbors_; }
};

// PRM's and LazyPRM's roadmaps: a reader over the planner's graph, and the
// distance function their setNearestNeighbors leaves unset.
template <template <typename> class NN, class Planner, class Graph, class StateTag>
void setRoadmapNeighbors(Planner& planner, const Graph* graph, Combine combine) {
  using Vertex = typename Planner::Vertex;
  const ::ompl::base::SpaceInformationPtr si = planner.getSpaceInformation();
  OmplSpaceScope scope(si->getStateSpace(), combine);
  scope.reader<Vertex>([graph](const Vertex& v) -> const ::ompl::base::State* {
    return boost::get(StateTag(), *graph, v);
  });
  planner.template setNearestNeighbors<NN>();
  // PRM's getNearestNeighbors() is public; LazyPRM's structure is reached
  // the same way as its graph.
  auto distance = [graph, si](const Vertex a, const Vertex b) {
    return si->distance(boost::get(StateTag(), *graph, a), boost::get(StateTag(), *graph, b));
  };
  if constexpr (std::is_base_of_v<::ompl::geometric::PRM, Planner>) {
    planner.getNearestNeighbors()->setDistanceFunction(distance);
  } else {
    ::ompl::geometric::LazyPRM& base = planner;
    (base.*LazyPrmMembers::structure())->setDistanceFunction(distance);
  }
}

}  // namespace detail

// Replaces planner's nearest-neighbour structures with
// NearestNeighborsZorvat ones over planner's state space (what the planner
// stored so far is cleared, as setNearestNeighbors always does). Planner is
// any OMPL planner with a setNearestNeighbors<NN>() member whose elements
// the adapter can read (RRT, RRT-Connect, RRT*, SST, PRM, LazyPRM and the
// others in docs/ompl.md), or FMT. Throws std::invalid_argument when the
// space is of a kind the adapter cannot represent; the planner then keeps
// its structures.
//
// NN is NearestNeighborsZorvat or a wrapper around it whose default
// constructor default-constructs one (to time it, for example). pRRT gets
// ThreadSafeNearestNeighbors<NN> instead: by default the thread-safe
// structure. (pRRT 1.5.2 takes a mutex of its own around each call to its
// structure, so the single-threaded one would be safe there too; the
// thread-safe one does not depend on that.)
//
// Requires: for PRM and LazyPRM, the planner outlives its structure (it
// always does unless a caller keeps the structure after the planner ends).
template <template <typename> class NN = NearestNeighborsZorvat, class Planner>
void setZorvatNearestNeighbors(Planner& planner, Combine combine = Combine::Sum) {
  namespace og = ::ompl::geometric;
  if constexpr (std::is_base_of_v<og::PRM, Planner>) {
    detail::setRoadmapNeighbors<NN, Planner, og::PRM::Graph, og::PRM::vertex_state_t>(
        planner, &planner.getRoadmap(), combine);
  } else if constexpr (std::is_base_of_v<og::LazyPRM, Planner>) {
    const og::LazyPRM& base = planner;
    detail::setRoadmapNeighbors<NN, Planner, og::LazyPRM::Graph, og::LazyPRM::vertex_state_t>(
        planner, &(base.*detail::LazyPrmMembers::graph()), combine);
    // LazyPRM's setNearestNeighbors makes its connection strategy with the
    // range it has then, and setup() keeps that strategy: before setup()
    // the range is still 0, and no vertex would ever be joined. The range
    // setup() would choose is set here, which makes the strategy again.
    if (planner.getRange() <= 0.0) {
      double range = 0.0;
      ::ompl::tools::SelfConfig(planner.getSpaceInformation(), planner.getName()).configurePlannerRange(range);
      planner.setRange(range);
    }
  } else if constexpr (std::is_base_of_v<og::FMT, Planner>) {
    // FMT's setup() makes a structure only when it has none, and sets its
    // distance function (the objective's motion cost) on whichever it has;
    // it is set here as well, for a planner set up already.
    using Motion = detail::FmtMembers::Motion;
    OmplSpaceScope scope(planner.getSpaceInformation()->getStateSpace(), combine);
    og::FMT& base = planner;
    auto structure = std::make_shared<NN<Motion*>>();
    const og::FMT* fmt = &base;
    structure->setDistanceFunction(
        [fmt](Motion* const& a, Motion* const& b) { return (fmt->*detail::FmtMembers::distance())(a, b); });
    base.clear();
    base.*detail::FmtMembers::structure() = std::move(structure);
  } else if constexpr (std::is_base_of_v<og::pRRT, Planner>) {
    OmplSpaceScope scope(planner.getSpaceInformation()->getStateSpace(), combine);
    planner.template setNearestNeighbors<ThreadSafeNearestNeighbors<NN>::template type>();
  } else if constexpr (std::is_base_of_v<og::TRRT, Planner>) {
    // Before its setup() there is no structure to replace: the new one is
    // put in its place, and setup() keeps it and sets its distance.
    OmplSpaceScope scope(planner.getSpaceInformation()->getStateSpace(), combine);
    og::TRRT& base = planner;
    auto& structure = base.*detail::TrrtMembers::structure();
    if (structure)
      planner.template setNearestNeighbors<NN>();
    else
      structure = std::make_shared<NN<detail::TrrtMembers::Motion*>>();
  } else {
    OmplSpaceScope scope(planner.getSpaceInformation()->getStateSpace(), combine);
    planner.template setNearestNeighbors<NN>();
  }
}

// The same for a planner known only by its PlannerPtr: dispatches on its
// class to the planners listed here. Throws std::invalid_argument for
// another class, naming it, with the planner unchanged.
template <template <typename> class NN = NearestNeighborsZorvat>
void setZorvatNearestNeighbors(const ::ompl::base::PlannerPtr& planner, Combine combine = Combine::Sum) {
  namespace og = ::ompl::geometric;
  if (!planner) throw std::invalid_argument("setZorvatNearestNeighbors: no planner given");
  ::ompl::base::Planner* p = planner.get();
  // Derived classes first would change nothing: each one's
  // setNearestNeighbors is its base's.
  if (auto* q = dynamic_cast<og::RRTstar*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::RRTConnect*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::RRT*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::LazyRRT*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::TRRT*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::BiTRRT*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::LBTRRT*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::RRTXstatic*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::SST*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::PRM*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::LazyPRM*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::FMT*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  if (auto* q = dynamic_cast<og::pRRT*>(p)) return setZorvatNearestNeighbors<NN>(*q, combine);
  const ::ompl::base::Planner& named = *p;
  throw std::invalid_argument("setZorvatNearestNeighbors: planner '" + p->getName() + "' (" +
                              detail::omplTypeName(typeid(named)) +
                              ") is not one whose structure this helper can set; see docs/ompl.md for the "
                              "planners covered");
}

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_PLANNERS_H
