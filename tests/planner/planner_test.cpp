// The planner API: spaces, the static and the growing index, against the
// brute-force oracle of support/planner_oracle.h with no tolerance: every
// answer must be the oracle's, position for position and distance for
// distance, ties broken by position.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_neighbors.h"
#include "support/planner_oracle.h"
#include "zorvat/planner/index.h"

namespace {

using Zorvat::Combine;
using Zorvat::GrowingIndex;
using Zorvat::Neighbor;
using Zorvat::Position;
using Zorvat::Space;
using Zorvat::StaticIndex;

struct NamedSpace {
  const char* name;
  Space space;
};

std::vector<NamedSpace> spaces() {
  Space mixed = Space::lines(2, 0.5).concat(Space::rotation(2.0)).concat(Space::circle(0.7)).concat(Space::lines(1, 3));
  return {
      {"R3", Space::lines(3)},
      {"R6", Space::lines(6, 2.0)},
      {"SE2", Space::se2(1.0, 0.5)},
      {"SE3", Space::se3(1.0, 0.8)},
      {"Joints7", Space::joints(7, 1.5)},
      {"Mixed", mixed},
      {"SE2Sum", Space::se2(1.0, 0.5).set_combine(Combine::Sum)},
      {"SE3Sum", Space::se3(2.0, 1.0).set_combine(Combine::Sum)},
      {"MixedSum", Space(mixed).set_combine(Combine::Sum)},
      // One component: summed, the distance is the Euclidean one.
      {"R3Sum", Space::lines(3, 0.5).set_combine(Combine::Sum)},
      // Factors far from 1 on either side.
      {"TinyAndHuge", Space::lines(2, 1e-30).concat(Space::rotation(1e30)).concat(Space::circle(1e-20))},
      // Summed, a lone circle or block is its term, never the square root
      // of its square, which underflows for factors this small.
      {"TinyCircleSum", Space::circle(1e-200).set_combine(Combine::Sum)},
      {"TinyRotationSum", Space::rotation(1e-200).set_combine(Combine::Sum)},
  };
}

// Every query kind at one query point, against the model.
template <class IndexT>
void checkQueries(const IndexT& index, const oracle::Model& model, const float* q, const std::string& what) {
  const std::vector<Neighbor> all = model.query(q, Zorvat::kNoLimit);
  const Neighbor best = index.nearest(q);
  if (all.empty()) {
    EXPECT_EQ(best.position, Zorvat::kNoPosition) << what;
  } else {
    EXPECT_EQ(best.position, all[0].position) << what;
    EXPECT_EQ(best.distance, all[0].distance) << what;
  }
  for (int k : {1, 3, 10, 40, 1000000}) expectSame(index.nearest(q, k), model.query(q, static_cast<std::size_t>(k)), what + " k=" + std::to_string(k));
  if (all.empty()) return;
  // Radii at an answer's own distance catch a bound that loses exact ties.
  for (std::size_t at : {std::size_t{0}, all.size() / 20, all.size() / 4}) {
    const double r = all[std::min(at, all.size() - 1)].distance;
    expectSame(index.within(q, r), model.query(q, Zorvat::kNoLimit, r), what + " r=" + std::to_string(r));
    expectSame(index.within(q, r, 5), model.query(q, 5, r), what + " r,cap 5");
    expectSame(index.within(q, r, 40), model.query(q, 40, r), what + " r,cap 40");
  }
}

class PlannerDifferential : public testing::TestWithParam<int> {};

TEST_P(PlannerDifferential, StaticIndexMatchesOracle) {
  const std::uint32_t seed = 1000 + static_cast<std::uint32_t>(GetParam());
  for (const NamedSpace& s : spaces()) {
    for (oracle::Spread spread : {oracle::Spread::Random, oracle::Spread::Grid, oracle::Spread::Near}) {
      static const char* const kSpreadNames[] = {" random", " grid", " near"};
      SCOPED_TRACE(std::string(s.name) + kSpreadNames[static_cast<int>(spread)] + " seed " + std::to_string(seed));
      oracle::Sampler sampler(s.space, seed);
      const std::size_t n = 700;
      std::vector<float> rows;
      oracle::Model model(s.space);
      for (std::size_t i = 0; i < n; ++i) {
        const std::vector<float> p = sampler.point(10, spread);
        rows.insert(rows.end(), p.begin(), p.end());
        model.add(static_cast<Position>(i), p.data());
      }
      const StaticIndex index(s.space, rows.data(), n);
      ASSERT_EQ(index.size(), n);
      for (int t = 0; t < 20; ++t) {
        const std::vector<float> q = sampler.point(12, spread);
        checkQueries(index, model, q.data(), "query " + std::to_string(t));
      }
    }
  }
}

TEST_P(PlannerDifferential, GrowingIndexMatchesOracleThroughInsertionsAndRemovals) {
  const std::uint32_t seed = 2000 + static_cast<std::uint32_t>(GetParam());
  for (const NamedSpace& s : spaces()) {
    SCOPED_TRACE(std::string(s.name) + " seed " + std::to_string(seed));
    oracle::Sampler sampler(s.space, seed);
    GrowingIndex index(s.space);
    oracle::Model model(s.space);
    std::vector<Position> live;
    for (int step = 0; step < 1500; ++step) {
      const double roll = std::uniform_real_distribution<double>(0, 1)(sampler.rng());
      const oracle::Spread spread = static_cast<oracle::Spread>(step % 3);
      if (roll < 0.25 && !live.empty()) {
        // Mostly recent points, which often still sit in the scanned tail.
        const std::size_t pick = roll < 0.1 ? live.size() - 1 : sampler.rng()() % live.size();
        std::vector<float> x(static_cast<std::size_t>(s.space.dim()));
        index.point(live[pick], x.data());
        index.remove(live[pick]);
        model.points.erase(live[pick]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        if (roll < 0.05) {
          // Re-inserted as it was stored: a new position, the same point.
          const Position pos = index.insert(x.data());
          model.add(pos, x.data());
          live.push_back(pos);
        }
      } else {
        const std::vector<float> p = sampler.point(10, spread);
        const Position pos = index.insert(p.data());
        model.add(pos, p.data());
        live.push_back(pos);
      }
      ASSERT_EQ(index.size(), model.points.size());
      if (step % 37 == 0) {
        const std::vector<float> q = sampler.point(12, spread);
        checkQueries(index, model, q.data(), "step " + std::to_string(step));
      }
    }
    EXPECT_EQ(index.positions(), live);
    // Remove everything, then grow again: positions go on.
    for (Position p : live) index.remove(p);
    model.points.clear();
    EXPECT_TRUE(index.empty());
    const std::vector<float> q = sampler.point();
    EXPECT_EQ(index.nearest(q.data()).position, Zorvat::kNoPosition);
    EXPECT_TRUE(index.nearest(q.data(), 4).empty());
    for (int i = 0; i < 100; ++i) {
      const std::vector<float> p = sampler.point();
      model.add(index.insert(p.data()), p.data());
    }
    checkQueries(index, model, q.data(), "after regrowth");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlannerDifferential, testing::Range(0, 3));

// The leaf scans that measure rows four coordinates at a time before the
// exact steps: every row width of lines and circles from one to eight
// coordinates and the first one past them, lines and circles interleaved,
// SE(3) rows, and the largest and smallest factors a space takes.
TEST(PlannerScans, FastRowScansAgreeWithOracle) {
  std::vector<NamedSpace> cases;
  for (int d = 1; d <= 9; ++d) {
    Space interleaved = Space::lines(1, 0.5);
    for (int i = 1; i < d; ++i) interleaved = interleaved.concat(i % 2 ? Space::circle(1.5) : Space::lines(1, 2.0));
    cases.push_back({"interleaved", interleaved});
    cases.push_back({"joints", Space::joints(d, 0.7)});
  }
  cases.push_back({"extreme factors", Space::lines(2, 1e100).concat(Space::circle(1e-100)).concat(Space::circle(1e100))});
  cases.push_back({"pose", Space::se3(0.3, 2.0)});
  cases.push_back({"pose, extreme factors", Space::se3(1e-100, 1e100)});
  std::uint32_t seed = 77;
  for (const NamedSpace& s : cases) {
    SCOPED_TRACE(std::string(s.name) + " dim " + std::to_string(s.space.dim()) + " seed " + std::to_string(seed));
    oracle::Sampler sampler(s.space, seed++);
    GrowingIndex index(s.space);
    oracle::Model model(s.space);
    for (int i = 0; i < 400; ++i) {
      const std::vector<float> p = sampler.point(10, static_cast<oracle::Spread>(i % 3));
      model.add(index.insert(p.data()), p.data());
      if (i % 41 == 0 || i == 399) {
        const std::vector<float> q = sampler.point(12, static_cast<oracle::Spread>(i % 3));
        checkQueries(index, model, q.data(), "after " + std::to_string(i + 1));
      }
    }
  }
}

// Rotations 1e-5 rad apart: a float dot product cannot tell them apart, the
// planner metric must.
TEST(PlannerMetric, RanksRotationsOneHundredThousandthOfARadianApart) {
  const Space space = Space::rotation();
  std::vector<float> rows;
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    const double half = 0.5 * 1e-5 * i;  // rotation by 1e-5 * i about z
    const float q[4] = {static_cast<float>(std::cos(half)), 0, 0, static_cast<float>(std::sin(half))};
    rows.insert(rows.end(), q, q + 4);
  }
  const StaticIndex index(space, rows.data(), n);
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    const double half = 0.5 * 1e-5 * (i + 0.3);
    const float q[4] = {static_cast<float>(-std::cos(half)), 0, 0, static_cast<float>(-std::sin(half))};
    if (index.nearest(q).position != i) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  const float a[4] = {1, 0, 0, 0};
  const float b[4] = {static_cast<float>(std::cos(0.5e-5)), 0, 0, static_cast<float>(std::sin(0.5e-5))};
  // The block term is the angle between the quaternions, half the rotation's.
  EXPECT_NEAR(space.distance(a, b), 0.5e-5, 1e-12);
}

// A stored point is its own canonical form: read back with point() and
// queried it is found at distance 0, and an index built from the stored
// points holds the same floats and answers as the original. Raw blocks of
// any length reach the corners where a second division by a length that
// rounds to 1 would move a component by a float step.
TEST(PlannerMetric, StoredPointsAreTheirOwnCanonicalForm) {
  const Space space = Space::se3(1.0, 2.0).concat(Space::rotation(0.5));
  const std::size_t d = static_cast<std::size_t>(space.dim());
  const std::size_t n = 3000;
  std::mt19937 rng(88);
  std::normal_distribution<double> g(0, 1);
  std::vector<float> raw(n * d);
  for (float& x : raw) x = static_cast<float>(g(rng));
  const float worked[] = {0, 0, 0, 1.57f, -0.5f, 0.09f, -1.62f, 0, 0, 0, -1};
  std::copy(worked, worked + d, raw.begin());
  const StaticIndex original(space, raw.data(), n);
  GrowingIndex grown(space);
  for (std::size_t i = 0; i < n; ++i) grown.insert(raw.data() + i * d);
  std::vector<float> stored(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    original.point(static_cast<Position>(i), stored.data() + i * d);
    std::vector<float> again(d);
    grown.point(static_cast<Position>(i), again.data());
    ASSERT_EQ(again, std::vector<float>(stored.begin() + i * d, stored.begin() + (i + 1) * d)) << "row " << i;
    EXPECT_EQ(original.nearest(stored.data() + i * d).distance, 0.0) << "row " << i;
    EXPECT_EQ(grown.nearest(stored.data() + i * d).distance, 0.0) << "row " << i;
  }
  const StaticIndex rebuilt(space, stored.data(), n);
  std::vector<float> back(n * d);
  for (std::size_t i = 0; i < n; ++i) rebuilt.point(static_cast<Position>(i), back.data() + i * d);
  EXPECT_EQ(back, stored);
  for (int t = 0; t < 200; ++t) {
    std::vector<float> q(d);
    for (float& x : q) x = static_cast<float>(g(rng));
    const std::vector<Neighbor> want = original.nearest(q.data(), 5);
    EXPECT_EQ(rebuilt.nearest(q.data(), 5), want) << "query " << t;
  }
}

// Angles whose wrap lands next to pi: rounded to float, the wrapped value
// may fall on the float just past either end, which a second wrap would
// move. Stored angles lie in [-pi, pi), are found again at distance 0 and
// are stored again as the same floats.
TEST(PlannerMetric, StoredAnglesAreTheirOwnCanonicalForm) {
  const Space space = Space::circle().concat(Space::lines(1));
  const double pi = 3.14159265358979323846;
  const float pi_up = std::nextafter(static_cast<float>(pi), 4.0f);
  std::vector<float> angles = {static_cast<float>(pi), -static_cast<float>(pi), pi_up, -pi_up,
                               static_cast<float>(3 * pi), static_cast<float>(-3 * pi), 0.0f};
  // Far angles, wrapped by the exact remainder: a run of floats around
  // 2^21 and 2^24 includes ones whose remainder rounds past pi.
  for (float a : {2097152.0f, 16777216.0f, 1e9f})
    for (int i = 0; i < 400; ++i, a = std::nextafter(a, 2e9f)) {
      angles.push_back(a);
      angles.push_back(-a);
    }
  GrowingIndex index(space);
  for (const float a : angles) {
    const float p[] = {a, 1.0f};
    const Position pos = index.insert(p);
    float x[2];
    index.point(pos, x);
    ASSERT_TRUE(x[0] >= -pi && x[0] < pi) << "angle " << a << " stored as " << x[0];
    EXPECT_EQ(index.nearest(x).distance, 0.0) << "angle " << a;
    float again[2];
    index.point(index.insert(x), again);
    EXPECT_EQ(again[0], x[0]) << "angle " << a;
  }
}

TEST(PlannerMetric, WorkedDistances) {
  struct Case {
    const char* name;
    Space space;
    std::vector<float> p, q;
    double want;
  };
  const Case cases[] = {
      {"line", Space::lines(2, 2.0), {0, 0}, {3, 4}, 10},
      {"circle wraps", Space::circle(), {3.0f}, {-3.0f}, 6.283185307179586 - 6.0},
      {"circle outside one period", Space::circle(), {0.5f}, {0.5f + 6.283185307f}, 0},
      // 2^100 lies a whole number of periods of the double 2 pi from its
      // exact remainder; a product of floor and 2 pi would keep none of it.
      {"circle far out", Space::circle(), {static_cast<float>(std::remainder(0x1p100, 6.283185307179586) + 1)},
       {0x1p100f}, 1},
      {"antipodal quaternions", Space::rotation(3.0), {1, 0, 0, 0}, {-1, 0, 0, 0}, 0},
      {"quarter turn blocks", Space::rotation(2.0), {1, 0, 0, 0}, {0, 1, 0, 0}, 3.141592653589793},
      {"unnormalised block", Space::rotation(), {2, 0, 0, 0}, {0, 0, 0, 5}, 1.5707963267948966},
      {"summed SE2", Space::se2(1.0, 2.0).set_combine(Combine::Sum), {0, 0, 0}, {3, 4, 1}, 7},
      {"Euclidean SE2", Space::se2(1.0, 2.0), {0, 0, 0}, {3, 4, 1}, std::sqrt(29.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.space.distance(c.p.data(), c.q.data()), c.want, 1e-6);
  }
  // A summed circle with a tiny factor: its points 1.0 and 0.1 from 0.12.
  const Space tiny = Space::circle(1e-200).set_combine(Combine::Sum);
  const float rows[] = {1.0f, 0.1f};
  const float q = 0.12f;
  const double want = 1e-200 * (static_cast<double>(q) - static_cast<double>(rows[1]));
  EXPECT_EQ(tiny.distance(&q, &rows[1]), want);
  const Neighbor n = StaticIndex(tiny, rows, 2).nearest(&q);
  EXPECT_EQ(n.position, 1);
  EXPECT_EQ(n.distance, want);
}

TEST(PlannerSpace, InvalidInputThrowsNamingTheCoordinate) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    std::vector<double> factors;
    const char* mentions;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"unknown code", {1, 7}, {1, 1}, "coordinate 1"},
      {"block past the end", {1, 3, 3, 3}, {1, 1, 1, 1}, "coordinate 1"},
      {"code-3 run of five", {3, 3, 3, 3, 3, 1}, {1, 1, 1, 1, 1, 1}, "coordinate 4"},
      {"no coordinate", {}, {}, "dimension"},
      {"NaN factor", {1, 2}, {1, nan}, "coordinate 1"},
      {"infinite factor", {1}, {HUGE_VAL}, "coordinate 0"},
      {"zero factor", {2, 1}, {0, 1}, "coordinate 0"},
      {"negative factor", {1, 1}, {1, -2}, "coordinate 1"},
      {"huge factor", {1}, {1e101}, "coordinate 0"},
      {"block factors differ", {3, 3, 3, 3}, {1, 1, 2, 1}, "coordinate 0"},
      {"lengths differ", {1, 1}, {1}, "factors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Space::from_topology(c.codes, c.factors);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(Space::lines(0), std::invalid_argument);
  EXPECT_THROW(Space::joints(-1), std::invalid_argument);
  Space se3 = Space::se3();
  EXPECT_THROW(se3.set_factor(9, 1.0), std::invalid_argument);
  EXPECT_THROW(se3.set_factor(4, 0.0), std::invalid_argument);
  EXPECT_EQ(se3, Space::se3());  // unchanged by the refused calls
  se3.set_factor(5, 0.25);       // a block coordinate sets all four
  for (int i = 3; i < 7; ++i) EXPECT_EQ(se3.factor(i), 0.25);
  EXPECT_THROW(Space::lines(1).concat(Space::lines(1).set_combine(Combine::Sum)), std::invalid_argument);
}

TEST(PlannerSpace, NamedSpacesAndTheirTopologyVectorsAgree) {
  EXPECT_EQ(Space::se3(2.0, 0.5), Space::from_topology({1, 1, 1, 3, 3, 3, 3}, {2, 2, 2, 0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(Space::se2(), Space::from_topology({1, 1, 2}, {1, 1, 1}));
  EXPECT_EQ(Space::joints(3), Space::from_topology({2, 2, 2}, {1, 1, 1}));
  EXPECT_EQ(Space::se3().components().size(), 2u);
  EXPECT_EQ(Space::joints(7).components().size(), 7u);
}

TEST(PlannerIndex, BadInputThrowsAndChangesNothing) {
  GrowingIndex index(Space::se3());
  const float good[7] = {1, 2, 3, 1, 0, 0, 0};
  const Position first = index.insert(good);
  const float nan = std::nanf("");
  const float bad_points[][7] = {
      {nan, 0, 0, 1, 0, 0, 0}, {0, 0, HUGE_VALF, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, nan, 0, 0}};
  for (const auto& p : bad_points) EXPECT_THROW(index.insert(p), std::invalid_argument);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.next_position(), first + 1);
  EXPECT_THROW(index.nearest(good, 0), std::invalid_argument);
  EXPECT_THROW(index.within(good, -1.0), std::invalid_argument);
  EXPECT_THROW(index.within(good, std::nan("")), std::invalid_argument);
  EXPECT_THROW(index.remove(first + 1), std::out_of_range);
  EXPECT_THROW(index.remove(-1), std::out_of_range);
  index.remove(first);
  EXPECT_THROW(index.remove(first), std::out_of_range);
  EXPECT_THROW(index.point(first, nullptr), std::out_of_range);
  EXPECT_EQ(index.size(), 0u);
  // A query that cannot be measured finds nothing.
  index.insert(good);
  for (const auto& q : bad_points) {
    EXPECT_EQ(index.nearest(q).position, Zorvat::kNoPosition);
    EXPECT_TRUE(index.within(q, 1e9).empty());
  }
  const float rows[] = {0, 0, nan};
  EXPECT_THROW(StaticIndex(Space::se2(), rows, 1), std::invalid_argument);
}

// Distances between finite floats never overflow: a query far from every
// point still names one.
TEST(PlannerIndex, FarQueriesNameAPoint) {
  GrowingIndex index(Space::lines(1, 1e10));
  for (int i = 0; i < 40; ++i) {
    const float x = 3e38f - static_cast<float>(i) * 1e36f;
    index.insert(&x);
  }
  const float q = -3.4e38f;
  const Neighbor n = index.nearest(&q);
  EXPECT_EQ(n.position, 39);
  EXPECT_TRUE(std::isfinite(n.distance));
}

TEST(PlannerIndex, MoveOnlyPayloadsMovesAndIteration) {
  std::vector<Zorvat::Index<std::unique_ptr<int>>> indexes;
  indexes.emplace_back(Space::se2());
  Zorvat::Index<std::unique_ptr<int>>& index = indexes.back();
  for (int i = 0; i < 100; ++i) {
    const float p[3] = {static_cast<float>(i), 0, 0};
    index.insert(p, std::make_unique<int>(i * 10));
  }
  index.remove(5);
  EXPECT_THROW(index.payload(5), std::out_of_range);
  EXPECT_EQ(*index.payload(6), 60);
  indexes.emplace_back(Space::lines(1));  // the first index moves
  const Zorvat::Index<std::unique_ptr<int>> moved = std::move(indexes.front());
  const float q[3] = {41.2f, 0, 0};
  EXPECT_EQ(*moved.payload(moved.nearest(q).position), 410);
  int count = 0;
  Position last = -1;
  for (const auto& entry : moved) {
    EXPECT_GT(entry.position, last);
    EXPECT_EQ(*entry.payload, entry.position * 10);
    last = entry.position;
    ++count;
  }
  EXPECT_EQ(count, 99);
}

// A payload whose move throws once the moves left run out.
struct Fragile {
  static int moves_left;  // negative: never throws
  int value;
  explicit Fragile(int v) : value(v) {}
  Fragile(Fragile&& o) : value(o.value) {
    if (moves_left == 0) throw std::runtime_error("the payload's move failed");
    if (moves_left > 0) --moves_left;
  }
  Fragile& operator=(Fragile&&) = delete;
};
int Fragile::moves_left = -1;

// An insertion whose payload cannot be moved in throws and leaves no trace:
// no point, no position used, every other payload where it was.
TEST(PlannerIndex, APayloadThatFailsToMoveLeavesTheIndexUnchanged) {
  Zorvat::Index<Fragile> index(Space::lines(1));
  for (int i = 0; i < 40; ++i) {
    const float x = static_cast<float>(i);
    index.insert(&x, Fragile(i));
  }
  const float x = 40.5f;
  Fragile::moves_left = 0;
  EXPECT_THROW(index.insert(&x, Fragile(99)), std::runtime_error);
  Fragile::moves_left = -1;
  EXPECT_EQ(index.size(), 40u);
  EXPECT_EQ(index.points().next_position(), 40);
  EXPECT_FALSE(index.contains(40));
  EXPECT_EQ(index.nearest(&x).position, 39);
  int count = 0;
  for (const auto& entry : index) {
    EXPECT_EQ(entry.payload.value, entry.position);
    ++count;
  }
  EXPECT_EQ(count, 40);
  EXPECT_EQ(index.insert(&x, Fragile(40)), 40);
  EXPECT_EQ(index.payload(40).value, 40);
}

// Long churn: points kept for ever among young ones removed in order or at
// random. The index answers as the oracle throughout, its positions and
// payloads stay in step, its memory follows the few live points rather than
// the positions handed out, and clear() gives the memory back.
TEST(PlannerIndex, MemoryFollowsTheLivePointsThroughChurn) {
  const Space space = Space::se2();
  oracle::Sampler sampler(space, 31);
  Zorvat::Index<Position> index(space);  // each payload is its own position
  oracle::Model model(space);
  std::vector<Position> young;
  std::vector<Position> removed;
  auto add = [&](bool keep) {
    const std::vector<float> p = sampler.point();
    const Position pos = index.insert(p.data(), index.points().next_position());
    model.add(pos, p.data());
    if (!keep) young.push_back(pos);
  };
  for (int i = 0; i < 20; ++i) add(true);
  const int steps = 60000;
  std::size_t settled = 0;
  for (int step = 1; step <= steps; ++step) {
    add(step % 5000 == 0);
    if (young.size() > 200) {
      // Phases of oldest-first removal and of removal at random.
      const bool in_order = (step / 10000) % 2 == 0;
      const std::size_t pick = in_order ? 0 : sampler.rng()() % young.size();
      index.remove(young[pick]);
      model.points.erase(young[pick]);
      if (removed.size() < 50) removed.push_back(young[pick]);
      young.erase(young.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    if (step % 5000 != 0) continue;
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<Position> want;
    for (const auto& entry : model.points) want.push_back(entry.first);
    ASSERT_EQ(index.points().positions(), want);
    std::vector<Position> iterated;
    for (const auto& entry : index) {
      EXPECT_EQ(entry.payload, entry.position);
      iterated.push_back(entry.position);
    }
    EXPECT_EQ(iterated, want);
    for (Position p : removed) EXPECT_FALSE(index.contains(p));
    for (const auto& [p, x] : model.points) {
      std::vector<float> got(3);
      index.point(p, got.data());
      ASSERT_EQ(got, x) << "position " << p;
      ASSERT_EQ(index.payload(p), p);
    }
    for (int t = 0; t < 2; ++t) checkQueries(index, model, sampler.point(12).data(), "query");
    if (step == 10000) settled = index.memory_bytes();
    if (step > 10000) {
      EXPECT_LE(index.memory_bytes(), 2 * settled);
    }
  }
  const std::size_t empty = Zorvat::Index<Position>(space).memory_bytes();
  index.clear();
  EXPECT_EQ(index.memory_bytes(), empty);
  add(false);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.payload(index.points().next_position() - 1), index.points().next_position() - 1);
}

// A reservation no memory could hold is refused, empty index or not; a
// sum of the count and the points already there must not wrap into a small
// request that passes.
TEST(PlannerIndex, ImpossibleReservationsAreRefused) {
  for (int points : {0, 5}) {
    SCOPED_TRACE(std::to_string(points) + " points");
    GrowingIndex index(Space::lines(1));
    Zorvat::Index<int> with_payloads(Space::lines(1));
    for (int i = 0; i < points; ++i) {
      const float x = static_cast<float>(i);
      index.insert(&x);
      with_payloads.insert(&x, i);
    }
    for (std::size_t count : {SIZE_MAX, SIZE_MAX - 2, SIZE_MAX / 2}) {
      EXPECT_THROW(index.reserve(count), std::length_error);
      EXPECT_THROW(with_payloads.reserve(count), std::length_error);
    }
    EXPECT_EQ(index.size(), static_cast<std::size_t>(points));
    EXPECT_EQ(with_payloads.size(), static_cast<std::size_t>(points));
    index.reserve(100);
    with_payloads.reserve(100);
    const float x = 0.5f;
    EXPECT_EQ(index.insert(&x), points);
    EXPECT_EQ(with_payloads.insert(&x, 7), points);
  }
}

TEST(PlannerIndex, BatchQueriesMatchSingleQueries) {
  const Space space = Space::se3();
  oracle::Sampler sampler(space, 7);
  GrowingIndex index(space);
  for (int i = 0; i < 3000; ++i) index.insert(sampler.point().data());
  const std::size_t m = 500;
  const int k = 4;
  std::vector<float> queries;
  for (std::size_t i = 0; i < m; ++i) {
    const std::vector<float> q = sampler.point();
    queries.insert(queries.end(), q.begin(), q.end());
  }
  queries[3] = std::nanf("");  // the first query finds nothing
  std::vector<Position> positions(m * k);
  std::vector<double> distances(m * k);
  index.nearest_batch(queries.data(), m, k, positions.data(), distances.data(), 4);
  for (std::size_t i = 0; i < m; ++i) {
    const std::vector<Neighbor> want = index.nearest(queries.data() + i * 7, k);
    for (int j = 0; j < k; ++j) {
      const std::size_t at = i * k + static_cast<std::size_t>(j);
      EXPECT_EQ(positions[at], static_cast<std::size_t>(j) < want.size() ? want[j].position : Zorvat::kNoPosition);
      if (static_cast<std::size_t>(j) >= want.size()) {
        EXPECT_EQ(distances[at], HUGE_VAL);
      }
    }
  }
  EXPECT_THROW(index.nearest_batch(queries.data(), m, 0, positions.data(), distances.data()), std::invalid_argument);
}

// 8 threads query one index while 4 threads each grow their own; run under
// ThreadSanitizer in CI.
TEST(PlannerThreads, ConcurrentQueriesAndGrowth) {
  const Space space = Space::se3();
  oracle::Sampler sampler(space, 11);
  GrowingIndex shared(space);
  oracle::Model model(space);
  for (int i = 0; i < 4000; ++i) {
    const std::vector<float> p = sampler.point();
    model.add(shared.insert(p.data()), p.data());
  }
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<Neighbor>> want;
  for (int i = 0; i < 64; ++i) {
    queries.push_back(sampler.point());
    want.push_back(model.query(queries.back().data(), 5));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round)
        for (std::size_t i = static_cast<std::size_t>(t); i < queries.size(); i += 3)
          if (shared.nearest(queries[i].data(), 5) != want[i]) ++wrong;
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      oracle::Sampler mine(space, 100 + static_cast<std::uint32_t>(t));
      GrowingIndex own(space);
      oracle::Model own_model(space);
      for (int i = 0; i < 1500; ++i) {
        const std::vector<float> p = mine.point();
        own_model.add(own.insert(p.data()), p.data());
        if (i % 100 == 99) {
          const std::vector<float> q = mine.point();
          if (own.nearest(q.data(), 3) != own_model.query(q.data(), 3)) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
