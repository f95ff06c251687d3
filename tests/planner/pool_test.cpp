// pool_test.cpp: the batch loop and the worker pool it shares: every index
// runs once whatever the thread count, the first exception comes back to the
// caller, batches run from several threads at once and from inside other
// batches, a forked child runs its own, and the default thread count follows
// the CPU affinity. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"
#include "support/planner_oracle.h"
#include "zorvat/planner/index.h"
#include "zorvat/planner/threads.h"

using Zorvat::detail::parallel_for;

namespace {

// Runs parallel_for and checks that each index was visited exactly once.
bool visitsEachOnce(std::size_t count, unsigned threads) {
  std::vector<std::atomic<int>> seen(count);
  for (auto& s : seen) s.store(0);
  parallel_for(count, threads, [&](std::size_t i) { seen[i].fetch_add(1, std::memory_order_relaxed); });
  for (const auto& s : seen)
    if (s.load() != 1) return false;
  return true;
}

TEST(BatchThreads, VisitsEveryIndexOnce) {
  for (std::size_t count : {0, 1, 2, 63, 128, 129, 1000, 10000})
    for (unsigned threads : {0u, 1u, 2u, 3u, 16u, 100u}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", threads " + std::to_string(threads));
      EXPECT_TRUE(visitsEachOnce(count, threads));
    }
}

// The first exception thrown by any body reaches the caller after every
// thread has left the batch; the remaining chunks are not started; the pool
// serves the next batch as before.
TEST(BatchThreads, FirstExceptionIsRethrownThroughThePool) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> calls{0};
    try {
      parallel_for(100000, 8, [&](std::size_t i) {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (i % 1000 == 7) throw std::runtime_error("query " + std::to_string(i));
      });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("query ", 0), 0u);
    }
    EXPECT_LT(calls.load(), 100000);
    // Every thread that took part has left: nothing is still counting.
    const int after = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(calls.load(), after);
    EXPECT_TRUE(visitsEachOnce(5000, 8));
  }
  // Exceptions of other types pass as they are.
  EXPECT_THROW(parallel_for(300, 4, [](std::size_t i) { if (i == 299) throw 42; }), int);
}

// Several threads run batches at once, some of them nested inside a body of
// another batch; every one completes with every index visited once.
TEST(BatchThreads, ConcurrentAndNestedBatches) {
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        const std::size_t count = 64 + static_cast<std::size_t>(t * 37 + round * 11) % 400;
        std::atomic<std::size_t> inner_total{0};
        if (!visitsEachOnce(count, static_cast<unsigned>(1 + (t + round) % 5))) failures.fetch_add(1);
        parallel_for(8, 4, [&](std::size_t) {
          std::atomic<std::size_t> inner{0};
          parallel_for(100, 3, [&](std::size_t i) { inner.fetch_add(i + 1); });
          inner_total.fetch_add(inner.load());
        });
        if (inner_total.load() != 8 * 5050) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

// Batches of the planner index from several threads at once give the
// answers of single queries.
TEST(BatchThreads, ConcurrentIndexBatchesMatchSingleQueries) {
  const Zorvat::Space space = Zorvat::Space::se3();
  oracle::Sampler sampler(space, 5);
  std::vector<float> points;
  for (int i = 0; i < 2000; ++i) {
    const std::vector<float> p = sampler.point();
    points.insert(points.end(), p.begin(), p.end());
  }
  const Zorvat::StaticIndex index(space, points.data(), 2000);
  const std::size_t m = 128;
  const int k = 10;
  std::vector<float> queries;
  for (std::size_t i = 0; i < m; ++i) {
    const std::vector<float> q = sampler.point();
    queries.insert(queries.end(), q.begin(), q.end());
  }
  std::vector<Zorvat::Position> want(m * k);
  for (std::size_t i = 0; i < m; ++i) {
    const std::vector<Zorvat::Neighbor> n = index.nearest(queries.data() + i * 7, k);
    for (int j = 0; j < k; ++j) want[i * k + static_cast<std::size_t>(j)] = n[static_cast<std::size_t>(j)].position;
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      std::vector<Zorvat::Position> positions(m * k);
      std::vector<double> distances(m * k);
      for (int round = 0; round < 20; ++round) {
        index.nearest_batch(queries.data(), m, k, positions.data(), distances.data(), static_cast<unsigned>(t % 3) * 4);
        if (positions != want) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The number of threads that ran some of a batch of slow bodies.
std::size_t threadsThatTookPart(unsigned threads) {
  std::mutex lock;
  std::set<std::thread::id> ids;
  parallel_for(400, threads, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard<std::mutex> hold(lock);
    ids.insert(std::this_thread::get_id());
  });
  return ids.size();
}

// A child made by fork has none of the parent's workers; it starts its own
// and shares its batches out as the parent does.
TEST(BatchThreadsDeathTest, ForkedChildRunsItsOwnBatches) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#endif
  ASSERT_GT(threadsThatTookPart(4), 1u);  // the parent's pool is running
  // The child asks for no more threads than the parent had started.
  EXPECT_EXIT(std::exit(threadsThatTookPart(4) > 1 && visitsEachOnce(1000, 4) ? 0 : 1), testing::ExitedWithCode(0),
              "");
}

// The default count is the number of CPUs in the calling thread's affinity
// mask, and follows it when it narrows.
TEST(BatchThreads, DefaultCountFollowsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(Zorvat::default_threads(), static_cast<unsigned>(CPU_COUNT(&set)));
  if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one CPU: nothing to narrow";
  // A thread of its own is narrowed to two of the CPUs, so that the rest of
  // the program keeps its mask.
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    int added = 0;
    for (int c = 0; c < CPU_SETSIZE && added < 2; ++c)
      if (CPU_ISSET(c, &set)) {
        CPU_SET(c, &two);
        ++added;
      }
    if (pthread_setaffinity_np(pthread_self(), sizeof two, &two) == 0) narrowed = Zorvat::default_threads();
  }).join();
  EXPECT_EQ(narrowed, 2u);
}

}  // namespace
