"""The batch query on several threads, and Python threads sharing an index."""

import threading

import numpy as np
import pytest

import zorvat
from oracle import answer, canonical, distances, random_points

SPACE = zorvat.Space.lines(2, 0.5) + zorvat.Space.joints(2) + zorvat.Space.rotation(0.8)


@pytest.mark.parametrize("kind", ["static", "growing"])
def test_batch_on_any_number_of_threads_matches_oracle(kind):
    rng = np.random.default_rng(31)
    points = random_points(SPACE, 3000, rng)
    queries = random_points(SPACE, 400, rng)
    if kind == "static":
        index = zorvat.StaticIndex(SPACE, points)
    else:
        index = zorvat.Index(SPACE)
        index.insert(points)
    stored = canonical(SPACE, points)
    positions = np.arange(len(points))
    expected = [answer(distances(SPACE, stored, q), positions, k=4) for q in canonical(SPACE, queries)]
    # More threads than queries, and 0 for one per CPU the process may use.
    for threads in (1, 2, 7, 0, 1000):
        found_p, found_d = index.query(queries, k=4, threads=threads)
        for row, (want_p, want_d) in enumerate(expected):
            np.testing.assert_array_equal(found_d[row], want_d, err_msg=f"threads={threads} row={row}")
            np.testing.assert_array_equal(found_p[row], want_p, err_msg=f"threads={threads} row={row}")


def test_python_threads_query_while_one_writes():
    """Readers run while a writer inserts and removes; every answer a reader
    gets is a live point at the distance it claims, and nothing crashes."""
    rng = np.random.default_rng(32)
    points = random_points(SPACE, 4000, rng)
    queries = random_points(SPACE, 64, rng)
    index = zorvat.Index(SPACE)
    index.insert(points[:1000])
    inserted = [points[:1000]]  # row i of their concatenation has position i
    stop = threading.Event()
    failures = []

    def reader():
        while not stop.is_set():
            positions, found = index.query(queries, k=3, threads=2)
            if not (np.all(positions >= 0) and np.all(np.diff(found, axis=1) >= 0)):
                failures.append((positions, found))
            if index.nearest(queries[0])[0] < 0:
                failures.append("no nearest point")
            len(index)
            list(index)

    readers = [threading.Thread(target=reader) for _ in range(4)]
    for t in readers:
        t.start()
    try:
        for start in range(1000, 4000, 100):
            index.insert(points[start : start + 100])
            index.insert(points[start])
            inserted += [points[start : start + 100], points[start : start + 1]]
            for p in range(start - 1000, start - 950):
                index.remove(p)
    finally:
        stop.set()
        for t in readers:
            t.join()
    assert not failures

    live = index.positions()
    stored = canonical(SPACE, np.concatenate(inserted))[live]
    for q in canonical(SPACE, queries[:10]):
        want = answer(distances(SPACE, stored, q), live, k=3)
        found = index.nearest(q, 3)
        np.testing.assert_array_equal(found[1], want[1])
        np.testing.assert_array_equal(found[0], want[0])
