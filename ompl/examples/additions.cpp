// additions.cpp: what additions and removals cost in NearestNeighborsZorvat
// beside GNAT, as a planner makes them: many additions into R^3, then
// add/remove churn over a fixed number of live states.
//
//   ompl_additions [--brief]
//
// Prints the time of 160,000 additions with each structure, and for the
// churn the mean time of one add/remove pair in each tenth of the cycles,
// with the adapter's memory, so that a cost or a memory that grows with the
// cycles shows. --brief runs a hundredth of it (CTest runs that, to catch a
// crash; it judges no time).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/datastructures/NearestNeighborsGNATNoThreadSafety.h>
#include <ompl/util/RandomNumbers.h>

#include "zorvat/ompl/NearestNeighborsZorvat.h"

namespace ob = ompl::base;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

template <class NN>
double timeAdditions(NN& nn, const std::vector<ob::State*>& states) {
  const auto start = Clock::now();
  for (ob::State* s : states) nn.add(s);
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  const std::size_t additions = brief ? 1600 : 160000;
  const std::size_t live = brief ? 100 : 1000;
  const std::size_t cycles = brief ? 1000 : 100000;

  ompl::RNG::setSeed(1);
  auto space = std::make_shared<ob::RealVectorStateSpace>(3);
  space->setBounds(-10, 10);
  const ob::StateSamplerPtr sampler = space->allocDefaultStateSampler();
  std::vector<ob::State*> states(additions);
  for (ob::State*& s : states) {
    s = space->allocState();
    sampler->sampleUniform(s);
  }
  const auto distance = [&space](ob::State* const& a, ob::State* const& b) { return space->distance(a, b); };

  {
    ompl::NearestNeighborsGNATNoThreadSafety<ob::State*> gnat;
    gnat.setDistanceFunction(distance);
    Zorvat::NearestNeighborsZorvat<ob::State*> zorvat(space);
    zorvat.setDistanceFunction(distance);
    const double g = timeAdditions(gnat, states);
    const double z = timeAdditions(zorvat, states);
    std::printf("%zu additions to R^3: GNAT %.3f s, Zorvat %.3f s (Zorvat / GNAT %.2f)\n", additions, g, z, z / g);
  }

  // Churn: live states stored, then one removed (the oldest) and one added
  // per cycle.
  Zorvat::NearestNeighborsZorvat<ob::State*> zorvat(space);
  zorvat.setDistanceFunction(distance);
  ompl::NearestNeighborsGNATNoThreadSafety<ob::State*> gnat;
  gnat.setDistanceFunction(distance);
  for (std::size_t i = 0; i < live; ++i) {
    zorvat.add(states[i]);
    gnat.add(states[i]);
  }
  std::printf("churn, %zu live states, %zu cycles: mean us per add+remove per tenth\n", live, cycles);
  std::printf("%8s %10s %10s %14s\n", "cycles", "Zorvat", "GNAT", "Zorvat bytes");
  std::size_t oldest = 0, next = live;
  for (int tenth = 0; tenth < 10; ++tenth) {
    const std::size_t n = cycles / 10;
    auto start = Clock::now();
    std::size_t o = oldest, x = next;
    for (std::size_t i = 0; i < n; ++i) {
      zorvat.remove(states[o++ % additions]);
      zorvat.add(states[x++ % additions]);
    }
    const double z = seconds(start);
    start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      gnat.remove(states[oldest++ % additions]);
      gnat.add(states[next++ % additions]);
    }
    const double g = seconds(start);
    std::printf("%8zu %10.2f %10.2f %14zu\n", (tenth + 1) * n, 1e6 * z / static_cast<double>(n),
                1e6 * g / static_cast<double>(n), zorvat.memory_bytes());
  }
  for (ob::State* s : states) space->freeState(s);
  return 0;
}
