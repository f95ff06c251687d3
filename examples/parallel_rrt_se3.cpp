// parallel_rrt_se3: an RRT over SE(3) grown by several threads at once into
// one Zorvat::ConcurrentIndexOf, with no lock of the planner's own: every
// thread draws a pose, asks the shared index for the nearest pose of the tree,
// extends towards it and inserts the new pose with its parent as payload,
// while the other threads query and insert beside it.
//
// The robot is a rod (a row of three balls along its body's x axis) flying
// in the unit cube among ball obstacles and must pass a round hole in a
// wall, narrower than the rod is long; a pose is a position and a unit
// quaternion (w, x, y, z), seven coordinates. The rod starts lying along y on
// one side of the cube and must reach the other side standing along z.
//
// The threads stop when one of them connects the goal or the shared sample
// budget is spent. The tree then holds every pose any thread inserted, and
// the path is read back through the payloads from the goal to the start and
// checked edge by edge.
//
// Usage: parallel_rrt_se3 [threads] [samples]. Exit status 0 when a path was
// found, 1 otherwise, 2 for a bad command line; --help prints the usage.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <zorvat/planner/concurrent.h>

#include "planar.h"

using Zorvat::Neighbor;
using Zorvat::Position;

typedef std::array<float, 7> Pose;  // x, y, z, then the quaternion w, x, y, z

struct Ball {
  double x, y, z, radius;
};

constexpr double kHalfLength = 0.08;  // from the rod's centre to an end ball's centre
constexpr double kBallRadius = 0.03;
constexpr double kRotationFactor = 2 * kHalfLength;  // an end moves about this times the block angle
constexpr double kStep = 0.08;                       // longest edge, in the index's metric
constexpr double kResolution = 0.01;                 // farthest a ball moves between collision checks
constexpr double kGoalBias = 0.05;                   // share of samples that are the goal
constexpr double kGoalTolerance = 1e-4;
constexpr std::uint32_t kSeed = 20240611u;

const Ball kObstacles[] = {{0.3, 0.25, 0.7, 0.12}, {0.7, 0.75, 0.3, 0.12}, {0.25, 0.75, 0.3, 0.1}};
// The wall: the slab kWallX0 <= x <= kWallX1 with a round hole along x,
// narrower than the rod is long, so that the rod must turn nearly end-on.
constexpr double kWallX0 = 0.47;
constexpr double kWallX1 = 0.53;
constexpr double kHoleRadius = 0.075;

const float kRoot = 0.70710678f;
const Pose kStart = {0.15f, 0.5f, 0.5f, kRoot, 0, 0, kRoot};  // along y
const Pose kGoal = {0.85f, 0.5f, 0.5f, kRoot, 0, -kRoot, 0};  // along z

static double Dot(const Pose& p, const Pose& q) { return p[3] * q[3] + p[4] * q[4] + p[5] * q[5] + p[6] * q[6]; }

// True when the ball of radius r at (x, y, z) touches the wall. Within the
// slab the ball's widest section is the one nearest its centre, a disc of
// radius sqrt(r^2 - dx^2); the ball misses the wall when that disc lies
// inside the hole.
static bool HitsWall(double x, double y, double z, double r) {
  const double dx = x < kWallX0 ? kWallX0 - x : (x > kWallX1 ? x - kWallX1 : 0.0);
  if (dx >= r) return false;
  return std::hypot(y - 0.5, z - 0.5) + std::sqrt(r * r - dx * dx) > kHoleRadius;
}

static bool Free(const Pose& p) {
  const double w = p[3], x = p[4], y = p[5], z = p[6];
  const double ax = 1 - 2 * (y * y + z * z), ay = 2 * (x * y + w * z), az = 2 * (x * z - w * y);
  for (int i = -1; i <= 1; ++i) {
    const double cx = p[0] + i * kHalfLength * ax, cy = p[1] + i * kHalfLength * ay, cz = p[2] + i * kHalfLength * az;
    for (double v : {cx, cy, cz})
      if (v < kBallRadius || v > 1 - kBallRadius) return false;
    if (HitsWall(cx, cy, cz, kBallRadius)) return false;
    for (const Ball& o : kObstacles) {
      const double reach = o.radius + kBallRadius;
      const double dx = cx - o.x, dy = cy - o.y, dz = cz - o.z;
      if (dx * dx + dy * dy + dz * dz < reach * reach) return false;
    }
  }
  return true;
}

// The pose a fraction t of the way from p to q: straight in position, along
// the shorter great arc in rotation.
static Pose Interpolate(const Pose& p, const Pose& q, double t) {
  const double sign = Dot(p, q) < 0 ? -1.0 : 1.0;
  const double angle = std::acos(std::min(1.0, std::fabs(Dot(p, q))));
  double a = 1 - t, b = t;
  if (angle > 1e-6) {
    a = std::sin((1 - t) * angle) / std::sin(angle);
    b = std::sin(t * angle) / std::sin(angle);
  }
  Pose r;
  for (int i = 0; i < 3; ++i) r[i] = static_cast<float>(p[i] + t * (q[i] - p[i]));
  for (int i = 3; i < 7; ++i) r[i] = static_cast<float>(a * p[i] + b * sign * q[i]);
  return r;
}

// Whether the straight motion from p to q, distance apart in the metric,
// stays free: checked at steps short enough that no ball jumps an obstacle.
static bool MotionFree(const Pose& p, const Pose& q, double distance) {
  const int steps = std::max(1, static_cast<int>(std::ceil(distance / kResolution)));
  for (int i = 1; i <= steps; ++i)
    if (!Free(Interpolate(p, q, static_cast<double>(i) / steps))) return false;
  return true;
}

static Pose RandomPose(planar::Random& random) {
  Pose p;
  for (int i = 0; i < 3; ++i) p[i] = static_cast<float>(random.Unit());
  // A uniform rotation from three uniform numbers.
  const double u1 = random.Unit(), u2 = random.Between(0, planar::kTwoPi), u3 = random.Between(0, planar::kTwoPi);
  p[3] = static_cast<float>(std::sqrt(1 - u1) * std::sin(u2));
  p[4] = static_cast<float>(std::sqrt(1 - u1) * std::cos(u2));
  p[5] = static_cast<float>(std::sqrt(u1) * std::sin(u3));
  p[6] = static_cast<float>(std::sqrt(u1) * std::cos(u3));
  return p;
}

// What every thread shares: the tree (each pose's payload is its parent's
// position) and the budget.
struct Shared {
  Zorvat::ConcurrentIndexOf<Position> tree{Zorvat::Space::se3(1.0, kRotationFactor)};
  std::atomic<int> samples_left{0};
  std::atomic<Position> goal{Zorvat::kNoPosition};
};

static void Grow(Shared& shared, std::uint32_t seed) {
  planar::Random random(seed);
  while (shared.goal.load() == Zorvat::kNoPosition && shared.samples_left.fetch_sub(1) > 0) {
    const Pose target = random.Unit() < kGoalBias ? kGoal : RandomPose(random);
    const Neighbor near = shared.tree.nearest(target.data());
    Pose from;
    shared.tree.point(near.position, from.data());
    const double t = near.distance > kStep ? kStep / near.distance : 1.0;
    const Pose to = Interpolate(from, target, t);
    if (!MotionFree(from, to, std::min(near.distance, kStep))) continue;
    const Position added = shared.tree.insert(to.data(), near.position);
    if (t == 1.0 && target == kGoal) {
      Position none = Zorvat::kNoPosition;
      shared.goal.compare_exchange_strong(none, added);
    }
  }
}

static const char kUsage[] =
    "usage: parallel_rrt_se3 [threads] [samples]\n"
    "Plans a path for a rod flying in the unit cube with an RRT over SE(3), grown\n"
    "by threads threads (default 4) into one shared index, drawing at most\n"
    "samples samples among them (default 200000).\n"
    "Exit status: 0 path found, 1 none within the samples, 2 bad command line.\n";

int main(int argc, char** argv) {
  std::vector<const char*> arguments;
  int status = 0;
  if (!planar::ReadCommandLine(argc, argv, "parallel_rrt_se3", kUsage, 2, arguments, status)) return status;
  int threads = 4;
  int budget = 200000;
  if (arguments.size() > 0 && !planar::ReadPositiveCount(arguments[0], threads)) {
    std::fprintf(stderr, "parallel_rrt_se3: threads must be a whole number of at least 1, not '%s'\n%s", arguments[0],
                 kUsage);
    return 2;
  }
  if (arguments.size() > 1 && !planar::ReadPositiveCount(arguments[1], budget)) {
    std::fprintf(stderr, "parallel_rrt_se3: samples must be a whole number of at least 1, not '%s'\n%s", arguments[1],
                 kUsage);
    return 2;
  }

  Shared shared;
  shared.samples_left = budget;
  shared.tree.insert(kStart.data(), Zorvat::kNoPosition);
  planar::StopWatch clock;
  clock.Start();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(Grow, std::ref(shared), kSeed + static_cast<std::uint32_t>(t));
  for (std::thread& t : pool) t.join();
  clock.Stop();

  const int drawn = budget - std::max(0, shared.samples_left.load());
  std::printf("threads: %d, samples: %d, tree of %zu poses, %.1f ms\n", threads, drawn, shared.tree.size(),
              clock.Milliseconds());
  const Position goal = shared.goal.load();
  if (goal == Zorvat::kNoPosition) {
    std::printf("path: none within %d samples\n", budget);
    return 1;
  }
  // Back from the goal through the parents, every edge checked again (at
  // the resolution of the longest edge).
  int poses = 1;
  for (Position at = goal; shared.tree.payload(at) != Zorvat::kNoPosition; at = shared.tree.payload(at), ++poses) {
    Pose child, parent;
    shared.tree.point(at, child.data());
    shared.tree.point(shared.tree.payload(at), parent.data());
    if (!MotionFree(parent, child, kStep)) {
      std::printf("path: broken edge at pose %lld\n", static_cast<long long>(at));
      return 1;
    }
  }
  std::printf("path: %d poses from start to goal\n", poses);
  return 0;
}
