// exact_search.h: the steps both OMPL structures (NearestNeighborsZorvat.h
// and NearestNeighborsZorvatConcurrent.h) take to turn float candidates
// from an index into the answers OMPL's distance gives: reading a state's
// coordinates, the error bound of a query, ranking the candidates whose
// float order says nothing again in double, and gathering the candidates
// of a large k. The numbers behind the bound are exactness.h's.
//
// Everything here is a function of what it is given (the mapped leaves, the
// index, a way to find a stored position's state), so that one structure
// may call it from one thread and the other from many.
#ifndef ZORVAT_OMPL_EXACT_SEARCH_H
#define ZORVAT_OMPL_EXACT_SEARCH_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <ompl/base/StateSpace.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/base/spaces/SO2StateSpace.h>
#include <ompl/base/spaces/SO3StateSpace.h>

#include "zorvat/ompl/exactness.h"
#include "zorvat/ompl/space_mapping.h"
#include "zorvat/planner/index.h"
#include "zorvat/planner/precision.h"
#include "zorvat/planner/space.h"

namespace Zorvat {
namespace detail {

inline const ::ompl::base::State* omplLeafState(const OmplLeaf& leaf, const ::ompl::base::State* state) {
  for (unsigned i : leaf.path) state = state->as<::ompl::base::CompoundState>()->components[i];
  return state;
}

inline double omplSquaredNorm(const ::ompl::base::State* rotation) {
  const auto* q = rotation->as<::ompl::base::SO3StateSpace::StateType>();
  return q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
}

// The coordinates of a state as an index of the given precision stores
// them, in out's type: for a float index, the floats it keeps (widened
// exactly when out holds doubles, so that the index's rounding of them
// changes nothing); for a double index, OMPL's values.
template <class C>
void readOmplCoordinates(const std::vector<OmplLeaf>& leaves, int dim, const ::ompl::base::State* state,
                         std::vector<C>& out, Precision precision = Precision::Float) {
  namespace ob = ::ompl::base;
  const bool floats = precision == Precision::Float;
  const auto stored = [floats](double v) { return floats ? static_cast<C>(static_cast<float>(v)) : static_cast<C>(v); };
  out.resize(static_cast<std::size_t>(dim));
  for (const OmplLeaf& leaf : leaves) {
    const ob::State* s = omplLeafState(leaf, state);
    C* c = out.data() + leaf.first;
    switch (leaf.kind) {
      case OmplLeaf::RealVector: {
        const double* values = s->as<ob::RealVectorStateSpace::StateType>()->values;
        for (unsigned i = 0; i < leaf.dim; ++i) c[i] = stored(values[i]);
        break;
      }
      case OmplLeaf::SO2: {
        double v = s->as<ob::SO2StateSpace::StateType>()->value;
        if (v < -omplexact::kPi || v > omplexact::kPi) v = std::remainder(v, 2.0 * omplexact::kPi);
        // A double in [-pi, pi] is the index's to wrap; a float must not
        // round past pi.
        c[0] = floats ? static_cast<C>(std::clamp(static_cast<float>(v), -omplexact::kFloatBelowPi,
                                                  omplexact::kFloatBelowPi))
                      : static_cast<C>(v);
        break;
      }
      case OmplLeaf::SO3: {
        // Normalised in double, so that a query block is a unit one as
        // the stored blocks are.
        const auto* q = s->as<ob::SO3StateSpace::StateType>();
        const double norm = std::sqrt(omplSquaredNorm(s));
        c[0] = stored(q->x / norm);
        c[1] = stored(q->y / norm);
        c[2] = stored(q->z / norm);
        c[3] = stored(q->w / norm);
        break;
      }
    }
  }
}

// How the line coordinates' values move on their way into an index of
// this precision, relative to their magnitude.
inline double omplRounding(Precision precision) {
  return precision == Precision::Double ? omplexact::kDoubleRounding : omplexact::kFloatRounding;
}

// The precision an index over these leaves should store: double when some
// real vector's bounds leave fewer than kFloatStepsAcross float steps
// across them (exactness.h); else float, which halves the coordinates'
// memory. Bounds that are not set or not finite say nothing, and leave
// float. Either precision gives the same answers: this only decides how
// often OMPL's distance has to settle them.
inline Precision omplPrecision(const std::vector<OmplLeaf>& leaves) {
  for (const OmplLeaf& leaf : leaves) {
    if (leaf.kind != OmplLeaf::RealVector) continue;
    const auto& bounds = static_cast<const ::ompl::base::RealVectorStateSpace*>(leaf.space)->getBounds();
    for (std::size_t i = 0; i < bounds.low.size() && i < bounds.high.size(); ++i) {
      const double width = bounds.high[i] - bounds.low[i];
      const double magnitude = std::max(std::fabs(bounds.low[i]), std::fabs(bounds.high[i]));
      if (!(width > 0.0) || !std::isfinite(width)) continue;
      // A float's step near the magnitude is at most twice its rounding.
      const double step = 2.0 * omplexact::kFloatRounding * magnitude;
      if (width < omplexact::kFloatStepsAcross * step) return Precision::Double;
    }
  }
  return Precision::Float;
}

// The stored side of the line coordinates' rounding, from the largest
// magnitude of each stored coordinate and the rounding of the index's
// precision (omplRounding).
template <typename Magnitude>
double omplLineSlack(const std::vector<OmplLeaf>& leaves, const Magnitude& magnitude,
                     double rounding = omplexact::kFloatRounding) {
  double slack = 0.0;
  for (const OmplLeaf& leaf : leaves) {
    if (leaf.kind != OmplLeaf::RealVector) continue;
    double sum = 0.0;
    for (unsigned i = 0; i < leaf.dim; ++i) sum += magnitude(static_cast<std::size_t>(leaf.first) + i);
    slack += leaf.weight * sum * rounding * omplexact::kSumMargin;
  }
  return slack;
}

// A query's bound on |index distance - OMPL distance|, absolute part, from
// its point as the index reads it, the stored side's lineSlack, and
// maySnap(l), whether OMPL's SO(3) distance may snap to 0 for leaf l. A
// line coordinate of the query and of a stored point each moved by at most
// `rounding` (omplRounding) times its magnitude; a group's distance moves
// by at most the weighted sum of those moves. OMPL's SO(3) distance reports
// 0 for rotations closer than kOmplRotationSnap: that error is counted only
// where maySnap says so. The circle and rotation slacks are those of a
// float; a double index moves its values far less, and keeps them.
template <typename C, typename MaySnap>
double omplQuerySlack(const std::vector<OmplLeaf>& leaves, const C* point, double lineSlack, MaySnap&& maySnap,
                      double rounding = omplexact::kFloatRounding) {
  double slack = lineSlack;
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    const OmplLeaf& leaf = leaves[l];
    switch (leaf.kind) {
      case OmplLeaf::RealVector: {
        double sum = 0.0;
        for (unsigned i = 0; i < leaf.dim; ++i) sum += std::fabs(static_cast<double>(point[static_cast<std::size_t>(leaf.first) + i]));
        slack += leaf.weight * sum * rounding * omplexact::kSumMargin;
        break;
      }
      case OmplLeaf::SO2:
        slack += leaf.weight * 2.0 * omplexact::kCircleSlack;
        break;
      case OmplLeaf::SO3:
        slack += leaf.weight * (2.0 * omplexact::kRotationSlack + (maySnap(l) ? omplexact::kOmplRotationSnap : 0.0));
        break;
    }
  }
  return 2.0 * slack;
}

// The distance the answers follow, in double over the OMPL states: OMPL's
// own under Combine::Sum, else the Euclidean norm of the weighted leaf
// distances.
inline double omplExactDistance(const ::ompl::base::StateSpace& space, Combine combine,
                                const std::vector<OmplLeaf>& leaves, const ::ompl::base::State* a,
                                const ::ompl::base::State* b) {
  if (combine == Combine::Sum) return space.distance(a, b);
  double sum = 0.0;
  for (const OmplLeaf& leaf : leaves) {
    const double d = leaf.weight * leaf.space->distance(omplLeafState(leaf, a), omplLeafState(leaf, b));
    sum += d * d;
  }
  return std::sqrt(sum);
}

// A query: its state, its coordinates as the index reads them (float, or
// double for an index that may store either) and its error bound.
template <class C>
struct OmplQueryOf {
  const ::ompl::base::State* state;
  const C* point;
  double slack;  // bound on |index distance - OMPL distance|, absolute part
  // The bound on |index distance - OMPL distance| at about distance d.
  double error(double d) const { return slack + omplexact::kRelativeSlack * d; }
  // The gap below which the float order of two candidates at about
  // distance d says nothing: twice the bound on either's error.
  double band(double d) const { return 2.0 * error(d); }
};
using OmplQuery = OmplQueryOf<float>;

// A candidate with OMPL's distance beside the index's; ordered by OMPL's
// distance, ties to the one added first.
struct OmplMeasured {
  double exact;
  Neighbor found;
  bool operator<(const OmplMeasured& o) const {
    return exact < o.exact || (exact == o.exact && found.position < o.found.position);
  }
};

// Writes the first `limit` of found, sorted by the index's distance, in
// the order of OMPL's distance; exact(position) is that distance to the
// query. Candidates closer together than band make a cluster whose order
// only the exact distance settles; between clusters the float order is the
// exact one.
template <typename Exact>
void omplRank(const std::vector<Neighbor>& found, double band, std::size_t limit, Exact&& exact,
              std::vector<OmplMeasured>& cluster, std::vector<Neighbor>& out) {
  out.clear();
  for (std::size_t i = 0; i < found.size() && out.size() < limit;) {
    std::size_t j = i + 1;
    while (j < found.size() && found[j].distance - found[j - 1].distance <= band) ++j;
    if (j == i + 1) {
      out.push_back(found[i]);
    } else {
      cluster.clear();
      for (std::size_t m = i; m < j; ++m) cluster.push_back(OmplMeasured{exact(found[m].position), found[m]});
      std::sort(cluster.begin(), cluster.end());
      for (std::size_t m = 0; m < cluster.size() && out.size() < limit; ++m) out.push_back(cluster[m].found);
    }
    i = j;
  }
}

// omplRank in place: reorders found's clusters by OMPL's distance and
// keeps its first `limit`. A large answer (RRT* asks for thousands) is then
// neither copied nor walked twice when, as almost always, no cluster needs
// the exact distance.
template <typename Exact>
void omplRankInPlace(std::vector<Neighbor>& found, double band, std::size_t limit, Exact&& exact,
                     std::vector<OmplMeasured>& cluster) {
  const std::size_t end = found.size();
  std::size_t i = 0;
  while (i < end && i < limit) {
    std::size_t j = i + 1;
    while (j < end && found[j].distance - found[j - 1].distance <= band) ++j;
    if (j > i + 1) {
      cluster.clear();
      for (std::size_t m = i; m < j; ++m) cluster.push_back(OmplMeasured{exact(found[m].position), found[m]});
      std::sort(cluster.begin(), cluster.end());
      for (std::size_t m = i; m < j; ++m) found[m] = cluster[m - i].found;
    }
    i = j;
  }
  if (found.size() > limit) found.resize(limit);
}

// How nearestK gathers its candidates (see omplGather).
struct OmplGatherTuning {
  // Above this k, candidates are gathered by radius.
  static constexpr std::size_t kLargeK = 48;
  static constexpr std::size_t kSampleK = 16;
  // A large query's radius is aimed at this many times kk elements, as
  // evenly spread elements would fill it.
  static constexpr double kAim = 1.1;
  static constexpr double kHintDecay = 0.95;
  static constexpr int kRadiusAttempts = 4;
};

// Fills found, nearest first, with every element that may be among the
// kk nearest under OMPL's distance: the kk + 1 nearest by the index's
// distance, and, only when the last two of them lie within the band of
// each other, every element within the band of the kk-th.
//
// RRT* asks for k = 64 ln n neighbours in three dimensions and 446 ln n in
// six, often more than half of what is stored. The index keeps a large
// answer unsorted and sorts only the kk + 1 it keeps, so every search here
// is bounded by kk + 1, never by what a radius holds. A kk of half the
// elements or more is a plain k-nearest search (it meets most of them
// anyway). A smaller kk above kLargeK gets a radius too, which lets the
// search skip the cells beyond it from the start instead of only once kk
// answers are in hand: aimed at a little more than kk elements, from the
// distance of the kk-th neighbour in the previous large query (radiusHint,
// scaled by (kk / n)^(1/d), as for evenly spread elements), or, on the
// first one, from the distance of the kSampleK-th neighbour. A radius that
// holds too few grows until it holds enough; a plain k-nearest search
// answers only when it keeps falling short. The hint is only a guess:
// queries in several threads may overwrite each other's. Leaves found
// empty only when the index is (which a concurrent index may become while
// the call runs).
template <typename Index, typename Query>
void omplGather(const Index& index, const Query& query, std::size_t kk, unsigned spaceDimension,
                std::atomic<double>& radiusHint, std::vector<Neighbor>& found) {
  using T = OmplGatherTuning;
  const std::size_t n = index.size();
  // found holds the kk + 1 nearest within some radius, or all there are:
  // complete unless the last two tie within the band.
  auto widenAtEdge = [&] {
    if (found.size() <= kk) return;
    const double last = found[kk - 1].distance;
    if (found[kk].distance - last <= query.band(last))
      index.within(query.point, last + query.band(last), kNoLimit, found);
  };
  if (kk > T::kLargeK && kk * 2 < n) {
    const double dimension = std::max(1u, spaceDimension);
    const double share = std::pow(static_cast<double>(kk) / static_cast<double>(n), 1.0 / dimension);
    const double aim = std::pow(T::kAim, 1.0 / dimension);
    double radius = radiusHint.load(std::memory_order_relaxed) * share * aim;
    if (!(radius > 0.0)) {
      index.nearest(query.point, static_cast<int>(T::kSampleK), found);
      if (found.empty()) return;
      radius = found.back().distance * std::pow(2.0 * static_cast<double>(kk) / T::kSampleK, 1.0 / dimension);
    }
    radius = std::max(radius, query.band(0.0));
    for (int attempt = 0; attempt < T::kRadiusAttempts; ++attempt) {
      index.within(query.point, radius, kk + 1, found);
      if (found.size() >= kk) {
        const double last = found[kk - 1].distance;
        // The hint follows the larger distances met: it rises at once
        // and sinks slowly, so that most radii hold enough the first time.
        const double seen = last / share, hint = radiusHint.load(std::memory_order_relaxed);
        radiusHint.store(std::max(seen, hint * T::kHintDecay), std::memory_order_relaxed);
        // kk + 1 within the radius: they are the kk + 1 nearest of all.
        if (found.size() > kk) return widenAtEdge();
        // Exactly kk: every element within the radius is here, and those
        // within the band beyond the kk-th are missing unless the radius
        // covers them.
        if (last + query.band(last) <= radius) return;
        return index.within(query.point, last + query.band(last), kNoLimit, found);
      }
      // Too few: grow as evenly spread elements would need, and a little
      // more.
      const double have = static_cast<double>(std::max<std::size_t>(found.size(), 1));
      radius *= aim * std::pow(static_cast<double>(kk) / have, 1.0 / dimension);
    }
  }
  index.nearest(query.point, static_cast<int>(kk + 1), found);
  widenAtEdge();
}

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_OMPL_EXACT_SEARCH_H
