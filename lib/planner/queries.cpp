// queries.cpp: the one implementation of every query kind, for every index
// of the planner API: check the arguments, bring the query to the canonical
// form in this thread's search state, and let the index answer it.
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

Neighbor query_nearest(const QuerySource& source, const float* q) {
  Search& s = thread_search();
  return s.start(source.metric_of(), q) ? source.answer_nearest(s) : Neighbor{};
}

void query_nearest(const QuerySource& source, const float* q, int k, std::vector<Neighbor>& out) {
  check_k(k);
  out.clear();
  Search& s = thread_search();
  if (s.start(source.metric_of(), q)) source.answer(s, static_cast<std::size_t>(k), kNoRadius, out);
}

void query_within(const QuerySource& source, const float* q, double radius, std::size_t max_count,
                  std::vector<Neighbor>& out) {
  check_radius(radius);
  out.clear();
  if (max_count == 0) return;
  Search& s = thread_search();
  if (s.start(source.metric_of(), q)) source.answer(s, max_count, radius, out);
}

void query_batch(const QuerySource& source, const float* queries, std::size_t m, int k, Position* positions,
                 double* distances, unsigned threads) {
  check_k(k);
  const std::size_t kk = static_cast<std::size_t>(k);
  const std::size_t d = static_cast<std::size_t>(source.metric_of().dim());
  parallel_for(m, threads, [&](std::size_t i) {
    // Each worker keeps its answers in a vector of its own thread, reused
    // from query to query and batch to batch.
    thread_local std::vector<Neighbor> answers;
    answers.clear();
    Search& s = thread_search();
    if (s.start(source.metric_of(), queries + i * d)) source.answer(s, kk, kNoRadius, answers);
    Position* pos = positions + i * kk;
    double* dist = distances + i * kk;
    for (std::size_t j = 0; j < kk; ++j) {
      pos[j] = j < answers.size() ? answers[j].position : kNoPosition;
      dist[j] = j < answers.size() ? answers[j].distance : kNoRadius;
    }
  });
}

}  // namespace detail
}  // namespace Zorvat
