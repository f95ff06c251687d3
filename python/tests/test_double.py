"""Indexes that store float64: exact at map scale, float64 arrays read in
place, the precision argument and what it changes. (The answers of double
indexes over mixed spaces against the oracle are in test_answers.py,
test_concurrent.py and test_saved.py.)"""

import tracemalloc

import numpy as np
import pytest

import zorvat
from oracle import MAP_ORIGIN

Space = zorvat.Space

MAKERS = {
    "StaticIndex": lambda space, points, precision: zorvat.StaticIndex(space, points, precision=precision),
    "Index": lambda space, points, precision: filled(zorvat.Index(space, precision=precision), points),
    "ConcurrentIndex": lambda space, points, precision: filled(zorvat.ConcurrentIndex(space, precision=precision),
                                                               points),
}


def filled(index, points):
    index.insert(points)
    return index


@pytest.mark.parametrize("kind", MAKERS)
def test_values_float32_merges_stay_apart(kind):
    # 1e8, 1e8 + 1 and 1e8 + 3 are one float32; every query form of a double
    # index tells them apart, and a float index merges them, as documented.
    points = np.array([[1e8], [1e8 + 1], [1e8 + 3]])
    q = np.array([1e8 + 1])
    index = MAKERS[kind](Space.lines(1), points, "double")
    assert index.precision == "double"
    assert index.point(2).dtype == np.float64 and index.point(2)[0] == 1e8 + 3
    assert index.nearest(q) == (0.0, 1)
    for found in (index.nearest(q, 3), index.within(q, 2.0), index.query(q, k=3)):
        np.testing.assert_array_equal(found.distances, [0.0, 1.0, 2.0])
        np.testing.assert_array_equal(found.positions, [1, 0, 2])
    assert index.query_ball_point(q, 1.5) == [1, 0]
    assert index.query_ball_point(q[None], 1.5, return_length=True).tolist() == [2]
    merged = MAKERS[kind](Space.lines(1), points, "float")
    np.testing.assert_array_equal(merged.nearest(q, 3).distances, [0.0, 0.0, 0.0])


def test_map_scale_positions_agree_with_a_double_scan():
    # A robot's UTM positions in a 200 m square: float32 steps by 1/32 m in x
    # and half a metre in y there, and moves about a quarter of the nearest
    # answers of a float index.
    rng = np.random.default_rng(24)
    points = np.array(MAP_ORIGIN) + rng.uniform(0, 200, (20_000, 2))
    queries = np.array(MAP_ORIGIN) + rng.uniform(0, 200, (400, 2))
    want_d = np.empty(len(queries))
    want_p = np.empty(len(queries), dtype=np.int64)
    for row, q in enumerate(queries):
        dx = points[:, 0] - q[0]
        dy = points[:, 1] - q[1]
        d = np.sqrt(dx * dx + dy * dy)
        want_p[row] = np.argmin(d)  # the first of tied minima, as the index
        want_d[row] = d[want_p[row]]
    space = Space.lines(2)
    for index in (zorvat.StaticIndex(space, points, precision="double"),
                  filled(zorvat.Index(space, precision="double"), points)):
        d, p = index.query(queries, workers=2)
        np.testing.assert_array_equal(d, want_d)
        np.testing.assert_array_equal(p, want_p)
        assert [index.nearest(q) for q in queries[:50]] == list(zip(want_d[:50], want_p[:50]))
    d, p = zorvat.StaticIndex(space, points).query(queries)
    assert np.count_nonzero(p != want_p) > len(queries) // 10


def traced_peak(call):
    """The most memory NumPy (and Python) held at once during call, beyond
    what was held before it: NumPy reports its arrays' data to tracemalloc."""
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_float64_arrays_are_read_in_place_by_a_double_index():
    # Wide rows make a copy stand out from the answers a call returns (16
    # bytes a query): a float64 copy takes 128 bytes a row, a float32 one 64.
    rng = np.random.default_rng(7)
    space = Space.lines(16)
    x = rng.random((20_000, 16))
    row = x.nbytes // len(x)
    for precision, least, most in (("double", 0, row // 4), ("float", row // 2, 2 * row)):
        index = zorvat.StaticIndex(space, x[:500], precision=precision)
        growing = zorvat.Index(space, precision=precision)
        for call in (lambda: zorvat.StaticIndex(space, x, precision=precision),
                     lambda: index.query(x, k=1),
                     lambda: index.query_ball_point(x, 0.01, return_length=True),
                     lambda: growing.insert(x)):
            per_row = traced_peak(call) / len(x)
            assert least <= per_row <= most, (precision, per_row)


@pytest.mark.parametrize("kind", MAKERS)
def test_other_inputs_of_a_double_index_are_converted_once(kind):
    # A float32 widens exactly; integers, lists and strided or Fortran-ordered
    # float64 views read their values; the stored points are those values.
    rng = np.random.default_rng(3)
    base = MAP_ORIGIN[0] + rng.uniform(0, 200, (40, 6))
    inputs = {
        "strided": base[:, ::2],
        "fortran": np.asfortranarray(base[:, :3]),
        "list": base[:, :3].tolist(),
        "float32": base[:, :3].astype(np.float32),
        "int64": base[:, :3].astype(np.int64),
    }
    for name, given in inputs.items():
        want = np.array(given, dtype=np.float64)
        index = MAKERS[kind](Space.lines(3), given, "double")
        got = np.array([index.point(p) for p in range(len(want))])
        assert got.dtype == np.float64, name
        np.testing.assert_array_equal(got, want, err_msg=name)
        assert index.nearest(given[5]) == (0.0, 5), name


def test_precision_argument():
    space = Space.se2()
    for cls in (zorvat.Index, zorvat.ConcurrentIndex):
        assert cls(space).precision == "float"
        assert cls(space, precision="double").precision == "double"
        with pytest.raises(ValueError, match='precision must be "float" .* or "double" .*, not "float64"'):
            cls(space, precision="float64")
        with pytest.raises(TypeError):
            cls(space, "double")  # keyword only, so that it cannot be mistaken for points
        assert "precision" in cls.__init__.__doc__
    with pytest.raises(ValueError, match="precision must be"):
        zorvat.StaticIndex(space, [[0, 0, 0]], precision="single")
    index = zorvat.StaticIndex(space, [[0, 0, 0]], precision="double")
    with pytest.raises(AttributeError):
        index.precision = "float"
    assert repr(index).endswith("1 point stored as double>")
    assert repr(zorvat.Index(space)).endswith("0 points stored as float>")
    # Stored coordinates come back in the index's type; the default is float32.
    assert zorvat.StaticIndex(space, [[0.1, 0, 0]]).points().dtype == np.float32
    assert index.points().dtype == np.float64
