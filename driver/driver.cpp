#include "driver.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "zorvat/MultiQEL.h"
#include "zorvat/QEL.h"

namespace Zorvat {

constexpr int kDimension = 2;
constexpr int kCapacity = 6000000;
constexpr int kPointCount = 250;
constexpr int kQueryCount = 250;
// Each rand() result is taken modulo this, so a coordinate, the difference of
// two such remainders, is a whole number from -999 to 999.
constexpr int kCoordinateModulus = 1000;

// A whole number from -999 to 999 out of two rand() calls. The calls are
// sequenced explicitly: inside one expression their order would not be fixed,
// and the output must be reproducible for a given seed.
static float drawCoordinate() {
  const int first = std::rand() % kCoordinateModulus;
  const int second = std::rand() % kCoordinateModulus;
  return static_cast<float>(first - second);
}

// One line naming the file and the reason. error is the errno seen right
// after the failing operation; 0 when the stream failed without setting it.
static void reportFileError(std::ostream& progress, const char* path, const char* what,
                            int error) {
  progress << "testzorvat: cannot " << what << " \"" << path << "\": "
           << (error != 0 ? std::strerror(error) : "stream error") << "\n";
}

int runTestZorvat(unsigned seed, const char* path, std::ostream& progress) {
  std::srand(seed);

  int topology[kDimension] = {TOPO_R, TOPO_R};
  QELcoord scale[kDimension] = {1.0f, 1.0f};
  std::unique_ptr<MultiQEL<int>> index(new MultiQEL<int>(kDimension, kCapacity, topology, scale));
  std::vector<std::array<double, kDimension>> inserted;
  inserted.reserve(kPointCount);

  {
    QELpts scratch = qelAllocPts(1, kDimension);
    struct ScratchGuard {
      QELpts& p;
      ~ScratchGuard() { qelDeallocPts(p); }
    } guard{scratch};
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
  }  // the guard releases the scratch array here

  progress << "KDtree build finished\n";
  progress << "Searching for nearest neighbor..\n";

  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    reportFileError(progress, path, "open", errno);
    return 1;
  }

  std::unique_ptr<QELcoord[]> query(qelAllocPt(kDimension, 0));
  for (int j = 0; j < kQueryCount; ++j) {
    query[0] = drawCoordinate();
    query[1] = drawCoordinate();
    int position = 0;
    double distance = 0;
    const int e = index->NearestNeighbor(query.get(), position, distance);
    assert(e >= 0 && e < kPointCount && "every payload is an insertion number");
    // errno is cleared before the record so that a failure the buffer meets
    // on this record is reported with its own cause.
    errno = 0;
    out << static_cast<double>(query[0]) << " " << static_cast<double>(query[1]) << " \n";
    out << inserted[e][0] << " " << inserted[e][1] << " \n\n";
    if (!out) {
      const int error = errno;
      // The first record's progress number is already out: start a new line.
      if (j > 0) progress << "\n";
      reportFileError(progress, path, "write", error);
      return 1;
    }
    if (j == 0) progress << "0 ";
  }

  // Most of the file is still in the stream's buffer: a full disk or a lost
  // device shows only at the flush, or at the close.
  errno = 0;
  out.flush();
  if (!out) {
    const int error = errno;
    progress << "\n";
    reportFileError(progress, path, "write", error);
    return 1;
  }
  errno = 0;
  out.close();
  if (out.fail()) {
    const int error = errno;
    progress << "\n";
    reportFileError(progress, path, "close", error);
    return 1;
  }
  index.reset();
  return 0;
}

}  // namespace Zorvat
