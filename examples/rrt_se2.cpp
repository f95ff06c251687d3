// rrt_se2: a rapidly-exploring random tree for a long, thin planar body that
// must turn to get through a narrow gap, with its tree kept in a
// Zorvat::Index: each configuration is stored with its parent's position as
// the payload, and every nearest-configuration query is answered by the
// index.
//
// A configuration is (x, y, heading): two lines and a circle. The body is a
// capsule of length 0.2 centred on (x, y) and pointing along the heading. A
// wall splits the unit square and its gap is narrower than the body, so the
// body must lie nearly flat to pass; the goal sits in an upright slot, so it
// must turn upright again at the end. The space is Space::se2(1, 0.1): the
// position's two lines as one group and the heading a circle, under the
// Euclidean norm. The heading's factor is half the body's length: a turn by
// a moves the body's tips by about 0.1 * a, so the metric weighs turning and
// moving by how far the body actually sweeps.
//
// Usage: rrt_se2 [picture.svg [sample budget]]. Writes the obstacles, the tree
// and the path as an SVG picture and prints the number of samples, the path
// length and the time spent in nearest-neighbour queries. Exit status 0 when a
// path was found within the budget, 1 otherwise, 2 for a bad command line or
// a picture that cannot be written; --help prints the usage.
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

typedef std::array<float, 3> Pose;  // x, y, heading
// The tree: each configuration with the position of its parent, none for the
// start.
typedef Zorvat::Index<Position> Tree;

constexpr double kHalfLength = 0.1;  // half the body's length
constexpr double kRadius = 0.012;    // the body's half-width
constexpr double kHeadingFactor = kHalfLength;
constexpr double kStep = 0.04;         // longest edge of the tree, in the metric
constexpr double kResolution = 0.004;  // farthest any point of the body moves between checks
constexpr double kGoalBias = 0.05;     // share of samples that are the goal itself
constexpr std::uint32_t kSeed = 20240601u;

// A wall across the middle with a gap of 0.07, an upright slot around the
// goal, and some clutter.
const Rect kRects[] = {
    {0.46, 0.0, 0.54, 0.465},   // wall, below the gap
    {0.46, 0.535, 0.54, 1.0},   // wall, above the gap
    {0.70, 0.62, 0.755, 0.95},  // left side of the goal's slot
    {0.845, 0.62, 0.90, 0.95},  // right side of the goal's slot
    {0.08, 0.80, 0.30, 0.86},  {0.64, 0.10, 0.92, 0.16},
};
const Disc kDiscs[] = {
    {{0.28, 0.50}, 0.07},
    {{0.16, 0.66}, 0.05},
    {{0.72, 0.38}, 0.08},
};

const Pose kStart = {0.2f, 0.2f, static_cast<float>(planar::kPi / 2)};
const Pose kGoal = {0.8f, 0.8f, static_cast<float>(planar::kPi / 2)};

// The body's two end points.
static void Ends(const Pose& p, Vec& a, Vec& b) {
  const Vec centre = {p[0], p[1]};
  const Vec half = {kHalfLength * std::cos(p[2]), kHalfLength * std::sin(p[2])};
  a = centre - half;
  b = centre + half;
}

static bool Free(const Pose& p) {
  Vec a, b;
  Ends(p, a, b);
  // The whole capsule stays inside the unit square.
  for (const Vec& e : {a, b})
    if (e.x < kRadius || e.x > 1 - kRadius || e.y < kRadius || e.y > 1 - kRadius) return false;
  return !planar::CapsuleHits(a, b, kRadius, kRects, kDiscs);
}

// The metric the index uses, for the goal test and path lengths.
static double Distance(const Pose& p, const Pose& q) {
  const double dx = q[0] - p[0];
  const double dy = q[1] - p[1];
  const double dh = kHeadingFactor * planar::AngleDifference(p[2], q[2]);
  return std::sqrt(dx * dx + dy * dy + dh * dh);
}

// The pose a fraction t of the way from p to q: straight in the plane, the
// short way round in heading.
static Pose Interpolate(const Pose& p, const Pose& q, double t) {
  return {static_cast<float>(p[0] + t * (q[0] - p[0])), static_cast<float>(p[1] + t * (q[1] - p[1])),
          planar::WrapAngle(p[2] + t * planar::AngleDifference(p[2], q[2]))};
}

// True when every pose along the edge from p to q is free. No point of the
// body moves farther than the centre's travel plus the tips' turn, so checks
// that far apart at most kResolution miss nothing thicker than that.
static bool EdgeFree(const Pose& p, const Pose& q) {
  const double sweep =
      std::hypot(q[0] - p[0], q[1] - p[1]) + kHalfLength * std::fabs(planar::AngleDifference(p[2], q[2]));
  const int steps = std::max(1, static_cast<int>(std::ceil(sweep / kResolution)));
  for (int i = 1; i <= steps; ++i)
    if (!Free(Interpolate(p, q, static_cast<double>(i) / steps))) return false;
  return true;
}

// Picture coordinates: the unit square as 1000 x 1000, y upward.
static double Px(double x) { return 1000 * x; }
static double Py(double y) { return 1000 * (1 - y); }

static void DrawBody(std::FILE* out, const Pose& p, const char* colour, double opacity) {
  Vec a, b;
  Ends(p, a, b);
  std::fprintf(out,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-opacity=\"%.2f\" "
               "stroke-width=\"%.1f\" stroke-linecap=\"round\"/>\n",
               Px(a.x), Py(a.y), Px(b.x), Py(b.y), colour, opacity, 2000 * kRadius);
}

// The configuration the tree holds at position p.
static Pose PoseOf(const Tree& tree, Position p) {
  Pose pose;
  tree.point(p, pose.data());
  return pose;
}

static bool WritePicture(const char* file_name, const Tree& tree, const std::vector<Pose>& path, int samples,
                         double path_length) {
  std::FILE* out = std::fopen(file_name, "w");
  if (out == nullptr) return false;
  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"640\" "
               "viewBox=\"0 -60 1000 1060\">\n"
               "<rect x=\"0\" y=\"-60\" width=\"1000\" height=\"1060\" fill=\"white\"/>\n"
               "<rect x=\"0\" y=\"0\" width=\"1000\" height=\"1000\" fill=\"none\" stroke=\"black\" "
               "stroke-width=\"3\"/>\n");
  for (const Rect& r : kRects)
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#8a949e\"/>\n",
                 Px(r.x0), Py(r.y1), Px(r.x1) - Px(r.x0), Py(r.y0) - Py(r.y1));
  for (const Disc& d : kDiscs)
    std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"#8a949e\"/>\n", Px(d.centre.x),
                 Py(d.centre.y), 1000 * d.radius);
  // The tree as one path of separate moves, which keeps the file small.
  std::fprintf(out, "<path fill=\"none\" stroke=\"#7fa7d6\" stroke-width=\"1.5\" d=\"");
  for (const Tree::Entry node : tree) {
    if (node.payload == Zorvat::kNoPosition) continue;  // the start has no edge
    const Pose a = PoseOf(tree, node.payload);
    const Pose b = PoseOf(tree, node.position);
    std::fprintf(out, "M%.0f %.0fL%.0f %.0f", Px(a[0]), Py(a[1]), Px(b[0]), Py(b[1]));
  }
  std::fprintf(out, "\"/>\n");
  if (!path.empty()) {
    // The body along the path shows where the heading had to change.
    for (std::size_t i = 0; i < path.size(); i += 2) DrawBody(out, path[i], "#f28e2b", 0.35);
    std::fprintf(out, "<polyline fill=\"none\" stroke=\"#c0392b\" stroke-width=\"5\" points=\"");
    for (const Pose& p : path) std::fprintf(out, "%.1f,%.1f ", Px(p[0]), Py(p[1]));
    std::fprintf(out, "\"/>\n");
  }
  DrawBody(out, kStart, "#2ca02c", 1.0);
  DrawBody(out, kGoal, "#1f4e9c", 1.0);
  std::fprintf(out,
               "<text x=\"10\" y=\"-20\" font-family=\"sans-serif\" font-size=\"30\">"
               "%d samples, %zu configurations, ",
               samples, tree.size());
  if (path.empty())
    std::fprintf(out, "no path</text>\n");
  else
    std::fprintf(out, "path length %.3f</text>\n", path_length);
  std::fprintf(out, "</svg>\n");
  return std::fclose(out) == 0;
}

static const char kUsage[] =
    "usage: rrt_se2 [picture.svg [samples]]\n"
    "Plans a path for a long body at (x, y, heading) through a narrow gap with a\n"
    "rapidly-exploring random tree, drawing at most samples samples (default\n"
    "20000), and draws the tree and the path in picture.svg (default rrt_se2.svg).\n"
    "Exit status: 0 path found, 1 none within the samples, 2 bad command line or\n"
    "picture not written.\n";

int main(int argc, char** argv) {
  std::vector<const char*> arguments;
  int status = 0;
  if (!planar::ReadCommandLine(argc, argv, "rrt_se2", kUsage, 2, arguments, status)) return status;
  const char* picture = arguments.size() > 0 ? arguments[0] : "rrt_se2.svg";
  int budget = 20000;
  if (arguments.size() > 1 && !planar::ReadPositiveCount(arguments[1], budget)) {
    std::fprintf(stderr, "rrt_se2: samples must be a whole number of at least 1, not '%s'\n%s", arguments[1],
                 kUsage);
    return 2;
  }

  Tree tree(Zorvat::Space::se2(1.0, kHeadingFactor));
  // The tree's nodes: the start, one per accepted sample, and the goal.
  tree.reserve(static_cast<std::size_t>(budget) + 2);
  tree.insert(kStart.data(), Zorvat::kNoPosition);

  planar::Random random(kSeed);
  planar::StopWatch nearest_time;
  Position goal_node = Zorvat::kNoPosition;
  int samples = 0;
  while (samples < budget && goal_node == Zorvat::kNoPosition) {
    ++samples;
    const Pose sample = random.Unit() < kGoalBias ? kGoal
                                                  : Pose{static_cast<float>(random.Unit()),
                                                         static_cast<float>(random.Unit()), random.Angle()};
    nearest_time.Start();
    const Zorvat::Neighbor nearest = tree.nearest(sample.data());
    nearest_time.Stop();

    // Extend from the nearest configuration towards the sample, at most one
    // step.
    const Pose from = PoseOf(tree, nearest.position);
    Pose target = sample;
    if (nearest.distance > kStep) target = Interpolate(from, sample, kStep / nearest.distance);
    if (!Free(target) || !EdgeFree(from, target)) continue;
    const Position id = tree.insert(target.data(), nearest.position);

    if (Distance(target, kGoal) <= kStep && EdgeFree(target, kGoal))
      goal_node = tree.insert(kGoal.data(), id);
  }

  std::vector<Pose> path;
  double path_length = 0;
  for (Position id = goal_node; id != Zorvat::kNoPosition; id = tree.payload(id))
    path.insert(path.begin(), PoseOf(tree, id));
  for (std::size_t i = 1; i < path.size(); ++i) path_length += Distance(path[i - 1], path[i]);

  std::printf("samples: %d (tree of %zu configurations)\n", samples, tree.size());
  if (goal_node != Zorvat::kNoPosition)
    std::printf("path: %zu configurations, length %.4f in the index's metric\n", path.size(), path_length);
  else
    std::printf("path: none within %d samples\n", budget);
  std::printf("nearest-neighbour queries: %ld in %.2f ms\n", nearest_time.Calls(),
              nearest_time.Milliseconds());

  if (!WritePicture(picture, tree, path, samples, path_length)) {
    std::fprintf(stderr, "rrt_se2: cannot write %s\n", picture);
    return 2;
  }
  std::printf("picture: %s\n", picture);
  return goal_node != Zorvat::kNoPosition ? 0 : 1;
}
