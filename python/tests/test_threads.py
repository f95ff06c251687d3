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
    radius = np.array([want_d[-1] for _, want_d in expected])
    # More workers than queries, and -1 for every CPU the process may use.
    for workers in (1, 2, 7, -1, 1000):
        found_d, found_p = index.query(queries, k=4, workers=workers)
        within = index.query_ball_point(queries, radius, workers=workers, return_sorted=False)
        for row, (want_p, want_d) in enumerate(expected):
            np.testing.assert_array_equal(found_d[row], want_d, err_msg=f"workers={workers} row={row}")
            np.testing.assert_array_equal(found_p[row], want_p, err_msg=f"workers={workers} row={row}")
            # Ties at the fourth distance may bring more points within.
            assert within[row][:4] == list(want_p), f"workers={workers} row={row}"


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
            found, positions = index.query(queries, k=3, workers=2)
            if not (np.all(positions < index.next_position) and np.all(np.diff(found, axis=1) >= 0)):
                failures.append((positions, found))
            # Short calls, which keep the GIL, beside the writer.
            for q in queries[:8]:
                if index.nearest(q).position >= index.next_position:
                    failures.append("no nearest point")
                if len(index.query_ball_point(q, 0.5)) != len(index.within(q, 0.5).positions):
                    failures.append("no agreement within a radius")
            # Long single-point calls, which release it: many neighbours, and
            # a radius that takes in most points, so that the next radius
            # call expects a long search too.
            many = index.nearest(queries[0], 400)
            if not (len(many.positions) == 400 and np.all(np.diff(many.distances) >= 0)):
                failures.append("no 400 nearest")
            wide = index.within(queries[1], 3.0)
            if not np.all(wide.distances <= 3.0) or len(wide.positions) < 500:
                failures.append("no wide radius")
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
        np.testing.assert_array_equal(found.distances, want[1])
        np.testing.assert_array_equal(found.positions, want[0])
