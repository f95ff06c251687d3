// MultiQEL_test.cpp: the growing index: its exhaustive metric, its rebuild
// schedule, its tie-break across trees and scan, and its recovery from a
// failed rebuild.
//
// The differential suite replays the index's query from the outside: each
// occupied slot contributes the minimum of its range under the leaf scan's
// float steps, the points after the newest tree contribute their exhaustive
// distances, and the first smallest candidate wins. That model fixes every
// reported distance to the last bit and the winner up to ties inside one tree;
// a double-precision reference then bounds how far the whole answer strays
// from the metric itself.
#include "zorvat/MultiQEL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/oracle.h"
#include "support/points.h"

namespace {

using namespace Zorvat;
using ZorvatTest::Point;
using ZorvatTest::PointSet;
using ZorvatTest::Scale;
using ZorvatTest::Topology;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kFirstSlot = MultiQEL<int>::QEL_FIRST_SLOT;
constexpr int kLastSlot = MultiQEL<int>::QEL_LAST_SLOT;

// First position after the newest tree: where the exhaustive scan begins.
template <class T>
int ScanStart(const MultiQEL<T>& index) {
  int start = 0;
  for (int s = kLastSlot; s >= kFirstSlot; --s)
    if (index.trees[s] != nullptr) start = index.trees[s]->LastNode() + 1;
  return start;
}

// Whatever happened before, the occupied slots, from the highest down, must
// hold 2^s consecutive points each, from position 0 on without a gap: the
// scan from ScanStart then covers every point no tree holds.
template <class T>
void ExpectTreesCoverAPrefix(const MultiQEL<T>& index) {
  for (int s = 0; s < kFirstSlot; ++s) EXPECT_EQ(index.trees[s], nullptr) << "slot " << s;
  int next = 0;
  for (int s = kLastSlot; s >= kFirstSlot; --s) {
    const QEL* tree = index.trees[s];
    if (tree == nullptr) continue;
    EXPECT_EQ(tree->FirstNode(), next) << "slot " << s;
    EXPECT_EQ(tree->point_count, 1 << s) << "slot " << s;
    EXPECT_EQ(tree->LastNode(), tree->FirstNode() + (1 << s) - 1) << "slot " << s;
    next = tree->LastNode() + 1;
  }
  EXPECT_LE(next, index.point_count);
}

// After the rebuild at a multiple n of 16: slot s is occupied exactly when
// bit s of n is set, and holds n with bits 0 .. s cleared onward.
template <class T>
void ExpectSlotRule(const MultiQEL<T>& index) {
  const int n = index.point_count;
  ASSERT_EQ(n % 16, 0);
  for (int s = 0; s < MultiQEL<T>::QEL_SLOT_COUNT; ++s) {
    const bool occupied = s >= kFirstSlot && ((n >> s) & 1) != 0;
    ASSERT_EQ(index.trees[s] != nullptr, occupied) << "slot " << s << " at n = " << n;
    if (!occupied) continue;
    const int first = static_cast<int>(static_cast<unsigned>(n) & ~((2u << s) - 1u));
    EXPECT_EQ(index.trees[s]->FirstNode(), first) << "slot " << s << " at n = " << n;
    EXPECT_EQ(index.trees[s]->LastNode(), first + (1 << s) - 1) << "slot " << s << " at n = " << n;
  }
  EXPECT_EQ(ScanStart(index), n) << "the newest tree must end at the last point";
}

// The distance a tree reports for a point: the root of the leaf scan's float
// squared distance over the scaled coordinates, taken in float.
double TreeDistance(const Point& scaled_query, const Point& scaled_point, const Topology& topology,
                    const Scale& scale) {
  return static_cast<double>(
      std::sqrt(ZorvatTest::LeafSquaredDistance(scaled_query.data(), scaled_point.data(), topology, scale)));
}

// What the index must answer: the winning distance to the last bit, and the
// positions that may carry it (several only where one tree holds a tie).
struct Expected {
  double distance;
  std::vector<int> positions;
};

template <class T>
Expected ModelAnswer(const MultiQEL<T>& index, const PointSet& points, const PointSet& scaled, const Point& query,
                     const Topology& topology, const Scale& scale) {
  Expected best{kInf, {}};
  const Point q = ZorvatTest::ScalePoint(query, scale);
  for (int s = kLastSlot; s >= kFirstSlot; --s) {
    const QEL* tree = index.trees[s];
    if (tree == nullptr) continue;
    Expected local{kInf, {}};
    for (int i = tree->FirstNode(); i <= tree->LastNode(); ++i) {
      const double d = TreeDistance(q, scaled[i], topology, scale);
      if (d < local.distance)
        local = {d, {i}};
      else if (d == local.distance)
        local.positions.push_back(i);
    }
    if (best.distance > local.distance) best = local;
  }
  for (int j = ScanStart(index); j < index.point_count; ++j) {
    const double d = ZorvatTest::ScanDistance(points[j].data(), query.data(), topology, scale);
    if (best.distance > d) best = {d, {j}};
  }
  return best;
}

// The plain double-precision nearest distance over all points inserted so far.
double ReferenceNearest(const PointSet& points, int n, const Point& query, const Topology& topology,
                        const Scale& scale) {
  double best = kInf;
  for (int i = 0; i < n; ++i)
    best = std::min(best, ZorvatTest::ReferenceSquaredDistance(points[i].data(), query.data(), topology, scale));
  return std::sqrt(best);
}

// Asks the index for query and checks the answer against the model and the
// reference; payloads are 1000 + position.
void ExpectAnswer(MultiQEL<int>& index, const PointSet& points, const PointSet& scaled, Point query,
                  const Topology& topology, const Scale& scale) {
  int position = -2;
  double distance = -1;
  const int payload = index.NearestNeighbor(query.data(), position, distance);
  const Expected expected = ModelAnswer(index, points, scaled, query, topology, scale);
  ASSERT_EQ(distance, expected.distance) << "n = " << index.point_count;
  EXPECT_NE(std::find(expected.positions.begin(), expected.positions.end(), position), expected.positions.end())
      << "n = " << index.point_count << ", position " << position;
  EXPECT_EQ(payload, 1000 + position);
  const double reference = ReferenceNearest(points, index.point_count, query, topology, scale);
  EXPECT_TRUE(ZorvatTest::WithinTolerance(distance, reference, ZorvatTest::FloatTolerance(topology, scale)))
      << "n = " << index.point_count << ": " << distance << " against " << reference;
}

// Points on a line pair, far from the origin and from each other, so that
// tests can plant the few points that matter.
PointSet FarPoints(int n) {
  PointSet points;
  for (int i = 0; i < n; ++i) points.push_back({100.0f + 3.0f * static_cast<float>(i), 250.0f});
  return points;
}

template <class T>
void InsertAll(MultiQEL<T>& index, PointSet& points, int from, int to) {
  for (int i = from; i < to; ++i) index.InsertPoint(points[i].data(), T(1000 + i));
}

// ---- the exhaustive metric ----------------------------------------------------

struct MetricCase {
  const char* name;
  Topology topology;
  Scale scale;
  Point stored;
  Point query;
  double expected_sum;  // the squared distance, as the definition forms it
};

double CircleWrap(float a, float b) { return ZorvatTest::kTwoPi - static_cast<double>(std::fabs(a - b)); }

const MetricCase kMetricCases[] = {
    {"LineScaleTwo", {1}, {2}, {1}, {4}, 36},
    {"LineInFloat", {1, 1}, {1, 1}, {0, 0}, {3, 4}, 25},
    {"CircleWrapsAround", {2}, {1}, {0.1f}, {6.2f}, CircleWrap(0.1f, 6.2f) * CircleWrap(0.1f, 6.2f)},
    {"CircleScaledNoWrap", {2}, {3}, {0.5f}, {2.0f}, 20.25},
    {"QuaternionNegation", {3, 3, 3, 3}, {1, 1, 1, 1}, {1, 0, 0, 0}, {-1, 0, 0, 0}, 0},
    {"QuaternionRightAngle",
     {3, 3, 3, 3},
     {2, 2, 2, 2},
     {1, 0, 0, 0},
     {0, 1, 0, 0},
     (2 * std::acos(0.0)) * (2 * std::acos(0.0))},
    // The float dot product of this unit quaternion with itself is just
    // above 1; normalising by the norms brings it back to 1, angle 0.
    {"DotAboveOneIsNormalised",
     {3, 3, 3, 3},
     {1, 1, 1, 1},
     {0.15f, 0.988686025f, 0, 0},
     {0.15f, 0.988686025f, 0, 0},
     0},
    {"DotBelowMinusOneIsNormalised",
     {3, 3, 3, 3},
     {1, 1, 1, 1},
     {0.15f, 0.988686025f, 0, 0},
     {-0.15f, -0.988686025f, 0, 0},
     0},
    // Blocks about 1e-5 apart: even divided by the float norms the cosine
    // stays past 1, and is held at 1 so that the point can still win.
    {"QuotientPastOneIsHeldAtOne",
     {3, 3, 3, 3},
     {1, 1, 1, 1},
     {-0.311161667f, 0.936781108f, 0.0212481879f, 0.158644632f},
     {-0.311156571f, 0.936782718f, 0.0212398358f, 0.1586463f},
     0},
    {"EveryTermOnce",
     {1, 2, 3, 3, 3, 3},
     {2, 1, 5, 5, 5, 5},
     {1, 0.1f, 1, 0, 0, 0},
     {4, 6.2f, -1, 0, 0, 0},
     36 + CircleWrap(0.1f, 6.2f) * CircleWrap(0.1f, 6.2f)},
};

TEST(MultiQelMetric, WorkedCases) {
  // The normalisation rows only mean something if the dot product really
  // leaves [-1, 1] in float.
  const float q[2] = {0.15f, 0.988686025f};
  ASSERT_GT(q[0] * q[0] + q[1] * q[1] + 0.0f * 0.0f + 0.0f * 0.0f, 1.0f);
  for (const MetricCase& c : kMetricCases) {
    SCOPED_TRACE(c.name);
    Topology topology = c.topology;
    Scale scale = c.scale;
    Point stored = c.stored;
    Point query = c.query;
    MultiQEL<int> index(static_cast<int>(topology.size()), 1, topology.data(), scale.data());
    index.InsertPoint(stored.data(), 7);
    int position = -2;
    double distance = -1;
    EXPECT_EQ(index.NearestNeighbor(query.data(), position, distance), 7);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(distance, std::sqrt(c.expected_sum));
  }
}

// ---- inputs outside the metric's assumptions ----------------------------------

TEST(MultiQelLimits, CircleValuesOutsideOnePeriodAreNotReduced) {
  Topology topology{TOPO_S1};
  Scale scale{1};
  MultiQEL<int> index(1, 40, topology.data(), scale.data());
  float zero[1] = {0};
  index.InsertPoint(zero, 0);
  int position = -2;
  double distance = -1;
  // 7 lies past one period: 2*pi - 7 is negative, and its square happens to
  // be the distance the short way round.
  float seven[1] = {7};
  index.NearestNeighbor(seven, position, distance);
  EXPECT_DOUBLE_EQ(distance, 7 - ZorvatTest::kTwoPi);
  // 13 lies two periods out: the formula no longer gives the way round
  // (13 - 4*pi, about 0.43); callers must wrap angles into one period.
  float thirteen[1] = {13};
  index.NearestNeighbor(thirteen, position, distance);
  EXPECT_DOUBLE_EQ(distance, 13 - ZorvatTest::kTwoPi);

  // With trees in place such queries still answer with a stored point.
  for (int i = 1; i < 40; ++i) {
    float angle[1] = {-3.0f + 0.15f * static_cast<float>(i)};
    index.InsertPoint(angle, i);
  }
  for (float far : {-40.0f, 13.0f, 1e6f}) {
    float query[1] = {far};
    const int payload = index.NearestNeighbor(query, position, distance);
    EXPECT_GE(payload, 0);
    EXPECT_LT(payload, 40);
    EXPECT_EQ(payload, position);
  }
}

TEST(MultiQelLimits, NonUnitQuaternionsFollowTheFormula) {
  Topology topology{TOPO_P3, TOPO_P3, TOPO_P3, TOPO_P3};
  Scale scale{1, 1, 1, 1};
  MultiQEL<int> index(4, 2, topology.data(), scale.data());
  float doubled[4] = {2, 0, 0, 0};
  index.InsertPoint(doubled, 0);
  int position = -2;
  double distance = -1;
  // A dot product past 1 is divided by the norms: same direction, angle 0.
  float unit[4] = {1, 0, 0, 0};
  index.NearestNeighbor(unit, position, distance);
  EXPECT_EQ(distance, 0.0);
  // Inside [-1, 1] it is taken as it is: against a unit block, half a unit
  // along the same direction reads as an angle of pi/3, not 0.
  MultiQEL<int> unit_index(4, 1, topology.data(), scale.data());
  unit_index.InsertPoint(unit, 0);
  float half[4] = {0.5f, 0, 0, 0};
  unit_index.NearestNeighbor(half, position, distance);
  EXPECT_DOUBLE_EQ(distance, std::acos(0.5));
}

// ---- construction -------------------------------------------------------------

TEST(MultiQelConstruction, CopiesTheVectorsAndStartsEmpty) {
  Topology topology{TOPO_R, TOPO_S1, TOPO_P3, TOPO_P3, TOPO_P3, TOPO_P3};
  Scale scale{2, 0.5f, 3, 3, 3, 3};
  MultiQEL<int> index(6, 40, topology.data(), scale.data());
  EXPECT_EQ(index.point_count, 0);
  EXPECT_EQ(index.dimension, 6);
  EXPECT_EQ(index.last_rebuild_count, 0);
  EXPECT_EQ(index.neighbour_count, 1);
  EXPECT_EQ(index.capacity, 40);
  EXPECT_FALSE(index.repair_pending);
  for (int s = 0; s < MultiQEL<int>::QEL_SLOT_COUNT; ++s) EXPECT_EQ(index.trees[s], nullptr) << "slot " << s;

  // The caller's vectors and points can change afterwards without effect.
  Point stored{1, 0.25f, 0, 1, 0, 0};
  index.InsertPoint(stored.data(), 3);
  for (int i = 0; i < 6; ++i) {
    topology[i] = 99;
    scale[i] = 1000;
    stored[i] = -50;
  }
  EXPECT_NE(index.topology, topology.data());
  EXPECT_NE(index.scaling, scale.data());
  const int copied_topology[6] = {1, 2, 3, 3, 3, 3};
  const float copied_scale[6] = {2, 0.5f, 3, 3, 3, 3};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(index.topology[i], copied_topology[i]);
    EXPECT_EQ(index.scaling[i], copied_scale[i]);
  }
  Point query{2, 0.25f, 0, 1, 0, 0};
  int position = -2;
  double distance = -1;
  EXPECT_EQ(index.NearestNeighbor(query.data(), position, distance), 3);
  EXPECT_EQ(distance, 2.0);  // (2 * (1 - 2))^2 = 4, nothing else differs
}

// ---- the rebuild schedule -----------------------------------------------------

struct SlotRange {
  int slot;
  int first;
  int last;
};

struct RebuildRow {
  int n;
  std::vector<SlotRange> occupied;  // highest slot first
};

const RebuildRow kRebuildRows[] = {
    {16, {{4, 0, 15}}},
    {32, {{5, 0, 31}}},
    {48, {{5, 0, 31}, {4, 32, 47}}},
    {64, {{6, 0, 63}}},
    {80, {{6, 0, 63}, {4, 64, 79}}},
    {96, {{6, 0, 63}, {5, 64, 95}}},
    {112, {{6, 0, 63}, {5, 64, 95}, {4, 96, 111}}},
    {128, {{7, 0, 127}}},
    {240, {{7, 0, 127}, {6, 128, 191}, {5, 192, 223}, {4, 224, 239}}},
};

TEST(MultiQelRebuild, WorkedSequence) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  PointSet points = FarPoints(240);
  MultiQEL<int> index(2, 240, topology.data(), scale.data());
  int inserted = 0;
  for (const RebuildRow& row : kRebuildRows) {
    SCOPED_TRACE("n = " + std::to_string(row.n));
    InsertAll(index, points, inserted, row.n);
    inserted = row.n;
    std::vector<SlotRange> occupied;
    for (int s = kLastSlot; s >= 0; --s)
      if (index.trees[s] != nullptr) occupied.push_back({s, index.trees[s]->FirstNode(), index.trees[s]->LastNode()});
    ASSERT_EQ(occupied.size(), row.occupied.size());
    for (std::size_t i = 0; i < occupied.size(); ++i) {
      EXPECT_EQ(occupied[i].slot, row.occupied[i].slot);
      EXPECT_EQ(occupied[i].first, row.occupied[i].first);
      EXPECT_EQ(occupied[i].last, row.occupied[i].last);
    }
    EXPECT_EQ(index.last_rebuild_count, row.n);
  }
}

// Every multiple of 16 up to 5008 leaves the slots as the binary digits of
// the count say; every other count builds nothing; each rebuild builds one
// tree; and right after a rebuild the trees alone answer.
TEST(MultiQelRebuild, SlotRuleAtEveryMultipleOfSixteen) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 0.7f};
  const unsigned seed = 2024;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int total = 5008;
  PointSet points = ZorvatTest::RandomPoints(rng, topology, total);
  const PointSet scaled = ZorvatTest::ScalePoints(points, scale);
  MultiQEL<int> index(2, total, topology.data(), scale.data());
  for (int i = 0; i < total; ++i) {
    QEL* before[MultiQEL<int>::QEL_SLOT_COUNT];
    for (int s = 0; s < MultiQEL<int>::QEL_SLOT_COUNT; ++s) before[s] = index.trees[s];
    const int built = qelcount;
    index.InsertPoint(points[i].data(), 1000 + i);
    const int n = i + 1;
    if (n % 16 != 0) {
      EXPECT_EQ(qelcount, built) << "n = " << n;
      for (int s = 0; s < MultiQEL<int>::QEL_SLOT_COUNT; ++s) ASSERT_EQ(index.trees[s], before[s]) << "n = " << n;
      continue;
    }
    EXPECT_EQ(qelcount, built + 1) << "n = " << n;
    ASSERT_NO_FATAL_FAILURE(ExpectSlotRule(index));
    // The newest point is answered by the newest tree in float, not by the
    // scan in double.
    Point query = points[i];
    query[0] += 0.01f;
    int position = -2;
    double distance = -1;
    index.NearestNeighbor(query.data(), position, distance);
    const Expected expected = ModelAnswer(index, points, scaled, query, topology, scale);
    EXPECT_EQ(distance, expected.distance) << "n = " << n;
    EXPECT_EQ(distance, TreeDistance(ZorvatTest::ScalePoint(query, scale), scaled[position], topology, scale))
        << "n = " << n;
  }
}

TEST(MultiQelRebuild, RepeatedOrUndueCallsBuildNothing) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  PointSet points = FarPoints(49);
  MultiQEL<int> index(2, 49, topology.data(), scale.data());
  int built = qelcount;
  index.UpdateQelArray();  // count 0
  EXPECT_EQ(qelcount, built);
  InsertAll(index, points, 0, 48);
  QEL* const slot5 = index.trees[5];
  QEL* const slot4 = index.trees[4];
  built = qelcount;
  index.UpdateQelArray();  // the same count again
  index.UpdateQelArray();
  EXPECT_EQ(qelcount, built);
  EXPECT_EQ(index.trees[5], slot5);
  EXPECT_EQ(index.trees[4], slot4);
  InsertAll(index, points, 48, 49);
  index.UpdateQelArray();  // not a multiple of 16
  EXPECT_EQ(qelcount, built);
  EXPECT_EQ(index.trees[4], slot4);
}

// ---- ties and NaN ---------------------------------------------------------------

struct TieCase {
  const char* name;
  int count;  // points inserted
  int early;  // the two planted points, both at distance 5 from the origin
  int late;
};

const TieCase kTieCases[] = {
    {"HigherSlotBeatsLowerSlot", 48, 5, 40},     // slot 5 against slot 4
    {"TreeBeatsScannedPoint", 20, 3, 18},        // slot 4 against the scan
    {"LowerTreeBeatsScannedPoint", 56, 40, 50},  // slot 4 against the scan
    {"EarlierScannedPointWins", 10, 2, 7},       // both in the scan
    {"HighestOfThreeSlots", 112, 63, 64},        // slot 6 against slot 5
};

TEST(MultiQelTies, FirstCandidateAtTheSmallestDistanceWins) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  for (const TieCase& c : kTieCases) {
    SCOPED_TRACE(c.name);
    PointSet points = FarPoints(c.count);
    // 3-4-5 triangles: the squared distance 25 and its root are exact in
    // float and in double, so trees and scan report the very same 5.
    points[c.early] = {3, 4};
    points[c.late] = {-4, 3};
    MultiQEL<int> index(2, c.count, topology.data(), scale.data());
    InsertAll(index, points, 0, c.count);
    float origin[2] = {0, 0};
    int position = -2;
    double distance = -1;
    EXPECT_EQ(index.NearestNeighbor(origin, position, distance), 1000 + c.early);
    EXPECT_EQ(position, c.early);
    EXPECT_EQ(distance, 5.0);

    // Nearer by a little, the later candidate wins after all.
    points[c.late] = {-4, 2.99f};
    MultiQEL<int> nearer(2, c.count, topology.data(), scale.data());
    InsertAll(nearer, points, 0, c.count);
    EXPECT_EQ(nearer.NearestNeighbor(origin, position, distance), 1000 + c.late);
  }
}

TEST(MultiQelTies, NaNDistancesNeverWin) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  PointSet points = FarPoints(20);
  points[19] = {1, 1};
  MultiQEL<std::string> index(2, 20, topology.data(), scale.data());
  for (int i = 0; i < 20; ++i) index.InsertPoint(points[i].data(), "p" + std::to_string(i));
  // A NaN query makes every distance NaN, trees' and scan's alike: nothing
  // wins.
  float nan_query[2] = {kNaN, 0};
  int position = -2;
  double distance = -1;
  EXPECT_EQ(index.NearestNeighbor(nan_query, position, distance), "");
  EXPECT_EQ(position, -1);
  EXPECT_EQ(distance, kInf);
}

TEST(MultiQelMends, NonFinitePointIsRefusedAndChangesNothing) {
  Topology topology{TOPO_R, TOPO_S1};
  Scale scale{1, 1e30f};
  const float inf = std::numeric_limits<float>::infinity();
  struct Bad { const char* name; float x, y; };
  const Bad kBad[] = {{"NaN", kNaN, 0}, {"NaNAngle", 0, kNaN}, {"Infinite", -inf, 0},
                      {"OverflowsWhenScaled", 0, 1e10f}};
  PointSet points = FarPoints(40);
  for (auto& p : points) p[1] = 0.5f;
  MultiQEL<int> index(2, 40, topology.data(), scale.data());
  for (int i = 0; i < 31; ++i) index.InsertPoint(points[i].data(), i);
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.name);
    float bad[2] = {c.x, c.y};
    EXPECT_THROW(index.InsertPoint(bad, -1), std::invalid_argument);
    EXPECT_EQ(index.point_count, 31);
  }
  // The next good point is the 32nd, and it triggers the rebuild as usual.
  index.InsertPoint(points[31].data(), 31);
  ASSERT_NE(index.trees[5], nullptr);
  int position = -1;
  double distance = -1;
  EXPECT_EQ(index.NearestNeighbor(points[7].data(), position, distance), 7);
  EXPECT_EQ(distance, 0.0);
}

// ---- the mends: empty, full and failed rebuilds ----------------------------------

TEST(MultiQelMends, EmptyIndexAnswersNoPoint) {
  Topology topology{TOPO_R, TOPO_S1};
  Scale scale{1, 1};
  MultiQEL<std::string> index(2, 10, topology.data(), scale.data());
  float query[2] = {1, 2};
  int position = 7;
  double distance = 7;
  EXPECT_EQ(index.NearestNeighbor(query, position, distance), "");
  EXPECT_EQ(position, -1);
  EXPECT_EQ(distance, kInf);
}

TEST(MultiQelMends, InsertionBeyondCapacityChangesNothing) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  for (const int capacity : {0, 1, 16, 20}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    PointSet points = FarPoints(capacity + 1);
    points[capacity] = {0, 0};  // would be the nearest, were it stored
    MultiQEL<int> index(2, capacity, topology.data(), scale.data());
    InsertAll(index, points, 0, capacity);
    QEL* before[MultiQEL<int>::QEL_SLOT_COUNT];
    for (int s = 0; s < MultiQEL<int>::QEL_SLOT_COUNT; ++s) before[s] = index.trees[s];
    float query[2] = {0, 0};
    int position_before = -2;
    double distance_before = -1;
    const int payload_before = index.NearestNeighbor(query, position_before, distance_before);
    const int built = qelcount;

    EXPECT_THROW(index.InsertPoint(points[capacity].data(), 5), std::length_error);
    EXPECT_EQ(index.point_count, capacity);
    EXPECT_EQ(index.last_rebuild_count, capacity - capacity % 16);
    EXPECT_EQ(qelcount, built);
    for (int s = 0; s < MultiQEL<int>::QEL_SLOT_COUNT; ++s) EXPECT_EQ(index.trees[s], before[s]);
    int position = -2;
    double distance = -1;
    EXPECT_EQ(index.NearestNeighbor(query, position, distance), payload_before);
    EXPECT_EQ(position, position_before);
    EXPECT_EQ(distance, distance_before);
  }
}

// Fails the rebuilds at the given counts, then keeps inserting and querying;
// every answer is checked against the model of the slots as they are, and
// the slot rule must hold again from the next rebuild that succeeds.
struct FailureCase {
  const char* name;
  std::vector<int> failing;  // counts whose rebuild fails, ascending
};

const FailureCase kFailureCases[] = {
    {"FirstRebuild", {16}},
    {"TwiceInARow", {16, 32}},
    {"AfterAMerge", {96}},          // slot 4 is destroyed, slot 6 survives
    {"RepairFailsToo", {96, 112}},  // the repair of slot 5 fails in turn
    {"PowerOfTwo", {128}},          // every slot is gone
    {"ThreeInARow", {240, 256, 272}},
};

class MultiQelFailureTest : public testing::TestWithParam<FailureCase> {};

std::string FailureName(const testing::TestParamInfo<FailureCase>& info) { return info.param.name; }
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

TEST_P(MultiQelFailureTest, RecoversAtTheNextRebuild) {
  const FailureCase& c = GetParam();
  Topology topology{TOPO_R, TOPO_P3, TOPO_P3, TOPO_P3, TOPO_P3, TOPO_S1};
  const unsigned seed = 77;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Scale scale = ZorvatTest::RandomScales(rng, topology);
  const int total = 400;
  PointSet points = ZorvatTest::RandomPoints(rng, topology, total);
  const PointSet scaled = ZorvatTest::ScalePoints(points, scale);
  MultiQEL<int> index(6, total, topology.data(), scale.data());
  std::size_t next_failure = 0;
  bool rule_restored = true;
  for (int i = 0; i < total; ++i) {
    const int n = i + 1;
    if (next_failure < c.failing.size() && c.failing[next_failure] == n) {
      ++next_failure;
      qelFailNextQELForTesting();
      EXPECT_THROW(index.InsertPoint(points[i].data(), 1000 + i), std::bad_alloc) << "n = " << n;
      // The point is stored all the same; only its tree is missing.
      ASSERT_EQ(index.point_count, n);
      EXPECT_EQ(index.payloads[i], 1000 + i);
      EXPECT_TRUE(index.repair_pending);
      rule_restored = false;
    } else {
      index.InsertPoint(points[i].data(), 1000 + i);
      if (n % 16 == 0) {
        EXPECT_FALSE(index.repair_pending) << "n = " << n;
        rule_restored = true;
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTreesCoverAPrefix(index));
    if (n % 16 == 0 && rule_restored) {
      ASSERT_NO_FATAL_FAILURE(ExpectSlotRule(index));
    }
    for (int t = 0; t < 2; ++t) {
      const Point query = t == 0 ? ZorvatTest::RandomPoint(rng, topology) : points[rng() % n];
      ASSERT_NO_FATAL_FAILURE(ExpectAnswer(index, points, scaled, query, topology, scale));
    }
  }
  EXPECT_EQ(next_failure, c.failing.size());
}

INSTANTIATE_TEST_SUITE_P(FailedRebuilds, MultiQelFailureTest, testing::ValuesIn(kFailureCases), FailureName);

TEST(MultiQelMends, RepairRunsAtTheSameCount) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  PointSet points = FarPoints(96);
  MultiQEL<int> index(2, 96, topology.data(), scale.data());
  InsertAll(index, points, 0, 95);
  qelFailNextQELForTesting();
  EXPECT_THROW(InsertAll(index, points, 95, 96), std::bad_alloc);
  // Slot 4 (64..79) went in the merge and slot 5 was never built: the scan
  // covers 64..95 meanwhile.
  EXPECT_NE(index.trees[6], nullptr);
  EXPECT_EQ(index.trees[5], nullptr);
  EXPECT_EQ(index.trees[4], nullptr);
  EXPECT_EQ(ScanStart(index), 64);
  // Calling the rebuild again at the same count repairs at once.
  index.UpdateQelArray();
  EXPECT_FALSE(index.repair_pending);
  ExpectSlotRule(index);
}

// ---- payloads -------------------------------------------------------------------

// Counts live instances and copies, to show that rebuilds never touch the
// payloads and that every payload lives exactly once in the index.
struct Tracked {
  static int live;
  static int copies;
  int value;
  Tracked() : value(-1) { ++live; }
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) {
    ++live;
    ++copies;
  }
  Tracked& operator=(const Tracked& other) {
    value = other.value;
    ++copies;
    return *this;
  }
  ~Tracked() { --live; }
};
int Tracked::live = 0;
int Tracked::copies = 0;

TEST(MultiQelPayloads, NoneIsLostOrDuplicated) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  const int capacity = 100;
  PointSet points = FarPoints(capacity);
  Tracked::live = 0;
  {
    MultiQEL<Tracked> index(2, capacity, topology.data(), scale.data());
    EXPECT_EQ(Tracked::live, capacity);
    int copies_per_insertion = -1;
    for (int i = 0; i < capacity; ++i) {
      const int copies_before = Tracked::copies;
      index.InsertPoint(points[i].data(), Tracked(1000 + i));
      const int copies = Tracked::copies - copies_before;
      // The 16th, 32nd, ... insertion rebuilds trees and copies no more than
      // any other.
      if (copies_per_insertion < 0) copies_per_insertion = copies;
      EXPECT_EQ(copies, copies_per_insertion) << "insertion " << i;
      EXPECT_EQ(Tracked::live, capacity) << "insertion " << i;
    }
    for (int i = 0; i < capacity; ++i) EXPECT_EQ(index.payloads[i].value, 1000 + i);
    for (int i = 0; i < capacity; ++i) {
      int position = -2;
      double distance = -1;
      EXPECT_EQ(index.NearestNeighbor(points[i].data(), position, distance).value, 1000 + i);
      EXPECT_EQ(position, i);
    }
    EXPECT_EQ(Tracked::live, capacity);
    float nan_query[2] = {kNaN, kNaN};
    int position = -2;
    double distance = -1;
    EXPECT_EQ(index.NearestNeighbor(nan_query, position, distance).value, -1);
  }
  EXPECT_EQ(Tracked::live, 0);
}

// ---- differential ----------------------------------------------------------------

enum class Kind { kRandom, kDuplicates, kGrid };

struct DifferentialCase {
  const char* name;
  Topology topology;
  Kind kind;
  unsigned seed;
  int total;
};

const DifferentialCase kDifferentialCases[] = {
    {"TwoLines", {1, 1}, Kind::kRandom, 201, 3000},
    {"TwoLinesGrid", {1, 1}, Kind::kGrid, 202, 1200},
    {"LinesCircle", {1, 1, 2}, Kind::kRandom, 203, 3000},
    {"LinesCircleDuplicates", {1, 1, 2}, Kind::kDuplicates, 204, 1200},
    {"LinesQuaternion", {1, 1, 1, 3, 3, 3, 3}, Kind::kRandom, 205, 3000},
    {"LinesQuaternionGrid", {1, 1, 1, 3, 3, 3, 3}, Kind::kGrid, 206, 1200},
    {"SevenCircles", {2, 2, 2, 2, 2, 2, 2}, Kind::kRandom, 207, 3000},
    {"SevenCirclesDuplicates", {2, 2, 2, 2, 2, 2, 2}, Kind::kDuplicates, 208, 1200},
    {"TwoQuaternions", {3, 3, 3, 3, 3, 3, 3, 3}, Kind::kRandom, 209, 3000},
    {"TwoQuaternionsGrid", {3, 3, 3, 3, 3, 3, 3, 3}, Kind::kGrid, 210, 1200},
    {"LineQuaternionCircle", {1, 3, 3, 3, 3, 2}, Kind::kRandom, 211, 3000},
    {"LineQuaternionCircleDuplicates", {1, 3, 3, 3, 3, 2}, Kind::kDuplicates, 212, 1200},
};

std::string DifferentialName(const testing::TestParamInfo<DifferentialCase>& info) { return info.param.name; }
void PrintTo(const DifferentialCase& c, std::ostream* out) { *out << c.name; }

PointSet MakePoints(std::mt19937& rng, const Topology& topology, Kind kind, int n) {
  switch (kind) {
    case Kind::kDuplicates:
      return ZorvatTest::DuplicatePoints(rng, topology, n, std::max(1, n / 8));
    case Kind::kGrid:
      return ZorvatTest::GridPoints(rng, topology, n, 4);
    case Kind::kRandom:
      break;
  }
  return ZorvatTest::RandomPoints(rng, topology, n);
}

// Counts after which the index is queried: every count up to 300, either
// side of every multiple of 16 and of every power of two, and a sample.
bool IsCheckpoint(int n, int total) {
  if (n <= 300 || n == total || n % 97 == 0) return true;
  if (n % 16 == 0 || n % 16 == 1 || n % 16 == 15) return n <= 1024;
  for (int p = 512; p <= (1 << 20); p *= 2)
    if (n == p - 1 || n == p || n == p + 1) return true;
  return false;
}

class MultiQelDifferentialTest : public testing::TestWithParam<DifferentialCase> {};

TEST_P(MultiQelDifferentialTest, MatchesTheModelAndTheReference) {
  const DifferentialCase& c = GetParam();
  Topology topology = c.topology;
  const int dim = static_cast<int>(topology.size());
  SCOPED_TRACE("seed " + std::to_string(c.seed) + ", topology " + ZorvatTest::Describe(topology));
  std::mt19937 rng(c.seed);
  Scale scale = ZorvatTest::RandomScales(rng, topology);
  PointSet points = MakePoints(rng, topology, c.kind, c.total);
  const PointSet scaled = ZorvatTest::ScalePoints(points, scale);
  MultiQEL<int> index(dim, c.total, topology.data(), scale.data());
  for (int i = 0; i < c.total; ++i) {
    index.InsertPoint(points[i].data(), 1000 + i);
    const int n = i + 1;
    if (n % 16 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectSlotRule(index));
    }
    if (!IsCheckpoint(n, c.total)) continue;
    // A fresh point, a stored one, and the newest one.
    const Point queries[3] = {MakePoints(rng, topology, c.kind, 1)[0], points[rng() % n], points[i]};
    for (const Point& query : queries)
      ASSERT_NO_FATAL_FAILURE(ExpectAnswer(index, points, scaled, query, topology, scale));
  }
}

INSTANTIATE_TEST_SUITE_P(MixedTopologies, MultiQelDifferentialTest, testing::ValuesIn(kDifferentialCases),
                         DifferentialName);

// ---- scale factors at the edges and points near the float limits -----------------

// The index's answer against the double reference over every stored point:
// the named point's reference distance is the smallest within tolerance, and
// the reported distance is that point's.
void ExpectNearest(MultiQEL<int>& index, const PointSet& points, const Topology& topology, const Scale& scale,
                   Point query) {
  int position = -2;
  double distance = -2;
  index.NearestNeighbor(query.data(), position, distance);
  ASSERT_GE(position, 0) << "a finite query of a non-empty index names a point";
  const auto reference = ZorvatTest::KNearest(static_cast<int>(points.size()), 1, [&](int i) {
    return std::sqrt(ZorvatTest::ReferenceSquaredDistance(points[static_cast<std::size_t>(i)].data(), query.data(),
                                                           topology, scale));
  });
  const double own = std::sqrt(ZorvatTest::ReferenceSquaredDistance(
      points[static_cast<std::size_t>(position)].data(), query.data(), topology, scale));
  const ZorvatTest::Tolerance tol = ZorvatTest::FloatTolerance(topology, scale);
  EXPECT_TRUE(ZorvatTest::WithinTolerance(own, reference[0].dist, tol))
      << "position " << position << " at " << own << ", nearest " << reference[0].index << " at "
      << reference[0].dist;
  EXPECT_TRUE(ZorvatTest::WithinTolerance(distance, own, tol)) << distance << " reported, " << own << " true";
}

TEST(MultiQelFactors, ZeroBlockFactorCountsForNothing) {
  // With the block's factor 0 only the line counts; the scaled block is
  // all zeros, whose cosine would be 0 / 0 in the trees.
  const Topology topology = {1, 3, 3, 3, 3};
  Scale scale = {1, 0, 0, 0, 0};
  Topology codes = topology;
  for (const int n : {16, 20, 40}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(17 + n);
    MultiQEL<int> index(5, n, codes.data(), scale.data());
    PointSet points;
    for (int i = 0; i < n; ++i) {
      Point p = ZorvatTest::RandomPoint(rng, topology);
      p[0] = static_cast<float>(i);
      points.push_back(p);
      index.InsertPoint(p.data(), i);
    }
    Point query = ZorvatTest::RandomPoint(rng, topology);
    query[0] = 3.2f;
    int position = -2;
    double distance = -2;
    EXPECT_EQ(3, index.NearestNeighbor(query.data(), position, distance));
    EXPECT_EQ(3, position);
    EXPECT_NEAR(0.2, distance, 1e-6);
  }
}

TEST(MultiQelFactors, NegativeCircleFactorCountsAsItsMagnitude) {
  const Topology topology = {2};
  for (const float s : {-1.0f, -2.5f}) {
    SCOPED_TRACE(s);
    Topology codes = topology;
    Scale scale = {s};
    MultiQEL<int> index(1, 64, codes.data(), scale.data());
    PointSet points;
    const float angles[] = {-3.1f, 2.5f, 2.4f, 0.0f, 1.0f, -1.0f, 2.0f, -2.0f};
    for (int i = 0; i < 40; ++i) {
      points.push_back({angles[i % 8] + 0.001f * static_cast<float>(i / 8)});
      index.InsertPoint(points.back().data(), i);
    }
    int position = -2;
    double distance = -2;
    Point query = {3.1f};
    index.NearestNeighbor(query.data(), position, distance);
    EXPECT_EQ(0, position);
    EXPECT_NEAR(std::fabs(s) * (ZorvatTest::kTwoPi - 6.2), distance, 1e-5);
    for (const float q : {-3.0f, 2.45f, 0.6f, -2.9f}) ExpectNearest(index, points, topology, scale, {q});
  }
}

struct FarCase {
  const char* name;
  Topology topology;
  Scale scale;
  std::vector<float> values;  // line (or first) coordinate of each point
  float query;
};

TEST(MultiQelFactors, FiniteQueryFarFromEveryPointNamesOne) {
  // Every squared distance overflows float: the trees' answers come from
  // the scan in double, the index's own scan forms its line terms in double.
  std::vector<float> to_thirty_one, to_thirty_nine;
  for (int i = 0; i < 32; ++i) to_thirty_one.push_back(1e18f * static_cast<float>(i));
  for (int i = 0; i < 40; ++i) to_thirty_nine.push_back(static_cast<float>(i));
  const FarCase cases[] = {
      {"QueryFarBelow", {1}, {1}, to_thirty_one, -2e19f},
      {"HugeFactor", {1}, {1e10f}, to_thirty_nine, 1e10f},
      {"NegativeHugeFactor", {1, 2}, {-1e10f, 1}, to_thirty_nine, 1e10f},
  };
  for (const FarCase& c : cases) {
    SCOPED_TRACE(c.name);
    Topology codes = c.topology;
    Scale scale = c.scale;
    const int dim = static_cast<int>(c.topology.size());
    MultiQEL<int> index(dim, static_cast<int>(c.values.size()), codes.data(), scale.data());
    PointSet points;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      Point p(static_cast<std::size_t>(dim), 0.5f);
      p[0] = c.values[i];
      points.push_back(p);
      index.InsertPoint(p.data(), static_cast<int>(i));
    }
    Point query(static_cast<std::size_t>(dim), 0.5f);
    query[0] = c.query;
    ExpectNearest(index, points, c.topology, c.scale, query);
  }
}

TEST(MultiQelFactors, HugeAndTinyBlockFactorsRankByAngle) {
  // A block factor of 1e20 makes the trees' float dot products overflow; one
  // of 1e-16, the smallest accepted, brings the squared angles near the
  // smallest normal float. Either way the answer is the nearest rotation.
  const Topology topology = {3, 3, 3, 3};
  for (const float s : {1e20f, -1e20f, 1e-16f, 1e-15f}) {
    SCOPED_TRACE(s);
    std::mt19937 rng(5);
    Topology codes = topology;
    Scale scale(4, s);
    MultiQEL<int> index(4, 200, codes.data(), scale.data());
    const PointSet points = ZorvatTest::RandomPoints(rng, topology, 200);
    for (int i = 0; i < 200; ++i) index.InsertPoint(points[static_cast<std::size_t>(i)].data(), i);
    for (int j = 0; j < 50; ++j) {
      Point query = ZorvatTest::RandomPoint(rng, topology);
      int position = -2;
      double distance = -2;
      index.NearestNeighbor(query.data(), position, distance);
      ASSERT_GE(position, 0);
      double best = 10;
      for (const Point& p : points) best = std::min(best, ZorvatTest::BlockAngle(p.data(), query.data()));
      const double own = ZorvatTest::BlockAngle(points[static_cast<std::size_t>(position)].data(), query.data());
      EXPECT_LE(own - best, 2e-3) << "query " << j;
    }
  }
}

TEST(MultiQelFactors, ValuesNearTheFloatLimitBuildAndAnswer) {
  // 2^17 line values in [1.8e38, 3.3e38]: the midpoint of two of them
  // overflows when summed, which used to peel one point per cut until the
  // stack ran out at the rebuild at 131,072 points.
  const Topology topology = {1};
  Topology codes = topology;
  Scale scale = {1};
  const int n = 1 << 17;
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> value(1.8e38f, 3.3e38f);
  MultiQEL<int> index(1, n, codes.data(), scale.data());
  PointSet points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) {
    points.push_back({value(rng)});
    index.InsertPoint(points.back().data(), i);
  }
  ASSERT_NE(nullptr, index.trees[17]);
  EXPECT_LE(index.trees[17]->tree->node_pool->depth(), 64);
  for (const float q : {1.8e38f, 2.5e38f, 3.3e38f, 0.0f, -3.3e38f}) ExpectNearest(index, points, topology, scale, {q});
}

// ---- threads ------------------------------------------------------------------------

// Every search and build keeps its state per thread: indexes grown in
// different threads at once, and one index queried from many threads at once,
// answer as they would alone. Failures are counted in the threads and
// checked here, and the whole test runs clean under ThreadSanitizer.

const Topology kThreadTopology = {TOPO_R, TOPO_R, TOPO_S1, TOPO_P3, TOPO_P3, TOPO_P3, TOPO_P3};

// Whether the index's answer to query is a nearest point under the double
// reference, within float tolerance.
bool AnswersNearest(const MultiQEL<int>& index, const PointSet& points, const Scale& scale, const Point& query) {
  int position = -2;
  double distance = -2;
  const int payload = index.NearestNeighbor(query.data(), position, distance);
  if (position < 0 || position >= static_cast<int>(points.size()) || payload != position) return false;
  double best = kInf;
  for (const Point& p : points)
    best = std::min(best, ZorvatTest::ReferenceSquaredDistance(p.data(), query.data(), kThreadTopology, scale));
  const double own = ZorvatTest::ReferenceSquaredDistance(points[static_cast<std::size_t>(position)].data(),
                                                          query.data(), kThreadTopology, scale);
  const ZorvatTest::Tolerance tol = ZorvatTest::FloatTolerance(kThreadTopology, scale);
  return ZorvatTest::WithinTolerance(std::sqrt(own), std::sqrt(best), tol) &&
         ZorvatTest::WithinTolerance(distance, std::sqrt(own), tol);
}

// Grows an index of its own, querying it every 37 insertions; returns the
// number of wrong answers.
int GrowAndQuery(unsigned seed, int n) {
  std::mt19937 rng(seed);
  Topology codes = kThreadTopology;
  Scale scale = ZorvatTest::RandomScales(rng, kThreadTopology);
  MultiQEL<int> index(7, n, codes.data(), scale.data());
  PointSet points;
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    points.push_back(ZorvatTest::RandomPoint(rng, kThreadTopology));
    index.InsertPoint(points.back().data(), i);
    if (i % 37 == 36 && !AnswersNearest(index, points, scale, ZorvatTest::RandomPoint(rng, kThreadTopology)))
      ++wrong;
  }
  return wrong;
}

TEST(ClassicThreads, EachThreadGrowsAndQueriesItsOwnIndex) {
  std::vector<int> wrong(4, -1);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back([t, &wrong] { wrong[t] = GrowAndQuery(900 + t, 700); });
  for (std::thread& th : threads) th.join();
  for (unsigned t = 0; t < 4; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t << ", seed " << 900 + t;
}

TEST(ClassicThreads, ManyThreadsQueryOneIndexWhileOthersGrowTheirOwn) {
  std::mt19937 rng(77);
  Topology codes = kThreadTopology;
  Scale scale = ZorvatTest::RandomScales(rng, kThreadTopology);
  const int n = 1000;
  MultiQEL<int> index(7, n + 5, codes.data(), scale.data());
  PointSet points;
  for (int i = 0; i < n + 5; ++i) {
    points.push_back(ZorvatTest::RandomPoint(rng, kThreadTopology));
    index.InsertPoint(points.back().data(), i);
  }
  ZorvatTest::PointArray block(points, 7);
  const QEL qel(block.get(), 0, n, n, 7, codes.data(), scale.data(), 1);

  // The answers of one thread alone, checked against the reference.
  constexpr int kQueries = 200;
  constexpr int kNearest = 5;
  const PointSet queries = ZorvatTest::RandomPoints(rng, kThreadTopology, kQueries);
  struct Answers {
    std::vector<int> multi, single, k_positions;
    std::vector<double> multi_dist, single_dist;
    std::vector<float> k_dists;
  };
  const auto answer = [&](int start) {
    Answers a;
    for (int j = 0; j < kQueries; ++j) {
      const Point& q = queries[static_cast<std::size_t>((start + j) % kQueries)];
      int position;
      double distance;
      index.NearestNeighbor(q.data(), position, distance);
      a.multi.push_back(position);
      a.multi_dist.push_back(distance);
      a.single.push_back(qel.NearestNeighbor(nullptr, scale.data(), q.data(), distance));
      a.single_dist.push_back(distance);
      std::vector<float> dists(kNearest);
      std::vector<int> positions(kNearest);
      qel.NearestNeighbor(nullptr, scale.data(), q.data(), kNearest, dists.data(), positions.data());
      a.k_positions.insert(a.k_positions.end(), positions.begin(), positions.end());
      a.k_dists.insert(a.k_dists.end(), dists.begin(), dists.end());
    }
    return a;
  };
  const Answers alone = answer(0);
  for (int j = 0; j < kQueries; ++j)
    ASSERT_TRUE(AnswersNearest(index, points, scale, queries[static_cast<std::size_t>(j)])) << "query " << j;

  // Eight threads ask the same queries of the same two indexes, each from
  // its own starting query, while four threads grow indexes of their own and
  // one sets the process-wide visit limit to the value it has.
  std::vector<Answers> together(8);
  std::vector<int> wrong(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([t, &together, &answer] { together[t] = answer(25 * t); });
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back([t, &wrong] { wrong[t] = GrowAndQuery(500 + t, 300); });
  threads.emplace_back([] {
    for (int i = 0; i < 1000; ++i) qelMaxPtsVisit(0);
  });
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < 8; ++t) {
    SCOPED_TRACE("query thread " + std::to_string(t));
    const Answers& a = together[static_cast<std::size_t>(t)];
    for (int j = 0; j < kQueries; ++j) {
      const int i = (25 * t + j) % kQueries;
      EXPECT_EQ(alone.multi[i], a.multi[j]);
      EXPECT_EQ(alone.multi_dist[i], a.multi_dist[j]);
      EXPECT_EQ(alone.single[i], a.single[j]);
      EXPECT_EQ(alone.single_dist[i], a.single_dist[j]);
      for (int r = 0; r < kNearest; ++r) {
        EXPECT_EQ(alone.k_positions[i * kNearest + r], a.k_positions[j * kNearest + r]);
        EXPECT_EQ(alone.k_dists[i * kNearest + r], a.k_dists[j * kNearest + r]);
      }
    }
  }
  for (unsigned t = 0; t < 4; ++t) EXPECT_EQ(0, wrong[t]) << "growing thread " << t << ", seed " << 500 + t;
}

// ---- fatal construction ------------------------------------------------------------

struct InvalidCase {
  const char* name;
  int dim;
  Topology topology;
  const char* message;
};

const InvalidCase kInvalidCases[] = {
    {"DimensionZero", 0, {}, "dimension must be at least 1"},
    {"UnknownCode", 2, {1, 4}, "topology code other than 1, 2 or 3"},
    {"CodeZero", 1, {0}, "topology code other than 1, 2 or 3"},
    {"ShortQuaternionRun", 4, {3, 3, 3, 1}, "run of code-3 coordinates not a multiple of four"},
    {"BlockPastTheEnd", 4, {1, 3, 3, 3}, "quaternion block runs past the dimension"},
};

struct InvalidScaleCase {
  const char* name;
  Topology topology;
  Scale scale;
  const char* message;
};

const InvalidScaleCase kInvalidScaleCases[] = {
    {"NaNLine", {1, 2}, {1, kNaN}, "scale factor that is NaN or infinite"},
    {"InfiniteBlock", {3, 3, 3, 3}, {INFINITY, INFINITY, INFINITY, INFINITY}, "scale factor that is NaN or infinite"},
    {"TinyBlock",
     {1, 3, 3, 3, 3},
     {1, 1e-17f, 1e-17f, 1e-17f, 1e-17f},
     "quaternion block scale factor below 1e-16 in magnitude (its squared angles would underflow)"},
};

TEST(MultiQelDeathTest, InvalidScaleEndsTheProcess) {
  for (const InvalidScaleCase& c : kInvalidScaleCases) {
    SCOPED_TRACE(c.name);
    Topology topology = c.topology;
    Scale scale = c.scale;
    const std::string frame = std::string("QEL: ERROR------->") + c.message + "<-------------ERROR\n";
    EXPECT_EXIT(MultiQEL<int>(static_cast<int>(topology.size()), 10, topology.data(), scale.data()),
                testing::ExitedWithCode(1), testing::Eq(frame));
  }
}

TEST(MultiQelDeathTest, InvalidTopologyOrDimensionEndsTheProcess) {
  for (const InvalidCase& c : kInvalidCases) {
    SCOPED_TRACE(c.name);
    Topology topology = c.topology;
    Scale scale(topology.size(), 1.0f);
    const std::string frame = std::string("QEL: ERROR------->") + c.message + "<-------------ERROR\n";
    EXPECT_EXIT(MultiQEL<int>(c.dim, 10, topology.data(), scale.data()), testing::ExitedWithCode(1),
                testing::Eq(frame));
  }
}

}  // namespace
