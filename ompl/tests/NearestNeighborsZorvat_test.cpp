// NearestNeighborsZorvat_test.cpp: the OMPL adapter against OMPL's own
// brute-force structure, NearestNeighborsLinear, on every kind of space it
// maps, under both ways of combining a compound space's components; the
// access pattern of a planner; whole RRT trees and PRM roadmaps; concurrent
// queries; and the spaces and distance functions it must refuse.
#include "zorvat/ompl/NearestNeighborsZorvat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <ompl/base/PlannerData.h>
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/DiscreteStateSpace.h>
#include <ompl/base/spaces/DubinsStateSpace.h>
#include <ompl/base/spaces/ReedsSheppStateSpace.h>
#include <ompl/base/spaces/TimeStateSpace.h>
#include <ompl/datastructures/NearestNeighborsLinear.h>
#include <ompl/geometric/planners/informedtrees/BITstar.h>
#include <ompl/geometric/planners/prm/LazyPRMstar.h>
#include <ompl/geometric/planners/prm/PRMstar.h>
#include <ompl/geometric/planners/rrt/InformedRRTstar.h>
#include <ompl/geometric/planners/rrt/RRT.h>
#include <ompl/util/Console.h>
#include <ompl/util/RandomNumbers.h>

#include "zorvat/ompl/planners.h"

namespace {

namespace ob = ompl::base;
namespace og = ompl::geometric;
using Zorvat::Combine;
using Zorvat::NearestNeighborsZorvat;
using Element = ob::State*;

// OMPL reports on the console when a test reseeds its generator; the tests
// reseed on purpose.
const bool kQuietOmpl = (ompl::msg::setLogLevel(ompl::msg::LOG_NONE), true);

ob::StateSpacePtr realVector(unsigned n, double low, double high) {
  auto space = std::make_shared<ob::RealVectorStateSpace>(n);
  space->setBounds(low, high);
  return space;
}

ob::StateSpacePtr se2Within(double low, double high) {
  auto space = std::make_shared<ob::SE2StateSpace>();
  ob::RealVectorBounds bounds(2);
  bounds.setLow(low);
  bounds.setHigh(high);
  space->setBounds(bounds);
  return space;
}

ob::StateSpacePtr se2() { return se2Within(-5, 5); }

// Map coordinates in metres (UTM-like eastings), where a float steps by
// 1/32 m: near states merge or swap order unless doubles decide.
constexpr double kMapLow = 450000, kMapHigh = 460000;
ob::StateSpacePtr mapSe2() { return se2Within(kMapLow, kMapHigh); }

ob::StateSpacePtr se3() {
  auto space = std::make_shared<ob::SE3StateSpace>();
  ob::RealVectorBounds bounds(3);
  bounds.setLow(-5);
  bounds.setHigh(5);
  space->setBounds(bounds);
  return space;
}

// Lines, a circle and a nested SE(3), with weights that multiply down.
ob::StateSpacePtr compound() {
  auto space = std::make_shared<ob::CompoundStateSpace>();
  space->addSubspace(realVector(2, -3, 3), 2.0);
  space->addSubspace(std::make_shared<ob::SO2StateSpace>(), 0.7);
  space->addSubspace(se3(), 0.5);
  space->setup();
  return space;
}

struct SpaceCase {
  const char* name;
  std::function<ob::StateSpacePtr()> make;
  Combine combine;
};

// CTest lists each case by name rather than by its bytes.
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

const SpaceCase kSpaces[] = {
    {"RealVector3", [] { return realVector(3, -10, 10); }, Combine::Sum},
    {"SO2", [] { return std::make_shared<ob::SO2StateSpace>(); }, Combine::Sum},
    {"SO3", [] { return std::make_shared<ob::SO3StateSpace>(); }, Combine::Sum},
    {"SE2Sum", se2, Combine::Sum},
    {"SE2Euclidean", se2, Combine::Euclidean},
    {"SE3Sum", se3, Combine::Sum},
    {"SE3Euclidean", se3, Combine::Euclidean},
    {"CompoundSum", compound, Combine::Sum},
    {"CompoundEuclidean", compound, Combine::Euclidean},
    {"RealVector2Map", [] { return realVector(2, kMapLow, kMapHigh); }, Combine::Sum},
    {"SE2MapSum", mapSe2, Combine::Sum},
    {"SE2MapEuclidean", mapSe2, Combine::Euclidean},
};

// The distance written from its definition, not taken from the adapter:
// OMPL's own for Sum, the Euclidean norm of the weighted leaf distances for
// Euclidean.
void leafDistances(const ob::StateSpace& space, const ob::State* a, const ob::State* b, double weight,
                   std::vector<double>& out) {
  if (!space.isCompound()) {
    out.push_back(weight * space.distance(a, b));
    return;
  }
  const auto& c = static_cast<const ob::CompoundStateSpace&>(space);
  for (unsigned i = 0; i < c.getSubspaceCount(); ++i)
    leafDistances(*c.getSubspace(i), a->as<ob::CompoundState>()->components[i],
                  b->as<ob::CompoundState>()->components[i], weight * c.getSubspaceWeight(i), out);
}

ompl::NearestNeighbors<Element>::DistanceFunction distanceFor(const ob::StateSpacePtr& space, Combine combine) {
  if (combine == Combine::Sum) return [space](const Element& a, const Element& b) { return space->distance(a, b); };
  return [space](const Element& a, const Element& b) {
    thread_local std::vector<double> d;
    d.clear();
    leafDistances(*space, a, b, 1.0, d);
    double sum = 0.0;
    for (double x : d) sum += x * x;
    return std::sqrt(sum);
  };
}

// Owns the states a test makes.
class States {
 public:
  explicit States(ob::StateSpacePtr space) : space_(std::move(space)), sampler_(space_->allocDefaultStateSampler()) {}
  ~States() {
    for (ob::State* s : all_) space_->freeState(s);
  }
  States(const States&) = delete;  // both would free the same states
  States& operator=(const States&) = delete;

  Element uniform() {
    Element s = fresh();
    sampler_->sampleUniform(s);
    return s;
  }
  // A state within a hair of near: the float coordinates of the two are
  // mostly the same, so only the double distance tells them apart.
  Element twin(const ob::State* near, double hair) {
    Element s = fresh();
    sampler_->sampleUniformNear(s, near, hair);
    space_->enforceBounds(s);
    return s;
  }
  Element copy(const ob::State* of) {
    Element s = fresh();
    space_->copyState(s, of);
    return s;
  }

 private:
  Element fresh() {
    all_.push_back(space_->allocState());
    return all_.back();
  }
  ob::StateSpacePtr space_;
  ob::StateSamplerPtr sampler_;
  std::vector<ob::State*> all_;
};

// States at the ends of SO(2)'s period, where a float rounds past pi.
void addPeriodEnds(const ob::StateSpacePtr& space, States& states, std::vector<Element>& out) {
  for (double v : {std::nextafter(M_PI, 0.0), -M_PI, std::nextafter(-M_PI, 0.0), 0.0}) {
    Element s = states.uniform();
    if (space->getType() == ob::STATE_SPACE_SO2) {
      s->as<ob::SO2StateSpace::StateType>()->value = v;
    } else if (space->getType() == ob::STATE_SPACE_SE2) {
      s->as<ob::SE2StateSpace::StateType>()->setYaw(v);
    } else {
      continue;
    }
    out.push_back(s);
  }
}

// The answers of the adapter and of the brute-force structure agree when
// every rank holds an element at exactly the same OMPL distance, and the
// same element wherever that distance belongs to one stored element only.
class Agreement {
 public:
  Agreement(const ompl::NearestNeighbors<Element>::DistanceFunction& distance, const std::vector<Element>& stored,
            const Element& query)
      : distance_(distance) {
    for (const Element& e : stored) ++count_[distance_(e, query)];
    query_ = query;
  }
  ::testing::AssertionResult operator()(const std::vector<Element>& got, const std::vector<Element>& want) const {
    if (got.size() != want.size())
      return ::testing::AssertionFailure() << got.size() << " answers, expected " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double dg = distance_(got[i], query_);
      const double dw = distance_(want[i], query_);
      if (dg != dw)
        return ::testing::AssertionFailure() << "rank " << i << ": distance " << dg << ", expected " << dw;
      if (got[i] != want[i] && count_.at(dw) == 1)
        return ::testing::AssertionFailure() << "rank " << i << ": another element at distance " << dw;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  ompl::NearestNeighbors<Element>::DistanceFunction distance_;
  std::map<double, int> count_;
  Element query_;
};

class OmplAdapter : public ::testing::TestWithParam<SpaceCase> {};

// OMPL's kind of test: a few thousand states, then nearest, nearestK for
// several k and nearestR for several radii against the brute-force
// structure, from random states, stored states and near twins of stored
// states (where float rounding alone cannot order the candidates).
TEST_P(OmplAdapter, AgreesWithLinearScan) {
  const SpaceCase& c = GetParam();
  const unsigned seed = 20261221;
  SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
  ompl::RNG::setSeed(seed);
  const ob::StateSpacePtr space = c.make();
  const auto distance = distanceFor(space, c.combine);
  States states(space);

  std::vector<Element> stored;
  for (int i = 0; i < 3000; ++i) stored.push_back(states.uniform());
  for (int i = 0; i < 300; ++i) stored.push_back(states.twin(stored[static_cast<std::size_t>(i) * 7], 1e-6));
  for (int i = 0; i < 20; ++i) stored.push_back(states.copy(stored[static_cast<std::size_t>(i) * 11]));
  addPeriodEnds(space, states, stored);

  NearestNeighborsZorvat<Element> nn(space, c.combine);
  nn.setDistanceFunction(distance);
  ompl::NearestNeighborsLinear<Element> linear;
  linear.setDistanceFunction(distance);
  nn.add(std::vector<Element>(stored.begin(), stored.begin() + 1000));
  for (std::size_t i = 1000; i < stored.size(); ++i) nn.add(stored[i]);
  linear.add(stored);
  ASSERT_EQ(nn.size(), stored.size());
  EXPECT_TRUE(nn.reportsSortedResults());

  std::vector<Element> queries;
  for (int i = 0; i < 60; ++i) queries.push_back(states.uniform());
  for (int i = 0; i < 40; ++i) queries.push_back(stored[static_cast<std::size_t>(i) * 53]);
  for (int i = 0; i < 40; ++i) queries.push_back(states.twin(stored[static_cast<std::size_t>(i) * 31], 1e-7));
  addPeriodEnds(space, states, queries);

  std::vector<Element> got, want;
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    const Element q = queries[qi];
    SCOPED_TRACE(testing::Message() << "query " << qi);
    const Agreement agree(distance, stored, q);
    EXPECT_TRUE(agree({nn.nearest(q)}, {linear.nearest(q)}));
    // Large k (RRT* asks for hundreds): up to half the elements, searches
    // with a radius; beyond, a plain search for k + 1.
    for (std::size_t k : {1, 2, 5, 10, 37, 100, 500, 1000, 2500}) {
      nn.nearestK(q, k, got);
      linear.nearestK(q, k, want);
      EXPECT_TRUE(agree(got, want)) << "k " << k;
    }
    // Radii at stored distances put elements exactly on the edge.
    linear.nearestK(q, 40, want);
    for (std::size_t rank : {std::size_t{0}, std::size_t{4}, std::size_t{39}}) {
      const double r = distance(want[rank], q);
      std::vector<Element> within;
      nn.nearestR(q, r, got);
      linear.nearestR(q, r, within);
      EXPECT_TRUE(agree(got, within)) << "radius " << r;
    }
  }
  nn.nearestK(queries[0], stored.size() + 5, got);
  linear.nearestK(queries[0], stored.size() + 5, want);
  EXPECT_TRUE(Agreement(distance, stored, queries[0])(got, want));
  nn.nearestK(queries[0], 0, got);
  EXPECT_TRUE(got.empty());
  nn.nearestR(queries[0], -1.0, got);
  EXPECT_TRUE(got.empty());
}

// A planner's traffic: additions, removals of stored and unknown elements,
// equal elements added twice, queries and one clear, with sizes, answers
// and the listed elements checked after each step.
TEST_P(OmplAdapter, FollowsRandomAccessPattern) {
  const SpaceCase& c = GetParam();
  const unsigned seed = 777;
  SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
  ompl::RNG::setSeed(seed);
  std::mt19937 random(seed);
  const ob::StateSpacePtr space = c.make();
  const auto distance = distanceFor(space, c.combine);
  States states(space);
  NearestNeighborsZorvat<Element> nn(space, c.combine);
  nn.setDistanceFunction(distance);
  ompl::NearestNeighborsLinear<Element> linear;
  linear.setDistanceFunction(distance);

  std::vector<Element> live, got, want;
  auto pick = [&] { return live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(random)]; };
  EXPECT_THROW(nn.nearest(states.uniform()), ompl::Exception);
  for (int step = 0; step < 2500; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const int action = std::uniform_int_distribution<int>(0, 99)(random);
    if (step == 1500) {
      nn.clear();
      linear.clear();
    } else if (action < 45 || live.empty()) {
      const Element e = live.empty() || action % 3 ? states.uniform() : states.twin(pick(), 1e-6);
      nn.add(e);
      linear.add(e);
    } else if (action < 50) {
      const Element e = pick();  // the same element once more
      nn.add(e);
      linear.add(e);
    } else if (action < 65) {
      const Element e = action < 62 ? pick() : states.uniform();
      ASSERT_EQ(nn.remove(e), linear.remove(e));
    } else {
      const Element q = action < 85 ? states.uniform() : pick();
      linear.list(live);
      if (live.empty()) continue;
      const Agreement agree(distance, live, q);
      EXPECT_TRUE(agree({nn.nearest(q)}, {linear.nearest(q)}));
      const std::size_t k = action % 5 ? std::uniform_int_distribution<std::size_t>(1, 12)(random)
                                       : std::uniform_int_distribution<std::size_t>(49, 400)(random);
      nn.nearestK(q, k, got);
      linear.nearestK(q, k, want);
      EXPECT_TRUE(agree(got, want)) << "k " << k;
      const double r = distance(want.back(), q);
      nn.nearestR(q, r, got);
      linear.nearestR(q, r, want);
      EXPECT_TRUE(agree(got, want)) << "radius " << r;
    }
    ASSERT_EQ(nn.size(), linear.size());
    linear.list(live);
    if (step % 50 == 0) {
      nn.list(got);
      ASSERT_EQ(got, live);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Spaces, OmplAdapter, ::testing::ValuesIn(kSpaces),
                         [](const testing::TestParamInfo<SpaceCase>& info) { return info.param.name; });

// OMPL's SO(3) distance reports 0 for rotations closer than about
// 4.5e-5, a jump the adapter counts only where a stored rotation may lie
// that close to the query's: clusters of rotations within 1e-4 of each
// other, under either sign and across the adapter's grid of cells, with
// positions a hair apart, so that the jump decides the order.
TEST(OmplRotationSnap, ClustersOfNearRotationsAgreeWithLinearScan) {
  ompl::RNG::setSeed(4242);
  auto space = std::make_shared<ob::SE3StateSpace>();
  ob::RealVectorBounds bounds(3);
  bounds.setLow(-1);
  bounds.setHigh(1);
  space->setBounds(bounds);
  const auto distance = distanceFor(space, Combine::Sum);
  States states(space);
  ompl::RNG rng;
  std::vector<Element> stored, queries;
  for (int c = 0; c < 40; ++c) {
    const Element base = states.uniform();
    stored.push_back(base);
    for (int i = 0; i < 12; ++i) {
      Element s = states.copy(base);
      auto* t = s->as<ob::SE3StateSpace::StateType>();
      t->setX(t->getX() + rng.uniformReal(-2e-5, 2e-5));
      // A turn of at most 2e-4 (an SO(3) distance of at most 1e-4), and
      // now and then the same rotation under the other sign.
      auto& q = t->rotation();
      const double step[4] = {rng.uniformReal(-5e-5, 5e-5), rng.uniformReal(-5e-5, 5e-5),
                              rng.uniformReal(-5e-5, 5e-5), rng.uniformReal(-5e-5, 5e-5)};
      const double sign = i % 4 == 0 ? -1.0 : 1.0;
      double v[4] = {q.x + step[0], q.y + step[1], q.z + step[2], q.w + step[3]};
      const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
      q.x = sign * v[0] / norm;
      q.y = sign * v[1] / norm;
      q.z = sign * v[2] / norm;
      q.w = sign * v[3] / norm;
      (i % 3 == 0 ? queries : stored).push_back(s);
    }
    queries.push_back(base);
  }
  for (int i = 0; i < 500; ++i) stored.push_back(states.uniform());

  NearestNeighborsZorvat<Element> nn(space);
  nn.setDistanceFunction(distance);
  ompl::NearestNeighborsLinear<Element> linear;
  linear.setDistanceFunction(distance);
  nn.add(stored);
  linear.add(stored);
  std::vector<Element> got, want;
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    SCOPED_TRACE(testing::Message() << "query " << qi);
    const Element q = queries[qi];
    const Agreement agree(distance, stored, q);
    EXPECT_TRUE(agree({nn.nearest(q)}, {linear.nearest(q)}));
    for (std::size_t k : {3, 10, 60}) {
      nn.nearestK(q, k, got);
      linear.nearestK(q, k, want);
      EXPECT_TRUE(agree(got, want)) << "k " << k;
    }
    linear.nearestK(q, 8, want);
    const double r = distance(want.back(), q);
    std::vector<Element> within;
    nn.nearestR(q, r, got);
    linear.nearestR(q, r, within);
    EXPECT_TRUE(agree(got, within)) << "radius " << r;
  }
}

// At map scale a float steps by 1/32 m (by half a metre at northings of
// 5.4e6): states a few centimetres apart, as a planner's short steps make
// them, share or swap their float coordinates, so most orders are settled
// in double. Dense clusters inside map-scale bounds, duplicates and states
// on either side of a float step, against the brute-force structure.
TEST(OmplMapScale, StatesCloserThanTheFloatStepAgreeWithLinearScan) {
  const SpaceCase cases[] = {
      {"RealVector2", [] { return realVector(2, kMapLow, kMapHigh); }, Combine::Sum},
      {"Northings", [] { return realVector(2, 5400000, 5410000); }, Combine::Euclidean},
      {"SE2Sum", mapSe2, Combine::Sum},
      {"SE2Euclidean", mapSe2, Combine::Euclidean},
  };
  for (const SpaceCase& c : cases) {
    const unsigned seed = 4550;
    SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
    ompl::RNG::setSeed(seed);
    ompl::RNG rng;
    const ob::StateSpacePtr space = c.make();
    const auto distance = distanceFor(space, c.combine);
    States states(space);
    // Cluster centres spread over the map; around each, states within a
    // few float steps.
    std::vector<Element> stored, queries;
    for (int cluster = 0; cluster < 20; ++cluster) {
      const Element centre = states.uniform();
      for (int i = 0; i < 100; ++i) stored.push_back(states.twin(centre, i % 2 ? 0.05 : 2.0));
      for (int i = 0; i < 5; ++i) queries.push_back(states.twin(centre, 0.05));
      queries.push_back(stored.back());
      stored.push_back(states.copy(stored[stored.size() - 7]));
    }
    for (int i = 0; i < 500; ++i) stored.push_back(states.uniform());

    NearestNeighborsZorvat<Element> nn(space, c.combine);
    EXPECT_EQ(nn.precision(), Zorvat::Precision::Double);
    nn.setDistanceFunction(distance);
    ompl::NearestNeighborsLinear<Element> linear;
    linear.setDistanceFunction(distance);
    nn.add(stored);
    linear.add(stored);
    std::vector<Element> got, want;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      SCOPED_TRACE(testing::Message() << "query " << qi);
      const Element q = queries[qi];
      const Agreement agree(distance, stored, q);
      EXPECT_TRUE(agree({nn.nearest(q)}, {linear.nearest(q)}));
      for (std::size_t k : {2, 10, 60, 150}) {
        nn.nearestK(q, k, got);
        linear.nearestK(q, k, want);
        EXPECT_TRUE(agree(got, want)) << "k " << k;
      }
      linear.nearestK(q, 25, want);
      for (const double r : {distance(want[3], q), distance(want.back(), q)}) {
        std::vector<Element> within;
        nn.nearestR(q, r, got);
        linear.nearestR(q, r, within);
        EXPECT_TRUE(agree(got, within)) << "radius " << r;
      }
    }
  }
}

// Doubles where a real vector's bounds leave fewer than 2^20 float steps
// across them; floats elsewhere, which halve the coordinates' memory.
TEST(OmplMapScale, StoresDoublesWhereBoundsLieFarFromZero) {
  auto mapArm = std::make_shared<ob::CompoundStateSpace>();
  mapArm->addSubspace(std::make_shared<ob::SO3StateSpace>(), 1.0);
  mapArm->addSubspace(mapSe2(), 0.5);
  struct Case {
    const char* name;
    ob::StateSpacePtr space;
    Zorvat::Precision expected;
  };
  const Case cases[] = {
      {"Unit", realVector(3, 0, 1), Zorvat::Precision::Float},
      {"Centred", se2(), Zorvat::Precision::Float},
      {"LargeFromZero", realVector(2, 0, 1e6), Zorvat::Precision::Float},
      {"Unset", std::make_shared<ob::RealVectorStateSpace>(2), Zorvat::Precision::Float},
      {"Rotations", std::make_shared<ob::SO3StateSpace>(), Zorvat::Precision::Float},
      {"Map", realVector(2, kMapLow, kMapHigh), Zorvat::Precision::Double},
      {"SmallFarFromZero", realVector(1, 100, 101), Zorvat::Precision::Double},
      {"MapInsideCompound", mapArm, Zorvat::Precision::Double},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NearestNeighborsZorvat<Element>(c.space).precision(), c.expected);
  }
}

// ---- mapping spaces and refusing the others ------------------------------------------

TEST(OmplSpaceMapping, MapsEachKindWithItsWeights) {
  struct Case {
    const char* name;
    ob::StateSpacePtr space;
    Zorvat::Space expected;
  };
  const Case cases[] = {
      {"RealVector", realVector(3, 0, 1), Zorvat::Space::lines(3).set_combine(Combine::Sum)},
      {"SO2", std::make_shared<ob::SO2StateSpace>(), Zorvat::Space::circle().set_combine(Combine::Sum)},
      {"SO3", std::make_shared<ob::SO3StateSpace>(), Zorvat::Space::rotation().set_combine(Combine::Sum)},
      {"SE2", se2(), Zorvat::Space::se2(1.0, 0.5).set_combine(Combine::Sum)},
      {"SE3", se3(), Zorvat::Space::se3(1.0, 1.0).set_combine(Combine::Sum)},
      {"Compound", compound(),
       Zorvat::Space::lines(2, 2.0)
           .concat(Zorvat::Space::circle(0.7))
           .concat(Zorvat::Space::se3(0.5, 0.5))
           .set_combine(Combine::Sum)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Zorvat::omplSpace(*c.space), c.expected) << Zorvat::omplSpace(*c.space).describe();
  }
  // A component of weight zero adds nothing and is left out.
  auto space = std::make_shared<ob::CompoundStateSpace>();
  space->addSubspace(realVector(2, 0, 1), 1.0);
  space->addSubspace(std::make_shared<ob::SO2StateSpace>(), 0.0);
  EXPECT_EQ(Zorvat::omplSpace(*space, Combine::Euclidean), Zorvat::Space::lines(2));
}

TEST(OmplSpaceMapping, RefusesSpacesThatMeasureOtherwise) {
  auto withDubins = std::make_shared<ob::CompoundStateSpace>();
  withDubins->addSubspace(realVector(1, 0, 1), 1.0);
  withDubins->addSubspace(std::make_shared<ob::DubinsStateSpace>(), 1.0);
  auto weightless = std::make_shared<ob::CompoundStateSpace>();
  weightless->addSubspace(realVector(2, 0, 1), 0.0);
  struct Case {
    const char* name;
    ob::StateSpacePtr space;
    const char* message;
  };
  const Case cases[] = {
      {"Dubins", std::make_shared<ob::DubinsStateSpace>(), "cannot represent"},
      {"ReedsShepp", std::make_shared<ob::ReedsSheppStateSpace>(), "cannot represent"},
      {"Time", std::make_shared<ob::TimeStateSpace>(), "cannot represent"},
      {"Discrete", std::make_shared<ob::DiscreteStateSpace>(0, 9), "cannot represent"},
      {"CompoundWithDubins", withDubins, "cannot represent"},
      {"NoWeight", weightless, "no coordinate of positive weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      NearestNeighborsZorvat<Element> nn(c.space);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Every query kind, against NearestNeighborsLinear with the same function.
void expectSameAnswers(const ompl::NearestNeighbors<Element>& nn, const ompl::NearestNeighbors<Element>& linear,
                       const ompl::NearestNeighbors<Element>::DistanceFunction& distance,
                       const std::vector<Element>& stored, const std::vector<Element>& queries, double radius) {
  std::vector<Element> got, want;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i));
    const Agreement agree(distance, stored, queries[i]);
    EXPECT_TRUE(agree({nn.nearest(queries[i])}, {linear.nearest(queries[i])}));
    nn.nearestK(queries[i], 4, got);
    linear.nearestK(queries[i], 4, want);
    EXPECT_TRUE(agree(got, want));
    nn.nearestR(queries[i], radius, got);
    linear.nearestR(queries[i], radius, want);
    std::sort(want.begin(), want.end(), [&](const Element& a, const Element& b) {
      return distance(a, queries[i]) < distance(b, queries[i]);
    });
    EXPECT_TRUE(agree(got, want));
  }
}

ob::State* onLine(States& states, double x) {
  ob::State* s = states.uniform();
  s->as<ob::RealVectorStateSpace::StateType>()->values[0] = x;
  return s;
}

// A distance function that measures otherwise than the space is followed,
// once a pair shows it, by a scan of every element: never answered by the
// space's distance. Here it adds 10 across x = 0, which the additions on
// one side, or the queries, do not show at first.
TEST(OmplDistanceFunction, FollowsOneThatMeasuresOtherwise) {
  const ob::StateSpacePtr space = realVector(1, -10, 10);
  const auto crossing = [space](const Element& a, const Element& b) {
    const double xa = a->as<ob::RealVectorStateSpace::StateType>()->values[0];
    const double xb = b->as<ob::RealVectorStateSpace::StateType>()->values[0];
    return space->distance(a, b) + ((xa < 0) != (xb < 0) ? 10.0 : 0.0);
  };
  struct Case {
    const char* name;
    bool addAcross;  // the crossing shows on an addition, or only on a query
  };
  for (const Case c : {Case{"AddedAcross", true}, Case{"QueriedAcross", false}}) {
    SCOPED_TRACE(c.name);
    States states(space);
    NearestNeighborsZorvat<Element> nn(space);
    ompl::NearestNeighborsLinear<Element> linear;
    nn.setDistanceFunction(crossing);
    linear.setDistanceFunction(crossing);
    std::vector<Element> stored;
    for (int i = 0; i < 34; ++i) stored.push_back(onLine(states, 0.5 + 0.25 * i));
    if (c.addAcross) stored.push_back(onLine(states, -0.5));
    for (Element e : stored) {
      nn.add(e);
      linear.add(e);
    }
    EXPECT_EQ(nn.followsDistanceFunction(), c.addAcross);
    const std::vector<Element> queries = {onLine(states, -0.2), onLine(states, -3.0), onLine(states, 0.1),
                                          onLine(states, 2.0), onLine(states, -0.6)};
    expectSameAnswers(nn, linear, crossing, stored, queries, 10.6);
    EXPECT_TRUE(nn.followsDistanceFunction());
    // The space's own distance sends the queries back to the index.
    nn.setDistanceFunction(distanceFor(space, Combine::Sum));
    EXPECT_FALSE(nn.followsDistanceFunction());
    nn.nearest(queries[1]);
    EXPECT_FALSE(nn.followsDistanceFunction());
  }
}

// The right combination in the wrong mode measures otherwise as well.
TEST(OmplDistanceFunction, FollowsTheOtherCombination) {
  ompl::RNG::setSeed(5);
  const ob::StateSpacePtr space = se2();
  States states(space);
  NearestNeighborsZorvat<Element> nn(space);
  ompl::NearestNeighborsLinear<Element> linear;
  const auto euclidean = distanceFor(space, Combine::Euclidean);
  nn.setDistanceFunction(euclidean);
  linear.setDistanceFunction(euclidean);
  std::vector<Element> stored, queries;
  for (int i = 0; i < 200; ++i) stored.push_back(states.uniform());
  for (int i = 0; i < 20; ++i) queries.push_back(states.uniform());
  for (Element e : stored) {
    nn.add(e);
    linear.add(e);
  }
  EXPECT_TRUE(nn.followsDistanceFunction());
  expectSameAnswers(nn, linear, euclidean, stored, queries, 1.5);
}

// Weights set after the structure was made: queries before the next
// addition scan under the new distance, and additions map the space again.
TEST(OmplSpaceShape, SeesWeightsChangedAfterwards) {
  for (Combine combine : {Combine::Sum, Combine::Euclidean}) {
    SCOPED_TRACE(combine == Combine::Sum ? "Sum" : "Euclidean");
    ompl::RNG::setSeed(11);
    const auto space = std::dynamic_pointer_cast<ob::SE2StateSpace>(se2());
    States states(space);
    NearestNeighborsZorvat<Element> nn(space, combine);
    ompl::NearestNeighborsLinear<Element> linear;
    const auto distance = distanceFor(space, combine);
    linear.setDistanceFunction(distance);
    std::vector<Element> stored, queries;
    for (int i = 0; i < 300; ++i) stored.push_back(states.uniform());
    for (int i = 0; i < 100; ++i) queries.push_back(states.uniform());
    for (Element e : stored) {
      nn.add(e);
      linear.add(e);
    }
    space->setSubspaceWeight(1, 5.0);
    expectSameAnswers(nn, linear, distance, stored, queries, 2.0);
    for (int i = 0; i < 50; ++i) {
      stored.push_back(states.uniform());
      nn.add(stored.back());
      linear.add(stored.back());
    }
    EXPECT_EQ(nn.space(), Zorvat::omplSpace(*space, combine));
    expectSameAnswers(nn, linear, distance, stored, queries, 2.0);
    ASSERT_TRUE(nn.remove(stored[7]));
    ASSERT_TRUE(linear.remove(stored[7]));
    stored.erase(stored.begin() + 7);
    space->setSubspaceWeight(1, 0.25);
    ASSERT_TRUE(nn.remove(stored[3]));
    ASSERT_TRUE(linear.remove(stored[3]));
    stored.erase(stored.begin() + 3);
    EXPECT_EQ(nn.size(), stored.size());
    expectSameAnswers(nn, linear, distance, stored, queries, 2.0);
  }
}

// A reshaped space the index cannot take is refused by the next addition,
// the structure unchanged.
TEST(OmplSpaceShape, RefusesAnUnrepresentableReshape) {
  auto space = std::make_shared<ob::CompoundStateSpace>();
  space->addSubspace(realVector(2, 0, 1), 1.0);
  space->addSubspace(std::make_shared<ob::SO2StateSpace>(), 1.0);
  States states(space);
  NearestNeighborsZorvat<Element> nn(space);
  nn.add(states.uniform());
  space->setSubspaceWeight(0, 0.0);
  space->setSubspaceWeight(1, 0.0);
  EXPECT_THROW(nn.add(states.uniform()), std::invalid_argument);
  EXPECT_EQ(nn.size(), 1u);
}

TEST(OmplMessages, NameWhatTheUserMade) {
  try {
    NearestNeighborsZorvat<Element> nn(std::make_shared<ob::DubinsStateSpace>());
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("DubinsStateSpace"), std::string::npos) << e.what();
  }
  const ob::StateSpacePtr space = se2();
  States states(space);
  NearestNeighborsZorvat<Element> nn(space);
  nn.add(states.uniform());
  Element nan = states.uniform();
  nan->as<ob::SE2StateSpace::StateType>()->setX(std::nan(""));
  std::vector<Element> out;
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    try {
      if (kind == 0) nn.nearest(nan);
      if (kind == 1) nn.nearestK(nan, 3, out);
      if (kind == 2) nn.nearestR(nan, 1.0, out);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("query state has a coordinate that is not finite"), std::string::npos)
          << e.what();
    }
  }
}

// The element table against a plain multimap, through growth, removal of
// repeated elements and shrinking, with a memory that follows the live
// elements under churn.
TEST(OmplElementTable, AgreesWithAMultimapAndFollowsLiveElements) {
  Zorvat::detail::OmplElementTable<int> table;
  std::multimap<int, Zorvat::Position> oracle;
  std::mt19937 rng(3);
  Zorvat::Position next = 0;
  std::size_t peakAtThousand = 0;
  for (int step = 0; step < 200000; ++step) {
    // Up to a thousand live elements, then one out for one in.
    if (step < 2000 ? rng() % 4 != 0 : oracle.size() < 1000) {
      const int value = static_cast<int>(rng() % 700);  // repeats
      table.insert(next, value, nullptr);
      oracle.emplace(value, next++);
    } else {
      // Mostly a stored value, sometimes one that is not.
      int value = static_cast<int>(rng() % 701);
      if (value < 700 && !oracle.empty()) {
        auto it = oracle.lower_bound(value);
        value = (it == oracle.end() ? oracle.begin() : it)->first;
      }
      Zorvat::Position want = Zorvat::kNoPosition;
      auto range = oracle.equal_range(value);
      auto latest = range.second;
      for (auto it = range.first; it != range.second; ++it)
        if (it->second > want) want = (latest = it)->second;
      ASSERT_EQ(table.latest(value), want) << "step " << step;
      if (want != Zorvat::kNoPosition) {
        table.erase(want);
        oracle.erase(latest);
      }
    }
    ASSERT_EQ(table.size(), oracle.size());
    if (step == 5000) peakAtThousand = table.memory_bytes();
  }
  for (const auto& [value, position] : oracle) ASSERT_EQ(table.at(position).data, value);
  // A thousand or so live elements after 200,000 steps hold what they held
  // early on, not a slot per position ever given.
  EXPECT_LE(table.memory_bytes(), 4 * peakAtThousand);
  while (!oracle.empty()) {
    table.erase(oracle.begin()->second);
    oracle.erase(oracle.begin());
  }
  EXPECT_LT(table.memory_bytes(), 1024u);
  table.clear();
  EXPECT_EQ(table.memory_bytes(), 0u);
}

TEST(OmplDefaultConstruction, NeedsAScopeOrAReader) {
  EXPECT_THROW(NearestNeighborsZorvat<Element>(), std::invalid_argument);
  const ob::StateSpacePtr space = se3();
  {
    Zorvat::OmplSpaceScope outer(realVector(2, 0, 1));
    Zorvat::OmplSpaceScope inner(space, Combine::Euclidean);
    NearestNeighborsZorvat<Element> nn;
    EXPECT_EQ(nn.stateSpace(), space);
    EXPECT_EQ(nn.combine(), Combine::Euclidean);
    // An element type with no state to find needs a reader.
    EXPECT_THROW(NearestNeighborsZorvat<int>(), std::invalid_argument);
    inner.reader<int>([](const int&) -> const ob::State* { return nullptr; });
    EXPECT_NO_THROW(NearestNeighborsZorvat<int>());
  }
  EXPECT_THROW(NearestNeighborsZorvat<Element>(), std::invalid_argument);
}

// ---- planners ------------------------------------------------------------------------

// Counts the planner's iterations instead of its time, so that both runs
// stop at the same point. The count is atomic: PRM asks the condition from
// its growing thread and from the thread that looks for a solution.
ob::PlannerTerminationCondition iterations(int n) {
  auto left = std::make_shared<std::atomic<int>>(n);
  return ob::PlannerTerminationCondition([left] { return left->fetch_sub(1) <= 0; });
}

struct Grown {
  std::vector<std::vector<double>> states;
  std::vector<std::vector<unsigned>> edges;
};

Grown grownBy(const ob::Planner& planner, const ob::StateSpacePtr& space) {
  ob::PlannerData data(planner.getSpaceInformation());
  planner.getPlannerData(data);
  Grown g;
  for (unsigned i = 0; i < data.numVertices(); ++i) {
    std::vector<double> values;
    space->copyToReals(values, data.getVertex(i).getState());
    g.states.push_back(values);
    std::vector<unsigned> out;
    data.getEdges(i, out);
    std::sort(out.begin(), out.end());
    g.edges.push_back(out);
  }
  return g;
}

enum class Structure { Adapter, Linear };

template <class Planner>
Grown grow(const ob::StateSpacePtr& space, Structure structure, unsigned seed, int n) {
  ompl::RNG::setSeed(seed);
  auto si = std::make_shared<ob::SpaceInformation>(space);
  // A wall across the middle of the first coordinate, with a gap.
  si->setStateValidityChecker([](const ob::State* s) {
    const double* v = s->as<ob::CompoundState>()->as<ob::RealVectorStateSpace::StateType>(0)->values;
    return std::fabs(v[0]) > 0.3 || std::fabs(v[1]) < 0.6;
  });
  si->setup();
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<> start(space), goal(space);
  start.random();
  goal.random();
  start[0] = -4.5;
  goal[0] = 4.5;
  start[1] = goal[1] = 4.0;
  pdef->setStartAndGoalStates(start, goal, 1e-6);
  auto planner = std::make_shared<Planner>(si);
  planner->setProblemDefinition(pdef);
  // The helper sets the brute-force structure as well: the same reader and
  // distance function, through the same doors of each planner.
  if (structure == Structure::Adapter)
    Zorvat::setZorvatNearestNeighbors(*planner);
  else
    Zorvat::setZorvatNearestNeighbors<ompl::NearestNeighborsLinear>(*planner);
  if constexpr (std::is_same_v<og::FMT, Planner>) planner->setNumSamples(static_cast<unsigned>(n));
  if constexpr (std::is_same_v<og::RRT, Planner>) {
    // Short steps and no goal bias: the goal, 1e-6 wide, is never reached,
    // and the tree grows for every iteration.
    planner->setRange(0.4);
    planner->setGoalBias(0.0);
  }
  planner->setup();
  if constexpr (std::is_base_of_v<og::PRM, Planner>)
    planner->growRoadmap(iterations(n));
  else
    planner->solve(iterations(n));
  return grownBy(*planner, space);
}

TEST(OmplPlanners, RrtGrowsTheSameTreeAsWithLinearScan) {
  for (const auto& make : {se2, se3}) {
    const ob::StateSpacePtr space = make();
    SCOPED_TRACE(space->getName());
    const Grown a = grow<og::RRT>(space, Structure::Adapter, 42, 3000);
    const Grown b = grow<og::RRT>(space, Structure::Linear, 42, 3000);
    EXPECT_GT(a.states.size(), 1000u);
    EXPECT_EQ(a.states, b.states);
    EXPECT_EQ(a.edges, b.edges);
  }
}

// PRM stores roadmap vertices: its states are found through the graph.
TEST(OmplPlanners, PrmBuildsTheSameRoadmapAsWithLinearScan) {
  const ob::StateSpacePtr space = se2();
  const Grown a = grow<og::PRM>(space, Structure::Adapter, 43, 600);
  const Grown b = grow<og::PRM>(space, Structure::Linear, 43, 600);
  EXPECT_GT(a.states.size(), 100u);
  EXPECT_EQ(a.states, b.states);
  EXPECT_EQ(a.edges, b.edges);
}

// SST prunes its tree (removals) and keeps witnesses in a second
// structure; LazyPRM removes the vertices it finds invalid; FMT* has no
// setNearestNeighbors and measures by its objective's motion cost.
TEST(OmplPlanners, SstLazyPrmAndFmtGrowTheSameTreeAsWithLinearScan) {
  const ob::StateSpacePtr space = se2();
  const auto check = [](const Grown& a, const Grown& b, std::size_t least) {
    EXPECT_GT(a.states.size(), least);
    EXPECT_EQ(a.states, b.states);
    EXPECT_EQ(a.edges, b.edges);
  };
  {
    SCOPED_TRACE("SST");
    check(grow<og::SST>(space, Structure::Adapter, 44, 3000), grow<og::SST>(space, Structure::Linear, 44, 3000), 50);
  }
  {
    SCOPED_TRACE("LazyPRM");
    check(grow<og::LazyPRM>(space, Structure::Adapter, 45, 600), grow<og::LazyPRM>(space, Structure::Linear, 45, 600),
          50);
  }
  {
    SCOPED_TRACE("FMT");
    check(grow<og::FMT>(space, Structure::Adapter, 46, 800), grow<og::FMT>(space, Structure::Linear, 46, 800), 100);
  }
}

int structuresMade = 0;
template <typename T>
struct Counted : NearestNeighborsZorvat<T> {
  Counted() { ++structuresMade; }
};

// Known only by its PlannerPtr, each covered planner gets the adapter and
// plans with it; another planner is refused by its name.
TEST(OmplPlanners, PlannerPtrOverloadDispatchesOnTheClass) {
  const ob::StateSpacePtr space = se2();
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([](const ob::State*) { return true; });
  si->setup();
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<> start(space), goal(space);
  start.random();
  goal.random();
  pdef->setStartAndGoalStates(start, goal, 1e-6);
  const std::vector<std::pair<const char*, ob::PlannerPtr>> planners = {
      {"RRT", std::make_shared<og::RRT>(si)},
      {"RRTConnect", std::make_shared<og::RRTConnect>(si)},
      {"RRTstar", std::make_shared<og::RRTstar>(si)},
      {"InformedRRTstar", std::make_shared<og::InformedRRTstar>(si)},
      {"LazyRRT", std::make_shared<og::LazyRRT>(si)},
      {"TRRT", std::make_shared<og::TRRT>(si)},
      {"BiTRRT", std::make_shared<og::BiTRRT>(si)},
      {"LBTRRT", std::make_shared<og::LBTRRT>(si)},
      {"RRTXstatic", std::make_shared<og::RRTXstatic>(si)},
      {"SST", std::make_shared<og::SST>(si)},
      {"PRM", std::make_shared<og::PRM>(si)},
      {"PRMstar", std::make_shared<og::PRMstar>(si)},
      {"LazyPRM", std::make_shared<og::LazyPRM>(si)},
      {"LazyPRMstar", std::make_shared<og::LazyPRMstar>(si)},
      {"FMT", std::make_shared<og::FMT>(si)},
  };
  for (const auto& [name, planner] : planners) {
    SCOPED_TRACE(name);
    planner->setProblemDefinition(pdef);
    const int before = structuresMade;
    Zorvat::setZorvatNearestNeighbors<Counted>(planner);
    EXPECT_GT(structuresMade, before);
    planner->setup();
    EXPECT_NO_THROW(planner->solve(iterations(200)));
    ob::PlannerData data(si);
    planner->getPlannerData(data);
    EXPECT_GE(data.numVertices(), 2u);
    pdef->clearSolutionPaths();
  }
  const ob::PlannerPtr other = std::make_shared<og::BITstar>(si);
  try {
    Zorvat::setZorvatNearestNeighbors(other);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("BITstar"), std::string::npos) << e.what();
  }
}

// ---- threads ---------------------------------------------------------------------------

// Several threads query one structure at once; each answer must be the one
// the brute-force structure gave alone.
TEST(OmplThreads, ConcurrentQueriesGiveTheSingleThreadAnswers) {
  ompl::RNG::setSeed(99);
  const ob::StateSpacePtr space = se3();
  const auto distance = distanceFor(space, Combine::Sum);
  States states(space);
  NearestNeighborsZorvat<Element> nn(space);
  nn.setDistanceFunction(distance);
  ompl::NearestNeighborsLinear<Element> linear;
  linear.setDistanceFunction(distance);
  for (int i = 0; i < 4000; ++i) {
    const Element e = states.uniform();
    nn.add(e);
    linear.add(e);
  }
  struct Expected {
    Element query;
    Element nearest;
    std::vector<Element> k;
    double radius;
    std::vector<Element> within;
  };
  std::vector<Expected> expected(200);
  for (Expected& e : expected) {
    e.query = states.uniform();
    e.nearest = linear.nearest(e.query);
    linear.nearestK(e.query, 8, e.k);
    e.radius = distance(e.k.back(), e.query);
    linear.nearestR(e.query, e.radius, e.within);
  }
  const int kThreads = 4;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<Element> got;
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < expected.size(); ++i) {
          const Expected& e = expected[(i + static_cast<std::size_t>(t) * 37) % expected.size()];
          if (nn.nearest(e.query) != e.nearest) ++wrong[t];
          nn.nearestK(e.query, 8, got);
          if (got != e.k) ++wrong[t];
          nn.nearestR(e.query, e.radius, got);
          if (got != e.within) ++wrong[t];
        }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Planners in threads of their own, as OMPL's parallel planning runs them:
// each structure is modified by one thread while the other grows its own.
TEST(OmplThreads, PlannersGrowTreesInParallelThreads) {
  ompl::RNG::setSeed(7);
  const ob::StateSpacePtr space = se3();
  auto si = std::make_shared<ob::SpaceInformation>(space);
  si->setStateValidityChecker([](const ob::State*) { return true; });
  si->setup();
  auto pdef = std::make_shared<ob::ProblemDefinition>(si);
  ob::ScopedState<> start(space), goal(space);
  start.random();
  goal.random();
  pdef->setStartAndGoalStates(start, goal, 1e-6);
  std::vector<std::shared_ptr<og::RRT>> planners;
  for (int i = 0; i < 3; ++i) {
    auto planner = std::make_shared<og::RRT>(si);
    planner->setProblemDefinition(pdef);
    planner->setRange(0.3);
    planner->setGoalBias(0.0);
    Zorvat::setZorvatNearestNeighbors(*planner);
    planner->setup();
    planners.push_back(planner);
  }
  std::vector<std::thread> threads;
  for (const auto& planner : planners) threads.emplace_back([planner] { planner->solve(iterations(2000)); });
  for (std::thread& t : threads) t.join();
  for (const auto& planner : planners) {
    ob::PlannerData data(si);
    planner->getPlannerData(data);
    EXPECT_EQ(data.numVertices(), 2001u);  // the start and one state an iteration
  }
}

}  // namespace
