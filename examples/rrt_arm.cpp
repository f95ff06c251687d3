// rrt_arm: a rapidly-exploring random tree for a planar arm of seven revolute
// joints that must bring its tip from one side of a pillar to a target on the
// other, with its tree kept in a Zorvat::Index: each configuration is stored
// with its parent's position as the payload, and every nearest-configuration
// query is answered by the index.
//
// A configuration is seven joint angles, each a circle coordinate: the joints
// turn without limits, so -3.1 and 3.1 are nearly the same angle. The space
// is Space::joints(7), seven circles under the Euclidean norm, and each
// joint's factor is its lever, the length of arm beyond it, so that the
// metric weighs a turn by how far it can move the arm: the shoulder counts
// seven times as much as the wrist. The links are capsules; a configuration
// is free when no link touches an obstacle and no two links that are not
// neighbours touch.
//
// A few goal configurations are found first by cyclic coordinate descent on
// the tip's position from random starts; a share of the samples are one of
// them, and the tree succeeds as soon as a configuration brings the tip within
// 0.01 of the target. Several goals keep the tree from pushing at one arm
// posture that happens to be hard to reach.
//
// Usage: rrt_arm [sample budget]. Prints the number of samples, the path
// length and the time spent in nearest-neighbour queries. Exit status 0 when
// the target was reached within the budget, 1 otherwise, 2 for a bad command
// line; --help prints the usage.
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include <zorvat/planner/index.h>

#include "planar.h"

using planar::Disc;
using planar::Rect;
using planar::Vec;
using Zorvat::Position;

constexpr int kJoints = 7;
typedef std::array<float, kJoints> Config;
// The tree: each configuration with the position of its parent, none for the
// start.
typedef Zorvat::Index<Position> Tree;

constexpr double kLink = 0.13;        // length of each link
constexpr double kRadius = 0.015;     // half-width of each link
constexpr double kStep = 0.3;         // longest edge of the tree, in the metric
constexpr double kResolution = 0.01;  // farthest any point of the arm moves between checks
constexpr double kGoalBias = 0.1;     // share of samples that are a goal configuration
constexpr int kGoals = 8;             // goal configurations to aim at
constexpr double kTolerance = 0.01;   // how near the tip must come to the target
constexpr std::uint32_t kSeed = 20240602u;

const Vec kBase = {0.0, 0.0};
const Vec kTarget = {-0.6, 0.3};

// A pillar over the base, a floor below it, a shelf over the target and two
// discs: the arm must fold to get round the pillar one way or the other.
const Rect kRects[] = {
    {-0.10, 0.30, 0.10, 1.00},    // pillar
    {-1.00, -1.00, 1.00, -0.55},  // floor
    {-1.00, 0.45, -0.30, 0.52},   // shelf
};
const Disc kDiscs[] = {
    {{-0.50, -0.25}, 0.10},
    {{0.50, 0.45}, 0.12},
};

// Each joint's lever: the length of the arm beyond it.
static double Lever(int joint) { return (kJoints - joint) * kLink; }

// The joints' positions and the tip: points[0] is the base, points[kJoints]
// the tip. Angles are relative to the previous link.
static void Forward(const Config& c, Vec* points) {
  points[0] = kBase;
  double heading = 0;
  for (int i = 0; i < kJoints; ++i) {
    heading += c[i];
    points[i + 1] = points[i] + Vec{kLink * std::cos(heading), kLink * std::sin(heading)};
  }
}

static Vec Tip(const Config& c) {
  Vec points[kJoints + 1];
  Forward(c, points);
  return points[kJoints];
}

static bool Free(const Config& c) {
  Vec points[kJoints + 1];
  Forward(c, points);
  for (int i = 0; i < kJoints; ++i)
    if (planar::CapsuleHits(points[i], points[i + 1], kRadius, kRects, kDiscs)) return false;
  // Neighbouring links always meet at their joint; any other pair must not.
  for (int i = 0; i < kJoints; ++i)
    for (int j = i + 2; j < kJoints; ++j)
      if (planar::Overlap(planar::Bounds(points[i], points[i + 1], kRadius),
                          planar::Bounds(points[j], points[j + 1], kRadius)) &&
          planar::SegmentSegmentDistance(points[i], points[i + 1], points[j], points[j + 1]) < 2 * kRadius)
        return false;
  return true;
}

// The metric the index uses, for path lengths.
static double Distance(const Config& p, const Config& q) {
  double sum = 0;
  for (int i = 0; i < kJoints; ++i) {
    const double d = Lever(i) * planar::AngleDifference(p[i], q[i]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

static Config Interpolate(const Config& p, const Config& q, double t) {
  Config c;
  for (int i = 0; i < kJoints; ++i) c[i] = planar::WrapAngle(p[i] + t * planar::AngleDifference(p[i], q[i]));
  return c;
}

// A turn of joint i by a moves no point of the arm farther than its lever
// times a, so the sum over the joints bounds how far any point moves.
static bool EdgeFree(const Config& p, const Config& q) {
  double sweep = 0;
  for (int i = 0; i < kJoints; ++i) sweep += Lever(i) * std::fabs(planar::AngleDifference(p[i], q[i]));
  const int steps = std::max(1, static_cast<int>(std::ceil(sweep / kResolution)));
  for (int i = 1; i <= steps; ++i)
    if (!Free(Interpolate(p, q, static_cast<double>(i) / steps))) return false;
  return true;
}

// The configuration the tree holds at position p.
static Config ConfigOf(const Tree& tree, Position p) {
  Config c;
  tree.point(p, c.data());
  return c;
}

// Cyclic coordinate descent from random configurations until one puts the tip
// on the target without touching anything. Returns false if none does within
// a thousand starts.
static bool FindGoal(planar::Random& random, Config& goal) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Config c;
    for (float& a : c) a = random.Angle();
    for (int sweep = 0; sweep < 100; ++sweep) {
      for (int i = kJoints - 1; i >= 0; --i) {
        Vec points[kJoints + 1];
        Forward(c, points);
        const Vec to_tip = points[kJoints] - points[i];
        const Vec to_target = kTarget - points[i];
        // Turn joint i so that the line from it to the tip passes the target.
        const double turn = std::atan2(planar::Cross(to_tip, to_target), planar::Dot(to_tip, to_target));
        c[i] = planar::WrapAngle(c[i] + turn);
      }
      if (planar::Length(Tip(c) - kTarget) < kTolerance / 10) break;
    }
    if (planar::Length(Tip(c) - kTarget) < kTolerance / 10 && Free(c)) {
      goal = c;
      return true;
    }
  }
  return false;
}

static const char kUsage[] =
    "usage: rrt_arm [samples]\n"
    "Plans a path for a planar arm of seven revolute joints round a pillar with a\n"
    "rapidly-exploring random tree, drawing at most samples samples (default\n"
    "50000).\n"
    "Exit status: 0 target reached, 1 not within the samples, 2 bad command line.\n";

int main(int argc, char** argv) {
  std::vector<const char*> arguments;
  int status = 0;
  if (!planar::ReadCommandLine(argc, argv, "rrt_arm", kUsage, 1, arguments, status)) return status;
  int budget = 50000;
  if (arguments.size() > 0 && !planar::ReadPositiveCount(arguments[0], budget)) {
    std::fprintf(stderr, "rrt_arm: samples must be a whole number of at least 1, not '%s'\n%s", arguments[0],
                 kUsage);
    return 2;
  }

  planar::Random random(kSeed);
  std::vector<Config> goals(kGoals);
  for (Config& goal : goals) {
    if (!FindGoal(random, goal)) {
      std::fprintf(stderr, "rrt_arm: no free configuration reaches the target\n");
      return 2;
    }
  }

  Zorvat::Space space = Zorvat::Space::joints(kJoints);
  for (int i = 0; i < kJoints; ++i) space.set_factor(i, Lever(i));
  Tree tree(space);
  tree.reserve(static_cast<std::size_t>(budget) + 1);
  // The arm starts stretched out to the right.
  const Config start{};
  tree.insert(start.data(), Zorvat::kNoPosition);

  planar::StopWatch nearest_time;
  Position reached = Zorvat::kNoPosition;
  int samples = 0;
  while (samples < budget && reached == Zorvat::kNoPosition) {
    ++samples;
    Config sample;
    if (random.Unit() < kGoalBias) {
      sample = goals[static_cast<std::size_t>(random.Unit() * kGoals)];
    } else {
      for (float& a : sample) a = random.Angle();
    }
    nearest_time.Start();
    const Zorvat::Neighbor nearest = tree.nearest(sample.data());
    nearest_time.Stop();

    const Config from = ConfigOf(tree, nearest.position);
    Config target = sample;
    if (nearest.distance > kStep) target = Interpolate(from, sample, kStep / nearest.distance);
    if (!Free(target) || !EdgeFree(from, target)) continue;
    const Position id = tree.insert(target.data(), nearest.position);
    if (planar::Length(Tip(target) - kTarget) < kTolerance) reached = id;
  }

  std::vector<Config> path;
  double path_length = 0;
  for (Position id = reached; id != Zorvat::kNoPosition; id = tree.payload(id))
    path.insert(path.begin(), ConfigOf(tree, id));
  for (std::size_t i = 1; i < path.size(); ++i) path_length += Distance(path[i - 1], path[i]);

  std::printf("samples: %d (tree of %zu configurations)\n", samples, tree.size());
  if (reached != Zorvat::kNoPosition) {
    const Vec tip = Tip(path.back());
    std::printf("path: %zu configurations, length %.4f in the index's metric; tip at (%.3f, %.3f)\n",
                path.size(), path_length, tip.x, tip.y);
  } else {
    std::printf("path: none within %d samples\n", budget);
  }
  std::printf("nearest-neighbour queries: %ld in %.2f ms\n", nearest_time.Calls(),
              nearest_time.Milliseconds());
  return reached != Zorvat::kNoPosition ? 0 : 1;
}
