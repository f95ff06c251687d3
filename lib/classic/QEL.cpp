#include "QEL.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>

namespace Zorvat {

// ---- points ----------------------------------------------------------------

float qelDist(int dim, QELpt p, QELpt q) {
  float sum = 0;
  for (int i = 0; i < dim; ++i) {
    const float d = p[i] - q[i];
    sum += d * d;
  }
  return sum;
}

void qelPrintPt(QELpt p, int dim, std::ostream& out) {
  for (int i = 0; i < dim; ++i) {
    if (i > 0) out << " ";
    out << static_cast<double>(p[i]);
  }
}

QELpt qelAllocPt(int dim, QELcoord value) {
  if (dim < 0) throw std::bad_array_new_length();
  QELpt p = new QELcoord[dim];
  for (int i = 0; i < dim; ++i) p[i] = value;
  return p;
}

QELpts qelAllocPts(int n, int dim) {
  if (n < 0 || dim < 0) throw std::bad_array_new_length();
  // The product is formed in size_t: n * dim in int can overflow for large
  // capacities, and the offsets below would then be undefined.
  const std::size_t block_size = static_cast<std::size_t>(n) * static_cast<std::size_t>(dim);
  // An empty array still gets entry 0, pointing at an empty block, so that
  // qelDeallocPts releases it through entry 0 like every other array.
  const int entry_count = n > 0 ? n : 1;
  std::unique_ptr<QELpt[]> entries(new QELpt[entry_count]);
  QELpt block = new QELcoord[block_size];  // if this throws, entries is freed
  for (int i = 0; i < entry_count; ++i)
    entries[i] = block + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim);
  return entries.release();
}

void qelDeallocPt(QELpt& p) {
  delete[] p;
  p = nullptr;
}

void qelDeallocPts(QELpts& points) {
  if (points == nullptr) return;
  delete[] points[0];
  delete[] points;
  points = nullptr;
}

QELpt qelCopyPt(int dim, QELpt source) {
  QELpt p = qelAllocPt(dim);
  for (int i = 0; i < dim; ++i) p[i] = source[i];
  return p;
}

// ---- error reporting ---------------------------------------------------------

void qelError(const char* message, QELerr severity) {
  // Inserting a null string would put std::cerr into its failed state and
  // silence every later report, so a null message is written as empty.
  if (message == nullptr) message = "";
  if (severity == QELfatal) {
    std::cerr << "QEL: ERROR------->" << message << "<-------------ERROR\n";
    std::exit(1);
  }
  std::cerr << "QEL: WARNING----->" << message << "<-------------WARNING\n";
}

// ---- rectangles ------------------------------------------------------------

QELorthRect::QELorthRect(int dim) : lo(nullptr), hi(nullptr) {
  std::unique_ptr<QELcoord[]> l(qelAllocPt(dim));
  hi = qelAllocPt(dim);
  lo = l.release();
}

QELorthRect::QELorthRect(int dim, const QELcoord* l, const QELcoord* h) : QELorthRect(dim) {
  for (int i = 0; i < dim; ++i) {
    lo[i] = l[i];
    hi[i] = h[i];
  }
}

QELorthRect::~QELorthRect() {
  qelDeallocPt(lo);
  qelDeallocPt(hi);
}

bool QELorthRect::inside(int dim, QELpt p) const {
  for (int i = 0; i < dim; ++i) {
    if (p[i] < lo[i]) return false;
    if (p[i] > hi[i]) return false;
  }
  return true;
}

void qelAssignRect(int dim, QELorthRect& dest, const QELorthRect& source) {
  for (int i = 0; i < dim; ++i) {
    dest.lo[i] = source.lo[i];
    dest.hi[i] = source.hi[i];
  }
}

// ---- visit limit -------------------------------------------------------------

thread_local int QELptsVisited = 0;
std::atomic<int> QELmaxPtsVisited{0};

void qelMaxPtsVisit(int max_points) { QELmaxPtsVisited.store(max_points, std::memory_order_relaxed); }

// ---- topology vectors ---------------------------------------------------------

const char* qelTopologyProblem(int dim, const int* topology) {
  if (dim < 1) return "dimension must be at least 1";
  int run = 0;  // length of the current run of code-3 coordinates
  for (int i = 0; i < dim; ++i) {
    const int code = topology[i];
    if (code != TOPO_R && code != TOPO_S1 && code != TOPO_P3)
      return "topology code other than 1, 2 or 3";
    if (code == TOPO_P3) {
      ++run;
    } else {
      if (run % QEL_BLOCK_SIZE != 0) return "run of code-3 coordinates not a multiple of four";
      run = 0;
    }
  }
  // A run that reaches the end short of a whole block is a block that runs
  // past the dimension.
  if (run % QEL_BLOCK_SIZE != 0) return "quaternion block runs past the dimension";
  return nullptr;
}

const char* qelScaleProblem(int dim, const int* topology, const float* scale) {
  // Blocks are located by the same walk as everywhere: a code 3 starts a
  // block that covers the next three coordinates, whatever they say, and is
  // measured with the factor of its first coordinate.
  int block_end = 0;  // the first coordinate after the current block
  for (int i = 0; i < dim; ++i) {
    if (!std::isfinite(scale[i])) return "scale factor that is NaN or infinite";
    if (i < block_end || topology[i] != TOPO_P3) continue;
    block_end = i + QEL_BLOCK_SIZE;
    const float magnitude = std::fabs(scale[i]);
    if (magnitude != 0 && magnitude < QEL_SMALLEST_BLOCK_SCALE)
      return "quaternion block scale factor below 1e-16 in magnitude (its squared angles would underflow)";
  }
  return nullptr;
}

}  // namespace Zorvat
