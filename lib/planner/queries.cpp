// queries.cpp: the one implementation of every query kind, for every index
// of the planner API: check the arguments, bring the query to the canonical
// form in this thread's search state, let the index search its structures,
// and hand back the sorted answers.
#include "zorvat/planner/queries.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "engine.h"

namespace Zorvat {
namespace detail {

static constexpr double kNoRadius = std::numeric_limits<double>::infinity();

static void check_k(int k) {
  if (k < 1) throw std::invalid_argument("k must be at least 1, not " + std::to_string(k));
}

static void check_radius(double radius) {
  if (!(radius >= 0)) throw std::invalid_argument("the radius must be zero or more, not " + std::to_string(radius));
}

// Starts s on q and searches source for at most capacity answers within
// radius; false when q has no canonical form (then nothing is searched).
static bool run(const QuerySource& source, Search& s, const float* q, std::size_t capacity, double radius) {
  const Metric& metric = source.metric_of();
  if (!s.start(metric, q)) return false;
  s.results.reset(&metric, capacity, radius, source.population());
  source.collect(s);
  return true;
}

Neighbor query_nearest(const QuerySource& source, const float* q) {
  Search& s = thread_search();
  return run(source, s, q, 1, kNoRadius) ? s.results.best() : Neighbor{};
}

void query_nearest(const QuerySource& source, const float* q, int k, std::vector<Neighbor>& out) {
  check_k(k);
  Search& s = thread_search();
  out.clear();
  if (run(source, s, q, static_cast<std::size_t>(k), kNoRadius)) s.results.finish(out);
}

void query_within(const QuerySource& source, const float* q, double radius, std::size_t max_count,
                  std::vector<Neighbor>& out) {
  check_radius(radius);
  out.clear();
  if (max_count == 0) return;
  Search& s = thread_search();
  if (run(source, s, q, max_count, radius)) s.results.finish(out);
}

void query_batch(const QuerySource& source, const float* queries, std::size_t m, int k, Position* positions,
                 double* distances, unsigned threads) {
  check_k(k);
  const std::size_t kk = static_cast<std::size_t>(k);
  const std::size_t d = static_cast<std::size_t>(source.metric_of().dim);
  parallel_for(m, threads, [&](std::size_t i) {
    Search& s = thread_search();
    Position* pos = positions + i * kk;
    double* dist = distances + i * kk;
    std::size_t filled = 0;
    if (run(source, s, queries + i * d, kk, kNoRadius)) {
      for (const Neighbor& n : s.results.sorted()) {
        pos[filled] = n.position;
        dist[filled] = n.distance;
        ++filled;
      }
    }
    for (; filled < kk; ++filled) {
      pos[filled] = kNoPosition;
      dist[filled] = kNoRadius;
    }
  });
}

}  // namespace detail
}  // namespace Zorvat
