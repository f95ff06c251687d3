// robustness_test.cpp: a long run of the growing index.
//
// The soak test grows one index of poses (a position in the unit cube and a
// unit quaternion of either sign) point by point, queries it throughout and
// checks the answers against a brute-force scan written here from the
// metric's definition, within the rounding of the index's float steps. CTest
// runs it at a modest size; ZORVAT_SOAK_POINTS sets the size for a long run
// by hand (for example 2000000). It prints its time and the process's peak
// resident memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zorvat/MultiQEL.h"

namespace {

using Zorvat::MultiQEL;
using Zorvat::QELcoord;

constexpr int kPoseDim = 7;
constexpr int kDefaultSoakPoints = 20000;
// Every query up to here is answered; beyond it, every kQueryStride-th count.
constexpr int kEveryQueryUpTo = 5000;
constexpr int kQueryStride = 1000;
// Every query up to here is checked against the scan; beyond it, every
// kOracleStride-th query, since the scan costs a pass over all points.
constexpr int kEveryOracleUpTo = 50000;
constexpr int kOracleStride = 10;
// How many stored points are looked up again at the end, at most.
constexpr int kLookupSample = 20000;

// Float unit roundoff, and how many of them the index's float steps can
// accumulate in one squared distance, with room.
constexpr double kFloatEps = 5.9604644775390625e-8;
constexpr double kTolFactor = 64.0;

int soakPoints() {
  const char* text = std::getenv("ZORVAT_SOAK_POINTS");
  if (text == nullptr || *text == '\0') return kDefaultSoakPoints;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 100000000) {
    ADD_FAILURE() << "ZORVAT_SOAK_POINTS must be a count from 1 to 100000000, not \"" << text << "\"";
    return kDefaultSoakPoints;
  }
  return static_cast<int>(value);
}

// Peak resident set (VmHWM) of this process in KiB, or -1 where unknown.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Random poses from a fixed seed. Floats come from the top 24 bits of each
// draw, so the sequence is the same with every standard library.
class PoseSource {
 public:
  explicit PoseSource(uint32_t seed) : gen_(seed) {}
  float Unit() { return static_cast<float>(gen_() >> 8) * (1.0f / 16777216.0f); }
  // Position uniform in [0, 1)^3; quaternion uniform on the unit sphere, so
  // both q and -q turn up, by rejection from the cube [-1, 1]^4.
  void Pose(float* p) {
    for (int k = 0; k < 3; ++k) p[k] = Unit();
    float v[4];
    double norm2 = 0;
    do {
      norm2 = 0;
      for (int j = 0; j < 4; ++j) {
        v[j] = 2.0f * Unit() - 1.0f;
        norm2 += static_cast<double>(v[j]) * v[j];
      }
    } while (norm2 > 1.0 || norm2 < 1e-4);
    const double norm = std::sqrt(norm2);
    for (int j = 0; j < 4; ++j) p[3 + j] = static_cast<float>(v[j] / norm);
  }

 private:
  std::mt19937 gen_;
};

// The squared pose distance in double with scale 1: the squared position gap
// plus the squared smaller angle between the two quaternions. tol bounds how
// far the index's float evaluation can be from it: a few roundings of each
// position difference and of the dot product, which the squared angle turns
// into an absolute error of at most about pi times as much.
struct Truth {
  double dist2;
  double tol;
};

Truth poseDistance(const float* p, const float* q) {
  double sum = 0;
  double slack = 1.0;  // the quaternion block, scale 1
  for (int k = 0; k < 3; ++k) {
    const double t = static_cast<double>(p[k]) - q[k];
    sum += t * t;
    slack += std::fabs(t) * std::max(std::fabs(static_cast<double>(p[k])), std::fabs(static_cast<double>(q[k])));
  }
  double dot = 0;
  for (int j = 3; j < kPoseDim; ++j) dot += static_cast<double>(p[j]) * q[j];
  const double a = std::acos(std::min(1.0, std::fabs(dot)));
  sum += a * a;
  return {sum, kTolFactor * kFloatEps * (sum + slack)};
}

// The brute-force answer: the smallest exact squared distance over the first
// count stored poses, and the tolerance at that point.
Truth scanNearest(const std::vector<float>& stored, int count, const float* q) {
  Truth best{INFINITY, 0};
  for (int i = 0; i < count; ++i) {
    const Truth t = poseDistance(&stored[static_cast<size_t>(i) * kPoseDim], q);
    if (t.dist2 < best.dist2) best = t;
  }
  return best;
}

// Checks one answer of the index over count poses: a stored position with its
// own payload, a distance that is the true distance to that pose, and that
// pose no farther than the nearest one (if nearest is given).
testing::AssertionResult answerIsRight(const std::vector<float>& stored, int count, const float* q, int payload,
                                       int index, double distance, const Truth* nearest) {
  if (index < 0 || index >= count)
    return testing::AssertionFailure() << "position " << index << " outside 0 .. " << count - 1;
  if (payload != index) return testing::AssertionFailure() << "payload " << payload << " at position " << index;
  const Truth got = poseDistance(&stored[static_cast<size_t>(index) * kPoseDim], q);
  const double reported2 = distance * distance;
  if (!(std::fabs(reported2 - got.dist2) <= got.tol + 8 * kFloatEps * reported2))
    return testing::AssertionFailure() << "reported squared distance " << reported2 << " to position " << index
                                       << ", exact " << got.dist2;
  if (nearest != nullptr && !(got.dist2 <= nearest->dist2 + nearest->tol + got.tol))
    return testing::AssertionFailure() << "position " << index << " at squared distance " << got.dist2
                                       << ", the nearest is at " << nearest->dist2;
  return testing::AssertionSuccess();
}

TEST(Soak, GrowingPoseIndexMatchesTheScan) {
  const int total = soakPoints();
  const uint32_t seed = 20240521u;
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(total) + " points");
  const auto started = std::chrono::steady_clock::now();

  int topology[kPoseDim] = {Zorvat::TOPO_R,  Zorvat::TOPO_R,  Zorvat::TOPO_R, Zorvat::TOPO_P3,
                            Zorvat::TOPO_P3, Zorvat::TOPO_P3, Zorvat::TOPO_P3};
  float scale[kPoseDim] = {1, 1, 1, 1, 1, 1, 1};
  MultiQEL<int> index(kPoseDim, total, topology, scale);
  // Queries come from their own stream, so the points do not depend on how
  // often the index is queried.
  PoseSource points(seed);
  PoseSource queries(seed + 1);
  std::vector<float> stored(static_cast<size_t>(total) * kPoseDim);

  long answered = 0;
  long checked = 0;
  float q[kPoseDim];
  for (int i = 0; i < total; ++i) {
    float* p = &stored[static_cast<size_t>(i) * kPoseDim];
    points.Pose(p);
    index.InsertPoint(p, i);
    const int count = i + 1;
    if (count > kEveryQueryUpTo && count % kQueryStride != 0) continue;
    queries.Pose(q);
    int position = -1;
    double distance = 0;
    const int payload = index.NearestNeighbor(q, position, distance);
    ++answered;
    const bool use_oracle = count <= kEveryOracleUpTo || (count / kQueryStride) % kOracleStride == 0;
    Truth nearest{};
    if (use_oracle) {
      nearest = scanNearest(stored, count, q);
      ++checked;
    }
    ASSERT_TRUE(answerIsRight(stored, count, q, payload, position, distance, use_oracle ? &nearest : nullptr))
        << "query " << answered << " after " << count << " insertions";
  }

  // Nothing lost: every point and payload is stored as inserted, the trees
  // follow the bits of the count, and stored poses are found again.
  ASSERT_EQ(index.point_count, total);
  for (int i = 0; i < total; ++i) {
    ASSERT_EQ(std::memcmp(index.points[i], &stored[static_cast<size_t>(i) * kPoseDim], sizeof(QELcoord) * kPoseDim), 0)
        << "point " << i;
    ASSERT_EQ(index.payloads[i], i) << "payload " << i;
  }
  const int rebuilt = total - total % MultiQEL<int>::QEL_REBUILD_PERIOD;
  int next = 0;
  for (int s = MultiQEL<int>::QEL_LAST_SLOT; s >= MultiQEL<int>::QEL_FIRST_SLOT; --s) {
    const bool wanted = ((rebuilt >> s) & 1) != 0;
    ASSERT_EQ(index.trees[s] != nullptr, wanted) << "slot " << s;
    if (!wanted) continue;
    EXPECT_EQ(index.trees[s]->FirstNode(), next) << "slot " << s;
    EXPECT_EQ(index.trees[s]->LastNode(), next + (1 << s) - 1) << "slot " << s;
    next += 1 << s;
  }
  // Every other lookup negates the quaternion: -q is the same rotation, so
  // the stored pose is still at distance 0.
  const int stride = std::max(1, total / kLookupSample);
  for (int i = 0; i < total; i += stride) {
    const float* p = &stored[static_cast<size_t>(i) * kPoseDim];
    std::copy(p, p + kPoseDim, q);
    if ((i / stride) % 2 == 1)
      for (int j = 3; j < kPoseDim; ++j) q[j] = -q[j];
    int position = -1;
    double distance = 0;
    const int payload = index.NearestNeighbor(q, position, distance);
    const Truth self{0, poseDistance(p, p).tol};
    ASSERT_TRUE(answerIsRight(stored, total, q, payload, position, distance, &self)) << "looking up point " << i;
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak = peakResidentKiB();
  std::printf("soak: %d points, %ld queries (%ld checked against the scan), %.1f s, peak resident %.1f MiB (VmHWM)\n",
              total, answered, checked, seconds, peak / 1024.0);
  RecordProperty("peak_resident_kib", std::to_string(peak));
}

}  // namespace
