"""The indexes' answers against the brute-force oracle, on SE(2), SE(3),
joints and mixed spaces, and against scipy's cKDTree on R^n.

Every case is seeded; the seed is in the test's name, so a failure can be
replayed with `pytest -k`. Distances are compared exactly: the oracle takes
the float and double steps the metric defines.
"""

import numpy as np
import pytest

import zorvat
from oracle import answer, canonical, distances, random_points

Space = zorvat.Space

SPACES = {
    "se2": lambda: Space.se2(heading_factor=0.5),
    "se3": lambda: Space.se3(position_factor=2.0, rotation_factor=0.7),
    "joints7": lambda: Space.joints(7, 1.3),
    "mixed": lambda: Space.lines(2, 0.5) + Space.circle(2.0) + Space.rotation(1.5) + Space.lines(1, 3.0),
    "se3-sum": lambda: Space.from_topology([1, 1, 1, 3, 3, 3, 3], [1.0, 1.0, 1.0, 0.4, 0.4, 0.4, 0.4],
                                           zorvat.Combine.Sum),
    "joints-sum": lambda: Space.joints(3).set_factor(1, 0.25).set_combine(zorvat.Combine.Sum),
}
SEEDS = [11, 12]


def check(found, expected):
    positions, distances = found
    np.testing.assert_array_equal(distances, expected[1])
    np.testing.assert_array_equal(positions, expected[0])


def check_queries(index, space, stored, positions, queries):
    """Every query form of index against the oracle over stored rows."""
    n = len(positions)
    batch_positions, batch_distances = index.query(queries, k=6, threads=3)
    assert batch_positions.shape == batch_distances.shape == (len(queries), 6)
    for row, q in enumerate(queries):
        d = distances(space, stored, canonical(space, q)[0])
        best = answer(d, positions, k=1)
        assert index.nearest(q) == (best[0][0], best[1][0])
        for k in (1, 5, n + 3):
            check(index.nearest(q, k), answer(d, positions, k=k))
        check((batch_positions[row], batch_distances[row]), answer(d, positions, k=6))
        # A radius at the seventh distance keeps the points on the boundary.
        radius = answer(d, positions, k=7)[1][-1]
        check(index.within(q, radius), answer(d, positions, radius=radius))
        check(index.within(q, radius, max_count=3), answer(d, positions, k=3, radius=radius))
        check(index.within(q, radius, max_count=0), answer(d, positions, k=0))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name", SPACES)
def test_static_index_matches_oracle(name, seed):
    rng = np.random.default_rng(seed)
    space = SPACES[name]()
    points = random_points(space, 600, rng)
    index = zorvat.StaticIndex(space, points)
    stored = canonical(space, points)
    np.testing.assert_array_equal(index.points(), stored)
    assert len(index) == 600
    check_queries(index, space, stored, np.arange(600), random_points(space, 25, rng))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name", SPACES)
def test_growing_index_matches_oracle(name, seed):
    rng = np.random.default_rng(seed)
    space = SPACES[name]()
    points = random_points(space, 700, rng)
    index = zorvat.Index(space)
    # Batches, single points and removals, across the sizes at which the
    # index rebuilds its trees.
    positions = list(index.insert(points[:300]))
    positions += [index.insert(p) for p in points[300:333]]
    positions += list(index.insert(points[333:]))
    assert positions == list(range(700))
    removed = rng.choice(700, 150, replace=False)
    for p in removed:
        index.remove(p)
    live = np.setdiff1d(np.arange(700), removed)
    assert len(index) == len(live) and list(index) == list(live)
    np.testing.assert_array_equal(index.positions(), live)
    stored = canonical(space, points)[live]
    np.testing.assert_array_equal(index.points(), stored)
    check_queries(index, space, stored, live, random_points(space, 25, rng))


def test_ties_go_to_the_lower_position():
    space = Space.se3()
    index = zorvat.Index(space)
    q = np.array([0.8, 0, 0, 1, 0, 0, 0], dtype=np.float32)
    # Equal points, one with the rotation turned to -q: all at one distance.
    index.insert([1, 0, 0, 0, 0, 0, 1])
    far = index.insert([0, 0, 0, 1, 0, 0, 0])
    near = [index.insert([1, 0, 0, s, 0, 0, 0]) for s in (1, -1, 1)]
    assert index.nearest(q)[0] == near[0]
    assert list(index.nearest(q, 4)[0]) == near + [far]
    index.remove(near[0])
    assert list(index.query(q[None, :], k=3)[0][0]) == near[1:] + [far]


def test_arrays_of_every_form_give_the_same_answers():
    rng = np.random.default_rng(5)
    space = Space.se2()
    points = random_points(space, 300, rng).astype(np.float64)
    queries = random_points(space, 40, rng)
    expected = zorvat.StaticIndex(space, points.astype(np.float32)).query(queries, k=3)
    index = zorvat.StaticIndex(space, points)
    forms = {
        "float32": queries,
        "float64": queries.astype(np.float64),
        "strided": np.repeat(queries, 2, axis=0)[::2],
        "fortran": np.asfortranarray(queries),
        "list": queries.tolist(),
    }
    for name, form in forms.items():
        found = index.query(form, k=3)
        np.testing.assert_array_equal(found[0], expected[0], err_msg=name)
        np.testing.assert_array_equal(found[1], expected[1], err_msg=name)


def test_fewer_points_than_k_fill_with_no_position():
    index = zorvat.Index(Space.lines(2))
    positions, distances = index.query(np.zeros((2, 2)), k=3)
    assert (positions == -1).all() and np.isinf(distances).all()
    assert index.nearest([0, 0]) == (-1, np.inf)
    index.insert([[1, 0], [0, 2]])
    positions, distances = index.query(np.zeros((2, 2)), k=3)
    np.testing.assert_array_equal(positions, [[0, 1, -1]] * 2)
    np.testing.assert_array_equal(distances, [[1, 2, np.inf]] * 2)
    assert index.query(np.zeros((0, 2)), k=3)[0].shape == (0, 3)


def test_nonfinite_query_finds_nothing():
    index = zorvat.StaticIndex(Space.se2(), np.zeros((5, 3)))
    assert index.nearest([np.nan, 0, 0]) == (-1, np.inf)
    assert len(index.nearest([0, np.inf, 0], 2)[0]) == 0
    assert len(index.within([0, 0, np.nan], 10.0)[0]) == 0
    positions, distances = index.query([[0, 0, 0], [np.nan, 0, 0]], k=2)
    np.testing.assert_array_equal(positions, [[0, 1], [-1, -1]])


@pytest.mark.parametrize("dim", [1, 3, 6])
def test_lines_match_scipy_ckdtree(dim):
    scipy_spatial = pytest.importorskip("scipy.spatial", reason="scipy is not installed")
    rng = np.random.default_rng(100 + dim)
    points = rng.random((5000, dim), dtype=np.float32)
    queries = rng.random((300, dim), dtype=np.float32)
    tree = scipy_spatial.cKDTree(points.astype(np.float64))
    index = zorvat.StaticIndex(Space.lines(dim), points)
    growing = zorvat.Index(Space.lines(dim))
    growing.insert(points)
    for k in (1, 10):
        want_d, want_p = tree.query(queries.astype(np.float64), k=[*range(1, k + 1)])
        for found in (index.query(queries, k=k), growing.query(queries, k=k, threads=2)):
            np.testing.assert_allclose(found[1], want_d, rtol=1e-12, atol=0)
            # Positions agree wherever the distances leave no doubt.
            clear = np.ones_like(want_d, dtype=bool)
            gaps = np.diff(want_d, axis=1) > 1e-9 * want_d[:, 1:]
            clear[:, 1:] &= gaps
            clear[:, :-1] &= gaps
            np.testing.assert_array_equal(found[0][clear], want_p[clear])
    radius = 0.1
    want = tree.query_ball_point(queries[0].astype(np.float64), radius)
    assert sorted(index.within(queries[0], radius)[0]) == sorted(want)
