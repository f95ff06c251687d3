// kd_search_test.cpp: the k-best list, the leaf scan's terms, the search's
// fatal paths, the visit limit, the far-child test and the descent through
// split nodes of each topology.
//
// The descent is made observable with hand-built trees: a real tree supplies
// the search state (its points, its copies of scale and topology, its
// bounding box), and its root is swapped for split nodes whose children are
// recording nodes that log the box distance they were visited with.
#include "zorvat/kd_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/oracle.h"
#include "support/points.h"

using namespace Zorvat;
using ZorvatTest::Point;
using ZorvatTest::PointSet;
using ZorvatTest::Scale;
using ZorvatTest::Topology;

namespace {

struct SearchResult {
  std::vector<int> idx;
  std::vector<float> dist;
};

// A real tree over already scaled points, all in one root leaf. Its root can
// be replaced by a hand-built node; the original comes back before the tree
// is destroyed, so the tree frees only what it built.
class Harness {
 public:
  Harness(const PointSet& points, Topology topology, Scale scale)
      : topology_(std::move(topology)),
        scale_(std::move(scale)),
        array_(points, static_cast<int>(topology_.size())),
        tree_(array_.get(), array_.size(), static_cast<int>(topology_.size()), scale_.data(), topology_.data(),
              std::max(array_.size(), 1), QEL_SPLIT_DEFAULT) {}
  ~Harness() {
    if (replaced_) tree_.root = saved_root_;
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void Install(QELkd_node* root) {
    if (!replaced_) saved_root_ = tree_.root;
    replaced_ = true;
    tree_.root = root;
  }
  int* Index() const { return tree_.point_index; }

  SearchResult Search(Point query, int k, double eps = 0) {
    const int n = std::max(k, 1);  // room even for the k that the search refuses
    SearchResult r{std::vector<int>(n, -7), std::vector<float>(n, -7.0f)};
    tree_.qelkSearch(query.data(), k, r.idx.data(), r.dist.data(), eps);
    return r;
  }

 private:
  Topology topology_;
  Scale scale_;
  ZorvatTest::PointArray array_;
  QELkd_tree tree_;
  QELkd_node* saved_root_ = nullptr;
  bool replaced_ = false;
};

struct Visit {
  std::string node;
  float box;
};

// A child that records its visits instead of searching.
class RecordingNode : public QELkd_node {
 public:
  RecordingNode(const char* name, std::vector<Visit>& log) : name_(name), log_(log) {}
  void qel_search(float box_dist) override { log_.push_back({name_, box_dist}); }

 private:
  std::string name_;
  std::vector<Visit>& log_;
};

// A split node over children the test owns: it lets go of them before the
// base destructor would free them.
class TestSplit : public QELkd_split {
 public:
  TestSplit(int cd, float cv, float lv, float hv, QELkd_node* lc, QELkd_node* hc)
      : QELkd_split(cd, cv, lv, hv, lc, hc) {}
  ~TestSplit() override {
    lo_child = nullptr;
    hi_child = nullptr;
  }
};

std::vector<std::pair<float, int>> Pairs(const QELkBest& list, int n) {
  std::vector<std::pair<float, int>> out;
  for (int i = 0; i < n; ++i) out.push_back({list.entries[i].dist, list.entries[i].point_id});
  return out;
}

using PairList = std::vector<std::pair<float, int>>;

// ---- k-best list ----------------------------------------------------------------------

TEST(KBest, KeepsTheSmallestSortedWithTiesInInsertionOrder) {
  QELkBest list(3);
  EXPECT_EQ(FLT_MAX, list.max_dist());
  list.insert(5, 10);
  list.insert(2, 11);
  EXPECT_EQ(2, list.count);
  EXPECT_EQ(FLT_MAX, list.max_dist()) << "a list that is not full bounds nothing";
  list.insert(5, 12);
  EXPECT_EQ((PairList{{2, 11}, {5, 10}, {5, 12}}), Pairs(list, 3));
  EXPECT_EQ(5, list.max_dist());

  // A smaller distance pushes the old last pair into the scratch pair.
  list.insert(2, 13);
  EXPECT_EQ((PairList{{2, 11}, {2, 13}, {5, 10}, {5, 12}}), Pairs(list, 4));
  // An equal distance goes after the held one, which in a full list is the
  // scratch pair: the list is unchanged.
  list.insert(5, 14);
  EXPECT_EQ((PairList{{2, 11}, {2, 13}, {5, 10}, {5, 14}}), Pairs(list, 4));
  list.insert(1, 15);
  EXPECT_EQ((PairList{{1, 15}, {2, 11}, {2, 13}, {5, 10}}), Pairs(list, 4));
  EXPECT_EQ(3, list.count);
  EXPECT_EQ(2, list.max_dist());
}

TEST(KBest, CapacityOneHoldsTheFirstOfTheSmallest) {
  QELkBest list(1);
  list.insert(3, 0);
  EXPECT_EQ(3, list.max_dist());
  list.insert(3, 1);
  list.insert(4, 2);
  EXPECT_EQ((PairList{{3, 0}}), Pairs(list, 1));
  list.insert(0.5f, 3);
  EXPECT_EQ((PairList{{0.5f, 3}, {3, 0}}), Pairs(list, 2));
  EXPECT_EQ(1, list.count);
}

// ---- leaf scan ----------------------------------------------------------------------------

struct TermCase {
  const char* name;
  Topology topology;
  Scale scale;
  Point query;  // scaled, as the tree holds points
  Point point;
  double expected;
};

const double kWrap61 = 6.283185307179586 - 6.1;  // 0.1 and 6.2 on a unit circle
const double kAcos06 = std::acos(0.6);

const TermCase kTermCases[] = {
    {"Line", {1}, {1}, {3}, {-1}, 16},
    {"LineIgnoresScaleCopy", {1}, {2}, {6}, {-2}, 64},
    {"CircleDirect", {2}, {1}, {0.1f}, {-1}, 1.21},
    {"CircleWrapsAround", {2}, {1}, {0.1f}, {6.2f}, kWrap61 * kWrap61},
    {"CirclePeriodFollowsScale", {2}, {2}, {0.2f}, {12.4f}, 4 * kWrap61 * kWrap61},
    {"QuaternionAngle", {3, 3, 3, 3}, {1, 1, 1, 1}, {1, 0, 0, 0}, {0.6f, 0.8f, 0, 0}, kAcos06 * kAcos06},
    {"QuaternionScaleTwo", {3, 3, 3, 3}, {2, 2, 2, 2}, {2, 0, 0, 0}, {1.2f, 1.6f, 0, 0}, 4 * kAcos06 * kAcos06},
    {"QuaternionObtuseTakesNegation", {3, 3, 3, 3}, {1, 1, 1, 1}, {1, 0, 0, 0}, {-0.6f, 0.8f, 0, 0},
     kAcos06 * kAcos06},
    {"QuaternionSame", {3, 3, 3, 3}, {1, 1, 1, 1}, {1, 0, 0, 0}, {1, 0, 0, 0}, 0},
    {"QuaternionNegated", {3, 3, 3, 3}, {1, 1, 1, 1}, {1, 0, 0, 0}, {-1, 0, 0, 0}, 0},
    // Norm just above 1 in float: the cosine rounds past 1 and the guard
    // divides by the norms, or the arc cosine would be NaN.
    {"QuaternionCosineRoundedPastOne", {3, 3, 3, 3}, {1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5000001f},
     {0.5f, 0.5f, 0.5f, 0.5000001f}, 0},
    // Two blocks about 1e-5 apart: the float dot product exceeds 1 and so
    // does its quotient by the float norms; the cosine is held at 1 rather
    // than let the arc cosine return NaN.
    {"QuaternionCosineHeldAtOne", {3, 3, 3, 3}, {1, 1, 1, 1}, {-0.311161667f, 0.936781108f, 0.0212481879f, 0.158644632f},
     {-0.311156571f, 0.936782718f, 0.0212398358f, 0.1586463f}, 0},
    {"MixedLineBlockCircle", {1, 3, 3, 3, 3, 2}, {2, 1, 1, 1, 1, 1}, {1, 1, 0, 0, 0, 0.1f},
     {3, 0.6f, 0.8f, 0, 0, 6.2f}, 4 + kAcos06 * kAcos06 + kWrap61 * kWrap61},
};

TEST(LeafScan, WorkedTerms) {
  for (const TermCase& c : kTermCases) {
    SCOPED_TRACE(c.name);
    Harness h({c.point}, c.topology, c.scale);
    const SearchResult r = h.Search(c.query, 1);
    EXPECT_EQ(0, r.idx[0]);
    EXPECT_NEAR(c.expected, r.dist[0], 1e-5 * (1 + c.expected));
    Point q = c.query, p = c.point;
    EXPECT_EQ(ZorvatTest::LeafSquaredDistance(q.data(), p.data(), c.topology, c.scale), r.dist[0]);
  }
}

TEST(LeafScan, AllPointsNearestFirstWithTiesInScanOrder) {
  Harness h({{2}, {-2}, {1}, {5}}, {1}, {1});
  const SearchResult r = h.Search({0}, 4);
  EXPECT_EQ((std::vector<int>{2, 0, 1, 3}), r.idx);
  EXPECT_EQ((std::vector<float>{1, 4, 4, 25}), r.dist);
  EXPECT_EQ(4, QELptsVisited);
}

TEST(LeafScan, OverflowingDistanceComesLastFromTheWideScan) {
  // (3e38)^2 is infinite, which exceeds even the FLT_MAX bound of a list
  // that is not full, so the leaf rejects it (it still counts as visited);
  // the scan in double then adds it after every point the list holds, at
  // +infinity, nearest first.
  Harness h({{0}, {3e38f}, {-2e38f}}, {1}, {1});
  SearchResult r = h.Search({0}, 3);
  EXPECT_EQ((std::vector<int>{0, 2, 1}), r.idx);
  EXPECT_EQ(0, r.dist[0]);
  EXPECT_TRUE(std::isinf(r.dist[1]) && std::isinf(r.dist[2]));
  EXPECT_EQ(3, QELptsVisited);
  // Far from every point, the nearest one is still named.
  r = h.Search({-3e38f}, 1);
  EXPECT_EQ((std::vector<int>{2}), r.idx);
}

TEST(KdSearch, NonFiniteQueryFindsNothing) {
  Harness h({{0, 0}, {1, 1}, {2, 0}}, {1, 2}, {1, 1});
  const float inf = std::numeric_limits<float>::infinity();
  for (const Point& q : {Point{std::nanf(""), 0}, Point{0, std::nanf("")}, Point{inf, 0}, Point{0, -inf}}) {
    const SearchResult r = h.Search(q, 2);
    EXPECT_EQ((std::vector<int>{-1, -1}), r.idx);
    EXPECT_EQ((std::vector<float>{FLT_MAX, FLT_MAX}), r.dist);
  }
}

TEST(KdSearch, LeavesErrorFactorAndClearsPointers) {
  Harness h({{0, 0}, {1, 1}}, {1, 1}, {1, 1});
  h.Search({0, 0}, 1, 0);
  EXPECT_EQ(1.0, QELkdMaxErr);
  h.Search({0, 0}, 1, 0.5);
  EXPECT_EQ(2.25, QELkdMaxErr);
  EXPECT_EQ(2, QELkdDim);
  EXPECT_EQ(nullptr, QELkdQ);
  EXPECT_EQ(nullptr, QELkdPts);
  EXPECT_EQ(nullptr, QELkdPointMK);
  EXPECT_EQ(nullptr, QELTopology);
  EXPECT_EQ(nullptr, QELScale);
}

// ---- fatal paths ----------------------------------------------------------------------------

struct FatalCase {
  const char* name;
  PointSet points;
  int k;
  const char* text;
};

const FatalCase kFatalCases[] = {
    {"MoreThanPoints", {{0}, {1}}, 3,
     "k=3,poits=2QEL: ERROR------->Requesting more near neighbors than data points<-------------ERROR\n"},
    {"TreeOfNoPoints", {}, 1,
     "k=1,poits=0QEL: ERROR------->Requesting more near neighbors than data points<-------------ERROR\n"},
    {"ZeroNeighbours", {{0}, {1}}, 0, "QEL: ERROR------->Requesting fewer than one near neighbor<-------------ERROR\n"},
    {"NegativeNeighbours", {}, -2, "QEL: ERROR------->Requesting fewer than one near neighbor<-------------ERROR\n"},
};

TEST(KdSearchDeathTest, BadNeighbourCountsEndTheProcess) {
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.name);
    Harness h(c.points, {1}, {1});
    EXPECT_EXIT(h.Search({0}, c.k), testing::ExitedWithCode(1),
                testing::Eq(std::string(c.text)))
        << "k=" << c.k;
  }
}

// ---- visit limit -------------------------------------------------------------------------------

class VisitLimitTest : public testing::Test {
 protected:
  void SetUp() override { saved_limit_ = QELmaxPtsVisited; }
  void TearDown() override { qelMaxPtsVisit(saved_limit_); }

 private:
  int saved_limit_ = 0;
};

struct LimitCase {
  const char* name;
  int limit;
  int scanned_before;  // points the first leaf scans before the split node
  bool descends;
};

const LimitCase kLimitCases[] = {
    {"BelowLimit", 10, 9, true},
    {"AtLimitStillDescends", 10, 10, true},
    {"PastLimitStops", 10, 11, false},
    {"ZeroIsNoLimit", 0, 11, true},
};

// Root: a line cut whose low child is a real leaf of the first points and
// whose high child is a split node over two recording nodes. The query lies
// low, so the leaf is scanned first and the inner split node is then reached
// with QELptsVisited equal to the leaf's count.
TEST_F(VisitLimitTest, SplitNodesStopOnlyPastTheLimit) {
  PointSet points;
  for (int i = 1; i <= 12; ++i) points.push_back({static_cast<float>(i)});
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.name);
    Harness h(points, {1}, {1});
    std::vector<Visit> log;
    RecordingNode inner_lo("inner_lo", log), inner_hi("inner_hi", log);
    TestSplit inner(0, 75, 50, 100, &inner_lo, &inner_hi);
    QELkd_leaf leaf(c.scanned_before, h.Index());
    TestSplit root(0, 50, 1, 100, &leaf, &inner);
    h.Install(&root);
    qelMaxPtsVisit(c.limit);
    const SearchResult r = h.Search({0}, 12);
    EXPECT_EQ(c.descends ? 2u : 0u, log.size());
    EXPECT_EQ(c.scanned_before, QELptsVisited);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(i < c.scanned_before ? i : -1, r.idx[i]) << i;
      EXPECT_EQ(i < c.scanned_before ? static_cast<float>((i + 1) * (i + 1)) : FLT_MAX, r.dist[i]) << i;
    }
  }
}

TEST_F(VisitLimitTest, NegativeLimitStopsEverySplitNodeButNotARootLeaf) {
  Harness h({{1}, {2}, {3}}, {1}, {1});
  qelMaxPtsVisit(-1);
  SearchResult r = h.Search({0}, 2);
  EXPECT_EQ((std::vector<int>{0, 1}), r.idx) << "a root leaf is scanned whatever the limit";

  std::vector<Visit> log;
  RecordingNode lo("lo", log), hi("hi", log);
  TestSplit root(0, 2.5f, 1, 3, &lo, &hi);
  h.Install(&root);
  r = h.Search({0}, 2);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(0, QELptsVisited);
  EXPECT_EQ((std::vector<int>{-1, -1}), r.idx);
  EXPECT_EQ((std::vector<float>{FLT_MAX, FLT_MAX}), r.dist);
}

// ---- far-child test ------------------------------------------------------------------------------

struct FarCase {
  const char* name;
  float near_point;  // the low leaf's one point; the query is at 0
  double eps;
  bool visits_far;
};

const double kUlp1 = std::ldexp(1.0, -23);

// The far child lies 1 away along the cut (so its box distance is 1); the
// bound after the near leaf is that point's squared distance.
const FarCase kFarCases[] = {
    {"BoundAboveVisits", -1.5f, 0, true},
    {"BoundEqualSkips", -1, 0, false},
    {"ErrorFactorSkips", -1.2f, 0.5, false},
    // Bound 1 + 2 ulp against 1 * (1 + 1.75 ulp): in double the far child is
    // below the bound; a factor rounded to float (1 + 2 ulp) would not be.
    {"FactorStaysDouble", static_cast<float>(-(1 + kUlp1)), std::sqrt(1 + 1.75 * kUlp1) - 1, true},
};

TEST(FarChild, VisitedOnlyStrictlyBelowTheBound) {
  for (const FarCase& c : kFarCases) {
    SCOPED_TRACE(c.name);
    Harness h({{c.near_point}, {2}}, {1}, {1});
    std::vector<Visit> log;
    RecordingNode far("far", log);
    QELkd_leaf near(1, h.Index());
    TestSplit root(0, 1, -5, 5, &near, &far);
    h.Install(&root);
    const SearchResult r = h.Search({0}, 1, c.eps);
    EXPECT_EQ(0, r.idx[0]);
    ASSERT_EQ(c.visits_far ? 1u : 0u, log.size());
    if (c.visits_far) {
      EXPECT_EQ(1.0f, log[0].box);
    }
  }
}

// ---- descent on line and circle cuts ---------------------------------------------------------------

struct DescentCase {
  const char* name;
  int code;
  float scale;
  float lo, cut, hi;  // the node's interval and cut; also the tree's box
  float query;
  const char* first;
  double first_box;
  double second_box;
};

const double kWrap62 = 6.283185307179586 - 6.2;
const double kWrapScaled = 2 * 6.283185307179586 - 12.2;

const DescentCase kDescentCases[] = {
    {"LineOnCutGoesHigh", 1, 1, 0, 4, 10, 4, "hi", 0, 0},
    {"LineBelowCut", 1, 1, 0, 4, 10, 2, "lo", 0, 4},
    {"LineOutsideCell", 1, 1, 0, 4, 10, -1, "lo", 1, 25},
    {"CircleAboveWrapsToLow", 2, 1, -3, 0, 3, 3.1f, "hi", 0.01, kWrap61 * kWrap61},
    {"CircleBelowWrapsToHigh", 2, 1, -3, 0, 3, -3.1f, "lo", 0.01, kWrap61 * kWrap61},
    {"CircleOtherChildNearer", 2, 1, -3, 2.5f, 3, 3.2f, "lo", kWrap62 * kWrap62, 0.04},
    {"CircleQueryInside", 2, 1, -3, 0, 3, 1, "hi", 0, 1},
    {"CirclePeriodFollowsScale", 2, 2, -6, 0, 6, 6.2f, "hi", 0.04, kWrapScaled * kWrapScaled},
};

TEST(SplitDescent, LineAndCircleCuts) {
  for (const DescentCase& c : kDescentCases) {
    SCOPED_TRACE(c.name);
    Harness h({{c.lo}, {c.hi}}, {c.code}, {c.scale});
    std::vector<Visit> log;
    RecordingNode lo("lo", log), hi("hi", log);
    TestSplit root(0, c.cut, c.lo, c.hi, &lo, &hi);
    h.Install(&root);
    h.Search({c.query}, 1);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(c.first, log[0].node);
    EXPECT_NE(log[0].node, log[1].node);
    EXPECT_NEAR(c.first_box, log[0].box, 1e-5);
    EXPECT_NEAR(c.second_box, log[1].box, 1e-5);
  }
}

// ---- descent on quaternion-block cuts ----------------------------------------------------------------

struct BlockDescentCase {
  const char* name;
  int cut_coord;
  int block_coords[3];
  float lo, cut, hi;
  float block_bounds[6];
  Point query;
  const char* first;
  double first_box;
  double second_box;
};

const BlockDescentCase kBlockDescentCases[] = {
    // Low box 0 away through -v, high box 0 away through v.
    {"TieGoesHigh", 0, {1, 2, 3}, -1, 0, 1, {-1, 1, -1, 1, -1, 1}, {0.5f, 0, 0, 0}, "hi", 0, 0},
    // v is 2.05 from the low box and 1.69 from the high one; -v lies inside
    // the low box and 0.36 from the high one.
    {"NegationDecides", 0, {1, 2, 3}, -1, 0, 1, {0.5f, 1, -1, 1, -1, 1}, {0.6f, -0.8f, 0, 0}, "lo", 0, 0.36},
    // A cut on the block's third coordinate measures (q2, q0, q1, q3).
    {"CutInsideBlock", 2, {0, 1, 3}, -1, 0.2f, 1, {0.3f, 1, -1, 1, -1, 1}, {0.6f, 0, 0.5f, 0}, "hi", 0, 0.09},
};

TEST(SplitDescent, QuaternionCuts) {
  for (const BlockDescentCase& c : kBlockDescentCases) {
    SCOPED_TRACE(c.name);
    Harness h({{-1, -1, -1, -1}, {1, 1, 1, 1}}, {3, 3, 3, 3}, {1, 1, 1, 1});
    std::vector<Visit> log;
    RecordingNode lo("lo", log), hi("hi", log);
    TestSplit root(c.cut_coord, c.cut, c.lo, c.hi, &lo, &hi);
    std::copy(c.block_coords, c.block_coords + 3, root.block_coords);
    std::copy(c.block_bounds, c.block_bounds + 6, root.block_bounds);
    h.Install(&root);
    h.Search(c.query, 1);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(c.first, log[0].node);
    EXPECT_NE(log[0].node, log[1].node);
    EXPECT_NEAR(c.first_box, log[0].box, 1e-6);
    EXPECT_NEAR(c.second_box, log[1].box, 1e-6);
  }
}

}  // namespace
