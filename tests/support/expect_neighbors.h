// expect_neighbors.h: the check the planner tests share, that two answer
// lists name the same positions at the same distances, in order.
#ifndef ZORVAT_TESTS_EXPECT_NEIGHBORS_H
#define ZORVAT_TESTS_EXPECT_NEIGHBORS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvat/planner/queries.h"

inline void expectSame(const std::vector<Zorvat::Neighbor>& got, const std::vector<Zorvat::Neighbor>& want,
                       const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].position, want[i].position) << what << " answer " << i;
    EXPECT_EQ(got[i].distance, want[i].distance) << what << " answer " << i;
  }
}

#endif  // ZORVAT_TESTS_EXPECT_NEIGHBORS_H
