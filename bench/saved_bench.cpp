// saved_bench.cpp: loading a saved index against building it.
//
// Build/<kind>/<space>/<n> builds the index over n fixed-seed points of a
// benchmark space (the static index in one build, the growing one by
// insert_batch in pieces of 1000, as a planner's roadmap grows); Load/...
// loads the same index from its saved bytes in a string stream (read again
// from its start each time), and LoadFile/... from a file (the operating
// system's cache warm after the first run). Loading
// restores the trees as they were saved and checks them: the ratio of the
// two times is what a planner that saves its roadmap gains at start-up.
// bytes_per_point is the size of the saved file over the points.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "spaces.h"
#include "zorvat/planner/index.h"

namespace {

Zorvat::Space spaceOf(const zbench::Space& s) {
  return Zorvat::Space::from_topology(s.topology, std::vector<double>(s.scale.begin(), s.scale.end()));
}

const zbench::Space& benchSpace(int which) {
  static const char* const kNames[] = {"R3", "SE2", "SE3"};
  return *zbench::findSpace(kNames[which]);
}

// The points of a space at a size, made once per run.
const std::vector<float>& points(int which, int n) {
  static std::vector<float> cache[3];
  static int cached_n[3] = {0, 0, 0};
  if (cached_n[which] != n) {
    cache[which] = zbench::makePoints(benchSpace(which), n, 0);
    cached_n[which] = n;
  }
  return cache[which];
}

template <class IndexT>
IndexT build(int which, int n);

template <>
Zorvat::StaticIndex build<Zorvat::StaticIndex>(int which, int n) {
  return Zorvat::StaticIndex(spaceOf(benchSpace(which)), points(which, n).data(), static_cast<std::size_t>(n));
}

template <>
Zorvat::GrowingIndex build<Zorvat::GrowingIndex>(int which, int n) {
  Zorvat::GrowingIndex index(spaceOf(benchSpace(which)));
  const std::size_t d = static_cast<std::size_t>(index.dim());
  const float* p = points(which, n).data();
  for (int done = 0; done < n; done += 1000)
    index.insert_batch(p + static_cast<std::size_t>(done) * d, static_cast<std::size_t>(std::min(1000, n - done)));
  return index;
}

void label(benchmark::State& state, const char* kind) {
  state.SetLabel(std::string(kind) + "/" + benchSpace(static_cast<int>(state.range(0))).name);
}

template <class IndexT>
void Build(benchmark::State& state, const char* kind) {
  const int which = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  points(which, n);
  for (auto _ : state) {
    IndexT index = build<IndexT>(which, n);
    benchmark::DoNotOptimize(index.size());
  }
  label(state, kind);
}

template <class IndexT>
void Load(benchmark::State& state, const char* kind) {
  const int which = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  std::ostringstream out(std::ios::binary);
  build<IndexT>(which, n).save(out);
  const std::size_t size = out.str().size();
  std::istringstream in(out.str(), std::ios::binary);
  for (auto _ : state) {
    in.seekg(0);
    IndexT index = IndexT::load(in);
    benchmark::DoNotOptimize(index.size());
  }
  label(state, kind);
  state.counters["bytes_per_point"] = static_cast<double>(size) / n;
}

template <class IndexT>
void LoadFile(benchmark::State& state, const char* kind) {
  const int which = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const std::string path = "saved_bench_" + std::to_string(which) + "_" + std::to_string(n) + ".bin";
  build<IndexT>(which, n).save(path);
  for (auto _ : state) {
    IndexT index = IndexT::load(path);
    benchmark::DoNotOptimize(index.size());
  }
  std::remove(path.c_str());
  label(state, kind);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int which = 0; which < 3; ++which)
    for (int n : {1000, 100000, 1000000}) b->Args({which, n});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

void BuildStatic(benchmark::State& state) { Build<Zorvat::StaticIndex>(state, "static"); }
void LoadStatic(benchmark::State& state) { Load<Zorvat::StaticIndex>(state, "static"); }
void LoadFileStatic(benchmark::State& state) { LoadFile<Zorvat::StaticIndex>(state, "static"); }
void BuildGrowing(benchmark::State& state) { Build<Zorvat::GrowingIndex>(state, "growing"); }
void LoadGrowing(benchmark::State& state) { Load<Zorvat::GrowingIndex>(state, "growing"); }
void LoadFileGrowing(benchmark::State& state) { LoadFile<Zorvat::GrowingIndex>(state, "growing"); }

BENCHMARK(BuildStatic)->Apply(sizes);
BENCHMARK(LoadStatic)->Apply(sizes);
BENCHMARK(LoadFileStatic)->Apply(sizes);
BENCHMARK(BuildGrowing)->Apply(sizes);
BENCHMARK(LoadGrowing)->Apply(sizes);
BENCHMARK(LoadFileGrowing)->Apply(sizes);

BENCHMARK_MAIN();
