// The planner API when memory runs out. This executable replaces the global
// operator new with one that can be told to fail after a number of
// allocations; each operation is tried with the failure at every one of its
// allocations in turn. One that throws must leave the index as it was,
// next position included, and one that may not throw (a removal) must
// still leave it answering as the oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/planner_oracle.h"
#include "zorvat/planner/index.h"

namespace {
long g_allocations_left = -1;  // the allocations that succeed; negative: all
}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

using Zorvat::GrowingIndex;
using Zorvat::Neighbor;
using Zorvat::Position;
using Zorvat::Space;

// Runs op with the allocation after `allowed` ones failing; true when op
// threw std::bad_alloc.
template <class Op>
bool failsAfter(long allowed, Op op) {
  g_allocations_left = allowed;
  bool failed = false;
  try {
    op();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  g_allocations_left = -1;
  return failed;
}

// What an unchanged index must still show.
struct Snapshot {
  std::size_t size;
  Position next;
  std::vector<Position> positions;
  std::vector<std::vector<Neighbor>> answers;
  bool operator==(const Snapshot& o) const {
    return size == o.size && next == o.next && positions == o.positions && answers == o.answers;
  }
};

Snapshot snapshot(const GrowingIndex& index, const std::vector<std::vector<float>>& queries) {
  Snapshot s{index.size(), index.next_position(), index.positions(), {}};
  for (const std::vector<float>& q : queries) s.answers.push_back(index.nearest(q.data(), 5));
  return s;
}

void expectOracle(const GrowingIndex& index, const oracle::Model& model,
                  const std::vector<std::vector<float>>& queries) {
  for (const std::vector<float>& q : queries) EXPECT_EQ(index.nearest(q.data(), 5), model.query(q.data(), 5));
}

// A batch insertion that runs out of memory anywhere leaves no trace; once
// it succeeds, its points hold consecutive positions and answer. Sizes: one
// that stays in the scanned tail, one that just fills it, and one that
// merges trees.
TEST(PlannerAllocation, BatchInsertionIsAllOrNothing) {
  const Space space = Space::se3();
  for (std::size_t batch : {std::size_t{3}, std::size_t{40}, std::size_t{3000}}) {
    SCOPED_TRACE("batch of " + std::to_string(batch));
    oracle::Sampler sampler(space, 5);
    GrowingIndex index(space);
    oracle::Model model(space);
    for (int i = 0; i < 500; ++i) {
      const std::vector<float> p = sampler.point();
      model.add(index.insert(p.data()), p.data());
    }
    for (Position p = 0; p < 500; p += 7) {
      index.remove(p);
      model.points.erase(p);
    }
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 8; ++i) queries.push_back(sampler.point(12));
    std::vector<float> rows;
    for (std::size_t i = 0; i < batch; ++i) {
      const std::vector<float> p = sampler.point();
      rows.insert(rows.end(), p.begin(), p.end());
    }
    const Snapshot before = snapshot(index, queries);
    long allowed = 0;
    Position first = Zorvat::kNoPosition;
    while (failsAfter(allowed, [&] { first = index.insert_batch(rows.data(), batch); })) {
      ASSERT_TRUE(snapshot(index, queries) == before) << "failure after " << allowed << " allocations";
      ++allowed;
    }
    if (batch > 100) {
      EXPECT_GT(allowed, 0);  // a tree was built, so failures were tried
    }
    EXPECT_EQ(first, before.next);
    for (std::size_t i = 0; i < batch; ++i) model.add(first + static_cast<Position>(i), rows.data() + i * 7);
    EXPECT_EQ(index.next_position(), before.next + static_cast<Position>(batch));
    expectOracle(index, model, queries);
  }
}

// Single insertions with payloads, each tried until it succeeds, across
// several flushes and merges; then removals while every allocation fails,
// which must succeed and leave the rebuilds for later.
TEST(PlannerAllocation, InsertionsFailCleanlyAndRemovalsNeedNoMemory) {
  const Space space = Space::se2();
  oracle::Sampler sampler(space, 9);
  Zorvat::Index<std::string> index(space);
  oracle::Model model(space);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 8; ++i) queries.push_back(sampler.point(12));
  for (int i = 0; i < 200; ++i) {
    const std::vector<float> p = sampler.point();
    const Snapshot before = snapshot(index.points(), queries);
    long allowed = 0;
    Position pos = Zorvat::kNoPosition;
    while (failsAfter(allowed, [&] { pos = index.insert(p.data(), "payload of point " + std::to_string(i)); })) {
      ASSERT_TRUE(snapshot(index.points(), queries) == before) << "point " << i << ", after " << allowed;
      ++allowed;
    }
    model.add(pos, p.data());
  }
  expectOracle(index.points(), model, queries);
  for (Position p = 0; p < 200; ++p) {
    if (p % 3 == 0) continue;
    EXPECT_FALSE(failsAfter(0, [&] { index.remove(p); })) << "position " << p;
    model.points.erase(p);
  }
  expectOracle(index.points(), model, queries);
  for (const auto& entry : index) EXPECT_EQ(entry.payload, "payload of point " + std::to_string(entry.position));
}

// Once a thread has queried, its search state is as large as the queries
// need, and the queries that fill a caller's vector allocate nothing, for
// an index of either precision and a query of either type.
TEST(PlannerAllocation, QueriesAllocateNothingOnceWarm) {
  const Space space = Space::se3().concat(Space::circle(0.5));
  for (Zorvat::Precision precision : {Zorvat::Precision::Float, Zorvat::Precision::Double}) {
    SCOPED_TRACE(precision == Zorvat::Precision::Double ? "double" : "float");
    oracle::Sampler sampler(space, 4);
    std::vector<float> rows;
    GrowingIndex growing(space, precision);
    for (int i = 0; i < 3000; ++i) {
      const std::vector<float> p = sampler.point();
      rows.insert(rows.end(), p.begin(), p.end());
      growing.insert(p.data());
    }
    for (Position p = 0; p < 3000; p += 7) growing.remove(p);
    const Zorvat::StaticIndex fixed(space, rows.data(), 3000, precision);
    const std::vector<float> qf = sampler.point(12);
    const std::vector<double> qd(qf.begin(), qf.end());
    std::vector<Neighbor> out;
    out.reserve(3000);
    const auto queries = [&](const auto& index) {
      index.nearest(qf.data());
      index.nearest(qd.data());
      index.nearest(qf.data(), 50, out);
      index.nearest(qd.data(), std::size_t{50}, out);
      index.within(qf.data(), 3.0, Zorvat::kNoLimit, out);
      index.within(qd.data(), 3.0, 20, out);
    };
    queries(fixed);
    queries(growing);
    EXPECT_FALSE(failsAfter(0, [&] { queries(fixed); })) << "static";
    EXPECT_FALSE(failsAfter(0, [&] { queries(growing); })) << "growing";
  }
}

}  // namespace
