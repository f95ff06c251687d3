// Indexes of doubles: at map scale (x near 455,000 m, y near 5,405,000 m,
// where float steps are 1/32 m and 1/2 m) the double indexes answer
// as the brute-force oracle over doubles does, bit for bit, and the float
// index on the same points does not; input of the other type is converted
// once, as index.h documents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_neighbors.h"
#include "support/planner_oracle.h"
#include "zorvat/planner/concurrent.h"
#include "zorvat/planner/index.h"

namespace {

using Zorvat::Combine;
using Zorvat::ConcurrentIndex;
using Zorvat::GrowingIndex;
using Zorvat::Neighbor;
using Zorvat::Position;
using Zorvat::Precision;
using Zorvat::Space;
using Zorvat::StaticIndex;

struct NamedSpace {
  const char* name;
  Space space;
};

std::vector<NamedSpace> spaces() {
  return {
      {"R3", Space::lines(3)},
      {"SE2", Space::se2(1.0, 2.0)},
      {"SE3", Space::se3(1.0, 5.0)},
      // Five to eight lines and circles: the wide scan.
      {"LinesAndCircles",
       Space::lines(2).concat(Space::circle(3.0)).concat(Space::lines(2, 0.5)).concat(Space::circle())},
      {"Mixed", Space::lines(2, 0.5).concat(Space::circle(3.0)).concat(Space::lines(1, 2)).concat(Space::rotation(10))},
      {"SE2Sum", Space::se2(1.0, 2.0).set_combine(Combine::Sum)},
      {"SE3Sum", Space::se3(2.0, 5.0).set_combine(Combine::Sum)},
      {"Joints6", Space::joints(6, 1.5)},
  };
}

// Map-scale points: the lines about a survey origin (the first two at UTM
// easting and northing, the rest about 100 m up), spread over `spread`
// metres; circles over a period and sometimes beyond; unit quaternions of
// either sign. On a grid the lines take half-metre steps from the origin and
// the angles sixths of a turn, so that distances tie.
class MapSampler {
 public:
  MapSampler(const Space& space, std::uint32_t seed) : space_(space), rng_(seed) {}

  std::vector<double> point(double spread, bool grid) {
    static const double kOrigin[] = {4.55e5, 5.405e6, 100.0};
    std::vector<double> p(static_cast<std::size_t>(space_.dim()));
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::normal_distribution<double> g(0, 1);
    int line = 0;
    for (const Zorvat::Component& c : space_.components()) {
      const int k = c.first;
      if (c.kind == Zorvat::Topology::Line) {
        for (int i = k; i < k + c.count; ++i, ++line) {
          const double origin = kOrigin[std::min(line, 2)];
          p[i] = origin + (grid ? 0.5 * std::round(u(rng_) * 8) : u(rng_) * spread);
        }
      } else if (c.kind == Zorvat::Topology::Circle) {
        p[k] = grid ? std::round(u(rng_) * 6) * (oracle::kPi / 3) : u(rng_) * oracle::kTwoPi;
        if (!grid && u(rng_) > 0.4) p[k] += oracle::kTwoPi;
      } else {
        double n = 0;
        for (int j = 0; j < 4; ++j) {
          p[k + j] = grid ? std::round(2 * u(rng_)) : g(rng_);
          n += p[k + j] * p[k + j];
        }
        if (n == 0) p[k] = n = 1;
        for (int j = 0; j < 4; ++j) p[k + j] /= std::sqrt(n);
      }
    }
    return p;
  }
  std::mt19937& rng() { return rng_; }

 private:
  Space space_;
  std::mt19937 rng_;
};

// Every query kind at q against the double oracle; k as int and as size_t.
template <class IndexT>
void checkQueries(const IndexT& index, const oracle::ModelOf<double>& model, const double* q,
                  const std::string& what) {
  const std::vector<Neighbor> all = model.query(q, Zorvat::kNoLimit);
  const Neighbor best = index.nearest(q);
  EXPECT_EQ(best, all.empty() ? Neighbor{} : all[0]) << what;
  for (int k : {1, 4, 30})
    expectSame(index.nearest(q, k), model.query(q, static_cast<std::size_t>(k)), what + " k=" + std::to_string(k));
  expectSame(index.nearest(q, Zorvat::kNoLimit), all, what + " every point");
  if (all.empty()) return;
  for (std::size_t at : {std::size_t{0}, all.size() / 10}) {
    const double r = all[at].distance;
    expectSame(index.within(q, r), model.query(q, Zorvat::kNoLimit, r), what + " r=" + std::to_string(r));
    expectSame(index.within(q, r, 3), model.query(q, 3, r), what + " r, cap 3");
  }
}

struct Fixture {
  std::vector<double> rows;
  std::vector<std::vector<double>> queries;
};

// n points, a tenth of them repeated (ties at distance zero), and queries:
// new points and stored ones.
Fixture mapFixture(const Space& space, std::uint32_t seed, double spread, bool grid, std::size_t n) {
  MapSampler sampler(space, seed);
  Fixture f;
  const std::size_t d = static_cast<std::size_t>(space.dim());
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      const std::size_t j = sampler.rng()() % i;
      f.rows.insert(f.rows.end(), f.rows.begin() + static_cast<std::ptrdiff_t>(j * d),
                    f.rows.begin() + static_cast<std::ptrdiff_t>((j + 1) * d));
    } else {
      const std::vector<double> p = sampler.point(spread, grid);
      f.rows.insert(f.rows.end(), p.begin(), p.end());
    }
  }
  for (int t = 0; t < 12; ++t) {
    if (t % 3 == 2) {
      const std::size_t j = sampler.rng()() % n;
      f.queries.emplace_back(f.rows.begin() + static_cast<std::ptrdiff_t>(j * d),
                             f.rows.begin() + static_cast<std::ptrdiff_t>((j + 1) * d));
    } else {
      f.queries.push_back(sampler.point(spread * 1.2, grid));
    }
  }
  return f;
}

oracle::ModelOf<double> modelOf(const Space& space, const std::vector<double>& rows) {
  oracle::ModelOf<double> model(space);
  const std::size_t d = static_cast<std::size_t>(space.dim());
  for (std::size_t i = 0; i * d < rows.size(); ++i) model.add(static_cast<Position>(i), rows.data() + i * d);
  return model;
}

struct SpreadCase {
  const char* name;
  double spread;
  bool grid;
};
const SpreadCase kSpreads[] = {{"1 m", 1.0, false}, {"200 m", 200.0, false}, {"grid", 0.0, true}};

class PrecisionDifferential : public testing::TestWithParam<int> {};

TEST_P(PrecisionDifferential, StaticDoubleIndexMatchesTheDoubleOracleAtMapScale) {
  const std::uint32_t seed = 5000 + static_cast<std::uint32_t>(GetParam());
  for (const NamedSpace& s : spaces()) {
    for (const SpreadCase& spread : kSpreads) {
      SCOPED_TRACE(std::string(s.name) + " " + spread.name + " seed " + std::to_string(seed));
      const std::size_t n = 600;
      const Fixture f = mapFixture(s.space, seed, spread.spread, spread.grid, n);
      const oracle::ModelOf<double> model = modelOf(s.space, f.rows);
      const StaticIndex index(s.space, f.rows.data(), n, Precision::Double);
      ASSERT_EQ(index.precision(), Precision::Double);
      for (std::size_t t = 0; t < f.queries.size(); ++t)
        checkQueries(index, model, f.queries[t].data(), "query " + std::to_string(t));
      // The batch, k = 5, over every query at once.
      const std::size_t d = static_cast<std::size_t>(s.space.dim());
      std::vector<double> qs;
      for (const std::vector<double>& q : f.queries) qs.insert(qs.end(), q.begin(), q.end());
      const std::size_t m = f.queries.size();
      std::vector<Position> positions(m * 5);
      std::vector<double> distances(m * 5);
      index.nearest_batch(qs.data(), m, 5, positions.data(), distances.data(), 2);
      for (std::size_t t = 0; t < m; ++t) {
        const std::vector<Neighbor> want = model.query(qs.data() + t * d, 5);
        for (std::size_t j = 0; j < 5; ++j) {
          EXPECT_EQ(positions[t * 5 + j], want[j].position) << "batch query " << t << " answer " << j;
          EXPECT_EQ(distances[t * 5 + j], want[j].distance) << "batch query " << t << " answer " << j;
        }
      }
    }
  }
}

TEST_P(PrecisionDifferential, GrowingDoubleIndexMatchesTheDoubleOracleThroughRemovals) {
  const std::uint32_t seed = 6000 + static_cast<std::uint32_t>(GetParam());
  for (const NamedSpace& s : spaces()) {
    SCOPED_TRACE(std::string(s.name) + " seed " + std::to_string(seed));
    const std::size_t d = static_cast<std::size_t>(s.space.dim());
    MapSampler sampler(s.space, seed);
    GrowingIndex index(s.space, Precision::Double);
    ASSERT_EQ(index.precision(), Precision::Double);
    oracle::ModelOf<double> model(s.space);
    std::vector<Position> live;
    for (int step = 0; step < 1200; ++step) {
      const double roll = std::uniform_real_distribution<double>(0, 1)(sampler.rng());
      const double spread = step % 2 == 0 ? 1.0 : 200.0;
      if (roll < 0.25 && !live.empty()) {
        const std::size_t pick = roll < 0.1 ? live.size() - 1 : sampler.rng()() % live.size();
        std::vector<double> x(d);
        index.point(live[pick], x.data());
        index.remove(live[pick]);
        model.points.erase(live[pick]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        if (roll < 0.05) {
          // Stored coordinates are their own canonical form: the same point.
          const Position pos = index.insert(x.data());
          model.add(pos, x.data());
          live.push_back(pos);
        }
      } else if (roll > 0.97) {
        // A batch large enough, at times, to make a tree of its own.
        const std::size_t count = 1 + sampler.rng()() % 90;
        std::vector<double> rows;
        for (std::size_t i = 0; i < count; ++i) {
          const std::vector<double> p = sampler.point(spread, step % 3 == 0);
          rows.insert(rows.end(), p.begin(), p.end());
        }
        const Position first = index.insert_batch(rows.data(), count);
        for (std::size_t i = 0; i < count; ++i) {
          model.add(first + static_cast<Position>(i), rows.data() + i * d);
          live.push_back(first + static_cast<Position>(i));
        }
      } else {
        const std::vector<double> p = sampler.point(spread, step % 3 == 0);
        const Position pos = index.insert(p.data());
        model.add(pos, p.data());
        live.push_back(pos);
      }
      ASSERT_EQ(index.size(), model.points.size());
      if (step % 41 == 0) {
        const std::vector<double> q = sampler.point(spread * 1.2, step % 3 == 0);
        checkQueries(index, model, q.data(), "step " + std::to_string(step));
      }
    }
    EXPECT_EQ(index.positions(), live);
  }
}

// The concurrent index of doubles, one thread: insertions, removals and
// every query kind against the oracle.
TEST_P(PrecisionDifferential, ConcurrentDoubleIndexMatchesTheDoubleOracleThroughRemovals) {
  const std::uint32_t seed = 7000 + static_cast<std::uint32_t>(GetParam());
  for (const NamedSpace& s : spaces()) {
    SCOPED_TRACE(std::string(s.name) + " seed " + std::to_string(seed));
    MapSampler sampler(s.space, seed);
    ConcurrentIndex index(s.space, Precision::Double);
    ASSERT_EQ(index.precision(), Precision::Double);
    oracle::ModelOf<double> model(s.space);
    std::vector<Position> live;
    for (int step = 0; step < 900; ++step) {
      const unsigned roll = sampler.rng()() % 4;
      if (roll == 0 && !live.empty()) {
        const std::size_t pick = sampler.rng()() % live.size();
        index.remove(live[pick]);
        model.points.erase(live[pick]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
      } else {
        const std::vector<double> p = sampler.point(step % 2 == 0 ? 1.0 : 200.0, step % 3 == 0);
        const Position pos = index.insert(p.data());
        model.add(pos, p.data());
        live.push_back(pos);
      }
      if (step % 53 == 0) {
        const std::vector<double> q = sampler.point(100.0, step % 3 == 0);
        checkQueries(index, model, q.data(), "step " + std::to_string(step));
      }
    }
    std::vector<double> x(static_cast<std::size_t>(s.space.dim()));
    for (std::size_t i = 0; i < live.size(); i += 37) {
      index.point(live[i], x.data());
      EXPECT_EQ(index.nearest(x.data()).distance, 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PrecisionDifferential, testing::Range(0, 3));

// The same map-scale fixtures in a float index: the rounding to float
// merges and moves points, and the answers stray from the double oracle's.
// This is why the double index is there, and it shows the fixtures are
// fine enough to tell.
TEST(PrecisionLoss, FloatIndexStraysFromTheDoubleOracleAtMapScale) {
  for (const char* name : {"R3", "SE2", "SE3"}) {
    SCOPED_TRACE(name);
    Space space = Space::lines(1);
    for (const NamedSpace& s : spaces())
      if (std::string(s.name) == name) space = s.space;
    const std::size_t n = 2000;
    const Fixture f = mapFixture(space, 77, 200.0, false, n);
    const oracle::ModelOf<double> model = modelOf(space, f.rows);
    const StaticIndex floats(space, f.rows.data(), n);
    const StaticIndex doubles(space, f.rows.data(), n, Precision::Double);
    EXPECT_EQ(floats.precision(), Precision::Float);
    int differ = 0;
    for (const std::vector<double>& q : f.queries) {
      const Neighbor want = model.query(q.data(), 1)[0];
      EXPECT_EQ(doubles.nearest(q.data()), want);
      if (!(floats.nearest(q.data()) == want)) ++differ;
    }
    EXPECT_GT(differ, 0);
  }
}

// 1e8, 1e8 + 1 and 1e8 + 3 are one float (a float step there is 8), and
// three points apart in double.
TEST(PrecisionLoss, HundredMillionAndItsNeighboursStayApart) {
  const Space space = Space::lines(1);
  const double rows[] = {1e8, 1e8 + 1, 1e8 + 3};
  const double q[] = {1e8 + 1};
  const std::vector<Neighbor> want = {{1, 0.0}, {0, 1.0}, {2, 2.0}};
  const StaticIndex fixed(space, rows, 3, Precision::Double);
  GrowingIndex growing(space, Precision::Double);
  for (const double& x : rows) growing.insert(&x);
  for (int i = 0; i < 3; ++i) {
    double back[2] = {0, 0};
    fixed.point(i, back);
    growing.point(i, back + 1);
    EXPECT_EQ(back[0], rows[i]);
    EXPECT_EQ(back[1], rows[i]);
  }
  expectSame(fixed.nearest(q, 3), want, "static");
  expectSame(growing.nearest(q, 3), want, "growing");
  const StaticIndex floats(space, rows, 3);
  for (const Neighbor& n : floats.nearest(q, 3)) EXPECT_EQ(n.distance, 0.0) << "all one float";
}

// A double given to a float index is rounded once to float and then taken
// as that float would be; a float given to a double index is widened.
TEST(PrecisionInput, OtherTypesAreConvertedOnce) {
  const Space space = Space::se3(1.0, 2.0).concat(Space::circle(0.5));
  const std::size_t d = static_cast<std::size_t>(space.dim());
  MapSampler sampler(space, 91);
  std::vector<double> rows;
  for (int i = 0; i < 300; ++i) {
    std::vector<double> p = sampler.point(50.0, i % 5 == 0);
    p[3] *= 1.5;  // a block that is not unit
    rows.insert(rows.end(), p.begin(), p.end());
  }
  const std::size_t n = rows.size() / d;
  std::vector<float> rounded(rows.begin(), rows.end());
  std::vector<double> widened(rounded.begin(), rounded.end());

  const StaticIndex from_doubles(space, rows.data(), n);
  const StaticIndex from_floats(space, rounded.data(), n);
  GrowingIndex grown(space);
  grown.insert_batch(rows.data(), n / 2);
  for (std::size_t i = n / 2; i < n; ++i) grown.insert(rows.data() + i * d);
  const StaticIndex doubles_from_floats(space, rounded.data(), n, Precision::Double);
  const StaticIndex doubles(space, widened.data(), n, Precision::Double);

  for (std::size_t t = 0; t < 20; ++t) {
    const std::vector<double> q = sampler.point(60.0, t % 4 == 0);
    const std::vector<float> qf(q.begin(), q.end());
    const std::vector<double> qw(qf.begin(), qf.end());
    const std::string what = "query " + std::to_string(t);
    expectSame(from_doubles.nearest(q.data(), 7), from_floats.nearest(qf.data(), 7), what + " static");
    expectSame(grown.nearest(q.data(), 7), from_floats.nearest(qf.data(), 7), what + " growing");
    expectSame(from_floats.within(q.data(), 30.0), from_floats.within(qf.data(), 30.0), what + " within");
    EXPECT_EQ(from_floats.nearest(q.data()), from_floats.nearest(qf.data())) << what;
    expectSame(doubles_from_floats.nearest(qf.data(), 7), doubles.nearest(qw.data(), 7), what + " widened");
  }
  // Stored coordinates come out in either type: a float index's widened
  // exactly, a double index's rounded once.
  for (Position p : {Position{0}, Position{7}, static_cast<Position>(n - 1)}) {
    std::vector<float> f(d), g(d);
    std::vector<double> wide(d), dd(d);
    from_floats.point(p, f.data());
    from_floats.point(p, wide.data());
    doubles.point(p, dd.data());
    doubles.point(p, g.data());
    for (std::size_t c = 0; c < d; ++c) {
      EXPECT_EQ(wide[c], static_cast<double>(f[c])) << "position " << p << " coordinate " << c;
      EXPECT_EQ(g[c], static_cast<float>(dd[c])) << "position " << p << " coordinate " << c;
    }
  }
  // Beyond the float range a double is infinite as a float: refused.
  std::vector<double> huge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(d));
  huge[0] = 1e300;
  EXPECT_THROW(grown.insert(huge.data()), std::invalid_argument);
  EXPECT_EQ(from_floats.nearest(huge.data()).position, Zorvat::kNoPosition);
  // A double index holds it.
  GrowingIndex wide(space, Precision::Double);
  wide.insert(huge.data());
  EXPECT_EQ(wide.nearest(huge.data()).distance, 0.0);
}

// The canonical form in double is a fixed point, and every stored point is
// found again at distance zero, for the inputs that test the wrap and the
// normalisation at their edges.
TEST(PrecisionCanonical, StoredDoublesAreTheirOwnCanonicalForm) {
  const Space space = Space::circle().concat(Space::rotation(3.0)).concat(Space::lines(1));
  const double pi = oracle::kPi;
  const double angles[] = {pi,  -pi, std::nextafter(pi, 0.0), std::nextafter(-pi, -4.0), 3 * pi, -3 * pi,
                           7.0, 1e7, 123456789.0, 1e300, -2.5e-300, 0.0};
  const double blocks[][4] = {{1, 0, 0, 0},      {-1, 0, 0, 0},          {0, 0, 0, -2},
                              {1e-150, 0, 0, 0}, {0.5, 0.5, 0.5, -0.5},  {3e150, 4e150, 0, 0},
                              {1, 1e-9, 0, 0},   {-0.0, -0.0, 1e-20, 1}, {0.1, 0.2, 0.3, 0.4}};
  GrowingIndex index(space, Precision::Double);
  std::vector<std::vector<double>> stored;
  for (double a : angles)
    for (const auto& b : blocks) {
      const double p[] = {a, b[0], b[1], b[2], b[3], 4.55e5 + a};
      const Position pos = index.insert(p);
      std::vector<double> x(6);
      index.point(pos, x.data());
      EXPECT_TRUE(x[0] >= -pi && x[0] < pi) << "angle " << a << " stored as " << x[0];
      EXPECT_EQ(index.nearest(x.data()).distance, 0.0) << "angle " << a;
      stored.push_back(x);
    }
  for (const std::vector<double>& x : stored) {
    std::vector<double> again(6);
    index.point(index.insert(x.data()), again.data());
    EXPECT_EQ(std::memcmp(again.data(), x.data(), sizeof(double) * 6), 0) << "angle " << x[0];
  }
}

TEST(PrecisionInput, AnswerCountsOfAnyIntegerType) {
  const Space space = Space::lines(2);
  const double rows[] = {0, 0, 1, 0, 0, 2, 3, 3};
  const StaticIndex index(space, rows, 4, Precision::Double);
  const double q[] = {0.1, 0.1};
  const std::vector<Neighbor> two = index.nearest(q, 2);
  ASSERT_EQ(two.size(), 2u);
  expectSame(index.nearest(q, std::size_t{2}), two, "size_t");
  expectSame(index.nearest(q, 2L), two, "long");
  expectSame(index.nearest(q, 2u), two, "unsigned");
  // As many as a size_t holds: every point, no overflow.
  EXPECT_EQ(index.nearest(q, Zorvat::kNoLimit).size(), 4u);
  EXPECT_EQ(index.nearest(q, std::size_t{1} << 62).size(), 4u);
  EXPECT_THROW(index.nearest(q, std::size_t{0}), std::invalid_argument);
  EXPECT_THROW(index.nearest(q, -1L), std::invalid_argument);
  EXPECT_THROW(index.nearest(q, 0), std::invalid_argument);
}

// Threads inserting map-scale doubles at once, one of them removing, while
// another queries: afterwards every answer is the oracle's over the points
// that are left.
TEST(PrecisionThreads, ConcurrentDoubleIndexUnderParallelGrowth) {
  const Space space = Space::se3(1.0, 5.0);
  ConcurrentIndex index(space, Precision::Double);
  constexpr int kThreads = 4;
  constexpr int kEach = 1500;
  std::vector<std::vector<double>> rows(kThreads);
  std::vector<std::vector<Position>> positions(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    MapSampler sampler(space, 100 + static_cast<std::uint32_t>(t));
    for (int i = 0; i < kEach; ++i) {
      const std::vector<double> p = sampler.point(30.0, false);
      rows[t].insert(rows[t].end(), p.begin(), p.end());
    }
  }
  const std::size_t d = static_cast<std::size_t>(space.dim());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        positions[t].push_back(index.insert(rows[t].data() + static_cast<std::size_t>(i) * d));
        if (t == 0 && i % 3 == 2) index.remove(positions[t][static_cast<std::size_t>(i) - 1]);
      }
    });
  threads.emplace_back([&] {
    const double q[] = {4.55e5, 5.405e6, 100.0, 1, 0, 0, 0};
    for (int i = 0; i < 300; ++i) index.nearest(q, 3);
  });
  for (std::thread& th : threads) th.join();
  oracle::ModelOf<double> model(space);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      if (!(t == 0 && i % 3 == 1))
        model.add(positions[t][static_cast<std::size_t>(i)], rows[t].data() + static_cast<std::size_t>(i) * d);
  ASSERT_EQ(index.size(), model.points.size());
  MapSampler sampler(space, 99);
  for (int t = 0; t < 10; ++t) {
    const std::vector<double> q = sampler.point(40.0, false);
    expectSame(index.nearest(q.data(), 8), model.query(q.data(), 8), "query " + std::to_string(t));
  }
}

// A double index holds eight bytes a coordinate where a float one holds
// four, and says so.
TEST(PrecisionMemory, DoubleRowsAreCounted) {
  const Space space = Space::se3();
  const std::size_t n = 5000;
  const Fixture f = mapFixture(space, 3, 10.0, false, n);
  const StaticIndex floats(space, f.rows.data(), n);
  const StaticIndex doubles(space, f.rows.data(), n, Precision::Double);
  EXPECT_GE(doubles.memory_bytes(), floats.memory_bytes() + n * 7 * 4);
  GrowingIndex gf(space), gd(space, Precision::Double);
  gf.insert_batch(f.rows.data(), n);
  gd.insert_batch(f.rows.data(), n);
  EXPECT_GE(gd.memory_bytes(), gf.memory_bytes() + n * 7 * 4);
}

}  // namespace
