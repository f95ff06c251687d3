#!/usr/bin/env python3
"""Batch k-nearest queries per second: zorvat from Python, zorvat's C++
batch alone, and the exact kd-trees a NumPy user would reach for (scipy's
cKDTree, scikit-learn's KDTree, pykdtree), on the same points and queries.

For each of R^3 and R^6 (uniform points in the unit cube) at each size,
one zorvat.StaticIndex and one tree of each peer are built over the same
float32 points (cKDTree and scikit-learn get them as float64, their only
type; pykdtree takes float32 as it is); then an array of uniform queries is
answered with k = 1 and k = 10, on each thread count:

- "from Python": StaticIndex.query(queries, k, workers=threads) on the
  float32 queries, timed around the call, so it includes the binding's work
  (the argument checks, the output arrays, the GIL);
- "C++ batch": the same nearest_batch call timed in C++ by the benchmarks'
  own module zorvat_timing (built beside the package when the benchmarks
  are built, never installed), on a copy of the index loaded from its saved
  bytes, tree for tree, with no Python between the runs;
- the peers: cKDTree.query(queries, k, workers=threads); scikit-learn's
  KDTree.query (one thread: it has no thread count, so it appears in the
  one-thread rows only); pykdtree's query with OpenMP held to the thread
  count by threadpoolctl.

A second table gives the time of one query a call, in a Python loop, as a
planner asks between insertions; a third, the total time of such calls from
one and from 8 Python threads at once, beside one batch of the same
queries. Every figure is the best of --repeats runs, the contenders taking
turns. The answers of every peer are compared with zorvat's before any
figure is written. A peer that is not installed is left out.

Usage: bench_query.py [--sizes 100000,1000000] [--dims 3,6] [--queries 20000]
                      [--threads 1,8] [--repeats 3] [--out table.md]
Needs the package and zorvat_timing on the path: both are in the python/
folder of a CMake build with the benchmarks on (PYTHONPATH=build/python;
a Release build for figures to publish); scipy is needed, scikit-learn,
pykdtree and threadpoolctl are optional.
"""

import argparse
import contextlib
import importlib.metadata
import os
import platform
import subprocess
import sys
import threading
import time

import numpy as np

import zorvat

try:
    import zorvat_timing
except ImportError:
    sys.exit("bench_query.py: no module zorvat_timing on the path: it is built with the benchmarks "
             "(ZORVAT_BUILD_BENCHMARKS=ON) into the python/ folder of the CMake build, beside the package")

PYTHON_THREADS = 8


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return f"{model}, {cpus} CPUs available to the process, {platform.system()} {platform.release()}"


def version(package):
    try:
        return importlib.metadata.version(package)
    except importlib.metadata.PackageNotFoundError:
        return "?"


class Peer:
    """One peer's tree over the points: build, batch query, one query."""

    def __init__(self, name, build, query, single, threaded, one_thread=contextlib.nullcontext):
        self.name, self._build, self._query, self._single, self.threaded = name, build, query, single, threaded
        # Holds the peer to one thread around a loop of single queries: a
        # pool that wakes for every call would swamp the query.
        self.one_thread = one_thread

    def build(self, points):
        start = time.perf_counter()
        self.tree = self._build(points)
        return time.perf_counter() - start

    def query(self, queries, k, threads):
        """(distances, indices) of shape (m, k)."""
        d, i = self._query(self.tree, queries, k, threads)
        return np.asarray(d).reshape(len(queries), k), np.asarray(i).reshape(len(queries), k)

    def singles(self, queries):
        with self.one_thread():
            for q in queries:
                self._single(self.tree, q)


def peers():
    from scipy.spatial import cKDTree

    found = [
        Peer("scipy cKDTree", lambda p: cKDTree(p.astype(np.float64)),
             lambda t, q, k, w: t.query(q.astype(np.float64), k=k, workers=w),
             lambda t, q: t.query(q), threaded=True),
    ]
    try:
        from sklearn.neighbors import KDTree

        found.append(Peer("scikit-learn KDTree", lambda p: KDTree(p.astype(np.float64)),
                          lambda t, q, k, w: t.query(q.astype(np.float64), k=k),
                          lambda t, q: t.query(q[None, :]), threaded=False))
    except ImportError:
        pass
    try:
        from pykdtree.kdtree import KDTree as PyKDTree
        from threadpoolctl import threadpool_limits

        def pykdtree_query(t, q, k, w):
            with threadpool_limits(limits=w, user_api="openmp"):
                return t.query(q, k=k)

        found.append(Peer("pykdtree", lambda p: PyKDTree(p), pykdtree_query, lambda t, q: t.query(q[None, :]),
                          threaded=True, one_thread=lambda: threadpool_limits(limits=1, user_api="openmp")))
    except ImportError:
        pass
    return found


def pure_python(q):
    """A call of a few microseconds that runs Python code only: what threads
    cost the interpreter itself, with no extension module involved."""
    total = 0.0
    for _ in range(40):
        total += 1.0
    return total


def python_threads(call, queries, threads):
    """Seconds for `threads` Python threads to make call(q) for every query
    each."""
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        for q in queries:
            call(q)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    start = time.perf_counter()
    barrier.wait()
    for t in pool:
        t.join()
    return time.perf_counter() - start


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--dims", default="3,6")
    parser.add_argument("--queries", type=int, default=20000)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--out", help="write the markdown here as well as to standard output")
    args = parser.parse_args(argv)

    sizes = [int(float(s)) for s in args.sizes.split(",")]
    dims = [int(d) for d in args.dims.split(",")]
    thread_counts = [int(t) for t in args.threads.split(",")]
    m = args.queries
    rng = np.random.default_rng(args.seed)
    others = peers()
    names = [p.name for p in others]

    rows, singles, builds, shared = [], [], [], []
    for dim in dims:
        queries = rng.random((m, dim), dtype=np.float32)
        for n in sizes:
            points = rng.random((n, dim), dtype=np.float32)
            start = time.perf_counter()
            index = zorvat.StaticIndex(zorvat.Space.lines(dim), points)
            timer = zorvat_timing.Timer(index)
            builds.append((dim, n, time.perf_counter() - start, [p.build(points) for p in others]))

            # One query a call, as a planner asks between insertions.
            few = queries[:2000]
            single = np.array([
                [seconds(lambda: [index.nearest(q) for q in few]), timer.time_query(few, 1, 1, 1)[0]]
                + [seconds(lambda: p.singles(few)) for p in others]
                for _ in range(args.repeats)
            ]).min(axis=0) / len(few)
            singles.append((dim, n, single))

            # The same calls from several Python threads at once, beside one
            # batch of all of them.
            batch = np.tile(few, (PYTHON_THREADS, 1))
            threaded = np.array([
                (python_threads(index.nearest, few, 1), python_threads(index.nearest, few, PYTHON_THREADS),
                 seconds(lambda: index.query(batch)),
                 python_threads(pure_python, few, 1), python_threads(pure_python, few, PYTHON_THREADS))
                for _ in range(args.repeats)
            ]).min(axis=0)
            shared.append((dim, n, threaded / np.array([len(few), len(batch), len(batch), len(few), len(batch)])))

            for k in (1, 10):
                want, _ = index.query(queries, k=k, workers=-1)
                want = want.reshape(m, k)
                for p in others:
                    d, _ = p.query(queries, k, max(thread_counts))
                    # pykdtree gives float32 distances for float32 points.
                    if not np.allclose(d, want, rtol=1e-6 if d.dtype == np.float32 else 1e-9, atol=0):
                        sys.exit(f"R{dim}, n={n}, k={k}: zorvat and {p.name} disagree")
                for threads in thread_counts:
                    # The contenders take turns, so that a change in the load
                    # of the machine falls on all of them alike.
                    times = np.array([
                        [seconds(lambda: index.query(queries, k=k, workers=threads)),
                         timer.time_query(queries, k, threads, 1)[0]]
                        + [seconds(lambda: p.query(queries, k, threads)) if p.threaded or threads == 1 else np.nan
                           for p in others]
                        for _ in range(args.repeats)
                    ])
                    best = times.min(axis=0)
                    rows.append((dim, n, k, threads, best))
                    print(f"R{dim} n={n} k={k} threads={threads}: " +
                          ", ".join(f"{name} {m / t:,.0f} q/s" for name, t in
                                    zip(["python", "C++"] + names, best) if not np.isnan(t)), file=sys.stderr)

    def rate(t):
        return "—" if np.isnan(t) else f"{m / t:,.0f}"

    lines = [
        f"Batch k-nearest queries per second over {m:,} uniform queries, best of {args.repeats} runs"
        " (— : the peer has no thread count).",
        "",
        "| space | n | k | threads | zorvat from Python | zorvat C++ batch | binding cost | " +
        " | ".join(names) + " | zorvat ÷ best peer |",
        "|---|---:|---:|---:|---:|---:|---:|" + "---:|" * len(names) + "---:|",
    ]
    for dim, n, k, threads, best in rows:
        from_python, cpp, peer = best[0], best[1], best[2:]
        lines.append(
            f"| R{dim} | {n:,} | {k} | {threads} | {rate(from_python)} | {rate(cpp)} | "
            f"{100 * (from_python - cpp) / cpp:+.1f}% | " + " | ".join(rate(t) for t in peer) +
            f" | {np.nanmin(peer) / from_python:.2f} |"
        )
    lines += [
        "",
        "One query a call, on one thread, in microseconds a query: `nearest(q)` from Python,",
        "the C++ batch's time per query, and each peer's query of one point:",
        "",
        "| space | n | zorvat nearest(q) from Python | zorvat C++, per query | " + " | ".join(names) + " |",
        "|---|---:|---:|---:|" + "---:|" * len(names),
    ]
    for dim, n, single in singles:
        lines.append(f"| R{dim} | {n:,} | " + " | ".join(f"{1e6 * t:.2f}" for t in single) + " |")
    lines += [
        "",
        f"`nearest(q)` from one and from {PYTHON_THREADS} Python threads at once (each thread asks every",
        "query), one `query` call over all of their queries on one worker, and for scale a",
        "pure-Python function of a few microseconds called the same two ways, in microseconds a call:",
        "",
        f"| space | n | nearest(q), 1 Python thread | nearest(q), {PYTHON_THREADS} Python threads | one batch | "
        f"pure Python, 1 thread | pure Python, {PYTHON_THREADS} threads |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for dim, n, times in shared:
        lines.append(f"| R{dim} | {n:,} | " + " | ".join(f"{1e6 * t:.2f}" for t in times) + " |")
    lines += [
        "",
        "Build times (one thread each):",
        "",
        "| space | n | zorvat StaticIndex | " + " | ".join(names) + " |",
        "|---|---:|---:|" + "---:|" * len(names),
    ]
    for dim, n, zorvat_build, peer_builds in builds:
        lines.append(f"| R{dim} | {n:,} | {1000 * zorvat_build:.0f} ms | " +
                     " | ".join(f"{1000 * t:.0f} ms" for t in peer_builds) + " |")
    lines += [
        "",
        f"- Machine: {machine()}.",
        f"- zorvat {zorvat.__version__} built by GCC {zorvat_timing.compiler}; scipy {version('scipy')}, "
        f"scikit-learn {version('scikit-learn')}, pykdtree {version('pykdtree')}, "
        f"NumPy {np.__version__}, Python {platform.python_version()}.",
        "- *binding cost*: how much longer the call from Python takes than the C++ batch alone; "
        "*zorvat ÷ best peer*: the fastest peer's time over zorvat's from Python (above 1, zorvat "
        "answers more queries per second).",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
