// churn_bench.cpp: the memory of a growing index under long churn, as a
// planner that replans for days makes it: a fixed number of live points,
// and pairs of "insert a fresh point, remove the oldest" after them.
//
// Churn/<index>/<pairs> reports bytes_per_live (memory_bytes() over the live
// points) after the pairs, and the time per pair. The brute-force twin keeps
// the live rows in an array and their positions beside them, the least a
// store of live points can hold. One iteration each: the figure is the
// state after the run, not an average.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "zorvat/planner/index.h"

namespace {

constexpr std::size_t kLive = 10000;

std::vector<float> makeRows(std::size_t n) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-10, 10);
  std::vector<float> rows(n * 3);
  for (float& x : rows) x = u(rng);
  return rows;
}

// The rows cycled through: fresh enough to keep the trees honest.
const std::vector<float>& rows() {
  static const std::vector<float> r = makeRows(1 << 16);
  return r;
}
const float* row(std::int64_t i) { return rows().data() + 3 * static_cast<std::size_t>(i & 0xffff); }

template <class IndexT, class Insert>
void churn(benchmark::State& state, IndexT& index, Insert insert) {
  const std::int64_t pairs = state.range(0);
  for (auto _ : state) {
    std::deque<Zorvat::Position> live;
    for (std::size_t i = 0; i < kLive; ++i) live.push_back(insert(index, row(static_cast<std::int64_t>(i))));
    for (std::int64_t i = 0; i < pairs; ++i) {
      live.push_back(insert(index, row(i + static_cast<std::int64_t>(kLive))));
      index.remove(live.front());
      live.pop_front();
    }
    benchmark::DoNotOptimize(index.size());
  }
  state.counters["bytes_per_live"] = static_cast<double>(index.memory_bytes()) / static_cast<double>(index.size());
  state.counters["per_pair"] = benchmark::Counter(static_cast<double>(pairs),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void growing(benchmark::State& state) {
  Zorvat::GrowingIndex index(Zorvat::Space::lines(3));
  churn(state, index, [](Zorvat::GrowingIndex& i, const float* p) { return i.insert(p); });
}

void withPayloads(benchmark::State& state) {
  Zorvat::Index<std::int64_t> index(Zorvat::Space::lines(3));
  churn(state, index, [](Zorvat::Index<std::int64_t>& i, const float* p) { return i.insert(p, 0); });
}

// Live rows and positions in arrays, removal by swapping in the last.
struct BruteStore {
  std::vector<float> rows;
  std::vector<Zorvat::Position> positions;
  Zorvat::Position next = 0;
  Zorvat::Position insert(const float* p) {
    rows.insert(rows.end(), p, p + 3);
    positions.push_back(next);
    return next++;
  }
  void remove(Zorvat::Position p) {
    std::size_t i = 0;
    while (positions[i] != p) ++i;  // a scan: what the twin shows is its memory
    positions[i] = positions.back();
    std::copy(rows.end() - 3, rows.end(), rows.begin() + 3 * static_cast<std::ptrdiff_t>(i));
    positions.pop_back();
    rows.resize(rows.size() - 3);
  }
  std::size_t size() const { return positions.size(); }
  std::size_t memory_bytes() const {
    return rows.capacity() * sizeof(float) + positions.capacity() * sizeof(Zorvat::Position);
  }
};

void brute(benchmark::State& state) {
  BruteStore store;
  churn(state, store, [](BruteStore& s, const float* p) { return s.insert(p); });
}

}  // namespace

BENCHMARK(growing)->Name("Churn/GrowingIndex")->Arg(1000000)->Arg(100000000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(withPayloads)->Name("Churn/Index")->Arg(1000000)->Arg(100000000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(brute)->Name("Churn/Brute")->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
