// planar.h: the small amount of planar geometry, random sampling, angle
// handling and timing that the motion-planning examples share.
//
// Obstacles are axis-aligned rectangles and discs; robots are chains of thick
// segments (capsules), so every collision test is a segment-to-obstacle
// distance compared with the robot's radius. Angles are kept in [-pi, pi),
// the period in which the index stores circle coordinates, so a configuration
// reads back from the index as it was inserted.
#ifndef ZORVAT_EXAMPLES_PLANAR_H
#define ZORVAT_EXAMPLES_PLANAR_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace planar {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

struct Vec {
  double x;
  double y;
};

inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
inline Vec operator*(double s, Vec a) { return {s * a.x, s * a.y}; }
inline double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
inline double Cross(Vec a, Vec b) { return a.x * b.y - a.y * b.x; }
inline double Length(Vec a) { return std::sqrt(Dot(a, a)); }

// Closed axis-aligned rectangle [x0, x1] x [y0, y1].
struct Rect {
  double x0, y0, x1, y1;
};

struct Disc {
  Vec centre;
  double radius;
};

// Distance from p to the segment ab (a point when a == b).
inline double PointSegmentDistance(Vec p, Vec a, Vec b) {
  const Vec ab = b - a;
  const double len2 = Dot(ab, ab);
  double t = len2 > 0 ? Dot(p - a, ab) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return Length(p - (a + t * ab));
}

// True when the closed segments ab and cd share a point.
inline bool SegmentsIntersect(Vec a, Vec b, Vec c, Vec d) {
  const double d1 = Cross(b - a, c - a);
  const double d2 = Cross(b - a, d - a);
  const double d3 = Cross(d - c, a - c);
  const double d4 = Cross(d - c, b - c);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  // Collinear or touching cases: an endpoint lying on the other segment.
  return PointSegmentDistance(c, a, b) == 0 || PointSegmentDistance(d, a, b) == 0 ||
         PointSegmentDistance(a, c, d) == 0 || PointSegmentDistance(b, c, d) == 0;
}

inline double SegmentSegmentDistance(Vec a, Vec b, Vec c, Vec d) {
  if (SegmentsIntersect(a, b, c, d)) return 0;
  return std::min(std::min(PointSegmentDistance(a, c, d), PointSegmentDistance(b, c, d)),
                  std::min(PointSegmentDistance(c, a, b), PointSegmentDistance(d, a, b)));
}

inline bool Inside(Vec p, const Rect& r) { return p.x >= r.x0 && p.x <= r.x1 && p.y >= r.y0 && p.y <= r.y1; }

// Distance from the segment ab to the rectangle: 0 when they meet, else the
// least of the endpoint-to-rectangle and corner-to-segment distances (the two
// shapes are convex, so the nearest pair involves a vertex of one of them).
inline double SegmentRectDistance(Vec a, Vec b, const Rect& r) {
  if (Inside(a, r) || Inside(b, r)) return 0;
  const Vec corners[4] = {{r.x0, r.y0}, {r.x1, r.y0}, {r.x1, r.y1}, {r.x0, r.y1}};
  double best = INFINITY;
  for (int i = 0; i < 4; ++i) {
    const Vec c = corners[i];
    const Vec d = corners[(i + 1) % 4];
    best = std::min(best, SegmentSegmentDistance(a, b, c, d));
  }
  return best;
}

// The bounding box of the segment ab grown by r on every side.
inline Rect Bounds(Vec a, Vec b, double r) {
  return {std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::max(a.x, b.x) + r, std::max(a.y, b.y) + r};
}

inline bool Overlap(const Rect& p, const Rect& q) {
  return p.x0 <= q.x1 && q.x0 <= p.x1 && p.y0 <= q.y1 && q.y0 <= p.y1;
}

// True when the capsule of radius r around segment ab touches an obstacle.
// Most obstacles are far from most capsules, so a test of bounding boxes
// comes before each exact distance.
template <class Rects, class Discs>
bool CapsuleHits(Vec a, Vec b, double r, const Rects& rects, const Discs& discs) {
  const Rect bounds = Bounds(a, b, r);
  for (const Rect& rect : rects)
    if (Overlap(bounds, rect) && SegmentRectDistance(a, b, rect) < r) return true;
  for (const Disc& disc : discs) {
    const double reach = disc.radius;
    const Rect around = {disc.centre.x - reach, disc.centre.y - reach, disc.centre.x + reach,
                         disc.centre.y + reach};
    if (Overlap(bounds, around) && PointSegmentDistance(disc.centre, a, b) < disc.radius + r) return true;
  }
  return false;
}

// The angle a, brought into [-pi, pi) as a float. The index would wrap an
// angle outside that period itself, but then the angle it holds would not be
// the one the planner computed; wrapping here keeps the two the same. The
// float nearest to pi lies above pi, so the result is clamped to the floats
// strictly inside the period.
inline float WrapAngle(double a) {
  a -= kTwoPi * std::floor((a + kPi) / kTwoPi);
  const float largest = std::nextafter(static_cast<float>(kPi), 0.0f);
  return std::clamp(static_cast<float>(a), -largest, largest);
}

// The signed shortest turn from angle a to angle b, in [-pi, pi).
inline double AngleDifference(double a, double b) {
  double d = b - a;
  d -= kTwoPi * std::floor((d + kPi) / kTwoPi);
  return d;
}

// Reproducible uniform numbers: the Mersenne twister's output is fixed by the
// standard, the distributions of <random> are not, so the conversion to a
// double is done here.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // A double in [0, 1) with 32 random bits.
  double Unit() { return static_cast<double>(engine_()) * (1.0 / 4294967296.0); }
  double Between(double lo, double hi) { return lo + (hi - lo) * Unit(); }
  float Angle() { return WrapAngle(Between(-kPi, kPi)); }

 private:
  std::mt19937 engine_;
};

// Accumulates the wall-clock time of the calls it is wrapped around.
class StopWatch {
 public:
  void Start() { started_ = std::chrono::steady_clock::now(); }
  void Stop() {
    total_ += std::chrono::steady_clock::now() - started_;
    ++calls_;
  }
  double Milliseconds() const { return std::chrono::duration<double, std::milli>(total_).count(); }
  long Calls() const { return calls_; }

 private:
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration total_{};
  long calls_ = 0;
};

// ---- command line ----

// Reads an example's command line: plain arguments only, at most
// max_arguments of them, into arguments. -h and --help print usage to
// standard output; an unknown option (anything else that starts with '-') or
// one argument too many prints a message and usage to standard error. "--"
// ends the options, for a file name that starts with '-'. Returns true when
// the example should run; otherwise sets status to the exit status, 0 after
// --help and 2 after a mistake.
inline bool ReadCommandLine(int argc, char** argv, const char* name, const char* usage, int max_arguments,
                            std::vector<const char*>& arguments, int& status) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_ended && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        options_ended = true;
        continue;
      }
      if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        std::fputs(usage, stdout);
        status = 0;
        return false;
      }
      std::fprintf(stderr, "%s: unknown option '%s'\n%s", name, arg, usage);
      status = 2;
      return false;
    }
    if (static_cast<int>(arguments.size()) == max_arguments) {
      std::fprintf(stderr, "%s: unexpected argument '%s'\n%s", name, arg, usage);
      status = 2;
      return false;
    }
    arguments.push_back(arg);
  }
  status = 0;
  return true;
}

// Reads a whole number of at least 1 from text into value: false for
// anything else (no digits, trailing characters, out of the range of int).
inline bool ReadPositiveCount(const char* text, int& value) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || n < 1 || n > INT_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

}  // namespace planar

#endif  // ZORVAT_EXAMPLES_PLANAR_H
