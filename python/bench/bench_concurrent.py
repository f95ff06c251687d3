#!/usr/bin/env python3
"""One writer beside reader threads on one index: inserts per second of the
writer and queries per second of the readers, for zorvat.Index (guarded by
its reader-writer lock) and zorvat.ConcurrentIndex (no lock at all).

Each run starts from an index holding --n uniform points of R^3 (or the
--space given); the writer inserts fresh uniform points for --seconds,
either one point a call (insert(p)) or in batches of --batch rows, while
--readers Python threads ask queries of the same index without pause,
either one point a call (nearest(q)) or batches of --batch points
(query(qs) on one worker). Each count is what the thread finished in the
run's time; the writer alone and the readers alone give the scale. A
"1-row batch" writer inserts (1, dim) arrays: the same single insertion,
but with the GIL released around it.

Usage: bench_concurrent.py [--n 100000] [--readers 8] [--seconds 2]
                           [--batch 100] [--space r3|se3] [--out table.md]
Needs the module on the path (PYTHONPATH=build/python, or an installed zorvat).
"""

import argparse
import os
import platform
import sys
import threading
import time

import numpy as np

import zorvat


def space_of(name):
    return {"r3": zorvat.Space.lines(3), "se3": zorvat.Space.se3()}[name]


def uniform(space, n, rng):
    p = rng.random((n, space.dim), dtype=np.float32)
    if space.dim == 7:
        q = rng.normal(size=(n, 4)).astype(np.float32)
        p[:, 3:] = q / np.linalg.norm(q, axis=1)[:, None]
    return p


def run(kind, space, base, fresh, queries, writer, reader, readers, seconds, batch):
    """(inserts per second, queries per second of all readers together)."""
    index = kind(space)
    index.insert(base)
    stop = threading.Event()
    start = threading.Barrier(readers + (writer is not None) + 1)
    counts = {}

    def write():
        done = 0
        start.wait()
        if writer == "one":
            for p in fresh:
                if stop.is_set():
                    break
                index.insert(p)
                done += 1
        else:
            rows = 1 if writer == "row" else batch
            for at in range(0, len(fresh), rows):
                if stop.is_set():
                    break
                index.insert(fresh[at : at + rows])
                done += rows
        counts["writer"] = done

    def read(r):
        done = 0
        start.wait()
        if reader == "one":
            while not stop.is_set():
                for q in queries[:64]:
                    index.nearest(q)
                done += 64
        else:
            while not stop.is_set():
                index.query(queries[:batch])
                done += batch
        counts[r] = done

    threads = [threading.Thread(target=read, args=(r,)) for r in range(readers)]
    if writer is not None:
        threads.append(threading.Thread(target=write))
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    took = time.perf_counter() - began
    inserts = counts.get("writer", 0) / took
    reads = sum(v for k, v in counts.items() if k != "writer") / took
    return inserts, reads


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--readers", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--space", default="r3", choices=["r3", "se3"])
    ap.add_argument("--out")
    args = ap.parse_args(argv)
    space = space_of(args.space)
    rng = np.random.default_rng(7)
    base = uniform(space, args.n, rng)
    # More fresh points than any writer inserts in the time given.
    fresh = uniform(space, 4_000_000, rng)
    queries = uniform(space, max(args.batch, 64), rng)
    names = {"one": "insert(p)", "row": "1-row batches", "batch": f"{args.batch}-row batches"}
    asks = {"one": "nearest(q)", "batch": f"query of {args.batch}"}
    lines = [
        f"One writer beside {args.readers} reader threads, {args.space.upper()}, "
        f"{args.n:,} points to start, {args.seconds:g} s a run:",
        "",
        "| index | writer | readers ask | inserts/s alone | inserts/s beside readers "
        "| queries/s, readers alone | queries/s beside the writer |",
        "|---|---|---|---:|---:|---:|---:|",
    ]
    for kind in (zorvat.Index, zorvat.ConcurrentIndex):
        alone = {w: run(kind, space, base, fresh, queries, w, None, 0, args.seconds, args.batch)[0]
                 for w in ("one", "row", "batch")}
        for reader in ("one", "batch"):
            reads_alone = run(kind, space, base, fresh, queries, None, reader, args.readers, args.seconds,
                              args.batch)[1]
            for writer in ("one", "row", "batch"):
                inserts, reads = run(kind, space, base, fresh, queries, writer, reader, args.readers,
                                     args.seconds, args.batch)
                line = (f"| {kind.__name__} | {names[writer]} | {asks[reader]} | {alone[writer]:,.0f} | "
                        f"{inserts:,.0f} | {reads_alone:,.0f} | {reads:,.0f} |")
                print(line, flush=True)
                lines.append(line)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    lines += ["", f"- {cpus} CPUs available to the process, {platform.system()} {platform.release()}, "
              f"Python {platform.python_version()}, NumPy {np.__version__}, zorvat {zorvat.__version__}."]
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    else:
        print(text)


if __name__ == "__main__":
    main(sys.argv[1:])
