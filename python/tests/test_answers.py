"""The indexes' answers against the brute-force oracle, on SE(2), SE(3),
joints and mixed spaces, in float and (at map scale) in double, and against
scipy's cKDTree on R^n.

Every case is seeded; the seed is in the test's name, so a failure can be
replayed with `pytest -k`. Distances are compared exactly: the oracle takes
the float and double steps the metric defines.
"""

import numpy as np
import pytest

import zorvat
from oracle import DTYPES, answer, canonical, distances, points_for, random_points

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
PRECISIONS = list(DTYPES)


def check(found, expected):
    """found: Neighbors(distances, positions) from the index; expected:
    (positions, distances) from the oracle."""
    distances, positions = found
    np.testing.assert_array_equal(distances, expected[1])
    np.testing.assert_array_equal(positions, expected[0])


def check_queries(index, space, stored, positions, queries):
    """Every query form of index against the oracle over stored rows."""
    n = len(positions)
    dtype = DTYPES[index.precision]
    batch = index.query(queries, k=6, workers=3)
    assert batch.distances.shape == batch.positions.shape == (len(queries), 6)
    radii = np.empty(len(queries))
    for row, q in enumerate(queries):
        d = distances(space, stored, canonical(space, q, dtype)[0], dtype)
        best = answer(d, positions, k=1)
        assert index.nearest(q) == (best[1][0], best[0][0])
        for k in (1, 5, n + 3):
            check(index.nearest(q, k), answer(d, positions, k=k))
        check((batch.distances[row], batch.positions[row]), answer(d, positions, k=6))
        # A radius at the seventh distance keeps the points on the boundary.
        radius = radii[row] = answer(d, positions, k=7)[1][-1]
        check(index.within(q, radius), answer(d, positions, radius=radius))
        check(index.within(q, radius, max_count=3), answer(d, positions, k=3, radius=radius))
        check(index.within(q, radius, max_count=0), answer(d, positions, k=0))
        assert index.query_ball_point(q, radius) == list(answer(d, positions, radius=radius)[0])
    # The batch radius query: a radius per query, sorted by position unless
    # asked not to, and the counts alone.
    for workers in (1, 3):
        lists = index.query_ball_point(queries, radii, workers=workers)
        nearest_first = index.query_ball_point(queries, radii, workers=workers, return_sorted=False)
        counts = index.query_ball_point(queries, radii, workers=workers, return_length=True)
        assert lists.shape == nearest_first.shape == counts.shape == (len(queries),)
        for row, q in enumerate(queries):
            want = answer(distances(space, stored, canonical(space, q, dtype)[0], dtype), positions,
                          radius=radii[row])[0]
            assert nearest_first[row] == list(want)
            assert lists[row] == sorted(want)
            assert counts[row] == len(want)


@pytest.mark.parametrize("precision", PRECISIONS)
@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name", SPACES)
def test_static_index_matches_oracle(name, seed, precision):
    rng = np.random.default_rng(seed)
    space = SPACES[name]()
    points = points_for(space, 600, rng, precision)
    index = zorvat.StaticIndex(space, points, precision=precision)
    stored = canonical(space, points, DTYPES[precision])
    assert index.points().dtype == DTYPES[precision]
    np.testing.assert_array_equal(index.points(), stored)
    assert len(index) == 600
    check_queries(index, space, stored, np.arange(600), points_for(space, 25, rng, precision))


@pytest.mark.parametrize("precision", PRECISIONS)
@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name", SPACES)
def test_growing_index_matches_oracle(name, seed, precision):
    rng = np.random.default_rng(seed)
    space = SPACES[name]()
    points = points_for(space, 700, rng, precision)
    index = zorvat.Index(space, precision=precision)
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
    stored = canonical(space, points, DTYPES[precision])[live]
    np.testing.assert_array_equal(index.points(), stored)
    check_queries(index, space, stored, live, points_for(space, 25, rng, precision))


def test_ties_go_to_the_lower_position():
    space = Space.se3()
    index = zorvat.Index(space)
    q = np.array([0.8, 0, 0, 1, 0, 0, 0], dtype=np.float32)
    # Equal points, one with the rotation turned to -q: all at one distance.
    index.insert([1, 0, 0, 0, 0, 0, 1])
    far = index.insert([0, 0, 0, 1, 0, 0, 0])
    near = [index.insert([1, 0, 0, s, 0, 0, 0]) for s in (1, -1, 1)]
    assert index.nearest(q).position == near[0]
    assert list(index.nearest(q, 4).positions) == near + [far]
    index.remove(near[0])
    assert list(index.query(q, k=3).positions) == near[1:] + [far]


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
        np.testing.assert_array_equal(found.distances, expected.distances, err_msg=name)
        np.testing.assert_array_equal(found.positions, expected.positions, err_msg=name)


@pytest.mark.parametrize("kind", ["static", "growing"])
def test_missing_neighbours_have_a_position_that_indexes_nothing(kind):
    points = np.array([[1, 0], [0, 2]], dtype=np.float32)
    if kind == "static":
        index = zorvat.StaticIndex(Space.lines(2), points)
        assert index.no_position == index.n == 2
    else:
        index = zorvat.Index(Space.lines(2))
        assert index.nearest([0, 0]) == (np.inf, index.no_position)
        index.insert(points)
        assert index.no_position == np.iinfo(np.int64).max
    distances, positions = index.query(np.zeros((2, 2)), k=3)
    np.testing.assert_array_equal(positions, [[0, 1, index.no_position]] * 2)
    np.testing.assert_array_equal(distances, [[1, 2, np.inf]] * 2)
    # Used as an index, the marker fails loudly instead of picking a row.
    with pytest.raises(IndexError):
        points[positions]
    with pytest.raises(IndexError):
        [0, 1][int(positions[0, 2])]
    assert index.query(np.zeros((0, 2)), k=3).positions.shape == (0, 3)
    distances, positions = index.query([np.nan, 0], k=2)
    assert list(positions) == [index.no_position] * 2 and np.isinf(distances).all()


def test_nonfinite_query_finds_nothing():
    index = zorvat.StaticIndex(Space.se2(), np.zeros((5, 3)))
    assert index.nearest([np.nan, 0, 0]) == (np.inf, 5)
    assert len(index.nearest([0, np.inf, 0], 2).positions) == 0
    assert len(index.within([0, 0, np.nan], 10.0).positions) == 0
    assert index.query_ball_point([[0, 0, np.nan]], 10.0)[0] == []
    distances, positions = index.query([[0, 0, 0], [np.nan, 0, 0]], k=2)
    np.testing.assert_array_equal(positions, [[0, 1], [5, 5]])


def agree(found, want):
    """A zorvat answer against cKDTree's: the same shapes and types, equal
    distances, and the same positions wherever the distances leave no doubt
    (float32 points and ties may order close ones differently)."""
    (found_d, found_p), (want_d, want_p) = found, want
    assert np.shape(found_d) == np.shape(want_d) and np.shape(found_p) == np.shape(want_p)
    assert np.ndim(found_p) > 0 or isinstance(found_p, int)
    np.testing.assert_allclose(found_d, want_d, rtol=1e-12, atol=0)
    d = np.atleast_1d(want_d)
    clear = np.ones(d.shape, dtype=bool)
    if d.ndim and d.shape[-1] > 1:
        with np.errstate(invalid="ignore"):  # inf - inf where neighbours are missing
            gaps = np.diff(d, axis=-1) > 1e-9 * d[..., 1:]
        clear[..., 1:] &= gaps
        clear[..., :-1] &= gaps
    np.testing.assert_array_equal(np.atleast_1d(found_p)[clear], np.atleast_1d(want_p)[clear])


@pytest.mark.parametrize("dim", [1, 3, 6])
def test_lines_answer_as_scipy_ckdtree(dim):
    """The same calls on a StaticIndex and a growing Index as on a cKDTree
    give answers of the same shapes and values: one query or many, in any
    leading shape, k an integer or a list of ranks, more ranks than points."""
    scipy_spatial = pytest.importorskip("scipy.spatial", reason="scipy is not installed")
    rng = np.random.default_rng(100 + dim)
    points = rng.random((3000, dim), dtype=np.float32)
    queries = rng.random((120, dim), dtype=np.float32)
    tree = scipy_spatial.cKDTree(points.astype(np.float64))
    small = scipy_spatial.cKDTree(points[:5].astype(np.float64))
    index = zorvat.StaticIndex(Space.lines(dim), points)
    growing = zorvat.Index(Space.lines(dim))
    growing.insert(points)
    forms = {"one": queries[0], "rows": queries, "grid": queries.reshape(4, 30, dim)}
    for ours in (index, growing):
        for form, x in forms.items():
            for k in (1, 2, 10, [1], [3, 1, 3], [10]):
                agree(ours.query(x, k=k, workers=2), tree.query(x.astype(np.float64), k=k, workers=2))
            r = 0.1 if form == "one" else rng.uniform(0.05, 0.2, x.shape[:-1])
            for sort in (None, True):
                found = ours.query_ball_point(x, r, return_sorted=sort, workers=-1)
                want = tree.query_ball_point(x.astype(np.float64), r, return_sorted=sort)
                if form == "one":
                    assert isinstance(found, list) and sorted(found) == sorted(want)
                else:
                    assert found.shape == want.shape and found.dtype == want.dtype
                    assert all(sorted(a) == sorted(b) for a, b in zip(found.ravel(), want.ravel()))
                    assert all(a == sorted(a) for a in found.ravel())
            lengths = ours.query_ball_point(x, r, return_length=True)
            np.testing.assert_array_equal(lengths, tree.query_ball_point(x.astype(np.float64), r, return_length=True))
    # More ranks than points: inf, and the marker n, as cKDTree gives them.
    five = zorvat.StaticIndex(Space.lines(dim), points[:5])
    for k in (7, [2, 7]):
        found = five.query(queries, k=k)
        want = small.query(queries.astype(np.float64), k=k)
        agree(found, want)
        np.testing.assert_array_equal(found.positions[np.isinf(found.distances)], 5)
