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
// path (created or truncated) and the progress text to progress.
// Returns 0 on success. When the file cannot be opened or written, writes a
// message naming the file and the reason to progress and returns 1.
int runTestZorvat(unsigned seed, const char* path, std::ostream& progress);

}  // namespace Zorvat

#endif  // ZORVAT_DRIVER_H
