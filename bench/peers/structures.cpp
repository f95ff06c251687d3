// structures.cpp: the measured structures: Zorvat's planner indexes
// (StaticIndex, GrowingIndex), its classic QEL and MultiQEL, the brute-force
// scan, nanoflann (plain, with its own SO2/SO3 metric classes, and
// with a wrap-aware metric of our own), FLANN's single kd-tree, and OMPL's
// GNAT and square-root approximation.
#include "structures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include <flann/flann.hpp>
#include <nanoflann.hpp>
#include <ompl/datastructures/NearestNeighborsGNAT.h>
#include <ompl/datastructures/NearestNeighborsGNATNoThreadSafety.h>
#include <ompl/datastructures/NearestNeighborsSqrtApprox.h>

#include "zorvat/MultiQEL.h"
#include "zorvat/QEL.h"
#include "zorvat/nn.h"
#include "zorvat/planner/index.h"

namespace zbench {

CellData::CellData(const Space& s, int count, int queries_wanted)
    : space(&s),
      n(count),
      pts(makePoints(s, count, kPointStream)),
      rows(static_cast<size_t>(count)),
      queries(makePoints(s, queries_wanted, kQueryStream)),
      query_count(queries_wanted),
      topology(s.topology),
      scale(s.scale) {
  for (int i = 0; i < count; ++i) rows[i] = point(i);
}

// nanoflann's leaf size and FLANN's: both libraries' defaults.
constexpr int kPeerLeafSize = 10;
// A nanoflann store holds each point once, or twice where its quaternion
// blocks are stored with both signs.
constexpr int kMaxCopies = 2;

// ---------------------------------------------------------------- Zorvat

namespace {

// The planner API's space for a benchmark space: the same codes and factors.
Zorvat::Space plannerSpace(const Space& s) {
  return Zorvat::Space::from_topology(s.topology, std::vector<double>(s.scale.begin(), s.scale.end()));
}

// The planner API: its static index over the cell's rows (row numbers are
// positions), and its growing index, whose positions are the insertion
// numbers 0, 1, 2, ..., the point numbers of the cell. Float storage for
// "zorvat", double for "zorvat-double" (the cell's float points widened).
class PlannerStatic : public StaticIndex {
 public:
  PlannerStatic(CellData& d, Zorvat::Precision precision)
      : index_(plannerSpace(*d.space), d.pts.data(), static_cast<size_t>(d.n), precision) {}
  int nearest(float* q) override { return static_cast<int>(index_.nearest(q).position); }
  bool nearestK(float* q, int k, int* ids) override {
    index_.nearest(q, k, found_);
    for (int r = 0; r < k; ++r) ids[r] = r < static_cast<int>(found_.size()) ? static_cast<int>(found_[r].position) : -1;
    return true;
  }
  bool within(float* q, double r, std::vector<int>& ids) override {
    index_.within(q, r, Zorvat::kNoLimit, found_);
    ids.clear();
    for (const Zorvat::Neighbor& n : found_) ids.push_back(static_cast<int>(n.position));
    return true;
  }
  double ownBytes() const override { return static_cast<double>(index_.memory_bytes()); }

 private:
  Zorvat::StaticIndex index_;
  std::vector<Zorvat::Neighbor> found_;
};

class PlannerGrowing : public GrowingIndex {
 public:
  PlannerGrowing(CellData& d, Zorvat::Precision precision) : d_(d), index_(plannerSpace(*d.space), precision) {}
  void insert(int i) override { index_.insert(d_.point(i)); }
  int nearest(float* q) override { return static_cast<int>(index_.nearest(q).position); }
  double ownBytes() const override { return static_cast<double>(index_.memory_bytes()); }

 private:
  CellData& d_;
  Zorvat::GrowingIndex index_;
};

class ZorvatStatic : public StaticIndex {
 public:
  explicit ZorvatStatic(CellData& d)
      : d_(d),
        index_(new Zorvat::QEL(d.rows.data(), 0, d.n, d.n, d.dim(), d.topology.data(), d.scale.data(), kNeighbours)) {}
  int nearest(float* q) override {
    double dist = 0;
    return index_->NearestNeighbor(d_.topology.data(), d_.scale.data(), q, dist);
  }
  bool nearestK(float* q, int k, int* ids) override {
    index_->NearestNeighbor(d_.topology.data(), d_.scale.data(), q, k, dists_, ids);
    return true;
  }

 private:
  CellData& d_;
  std::unique_ptr<Zorvat::QEL> index_;
  float dists_[kNeighbours];
};

class ZorvatGrowing : public GrowingIndex {
 public:
  explicit ZorvatGrowing(CellData& d)
      : d_(d), index_(new Zorvat::MultiQEL<int>(d.dim(), d.n, d.topology.data(), d.scale.data())) {}
  void insert(int i) override { index_->InsertPoint(d_.point(i), i); }
  int nearest(float* q) override {
    int position = 0;
    double dist = 0;
    return index_->NearestNeighbor(q, position, dist);
  }

 private:
  CellData& d_;
  std::unique_ptr<Zorvat::MultiQEL<int>> index_;
};

// ---------------------------------------------------------------- brute force

class BruteStatic : public StaticIndex {
 public:
  explicit BruteStatic(CellData& d) : d_(d) {}
  int nearest(float* q) override { return bruteNearest(*d_.space, d_.pts.data(), d_.n, q).first; }
  bool nearestK(float* q, int k, int* ids) override {
    bruteNearestK(*d_.space, d_.pts.data(), d_.n, q, k, ids, dists_);
    return true;
  }
  bool within(float* q, double r, std::vector<int>& ids) override {
    ids.clear();
    const double r2 = r * r;
    for (int i = 0; i < d_.n; ++i)
      if (exactDist2(*d_.space, d_.point(i), q) <= r2) ids.push_back(i);
    return true;
  }

 private:
  CellData& d_;
  double dists_[kNeighbours];
};

// The stored points are the first count points of the cell, as a planner
// keeps its own array of tree nodes.
class BruteGrowing : public GrowingIndex {
 public:
  explicit BruteGrowing(CellData& d) : d_(d) {}
  void insert(int i) override { count_ = i + 1; }
  int nearest(float* q) override { return bruteNearest(*d_.space, d_.pts.data(), count_, q).first; }

 private:
  CellData& d_;
  int count_ = 0;
};

// The scan a planner author writes instead of an index: the stored points in
// a std::vector<float>, the metric in double written out for the space's
// kind of coordinates, one pass over every point per query.
class PlainScan : public GrowingIndex {
 public:
  explicit PlainScan(CellData& d) : d_(d), dim_(d.dim()), scale_(d.scale.begin(), d.scale.end()) {
    bool lines = true, joints = true;
    for (int t : d.topology) {
      lines = lines && t == kLine;
      joints = joints && t == kCircle;
    }
    const std::vector<int> se3 = {kLine, kLine, kLine, kQuat, kQuat, kQuat, kQuat};
    kind_ = lines ? Kind::Lines : joints ? Kind::Joints : d.topology == se3 ? Kind::SE3 : Kind::Mixed;
  }
  void insert(int i) override { pts_.insert(pts_.end(), d_.point(i), d_.point(i) + dim_); }
  int nearest(float* q) override {
    switch (kind_) {
      case Kind::Lines:
        return scan(q, [&](const float* p) {
          double s = 0;
          for (int k = 0; k < dim_; ++k) {
            const double t = scale_[k] * (static_cast<double>(p[k]) - q[k]);
            s += t * t;
          }
          return s;
        });
      case Kind::Joints:
        return scan(q, [&](const float* p) {
          double s = 0;
          for (int k = 0; k < dim_; ++k) {
            const double e = std::fabs(static_cast<double>(p[k]) - q[k]);
            const double t = scale_[k] * std::min(e, kTwoPi - e);
            s += t * t;
          }
          return s;
        });
      case Kind::SE3:
        return scan(q, [&](const float* p) {
          double s = 0, dot = 0;
          for (int k = 0; k < 3; ++k) {
            const double t = scale_[k] * (static_cast<double>(p[k]) - q[k]);
            s += t * t;
          }
          for (int k = 3; k < 7; ++k) dot += static_cast<double>(p[k]) * q[k];
          const double t = scale_[3] * std::acos(std::min(1.0, std::fabs(dot)));
          return s + t * t;
        });
      case Kind::Mixed:
        break;
    }
    return scan(q, [&](const float* p) { return exactDist2(*d_.space, p, q); });
  }

 private:
  enum class Kind { Lines, Joints, SE3, Mixed };
  template <class Dist2>
  int scan(const float* q, Dist2 dist2) const {
    (void)q;
    int best = -1;
    double best_d = INFINITY;
    const size_t count = pts_.size() / static_cast<size_t>(dim_);
    for (size_t i = 0; i < count; ++i) {
      const double e = dist2(pts_.data() + i * static_cast<size_t>(dim_));
      if (e < best_d) {
        best_d = e;
        best = static_cast<int>(i);
      }
    }
    return best;
  }
  CellData& d_;
  int dim_;
  std::vector<double> scale_;
  Kind kind_;
  std::vector<float> pts_;
};

// ---------------------------------------------------------------- nanoflann

// The points as nanoflann reads them: rows of DIM floats. Where the space's
// scale is not 1, or the quaternions are to be stored twice, the store holds
// its own transformed copy; otherwise it reads the caller's points in place.
// With copies = 2, stored row 2i is point i and row 2i + 1 is point i with its
// quaternion blocks negated.
template <int DIM>
class Store {
 public:
  static constexpr int kDim = DIM;
  Store(CellData& d, int copies, size_t capacity_points) : space_(d.space), source_(d.pts.data()), copies_(copies) {
    bool unit = true;
    for (float f : d.scale) unit = unit && f == 1.0f;
    transformed_ = copies > 1 || !unit;
    if (transformed_) own_.reserve(capacity_points * static_cast<size_t>(copies) * DIM);
    base_ = transformed_ ? own_.data() : source_;
  }
  // Makes point i of the cell available; with a transformed store, appends
  // its copies (points must arrive in order).
  void add(int i) {
    if (transformed_) {
      const float* p = source_ + static_cast<size_t>(i) * DIM;
      for (int c = 0; c < copies_; ++c) {
        for (int k = 0; k < DIM; ++k) {
          const bool negate = c == 1 && space_->topology[k] == kQuat;
          own_.push_back((negate ? -p[k] : p[k]) * space_->scale[k]);
        }
      }
    }
    count_ = static_cast<size_t>(i + 1) * static_cast<size_t>(copies_);
  }
  void addAll(int n) {
    for (int i = 0; i < n; ++i) add(i);
  }
  // A query in the store's coordinates (scaled; never doubled).
  const float* toStore(const float* q, float* buffer) const {
    if (!transformed_) return q;
    for (int k = 0; k < DIM; ++k) buffer[k] = q[k] * space_->scale[k];
    return buffer;
  }
  int pointOf(size_t row) const { return static_cast<int>(row / static_cast<size_t>(copies_)); }
  int copies() const { return copies_; }
  const Space& space() const { return *space_; }

  size_t kdtree_get_point_count() const { return count_; }
  float kdtree_get_pt(size_t idx, size_t k) const { return base_[idx * DIM + k]; }
  const float* row(size_t idx) const { return base_ + idx * DIM; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }

 private:
  const Space* space_;
  const float* source_;
  int copies_;
  bool transformed_ = false;
  std::vector<float> own_;
  const float* base_ = nullptr;
  size_t count_ = 0;
};

// The exact mixed metric for nanoflann, on scaled coordinates, with a
// per-coordinate lower bound that the tree's pruning can sum:
// - at the leaves, lines and circles term by term (circles the short way
//   round) and each quaternion block by its angle, all in float;
// - as the bound, (a - b)^2 on lines and on quaternion coordinates, which is
//   valid because every quaternion is stored with both signs: for the copy on
//   the query's side the chord is never longer than the angle, so the nearest
//   copy is never pruned; on circles, the distance from the query to the
//   half-line beyond the cut, the short way round through the far end of the
//   coordinate's range [-pi s, pi s].
// The quaternion term keeps the sign of the dot product, so each stored copy
// is measured as it stands and the nearer copy of a point carries the point's
// true distance.
template <class T, class DataSource, typename DistT = T, typename AccessorType = uint32_t>
struct WrapMetric {
  typedef T ElementType;
  typedef DistT DistanceType;

  const DataSource& data;
  int kind[DataSource::kDim];  // per coordinate: line, circle, quaternion block start, or 0 inside a block
  float scale[DataSource::kDim];
  float period[DataSource::kDim];
  float lo[DataSource::kDim];
  float hi[DataSource::kDim];

  explicit WrapMetric(const DataSource& source) : data(source) {
    const Space& s = source.space();
    int block_left = 0;  // coordinates of the current quaternion block still to come
    for (int k = 0; k < DataSource::kDim; ++k) {
      scale[k] = s.scale[k];
      period[k] = static_cast<float>(kTwoPi * s.scale[k]);
      lo[k] = static_cast<float>(-kPi * s.scale[k]);
      hi[k] = static_cast<float>(kPi * s.scale[k]);
      if (block_left > 0) {
        kind[k] = 0;
        --block_left;
      } else {
        kind[k] = s.topology[k];
        if (kind[k] == kQuat) block_left = 3;
      }
    }
  }

  DistanceType evalMetric(const T* a, const AccessorType b_idx, size_t size) const {
    const float* b = data.row(b_idx);
    DistanceType sum = 0;
    for (size_t k = 0; k < size; ++k) {
      switch (kind[k]) {
        case kLine: {
          const float d = a[k] - b[k];
          sum += d * d;
          break;
        }
        case kCircle: {
          float d = std::fabs(a[k] - b[k]);
          d = std::min(d, period[k] - d);
          sum += d * d;
          break;
        }
        case kQuat: {
          const float dot = a[k] * b[k] + a[k + 1] * b[k + 1] + a[k + 2] * b[k + 2] + a[k + 3] * b[k + 3];
          const float x = std::max(-1.0f, std::min(1.0f, dot / (scale[k] * scale[k])));
          const float angle = scale[k] * std::acos(x);
          sum += angle * angle;
          break;
        }
        default:
          break;
      }
    }
    return sum;
  }

  template <typename U, typename V>
  DistanceType accum_dist(const U a, const V b, const size_t idx) const {
    if (kind[idx] != kCircle) return (a - b) * (a - b);
    float m;
    if (b >= a)
      m = std::min(b - a, a - lo[idx]);
    else
      m = std::min(a - b, hi[idx] - a);
    m = std::max(m, 0.0f);
    return m * m;
  }
};

template <int DIM, template <class, class, class, class> class Metric>
class NanoStatic : public StaticIndex {
  typedef Store<DIM> StoreT;
  typedef Metric<float, StoreT, float, uint32_t> MetricT;
  typedef nanoflann::KDTreeSingleIndexAdaptor<MetricT, StoreT, DIM> Tree;

 public:
  NanoStatic(CellData& d, int copies) : store_(d, copies, static_cast<size_t>(d.n)) {
    store_.addAll(d.n);
    tree_.reset(new Tree(DIM, store_, nanoflann::KDTreeSingleIndexAdaptorParams(kPeerLeafSize)));
  }
  int nearest(float* q) override {
    float buffer[DIM];
    uint32_t row = 0;
    float dist = 0;
    nanoflann::KNNResultSet<float, uint32_t> result(1);
    result.init(&row, &dist);
    tree_->findNeighbors(result, store_.toStore(q, buffer), nanoflann::SearchParams());
    return store_.pointOf(row);
  }
  bool nearestK(float* q, int k, int* ids) override {
    // With two copies of every point both may rank among the nearest: ask
    // for twice as many and keep the first copy of each point.
    const int wanted = k * store_.copies();
    float buffer[DIM];
    uint32_t rows[kMaxCopies * kNeighbours];
    float dists[kMaxCopies * kNeighbours];
    nanoflann::KNNResultSet<float, uint32_t> result(static_cast<size_t>(wanted));
    result.init(rows, dists);
    tree_->findNeighbors(result, store_.toStore(q, buffer), nanoflann::SearchParams());
    int found = 0;
    for (size_t r = 0; r < result.size() && found < k; ++r) {
      const int p = store_.pointOf(rows[r]);
      if (std::find(ids, ids + found, p) == ids + found) ids[found++] = p;
    }
    for (; found < k; ++found) ids[found] = -1;
    return true;
  }
  // Its distances are squared: the radius is too. Both copies of a point may
  // lie within it; the first is kept.
  bool within(float* q, double r, std::vector<int>& ids) override {
    float buffer[DIM];
    tree_->radiusSearch(store_.toStore(q, buffer), static_cast<float>(r * r), found_, nanoflann::SearchParams());
    ids.clear();
    for (const auto& f : found_) {
      const int p = store_.pointOf(f.first);
      if (store_.copies() == 1 || std::find(ids.begin(), ids.end(), p) == ids.end()) ids.push_back(p);
    }
    return true;
  }

 private:
  StoreT store_;
  std::unique_ptr<Tree> tree_;
  std::vector<std::pair<uint32_t, float>> found_;
};

template <int DIM, template <class, class, class, class> class Metric>
class NanoGrowing : public GrowingIndex {
  typedef Store<DIM> StoreT;
  typedef Metric<float, StoreT, float, uint32_t> MetricT;
  typedef nanoflann::KDTreeSingleIndexDynamicAdaptor<MetricT, StoreT, DIM> Forest;

 public:
  NanoGrowing(CellData& d, int copies)
      : store_(d, copies, static_cast<size_t>(d.n)),
        forest_(new Forest(DIM, store_, nanoflann::KDTreeSingleIndexAdaptorParams(kPeerLeafSize),
                           static_cast<size_t>(d.n) * static_cast<size_t>(copies))) {}
  void insert(int i) override {
    store_.add(i);
    const uint32_t last = static_cast<uint32_t>(store_.kdtree_get_point_count() - 1);
    forest_->addPoints(last + 1 - static_cast<uint32_t>(store_.copies()), last);
  }
  int nearest(float* q) override {
    float buffer[DIM];
    uint32_t row = 0;
    float dist = 0;
    nanoflann::KNNResultSet<float, uint32_t> result(1);
    result.init(&row, &dist);
    forest_->findNeighbors(result, store_.toStore(q, buffer), nanoflann::SearchParams());
    return store_.pointOf(row);
  }

 private:
  StoreT store_;
  std::unique_ptr<Forest> forest_;
};

// nanoflann's metric classes, as templates of the same shape as WrapMetric.
template <class T, class S, class D, class A>
using L2Metric = nanoflann::L2_Simple_Adaptor<T, S, D, A>;
template <class T, class S, class D, class A>
using SO2Metric = nanoflann::SO2_Adaptor<T, S, D, A>;
template <class T, class S, class D, class A>
using SO3Metric = nanoflann::SO3_Adaptor<T, S, D, A>;

// Makers for dispatchNano, one per workload.
template <int DIM, template <class, class, class, class> class Metric>
struct MakeNanoStatic {
  static std::unique_ptr<StaticIndex> make(CellData& d, int copies) {
    return std::unique_ptr<StaticIndex>(new NanoStatic<DIM, Metric>(d, copies));
  }
};
template <int DIM, template <class, class, class, class> class Metric>
struct MakeNanoGrowing {
  static std::unique_ptr<GrowingIndex> make(CellData& d, int copies) {
    return std::unique_ptr<GrowingIndex>(new NanoGrowing<DIM, Metric>(d, copies));
  }
};

// The nanoflann variants by name, at the dimension of the space (fixed at
// compile time, as nanoflann runs fastest): plain L2; the library's own SO2
// and SO3 classes, each of which measures a whole point (SO2 looks at the
// last coordinate alone, SO3 is L2 over every coordinate); and the
// wrap-aware metric above.
template <template <int, template <class, class, class, class> class> class Make, class Result>
Result dispatchNano(const std::string& structure, CellData& d) {
  const Space& s = *d.space;
  const int dim = s.dim();
  const int copies = s.hasQuat() ? kMaxCopies : 1;
  if (structure == "nanoflann") {
    if (dim == 2) return Make<2, L2Metric>::make(d, 1);
    if (dim == 3) return Make<3, L2Metric>::make(d, 1);
    if (dim == 6) return Make<6, L2Metric>::make(d, 1);
    if (dim == 7) return Make<7, L2Metric>::make(d, 1);
  } else if (structure == "nanoflann-so") {
    if (s.hasQuat()) {
      if (dim == 7) return Make<7, SO3Metric>::make(d, 1);
    } else {
      if (dim == 3) return Make<3, SO2Metric>::make(d, 1);
      if (dim == 7) return Make<7, SO2Metric>::make(d, 1);
    }
  } else if (structure == "nanoflann-wrap") {
    if (dim == 3) return Make<3, WrapMetric>::make(d, copies);
    if (dim == 7) return Make<7, WrapMetric>::make(d, copies);
  }
  return nullptr;
}

// ---------------------------------------------------------------- FLANN

class FlannStatic : public StaticIndex {
 public:
  explicit FlannStatic(CellData& d)
      : dim_(static_cast<size_t>(d.dim())),
        index_(flann::Matrix<float>(d.pts.data(), static_cast<size_t>(d.n), dim_),
               flann::KDTreeSingleIndexParams(kPeerLeafSize)),
        params_(flann::FLANN_CHECKS_UNLIMITED) {
    index_.buildIndex();
  }
  int nearest(float* q) override {
    size_t id = 0;
    float dist = 0;
    flann::Matrix<float> query(q, 1, dim_);
    flann::Matrix<size_t> ids(&id, 1, 1);
    flann::Matrix<float> dists(&dist, 1, 1);
    index_.knnSearch(query, ids, dists, 1, params_);
    return static_cast<int>(id);
  }
  bool nearestK(float* q, int k, int* out) override {
    size_t ids[kNeighbours];
    float dists[kNeighbours];
    flann::Matrix<float> query(q, 1, dim_);
    flann::Matrix<size_t> idm(ids, 1, static_cast<size_t>(k));
    flann::Matrix<float> dm(dists, 1, static_cast<size_t>(k));
    index_.knnSearch(query, idm, dm, static_cast<size_t>(k), params_);
    for (int r = 0; r < k; ++r) out[r] = static_cast<int>(ids[r]);
    return true;
  }
  // Its distances are squared: the radius is too.
  bool within(float* q, double r, std::vector<int>& out) override {
    flann::Matrix<float> query(q, 1, dim_);
    index_.radiusSearch(query, found_, dists_, static_cast<float>(r * r), params_);
    out.clear();
    for (size_t id : found_[0]) out.push_back(static_cast<int>(id));
    return true;
  }

 private:
  size_t dim_;
  flann::Index<flann::L2_Simple<float>> index_;
  flann::SearchParams params_;
  std::vector<std::vector<size_t>> found_;
  std::vector<std::vector<float>> dists_;
};

// ---------------------------------------------------------------- OMPL

// The mixed metric as an OMPL user writes it for a compound space: double
// precision, each quaternion block by acos(|dot|), square root at the end.
class UserMetric {
 public:
  explicit UserMetric(const Space& s) {
    for (int k = 0; k < s.dim();) {
      segments_.push_back({s.topology[k], k, static_cast<double>(s.scale[k])});
      k += s.topology[k] == kQuat ? 4 : 1;
    }
  }
  double operator()(const float* a, const float* b) const {
    double sum = 0;
    for (const Segment& g : segments_) {
      const int k = g.coord;
      switch (g.kind) {
        case kCircle: {
          const double e = std::fabs(static_cast<double>(a[k]) - b[k]);
          const double m = g.scale * std::min(e, kTwoPi - e);
          sum += m * m;
          break;
        }
        case kQuat: {
          double dot = 0;
          for (int j = k; j < k + 4; ++j) dot += static_cast<double>(a[j]) * b[j];
          const double m = g.scale * std::acos(std::min(1.0, std::fabs(dot)));
          sum += m * m;
          break;
        }
        default: {
          const double m = g.scale * (static_cast<double>(a[k]) - b[k]);
          sum += m * m;
          break;
        }
      }
    }
    return std::sqrt(sum);
  }

 private:
  struct Segment {
    int kind;
    int coord;
    double scale;
  };
  std::vector<Segment> segments_;
};

template <class NN>
void setMetric(NN& nn, const Space& s) {
  const UserMetric metric(s);
  nn.setDistanceFunction([metric](const float* const& a, const float* const& b) { return metric(a, b); });
}

template <class NN>
class OmplStatic : public StaticIndex {
 public:
  OmplStatic(CellData& d, bool offers_k) : d_(d), offers_k_(offers_k) {
    setMetric(nn_, *d.space);
    std::vector<const float*> all(static_cast<size_t>(d.n));
    for (int i = 0; i < d.n; ++i) all[i] = d.point(i);
    nn_.add(all);
  }
  int nearest(float* q) override { return pointOf(nn_.nearest(q)); }
  bool nearestK(float* q, int k, int* ids) override {
    if (!offers_k_) return false;
    nn_.nearestK(q, static_cast<size_t>(k), found_);
    for (int r = 0; r < k; ++r) ids[r] = r < static_cast<int>(found_.size()) ? pointOf(found_[r]) : -1;
    return true;
  }
  bool within(float* q, double r, std::vector<int>& ids) override {
    if (!offers_k_) return false;
    nn_.nearestR(q, r, found_);
    ids.clear();
    for (const float* p : found_) ids.push_back(pointOf(p));
    return true;
  }

 private:
  int pointOf(const float* p) const { return static_cast<int>((p - d_.pts.data()) / d_.dim()); }
  CellData& d_;
  bool offers_k_;
  NN nn_;
  std::vector<const float*> found_;
};

template <class NN>
class OmplGrowing : public GrowingIndex {
 public:
  explicit OmplGrowing(CellData& d) : d_(d) { setMetric(nn_, *d.space); }
  void insert(int i) override { nn_.add(d_.point(i)); }
  int nearest(float* q) override { return static_cast<int>((nn_.nearest(q) - d_.pts.data()) / d_.dim()); }

 private:
  CellData& d_;
  NN nn_;
};

typedef ompl::NearestNeighborsGNAT<const float*> Gnat;
typedef ompl::NearestNeighborsGNATNoThreadSafety<const float*> GnatNts;
typedef ompl::NearestNeighborsSqrtApprox<const float*> SqrtApprox;

}  // namespace

// ---------------------------------------------------------------- by name

std::vector<std::string> structuresFor(const Space& s) {
  std::vector<std::string> names = {"zorvat", "zorvat-double", "zorvat-classic"};
  if (s.isEuclidean()) {
    names.push_back("nanoflann");
    names.push_back("flann");
  } else {
    names.push_back("nanoflann-wrap");
    names.push_back("nanoflann-so");
  }
  names.push_back("gnat");
  names.push_back("gnat-nts");
  names.push_back("sqrtapprox");
  names.push_back("brute");
  names.push_back("scan");
  return names;
}

bool staticOnly(const std::string& structure) { return structure == "flann"; }
bool growingOnly(const std::string& structure) { return structure == "scan"; }

bool claimsExact(const std::string& structure, const Space& s) {
  if (structure == "sqrtapprox") return false;
  if (structure == "nanoflann-so") return false;
  if (structure == "nanoflann" || structure == "flann") return s.isEuclidean();
  return true;
}

std::unique_ptr<StaticIndex> buildStatic(const std::string& structure, CellData& d) {
  if (structure == "zorvat") return std::unique_ptr<StaticIndex>(new PlannerStatic(d, Zorvat::Precision::Float));
  if (structure == "zorvat-double")
    return std::unique_ptr<StaticIndex>(new PlannerStatic(d, Zorvat::Precision::Double));
  if (structure == "zorvat-classic") return std::unique_ptr<StaticIndex>(new ZorvatStatic(d));
  if (structure == "brute") return std::unique_ptr<StaticIndex>(new BruteStatic(d));
  if (structure == "flann") return std::unique_ptr<StaticIndex>(new FlannStatic(d));
  if (structure == "gnat") return std::unique_ptr<StaticIndex>(new OmplStatic<Gnat>(d, true));
  if (structure == "gnat-nts") return std::unique_ptr<StaticIndex>(new OmplStatic<GnatNts>(d, true));
  // Its k-nearest query is an exact linear scan: nothing to learn from it.
  if (structure == "sqrtapprox") return std::unique_ptr<StaticIndex>(new OmplStatic<SqrtApprox>(d, false));
  return dispatchNano<MakeNanoStatic, std::unique_ptr<StaticIndex>>(structure, d);
}

std::unique_ptr<GrowingIndex> makeGrowing(const std::string& structure, CellData& d) {
  if (structure == "zorvat") return std::unique_ptr<GrowingIndex>(new PlannerGrowing(d, Zorvat::Precision::Float));
  if (structure == "zorvat-double")
    return std::unique_ptr<GrowingIndex>(new PlannerGrowing(d, Zorvat::Precision::Double));
  if (structure == "zorvat-classic") return std::unique_ptr<GrowingIndex>(new ZorvatGrowing(d));
  if (structure == "brute") return std::unique_ptr<GrowingIndex>(new BruteGrowing(d));
  if (structure == "scan") return std::unique_ptr<GrowingIndex>(new PlainScan(d));
  if (structure == "gnat") return std::unique_ptr<GrowingIndex>(new OmplGrowing<Gnat>(d));
  if (structure == "gnat-nts") return std::unique_ptr<GrowingIndex>(new OmplGrowing<GnatNts>(d));
  if (structure == "sqrtapprox") return std::unique_ptr<GrowingIndex>(new OmplGrowing<SqrtApprox>(d));
  return dispatchNano<MakeNanoGrowing, std::unique_ptr<GrowingIndex>>(structure, d);
}

}  // namespace zbench
