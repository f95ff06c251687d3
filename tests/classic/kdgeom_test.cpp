// kdgeom_test.cpp: boxes, half-spaces, the partitioning primitives and the
// point-to-box distances, on worked examples and against a sort-based oracle.
#include "zorvat/kdgeom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace Zorvat {
namespace {

// Guard values in the NaN test: plus and minus infinity lie beyond every finite value, so a scan
// that steps outside its set meets something that keeps it going.
const float kInf = std::numeric_limits<float>::infinity();
// NaN is unequal to everything, itself included, so a result that may be NaN has to be tested with
// std::isnan and not with EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A point array of n points of dim coordinates, filled from coords (point
// after point), released when the owner goes.
class PointArray {
 public:
  // Needs n * dim values in coords: coordinate d of point i is read at i * dim + d, so with dim 2
  // point 3 starts at index 6. The values are copied, so coords may be a temporary.
  PointArray(int n, int dim, const std::vector<float>& coords) : points_(qelAllocPts(n, dim)) {
    for (int i = 0; i < n; ++i)
      for (int d = 0; d < dim; ++d) points_[i][d] = coords[i * dim + d];
  }
  // One-dimensional points, one per value.
  explicit PointArray(const std::vector<float>& values)
      : PointArray(static_cast<int>(values.size()), 1, values) {}
  ~PointArray() { qelDeallocPts(points_); }
  // The array is released in the destructor, so a copy would release the same memory a second
  // time.
  PointArray(const PointArray&) = delete;
  PointArray& operator=(const PointArray&) = delete;

  // The pointer stays owned by this object and is valid only as long as the object lives.
  QELpts get() const { return points_; }

 private:
  QELpts points_;
};

// The index list 0, 1, ..., n - 1, empty for n = 0. The partition functions reorder such a list
// and leave the points where they are.
std::vector<int> Identity(int n) {
  std::vector<int> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  return idx;
}

// Copies a raw corner into a vector, so that EXPECT_EQ compares element by element and prints both
// sides on failure. The comparison is that of float, so 0 and -0 count as equal.
std::vector<float> Corner(int dim, const float* c) { return std::vector<float>(c, c + dim); }

// Looks at the first n entries only and needs at least that many. It sorts a copy, so a lost or
// doubled index shows: {2, 0, 0} becomes {0, 0, 2}, which differs from {0, 1, 2}.
bool IsPermutation(const std::vector<int>& idx, int n) {
  std::vector<int> sorted(idx.begin(), idx.begin() + n);
  std::sort(sorted.begin(), sorted.end());
  return sorted == Identity(n);
}

// ---- boxes and half-spaces ---------------------------------------------------

struct EnclosingCase {
  const char* name;
  int dim;
  std::vector<float> coords;
  std::vector<int> idx;
  // Expected corners: rect is the tight box, cube the same box with its shorter sides widened
  // about their middle to the longest side.
  std::vector<float> rectLo, rectHi, cubeLo, cubeHi;
};

TEST(Boxes, EnclosingBoxAndCube) {
  // In the second case the sides are 4 and 1, so coordinate 1 grows by 3, half at each end: 0 -
  // 1.5 = -1.5 and 1 + 1.5 = 2.5. In the third the indexed points span 3 and 7, so coordinate 0
  // grows by 4, from [0, 3] to [-2, 5].
  const EnclosingCase cases[] = {
      {"one point", 2, {3, -1}, {0}, {3, -1}, {3, -1}, {3, -1}, {3, -1}},
      {"two points", 2, {0, 0, 4, 1}, {0, 1}, {0, 0}, {4, 1}, {0, -1.5f}, {4, 2.5f}},
      // Point 1 lies far outside the others and is not indexed.
      {"indexed points only", 2, {1, 5, 100, -100, 3, 2, 0, 9}, {0, 2, 3}, {0, 2}, {3, 9}, {-2, 2}, {5, 9}},
  };
  for (const EnclosingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The array holds every point of the case, while n below counts only the indexed ones; the two
    // differ in the third case.
    const PointArray points(static_cast<int>(c.coords.size()) / c.dim, c.dim, c.coords);
    const int n = static_cast<int>(c.idx.size());
    QELorthRect rect(c.dim);
    qelEnclRect(points.get(), c.idx.data(), n, c.dim, rect);
    EXPECT_EQ(Corner(c.dim, rect.lo), c.rectLo);
    EXPECT_EQ(Corner(c.dim, rect.hi), c.rectHi);
    QELorthRect cube(c.dim);
    qelEnclCube(points.get(), c.idx.data(), n, c.dim, cube);
    EXPECT_EQ(Corner(c.dim, cube.lo), c.cubeLo);
    EXPECT_EQ(Corner(c.dim, cube.hi), c.cubeHi);
  }
}

TEST(Boxes, NoPointsLeavesTheBoxUnchanged) {
  // Not a cube, so that widening it would show.
  const float lo[] = {1, 2};
  const float hi[] = {3, 6};
  QELorthRect rect(2, lo, hi);
  // Nothing may be read, so no points at all are passed.
  qelEnclRect(nullptr, nullptr, 0, 2, rect);
  // A negative count must act like 0. The sides are 2 and 4, so widening to a cube would move the
  // corners along coordinate 0.
  qelEnclCube(nullptr, nullptr, -1, 2, rect);
  EXPECT_EQ(Corner(2, rect.lo), Corner(2, lo));
  EXPECT_EQ(Corner(2, rect.hi), Corner(2, hi));
}

struct AspectCase {
  const char* name;
  int dim;
  std::vector<float> lo, hi;
  double expected;  // NaN: the result must be NaN
};

TEST(Boxes, AspectRatio) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The expected value is the longest side over the shortest, 6 / 2 = 3 in the second case. Zero
  // sides follow float division: 4 / 0 gives infinity and 0 / 0 gives NaN.
  const AspectCase cases[] = {
      {"flat box", 2, {0, 0}, {4, 1}, 4.0},
      {"longest side in the middle", 3, {0, 0, 0}, {2, 6, 3}, 3.0},
      {"a zero side", 2, {0, 0}, {4, 0}, inf},
      {"all sides zero", 2, {1, 1}, {1, 1}, nan},
      // Divided in float: 10/3 rounded to float, not to double.
      {"ratio rounded in float", 2, {0, 0}, {10, 3}, static_cast<double>(10.0f / 3.0f)},
      {"no coordinate", 0, {}, {}, nan},
  };
  for (const AspectCase& c : cases) {
    SCOPED_TRACE(c.name);
    QELorthRect rect(c.dim, c.lo.data(), c.hi.data());
    const double ratio = qelAspectRatio(c.dim, rect);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(ratio)) << ratio;
    else
      EXPECT_EQ(ratio, c.expected);
  }
}

struct HalfSpaceCase {
  const char* name;
  std::vector<float> innerLo, innerHi;
  // Parallel lists: bound b is coords[b], values[b] and sides[b]. Side +1 is a lower bound and -1
  // an upper bound.
  std::vector<int> coords, sides;
  std::vector<float> values;
};

// Outer box lo (0, 0), hi (10, 10) throughout.
TEST(Boxes, BoxToHalfSpaces) {
  // A bound is expected only where a face of inner lies strictly inside outer. For lo (2, 0), hi
  // (10, 5) that is 2 > 0 and 5 < 10, while the faces at 0 and 10 coincide with outer and add
  // nothing.
  const HalfSpaceCase cases[] = {
      {"inner equals outer", {0, 0}, {10, 10}, {}, {}, {}},
      {"inner beyond outer", {-1, -1}, {11, 12}, {}, {}, {}},
      {"one lower, one upper", {2, 0}, {10, 5}, {0, 1}, {+1, -1}, {2, 5}},
      {"all four faces, lower first", {1, 2}, {9, 8}, {0, 0, 1, 1}, {+1, -1, +1, -1}, {1, 9, 2, 8}},
  };
  const float outerLo[] = {0, 0};
  const float outerHi[] = {10, 10};
  const QELorthRect outer(2, outerLo, outerHi);
  for (const HalfSpaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QELorthRect inner(2, c.innerLo.data(), c.innerHi.data());
    // Starts at an impossible count, so that a call which never sets it fails the check below,
    // even where no bounds are expected.
    int count = -1;
    QELorthHalfSpace* list = nullptr;
    qelBox2Bnds(inner, outer, 2, count, list);
    ASSERT_NE(list, nullptr);  // also an empty list is an array to release
    // Must stop the test on a mismatch, since the loop uses count to index the expected lists.
    ASSERT_EQ(count, static_cast<int>(c.coords.size()));
    for (int b = 0; b < count; ++b) {
      EXPECT_EQ(list[b].coord, c.coords[b]) << "bound " << b;
      EXPECT_EQ(list[b].value, c.values[b]) << "bound " << b;
      EXPECT_EQ(list[b].side, c.sides[b]) << "bound " << b;
    }
    QELorthRect back(2);
    // Clipping outer by the bounds must give the intersection of the two boxes. With inner (-1,
    // -1) to (11, 12) there are no bounds, and outer comes back as it was.
    qelBnds2Box(outer, 2, count, list, back);
    EXPECT_EQ(Corner(2, back.lo),
              std::vector<float>({std::max(c.innerLo[0], 0.0f), std::max(c.innerLo[1], 0.0f)}));
    EXPECT_EQ(Corner(2, back.hi),
              std::vector<float>({std::min(c.innerHi[0], 10.0f), std::min(c.innerHi[1], 10.0f)}));
    // The caller owns the list and releases it with delete[], also when count is 0.
    delete[] list;
  }
}

struct ClipCase {
  const char* name;
  // Initialised in the order coordinate, value, side, so {0, 20, +1} is the lower bound 20 along
  // coordinate 0.
  QELorthHalfSpace bound;
  std::vector<float> lo, hi;
};

// Outer box lo (0, 0), hi (10, 10) clipped by a single half-space.
TEST(Boxes, HalfSpacesToBox) {
  // The first two cases give an inverted box, such as lo 20 with hi 10. Each bound moves only its
  // own face; the opposite face is neither moved along nor swapped.
  const ClipCase cases[] = {
      {"lower bound beyond the side", {0, 20, +1}, {20, 0}, {20, 10}},
      {"upper bound below the side", {1, -5, -1}, {0, -5}, {10, -5}},
      {"lower bound inside", {1, 4, +1}, {0, 4}, {10, 10}},
      {"upper bound outside", {0, 12, -1}, {0, 0}, {10, 10}},
      {"side 0 changes nothing", {0, 5, 0}, {0, 0}, {10, 10}},
  };
  const float outerLo[] = {0, 0};
  const float outerHi[] = {10, 10};
  const QELorthRect outer(2, outerLo, outerHi);
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    QELorthRect inner(2);
    // A single bound is passed by address as a list of length 1.
    qelBnds2Box(outer, 2, 1, &c.bound, inner);
    EXPECT_EQ(Corner(2, inner.lo), c.lo);
    EXPECT_EQ(Corner(2, inner.hi), c.hi);
  }
}

// Boxes on a coarse grid, so that faces often coincide: the round trip gives
// the intersection whenever the boxes overlap along every coordinate.
TEST(Boxes, HalfSpaceRoundTripGivesIntersection) {
  const unsigned kSeed = 20240611;
  std::mt19937 gen(kSeed);
  // Nine integer values, so coinciding faces and sides of length 0 turn up often, and the float
  // results can be compared exactly.
  std::uniform_int_distribution<int> grid(-4, 4);
  const int dim = 3;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed " << kSeed << " trial " << trial);
    QELorthRect inner(dim), outer(dim), back(dim);
    for (int d = 0; d < dim; ++d) {
      const int a = grid(gen), b = grid(gen), c = grid(gen), e = grid(gen);
      outer.lo[d] = static_cast<float>(std::min(a, b));
      outer.hi[d] = static_cast<float>(std::max(a, b));
      inner.lo[d] = static_cast<float>(std::min(c, e));
      inner.hi[d] = static_cast<float>(std::max(c, e));
    }
    // A closed test: boxes that only touch, such as [-1, 2] and [2, 3], count as overlapping and
    // must give back the shared face.
    bool overlap = true;
    for (int d = 0; d < dim; ++d)
      overlap = overlap && inner.lo[d] <= outer.hi[d] && outer.lo[d] <= inner.hi[d];
    if (!overlap) continue;
    int count = 0;
    QELorthHalfSpace* list = nullptr;
    qelBox2Bnds(inner, outer, dim, count, list);
    qelBnds2Box(outer, dim, count, list, back);
    delete[] list;
    for (int d = 0; d < dim; ++d) {
      EXPECT_EQ(back.lo[d], std::max(inner.lo[d], outer.lo[d])) << "coordinate " << d;
      EXPECT_EQ(back.hi[d], std::min(inner.hi[d], outer.hi[d])) << "coordinate " << d;
    }
  }
}

// ---- partitioning primitives -----------------------------------------------------

const std::vector<float> kSix = {5, 1, 3, 3, 7, 2};

struct PlaneCase {
  const char* name;
  std::vector<float> values;
  float cut;
  // Both are positions and counts at once: entries before firstEqual are below the cut, those from
  // firstEqual up to firstAbove equal it, and the rest are above. If no value equals the cut, the
  // two are the same.
  int firstEqual, firstAbove;
  std::vector<int> idx;
};

TEST(Partition, PlaneSplitExamples) {
  // The first case ends with the values 1, 2, 3, 3, 7, 5: two below the cut 3, two equal, two
  // above. The exact index order is expected, so a change to the order of swaps fails here even if
  // the groups stay right.
  const PlaneCase cases[] = {
      {"worked example", kSix, 3, 2, 4, {5, 1, 2, 3, 4, 0}},
      {"cut below every value", kSix, 0, 0, 0, {0, 1, 2, 3, 4, 5}},
      {"cut above every value", kSix, 8, 6, 6, {0, 1, 2, 3, 4, 5}},
      {"cut on the smallest value", kSix, 1, 0, 1, {1, 0, 2, 3, 4, 5}},
      {"every value equal to the cut", {4, 4, 4}, 4, 0, 3, {0, 1, 2}},
      {"no points", {}, 3, 0, 0, {}},
  };
  for (const PlaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PointArray points(c.values);
    std::vector<int> idx = Identity(static_cast<int>(c.values.size()));
    int firstEqual = -1, firstAbove = -1;
    qelPlaneSplit(points.get(), idx.data(), static_cast<int>(idx.size()), 0, c.cut, firstEqual, firstAbove);
    EXPECT_EQ(firstEqual, c.firstEqual);
    EXPECT_EQ(firstAbove, c.firstAbove);
    EXPECT_EQ(idx, c.idx);
  }
}

struct MedianCase {
  const char* name;
  std::vector<float> values;
  int lowCount;
  float cut;  // -99: cut_value must keep its earlier value
  std::vector<int> idx;
};

TEST(Partition, MedianSplitExamples) {
  // In the first case the values end as 1, 2, 3 | 3, 5, 7, and the cut is the mean of the two at
  // the border, (3 + 3) / 2 = 3. As with the plane split, the index order itself is pinned.
  const MedianCase cases[] = {
      {"worked example", kSix, 3, 3, {1, 5, 3, 2, 0, 4}},
      {"two equal values", {4, 4}, 1, 4, {0, 1}},
      // The first of the equal largest low values moves to the cut.
      {"duplicates on the low side", {2, 2, 9, 2, 1}, 3, 2, {4, 0, 3, 1, 2}},
      {"low count 0 touches nothing", kSix, 0, -99, {0, 1, 2, 3, 4, 5}},
      {"low count n touches nothing", kSix, 6, -99, {0, 1, 2, 3, 4, 5}},
      {"negative low count", kSix, -1, -99, {0, 1, 2, 3, 4, 5}},
      {"one point has no cut", {2}, 1, -99, {0}},
  };
  for (const MedianCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PointArray points(c.values);
    std::vector<int> idx = Identity(static_cast<int>(c.values.size()));
    // No case has -99 as a real cut, so finding it afterwards shows that the function left
    // cut_value alone.
    QELcoord cut = -99;
    qelMedianSplit(points.get(), idx.data(), static_cast<int>(idx.size()), 0, cut, c.lowCount);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(idx, c.idx);
  }
}

TEST(Partition, MeasuresOnWorkedExample) {
  const PointArray points(kSix);
  const std::vector<int> idx = Identity(6);
  // The largest value minus the smallest, 7 - 1 = 6.
  EXPECT_EQ(qelSpread(points.get(), idx.data(), 6, 0), 6.0f);
  QELcoord low = 0, high = 0;
  qelMinMax(points.get(), idx.data(), 6, 0, low, high);
  EXPECT_EQ(low, 1.0f);
  EXPECT_EQ(high, 7.0f);
  // The balance is the number of values strictly below the cut minus n / 2. Below 3 lie 1 and 2,
  // so 2 - 3 = -1; below 6 lie five values, so 5 - 3 = 2.
  EXPECT_EQ(qelSplitBalance(points.get(), idx.data(), 6, 0, 3), -1);
  EXPECT_EQ(qelSplitBalance(points.get(), idx.data(), 6, 0, 6), 2);
  EXPECT_EQ(qelSplitBalance(points.get(), idx.data(), 5, 0, 4), 1);  // 5 / 2 = 2
  EXPECT_EQ(qelSpread(points.get(), idx.data(), 1, 0), 0.0f);
  // Outside the limits nothing is read: no points are passed at all.
  EXPECT_EQ(qelSpread(nullptr, nullptr, 0, 0), 0.0f);
  // With no points low and high keep the 1 and 7 of the call above, which is why they are not
  // reset in between.
  qelMinMax(nullptr, nullptr, 0, 0, low, high);
  EXPECT_EQ(low, 1.0f);
  EXPECT_EQ(high, 7.0f);
  EXPECT_EQ(qelSplitBalance(nullptr, nullptr, 0, 0, 3), 0);
}

TEST(Partition, MaxSpread) {
  // Spreads (2, 5, 5): the first of the two largest wins.
  const PointArray spreads(3, 3, {0, 0, 10, 2, 5, 5, 1, 3, 7});
  const std::vector<int> idx = Identity(3);
  EXPECT_EQ(qelMaxSpread(spreads.get(), idx.data(), 3, 3), 1);
  EXPECT_EQ(qelMaxSpread(spreads.get(), idx.data(), 1, 3), 0);  // all spreads 0
  const PointArray same(2, 2, {1, 1, 1, 1});
  EXPECT_EQ(qelMaxSpread(same.get(), idx.data(), 2, 2), 0);
  // With no points or no coordinates the answer is coordinate 0, so 0 does not by itself mean that
  // a spread was measured.
  EXPECT_EQ(qelMaxSpread(nullptr, nullptr, 0, 3), 0);
  EXPECT_EQ(qelMaxSpread(spreads.get(), idx.data(), 3, 0), 0);
}

TEST(Partition, BoxSplit) {
  // Points (2, 0) out, (0.5, 0.5) in, (1, 1) on a corner, (-1, 0.5) out,
  // (0, 1) on a face; the box is [0, 1] x [0, 1].
  const PointArray points(5, 2, {2, 0, 0.5f, 0.5f, 1, 1, -1, 0.5f, 0, 1});
  const float lo[] = {0, 0}, hi[] = {1, 1};
  QELorthRect box(2, lo, hi);
  std::vector<int> idx = Identity(5);
  int inside = -1;
  // Points on the boundary count as inside, so 1, 2 and 4 belong in front. Points 0 and 4 change
  // places and the others keep theirs.
  qelBoxSplit(points.get(), idx.data(), 5, 2, box, inside);
  EXPECT_EQ(inside, 3);
  EXPECT_EQ(idx, std::vector<int>({4, 1, 2, 3, 0}));

  // When all points are inside, or none as in the next block, the index order must stay as it was.
  std::vector<int> in = {1, 2, 4};
  qelBoxSplit(points.get(), in.data(), 3, 2, box, inside);
  EXPECT_EQ(inside, 3);
  EXPECT_EQ(in, std::vector<int>({1, 2, 4}));

  std::vector<int> out = {3, 0};
  qelBoxSplit(points.get(), out.data(), 2, 2, box, inside);
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(out, std::vector<int>({3, 0}));
}

// Every primitive on random sets with many duplicates (and 0 next to -0),
// checked against sorting. Coordinate 0 is noise, coordinate 1 is measured.
TEST(Partition, RandomSetsAgainstSortOracle) {
  const unsigned kSeeds[] = {1, 7, 2024};
  for (const unsigned seed : kSeeds) {
    std::mt19937 gen(seed);
    for (int trial = 0; trial < 200; ++trial) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
      const int n = std::uniform_int_distribution<int>(1, 33)(gen);
      const int distinct = std::uniform_int_distribution<int>(1, 5)(gen);
      std::vector<float> pool = {0.0f, -0.0f, 1.5f, -2.0f, 3.25f};
      // Keeps the first 1 to 5 pool values. With 1 all points coincide along coordinate 1; with 2
      // they are a mix of 0 and -0, which must be treated as equal.
      pool.resize(distinct);
      std::uniform_int_distribution<int> pick(0, distinct - 1);
      std::uniform_real_distribution<float> noise(-10, 10);
      std::vector<float> coords;
      for (int i = 0; i < n; ++i) {
        coords.push_back(noise(gen));
        coords.push_back(pool[pick(gen)]);
      }
      const PointArray points(n, 2, coords);
      std::vector<int> start = Identity(n);
      // Without the shuffle position and point index would agree, and code that confused the two
      // could still pass.
      std::shuffle(start.begin(), start.end(), gen);
      auto value = [&](const std::vector<int>& idx, int i) { return points.get()[idx[i]][1]; };
      std::vector<float> sorted;
      for (int i = 0; i < n; ++i) sorted.push_back(coords[2 * i + 1]);
      std::sort(sorted.begin(), sorted.end());

      EXPECT_EQ(qelSpread(points.get(), start.data(), n, 1), sorted.back() - sorted.front());
      // Left unset on purpose of the call below: n is at least 1 here, so both must be written.
      QELcoord low, high;
      qelMinMax(points.get(), start.data(), n, 1, low, high);
      EXPECT_EQ(low, sorted.front());
      EXPECT_EQ(high, sorted.back());
      float noiseLow = coords[0], noiseHigh = coords[0];
      for (int i = 0; i < n; ++i) {
        noiseLow = std::min(noiseLow, coords[2 * i]);
        noiseHigh = std::max(noiseHigh, coords[2 * i]);
      }
      const float noiseSpread = noiseHigh - noiseLow;
      // Coordinate 1 wins only with a strictly larger spread. On a tie, as with n = 1 where both
      // spreads are 0, the lower coordinate is expected.
      EXPECT_EQ(qelMaxSpread(points.get(), start.data(), n, 2),
                sorted.back() - sorted.front() > noiseSpread ? 1 : 0);

      // One cut below and one above all values, then each pool value itself and a point 0.5 above
      // it, so that cuts hit values as well as the gaps between them.
      std::vector<float> cuts = {sorted.front() - 1, sorted.back() + 1};
      for (const float v : pool) {
        cuts.push_back(v);
        cuts.push_back(v + 0.5f);
      }
      for (const float cut : cuts) {
        SCOPED_TRACE(testing::Message() << "cut " << cut);
        // lower_bound counts the values below the cut and upper_bound those not above it. For -2,
        // 0, 0, 1.5 and cut 0 these are 1 and 3, and the expected balance is 1 - 4 / 2 = -1.
        const int below =
            static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), cut) - sorted.begin());
        const int atMost =
            static_cast<int>(std::upper_bound(sorted.begin(), sorted.end(), cut) - sorted.begin());
        EXPECT_EQ(qelSplitBalance(points.get(), start.data(), n, 1, cut), below - n / 2);
        std::vector<int> idx = start;
        int firstEqual = -1, firstAbove = -1;
        qelPlaneSplit(points.get(), idx.data(), n, 1, cut, firstEqual, firstAbove);
        // Checked first and fatally, because value() uses these entries to index the points.
        ASSERT_TRUE(IsPermutation(idx, n));
        ASSERT_EQ(firstEqual, below);
        ASSERT_EQ(firstAbove, atMost);
        for (int i = 0; i < n; ++i) {
          const float v = value(idx, i);
          if (i < firstEqual)
            EXPECT_LT(v, cut) << "position " << i;
          else if (i < firstAbove)
            EXPECT_EQ(v, cut) << "position " << i;
          else
            EXPECT_GT(v, cut) << "position " << i;
        }
      }

      // From 1 to n - 1 both sides hold at least one point, which back() and min_element below
      // rely on. For n = 1 the loop does not run.
      for (int lowCount = 1; lowCount < n; ++lowCount) {
        SCOPED_TRACE(testing::Message() << "low count " << lowCount);
        std::vector<int> idx = start;
        QELcoord cut = -99;
        qelMedianSplit(points.get(), idx.data(), n, 1, cut, lowCount);
        ASSERT_TRUE(IsPermutation(idx, n));
        std::vector<float> lowSide, highSide;
        for (int i = 0; i < n; ++i) (i < lowCount ? lowSide : highSide).push_back(value(idx, i));
        std::sort(lowSide.begin(), lowSide.end());
        EXPECT_TRUE(std::equal(lowSide.begin(), lowSide.end(), sorted.begin()));
        // Beyond the split itself, the two positions at the border must hold the exact order
        // statistics: the largest low value just before it and the smallest high value just after
        // it.
        EXPECT_EQ(value(idx, lowCount - 1), sorted[lowCount - 1]);
        EXPECT_EQ(value(idx, lowCount), sorted[lowCount]);
        EXPECT_LE(lowSide.back(), *std::min_element(highSide.begin(), highSide.end()));
        EXPECT_EQ(cut, (sorted[lowCount - 1] + sorted[lowCount]) * 0.5f);
      }

      QELorthRect box(2);
      box.lo[0] = -5;
      box.hi[0] = 5;
      // The box has no thickness along coordinate 1, so only points with exactly this value can be
      // inside; the noise in coordinate 0 then decides against [-5, 5].
      box.lo[1] = box.hi[1] = pool[pick(gen)];
      std::vector<int> idx = start;
      int inside = -1;
      qelBoxSplit(points.get(), idx.data(), n, 2, box, inside);
      ASSERT_TRUE(IsPermutation(idx, n));
      int expectedInside = 0;
      for (int i = 0; i < n; ++i) {
        const bool in = box.inside(2, points.get()[idx[i]]);
        expectedInside += in;
        EXPECT_EQ(in, i < inside) << "position " << i;
      }
      EXPECT_EQ(inside, expectedInside);
    }
  }
}

// NaN values fail every comparison, so no scan may rely on one to stop or to
// go on. The set sits between guard entries that would lure a runaway scan
// further: the guards must come back untouched, the set stays a permutation,
// and the three groups of qelPlaneSplit stay exact with NaN in the top group.
TEST(Partition, NaNValuesStayInsideTheSet) {
  const unsigned kSeed = 99;
  std::mt19937 gen(kSeed);
  const int kGuard = 4;
  const std::vector<float> pool = {kNaN, kNaN, 1, 2, 2, 3};
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed " << kSeed << " trial " << trial);
    const int n = std::uniform_int_distribution<int>(1, 20)(gen);
    std::vector<float> values;
    for (int i = 0; i < n; ++i) values.push_back(pool[std::uniform_int_distribution<int>(0, 5)(gen)]);
    // Point n lures a downward scan on (it exceeds everything), point n+1 an
    // upward one.
    values.push_back(kInf);
    values.push_back(-kInf);
    const PointArray points(values);
    // Layout: kGuard entries n, the set 0 to n - 1, kGuard entries n + 1. With n = 5 that is 5 5 5
    // 5, 0 1 2 3 4, 6 6 6 6.
    std::vector<int> start(n + 2 * kGuard);
    std::fill(start.begin(), start.begin() + kGuard, n);
    std::fill(start.end() - kGuard, start.end(), n + 1);
    std::iota(start.begin() + kGuard, start.end() - kGuard, 0);
    // Compares the guards with the untouched start buffer and checks that the middle part is still
    // a permutation, so a swap across either border is caught.
    auto intact = [&](const std::vector<int>& buf) {
      return std::equal(buf.begin(), buf.begin() + kGuard, start.begin()) &&
             std::equal(buf.end() - kGuard, buf.end(), start.end() - kGuard) &&
             IsPermutation(std::vector<int>(buf.begin() + kGuard, buf.end() - kGuard), n);
    };

    for (int lowCount = 1; lowCount < n; ++lowCount) {
      std::vector<int> buf = start;
      QELcoord cut = 0;
      // Passes the middle of the buffer as the set, so a step past either end lands in a guard and
      // still within the vector. Only containment is checked, since NaN has no place in an order.
      qelMedianSplit(points.get(), buf.data() + kGuard, n, 0, cut, lowCount);
      EXPECT_TRUE(intact(buf)) << "low count " << lowCount;
    }
    for (const float cut : {0.0f, 2.0f, 4.0f, kNaN}) {
      std::vector<int> buf = start;
      int firstEqual = -1, firstAbove = -1;
      qelPlaneSplit(points.get(), buf.data() + kGuard, n, 0, cut, firstEqual, firstAbove);
      ASSERT_TRUE(intact(buf)) << "cut " << cut;
      for (int i = 0; i < n; ++i) {
        const float v = values[buf[kGuard + i]];
        // NaN fails both comparisons and falls into group 2. With a NaN cut every value does, so
        // both positions must come back as 0.
        const int group = v < cut ? 0 : (v == cut ? 1 : 2);
        EXPECT_EQ(group, i < firstEqual ? 0 : (i < firstAbove ? 1 : 2)) << "cut " << cut << " position " << i;
      }
    }
  }
}

// ---- box distances -------------------------------------------------------------

float Sq(float x) { return x * x; }

// The way around a circle as the box distance forms it: float difference,
// subtracted from the period in double, rounded once.
float Wrap(double period, float a, float b) {
  // Only the subtraction from the period is done in double. Rounding at another point could change
  // the last bit, and the results are compared exactly.
  return static_cast<float>(period - static_cast<double>(std::fabs(a - b)));
}

TEST(QuaternionBox, DistPointRectangle) {
  // Lows and highs interleaved: coordinate j spans [10 j, 10 j + 1].
  const QELRectangle box(0, 1, 10, 11, 20, 21, 30, 31);
  // Per coordinate the distances are 1, 0, 1 and 0, and their squares add up to 2. In the next
  // check they are 1, 2, 0 and 1, which gives 1 + 4 + 0 + 1 = 6.
  EXPECT_EQ(box.DistPointRectangle(2, 10.5f, 19, 31), 2.0f);
  EXPECT_EQ(box.DistPointRectangle(-1, 13, 20.5f, 29), 6.0f);
  EXPECT_EQ(box.DistPointRectangle(0, 11, 20, 31), 0.0f);  // on faces
  // Terms 1, 2^-24, 2^-24, 0 added from the first: the small ones vanish,
  // whereas adding them first would give 1 + 2^-23.
  const float step = std::ldexp(1.0f, -12);
  // Floats just above 1 are 2^-23 apart, so 1 + 2^-24 is a tie that rounds back to 1, twice in a
  // row.
  EXPECT_EQ(box.DistPointRectangle(-1, 10 - step, 20 - step, 30), 1.0f);
}

struct BoxDistanceCase {
  const char* name;
  // One entry per coordinate in each list, as in scale and topology; the dimension passed on is
  // the length of q.
  std::vector<float> q, lo, hi;
  std::vector<double> scale;
  std::vector<int> topology;
  float expected;
};

const float kQLo[] = {0.5f, -0.1f, -0.1f, -0.1f};
const float kQHi[] = {1, 0.1f, 0.1f, 0.1f};

TEST(BoxDistance, WorkedExamples) {
  const double twoPi = QEL_TWO_PI;
  const float step = std::ldexp(1.0f, -12);
  // For the query (-0.3, 0.2, 0, 0) the box is 0.8 and 0.1 away as it stands, but 0.2 and 0.1 away
  // after negating all four coordinates, so the expected sum is about 0.05 and not 0.65.
  const std::vector<float> qlo(kQLo, kQLo + 4), qhi(kQHi, kQHi + 4);
  // For the circle query 6 and box [0, 1] the direct way is 5 and the way around 2 pi - 6, about
  // 0.28, so the latter is squared. Scale 2 doubles the period. For the query 8 the way around is
  // 2 pi - 8, below zero, and the distance expected is 0.
  const BoxDistanceCase cases[] = {
      {"line below", {-2}, {0}, {1}, {1}, {TOPO_R}, 4},
      {"line above", {4}, {0}, {1}, {1}, {TOPO_R}, 9},
      {"line inside", {0.5f}, {0}, {1}, {1}, {TOPO_R}, 0},
      {"faces of every code", {0, 1, 0, 1, 0.5f, 0.1f, -0.1f, 0.1f}, {0, 0, 0, 0, 0.5f, -0.1f, -0.1f, -0.1f},
       {1, 1, 1, 1, 1, 0.1f, 0.1f, 0.1f}, {1, 1, 1, 1, 1, 1, 1, 1},
       {TOPO_S1, TOPO_S1, TOPO_R, TOPO_R, TOPO_P3, TOPO_P3, TOPO_P3, TOPO_P3}, 0},
      {"circle direct", {-0.5f}, {0}, {1}, {1}, {TOPO_S1}, 0.25f},
      {"circle wraps above", {6}, {0}, {1}, {1}, {TOPO_S1}, Sq(Wrap(twoPi, 6, 0))},
      {"circle wraps below", {-5}, {0}, {1}, {1}, {TOPO_S1}, Sq(Wrap(twoPi, 1, -5))},
      {"circle period from scale", {12}, {0}, {1}, {2}, {TOPO_S1}, Sq(Wrap(2 * twoPi, 12, 0))},
      // Here an all-float or all-double wrap would round differently.
      {"circle wrap rounding below", {-4.2f}, {0}, {0.1f}, {1}, {TOPO_S1}, Sq(Wrap(twoPi, 0.1f, -4.2f))},
      {"circle wrap rounding above", {4.2f}, {-0.1f}, {0}, {1}, {TOPO_S1}, Sq(Wrap(twoPi, 4.2f, -0.1f))},
      {"circle box wider than the period", {-0.5f}, {0}, {7}, {1}, {TOPO_S1}, 0},
      {"circle query beyond a period", {8}, {0}, {1}, {1}, {TOPO_S1}, 0},
      {"quaternion sign ignored", {-1, 0, 0, 0}, qlo, qhi, {1, 1, 1, 1}, {3, 3, 3, 3}, 0},
      {"quaternion nearer as is", {0.2f, 0, 0, 0}, qlo, qhi, {1, 1, 1, 1}, {3, 3, 3, 3}, Sq(0.5f - 0.2f)},
      {"quaternion nearer negated", {-0.3f, 0.2f, 0, 0}, qlo, qhi, {1, 1, 1, 1}, {3, 3, 3, 3},
       Sq(0.5f - 0.3f) + Sq(-0.1f - -0.2f)},
      {"block then line", {-1, 0, 0, 0, 3}, {0.5f, -0.1f, -0.1f, -0.1f, 0}, {1, 0.1f, 0.1f, 0.1f, 1},
       {1, 1, 1, 1, 1}, {3, 3, 3, 3, 1}, 4},
      {"block cut short by dim", {0, 2, -3}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {TOPO_R, TOPO_P3, TOPO_P3}, 10},
      // 1 + 2^-24 + 2^-24 in float from the first coordinate on.
      {"summed in float in order", {1, step, step}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1},
  };
  // In the case cut short by dim the terms are 0, 1 and 9, which add up to 10. Negating the query
  // would give 0 + 4 + 4 = 8, so the expected 10 shows that an incomplete block is measured like
  // plain line coordinates.
  for (const BoxDistanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies with writable elements: c is const, so its own vectors would only give pointers to
    // const floats.
    std::vector<float> q = c.q, lo = c.lo, hi = c.hi;
    EXPECT_EQ(qelBoxDistance(q.data(), lo.data(), hi.data(), static_cast<int>(q.size()), c.scale.data(),
                             c.topology.data()),
              c.expected);
  }
  // With dimension 0 the sum is empty and nothing may be read, hence the null pointers.
  EXPECT_EQ(qelBoxDistance(nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0.0f);
}

}  // namespace
}  // namespace Zorvat
