// kd_search.h: the k-nearest search over a kd-tree: its per-thread state,
// the k-best list, the leaf scan and the descent through split nodes.
//
// A search fills the state below, walks the tree from the root with the
// query's distance to the bounding box, and copies the k best entries out.
// Distances are squared 32-bit floats over the scaled coordinates the tree
// holds; the pruning test compares in double. The state belongs to the thread
// that searches: any number of threads may search at once, the same tree
// included, while no thread changes that tree; within one thread a search is
// not re-entrant. QELkd_tree::qelkSearch, QELkd_leaf::qel_search and
// QELkd_split::qel_search (declared in kd_tree.h) are defined here.
//
// A tree built with buckets of one point is walked over its compact copy (see
// QELkdNodePool) by a loop; any other tree through its node objects, those of
// its own pool called directly and any other node through its virtual
// qel_search. Both walks make the same visits in the same order with the
// same float and double steps, so they give the same answers, ties and
// QELptsVisited.
#ifndef ZORVAT_KD_SEARCH_H
#define ZORVAT_KD_SEARCH_H

#include "QEL.h"
#include "kd_tree.h"

namespace Zorvat {

// The k smallest squared distances seen so far with their point numbers,
// sorted by non-decreasing distance; equal distances keep insertion order.
// Pair capacity is scratch: an insertion into a full list may land there, and
// what lands there is no longer part of the list.
class QELkBest {
 public:
  struct Pair {
    float dist;
    int point_id;
  };

  int capacity;
  int count;
  Pair* entries;  // room pairs (at least capacity + 1), owned
  int room;

  // Requires: k >= 1.
  explicit QELkBest(int k) : capacity(k), count(0), entries(new Pair[k + 1]), room(k + 1) {}
  ~QELkBest() { delete[] entries; }
  QELkBest(const QELkBest&) = delete;  // two owners would free entries twice
  QELkBest& operator=(const QELkBest&) = delete;

  // Empties the list and gives it capacity k. entries is kept when it has
  // room for k + 1 pairs and replaced by a larger array otherwise, so that a
  // list reused from search to search allocates only when k grows.
  // Requires: k >= 1. Throws std::bad_alloc when memory is exhausted; the
  // list is then unchanged.
  void reset(int k);

  // The bound a new point must beat: the last counted distance of a full
  // list, FLT_MAX otherwise.
  float max_dist() const;
  // A single backward shift over at most capacity pairs; allocates nothing.
  void insert(float dist, int id);
};

// QELkd_tree::qelkSearch(q, k, nn_idx, dd, eps) fills nn_idx[0 .. k-1] with
// point numbers of the tree's points and dd[0 .. k-1] with their squared
// distances to q, nearest first; equal distances come out in the order the
// search met them. Positions the search did not fill (only when a visit limit
// stopped it early, or a query with a NaN or infinite coordinate, which finds
// nothing) hold FLT_MAX and -1. A subtree is skipped when its box
// distance times (1 + eps)^2 is not below the current k-th distance, so each
// answer is within a factor 1 + eps of the true one; eps = 0 is exact up to
// float rounding: box distances are updated incrementally in float, so a
// point whose distance lies within a few float steps below the k-th may be
// skipped. A quaternion block's angle comes from a float dot product, which
// resolves angles below about 1e-3 (times the scale) only coarsely.
// Points whose squared distance overflows float (beyond about 1.8e19 scaled
// units) are not lost: when fewer than k points lie within float's range,
// and no visit limit cut the search short, the rest are taken from a scan of
// every point in double (qelWideSquaredDistance), nearest first, and stored
// with their distance rounded to float, +infinity when it is beyond float.
// So a finite query on a tree of points always gets k answers; the scan costs
// one pass over the points, and only such queries make it.
// Requires: q holds dim scaled coordinates; circle coordinates of q and of the
// points lie within one period; quaternion blocks are unit quaternions scaled
// by their factor.
// k < 1 ends the process with status 1 through qelError. k above point_count
// (any k on a tree of no points) writes "k=<k>,poits=<point_count>" to
// standard error, with no line end, and then ends the process through
// qelError, whose report follows on the same line.
// Cost: nothing is allocated once the buffers have grown to the largest
// dimension, k and tree depth searched so far in this thread: the scale and
// topology copies, the list and the compact walk's stack live in buffers of
// the searching thread that its searches reuse (their growth can throw
// std::bad_alloc, before the search has begun), and are released when the
// thread ends. The overflow scan above allocates its own list.

// Search state of this thread, valid only while one qelkSearch runs in it
// (QELptsVisited and the visit limit are in QEL.h). Each thread has its own
// copy, so searches in different threads never meet. The pointers among them
// are null between searches: every search, however it ends, resets them, so
// nothing between searches can reach the reused buffers that they point to
// during one.
extern thread_local int QELkdDim;            // dimension of the tree being searched
extern thread_local QELpt QELkdQ;            // the query, as passed (not copied)
extern thread_local QELpts QELkdPts;         // the tree's points
extern thread_local double QELkdMaxErr;      // (1 + eps)^2
extern thread_local QELkBest* QELkdPointMK;  // the k-best list of the current search
extern thread_local int* QELTopology;        // the search's copy of the tree's topology
// The search's copy of the magnitudes of the tree's scale factors, in double:
// a negative factor measures as its magnitude, circle periods included.
extern thread_local double* QELScale;

// The squared distance between q and p, both in scaled coordinates, under the
// tree's metric formed in double throughout (the circle wrap against
// 2*pi*|scale|, a block's angle from a double dot product), so that it cannot
// overflow or underflow where the float search does. The search uses it for
// points whose float distance overflows; the single-tree index reports such
// distances with it.
// Requires: topology valid for dim; scale holds dim factors.
double qelWideSquaredDistance(int dim, const QELcoord* q, const QELcoord* p, const int* topology,
                              const float* scale);

}  // namespace Zorvat

#endif  // ZORVAT_KD_SEARCH_H
