// kd_search.h: the k-nearest search over a kd-tree: its process-wide state,
// the k-best list, the leaf scan and the descent through split nodes.
//
// A search fills the state below, walks the tree from the root with the
// query's distance to the bounding box, and copies the k best entries out.
// Distances are squared 32-bit floats over the scaled coordinates the tree
// holds; the pruning test compares in double. The search is neither
// re-entrant nor thread-safe: only one may run in a process at a time, on any
// tree. QELkd_tree::qelkSearch, QELkd_leaf::qel_search and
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
// Requires: q holds dim scaled coordinates; circle coordinates of q and of the
// points lie within one period; quaternion blocks are unit quaternions scaled
// by their factor.
// k < 1 ends the process with status 1 through qelError. k above point_count
// (any k on a tree of no points) writes "k=<k>,poits=<point_count>" to
// standard error and then ends the process through qelError.
// Cost: nothing is allocated once the buffers have grown to the largest
// dimension, k and tree depth searched so far: the scale and topology
// copies, the list and the compact walk's stack live in buffers of this
// module that every search reuses (their growth can throw std::bad_alloc,
// before the search has begun).

// Search state, valid only while one qelkSearch runs (QELptsVisited and the
// visit limit are in QEL.h). The pointers among them are null between
// searches: every search, however it ends, resets them, so nothing between
// searches can reach the reused buffers that they point to during one.
extern int QELkdDim;            // dimension of the tree being searched
extern QELpt QELkdQ;            // the query, as passed (not copied)
extern QELpts QELkdPts;         // the tree's points
extern double QELkdMaxErr;      // (1 + eps)^2
extern QELkBest* QELkdPointMK;  // the k-best list of the current search
extern int* QELTopology;        // the search's copy of the tree's topology
extern double* QELScale;        // the search's copy of the tree's scale, in double

}  // namespace Zorvat

#endif  // ZORVAT_KD_SEARCH_H
