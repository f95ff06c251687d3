#!/usr/bin/env python3
"""Batch k-nearest queries per second: zorvat from Python, zorvat's C++
batch alone, and scipy's cKDTree, on the same points and queries.

For each of R^3 and R^6 (uniform points in the unit cube) at each size,
one zorvat.StaticIndex and one cKDTree are built over the same float32
points (scipy gets them as float64, its only type); then an array of
uniform queries is answered with k = 1 and k = 10, on each thread count:

- "from Python": StaticIndex.query(queries, k, threads) on the float32
  queries, timed around the call, so it includes the binding's work (the
  argument checks, the output arrays, the GIL);
- "C++ batch": the same nearest_batch call timed inside the module
  (zorvat._zorvat._time_query), with no Python between the runs;
- "scipy": cKDTree.query(queries, k, workers=threads) on float64 queries.

A second table gives the time of one query a call (nearest(q) in a Python
loop), as a planner asks between insertions. Every figure is the best of
--repeats runs, the three taking turns. The answers of zorvat and scipy
are compared (distances to 1e-9) before any figure is written.

Usage: bench_query.py [--sizes 100000,1000000] [--dims 3,6] [--queries 20000]
                      [--threads 1,8] [--repeats 3] [--out table.md]
Needs the module on the path (PYTHONPATH=build/python, or an installed
zorvat) and scipy.
"""

import argparse
import os
import platform
import subprocess
import sys
import time

import numpy as np

import zorvat
from zorvat import _zorvat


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
    return f"{model}, {os.cpu_count()} hardware threads, {platform.system()} {platform.release()}"


def rate(queries, seconds):
    return f"{queries / seconds:,.0f}"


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
    from scipy import __version__ as scipy_version
    from scipy.spatial import cKDTree

    sizes = [int(float(s)) for s in args.sizes.split(",")]
    dims = [int(d) for d in args.dims.split(",")]
    thread_counts = [int(t) for t in args.threads.split(",")]
    m = args.queries
    rng = np.random.default_rng(args.seed)

    rows = []
    singles = []
    builds = []
    for dim in dims:
        queries = rng.random((m, dim), dtype=np.float32)
        queries64 = queries.astype(np.float64)
        for n in sizes:
            points = rng.random((n, dim), dtype=np.float32)
            points64 = points.astype(np.float64)
            start = time.perf_counter()
            index = zorvat.StaticIndex(zorvat.Space.lines(dim), points)
            zorvat_build = time.perf_counter() - start
            start = time.perf_counter()
            tree = cKDTree(points64)
            scipy_build = time.perf_counter() - start
            builds.append((dim, n, zorvat_build, scipy_build))
            # One query a call, as a planner asks between insertions.
            few = queries[:2000]
            few64 = queries64[:2000]
            single = np.array([
                (
                    seconds(lambda: [index.nearest(q) for q in few]),
                    _zorvat._time_query(index, few, 1, 1, 1)[0],
                    seconds(lambda: [tree.query(q) for q in few64]),
                )
                for _ in range(args.repeats)
            ]).min(axis=0) / len(few)
            singles.append((dim, n, *single))
            for k in (1, 10):
                positions, distances = index.query(queries, k=k, threads=0)
                want, _ = tree.query(queries64, k=[*range(1, k + 1)], workers=-1)
                if not np.allclose(distances, want, rtol=1e-9, atol=0):
                    sys.exit(f"R{dim}, n={n}, k={k}: zorvat and scipy disagree")
                for threads in thread_counts:
                    # The three take turns, so that a change in the load of
                    # the machine falls on all of them alike.
                    times = np.array([
                        (
                            seconds(lambda: index.query(queries, k=k, threads=threads)),
                            _zorvat._time_query(index, queries, k, threads, 1)[0],
                            seconds(lambda: tree.query(queries64, k=k, workers=threads)),
                        )
                        for _ in range(args.repeats)
                    ])
                    from_python, cpp, scipy = times.min(axis=0)
                    rows.append((dim, n, k, threads, from_python, cpp, scipy))
                    print(f"R{dim} n={n} k={k} threads={threads}: python {m / from_python:,.0f} q/s, "
                          f"C++ {m / cpp:,.0f} q/s, scipy {m / scipy:,.0f} q/s", file=sys.stderr)

    lines = [
        f"Batch k-nearest queries per second over {m:,} uniform queries, best of {args.repeats} runs.",
        "",
        "| space | n | k | threads | zorvat from Python | zorvat C++ batch | binding cost | scipy cKDTree |"
        " zorvat (Python) ÷ scipy |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for dim, n, k, threads, from_python, cpp, scipy in rows:
        lines.append(
            f"| R{dim} | {n:,} | {k} | {threads} | {rate(m, from_python)} | {rate(m, cpp)} | "
            f"{100 * (from_python - cpp) / cpp:+.1f}% | {rate(m, scipy)} | {scipy / from_python:.2f} |"
        )
    lines += [
        "",
        "One query a call, on one thread, in microseconds a query: `nearest(q)` from Python,",
        "the C++ batch's time per query, and `cKDTree.query(q)`:",
        "",
        "| space | n | zorvat nearest(q) from Python | zorvat C++, per query | scipy query(q) |",
        "|---|---:|---:|---:|---:|",
    ]
    for dim, n, from_python, cpp, scipy in singles:
        lines.append(f"| R{dim} | {n:,} | {1e6 * from_python:.2f} | {1e6 * cpp:.2f} | {1e6 * scipy:.2f} |")
    lines += [
        "",
        "Build times (one thread each):",
        "",
        "| space | n | zorvat StaticIndex | scipy cKDTree |",
        "|---|---:|---:|---:|",
    ]
    for dim, n, zorvat_build, scipy_build in builds:
        lines.append(f"| R{dim} | {n:,} | {1000 * zorvat_build:.0f} ms | {1000 * scipy_build:.0f} ms |")
    lines += [
        "",
        f"- Machine: {machine()}.",
        f"- zorvat {zorvat.__version__} built by GCC {_zorvat._compiler}; scipy {scipy_version}, "
        f"NumPy {np.__version__}, Python {platform.python_version()}.",
        "- *binding cost*: how much longer the call from Python takes than the C++ batch alone; "
        "*zorvat (Python) ÷ scipy*: above 1, zorvat answers more queries per second.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
