#include "driver.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "MultiQEL.h"
#include "QEL.h"

namespace Zorvat {

namespace {

constexpr int kDimension = 2;
constexpr int kCapacity = 6000000;
constexpr int kPointCount = 250;
constexpr int kQueryCount = 250;

// A whole number from -999 to 999 out of two rand() calls. The calls are
// sequenced explicitly: inside one expression their order would not be fixed,
// and the output must be reproducible for a given seed.
float drawCoordinate() {
  const int first = std::rand() % 1000;
  const int second = std::rand() % 1000;
  return static_cast<float>(first - second);
}

void reportFileError(std::ostream& progress, const char* path, const char* what) {
  const int saved = errno;
  progress << "testzorvat: cannot " << what << " \"" << path << "\": "
           << (saved != 0 ? std::strerror(saved) : "stream error") << "\n";
}

}  // namespace

int runTestZorvat(unsigned seed, const char* path, std::ostream& progress) {
  std::srand(seed);

  int topology[kDimension] = {TOPO_R, TOPO_R};
  QELcoord scale[kDimension] = {1.0f, 1.0f};
  std::unique_ptr<MultiQEL<int>> index(new MultiQEL<int>(kDimension, kCapacity, topology, scale));
  std::vector<std::array<double, kDimension>> inserted;
  inserted.reserve(kPointCount);

  QELpts scratch = qelAllocPts(1, kDimension);
  for (int i = 0; i < kPointCount; ++i) {
    std::array<double, kDimension> coords;
    for (int d = 0; d < kDimension; ++d) {
      const float value = drawCoordinate();
      scratch[0][d] = value;
      coords[d] = static_cast<double>(value);
    }
    index->InsertPoint(scratch[0], i);
    inserted.push_back(coords);
    if (i == 0) progress << i << " ";
  }
  qelDeallocPts(scratch);

  progress << "KDtree build finished\n";
  progress << "Searching for nearest neighbor..\n";

  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    reportFileError(progress, path, "open");
    return 1;
  }

  QELpt query = qelAllocPt(kDimension, 0);
  for (int j = 0; j < kQueryCount; ++j) {
    query[0] = drawCoordinate();
    query[1] = drawCoordinate();
    int position = 0;
    double distance = 0;
    const int e = index->NearestNeighbor(query, position, distance);
    out << static_cast<double>(query[0]) << " " << static_cast<double>(query[1]) << " \n";
    out << inserted[e][0] << " " << inserted[e][1] << " \n\n";
    if (j == 0) progress << "0 ";
  }
  qelDeallocPt(query);

  // A full disk or a lost device shows only in the stream state, after the
  // last write or at the close that flushes it.
  errno = 0;
  out.flush();
  if (!out) {
    reportFileError(progress, path, "write");
    return 1;
  }
  out.close();
  if (out.fail()) {
    reportFileError(progress, path, "close");
    return 1;
  }
  index.reset();
  return 0;
}

}  // namespace Zorvat
