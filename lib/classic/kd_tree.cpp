#include "kd_tree.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "kdgeom.h"
#include "rule_steps.h"

namespace Zorvat {

// ---- nodes --------------------------------------------------------------------

// The abstract bases' destructors live here so that their vtables are emitted
// in this one object file.
QELpointSet::~QELpointSet() {}

QELkd_node::~QELkd_node() {}

// A leaf's indices belong to the tree's point_index.
QELkd_leaf::~QELkd_leaf() {}

// Releases a node its owner holds, by who made it: a node made with new is
// deleted; a node in a pool only has its destructor run, since its memory
// belongs to the pool. Either destructor releases the node's own children
// the same way, so a hierarchy mixing both kinds is released node by node.
static void releaseNode(QELkd_node* node) {
  if (node == nullptr || node == KD_TRIVIAL) return;
  if (node->in_pool)
    node->~QELkd_node();
  else
    delete node;
}

QELkd_split::~QELkd_split() {
  releaseNode(lo_child);
  releaseNode(hi_child);
}

// The shared empty leaf points here, so that even its indices are a valid
// array.
static int IDX_TRIVIAL[1] = {0};

QELkd_leaf* KD_TRIVIAL = nullptr;
// Guards the one creation of KD_TRIVIAL; a thread that passes it sees the
// leaf that whichever thread came first made.
static std::once_flag trivial_once;

thread_local int* TreeTopology = nullptr;
thread_local int* TreeP3Topology = nullptr;

// ---- node pool ----------------------------------------------------------------

// A further block: this header, then room for its objects. The header is as
// large as the strictest alignment, so the objects after it are aligned.
struct QELkdNodePool::Chunk {
  Chunk* next;
};
static_assert(sizeof(void*) <= alignof(std::max_align_t), "a chunk header fits its slot");
static constexpr std::size_t kChunkHeader = alignof(std::max_align_t);
// Further blocks hold half as many objects as were made before them, and at
// least this many.
static constexpr std::size_t kSmallestChunk = 64;

QELkdNodePool::QELkdNodePool(int leaf_room, int split_room) {
  const std::size_t leaf_count = static_cast<std::size_t>(std::max(leaf_room, 1));
  const std::size_t split_count = static_cast<std::size_t>(std::max(split_room, 1));
  std::unique_ptr<char[]> leaf_block(new char[leaf_count * sizeof(QELkd_leaf)]);
  char* const split_block = new char[split_count * sizeof(QELkd_split)];
  char* const leaf_start = leaf_block.release();  // nothing below allocates
  leaves_ = {sizeof(QELkd_leaf), leaf_start, leaf_count * sizeof(QELkd_leaf), leaf_start,
             leaf_start + leaf_count * sizeof(QELkd_leaf), nullptr, 0};
  splits_ = {sizeof(QELkd_split), split_block, split_count * sizeof(QELkd_split), split_block,
             split_block + split_count * sizeof(QELkd_split), nullptr, 0};
}

QELkdNodePool::~QELkdNodePool() {
  release(leaves_);
  release(splits_);
  delete[] compact_;
}

void QELkdNodePool::begin_compact(int n, int dim, int bucket_size) {
  const bool possible = bucket_size <= 1 && n >= 2 && dim <= (1 << kCompactCoordBits) &&
                        n < (1 << (31 - kCompactCoordBits));
  if (!possible) return;
  compact_ = new Compact[splits_.first_bytes / sizeof(QELkd_split)];
}

void QELkdNodePool::record_compact(const void* slot, float cut_value, int cut_coord, int low_count) {
  if (compact_ == nullptr) return;
  if (!splits_.first_holds(slot)) {
    delete[] compact_;
    compact_ = nullptr;
    return;
  }
  const std::size_t i = (reinterpret_cast<std::uintptr_t>(slot) - splits_.first_start()) / sizeof(QELkd_split);
  compact_[i].cut_value = cut_value;
  compact_[i].packed =
      static_cast<std::uint32_t>(low_count) << kCompactCoordBits | static_cast<std::uint32_t>(cut_coord);
}

void QELkdNodePool::end_compact(int n) {
  if (compact_ == nullptr) return;
  const bool full = leaves_.made == static_cast<std::size_t>(n) && splits_.made == static_cast<std::size_t>(n) - 1 &&
                    leaves_.extra == nullptr && splits_.extra == nullptr;
  if (full) return;
  delete[] compact_;
  compact_ = nullptr;
}

void* QELkdNodePool::take(Lane& lane) {
  if (static_cast<std::size_t>(lane.end - lane.free) < lane.object_size) {
    const std::size_t count = std::max(lane.made / 2, kSmallestChunk);
    char* const block = new char[kChunkHeader + count * lane.object_size];
    lane.extra = new (block) Chunk{lane.extra};
    lane.free = block + kChunkHeader;
    lane.end = lane.free + count * lane.object_size;
  }
  void* const place = lane.free;
  lane.free += lane.object_size;
  ++lane.made;
  return place;
}

void QELkdNodePool::release(Lane& lane) {
  delete[] lane.first;
  lane.first = nullptr;
  for (Chunk* chunk = lane.extra; chunk != nullptr;) {
    Chunk* const next = chunk->next;
    delete[] reinterpret_cast<char*>(chunk);
    chunk = next;
  }
  lane.extra = nullptr;
}

QELkd_leaf* QELkdNodePool::make_leaf(int n, int* idx) {
  QELkd_leaf* const leaf = new (take(leaves_)) QELkd_leaf(n, idx);
  leaf->in_pool = true;
  return leaf;
}

void* QELkdNodePool::reserve_split() { return take(splits_); }

namespace {

// Owns a subtree until it is handed to its parent, so that a failed
// allocation further on releases it. KD_TRIVIAL is never owned.
class NodeOwner {
 public:
  explicit NodeOwner(QELkd_node* node) : node_(node) {}
  ~NodeOwner() {
    if (node_ != KD_TRIVIAL) delete node_;
  }
  NodeOwner(const NodeOwner&) = delete;  // one subtree, one owner
  NodeOwner& operator=(const NodeOwner&) = delete;
  QELkd_node* get() const { return node_; }
  QELkd_node* release() {
    QELkd_node* node = node_;
    node_ = nullptr;
    return node;
  }

 private:
  QELkd_node* node_;
};

// Owns the construction state for the length of one build: allocates
// TreeTopology, then TreeP3Topology, and releases them in the same order,
// leaving both null, when the build ends or an exception passes.
class BuildState {
 public:
  explicit BuildState(int dim) {
    std::unique_ptr<int[]> topology(new int[dim]);
    TreeP3Topology = new int[dim];
    TreeTopology = topology.release();
  }
  ~BuildState() { release(); }
  BuildState(const BuildState&) = delete;  // the globals have one owner
  BuildState& operator=(const BuildState&) = delete;
  void release() {
    delete[] TreeTopology;
    TreeTopology = nullptr;
    delete[] TreeP3Topology;
    TreeP3Topology = nullptr;
  }
};

}  // namespace

// ---- the builder ---------------------------------------------------------------

// True when a cut that sends low_count of n points low leaves the one
// non-empty child with its parent's cell (or a larger one) and all the
// points: the recursion would then repeat the same cell forever. Written with
// negations so that a NaN cut or bound counts as not shrinking.
static bool cutDoesNotShrink(int n, int low_count, QELcoord cut_value, QELcoord lo, QELcoord hi) {
  if (low_count == 0) return !(cut_value > lo);
  if (low_count == n) return !(cut_value < hi);
  return false;
}

// A quaternion-block node records the block's other three coordinates in
// ascending order, with the cell's bounds along each: the search needs them
// to bound the distance to a child's cell in the block's four dimensions.
static void recordBlock(QELkd_split& node, const QELorthRect& cell) {
  if (TreeTopology[node.cut_coord] != TOPO_P3) return;
  const int first = node.cut_coord - TreeP3Topology[node.cut_coord];
  int slot = 0;
  for (int c = first; c < first + QEL_BLOCK_SIZE; ++c) {
    if (c == node.cut_coord) continue;
    node.block_coords[slot] = c;
    node.block_bounds[2 * slot] = cell.lo[c];
    node.block_bounds[2 * slot + 1] = cell.hi[c];
    ++slot;
  }
}

// The one recursion of both builders, over the stretch first .. first+m-1 of
// the cells' positions (the whole point set at the root). box is the cell,
// narrowed and restored around each child; depth counts the split nodes
// above the stretch, and unshrunk those of them whose rule's cut was redone.
// Cells says where the points are read and how the nodes are made:
//   Owner              holds a child until its parent is made
//   bucket_size()      the largest stretch that is a leaf
//   cut(rule, first, m, box, cut_coord, cut_value, low_count)
//                      runs a splitting rule on the stretch
//   settle(first, m)   the cut stands: the stretch takes the rule's order
//   leaf(first, m)     a leaf over the settled stretch
//   reserve()          room for a split node, taken before its children
//   enter(depth)       the children of a node are built at this depth
//   split(slot, cut_coord, cut_value, lo, hi, lo_child, hi_child, low_count)
//                      the split node, made after its children
// Every decision is made here, so the two builders' hierarchies are the same
// by construction; the cells differ only in where points and nodes live.
template <class Cells>
static QELkd_node* buildCell(Cells& cells, QELsplitFunction rule, int first, int m, QELorthRect& box, int depth,
                             int unshrunk) {
  // A cell of one point is a leaf whatever the bucket size, so that a bucket
  // size below 1 builds as 1 instead of splitting a single point forever.
  if (m <= cells.bucket_size() || m <= 1) {
    if (m == 0) return KD_TRIVIAL;
    cells.settle(first, m);
    return cells.leaf(first, m);
  }

  // Set before the rule runs, so that a rule that leaves an output unset
  // never makes the builder read an indeterminate value.
  int cut_coord = 0;
  QELcoord cut_value = 0;
  int low_count = 0;
  cells.cut(rule, first, m, box, cut_coord, cut_value, low_count);
  // The midpoint and fair rules may put every point on one side with a cut on
  // the cell's own bound (identical points, a cell whose other sides are 0, a
  // midpoint that rounds onto a bound). Such a cell is split again by the
  // sliding midpoint, which puts at least one point on each side of any
  // NaN-free cell; every cut that does divide the cell is kept as the rule
  // made it. The rules' own cuts shrink the cell by a fraction of its side
  // (or halve its points), so a path of them ends where float resolution
  // does; only redone cuts could follow one another without shrinking
  // anything, each peeling off one point. From QEL_MAX_RULE_DEPTH of them on
  // one path they are made at the median, which halves the points whatever
  // their values; ordinary inputs never come near that many.
  const bool redone = cutDoesNotShrink(m, low_count, cut_value, box.lo[cut_coord], box.hi[cut_coord]);
  if (redone) {
    const QELsplitFunction again = unshrunk >= QEL_MAX_RULE_DEPTH ? kd_split : sl_midpt_split;
    cells.cut(again, first, m, box, cut_coord, cut_value, low_count);
    // Only NaN coordinates, or infinite ones whose midpoint is NaN, defeat
    // the sliding midpoint too: no cut divides such a cell, so it becomes one
    // leaf, larger than the bucket size.
    if (low_count == 0 || low_count == m) {
      cells.settle(first, m);
      return cells.leaf(first, m);
    }
  }
  const int below = redone ? unshrunk + 1 : unshrunk;
  void* const slot = cells.reserve();
  cells.settle(first, m);

  const QELcoord lo = box.lo[cut_coord];
  const QELcoord hi = box.hi[cut_coord];
  cells.enter(depth + 1);

  box.hi[cut_coord] = cut_value;
  typename Cells::Owner lo_child(buildCell(cells, rule, first, low_count, box, depth + 1, below));
  box.hi[cut_coord] = hi;

  box.lo[cut_coord] = cut_value;
  typename Cells::Owner hi_child(buildCell(cells, rule, first + low_count, m - low_count, box, depth + 1, below));
  box.lo[cut_coord] = lo;

  // The node is made after its children, when the box is this cell again.
  QELkd_split* const node = cells.split(slot, cut_coord, cut_value, lo, hi, lo_child.get(), hi_child.get(), low_count);
  lo_child.release();
  hi_child.release();
  recordBlock(*node, box);
  return node;
}

namespace {

// rkd_tree's cells: the rules work on the caller's index array itself, and
// every node is made with new, owned by its parent once that is made.
class PlainCells {
 public:
  using Owner = NodeOwner;

  PlainCells(QELpts points, int* idx, int dim, int bucket_size)
      : points_(points), idx_(idx), dim_(dim), bucket_size_(bucket_size) {}

  int bucket_size() const { return bucket_size_; }
  void cut(QELsplitFunction rule, int first, int m, const QELorthRect& box, int& cut_coord, QELcoord& cut_value,
           int& low_count) const {
    rule(points_, idx_ + first, box, m, dim_, cut_coord, cut_value, low_count);
  }
  // The rules make their exchanges in the index array itself.
  void settle(int, int) const {}
  QELkd_node* leaf(int first, int m) const { return new QELkd_leaf(m, idx_ + first); }
  void* reserve() const { return nullptr; }
  void enter(int) const {}
  QELkd_split* split(void*, int cut_coord, QELcoord cut_value, QELcoord lo, QELcoord hi, QELkd_node* lo_child,
                     QELkd_node* hi_child, int) const {
    return new QELkd_split(cut_coord, cut_value, lo, hi, lo_child, hi_child);
  }

 private:
  QELpts points_;
  int* idx_;
  int dim_;
  int bucket_size_;
};

// A node in a pool goes with the pool, so a child held for its parent needs
// no release of its own when the build fails.
class PoolNodeRef {
 public:
  explicit PoolNodeRef(QELkd_node* node) : node_(node) {}
  QELkd_node* get() const { return node_; }
  QELkd_node* release() const { return node_; }

 private:
  QELkd_node* node_;
};

// The data constructor's cells: the hierarchy rkd_tree makes, with its nodes
// in a pool and with the points copied in the order of point_index.
//
// The rules read the points only through the index array, and what they do
// (the cut, and the exchanges they make in the index array) depends only on
// the sequence of values they read, never on the index values themselves. So
// the cells may hand a rule any index array and point table that present the
// same values in the same order. They keep the rows of point_coords in the
// order of point_index at every step, and give the rule row numbers, which on
// entry to every cell are the identity on the cell's stretch: the rule then
// reads memory in order instead of jumping across the caller's array. When a
// cut stands the rows and their point numbers are permuted in place into the
// order the rule left, and the row numbers become the identity again. The
// sliding midpoint, the rule of the single-tree index, is run on the rows
// themselves, making its exchanges there directly, which spares the row
// numbers and the permutations.
class PooledCells {
 public:
  using Owner = PoolNodeRef;

  // rule is the tree's splitting rule. The sliding midpoint works on the
  // rows from the start, and needs the row numbers only if a cell ever needs
  // the median cut; every other rule reads the caller's points at the root.
  PooledCells(QELpts points, int n, int dim, int bucket_size, QELsplitFunction rule, QELkdNodePool& pool,
              int* point_index, QELcoord* point_coords)
      : caller_(points),
        dim_(dim),
        bucket_size_(bucket_size),
        pool_(pool),
        ids_(point_index),
        rows_(point_coords),
        n_(n) {
    if (rule == sl_midpt_split)
      copyInCallerOrder();
    else
      useRowNumbers();
  }
  PooledCells(const PooledCells&) = delete;  // one owner of the buffers
  PooledCells& operator=(const PooledCells&) = delete;

  int bucket_size() const { return bucket_size_; }

  // The sliding midpoint runs on the rows once they hold the points; every
  // other rule, and the sliding midpoint on the caller's points at the root,
  // runs on the row numbers, whose order the rows take when the cut stands.
  void cut(QELsplitFunction rule, int first, int m, const QELorthRect& box, int& cut_coord, QELcoord& cut_value,
           int& low_count) {
    if (rule == sl_midpt_split && copied_) {
      settle(first, m);
      slide(first, m, box, cut_coord, cut_value, low_count);
      return;
    }
    useRowNumbers();
    rule(copied_ ? table_.get() : caller_, order_.get() + first, box, m, dim_, cut_coord, cut_value, low_count);
    pending_ = true;
  }

  // The rows and their point numbers take the order the rules left, so that
  // point_index ends exactly as rkd_tree leaves it and point_coords follows.
  void settle(int first, int m) {
    if (!copied_)
      copyFromCaller(m);
    else if (pending_)
      permute(first, m);
    pending_ = false;
  }

  QELkd_node* leaf(int first, int m) { return pool_.make_leaf(m, ids_ + first); }
  // Taken before the children's slots, so that a subtree's split nodes lie
  // together.
  void* reserve() { return pool_.reserve_split(); }
  void enter(int depth) { pool_.note_depth(depth); }
  QELkd_split* split(void* slot, int cut_coord, QELcoord cut_value, QELcoord lo, QELcoord hi, QELkd_node* lo_child,
                     QELkd_node* hi_child, int low_count) {
    QELkd_split* const node = new (slot) QELkd_split(cut_coord, cut_value, lo, hi, lo_child, hi_child);
    node->in_pool = true;
    pool_.record_compact(slot, cut_value, cut_coord, low_count);
    return node;
  }

 private:
  // The rows start in the caller's order, as point_index does.
  void copyInCallerOrder() {
    const std::size_t dim = static_cast<std::size_t>(dim_);
    for (int i = 0; i < n_; ++i) {
      const QELcoord* const source = caller_[i];
      QELcoord* const target = rows_ + static_cast<std::size_t>(i) * dim;
      for (std::size_t c = 0; c < dim; ++c) target[c] = source[c];
    }
    copied_ = true;
  }

  // The root's points are still the caller's, in their own order: they are
  // copied into point_coords in the order the root's rule left, with their
  // numbers (point_index is the identity until then).
  void copyFromCaller(int n) {
    const std::size_t dim = static_cast<std::size_t>(dim_);
    for (int i = 0; i < n; ++i) {
      const int row = order_[i];
      const QELcoord* const source = caller_[row];
      QELcoord* const target = rows_ + static_cast<std::size_t>(i) * dim;
      for (std::size_t c = 0; c < dim; ++c) target[c] = source[c];
      ids_[i] = row;
      order_[i] = i;
    }
    copied_ = true;
  }

  // Makes the row numbers and the table of rows that the rules other than
  // the cells' own sliding midpoint read, once. The rows are in the order
  // of point_index at every cell's start, so the numbers start as the
  // identity.
  void useRowNumbers() {
    if (order_ != nullptr) return;
    // Room to park one row during a permutation, for the dimensions that
    // have no constant case below.
    if (!hasConstantCase(dim_)) parked_.reset(new QELcoord[dim_]);
    order_.reset(new int[n_]);
    table_.reset(new QELpt[n_]);
    for (int i = 0; i < n_; ++i) {
      order_[i] = i;
      table_[i] = rows_ + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_);
    }
  }

  // The dimensions whose rows move as a constant number of coordinates.
  static bool hasConstantCase(int dim) { return dim == 2 || dim == 3 || dim == 4 || dim == 6 || dim == 7; }

  // Rows first .. first+m-1 and their numbers, rearranged in place so that
  // position i receives what row order_[i] held; order_ becomes the identity.
  // The rules' exchanges leave mostly pairs, so each cycle is short and its
  // moves walk the stretch from both ends.
  void permute(int first, int m) {
    switch (dim_) {
      case 2: return permuteRows<2>(first, m);
      case 3: return permuteRows<3>(first, m);
      case 4: return permuteRows<4>(first, m);
      case 6: return permuteRows<6>(first, m);
      case 7: return permuteRows<7>(first, m);
      default: return permuteRows<0>(first, m);
    }
  }

  // permute for rows of kDim coordinates (a constant, so that a row moves as
  // a few loads and stores), or of dim_ when kDim is 0.
  template <int kDim>
  void permuteRows(int first, int m) {
    const std::size_t dim = kDim > 0 ? static_cast<std::size_t>(kDim) : static_cast<std::size_t>(dim_);
    // A row longer than the constant cases is parked in a buffer of the
    // build's own.
    QELcoord small[kDim > 0 ? kDim : 1];
    QELcoord* const parked = kDim > 0 ? small : parked_.get();
    int* const order = order_.get();
    for (int start = first; start < first + m; ++start) {
      if (order[start] == start) continue;
      QELcoord* const start_row = rows_ + static_cast<std::size_t>(start) * dim;
      for (std::size_t c = 0; c < dim; ++c) parked[c] = start_row[c];
      const int parked_id = ids_[start];
      int j = start;
      for (;;) {
        const int from = order[j];
        order[j] = j;
        QELcoord* const target = rows_ + static_cast<std::size_t>(j) * dim;
        if (from == start) {
          for (std::size_t c = 0; c < dim; ++c) target[c] = parked[c];
          ids_[j] = parked_id;
          break;
        }
        const QELcoord* const source = rows_ + static_cast<std::size_t>(from) * dim;
        for (std::size_t c = 0; c < dim; ++c) target[c] = source[c];
        ids_[j] = ids_[from];
        j = from;
      }
    }
  }

  // sl_midpt_split on the stretch first .. first+m-1, by the rule's own
  // steps, but reading the rows directly and making each of its exchanges on
  // the rows and their numbers instead of on an index array: the cut, the
  // low count and the order the stretch is left in are the rule's.
  void slide(int first, int m, const QELorthRect& box, int& cut_coord, QELcoord& cut_value, int& low_count) {
    switch (dim_) {
      case 2: return slideRows<2>(first, m, box, cut_coord, cut_value, low_count);
      case 3: return slideRows<3>(first, m, box, cut_coord, cut_value, low_count);
      case 4: return slideRows<4>(first, m, box, cut_coord, cut_value, low_count);
      case 6: return slideRows<6>(first, m, box, cut_coord, cut_value, low_count);
      case 7: return slideRows<7>(first, m, box, cut_coord, cut_value, low_count);
      default: return slideRows<0>(first, m, box, cut_coord, cut_value, low_count);
    }
  }

  // The rows of a stretch with their point numbers, as the rule's steps
  // see them; a row is kDim coordinates (a constant, so that a row moves as
  // a few loads and stores), or dim when kDim is 0.
  template <int kDim>
  class RowStretch {
   public:
    RowStretch(QELcoord* rows, int* ids, int dim)
        : rows_(rows), ids_(ids), stride_(kDim > 0 ? static_cast<std::size_t>(kDim) : static_cast<std::size_t>(dim)) {}
    QELcoord value(int position, int d) const { return rows_[static_cast<std::size_t>(position) * stride_ + d]; }
    void exchange(int a, int b) const {
      QELcoord* const row_a = rows_ + static_cast<std::size_t>(a) * stride_;
      QELcoord* const row_b = rows_ + static_cast<std::size_t>(b) * stride_;
      for (std::size_t c = 0; c < stride_; ++c) std::swap(row_a[c], row_b[c]);
      std::swap(ids_[a], ids_[b]);
    }

   private:
    QELcoord* rows_;
    int* ids_;
    std::size_t stride_;
  };

  template <int kDim>
  void slideRows(int first, int m, const QELorthRect& box, int& cut_coord, QELcoord& cut_value, int& low_count) {
    const RowStretch<kDim> stretch(rows_ + static_cast<std::size_t>(first) * static_cast<std::size_t>(dim_),
                                   ids_ + first, dim_);
    slidingMidpointOf(stretch, box, m, kDim > 0 ? kDim : dim_, cut_coord, cut_value, low_count);
  }

  QELpts caller_;
  int dim_;
  int bucket_size_;
  QELkdNodePool& pool_;
  int* ids_;
  QELcoord* rows_;
  std::unique_ptr<int[]> order_;
  std::unique_ptr<QELpt[]> table_;
  std::unique_ptr<QELcoord[]> parked_;
  int n_;                 // points of the whole build
  bool copied_ = false;   // the rows hold the points, in point_index's order
  bool pending_ = false;  // the stretch's rows await the row numbers' order
};

}  // namespace

QELkd_node* rkd_tree(QELpts pa, int* idx, int n, int dim, int bsp, QELorthRect& bnd_box,
                     QELsplitFunction splitter) {
  PlainCells cells(pa, idx, dim, bsp);
  return buildCell(cells, splitter, 0, n, bnd_box, 0, 0);
}

// ---- the tree object ----------------------------------------------------------

void QELkd_tree::SkeletonTree(int n, int dd, int bs) {
  dim = dd;
  point_count = n;
  bucket_size = bs;
  root = nullptr;
  points = nullptr;
  std::unique_ptr<int[]> index(new int[n]);
  for (int i = 0; i < n; ++i) index[i] = i;
  box_lo = nullptr;
  box_hi = nullptr;
  scale = nullptr;
  topology = nullptr;
  point_coords = nullptr;
  node_pool = nullptr;
  // If the allocation throws, the flag stays unset and the next tree tries
  // again.
  std::call_once(trivial_once, [] { KD_TRIVIAL = new QELkd_leaf(0, IDX_TRIVIAL); });
  point_index = index.release();
}

QELkd_tree::QELkd_tree(int n, int dd, int bs) { SkeletonTree(n, dd, bs); }

// The splitting function of each rule value; 3 and 5 both name the sliding
// midpoint.
static const QELsplitFunction kSplitFunctions[] = {kd_split,       midpt_split,   fair_split,
                                                   sl_midpt_split, sl_fair_split, sl_midpt_split};
static constexpr int kSplitRuleCount = sizeof(kSplitFunctions) / sizeof(kSplitFunctions[0]);

// Room in the pool's first blocks. Every leaf holds a point, so there are at
// most n of them. With buckets of one point a split node divides its points
// into two non-empty sides, so there are n - 1 of them; the other rules may
// add split nodes with an empty side, which further blocks then take. Larger
// buckets are estimated at two leaves per bucketful, and the two that a
// last, partly filled bucket may make.
static constexpr int kLeavesPerBucketful = 2;
static int leafRoom(int n, int bucket_size) {
  if (bucket_size <= 1) return n;
  return std::min(n, kLeavesPerBucketful * (n / bucket_size + 1));
}
static int splitRoom(int n, int bucket_size) { return bucket_size <= 1 ? n - 1 : leafRoom(n, bucket_size); }

// The build, and later the search, read three coordinates past every block
// start; a vector that breaks that is refused before anything is allocated.
// A NaN factor would make every distance along its coordinate NaN, and the
// answers arbitrary; it is refused as an invalid topology is.
static void refuseInvalidVectors(int dim, const int* topology, const float* scale) {
  const char* problem = qelTopologyProblem(dim, topology);
  if (problem != nullptr) qelError(problem, QELfatal);
  problem = qelScaleProblem(dim, topology, scale);
  if (problem != nullptr) qelError(problem, QELfatal);
}

// Each coordinate's position within its quaternion block, into
// TreeP3Topology. The codes after a block start are not examined: the block
// covers them whatever they say.
static void markBlockPositions(int dim, const int* topology) {
  for (int i = 0; i < dim;) {
    if (topology[i] == TOPO_P3) {
      for (int p = 0; p < QEL_BLOCK_SIZE; ++p) TreeP3Topology[i + p] = p;
      i += QEL_BLOCK_SIZE;
    } else {
      TreeP3Topology[i] = 0;
      ++i;
    }
  }
}

QELkd_tree::QELkd_tree(QELpts pa, int n, int dd, const float* s, const int* t, int bs, QELsplitRule split) {
  // The check runs for every point count, so that an invalid vector is found
  // by the first construction that is given it.
  refuseInvalidVectors(dd, t, s);

  SkeletonTree(n, dd, bs);
  points = pa;
  if (n == 0) return;
  // The skeleton's index array is released if anything below throws, since
  // the destructor of a half-built tree never runs.
  std::unique_ptr<int[]> index(point_index);

  std::unique_ptr<float[]> own_scale(new float[dd]);
  std::unique_ptr<int[]> own_topology(new int[dd]);
  BuildState state(dd);
  for (int i = 0; i < dd; ++i) {
    own_scale[i] = s[i];
    own_topology[i] = t[i];
    TreeTopology[i] = t[i];
  }
  markBlockPositions(dd, t);

  std::unique_ptr<QELcoord[]> lo_copy;
  std::unique_ptr<QELcoord[]> hi_copy;
  std::unique_ptr<QELcoord[]> coords;
  std::unique_ptr<QELkdNodePool> pool;
  QELkd_node* built = nullptr;
  {
    // The working box: narrowed and restored by the recursion, so it is the
    // bounding box again when the build ends. Its corners are released when
    // this scope ends, also when an exception passes.
    QELorthRect box(dd);
    qelEnclRect(pa, point_index, n, dd, box);
    // The tree's own box is taken before the build touches the working box.
    lo_copy.reset(qelCopyPt(dd, box.lo));
    hi_copy.reset(qelCopyPt(dd, box.hi));
    const int rule = split;
    if (rule < 0 || rule >= kSplitRuleCount) qelError("Illegal splitting method", QELfatal);
    coords.reset(new QELcoord[static_cast<std::size_t>(n) * static_cast<std::size_t>(dd)]);
    pool.reset(new QELkdNodePool(leafRoom(n, bs), splitRoom(n, bs)));
    pool->begin_compact(n, dd, bs);
    {
      // The cells' buffers are released as soon as the hierarchy stands.
      PooledCells cells(pa, n, dd, bs, kSplitFunctions[rule], *pool, point_index, coords.get());
      built = buildCell(cells, kSplitFunctions[rule], 0, n, box, 0, 0);
    }
    pool->end_compact(n);
    // Nothing below allocates: the construction state goes first, then the
    // working box's corners as the scope closes.
    state.release();
  }
  root = built;
  box_lo = lo_copy.release();
  box_hi = hi_copy.release();
  scale = own_scale.release();
  topology = own_topology.release();
  point_coords = coords.release();
  node_pool = pool.release();
  index.release();  // point_index keeps it
}

// releaseNode for the hierarchy of a tree with this pool, faster: the nodes
// in the pool's first blocks are known by their address, its leaves own
// nothing and its split nodes only their children, so the walk passes the
// leaves without reading them and releases a split node's children itself
// rather than through the node's virtual destructor. Every other node is
// released by releaseNode.
static void releaseBuilt(QELkd_node* node, const QELkdNodePool& pool) {
  if (node == nullptr || node == KD_TRIVIAL || pool.in_first_leaves(node)) return;
  if (!pool.in_first_splits(node)) {
    releaseNode(node);
    return;
  }
  QELkd_split* const split = static_cast<QELkd_split*>(node);
  releaseBuilt(split->lo_child, pool);
  releaseBuilt(split->hi_child, pool);
}

QELkd_tree::~QELkd_tree() {
  // The tree owns its root, and every split node its children, whoever made
  // them: the walk from the root deletes the nodes made with new and runs
  // the destructors of the built ones (or does their work), whose memory
  // then goes with the pool. The root is never KD_TRIVIAL: a build makes an
  // empty root only for n = 0, and then it makes none.
  if (node_pool != nullptr)
    releaseBuilt(root, *node_pool);
  else
    releaseNode(root);
  delete node_pool;
  delete[] point_index;
  qelDeallocPt(box_lo);
  qelDeallocPt(box_hi);
  delete[] topology;
  delete[] scale;
  delete[] point_coords;
}

}  // namespace Zorvat
