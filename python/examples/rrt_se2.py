#!/usr/bin/env python3
"""rrt_se2: a rapidly-exploring random tree over SE(2), with every
nearest-configuration query answered by a zorvat.Index, drawn with
matplotlib.

A configuration is (x, y, heading): two lines and a circle. The body is a
thin rod of length 0.2 centred on (x, y) along the heading. A wall splits
the unit square, and its gap is narrower than the rod, so the rod must turn
flat to pass; the goal lies in an upright slot, so it must turn upright
again at the end. The heading's factor is half the rod's length: a turn by
a moves the rod's tips by about 0.1 * a, so the metric weighs turning and
moving by how far the rod sweeps.

Usage: rrt_se2.py [picture.png] [--samples N] [--seed S]
Prints the samples drawn, the path length and the time spent in nearest
queries, and draws the obstacles, the tree and the path. Exit status 0 when
a path was found within the sample budget, 1 otherwise.
"""

import argparse
import math
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402
from matplotlib.patches import Circle, Rectangle  # noqa: E402

import zorvat  # noqa: E402

HALF_LENGTH = 0.1  # half the rod's length
RADIUS = 0.012  # the rod's half-width
STEP = 0.04  # longest edge of the tree, in the index's metric
RESOLUTION = 0.004  # farthest any point of the rod moves between checks
GOAL_BIAS = 0.05  # share of samples that are the goal itself

# (x0, y0, x1, y1): the wall below and above a gap of 0.07, the two sides of
# the goal's slot, and some clutter; then discs as (x, y, r).
RECTS = np.array([
    [0.46, 0.0, 0.54, 0.465],
    [0.46, 0.535, 0.54, 1.0],
    [0.70, 0.62, 0.755, 0.95],
    [0.845, 0.62, 0.90, 0.95],
    [0.08, 0.80, 0.30, 0.86],
    [0.64, 0.10, 0.92, 0.16],
])
DISCS = np.array([[0.28, 0.50, 0.07], [0.16, 0.66, 0.05], [0.72, 0.38, 0.08]])
START = np.array([0.2, 0.2, math.pi / 2], dtype=np.float32)
GOAL = np.array([0.8, 0.8, math.pi / 2], dtype=np.float32)

# Points along the rod at which it is checked: closer together than twice
# its half-width, so no obstacle corner slips between two of them unseen.
ALONG = np.linspace(-1.0, 1.0, 17)


def wrap(a):
    """The angle brought into [-pi, pi)."""
    return (a + math.pi) % (2 * math.pi) - math.pi


def rod_points(poses):
    """Points along the rod for each pose of an (n, 3) array: (n, 17, 2)."""
    x, y, h = poses[:, 0:1], poses[:, 1:2], poses[:, 2:3]
    return np.stack([x + HALF_LENGTH * ALONG * np.cos(h), y + HALF_LENGTH * ALONG * np.sin(h)], axis=-1)


def free(poses):
    """For each pose, True when the rod stays in the square and off every obstacle."""
    p = rod_points(poses)
    inside = np.all((p >= RADIUS) & (p <= 1 - RADIUS), axis=(1, 2))
    # The distance from each point to each rectangle and each disc.
    px, py = p[..., 0:1], p[..., 1:2]
    dx = np.maximum(np.maximum(RECTS[:, 0] - px, 0), px - RECTS[:, 2])
    dy = np.maximum(np.maximum(RECTS[:, 1] - py, 0), py - RECTS[:, 3])
    hits_rect = np.any(np.hypot(dx, dy) < RADIUS, axis=(1, 2))
    hits_disc = np.any(np.hypot(px - DISCS[:, 0], py - DISCS[:, 1]) < DISCS[:, 2] + RADIUS, axis=(1, 2))
    return inside & ~hits_rect & ~hits_disc


def metric(p, q):
    """The index's distance, for steering and path lengths."""
    dh = wrap(float(q[2]) - float(p[2]))
    return math.sqrt((float(q[0]) - p[0]) ** 2 + (float(q[1]) - p[1]) ** 2 + (HALF_LENGTH * dh) ** 2)


def interpolate(p, q, t):
    """Poses a fraction t (an array) of the way from p to q: straight in the
    plane, the short way round in heading."""
    t = np.asarray(t, dtype=np.float64)[:, None]
    d = np.array([q[0] - p[0], q[1] - p[1], wrap(float(q[2]) - float(p[2]))])
    out = p + t * d
    out[:, 2] = wrap(out[:, 2])
    return out.astype(np.float32)


def edge_free(p, q):
    """True when every pose along the edge from p to q is free."""
    sweep = math.hypot(q[0] - p[0], q[1] - p[1]) + HALF_LENGTH * abs(wrap(float(q[2]) - float(p[2])))
    steps = max(1, math.ceil(sweep / RESOLUTION))
    return bool(np.all(free(interpolate(p, q, np.arange(1, steps + 1) / steps))))


def plan(samples, seed):
    """Grows the tree; returns its nodes, their parents, the path (node
    numbers from the start) and the time spent in nearest queries."""
    rng = np.random.default_rng(seed)
    index = zorvat.Index(zorvat.Space.se2(heading_factor=HALF_LENGTH))
    # A node's number is its position in the index: positions count up from
    # 0 and the planner never removes one.
    nodes, parents = [START], [-1]
    index.insert(START)
    query_time = 0.0
    drawn = 0
    goal = -1
    while drawn < samples and goal < 0:
        drawn += 1
        if rng.random() < GOAL_BIAS:
            sample = GOAL
        else:
            sample = np.array([rng.random(), rng.random(), rng.uniform(-math.pi, math.pi)], dtype=np.float32)
        started = time.perf_counter()
        distance, near = index.nearest(sample)
        query_time += time.perf_counter() - started
        target = sample if distance <= STEP else interpolate(nodes[near], sample, [STEP / distance])[0]
        if not (free(target[None, :])[0] and edge_free(nodes[near], target)):
            continue
        nodes.append(target)
        parents.append(near)
        node = index.insert(target)
        if metric(target, GOAL) <= STEP and edge_free(target, GOAL):
            nodes.append(GOAL)
            parents.append(node)
            goal = index.insert(GOAL)
    path = []
    while goal >= 0:
        path.insert(0, goal)
        goal = parents[goal]
    return np.array(nodes), np.array(parents), path, drawn, query_time


def draw(picture, nodes, parents, path, drawn):
    fig, ax = plt.subplots(figsize=(6, 6.4), dpi=100)
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
    for x0, y0, x1, y1 in RECTS:
        ax.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, color="#8a949e"))
    for x, y, r in DISCS:
        ax.add_patch(Circle((x, y), r, color="#8a949e"))
    edges = np.stack([nodes[parents[1:], :2], nodes[1:, :2]], axis=1)
    ax.add_collection(LineCollection(edges, colors="#7fa7d6", linewidths=0.6))

    def rod(pose, colour, alpha):
        ends = rod_points(pose[None, :])[0, [0, -1]]
        ax.plot(ends[:, 0], ends[:, 1], color=colour, alpha=alpha, linewidth=2.4, solid_capstyle="round")

    if path:
        for node in path[::2]:
            rod(nodes[node], "#f28e2b", 0.45)
        ax.plot(nodes[path, 0], nodes[path, 1], color="#c0392b", linewidth=2)
    rod(START, "#2ca02c", 1.0)
    rod(GOAL, "#1f4e9c", 1.0)
    outcome = f"path of {len(path)} configurations" if path else "no path"
    ax.set_title(f"{drawn} samples, {len(nodes)} configurations, {outcome}", fontsize=10)
    fig.savefig(picture, bbox_inches="tight")
    plt.close(fig)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("picture", nargs="?", default="rrt_se2.png", help="the PNG to write")
    parser.add_argument("--samples", type=int, default=20000, help="the sample budget")
    parser.add_argument("--seed", type=int, default=5)
    args = parser.parse_args(argv)
    if args.samples < 1:
        parser.error("--samples must be at least 1")

    nodes, parents, path, drawn, query_time = plan(args.samples, args.seed)
    print(f"samples: {drawn} (tree of {len(nodes)} configurations)")
    if path:
        length = sum(metric(nodes[a], nodes[b]) for a, b in zip(path, path[1:]))
        print(f"path: {len(path)} configurations, length {length:.4f} in the index's metric")
    else:
        print(f"path: none within {args.samples} samples")
    print(f"nearest-neighbour queries: {drawn} in {1000 * query_time:.2f} ms")
    draw(args.picture, nodes, parents, path, drawn)
    print(f"picture: {args.picture}")
    return 0 if path else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
