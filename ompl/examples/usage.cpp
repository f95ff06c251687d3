// Plans for a point robot with a heading in a 10 x 10 room, with RRT-Connect
// searching its tree through Zorvat.
#include <cstdio>
#include <memory>

#include <ompl/base/PlannerTerminationCondition.h>
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/ScopedState.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/SE2StateSpace.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <zorvat/ompl/planners.h>

namespace ob = ompl::base;
namespace og = ompl::geometric;

int main() {
  auto space = std::make_shared<ob::SE2StateSpace>();
  ob::RealVectorBounds bounds(2);
  bounds.setLow(0.0);
  bounds.setHigh(10.0);
  space->setBounds(bounds);

  auto si = std::make_shared<ob::SpaceInformation>(space);
  // A wall at x = 5 with a gap above y = 8.
  si->setStateValidityChecker([](const ob::State* s) {
    const auto* se2 = s->as<ob::SE2StateSpace::StateType>();
    return se2->getX() < 4.8 || se2->getX() > 5.2 || se2->getY() > 8.0;
  });
  si->setup();

  ob::ScopedState<ob::SE2StateSpace> start(space), goal(space);
  start->setXY(1.0, 1.0);
  start->setYaw(0.0);
  goal->setXY(9.0, 1.0);
  goal->setYaw(3.0);
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  pdef->setStartAndGoalStates(start, goal);

  auto planner = std::make_shared<og::RRTConnect>(si);
  planner->setProblemDefinition(pdef);
  Zorvat::setZorvatNearestNeighbors(*planner);  // the planner's trees now live in Zorvat

  if (planner->solve(ob::timedPlannerTerminationCondition(5.0)) != ob::PlannerStatus::EXACT_SOLUTION) {
    std::printf("no path found\n");
    return 1;
  }
  std::printf("path of length %.2f\n", pdef->getSolutionPath()->length());
  return 0;
}
