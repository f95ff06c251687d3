// spaces.h: the benchmark spaces, their fixed-seed points and queries, and the
// brute-force nearest neighbour that every index is measured and checked
// against.
//
// Both benchmark programs (the Google Benchmark one and the side-by-side
// comparison with other libraries) draw their data here, so that the same
// space, size and seed give the same points in either program. The metric
// below is written from its definition in double precision and never calls
// into the library: it is the oracle that answers are checked against and the
// scan that every index is timed against.
#ifndef ZORVAT_BENCH_SPACES_H
#define ZORVAT_BENCH_SPACES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zbench {

constexpr int kLine = 1;
constexpr int kCircle = 2;
constexpr int kQuat = 3;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Queries per static workload, and the neighbour count of its k-nearest part.
constexpr int kStaticQueries = 10000;
constexpr int kNeighbours = 10;

// A space: one topology code and one scale factor per coordinate, and the
// range that every line coordinate is drawn from. Circles are drawn from
// [-pi, pi) and quaternion blocks uniformly on the unit 3-sphere, both signs
// included.
struct Space {
  std::string name;
  std::string about;
  std::vector<int> topology;
  std::vector<float> scale;
  double line_lo;
  double line_hi;

  int dim() const { return static_cast<int>(topology.size()); }
  bool hasCircle() const { return std::count(topology.begin(), topology.end(), kCircle) > 0; }
  bool hasQuat() const { return std::count(topology.begin(), topology.end(), kQuat) > 0; }
  bool isEuclidean() const { return !hasCircle() && !hasQuat(); }
};

inline const std::vector<Space>& allSpaces() {
  static const std::vector<Space> spaces = {
      {"R2", "plane, uniform in [-1000, 1000]^2", {1, 1}, {1, 1}, -1000, 1000},
      {"R3", "uniform in [0, 1]^3", {1, 1, 1}, {1, 1, 1}, 0, 1},
      {"R6", "uniform in [0, 1]^6", {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, 0, 1},
      {"SE2", "x, y in [0, 1], heading in [-pi, pi)", {1, 1, 2}, {1, 1, 1}, 0, 1},
      {"SE3", "position in [0, 1]^3, unit quaternion (both signs)", {1, 1, 1, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1, 1}, 0, 1},
      {"SE3h",
       "as SE3, quaternion block scaled by 0.5",
       {1, 1, 1, 3, 3, 3, 3},
       {1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f},
       0,
       1},
      {"ARM7", "seven joint angles, each in [-pi, pi)", {2, 2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1}, 0, 0},
  };
  return spaces;
}

inline const Space* findSpace(const std::string& name) {
  for (const Space& s : allSpaces())
    if (s.name == name) return &s;
  return nullptr;
}

// SplitMix64: a small generator whose output is the same on every platform
// and standard library, unlike the distributions of <random>.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// The seed of one stream of one space: the points and the queries of a space
// are separate streams, and every space has its own.
inline uint64_t streamSeed(const Space& s, uint64_t stream) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the name
  for (char c : s.name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h ^ (stream * 0x9E3779B97F4A7C15ull);
}
constexpr uint64_t kPointStream = 1;
constexpr uint64_t kQueryStream = 2;

// A float angle strictly inside [-pi, pi]: rounding to float may step just
// past pi, and two values must never be more than one period apart.
inline float toAngle(double a) {
  float v = static_cast<float>(a);
  if (static_cast<double>(v) >= kPi || static_cast<double>(v) < -kPi) v = std::nextafter(v, 0.0f);
  return v;
}

// n points of the space, row after row (n * dim floats), from one stream. The
// first m points of a larger draw are the m points of a smaller one.
inline std::vector<float> makePoints(const Space& s, int n, uint64_t stream) {
  const int dim = s.dim();
  std::vector<float> out(static_cast<size_t>(n) * static_cast<size_t>(dim));
  Rng rng(streamSeed(s, stream));
  for (int i = 0; i < n; ++i) {
    float* p = out.data() + static_cast<size_t>(i) * static_cast<size_t>(dim);
    int k = 0;
    while (k < dim) {
      switch (s.topology[k]) {
        case kCircle:
          p[k] = toAngle(-kPi + kTwoPi * rng.uniform());
          k += 1;
          break;
        case kQuat: {
          // Uniform on the 3-sphere (Shoemake's subgroup algorithm); the
          // whole sphere, so q and -q are equally likely.
          const double u1 = rng.uniform(), u2 = rng.uniform(), u3 = rng.uniform();
          const double a = std::sqrt(1 - u1), b = std::sqrt(u1);
          p[k] = static_cast<float>(a * std::sin(kTwoPi * u2));
          p[k + 1] = static_cast<float>(a * std::cos(kTwoPi * u2));
          p[k + 2] = static_cast<float>(b * std::sin(kTwoPi * u3));
          p[k + 3] = static_cast<float>(b * std::cos(kTwoPi * u3));
          k += 4;
          break;
        }
        default:
          p[k] = static_cast<float>(s.line_lo + (s.line_hi - s.line_lo) * rng.uniform());
          k += 1;
          break;
      }
    }
  }
  return out;
}

// The squared mixed-metric distance of two unscaled points, in double: lines
// and circles by coordinate (circles the short way round), each quaternion
// block by the smaller of the two angles between its normalised directions,
// every term multiplied by its scale factor before it is squared.
inline double exactDist2(const Space& s, const float* p, const float* q) {
  const int dim = s.dim();
  double sum = 0;
  int k = 0;
  while (k < dim) {
    const double f = s.scale[k];
    switch (s.topology[k]) {
      case kCircle: {
        const double e = std::fabs(static_cast<double>(p[k]) - static_cast<double>(q[k]));
        const double a = std::min(e, kTwoPi - e);
        sum += (f * a) * (f * a);
        k += 1;
        break;
      }
      case kQuat: {
        double dot = 0, np = 0, nq = 0;
        for (int j = k; j < k + 4; ++j) {
          dot += static_cast<double>(p[j]) * q[j];
          np += static_cast<double>(p[j]) * p[j];
          nq += static_cast<double>(q[j]) * q[j];
        }
        const double x = std::min(1.0, std::fabs(dot) / std::sqrt(np * nq));
        const double a = std::acos(x);
        sum += (f * a) * (f * a);
        k += 4;
        break;
      }
      default: {
        const double d = f * (static_cast<double>(p[k]) - static_cast<double>(q[k]));
        sum += d * d;
        k += 1;
        break;
      }
    }
  }
  return sum;
}

// The brute-force twin: a plain scan over the first n points (rows of dim
// floats). nearest returns the first point of smallest distance and its
// squared distance; nearestK fills the k best, nearest first.
inline std::pair<int, double> bruteNearest(const Space& s, const float* pts, int n, const float* q) {
  const int dim = s.dim();
  int best = -1;
  double bestD = INFINITY;
  for (int i = 0; i < n; ++i) {
    const double d = exactDist2(s, pts + static_cast<size_t>(i) * static_cast<size_t>(dim), q);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return {best, bestD};
}

inline void bruteNearestK(const Space& s, const float* pts, int n, const float* q, int k, int* ids, double* d2) {
  const int dim = s.dim();
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const double d = exactDist2(s, pts + static_cast<size_t>(i) * static_cast<size_t>(dim), q);
    if (count == k && d >= d2[k - 1]) continue;
    int j = (count < k) ? count++ : k - 1;
    while (j > 0 && d2[j - 1] > d) {
      d2[j] = d2[j - 1];
      ids[j] = ids[j - 1];
      --j;
    }
    d2[j] = d;
    ids[j] = i;
  }
}

// True when a reported neighbour at exact distance got is as near as the true
// nearest distance want, within float rounding: the indexes compute in float
// on scaled coordinates, the oracle in double.
inline bool sameDistance(double got, double want) { return got <= want * (1 + 1e-4) + 1e-6; }

}  // namespace zbench

#endif  // ZORVAT_BENCH_SPACES_H
