// QEL_test.cpp: points, point arrays, the error reporter, rectangle membership
// and assignment, the visit limit and the topology check.
#include "zorvat/QEL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "zorvat/planner/space.h"

namespace Zorvat {

// Both layers read the same codes: a space made from this layer's topology
// vector (Space::from_topology) means what the vector means here.
static_assert(TOPO_R == static_cast<int>(Topology::Line), "line codes agree");
static_assert(TOPO_S1 == static_cast<int>(Topology::Circle), "circle codes agree");
static_assert(TOPO_P3 == static_cast<int>(Topology::Quaternion), "quaternion codes agree");
static_assert(QEL_BLOCK_SIZE == kQuaternionBlockSize && QEL_TWO_PI == kTwoPi, "block size and 2*pi agree");

// Read during static initialisation, before any test can change it: the
// limit is constant-initialised, so this sees its value at program start.
static const int kLimitAtStart = QELmaxPtsVisited;

// A death-test matcher for the whole of the child's standard error, not just
// a part of it.
static testing::Matcher<const std::string&> exactly(const std::string& text) {
  return testing::Matcher<const std::string&>(text);
}

// ---- qelDist ----------------------------------------------------------------

namespace {
struct DistCase {
  const char* name;
  int dim;
  std::vector<float> p;
  std::vector<float> q;
  float expected;
};
}  // namespace

TEST(QelDist, WorkedExamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const DistCase cases[] = {
      {"three four five", 2, {0, 0}, {3, 4}, 25.0f},
      {"symmetric", 2, {3, 4}, {0, 0}, 25.0f},
      {"one coordinate", 1, {-2.5f}, {1.5f}, 16.0f},
      {"equal points", 3, {7, -1, 2}, {7, -1, 2}, 0.0f},
      // Only the first dim coordinates count.
      {"shorter dim", 1, {0, 0}, {3, 4}, 9.0f},
      // Coordinate order in float: 1e8 + 4 rounds back to 1e8 (a tie, to
      // even), and so does the next + 4. Summed from the end, or in double,
      // the two 4s would first make 8 and the result would be 100000008.
      {"float order", 3, {10000, 2, 2}, {0, 0, 0}, 100000000.0f},
      {"no coordinates", 0, {nan}, {1}, 0.0f},
      {"negative dimension", -3, {1}, {2}, 0.0f},
  };
  for (const DistCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> p = c.p;
    std::vector<float> q = c.q;
    EXPECT_EQ(qelDist(c.dim, p.data(), q.data()), c.expected);
  }
}

TEST(QelDist, NoCoordinatesReadsNoPointer) {
  EXPECT_EQ(qelDist(0, nullptr, nullptr), 0.0f);
  EXPECT_EQ(qelDist(-1, nullptr, nullptr), 0.0f);
}

TEST(QelDist, FloatOrderDiffersFromDouble) {
  // Guards the worked example above: the fixture really separates the orders.
  const float forward = (1e8f + 4.0f) + 4.0f;
  const float backward = 1e8f + (4.0f + 4.0f);
  ASSERT_NE(forward, backward);
  float p[3] = {10000, 2, 2};
  float q[3] = {0, 0, 0};
  EXPECT_EQ(qelDist(3, p, q), forward);
}

// ---- qelPrintPt -------------------------------------------------------------

namespace {
struct PrintCase {
  const char* name;
  std::vector<float> coords;
  int dim;
  void (*setup)(std::ostream&);
  const char* expected;
};
}  // namespace

TEST(QelPrintPt, WritesUnderTheStreamFormat) {
  const PrintCase cases[] = {
      {"default format", {1, 2.5f, -3}, 3, nullptr, "1 2.5 -3"},
      {"one coordinate", {917}, 1, nullptr, "917"},
      {"no coordinates", {1, 2}, 0, nullptr, ""},
      {"negative dimension", {1, 2}, -1, nullptr, ""},
      {"only dim coordinates", {1, 2, 3}, 2, nullptr, "1 2"},
      {"fixed", {1, 2.5f, -3}, 3,
       [](std::ostream& o) { o << std::fixed << std::setprecision(2); }, "1.00 2.50 -3.00"},
      {"showpos", {1, 2.5f, -3}, 3, [](std::ostream& o) { o << std::showpos; }, "+1 +2.5 -3"},
      {"scientific", {1500, -0.25f}, 2,
       [](std::ostream& o) { o << std::scientific << std::setprecision(1); }, "1.5e+03 -2.5e-01"},
      // Widened to double, so the float's full value shows at 17 digits.
      {"widened float", {0.1f}, 1, [](std::ostream& o) { o << std::setprecision(17); },
       "0.10000000149011612"},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> coords = c.coords;
    std::ostringstream out;
    if (c.setup != nullptr) c.setup(out);
    qelPrintPt(coords.data(), c.dim, out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(QelPrintPt, NoCoordinatesReadsNoPointer) {
  std::ostringstream out;
  qelPrintPt(nullptr, 0, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(out.good());
}

// ---- single points ----------------------------------------------------------

TEST(QelAllocPt, FillsEveryCoordinate) {
  QELpt zero = qelAllocPt(4);
  QELpt filled = qelAllocPt(3, -1.5f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero[i], 0.0f) << "coordinate " << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(filled[i], -1.5f) << "coordinate " << i;
  qelDeallocPt(zero);
  qelDeallocPt(filled);
}

TEST(QelAllocPt, NegativeDimensionThrows) {
  EXPECT_THROW(qelAllocPt(-1), std::bad_array_new_length);
  float source[1] = {0};
  EXPECT_THROW(qelCopyPt(-1, source), std::bad_array_new_length);
}

TEST(QelCopyPt, CopiesValuesIntoANewPoint) {
  float source[3] = {1.0f, -0.0f, std::numeric_limits<float>::infinity()};
  QELpt copy = qelCopyPt(3, source);
  ASSERT_NE(copy, source);
  source[0] = 99.0f;  // the copy does not follow its source
  EXPECT_EQ(copy[0], 1.0f);
  EXPECT_EQ(copy[1], 0.0f);
  EXPECT_TRUE(std::signbit(copy[1]));  // bits copied, not just the value
  EXPECT_EQ(copy[2], std::numeric_limits<float>::infinity());
  qelDeallocPt(copy);
}

TEST(QelCopyPt, NoCoordinatesReadsNoPointer) {
  QELpt copy = qelCopyPt(0, nullptr);
  EXPECT_NE(copy, nullptr);
  qelDeallocPt(copy);
  EXPECT_EQ(copy, nullptr);
}

TEST(QelDeallocPt, SetsThePointerToNull) {
  QELpt p = qelAllocPt(2);
  qelDeallocPt(p);
  EXPECT_EQ(p, nullptr);
  qelDeallocPt(p);  // a null point: nothing to release, stays null
  EXPECT_EQ(p, nullptr);
}

// ---- point arrays -----------------------------------------------------------

TEST(QelAllocPts, PointsLieInOneBlockWithoutGaps) {
  QELpts pts = qelAllocPts(3, 2);
  ASSERT_NE(pts, nullptr);
  const QELpt block = pts[0];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pts[i], block + 2 * i) << "point " << i;
  pts[1][1] = 42.0f;
  EXPECT_EQ(block[3], 42.0f);
  for (int k = 0; k < 6; ++k) block[k] = static_cast<float>(k);
  EXPECT_EQ(pts[2][0], 4.0f);
  EXPECT_EQ(pts[2][1], 5.0f);
  qelDeallocPts(pts);
  EXPECT_EQ(pts, nullptr);
}

TEST(QelAllocPts, OnePointAndOneCoordinate) {
  QELpts one = qelAllocPts(1, 1);
  one[0][0] = 3.0f;
  EXPECT_EQ(one[0][0], 3.0f);
  qelDeallocPts(one);
  EXPECT_EQ(one, nullptr);
  // Points of no coordinates all share the block's start.
  QELpts flat = qelAllocPts(3, 0);
  EXPECT_EQ(flat[1], flat[0]);
  EXPECT_EQ(flat[2], flat[0]);
  qelDeallocPts(flat);
  EXPECT_EQ(flat, nullptr);
}

TEST(QelAllocPts, ZeroPointsStillReleaseThroughEntryZero) {
  QELpts empty = qelAllocPts(0, 3);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty[0], nullptr);  // an empty block, owned through entry 0
  qelDeallocPts(empty);          // the sanitizer build shows nothing leaks
  EXPECT_EQ(empty, nullptr);
}

TEST(QelAllocPts, NegativeCountsThrow) {
  struct BadCase {
    const char* name;
    int n;
    int dim;
  };
  const BadCase cases[] = {
      {"negative n", -1, 2},
      {"negative dim", 2, -1},
      {"zero n, negative dim", 0, -1},
      {"both negative", -2, -3},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(qelAllocPts(c.n, c.dim), std::bad_array_new_length);
  }
}

TEST(QelDeallocPts, NullArrayIsLeftAlone) {
  QELpts none = nullptr;
  qelDeallocPts(none);
  EXPECT_EQ(none, nullptr);
}

// ---- qelError ---------------------------------------------------------------

TEST(QelErrorDeathTest, FatalWritesTheErrorFrameAndExitsWithOne) {
  EXPECT_EXIT(qelError("abc", QELfatal), testing::ExitedWithCode(1),
              exactly("QEL: ERROR------->abc<-------------ERROR\n"));
}

TEST(QelErrorDeathTest, FatalMessageIsVerbatim) {
  // No line end of its own, and no interpretation of format characters.
  EXPECT_EXIT(qelError("50% done\tk=%d", QELfatal), testing::ExitedWithCode(1),
              exactly("QEL: ERROR------->50% done\tk=%d<-------------ERROR\n"));
}

TEST(QelErrorDeathTest, FatalWithNullMessageStillFramedAndExitsWithOne) {
  EXPECT_EXIT(qelError(nullptr, QELfatal), testing::ExitedWithCode(1),
              exactly("QEL: ERROR-------><-------------ERROR\n"));
}

TEST(QelErrorDeathTest, FatalAfterNullWarningStillAppears) {
  // A null warning must not leave std::cerr failed, or the fatal report
  // that follows would be lost.
  EXPECT_EXIT(
      {
        qelError(nullptr, QELwarning);
        qelError("abc", QELfatal);
      },
      testing::ExitedWithCode(1),
      exactly("QEL: WARNING-----><-------------WARNING\n"
              "QEL: ERROR------->abc<-------------ERROR\n"));
}

TEST(QelError, WarningWritesTheFrameAndReturns) {
  struct WarnCase {
    const char* name;
    const char* message;
    QELerr severity;
    const char* expected;
  };
  const WarnCase cases[] = {
      {"warning", "abc", QELwarning, "QEL: WARNING----->abc<-------------WARNING\n"},
      {"empty message", "", QELwarning, "QEL: WARNING-----><-------------WARNING\n"},
      {"null message", nullptr, QELwarning, "QEL: WARNING-----><-------------WARNING\n"},
      // Every severity other than fatal is a warning.
      {"other severity", "abc", static_cast<QELerr>(7),
       "QEL: WARNING----->abc<-------------WARNING\n"},
      {"negative severity", "abc", static_cast<QELerr>(-1),
       "QEL: WARNING----->abc<-------------WARNING\n"},
  };
  for (const WarnCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    qelError(c.message, c.severity);  // returns: the test goes on
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    EXPECT_TRUE(std::cerr.good());
  }
}

TEST(QelError, ReportAfterNullMessageStillAppears) {
  testing::internal::CaptureStderr();
  qelError(nullptr, QELwarning);
  qelError("abc", QELwarning);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QEL: WARNING-----><-------------WARNING\n"
            "QEL: WARNING----->abc<-------------WARNING\n");
  EXPECT_TRUE(std::cerr.good());
}

// ---- rectangles -------------------------------------------------------------

static_assert(!std::is_copy_constructible<QELorthRect>::value,
              "two rectangles sharing corners would release them twice");
static_assert(!std::is_copy_assignable<QELorthRect>::value,
              "assignment would leak one pair of corners and share the other");

TEST(QelOrthRect, NewRectangleIsAllZero) {
  const QELorthRect rect(3);
  ASSERT_NE(rect.lo, nullptr);
  ASSERT_NE(rect.hi, nullptr);
  EXPECT_NE(rect.lo, rect.hi);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rect.lo[i], 0.0f) << "coordinate " << i;
    EXPECT_EQ(rect.hi[i], 0.0f) << "coordinate " << i;
  }
}

TEST(QelOrthRect, CornerConstructorCopiesValues) {
  float lo[2] = {-1.0f, 2.0f};
  float hi[2] = {3.0f, 4.5f};
  const QELorthRect rect(2, lo, hi);
  EXPECT_NE(rect.lo, lo);
  EXPECT_NE(rect.hi, hi);
  lo[0] = 100.0f;  // the rectangle owns its own corners
  hi[1] = -100.0f;
  EXPECT_EQ(rect.lo[0], -1.0f);
  EXPECT_EQ(rect.lo[1], 2.0f);
  EXPECT_EQ(rect.hi[0], 3.0f);
  EXPECT_EQ(rect.hi[1], 4.5f);
}

TEST(QelOrthRect, NoCoordinates) {
  const QELorthRect rect(0, nullptr, nullptr);
  EXPECT_TRUE(rect.inside(0, nullptr));
  EXPECT_TRUE(rect.inside(-1, nullptr));
}

TEST(QelOrthRect, NegativeDimensionThrows) {
  EXPECT_THROW(QELorthRect(-1), std::bad_array_new_length);
}

namespace {
struct InsideCase {
  const char* name;
  float x;
  float y;
  bool inside;
};
}  // namespace

TEST(QelOrthRect, InsideIsClosed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const InsideCase cases[] = {
      {"interior", 0.5f, 0.5f, true},
      {"low corner", 0, 0, true},
      {"high corner", 1, 1, true},
      {"right face", 1, 0, true},
      {"top face", 0.5f, 1, true},
      {"negative zero on the low face", -0.0f, 0.5f, true},
      {"right of the box", 1.5f, 0.5f, false},
      {"below the box", 0.5f, -0.5f, false},
      {"left of the box", -1e-7f, 0.5f, false},
      {"just above the box", 0.5f, 1.0000001f, false},
      {"outside on both", 2, 2, false},
      {"infinite", inf, 0.5f, false},
      // A NaN fails both strict tests and so never makes a point outside.
      {"NaN first", nan, 0.5f, true},
      {"NaN second", 0.5f, nan, true},
      {"NaN does not hide an outside coordinate", nan, 2, false},
  };
  float lo[2] = {0, 0};
  float hi[2] = {1, 1};
  const QELorthRect box(2, lo, hi);
  for (const InsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    float p[2] = {c.x, c.y};
    EXPECT_EQ(box.inside(2, p), c.inside);
  }
}

TEST(QelOrthRect, InsideReadsOnlyDimCoordinates) {
  float lo[3] = {0, 0, 0};
  float hi[3] = {1, 1, 1};
  const QELorthRect box(3, lo, hi);
  float p[3] = {0.5f, 0.5f, 7.0f};
  EXPECT_FALSE(box.inside(3, p));
  EXPECT_TRUE(box.inside(2, p));
}

TEST(QelOrthRect, InvertedBoxIsNotRepaired) {
  // lo above hi is not checked: no point satisfies both tests.
  float lo[1] = {1};
  float hi[1] = {0};
  const QELorthRect box(1, lo, hi);
  for (float x : {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f}) {
    float p[1] = {x};
    EXPECT_FALSE(box.inside(1, p)) << "x = " << x;
  }
}

TEST(QelAssignRect, CopiesValuesNotPointers) {
  float slo[2] = {-1.0f, -2.0f};
  float shi[2] = {3.0f, 4.0f};
  QELorthRect source(2, slo, shi);
  QELorthRect dest(2);
  const QELpt dest_lo = dest.lo;
  const QELpt dest_hi = dest.hi;
  qelAssignRect(2, dest, source);
  EXPECT_EQ(dest.lo, dest_lo);  // dest keeps its own arrays
  EXPECT_EQ(dest.hi, dest_hi);
  EXPECT_EQ(dest.lo[0], -1.0f);
  EXPECT_EQ(dest.lo[1], -2.0f);
  EXPECT_EQ(dest.hi[0], 3.0f);
  EXPECT_EQ(dest.hi[1], 4.0f);
  source.lo[0] = 50.0f;  // later changes to the source do not show in dest
  source.hi[1] = 60.0f;
  EXPECT_EQ(dest.lo[0], -1.0f);
  EXPECT_EQ(dest.hi[1], 4.0f);
}

TEST(QelAssignRect, CopiesOnlyDimCoordinates) {
  float slo[3] = {1, 2, 3};
  float shi[3] = {4, 5, 6};
  const QELorthRect source(3, slo, shi);
  QELorthRect dest(3);
  qelAssignRect(2, dest, source);
  EXPECT_EQ(dest.lo[1], 2.0f);
  EXPECT_EQ(dest.hi[1], 5.0f);
  EXPECT_EQ(dest.lo[2], 0.0f);
  EXPECT_EQ(dest.hi[2], 0.0f);
  qelAssignRect(0, dest, source);  // nothing moves
  EXPECT_EQ(dest.lo[2], 0.0f);
}

// ---- visit limit ------------------------------------------------------------

namespace {

// Saves and restores the process-wide limit so that no test sees another's.
class QelVisitLimit : public testing::Test {
 protected:
  void SetUp() override { saved_ = QELmaxPtsVisited; }
  void TearDown() override { qelMaxPtsVisit(saved_); }

 private:
  int saved_ = 0;
};

}  // namespace

TEST_F(QelVisitLimit, NoLimitAtProgramStart) { EXPECT_EQ(kLimitAtStart, 0); }

TEST_F(QelVisitLimit, SetsTheLimitUntilSetAgain) {
  const int visited = QELptsVisited;
  for (int limit : {5, -1, 1, 0, std::numeric_limits<int>::max()}) {
    qelMaxPtsVisit(limit);
    EXPECT_EQ(QELmaxPtsVisited, limit);
  }
  EXPECT_EQ(QELptsVisited, visited);  // the counter belongs to the search
}

// ---- topology vectors -------------------------------------------------------

namespace {
struct TopologyCase {
  const char* name;
  std::vector<int> topology;
  int dim;
  const char* problem;  // null: valid
};
}  // namespace

TEST(QelTopologyProblem, ChecksCodesAndBlocks) {
  const char* const kBadCode = "topology code other than 1, 2 or 3";
  const char* const kShortRun = "run of code-3 coordinates not a multiple of four";
  const char* const kPastEnd = "quaternion block runs past the dimension";
  const char* const kNoDim = "dimension must be at least 1";
  const TopologyCase cases[] = {
      {"one line", {1}, 1, nullptr},
      {"one circle", {2}, 1, nullptr},
      {"plane", {1, 1}, 2, nullptr},
      {"one block", {3, 3, 3, 3}, 4, nullptr},
      {"two blocks", {3, 3, 3, 3, 3, 3, 3, 3}, 8, nullptr},
      {"line, block, circle", {1, 3, 3, 3, 3, 2}, 6, nullptr},
      {"blocks split by a line", {3, 3, 3, 3, 1, 3, 3, 3, 3}, 9, nullptr},
      {"codes beyond dim unread", {1, 1, 9}, 2, nullptr},
      {"block cut short by dim", {3, 3, 3, 3}, 3, kPastEnd},
      {"zero code", {0}, 1, kBadCode},
      {"code four", {1, 4}, 2, kBadCode},
      {"negative code", {-1, 1}, 2, kBadCode},
      {"bad code inside a block", {3, 3, 7, 3}, 4, kBadCode},
      {"short run before a line", {3, 3, 1}, 3, kShortRun},
      {"run of five before a circle", {3, 3, 3, 3, 3, 2}, 6, kShortRun},
      {"run of three at the end", {1, 3, 3, 3}, 4, kPastEnd},
      {"run of six at the end", {3, 3, 3, 3, 3, 3}, 6, kPastEnd},
      {"lone code 3", {3}, 1, kPastEnd},
      // The scan reports the first problem it meets.
      {"short run before a bad code", {3, 3, 1, 5}, 4, kShortRun},
      {"bad code before a short run", {5, 3, 3, 1}, 4, kBadCode},
      {"zero dimension", {}, 0, kNoDim},
      {"negative dimension", {1}, -1, kNoDim},
  };
  for (const TopologyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(qelTopologyProblem(c.dim, c.topology.empty() ? nullptr : c.topology.data()),
                 c.problem);
  }
}

// Zero and negative factors are valid (the metric squares them); NaN and
// infinite ones are not, nor a block factor whose squared angles underflow.
// A block is measured with its first coordinate's factor.
TEST(QelScaleProblem, ChecksFiniteFactorsAndBlockMagnitudes) {
  const char* const kNotFinite = "scale factor that is NaN or infinite";
  const char* const kTinyBlock =
      "quaternion block scale factor below 1e-16 in magnitude (its squared angles would underflow)";
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<int> topology;
    std::vector<float> scale;
    const char* problem;
  } cases[] = {
      {"ordinary", {1, 2, 3, 3, 3, 3}, {1, 0.5f, 2, 2, 2, 2}, nullptr},
      {"zero and negative", {1, 2, 3, 3, 3, 3}, {0, -1, -0.0f, -0.0f, -0.0f, -0.0f}, nullptr},
      {"tiny line and circle", {1, 2}, {1e-30f, 1e-30f}, nullptr},
      {"smallest block factor", {3, 3, 3, 3}, {-1e-16f, 1, 1, 1}, nullptr},
      {"huge", {1, 3, 3, 3, 3}, {3e38f, 1e30f, 1e30f, 1e30f, 1e30f}, nullptr},
      {"NaN line", {1, 1}, {1, nan}, kNotFinite},
      {"infinite circle", {2}, {-inf}, kNotFinite},
      {"NaN inside a block", {3, 3, 3, 3}, {1, 1, nan, 1}, kNotFinite},
      {"tiny block", {1, 3, 3, 3, 3}, {1, 1e-17f, 1, 1, 1}, kTinyBlock},
      {"block read at its start only", {3, 3, 3, 3}, {1, 1e-30f, 1e-30f, 1e-30f}, nullptr},
      {"first problem wins", {3, 3, 3, 3, 1}, {1e-20f, 1, 1, 1, nan}, kTinyBlock},
      {"first problem wins again", {1, 3, 3, 3, 3}, {nan, 1e-20f, 1, 1, 1}, kNotFinite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.problem, qelScaleProblem(static_cast<int>(c.topology.size()), c.topology.data(), c.scale.data()));
  }
}

}  // namespace Zorvat
