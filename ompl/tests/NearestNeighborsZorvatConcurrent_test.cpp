// The thread-safe OMPL structure against OMPL's brute-force one: alone
// (its answers must be NearestNeighborsLinear's), under threads that add,
// remove and query at once (each answer checked against what its thread
// knew was stored when the query began), and inside OMPL's parallel RRT.
// Every suite's name holds "Threads", so that the ThreadSanitizer build
// runs them all.
#include "zorvat/ompl/NearestNeighborsZorvatConcurrent.h"
#include "zorvat/ompl/planners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <ompl/base/PlannerData.h>
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/base/spaces/SE2StateSpace.h>
#include <ompl/base/spaces/SE3StateSpace.h>
#include <ompl/base/spaces/SO2StateSpace.h>
#include <ompl/base/spaces/SO3StateSpace.h>
#include <ompl/datastructures/NearestNeighborsLinear.h>
#include <ompl/geometric/planners/rrt/pRRT.h>
#include <ompl/util/Console.h>
#include <ompl/util/RandomNumbers.h>

namespace {

namespace ob = ompl::base;
namespace og = ompl::geometric;
using Zorvat::Combine;
using Zorvat::NearestNeighborsZorvatConcurrent;
using Element = ob::State*;

const bool kQuietOmpl = (ompl::msg::setLogLevel(ompl::msg::LOG_NONE), true);

ob::StateSpacePtr se2Within(double low, double high) {
  auto s = std::make_shared<ob::SE2StateSpace>();
  ob::RealVectorBounds b(2);
  b.setLow(low);
  b.setHigh(high);
  s->setBounds(b);
  return s;
}
ob::StateSpacePtr se2() { return se2Within(-5, 5); }
// Map coordinates in metres, where a float steps by 1/32 m.
ob::StateSpacePtr mapSe2() { return se2Within(450000, 460000); }
ob::StateSpacePtr se3() {
  auto s = std::make_shared<ob::SE3StateSpace>();
  ob::RealVectorBounds b(3);
  b.setLow(-2);
  b.setHigh(2);
  s->setBounds(b);
  return s;
}
// Lines, a circle and a rotation with weights of their own.
ob::StateSpacePtr compound() {
  auto line = std::make_shared<ob::RealVectorStateSpace>(2);
  line->setBounds(-100, 100);
  auto s = std::make_shared<ob::CompoundStateSpace>();
  s->addSubspace(line, 0.25);
  s->addSubspace(std::make_shared<ob::SO2StateSpace>(), 2.0);
  s->addSubspace(std::make_shared<ob::SO3StateSpace>(), 0.5);
  return s;
}

// Owns the states a test makes; they outlive every structure that holds
// them.
class States {
 public:
  explicit States(ob::StateSpacePtr space) : space_(std::move(space)), sampler_(space_->allocDefaultStateSampler()) {}
  ~States() {
    for (ob::State* s : all_) space_->freeState(s);
  }
  States(const States&) = delete;
  States& operator=(const States&) = delete;
  Element uniform() {
    all_.push_back(space_->allocState());
    sampler_->sampleUniform(all_.back());
    return all_.back();
  }
  // Within a hair of near: only the double distance tells the two apart.
  Element twin(const ob::State* near, double hair) {
    all_.push_back(space_->allocState());
    sampler_->sampleUniformNear(all_.back(), near, hair);
    space_->enforceBounds(all_.back());
    return all_.back();
  }

 private:
  ob::StateSpacePtr space_;
  ob::StateSamplerPtr sampler_;
  std::vector<ob::State*> all_;
};

using Distance = std::function<double(const Element&, const Element&)>;

// The leaves' weighted distances combined as the index combines them.
double euclidean(const ob::StateSpace& space, const ob::State* a, const ob::State* b, double weight) {
  if (!space.isCompound()) {
    const double d = weight * space.distance(a, b);
    return d * d;
  }
  const auto& c = static_cast<const ob::CompoundStateSpace&>(space);
  double sum = 0.0;
  for (unsigned i = 0; i < c.getSubspaceCount(); ++i)
    sum += euclidean(*c.getSubspace(i), a->as<ob::CompoundState>()->components[i],
                     b->as<ob::CompoundState>()->components[i], weight * c.getSubspaceWeight(i));
  return sum;
}
Distance distanceFor(const ob::StateSpacePtr& space, Combine combine) {
  if (combine == Combine::Sum) return [space](const Element& a, const Element& b) { return space->distance(a, b); };
  return [space](const Element& a, const Element& b) { return std::sqrt(euclidean(*space, a, b, 1.0)); };
}

// Two answers agree when their distances are the same, rank by rank, and
// their elements too wherever no other stored element has that distance.
void expectAgree(const Distance& d, const Element& q, const std::vector<Element>& stored,
                 const std::vector<Element>& got, const std::vector<Element>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(d(got[i], q), d(want[i], q)) << what << " rank " << i;
    if (got[i] != want[i]) {
      const double at = d(want[i], q);
      const auto same = std::count_if(stored.begin(), stored.end(), [&](const Element& e) { return d(e, q) == at; });
      EXPECT_GT(same, 1) << what << " rank " << i << ": another element at a distance no other has";
    }
  }
}

void expectSameAnswers(const ompl::NearestNeighbors<Element>& nn, const ompl::NearestNeighbors<Element>& linear,
                       const Distance& d, const std::vector<Element>& queries) {
  std::vector<Element> stored, got, want;
  linear.list(stored);
  ASSERT_EQ(nn.size(), linear.size());
  nn.list(got);
  std::vector<Element> a = got, b = stored;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  ASSERT_EQ(a, b) << "list";
  for (const Element& q : queries) {
    expectAgree(d, q, stored, {nn.nearest(q)}, {linear.nearest(q)}, "nearest");
    for (std::size_t k : {std::size_t(1), std::size_t(7), std::size_t(60), stored.size() + 3}) {
      nn.nearestK(q, k, got);
      linear.nearestK(q, k, want);
      expectAgree(d, q, stored, got, want, "nearestK");
    }
    linear.nearestK(q, 12, want);
    const double r = d(want.back(), q);
    nn.nearestR(q, r, got);
    linear.nearestR(q, r, want);
    expectAgree(d, q, stored, got, want, "nearestR");
  }
}

struct SpaceCase {
  const char* name;
  ob::StateSpacePtr (*make)();
  Combine combine;
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class OmplConcurrentThreads : public ::testing::TestWithParam<SpaceCase> {};

// Alone, with clusters of twins and removals: NearestNeighborsLinear's
// answers.
TEST_P(OmplConcurrentThreads, AloneAgreesWithLinearScan) {
  ompl::RNG::setSeed(11);
  const ob::StateSpacePtr space = GetParam().make();
  const Distance d = distanceFor(space, GetParam().combine);
  States states(space);
  NearestNeighborsZorvatConcurrent<Element> nn(space, GetParam().combine);
  nn.setDistanceFunction(d);
  ompl::NearestNeighborsLinear<Element> linear;
  linear.setDistanceFunction(d);
  std::vector<Element> added;
  for (int i = 0; i < 1500; ++i) {
    const Element e = i % 5 == 4 ? states.twin(added[added.size() - 1 - static_cast<std::size_t>(i % 3)], 1e-7)
                                 : states.uniform();
    nn.add(e);
    linear.add(e);
    added.push_back(e);
  }
  for (std::size_t i = 0; i < added.size(); i += 4) {
    EXPECT_TRUE(nn.remove(added[i]));
    linear.remove(added[i]);
  }
  EXPECT_FALSE(nn.remove(added[0]));
  std::vector<Element> queries;
  for (int i = 0; i < 40; ++i) queries.push_back(states.uniform());
  for (int i = 0; i < 20; ++i) queries.push_back(states.twin(added[static_cast<std::size_t>(i * 37 + 1)], 1e-7));
  expectSameAnswers(nn, linear, d, queries);

  nn.clear();
  linear.clear();
  EXPECT_EQ(nn.size(), 0u);
  EXPECT_THROW(nn.nearest(queries[0]), ompl::Exception);
  for (std::size_t i = 0; i < 300; ++i) {
    nn.add(added[i]);
    linear.add(added[i]);
  }
  expectSameAnswers(nn, linear, d, {queries.begin(), queries.begin() + 10});
}

const SpaceCase kSpaces[] = {
    {"SE2", se2, Combine::Sum},
    {"SE3", se3, Combine::Sum},
    {"SE3Euclidean", se3, Combine::Euclidean},
    {"Compound", compound, Combine::Sum},
    {"SE2Map", mapSe2, Combine::Sum},
};
INSTANTIATE_TEST_SUITE_P(Spaces, OmplConcurrentThreads, ::testing::ValuesIn(kSpaces),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) { return info.param.name; });

// What the thread-safe structure refuses rather than follows.
TEST(OmplConcurrentThreadsRestrictions, RefusesAReshapedSpaceAndAnotherDistance) {
  ompl::RNG::setSeed(3);
  auto space = std::make_shared<ob::CompoundStateSpace>();
  auto line = std::make_shared<ob::RealVectorStateSpace>(2);
  line->setBounds(-1, 1);
  space->addSubspace(line, 1.0);
  space->addSubspace(std::make_shared<ob::SO2StateSpace>(), 1.0);
  States states(space);
  {
    NearestNeighborsZorvatConcurrent<Element> nn(space);
    nn.add(states.uniform());
    space->setSubspaceWeight(1, 3.0);
    const Element q = states.uniform();
    EXPECT_THROW(nn.add(q), std::logic_error);
    EXPECT_THROW(nn.nearest(q), std::logic_error);
    space->setSubspaceWeight(1, 1.0);
    EXPECT_EQ(nn.size(), 1u);
    EXPECT_NO_THROW(nn.nearest(q));
  }
  {
    NearestNeighborsZorvatConcurrent<Element> nn(space);
    nn.setDistanceFunction([&](const Element& a, const Element& b) { return 2.0 * space->distance(a, b); });
    nn.add(states.uniform());
    EXPECT_THROW(nn.add(states.uniform()), std::logic_error);
    EXPECT_EQ(nn.size(), 1u);  // the refused element is not stored
    EXPECT_THROW(nn.nearest(states.uniform()), std::logic_error);
  }
  {
    // A coordinate that is not finite is refused, the structure unchanged.
    NearestNeighborsZorvatConcurrent<Element> nn(space);
    const Element a = states.uniform(), bad = states.uniform(), q = states.uniform();
    bad->as<ob::CompoundState>()->as<ob::RealVectorStateSpace::StateType>(0)->values[0] = INFINITY;
    nn.add(a);
    EXPECT_THROW(nn.add(bad), std::invalid_argument);
    EXPECT_EQ(nn.size(), 1u);
    EXPECT_EQ(nn.nearest(q), a);
    EXPECT_THROW(nn.nearest(bad), std::invalid_argument);
  }
  EXPECT_THROW(NearestNeighborsZorvatConcurrent<Element>{}, std::invalid_argument);  // no scope
}

// Adders, a remover and queriers on one structure over SE(3). Each adder
// counts its elements as known once add returned; the remover its removals
// once remove returned. A query reads those counts before it begins, and
// its answer must be at least as near as the known elements (those the
// remover may take left out), hold no element known removed, and hold only
// elements whose add had begun. After the join, the final set answers as
// NearestNeighborsLinear does.
TEST(OmplConcurrentThreadsMixed, EveryAnswerCoversWhatWasKnownBeforeIt) {
  ompl::RNG::setSeed(5);
  const ob::StateSpacePtr space = se3();
  const Distance d = distanceFor(space, Combine::Sum);
  States states(space);
  NearestNeighborsZorvatConcurrent<Element> nn(space);
  nn.setDistanceFunction(d);

  const int kAdders = 3, kQueriers = 3, kPerAdder = 1200, kDoomed = 400, kQueries = 120;
  std::vector<std::vector<Element>> toAdd(kAdders);
  for (auto& list : toAdd)
    for (int i = 0; i < kPerAdder; ++i) list.push_back(states.uniform());
  std::vector<Element> doomed;  // added and then removed by the remover
  for (int i = 0; i < kDoomed; ++i) doomed.push_back(states.uniform());
  std::vector<std::vector<Element>> queries(kQueriers);
  for (auto& list : queries)
    for (int i = 0; i < kQueries; ++i) list.push_back(states.uniform());
  std::vector<Element> seeded;
  for (int i = 0; i < 200; ++i) seeded.push_back(states.uniform());
  nn.add(seeded);

  // Every element the test might add, with whether its add has begun.
  std::unordered_map<Element, std::atomic<bool>> begun;
  for (const auto& list : toAdd)
    for (Element e : list) begun[e] = false;
  for (Element e : doomed) begun[e] = false;
  for (Element e : seeded) begun[e] = true;
  std::vector<std::atomic<int>> added(kAdders);
  for (auto& a : added) a = 0;
  std::atomic<int> removed{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t)
    threads.emplace_back([&, t] {
      for (Element e : toAdd[t]) {
        begun[e].store(true);
        nn.add(e);
        added[t].fetch_add(1);
      }
    });
  threads.emplace_back([&] {
    for (Element e : doomed) {
      begun[e].store(true);
      nn.add(e);
    }
    for (Element e : doomed) {
      if (!nn.remove(e)) failures.fetch_add(1);
      removed.fetch_add(1);
    }
  });
  for (int t = 0; t < kQueriers; ++t)
    threads.emplace_back([&, t] {
      std::vector<Element> got;
      std::vector<double> known;
      auto fail = [&](const char* what) {
        failures.fetch_add(1);
        ADD_FAILURE() << what;
      };
      for (int i = 0; i < kQueries; ++i) {
        const Element q = queries[t][i];
        // What was known before the query began.
        std::vector<Element> live = seeded;
        for (int a = 0; a < kAdders; ++a) live.insert(live.end(), toAdd[a].begin(), toAdd[a].begin() + added[a].load());
        const int gone = removed.load();
        known.clear();
        for (Element e : live) known.push_back(d(e, q));
        std::sort(known.begin(), known.end());
        auto sound = [&](const std::vector<Element>& answer) {
          for (Element e : answer) {
            auto it = begun.find(e);
            if (it == begun.end() || !it->second.load()) return fail("an element never added"), false;
            if (std::find(doomed.begin(), doomed.begin() + gone, e) != doomed.begin() + gone)
              return fail("an element removed before the query"), false;
          }
          for (std::size_t r = 1; r < answer.size(); ++r)
            if (d(answer[r], q) < d(answer[r - 1], q)) return fail("not sorted"), false;
          return true;
        };
        const int kind = i % 3;
        if (kind == 0) {
          const Element e = nn.nearest(q);
          if (sound({e}) && d(e, q) > known.front()) fail("nearest farther than a known element");
        } else if (kind == 1) {
          const std::size_t k = i % 2 ? 9 : 70;
          nn.nearestK(q, k, got);
          if (!sound(got)) continue;
          if (got.size() < k) fail("nearestK short");
          for (std::size_t r = 0; r < std::min(got.size(), k); ++r)
            if (d(got[r], q) > known[r]) fail("nearestK's rank farther than the known elements'");
        } else {
          const double radius = known[15];
          nn.nearestR(q, radius, got);
          if (!sound(got)) continue;
          for (Element e : got)
            if (d(e, q) > radius) fail("nearestR beyond its radius");
          for (Element e : live)
            if (d(e, q) <= radius && std::find(got.begin(), got.end(), e) == got.end())
              fail("nearestR without a known element");
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  ompl::NearestNeighborsLinear<Element> linear;
  linear.setDistanceFunction(d);
  linear.add(seeded);
  for (const auto& list : toAdd) linear.add(list);
  std::vector<Element> check(queries[0].begin(), queries[0].begin() + 30);
  expectSameAnswers(nn, linear, d, check);
}

// OMPL's parallel RRT grows one tree with the structure: four threads, one
// structure set through the planner's own setNearestNeighbors.
class ExposedPrrt : public og::pRRT {
 public:
  using og::pRRT::pRRT;
  const ompl::NearestNeighbors<Motion*>& structure() const { return *nn_; }
  static double distanceOf(const ob::SpaceInformationPtr& si, Motion* const& a, Motion* const& b) {
    return si->distance(a->state, b->state);
  }
  using MotionPtr = Motion*;
};

TEST(OmplConcurrentThreadsPlanner, ParallelRrtGrowsOneTree) {
  ompl::RNG::setSeed(8);
  const ob::StateSpacePtr space = se3();
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([](const ob::State*) { return true; });
  si->setup();
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<> start(space), goal(space);
  start.random();
  goal.random();
  pdef->setStartAndGoalStates(start, goal, 1e-9);  // never reached: the tree grows for the whole run
  auto planner = std::make_shared<ExposedPrrt>(si);
  planner->setProblemDefinition(pdef);
  planner->setRange(0.2);
  planner->setGoalBias(0.0);
  planner->setThreadCount(4);
  {
    Zorvat::OmplSpaceScope scope(space);
    planner->setNearestNeighbors<NearestNeighborsZorvatConcurrent>();
  }
  planner->setup();
  planner->solve(ob::timedPlannerTerminationCondition(0.5));
  const auto& nn = planner->structure();
  ASSERT_NE(dynamic_cast<const NearestNeighborsZorvatConcurrent<ExposedPrrt::MotionPtr>*>(&nn), nullptr);
  ob::PlannerData data(si);
  planner->getPlannerData(data);
  EXPECT_GT(nn.size(), 50u);
  EXPECT_EQ(data.numVertices(), nn.size());

  // The tree the threads grew answers as the brute-force structure does.
  std::vector<ExposedPrrt::MotionPtr> motions;
  nn.list(motions);
  ompl::NearestNeighborsLinear<ExposedPrrt::MotionPtr> linear;
  auto distance = [si](ExposedPrrt::MotionPtr const& a, ExposedPrrt::MotionPtr const& b) {
    return ExposedPrrt::distanceOf(si, a, b);
  };
  linear.setDistanceFunction(distance);
  linear.add(motions);
  // Elements at exactly the same distance come in an order the brute force
  // leaves unspecified (its partial sort is not stable), so the answers are
  // compared by their distances, rank by rank.
  std::vector<ExposedPrrt::MotionPtr> got, want;
  auto distancesTo = [&](const ExposedPrrt::MotionPtr& q, const std::vector<ExposedPrrt::MotionPtr>& found) {
    std::vector<double> d;
    for (const auto& m : found) d.push_back(distance(q, m));
    return d;
  };
  for (std::size_t i = 0; i < std::min<std::size_t>(motions.size(), 40); ++i) {
    const auto q = motions[(i * 7919) % motions.size()];
    EXPECT_EQ(distance(q, nn.nearest(q)), distance(q, linear.nearest(q)));
    nn.nearestK(q, 5, got);
    linear.nearestK(q, 5, want);
    EXPECT_EQ(distancesTo(q, got), distancesTo(q, want));
  }
}

// The one-line helper gives pRRT the thread-safe structure, known by its
// class or only by its PlannerPtr, and the threads grow one tree with it.
TEST(OmplConcurrentThreadsPlanner, HelperGivesParallelRrtTheThreadSafeStructure) {
  const ob::StateSpacePtr space = se3();
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([](const ob::State*) { return true; });
  si->setup();
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<> start(space), goal(space);
  start.random();
  goal.random();
  pdef->setStartAndGoalStates(start, goal, 1e-9);
  for (bool byPointer : {false, true}) {
    SCOPED_TRACE(byPointer ? "PlannerPtr" : "pRRT&");
    auto planner = std::make_shared<ExposedPrrt>(si);
    planner->setProblemDefinition(pdef);
    planner->setRange(0.2);
    planner->setGoalBias(0.0);
    planner->setThreadCount(4);
    if (byPointer)
      Zorvat::setZorvatNearestNeighbors(ob::PlannerPtr(planner));
    else
      Zorvat::setZorvatNearestNeighbors(*planner);
    const auto* nn = dynamic_cast<const NearestNeighborsZorvatConcurrent<ExposedPrrt::MotionPtr>*>(
        &planner->structure());
    ASSERT_NE(nn, nullptr);
    planner->solve(ob::timedPlannerTerminationCondition(0.2));
    ob::PlannerData data(si);
    planner->getPlannerData(data);
    EXPECT_GT(nn->size(), 50u);
    EXPECT_EQ(data.numVertices(), nn->size());
  }
}

}  // namespace
