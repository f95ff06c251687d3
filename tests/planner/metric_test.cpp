// The planner's distance, checked two ways.
//
// The leaf scans that write the distance out for the common layouts (lines,
// joints, SE(2) and SE(3), Euclidean and summed) must give what the generic
// scan gives, Metric::key, to the last bit: an index's answers, which come
// from its layout's kernel, are compared with a brute force over a copy of
// its metric forced to the generic scan.
//
// The generic definition itself is compared with the geometry computed by
// other routes, in long double from the caller's floats: the shortest arc of
// a circle by a remainder of the difference, the angle between two blocks by
// the arc cosine of their normalised dot product. The brute-force oracle of
// the differential suite repeats the library's steps to compare answers
// exactly, so it would share a wrong wrap, sign rule or factor; this does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "support/planner_oracle.h"
#include "zorvat/planner/index.h"

namespace {

using Zorvat::Combine;
using Zorvat::Component;
using Zorvat::GrowingIndex;
using Zorvat::Neighbor;
using Zorvat::Space;
using Zorvat::StaticIndex;
using Zorvat::Topology;
using Zorvat::detail::Metric;
using Layout = Metric::Layout;

// The metric of space as the generic definition: the generic scan, and the
// combination the space asks for. (The constructor turns a sum over one
// component into the Euclidean norm, which it claims equal to the last
// bit; the reference keeps the sum, so that claim is checked too.)
Metric reference(const Space& space) { return Metric(space).generic(space.combine()); }

struct LayoutCase {
  const char* name;
  Space space;
  Layout layout;  // the kernel the space's indexes use
};

// Every layout with a kernel of its own, with factors that differ from 1 and
// from each other wherever the layout lets them.
std::vector<LayoutCase> layoutCases() {
  return {
      // Five coordinates: the unrolled pairs and the odd one after them.
      {"Lines5", Space::lines(5, 0.5).set_factor(1, 1.75).set_factor(2, 3).set_factor(4, 0.125), Layout::Lines},
      {"Lines4Summed", Space::lines(4, 1.5).set_factor(3, 0.3).set_combine(Combine::Sum), Layout::Lines},
      {"Joints6", Space::joints(6, 0.7).set_factor(0, 2.5).set_factor(5, 0.2), Layout::Joints},
      // Rows measured four at a time: odd widths, and one past the widest.
      {"Lines2", Space::lines(2, 0.9).set_factor(1, 2.25), Layout::Lines},
      {"Joints7", Space::joints(7, 1.1).set_factor(3, 0.35).set_factor(6, 4), Layout::Joints},
      {"Lines9", Space::lines(9, 0.6).set_factor(8, 1.9), Layout::Lines},
      {"SE2", Space::se2(1.7, 0.6).set_factor(1, 0.45), Layout::SE2},
      {"SE3", Space::se3(2.5, 0.8).set_factor(2, 0.7), Layout::SE3},
      {"SE2Summed", Space::se2(0.9, 2.2).set_factor(0, 1.3).set_combine(Combine::Sum), Layout::SE2Sum},
      {"SE3Summed", Space::se3(1.3, 3.0).set_factor(1, 0.6).set_combine(Combine::Sum), Layout::SE3Sum},
      // The generic scan: a lone summed circle or block is summed as it is,
      // not squared, so that a tiny factor cannot underflow.
      {"CircleSummed", Space::circle(1.9).set_combine(Combine::Sum), Layout::Generic},
      {"RotationSummed", Space::rotation(1.4).set_combine(Combine::Sum), Layout::Generic},
      {"TinyCircleSummed", Space::circle(1e-200).set_combine(Combine::Sum), Layout::Generic},
  };
}

constexpr oracle::Spread kSpreads[] = {oracle::Spread::Random, oracle::Spread::Grid, oracle::Spread::Near};
const char* const kSpreadNames[] = {"random", "grid", "near"};

// Points of a space as callers hand them: the sampler's spread, blocks of
// either sign, and now and then a point repeated exactly. Spread at random,
// circles are also moved by whole turns (a few far enough out for the exact
// remainder, below 2^24 so that the period of the double 2 pi and the true
// one stay within 1e-9 rad) and blocks scaled; on a grid or near one point
// that rounding would undo the ties and the last digits that those spreads
// are for.
class Points {
 public:
  Points(const Space& space, std::uint32_t seed) : space_(space), sampler_(space, seed), rng_(seed ^ 0x9e3779b9u) {}

  std::vector<float> next(oracle::Spread spread) {
    std::uniform_real_distribution<double> u(0, 1);
    if (!made_.empty() && u(rng_) < 0.05) return made_[rng_() % made_.size()];
    std::vector<float> p = sampler_.point(10, spread);
    const bool random = spread == oracle::Spread::Random;
    for (const Component& c : space_.components()) {
      const int k = c.first;
      if (c.kind == Topology::Circle && random) {
        const double r = u(rng_);
        const double turns = r < 0.1 ? std::floor(u(rng_) * 4e6) - 2e6 : r < 0.3 ? std::floor(u(rng_) * 20) - 10 : 0;
        p[k] = static_cast<float>(p[k] + turns * oracle::kTwoPi);
      } else if (c.kind == Topology::Quaternion) {
        const double scale = (u(rng_) < 0.5 ? -1 : 1) * (random && u(rng_) < 0.3 ? 0.25 + 4 * u(rng_) : 1);
        for (int j = k; j < k + 4; ++j) p[j] = static_cast<float>(p[j] * scale);
      }
    }
    made_.push_back(p);
    return p;
  }

 private:
  Space space_;
  oracle::Sampler sampler_;
  std::mt19937 rng_;
  std::vector<std::vector<float>> made_;
};

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// got must be want, position for position and distance bit for bit.
void expectSame(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].position != want[i].position || bits(got[i].distance) != bits(want[i].distance)) {
      ADD_FAILURE() << what << ": answer " << i << " is position " << got[i].position << " at "
                    << testing::PrintToString(got[i].distance) << ", the generic definition gives position "
                    << want[i].position << " at " << testing::PrintToString(want[i].distance);
      return;
    }
  }
}

// Every point, nearest first, ties by position, by the generic definition
// over the canonical rows.
std::vector<Neighbor> bruteForce(const Metric& generic, const std::vector<std::vector<float>>& rows,
                                 const std::vector<float>& q) {
  std::vector<float> cq(q.size());
  EXPECT_LT(generic.canonicalise(q.data(), cq.data()), 0);
  std::vector<Neighbor> all;
  for (std::size_t i = 0; i < rows.size(); ++i)
    all.push_back({static_cast<Zorvat::Position>(i), generic.distance_of_key(generic.key(rows[i].data(), cq.data()))});
  std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
  });
  return all;
}

// With k the whole population every point reaches the kernel with no bound
// to stop at, so every distance is the kernel's whole sum; with a few
// answers or a radius, the kernel's early exits are checked never to drop a
// point the definition keeps. The growing index also scans its newest rows
// with the kernel, outside any tree.
TEST(MetricKernels, EveryLayoutAnswersAsTheGenericDefinition) {
  const std::uint32_t kSeeds[] = {11, 12};
  const std::size_t n = 300;  // nine trees' worth of 32 and a tail of 12
  for (const LayoutCase& c : layoutCases()) {
    const Metric kernel(c.space);
    ASSERT_EQ(kernel.layout(), c.layout) << c.name << " no longer reaches the kernel it is named for";
    const Metric generic = reference(c.space);
    for (std::uint32_t seed : kSeeds) {
      for (int s = 0; s < 3; ++s) {
        const std::string what = std::string(c.name) + " " + kSpreadNames[s] + " seed " + std::to_string(seed);
        SCOPED_TRACE(what);
        Points points(c.space, seed);
        std::vector<float> flat;
        std::vector<std::vector<float>> rows;
        GrowingIndex growing(c.space);
        for (std::size_t i = 0; i < n; ++i) {
          const std::vector<float> p = points.next(kSpreads[s]);
          flat.insert(flat.end(), p.begin(), p.end());
          growing.insert(p.data());
          rows.emplace_back(p.size());
          ASSERT_LT(generic.canonicalise(p.data(), rows.back().data()), 0);
        }
        const StaticIndex fixed(c.space, flat.data(), n);
        for (int j = 0; j < 40; ++j) {
          const std::vector<float> q = points.next(kSpreads[s]);
          const std::vector<Neighbor> all = bruteForce(generic, rows, q);
          for (int k : {1, 5, static_cast<int>(n)}) {
            const std::vector<Neighbor> want(all.begin(), all.begin() + k);
            expectSame(fixed.nearest(q.data(), k), want, "static, k = " + std::to_string(k));
            expectSame(growing.nearest(q.data(), k), want, "growing, k = " + std::to_string(k));
          }
          expectSame({fixed.nearest(q.data())}, {all[0]}, "static, nearest");
          const double radius = all[7].distance;
          std::vector<Neighbor> within;
          for (const Neighbor& a : all)
            if (a.distance <= radius) within.push_back(a);
          expectSame(fixed.within(q.data(), radius), within, "static, within");
          expectSame(growing.within(q.data(), radius), within, "growing, within");
        }
      }
    }
  }
}

// Rows of joints are ruled out first by a float sum over eight rows at a
// time, with the exact key only for the rows it lets through. Its margins
// matter most where the float steps round most: angles on either side of
// the wrap at pi, where the short way round is a small difference of
// large values, points a float step or two apart, and factors far from 1
// (with one far enough out that the float sum is not used at all).
TEST(MetricKernels, JointsAcrossTheWrapAnswerAsTheGenericDefinition) {
  struct WrapCase {
    const char* name;
    Space space;
  };
  const WrapCase kCases[] = {
      {"Unit", Space::joints(7, 1.0)},
      {"MixedFactors", Space::joints(7, 1.0).set_factor(0, 1e-9).set_factor(3, 1e9).set_factor(6, 3.5)},
      {"TinyFactor", Space::joints(5, 0.8).set_factor(2, 1e-30)},
  };
  const std::size_t n = 200;  // trees with their column copies, and a tail
  for (const WrapCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Metric generic = reference(c.space);
    const int d = c.space.dim();
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(0, 1);
    // Angles just inside either end of [-pi, pi), or anywhere; now and then
    // a float step away from the last one made.
    float last = 0;
    auto angle = [&]() {
      const double r = u(rng);
      float a = r < 0.4 ? static_cast<float>(oracle::kTwoPi / 2 - 1e-5 * u(rng))
                : r < 0.8 ? static_cast<float>(-oracle::kTwoPi / 2 + 1e-5 * u(rng))
                          : static_cast<float>((u(rng) - 0.5) * oracle::kTwoPi);
      if (u(rng) < 0.2) a = std::nextafter(last, u(rng) < 0.5 ? 4.0f : -4.0f);
      return last = a;
    };
    std::vector<float> flat;
    std::vector<std::vector<float>> rows;
    GrowingIndex growing(c.space);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> p(static_cast<std::size_t>(d));
      for (float& x : p) x = angle();
      flat.insert(flat.end(), p.begin(), p.end());
      growing.insert(p.data());
      rows.emplace_back(p.size());
      ASSERT_LT(generic.canonicalise(p.data(), rows.back().data()), 0);
    }
    const StaticIndex fixed(c.space, flat.data(), n);
    for (int j = 0; j < 60; ++j) {
      std::vector<float> q(static_cast<std::size_t>(d));
      for (float& x : q) x = angle();
      const std::vector<Neighbor> all = bruteForce(generic, rows, q);
      expectSame({growing.nearest(q.data())}, {all[0]}, "growing, nearest");
      expectSame({fixed.nearest(q.data())}, {all[0]}, "static, nearest");
      const std::vector<Neighbor> want(all.begin(), all.begin() + 6);
      expectSame(growing.nearest(q.data(), 6), want, "growing, k = 6");
      expectSame(fixed.nearest(q.data(), 6), want, "static, k = 6");
    }
  }
}

// ---- the definition against the geometry ----------------------------------------

const long double kTwoPiL = 8 * std::atan(1.0L);

// The distance from the geometry, in long double, from the caller's own
// floats (nothing canonicalised): a group of lines by its Euclidean norm, a
// circle by the shortest arc between the two angles (the remainder of their
// difference by 2 pi), a block by the angle between the two quaternions as
// vectors, with q and -q one rotation: acos(|u.v| / (|u| |v|)).
long double geometric(const Space& space, const float* p, const float* q) {
  const bool sum = space.combine() == Combine::Sum;
  long double total = 0;
  for (const Component& c : space.components()) {
    const int k = c.first;
    const long double s = space.factor(k);
    long double d = 0;
    if (c.kind == Topology::Line) {
      long double g = 0;
      for (int i = k; i < k + c.count; ++i) {
        const long double t = space.factor(i) * (static_cast<long double>(p[i]) - q[i]);
        g += t * t;
      }
      d = std::sqrt(g);
    } else if (c.kind == Topology::Circle) {
      d = s * std::fabs(std::remainder(static_cast<long double>(p[k]) - q[k], kTwoPiL));
    } else {
      long double uv = 0, uu = 0, vv = 0;
      for (int j = k; j < k + 4; ++j) {
        uv += static_cast<long double>(p[j]) * q[j];
        uu += static_cast<long double>(p[j]) * p[j];
        vv += static_cast<long double>(q[j]) * q[j];
      }
      d = s * std::acos(std::min(1.0L, std::fabs(uv) / std::sqrt(uu * vv)));
    }
    total += sum ? d : d * d;
  }
  return sum ? total : std::sqrt(total);
}

// How far the library's distance may lie from the geometric one. Lines are
// stored as given, so they differ by double rounding only. A circle's angle
// outside [-pi, pi) is wrapped and rounded to float, at most half a float
// step at pi (2^-23) from the exact value, so a circle's distance is off by
// at most 2 * 2^-23 times its factor, one for each point. A block is divided
// by its length and rounded to float, each coordinate within 2^-24 of
// itself, which turns the block by at most about 2^-24 rad: an angle is off
// by 2 * 2^-24 times its factor. (The angle from the two half-diagonals is
// the angle between the blocks to first order even where their lengths
// differ by such a step.) A norm or a sum of the components' distances moves
// by at most the sum of their errors. Twice that bound, plus 1e-12 of the
// distance for the double arithmetic, is the tolerance; the period of the
// double 2 pi adds below 1e-9 rad for the angles of this test.
long double tolerance(const Space& space, long double distance) {
  long double e = 0;
  for (const Component& c : space.components()) {
    if (c.kind == Topology::Circle) e += space.factor(c.first) * 2 * std::ldexp(1.0L, -23);
    if (c.kind == Topology::Quaternion) e += space.factor(c.first) * 2 * std::ldexp(1.0L, -24);
  }
  return 2 * e + 1e-12L * distance;
}

std::string show(const std::vector<float>& p) {
  std::ostringstream out;
  out.precision(9);
  for (float x : p) out << x << ' ';
  return out.str();
}

TEST(MetricGeometry, DistancesAgreeWithTheGeometry) {
  std::vector<LayoutCase> cases = layoutCases();
  const Space mixed =
      Space::circle(0.8).concat(Space::lines(2, 1.6)).concat(Space::rotation(2.3)).concat(Space::circle(3.1));
  cases.push_back({"Mixed", mixed, Layout::Generic});
  cases.push_back({"MixedSummed", Space(mixed).set_combine(Combine::Sum), Layout::Generic});
  cases.push_back({"TwoRotations", Space::rotation(0.6).concat(Space::rotation(1.9)), Layout::Generic});
  const std::uint32_t kSeed = 21;
  const std::size_t n = 200;
  for (const LayoutCase& c : cases) {
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(std::string(c.name) + " " + kSpreadNames[s] + " seed " + std::to_string(kSeed));
      Points points(c.space, kSeed);
      std::vector<std::vector<float>> given;
      std::vector<float> flat;
      for (std::size_t i = 0; i < n; ++i) {
        given.push_back(points.next(kSpreads[s]));
        flat.insert(flat.end(), given.back().begin(), given.back().end());
      }
      const StaticIndex index(c.space, flat.data(), n);
      int wrong = 0;
      for (int j = 0; j < 20 && wrong < 5; ++j) {
        const std::vector<float> q = points.next(kSpreads[s]);
        for (const Neighbor& a : index.nearest(q.data(), static_cast<int>(n))) {
          const std::vector<float>& p = given[static_cast<std::size_t>(a.position)];
          const long double want = geometric(c.space, p.data(), q.data());
          const long double tol = tolerance(c.space, want);
          const double direct = c.space.distance(p.data(), q.data());
          if (std::fabs(a.distance - want) > tol || std::fabs(direct - want) > tol) {
            ADD_FAILURE() << "p = " << show(p) << "q = " << show(q) << ": the index gives "
                          << testing::PrintToString(a.distance) << ", Space::distance "
                          << testing::PrintToString(direct) << ", the geometry "
                          << testing::PrintToString(static_cast<double>(want)) << " (tolerance "
                          << static_cast<double>(tol) << ")";
            ++wrong;
          }
        }
      }
    }
  }
}

// Worked values, which also check the geometric route above. The inputs are
// the floats nearest the decimals written, a few 1e-7 from them; 1e-6 holds
// that rounding and nothing a wrong formula could hide in.
TEST(MetricGeometry, WorkedDistances) {
  const long double pi = kTwoPiL / 2;
  const float c4 = static_cast<float>(std::cos(pi / 4));
  struct Case {
    const char* name;
    Space space;
    std::vector<float> p, q;
    long double want;
  };
  const Case cases[] = {
      {"0.1 and 6.2 on a circle are 2 pi - 6.1 apart", Space::circle(), {0.1f}, {6.2f}, kTwoPiL - 6.1L},
      {"a half turn three and a half turns away", Space::circle(0.5), {0}, {static_cast<float>(-7 * pi)}, pi / 2},
      {"a circle 10^6 out, wrapped by floor", Space::circle(), {0}, {1e6f},
       std::fabs(std::remainder(1e6L, kTwoPiL))},
      {"a circle 3 10^6 out, wrapped by remainder", Space::circle(2.0), {0.5f}, {3e6f},
       2 * std::fabs(std::remainder(3e6L - 0.5L, kTwoPiL))},
      {"q and -q are one rotation", Space::rotation(2.0), {0.5f, -0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f, -0.5f}, 0},
      {"a block's length does not count", Space::rotation(), {2, 0, 0, 0}, {-0.5f, 0, 0, 0}, 0},
      {"a quarter turn about z is pi/4 as the block's angle", Space::rotation(), {1, 0, 0, 0}, {c4, 0, 0, c4}, pi / 4},
      {"a quarter turn negated and scaled", Space::rotation(3.0), {1, 0, 0, 0}, {-3 * c4, 0, 0, -3 * c4},
       3 * pi / 4},
      {"a half turn is the farthest, pi/2", Space::rotation(), {1, 0, 0, 0}, {0, 1, 0, 0}, pi / 2},
      {"lines", Space::lines(3, 0.5), {1, 2, 3}, {4, 6, 3}, 2.5L},
      {"SE(2)", Space::se2(1.0, 2.0), {0, 0, 0.1f}, {3, 4, 6.2f},
       std::sqrt(25 + 4 * (kTwoPiL - 6.1L) * (kTwoPiL - 6.1L))},
      {"SE(2) summed", Space::se2(1.0, 2.0).set_combine(Combine::Sum), {0, 0, 0.1f}, {3, 4, 6.2f},
       5 + 2 * (kTwoPiL - 6.1L)},
      {"SE(3)", Space::se3(1.0, 2.0), {1, 1, 1, 1, 0, 0, 0}, {2, 3, 3, c4, 0, 0, c4}, std::sqrt(9 + pi * pi / 4)},
      {"SE(3) summed", Space::se3(1.0, 2.0).set_combine(Combine::Sum), {1, 1, 1, 1, 0, 0, 0},
       {2, 3, 3, -c4, 0, 0, -c4}, 3 + pi / 2},
      {"joints across the wrap", Space::joints(2), {3.1f, -3.1f}, {-3.1f, 3.1f}, std::sqrt(2.0L) * (kTwoPiL - 6.2L)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double want = static_cast<double>(c.want);
    EXPECT_NEAR(static_cast<double>(geometric(c.space, c.p.data(), c.q.data())), want, 1e-6);
    EXPECT_NEAR(c.space.distance(c.p.data(), c.q.data()), want, 1e-6);
    const StaticIndex index(c.space, c.p.data(), 1);
    EXPECT_NEAR(index.nearest(c.q.data()).distance, want, 1e-6);
  }
}

}  // namespace
