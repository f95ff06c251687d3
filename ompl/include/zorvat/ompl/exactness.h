// exactness.h: how far the index's float distances may lie from OMPL's
// double ones, and the grid that tells whether OMPL's SO(3) distance may
// snap a query's rotation to 0 against a stored one.
//
// The adapter answers exactly as OMPL's distance orders the elements: the
// index finds candidates in float, and any two whose float distances lie
// closer than twice the bound computed here are ranked again in double.
// This file owns the numbers of that bound and the reasons for them; the
// structure that uses them is NearestNeighborsZorvat.h.
#ifndef ZORVAT_OMPL_EXACTNESS_H
#define ZORVAT_OMPL_EXACTNESS_H

#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace Zorvat {
namespace omplexact {

// Rounding a double to the nearest float moves it by at most this much
// relative to its magnitude.
constexpr double kFloatRounding = 0x1p-24;
// A double index keeps OMPL's values as they are: its line coordinates are
// not rounded at all, and the relative slack covers the arithmetic.
constexpr double kDoubleRounding = 0.0;
// The structure stores doubles when a real vector's bounds leave fewer than
// this many float steps across them, that is when the bounds lie far from 0
// beside their width (map coordinates: [450000, 460000] leaves 320,000
// steps of 1/32 m; [-5, 5] leaves 2e7). There the bound on a float's
// rounding grows as wide as the spacing of a planner's states, and most
// orders would be settled by OMPL's distance one element at a time.
constexpr double kFloatStepsAcross = 0x1p20;
// The line coordinates' bound is summed in double over float magnitudes:
// one percent on top covers the rounding of that sum and of the weights'
// products, which are far smaller.
constexpr double kSumMargin = 1.01;
// The largest float below pi: the float nearest to a double just under
// pi lies above it, and the circle metric has no reduction modulo 2 pi.
constexpr float kFloatBelowPi = 0x1.921fb4p+1f;
constexpr double kPi = 3.14159265358979323846;
// How far one SO(2) value moves on its way to a float: rounding (pi times
// kFloatRounding) or the clamp to kFloatBelowPi (1.5e-7), rounded up.
constexpr double kCircleSlack = 2e-7;
// How far one rotation moves on its way to a float block, normalised
// there, in angle: a few float roundings of unit components.
constexpr double kRotationSlack = 4e-7;
// OMPL's SO(3) distance reports 0 once |q1.q2| > 1 - 1e-9, that is for
// angles below acos(1 - 1e-9) = 4.47e-5, rounded up.
constexpr double kOmplRotationSnap = 4.5e-5;
// Both sides sum their terms in double: a relative slack far above the
// rounding of a few dozen operations.
constexpr double kRelativeSlack = 1e-9;

// OMPL's SO(3) distance is 0 for unit quaternions closer than 4.475e-5
// (|q1 - q2| or |q1 + q2|). Every stored rotation is counted in a grid of
// cells kCell wide over the float unit quaternion, under both of its
// signs, so that a query finds in the cells within kSnapReach of its own
// quaternion whether any stored rotation may be that close; almost always
// none is, and the 4.5e-5 of the snap then stays out of the query's error
// bound. A stored quaternion whose squared norm is off 1 by more than
// kUnitNorm makes every query count the snap, as a closer product may then
// reach the threshold.
class RotationCells {
 public:
  static constexpr double kCell = 1e-4;
  static constexpr double kSnapReach = 5e-5;  // 4.475e-5 and float rounding
  static constexpr double kUnitNorm = 1e-12;

  static bool isUnit(double squaredNorm) { return std::fabs(squaredNorm - 1.0) <= kUnitNorm; }

  // Counts (change = +1) or uncounts (-1) the rotation q (float or double
  // coordinates), its squared norm in double beside it.
  template <class C>
  void count(const C* q, double squaredNorm, int change) {
    if (change > 0 && !isUnit(squaredNorm)) notUnit_ = true;
    for (double sign : {1.0, -1.0}) {
      std::int64_t cell[4];
      for (int i = 0; i < 4; ++i) cell[i] = cellOf(sign * q[i]);
      const std::uint64_t key = cellKey(cell);
      if (change > 0) {
        ++cells_[key];
      } else {
        auto it = cells_.find(key);
        if (it != cells_.end() && --it->second == 0) cells_.erase(it);
      }
    }
  }

  // Whether a stored rotation may lie within OMPL's snap of q.
  template <class C>
  bool maySnap(const C* q, double squaredNorm) const {
    if (notUnit_ || !isUnit(squaredNorm)) return true;
    if (cells_.empty()) return false;
    // Per coordinate, its own cell and the neighbour within kSnapReach.
    std::int64_t low[4], high[4];
    for (int i = 0; i < 4; ++i) {
      low[i] = cellOf(q[i] - kSnapReach);
      high[i] = cellOf(q[i] + kSnapReach);
    }
    std::int64_t cell[4];
    for (cell[0] = low[0]; cell[0] <= high[0]; ++cell[0])
      for (cell[1] = low[1]; cell[1] <= high[1]; ++cell[1])
        for (cell[2] = low[2]; cell[2] <= high[2]; ++cell[2])
          for (cell[3] = low[3]; cell[3] <= high[3]; ++cell[3])
            if (cells_.count(cellKey(cell))) return true;
    return false;
  }

  void clear() {
    std::unordered_map<std::uint64_t, int>().swap(cells_);  // releases the buckets too
    notUnit_ = false;
  }

 private:
  // A unit coordinate lies in [-1, 1]: its cell number in
  // [-kCellsPerUnit - 1, kCellsPerUnit]. Shifted by kCellOffset it is
  // positive and fits kKeyBits bits, so four of them make one key.
  static constexpr std::int64_t kCellsPerUnit = 10000;  // 1 / kCell
  static constexpr std::int64_t kCellOffset = kCellsPerUnit + 1;
  static constexpr int kKeyBits = 16;
  static constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << kKeyBits) - 1;
  static_assert(2 * kCellOffset < (std::int64_t{1} << kKeyBits), "a cell number must fit its bits");

  static std::int64_t cellOf(double u) { return static_cast<std::int64_t>(std::floor(u / kCell)); }
  static std::uint64_t cellKey(const std::int64_t* cell) {
    std::uint64_t key = 0;
    for (int i = 0; i < 4; ++i) key = (key << kKeyBits) | (static_cast<std::uint64_t>(cell[i] + kCellOffset) & kKeyMask);
    return key;
  }

  std::unordered_map<std::uint64_t, int> cells_;
  bool notUnit_ = false;
};

}  // namespace omplexact
}  // namespace Zorvat

#endif  // ZORVAT_OMPL_EXACTNESS_H
