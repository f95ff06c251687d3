// nn_test.cpp: QEL, one scaled kd-tree over a range of a caller's points.
//
// The worked examples pin the range bookkeeping, the scaling and the true
// (not squared) distances; the differential suite checks every answer bit for
// bit against a brute force that takes the leaf scan's own float steps over
// the scaled copy. The visit limit and the construction failure hook exercise
// the two paths a plain query never reaches.
#include "zorvat/nn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/oracle.h"
#include "support/points.h"

namespace {

using namespace Zorvat;
using ZorvatTest::KNearest;
using ZorvatTest::LeafSquaredDistance;
using ZorvatTest::Neighbor;
using ZorvatTest::Point;
using ZorvatTest::PointArray;
using ZorvatTest::PointSet;
using ZorvatTest::Scale;
using ZorvatTest::Topology;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The tree's view of the range start .. end-1: squared leaf-scan distances
// from the scaled query to the scaled points, ranked, with the caller's
// positions as indices.
std::vector<Neighbor> LeafRanking(const PointSet& points, int start, int end, const Point& query,
                                  const Topology& topology, const Scale& scale) {
  const Point q = ZorvatTest::ScalePoint(query, scale);
  std::vector<Neighbor> ranked = KNearest(end - start, end - start, [&](int i) {
    const Point p = ZorvatTest::ScalePoint(points[start + i], scale);
    return LeafSquaredDistance(q.data(), p.data(), topology, scale);
  });
  for (Neighbor& nb : ranked) nb.index += start;
  return ranked;
}

// The distance QEL reports for a squared leaf distance: the root in float.
double ReportedDistance(double squared) { return static_cast<double>(std::sqrt(static_cast<float>(squared))); }

// ---- range, scaling and true distances --------------------------------------

// Sixty-four points on a 2-d integer grid, all distinct; the QEL holds 32..47.
class QelRangeTest : public testing::Test {
 protected:
  QelRangeTest() : block_(MakePoints(), 2) {}

  static PointSet MakePoints() {
    PointSet points;
    for (int i = 0; i < 64; ++i) points.push_back({static_cast<float>(i % 8), static_cast<float>(i / 8)});
    // Shuffle deterministically so that the range is not itself a grid row.
    std::mt19937 rng(11);
    std::shuffle(points.begin(), points.end(), rng);
    return points;
  }

  PointSet Points() const {
    PointSet points;
    for (int i = 0; i < 64; ++i) points.push_back({block_.get()[i][0], block_.get()[i][1]});
    return points;
  }

  Topology topology_{TOPO_R, TOPO_R};
  Scale scale_{1.0f, 1.0f};
  PointArray block_;
};

TEST_F(QelRangeTest, MapsLocalNumbersToTheCallersPositions) {
  QEL qel(block_.get(), 32, 48, 16, 2, topology_.data(), scale_.data(), 1);
  EXPECT_EQ(qel.point_count, 16);
  EXPECT_EQ(qel.dimension, 2);
  EXPECT_EQ(qel.FirstNode(), 32);
  EXPECT_EQ(qel.LastNode(), 47);
  const PointSet points = Points();
  // A query at each point of the whole block: points inside the range find
  // themselves, the others their nearest point inside it.
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE("query at point " + std::to_string(i));
    double dist = -1;
    const int position = qel.NearestNeighbor(topology_.data(), scale_.data(), block_.get()[i], dist);
    ASSERT_GE(position, 32);
    ASSERT_LE(position, 47);
    const std::vector<Neighbor> ranked = LeafRanking(points, 32, 48, points[i], topology_, scale_);
    EXPECT_EQ(dist, ReportedDistance(ranked[0].dist));
    const std::vector<int> tied = ZorvatTest::IndicesNear(ranked, ranked[0].dist);
    EXPECT_NE(std::find(tied.begin(), tied.end(), position), tied.end());
    if (i >= 32 && i < 48) {
      EXPECT_EQ(position, i);
    }
  }
}

TEST_F(QelRangeTest, KeepsNothingOfTheCallersArrays) {
  Topology topology = topology_;
  Scale scale = scale_;
  QEL qel(block_.get(), 32, 48, 16, 2, topology.data(), scale.data(), 1);
  PointSet before = Points();
  // Overwrite the caller's points and topology: the QEL answers from its own
  // scaled copy and the tree from its own vectors.
  for (int i = 0; i < 64; ++i) block_.get()[i][0] = block_.get()[i][1] = 1e6f;
  topology[0] = topology[1] = 99;
  for (int i = 32; i < 48; ++i) {
    double dist = -1;
    EXPECT_EQ(qel.NearestNeighbor(nullptr, scale.data(), before[i].data(), dist), i);
    EXPECT_EQ(dist, 0.0);
  }
}

struct ScaleCase {
  const char* name;
  float factor;
};

const ScaleCase kScaleCases[] = {
    {"unit", 1.0f}, {"two", 2.0f}, {"half", 0.5f}, {"three", 3.0f}, {"large", 37.5f},
};

// With factor s on every line coordinate the reported distance is s times the
// Euclidean distance of the unscaled points.
TEST(QelScaling, LineFactorMultipliesTheDistance) {
  Topology topology{TOPO_R, TOPO_R, TOPO_R};
  const unsigned seed = 5;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const PointSet points = ZorvatTest::RandomPoints(rng, topology, 40);
  const PointSet queries = ZorvatTest::RandomPoints(rng, topology, 25);
  PointArray block(points, 3);
  for (const ScaleCase& c : kScaleCases) {
    SCOPED_TRACE(c.name);
    Scale scale(3, c.factor);
    QEL qel(block.get(), 0, 40, 40, 3, topology.data(), scale.data(), 1);
    for (const Point& query : queries) {
      double dist = -1;
      Point q = query;
      const int position = qel.NearestNeighbor(nullptr, scale.data(), q.data(), dist);
      // The plain nearest point is the scaled nearest point as well.
      double best = kInf;
      for (const Point& p : points) {
        double sum = 0;
        for (int j = 0; j < 3; ++j) sum += (static_cast<double>(p[j]) - q[j]) * (static_cast<double>(p[j]) - q[j]);
        best = std::min(best, std::sqrt(sum));
      }
      EXPECT_NEAR(dist, c.factor * best, 1e-5 * c.factor * (1 + best));
      double own = 0;
      for (int j = 0; j < 3; ++j)
        own += (static_cast<double>(points[position][j]) - q[j]) * (static_cast<double>(points[position][j]) - q[j]);
      EXPECT_NEAR(std::sqrt(own), best, 1e-5 * (1 + best));
    }
  }
}

TEST(QelDistance, ReportsTrueRatherThanSquaredDistances) {
  // (0, 0) and (3, 4) are at squared distance 25; (6, 8) at 100.
  const PointSet points{{6, 8}, {3, 4}, {30, 40}};
  PointArray block(points, 2);
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  QEL qel(block.get(), 0, 3, 3, 2, topology.data(), scale.data(), 3);
  float origin[2] = {0, 0};
  double dist = -1;
  EXPECT_EQ(qel.NearestNeighbor(topology.data(), scale.data(), origin, dist), 1);
  EXPECT_EQ(dist, 5.0);

  float dists[3];
  int positions[3];
  qel.NearestNeighbor(topology.data(), scale.data(), origin, 3, dists, positions);
  EXPECT_EQ(positions[0], 1);
  EXPECT_EQ(positions[1], 0);
  EXPECT_EQ(positions[2], 2);
  EXPECT_EQ(dists[0], 5.0f);
  EXPECT_EQ(dists[1], 10.0f);
  EXPECT_EQ(dists[2], 50.0f);

  // A scale of 2 doubles the scaled coordinates: squared 100, reported 10.
  Scale twice{2, 2};
  QEL scaled(block.get(), 0, 3, 3, 2, topology.data(), twice.data(), 1);
  EXPECT_EQ(scaled.NearestNeighbor(topology.data(), twice.data(), origin, dist), 1);
  EXPECT_EQ(dist, 10.0);
}

// A k-nearest query for as many neighbours as the size returns every position
// of the range once, nearest first, with the brute force's distances.
TEST(QelKNearest, AllPointsNearestFirst) {
  Topology topology{TOPO_R, TOPO_S1, TOPO_P3, TOPO_P3, TOPO_P3, TOPO_P3};
  Scale scale{1.5f, 0.75f, 2.0f, 2.0f, 2.0f, 2.0f};
  const unsigned seed = 23;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const PointSet points = ZorvatTest::RandomPoints(rng, topology, 50);
  PointArray block(points, 6);
  for (const int size : {1, 2, 16, 33}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const int start = 50 - size;
    // Constructed for more neighbours than it holds: the arrays only bound k.
    QEL qel(block.get(), start, 50, size, 6, topology.data(), scale.data(), size + 3);
    for (int t = 0; t < 10; ++t) {
      Point query = ZorvatTest::RandomPoint(rng, topology);
      std::vector<float> dists(size);
      std::vector<int> positions(size);
      qel.NearestNeighbor(nullptr, scale.data(), query.data(), size, dists.data(), positions.data());
      const std::vector<Neighbor> ranked = LeafRanking(points, start, 50, query, topology, scale);
      std::set<int> seen;
      for (int i = 0; i < size; ++i) {
        EXPECT_EQ(dists[i], static_cast<float>(ReportedDistance(ranked[i].dist))) << "entry " << i;
        ASSERT_GE(positions[i], start);
        ASSERT_LT(positions[i], 50);
        EXPECT_TRUE(seen.insert(positions[i]).second) << "position " << positions[i] << " twice";
        // Each position carries its own distance, whichever of a tie it is.
        const Point q = ZorvatTest::ScalePoint(query, scale);
        const Point p = ZorvatTest::ScalePoint(points[positions[i]], scale);
        EXPECT_EQ(dists[i], std::sqrt(LeafSquaredDistance(q.data(), p.data(), topology, scale)));
      }
    }
  }
}

// Asked for more neighbours than it was constructed for, the query grows its
// own buffers and answers as a query constructed for that many would: the
// same brute-force ranking, with nothing written past an array's end (which
// AddressSanitizer would catch).
TEST(QelKNearest, MoreThanTheConstructionKAnswersInFull) {
  Topology topology{TOPO_R, TOPO_R, TOPO_S1};
  Scale scale{1, 2, 1};
  std::mt19937 rng(41);
  const PointSet points = ZorvatTest::RandomPoints(rng, topology, 64);
  PointArray block(points, 3);
  QEL small(block.get(), 0, 64, 64, 3, topology.data(), scale.data(), 1);
  QEL large(block.get(), 0, 64, 64, 3, topology.data(), scale.data(), 64);
  for (const int k : {2, 3, 17, 64}) {
    SCOPED_TRACE("k " + std::to_string(k));
    Point query = ZorvatTest::RandomPoint(rng, topology);
    std::vector<float> dists(k), expected_dists(k);
    std::vector<int> positions(k), expected_positions(k);
    small.NearestNeighbor(nullptr, scale.data(), query.data(), k, dists.data(), positions.data());
    large.NearestNeighbor(nullptr, scale.data(), query.data(), k, expected_dists.data(), expected_positions.data());
    EXPECT_EQ(expected_positions, positions);
    EXPECT_EQ(expected_dists, dists);
    const std::vector<Neighbor> ranked = LeafRanking(points, 0, 64, query, topology, scale);
    for (int i = 0; i < k; ++i) EXPECT_EQ(dists[i], static_cast<float>(ReportedDistance(ranked[i].dist))) << i;
  }
}

// Squared distances beyond float's range are formed in double: a query far
// from every point still gets them all, nearest first, with true distances.
TEST(QelKNearest, FarQueryGetsEveryPointWithItsTrueDistance) {
  Topology topology{TOPO_R};
  Scale scale{1};
  PointSet points;
  for (int i = 0; i < 32; ++i) points.push_back({1e18f * static_cast<float>(i)});
  PointArray block(points, 1);
  QEL qel(block.get(), 0, 32, 32, 1, topology.data(), scale.data(), 1);
  float query[1] = {-2e19f};
  double dist = -1;
  EXPECT_EQ(0, qel.NearestNeighbor(nullptr, scale.data(), query, dist));
  EXPECT_DOUBLE_EQ(-static_cast<double>(query[0]), dist);
  std::vector<float> dists(32);
  std::vector<int> positions(32);
  qel.NearestNeighbor(nullptr, scale.data(), query, 32, dists.data(), positions.data());
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(i, positions[i]);
    EXPECT_EQ(static_cast<float>(static_cast<double>(points[i][0]) - query[0]), dists[i]);
  }
}

// ---- differential: exact answers over mixed topologies ----------------------

enum class Kind { kRandom, kDuplicates, kGrid };

struct DifferentialCase {
  const char* name;
  Topology topology;
  Kind kind;
  unsigned seed;
};

std::string CaseName(const testing::TestParamInfo<DifferentialCase>& info) { return info.param.name; }
void PrintTo(const DifferentialCase& c, std::ostream* out) { *out << c.name; }

const DifferentialCase kDifferentialCases[] = {
    {"TwoLines", {1, 1}, Kind::kRandom, 101},
    {"TwoLinesGrid", {1, 1}, Kind::kGrid, 102},
    {"LinesCircle", {1, 1, 2}, Kind::kRandom, 103},
    {"LinesCircleDuplicates", {1, 1, 2}, Kind::kDuplicates, 104},
    {"LinesQuaternion", {1, 1, 1, 3, 3, 3, 3}, Kind::kRandom, 105},
    {"LinesQuaternionGrid", {1, 1, 1, 3, 3, 3, 3}, Kind::kGrid, 106},
    {"SevenCircles", {2, 2, 2, 2, 2, 2, 2}, Kind::kRandom, 107},
    {"SevenCirclesGrid", {2, 2, 2, 2, 2, 2, 2}, Kind::kGrid, 108},
    {"TwoQuaternions", {3, 3, 3, 3, 3, 3, 3, 3}, Kind::kRandom, 109},
    {"TwoQuaternionsDuplicates", {3, 3, 3, 3, 3, 3, 3, 3}, Kind::kDuplicates, 110},
    {"LineQuaternionCircle", {1, 3, 3, 3, 3, 2}, Kind::kRandom, 111},
    {"LineQuaternionCircleGrid", {1, 3, 3, 3, 3, 2}, Kind::kGrid, 112},
};

class QelDifferentialTest : public testing::TestWithParam<DifferentialCase> {};

PointSet MakePoints(std::mt19937& rng, const Topology& topology, Kind kind, int n) {
  switch (kind) {
    case Kind::kDuplicates:
      return ZorvatTest::DuplicatePoints(rng, topology, n, std::max(1, n / 4));
    case Kind::kGrid:
      return ZorvatTest::GridPoints(rng, topology, n, 3);
    case Kind::kRandom:
      break;
  }
  return ZorvatTest::RandomPoints(rng, topology, n);
}

// Every 1-nearest and 5-nearest answer over ranges of many sizes equals the
// brute force's, bit for bit in the distance; a position must be one of the
// points at exactly that distance.
TEST_P(QelDifferentialTest, MatchesTheLeafScanBruteForce) {
  const DifferentialCase& c = GetParam();
  Topology topology = c.topology;
  const int dim = static_cast<int>(topology.size());
  for (const int size : {1, 2, 3, 15, 16, 17, 31, 32, 33, 255, 256, 257, 1000}) {
    const unsigned seed = c.seed * 7919u + static_cast<unsigned>(size);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", size " + std::to_string(size) + ", topology " +
                 ZorvatTest::Describe(topology));
    std::mt19937 rng(seed);
    Scale scale = ZorvatTest::RandomScales(rng, topology);
    // The range sits inside a larger block, so that positions are offset.
    const int start = 7;
    const int end = start + size;
    const PointSet points = MakePoints(rng, topology, c.kind, end + 5);
    PointArray block(points, dim);
    const int k = std::min(size, 5);
    QEL qel(block.get(), start, end, size, dim, topology.data(), scale.data(), k);
    ASSERT_EQ(qel.FirstNode(), start);
    ASSERT_EQ(qel.LastNode(), end - 1);
    for (int t = 0; t < 60; ++t) {
      // Half the queries are stored points (distance ties with duplicates).
      Point query =
          t % 2 ? points[std::uniform_int_distribution<int>(0, end + 4)(rng)] : MakePoints(rng, topology, c.kind, 1)[0];
      const std::vector<Neighbor> ranked = LeafRanking(points, start, end, query, topology, scale);
      double dist = -1;
      const int position = qel.NearestNeighbor(nullptr, scale.data(), query.data(), dist);
      ASSERT_EQ(dist, ReportedDistance(ranked[0].dist)) << "query " << t;
      const std::vector<int> tied = ZorvatTest::IndicesNear(ranked, ranked[0].dist);
      EXPECT_NE(std::find(tied.begin(), tied.end(), position), tied.end()) << "query " << t;

      std::vector<float> dists(k);
      std::vector<int> positions(k);
      qel.NearestNeighbor(nullptr, scale.data(), query.data(), k, dists.data(), positions.data());
      for (int i = 0; i < k; ++i) {
        ASSERT_EQ(dists[i], static_cast<float>(ReportedDistance(ranked[i].dist))) << "query " << t << ", entry " << i;
        const std::vector<int> at = ZorvatTest::IndicesNear(ranked, ranked[i].dist);
        EXPECT_NE(std::find(at.begin(), at.end(), positions[i]), at.end()) << "query " << t << ", entry " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MixedTopologies, QelDifferentialTest, testing::ValuesIn(kDifferentialCases), CaseName);

// ---- searches a visit limit stops --------------------------------------------

// Saves and restores the process-wide visit limit around each test.
class QelVisitLimitTest : public testing::Test {
 protected:
  QelVisitLimitTest() : saved_(QELmaxPtsVisited) {}
  ~QelVisitLimitTest() override { qelMaxPtsVisit(saved_); }

 private:
  int saved_;
};

TEST_F(QelVisitLimitTest, UnfilledEntriesReportNoPosition) {
  Topology topology{TOPO_R, TOPO_R};
  Scale scale{1, 1};
  const unsigned seed = 31;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const PointSet points = ZorvatTest::RandomPoints(rng, topology, 64);
  PointArray block(points, 2);
  QEL qel(block.get(), 32, 48, 16, 2, topology.data(), scale.data(), 8);
  Point query{0.5f, -0.25f};
  float dists[8];
  int positions[8];

  // A negative limit stops every split node at once: the root of sixteen
  // points is a split, so the search finds nothing at all.
  qelMaxPtsVisit(-1);
  double dist = 0;
  EXPECT_EQ(qel.NearestNeighbor(nullptr, scale.data(), query.data(), dist), -1);
  EXPECT_EQ(dist, kInf);
  qel.NearestNeighbor(nullptr, scale.data(), query.data(), 8, dists, positions);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(positions[i], -1) << "entry " << i;
    EXPECT_EQ(dists[i], std::numeric_limits<float>::infinity()) << "entry " << i;
  }

  // A limit of one point lets the search reach a few leaves, not eight: the
  // filled entries come first and are real, the rest report no position.
  qelMaxPtsVisit(1);
  qel.NearestNeighbor(nullptr, scale.data(), query.data(), 8, dists, positions);
  int filled = 0;
  while (filled < 8 && positions[filled] != -1) ++filled;
  EXPECT_GE(filled, 1);
  EXPECT_LT(filled, 8);
  for (int i = 0; i < filled; ++i) {
    EXPECT_GE(positions[i], 32);
    EXPECT_LE(positions[i], 47);
    EXPECT_LT(dists[i], std::numeric_limits<float>::infinity());
  }
  for (int i = filled; i < 8; ++i) {
    EXPECT_EQ(positions[i], -1) << "entry " << i;
    EXPECT_EQ(dists[i], std::numeric_limits<float>::infinity()) << "entry " << i;
  }

  // With the limit lifted the same query is answered in full again.
  qelMaxPtsVisit(0);
  const std::vector<Neighbor> ranked = LeafRanking(points, 32, 48, query, topology, scale);
  EXPECT_EQ(qel.NearestNeighbor(nullptr, scale.data(), query.data(), dist), ranked[0].index);
  EXPECT_EQ(dist, ReportedDistance(ranked[0].dist));
}

// ---- construction failure and fatal queries -----------------------------------

TEST(QelConstruction, CountsEveryConstructionAndSurvivesAFailedOne) {
  Topology topology{TOPO_R, TOPO_S1};
  Scale scale{1, 2};
  const unsigned seed = 41;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const PointSet points = ZorvatTest::RandomPoints(rng, topology, 20);
  PointArray block(points, 2);
  const int before = qelcount;
  { QEL qel(block.get(), 0, 20, 20, 2, topology.data(), scale.data(), 1); }
  EXPECT_EQ(qelcount, before + 1);

  // The hook fails the next construction after its buffers exist; the
  // sanitizer build's leak checker shows that none of them is left behind.
  qelFailNextQELForTesting();
  EXPECT_THROW(QEL(block.get(), 0, 20, 20, 2, topology.data(), scale.data(), 4), std::bad_alloc);
  EXPECT_EQ(qelcount, before + 2);

  // The hook is spent: the next construction succeeds and answers exactly.
  QEL qel(block.get(), 4, 20, 16, 2, topology.data(), scale.data(), 1);
  EXPECT_EQ(qelcount, before + 3);
  Point query{1.0f, 0.5f};
  const std::vector<Neighbor> ranked = LeafRanking(points, 4, 20, query, topology, scale);
  double dist = -1;
  qel.NearestNeighbor(nullptr, scale.data(), query.data(), dist);
  EXPECT_EQ(dist, ReportedDistance(ranked[0].dist));
}

// A negative dimension is an invalid array length: the caller gets the
// allocator's exception, which it can catch, and nothing is counted.
TEST(QelConstruction, NegativeDimensionThrowsTheInvalidLengthException) {
  Topology topology{TOPO_R, TOPO_S1};
  Scale scale{1, 2};
  const PointSet points{{0, 0}, {1, 1}};
  PointArray block(points, 2);
  const int before = qelcount;
  for (int dim : {-1, -4, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(dim);
    EXPECT_THROW(QEL(block.get(), 0, 2, 2, dim, topology.data(), scale.data(), 1), std::bad_array_new_length);
  }
  EXPECT_EQ(qelcount, before);
}

TEST(QelDeathTest, MoreNeighboursThanPointsEndsTheProcess) {
  Topology topology{TOPO_R};
  Scale scale{1};
  const PointSet points{{0}, {1}, {2}, {3}};
  PointArray block(points, 1);
  QEL qel(block.get(), 0, 4, 4, 1, topology.data(), scale.data(), 8);
  float query[1] = {0.5f};
  float dists[5];
  int positions[5];
  EXPECT_EXIT(
      qel.NearestNeighbor(nullptr, scale.data(), query, 5, dists, positions), testing::ExitedWithCode(1),
      testing::Eq(std::string(
          "k=5,poits=4QEL: ERROR------->Requesting more near neighbors than data points<-------------ERROR\n")));
}

// The vectors are checked before anything is allocated, so a zero dimension
// is reported instead of building points of no coordinates.
TEST(QelDeathTest, InvalidDimensionOrScaleEndsTheProcessWithAReport) {
  struct BadCase {
    const char* name;
    int dim;
    Topology topology;
    Scale scale;
    const char* message;
  };
  const BadCase kCases[] = {
      {"ZeroDimension", 0, {1}, {1}, "dimension must be at least 1"},
      {"NaNFactor", 2, {1, 2}, {1, std::nanf("")}, "scale factor that is NaN or infinite"},
      {"InfiniteFactor", 1, {1}, {-std::numeric_limits<float>::infinity()}, "scale factor that is NaN or infinite"},
  };
  const PointSet points{{0, 0}, {1, 1}};
  PointArray block(points, 2);
  for (const BadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Topology topology = c.topology;
    Scale scale = c.scale;
    EXPECT_EXIT(QEL(block.get(), 0, 2, 2, c.dim, topology.data(), scale.data(), 1), testing::ExitedWithCode(1),
                testing::Eq(std::string("QEL: ERROR------->") + c.message + "<-------------ERROR\n"));
  }
}

TEST(QelDeathTest, NonFiniteCoordinateEndsTheProcess) {
  Topology topology{TOPO_R, TOPO_S1};
  const float inf = std::numeric_limits<float>::infinity();
  struct BadCase { const char* name; PointSet points; Scale scale; };
  const BadCase kCases[] = {
      {"NaN", {{0, 0}, {std::nanf(""), 1}}, {1, 1}},
      {"Infinite", {{0, 0}, {1, -inf}}, {1, 1}},
      {"OverflowsWhenScaled", {{0, 0}, {1, 1e20f}}, {1, 1e20f}},
  };
  for (const BadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    PointArray block(c.points, 2);
    Scale scale = c.scale;
    EXPECT_EXIT(QEL(block.get(), 0, 2, 2, 2, topology.data(), scale.data(), 1), testing::ExitedWithCode(1),
                testing::Eq(std::string("QEL: ERROR------->non-finite coordinate (NaN or infinite, alone or "
                                        "scaled) in the points of a QEL<-------------ERROR\n")));
  }
}

}  // namespace
