"""Pickles, copies and files of spaces and indexes: the same bytes as a
saved index, loaded without a rebuild, answering exactly as the original
(and as the brute-force oracle) does; damaged bytes raise FormatError."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import zorvat
from oracle import DTYPES, canonical, nearest, points_for, random_points

Space = zorvat.Space

SPACES = [
    Space.se2(1.0, 0.5),
    Space.se3(2.0, 1.0).set_combine(zorvat.Combine.Sum),
    Space.lines(2) + Space.circle(0.7) + Space.rotation(1.5) + Space.lines(1, 3.0),
    (Space.lines(2) + Space.lines(3)).set_combine(zorvat.Combine.Sum),
]


def same_arrays(x, y):
    return all(np.array_equal(u, v) for u, v in zip(x, y))


def same_answers(a, b, queries, k=7):
    for q in queries:
        assert a.nearest(q) == b.nearest(q)
        assert same_arrays(a.nearest(q, k), b.nearest(q, k))
        r = a.nearest(q, k).distances[-1]
        assert same_arrays(a.within(q, r), b.within(q, r))
    da, ia = a.query(queries, k=k)
    db, ib = b.query(queries, k=k)
    assert np.array_equal(da, db) and np.array_equal(ia, ib)


@pytest.mark.parametrize("space", SPACES, ids=lambda s: s.describe())
def test_spaces_pickle_and_copy(space):
    for other in (pickle.loads(pickle.dumps(space)), copy.copy(space), copy.deepcopy(space)):
        assert other == space
        assert other.components == space.components
        assert other.describe() == space.describe()


@pytest.mark.parametrize("precision", list(DTYPES))
@pytest.mark.parametrize("space", SPACES, ids=lambda s: s.describe())
def test_static_index_round_trips(space, precision, tmp_path):
    rng = np.random.default_rng(4)
    points = points_for(space, 500, rng, precision)
    index = zorvat.StaticIndex(space, points, precision=precision)
    queries = points_for(space, 20, rng, precision)
    path = tmp_path / "static.zvi"
    index.save(path)
    for other in (pickle.loads(pickle.dumps(index)), copy.copy(index), copy.deepcopy(index),
                  zorvat.StaticIndex.load(path), zorvat.StaticIndex.load(str(path))):
        assert isinstance(other, zorvat.StaticIndex)
        assert other.space == space and len(other) == len(index)
        assert other.precision == precision and other.points().dtype == DTYPES[precision]
        assert np.array_equal(other.points(), index.points())
        same_answers(index, other, queries)
    loaded = zorvat.StaticIndex.load(path)
    stored = canonical(space, points, DTYPES[precision])
    for q in queries[:5]:
        want_positions, want_distances = nearest(space, stored, np.arange(len(points)), q, k=5,
                                                 dtype=DTYPES[precision])
        got = loaded.nearest(q, 5)
        assert np.array_equal(got.positions, want_positions)
        assert np.array_equal(got.distances, want_distances)


@pytest.mark.parametrize("precision", list(DTYPES))
def test_index_keeps_positions_removals_and_growth(precision, tmp_path):
    space = SPACES[2]
    rng = np.random.default_rng(5)
    index = zorvat.Index(space, precision=precision)
    positions = index.insert(points_for(space, 700, rng, precision))
    for p in positions[::3]:
        index.remove(int(p))
    index.save(tmp_path / "grown.zvi")
    queries = points_for(space, 20, rng, precision)
    for other in (pickle.loads(pickle.dumps(index, protocol=pickle.HIGHEST_PROTOCOL)),
                  copy.deepcopy(index), zorvat.Index.load(tmp_path / "grown.zvi")):
        assert other.precision == precision
        assert np.array_equal(other.points(), index.points())
        assert np.array_equal(other.positions(), index.positions())
        assert other.next_position == index.next_position
        assert int(positions[0]) not in other
        same_answers(index, other, queries)
        # A copy is its own index: it grows without touching the original.
        more = points_for(space, 40, rng, precision)
        assert np.array_equal(other.insert(more), np.arange(700, 740))
        assert len(index) == 700 - len(positions[::3])
    cleared = zorvat.Index(space)
    cleared.insert(random_points(space, 10, rng))
    cleared.clear()
    again = pickle.loads(pickle.dumps(cleared))
    assert len(again) == 0 and again.next_position == 10


def nearest_in_child(index, q):
    return index.nearest(q)


def test_indexes_cross_process_boundaries():
    space = Space.se2()
    rng = np.random.default_rng(6)
    index = zorvat.StaticIndex(space, random_points(space, 300, rng))
    queries = [list(q) for q in random_points(space, 4, rng)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        answers = pool.starmap(nearest_in_child, [(index, q) for q in queries])
    assert answers == [index.nearest(q) for q in queries]


def test_damaged_bytes_raise_format_error(tmp_path):
    index = zorvat.Index(Space.se2())
    index.insert([[0, 0, 0], [1, 2, 3], [4, 5, 6]])
    state = index.__getstate__()
    assert issubclass(zorvat.FormatError, ValueError)
    for bad in (state[:-1], state[:10], b"", state[:40] + bytes([state[40] ^ 1]) + state[41:], state + b"x"):
        with pytest.raises(zorvat.FormatError):
            zorvat.Index.__new__(zorvat.Index).__setstate__(bad)
    with pytest.raises(zorvat.FormatError, match="not a static index"):
        zorvat.StaticIndex.__new__(zorvat.StaticIndex).__setstate__(state)
    path = tmp_path / "index.zvi"
    index.save(path)
    with pytest.raises(zorvat.FormatError, match="growing index, not a static index"):
        zorvat.StaticIndex.load(path)
    with pytest.raises(OSError):
        zorvat.Index.load(tmp_path / "missing.zvi")
    with pytest.raises(OSError):
        index.save(tmp_path / "no" / "such" / "folder.zvi")
    with pytest.raises(zorvat.FormatError):
        Space.__new__(Space).__setstate__(Space.se2().__getstate__()[:-1])
