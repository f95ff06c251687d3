"""Bad input raises a Python exception, never crashes, and leaves an index
as it was."""

import subprocess
import sys

import numpy as np
import pytest

import zorvat

Space = zorvat.Space
NAN = float("nan")


def se2_index():
    index = zorvat.Index(Space.se2())
    index.insert([[0, 0, 0], [1, 1, 1]])
    return index


def se3_static():
    return zorvat.StaticIndex(Space.se3(), [[0, 0, 0, 1, 0, 0, 0]] * 3)


# One row per misuse: what is called, and the exception it must raise.
CASES = [
    ("lines of no coordinate", lambda: Space.lines(0), ValueError),
    ("negative joints", lambda: Space.joints(-2), ValueError),
    ("zero factor", lambda: Space.circle(0.0), ValueError),
    ("NaN factor", lambda: Space.se2(heading_factor=NAN), ValueError),
    ("factor above the largest", lambda: Space.rotation(1e101), ValueError),
    ("unknown topology code", lambda: Space.from_topology([1, 4]), ValueError),
    ("block cut short", lambda: Space.from_topology([3, 3, 3]), ValueError),
    ("block factors differ", lambda: Space.from_topology([3] * 4, [1, 1, 1, 2]), ValueError),
    ("codes and factors differ in length", lambda: Space.from_topology([1, 2], [1.0]), ValueError),
    ("no coordinate", lambda: Space.from_topology([]), ValueError),
    ("concat of different combinations",
     lambda: Space.lines(1) + Space.lines(1).set_combine(zorvat.Combine.Sum), ValueError),
    ("set_factor out of range", lambda: Space.lines(2).set_factor(2, 1.0), ValueError),
    ("set_factor negative", lambda: Space.lines(2).set_factor(0, -1.0), ValueError),
    ("topology out of range", lambda: Space.lines(2).topology(5), IndexError),
    ("distance of a short point", lambda: Space.se2().distance([0, 0], [0, 0, 0]), ValueError),
    ("query of the wrong length", lambda: se2_index().nearest([0, 0]), ValueError),
    ("query as a matrix", lambda: se2_index().nearest([[0, 0, 0]]), ValueError),
    ("batch of the wrong width", lambda: se2_index().query(np.zeros((4, 2))), ValueError),
    ("batch of one dimension", lambda: se2_index().query(np.zeros(3)), ValueError),
    ("batch of three dimensions", lambda: se2_index().query(np.zeros((2, 2, 3))), ValueError),
    ("k of zero", lambda: se2_index().nearest([0, 0, 0], 0), ValueError),
    ("k of zero in a batch", lambda: se2_index().query(np.zeros((1, 3)), k=0), ValueError),
    ("negative threads", lambda: se2_index().query(np.zeros((1, 3)), threads=-1), ValueError),
    ("negative radius", lambda: se2_index().within([0, 0, 0], -0.5), ValueError),
    ("NaN radius", lambda: se2_index().within([0, 0, 0], NAN), ValueError),
    ("negative max_count", lambda: se2_index().within([0, 0, 0], 1.0, max_count=-1), ValueError),
    ("insert of the wrong width", lambda: se2_index().insert([0, 0]), ValueError),
    ("insert of three dimensions", lambda: se2_index().insert(np.zeros((1, 1, 3))), ValueError),
    ("insert of text", lambda: se2_index().insert("abc"), TypeError),
    ("remove of a position never given", lambda: se2_index().remove(7), KeyError),
    ("remove of a negative position", lambda: se2_index().remove(-1), KeyError),
    ("point of a position never given", lambda: se2_index().point(2), KeyError),
    ("points with an unknown position", lambda: se2_index().points([0, 9]), KeyError),
    ("static build of the wrong width", lambda: zorvat.StaticIndex(Space.se3(), np.zeros((3, 6))), ValueError),
    ("static build of one point as a vector", lambda: zorvat.StaticIndex(Space.se2(), np.zeros(3)), ValueError),
    ("static build with NaN", lambda: zorvat.StaticIndex(Space.se2(), [[0, 0, 0], [0, NAN, 0]]), ValueError),
    ("static build with a zero block", lambda: zorvat.StaticIndex(Space.se3(), np.zeros((2, 7))), ValueError),
    ("static row out of range", lambda: se3_static().point(3), IndexError),
    ("static negative row", lambda: se3_static().point(-1), IndexError),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_misuse_raises(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "bad",
    [
        [[0, 0, 0, 1, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0]],
        [[0, 0, 0, 1, 0, 0, 0], [0, NAN, 0, 1, 0, 0, 0]],
        [[np.inf, 0, 0, 1, 0, 0, 0]],
        [0, 0, 0, 0, 0, 0, 0],
        [0, 0, 0, 1, 0, -np.inf, 0],
    ],
    ids=["zero block in a batch", "NaN in a batch", "infinity in a batch", "zero block", "infinite block"],
)
def test_refused_insertion_changes_nothing(bad):
    index = zorvat.Index(Space.se3())
    index.insert(np.tile([0, 0, 0, 1, 0, 0, 0], (40, 1)))
    index.remove(3)
    before = (len(index), index.next_position, list(index), index.points().tobytes())
    with pytest.raises(ValueError, match="NaN|infinite|length zero"):
        index.insert(bad)
    assert (len(index), index.next_position, list(index), index.points().tobytes()) == before


def test_batch_refusal_names_the_row():
    index = zorvat.Index(Space.se2())
    with pytest.raises(ValueError, match="row 2"):
        index.insert([[0, 0, 0], [1, 1, 1], [0, NAN, 0]])
    with pytest.raises(ValueError, match="row 1"):
        zorvat.StaticIndex(Space.se2(), [[0, 0, 0], [np.inf, 1, 1]])


def test_removed_positions_stay_unknown():
    index = zorvat.Index(Space.lines(1))
    positions = index.insert([[0.0], [1.0], [2.0]])
    # NumPy integers name positions as Python ints do.
    index.remove(positions[1])
    assert positions[1] not in index and 1 not in index
    with pytest.raises(KeyError):
        index.remove(1)
    index.clear()
    assert len(index) == 0 and index.next_position == 3
    with pytest.raises(KeyError):
        index.point(0)
    assert index.insert([5.0]) == 3


# Run in a child process under an address-space limit a little above what
# it already uses, so that a large batch runs out of memory part of the way
# through. Whatever the limit, the batch is stored whole or not at all.
OUT_OF_MEMORY_SCRIPT = """
import resource, sys
import numpy as np
import zorvat
index = zorvat.Index(zorvat.Space.lines(3))
index.insert(np.random.default_rng(1).random((100000, 3), dtype=np.float32))
batch = np.random.default_rng(2).random((2000000, 3), dtype=np.float32)
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
try:
    index.insert(batch)
    failed = False
except MemoryError:
    failed = True
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(failed, len(index), index.next_position)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and sets RLIMIT_AS")
def test_batch_that_runs_out_of_memory_changes_nothing():
    outcomes = set()
    for headroom_mb in (10, 30, 45, 60, 80, 120):
        run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT, str(headroom_mb)],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        failed, size, next_position = run.stdout.split()
        outcomes.add(failed)
        if failed == "True":
            assert (int(size), int(next_position)) == (100000, 100000), headroom_mb
        else:
            assert (int(size), int(next_position)) == (2100000, 2100000), headroom_mb
    # The limits must reach a failure, or the test shows nothing.
    assert "True" in outcomes
