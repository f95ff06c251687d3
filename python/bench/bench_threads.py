#!/usr/bin/env python3
"""Single-point calls from one and from several Python threads: the total
time of the same calls made by one thread, and shared out among --threads
threads at once, for zorvat.StaticIndex, zorvat.Index and
zorvat.ConcurrentIndex.

For each size, an index of that many uniform points of R^dim answers
--calls calls of each kind: nearest(q), nearest(q, 10), within(q, r) with r
taking in about 5 points, nearest(q, 1000) (a long search, which releases
the GIL), and insert(p) of fresh points (into a fresh index each run). The
same calls are timed from one thread, then split evenly among the threads,
which start together; a batch of all the queries in one query() call on one
worker, and a pure-Python function of a few microseconds called both ways,
give the scale. Every figure is the best of --repeats runs, in microseconds
a call; "ratio" is the threads' total time over one thread's (below 1, the
threads together finish sooner).

Usage: bench_threads.py [--sizes 1000,100000] [--dims 3] [--calls 40000]
                        [--threads 8] [--repeats 5] [--out table.md]
Needs the package on the path (PYTHONPATH=build/python, or an installed
zorvat).
"""

import argparse
import os
import platform
import sys
import threading
import time

import numpy as np

import zorvat


def shared_out(call, items, threads):
    """Seconds for `threads` threads to make call(item) for every item once
    between them."""
    chunks = np.array_split(np.arange(len(items)), threads)
    barrier = threading.Barrier(threads + 1)

    def work(rows):
        barrier.wait()
        for i in rows:
            call(items[i])

    pool = [threading.Thread(target=work, args=(rows,)) for rows in chunks]
    for t in pool:
        t.start()
    start = time.perf_counter()
    barrier.wait()
    for t in pool:
        t.join()
    return time.perf_counter() - start


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def pure_python(_):
    total = 0.0
    for _ in range(40):
        total += 1.0
    return total


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000,100000")
    parser.add_argument("--dims", default="3")
    parser.add_argument("--calls", type=int, default=40000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--out", help="write the markdown here as well as to standard output")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    t = args.threads
    rows = []

    def measure(label, dim, n, make_call, items, calls):
        """Best of the repeats, one thread against t threads; make_call()
        gives a fresh call (a fresh index for insertions) for each run."""
        one, many = [], []
        for _ in range(args.repeats):
            one.append(shared_out(make_call(), items, 1))
            many.append(shared_out(make_call(), items, t))
        one, many = min(one) / calls, min(many) / calls
        rows.append((label, dim, n, one, many))
        print(f"{label} R{dim} n={n}: {1e6 * one:.2f} us, {t} threads {1e6 * many:.2f} us", file=sys.stderr)

    for dim in (int(d) for d in args.dims.split(",")):
        space = zorvat.Space.lines(dim)
        queries = rng.random((args.calls, dim), dtype=np.float32)
        fresh = rng.random((args.calls, dim), dtype=np.float32)
        long_queries = queries[: max(args.calls // 50, 200)]
        for n in (int(float(s)) for s in args.sizes.split(",")):
            points = rng.random((n, dim), dtype=np.float32)
            radius = (5.0 / n) ** (1.0 / dim) * 0.7
            kinds = {
                "StaticIndex": lambda: zorvat.StaticIndex(space, points),
                "Index": zorvat.Index,
                "ConcurrentIndex": zorvat.ConcurrentIndex,
            }
            for name, kind in kinds.items():
                if name == "StaticIndex":
                    index = kind()
                else:
                    index = kind(space)
                    index.insert(points)
                calls = {
                    "nearest(q)": index.nearest,
                    "nearest(q, 10)": lambda q, i=index: i.nearest(q, 10),
                    "within(q, r)": lambda q, i=index: i.within(q, radius),
                }
                for label, call in calls.items():
                    measure(f"{name} {label}", dim, n, lambda c=call: c, queries, len(queries))
                measure(f"{name} nearest(q, 1000)", dim, n,
                        lambda i=index: lambda q: i.nearest(q, 1000), long_queries, len(long_queries))
                if name != "StaticIndex":
                    def fresh_insert(kind=kind):
                        grown = kind(space)
                        grown.insert(points)
                        return grown.insert
                    measure(f"{name} insert(p)", dim, n, fresh_insert, fresh, len(fresh))
                best = min(timed(lambda i=index: i.query(queries)) for _ in range(args.repeats))
                rows.append((f"{name} one query() of all", dim, n, best / len(queries), np.nan))
            measure("pure Python", dim, n, lambda: pure_python, queries, len(queries))

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    lines = [
        f"The same calls from 1 and from {t} Python threads at once (each thread makes 1/{t} of them),",
        f"best of {args.repeats} runs, in microseconds a call:",
        "",
        f"| call | space | n | 1 thread | {t} threads | ratio |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for label, dim, n, one, many in rows:
        if np.isnan(many):
            lines.append(f"| {label} | R{dim} | {n:,} | {1e6 * one:.2f} | | |")
        else:
            lines.append(f"| {label} | R{dim} | {n:,} | {1e6 * one:.2f} | {1e6 * many:.2f} | {many / one:.2f} |")
    lines += [
        "",
        f"- {cpus} CPUs available to the process, {platform.system()} {platform.release()}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}, zorvat {zorvat.__version__}; "
        f"switch interval {sys.getswitchinterval() * 1000:g} ms.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
