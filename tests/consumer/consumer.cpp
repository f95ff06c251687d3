// consumer.cpp: a small program built against an installed or exported
// Zorvat. It fills a growing index and a single-tree index with the same
// points on a line and a circle, and checks their answers against a plain
// scan. Exit status 0 when every answer agrees. headers.cpp includes every
// public header, so that one missing from an install fails the build.
#include <cmath>
#include <cstdio>

#include <zorvat/MultiQEL.h>
#include <zorvat/QEL.h>

// A small linear congruential generator, so the points are the same
// everywhere.
static unsigned next_state = 12345u;
static float NextUnit() {
  next_state = next_state * 1103515245u + 12345u;
  return static_cast<float>((next_state >> 8) & 0xFFFFu) / 65536.0f;
}

static bool Close(double a, double b) { return std::fabs(a - b) <= 1e-5 * (1.0 + std::fabs(b)); }

int main() {
  using namespace Zorvat;
  const int count = 100;
  int topology[2] = {TOPO_R, TOPO_S1};
  float scale[2] = {1.0f, 0.5f};

  MultiQEL<int> index(2, count, topology, scale);
  QELpts points = qelAllocPts(count, 2);
  for (int i = 0; i < count; ++i) {
    points[i][0] = NextUnit();
    points[i][1] = static_cast<float>((NextUnit() - 0.5) * QEL_TWO_PI);
    index.InsertPoint(points[i], 1000 + i);
  }
  // One tree over the first 32 points, answering the three nearest.
  QEL tree(points, 0, 32, 32, 2, topology, scale, 3);

  int failures = 0;
  for (int j = 0; j < 50; ++j) {
    float query[2] = {NextUnit(), static_cast<float>((NextUnit() - 0.5) * QEL_TWO_PI)};
    double best_all = index.PointDistance(points[0], query);
    double best_tree = best_all;
    for (int i = 1; i < count; ++i) {
      const double d = index.PointDistance(points[i], query);
      if (d < best_all) best_all = d;
      if (i < 32 && d < best_tree) best_tree = d;
    }

    int position = -1;
    double distance = 0;
    const int payload = index.NearestNeighbor(query, position, distance);
    if (position < 0 || payload != 1000 + position || !Close(distance, best_all)) {
      std::printf("MultiQEL query %d: position %d payload %d distance %.9g, expected %.9g\n", j, position,
                  payload, distance, best_all);
      ++failures;
    }

    float dists[3];
    int positions[3];
    tree.NearestNeighbor(topology, scale, query, 3, dists, positions);
    if (positions[0] < 0 || positions[0] >= 32 || !Close(dists[0], best_tree) || dists[0] > dists[1] ||
        dists[1] > dists[2]) {
      std::printf("QEL query %d: position %d distance %.9g, expected %.9g\n", j, positions[0], dists[0],
                  best_tree);
      ++failures;
    }
  }
  qelDeallocPts(points);
  std::printf("consumer: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
