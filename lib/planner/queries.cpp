// queries.cpp: the one implementation of every query kind, for every index
// of the planner API: check the arguments, bring the query to the canonical
// form in this thread's search state of the index's coordinate type, and
// let the index answer it.
#include "zorvat/planner/queries.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "engine.h"

namespace Zorvat {
namespace detail {

static constexpr double kNoRadius = std::numeric_limits<double>::infinity();

void refuse_k(long long k) { throw std::invalid_argument("k must be at least 1, not " + std::to_string(k)); }

static void check_radius(double radius) {
  if (!(radius >= 0)) throw std::invalid_argument("the radius must be zero or more, not " + std::to_string(radius));
}

// Calls body with the source as the SourceOf<T> of its precision and the
// calling thread's search state of that T.
template <class Body>
static auto withSource(const QuerySource& source, Body body) {
  if (source.precision() == Precision::Double)
    return body(static_cast<const SourceOf<double>&>(source), thread_search<double>());
  return body(static_cast<const SourceOf<float>&>(source), thread_search<float>());
}

template <class In>
static Neighbor nearestOne(const QuerySource& source, const In* q) {
  return withSource(source, [&](const auto& src, auto& s) {
    return s.start(src.metric_of(), q) ? src.answer_nearest(s) : Neighbor{};
  });
}

template <class In>
static void nearestK(const QuerySource& source, const In* q, std::size_t k, std::vector<Neighbor>& out) {
  out.clear();
  withSource(source, [&](const auto& src, auto& s) {
    if (s.start(src.metric_of(), q)) src.answer(s, k, kNoRadius, out);
  });
}

template <class In>
static void withinRadius(const QuerySource& source, const In* q, double radius, std::size_t max_count,
                         std::vector<Neighbor>& out) {
  check_radius(radius);
  out.clear();
  if (max_count == 0) return;
  withSource(source, [&](const auto& src, auto& s) {
    if (s.start(src.metric_of(), q)) src.answer(s, max_count, radius, out);
  });
}

template <class In>
static void batch(const QuerySource& source, const In* queries, std::size_t m, int k, Position* positions,
                  double* distances, unsigned threads) {
  const std::size_t kk = answer_count(k);
  const std::size_t d = static_cast<std::size_t>(source.metric_of().dim());
  parallel_for(m, threads, [&](std::size_t i) {
    // Each worker keeps its answers in a vector of its own thread, reused
    // from query to query and batch to batch.
    thread_local std::vector<Neighbor> answers;
    answers.clear();
    withSource(source, [&](const auto& src, auto& s) {
      if (s.start(src.metric_of(), queries + i * d)) src.answer(s, kk, kNoRadius, answers);
    });
    Position* pos = positions + i * kk;
    double* dist = distances + i * kk;
    for (std::size_t j = 0; j < kk; ++j) {
      pos[j] = j < answers.size() ? answers[j].position : kNoPosition;
      dist[j] = j < answers.size() ? answers[j].distance : kNoRadius;
    }
  });
}

Neighbor query_nearest(const QuerySource& source, const float* q) { return nearestOne(source, q); }
Neighbor query_nearest(const QuerySource& source, const double* q) { return nearestOne(source, q); }

void query_nearest(const QuerySource& source, const float* q, std::size_t k, std::vector<Neighbor>& out) {
  nearestK(source, q, k, out);
}
void query_nearest(const QuerySource& source, const double* q, std::size_t k, std::vector<Neighbor>& out) {
  nearestK(source, q, k, out);
}

void query_within(const QuerySource& source, const float* q, double radius, std::size_t max_count,
                  std::vector<Neighbor>& out) {
  withinRadius(source, q, radius, max_count, out);
}
void query_within(const QuerySource& source, const double* q, double radius, std::size_t max_count,
                  std::vector<Neighbor>& out) {
  withinRadius(source, q, radius, max_count, out);
}

void query_batch(const QuerySource& source, const float* queries, std::size_t m, int k, Position* positions,
                 double* distances, unsigned threads) {
  batch(source, queries, m, k, positions, distances, threads);
}
void query_batch(const QuerySource& source, const double* queries, std::size_t m, int k, Position* positions,
                 double* distances, unsigned threads) {
  batch(source, queries, m, k, positions, distances, threads);
}

}  // namespace detail
}  // namespace Zorvat
