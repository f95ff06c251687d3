// QEL.h: points, point arrays, topology codes, the one error reporter, the
// axis-aligned rectangle and the search visit limit.
//
// This module is the bottom of the library. A point is a bare pointer to its
// coordinates and never knows its dimension, so every operation takes it as an
// argument. A point array made here owns one contiguous block of coordinates
// through its first entry; reordering always happens in index arrays, never by
// moving entries. The metric itself is evaluated by the trees, the search and
// the growing index, each in its own precision; qelDist here is the plain
// Euclidean one offered to callers.
#ifndef ZORVAT_QEL_H
#define ZORVAT_QEL_H

#include <atomic>
#include <ostream>

#include "topology.h"

namespace Zorvat {

// A coordinate is a 32-bit float.
typedef float QELcoord;
// A point: a pointer to the first of dim coordinates.
typedef QELcoord* QELpt;
// A point array: a pointer to the first of n points.
typedef QELpt* QELpts;

// Topology codes, one per coordinate.
constexpr int TOPO_R = kLineCode;         // real line
constexpr int TOPO_S1 = kCircleCode;      // circle, period 2*pi*scale in scaled coordinates
constexpr int TOPO_P3 = kQuaternionCode;  // one of the four coordinates of a unit-quaternion
                                          // block; q and -q are the same rotation

// Coordinates in one quaternion block.
constexpr int QEL_BLOCK_SIZE = kQuaternionBlockSize;

// 2*pi, the one constant every circle term uses. Circle terms subtract from it
// in double so that the wrap is as exact as the float inputs allow.
constexpr double QEL_TWO_PI = kTwoPi;

// Severity of a report. The underlying type is fixed so that every int is a
// valid severity: qelError treats any value other than QELfatal as a warning.
enum QELerr : int { QELwarning = 0, QELfatal = 1 };

// Squared Euclidean distance, summed in float over coordinates 0 .. dim-1 in
// that order; no square root, topology and scale ignored. 0 for dim <= 0,
// whatever the pointers. The trees and the front ends do not use it: they
// evaluate the mixed metric themselves.
// Requires: p and q hold dim coordinates when dim > 0.
float qelDist(int dim, QELpt p, QELpt q);

// Writes the dim coordinates of p, widened to double, separated by single
// blanks, under the stream's current format; no line end. Nothing for dim <= 0.
// Requires: p holds dim coordinates when dim > 0.
void qelPrintPt(QELpt p, int dim, std::ostream& out);

// A new point of dim coordinates, each equal to value. The caller owns it and
// releases it with qelDeallocPt.
// Throws std::bad_array_new_length for dim < 0, std::bad_alloc when memory is
// exhausted.
QELpt qelAllocPt(int dim, QELcoord value = 0);

// A new array of n points of dim coordinates in one block: entry i points at
// coordinate i*dim of the block, which the array owns through entry 0.
// Coordinates are left unset. Release with qelDeallocPts; never permute or
// reassign the entries.
// An array of n = 0 points still has an entry 0, pointing at an empty block,
// so that qelDeallocPts releases it like any other array.
// Throws std::bad_array_new_length for n < 0 or dim < 0, std::bad_alloc when
// memory is exhausted; nothing is leaked either way.
QELpts qelAllocPts(int n, int dim);

// Releases p (if not null) and sets the caller's pointer to null.
void qelDeallocPt(QELpt& p);

// Releases the coordinate block through entry 0 and then the pointer array,
// and sets the caller's pointer to null. A null array is left alone.
// Requires: points is null or came from qelAllocPts, with entry 0 unchanged.
void qelDeallocPts(QELpts& points);

// A new point holding a copy of the dim coordinates of source; the caller
// owns it and releases it with qelDeallocPt.
// Requires: source holds dim coordinates when dim > 0.
// Throws as qelAllocPt does.
QELpt qelCopyPt(int dim, QELpt source);

// The library's one reporter. Writes "QEL: ERROR------->", the message and
// "<-------------ERROR\n" to standard error for QELfatal and ends the process
// with status 1 (a normal exit, so streams are flushed). For any other
// severity it writes the same frame with WARNING and returns. The message is
// written verbatim, with no line end of its own. A null message is reported as
// an empty one, so the stream never enters its failed state and later reports
// still appear.
void qelError(const char* message, QELerr severity);

// An axis-aligned closed box, lo[i] <= x[i] <= hi[i]. Owns both corners.
// The dimension is not stored: every operation takes it.
class QELorthRect {
 public:
  QELpt lo;  // low corner, owned
  QELpt hi;  // high corner, owned

  // Both corners of dim coordinates, every coordinate 0.
  // Throws as qelAllocPt does, leaking nothing.
  explicit QELorthRect(int dim);
  // Corners copied from the dim coordinates of l and h.
  // Requires: l and h hold dim coordinates when dim > 0.
  QELorthRect(int dim, const QELcoord* l, const QELcoord* h);
  ~QELorthRect();
  // Two rectangles must never share corners: both would release them.
  QELorthRect(const QELorthRect&) = delete;
  QELorthRect& operator=(const QELorthRect&) = delete;

  // True when p lies in the closed box, faces included; always true for
  // dim <= 0. A NaN coordinate fails neither strict test and so does not make
  // p outside. No check that lo[i] <= hi[i].
  // Requires: the corners and p hold dim coordinates when dim > 0.
  bool inside(int dim, QELpt p) const;
};

// Copies the corner values of source into dest. Only values move; dest keeps
// its own arrays.
// Requires: the corners of both hold dim coordinates when dim > 0.
void qelAssignRect(int dim, QELorthRect& dest, const QELorthRect& source);

// Visit limit of the tree search, both 0 at program start. QELptsVisited
// counts the points scanned by leaves in this thread's current search (after
// a search, in the last one of this thread); every search resets it, only the
// search writes it, and each thread has its own. QELmaxPtsVisited is one
// setting for the whole process and stays in force until qelMaxPtsVisit sets
// it again; 0 means no limit.
extern thread_local int QELptsVisited;
extern std::atomic<int> QELmaxPtsVisited;

// Sets the visit limit for every later search of every tree, in every thread.
// 0: no limit; a negative value stops every split node at once. It may be set
// while other threads search: a search under way then goes on with the old
// or the new limit (it reads the limit again as it descends), never with a
// torn value.
void qelMaxPtsVisit(int max_points);

// Checks a topology vector of dim codes: every code is 1, 2 or 3, every
// quaternion block lies wholly inside the dimension, and every run of
// consecutive code-3 coordinates has a length that is a multiple of four.
// Returns null when the vector is valid, otherwise a static text naming the
// first problem found, scanning from coordinate 0 upward. A dimension below 1
// is a problem of its own, and then topology is not read.
// Requires: topology holds dim codes when dim >= 1.
const char* qelTopologyProblem(int dim, const int* topology);

// Checks a scale vector of dim factors against a valid topology vector: every
// factor is finite, and every quaternion block's factor (that of its first
// coordinate, which measures the block) is 0 or at least
// QEL_SMALLEST_BLOCK_SCALE in magnitude. Returns null when the vector is
// valid, otherwise a static text naming the first problem found, from
// coordinate 0 upward. A zero factor makes its coordinates count for nothing
// and a negative one counts as its magnitude, so neither is a problem.
// Requires: qelTopologyProblem(dim, topology) is null; scale holds dim
// factors.
const char* qelScaleProblem(int dim, const int* topology, const float* scale);

// The smallest magnitude of a quaternion block's nonzero factor. Below it the
// squared angles of the float search fall under the smallest normal float
// (an angle of 1e-3 times the factor, squared), so that most blocks would
// measure 0 from one another and the answers would be arbitrary.
constexpr float QEL_SMALLEST_BLOCK_SCALE = 1e-16f;

}  // namespace Zorvat

#endif  // ZORVAT_QEL_H
