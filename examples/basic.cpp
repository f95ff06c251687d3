#include <cstdio>

#include <zorvat/MultiQEL.h>

int main() {
  using namespace Zorvat;
  // A planar robot: x and y on lines, the heading on a circle, which counts
  // half as much as a unit of position.
  int topology[3] = {TOPO_R, TOPO_R, TOPO_S1};
  float scale[3] = {1.0f, 1.0f, 0.5f};
  MultiQEL<int> index(3, 1000, topology, scale);

  float start[3] = {0.0f, 0.0f, 3.1f};
  float goal[3] = {1.0f, 1.0f, 0.0f};
  index.InsertPoint(start, 0);
  index.InsertPoint(goal, 1);

  // A heading of -3.1 is close to 3.1 the short way around the circle.
  float query[3] = {0.1f, 0.0f, -3.1f};
  int position = 0;
  double distance = 0;
  const int payload = index.NearestNeighbor(query, position, distance);
  std::printf("nearest: payload %d at position %d, distance %.4f\n", payload, position, distance);
  return payload == 0 ? 0 : 1;
}
