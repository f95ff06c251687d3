// Tests of the concurrent index: the queries against the brute force of
// support/planner_oracle.h, alone and while threads insert and remove, and
// the payload variant.
#include "zorvat/planner/concurrent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/planner_oracle.h"

namespace {

using Zorvat::ConcurrentIndex;
using Zorvat::ConcurrentIndexOf;
using Zorvat::kNoPosition;
using Zorvat::Neighbor;
using Zorvat::Position;
using Zorvat::Space;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct SpaceCase {
  const char* name;
  Space space;
};

std::vector<SpaceCase> spaces() {
  return {
      {"se3", Space::se3(1.0, 0.7)},
      {"se3Sum", Space::from_topology({1, 1, 1, 3, 3, 3, 3}, {1, 1, 1, 0.5, 0.5, 0.5, 0.5}, Zorvat::Combine::Sum)},
      {"lines6", Space::lines(6)},
      {"mixed", Space::from_topology({2, 1, 3, 3, 3, 3, 1, 2}, {0.5, 1, 2, 2, 2, 2, 3, 1})},
  };
}

// Every query kind of index against the model, for one query point.
void expectAgrees(const ConcurrentIndex& index, const oracle::Model& model, const float* q, const std::string& where) {
  SCOPED_TRACE(where);
  const std::vector<Neighbor> all = model.query(q, model.points.size());
  const Neighbor n = index.nearest(q);
  if (all.empty()) {
    EXPECT_EQ(n.position, kNoPosition);
  } else {
    EXPECT_EQ(n, all.front());
  }
  for (int k : {1, 3, 40}) EXPECT_EQ(index.nearest(q, k), model.query(q, static_cast<std::size_t>(k))) << "k " << k;
  const double r = all.size() > 10 ? all[10].distance : 1.0;
  EXPECT_EQ(index.within(q, r), model.query(q, Zorvat::kNoLimit, r));
  EXPECT_EQ(index.within(q, r, 4), model.query(q, 4, r));
}

// One thread, inserts and removals on either side of the chunk and rebuild
// sizes, every query kind checked against the brute force at each stage.
TEST(Concurrent, AgreesWithBruteForceAcrossInsertionsAndRemovals) {
  for (const SpaceCase& c : spaces()) {
    for (std::uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      oracle::Sampler sampler(c.space, seed);
      ConcurrentIndex index(c.space);
      oracle::Model model(c.space);
      std::vector<Position> live;
      int step = 0;
      for (int target : {1, 63, 64, 65, 200, 1100}) {
        while (static_cast<int>(model.points.size()) < target) {
          const std::vector<float> p = sampler.point(10, step % 7 == 0 ? oracle::Spread::Grid : oracle::Spread::Random);
          const Position at = index.insert(p.data());
          model.add(at, p.data());
          live.push_back(at);
          // Remove every third point, some at once and some long after,
          // so that chunks, trees and rebuilds all hold removed points.
          if (++step % 3 == 0) {
            const std::size_t victim = sampler.rng()() % live.size();
            index.remove(live[victim]);
            model.points.erase(live[victim]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
          }
        }
        ASSERT_EQ(index.size(), model.points.size());
        for (int i = 0; i < 8; ++i) {
          const std::vector<float> q = sampler.point(10, i % 2 == 0 ? oracle::Spread::Grid : oracle::Spread::Random);
          expectAgrees(index, model, q.data(), "size " + std::to_string(target) + " query " + std::to_string(i));
        }
      }
      // The stored coordinates and the membership of every position.
      for (const auto& [at, x] : model.points) {
        std::vector<float> out(x.size());
        index.point(at, out.data());
        EXPECT_EQ(out, x);
        EXPECT_TRUE(index.contains(at));
      }
      for (Position at = 0; at < static_cast<Position>(step) + 2; ++at)
        EXPECT_EQ(index.contains(at), model.points.count(at) == 1) << at;
    }
  }
}

TEST(Concurrent, BatchAgreesWithSingleQueries) {
  const Space space = Space::se3();
  oracle::Sampler sampler(space, 5);
  ConcurrentIndex index(space);
  for (int i = 0; i < 3000; ++i) {
    const std::vector<float> p = sampler.point();
    const Position at = index.insert(p.data());
    if (i % 4 == 1) index.remove(at);
  }
  const int k = 5;
  const std::size_t m = 300;
  std::vector<float> qs;
  for (std::size_t i = 0; i < m; ++i) {
    const std::vector<float> q = sampler.point();
    qs.insert(qs.end(), q.begin(), q.end());
  }
  qs[3] = std::numeric_limits<float>::quiet_NaN();  // the first query finds nothing
  std::vector<Position> pos(m * k);
  std::vector<double> dist(m * k);
  index.nearest_batch(qs.data(), m, k, pos.data(), dist.data(), 4);
  for (std::size_t i = 0; i < m; ++i) {
    const std::vector<Neighbor> want = index.nearest(qs.data() + i * 7, k);
    for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
      const Neighbor got{pos[i * k + j], dist[i * k + j]};
      EXPECT_EQ(got, j < want.size() ? want[j] : Neighbor{}) << i << " " << j;
    }
  }
}

TEST(Concurrent, ErrorsLeaveTheIndexAsItWas) {
  const Space space = Space::se3();
  ConcurrentIndex index(space);
  const float good[7] = {1, 2, 3, 1, 0, 0, 0};
  const float nan[7] = {1, std::numeric_limits<float>::quiet_NaN(), 3, 1, 0, 0, 0};
  const float zero_block[7] = {1, 2, 3, 0, 0, 0, 0};
  EXPECT_EQ(index.insert(good), 0);
  EXPECT_THROW(index.insert(nan), std::invalid_argument);
  EXPECT_THROW(index.insert(zero_block), std::invalid_argument);
  EXPECT_EQ(index.insert(good), 1);  // no position was used by the failures
  EXPECT_THROW(index.remove(7), std::out_of_range);
  EXPECT_THROW(index.remove(-1), std::out_of_range);
  index.remove(0);
  EXPECT_THROW(index.remove(0), std::out_of_range);
  float out[7];
  EXPECT_THROW(index.point(0, out), std::out_of_range);
  EXPECT_THROW(index.nearest(good, 0), std::invalid_argument);
  EXPECT_THROW(index.within(good, -1), std::invalid_argument);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.nearest(good).position, 1);
  EXPECT_EQ(index.nearest(nan).position, kNoPosition);
  EXPECT_TRUE(index.within(good, 1, 0).empty());
}

TEST(Concurrent, ClearKeepsPositionsGoing) {
  const Space space = Space::lines(2);
  ConcurrentIndex index(space);
  const float p[2] = {0, 0};
  for (int i = 0; i < 150; ++i) index.insert(p);
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.nearest(p).position, kNoPosition);
  EXPECT_FALSE(index.contains(3));
  EXPECT_EQ(index.insert(p), 150);
  EXPECT_EQ(index.nearest(p, 5), (std::vector<Neighbor>{{150, 0.0}}));
}

// Under churn with a bounded live set, memory follows the live points, not
// the insertions.
TEST(Concurrent, MemoryFollowsLivePointsUnderChurn) {
  const Space space = Space::se3();
  oracle::Sampler sampler(space, 9);
  ConcurrentIndex index(space);
  std::vector<Position> live;
  auto churn = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      live.push_back(index.insert(sampler.point().data()));
      if (live.size() > 2000) {
        const std::size_t victim = sampler.rng()() % live.size();
        index.remove(live[victim]);
        live[victim] = live.back();
        live.pop_back();
      }
    }
  };
  churn(20000);
  const std::size_t early = index.memory_bytes();
  churn(200000);
  EXPECT_LT(index.memory_bytes(), 2 * early);
  EXPECT_EQ(index.size(), live.size());
}

// A payload that counts its live instances, so that a lost or doubled one
// shows.
struct Counted {
  explicit Counted(int v, std::atomic<int>& alive) : value(new int(v)), alive_(&alive) { ++*alive_; }
  Counted(Counted&& o) noexcept : value(std::move(o.value)), alive_(o.alive_) { ++*alive_; }
  Counted(const Counted&) = delete;
  ~Counted() { --*alive_; }
  std::unique_ptr<int> value;
  std::atomic<int>* alive_;
};

TEST(Concurrent, PayloadsFollowTheirPoints) {
  std::atomic<int> alive{0};
  {
    const Space space = Space::lines(1);
    ConcurrentIndexOf<Counted> index(space);
    for (int i = 0; i < 3000; ++i) {
      const float x = static_cast<float>(i);
      EXPECT_EQ(index.insert(&x, Counted(i, alive)), i);
    }
    EXPECT_EQ(alive.load(), 3000);
    // Whole blocks of positions go, and with them the blocks' memory.
    const std::size_t before = index.memory_bytes();
    for (int i = 0; i < 2500; ++i) index.remove(i);
    EXPECT_LT(index.memory_bytes(), before);
    EXPECT_EQ(alive.load(), 500);
    EXPECT_THROW(index.payload(3), std::out_of_range);
    EXPECT_THROW(index.remove(3), std::out_of_range);
    EXPECT_EQ(*index.payload(2700).value, 2700);
    const float q = 2600.2f;
    const Neighbor n = index.nearest(&q);
    EXPECT_EQ(*index.payload(n.position).value, 2600);
    const float bad = std::numeric_limits<float>::infinity();
    EXPECT_THROW(index.insert(&bad, Counted(-1, alive)), std::invalid_argument);
    EXPECT_EQ(alive.load(), 500);
    index.clear();
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(index.insert(&q, Counted(7, alive)), 3000);
    EXPECT_EQ(*index.payload(3000).value, 7);
  }
  EXPECT_EQ(alive.load(), 0);
}

// A payload whose move throws on demand: the insertion fails, its point is
// never found, and the index goes on as before.
struct Fragile {
  explicit Fragile(bool fail) : fail_on_move(fail) {}
  Fragile(Fragile&& o) : fail_on_move(o.fail_on_move) {
    if (fail_on_move) throw std::runtime_error("cannot move");
  }
  bool fail_on_move;
};

TEST(Concurrent, AFailedPayloadLeavesNoPoint) {
  const Space space = Space::lines(1);
  ConcurrentIndexOf<Fragile> index(space);
  const float x = 1, y = 2;
  const Position a = index.insert(&x, Fragile(false));
  EXPECT_THROW(index.insert(&y, Fragile(true)), std::runtime_error);
  const Position b = index.insert(&y, Fragile(false));
  EXPECT_GT(b, a + 1);  // the failed insertion's position is never handed out
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.within(&y, 10), (std::vector<Neighbor>{{b, 0.0}, {a, 1.0}}));
  EXPECT_FALSE(index.contains(a + 1));
  EXPECT_THROW(index.remove(a + 1), std::out_of_range);
}

// ---- threads -------------------------------------------------------------------

// What the writers publish for the readers' checks. Each entry's sequence
// numbers come from counters that the writers advance after an insertion
// returns and before a removal begins, and that the readers read before and
// after each query; comparing them after the join tells which points a query
// had to count and which it could not return.
struct Ledger {
  explicit Ledger(std::size_t capacity)
      : inserted(new std::atomic<std::int64_t>[capacity]),
        removal_began(new std::atomic<std::int64_t>[capacity]),
        removal_ended(new std::atomic<std::int64_t>[capacity]),
        coords(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) {
      inserted[i] = kNever;
      removal_began[i] = kNever;
      removal_ended[i] = kNever;
    }
  }
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> clock{0};
  std::unique_ptr<std::atomic<std::int64_t>[]> inserted, removal_began, removal_ended;
  std::vector<std::vector<float>> coords;  // by position, canonical; written before inserted
};

struct Seen {
  std::vector<float> q;
  std::int64_t began, ended;  // the clock before and after the query
  int kind;                   // 0 nearest, 1 four nearest, 2 within kRadius
  std::vector<Neighbor> answer;
};

// Writers insert their own points and remove some of them; readers query
// all along. Each answer is then checked against the points that the query
// had to count (inserted before it began, and not being removed by the
// time it ended) and those it could not return (never inserted, or removed
// before it began); after the join, every query kind is checked against a
// brute force over the final set.
TEST(ConcurrentThreads, ReadersSeeEveryFinishedInsertionAndNoFinishedRemoval) {
  const Space space = Space::from_topology({1, 1, 1, 3, 3, 3, 3, 2}, {1, 1, 1, 0.6, 0.6, 0.6, 0.6, 0.3});
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 1200, kQueries = 200;
  constexpr double kRadius = 3.0;
  ConcurrentIndex index(space);
  Ledger ledger(kWriters * kPerWriter + 1);
  std::vector<std::vector<Seen>> seen(kReaders);
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      oracle::Sampler sampler(space, 100 + static_cast<std::uint32_t>(w));
      std::vector<Position> mine;
      for (int i = 0; i < kPerWriter; ++i) {
        const std::vector<float> p = sampler.point(3);
        const std::vector<float> canon = oracle::canonical(space, p.data());
        const Position at = index.insert(p.data());
        ledger.coords[static_cast<std::size_t>(at)] = canon;
        ledger.inserted[at] = ledger.clock.fetch_add(1);
        mine.push_back(at);
        if (i % 3 == 2) {
          const std::size_t victim = sampler.rng()() % mine.size();
          const Position gone = mine[victim];
          mine[victim] = mine.back();
          mine.pop_back();
          ledger.removal_began[gone] = ledger.clock.fetch_add(1);
          index.remove(gone);
          ledger.removal_ended[gone] = ledger.clock.fetch_add(1);
        }
      }
      ++writers_done;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      oracle::Sampler sampler(space, 200 + static_cast<std::uint32_t>(r));
      for (int i = 0; i < kQueries || writers_done.load() < kWriters; ++i) {
        Seen s;
        s.q = sampler.point(3);
        s.kind = i % 3;
        s.began = ledger.clock.load();
        if (s.kind == 0) {
          const Neighbor n = index.nearest(s.q.data());
          if (n.position != kNoPosition) s.answer.push_back(n);
        } else if (s.kind == 1) {
          s.answer = index.nearest(s.q.data(), 4);
        } else {
          s.answer = index.within(s.q.data(), kRadius);
        }
        s.ended = ledger.clock.load();
        if (i < 2 * kQueries) seen[static_cast<std::size_t>(r)].push_back(std::move(s));
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const Position inserted = kWriters * kPerWriter;
  int checked = 0;
  for (const std::vector<Seen>& reader : seen) {
    for (const Seen& s : reader) {
      const std::vector<float> cq = oracle::canonical(space, s.q.data());
      // The distances of the points the query had to count, sorted.
      std::vector<double> must;
      for (Position p = 0; p < inserted; ++p)
        if (ledger.inserted[p] < s.began && ledger.removal_began[p] > s.ended)
          must.push_back(oracle::distance(space, ledger.coords[static_cast<std::size_t>(p)].data(), cq.data()));
      std::sort(must.begin(), must.end());
      const std::size_t wanted = s.kind == 0 ? 1 : s.kind == 1 ? 4 : must.size();
      std::size_t need = std::min(wanted, must.size());
      if (s.kind == 2)
        need = static_cast<std::size_t>(std::upper_bound(must.begin(), must.end(), kRadius) - must.begin());
      ASSERT_GE(s.answer.size(), need) << "kind " << s.kind;
      for (std::size_t j = 0; j < s.answer.size(); ++j) {
        const Neighbor& n = s.answer[j];
        ASSERT_GE(n.position, 0);
        ASSERT_LT(n.position, inserted);
        EXPECT_LT(ledger.inserted[n.position], Ledger::kNever) << "never inserted";
        EXPECT_FALSE(ledger.removal_ended[n.position] < s.began) << "removed before the query began";
        EXPECT_EQ(n.distance,
                  oracle::distance(space, ledger.coords[static_cast<std::size_t>(n.position)].data(), cq.data()));
        if (j < need) {
          EXPECT_LE(n.distance, must[j]) << "kind " << s.kind << " answer " << j;
        }
        if (j > 0) {
          EXPECT_LE(s.answer[j - 1].distance, n.distance);
        }
        if (s.kind == 2) {
          EXPECT_LE(n.distance, kRadius);
        }
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, kReaders * kQueries);

  oracle::Model model(space);
  for (Position p = 0; p < inserted; ++p)
    if (ledger.removal_began[p] == Ledger::kNever) model.points[p] = ledger.coords[static_cast<std::size_t>(p)];
  EXPECT_EQ(index.size(), model.points.size());
  oracle::Sampler sampler(space, 300);
  for (int i = 0; i < 20; ++i) {
    const std::vector<float> q = sampler.point(3);
    expectAgrees(index, model, q.data(), "final query " + std::to_string(i));
  }
  for (Position p = 0; p < inserted; ++p) ASSERT_EQ(index.contains(p), model.points.count(p) == 1) << p;
}

// Parallel RRT steps (nearest, then insert) on several threads, with
// removals, far enough for merges that reach trees of tens of thousands of
// points while the other threads keep inserting and querying; the final
// index against the brute force, every position's membership and stored
// coordinates included.
TEST(ConcurrentThreads, ParallelGrowthThroughLargeMergesAgreesWithBruteForce) {
  const Space space = Space::from_topology({1, 1, 1, 2, 1, 3, 3, 3, 3}, {1, 1, 1, 0.5, 2, 0.6, 0.6, 0.6, 0.6});
  constexpr int kThreads = 4, kPerThread = 9000;
  ConcurrentIndex index(space);
  std::vector<std::vector<std::pair<Position, std::vector<float>>>> kept(kThreads);
  std::atomic<int> bad_answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      oracle::Sampler sampler(space, 600 + static_cast<std::uint32_t>(t));
      auto& mine = kept[static_cast<std::size_t>(t)];
      for (int i = 0; i < kPerThread; ++i) {
        const std::vector<float> p = sampler.point(10, i % 5 == 0);
        const Neighbor n = index.nearest(p.data());
        // Removals only ever take this thread's own points, and the first
        // insertion returns before the others begin.
        if (i > 0 && (n.position == kNoPosition || !(n.distance >= 0))) ++bad_answers;
        mine.emplace_back(index.insert(p.data()), oracle::canonical(space, p.data()));
        if (i % 4 == 3) {
          const std::size_t victim = sampler.rng()() % mine.size();
          index.remove(mine[victim].first);
          mine[victim] = std::move(mine.back());
          mine.pop_back();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad_answers.load(), 0);

  oracle::Model model(space);
  for (const auto& mine : kept)
    for (const auto& [at, x] : mine) EXPECT_TRUE(model.points.emplace(at, x).second) << "position " << at << " twice";
  ASSERT_EQ(index.size(), model.points.size());
  oracle::Sampler sampler(space, 700);
  for (int i = 0; i < 12; ++i) {
    const std::vector<float> q = sampler.point(10, i % 2 == 0);
    expectAgrees(index, model, q.data(), "query " + std::to_string(i));
  }
  for (Position at = 0; at < Position(kThreads * kPerThread); ++at) {
    const auto it = model.points.find(at);
    ASSERT_EQ(index.contains(at), it != model.points.end()) << at;
    if (it == model.points.end()) continue;
    std::vector<float> out(it->second.size());
    index.point(at, out.data());
    ASSERT_EQ(out, it->second) << at;
  }
}

// Threads insert and remove with payloads and read the payloads of what
// their queries find: a position a query returns always has its payload.
TEST(ConcurrentThreads, PayloadsAreInPlaceBeforeQueriesFindThem) {
  std::atomic<int> alive{0};
  {
    const Space space = Space::se2();
    ConcurrentIndexOf<Counted> index(space);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        oracle::Sampler sampler(space, 400 + static_cast<std::uint32_t>(t));
        std::vector<Position> mine;
        for (int i = 0; i < 1500; ++i) {
          const std::vector<float> p = sampler.point();
          const int tag = t * 100000 + i;
          const Position at = index.insert(p.data(), Counted(tag, alive));
          if (*index.payload(at).value != tag) ++wrong;
          mine.push_back(at);
          // Only this thread removes its points, so a payload it reads
          // stays alive while it reads it.
          const std::vector<Neighbor> near = index.nearest(sampler.point().data(), 3);
          for (const Neighbor& n : near)
            if (std::find(mine.begin(), mine.end(), n.position) != mine.end() && !index.payload(n.position).value)
              ++wrong;
          if (i % 2 == 1) {
            index.remove(mine.front());
            mine.erase(mine.begin());
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(alive.load(), static_cast<int>(index.size()));
    EXPECT_EQ(index.size(), 6u * 750u);
  }
  EXPECT_EQ(alive.load(), 0);
}

// clear() while threads insert with payloads: it waits for the insertions
// under way, so no payload is lost, doubled or left without its point.
TEST(ConcurrentThreads, ClearWhileInsertingKeepsPayloadsWithTheirPoints) {
  std::atomic<int> alive{0};
  {
    const Space space = Space::se3();
    ConcurrentIndexOf<Counted> index(space);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        oracle::Sampler sampler(space, 500 + static_cast<std::uint32_t>(t));
        for (int i = 0; !stop.load(); ++i) index.insert(sampler.point().data(), Counted(i, alive));
      });
    }
    for (int round = 0; round < 20; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      index.clear();
    }
    stop = true;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(alive.load(), static_cast<int>(index.size()));
    const std::vector<float> q = oracle::Sampler(space, 1).point();
    const std::vector<Neighbor> all = index.within(q.data(), kInf);
    EXPECT_EQ(all.size(), index.size());
    for (const Neighbor& n : all) EXPECT_TRUE(index.payload(n.position).value) << n.position;
  }
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
