"""Exact nearest-neighbour search among robot configurations.

Coordinates are real lines, circles (angles that wrap around) or blocks of
four unit-quaternion coordinates (q and -q are one rotation), each with a
positive factor. A planner growing a tree keeps its configurations in an
Index and asks which stored one is nearest to a new sample:

    import numpy as np
    import zorvat

    space = zorvat.Space.se2(heading_factor=0.5)
    tree = zorvat.Index(space)
    tree.insert([0.0, 0.0, 3.1])
    distance, position = tree.nearest([0.1, 0.0, -3.1])

A StaticIndex is built once over an (n, dim) array. Both take NumPy arrays
of real numbers (float32 is read in place, other floats, integers and
bools are converted; complex, datetime, string and structured arrays raise
TypeError) and answer as scipy's cKDTree does, distances first:
query(x, k, workers=...) and query_ball_point(x, r, workers=...) answer
many queries on several threads.
"""

from functools import reduce

from ._zorvat import (
    Combine,
    Component,
    ConcurrentIndex,
    FormatError,
    Index,
    Neighbor,
    Neighbors,
    Space,
    StaticIndex,
    Topology,
    __version__,
)

__all__ = [
    "Combine",
    "Component",
    "ConcurrentIndex",
    "FormatError",
    "Index",
    "Neighbor",
    "Neighbors",
    "Space",
    "StaticIndex",
    "Topology",
    "concat",
    "__version__",
]


def concat(first: Space, *rest: Space) -> Space:
    """The coordinates of every space given, in order: concat(a, b, c) is a + b + c."""
    return reduce(Space.concat, rest, first)
