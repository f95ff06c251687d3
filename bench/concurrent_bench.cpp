// concurrent_bench.cpp: Google Benchmark programs for the concurrent index,
// on the workloads of a parallel planner.
//
//   Rrt/<index>/<space>/<n>/<threads>
//       n steps in all, shared out among the threads, of "find the nearest
//       stored point to a fresh random point, then insert that point" into
//       one index, as the threads of a parallel RRT grow one tree. The
//       indexes: Growing (a GrowingIndex, one thread only: the figure the
//       others are compared with), Locked (a GrowingIndex behind a
//       std::shared_mutex, queries shared and insertions exclusive: what a
//       user would write without the concurrent index) and Concurrent.
//       Counter steps_per_s; the speed-up is the ratio to Growing's at one
//       thread.
//   Readers/<space>/<n>/<writer>
//       8 threads query the nearest point of an index of n points, alone
//       (writer 0) or beside one thread that keeps inserting (writer 1).
//       Counter queries_per_s over all readers.
// Spaces SE3 and R6 of spaces.h, n = 100,000 and 1,000,000 (and 1,000 for
// the crash check CTest runs); Locked, whose threads mostly wait, only up to
// 100,000, and Readers only at 1,000 and 100,000. The random points are drawn
// before the timed part; each iteration builds its index from one point.

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <zorvat/planner/concurrent.h>
#include <zorvat/planner/index.h>

#include "spaces.h"

namespace {

constexpr int kSizes[] = {1000, 100000, 1000000};
constexpr int kLargestLocked = 100000;
constexpr int kLargestReaders = 100000;
constexpr int kThreads[] = {1, 2, 4, 8};
constexpr int kReaders = 8;
constexpr int kQueriesPerReader = 20000;

Zorvat::Space plannerSpace(const zbench::Space& s) {
  return Zorvat::Space::from_topology(s.topology, std::vector<double>(s.scale.begin(), s.scale.end()));
}

// One RRT step on each index kind.
struct Growing {
  explicit Growing(const Zorvat::Space& s) : index(s) {}
  void step(const float* x) {
    benchmark::DoNotOptimize(index.nearest(x));
    index.insert(x);
  }
  Zorvat::GrowingIndex index;
};

struct Locked {
  explicit Locked(const Zorvat::Space& s) : index(s) {}
  void step(const float* x) {
    {
      std::shared_lock<std::shared_mutex> hold(lock);
      benchmark::DoNotOptimize(index.nearest(x));
    }
    std::unique_lock<std::shared_mutex> hold(lock);
    index.insert(x);
  }
  std::shared_mutex lock;
  Zorvat::GrowingIndex index;
};

struct Concurrent {
  explicit Concurrent(const Zorvat::Space& s) : index(s) {}
  void step(const float* x) {
    benchmark::DoNotOptimize(index.nearest(x));
    index.insert(x);
  }
  Zorvat::ConcurrentIndex index;
};

template <class Kind>
void rrt(benchmark::State& state, const zbench::Space* space, int n, int threads) {
  const Zorvat::Space sp = plannerSpace(*space);
  const std::vector<float> pts = zbench::makePoints(*space, n + 1, zbench::kPointStream);
  const std::size_t d = static_cast<std::size_t>(space->dim());
  for (auto _ : state) {
    Kind kind(sp);
    kind.index.insert(pts.data());
    std::atomic<int> next{1};
    auto work = [&] {
      // Steps are handed out one at a time, so every thread keeps going to
      // the end whatever its speed.
      for (int i = next.fetch_add(1); i <= n; i = next.fetch_add(1))
        kind.step(pts.data() + static_cast<std::size_t>(i) * d);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    benchmark::DoNotOptimize(kind.index.size());
  }
  state.counters["steps_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void readers(benchmark::State& state, const zbench::Space* space, int n, bool writer) {
  const Zorvat::Space sp = plannerSpace(*space);
  const std::vector<float> pts = zbench::makePoints(*space, 2 * n, zbench::kPointStream);
  const std::vector<float> queries = zbench::makePoints(*space, zbench::kStaticQueries, zbench::kQueryStream);
  const std::size_t d = static_cast<std::size_t>(space->dim());
  Zorvat::ConcurrentIndex index(sp);
  for (int i = 0; i < n; ++i) index.insert(pts.data() + static_cast<std::size_t>(i) * d);
  for (auto _ : state) {
    std::atomic<int> reading{kReaders};
    std::thread inserter;
    if (writer)
      inserter = std::thread([&] {
        for (int i = n; i < 2 * n && reading.load(std::memory_order_relaxed) > 0; ++i)
          index.insert(pts.data() + static_cast<std::size_t>(i) * d);
      });
    std::vector<std::thread> pool;
    for (int t = 0; t < kReaders; ++t)
      pool.emplace_back([&, t] {
        for (int i = 0; i < kQueriesPerReader; ++i) {
          const std::size_t at = static_cast<std::size_t>((t * 7919 + i) % zbench::kStaticQueries) * d;
          benchmark::DoNotOptimize(index.nearest(queries.data() + at));
        }
        --reading;
      });
    for (std::thread& t : pool) t.join();
    if (inserter.joinable()) inserter.join();
  }
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(kReaders) * kQueriesPerReader * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void registerAll() {
  for (const char* name : {"SE3", "R6"}) {
    const zbench::Space* s = zbench::findSpace(name);
    for (int n : kSizes) {
      const std::string tail = std::string("/") + name + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(("Rrt/Growing" + tail + "/1").c_str(), rrt<Growing>, s, n, 1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      for (int t : kThreads) {
        if (n <= kLargestLocked)
          benchmark::RegisterBenchmark(("Rrt/Locked" + tail + "/" + std::to_string(t)).c_str(), rrt<Locked>, s, n, t)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Rrt/Concurrent" + tail + "/" + std::to_string(t)).c_str(), rrt<Concurrent>, s, n,
                                     t)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      if (n > kLargestReaders) continue;
      for (int w : {0, 1})
        benchmark::RegisterBenchmark(("Readers" + tail + "/" + std::to_string(w)).c_str(), readers, s, n, w == 1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
