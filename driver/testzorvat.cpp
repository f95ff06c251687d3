// testzorvat: inserts 250 random points of the plane into a growing index and
// writes, for each of 250 random queries, the query and its nearest stored
// point to "nearest.dat" in the current directory. Seeded from the clock;
// takes no arguments.
#include <ctime>
#include <iostream>

#include "driver.h"

int main() {
  return Zorvat::runTestZorvat(static_cast<unsigned>(std::time(nullptr)), "nearest.dat", std::cerr);
}
