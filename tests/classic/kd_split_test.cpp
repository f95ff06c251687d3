// kd_split_test.cpp: the five splitting rules on worked examples of each of
// their steps (coordinate choice, midpoint, fair bounds, slides, balanced
// count), checking the three outputs to the last bit and that the permuted
// stretch really lies on the reported sides of the cut.
#include "zorvat/kd_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "zorvat/QEL.h"

using namespace Zorvat;

namespace {

// A point array made from rows of equal length, released on scope exit.
class Points {
 public:
  explicit Points(const std::vector<std::vector<float>>& rows)
      : n_(static_cast<int>(rows.size())),
        dim_(static_cast<int>(rows[0].size())),
        pts_(qelAllocPts(n_, dim_)) {
    for (int i = 0; i < n_; ++i)
      for (int d = 0; d < dim_; ++d) pts_[i][d] = rows[i][d];
  }
  ~Points() { qelDeallocPts(pts_); }
  Points(const Points&) = delete;  // one owner of the block
  Points& operator=(const Points&) = delete;
  QELpts get() const { return pts_; }

 private:
  int n_;
  int dim_;
  QELpts pts_;
};

struct RuleCase {
  const char* name;
  QELsplitFunction rule;
  std::vector<float> lo;  // the cell's box
  std::vector<float> hi;
  std::vector<std::vector<float>> pts;
  int cutCoord;
  float cutValue;
  int lowCount;
};

const float kThird = 1.0f / 3.0f;
// 1 + 2^-23 and 1 + 2^-22: neighbouring floats whose midpoint rounds up onto
// the second.
const float kOdd = std::nextafter(1.0f, 2.0f);
const float kEven = std::nextafter(kOdd, 2.0f);

// One row per worked example: the rule, the cell's box, the points, and the
// expected cut coordinate, cut value and low count.
// clang-format off
const RuleCase kRuleCases[] = {
    // kd_split: median of the coordinate of greatest spread, n/2 low.
    {"KdTwoPoints", kd_split, {0}, {4}, {{4}, {0}}, 0, 2, 1},
    {"KdThreePoints", kd_split, {0}, {9}, {{5}, {1}, {3}}, 0, 2, 1},
    {"KdGreatestSpread", kd_split, {0, 0}, {0, 0}, {{0, 0}, {1, 10}, {2, 5}}, 1, 2.5f, 1},

    // Coordinates 1 and 2 pass every side test with the same largest spread,
    // coordinate 0 fails the midpoint and fair tests: the lower of the two wins.
    {"KdEqualSpreads", kd_split, {0, 0, 0}, {1, 4, 4},
     {{0, 0, 0}, {1, 4, 4}, {0.5f, 1, 3}, {0.25f, 3, 1}}, 1, 2, 2},
    {"MidptEqualSpreads", midpt_split, {0, 0, 0}, {1, 4, 4},
     {{0, 0, 0}, {1, 4, 4}, {0.5f, 1, 3}, {0.25f, 3, 1}}, 1, 2, 2},
    {"SlMidptEqualSpreads", sl_midpt_split, {0, 0, 0}, {1, 4, 4},
     {{0, 0, 0}, {1, 4, 4}, {0.5f, 1, 3}, {0.25f, 3, 1}}, 1, 2, 2},
    // Margin 4/3 (the longest other side is coordinate 2); two values lie
    // below the lower fair bound, which is n/2, so the cut is that bound.
    {"FairEqualSpreads", fair_split, {0, 0, 0}, {1, 4, 4},
     {{0, 0, 0}, {1, 4, 4}, {0.5f, 1, 3}, {0.25f, 3, 1}}, 1, 0.0f + 4.0f / 3.0f, 2},
    {"SlFairEqualSpreads", sl_fair_split, {0, 0, 0}, {1, 4, 4},
     {{0, 0, 0}, {1, 4, 4}, {0.5f, 1, 3}, {0.25f, 3, 1}}, 1, 0.0f + 4.0f / 3.0f, 2},

    // Every spread 0 in a box whose longest sides are coordinates 1 and 2: the
    // midpoint rules take 1, the first longest side; kd and fair take 0.
    {"KdZeroSpreads", kd_split, {0, 0, 0}, {1, 5, 5},
     {{0.5f, 2, 2}, {0.5f, 2, 2}, {0.5f, 2, 2}}, 0, 0.5f, 1},
    {"MidptZeroSpreads", midpt_split, {0, 0, 0}, {1, 5, 5},
     {{0.5f, 2, 2}, {0.5f, 2, 2}, {0.5f, 2, 2}}, 1, 2.5f, 3},
    {"SlMidptZeroSpreads", sl_midpt_split, {0, 0, 0}, {1, 5, 5},
     {{0.5f, 2, 2}, {0.5f, 2, 2}, {0.5f, 2, 2}}, 1, 2, 2},
    // Margin 5/3 puts the lower fair bound above the cell; every point lies
    // below it.
    {"FairZeroSpreads", fair_split, {0, 0, 0}, {1, 5, 5},
     {{0.5f, 2, 2}, {0.5f, 2, 2}, {0.5f, 2, 2}}, 0, 0.0f + 5.0f / 3.0f, 3},
    {"SlFairZeroSpreads", sl_fair_split, {0, 0, 0}, {1, 5, 5},
     {{0.5f, 2, 2}, {0.5f, 2, 2}, {0.5f, 2, 2}}, 0, 0.5f, 2},

    // A side of exactly 0.999 of the longest counts as longest (and wins on
    // spread); one of 998 does not.
    {"MidptSideExactlyLongEnough", midpt_split, {0, 0}, {1000, 999},
     {{0, 0}, {10, 999}, {20, 500}, {30, 10}}, 1, 499.5f, 2},
    {"SlMidptSideExactlyLongEnough", sl_midpt_split, {0, 0}, {1000, 999},
     {{0, 0}, {10, 999}, {20, 500}, {30, 10}}, 1, 499.5f, 2},
    {"MidptSideTooShort", midpt_split, {0, 0}, {1000, 998},
     {{0, 0}, {10, 998}, {20, 500}, {30, 10}}, 0, 500, 4},

    // A fair side of exactly two thirds of the longest qualifies (ratio 3.0);
    // its fair bounds meet at 1.
    {"FairRatioExactlyThree", fair_split, {0, 0}, {3, 2},
     {{0, 0}, {0.5f, 2}, {1, 1}, {0.2f, 1.5f}}, 1, 1, 2},
    {"SlFairRatioExactlyThree", sl_fair_split, {0, 0}, {3, 2},
     {{0, 0}, {0.5f, 2}, {1, 1}, {0.2f, 1.5f}}, 1, 1, 2},
    {"FairRatioAboveThree", fair_split, {0, 0}, {3, 1.9f},
     {{0, 0}, {0.5f, 1.9f}, {1, 1}, {0.2f, 1.5f}}, 0, 0.0f + 1.9f / 3.0f, 3},

    // All points identical, every side 0.
    {"KdIdentical", kd_split, {2, 3}, {2, 3}, {{2, 3}, {2, 3}, {2, 3}, {2, 3}}, 0, 2, 2},
    {"MidptIdentical", midpt_split, {2, 3}, {2, 3}, {{2, 3}, {2, 3}, {2, 3}, {2, 3}}, 0, 2, 2},
    {"SlMidptIdentical", sl_midpt_split, {2, 3}, {2, 3}, {{2, 3}, {2, 3}, {2, 3}, {2, 3}}, 0, 2, 2},
    // The fair rule alone does not divide this cell; the builder redoes it.
    {"FairIdentical", fair_split, {2, 3}, {2, 3}, {{2, 3}, {2, 3}, {2, 3}, {2, 3}}, 0, 2, 4},
    {"SlFairIdentical", sl_fair_split, {2, 3}, {2, 3}, {{2, 3}, {2, 3}, {2, 3}, {2, 3}}, 0, 2, 1},

    // The midpoint 5 beyond every point.
    {"MidptAllAbove", midpt_split, {0}, {10}, {{6}, {9}, {7}}, 0, 5, 0},
    {"MidptAllBelow", midpt_split, {0}, {10}, {{4}, {1}, {2}}, 0, 5, 3},
    // A cell one float wide, every point on its low bound: the cut lands on
    // the high bound and leaves the cell undivided; the builder redoes it.
    {"MidptRoundsOntoHighBound", midpt_split, {kOdd}, {kEven}, {{kOdd}, {kOdd}, {kOdd}}, 0, kEven,
     3},
    {"SlMidptSlidesUpToMin", sl_midpt_split, {0}, {10}, {{9}, {6}, {7}}, 0, 6, 1},
    {"SlMidptSlidesDownToMax", sl_midpt_split, {0}, {10}, {{1}, {4}, {2}}, 0, 4, 2},

    // The balanced count at the midpoint 5, n = 6.
    {"BalancedBetween", midpt_split, {0}, {10}, {{5}, {1}, {9}, {5}, {2}, {5}}, 0, 5, 3},
    {"BalancedFirstEqual", midpt_split, {0}, {10}, {{9}, {1}, {3}, {5}, {2}, {4}}, 0, 5, 4},
    {"BalancedFirstAbove", midpt_split, {0}, {10}, {{9}, {7}, {9}, {1}, {8}, {9}}, 0, 5, 1},

    // Fair bounds 1 and 8 in a 9 by 3 box (only coordinate 0 qualifies).
    {"FairAtLowerBound", fair_split, {0, 0}, {9, 3},
     {{5, 1}, {0, 1}, {9, 1}, {0.2f, 1}, {9, 1}, {0.5f, 1}}, 0, 1, 3},
    {"FairAtUpperBound", fair_split, {0, 0}, {9, 3},
     {{9, 1}, {8.5f, 1}, {0, 1}, {9, 1}, {8.6f, 1}, {9, 1}}, 0, 8, 1},
    {"FairMedian", fair_split, {0, 0}, {9, 3},
     {{5, 1}, {0, 1}, {9, 1}, {3, 1}, {2, 1}, {4, 1}}, 0, 3.5f, 3},
    {"SlFairAtLowerBound", sl_fair_split, {0, 0}, {9, 3},
     {{5, 1}, {0, 1}, {9, 1}, {0.2f, 1}, {9, 1}, {0.5f, 1}}, 0, 1, 3},
    {"SlFairSlidesDownToMax", sl_fair_split, {0, 0}, {9, 3},
     {{0.3f, 1}, {0, 1}, {0.2f, 1}, {0.1f, 1}}, 0, 0.3f, 3},
    {"SlFairAtUpperBound", sl_fair_split, {0, 0}, {9, 3},
     {{9, 1}, {8.5f, 1}, {0, 1}, {9, 1}, {8.6f, 1}, {9, 1}}, 0, 8, 1},
    {"SlFairSlidesUpToMin", sl_fair_split, {0, 0}, {9, 3},
     {{9, 1}, {8.7f, 1}, {8.5f, 1}, {8.6f, 1}}, 0, 8.5f, 1},
    {"SlFairMedian", sl_fair_split, {0, 0}, {9, 3},
     {{5, 1}, {0, 1}, {9, 1}, {3, 1}, {2, 1}, {4, 1}}, 0, 3.5f, 3},

    // A margin that is not exact in float: the bounds are lo + 1/3 and
    // 3 - 1/3, each formed in float.
    {"FairFloatLowerBound", fair_split, {0, 0}, {3, 1},
     {{3, 0.5f}, {0, 0.5f}, {0.2f, 0.5f}, {0.1f, 0.5f}}, 0, 0.0f + kThird, 3},
    {"FairFloatUpperBound", fair_split, {0, 0}, {3, 1},
     {{3, 0.5f}, {0, 0.5f}, {3, 0.5f}, {2.9f, 0.5f}}, 0, 3.0f - kThird, 1},
};
// clang-format on

TEST(SplitRule, WorkedExamples) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.pts.size());
    const int dim = static_cast<int>(c.lo.size());
    Points pts(c.pts);
    QELorthRect box(dim, c.lo.data(), c.hi.data());
    std::vector<int> idx(n);
    for (int i = 0; i < n; ++i) idx[i] = i;

    int cut_coord = -1;
    float cut_value = -1;
    int low_count = -1;
    c.rule(pts.get(), idx.data(), box, n, dim, cut_coord, cut_value, low_count);
    EXPECT_EQ(cut_coord, c.cutCoord);
    EXPECT_EQ(cut_value, c.cutValue);
    EXPECT_EQ(low_count, c.lowCount);

    // The stretch is a permutation whose low side lies at or below the cut
    // and whose high side lies at or above it.
    std::vector<int> seen(n, 0);
    for (int i = 0; i < n; ++i) {
      ASSERT_GE(idx[i], 0);
      ASSERT_LT(idx[i], n);
      ++seen[idx[i]];
    }
    EXPECT_EQ(seen, std::vector<int>(n, 1));
    if (cut_coord >= 0 && cut_coord < dim) {
      for (int i = 0; i < n; ++i) {
        const float v = c.pts[idx[i]][cut_coord];
        if (i < low_count) {
          EXPECT_LE(v, cut_value) << "position " << i;
        } else {
          EXPECT_GE(v, cut_value) << "position " << i;
        }
      }
    }

    // Neither the points nor the box change.
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(std::memcmp(pts.get()[i], c.pts[i].data(), dim * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(box.lo, c.lo.data(), dim * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(box.hi, c.hi.data(), dim * sizeof(float)), 0);
  }
}

// A box whose lengths are NaN passes no side test; the midpoint rules still
// name a coordinate, 0, instead of leaving cut_coord as it was.
TEST(SplitRule, MidpointRulesNameCoordinateZeroOnNaNBox) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    QELsplitFunction rule;
  } cases[] = {{"Midpt", midpt_split}, {"SlMidpt", sl_midpt_split}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Points pts({{1, 1}, {2, 2}, {3, 3}});
    const float lo[] = {nan, nan};
    const float hi[] = {nan, nan};
    QELorthRect box(2, lo, hi);
    int idx[] = {0, 1, 2};
    int cut_coord = 7;
    float cut_value = 0;
    int low_count = 0;
    c.rule(pts.get(), idx, box, 3, 2, cut_coord, cut_value, low_count);
    EXPECT_EQ(cut_coord, 0);
  }
}

}  // namespace
