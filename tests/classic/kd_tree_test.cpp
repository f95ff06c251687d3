// kd_tree_test.cpp: the tree object, its nodes and the recursive build.
//
// The main check walks a built tree and verifies every structural invariant
// against the input: point_index is a permutation covered exactly once by the
// leaves, every split node's bounds are its cell, every point lies on its
// side of every cut above it, quaternion-block nodes carry their block's other
// coordinates and bounds, and the caller's points are untouched. It runs over
// random and degenerate inputs, including the cells that a rule alone cannot
// divide, for every rule value and bucket sizes 1, 2 and 8.
#include "zorvat/kd_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zorvat/QEL.h"
#include "zorvat/kd_split.h"
#include "zorvat/kdgeom.h"

// ---- allocation counting ------------------------------------------------------
//
// Every allocation of this program passes through here, so a test can count
// the blocks alive before and after a construction and make the k-th
// allocation fail.

namespace {
long g_liveBlocks = 0;
long g_allocationsBeforeFailure = -1;  // -1: never fail
}  // namespace

void* operator new(std::size_t size) {
  if (g_allocationsBeforeFailure == 0) throw std::bad_alloc();
  if (g_allocationsBeforeFailure > 0) --g_allocationsBeforeFailure;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++g_liveBlocks;
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  --g_liveBlocks;
  std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }

using namespace Zorvat;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- inputs -------------------------------------------------------------------

struct Input {
  std::string name;
  int dim;
  std::vector<int> topology;
  std::vector<float> scale;
  std::vector<float> coords;  // point i at coords[i * dim]

  int count() const { return static_cast<int>(coords.size()) / dim; }
  bool hasNaN() const {
    return std::any_of(coords.begin(), coords.end(), [](float v) { return std::isnan(v); });
  }
  bool allFinite() const {
    return std::all_of(coords.begin(), coords.end(), [](float v) { return std::isfinite(v); });
  }
};

// The input's points in a block made by qelAllocPts, released on scope exit.
class PointArray {
 public:
  explicit PointArray(const Input& in) : pts_(qelAllocPts(in.count(), in.dim)) {
    std::copy(in.coords.begin(), in.coords.end(), pts_[0]);
  }
  ~PointArray() { qelDeallocPts(pts_); }
  PointArray(const PointArray&) = delete;  // one owner of the block
  PointArray& operator=(const PointArray&) = delete;
  QELpts get() const { return pts_; }
  // Releases the points early, to show that a tree's destruction never reads
  // them.
  void release() { qelDeallocPts(pts_); }

 private:
  QELpts pts_;
};

// Random points for a topology vector: scaled lines in [-5, 5], scaled circles
// in [0, 2*pi), scaled unit quaternions of either sign.
Input randomInput(const std::string& name, unsigned seed, int n, std::vector<int> topology,
                  std::vector<float> scale) {
  Input in{name + " seed " + std::to_string(seed),
           static_cast<int>(topology.size()),
           topology,
           scale,
           {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> line(-5, 5);
  std::uniform_real_distribution<double> angle(0, QEL_TWO_PI);
  std::normal_distribution<double> normal(0, 1);
  for (int i = 0; i < n; ++i) {
    for (int d = 0; d < in.dim;) {
      if (topology[d] == TOPO_P3) {
        double q[4];
        double norm = 0;
        for (double& x : q) {
          x = normal(gen);
          norm += x * x;
        }
        norm = std::sqrt(norm);
        for (int k = 0; k < 4; ++k)
          in.coords.push_back(static_cast<float>(q[k] / norm) * scale[d + k]);
        d += 4;
      } else if (topology[d] == TOPO_S1) {
        in.coords.push_back(static_cast<float>(angle(gen)) * scale[d]);
        ++d;
      } else {
        in.coords.push_back(line(gen) * scale[d]);
        ++d;
      }
    }
  }
  return in;
}

Input lineInput(const std::string& name, int dim, std::vector<float> coords) {
  return Input{name, dim, std::vector<int>(dim, TOPO_R), std::vector<float>(dim, 1.0f), coords};
}

// count copies of v after the values in head, one coordinate each.
std::vector<float> withCopies(std::vector<float> head, float v, int count) {
  head.insert(head.end(), count, v);
  return head;
}

std::vector<Input> makeInputs() {
  std::vector<Input> inputs;
  inputs.push_back(
      randomInput("random mixed", 20240611u, 150, {1, 2, 3, 3, 3, 3}, {2, 0.5f, 3, 3, 3, 3}));
  inputs.push_back(randomInput("line and block", 7u, 100, {1, 3, 3, 3, 3}, {1, 2, 2, 2, 2}));
  inputs.push_back(
      randomInput("two blocks", 99u, 100, {3, 3, 3, 3, 3, 3, 3, 3}, std::vector<float>(8, 1)));

  std::vector<float> duplicates;
  const float distinct[6][2] = {{0, 0}, {1, 0}, {0, 1}, {3, 3}, {-2, 5}, {1, 0.5f}};
  for (int i = 0; i < 60; ++i)
    duplicates.insert(duplicates.end(), distinct[(i * 7) % 6], distinct[(i * 7) % 6] + 2);
  inputs.push_back(lineInput("duplicates", 2, duplicates));

  std::vector<float> collinear;
  std::mt19937 gen(5u);
  std::uniform_real_distribution<float> t(0, 1);
  for (int i = 0; i < 40; ++i) {
    const float s = t(gen);
    collinear.insert(collinear.end(), {s, 2 * s, -s});
  }
  inputs.push_back(lineInput("collinear", 3, collinear));

  inputs.push_back(lineInput("single point", 2, {1.5f, -2}));
  std::vector<float> grid;
  for (int x = 0; x < 7; ++x)
    for (int y = 0; y < 7; ++y)
      grid.insert(grid.end(), {static_cast<float>(x), static_cast<float>(y)});
  inputs.push_back(lineInput("grid", 2, grid));

  std::vector<float> identical;
  for (int i = 0; i < 12; ++i) identical.insert(identical.end(), {1.5f, -2});
  inputs.push_back(lineInput("identical", 2, identical));

  // The cells that a rule alone leaves undivided: a fair cut on the cell's
  // high bound with every point low, and midpoints that round onto a bound of
  // a cell one float wide. The long variants exceed bucket size 8.
  inputs.push_back(lineInput("0 1 1", 1, {0, 1, 1}));
  inputs.push_back(lineInput("0 and nine 1", 1, withCopies({0}, 1, 9)));
  inputs.push_back(lineInput("0 5 5", 1, {0, 5, 5}));
  inputs.push_back(lineInput("0 and nine 5", 1, withCopies({0}, 5, 9)));
  // 1 + 2^-23 and 1 + 2^-22: the midpoint rounds up onto the high value.
  const float odd = std::nextafter(1.0f, 2.0f);
  const float even = std::nextafter(odd, 2.0f);
  inputs.push_back(lineInput("midpoint onto high bound", 1, withCopies({even}, odd, 9)));
  // 1 and 1 + 2^-23: the midpoint rounds down onto the low value.
  inputs.push_back(lineInput("midpoint onto low bound", 1, withCopies({1.0f}, odd, 9)));
  inputs.push_back(lineInput("one float wide in 2d", 2, {odd, 0, odd, 0, odd, 0, even, 0}));

  inputs.push_back(lineInput("infinities", 1, {-kInf, 0, kInf}));
  inputs.push_back(lineInput(
      "infinities 2d", 2,
      {kInf, 0, -kInf, 1, 0, kInf, 1, 2, kInf, kInf, -kInf, -kInf, 3, -kInf, kInf, 5, 0, 0, 2, 2}));
  inputs.push_back(lineInput("all plus infinity", 1, withCopies({}, kInf, 5)));
  inputs.push_back(lineInput("NaNs", 2, {1, kNaN, 2, 3, kNaN, 0, kNaN, kNaN, 0, 0, 5, kNaN, 4, 4}));
  inputs.push_back(lineInput("NaN first", 1, {kNaN, 1, 2, 3, kNaN, 0}));
  inputs.push_back(lineInput("all NaN", 1, withCopies({}, kNaN, 6)));
  inputs.push_back(
      lineInput("NaN and infinities", 2, {kNaN, kInf, -kInf, 0, kInf, kNaN, 1, 1, -kInf, kInf}));
  return inputs;
}

// ---- the structural check -----------------------------------------------------

bool sameOrBothNaN(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The position of each coordinate within its quaternion block, by the walk
// that locates blocks.
std::vector<int> blockPositions(const std::vector<int>& topology) {
  std::vector<int> pos(topology.size(), 0);
  for (std::size_t i = 0; i < topology.size();) {
    if (topology[i] == TOPO_P3) {
      for (int p = 0; p < 4; ++p) pos[i + p] = p;
      i += 4;
    } else {
      ++i;
    }
  }
  return pos;
}

struct TreeStats {
  int splits = 0;
  int trivialChildren = 0;
  std::set<int> blockCuts;  // cut coordinates of quaternion-block nodes
};

class TreeChecker {
 public:
  TreeChecker(const QELkd_tree& tree, const Input& in)
      : tree_(tree), in_(in), positions_(blockPositions(in.topology)), covered_(in.count(), 0) {}

  TreeStats run(int bucket_size) {
    const int n = in_.count();
    const int dim = in_.dim;
    bucket_size_ = bucket_size;
    EXPECT_EQ(tree_.dim, dim);
    EXPECT_EQ(tree_.point_count, n);
    EXPECT_EQ(tree_.bucket_size, bucket_size);
    EXPECT_EQ(TreeTopology, nullptr) << "construction state outlives the build";
    EXPECT_EQ(TreeP3Topology, nullptr);

    std::vector<int> sorted(tree_.point_index, tree_.point_index + n);
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i) << "point_index is not a permutation";

    // The tree's own copies of the vectors.
    EXPECT_NE(tree_.topology, in_.topology.data());
    EXPECT_TRUE(std::equal(in_.topology.begin(), in_.topology.end(), tree_.topology));
    EXPECT_TRUE(std::equal(in_.scale.begin(), in_.scale.end(), tree_.scale));

    // The bounding box, where it is defined without NaN.
    if (!in_.hasNaN()) {
      for (int d = 0; d < dim; ++d) {
        float lo = coord(0, d);
        float hi = lo;
        for (int i = 1; i < n; ++i) {
          lo = std::min(lo, coord(i, d));
          hi = std::max(hi, coord(i, d));
        }
        EXPECT_EQ(tree_.box_lo[d], lo) << "coordinate " << d;
        EXPECT_EQ(tree_.box_hi[d], hi) << "coordinate " << d;
      }
    }

    std::vector<float> lo(tree_.box_lo, tree_.box_lo + dim);
    std::vector<float> hi(tree_.box_hi, tree_.box_hi + dim);
    EXPECT_NE(tree_.root, nullptr);
    EXPECT_NE(tree_.root, static_cast<QELkd_node*>(KD_TRIVIAL));
    if (tree_.root != nullptr) walk(tree_.root, lo, hi);
    for (int i = 0; i < n; ++i) EXPECT_EQ(covered_[i], 1) << "point_index entry " << i;

    // The caller's points, bit for bit (NaNs included).
    EXPECT_EQ(std::memcmp(tree_.points[0], in_.coords.data(), in_.coords.size() * sizeof(float)),
              0);
    return stats_;
  }

 private:
  float coord(int point, int d) const {
    return in_.coords[static_cast<std::size_t>(point) * in_.dim + d];
  }

  // Returns the point numbers under node, whose cell is [lo, hi].
  std::vector<int> walk(const QELkd_node* node, std::vector<float>& lo, std::vector<float>& hi) {
    const bool finite = in_.allFinite();
    if (const auto* leaf = dynamic_cast<const QELkd_leaf*>(node)) {
      if (leaf == KD_TRIVIAL) {
        EXPECT_EQ(leaf->count, 0);
        EXPECT_EQ(leaf->indices[0], 0);
        return {};
      }
      EXPECT_GE(leaf->count, 1);
      // Only cells that no cut divides may exceed the bucket size.
      if (finite) {
        EXPECT_LE(leaf->count, std::max(bucket_size_, 1));
      }
      const std::ptrdiff_t first = leaf->indices - tree_.point_index;
      EXPECT_GE(first, 0);
      EXPECT_LE(first + leaf->count, in_.count());
      if (first < 0 || first + leaf->count > in_.count()) return {};
      std::vector<int> ids;
      for (int k = 0; k < leaf->count; ++k) {
        ++covered_[first + k];
        const int id = leaf->indices[k];
        ids.push_back(id);
        for (int d = 0; d < in_.dim; ++d) {
          // The closed-box test; a NaN on either side does not count as
          // outside.
          EXPECT_FALSE(coord(id, d) < lo[d]) << "point " << id << " below its cell along " << d;
          EXPECT_FALSE(coord(id, d) > hi[d]) << "point " << id << " above its cell along " << d;
        }
      }
      return ids;
    }
    const auto* split = dynamic_cast<const QELkd_split*>(node);
    EXPECT_NE(split, nullptr) << "a node that is neither a leaf nor a split";
    if (split == nullptr) return {};
    ++stats_.splits;
    const int j = split->cut_coord;
    EXPECT_GE(j, 0);
    EXPECT_LT(j, in_.dim);
    if (j < 0 || j >= in_.dim) return {};
    if (finite) {
      EXPECT_FALSE(std::isnan(split->cut_value));
    }
    EXPECT_TRUE(sameOrBothNaN(split->lo_bound, lo[j])) << split->lo_bound << " vs " << lo[j];
    EXPECT_TRUE(sameOrBothNaN(split->hi_bound, hi[j])) << split->hi_bound << " vs " << hi[j];
    if (in_.topology[j] == TOPO_P3) {
      stats_.blockCuts.insert(j);
      const int first = j - positions_[j];
      int slot = 0;
      for (int c = first; c < first + 4; ++c) {
        if (c == j) continue;
        EXPECT_EQ(split->block_coords[slot], c) << "cut on " << j;
        EXPECT_TRUE(sameOrBothNaN(split->block_bounds[2 * slot], lo[c])) << "cut on " << j;
        EXPECT_TRUE(sameOrBothNaN(split->block_bounds[2 * slot + 1], hi[c])) << "cut on " << j;
        ++slot;
      }
    }
    EXPECT_NE(split->lo_child, nullptr);
    EXPECT_NE(split->hi_child, nullptr);
    if (split->lo_child == nullptr || split->hi_child == nullptr) return {};
    stats_.trivialChildren += (split->lo_child == KD_TRIVIAL) + (split->hi_child == KD_TRIVIAL);

    const float cut = split->cut_value;
    const float saved_hi = hi[j];
    hi[j] = cut;
    std::vector<int> ids = walk(split->lo_child, lo, hi);
    hi[j] = saved_hi;
    for (int id : ids)
      EXPECT_FALSE(coord(id, j) > cut) << "point " << id << " above the cut " << cut;

    const float saved_lo = lo[j];
    lo[j] = cut;
    const std::vector<int> high = walk(split->hi_child, lo, hi);
    lo[j] = saved_lo;
    for (int id : high)
      EXPECT_FALSE(coord(id, j) < cut) << "point " << id << " below the cut " << cut;
    ids.insert(ids.end(), high.begin(), high.end());
    return ids;
  }

  const QELkd_tree& tree_;
  const Input& in_;
  std::vector<int> positions_;
  std::vector<int> covered_;
  int bucket_size_ = 1;
  TreeStats stats_;
};

std::unique_ptr<QELkd_tree> build(const PointArray& pts, Input& in, int bucket_size, int rule) {
  return std::make_unique<QELkd_tree>(pts.get(), in.count(), in.dim, in.scale.data(),
                                      in.topology.data(), bucket_size,
                                      static_cast<QELsplitRule>(rule));
}

// Two hierarchies are the same: same node kinds, cuts, bounds, block fields
// and leaf contents.
void expectSameTree(const QELkd_node* a, const QELkd_node* b, const std::vector<int>& topology) {
  ASSERT_EQ(a == KD_TRIVIAL, b == KD_TRIVIAL);
  const auto* leaf_a = dynamic_cast<const QELkd_leaf*>(a);
  const auto* leaf_b = dynamic_cast<const QELkd_leaf*>(b);
  ASSERT_EQ(leaf_a == nullptr, leaf_b == nullptr);
  if (leaf_a != nullptr) {
    ASSERT_EQ(leaf_a->count, leaf_b->count);
    for (int k = 0; k < leaf_a->count; ++k) EXPECT_EQ(leaf_a->indices[k], leaf_b->indices[k]);
    return;
  }
  const auto* split_a = dynamic_cast<const QELkd_split*>(a);
  const auto* split_b = dynamic_cast<const QELkd_split*>(b);
  ASSERT_NE(split_a, nullptr);
  ASSERT_NE(split_b, nullptr);
  ASSERT_EQ(split_a->cut_coord, split_b->cut_coord);
  EXPECT_TRUE(sameOrBothNaN(split_a->cut_value, split_b->cut_value));
  EXPECT_TRUE(sameOrBothNaN(split_a->lo_bound, split_b->lo_bound));
  EXPECT_TRUE(sameOrBothNaN(split_a->hi_bound, split_b->hi_bound));
  if (topology[split_a->cut_coord] == TOPO_P3) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(split_a->block_coords[k], split_b->block_coords[k]);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(split_a->block_bounds[k], split_b->block_bounds[k]);
  }
  expectSameTree(split_a->lo_child, split_b->lo_child, topology);
  expectSameTree(split_a->hi_child, split_b->hi_child, topology);
}

// ---- builds across rules and bucket sizes -------------------------------------

class TreeBuild : public testing::TestWithParam<std::tuple<int, int>> {
 protected:
  int rule() const { return std::get<0>(GetParam()); }
  int bucketSize() const { return std::get<1>(GetParam()); }
};

TEST_P(TreeBuild, StructuralInvariantsHold) {
  for (Input& in : makeInputs()) {
    SCOPED_TRACE(in.name);
    PointArray pts(in);
    auto tree = build(pts, in, bucketSize(), rule());
    EXPECT_EQ(tree->points, pts.get());
    TreeChecker(*tree, in).run(bucketSize());
  }
}

// Up to bucket-size points make one leaf holding them in their order.
TEST_P(TreeBuild, SmallSetIsOneLeaf) {
  Input in = randomInput("random mixed", 11u, bucketSize(), {1, 2, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1});
  for (int n : {1, bucketSize()}) {
    SCOPED_TRACE(n);
    Input part = in;
    part.coords.resize(static_cast<std::size_t>(n) * in.dim);
    PointArray pts(part);
    auto tree = build(pts, part, bucketSize(), rule());
    const auto* leaf = dynamic_cast<const QELkd_leaf*>(tree->root);
    ASSERT_NE(leaf, nullptr);
    EXPECT_NE(leaf, KD_TRIVIAL);
    EXPECT_EQ(leaf->count, n);
    EXPECT_EQ(leaf->indices, tree->point_index);
    for (int i = 0; i < n; ++i) EXPECT_EQ(tree->point_index[i], i);
  }
}

INSTANTIATE_TEST_SUITE_P(RulesAndBuckets, TreeBuild,
                         testing::Combine(testing::Range(0, 6), testing::Values(1, 2, 8)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return "Rule" + std::to_string(std::get<0>(info.param)) + "Bucket" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---- single behaviours --------------------------------------------------------

TEST(TreeBuildOnce, RulesThreeAndFiveBuildIdenticalTrees) {
  for (Input& in : makeInputs()) {
    for (int bucket : {1, 2, 8}) {
      SCOPED_TRACE(in.name + " bucket " + std::to_string(bucket));
      PointArray pts(in);
      auto a = build(pts, in, bucket, QEL_SPLIT_SL_MIDPT);
      auto b = build(pts, in, bucket, QEL_SPLIT_DEFAULT);
      EXPECT_TRUE(std::equal(a->point_index, a->point_index + in.count(), b->point_index));
      expectSameTree(a->root, b->root, in.topology);
    }
  }
}

// Cuts on each coordinate of a block record the block's other three in
// ascending order, whatever the position of the cut within the block.
TEST(TreeBuildOnce, QuaternionNodesRecordTheirBlock) {
  const struct {
    const char* name;
    std::vector<int> topology;
    std::vector<float> scale;
    std::vector<std::array<int, 3>> others;  // per coordinate; unused outside blocks
  } cases[] = {
      {"line then block",
       {1, 3, 3, 3, 3},
       {1, 2, 2, 2, 2},
       {{}, {2, 3, 4}, {1, 3, 4}, {1, 2, 4}, {1, 2, 3}}},
      // Different factors inside one block are allowed.
      {"two blocks",
       {3, 3, 3, 3, 3, 3, 3, 3},
       {1, 1.5f, 1, 1.25f, 1, 1, 1.5f, 1.5f},
       {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}, {5, 6, 7}, {4, 6, 7}, {4, 5, 7}, {4, 5, 6}}},
  };
  for (const auto& c : cases) {
    for (int rule : {QEL_SPLIT_KD, QEL_SPLIT_DEFAULT}) {
      SCOPED_TRACE(std::string(c.name) + " rule " + std::to_string(rule));
      Input in = randomInput(c.name, 3u, 400, c.topology, c.scale);
      PointArray pts(in);
      auto tree = build(pts, in, 1, rule);
      const TreeStats stats = TreeChecker(*tree, in).run(1);
      std::set<int> expected_cuts;
      for (std::size_t d = 0; d < c.topology.size(); ++d)
        if (c.topology[d] == TOPO_P3) expected_cuts.insert(static_cast<int>(d));
      EXPECT_EQ(stats.blockCuts, expected_cuts) << "not every block coordinate was cut";

      std::vector<const QELkd_node*> stack{tree->root};
      while (!stack.empty()) {
        const auto* split = dynamic_cast<const QELkd_split*>(stack.back());
        stack.pop_back();
        if (split == nullptr) continue;
        if (c.topology[split->cut_coord] == TOPO_P3) {
          const std::array<int, 3> got = {split->block_coords[0], split->block_coords[1],
                                          split->block_coords[2]};
          EXPECT_EQ(got, c.others[split->cut_coord]) << "cut on " << split->cut_coord;
        }
        stack.push_back(split->lo_child);
        stack.push_back(split->hi_child);
      }
    }
  }
}

// A bucket size below 1 is outside the contract; it builds as bucket size 1
// instead of splitting single points forever.
TEST(TreeBuildOnce, BucketSizeBelowOneBuildsAsOne) {
  Input in = randomInput("random mixed", 23u, 60, {1, 2, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1});
  PointArray pts(in);
  auto one = build(pts, in, 1, QEL_SPLIT_DEFAULT);
  for (int bucket : {0, -3}) {
    SCOPED_TRACE(bucket);
    auto tree = build(pts, in, bucket, QEL_SPLIT_DEFAULT);
    TreeChecker(*tree, in).run(bucket);
    expectSameTree(tree->root, one->root, in.topology);
  }
}

TEST(TreeBuildOnce, EmptySetStaysSkeleton) {
  int sentinel = 0;
  TreeTopology = &sentinel;
  TreeP3Topology = &sentinel;
  Input in = lineInput("empty", 2, {});
  PointArray pts(in);
  // The rule is not looked at without points, so even an illegal one is fine.
  auto tree = build(pts, in, 1, 6);
  EXPECT_EQ(tree->points, pts.get());
  EXPECT_EQ(tree->point_count, 0);
  EXPECT_NE(tree->point_index, nullptr);
  EXPECT_EQ(tree->root, nullptr);
  EXPECT_EQ(tree->box_lo, nullptr);
  EXPECT_EQ(tree->box_hi, nullptr);
  EXPECT_EQ(tree->scale, nullptr);
  EXPECT_EQ(tree->topology, nullptr);
  EXPECT_EQ(TreeTopology, &sentinel) << "construction state touched without points";
  EXPECT_EQ(TreeP3Topology, &sentinel);
  TreeTopology = nullptr;
  TreeP3Topology = nullptr;

  QELkd_tree skeleton(5, 3, 2);
  EXPECT_EQ(skeleton.dim, 3);
  EXPECT_EQ(skeleton.bucket_size, 2);
  EXPECT_EQ(skeleton.points, nullptr);
  EXPECT_EQ(skeleton.root, nullptr);
  EXPECT_EQ(skeleton.box_lo, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(skeleton.point_index[i], i);
  EXPECT_NE(KD_TRIVIAL, nullptr);
}

// Points 0, 8, 9, 10 under the plain midpoint: the cell [5, 10] cuts at 7.5
// with nothing below, so the tree holds KD_TRIVIAL.
TEST(TreeBuildOnce, SharedEmptyLeafOutlivesTrees) {
  Input in = lineInput("0 8 9 10", 1, {0, 8, 9, 10});
  auto pts_a = std::make_unique<PointArray>(in);
  auto pts_b = std::make_unique<PointArray>(in);
  auto a = build(*pts_a, in, 1, QEL_SPLIT_MIDPT);
  auto b = build(*pts_b, in, 1, QEL_SPLIT_MIDPT);
  QELkd_leaf* const shared = KD_TRIVIAL;
  EXPECT_GT(TreeChecker(*a, in).run(1).trivialChildren, 0);
  EXPECT_GT(TreeChecker(*b, in).run(1).trivialChildren, 0);

  // Destruction never reads the points: release them first (the sanitizer
  // build would catch a read).
  pts_a->release();
  a.reset();
  EXPECT_EQ(KD_TRIVIAL, shared);
  EXPECT_EQ(KD_TRIVIAL->count, 0);
  TreeChecker(*b, in).run(1);
  pts_b->release();
  b.reset();

  PointArray pts_c(in);
  auto c = build(pts_c, in, 1, QEL_SPLIT_MIDPT);
  EXPECT_EQ(KD_TRIVIAL, shared);
  EXPECT_GT(TreeChecker(*c, in).run(1).trivialChildren, 0);
}

// A node that logs its destruction.
class LoggingNode : public QELkd_node {
 public:
  LoggingNode(int id, std::vector<int>& log) : id_(id), log_(log) {}
  ~LoggingNode() override { log_.push_back(id_); }
  void qel_search(float) override {}

 private:
  int id_;
  std::vector<int>& log_;
};

TEST(TreeNodes, SplitDestroysLowChildFirstAndSparesEmptyLeaf) {
  QELkd_tree skeleton(0, 1, 1);  // makes sure KD_TRIVIAL exists
  QELkd_leaf* const shared = KD_TRIVIAL;
  std::vector<int> log;
  auto* inner = new QELkd_split(0, 1, 0, 2, new LoggingNode(1, log), new LoggingNode(2, log));
  delete new QELkd_split(0, 2, 0, 4, inner, new LoggingNode(3, log));
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));

  delete new QELkd_split(0, 2, 0, 4, KD_TRIVIAL, nullptr);
  delete new QELkd_split(0, 2, 0, 4, new LoggingNode(4, log), KD_TRIVIAL);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(KD_TRIVIAL, shared);
  EXPECT_EQ(KD_TRIVIAL->count, 0);
}

// Every split node owns its children, whoever made them: a root made by hand
// over the built hierarchy is deleted and the built nodes under it are
// destroyed in place (no mismatched free), and a child made by hand under a
// built node is destroyed exactly once. The search walks the installed root
// and answers as before.
TEST(TreeNodes, HandMadeRootOverBuiltChildrenIsReleasedOnce) {
  Input in = randomInput("random mixed", 31u, 40, {1, 2, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1});
  PointArray pts(in);
  std::vector<int> log;
  {
    auto tree = build(pts, in, 1, QEL_SPLIT_DEFAULT);
    float query[6] = {0.5f, 1, 0.5f, 0.5f, 0.5f, 0.5f};
    int idx_built[3], idx_made[3];
    float dd_built[3], dd_made[3];
    tree->qelkSearch(query, 3, idx_built, dd_built, 0);
    const int visited_built = QELptsVisited;
    // The built root goes low; the high side is a node that holds nothing,
    // beyond every point, so that the answers stay the same.
    tree->root = new QELkd_split(0, 100, -100, 200, tree->root, new LoggingNode(1, log));
    tree->qelkSearch(query, 3, idx_made, dd_made, 0);
    EXPECT_TRUE(std::equal(idx_built, idx_built + 3, idx_made));
    EXPECT_TRUE(std::equal(dd_built, dd_built + 3, dd_made));
    EXPECT_EQ(visited_built, QELptsVisited);
  }
  EXPECT_EQ(log, (std::vector<int>{1}));
}

TEST(TreeNodes, HandMadeChildUnderBuiltNodeIsDestroyed) {
  Input in = randomInput("random lines", 32u, 30, {1, 1}, {1, 1});
  PointArray pts(in);
  for (int bucket : {1, 4}) {
    SCOPED_TRACE(bucket);
    std::vector<int> log;
    // So that the count below sees only the tree's blocks: the log's room
    // and KD_TRIVIAL, made once and kept, exist before it starts.
    log.reserve(2);
    { QELkd_tree warm_up(1, 1, 1); }
    const long before = g_liveBlocks;
    {
      auto tree = build(pts, in, bucket, QEL_SPLIT_DEFAULT);
      auto* split = dynamic_cast<QELkd_split*>(tree->root);
      ASSERT_NE(split, nullptr);
      while (auto* below = dynamic_cast<QELkd_split*>(split->lo_child)) split = below;
      ASSERT_TRUE(split->lo_child->in_pool);
      // The built leaf it replaces is cut off from the root; its memory goes
      // with the pool.
      split->lo_child = new LoggingNode(2, log);
      auto* inner = dynamic_cast<QELkd_split*>(tree->root);
      inner->hi_child = new QELkd_split(0, 1, 0, 2, new LoggingNode(3, log), inner->hi_child);
    }
    EXPECT_EQ(log, (std::vector<int>{2, 3}));
    EXPECT_EQ(g_liveBlocks, before);
  }
}

// Makes each allocation of a build fail in turn: every failure leaks nothing
// and leaves no construction state behind.
TEST(TreeBuildOnce, FailedAllocationLeaksNothing) {
  Input in = randomInput("random mixed", 17u, 40, {1, 2, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1});
  PointArray pts(in);
  { QELkd_tree warm_up(1, 1, 1); }  // KD_TRIVIAL is made once and kept
  int failures = 0;
  for (long fail_at = 0;; ++fail_at) {
    const long before = g_liveBlocks;
    bool built = false;
    g_allocationsBeforeFailure = fail_at;
    try {
      QELkd_tree tree(pts.get(), in.count(), in.dim, in.scale.data(), in.topology.data(), 1,
                      QEL_SPLIT_DEFAULT);
      built = true;
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    g_allocationsBeforeFailure = -1;
    EXPECT_EQ(g_liveBlocks, before) << "allocation " << fail_at << " failed";
    EXPECT_EQ(TreeTopology, nullptr) << "allocation " << fail_at << " failed";
    EXPECT_EQ(TreeP3Topology, nullptr) << "allocation " << fail_at << " failed";
    if (built) break;
  }
  // The skeleton, the vectors, the state, the boxes and the nodes.
  EXPECT_GT(failures, 9);
}

// ---- the builder on its own ---------------------------------------------------

// rkd_tree called directly, with the construction state a build would set up
// for a vector of lines.
class Builder : public testing::Test {
 protected:
  void SetUp() override {
    TreeTopology = topology_;
    TreeP3Topology = positions_;
  }
  void TearDown() override {
    TreeTopology = nullptr;
    TreeP3Topology = nullptr;
  }

 private:
  int topology_[2] = {TOPO_R, TOPO_R};
  int positions_[2] = {0, 0};
};

struct RuleCall {
  int cut_coord;
  float cut_value;
  int low_count;
};
std::vector<RuleCall> g_calls;  // the outputs as each custom rule found them

// Everything low, cut on the cell's high bound: the cell does not shrink.
void allLowAtHighBound(QELpts, int*, const QELorthRect& box, int n, int, int& cut_coord,
                       float& cut_value, int& low_count) {
  g_calls.push_back({cut_coord, cut_value, low_count});
  cut_coord = 0;
  cut_value = box.hi[0];
  low_count = n;
}

// Everything high, cut on the cell's low bound: the cell does not shrink.
void allHighAtLowBound(QELpts, int*, const QELorthRect& box, int, int, int& cut_coord,
                       float& cut_value, int& low_count) {
  g_calls.push_back({cut_coord, cut_value, low_count});
  cut_coord = 0;
  cut_value = box.lo[0];
  low_count = 0;
}

// At the root, everything high with a cut inside the cell, which does shrink
// the high child's cell; the sliding midpoint below.
void allHighInsideAtRoot(QELpts points, int* idx, const QELorthRect& box, int n, int dim,
                         int& cut_coord, float& cut_value, int& low_count) {
  g_calls.push_back({cut_coord, cut_value, low_count});
  if (g_calls.size() == 1) {
    cut_coord = 0;
    cut_value = box.lo[0] + 0.5f;
    low_count = 0;
    return;
  }
  sl_midpt_split(points, idx, box, n, dim, cut_coord, cut_value, low_count);
}

TEST_F(Builder, RedoesOnlyCutsThatDoNotShrink) {
  // Points 1, 2, 3, 4 along coordinate 0, all 0 along coordinate 1.
  Input in = lineInput("1 2 3 4", 2, {3, 0, 1, 0, 4, 0, 2, 0});
  PointArray pts(in);
  const float lo[] = {0, 0};
  const float hi[] = {4, 0};

  // The reference: the sliding midpoint throughout.
  std::vector<int> ref_idx = {0, 1, 2, 3};
  QELorthRect ref_box(2, lo, hi);
  std::unique_ptr<QELkd_node> reference(
      rkd_tree(pts.get(), ref_idx.data(), 4, 2, 1, ref_box, sl_midpt_split));

  for (QELsplitFunction rule : {allLowAtHighBound, allHighAtLowBound}) {
    g_calls.clear();
    std::vector<int> idx = {0, 1, 2, 3};
    QELorthRect box(2, lo, hi);
    std::unique_ptr<QELkd_node> root(rkd_tree(pts.get(), idx.data(), 4, 2, 1, box, rule));
    // Every cell this rule leaves undivided is split by the sliding midpoint.
    expectSameTree(root.get(), reference.get(), {TOPO_R, TOPO_R});
    EXPECT_EQ(idx, ref_idx);
    // The working box is the root cell again.
    EXPECT_EQ(std::memcmp(box.lo, lo, sizeof lo), 0);
    EXPECT_EQ(std::memcmp(box.hi, hi, sizeof hi), 0);
    // The rule always finds its outputs set, never indeterminate.
    ASSERT_FALSE(g_calls.empty());
    for (const RuleCall& call : g_calls) {
      EXPECT_EQ(call.cut_coord, 0);
      EXPECT_EQ(call.cut_value, 0);
      EXPECT_EQ(call.low_count, 0);
    }
  }

  // A cut that leaves the low side empty but shrinks the high child's cell is
  // kept as the rule made it.
  g_calls.clear();
  std::vector<int> idx = {0, 1, 2, 3};
  QELorthRect box(2, lo, hi);
  std::unique_ptr<QELkd_node> root(
      rkd_tree(pts.get(), idx.data(), 4, 2, 1, box, allHighInsideAtRoot));
  const auto* split = dynamic_cast<const QELkd_split*>(root.get());
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->cut_value, 0.5f);
  EXPECT_EQ(split->lo_child, KD_TRIVIAL);
  const auto* high = dynamic_cast<const QELkd_split*>(split->hi_child);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->lo_bound, 0.5f);
  EXPECT_EQ(std::memcmp(box.lo, lo, sizeof lo), 0);
  EXPECT_EQ(std::memcmp(box.hi, hi, sizeof hi), 0);
}

// ---- inputs near the float limits ------------------------------------------------

// Values whose pairwise sums overflow: midpoints are formed from the halves,
// so the sliding midpoint halves its cells as anywhere else and the tree is
// about as deep as the logarithm of its size. (The sum used to overflow to
// infinity, every cut peeled off one point, and 200,000 points overflowed the
// stack.)
TEST(TreeBuildOnce, ValuesNearTheFloatLimitBuildShallowTrees) {
  const int n = 200000;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(1.8e38f, 3.3e38f);
  Input in{"near FLT_MAX", 1, {TOPO_R}, {1}, {}};
  for (int i = 0; i < n; ++i) in.coords.push_back(value(gen));
  PointArray pts(in);
  for (int rule : {QEL_SPLIT_DEFAULT, QEL_SPLIT_MIDPT, QEL_SPLIT_FAIR}) {
    SCOPED_TRACE(rule);
    auto tree = build(pts, in, 1, rule);
    EXPECT_LE(tree->node_pool->depth(), 64);
    for (float q : {1.8e38f, 2.2e38f, 3.3e38f, -1e38f}) {
      int idx;
      float dd;
      tree->qelkSearch(&q, 1, &idx, &dd, 0);
      ASSERT_GE(idx, 0);
      float best = std::numeric_limits<float>::infinity();
      for (float v : in.coords) best = std::min(best, std::fabs(v - q));
      EXPECT_EQ(best, std::fabs(in.coords[static_cast<std::size_t>(idx)] - q)) << "query " << q;
    }
  }
}

// The recursive build with no limit at all, over line coordinates: the
// rule's cut, redone by the sliding midpoint where every point lies on one
// side of a cell that did not shrink, and one leaf where not even that
// divides the cell. depth receives the longest path's split nodes.
QELkd_node* unlimitedBuild(QELpts pa, int* idx, int n, int dim, QELorthRect& box, QELsplitFunction rule,
                           int level, int& depth) {
  if (n <= 1) return n == 0 ? KD_TRIVIAL : new QELkd_leaf(n, idx);
  int c = 0;
  float cut = 0;
  int low = 0;
  rule(pa, idx, box, n, dim, c, cut, low);
  if ((low == 0 && !(cut > box.lo[c])) || (low == n && !(cut < box.hi[c]))) {
    sl_midpt_split(pa, idx, box, n, dim, c, cut, low);
    if (low == 0 || low == n) return new QELkd_leaf(n, idx);
  }
  depth = std::max(depth, level + 1);
  const float lo = box.lo[c];
  const float hi = box.hi[c];
  box.hi[c] = cut;
  QELkd_node* const lo_child = unlimitedBuild(pa, idx, low, dim, box, rule, level + 1, depth);
  box.hi[c] = hi;
  box.lo[c] = cut;
  QELkd_node* const hi_child = unlimitedBuild(pa, idx + low, n - low, dim, box, rule, level + 1, depth);
  box.lo[c] = lo;
  return new QELkd_split(c, cut, lo, hi, lo_child, hi_child);
}

// Builds the tree of in by rkd_tree (custom rules included) and, for a rule
// value, by the data constructor too; checks that both make the hierarchy
// and point_index that unlimitedBuild makes, and returns the depth.
int expectUnlimitedHierarchy(const Input& in, const PointArray& pts, int rule_value, QELsplitFunction rule) {
  const QELkd_tree skeleton(0, in.dim, 1);  // makes KD_TRIVIAL if no tree has yet
  const int n = in.count();
  std::vector<int> plain_idx(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) plain_idx[static_cast<std::size_t>(i)] = i;
  std::vector<int> rkd_idx = plain_idx;
  QELorthRect box(in.dim);
  qelEnclRect(pts.get(), plain_idx.data(), n, in.dim, box);
  int depth = 0;
  std::unique_ptr<QELkd_node> plain(unlimitedBuild(pts.get(), plain_idx.data(), n, in.dim, box, rule, 0, depth));

  std::vector<int> positions(static_cast<std::size_t>(in.dim), 0);
  TreeTopology = const_cast<int*>(in.topology.data());
  TreeP3Topology = positions.data();
  std::unique_ptr<QELkd_node> reference(rkd_tree(pts.get(), rkd_idx.data(), n, in.dim, 1, box, rule));
  TreeTopology = nullptr;
  TreeP3Topology = nullptr;
  expectSameTree(reference.get(), plain.get(), in.topology);
  EXPECT_EQ(rkd_idx, plain_idx);

  if (rule_value >= 0) {
    Input copy = in;
    auto tree = build(pts, copy, 1, rule_value);
    EXPECT_EQ(tree->node_pool->depth(), depth);
    expectSameTree(tree->root, plain.get(), in.topology);
    EXPECT_TRUE(std::equal(plain_idx.begin(), plain_idx.end(), tree->point_index));
  }
  return depth;
}

// Tight clusters in 64 dimensions take the plain midpoint well beyond 1,024
// cuts, every one of which divides or shrinks its cell: such a tree is built
// by its rule alone, node for node as with no limit on the depth, so that
// its answers and their ties are the rule's own.
TEST(TreeBuildOnce, DeepTreesOfOrdinaryDataFollowTheirRule) {
  const int dim = 64;
  const int n = 2000;
  Input in{"64-dimensional clusters", dim, std::vector<int>(dim, TOPO_R), std::vector<float>(dim, 1.0f), {}};
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> unit(0, 1);
  std::normal_distribution<float> spread(0, 1e-6f);
  std::vector<float> centres(4 * dim);
  for (float& x : centres) x = unit(gen);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < dim; ++d) in.coords.push_back(centres[static_cast<std::size_t>((i % 4) * dim + d)] + spread(gen));
  PointArray pts(in);
  EXPECT_GT(expectUnlimitedHierarchy(in, pts, QEL_SPLIT_MIDPT, midpt_split), QEL_MAX_RULE_DEPTH);
  expectUnlimitedHierarchy(in, pts, QEL_SPLIT_DEFAULT, sl_midpt_split);

  // And the deep tree answers exactly: 5 nearest of queries near the
  // clusters, against a scan of every point.
  auto tree = build(pts, in, 1, QEL_SPLIT_MIDPT);
  std::normal_distribution<float> offset(0, 3e-6f);
  for (int t = 0; t < 30; ++t) {
    std::vector<float> q(centres.begin() + (t % 4) * dim, centres.begin() + (t % 4 + 1) * dim);
    for (float& x : q) x += offset(gen);
    std::vector<float> all;
    for (int i = 0; i < n; ++i) all.push_back(qelDist(dim, q.data(), pts.get()[i]));
    std::sort(all.begin(), all.end());
    int found[5];
    float dd[5];
    tree->qelkSearch(q.data(), 5, found, dd, 0);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(all[static_cast<std::size_t>(k)], dd[k]) << "query " << t;
  }
}

// Points spaced by powers of two along each of eight axes make the sliding
// midpoint peel one point per cut, round the axes, for some 2,200 levels.
// Every cut halves its cell, so float resolution ends the path; the tree is
// the rule's own, and every answer is exact.
TEST(TreeBuildOnce, PeelingOnePointPerHalvingCutFollowsTheRule) {
  const int dim = 8;
  Input in{"powers of two", dim, std::vector<int>(dim, TOPO_R), std::vector<float>(dim, 1.0f), {}};
  for (int c = 0; c < dim; ++c)
    for (int e = -149; e <= 127; ++e) {
      std::vector<float> p(dim, 0.0f);
      p[static_cast<std::size_t>(c)] = std::ldexp(1.0f, e);
      in.coords.insert(in.coords.end(), p.begin(), p.end());
    }
  PointArray pts(in);
  for (int rule : {QEL_SPLIT_DEFAULT, QEL_SPLIT_MIDPT}) {
    SCOPED_TRACE(rule);
    const int depth = expectUnlimitedHierarchy(in, pts, rule, rule == QEL_SPLIT_MIDPT ? midpt_split : sl_midpt_split);
    EXPECT_GT(depth, QEL_MAX_RULE_DEPTH);
    EXPECT_LE(depth, dim * 280);
    auto tree = build(pts, in, 1, rule);
    // Points from 2^-60 up, whose squared distances to the others do not
    // underflow to 0, are each their own unique nearest point.
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> axis(0, dim - 1), exponent(-60, 127);
    for (int t = 0; t < 20; ++t) {
      const int target = axis(gen) * 277 + exponent(gen) + 149;
      std::vector<float> q(in.coords.begin() + static_cast<std::ptrdiff_t>(target) * dim,
                           in.coords.begin() + static_cast<std::ptrdiff_t>(target + 1) * dim);
      int found;
      float dd;
      tree->qelkSearch(q.data(), 1, &found, &dd, 0);
      EXPECT_EQ(0, dd);
      EXPECT_EQ(target, found);
    }
  }
}

// A rule whose every cut fails (all points high, on the cell's low bound) is
// redone each time, and the sliding midpoint then peels one point per cut of
// these points. Such a chain is what the limit bounds: from
// QEL_MAX_RULE_DEPTH redone cuts on a path, the cuts are redone at the
// median, so the depth stays within the limit plus log2 of the point count.
TEST(TreeBuildOnce, ChainsOfRedoneCutsAreBounded) {
  const int dim = 8;
  Input in{"powers of two", dim, std::vector<int>(dim, TOPO_R), std::vector<float>(dim, 1.0f), {}};
  for (int c = 0; c < dim; ++c)
    for (int e = -149; e <= 127; ++e) {
      std::vector<float> p(dim, 0.0f);
      p[static_cast<std::size_t>(c)] = std::ldexp(1.0f, e);
      in.coords.insert(in.coords.end(), p.begin(), p.end());
    }
  const int n = in.count();
  PointArray pts(in);
  // With no limit the chain is the sliding midpoint's 2,200 levels.
  EXPECT_GT(expectUnlimitedHierarchy(in, pts, -1, sl_midpt_split), QEL_MAX_RULE_DEPTH + 13);

  std::vector<int> idx(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) idx[static_cast<std::size_t>(i)] = i;
  QELorthRect box(dim);
  qelEnclRect(pts.get(), idx.data(), n, dim, box);
  std::vector<int> positions(dim, 0);
  TreeTopology = in.topology.data();
  TreeP3Topology = positions.data();
  g_calls.clear();
  std::unique_ptr<QELkd_node> root(rkd_tree(pts.get(), idx.data(), n, dim, 1, box, allHighAtLowBound));
  TreeTopology = nullptr;
  TreeP3Topology = nullptr;
  // Depth of the hierarchy, and every point in exactly one leaf.
  std::vector<int> seen(static_cast<std::size_t>(n), 0);
  std::function<int(const QELkd_node*)> walk = [&](const QELkd_node* node) -> int {
    if (const auto* leaf = dynamic_cast<const QELkd_leaf*>(node)) {
      for (int k = 0; k < leaf->count; ++k) ++seen[static_cast<std::size_t>(leaf->indices[k])];
      return 0;
    }
    const auto* split = dynamic_cast<const QELkd_split*>(node);
    return 1 + std::max(walk(split->lo_child), walk(split->hi_child));
  };
  const int depth = walk(root.get());
  EXPECT_GE(depth, QEL_MAX_RULE_DEPTH);
  EXPECT_LE(depth, QEL_MAX_RULE_DEPTH + 13);
  EXPECT_EQ(seen, std::vector<int>(static_cast<std::size_t>(n), 1));
}

// ---- fatal paths --------------------------------------------------------------

std::string frame(const std::string& message) {
  return "QEL: ERROR------->" + message + "<-------------ERROR\n";
}

TEST(TreeBuildDeathTest, IllegalSplittingMethod) {
  Input in = lineInput("three points", 1, {0, 1, 2});
  PointArray pts(in);
  for (int rule : {6, -1}) {
    SCOPED_TRACE(rule);
    EXPECT_EXIT(build(pts, in, 1, rule), testing::ExitedWithCode(1),
                testing::Eq(frame("Illegal splitting method")));
  }
}

// Refused for every point count, as an invalid topology vector is.
TEST(TreeBuildDeathTest, InvalidScaleVector) {
  const struct {
    const char* name;
    int n;
    std::vector<int> topology;
    std::vector<float> scale;
    const char* message;
  } cases[] = {
      {"NaN circle", 3, {1, 2}, {1, kNaN}, "scale factor that is NaN or infinite"},
      {"infinite line", 3, {1}, {-kInf}, "scale factor that is NaN or infinite"},
      {"NaN, no points", 0, {2}, {kNaN}, "scale factor that is NaN or infinite"},
      {"tiny block",
       3,
       {3, 3, 3, 3},
       {1e-20f, 1e-20f, 1e-20f, 1e-20f},
       "quaternion block scale factor below 1e-16 in magnitude (its squared angles would underflow)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int dim = static_cast<int>(c.topology.size());
    std::vector<int> topology = c.topology;
    std::vector<float> scale = c.scale;
    QELpts pts = qelAllocPts(c.n, dim);
    for (int i = 0; i < c.n * dim; ++i) pts[0][i] = 0.5f;
    EXPECT_EXIT(QELkd_tree(pts, c.n, dim, scale.data(), topology.data(), 1, QEL_SPLIT_DEFAULT),
                testing::ExitedWithCode(1), testing::Eq(frame(c.message)));
    qelDeallocPts(pts);
  }
}

TEST(TreeBuildDeathTest, InvalidTopologyVector) {
  const struct {
    const char* name;
    int n;
    std::vector<int> topology;
    const char* message;
  } cases[] = {
      {"code 4", 3, {1, 4, 2}, "topology code other than 1, 2 or 3"},
      {"code 0", 3, {0}, "topology code other than 1, 2 or 3"},
      {"block past the end", 3, {1, 3, 3, 3}, "quaternion block runs past the dimension"},
      {"run of five", 3, {3, 3, 3, 3, 3, 1}, "run of code-3 coordinates not a multiple of four"},
      {"no points", 0, {2, 3, 3}, "quaternion block runs past the dimension"},
      {"dimension 0", 3, {}, "dimension must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int dim = static_cast<int>(c.topology.size());
    Input in{c.name, dim, c.topology, std::vector<float>(dim, 1.0f),
             std::vector<float>(static_cast<std::size_t>(c.n) * dim, 0.5f)};
    QELpts pts = qelAllocPts(c.n, dim);
    EXPECT_EXIT(
        QELkd_tree(pts, c.n, dim, in.scale.data(), in.topology.data(), 1, QEL_SPLIT_DEFAULT),
        testing::ExitedWithCode(1), testing::Eq(frame(c.message)));
    qelDeallocPts(pts);
  }
}

}  // namespace
