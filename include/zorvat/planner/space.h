// space.h: the configuration space of the planner API, a validated value
// type for the coordinates' topologies, their factors and how the distances
// of the space's components combine.
//
// A space is a sequence of components: a group of real lines measured
// together (Euclidean within the group), a circle (an angle that wraps
// around), or a unit-quaternion block of four coordinates (a rotation, where
// q and -q are the same). Every coordinate has a positive factor; the four of
// a block share one. A space is built once, checked once, and shared by value
// by every index over it. Nothing here ends the process: invalid input
// throws std::invalid_argument with a message naming the coordinate.
#ifndef ZORVAT_PLANNER_SPACE_H
#define ZORVAT_PLANNER_SPACE_H

#include <cstddef>
#include <string>
#include <vector>

#include "zorvat/topology.h"

namespace Zorvat {

// How the components' distances make the distance of the space.
enum class Combine {
  // The Euclidean norm of the component distances: sqrt(sum of squares).
  // Over the scaled coordinates this is the metric of QEL and MultiQEL.
  Euclidean,
  // Their sum: the distance of a compound state space that adds its
  // components' weighted distances.
  Sum,
};

// The kind of a component. The values are the topology codes both layers
// share (topology.h), so from_topology takes the single-tree layer's codes.
enum class Topology : int { Line = kLineCode, Circle = kCircleCode, Quaternion = kQuaternionCode };

// A run of coordinates measured as one: count lines from first, one circle,
// or the four coordinates of a quaternion block.
struct Component {
  Topology kind;
  int first;
  int count;
};

// The distance between two points p and q of a space. The indexes store every
// point in a canonical form, and queries are brought to the same form: each
// circle coordinate x outside [-pi, pi) is wrapped into it in double (x - 2
// pi floor((x + pi) / 2 pi), or for |x| >= 2^20 the exact remainder of x by 2
// pi) and rounded back to float (a float that then lies just past pi or -pi
// is moved by 2 pi once more, in double, and rounded again, so that every
// stored angle lies in [-pi, pi)), and each quaternion block is divided by
// its length in double and rounded back to float, unless its squared length
// (summed in double from its first component up) is within 2^-22 of 1: such a
// block is unit to within float rounding and is kept as it is, so that a
// stored point brought to the form again is the same floats. The block is
// then negated when its first non-zero component is negative (q and -q being
// one rotation). An index of doubles (precision.h) takes the same steps over
// doubles, with nothing rounded to float, a block kept as it is within 2^-40
// of unit length, and a wrapped angle that lands on pi or rounds past either
// end moved by 2 pi once more, so that it lies in [-pi, pi) and a stored
// point is again its own canonical form. Then every step is in double, over
// those float (or double) coordinates, in this order:
// - a line coordinate i contributes t = s[i] * (p[i] - q[i]);
// - a circle coordinate i has the distance s[i] * max(0, min(d, 2 pi - d))
//   with d = |p[i] - q[i]| (the max only absorbs the float rounding of pi);
// - a quaternion block at k has the distance s[k] * theta, where theta is
//   the angle between the two unit quaternions as vectors, acos(|u.v|), the
//   single-tree layer's term (half the angle of the rotation that turns one
//   into the other). It is computed as follows: with u = p[k..k+3] and
//   v = q[k..k+3], v negated when u.v < 0 (the dot product summed from k
//   up), theta = 2 atan2(sqrt(sum (u - v)^2), sqrt(sum (u + v)^2)), which
//   stays accurate for rotations far closer than an arc cosine of the dot
//   product resolves; theta lies in [0, pi/2].
// Under Combine::Euclidean the squared distance is the sum, from coordinate
// 0 up, of t^2 for each line coordinate and of the square of each circle's
// and each block's distance (a block at its first coordinate); the distance
// is its square root. Under Combine::Sum a group of lines has the distance
// sqrt(t0^2 + t1^2 + ...) (summed from its first coordinate up), and the
// distance is the sum of the component distances in component order.
class Space {
 public:
  // Factors must be positive and at most kLargestFactor: beyond it the
  // square of a distance between finite floats could overflow a double.
  static constexpr double kLargestFactor = 1e100;

  // n lines measured together, each with the factor given.
  static Space lines(int n, double factor = 1.0);
  // n circles (revolute joints), each a component of its own.
  static Space joints(int n, double factor = 1.0);
  // One circle.
  static Space circle(double factor = 1.0);
  // One quaternion block (w, x, y, z in whatever order the caller keeps: the
  // distance does not depend on the order, as long as it is the same for
  // every point and query).
  static Space rotation(double factor = 1.0);
  // SE(2): x and y as one group of two lines, then the heading as a circle.
  static Space se2(double position_factor = 1.0, double heading_factor = 1.0);
  // SE(3): x, y, z as one group of three lines, then a quaternion block.
  static Space se3(double position_factor = 1.0, double rotation_factor = 1.0);
  // From the single-tree layer's vectors: one code (1, 2 or 3) and one
  // factor per coordinate. Each maximal run of line coordinates becomes one
  // group, each circle a component, each four code-3 coordinates a block.
  // Throws std::invalid_argument for an unknown code, a block that runs past
  // the end, a run of code-3 coordinates whose length is not a multiple of
  // four, a block whose four factors differ, vectors of different lengths or
  // of no coordinate, and a factor that is not positive and finite.
  static Space from_topology(const std::vector<int>& codes, const std::vector<double>& factors,
                             Combine combine = Combine::Euclidean);

  // The coordinates of this space, then those of other, with the components
  // of both in that order. Throws std::invalid_argument when the two combine
  // their components differently.
  Space concat(const Space& other) const;

  // Sets the factor of one coordinate; for a coordinate of a quaternion
  // block, of all four. Throws std::invalid_argument for a coordinate out of
  // range or a factor that is NaN, infinite, zero, negative or above
  // kLargestFactor; the space is then unchanged.
  Space& set_factor(int coordinate, double factor);
  // Sets the factor of every coordinate of component c (same checks).
  Space& set_component_factor(int component, double factor);
  Space& set_combine(Combine combine);

  int dim() const { return static_cast<int>(codes_.size()); }
  Topology topology(int coordinate) const {
    return static_cast<Topology>(codes_.at(static_cast<std::size_t>(coordinate)));
  }
  double factor(int coordinate) const { return factors_.at(static_cast<std::size_t>(coordinate)); }
  Combine combine() const { return combine_; }
  const std::vector<Component>& components() const { return components_; }
  // The codes and factors, one per coordinate, as the single-tree layer
  // takes them.
  const std::vector<int>& codes() const { return codes_; }
  const std::vector<double>& factors() const { return factors_; }
  // True when every coordinate is a line.
  bool all_lines() const;

  // The distance defined above, between two points of dim() coordinates,
  // both brought to the canonical form first (of floats, or of doubles for
  // the double form); NaN when either has none. It sets up its tables and
  // copies on every call: for many distances, ask an index.
  double distance(const float* p, const float* q) const;
  double distance(const double* p, const double* q) const;

  // For messages: the components, then the combination; Space::se3() gives
  // "lines(3) rotation, Euclidean".
  std::string describe() const;

  bool operator==(const Space& other) const;
  bool operator!=(const Space& other) const { return !(*this == other); }

 private:
  Space() = default;
  void add_component(Topology kind, int count, double factor);
  void check_factor(int coordinate, double factor) const;

  std::vector<int> codes_;
  std::vector<double> factors_;
  std::vector<Component> components_;
  std::vector<int> component_of_;  // coordinate -> its component
  Combine combine_ = Combine::Euclidean;
};

// Both spaces, one after the other: a.concat(b).
inline Space concat(const Space& a, const Space& b) { return a.concat(b); }

}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_SPACE_H
