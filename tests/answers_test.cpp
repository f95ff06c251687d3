// answers_test.cpp: the answers of a fixed large workload, folded into one
// 64-bit hash per scenario and compared with the hashes this code gave when
// the workload was first recorded.
//
// The other suites check that answers are right; this one checks that they
// never move, so that work on speed and memory can be shown to leave every
// answer bit for bit where it was. Each scenario draws fixed-seed points in
// one space (or a degenerate set full of ties) and runs
//   - kd-tree searches under every splitting rule and bucket sizes 1, 2 and
//     8, for k = 1 and 5 and eps = 0 and 0.5;
//   - 1-nearest and k-nearest queries of the scaled single-tree index;
//   - a growing index queried after every insertion, as a sampling planner
//     grows its tree; one scenario runs it under a visit limit.
// Every returned index, the exact bit pattern of every returned distance and,
// after each tree search, QELptsVisited (which says which nodes the search
// reached, so the visiting order and the pruning are pinned too) go into the
// hash. The generator is a SplitMix64 of our own, so the points do not depend
// on the standard library's distributions.
//
// A hash that changes means some answer, tie or visit count changed. The
// failure prints the new hash; it is never to be pasted in unless the change
// of answers is intended and explained.
//
// The tree's data constructor builds its hierarchy with its own builder; a
// second group of tests checks that it is, node for node, the one the plain
// recursive builder rkd_tree makes with the splitting rules themselves, on
// the same scenarios and on cells that NaN and infinite values leave
// undivided, and that the tree's copy of its points follows point_index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "MultiQEL.h"
#include "QEL.h"
#include "kd_search.h"
#include "kd_split.h"
#include "kd_tree.h"
#include "nn.h"

using namespace Zorvat;

namespace {

// ---- generator and hash --------------------------------------------------------

class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1), 53 bits.
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

// FNV-1a over the bytes of every value folded in.
class Hash {
 public:
  void bytes(const void* data, std::size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      value_ ^= p[i];
      value_ *= 0x100000001B3ull;
    }
  }
  void add(int v) { bytes(&v, sizeof v); }
  void add(float v) { bytes(&v, sizeof v); }  // the bit pattern, -0 and NaN included
  void add(double v) { bytes(&v, sizeof v); }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0xCBF29CE484222325ull;
};

std::string Hex(std::uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016" PRIX64 "ull", v);
  return text;
}

// ---- scenarios -----------------------------------------------------------------

enum class Kind { kRandom, kDuplicates, kGrid };

struct Scenario {
  const char* name;
  std::vector<int> topology;
  std::vector<float> scale;
  Kind kind;
  std::uint64_t seed;
  // Hashes recorded from the code as it answered when this test was written.
  std::uint64_t tree_hash;
  std::uint64_t qel_hash;
  std::uint64_t growing_hash;
};

const Scenario kScenarios[] = {
    {"R2", {1, 1}, {1, 1}, Kind::kRandom, 11,
     0xEB98995E104A8734ull, 0x7B796E058FDBE051ull, 0xC71C82397B164328ull},
    {"R3", {1, 1, 1}, {1, 1, 1}, Kind::kRandom, 12,
     0x3ED2D7FC8BA9C3B5ull, 0x2E2F725A825FEAD9ull, 0xF43E49B1B316A664ull},
    {"R6", {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, Kind::kRandom, 13,
     0xBA9B8FBA2702964Full, 0xC4D04CE8C87B785Aull, 0x5CD03DA127D5B707ull},
    {"SE2", {1, 1, 2}, {1, 1, 2}, Kind::kRandom, 14,
     0xC73340AA30DCDE2Full, 0x82702365566F5463ull, 0x0344DB49BB177E3Cull},
    {"SE3", {1, 1, 1, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1, 1}, Kind::kRandom, 15,
     0x8AC175A7C8416192ull, 0x3DF7BD75F1BD893Dull, 0x143BBD50964FA234ull},
    {"SE3HalfBlock", {1, 1, 1, 3, 3, 3, 3}, {1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f}, Kind::kRandom, 16,
     0xBAA0E0CA200CC986ull, 0x6015885B2949D696ull, 0x455CC37E3A6ADFB7ull},
    {"ARM7", {2, 2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1}, Kind::kRandom, 17,
     0x95725BF707E18066ull, 0x1FB7B880D523F0FDull, 0x0FD10533F2BCB85Aull},
    {"LineBlockCircle", {1, 3, 3, 3, 3, 2}, {2, 1, 1, 1, 1, 0.5f}, Kind::kRandom, 18,
     0x3C3529EF2792F15Cull, 0x1C79C724BC2C5825ull, 0x5CF794A7E172A8E7ull},
    {"DuplicatesMixed", {1, 3, 3, 3, 3, 2}, {1, 1, 1, 1, 1, 1}, Kind::kDuplicates, 19,
     0x48740F4A240A0023ull, 0x4AD07DDC389445DBull, 0x1A68CA522CAFF917ull},
    {"DuplicatesSE2", {1, 1, 2}, {1, 1, 1}, Kind::kDuplicates, 20,
     0x927FA140BE843683ull, 0x37732C4D2432E8E9ull, 0x6F6B5A83BC6CFD4Cull},
    {"GridR3", {1, 1, 1}, {1, 1, 1}, Kind::kGrid, 21,
     0x2B289B30618EC9AFull, 0xFE1190D641155622ull, 0x0404CA66B8709AD6ull},
    {"GridMixed", {1, 3, 3, 3, 3, 2}, {1, 1, 1, 1, 1, 1}, Kind::kGrid, 22,
     0x762AB0D8A7E2D945ull, 0xB353C0B5846DD4CEull, 0x3909BAF3D0A67E59ull},
};

// The growing index under a visit limit: every tree search stops early, so
// the answers depend on the exact order in which nodes are visited.
const char* const kLimitedScenario = "SE3";
constexpr int kVisitLimit = 12;
constexpr std::uint64_t kLimitedGrowingHash = 0x90138F910739C6EDull;

constexpr int kTreePoints = 2000;
constexpr int kTreeQueries = 80;
constexpr int kQelPoints = 5000;
constexpr int kQelQueries = 1000;
constexpr int kGrowingPoints = 4000;
constexpr int kNeighbours = 5;
constexpr int kDistinct = 40;  // distinct points of a duplicate set
constexpr int kGridLevels = 2;

int Dim(const Scenario& s) { return static_cast<int>(s.topology.size()); }

// One unscaled point: lines in [-10, 10), circles in [-pi, pi), quaternion
// blocks uniform on the unit sphere with either sign.
void RandomPoint(SplitMix& rng, const Scenario& s, float* p) {
  const int dim = Dim(s);
  for (int i = 0; i < dim;) {
    if (s.topology[i] == TOPO_P3) {
      double v[4];
      double norm2;
      do {
        norm2 = 0;
        for (double& x : v) {
          x = rng.uniform(-1, 1);
          norm2 += x * x;
        }
      } while (norm2 > 1 || norm2 < 1e-6);
      const double norm = std::sqrt(norm2);
      for (int c = 0; c < 4; ++c) p[i + c] = static_cast<float>(v[c] / norm);
      i += 4;
    } else if (s.topology[i] == TOPO_S1) {
      float a = static_cast<float>(rng.uniform(-3.141592653589793, 3.141592653589793));
      if (a >= 3.1415927f) a = -3.1415927f;
      p[i++] = a;
    } else {
      p[i++] = static_cast<float>(rng.uniform(-10, 10));
    }
  }
}

// A grid point: integers -levels .. levels on lines, multiples of pi/levels
// on circles, one of the 24 quaternions with entries 0 and +-1 or all +-1/2.
void GridPoint(SplitMix& rng, const Scenario& s, float* p) {
  const int dim = Dim(s);
  for (int i = 0; i < dim;) {
    if (s.topology[i] == TOPO_P3) {
      const int pick = rng.below(24);
      if (pick < 8) {
        for (int c = 0; c < 4; ++c) p[i + c] = 0;
        p[i + pick / 2] = pick % 2 ? -1.0f : 1.0f;
      } else {
        for (int c = 0; c < 4; ++c) p[i + c] = ((pick - 8) >> c) & 1 ? -0.5f : 0.5f;
      }
      i += 4;
    } else if (s.topology[i] == TOPO_S1) {
      p[i++] = static_cast<float>((rng.below(2 * kGridLevels) - kGridLevels) * 3.141592653589793 / kGridLevels);
    } else {
      p[i++] = static_cast<float>(rng.below(2 * kGridLevels + 1) - kGridLevels);
    }
  }
}

// n unscaled points of the scenario's kind, point i at coords[i * dim].
std::vector<float> MakePoints(SplitMix& rng, const Scenario& s, int n) {
  const int dim = Dim(s);
  std::vector<float> coords(static_cast<std::size_t>(n) * dim);
  std::vector<float> pool(static_cast<std::size_t>(kDistinct) * dim);
  if (s.kind == Kind::kDuplicates)
    for (int j = 0; j < kDistinct; ++j) RandomPoint(rng, s, &pool[j * dim]);
  for (int i = 0; i < n; ++i) {
    float* p = &coords[static_cast<std::size_t>(i) * dim];
    if (s.kind == Kind::kRandom) {
      RandomPoint(rng, s, p);
    } else if (s.kind == Kind::kGrid) {
      GridPoint(rng, s, p);
    } else {
      const float* src = &pool[rng.below(kDistinct) * dim];
      const bool flip = rng.below(2) != 0;
      for (int c = 0; c < dim; ++c) p[c] = (flip && s.topology[c] == TOPO_P3) ? -src[c] : src[c];
    }
  }
  return coords;
}

// A query: a fresh point of the same kind, a stored point (exact ties with
// its duplicates), or a stored point with every quaternion block negated.
void MakeQuery(SplitMix& rng, const Scenario& s, const std::vector<float>& coords, int stored, float* q) {
  const int dim = Dim(s);
  const int pick = stored > 0 ? rng.below(3) : 0;
  if (pick == 0) {
    if (s.kind == Kind::kGrid)
      GridPoint(rng, s, q);
    else
      RandomPoint(rng, s, q);
    return;
  }
  const float* src = &coords[static_cast<std::size_t>(rng.below(stored)) * dim];
  for (int c = 0; c < dim; ++c) q[c] = (pick == 2 && s.topology[c] == TOPO_P3) ? -src[c] : src[c];
}

// A qelAllocPts array filled from coords.
class PointArray {
 public:
  PointArray(const std::vector<float>& coords, int n, int dim) : pts_(qelAllocPts(n, dim)) {
    std::memcpy(pts_[0], coords.data(), sizeof(float) * static_cast<std::size_t>(n) * dim);
  }
  ~PointArray() { qelDeallocPts(pts_); }
  PointArray(const PointArray&) = delete;  // two owners would free the block twice
  PointArray& operator=(const PointArray&) = delete;
  QELpts get() const { return pts_; }

 private:
  QELpts pts_;
};

// ---- the three workloads -------------------------------------------------------

// kd-trees over points scaled as the single-tree index scales them, searched
// under every rule, bucket size, k and eps; plus one query with a NaN
// coordinate per tree, which finds nothing.
std::uint64_t TreeHash(const Scenario& s) {
  const int dim = Dim(s);
  SplitMix rng(s.seed);
  std::vector<float> coords = MakePoints(rng, s, kTreePoints);
  std::vector<float> queries(static_cast<std::size_t>(kTreeQueries) * dim);
  for (int j = 0; j < kTreeQueries; ++j) MakeQuery(rng, s, coords, kTreePoints, &queries[j * dim]);
  // Points and queries go through the same float product, so a query drawn
  // at a stored point lands on its scaled copy bit for bit.
  for (std::size_t i = 0; i < coords.size(); ++i) coords[i] *= s.scale[i % dim];
  for (std::size_t i = 0; i < queries.size(); ++i) queries[i] *= s.scale[i % dim];
  PointArray pts(coords, kTreePoints, dim);
  std::vector<float> scale = s.scale;
  std::vector<int> topology = s.topology;
  Hash hash;
  int idx[kNeighbours];
  float dd[kNeighbours];
  std::vector<float> nan_query(dim, 0.0f);
  nan_query[dim - 1] = std::numeric_limits<float>::quiet_NaN();
  for (int rule = 0; rule <= 5; ++rule) {
    for (const int bucket : {1, 2, 8}) {
      QELkd_tree tree(pts.get(), kTreePoints, dim, scale.data(), topology.data(), bucket,
                      static_cast<QELsplitRule>(rule));
      for (const int k : {1, kNeighbours}) {
        for (const double eps : {0.0, 0.5}) {
          for (int j = 0; j < kTreeQueries; ++j) {
            tree.qelkSearch(&queries[j * dim], k, idx, dd, eps);
            for (int i = 0; i < k; ++i) {
              hash.add(idx[i]);
              hash.add(dd[i]);
            }
            hash.add(QELptsVisited);
          }
        }
      }
      tree.qelkSearch(nan_query.data(), 1, idx, dd, 0.0);
      hash.add(idx[0]);
      hash.add(dd[0]);
      hash.add(QELptsVisited);
    }
  }
  return hash.value();
}

// The scaled single-tree index over a range of a larger block: 1-nearest and
// k-nearest queries.
std::uint64_t QelHash(const Scenario& s) {
  const int dim = Dim(s);
  SplitMix rng(s.seed + 1000);
  const int offset = 16;  // the range starts inside the block, as a slot's tree does
  const std::vector<float> coords = MakePoints(rng, s, kQelPoints + offset);
  PointArray pts(coords, kQelPoints + offset, dim);
  std::vector<float> scale = s.scale;
  std::vector<int> topology = s.topology;
  QEL qel(pts.get(), offset, offset + kQelPoints, kQelPoints, dim, topology.data(), scale.data(), kNeighbours);
  Hash hash;
  std::vector<float> q(dim);
  float dists[kNeighbours];
  int positions[kNeighbours];
  for (int j = 0; j < kQelQueries; ++j) {
    MakeQuery(rng, s, coords, kQelPoints + offset, q.data());
    double dist = -1;
    hash.add(qel.NearestNeighbor(topology.data(), scale.data(), q.data(), dist));
    hash.add(dist);
    hash.add(QELptsVisited);
    qel.NearestNeighbor(topology.data(), scale.data(), q.data(), kNeighbours, dists, positions);
    for (int i = 0; i < kNeighbours; ++i) {
      hash.add(positions[i]);
      hash.add(dists[i]);
    }
    hash.add(QELptsVisited);
  }
  return hash.value();
}

// A growing index: each step inserts a point and then asks for the nearest
// stored point to a fresh query, so that every rebuild and every scan length
// from 0 to 15 is met.
std::uint64_t GrowingHash(const Scenario& s) {
  const int dim = Dim(s);
  SplitMix rng(s.seed + 2000);
  const std::vector<float> coords = MakePoints(rng, s, kGrowingPoints);
  std::vector<float> scale = s.scale;
  std::vector<int> topology = s.topology;
  MultiQEL<int> index(dim, kGrowingPoints, topology.data(), scale.data());
  Hash hash;
  std::vector<float> point(dim);
  std::vector<float> q(dim);
  for (int i = 0; i < kGrowingPoints; ++i) {
    for (int c = 0; c < dim; ++c) point[c] = coords[static_cast<std::size_t>(i) * dim + c];
    index.InsertPoint(point.data(), 7 * i + 3);
    MakeQuery(rng, s, coords, i + 1, q.data());
    int position = -2;
    double distance = -1;
    hash.add(index.NearestNeighbor(q.data(), position, distance));
    hash.add(position);
    hash.add(distance);
  }
  return hash.value();
}

std::string Trace(const Scenario& s) { return std::string(s.name) + " seed " + std::to_string(s.seed); }

// ---- the data constructor against rkd_tree -------------------------------------

// Two hierarchies node for node: the same kinds, cuts, bounds and block
// fields bit for bit, and leaves over the same stretches of their trees'
// index arrays.
void ExpectSameNodes(const QELkd_node* a, const int* a_index, const QELkd_node* b, const int* b_index,
                     const std::vector<int>& topology, int& mismatches) {
  if (mismatches > 0) return;
  if ((a == KD_TRIVIAL) != (b == KD_TRIVIAL)) {
    ++mismatches;
    ADD_FAILURE() << "KD_TRIVIAL in one tree only";
    return;
  }
  if (a == KD_TRIVIAL) return;
  const auto* leaf_a = dynamic_cast<const QELkd_leaf*>(a);
  const auto* leaf_b = dynamic_cast<const QELkd_leaf*>(b);
  if ((leaf_a == nullptr) != (leaf_b == nullptr)) {
    ++mismatches;
    ADD_FAILURE() << "a leaf in one tree, a split node in the other";
    return;
  }
  if (leaf_a != nullptr) {
    if (leaf_a->count != leaf_b->count || leaf_a->indices - a_index != leaf_b->indices - b_index) {
      ++mismatches;
      ADD_FAILURE() << "leaves differ";
    }
    return;
  }
  const auto* split_a = dynamic_cast<const QELkd_split*>(a);
  const auto* split_b = dynamic_cast<const QELkd_split*>(b);
  ASSERT_NE(split_a, nullptr);
  ASSERT_NE(split_b, nullptr);
  bool same = split_a->cut_coord == split_b->cut_coord &&
              std::memcmp(&split_a->cut_value, &split_b->cut_value, sizeof(float)) == 0 &&
              std::memcmp(&split_a->lo_bound, &split_b->lo_bound, sizeof(float)) == 0 &&
              std::memcmp(&split_a->hi_bound, &split_b->hi_bound, sizeof(float)) == 0;
  if (same && topology[split_a->cut_coord] == TOPO_P3)
    same = std::memcmp(split_a->block_coords, split_b->block_coords, sizeof split_a->block_coords) == 0 &&
           std::memcmp(split_a->block_bounds, split_b->block_bounds, sizeof split_a->block_bounds) == 0;
  if (!same) {
    ++mismatches;
    ADD_FAILURE() << "split nodes differ";
    return;
  }
  ExpectSameNodes(split_a->lo_child, a_index, split_b->lo_child, b_index, topology, mismatches);
  ExpectSameNodes(split_a->hi_child, a_index, split_b->hi_child, b_index, topology, mismatches);
}

// Builds with the data constructor and with rkd_tree over the same input and
// compares the two, and checks that point_coords follows point_index.
void ExpectConstructorMatchesRkdTree(const std::vector<float>& coords, int n, std::vector<int> topology,
                                     std::vector<float> scale, int rule, int bucket) {
  const int dim = static_cast<int>(topology.size());
  PointArray pts(coords, n, dim);
  QELkd_tree tree(pts.get(), n, dim, scale.data(), topology.data(), bucket, static_cast<QELsplitRule>(rule));

  // rkd_tree needs the construction state a build sets up.
  std::vector<int> positions(dim, 0);
  for (int i = 0; i < dim;) {
    if (topology[i] == TOPO_P3) {
      for (int p = 0; p < 4; ++p) positions[i + p] = p;
      i += 4;
    } else {
      ++i;
    }
  }
  TreeTopology = topology.data();
  TreeP3Topology = positions.data();
  std::vector<int> index(n);
  for (int i = 0; i < n; ++i) index[i] = i;
  QELorthRect box(dim, tree.box_lo, tree.box_hi);
  const QELsplitFunction rules[] = {kd_split, midpt_split, fair_split, sl_midpt_split, sl_fair_split, sl_midpt_split};
  std::unique_ptr<QELkd_node> reference(rkd_tree(pts.get(), index.data(), n, dim, bucket, box, rules[rule]));
  TreeTopology = nullptr;
  TreeP3Topology = nullptr;

  EXPECT_TRUE(std::equal(index.begin(), index.end(), tree.point_index)) << "point_index differs";
  int mismatches = 0;
  ExpectSameNodes(tree.root, tree.point_index, reference.get(), index.data(), topology, mismatches);
  ASSERT_NE(tree.point_coords, nullptr);
  EXPECT_EQ(std::memcmp(tree.box_lo, box.lo, sizeof(float) * dim), 0) << "working box not restored";
  for (int p = 0; p < n; ++p)
    ASSERT_EQ(std::memcmp(tree.point_coords + static_cast<std::size_t>(p) * dim, pts.get()[tree.point_index[p]],
                          sizeof(float) * dim),
              0)
        << "point_coords entry " << p;
}

TEST(AnswersBuild, ConstructorBuildsTheHierarchyOfRkdTree) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(Trace(s));
    SplitMix rng(s.seed + 3000);
    const int n = 700;
    std::vector<float> coords = MakePoints(rng, s, n);
    for (std::size_t i = 0; i < coords.size(); ++i) coords[i] *= s.scale[i % Dim(s)];
    for (int rule = 0; rule <= 5; ++rule) {
      for (const int bucket : {1, 2, 8}) {
        SCOPED_TRACE("rule " + std::to_string(rule) + " bucket " + std::to_string(bucket));
        ExpectConstructorMatchesRkdTree(coords, n, s.topology, s.scale, rule, bucket);
      }
    }
  }
}

// Cells that no cut divides (NaN coordinates), infinite coordinates, and
// counts on either side of the bucket size.
TEST(AnswersBuild, ConstructorMatchesRkdTreeOnDegenerateInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  SplitMix rng(77);
  for (const int n : {1, 2, 3, 8, 9, 40}) {
    std::vector<float> coords(static_cast<std::size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
      const int pick = rng.below(6);
      coords[2 * i] = pick == 0 ? nan : pick == 1 ? inf : pick == 2 ? -inf : static_cast<float>(rng.below(3));
      coords[2 * i + 1] = pick == 3 ? nan : static_cast<float>(rng.below(2));
    }
    for (int rule = 0; rule <= 5; ++rule) {
      for (const int bucket : {1, 2, 8}) {
        SCOPED_TRACE("n " + std::to_string(n) + " rule " + std::to_string(rule) + " bucket " +
                     std::to_string(bucket));
        ExpectConstructorMatchesRkdTree(coords, n, {1, 2}, {1, 1}, rule, bucket);
      }
    }
  }
  // Lines where a fair rule permutes a cell that NaN then leaves undivided:
  // the leaf keeps the order the rule left.
  const struct {
    const char* name;
    std::vector<float> coords;
    int rule;
    int bucket;
  } kUndivided[] = {
      {"fair bucket 1", {2, 2, 1, 0, 1, nan, 1}, 4, 1},
      {"fair bucket 2", {inf, inf, nan, 3, 1, 0, 0}, 2, 2},
      {"sliding fair with inf", {1, inf, nan, nan, 2, 0, 2}, 4, 1},
  };
  for (const auto& c : kUndivided) {
    SCOPED_TRACE(c.name);
    ExpectConstructorMatchesRkdTree(c.coords, static_cast<int>(c.coords.size()), {1}, {1}, c.rule, c.bucket);
  }
}


// Saves and restores the process-wide visit limit around each test.
class Answers : public testing::Test {
 protected:
  void SetUp() override {
    saved_limit_ = QELmaxPtsVisited;
    qelMaxPtsVisit(0);
  }
  void TearDown() override { qelMaxPtsVisit(saved_limit_); }

 private:
  int saved_limit_ = 0;
};

TEST_F(Answers, TreeSearchesAreUnchanged) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(Trace(s));
    const std::uint64_t h = TreeHash(s);
    EXPECT_EQ(Hex(h), Hex(s.tree_hash));
  }
}

TEST_F(Answers, SingleTreeIndexQueriesAreUnchanged) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(Trace(s));
    const std::uint64_t h = QelHash(s);
    EXPECT_EQ(Hex(h), Hex(s.qel_hash));
  }
}

TEST_F(Answers, GrowingIndexQueriesAreUnchanged) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(Trace(s));
    const std::uint64_t h = GrowingHash(s);
    EXPECT_EQ(Hex(h), Hex(s.growing_hash));
  }
}

TEST_F(Answers, GrowingIndexUnderAVisitLimitIsUnchanged) {
  for (const Scenario& s : kScenarios) {
    if (std::string(s.name) != kLimitedScenario) continue;
    SCOPED_TRACE(Trace(s));
    qelMaxPtsVisit(kVisitLimit);
    const std::uint64_t h = GrowingHash(s);
    EXPECT_EQ(Hex(h), Hex(kLimitedGrowingHash));
  }
}

}  // namespace
