// parallel_rrt: grows one RRT-like tree on SE(3) from several threads and
// reports steps per second, with the tree in NearestNeighborsZorvatConcurrent
// (no lock of the planner's own) and in NearestNeighborsZorvat behind a
// std::mutex taken for each nearest and each add, as OMPL's pRRT does.
//
// A step: sample a state, find its nearest in the tree, steer at most
// `range` towards the sample, add the new state. Every run grows the tree
// from one start to n states in all.
//
//   parallel_rrt [--brief] [--n N]
//
// --brief grows small trees on 1 and 2 threads only (a check that runs
// quickly). Nothing here judges time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ompl/base/spaces/SE3StateSpace.h>
#include <ompl/util/Console.h>
#include <ompl/util/RandomNumbers.h>

#include "zorvat/ompl/NearestNeighborsZorvat.h"
#include "zorvat/ompl/NearestNeighborsZorvatConcurrent.h"

namespace {

namespace ob = ompl::base;
using Element = ob::State*;

constexpr double kRange = 0.1;

ob::StateSpacePtr se3() {
  auto s = std::make_shared<ob::SE3StateSpace>();
  ob::RealVectorBounds b(3);
  b.setLow(-1);
  b.setHigh(1);
  s->setBounds(b);
  return s;
}

// The tree behind a mutex, as a planner that serialises its structure has it.
struct Locked {
  Zorvat::NearestNeighborsZorvat<Element> nn;
  std::mutex mutex;
  explicit Locked(const ob::StateSpacePtr& space) : nn(space) {}
  Element nearest(const Element& q) {
    const std::lock_guard<std::mutex> hold(mutex);
    return nn.nearest(q);
  }
  void add(const Element& e) {
    const std::lock_guard<std::mutex> hold(mutex);
    nn.add(e);
  }
  std::size_t size() const { return nn.size(); }
};

struct Shared {
  Zorvat::NearestNeighborsZorvatConcurrent<Element> nn;
  explicit Shared(const ob::StateSpacePtr& space) : nn(space) {}
  Element nearest(const Element& q) { return nn.nearest(q); }
  void add(const Element& e) { nn.add(e); }
  std::size_t size() const { return nn.size(); }
};

// Grows tree to n states on `threads` threads; returns steps per second.
// The states are freed after.
template <typename Tree>
double grow(const ob::StateSpacePtr& space, Tree& tree, std::size_t n, int threads) {
  std::vector<std::vector<ob::State*>> made(static_cast<std::size_t>(threads));
  ob::State* start = space->allocState();
  space->allocDefaultStateSampler()->sampleUniform(start);
  tree.add(start);
  const std::size_t each = (n - 1) / static_cast<std::size_t>(threads);
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto sampler = space->allocDefaultStateSampler();
      std::vector<ob::State*>& mine = made[static_cast<std::size_t>(t)];
      mine.reserve(each);
      ob::State* sample = space->allocState();
      for (std::size_t i = 0; i < each; ++i) {
        sampler->sampleUniform(sample);
        const Element near = tree.nearest(sample);
        ob::State* next = space->allocState();
        const double d = space->distance(near, sample);
        if (d > kRange)
          space->interpolate(near, sample, kRange / d, next);
        else
          space->copyState(next, sample);
        tree.add(next);
        mine.push_back(next);
      }
      space->freeState(sample);
    });
  for (std::thread& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const std::size_t steps = each * static_cast<std::size_t>(threads);
  if (tree.size() != steps + 1) {
    std::fprintf(stderr, "parallel_rrt: the tree holds %zu states, not %zu\n", tree.size(), steps + 1);
    std::exit(1);
  }
  for (auto& list : made)
    for (ob::State* s : list) space->freeState(s);
  space->freeState(start);
  return static_cast<double>(steps) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  ompl::msg::setLogLevel(ompl::msg::LOG_NONE);
  bool brief = false;
  std::size_t n = 100000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--brief")) {
      brief = true;
    } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: parallel_rrt [--brief] [--n N]\n");
      return 2;
    }
  }
  if (brief) n = 3000;
  ompl::RNG::setSeed(1);
  const ob::StateSpacePtr space = se3();
  std::printf("SE(3), %zu states, steps per second\n", n);
  std::printf("%8s %22s %22s %8s\n", "threads", "concurrent", "adapter + std::mutex", "ratio");
  const std::vector<int> counts = brief ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8};
  for (int threads : counts) {
    Shared shared(space);
    const double concurrent = grow(space, shared, n, threads);
    Locked locked(space);
    const double serial = grow(space, locked, n, threads);
    std::printf("%8d %22.0f %22.0f %8.2f\n", threads, concurrent, serial, concurrent / serial);
  }
  return 0;
}
