"""A brute-force nearest-neighbour scan in NumPy, written from the metric's
definition and not from the library's code, and random points for a space.

Each step is done as the definition orders it: circles are wrapped into
[-pi, pi) and quaternion blocks divided by their length, in double and
rounded back to float32; then every term is formed in double over those
float32 coordinates, coordinate by coordinate from the first. Sums run in
an explicit loop over the coordinates, never through np.sum, whose order
of additions is its own, and the arc tangent is the C library's (NumPy's
own arctan2 can differ from it in the last bit). So the distances agree with the index to the last
bit, and ties are broken as the index breaks them: the lower position first.

Passing dtype=np.float64 gives the same scan for an index of precision
"double": the canonical form in double with nothing rounded to float32, a
block kept as it is within 2^-40 of unit length, and a wrapped angle kept
inside [-pi, pi).
"""

import math

import numpy as np

import zorvat

PI = np.pi
TWO_PI = 2.0 * np.pi
LINE, CIRCLE, QUATERNION = zorvat.Topology.Line, zorvat.Topology.Circle, zorvat.Topology.Quaternion
atan2 = np.frompyfunc(math.atan2, 2, 1)


def canonical(space, points, dtype=np.float32):
    """The points as an index stores them: an (n, dim) array of dtype."""
    p = np.array(points, dtype=dtype).reshape(-1, space.dim)
    double = p.dtype == np.float64
    for c in space.components:
        if c.kind == CIRCLE:
            x = p[:, c.first].astype(np.float64)
            w = x - TWO_PI * np.floor((x + PI) / TWO_PI)
            if double:
                w = np.where(w >= PI, w - TWO_PI, np.where(w < -PI, w + TWO_PI, w))
            p[:, c.first] = w.astype(dtype)
        elif c.kind == QUATERNION:
            block = p[:, c.first : c.first + 4].astype(np.float64)
            squares = np.zeros(len(p))
            for i in range(4):
                squares = squares + block[:, i] * block[:, i]
            # A block unit to within the type's rounding is kept as it is.
            unit = np.abs(squares - 1.0) <= (2.0**-40 if double else 2.0**-22)
            scaled = (block / np.sqrt(squares)[:, None]).astype(dtype)
            rounded = np.where(unit[:, None], p[:, c.first : c.first + 4], scaled)
            # Each block is kept on the side where its first non-zero
            # component, after rounding, is positive.
            lead = np.zeros(len(p), dtype=dtype)
            for i in reversed(range(4)):
                lead = np.where(rounded[:, i] != 0, rounded[:, i], lead)
            p[:, c.first : c.first + 4] = np.where(lead[:, None] < 0, -rounded, rounded)
    return p


def distances(space, points, q, dtype=np.float32):
    """The distances from each canonical row of points to the canonical q."""
    p = np.asarray(points, dtype=dtype).astype(np.float64)
    q = np.asarray(q, dtype=dtype).astype(np.float64)
    f = space.factors
    squared = np.zeros(len(p))
    total = np.zeros(len(p))
    for c in space.components:
        if c.kind == LINE:
            group = np.zeros(len(p))
            for i in range(c.first, c.first + c.count):
                t = f[i] * (p[:, i] - q[i])
                squared = squared + t * t
                group = group + t * t
            d = np.sqrt(group)
        elif c.kind == CIRCLE:
            i = c.first
            a = np.abs(p[:, i] - q[i])
            d = f[i] * np.maximum(0.0, np.minimum(a, TWO_PI - a))
            squared = squared + d * d
        else:
            k = c.first
            u = p[:, k : k + 4]
            v = np.broadcast_to(q[k : k + 4], u.shape)
            dot = np.zeros(len(p))
            for i in range(4):
                dot = dot + u[:, i] * v[:, i]
            v = np.where((dot < 0)[:, None], -v, v)
            minus = np.zeros(len(p))
            plus = np.zeros(len(p))
            for i in range(4):
                minus = minus + (u[:, i] - v[:, i]) * (u[:, i] - v[:, i])
                plus = plus + (u[:, i] + v[:, i]) * (u[:, i] + v[:, i])
            d = f[k] * (2.0 * atan2(np.sqrt(minus), np.sqrt(plus)).astype(np.float64))
            squared = squared + d * d
        total = total + d
    if space.combine == zorvat.Combine.Euclidean:
        return np.sqrt(squared)
    return total


def nearest(space, points, positions, q, k=None, radius=np.inf, dtype=np.float32):
    """The k nearest (every one within radius when k is None) of the live
    points, stored as canonical rows with their positions: (positions,
    distances), nearest first, the lower position first among equals."""
    return answer(distances(space, points, canonical(space, q, dtype)[0], dtype), positions, k, radius)


def answer(d, positions, k=None, radius=np.inf):
    """nearest() over the distances d of the points at positions."""
    order = np.lexsort((positions, d))
    order = order[d[order] <= radius]
    if k is not None:
        order = order[:k]
    return np.asarray(positions)[order], d[order]


def random_points(space, n, rng, dtype=np.float32):
    """n points of the space that reach the corners: angles inside and outside
    one period, quaternions of every length and sign, repeated points."""
    p = np.empty((n, space.dim), dtype=dtype)
    for c in space.components:
        cols = slice(c.first, c.first + c.count)
        if c.kind == LINE:
            p[:, cols] = rng.uniform(-2.0, 2.0, (n, c.count))
        elif c.kind == CIRCLE:
            a = rng.uniform(-PI, PI, n)
            # A tenth of the angles a period or two away, which the index wraps.
            shift = rng.random(n) < 0.1
            a[shift] += TWO_PI * rng.choice([-2, -1, 1, 2], shift.sum())
            p[:, c.first] = a
        else:
            block = rng.normal(size=(n, 4))
            block /= np.linalg.norm(block, axis=1)[:, None]
            block *= rng.choice([1.0, -1.0], (n, 1)) * rng.uniform(0.25, 4.0, (n, 1))
            p[:, cols] = block
    # Repeated points, some of them with the quaternion turned to -q.
    if n >= 10:
        rows = rng.choice(n, n // 10, replace=False)
        p[rows] = p[rng.choice(n, len(rows))]
        for c in space.components:
            if c.kind == QUATERNION:
                p[rows[::2], c.first : c.first + 4] *= -1
    return p


# The numpy type of each precision an index may store.
DTYPES = {"float": np.float32, "double": np.float64}

# Map coordinates in metres, as a mobile robot's planner meets them: float32
# steps by 1/32 m at the first and by half a metre at the second.
MAP_ORIGIN = (455_000.0, 5_405_000.0)


def points_for(space, n, rng, precision):
    """random_points for an index of this precision: float32 points as they
    come, or float64 points with every line coordinate moved to map scale,
    where float32 rounding would merge or move them."""
    if precision == "float":
        return random_points(space, n, rng)
    p = random_points(space, n, rng, np.float64)
    for c in space.components:
        if c.kind == LINE:
            for i in range(c.first, c.first + c.count):
                p[:, i] += MAP_ORIGIN[i % 2]
    return p
