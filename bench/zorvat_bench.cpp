// zorvat_bench.cpp: Google Benchmark programs for the static index (QEL) and
// the growing index (MultiQEL), each with a brute-force twin on the same
// points, queries and arguments.
//
// Workloads, for every space of spaces.h and n = 1,000 to 1,000,000:
//   StaticBuild        a QEL over n points (k = 10), per build and per point;
//   Static1NN / Static1NNBrute     exact nearest point, one query per iteration;
//   StaticKNN / StaticKNNBrute     the 10 nearest points, one query per iteration;
//   Growing / GrowingBrute         n steps of "query the nearest stored point to
//                      a fresh random point, then insert that point", as a
//                      sampling-based planner grows its tree; per run and per step;
//   Insert / InsertBrute           n insertions alone, so the rebuild cost
//                      shows on its own (the twin appends to an array).
//   BatchKNN           the planner's StaticIndex::nearest_batch, k = 10, over
//                      a batch of 128 queries (what a planner step asks) or
//                      of 10,000, on one thread (t1), four (t4) or the default
//                      count (t0); named BatchKNN/Space/q<batch>/t<threads>/n, for
//                      R3, SE(3) and 7 joints, per batch and per query.
// Points, trees and query arrays are made before the timed loop; a query
// benchmark walks a precomputed array of 10,000 queries.
// The growing brute-force twin costs n^2/2 distances, so it runs only up to
// n = 10,000.
//
// Names are Workload/Space/n, so that --benchmark_filter='/1000$' runs the
// smallest size alone.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zorvat/MultiQEL.h"
#include "zorvat/QEL.h"
#include "zorvat/nn.h"
#include "spaces.h"
#include "zorvat/planner/index.h"

namespace {

using zbench::Space;

constexpr int kSizes[] = {1000, 10000, 100000, 1000000};
constexpr int kLargestGrowingBrute = 10000;

// The points and queries of one space and size, with the row pointers and the
// writable vector copies that the library's interface takes.
struct Dataset {
  const Space* space;
  int n;
  std::vector<float> pts;
  std::vector<float*> rows;
  std::vector<float> queries;
  std::vector<int> topology;
  std::vector<float> scale;

  Dataset(const Space& s, int count)
      : space(&s),
        n(count),
        pts(zbench::makePoints(s, count, zbench::kPointStream)),
        rows(static_cast<size_t>(count)),
        queries(zbench::makePoints(s, zbench::kStaticQueries, zbench::kQueryStream)),
        topology(s.topology),
        scale(s.scale) {
    for (int i = 0; i < count; ++i) rows[i] = point(i);
  }
  int dim() const { return space->dim(); }
  float* point(int i) { return pts.data() + static_cast<size_t>(i) * static_cast<size_t>(dim()); }
  float* query(int j) { return queries.data() + static_cast<size_t>(j) * static_cast<size_t>(dim()); }
};

// Made once per space and size, on first use, so that a filtered run makes
// only what it measures.
Dataset& dataset(const Space& s, int n) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<Dataset>> cache;
  std::unique_ptr<Dataset>& slot = cache[{s.name, n}];
  if (!slot) slot.reset(new Dataset(s, n));
  return *slot;
}

// The static index of the space and size last asked for. Only one is kept:
// at a million points a tree holds far more memory than its points.
Zorvat::QEL& staticIndex(Dataset& d) {
  static std::unique_ptr<Zorvat::QEL> index;
  static const Dataset* built_for = nullptr;
  if (built_for != &d) {
    index.reset();
    index.reset(
        new Zorvat::QEL(d.rows.data(), 0, d.n, d.n, d.dim(), d.topology.data(), d.scale.data(), zbench::kNeighbours));
    built_for = &d;
  }
  return *index;
}

void perItem(benchmark::State& state, const char* name, int items) {
  state.counters[name] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void staticBuild(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  for (auto _ : state) {
    std::unique_ptr<Zorvat::QEL> index(
        new Zorvat::QEL(d.rows.data(), 0, n, n, d.dim(), d.topology.data(), d.scale.data(), zbench::kNeighbours));
    benchmark::DoNotOptimize(index->tree);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  perItem(state, "per_point", n);
}

void static1NN(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  Zorvat::QEL& index = staticIndex(d);
  int j = 0;
  for (auto _ : state) {
    double dist = 0;
    const int position = index.NearestNeighbor(d.topology.data(), d.scale.data(), d.query(j), dist);
    benchmark::DoNotOptimize(position);
    benchmark::DoNotOptimize(dist);
    if (++j == zbench::kStaticQueries) j = 0;
  }
}

void static1NNBrute(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  int j = 0;
  for (auto _ : state) {
    const std::pair<int, double> best = zbench::bruteNearest(*s, d.pts.data(), n, d.query(j));
    benchmark::DoNotOptimize(best);
    if (++j == zbench::kStaticQueries) j = 0;
  }
}

void staticKNN(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  Zorvat::QEL& index = staticIndex(d);
  float dists[zbench::kNeighbours];
  int positions[zbench::kNeighbours];
  int j = 0;
  for (auto _ : state) {
    index.NearestNeighbor(d.topology.data(), d.scale.data(), d.query(j), zbench::kNeighbours, dists, positions);
    benchmark::DoNotOptimize(positions);
    benchmark::DoNotOptimize(dists);
    benchmark::ClobberMemory();
    if (++j == zbench::kStaticQueries) j = 0;
  }
}

void staticKNNBrute(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  double dists[zbench::kNeighbours];
  int ids[zbench::kNeighbours];
  int j = 0;
  for (auto _ : state) {
    zbench::bruteNearestK(*s, d.pts.data(), n, d.query(j), zbench::kNeighbours, ids, dists);
    benchmark::DoNotOptimize(ids);
    benchmark::DoNotOptimize(dists);
    benchmark::ClobberMemory();
    if (++j == zbench::kStaticQueries) j = 0;
  }
}

void growing(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Zorvat::MultiQEL<int>> index(
        new Zorvat::MultiQEL<int>(d.dim(), n, d.topology.data(), d.scale.data()));
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        int position = 0;
        double dist = 0;
        const int payload = index->NearestNeighbor(d.point(i), position, dist);
        benchmark::DoNotOptimize(payload);
        benchmark::DoNotOptimize(dist);
      }
      index->InsertPoint(d.point(i), i);
    }
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  perItem(state, "per_step", n);
}

void growingBrute(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  for (auto _ : state) {
    // The stored points are the prefix of the point array, so a step scans
    // the i points before it.
    for (int i = 1; i < n; ++i) {
      const std::pair<int, double> best = zbench::bruteNearest(*s, d.pts.data(), i, d.point(i));
      benchmark::DoNotOptimize(best);
    }
  }
  perItem(state, "per_step", n);
}

void insert(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Zorvat::MultiQEL<int>> index(
        new Zorvat::MultiQEL<int>(d.dim(), n, d.topology.data(), d.scale.data()));
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) index->InsertPoint(d.point(i), i);
    benchmark::DoNotOptimize(index->point_count);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  perItem(state, "per_insert", n);
}

void insertBrute(benchmark::State& state, const Space* s, int n) {
  Dataset& d = dataset(*s, n);
  const size_t dim = static_cast<size_t>(d.dim());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> stored;
    stored.reserve(static_cast<size_t>(n) * dim);
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) stored.insert(stored.end(), d.point(i), d.point(i) + dim);
    benchmark::DoNotOptimize(stored.data());
    benchmark::ClobberMemory();
  }
  perItem(state, "per_insert", n);
}

// nearest_batch of the planner's static index, built once per space and
// size, over the first `batch` queries of the dataset.
void batchKNN(benchmark::State& state, const Space* s, int n, int batch, unsigned threads) {
  Dataset& d = dataset(*s, n);
  static std::unique_ptr<Zorvat::StaticIndex> index;
  static const Dataset* built_for = nullptr;
  if (built_for != &d) {
    index.reset();
    const Zorvat::Space space =
        Zorvat::Space::from_topology(s->topology, std::vector<double>(s->scale.begin(), s->scale.end()));
    index.reset(new Zorvat::StaticIndex(space, d.pts.data(), static_cast<std::size_t>(n)));
    built_for = &d;
  }
  const std::size_t size = static_cast<std::size_t>(batch) * zbench::kNeighbours;
  std::vector<Zorvat::Position> positions(size);
  std::vector<double> distances(size);
  for (auto _ : state) {
    index->nearest_batch(d.queries.data(), static_cast<std::size_t>(batch), zbench::kNeighbours, positions.data(),
                         distances.data(), threads);
    benchmark::DoNotOptimize(positions.data());
    benchmark::ClobberMemory();
  }
  perItem(state, "per_query", batch);
}

void registerAll() {
  typedef void (*Workload)(benchmark::State&, const Space*, int);
  struct Entry {
    const char* name;
    Workload run;
    benchmark::TimeUnit unit;
    int largest_n;
  };
  const Entry entries[] = {
      {"StaticBuild", staticBuild, benchmark::kMillisecond, 1 << 30},
      {"Static1NN", static1NN, benchmark::kMicrosecond, 1 << 30},
      {"Static1NNBrute", static1NNBrute, benchmark::kMicrosecond, 1 << 30},
      {"StaticKNN", staticKNN, benchmark::kMicrosecond, 1 << 30},
      {"StaticKNNBrute", staticKNNBrute, benchmark::kMicrosecond, 1 << 30},
      {"Growing", growing, benchmark::kMillisecond, 1 << 30},
      {"GrowingBrute", growingBrute, benchmark::kMillisecond, kLargestGrowingBrute},
      {"Insert", insert, benchmark::kMillisecond, 1 << 30},
      {"InsertBrute", insertBrute, benchmark::kMillisecond, 1 << 30},
  };
  // Grouped by space and size, so that the one cached static index serves
  // both query benchmarks of a group before the next group replaces it.
  for (const Space& s : zbench::allSpaces()) {
    for (const int n : kSizes) {
      for (const Entry& e : entries) {
        if (n > e.largest_n) continue;
        const std::string name = std::string(e.name) + "/" + s.name + "/" + std::to_string(n);
        benchmark::RegisterBenchmark(name.c_str(), e.run, &s, n)->Unit(e.unit);
      }
    }
  }
  for (const char* space_name : {"R3", "SE3", "ARM7"}) {
    const Space* s = zbench::findSpace(space_name);
    for (const int n : {1000, 100000})
      for (const int batch : {128, zbench::kStaticQueries})
        for (const unsigned threads : {1u, 4u, 0u}) {
          const std::string name = std::string("BatchKNN/") + space_name + "/q" + std::to_string(batch) + "/t" +
                                   std::to_string(threads) + "/" + std::to_string(n);
          benchmark::RegisterBenchmark(name.c_str(), batchKNN, s, n, batch, threads)
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime();
        }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
