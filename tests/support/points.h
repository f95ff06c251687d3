// points.h: point sets for tests: random points for a topology vector,
// degenerate sets full of ties, random valid topology mixes, and an owner for
// point arrays made with qelAllocPts.
//
// Points here are unscaled, as a caller of the growing index holds them: a
// line coordinate is a plain number, a circle coordinate an angle in
// [-pi, pi) (one period, so that the metric needs no reduction), and a
// quaternion block a unit quaternion of either sign, normalised in double and
// stored as float. Scale vectors give every quaternion block one factor. The
// trees work in scaled coordinates, so ScalePoint and ScalePoints make the
// scaled copies a tree is built over, multiplying in float. Every generator
// takes the caller's std::mt19937, so a fixed seed replays a whole case.
#ifndef ZORVAT_TESTS_SUPPORT_POINTS_H
#define ZORVAT_TESTS_SUPPORT_POINTS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zorvat/QEL.h"

namespace ZorvatTest {

using Point = std::vector<float>;
using PointSet = std::vector<Point>;
using Topology = std::vector<int>;
using Scale = std::vector<float>;

constexpr double kPi = 3.141592653589793;
// The largest float below pi, the top of the period [-pi, pi) in float.
constexpr double kLargestAngle = 3.1415925;

// The first coordinate of every term of the metric, by the walk from
// coordinate 0 upward: a code-3 coordinate starts a block of four, any other
// coordinate stands alone.
inline std::vector<int> TermStarts(const Topology& topology) {
  std::vector<int> starts;
  for (std::size_t i = 0; i < topology.size();) {
    starts.push_back(static_cast<int>(i));
    i += topology[i] == Zorvat::TOPO_P3 ? Zorvat::QEL_BLOCK_SIZE : 1;
  }
  return starts;
}

// "{1, 3, 3, 3, 3, 2}", for failure messages.
inline std::string Describe(const std::vector<int>& values) {
  std::ostringstream out;
  out << "{";
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << "}";
  return out.str();
}

// A random valid topology vector of 1 to max_dim coordinates, built term by
// term: a line, a circle or (when four coordinates are left) a quaternion
// block, each equally likely.
// Requires: max_dim >= 1.
inline Topology RandomTopology(std::mt19937& rng, int max_dim) {
  const int dim = std::uniform_int_distribution<int>(1, max_dim)(rng);
  Topology topology;
  while (static_cast<int>(topology.size()) < dim) {
    const int left = dim - static_cast<int>(topology.size());
    const int kind = std::uniform_int_distribution<int>(0, left >= Zorvat::QEL_BLOCK_SIZE ? 2 : 1)(rng);
    if (kind == 2)
      topology.insert(topology.end(), Zorvat::QEL_BLOCK_SIZE, Zorvat::TOPO_P3);
    else
      topology.push_back(kind == 0 ? Zorvat::TOPO_R : Zorvat::TOPO_S1);
  }
  return topology;
}

// One factor per term, log-uniform in [lo, hi], shared by the four
// coordinates of a block.
inline Scale RandomScales(std::mt19937& rng, const Topology& topology, float lo = 0.25f, float hi = 4.0f) {
  std::uniform_real_distribution<double> exponent(std::log(lo), std::log(hi));
  Scale scale(topology.size(), 1.0f);
  for (const int start : TermStarts(topology)) {
    const float s = static_cast<float>(std::exp(exponent(rng)));
    const int width = topology[start] == Zorvat::TOPO_P3 ? Zorvat::QEL_BLOCK_SIZE : 1;
    for (int c = 0; c < width; ++c) scale[start + c] = s;
  }
  return scale;
}

// Normalises v in double and stores the unit quaternion as four floats.
// Requires: v is not the zero vector.
inline void StoreUnitQuaternion(const double v[4], float* out) {
  const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
  for (int c = 0; c < 4; ++c) out[c] = static_cast<float>(v[c] / norm);
}

// A random unscaled point: lines uniform in [-line_half_width,
// line_half_width), circles uniform in [-pi, pi), quaternion blocks uniform
// on the unit sphere (Gaussian direction), so both signs occur.
inline Point RandomPoint(std::mt19937& rng, const Topology& topology, float line_half_width = 10.0f) {
  std::uniform_real_distribution<float> line(-line_half_width, line_half_width);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Point p(topology.size(), 0.0f);
  for (const int start : TermStarts(topology)) {
    if (topology[start] == Zorvat::TOPO_P3) {
      double v[4];
      do {
        for (double& x : v) x = gauss(rng);
      } while (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3] < 1e-12);
      StoreUnitQuaternion(v, &p[start]);
    } else if (topology[start] == Zorvat::TOPO_S1) {
      // The distribution may round up to pi itself; keep the half-open period.
      float a = static_cast<float>(angle(rng));
      if (a >= static_cast<float>(kPi)) a = static_cast<float>(-kPi);
      p[start] = a;
    } else {
      p[start] = line(rng);
    }
  }
  return p;
}

inline PointSet RandomPoints(std::mt19937& rng, const Topology& topology, int n, float line_half_width = 10.0f) {
  PointSet points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) points.push_back(RandomPoint(rng, topology, line_half_width));
  return points;
}

// Negates each quaternion block with probability 1/2: the same rotation, the
// other sign.
inline void FlipQuaternionSigns(std::mt19937& rng, const Topology& topology, Point& p) {
  std::bernoulli_distribution flip(0.5);
  for (const int start : TermStarts(topology)) {
    if (topology[start] != Zorvat::TOPO_P3 || !flip(rng)) continue;
    for (int c = 0; c < Zorvat::QEL_BLOCK_SIZE; ++c) p[start + c] = -p[start + c];
  }
}

// n points drawn with replacement from `distinct` random points, so that most
// are exact duplicates; each copy's quaternion blocks get a random sign.
// Requires: distinct >= 1.
inline PointSet DuplicatePoints(std::mt19937& rng, const Topology& topology, int n, int distinct) {
  const PointSet pool = RandomPoints(rng, topology, distinct);
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  PointSet points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) {
    points.push_back(pool[pick(rng)]);
    FlipQuaternionSigns(rng, topology, points.back());
  }
  return points;
}

// p moved by a small random step: lines and circles by Gaussian noise of
// deviation spread (circles kept inside [-pi, pi)), quaternion blocks by the
// same noise on each coordinate, normalised again and given a random sign.
// Points this close make the float evaluation of the metric as coarse as it
// gets: a block angle near 0 comes from an arc cosine near 1.
inline Point Perturb(std::mt19937& rng, const Topology& topology, const Point& p, double spread) {
  std::normal_distribution<double> noise(0.0, spread);
  std::bernoulli_distribution flip(0.5);
  Point moved = p;
  for (const int start : TermStarts(topology)) {
    if (topology[start] == Zorvat::TOPO_P3) {
      const double sign = flip(rng) ? -1.0 : 1.0;
      double v[4];
      for (int c = 0; c < 4; ++c) v[c] = sign * (p[start + c] + noise(rng));
      StoreUnitQuaternion(v, &moved[start]);
    } else if (topology[start] == Zorvat::TOPO_S1) {
      const double a = p[start] + noise(rng);
      moved[start] = static_cast<float>(std::min(std::max(a, -kPi), kLargestAngle));
    } else {
      moved[start] = static_cast<float>(p[start] + noise(rng));
    }
  }
  return moved;
}

// n points, each a small step away from one of `distinct` random points.
// Requires: distinct >= 1.
inline PointSet NearDuplicatePoints(std::mt19937& rng, const Topology& topology, int n, int distinct,
                                    double spread) {
  const PointSet pool = RandomPoints(rng, topology, distinct);
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  PointSet points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) points.push_back(Perturb(rng, topology, pool[pick(rng)], spread));
  return points;
}

// A point on a coarse grid: lines take the integers -levels .. levels,
// circles the multiples of pi/levels in [-pi, pi), and quaternion blocks one
// of the 24 unit quaternions whose entries are 0 and +-1 or all +-1/2 (exact
// in float). Sets of such points are full of equal distances.
// Requires: levels >= 1.
inline Point GridPoint(std::mt19937& rng, const Topology& topology, int levels) {
  std::uniform_int_distribution<int> line(-levels, levels);
  std::uniform_int_distribution<int> step(-levels, levels - 1);
  std::uniform_int_distribution<int> quaternion(0, 23);
  Point p(topology.size(), 0.0f);
  for (const int start : TermStarts(topology)) {
    if (topology[start] == Zorvat::TOPO_P3) {
      const int pick = quaternion(rng);
      float* block = &p[start];
      if (pick < 8) {
        for (int c = 0; c < 4; ++c) block[c] = 0.0f;
        block[pick / 2] = pick % 2 ? -1.0f : 1.0f;
      } else {
        for (int c = 0; c < 4; ++c) block[c] = ((pick - 8) >> c) & 1 ? -0.5f : 0.5f;
      }
    } else if (topology[start] == Zorvat::TOPO_S1) {
      p[start] = static_cast<float>(step(rng) * kPi / levels);
    } else {
      p[start] = static_cast<float>(line(rng));
    }
  }
  return p;
}

inline PointSet GridPoints(std::mt19937& rng, const Topology& topology, int n, int levels) {
  PointSet points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) points.push_back(GridPoint(rng, topology, levels));
  return points;
}

// The scaled copy a tree holds: each coordinate times its factor, in float.
inline Point ScalePoint(const Point& p, const Scale& scale) {
  Point scaled(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) scaled[i] = p[i] * scale[i];
  return scaled;
}

inline PointSet ScalePoints(const PointSet& points, const Scale& scale) {
  PointSet scaled;
  scaled.reserve(points.size());
  for (const Point& p : points) scaled.push_back(ScalePoint(p, scale));
  return scaled;
}

// Owns a QELpts made by qelAllocPts and filled from a point set; releases it
// with qelDeallocPts.
class PointArray {
 public:
  // Requires: every point has dim coordinates.
  PointArray(const PointSet& points, int dim)
      : count_(static_cast<int>(points.size())), pts_(Zorvat::qelAllocPts(count_, dim)) {
    for (int i = 0; i < count_; ++i)
      for (int c = 0; c < dim; ++c) pts_[i][c] = points[i][c];
  }
  ~PointArray() { Zorvat::qelDeallocPts(pts_); }
  PointArray(const PointArray&) = delete;  // two owners would free the block twice
  PointArray& operator=(const PointArray&) = delete;

  Zorvat::QELpts get() const { return pts_; }
  int size() const { return count_; }

 private:
  int count_;
  Zorvat::QELpts pts_;
};

}  // namespace ZorvatTest

#endif  // ZORVAT_TESTS_SUPPORT_POINTS_H
