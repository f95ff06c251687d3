// oracle.h: brute-force nearest neighbours under the mixed metric, written
// from the metric's definition and never calling the library's distance code.
//
// Three evaluations of one metric are offered, because the library itself
// evaluates it in three ways and each test compares against the matching one:
//   LeafSquaredDistance     the squared distance over scaled coordinates with
//                           exactly the float and double steps of the tree's
//                           leaf scan, so an exact tree search can be checked
//                           bit for bit;
//   ScanDistance            the distance of the growing index's exhaustive
//                           scan over unscaled points, with its own steps;
//   Reference...Distance    a plain double-precision metric, over unscaled or
//                           over scaled coordinates, against which any float
//                           answer is checked with FloatTolerance.
// KNearest ranks every point by any of them; ties keep index order.
#ifndef ZORVAT_TESTS_SUPPORT_ORACLE_H
#define ZORVAT_TESTS_SUPPORT_ORACLE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "support/points.h"

namespace ZorvatTest {

constexpr double kTwoPi = 6.283185307179586;

// The angle between two quaternion blocks, the smaller of q and -q, in double.
inline double BlockAngle(const float* p, const float* q) {
  double dot = 0, np = 0, nq = 0;
  for (int c = 0; c < 4; ++c) {
    dot += static_cast<double>(p[c]) * q[c];
    np += static_cast<double>(p[c]) * p[c];
    nq += static_cast<double>(q[c]) * q[c];
  }
  const double x = std::min(1.0, std::fabs(dot) / std::sqrt(np * nq));
  return std::acos(x);
}

// ---- the leaf scan's steps -----------------------------------------------------

// A block term with every step in double: the dot product over the squared
// factor, the norms only when that quotient lies outside [-1, 1].
inline double WideBlockTerm(const float* q, const float* p, double s) {
  double dot = 0, nq = 0, np = 0;
  for (int c = 0; c < 4; ++c) {
    dot += static_cast<double>(q[c]) * p[c];
    nq += static_cast<double>(q[c]) * q[c];
    np += static_cast<double>(p[c]) * p[c];
  }
  double x = dot / (s * s);
  if (x > 1 || x < -1) x = std::max(-1.0, std::min(1.0, dot / std::sqrt(nq * np)));
  const double a = std::acos(std::fabs(x));
  return (a * s) * (a * s);
}

// Squared distance from q to p, both scaled, as the leaf scan sums it: float
// terms added in coordinate order; a circle wraps in double against
// 2*pi*|scale|; a quaternion block takes the smaller of the two angles from a
// float dot product divided by scale^2 in double, falling back to the norms
// when rounding pushes the cosine outside [-1, 1], and holding it at +-1 when
// even that quotient lies outside. A block of factor 0 measures 0, and one
// whose float dot product overflows is measured in double.
inline float LeafSquaredDistance(const float* q, const float* p, const Topology& topology, const Scale& scale) {
  float sum = 0;
  const int dim = static_cast<int>(topology.size());
  for (int d = 0; d < dim; ++d) {
    float term;
    const double s = std::fabs(static_cast<double>(scale[d]));
    if (topology[d] == Zorvat::TOPO_R) {
      const float t = q[d] - p[d];
      term = t * t;
    } else if (topology[d] == Zorvat::TOPO_S1) {
      const float t = q[d] - p[d];
      const float around = static_cast<float>(kTwoPi * s - std::fabs(static_cast<double>(t)));
      term = around < std::fabs(t) ? around * around : t * t;
    } else {
      const float dot = ((q[d] * p[d] + q[d + 1] * p[d + 1]) + q[d + 2] * p[d + 2]) + q[d + 3] * p[d + 3];
      if (s == 0 || !std::isfinite(dot)) {
        term = s == 0 ? 0 : static_cast<float>(WideBlockTerm(q + d, p + d, s));
        sum = sum + term;
        d += 3;
        continue;
      }
      double x = dot / (s * s);
      if (x > 1 || x < -1) {
        const float nq = ((q[d] * q[d] + q[d + 1] * q[d + 1]) + q[d + 2] * q[d + 2]) + q[d + 3] * q[d + 3];
        const float np = ((p[d] * p[d] + p[d + 1] * p[d + 1]) + p[d + 2] * p[d + 2]) + p[d + 3] * p[d + 3];
        x = dot / std::sqrt(static_cast<double>(nq) * static_cast<double>(np));
        if (x > 1) x = 1;
        if (x < -1) x = -1;
      }
      const float a1 = static_cast<float>(std::acos(x));
      const float a2 = static_cast<float>(std::acos(-x));
      const double a = a2 < a1 ? a2 : a1;
      term = static_cast<float>((a * s) * (a * s));
      d += 3;
    }
    sum = sum + term;
  }
  return sum;
}

// ---- the growing index's scan --------------------------------------------------

// Distance between p and q, both unscaled, as the growing index's exhaustive
// scan computes it: a double sum of terms that each apply the scale factor,
// and its double square root.
inline double ScanDistance(const float* p, const float* q, const Topology& topology, const Scale& scale) {
  double sum = 0;
  const int dim = static_cast<int>(topology.size());
  for (int k = 0; k < dim;) {
    if (topology[k] == Zorvat::TOPO_R) {
      const float d = (p[k] - q[k]) * scale[k];
      sum += static_cast<double>(d * d);
      k += 1;
    } else if (topology[k] == Zorvat::TOPO_S1) {
      const double e = std::fabs(p[k] - q[k]);
      const double a = kTwoPi - e < e ? kTwoPi - e : e;
      const double term = static_cast<double>(scale[k]) * a;
      sum += term * term;
      k += 1;
    } else if (topology[k] == Zorvat::TOPO_P3) {
      const float dot = p[k] * q[k] + p[k + 1] * q[k + 1] + p[k + 2] * q[k + 2] + p[k + 3] * q[k + 3];
      double x = dot;
      if (dot > 1 || dot < -1) {
        const float np = p[k] * p[k] + p[k + 1] * p[k + 1] + p[k + 2] * p[k + 2] + p[k + 3] * p[k + 3];
        const float nq = q[k] * q[k] + q[k + 1] * q[k + 1] + q[k + 2] * q[k + 2] + q[k + 3] * q[k + 3];
        x = dot / std::sqrt(static_cast<double>(np) * static_cast<double>(nq));
        if (x > 1) x = 1;
        if (x < -1) x = -1;
      }
      const double a = std::acos(x) > std::acos(-x) ? std::acos(-x) : std::acos(x);
      const double term = static_cast<double>(scale[k]) * a;
      sum += term * term;
      k += 4;
    } else {
      k += 1;
    }
  }
  return std::sqrt(sum);
}

// ---- the double-precision reference ------------------------------------------------

// The shorter way around a circle of circumference period.
inline double CircleGap(double delta, double period) {
  const double r = std::fmod(std::fabs(delta), period);
  return std::min(r, period - r);
}

// Squared mixed distance between unscaled p and q in double: scale times the
// line gap, the circle gap the shorter way around, the block angle.
inline double ReferenceSquaredDistance(const float* p, const float* q, const Topology& topology, const Scale& scale) {
  double sum = 0;
  for (const int k : TermStarts(topology)) {
    const double s = scale[k];
    double gap;
    if (topology[k] == Zorvat::TOPO_P3)
      gap = BlockAngle(p + k, q + k);
    else if (topology[k] == Zorvat::TOPO_S1)
      gap = CircleGap(static_cast<double>(p[k]) - q[k], kTwoPi);
    else
      gap = static_cast<double>(p[k]) - q[k];
    sum += (s * gap) * (s * gap);
  }
  return sum;
}

// The same metric over scaled coordinates, as a tree holds them: circles have
// circumference 2*pi*|scale|, and a block's angle needs no unscaling.
inline double ReferenceSquaredDistanceScaled(const float* p, const float* q, const Topology& topology,
                                             const Scale& scale) {
  double sum = 0;
  for (const int k : TermStarts(topology)) {
    const double s = scale[k];
    double gap;
    if (topology[k] == Zorvat::TOPO_P3)
      gap = s * BlockAngle(p + k, q + k);
    else if (topology[k] == Zorvat::TOPO_S1)
      gap = CircleGap(static_cast<double>(p[k]) - q[k], kTwoPi * std::fabs(s));
    else
      gap = static_cast<double>(p[k]) - q[k];
    sum += gap * gap;
  }
  return sum;
}

// How far a distance (not squared) evaluated in float may stray from the
// double reference for unit inputs: a small relative part, plus for every
// quaternion block the error of an arc cosine near 1, where one rounding of
// the float dot product moves the angle by up to about 1e-3.
struct Tolerance {
  double absolute;
  double relative;
};

inline Tolerance FloatTolerance(const Topology& topology, const Scale& scale) {
  Tolerance tol{1e-5, 1e-5};
  for (const int k : TermStarts(topology))
    if (topology[k] == Zorvat::TOPO_P3) tol.absolute += 2e-3 * std::fabs(scale[k]);
  return tol;
}

inline bool WithinTolerance(double distance, double reference, const Tolerance& tol) {
  return std::fabs(distance - reference) <= tol.absolute + tol.relative * std::fabs(reference);
}

// ---- brute force -----------------------------------------------------------------

struct Neighbor {
  double dist;
  int index;
};

// The k nearest of points 0 .. n-1 by distance_of(i), nearest first; equal
// distances keep index order. k above n gives all n.
template <class DistanceOf>
std::vector<Neighbor> KNearest(int n, int k, DistanceOf distance_of) {
  std::vector<Neighbor> all;
  all.reserve(n);
  for (int i = 0; i < n; ++i) all.push_back({static_cast<double>(distance_of(i)), i});
  std::stable_sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) { return a.dist < b.dist; });
  if (k < n) all.resize(std::max(k, 0));
  return all;
}

// Whether the smallest distance of a sorted list is shared by a second entry,
// within slack (0: exactly equal). The list must hold at least the two
// nearest entries for the answer to mean anything.
inline bool MinimumIsTied(const std::vector<Neighbor>& sorted, double slack = 0) {
  return sorted.size() >= 2 && sorted[1].dist - sorted[0].dist <= slack;
}

// The indices of a sorted list whose distance lies within slack of dist.
inline std::vector<int> IndicesNear(const std::vector<Neighbor>& sorted, double dist, double slack = 0) {
  std::vector<int> indices;
  for (const Neighbor& nb : sorted)
    if (std::fabs(nb.dist - dist) <= slack) indices.push_back(nb.index);
  return indices;
}

}  // namespace ZorvatTest

#endif  // ZORVAT_TESTS_SUPPORT_ORACLE_H
