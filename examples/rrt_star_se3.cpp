// rrt_star_se3: an RRT* for a rod that flies freely in the unit cube and must
// thread a round hole in a wall, with its tree kept in a Zorvat::Index: the
// nearest pose to extend from, the poses within a radius to choose a parent
// among and to rewire, and the removal of branches that can no longer lead
// to a shorter path.
//
// A pose is a position (x, y, z) and a unit quaternion (w, x, y, z): seven
// coordinates, three lines and a quaternion block. The rod is a row of five
// balls along the body's x axis. A wall at x = 0.5 has a hole narrower than
// the rod is long, so the rod must turn nearly end-on to pass; it starts
// lying along y and must end standing along z. The rotation's factor is chosen so that
// the metric weighs turning and moving by how far the rod's ends sweep: the
// block term is the angle between the two quaternions, half the angle of the
// rotation, and an end at kHalfLength from the centre moves about
// 2 kHalfLength times that angle.
//
// RRT* keeps every node's cost from the start. A new pose takes as its parent
// the neighbour that gives it the lowest cost, and then becomes the parent of
// every neighbour it can reach more cheaply. Once a path is known, a pose
// whose distance from the start plus its distance to the goal is above the
// path's cost cannot lie on a shorter path (no path is shorter than the
// straight distance): such poses are no longer added, and each time the path
// gets shorter, every branch made only of such poses is removed from the tree
// and from the index.
//
// Usage: rrt_star_se3 [samples]. Prints the number of samples, the tree's size,
// the path's cost and the time spent in nearest-neighbour and radius queries.
// Exit status 0 when a path was found within the samples, 1 otherwise, 2 for
// a bad command line; --help prints the usage.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include <zorvat/planner/index.h>

#include "planar.h"

using Zorvat::Neighbor;
using Zorvat::Position;

typedef std::array<float, 7> Pose;  // x, y, z, then the quaternion w, x, y, z

struct Vec3 {
  double x, y, z;
};

struct Ball {
  Vec3 centre;
  double radius;
};

constexpr int kBalls = 5;                // balls along the rod
constexpr double kHalfLength = 0.1;      // from the rod's centre to its last ball's centre
constexpr double kBallRadius = 0.025;
constexpr double kRotationFactor = 2 * kHalfLength;
constexpr double kStep = 0.07;           // longest edge of the tree, in the metric
constexpr double kResolution = 0.008;    // farthest any ball moves between collision checks
constexpr double kGoalBias = 0.05;       // share of samples that are the goal, until it is reached
constexpr double kRadiusScale = 0.5;     // RRT*'s neighbourhood: kRadiusScale (log n / n)^(1/6) ...
constexpr double kLargestRadius = 2 * kStep;  // ... at most this, and at least kStep
constexpr std::size_t kMostNeighbours = 24;   // the nearest of them, at most this many
constexpr std::uint32_t kSeed = 20240603u;

// The wall: the slab kWallX0 <= x <= kWallX1 with a round hole along x.
constexpr double kWallX0 = 0.47;
constexpr double kWallX1 = 0.53;
constexpr double kHoleY = 0.5;
constexpr double kHoleZ = 0.5;
constexpr double kHoleRadius = 0.09;
const Ball kObstacles[] = {
    {{0.25, 0.25, 0.75}, 0.12},
    {{0.25, 0.78, 0.25}, 0.10},
    {{0.75, 0.72, 0.28}, 0.12},
    {{0.78, 0.25, 0.72}, 0.10},
};

const float kRoot = 0.70710678f;  // cos and sin of a quarter turn's half angle
const Pose kStart = {0.2f, 0.5f, 0.5f, kRoot, 0, 0, kRoot};   // along y: a quarter turn about z
const Pose kGoal = {0.8f, 0.5f, 0.5f, kRoot, 0, -kRoot, 0};   // along z: a quarter turn about y

// A node of the tree, stored as the payload of its pose.
struct Node {
  Position parent;
  double cost;   // along the tree from the start
  double bound;  // the distance from the start plus the distance to the goal
  std::vector<Position> children;
};

// The direction of the rod, the body's x axis turned by the quaternion.
static Vec3 Axis(const Pose& p) {
  const double w = p[3], x = p[4], y = p[5], z = p[6];
  return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)};
}

// True when the ball of radius r at c touches the wall. Within the slab the
// ball's widest section is the one nearest its centre, a disc of radius
// sqrt(r^2 - dx^2); the ball misses the wall when that disc lies inside the
// hole.
static bool HitsWall(const Vec3& c, double r) {
  const double dx = c.x < kWallX0 ? kWallX0 - c.x : (c.x > kWallX1 ? c.x - kWallX1 : 0.0);
  if (dx >= r) return false;
  const double off_axis = std::hypot(c.y - kHoleY, c.z - kHoleZ);
  return off_axis + std::sqrt(r * r - dx * dx) > kHoleRadius;
}

static bool Free(const Pose& p) {
  const Vec3 axis = Axis(p);
  for (int i = 0; i < kBalls; ++i) {
    const double t = kHalfLength * (2.0 * i / (kBalls - 1) - 1);
    const Vec3 c = {p[0] + t * axis.x, p[1] + t * axis.y, p[2] + t * axis.z};
    for (double v : {c.x, c.y, c.z})
      if (v < kBallRadius || v > 1 - kBallRadius) return false;
    if (HitsWall(c, kBallRadius)) return false;
    for (const Ball& o : kObstacles) {
      const double reach = o.radius + kBallRadius;
      const double dx = c.x - o.centre.x, dy = c.y - o.centre.y, dz = c.z - o.centre.z;
      if (dx * dx + dy * dy + dz * dz < reach * reach) return false;
    }
  }
  return true;
}

// The quaternion dot product, and the angle between the two blocks as the
// index measures it (q and -q are one rotation).
static double Dot(const Pose& p, const Pose& q) { return p[3] * q[3] + p[4] * q[4] + p[5] * q[5] + p[6] * q[6]; }
static double BlockAngle(const Pose& p, const Pose& q) { return std::acos(std::min(1.0, std::fabs(Dot(p, q)))); }

// The pose a fraction t of the way from p to q: straight in position, along
// the shorter great arc in rotation.
static Pose Interpolate(const Pose& p, const Pose& q, double t) {
  const double sign = Dot(p, q) < 0 ? -1.0 : 1.0;
  const double angle = BlockAngle(p, q);
  double a = 1 - t, b = t;
  if (angle > 1e-6) {
    a = std::sin((1 - t) * angle) / std::sin(angle);
    b = std::sin(t * angle) / std::sin(angle);
  }
  Pose r;
  for (int i = 0; i < 3; ++i) r[i] = static_cast<float>(p[i] + t * (q[i] - p[i]));
  double norm = 0;
  double block[4];
  for (int i = 0; i < 4; ++i) {
    block[i] = a * p[3 + i] + b * sign * q[3 + i];
    norm += block[i] * block[i];
  }
  for (int i = 0; i < 4; ++i) r[3 + i] = static_cast<float>(block[i] / std::sqrt(norm));
  return r;
}

// True when every pose along the edge from p to q is free. A ball moves at
// most the centre's travel plus kHalfLength times the rotation's angle, which
// is twice the block angle.
static bool EdgeFree(const Pose& p, const Pose& q) {
  const double sweep = std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                                 (q[2] - p[2]) * (q[2] - p[2])) +
                       2 * kHalfLength * BlockAngle(p, q);
  const int steps = std::max(1, static_cast<int>(std::ceil(sweep / kResolution)));
  for (int i = 1; i <= steps; ++i)
    if (!Free(Interpolate(p, q, static_cast<double>(i) / steps))) return false;
  return true;
}

// A pose uniform in position and in rotation (Shoemake's subgroup method).
static Pose RandomPose(planar::Random& random) {
  const double u1 = random.Unit();
  const double a = planar::kTwoPi * random.Unit();
  const double b = planar::kTwoPi * random.Unit();
  const double s = std::sqrt(1 - u1);
  const double c = std::sqrt(u1);
  return {static_cast<float>(random.Unit()), static_cast<float>(random.Unit()), static_cast<float>(random.Unit()),
          static_cast<float>(s * std::sin(a)), static_cast<float>(s * std::cos(a)),
          static_cast<float>(c * std::sin(b)), static_cast<float>(c * std::cos(b))};
}

class Planner {
 public:
  Planner() : space_(Zorvat::Space::se3(1.0, kRotationFactor)), tree_(space_) {
    root_ = tree_.insert(kStart.data(), Node{Zorvat::kNoPosition, 0.0, Bound(kStart), {}});
  }

  // One RRT* step for the sample.
  void Extend(const Pose& sample) {
    nearest_time_.Start();
    const Neighbor nearest = tree_.nearest(sample.data());
    nearest_time_.Stop();
    // A sample on a stored pose adds nothing (the goal, sampled again).
    if (nearest.distance == 0) return;
    const Pose from = PoseOf(nearest.position);
    const Pose pose = nearest.distance > kStep ? Interpolate(from, sample, kStep / nearest.distance) : sample;
    const double bound = Bound(pose);
    if (Solved() && !Useful(bound)) return;
    if (!Free(pose) || !EdgeFree(from, pose)) return;

    // The lowest-cost parent among the neighbours within the radius, which
    // come nearest first; the nearest pose is one of them.
    const double n = static_cast<double>(tree_.size());
    const double shrinking = kRadiusScale * std::pow(std::log(n + 1) / n, 1.0 / 6);
    const double radius = std::max(kStep, std::min(kLargestRadius, shrinking));
    radius_time_.Start();
    tree_.within(pose.data(), radius, kMostNeighbours, neighbours_);
    radius_time_.Stop();
    Position parent = nearest.position;
    double cost = tree_.payload(parent).cost + nearest.distance;
    std::vector<bool> reachable(neighbours_.size());
    for (std::size_t i = 0; i < neighbours_.size(); ++i) {
      const Neighbor& nb = neighbours_[i];
      reachable[i] = nb.position == nearest.position || EdgeFree(PoseOf(nb.position), pose);
      if (reachable[i] && tree_.payload(nb.position).cost + nb.distance < cost) {
        parent = nb.position;
        cost = tree_.payload(nb.position).cost + nb.distance;
      }
    }
    const Position added = tree_.insert(pose.data(), Node{parent, cost, bound, {}});
    tree_.payload(parent).children.push_back(added);
    ++inserted_;

    // Rewire: the new pose becomes the parent of every neighbour it reaches
    // more cheaply. Edges are symmetric, so the check above still holds.
    for (std::size_t i = 0; i < neighbours_.size(); ++i) {
      const Neighbor& nb = neighbours_[i];
      if (nb.position == parent || !reachable[i]) continue;
      const double through = cost + nb.distance;
      Node& node = tree_.payload(nb.position);
      if (through >= node.cost) continue;
      std::vector<Position>& siblings = tree_.payload(node.parent).children;
      siblings.erase(std::find(siblings.begin(), siblings.end(), nb.position));
      node.parent = added;
      tree_.payload(added).children.push_back(nb.position);
      Lower(nb.position, node.cost - through);
      ++rewired_;
    }

    if (!Solved() && space_.distance(pose.data(), kGoal.data()) <= kStep && EdgeFree(pose, kGoal))
      ConnectGoal(added);
  }

  // When the path has become shorter since the last call, removes every
  // branch in which no pose could lie on a shorter path. A branch that holds
  // one that could stays whole, since its poses lead there.
  void Prune() {
    if (!Solved() || PathCost() >= pruned_at_) return;
    pruned_at_ = PathCost();
    Keep(root_);
  }

  bool Solved() const { return goal_ != Zorvat::kNoPosition; }
  // True when a pose of this bound could lie on a path shorter than the
  // best. The slack keeps the path's own poses: on a straight stretch the
  // bound and the cost are equal but for rounding.
  bool Useful(double bound) const { return bound <= PathCost() * (1 + 1e-9); }
  double PathCost() const { return tree_.payload(goal_).cost; }
  std::size_t PathLength() const {
    std::size_t count = 0;
    for (Position p = goal_; p != Zorvat::kNoPosition; p = tree_.payload(p).parent) ++count;
    return count;
  }
  std::size_t Size() const { return tree_.size(); }
  long Inserted() const { return inserted_; }
  long Removed() const { return removed_; }
  long Rewired() const { return rewired_; }
  const planar::StopWatch& NearestTime() const { return nearest_time_; }
  const planar::StopWatch& RadiusTime() const { return radius_time_; }

 private:
  Pose PoseOf(Position p) const {
    Pose pose;
    tree_.point(p, pose.data());
    return pose;
  }

  double Bound(const Pose& p) const {
    return space_.distance(kStart.data(), p.data()) + space_.distance(p.data(), kGoal.data());
  }

  void ConnectGoal(Position from) {
    const double cost = tree_.payload(from).cost + space_.distance(PoseOf(from).data(), kGoal.data());
    goal_ = tree_.insert(kGoal.data(), Node{from, cost, Bound(kGoal), {}});
    tree_.payload(from).children.push_back(goal_);
    ++inserted_;
  }

  // Lowers the cost of p and of everything below it by by.
  void Lower(Position p, double by) {
    Node& node = tree_.payload(p);
    node.cost -= by;
    for (Position child : node.children) Lower(child, by);
  }

  // Removes the branches below p that hold no useful pose, and says whether
  // p's own branch holds one.
  bool Keep(Position p) {
    std::vector<Position>& children = tree_.payload(p).children;
    std::vector<Position> kept;
    for (Position child : children) {
      if (Keep(child))
        kept.push_back(child);
      else
        RemoveBranch(child);
    }
    // The recursion inserts nothing, so children still refers to p's list.
    children = kept;
    return !children.empty() || Useful(tree_.payload(p).bound);
  }

  void RemoveBranch(Position p) {
    // The payload goes with the point, so its children are copied first.
    const std::vector<Position> children = tree_.payload(p).children;
    tree_.remove(p);
    ++removed_;
    for (Position child : children) RemoveBranch(child);
  }

  Zorvat::Space space_;
  Zorvat::Index<Node> tree_;
  Position root_ = Zorvat::kNoPosition;
  Position goal_ = Zorvat::kNoPosition;
  double pruned_at_ = HUGE_VAL;  // the path's cost at the last pruning
  std::vector<Neighbor> neighbours_;  // reused from sample to sample
  long inserted_ = 1;
  long removed_ = 0;
  long rewired_ = 0;
  planar::StopWatch nearest_time_;
  planar::StopWatch radius_time_;
};

static const char kUsage[] =
    "usage: rrt_star_se3 [samples]\n"
    "Plans a path for a rod that flies freely in the unit cube, through a round\n"
    "hole in a wall, with RRT* over SE(3), drawing samples samples (default\n"
    "20000), and prints the tree's size and the path's cost.\n"
    "Exit status: 0 path found, 1 none within the samples, 2 bad command line.\n";

int main(int argc, char** argv) {
  std::vector<const char*> arguments;
  int status = 0;
  if (!planar::ReadCommandLine(argc, argv, "rrt_star_se3", kUsage, 1, arguments, status)) return status;
  int budget = 20000;
  if (arguments.size() > 0 && !planar::ReadPositiveCount(arguments[0], budget)) {
    std::fprintf(stderr, "rrt_star_se3: samples must be a whole number of at least 1, not '%s'\n%s", arguments[0],
                 kUsage);
    return 2;
  }

  Planner planner;
  planar::Random random(kSeed);
  int first_found = 0;
  double first_cost = 0;
  for (int samples = 1; samples <= budget; ++samples) {
    const bool aim = !planner.Solved() && random.Unit() < kGoalBias;
    planner.Extend(aim ? kGoal : RandomPose(random));
    if (planner.Solved() && first_found == 0) {
      first_found = samples;
      first_cost = planner.PathCost();
    }
    planner.Prune();
  }

  std::printf("samples: %d (tree of %zu poses: %ld inserted, %ld removed by pruning, %ld rewirings)\n", budget,
              planner.Size(), planner.Inserted(), planner.Removed(), planner.Rewired());
  if (planner.Solved())
    std::printf("path: %zu poses, cost %.4f in the index's metric (first found after %d samples, cost %.4f)\n",
                planner.PathLength(), planner.PathCost(), first_found, first_cost);
  else
    std::printf("path: none within %d samples\n", budget);
  std::printf("nearest-neighbour queries: %ld nearest in %.2f ms, %ld within a radius in %.2f ms\n",
              planner.NearestTime().Calls(), planner.NearestTime().Milliseconds(), planner.RadiusTime().Calls(),
              planner.RadiusTime().Milliseconds());
  return planner.Solved() ? 0 : 1;
}
