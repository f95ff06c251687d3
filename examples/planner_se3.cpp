#include <cstdio>
#include <string>

#include <zorvat/planner/index.h>

int main() {
  using namespace Zorvat;
  // A pose is 7 floats: x, y, z, then a unit quaternion's four components in
  // one order kept for every pose and query, here w, x, y, z. A metre counts
  // 1; the rotation term is the angle between the two quaternions (half the
  // angle of the rotation between the poses, q and -q being the same) times
  // 0.5, so a half turn costs as much as 0.79 m of travel.
  const Space se3 = Space::se3(/*position_factor=*/1.0, /*rotation_factor=*/0.5);
  Index<std::string> poses(se3);  // a payload per pose; move-only ones work too

  const float c = 0.70710678f;  // cos and sin of 45 degrees
  const float a[7] = {0, 0, 0, 1, 0, 0, 0};  // at the origin, not turned
  const float b[7] = {1, 0, 0, c, 0, 0, c};  // 1 m along x, a quarter turn about z
  const float d[7] = {0, 2, 0, 0, 1, 0, 0};  // 2 m along y, a half turn about x
  const Position pa = poses.insert(a, "a");
  const Position pb = poses.insert(b, "b");
  poses.insert(d, "d");

  // Near a, turned by a tenth of a radian about z, written as -q.
  const float q[7] = {0.1f, 0, 0, -0.99875f, 0, 0, -0.04998f};
  const Neighbor nearest = poses.nearest(q);
  std::printf("nearest: %s at %.4f\n", poses.payload(nearest.position).c_str(), nearest.distance);
  for (const Neighbor& n : poses.nearest(q, 2))  // the 2 nearest, nearest first
    std::printf("2-nearest: %s at %.4f\n", poses.payload(n.position).c_str(), n.distance);
  for (const Neighbor& n : poses.within(q, 1.5, /*max_count=*/10))  // distance <= 1.5
    std::printf("within 1.5: %s at %.4f\n", poses.payload(n.position).c_str(), n.distance);

  poses.remove(pa);  // a never answers again; positions are never reused
  const Neighbor after = poses.nearest(q);
  std::printf("after removing a: %s, %zu poses left\n", poses.payload(after.position).c_str(), poses.size());
  return nearest.position == pa && after.position == pb ? 0 : 1;
}
