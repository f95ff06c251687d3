// kd_tree.h: the kd-tree object, its nodes and its construction over mixed
// topologies.
//
// A tree refers to its caller's point array without owning it and builds its
// hierarchy by permuting its own index array in place: leaves point into that
// array and own nothing. Cuts treat every coordinate as a plain number; a cut
// on a quaternion-block coordinate also records the cell's bounds along the
// block's other three coordinates, which the search needs to bound the
// distance to a child's cell in four dimensions. A built tree keeps its nodes
// in a pool of a few blocks, a copy of its points in the order of its index
// array, and, for buckets of one point, a compact copy of its split nodes
// that the search walks instead of the node objects. The search itself lives
// in kd_search.cpp.
#ifndef ZORVAT_KD_TREE_H
#define ZORVAT_KD_TREE_H

#include <cstddef>
#include <cstdint>

#include "QEL.h"
#include "kd_split.h"

namespace Zorvat {

// The abstract index: anything that answers k-nearest queries.
class QELpointSet {
 public:
  virtual ~QELpointSet();
  // Fills nn_idx and dd with the k nearest points to q (point numbers and
  // squared distances), nearest first; eps bounds the relative error.
  virtual void qelkSearch(QELpt q, int k, int* nn_idx, float* dd, double eps) = 0;
};

// A node of the hierarchy, handled only through this base.
class QELkd_node {
 public:
  virtual ~QELkd_node();
  // One step of the search, given the squared distance from the query to the
  // node's cell (a lower bound). Valid only inside qelkSearch.
  virtual void qel_search(float box_dist) = 0;

  // True for a node that a tree's data constructor placed in its node pool,
  // false for every node made with new. A pool node's memory goes with its
  // pool, so its owner runs its destructor instead of deleting it; either
  // way the node's destructor releases its own children by the same rule.
  bool in_pool = false;
};

// A bucket of points: count consecutive entries of the owning tree's
// point_index. Owns nothing.
class QELkd_leaf : public QELkd_node {
 public:
  int count;
  int* indices;

  QELkd_leaf(int n, int* idx) : count(n), indices(idx) {}
  ~QELkd_leaf() override;
  void qel_search(float box_dist) override;
};

// A cut along cut_coord at cut_value. The low child's cell is this cell with
// its high bound along cut_coord replaced by cut_value, the high child's with
// its low bound replaced. Children are never null: an empty side is
// KD_TRIVIAL. Every split node owns both children (except KD_TRIVIAL),
// whoever made either of them: a child made with new is deleted, a child in
// a node pool has its destructor run in place and its memory left to the
// pool. So a root made by hand over built children, or a child made by hand
// under a built node, is released exactly once.
class QELkd_split : public QELkd_node {
 public:
  int cut_coord;
  float cut_value;
  float lo_bound;  // this cell's bounds along cut_coord, before the cut
  float hi_bound;
  // Filled only when cut_coord carries topology code 3: the block's other
  // three coordinates in ascending order, and this cell's low and high bound
  // along each of them, pair by pair. (Placed here so that the node keeps
  // its size beside in_pool.)
  int block_coords[3];
  QELkd_node* lo_child;
  QELkd_node* hi_child;
  float block_bounds[6];

  QELkd_split(int cd, float cv, float lv, float hv, QELkd_node* lc, QELkd_node* hc)
      : cut_coord(cd), cut_value(cv), lo_bound(lv), hi_bound(hv), lo_child(lc), hi_child(hc) {}
  // Releases lo_child, then hi_child, each unless it is null or KD_TRIVIAL:
  // deleted when made with new, destroyed in place when in a pool.
  ~QELkd_split() override;
  QELkd_split(const QELkd_split&) = delete;  // children have one owner
  QELkd_split& operator=(const QELkd_split&) = delete;
  void qel_search(float box_dist) override;
};

// Storage for the nodes that a tree's data constructor builds: leaves in one
// array and split nodes in another, each in the order the build makes them.
// A split node's slot is taken before its children are built, so the split
// nodes of a subtree lie together, its low side first, and the leaves lie in
// the order of their stretches of point_index. Further blocks are added only
// when a build makes more nodes than the first blocks hold (never for the
// bucket size 1 and sliding midpoint of the single-tree index on finite
// points, which make exactly n leaves and n - 1 split nodes). Every node it
// makes has in_pool set. Destroying the pool releases the memory of every
// node at once and runs no node's destructor: the tree first walks its
// hierarchy from the root, so that nodes made by hand among built ones are
// released too.
class QELkdNodePool {
 public:
  // First blocks with room for leaf_room leaves and split_room split nodes
  // (at least one of each). Throws std::bad_alloc, leaking nothing.
  QELkdNodePool(int leaf_room, int split_room);
  ~QELkdNodePool();
  QELkdNodePool(const QELkdNodePool&) = delete;  // two owners would free the blocks twice
  QELkdNodePool& operator=(const QELkdNodePool&) = delete;

  // A new leaf in the pool. Throws std::bad_alloc when a further block is
  // needed and memory is exhausted.
  QELkd_leaf* make_leaf(int n, int* idx);
  // Room for one split node, to be constructed there with placement new;
  // throws as make_leaf does.
  void* reserve_split();

  // True when node lies in the first block of leaves (then it is a leaf of
  // this pool), or of split nodes (then it is a split node of this pool).
  // The search uses these to call a node of its own tree directly.
  bool in_first_leaves(const QELkd_node* node) const { return leaves_.first_holds(node); }
  bool in_first_splits(const QELkd_node* node) const { return splits_.first_holds(node); }
  // The first blocks, as the search records them: start and length in bytes.
  std::uintptr_t first_leaves() const { return leaves_.first_start(); }
  std::size_t first_leaf_bytes() const { return leaves_.first_bytes; }
  std::uintptr_t first_splits() const { return splits_.first_start(); }
  std::size_t first_split_bytes() const { return splits_.first_bytes; }

  // The compact copy of the hierarchy that the search follows. It exists
  // when the build made a full binary tree of one-point leaves in the first
  // blocks (n leaves and n - 1 split nodes: buckets of one point with the
  // sliding midpoint on finite points make exactly that) with dim at most
  // 2^kCompactCoordBits and n below 2^(31 - kCompactCoordBits). Entry i
  // describes the split node in slot i of the first block. The split nodes'
  // slots follow the hierarchy in preorder, so the low child of split node i
  // (when it is a split node) is split node i + 1 and the high child split
  // node i + low_count, and a node whose stretch of point_index starts at
  // position f has its low side at f and its high side at f + low_count; a
  // side of one point is a leaf. The bounds of a node's cell, which the split
  // node stores, are the bounding box narrowed by the cuts above it, and the
  // search keeps that box as it descends. So eight bytes per split node
  // carry what the descent reads, where the node objects take a cache line.
  struct Compact {
    float cut_value;
    std::uint32_t packed;  // low_count << kCompactCoordBits | cut_coord
  };
  static constexpr int kCompactCoordBits = 6;
  // Null when the build made no compact copy.
  const Compact* compact() const { return compact_; }
  // The number of split nodes on the longest path from the root.
  int depth() const { return depth_; }

  // For the builder. begin_compact makes room for the copy when a build of n
  // points of dim coordinates with that bucket size may have one (throws
  // std::bad_alloc, leaving none); record_compact fills the entry of the
  // split node at slot, or gives the copy up when the slot lies beyond the
  // first block; end_compact keeps the copy only when the hierarchy turned
  // out as the copy needs. note_depth records a path of depth split nodes.
  void begin_compact(int n, int dim, int bucket_size);
  void record_compact(const void* slot, float cut_value, int cut_coord, int low_count);
  void end_compact(int n);
  void note_depth(int depth) {
    if (depth > depth_) depth_ = depth;
  }

 private:
  struct Chunk;  // a further block, in a chain
  // One kind of node: its first block, the free part of the current block
  // and the chain of further blocks.
  struct Lane {
    std::size_t object_size;
    char* first;
    std::size_t first_bytes;
    char* free;
    char* end;
    Chunk* extra;
    std::size_t made;  // objects placed so far, for the size of a further block

    bool first_holds(const void* p) const {
      return reinterpret_cast<std::uintptr_t>(p) - first_start() < first_bytes;
    }
    std::uintptr_t first_start() const { return reinterpret_cast<std::uintptr_t>(first); }
  };
  static void* take(Lane& lane);
  static void release(Lane& lane);

  Lane leaves_;
  Lane splits_;
  Compact* compact_ = nullptr;  // owned, split_room entries
  int depth_ = 0;
};

// The one shared empty leaf: count 0, indices at a private one-entry array.
// Created by the first SkeletonTree of the process (once, whichever thread
// gets there first), shared by every tree, never freed.
extern QELkd_leaf* KD_TRIVIAL;

// Construction state of this thread, valid only while one data constructor
// runs in it: a copy of the topology vector, and each coordinate's position
// (0 to 3) within its quaternion block (0 outside blocks). Each thread has
// its own, so that trees may be built in several threads at once.
extern thread_local int* TreeTopology;
extern thread_local int* TreeP3Topology;

// The number of redone cuts on one path from which the builders redo a cut
// at the median instead of by the sliding midpoint. A redone cut is one
// whose rule left every point on one side without shrinking the cell (see
// rkd_tree); redone by the sliding midpoint it may peel off a single point
// and leave the cell as it was, so a chain of them could be as long as the
// point count. The median (kd_split) halves the points instead. Every other
// cut divides the points or shrinks the cell (the midpoint rules' by half at
// least, so that their paths end where float resolution does, a few hundred
// cuts per coordinate), and ordinary trees, however deep, never meet this
// limit: they are built by their rule alone.
constexpr int QEL_MAX_RULE_DEPTH = 1024;

class QELkd_tree : public QELpointSet {
 public:
  int dim;
  int point_count;
  float* scale;      // own copy of the scale vector (null in a skeleton)
  int* topology;     // own copy of the topology vector (null in a skeleton)
  int bucket_size;
  QELpts points;     // the caller's points: referred to, never freed
  int* point_index;  // owned; permuted during the build
  QELkd_node* root;  // owned; null until a build has run
  QELpt box_lo;      // bounding box of all points, owned
  QELpt box_hi;
  // The coordinates of the points in the order of point_index: entry p * dim
  // holds the dim coordinates of points[point_index[p]], so that a leaf reads
  // its bucket from one stretch of memory. Owned; null in a skeleton.
  QELcoord* point_coords;
  // The nodes the data constructor built, owned; null in a skeleton.
  QELkdNodePool* node_pool;

  // A skeleton: identity point_index, no points, root, box or vectors.
  QELkd_tree(int n, int dd, int bs);
  // Builds a tree over pa[0] .. pa[n-1]. The points must stay alive and
  // unchanged for the tree's life (the leaves read point_coords, a copy made
  // during the build); scale and topology are copied. The hierarchy is the
  // one rkd_tree builds from the same input, node for node, but its nodes
  // live in node_pool, and the search follows the pool's compact copy of
  // them where there is one: the nodes, point_index and point_coords must
  // not be changed after the build (installing a different root by hand is
  // fine; the search then walks the nodes).
  // Requires: bs >= 1 (a smaller bucket size builds as 1).
  // The topology vector and dd are checked first, for every n and before
  // anything is allocated: a vector that qelTopologyProblem rejects (dd below
  // 1 included) ends the process with status 1 through qelError, with that
  // function's text. With
  // n = 0 the tree stays a skeleton holding pa and the rule is not looked at;
  // otherwise a rule value outside 0 .. 5 ends the process with "Illegal
  // splitting method" before any node is built.
  // The scale vector is checked next, with qelScaleProblem: a NaN or
  // infinite factor, or a block factor too small to measure, ends the
  // process with status 1 in the same way.
  // Every build terminates: a rule's cut that leaves one side empty without
  // shrinking the other side's cell is replaced by the sliding midpoint, and
  // a cell that no cut can divide (coordinates that are NaN, or infinite with
  // a NaN midpoint) becomes one leaf, whatever its size. Its depth is
  // bounded (see QEL_MAX_RULE_DEPTH).
  // Throws std::bad_array_new_length for n < 0 and std::bad_alloc when memory
  // is exhausted; nothing is leaked and TreeTopology and TreeP3Topology are
  // left null.
  QELkd_tree(QELpts pa, int n, int dd, const float* scale, const int* topology, int bs, QELsplitRule split);
  // Releases root and, through it, the whole hierarchy, by the rule of
  // QELkd_split (a root made by hand is deleted, a built one destroyed in
  // place), then the node pool's memory, then point_index, box_lo, box_hi,
  // topology, scale and point_coords. Built nodes that a hand-made change
  // cut off from the root are freed with the pool without their destructors.
  // The caller's points are not read.
  ~QELkd_tree() override;
  QELkd_tree(const QELkd_tree&) = delete;  // two owners would free one hierarchy twice
  QELkd_tree& operator=(const QELkd_tree&) = delete;

  // The first step of both constructors.
  void SkeletonTree(int n, int dd, int bs);

  // k-nearest search; see kd_search.h.
  void qelkSearch(QELpt q, int k, int* nn_idx, float* dd, double eps) override;
};

// Builds the subtree over the n entries of idx, whose cell is bnd_box, with
// the splitter's cuts: KD_TRIVIAL for n = 0, one leaf sharing idx for n <= bsp
// (or n = 1), otherwise a split node made after its two children. The box is
// narrowed for each child and restored before returning; when an allocation
// fails the exception passes with nothing leaked and the box may be left
// narrowed. A cut that leaves one side empty and the other with an unshrunk
// cell is redone with sl_midpt_split, and a cell that not even that divides
// becomes one leaf. Once QEL_MAX_RULE_DEPTH cuts on the path from bnd_box's
// cell have been redone, a further cut to redo is redone by kd_split.
// Requires: TreeTopology and TreeP3Topology hold the vectors of this build
// (the data constructor sets them); the n indexed points lie in bnd_box.
QELkd_node* rkd_tree(QELpts pa, int* idx, int n, int dim, int bsp, QELorthRect& bnd_box,
                     QELsplitFunction splitter);

}  // namespace Zorvat

#endif  // ZORVAT_KD_TREE_H
