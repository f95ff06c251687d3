// planner_oracle.h: a brute-force answer for the planner API, written from
// the distance that space.h documents (the canonical form, then the terms in
// double in coordinate order), with that comment's constants, 2 pi and 2^20,
// derived here rather than taken from the library.
//
// It repeats the documented steps one for one, so that the differential
// suite can demand the indexes' answers bit for bit: it catches a search
// that prunes, orders or removes wrongly, and code that strays from the
// documented steps, but it would share a fault in those steps themselves.
// metric_test.cpp checks the steps against the geometry by other routes.
#ifndef ZORVAT_TESTS_PLANNER_ORACLE_H
#define ZORVAT_TESTS_PLANNER_ORACLE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "zorvat/planner/index.h"

namespace oracle {

// The double nearest pi, doubled (exactly), is the double nearest 2 pi.
inline const double kPi = std::acos(-1.0);
inline const double kTwoPi = 2 * kPi;
// From here out a circle is wrapped by the exact remainder.
constexpr double kFarAngle = 0x1p20;

// A block whose squared length lies this close to 1 is kept as it is: for
// float rows, unit to within float rounding; for double rows, 2^-40.
template <class T>
constexpr double unitTolerance() {
  return sizeof(T) == sizeof(float) ? 0x1p-22 : 0x1p-40;
}

// The canonical form in T (float or double rows): circles wrapped into
// [-pi, pi), blocks normalised (unless unit to within the tolerance) and
// turned to the side where their first non-zero component is positive. A
// wrapped angle that reaches pi in double, or whose rounding to T lies past
// either end, is moved by 2 pi once more (and rounded to T again).
template <class T>
std::vector<T> canonical(const Zorvat::Space& space, const T* p) {
  std::vector<T> out(p, p + space.dim());
  for (const Zorvat::Component& c : space.components()) {
    if (c.kind == Zorvat::Topology::Circle) {
      const double x = p[c.first];
      if (!(x >= -kPi && x < kPi)) {
        double w = std::fabs(x) < kFarAngle ? x - kTwoPi * std::floor((x + kPi) / kTwoPi) : std::remainder(x, kTwoPi);
        const double r = static_cast<T>(w);
        out[c.first] = static_cast<T>(r >= kPi ? r - kTwoPi : r < -kPi ? r + kTwoPi : r);
      }
    } else if (c.kind == Zorvat::Topology::Quaternion) {
      double n2 = 0;
      for (int j = 0; j < 4; ++j) n2 += static_cast<double>(p[c.first + j]) * p[c.first + j];
      const double n = std::sqrt(n2);
      const bool unit = std::fabs(n2 - 1) <= unitTolerance<T>();
      for (int j = 0; j < 4; ++j) out[c.first + j] = unit ? p[c.first + j] : static_cast<T>(p[c.first + j] / n);
      // The side is read from the rounded block.
      int lead = 0;
      while (lead < 3 && out[c.first + lead] == 0) ++lead;
      if (out[c.first + lead] < 0)
        for (int j = 0; j < 4; ++j) out[c.first + j] = -out[c.first + j];
    }
  }
  return out;
}

// The distance between two canonical points.
template <class T>
double distance(const Zorvat::Space& space, const T* p, const T* q) {
  const bool sum = space.combine() == Zorvat::Combine::Sum;
  double total = 0;
  for (const Zorvat::Component& c : space.components()) {
    const int k = c.first;
    const double s = space.factor(k);
    if (c.kind == Zorvat::Topology::Line) {
      double g = 0;
      for (int i = k; i < k + c.count; ++i) {
        const double t = space.factor(i) * (static_cast<double>(p[i]) - static_cast<double>(q[i]));
        if (sum) g += t * t; else total += t * t;
      }
      if (sum) total += std::sqrt(g);
    } else if (c.kind == Zorvat::Topology::Circle) {
      const double d = std::fabs(static_cast<double>(p[k]) - static_cast<double>(q[k]));
      const double t = s * std::max(0.0, std::min(d, kTwoPi - d));
      total += sum ? t : t * t;
    } else {
      double dot = 0;
      for (int j = 0; j < 4; ++j) dot += static_cast<double>(p[k + j]) * static_cast<double>(q[k + j]);
      const double sign = dot < 0 ? -1.0 : 1.0;
      double a = 0, b = 0;
      for (int j = 0; j < 4; ++j) {
        const double u = p[k + j], v = sign * q[k + j];
        a += (u - v) * (u - v);
        b += (u + v) * (u + v);
      }
      const double t = s * (2 * std::atan2(std::sqrt(a), std::sqrt(b)));
      total += sum ? t : t * t;
    }
  }
  return sum ? total : std::sqrt(total);
}

// The live points of an index, by position, in canonical form in T.
template <class T>
struct ModelOf {
  explicit ModelOf(Zorvat::Space s) : space(std::move(s)) {}
  void add(Zorvat::Position p, const T* x) { points[p] = canonical(space, x); }

  // Every live point within radius, sorted by (distance, position), at most
  // max_count of them.
  std::vector<Zorvat::Neighbor> query(const T* q, std::size_t max_count,
                                      double radius = std::numeric_limits<double>::infinity()) const {
    const std::vector<T> cq = canonical(space, q);
    std::vector<Zorvat::Neighbor> all;
    for (const auto& [p, x] : points) {
      const double d = distance(space, x.data(), cq.data());
      if (d <= radius) all.push_back({p, d});
    }
    std::sort(all.begin(), all.end(), [](const Zorvat::Neighbor& a, const Zorvat::Neighbor& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
    });
    if (all.size() > max_count) all.resize(max_count);
    return all;
  }

  Zorvat::Space space;
  std::map<Zorvat::Position, std::vector<T>> points;
};
using Model = ModelOf<float>;

// Random points of a space: lines in [-range, range], circles in one
// period (sometimes outside it, to exercise the wrap), unit quaternions with
// either sign. On a grid, coordinates take a few values, so that distances
// tie; near, every block lies within about 1e-4 rad of one rotation and every
// other coordinate within 1e-3 of the origin, so that only the last digits
// of the distances tell the points apart.
enum class Spread { Random, Grid, Near };
class Sampler {
 public:
  Sampler(const Zorvat::Space& space, std::uint32_t seed) : space_(space), rng_(seed) {}

  std::vector<float> point(double range = 10, bool grid = false) {
    return point(range, grid ? Spread::Grid : Spread::Random);
  }
  std::vector<float> point(double range, Spread spread) {
    const bool grid = spread == Spread::Grid;
    if (spread == Spread::Near) return near();
    std::vector<float> p(static_cast<std::size_t>(space_.dim()));
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> g(0, 1);
    for (const Zorvat::Component& c : space_.components()) {
      const int k = c.first;
      if (c.kind == Zorvat::Topology::Line) {
        for (int i = k; i < k + c.count; ++i)
          p[i] = grid ? static_cast<float>(std::round(u(rng_) * 3)) : static_cast<float>(u(rng_) * range);
      } else if (c.kind == Zorvat::Topology::Circle) {
        p[k] = grid ? static_cast<float>(std::round(u(rng_) * 3) * (kPi / 3)) : static_cast<float>(u(rng_) * kPi);
        if (!grid && u(rng_) > 0.9) p[k] += static_cast<float>(kTwoPi);
      } else {
        double q[4], n = 0;
        for (double& x : q) {
          x = grid ? std::round(u(rng_)) : g(rng_);
          n += x * x;
        }
        if (n == 0) q[0] = n = 1;
        for (int j = 0; j < 4; ++j) p[k + j] = static_cast<float>(q[j] / std::sqrt(n));
      }
    }
    return p;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::vector<float> near() {
    std::vector<float> p(static_cast<std::size_t>(space_.dim()));
    std::uniform_real_distribution<double> u(-1, 1);
    for (const Zorvat::Component& c : space_.components()) {
      const int k = c.first;
      if (c.kind == Zorvat::Topology::Quaternion) {
        // A rotation by up to 1e-4 rad about a random axis, either sign.
        const double half = 0.5e-4 * u(rng_);
        double axis[3] = {u(rng_), u(rng_), u(rng_)};
        const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + 1e-300;
        const double sign = u(rng_) < 0 ? -1 : 1;
        p[k] = static_cast<float>(sign * std::cos(half));
        for (int j = 0; j < 3; ++j) p[k + 1 + j] = static_cast<float>(sign * std::sin(half) * axis[j] / n);
      } else {
        for (int i = k; i < k + c.count; ++i) p[i] = static_cast<float>(1e-3 * u(rng_));
      }
    }
    return p;
  }

 public:

 private:
  Zorvat::Space space_;
  std::mt19937 rng_;
};

}  // namespace oracle

#endif  // ZORVAT_TESTS_PLANNER_ORACLE_H
