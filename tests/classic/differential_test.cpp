// differential_test.cpp: kd-tree searches against a brute-force oracle, on
// random and degenerate points in mixed topologies, for every splitting rule
// and several bucket sizes.
//
// Trees are built directly over points scaled here, as the single-tree index
// would scale them. With eps = 0 a search must return exactly the k smallest
// of the oracle's leaf-step distances, bit for bit, each at a point that
// really has that distance; the same answers must also agree with a plain
// double-precision metric within float tolerance. With eps > 0 the i-th
// answer must be within a factor 1 + eps of the true i-th distance. Every case
// has a fixed seed, printed on failure, from which it can be replayed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "zorvat/kd_search.h"
#include "zorvat/kd_tree.h"
#include "support/oracle.h"
#include "support/points.h"

using namespace Zorvat;
using ZorvatTest::Point;
using ZorvatTest::PointSet;
using ZorvatTest::Scale;
using ZorvatTest::Topology;

namespace {

constexpr std::uint32_t kBaseSeed = 1000003;

struct Shape {
  const char* name;
  Topology topology;  // empty: a new random valid mix for every case
};

const Shape kShapes[] = {
    {"TwoLines", {1, 1}},
    {"LinesAndCircle", {1, 1, 2}},
    {"LinesAndBlock", {1, 1, 1, 3, 3, 3, 3}},
    {"SevenCircles", {2, 2, 2, 2, 2, 2, 2}},
    {"TwoBlocks", {3, 3, 3, 3, 3, 3, 3, 3}},
    {"LineBlockCircle", {1, 3, 3, 3, 3, 2}},
    {"RandomMixA", {}},
    {"RandomMixB", {}},
    {"RandomMixC", {}},
};

// Near duplicates are points a tiny step apart, queried a tiny step away
// from them: there the float evaluation of a quaternion block's angle (an arc
// cosine near 1) is off by up to about 1e-3, more than the difference between
// the candidates, so the leaf's own ranking is noise. For them the search is
// checked against the double-precision metric within float tolerance, never
// bit for bit against the leaf's steps.
enum class Kind { kRandom, kDuplicates, kGrid, kNearDuplicates };
const Kind kKinds[] = {Kind::kRandom, Kind::kDuplicates, Kind::kGrid, Kind::kNearDuplicates};
const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kRandom:
      return "random";
    case Kind::kDuplicates:
      return "duplicates";
    case Kind::kGrid:
      return "grid";
    case Kind::kNearDuplicates:
      break;
  }
  return "near duplicates";
}

const int kSizes[] = {1, 2, 3, 8, 31, 90};
constexpr int kGridLevels = 2;

PointSet MakePoints(std::mt19937& rng, const Topology& topology, Kind kind, int n, double spread) {
  switch (kind) {
    case Kind::kDuplicates:
      return ZorvatTest::DuplicatePoints(rng, topology, n, 1 + n / 4);
    case Kind::kGrid:
      return ZorvatTest::GridPoints(rng, topology, n, kGridLevels);
    case Kind::kNearDuplicates:
      return ZorvatTest::NearDuplicatePoints(rng, topology, n, 1 + n / 8, spread);
    case Kind::kRandom:
      break;
  }
  return ZorvatTest::RandomPoints(rng, topology, n);
}

// The split nodes of a built tree, in depth-first order.
void CollectSplits(QELkd_node* node, std::vector<const QELkd_split*>& out) {
  const auto* split = dynamic_cast<const QELkd_split*>(node);
  if (split == nullptr) return;
  out.push_back(split);
  CollectSplits(split->lo_child, out);
  CollectSplits(split->hi_child, out);
}

bool IsScalar(int code) { return code == TOPO_R || code == TOPO_S1; }

// Queries that reach the corners of the descent: random ones, stored points
// (with quaternion blocks of either sign), points on cut planes and on cell
// faces. Only line and circle coordinates are moved onto planes, since
// moving one coordinate of a block would leave the unit sphere.
std::vector<Point> MakeQueries(std::mt19937& rng, const Topology& topology, const Scale& scale, Kind kind,
                               double spread, const PointSet& raw, const PointSet& scaled, const QELkd_tree& tree) {
  const int dim = static_cast<int>(topology.size());
  std::uniform_int_distribution<int> pick_point(0, static_cast<int>(scaled.size()) - 1);
  const auto fresh = [&] {
    switch (kind) {
      case Kind::kGrid:
        return ZorvatTest::ScalePoint(ZorvatTest::GridPoint(rng, topology, kGridLevels), scale);
      case Kind::kNearDuplicates:
        return ZorvatTest::ScalePoint(ZorvatTest::Perturb(rng, topology, raw[pick_point(rng)], spread), scale);
      case Kind::kRandom:
      case Kind::kDuplicates:
        break;
    }
    return ZorvatTest::ScalePoint(ZorvatTest::RandomPoint(rng, topology), scale);
  };
  std::vector<Point> queries = {fresh(), fresh()};

  Point stored = scaled[pick_point(rng)];
  ZorvatTest::FlipQuaternionSigns(rng, topology, stored);
  queries.push_back(stored);

  std::vector<const QELkd_split*> splits;
  CollectSplits(tree.root, splits);
  std::vector<const QELkd_split*> scalar_splits;
  for (const QELkd_split* s : splits)
    if (IsScalar(topology[s->cut_coord])) scalar_splits.push_back(s);
  std::vector<int> scalar_coords;
  for (int d = 0; d < dim; ++d)
    if (IsScalar(topology[d])) scalar_coords.push_back(d);
  if (scalar_coords.empty()) return queries;

  std::uniform_int_distribution<int> pick_coord(0, static_cast<int>(scalar_coords.size()) - 1);
  std::bernoulli_distribution low(0.5);
  Point face = fresh();
  const int d = scalar_coords[pick_coord(rng)];
  face[d] = low(rng) ? tree.box_lo[d] : tree.box_hi[d];
  queries.push_back(face);
  if (scalar_splits.empty()) return queries;

  std::uniform_int_distribution<int> pick_split(0, static_cast<int>(scalar_splits.size()) - 1);
  for (int i = 0; i < 2; ++i) {
    const QELkd_split* s = scalar_splits[pick_split(rng)];
    Point on_cut = i == 0 ? fresh() : scaled[pick_point(rng)];
    on_cut[s->cut_coord] = s->cut_value;
    queries.push_back(on_cut);
    Point on_face = fresh();
    on_face[s->cut_coord] = low(rng) ? s->lo_bound : s->hi_bound;
    queries.push_back(on_face);
  }
  return queries;
}

std::string DescribePoint(const Point& p) {
  std::ostringstream out;
  out.precision(9);
  for (std::size_t i = 0; i < p.size(); ++i) out << (i ? " " : "") << p[i];
  return out.str();
}

// One search, checked against the oracle. leaf holds every point's leaf-step
// distance to the query, sorted; reference the double-precision distances,
// sorted. leaf_exact says whether the leaf's ranking is to be matched bit for
// bit (all kinds but near duplicates).
void CheckSearch(QELkd_tree& tree, const PointSet& scaled, const Topology& topology, const Scale& scale,
                 const Point& query, int k, double eps, bool leaf_exact,
                 const std::vector<ZorvatTest::Neighbor>& leaf, const std::vector<ZorvatTest::Neighbor>& reference) {
  const int n = static_cast<int>(scaled.size());
  std::vector<int> idx(k, -7);
  std::vector<float> dist(k, -7.0f);
  Point q = query;
  tree.qelkSearch(q.data(), k, idx.data(), dist.data(), eps);
  SCOPED_TRACE(testing::Message() << "k=" << k << " eps=" << eps);

  std::vector<bool> seen(n, false);
  for (int i = 0; i < k; ++i) {
    ASSERT_TRUE(idx[i] >= 0 && idx[i] < n) << "position " << i << " holds " << idx[i];
    ASSERT_FALSE(seen[idx[i]]) << "point " << idx[i] << " returned twice";
    seen[idx[i]] = true;
    // The reported distance is the point's own: a tree must not mix up
    // distances and point numbers.
    EXPECT_EQ(ZorvatTest::LeafSquaredDistance(q.data(), scaled[idx[i]].data(), topology, scale), dist[i])
        << "position " << i;
    if (i > 0) {
      EXPECT_LE(dist[i - 1], dist[i]) << "position " << i;
    }
  }

  const ZorvatTest::Tolerance tol = ZorvatTest::FloatTolerance(topology, scale);
  if (eps == 0) {
    if (leaf_exact) {
      for (int i = 0; i < k; ++i)
        EXPECT_EQ(leaf[i].dist, static_cast<double>(dist[i]))
            << "position " << i << ": point " << idx[i] << " instead of " << leaf[i].index;
      if (!ZorvatTest::MinimumIsTied(leaf)) {
        EXPECT_EQ(leaf[0].index, idx[0]);
      } else {
        const std::vector<int> tied = ZorvatTest::IndicesNear(leaf, leaf[0].dist);
        EXPECT_NE(tied.end(), std::find(tied.begin(), tied.end(), idx[0]));
      }
    }
    for (int i = 0; i < k; ++i)
      EXPECT_TRUE(ZorvatTest::WithinTolerance(std::sqrt(dist[i]), std::sqrt(reference[i].dist), tol))
          << "position " << i << ": " << std::sqrt(dist[i]) << " against " << std::sqrt(reference[i].dist);
  } else if (leaf_exact) {
    // Rounding of the box distances is allowed for by a relative slack of a
    // few float steps.
    const double factor = (1 + eps) * (1 + eps) * (1 + 1e-5);
    for (int i = 0; i < k; ++i) EXPECT_LE(dist[i], factor * leaf[i].dist + 1e-12) << "position " << i;
  } else {
    for (int i = 0; i < k; ++i)
      EXPECT_LE(std::sqrt(dist[i]), (1 + eps) * std::sqrt(reference[i].dist) + tol.absolute) << "position " << i;
  }
}

class Differential : public testing::TestWithParam<std::tuple<int, int>> {
 protected:
  void SetUp() override {
    saved_limit_ = QELmaxPtsVisited;
    qelMaxPtsVisit(0);
  }
  void TearDown() override { qelMaxPtsVisit(saved_limit_); }

  // Every shape, kind and size once, each with its own seed, searched for
  // k = 1, a few and all, under each eps.
  void RunCases(const std::vector<double>& eps_values) {
    const int rule = std::get<0>(GetParam());
    const int bucket = std::get<1>(GetParam());
    std::uint32_t case_number = 0;
    for (const Shape& shape : kShapes) {
      for (const Kind kind : kKinds) {
        for (const int n : kSizes) {
          const std::uint32_t seed = kBaseSeed + 100000u * static_cast<std::uint32_t>(rule) +
                                     1000u * static_cast<std::uint32_t>(bucket) + case_number++;
          std::mt19937 rng(seed);
          const Topology topology = shape.topology.empty() ? ZorvatTest::RandomTopology(rng, 12) : shape.topology;
          const int dim = static_cast<int>(topology.size());
          Scale scale = ZorvatTest::RandomScales(rng, topology);
          const double spread = std::pow(10.0, std::uniform_real_distribution<double>(-6, -2)(rng));
          const PointSet raw = MakePoints(rng, topology, kind, n, spread);
          const PointSet scaled = ZorvatTest::ScalePoints(raw, scale);
          SCOPED_TRACE(testing::Message() << "seed=" << seed << " rule=" << rule << " bucket=" << bucket
                                          << " shape=" << shape.name << " topology="
                                          << ZorvatTest::Describe(topology) << " kind=" << Name(kind)
                                          << " n=" << n);

          const ZorvatTest::PointArray array(scaled, dim);
          Topology tree_topology = topology;
          QELkd_tree tree(array.get(), n, dim, scale.data(), tree_topology.data(), bucket,
                          static_cast<QELsplitRule>(rule));
          const std::vector<Point> queries = MakeQueries(rng, topology, scale, kind, spread, raw, scaled, tree);
          for (std::size_t qi = 0; qi < queries.size(); ++qi) {
            const Point& q = queries[qi];
            SCOPED_TRACE(testing::Message() << "query " << qi << ": " << DescribePoint(q));
            const auto leaf = ZorvatTest::KNearest(n, n, [&](int i) {
              return ZorvatTest::LeafSquaredDistance(q.data(), scaled[i].data(), topology, scale);
            });
            const auto reference = ZorvatTest::KNearest(n, n, [&](int i) {
              return ZorvatTest::ReferenceSquaredDistanceScaled(q.data(), scaled[i].data(), topology, scale);
            });
            for (const int k : {1, std::min(4, n), n})
              for (const double eps : eps_values) CheckSearch(tree, scaled, topology, scale, q, k, eps, kind != Kind::kNearDuplicates, leaf,
                                                        reference);
            if (HasFailure()) return;  // one replayable failure, not a flood
          }
        }
      }
    }
  }

 private:
  int saved_limit_ = 0;
};

TEST_P(Differential, ExactSearchReturnsTheKNearest) { RunCases({0.0}); }

TEST_P(Differential, ApproximateSearchStaysWithinTheErrorFactor) { RunCases({0.05, 0.5, 3.0}); }

// ---- factors at the edges and values near the float limits ---------------------

// Zero factors (their coordinates count for nothing), negative ones (they
// count as their magnitude), tiny ones, huge ones whose squared distances or
// block dot products overflow float, and line values near FLT_MAX, under
// every rule and a few bucket sizes. Every search with eps = 0 must name k
// distinct points, each the i-th nearest under the double reference within
// float tolerance; where the leaf steps give a finite distance, the reported
// one must be it, bit for bit.
struct EdgeCase {
  const char* name;
  Topology topology;
  Scale scale;
  float line_value_low;  // when nonzero, line values are drawn from [low, high]
  float line_value_high;
  bool both_signs;  // and then given a random sign
};

const EdgeCase kEdgeCases[] = {
    {"ZeroFactors", {1, 2, 3, 3, 3, 3, 1}, {0, 1, 0, 0, 0, 0, 1}, 0, 0, false},
    {"ZeroBlockOnly", {1, 3, 3, 3, 3}, {1, 0, 0, 0, 0}, 0, 0, false},
    {"NegativeFactors", {1, 2, 3, 3, 3, 3, 2}, {-1.5f, -2, -0.5f, -0.5f, -0.5f, -0.5f, 1}, 0, 0, false},
    {"TinyFactors", {1, 3, 3, 3, 3, 2}, {1e-8f, 1e-15f, 1e-15f, 1e-15f, 1e-15f, 1e-10f}, 0, 0, false},
    {"SmallestBlockFactor", {3, 3, 3, 3}, {1e-16f, 1e-16f, 1e-16f, 1e-16f}, 0, 0, false},
    {"HugeLinesAndCircle", {1, 1, 2}, {3e19f, -1e19f, 1e19f}, 0, 0, false},
    {"HugeBlock", {1, 3, 3, 3, 3}, {1, 1e20f, 1e20f, 1e20f, 1e20f}, 0, 0, false},
    {"NearTheFloatLimit", {1, 2, 1}, {1, 1, 1}, 1.8e38f, 3.3e38f, false},
    {"BothSignsNearTheLimit", {1}, {1}, 1e38f, 3.3e38f, true},
};

ZorvatTest::Tolerance EdgeTolerance(const Topology& topology, const Scale& scale) {
  ZorvatTest::Tolerance tol{0, 1e-5};
  for (const int k : ZorvatTest::TermStarts(topology)) {
    const double s = std::fabs(static_cast<double>(scale[k]));
    tol.absolute += topology[k] == TOPO_P3 ? 2e-3 * s : 1e-6 * s;
  }
  return tol;
}

class DifferentialEdges : public testing::TestWithParam<std::tuple<int, int>> {
 protected:
  void SetUp() override {
    saved_limit_ = QELmaxPtsVisited;
    qelMaxPtsVisit(0);
  }
  void TearDown() override { qelMaxPtsVisit(saved_limit_); }

 private:
  int saved_limit_ = 0;
};

TEST_P(DifferentialEdges, EveryQueryNamesTheNearestPoints) {
  const int rule = std::get<0>(GetParam());
  const int bucket = std::get<1>(GetParam());
  std::uint32_t case_number = 0;
  for (const EdgeCase& c : kEdgeCases) {
    const std::uint32_t seed = kBaseSeed + 7000000u + 1000u * static_cast<std::uint32_t>(rule) +
                               100u * static_cast<std::uint32_t>(bucket) + case_number++;
    SCOPED_TRACE(testing::Message() << "seed=" << seed << " case=" << c.name);
    std::mt19937 rng(seed);
    const int dim = static_cast<int>(c.topology.size());
    const int n = 150;
    PointSet scaled = ZorvatTest::ScalePoints(ZorvatTest::RandomPoints(rng, c.topology, n + 20), c.scale);
    if (c.line_value_low != 0) {
      std::uniform_real_distribution<float> line(c.line_value_low, c.line_value_high);
      std::bernoulli_distribution negative(0.5);
      for (Point& p : scaled)
        for (int d = 0; d < dim; ++d)
          if (c.topology[d] == TOPO_R) p[d] = (c.both_signs && negative(rng) ? -1 : 1) * line(rng);
    }
    // The last 20 are queries, near the points or far beyond them.
    std::vector<Point> queries(scaled.begin() + n, scaled.end());
    scaled.resize(n);
    queries.push_back(scaled[3]);
    for (Point& q : std::vector<Point>{queries[0], queries[1]}) {
      for (int d = 0; d < dim; ++d)
        if (c.topology[d] == TOPO_R) q[d] = -3.3e38f;
      queries.push_back(q);
    }
    const ZorvatTest::PointArray array(scaled, dim);
    Topology tree_topology = c.topology;
    Scale tree_scale = c.scale;
    QELkd_tree tree(array.get(), n, dim, tree_scale.data(), tree_topology.data(), bucket,
                    static_cast<QELsplitRule>(rule));
    const ZorvatTest::Tolerance tol = EdgeTolerance(c.topology, c.scale);
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      Point q = queries[qi];
      SCOPED_TRACE(testing::Message() << "query " << qi << ": " << DescribePoint(q));
      const auto reference = ZorvatTest::KNearest(n, n, [&](int i) {
        return ZorvatTest::ReferenceSquaredDistanceScaled(q.data(), scaled[i].data(), c.topology, c.scale);
      });
      for (const int k : {1, 4}) {
        std::vector<int> idx(k, -2);
        std::vector<float> dist(k, -2);
        tree.qelkSearch(q.data(), k, idx.data(), dist.data(), 0);
        for (int i = 0; i < k; ++i) {
          ASSERT_GE(idx[i], 0) << "entry " << i << " of " << k;
          ASSERT_LT(idx[i], n);
          for (int j = 0; j < i; ++j) EXPECT_NE(idx[j], idx[i]);
          const double own =
              ZorvatTest::ReferenceSquaredDistanceScaled(q.data(), scaled[idx[i]].data(), c.topology, c.scale);
          EXPECT_TRUE(ZorvatTest::WithinTolerance(std::sqrt(own), std::sqrt(reference[i].dist), tol))
              << "entry " << i << ": point " << idx[i] << " at " << std::sqrt(own) << ", the " << i
              << "-th nearest at " << std::sqrt(reference[i].dist);
          const float leaf = ZorvatTest::LeafSquaredDistance(q.data(), scaled[idx[i]].data(), c.topology, c.scale);
          if (std::isfinite(leaf)) {
            EXPECT_EQ(leaf, dist[i]) << "entry " << i;
          }
        }
      }
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RulesAndBuckets, DifferentialEdges,
                         testing::Combine(testing::Range(0, 6), testing::Values(1, 8)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return "Rule" + std::to_string(std::get<0>(info.param)) + "Bucket" +
                                  std::to_string(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(RulesAndBuckets, Differential,
                         testing::Combine(testing::Range(0, 6), testing::Values(1, 2, 8)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return "Rule" + std::to_string(std::get<0>(info.param)) + "Bucket" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
