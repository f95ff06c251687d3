// driver.h: the random-point program behind testzorvat.
//
// The program inserts 250 random points of the plane into a growing index,
// asks it for the nearest stored point to each of 250 random queries, and
// writes each query with its answer to a text file. The work lives here, as a
// function of the seed and the outputs, so that tests can replay a run; main
// supplies the clock, "nearest.dat" and standard error.
#ifndef ZORVAT_DRIVER_H
#define ZORVAT_DRIVER_H

#include <ostream>

namespace Zorvat {

// Runs the program with srand(seed), writing the records to the file at
// path (created or truncated) and the progress text to progress. The same
// seed gives the same file: rand() is called four times per point and four
// times per query, in a fixed order. The process's rand() state is left
// where the run ends.
// Returns 0 on success. When the file cannot be opened, written or closed,
// writes one line naming the file and the reason to progress and returns 1.
// Requires: path is not null; no other search or build runs in the process.
int runTestZorvat(unsigned seed, const char* path, std::ostream& progress);

}  // namespace Zorvat

#endif  // ZORVAT_DRIVER_H
