// extras.h: the measurements of the comparison program that are not cells of
// the grid: the planner index's batch queries on several threads, the memory
// of the growing indexes at a million points, and the ranking of rotations
// that lie very close together. Each prints "extra kind=... key=value ..."
// lines, which the report turns into tables of their own.
#ifndef ZORVAT_BENCH_PEERS_EXTRAS_H
#define ZORVAT_BENCH_PEERS_EXTRAS_H

#include <string>

namespace zbench {

// A field of /proc/self/status in kB, or -1.
long statusKb(const char* field);
// Resets the peak resident size to the current one and returns the baseline
// that the peak is measured from. Where the kernel refuses the reset, the
// baseline is the peak so far.
long resetPeakKb();

// Queries per second of nearest_batch on 1, 2, 4 and 8 threads, for the
// static and the growing planner index over n points of the space, k = 1
// and k = 10; the wall-clock time, median of five batches, the thread
// counts taking turns.
int concurrencyMain(const std::string& space, int n);

// The memory of one growing structure after n insertions into it: its own
// count of bytes where it gives one, the growth of the resident size and of
// its peak. For the planner index also after removing a random half of the
// points, and after the insertions that make the next rebuild.
int memoryMain(const std::string& space, const std::string& structure, int n);

// Wrong answers among 2,000 nearest-neighbour queries over 10,000 rotations
// whose nearest neighbours lie about spacing apart, for every structure
// that measures rotations; the truth is computed in long double.
int rotationMain(double spacing);

}  // namespace zbench

#endif  // ZORVAT_BENCH_PEERS_EXTRAS_H
