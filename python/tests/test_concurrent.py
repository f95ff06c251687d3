"""The concurrent index: exact against the brute force, alone and with a
writer and readers in different Python threads at once."""

import threading
import time

import numpy as np
import pytest

import zorvat
from oracle import DTYPES, answer, canonical, distances, nearest, points_for, random_points

SPACE = zorvat.Space.lines(2, 0.5) + zorvat.Space.joints(2) + zorvat.Space.rotation(0.8) + zorvat.Space.circle(2.0)
SUM = (zorvat.Space.se2(1.5, 0.7) + zorvat.Space.rotation()).set_combine(zorvat.Combine.Sum)


def check_every_query(index, space, stored, live, queries):
    """Every query kind of index against the brute force over the canonical
    points stored[i] at positions live[i]."""
    assert len(index) == len(live)
    dtype = DTYPES[index.precision]
    for q in queries:
        want_p, want_d = nearest(space, stored, live, q, k=5, dtype=dtype)
        found = index.nearest(q, 5)
        np.testing.assert_array_equal(found.distances, want_d)
        np.testing.assert_array_equal(found.positions, want_p)
        one = index.nearest(q)
        assert (one.distance, one.position) == (want_d[0], want_p[0])
        radius = float(want_d[-1])
        ball_p, ball_d = nearest(space, stored, live, q, radius=radius, dtype=dtype)
        found = index.within(q, radius)
        np.testing.assert_array_equal(found.distances, ball_d)
        np.testing.assert_array_equal(found.positions, ball_p)
        np.testing.assert_array_equal(index.within(q, radius, max_count=2).positions, ball_p[:2])
        assert index.query_ball_point(q, radius, return_sorted=False) == list(ball_p)
    # Batches: on the calling thread with the GIL, and on several without it.
    expected = [nearest(space, stored, live, q, k=4, dtype=dtype) for q in queries]
    for workers in (1, 3):
        found_d, found_p = index.query(queries, k=[1, 4], workers=workers)
        np.testing.assert_array_equal(found_p, [[p[0], p[3]] for p, _ in expected])
        np.testing.assert_array_equal(found_d, [[d[0], d[3]] for _, d in expected])
        radii = np.array([d[-1] for _, d in expected])
        lists = index.query_ball_point(queries, radii, workers=workers)
        counts = index.query_ball_point(queries, radii, workers=workers, return_length=True)
        for row, q in enumerate(queries):
            want = sorted(nearest(space, stored, live, q, radius=radii[row], dtype=dtype)[0])
            assert lists[row] == want and counts[row] == len(want)


@pytest.mark.parametrize("precision", list(DTYPES))
@pytest.mark.parametrize("space", [SPACE, SUM], ids=["mixed", "sum"])
def test_matches_oracle_through_inserts_removals_and_clear(space, precision):
    rng = np.random.default_rng(41)
    points = points_for(space, 1500, rng, precision)
    queries = points_for(space, 30, rng, precision)
    index = zorvat.ConcurrentIndex(space, precision=precision)
    # Batches and single points, enough to fill many chunks and merge trees.
    first = index.insert(points[:1000])
    singles = [index.insert(p) for p in points[1000:1100]]
    second = index.insert(points[1100:])
    positions = np.concatenate([first, singles, second])
    assert len(set(positions.tolist())) == len(points)
    stored = canonical(space, points, DTYPES[precision])
    removed = rng.choice(len(points), 600, replace=False)  # enough to make trees rebuild
    for r in removed:
        index.remove(int(positions[r]))
    keep = np.setdiff1d(np.arange(len(points)), removed)
    check_every_query(index, space, stored[keep], positions[keep], queries)
    for r in removed[:5]:
        assert positions[r] not in index
        with pytest.raises(KeyError, match=r"ConcurrentIndex\.remove: no live point"):
            index.remove(int(positions[r]))
    for r in keep[:5]:
        assert index.contains(int(positions[r]))
        np.testing.assert_array_equal(index.point(int(positions[r])), stored[r])

    index.clear()
    assert len(index) == 0
    missing = index.nearest(queries[0])
    assert missing == (np.inf, index.no_position)
    after = index.insert(points[:50])
    assert after.min() > positions.max()  # positions go on, never reused
    check_every_query(index, space, stored[:50], after, queries[:5])


def test_errors_leave_the_index_unchanged():
    index = zorvat.ConcurrentIndex(SPACE)
    good = random_points(SPACE, 10, np.random.default_rng(3))
    index.insert(good[:3])
    bad = good.copy()
    bad[7, 4:8] = 0  # a quaternion block of length zero
    with pytest.raises(ValueError, match=r"ConcurrentIndex\.insert: row 7: the quaternion block"):
        index.insert(bad)
    with pytest.raises(ValueError, match=r"ConcurrentIndex\.insert: coordinate 1 .*NaN"):
        index.insert(np.array([0, np.nan, 0, 0, 1, 0, 0, 0, 0], dtype=np.float32))
    with pytest.raises(ValueError, match=r"shape \(9,\) for one point or \(n, 9\)"):
        index.insert(good[:, :4])
    with pytest.raises(TypeError):
        index.insert(good.astype(np.complex64))
    with pytest.raises(ValueError, match="k must be at least 1"):
        index.query(good, k=0)
    with pytest.raises(KeyError, match=r"ConcurrentIndex\.point"):
        index.point(99)
    assert len(index) == 3 and sorted(index.nearest(good[0], 10).positions) == [0, 1, 2]


def test_writer_and_readers_in_python_threads_all_make_progress():
    """A writer inserts (single points keeping the GIL, batches releasing it)
    and removes while readers query. Each reader checks each answer against
    the points known to be live when its query began: the answer is at least
    as near as their k nearest, finds every one of them within a radius, and
    names a position that was inserted. Every thread's count grows while the
    others run, and afterwards every query kind matches the brute force."""
    rng = np.random.default_rng(42)
    pool = random_points(SPACE, 120_000, rng)
    stored_pool = canonical(SPACE, pool)
    queries = random_points(SPACE, 64, rng)
    queries_c = canonical(SPACE, queries)
    index = zorvat.ConcurrentIndex(SPACE)
    # Row i of the pool was inserted as positions[i]; doomed[i] is set before
    # its removal begins. Only the writer writes them, and count (the rows
    # whose insertion has returned) grows only after a row's entry is in.
    positions = np.full(len(pool), -1, dtype=np.int64)
    doomed = np.zeros(len(pool), dtype=bool)
    count = [0]
    positions[:2000] = index.insert(pool[:2000])
    count[0] = 2000
    stop = threading.Event()
    progress = {"writer": 0}
    failures = []
    answered = []

    def writer():
        oldest = 0
        while not stop.is_set() and count[0] + 41 <= len(pool):
            n = count[0]
            positions[n : n + 40] = index.insert(pool[n : n + 40])
            positions[n + 40] = index.insert(pool[n + 40])
            count[0] = n + 41
            for _ in range(30):
                doomed[oldest] = True
                index.remove(int(positions[oldest]))
                oldest += 1
            progress["writer"] += 1

    def known(begun):
        """The rows inserted before the query began that no removal has touched."""
        return np.flatnonzero(~doomed[:begun])

    def reader(me):
        while not stop.is_set():
            row = int(rng.integers(len(queries))) if me == 0 else (progress[me] * 7 + me) % len(queries)
            q = queries[row]
            begun = count[0]
            one = index.nearest(q)
            batch_d, batch_p = index.query(queries, k=3, workers=1 + me % 2)
            ball = index.within(q, 0.3)
            rows = known(begun)
            d = distances(SPACE, stored_pool[rows], queries_c[row])
            live_p = positions[rows]
            if not one.distance <= d.min():
                failures.append(("nearest", one, d.min()))
            if not set(live_p[d <= 0.3].tolist()) <= set(ball.positions.tolist()):
                failures.append(("within", row))
            near3 = np.sort(d)[:3]
            if not np.all(batch_d[row] <= near3):
                failures.append(("query", batch_d[row], near3))
            answered.append((row, one.distance, one.position))
            answered.extend((row, bd, bp) for bd, bp in zip(ball.distances.tolist(), ball.positions.tolist()))
            progress[me] += 1

    readers = list(range(4))
    for me in readers:
        progress[me] = 0
    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(me,)) for me in readers]
    for t in threads:
        t.start()
    try:
        # Every thread grows its count within a generous bound while all run.
        deadline = time.monotonic() + 120
        while min(progress.values()) < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        start = dict(progress)
        while time.monotonic() < deadline and any(progress[k] < start[k] + 25 for k in progress):
            time.sleep(0.01)
        grown = {k: progress[k] - start[k] for k in progress}
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures[:5]
    assert all(g >= 25 for g in grown.values()), grown

    # Every position answered was inserted, at the distance its point has.
    n = count[0]
    row_of = {int(p): i for i, p in enumerate(positions[:n])}
    for row, distance, position in answered:
        assert position in row_of, position
        assert distance == distances(SPACE, stored_pool[[row_of[position]]], queries_c[row])[0]

    rows = np.flatnonzero(~doomed[:n])
    check_every_query(index, SPACE, stored_pool[rows], positions[rows], queries[:12])
