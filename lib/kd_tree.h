// kd_tree.h: the kd-tree object, its nodes and its construction over mixed
// topologies.
//
// A tree refers to its caller's point array without owning it and builds its
// hierarchy by permuting its own index array in place: leaves point into that
// array and own nothing. Cuts treat every coordinate as a plain number; a cut
// on a quaternion-block coordinate also records the cell's bounds along the
// block's other three coordinates, which the search needs to bound the
// distance to a child's cell in four dimensions. The search itself lives in
// kd_search.cpp.
#ifndef ZORVAT_KD_TREE_H
#define ZORVAT_KD_TREE_H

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
// KD_TRIVIAL. Owns both children (except KD_TRIVIAL).
class QELkd_split : public QELkd_node {
 public:
  int cut_coord;
  float cut_value;
  float lo_bound;  // this cell's bounds along cut_coord, before the cut
  float hi_bound;
  QELkd_node* lo_child;
  QELkd_node* hi_child;
  // Filled only when cut_coord carries topology code 3: the block's other
  // three coordinates in ascending order, and this cell's low and high bound
  // along each of them, pair by pair.
  int block_coords[3];
  float block_bounds[6];

  QELkd_split(int cd, float cv, float lv, float hv, QELkd_node* lc, QELkd_node* hc)
      : cut_coord(cd), cut_value(cv), lo_bound(lv), hi_bound(hv), lo_child(lc), hi_child(hc) {}
  // Destroys lo_child, then hi_child, each unless it is null or KD_TRIVIAL.
  ~QELkd_split() override;
  QELkd_split(const QELkd_split&) = delete;  // children have one owner
  QELkd_split& operator=(const QELkd_split&) = delete;
  void qel_search(float box_dist) override;
};

// The one shared empty leaf: count 0, indices at a private one-entry array.
// Created by the first SkeletonTree, shared by every tree, never freed.
extern QELkd_leaf* KD_TRIVIAL;

// Construction state, valid only while one data constructor runs: a copy of
// the topology vector, and each coordinate's position (0 to 3) within its
// quaternion block (0 outside blocks).
extern int* TreeTopology;
extern int* TreeP3Topology;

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

  // A skeleton: identity point_index, no points, root, box or vectors.
  QELkd_tree(int n, int dd, int bs);
  // Builds a tree over pa[0] .. pa[n-1]. The points must stay alive and
  // unchanged for the tree's life; scale and topology are copied.
  // Requires: bs >= 1 (a smaller bucket size builds as 1).
  // The topology vector and dd are checked first, for every n and before
  // anything is allocated: a vector that qelTopologyProblem rejects (dd below
  // 1 included) ends the process with status 1 through qelError, with that
  // function's text. With n = 0 the tree stays a skeleton holding pa and the
  // rule is not looked at; otherwise a rule value outside 0 .. 5 ends the
  // process with "Illegal splitting method" before any node is built.
  // Every build terminates: a rule's cut that leaves one side empty without
  // shrinking the other side's cell is replaced by the sliding midpoint, and
  // a cell that no cut can divide (coordinates that are NaN, or infinite with
  // a NaN midpoint) becomes one leaf, whatever its size.
  // Throws std::bad_array_new_length for n < 0 and std::bad_alloc when memory
  // is exhausted; nothing is leaked and TreeTopology and TreeP3Topology are
  // left null.
  QELkd_tree(QELpts pa, int n, int dd, float* scale, int* topology, int bs, QELsplitRule split);
  // Destroys root, then releases point_index, box_lo, box_hi, topology and
  // scale. The caller's points are not read.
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
// becomes one leaf.
// Requires: TreeTopology and TreeP3Topology hold the vectors of this build
// (the data constructor sets them); the n indexed points lie in bnd_box.
QELkd_node* rkd_tree(QELpts pa, int* idx, int n, int dim, int bsp, QELorthRect& bnd_box,
                     QELsplitFunction splitter);

}  // namespace Zorvat

#endif  // ZORVAT_KD_TREE_H
