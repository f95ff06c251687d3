// The planner API's refusals that the README's errors table names and the
// main planner suite leaves out: spaces built with bad factors, indexes used
// after they were moved from, and the limit on the number of points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine.h"
#include "zorvat/planner/index.h"

namespace {

using Zorvat::GrowingIndex;
using Zorvat::Index;
using Zorvat::Position;
using Zorvat::Space;
using Zorvat::StaticIndex;

TEST(PlannerApiErrors, NamedSpacesRefuseBadFactors) {
  struct Case {
    const char* name;
    Space (*make)();
    const char* mentions;
  };
  const Case cases[] = {
      {"NaN position factor", [] { return Space::se3(std::nan(""), 1.0); }, "coordinate 0"},
      {"zero rotation factor", [] { return Space::se3(1.0, 0.0); }, "coordinate 3"},
      {"negative heading factor", [] { return Space::se2(1.0, -0.5); }, "coordinate 2"},
      {"infinite joint factor", [] { return Space::joints(3, HUGE_VAL); }, "coordinate 0"},
      {"factor above 1e100", [] { return Space::lines(2, 1e101); }, "coordinate 0"},
      {"zero lines", [] { return Space::lines(0); }, "at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.make();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

// Every call on a moved-from index throws std::logic_error instead of
// touching freed trees; assigning an index to it makes it usable again.
TEST(PlannerApiErrors, MovedFromIndexesThrowLogicError) {
  const float p[7] = {0, 0, 0, 1, 0, 0, 0};
  {
    GrowingIndex from(Space::se3());
    from.insert(p);
    GrowingIndex to = std::move(from);
    EXPECT_THROW(from.size(), std::logic_error);
    EXPECT_THROW(from.insert(p), std::logic_error);
    EXPECT_THROW(from.nearest(p), std::logic_error);
    EXPECT_THROW(from.nearest(p, 2), std::logic_error);
    EXPECT_THROW(from.within(p, 1.0), std::logic_error);
    EXPECT_THROW(from.remove(0), std::logic_error);
    EXPECT_EQ(to.nearest(p).position, 0);
    from = GrowingIndex(Space::se3());
    EXPECT_EQ(from.insert(p), 0);
  }
  {
    StaticIndex from(Space::se3(), p, 1);
    const StaticIndex to = std::move(from);
    EXPECT_THROW(from.nearest(p), std::logic_error);
    EXPECT_THROW(from.within(p, 1.0), std::logic_error);
    EXPECT_EQ(to.nearest(p).position, 0);
  }
  {
    Index<std::unique_ptr<int>> from(Space::se3());
    from.insert(p, std::make_unique<int>(7));
    const Index<std::unique_ptr<int>> to = std::move(from);
    EXPECT_THROW(from.insert(p, std::make_unique<int>(8)), std::logic_error);
    EXPECT_THROW(from.nearest(p), std::logic_error);
    EXPECT_EQ(*to.payload(to.nearest(p).position), 7);
  }
}

// Positions are 31 bits. The count is checked before any row is read, so a
// count past the limit needs no array of that size.
TEST(PlannerApiErrors, StaticIndexRefusesMoreThanTwoToThe31Points) {
  const float row = 0;
  const std::size_t too_many = std::size_t{1} << 31;
  EXPECT_THROW(StaticIndex(Space::lines(1), &row, too_many), std::length_error);
}

// The growing index takes 2^31 - 1 insertions, refuses the next one, single
// or in a batch, and stays as it was. The positions below the last are
// skipped through the tests' hook rather than made one by one.
TEST(PlannerApiErrors, GrowingIndexRefusesInsertionTwoToThe31) {
  GrowingIndex index(Space::lines(1));
  const float x[2] = {1, 2};
  const Position last = std::numeric_limits<std::int32_t>::max() - 1;
  index.insert(&x[0]);
  Zorvat::detail::GrowingIndexTestAccess::clear_at(index, last);
  EXPECT_EQ(index.insert(&x[0]), last);
  EXPECT_THROW(index.insert(&x[1]), std::length_error);
  EXPECT_THROW(index.insert_batch(x, 2), std::length_error);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.next_position(), last + 1);
  EXPECT_EQ(index.nearest(&x[1]).position, last);
  EXPECT_TRUE(index.contains(last));
}

}  // namespace
