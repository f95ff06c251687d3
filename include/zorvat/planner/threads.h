// threads.h: how many threads a batch query uses when the caller leaves the
// choice to the library.
#ifndef ZORVAT_PLANNER_THREADS_H
#define ZORVAT_PLANNER_THREADS_H

namespace Zorvat {

// The number of CPUs the calling thread may run on: its affinity mask, which
// taskset, numactl and container CPU sets narrow (the whole process's, unless
// the thread narrowed its own), or std::thread::hardware_concurrency() where
// the mask cannot be read; at least 1. Read afresh at every call, since the
// mask may change while the process runs. nearest_batch with threads = 0
// uses this many threads, the calling one included.
unsigned default_threads();

}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_THREADS_H
