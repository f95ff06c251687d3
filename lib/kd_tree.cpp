#include "kd_tree.h"

#include <memory>

#include "kdgeom.h"

namespace Zorvat {

// ---- nodes --------------------------------------------------------------------

// The abstract bases' destructors live here so that their vtables are emitted
// in this one object file.
QELpointSet::~QELpointSet() {}

QELkd_node::~QELkd_node() {}

// A leaf's indices belong to the tree's point_index.
QELkd_leaf::~QELkd_leaf() {}

QELkd_split::~QELkd_split() {
  if (lo_child != nullptr && lo_child != KD_TRIVIAL) delete lo_child;
  if (hi_child != nullptr && hi_child != KD_TRIVIAL) delete hi_child;
}

// The shared empty leaf points here, so that even its indices are a valid
// array.
static int IDX_TRIVIAL[1] = {0};

QELkd_leaf* KD_TRIVIAL = nullptr;

int* TreeTopology = nullptr;
int* TreeP3Topology = nullptr;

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
  if (KD_TRIVIAL == nullptr) KD_TRIVIAL = new QELkd_leaf(0, IDX_TRIVIAL);
  point_index = index.release();
}

QELkd_tree::QELkd_tree(int n, int dd, int bs) { SkeletonTree(n, dd, bs); }

// The splitting function of each rule value; 3 and 5 both name the sliding
// midpoint.
static const QELsplitFunction kSplitFunctions[] = {kd_split,       midpt_split,   fair_split,
                                                   sl_midpt_split, sl_fair_split, sl_midpt_split};
static constexpr int kSplitRuleCount = sizeof(kSplitFunctions) / sizeof(kSplitFunctions[0]);

QELkd_tree::QELkd_tree(QELpts pa, int n, int dd, float* s, int* t, int bs, QELsplitRule split) {
  // The build, and later the search, read three coordinates past every block
  // start; a vector that breaks that is refused before anything is allocated.
  // The check runs for every point count, so that an invalid vector is found
  // by the first construction that is given it.
  const char* problem = qelTopologyProblem(dd, t);
  if (problem != nullptr) qelError(problem, QELfatal);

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
  // Each coordinate's position within its quaternion block. The codes after a
  // block start are not examined: the block covers them whatever they say.
  for (int i = 0; i < dd;) {
    if (t[i] == TOPO_P3) {
      for (int p = 0; p < QEL_BLOCK_SIZE; ++p) TreeP3Topology[i + p] = p;
      i += QEL_BLOCK_SIZE;
    } else {
      TreeP3Topology[i] = 0;
      ++i;
    }
  }

  std::unique_ptr<QELcoord[]> lo_copy;
  std::unique_ptr<QELcoord[]> hi_copy;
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
    built = rkd_tree(pa, point_index, n, dd, bs, box, kSplitFunctions[rule]);
    // Nothing below allocates: the construction state goes first, then the
    // working box's corners as the scope closes.
    state.release();
  }
  root = built;
  box_lo = lo_copy.release();
  box_hi = hi_copy.release();
  scale = own_scale.release();
  topology = own_topology.release();
  index.release();  // point_index keeps it
}

QELkd_tree::~QELkd_tree() {
  // The root is never KD_TRIVIAL: a build makes an empty root only for n = 0,
  // and then it makes none.
  delete root;
  delete[] point_index;
  qelDeallocPt(box_lo);
  qelDeallocPt(box_hi);
  delete[] topology;
  delete[] scale;
}

// ---- the builder --------------------------------------------------------------

// True when a cut that sends low_count of n points low leaves the one
// non-empty child with its parent's cell (or a larger one) and all the
// points: the recursion would then repeat the same cell forever. Written with
// negations so that a NaN cut or bound counts as not shrinking.
static bool cutDoesNotShrink(int n, int low_count, QELcoord cut_value, QELcoord lo, QELcoord hi) {
  if (low_count == 0) return !(cut_value > lo);
  if (low_count == n) return !(cut_value < hi);
  return false;
}

QELkd_node* rkd_tree(QELpts pa, int* idx, int n, int dim, int bsp, QELorthRect& bnd_box,
                     QELsplitFunction splitter) {
  // A cell of one point is a leaf whatever the bucket size, so that a bucket
  // size below 1 builds as 1 instead of splitting a single point forever.
  if (n <= bsp || n <= 1) {
    if (n == 0) return KD_TRIVIAL;
    return new QELkd_leaf(n, idx);
  }

  // Set before the rule runs, so that a rule that leaves an output unset
  // never makes the builder read an indeterminate value.
  int cut_coord = 0;
  QELcoord cut_value = 0;
  int low_count = 0;
  splitter(pa, idx, bnd_box, n, dim, cut_coord, cut_value, low_count);
  // The midpoint and fair rules may put every point on one side with a cut on
  // the cell's own bound (identical points, a cell whose other sides are 0, a
  // midpoint that rounds onto a bound). Such a cell is split again by the
  // sliding midpoint, which puts at least one point on each side of any
  // NaN-free cell; every cut that does divide the cell is kept as the rule
  // made it.
  if (cutDoesNotShrink(n, low_count, cut_value, bnd_box.lo[cut_coord], bnd_box.hi[cut_coord])) {
    sl_midpt_split(pa, idx, bnd_box, n, dim, cut_coord, cut_value, low_count);
    // Only NaN coordinates, or infinite ones whose midpoint is NaN, defeat
    // the sliding midpoint too: no cut divides such a cell, so it becomes one
    // leaf, larger than the bucket size.
    if (low_count == 0 || low_count == n) return new QELkd_leaf(n, idx);
  }

  const QELcoord lo = bnd_box.lo[cut_coord];
  const QELcoord hi = bnd_box.hi[cut_coord];

  bnd_box.hi[cut_coord] = cut_value;
  NodeOwner lo_child(rkd_tree(pa, idx, low_count, dim, bsp, bnd_box, splitter));
  bnd_box.hi[cut_coord] = hi;

  bnd_box.lo[cut_coord] = cut_value;
  NodeOwner hi_child(rkd_tree(pa, idx + low_count, n - low_count, dim, bsp, bnd_box, splitter));
  bnd_box.lo[cut_coord] = lo;

  // The node is made after its children, when the box is this cell again.
  QELkd_split* node = new QELkd_split(cut_coord, cut_value, lo, hi, lo_child.get(), hi_child.get());
  lo_child.release();
  hi_child.release();

  if (TreeTopology[cut_coord] == TOPO_P3) {
    // The block's other three coordinates in ascending order, with this
    // cell's bounds along each: the search needs them to bound the distance
    // to a child's cell in the block's four dimensions.
    const int first = cut_coord - TreeP3Topology[cut_coord];
    int slot = 0;
    for (int c = first; c < first + QEL_BLOCK_SIZE; ++c) {
      if (c == cut_coord) continue;
      node->block_coords[slot] = c;
      node->block_bounds[2 * slot] = bnd_box.lo[c];
      node->block_bounds[2 * slot + 1] = bnd_box.hi[c];
      ++slot;
    }
  }
  return node;
}

}  // namespace Zorvat
