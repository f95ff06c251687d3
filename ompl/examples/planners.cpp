// planners.cpp: OMPL's RRT, RRT-Connect, RRT*, Informed RRT*, RRT#, PRM,
// LazyPRM, FMT* and SST on
// an SE(2) and an SE(3) problem with obstacles, each once with OMPL's default structure
// (GNAT) and once with NearestNeighborsZorvat, printed side by side: wall
// time, time spent inside the nearest-neighbour structure, states stored,
// path length, and whether both runs grew the same tree.
//
//   ompl_planners [options] [planner]  the long run (a few minutes)
//     --brief         small budgets, as CTest runs it
//     --space NAME    only the problem NAME (SE2 or SE3)
//     --zorvat-only   only the adapter's runs (for profiling it; no
//                     comparison of trees then)
//     --structure gnat|zorvat
//                     only one structure's runs, with the signature of
//                     each tree printed, so that two processes on separate
//                     cores can run the two halves of a row at once and
//                     the trees still be compared
//     --seeds N       N seeds (1 to 3), one row each
//     --iterations N, --states N
//                     budgets other than the planner's own (see main)
//
// Every run stops once the structures hold a number of states (or after a
// number of iterations), never after a time, and reseeds OMPL's generator
// first, so the two structures see the
// same samples; the exit status is 1 when two runs of one planner grew
// different trees. GNAT draws a seed from OMPL's generator when it is
// made; the adapter's wrapper draws one too, so that the planner's sampler
// gets the same seed in both runs. PRM's solve grows its roadmap in a
// thread for a time, so the roadmap is grown for a number of iterations
// first and compared then; solve only joins the start and the goal to it.
// RRT, RRT-Connect and LazyPRM stop at their first path: to grow them to a
// large number of states they plan in a copy of the problem whose goal is
// walled off ("sealed"), where no path exists.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <ompl/base/PlannerData.h>
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/ScopedState.h>
#include <ompl/base/objectives/PathLengthOptimizationObjective.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/SE2StateSpace.h>
#include <ompl/base/spaces/SE3StateSpace.h>
#include <ompl/datastructures/NearestNeighborsGNATNoThreadSafety.h>
#include <ompl/geometric/PathGeometric.h>
#include <ompl/geometric/planners/fmt/FMT.h>
#include <ompl/geometric/planners/prm/LazyPRM.h>
#include <ompl/geometric/planners/prm/PRM.h>
#include <ompl/geometric/planners/sst/SST.h>
#include <ompl/geometric/planners/rrt/RRT.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/geometric/planners/rrt/InformedRRTstar.h>
#include <ompl/geometric/planners/rrt/RRTsharp.h>
#include <ompl/geometric/planners/rrt/RRTstar.h>
#include <ompl/util/Console.h>
#include <ompl/util/RandomNumbers.h>

#include "zorvat/ompl/NearestNeighborsZorvat.h"
#include "zorvat/ompl/planners.h"

namespace ob = ompl::base;
namespace og = ompl::geometric;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds spent inside the structures of the current run, and the
// additions made to them.
double nnSeconds = 0.0;
long nnAdditions = 0;

// Forwards every call to Inner<T>, adding its time to nnSeconds.
template <typename T, template <typename> class Inner>
class Timed : public ompl::NearestNeighbors<T> {
 public:
  using DistanceFunction = typename ompl::NearestNeighbors<T>::DistanceFunction;

  void setDistanceFunction(const DistanceFunction& f) override {
    ompl::NearestNeighbors<T>::setDistanceFunction(f);
    inner_.setDistanceFunction(f);
  }
  bool reportsSortedResults() const override { return inner_.reportsSortedResults(); }
  void clear() override { time([&] { inner_.clear(); }); }
  void add(const T& data) override {
    time([&] { inner_.add(data); });
    ++nnAdditions;
  }
  void add(const std::vector<T>& data) override {
    time([&] { inner_.add(data); });
    nnAdditions += static_cast<long>(data.size());
  }
  bool remove(const T& data) override {
    bool removed = false;
    time([&] { removed = inner_.remove(data); });
    return removed;
  }
  T nearest(const T& data) const override {
    T found{};
    time([&] { found = inner_.nearest(data); });
    return found;
  }
  void nearestK(const T& data, std::size_t k, std::vector<T>& nbh) const override {
    time([&] { inner_.nearestK(data, k, nbh); });
  }
  void nearestR(const T& data, double radius, std::vector<T>& nbh) const override {
    time([&] { inner_.nearestR(data, radius, nbh); });
  }
  std::size_t size() const override { return inner_.size(); }
  void list(std::vector<T>& data) const override { time([&] { inner_.list(data); }); }

 private:
  template <class F>
  static void time(F&& f) {
    const auto start = Clock::now();
    f();
    nnSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  Inner<T> inner_;
};

template <typename T>
using TimedGnat = Timed<T, ompl::NearestNeighborsGNATNoThreadSafety>;

template <typename T>
class TimedZorvat : public Timed<T, Zorvat::NearestNeighborsZorvat> {
  // The seed GNAT's constructor draws (see the top of the file).
  ompl::RNG draw_;
};

// ---- the problems ----------------------------------------------------------------

// An axis-aligned box obstacle.
struct Box {
  double lo[3], hi[3];
  bool contains(const double* p, int dim) const {
    for (int i = 0; i < dim; ++i)
      if (p[i] < lo[i] || p[i] > hi[i]) return false;
    return true;
  }
};

struct Problem {
  const char* name;
  const char* key;  // as --space names it
  ob::StateSpacePtr space;
  ob::SpaceInformationPtr si;
  ob::ProblemDefinitionPtr pdef;
};

// The goal region beyond x = 8.6 walled off (see the top of the file): a
// wall thicker than the steps at which motions are checked.
constexpr double kSealLow = 8.25, kSealHigh = 8.6;

// The robot is a bar 0.6 long; it is checked at its centre and both ends.
constexpr double kHalfBar = 0.3;
constexpr double kWorld = 10.0;

bool freeAt(const double* p, int dim, const std::vector<Box>& boxes) {
  for (int i = 0; i < dim; ++i)
    if (p[i] < 0.0 || p[i] > kWorld) return false;
  for (const Box& b : boxes)
    if (b.contains(p, dim)) return false;
  return true;
}

// Four walls across the floor, each with one narrow gap, at the top and
// the bottom in turn: the bar passes only nearly end on.
Problem se2Problem(bool sealed) {
  static const std::vector<Box> boxes = {{{1.8, 0.0, 0}, {2.2, 9.3, 0}}, {{3.8, 0.7, 0}, {4.2, 10.0, 0}},
                                         {{5.8, 0.0, 0}, {6.2, 9.3, 0}}, {{7.8, 0.7, 0}, {8.2, 10.0, 0}}};
  auto space = std::make_shared<ob::SE2StateSpace>();
  ob::RealVectorBounds bounds(2);
  bounds.setLow(0.0);
  bounds.setHigh(kWorld);
  space->setBounds(bounds);
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([sealed](const ob::State* state) {
    const auto* s = state->as<ob::SE2StateSpace::StateType>();
    const double c = std::cos(s->getYaw()) * kHalfBar, d = std::sin(s->getYaw()) * kHalfBar;
    const double points[3][2] = {{s->getX(), s->getY()}, {s->getX() + c, s->getY() + d}, {s->getX() - c, s->getY() - d}};
    for (const auto& p : points)
      if (!freeAt(p, 2, boxes) || (sealed && p[0] >= kSealLow && p[0] <= kSealHigh)) return false;
    return true;
  });
  si->setup();
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<ob::SE2StateSpace> start(space), goal(space);
  start->setXY(1.0, 1.0);
  start->setYaw(0.0);
  goal->setXY(9.0, 9.0);
  goal->setYaw(M_PI / 2);
  pdef->setStartAndGoalStates(start, goal);
  return {sealed ? "SE(2)s" : "SE(2)", "SE2", space, si, pdef};
}

// Two walls across the room, each with one small window, 0.8 wide, at
// opposite corners.
Problem se3Problem(bool sealed) {
  static const std::vector<Box> boxes = {{{3.0, 0.0, 0.0}, {3.5, 10.0, 8.0}}, {{3.0, 0.0, 8.0}, {3.5, 8.0, 10.0}},
                                         {{3.0, 8.8, 8.0}, {3.5, 10.0, 10.0}}, {{3.0, 8.0, 8.8}, {3.5, 8.8, 10.0}},
                                         {{6.5, 0.0, 2.0}, {7.0, 10.0, 10.0}}, {{6.5, 2.0, 0.0}, {7.0, 10.0, 2.0}},
                                         {{6.5, 0.0, 0.0}, {7.0, 1.2, 2.0}},   {{6.5, 1.2, 0.0}, {7.0, 2.0, 1.2}}};
  auto space = std::make_shared<ob::SE3StateSpace>();
  ob::RealVectorBounds bounds(3);
  bounds.setLow(0.0);
  bounds.setHigh(kWorld);
  space->setBounds(bounds);
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([sealed](const ob::State* state) {
    const auto* s = state->as<ob::SE3StateSpace::StateType>();
    const auto& q = s->rotation();
    // The body's x axis, turned by the rotation.
    const double ax[3] = {1 - 2 * (q.y * q.y + q.z * q.z), 2 * (q.x * q.y + q.w * q.z), 2 * (q.x * q.z - q.w * q.y)};
    for (double sign : {0.0, 1.0, -1.0}) {
      const double p[3] = {s->getX() + sign * kHalfBar * ax[0], s->getY() + sign * kHalfBar * ax[1],
                           s->getZ() + sign * kHalfBar * ax[2]};
      if (!freeAt(p, 3, boxes) || (sealed && p[0] >= kSealLow && p[0] <= kSealHigh)) return false;
    }
    return true;
  });
  si->setup();
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<ob::SE3StateSpace> start(space), goal(space);
  start->setXYZ(1.0, 1.0, 1.0);
  start->rotation().setIdentity();
  goal->setXYZ(9.0, 9.0, 9.0);
  goal->rotation().setIdentity();
  pdef->setStartAndGoalStates(start, goal);
  return {sealed ? "SE(3)s" : "SE(3)", "SE3", space, si, pdef};
}

// ---- one run -----------------------------------------------------------------------

// At most n checks, and no more once the structures took `states`
// additions.
ob::PlannerTerminationCondition budget(long n, long states) {
  auto left = std::make_shared<long>(n);
  return ob::PlannerTerminationCondition([left, states] { return (*left)-- <= 0 || nnAdditions >= states; });
}

struct Result {
  double wall = 0, nn = 0, length = -1;
  unsigned states = 0;
  std::size_t signature = 0;  // of the tree's states and edges
};

// The same for the same tree whatever order the structure lists it in (a
// planner's getPlannerData follows list()): each edge becomes the pair of
// its ends' states, and the sorted lists of states and edges are hashed.
std::size_t signatureOf(const ob::PlannerData& data, const ob::StateSpacePtr& space) {
  std::vector<std::size_t> vertex(data.numVertices());
  std::vector<double> values;
  auto mix = [](std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  for (unsigned i = 0; i < data.numVertices(); ++i) {
    space->copyToReals(values, data.getVertex(i).getState());
    std::size_t h = 0;
    for (double v : values) h = mix(h, std::hash<double>()(v));
    vertex[i] = h;
  }
  std::vector<std::size_t> edges;
  std::vector<unsigned> out;
  for (unsigned i = 0; i < data.numVertices(); ++i) {
    data.getEdges(i, out);
    for (unsigned e : out) edges.push_back(mix(vertex[i], vertex[e]));
  }
  std::sort(vertex.begin(), vertex.end());
  std::sort(edges.begin(), edges.end());
  std::size_t h = vertex.size();
  for (std::size_t v : vertex) h = mix(h, v);
  for (std::size_t e : edges) h = mix(h, e);
  return h;
}

enum class Kind { Rrt, RrtConnect, RrtStar, InformedRrtStar, RrtSharp, Prm, LazyPrm, Fmt, Sst };

struct Budget {
  long iterations, states;
};

// How long PRM's solve may grow the roadmap to join the start and the goal.
double prmQuerySeconds = 30.0;

template <class Planner>
Result run(Problem& problem, bool zorvat, Budget limit, unsigned seed, bool sealed) {
  ompl::RNG::setSeed(seed);
  problem.pdef->clearSolutionPaths();
  // PRM keeps improving its path until the objective is met: any path meets
  // this one. RRT* gets a fresh objective that none meets, as by default.
  auto objective = std::make_shared<ob::PathLengthOptimizationObjective>(problem.si);
  if (std::is_same_v<Planner, og::PRM>) objective->setCostThreshold(ob::Cost(std::numeric_limits<double>::infinity()));
  problem.pdef->setOptimizationObjective(objective);
  auto planner = std::make_shared<Planner>(problem.si);
  planner->setProblemDefinition(problem.pdef);
  // The helper sets either structure through the same doors (for PRM and
  // LazyPRM, the same distance function; for FMT*, its protected member).
  if (zorvat)
    Zorvat::setZorvatNearestNeighbors<TimedZorvat>(*planner);
  else
    Zorvat::setZorvatNearestNeighbors<TimedGnat>(*planner);
  if constexpr (std::is_same_v<Planner, og::FMT>) planner->setNumSamples(static_cast<unsigned>(limit.states));
  nnSeconds = 0.0;
  nnAdditions = 0;
  Result r;
  const auto start = Clock::now();
  planner->setup();
  ob::PlannerData data(problem.si);
  if constexpr (std::is_same_v<Planner, og::PRM>) {
    planner->growRoadmap(budget(limit.iterations, limit.states));
    planner->getPlannerData(data);
    r.signature = signatureOf(data, problem.space);
    r.states = data.numVertices();
    if (!sealed)
      planner->solve(ob::plannerOrTerminationCondition(ob::timedPlannerTerminationCondition(prmQuerySeconds),
                                                       ob::exactSolnPlannerTerminationCondition(problem.pdef)));
  } else {
    planner->solve(budget(limit.iterations, limit.states));
    planner->getPlannerData(data);
    r.signature = signatureOf(data, problem.space);
    r.states = data.numVertices();
  }
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.nn = nnSeconds;
  if (problem.pdef->hasExactSolution())
    r.length = problem.pdef->getSolutionPath()->as<og::PathGeometric>()->length();
  return r;
}

struct PlannerRun {
  const char* name;
  Kind kind;
  bool sealed;  // plans in the sealed problem (see the top of the file)
  Budget brief, full, fullSe3;
};

Result runKind(Kind kind, Problem& p, bool zorvat, Budget budget, unsigned seed, bool sealed) {
  switch (kind) {
    case Kind::Rrt:
      return run<og::RRT>(p, zorvat, budget, seed, sealed);
    case Kind::RrtConnect:
      return run<og::RRTConnect>(p, zorvat, budget, seed, sealed);
    case Kind::RrtStar:
      return run<og::RRTstar>(p, zorvat, budget, seed, sealed);
    case Kind::InformedRrtStar:
      return run<og::InformedRRTstar>(p, zorvat, budget, seed, sealed);
    case Kind::RrtSharp:
      return run<og::RRTsharp>(p, zorvat, budget, seed, sealed);
    case Kind::LazyPrm:
      return run<og::LazyPRM>(p, zorvat, budget, seed, sealed);
    case Kind::Fmt:
      return run<og::FMT>(p, zorvat, budget, seed, sealed);
    case Kind::Sst:
      return run<og::SST>(p, zorvat, budget, seed, sealed);
    case Kind::Prm:
      break;
  }
  return run<og::PRM>(p, zorvat, budget, seed, sealed);
}

void printLength(double length) {
  if (length < 0)
    std::printf("  %7s", "-");
  else
    std::printf("  %7.2f", length);
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  enum class Structures { Both, Gnat, Zorvat } structures = Structures::Both;
  int seedsAsked = 1;
  unsigned seedAsked = 0;  // 0: the seeds 1 to seedsAsked
  long iterationsAsked = 0, statesAsked = 0;  // 0: the planner's own budget
  const char* onlySpace = nullptr;
  const char* only = nullptr;  // one planner by name
  for (int arg = 1; arg < argc; ++arg) {
    if (std::strcmp(argv[arg], "--brief") == 0) {
      brief = true;
    } else if (std::strcmp(argv[arg], "--zorvat-only") == 0) {
      structures = Structures::Zorvat;
    } else if (std::strcmp(argv[arg], "--structure") == 0 && arg + 1 < argc) {
      const char* name = argv[++arg];
      structures = std::strcmp(name, "gnat") == 0 ? Structures::Gnat : Structures::Zorvat;
    } else if (std::strcmp(argv[arg], "--seed") == 0 && arg + 1 < argc) {
      seedAsked = static_cast<unsigned>(std::max(1, std::atoi(argv[++arg])));
    } else if (std::strcmp(argv[arg], "--seeds") == 0 && arg + 1 < argc) {
      seedsAsked = std::max(1, std::min(3, std::atoi(argv[++arg])));
    } else if (std::strcmp(argv[arg], "--iterations") == 0 && arg + 1 < argc) {
      iterationsAsked = std::atol(argv[++arg]);
    } else if (std::strcmp(argv[arg], "--states") == 0 && arg + 1 < argc) {
      statesAsked = std::atol(argv[++arg]);
    } else if (std::strcmp(argv[arg], "--space") == 0 && arg + 1 < argc) {
      onlySpace = argv[++arg];
    } else if (std::strcmp(argv[arg], "--help") == 0 || argv[arg][0] == '-') {
      std::printf("usage: %s [--brief] [--seeds 1-3 | --seed N] [--space SE2|SE3] [--zorvat-only] "
                  "[--structure gnat|zorvat] [--iterations N] [--states N] "
                  "[RRT|RRT-Connect|RRT*|InformedRRT*|RRT#|PRM|LazyPRM|FMT*|SST]\n", argv[0]);
      return std::strcmp(argv[arg], "--help") == 0 ? 0 : 2;
    } else {
      only = argv[arg];
    }
  }
  ompl::msg::setLogLevel(ompl::msg::LOG_NONE);
  if (brief) prmQuerySeconds = 2.0;
  // Budgets: iterations, then states. The long run grows every planner to
  // 100,000 states (RRT*, Informed RRT* and RRT# in SE(3) ask for 446 ln n
  // neighbours, thousands, on every iteration: reaching that many takes
  // long, and --iterations stops them sooner). SST prunes its tree and stays
  // far below its budget.
  constexpr long kMany = 100000000;
  const PlannerRun planners[] = {
      {"RRT", Kind::Rrt, true, {20000, 5000}, {kMany, 100000}, {kMany, 100000}},
      {"RRT-Connect", Kind::RrtConnect, true, {20000, 5000}, {kMany, 100000}, {kMany, 100000}},
      {"RRT*", Kind::RrtStar, false, {1500, 1500}, {kMany, 100000}, {kMany, 100000}},
      {"InformedRRT*", Kind::InformedRrtStar, false, {1500, 1500}, {kMany, 100000}, {kMany, 100000}},
      {"RRT#", Kind::RrtSharp, false, {1500, 1500}, {kMany, 100000}, {kMany, 100000}},
      {"PRM", Kind::Prm, false, {400, 400}, {kMany, 100000}, {kMany, 100000}},
      {"LazyPRM", Kind::LazyPrm, true, {2000, 1000}, {kMany, 100000}, {kMany, 100000}},
      {"FMT*", Kind::Fmt, false, {kMany, 1000}, {kMany, 100000}, {kMany, 100000}},
      {"SST", Kind::Sst, false, {5000, 5000}, {100000, 100000}, {100000, 100000}},
  };
  const unsigned seeds[] = {seedAsked ? seedAsked : 1u, 2, 3};
  const int seedCount = brief || seedAsked ? 1 : seedsAsked;
  const bool both = structures == Structures::Both;
  std::printf("%-6s %-12s %9s %9s %9s %9s %7s %9s  %7s %7s  %s\n", "space", "planner", "GNAT s", "GNAT nn",
              "Zorvat s", "Zorvat nn", "nn x", "states", "GNAT", "Zorvat", "same tree");
  int different = 0;
  Problem problems[2][2] = {{se2Problem(false), se2Problem(true)}, {se3Problem(false), se3Problem(true)}};
  for (auto& pair : problems)
    for (const PlannerRun& planner : planners)
      for (int s = 0; s < seedCount && (!only || std::strcmp(only, planner.name) == 0) &&
                      (!onlySpace || std::strcmp(onlySpace, pair[0].key) == 0);
           ++s) {
        Problem& problem = pair[planner.sealed ? 1 : 0];
        const bool se3 = &pair == &problems[1];
        Budget budget = brief ? planner.brief : se3 ? planner.fullSe3 : planner.full;
        if (iterationsAsked > 0) budget.iterations = iterationsAsked;
        if (statesAsked > 0) budget.states = statesAsked;
        const Result g = structures == Structures::Zorvat
                             ? Result{}
                             : runKind(planner.kind, problem, false, budget, seeds[s], planner.sealed);
        const Result z = structures == Structures::Gnat
                             ? Result{}
                             : runKind(planner.kind, problem, true, budget, seeds[s], planner.sealed);
        const bool same = !both || (g.signature == z.signature && g.states == z.states);
        if (!same) ++different;
        std::printf("%-6s %-12s %9.3f %9.3f %9.3f %9.3f %7.2f %9u", problem.name, planner.name, g.wall, g.nn, z.wall,
                    z.nn, z.nn > 0 ? g.nn / z.nn : 0.0, std::max(g.states, z.states));
        printLength(g.length);
        printLength(z.length);
        // One structure alone: the tree's signature, for comparing with the
        // other structure's run of the same row elsewhere.
        if (both)
          std::printf("  %s\n", same ? "yes" : "NO");
        else
          std::printf("  tree %016zx seed %u\n", std::max(g.signature, z.signature), seeds[s]);
        std::fflush(stdout);
      }
  std::printf("times in seconds; nn: inside the nearest-neighbour structure; nn x: GNAT's nn time over Zorvat's; "
              "path lengths under the space's distance, - for no exact path; s: the sealed problem\n");
  if (different) {
    std::printf("%d runs grew different trees\n", different);
    return 1;
  }
  return 0;
}
