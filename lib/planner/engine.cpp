#include "engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "zorvat/topology.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wide scan is compiled for AVX2 on x86-64 with GCC or Clang, whatever
// the flags of the build, and chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZORVAT_WIDE_SCAN 1
#include <immintrin.h>
#else
#define ZORVAT_WIDE_SCAN 0
#endif

namespace Zorvat {
namespace detail {

// The small steps of the descent, called at every node: the compiler's own
// heuristics leave some of them out of line.
#define ZORVAT_INLINE [[gnu::always_inline]] inline

static constexpr double kPi = kTwoPi / 2;
// A circle cut is searched as a line cut when every value of the cell lies
// at most this far from the query: just below pi, so that the rounding of
// the differences cannot hide a cell whose short way round is the other.
static constexpr double kDirectArcLimit = kPi * (1 - 1e-9);
// Angles at least this far from 0 are wrapped by an exact remainder.
static constexpr double kFarAngle = 1048576.0;  // 2^20
// Every lower bound is multiplied by 1 - kSlack before it may prune. The
// bounds are computed in double from float or double coordinates (from
// doubles the differences themselves round, by a relative 2^-53), and a
// block's bound is a chord, which is below the angle only for blocks of
// exactly unit length; stored blocks are unit only to a float step or two
// (to 2^-40 in double). A slack of 1e-5 is hundreds of times what those
// errors can reach, and too small to cost a visit that matters.
static constexpr double kSlack = 1e-5;
static constexpr double kKeep = 1.0 - kSlack;
// Euclidean keys are squared distances: a key a little above d^2 may still
// have the square root d, and must not be skipped, so the bound is widened
// by this relative margin.
static constexpr double kSquareMargin = 1e-12;
// Points per leaf. Scanning a leaf's rows in one stretch of memory is far
// cheaper than visiting the split nodes that smaller leaves would need. A
// small tree prunes little whatever its leaves (it cannot cut every
// coordinate of a space of seven joints even once), so there the larger
// leaves save more in visits than they cost in rows. Rows that the scans
// measure four or eight at a time cost so little that a small tree of
// more than three such coordinates gains from larger leaves still: twice
// as many rows from four coordinates on, four times from seven.
static constexpr std::uint32_t kLeafSize = 16;
static constexpr std::uint32_t kSmallTreeLeafSize = 32;
static constexpr std::size_t kSmallTree = 4096;
// The sliding midpoint adapts to clustered points but can peel off a few
// points a cut; below this depth the build cuts at the median instead, so a
// tree is never deeper than about this plus log2(n).
static constexpr int kMidpointDepth = 40;
// A cell that even median cuts cannot divide this deep (a run of duplicate
// values along every widest coordinate) becomes one leaf.
static constexpr int kMaxDepth = 200;
// Levels between two measurements of a node's box during the build.
static constexpr int kExactBoxEvery = 3;
// A quaternion block whose squared length, summed in double, lies within
// this of 1 is unit already and is stored as it is. Rounding the four
// components of a unit vector to float moves each by at most half a float
// step, a relative 2^-24, so the squared length of such a block lies within
// about 2^-23 of 1; twice that leaves room for the rounding of the sum. The
// canonical form is then a fixed point: a stored point, brought to it again,
// is the same floats.
static constexpr double kUnitSquareTolerance = 0x1p-22;
// The same for blocks stored as doubles. A normalised double block is unit
// to within a few units of the last place (the sum, the square root and
// the division each round once), about 1e-15; 2^-40 is a thousand times
// that, and still far too small for the search's slack to notice.
static constexpr double kUnitSquareToleranceDouble = 0x1p-40;

// A float prefilter for rows of circles alone stored as floats: eight rows a
// lane each, in float, and the exact kernel only for the rows it cannot
// rule out. Canonical angles lie within [-pi, pi] (give or take a float
// step), so no difference overflows, and with every factor within
// [2^-kNarrowFactorExponent, 2^kNarrowFactorExponent] no square does
// either. Each float step rounds by a relative 2^-24 at most, and the way
// round is taken from a turn shortened by more than the rounding of the
// difference can add (kNarrowTurn), so the float key is at most the double
// one times 1 + 20 * 2^-24, plus what underflow can add (a few 2^-149): a
// row is ruled out only above the bound times 1 + kNarrowSlack, plus
// kNarrowFloor. A prefilter that lets a row through costs an exact key; one
// that kept a row out wrongly would lose an answer, so both margins are far
// above the error they cover. The last rows of a scan are measured as a
// full eight too, their extra lanes ignored: every column array ends with
// kColumnPadding values more, so those loads stay inside it.
static constexpr int kNarrowFactorExponent = 50;
static constexpr double kNarrowSlack = 1e-5;
static constexpr double kNarrowFloor = 1e-30;
static constexpr float kNarrowTurn = 6.2831836f;
static_assert(kNarrowTurn <= kTwoPi - 0x1p-20, "the short turn must stay below the rounded difference");

template <class T>
static constexpr double unitSquareTolerance() {
  return std::is_same<T, float>::value ? kUnitSquareTolerance : kUnitSquareToleranceDouble;
}

// ---- metric ---------------------------------------------------------------------

// True when the processor runs AVX2 and ZORVAT_NO_WIDE_SCAN is unset or 0
// (set, it lets the baseline scans be run and tested on any machine).
static bool wideScanUsable() {
#if ZORVAT_WIDE_SCAN
  static const bool usable = [] {
    const char* off = std::getenv("ZORVAT_NO_WIDE_SCAN");
    if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return usable;
#else
  return false;
#endif
}

Metric::Metric(const Space& space)
    : dim_(space.dim()),
      sum_(space.combine() == Combine::Sum),
      lines_only_(space.all_lines()),
      components_(space.components()),
      code_(space.codes()),
      factor_(space.factors()),
      component_of_(static_cast<std::size_t>(space.dim())) {
  for (std::size_t c = 0; c < components_.size(); ++c)
    for (int i = components_[c].first; i < components_[c].first + components_[c].count; ++i)
      component_of_[static_cast<std::size_t>(i)] = static_cast<int>(c);
  // With one group of lines as the only component, the sum_ of the
  // component distances is the group's square root of its sum_ of squares,
  // the Euclidean distance to the last bit, and the Euclidean search is the
  // faster one. A lone circle or block stays summed: its distance is then
  // its term itself, and the square of a term below about 1e-154 (a tiny
  // factor_) underflows, so that the square root would not give it back.
  if (components_.size() == 1 && components_[0].kind == Topology::Line) sum_ = false;
  const std::vector<int> se2 = {1, 1, 2};
  const std::vector<int> se3 = {1, 1, 1, 3, 3, 3, 3};
  if (sum_) {
    // Summed, the grouping of the lines counts: the position must be one
    // group.
    const bool grouped = components_.size() == 2 && components_[0].kind == Topology::Line;
    if (grouped && code_ == se2)
      layout_ = Layout::SE2Sum;
    else if (grouped && code_ == se3)
      layout_ = Layout::SE3Sum;
    return;
  }
  bool joints = true;
  bool blocks = false;
  for (int c : code_) {
    joints = joints && c == static_cast<int>(Topology::Circle);
    blocks = blocks || c == static_cast<int>(Topology::Quaternion);
  }
  // The wide_ scan pays for itself where circles make each term dear: rows of
  // lines alone, or of four coordinates or fewer, cost the exact kernel no
  // more than the wide_ one.
  if (wideScanUsable() && !blocks && !lines_only_ && dim_ > 4 && dim_ <= kWideDims) wide_ = Wide::LinesAndCircles;
  if (lines_only_)
    layout_ = Layout::Lines;
  else if (joints)
    layout_ = Layout::Joints;
  else if (code_ == se2)
    layout_ = Layout::SE2;
  else if (code_ == se3)
    layout_ = Layout::SE3;
  if (wideScanUsable() && layout_ == Layout::SE3) wide_ = Wide::Pose;
  // Rows whose terms are all summed with no test on the way are measured
  // four at a time, one row per lane: each lane takes its row's exact steps.
  const bool fixed_rows = layout_ == Layout::Lines || layout_ == Layout::Joints || layout_ == Layout::SE2;
  if (wideScanUsable() && fixed_rows && dim_ <= kWideDims) wide_ = Wide::Rows;
  narrow_ = wide_ == Wide::Rows && layout_ == Layout::Joints;
  for (double f : factor_)
    narrow_ = narrow_ && f >= std::ldexp(1.0, -kNarrowFactorExponent) && f <= std::ldexp(1.0, kNarrowFactorExponent);
}

// x wrapped into [-pi, pi). Far out, the product 2 pi floor(...) no longer
// holds the digits of x that matter, and the exact remainder by 2 pi takes
// over (it may return pi itself, which the metric treats as -pi).
static double wrapAngle(double x) {
  if (x >= -kPi && x < kPi) return x;
  if (std::fabs(x) < kFarAngle) return x - kTwoPi * std::floor((x + kPi) / kTwoPi);
  return std::remainder(x, kTwoPi);
}

// A wrapped angle in T, inside [-pi, pi) in T itself, so that a stored
// angle wraps to itself. Rounded to float, a value just below pi may become
// the float above pi, and one just above -pi the float below -pi; such a
// float is wrapped once more, which moves it clear of the ends. In double
// nothing is rounded after the wrap, and the same last step puts the value
// that the reduction left at pi, or a rounding past either end, inside.
static double insidePeriod(double w) {
  if (w >= kPi) return w - kTwoPi;
  if (w < -kPi) return w + kTwoPi;
  return w;
}
static float wrappedAs(double x, float*) {
  return static_cast<float>(insidePeriod(static_cast<float>(wrapAngle(x))));
}
static double wrappedAs(double x, double*) { return insidePeriod(wrapAngle(x)); }

template <class T>
static T wrapped(double x) {
  return wrappedAs(x, static_cast<T*>(nullptr));
}

// Finite, all at once: a float or a double is finite when its exponent is
// not all ones.
template <class T>
static bool allFinite(const T* p, int n) {
  using Bits = std::conditional_t<sizeof(T) == sizeof(std::uint32_t), std::uint32_t, std::uint64_t>;
  constexpr Bits exponent = static_cast<Bits>(sizeof(T) == sizeof(std::uint32_t) ? 0x7f800000u : 0x7ff0000000000000u);
  Bits any_infinite = 0;
  for (int i = 0; i < n; ++i) {
    Bits bits;
    std::memcpy(&bits, p + i, sizeof bits);
    any_infinite |= static_cast<Bits>((bits & exponent) == exponent);
  }
  return any_infinite == 0;
}

template <class T>
int Metric::canonicalise(const T* in, T* out) const {
  // Lines are stored as they come: a finite row of lines alone is copied in
  // one pass; one that is not is walked below to find its first bad value.
  if (lines_only_ && allFinite(in, dim_)) {
    if (out != in) std::copy(in, in + dim_, out);
    return -1;
  }
  for (const Component& c : components_) {
    const int k = c.first;
    switch (c.kind) {
      case Topology::Line:
        for (int i = k; i < k + c.count; ++i) {
          if (!std::isfinite(in[i])) return i;
          out[i] = in[i];
        }
        break;
      case Topology::Circle: {
        const double x = in[k];
        if (!std::isfinite(x)) return k;
        out[k] = wrapped<T>(x);
        break;
      }
      case Topology::Quaternion: {
        double norm2 = 0;
        for (int i = k; i < k + kQuaternionBlockSize; ++i) {
          if (!std::isfinite(in[i])) return i;
          norm2 += static_cast<double>(in[i]) * static_cast<double>(in[i]);
        }
        const double norm = std::sqrt(norm2);
        if (!(norm > 0)) return k;
        const bool unit = std::fabs(norm2 - 1) <= unitSquareTolerance<T>();
        for (int i = k; i < k + kQuaternionBlockSize; ++i)
          out[i] = unit ? in[i] : static_cast<T>(static_cast<double>(in[i]) / norm);
        // q and -q are one rotation and every distance is the same for
        // both, so a block is kept on the side where its first non-zero
        // component is positive: the tree then holds each rotation once, in
        // one half of the sphere, and a query finds its neighbours in one
        // region instead of two. The side is read from the rounded block
        // (a component may round to zero) and negation is exact, so a
        // stored block keeps its side when it is brought to the form again.
        int lead = k;
        while (lead < k + kQuaternionBlockSize - 1 && out[lead] == 0) ++lead;
        if (out[lead] < 0)
          for (int i = k; i < k + kQuaternionBlockSize; ++i) out[i] = -out[i];
        break;
      }
    }
  }
  return -1;
}

// A block kept as it is must be unit to within the tolerance: a block that
// is not is normalised, and the normalised floats are unit to within it, so
// no other block is a fixed point of the form.
template <class T>
bool Metric::is_canonical(const T* p) const {
  if (!allFinite(p, dim_)) return false;
  if (lines_only_) return true;
  for (const Component& c : components_) {
    const int k = c.first;
    switch (c.kind) {
      case Topology::Line:
        break;
      case Topology::Circle:
        if (wrapped<T>(p[k]) != p[k]) return false;
        break;
      case Topology::Quaternion: {
        double norm2 = 0;
        for (int i = k; i < k + kQuaternionBlockSize; ++i)
          norm2 += static_cast<double>(p[i]) * static_cast<double>(p[i]);
        if (!(std::fabs(norm2 - 1) <= unitSquareTolerance<T>())) return false;
        int lead = k;
        while (lead < k + kQuaternionBlockSize - 1 && p[lead] == 0) ++lead;
        if (p[lead] < 0) return false;
        break;
      }
    }
  }
  return true;
}

// The circle distance of two values d apart, before the factor.
ZORVAT_INLINE static double circleGap(double d) {
  const double around = kTwoPi - d;
  const double a = around < d ? around : d;
  return a > 0 ? a : 0;
}

template <class T>
double Metric::key(const T* p, const T* q, double bound) const {
  double acc = 0;
  for (const Component& c : components_) {
    const int k = c.first;
    switch (c.kind) {
      case Topology::Line:
        if (sum_) {
          double g = 0;
          for (int i = k; i < k + c.count; ++i) {
            const double t = factor_[i] * (static_cast<double>(p[i]) - static_cast<double>(q[i]));
            g += t * t;
          }
          acc += std::sqrt(g);
        } else {
          for (int i = k; i < k + c.count; ++i) {
            const double t = factor_[i] * (static_cast<double>(p[i]) - static_cast<double>(q[i]));
            acc += t * t;
          }
        }
        break;
      case Topology::Circle: {
        const double t = factor_[k] * circleGap(std::fabs(static_cast<double>(p[k]) - static_cast<double>(q[k])));
        acc += sum_ ? t : t * t;
        break;
      }
      case Topology::Quaternion:
        acc = key_block(p + k, q + k, factor_[k], acc, bound);
        if (acc > bound) return acc;
        continue;
    }
    if (acc > bound) return acc;
  }
  return acc;
}

template <class T>
double Metric::key_block(const T* u, const T* v, double s, double acc, double bound) const {
  double dot = 0;
  for (int j = 0; j < kQuaternionBlockSize; ++j) dot += static_cast<double>(u[j]) * static_cast<double>(v[j]);
  const double sign = dot < 0 ? -1.0 : 1.0;
  double a2 = 0;
  double b2 = 0;
  for (int j = 0; j < kQuaternionBlockSize; ++j) {
    const double du = static_cast<double>(u[j]);
    const double dv = sign * static_cast<double>(v[j]);
    a2 += (du - dv) * (du - dv);
    b2 += (du + dv) * (du + dv);
  }
  // The chord is below the angle: a point it already rules out needs no arc
  // tangent.
  const double chord = sum_ ? acc + s * std::sqrt(a2) * kKeep : acc + s * s * a2 * kKeep;
  if (chord > bound) return chord;
  const double t = s * (2 * std::atan2(std::sqrt(a2), std::sqrt(b2)));
  return sum_ ? acc + t : acc + t * t;
}

template <class T>
double Metric::key(const T* p, const T* q) const {
  return key(p, q, std::numeric_limits<double>::infinity());
}

double Metric::distance_of_key(double k) const { return sum_ ? k : std::sqrt(k); }

double Metric::key_bound(double d) const { return sum_ ? d : d * d * (1 + kSquareMargin); }

template <class T>
double Metric::distance(const T* p, const T* q) const {
  std::vector<T> a(static_cast<std::size_t>(dim_));
  std::vector<T> b(static_cast<std::size_t>(dim_));
  if (canonicalise(p, a.data()) >= 0 || canonicalise(q, b.data()) >= 0)
    return std::numeric_limits<double>::quiet_NaN();
  return distance_of_key(key(a.data(), b.data()));
}

#define ZORVAT_METRIC_FOR(T)                                                     \
  template int Metric::canonicalise<T>(const T*, T*) const;                      \
  template bool Metric::is_canonical<T>(const T*) const;                         \
  template double Metric::key<T>(const T*, const T*, double) const;             \
  template double Metric::key<T>(const T*, const T*) const;                     \
  template double Metric::key_block<T>(const T*, const T*, double, double, double) const; \
  template double Metric::distance<T>(const T*, const T*) const;
ZORVAT_METRIC_FOR(float)
ZORVAT_METRIC_FOR(double)
#undef ZORVAT_METRIC_FOR

// ---- tree -----------------------------------------------------------------------

template <class T>
TreeOf<T>::TreeOf(const Metric& metric, std::vector<T> rows, std::vector<std::uint32_t> ids)
    : dim_(metric.dim()), rows_(std::move(rows)), ids_(std::move(ids)) {
  const std::size_t n = ids_.size();
  if (n == 0) return;
  const std::size_t d = static_cast<std::size_t>(dim_);
  leaf_size_ = kLeafSize;
  if (n <= kSmallTree) {
    const bool cheap_rows = metric.wide() == Metric::Wide::Rows;
    leaf_size_ = !cheap_rows || dim_ <= 3 ? kSmallTreeLeafSize : dim_ <= 6 ? 2 * kSmallTreeLeafSize : 4 * kSmallTreeLeafSize;
  }
  // A guess at the node count, for leaves about half full: two nodes (a
  // leaf and its share of a split) per half leaf. reserve is only a hint.
  nodes_.reserve(2 * (n / (leaf_size_ / 2) + 1));
  // Every cut leaves a row on each side, so a tree of n rows is less than n
  // levels deep: a small tree needs only a few levels of boxes.
  const std::size_t levels = std::min<std::size_t>(kMaxDepth, n) + 2;
  scratch_.resize(levels * 2 * d);
  box_lo_.resize(d);
  box_hi_.resize(d);
  bound(0, static_cast<std::uint32_t>(n), scratch_.data(), scratch_.data() + d);
  build(metric, 0, static_cast<std::uint32_t>(n), 0, scratch_.data(), scratch_.data() + d);
  std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(d), box_lo_.begin());
  std::copy(scratch_.begin() + static_cast<std::ptrdiff_t>(d), scratch_.begin() + static_cast<std::ptrdiff_t>(2 * d),
            box_hi_.begin());
  std::vector<T>().swap(scratch_);
  nodes_.shrink_to_fit();
  make_columns(metric);
}

template <class T>
TreeOf<T>::TreeOf(const Metric& metric, std::vector<T> rows, std::vector<std::uint32_t> ids,
                  std::vector<NodeOf<T>> nodes, std::vector<T> box_lo, std::vector<T> box_hi)
    : dim_(metric.dim()),
      rows_(std::move(rows)),
      ids_(std::move(ids)),
      nodes_(std::move(nodes)),
      box_lo_(std::move(box_lo)),
      box_hi_(std::move(box_hi)) {
  make_columns(metric);
}

// A small tree is scanned nearly whole by every query, and the copy costs
// it little memory; a large one prunes most of its leaves. A loaded tree
// gets the copy by the same rule, so that it is searched as fast as the
// tree that was saved.
template <class T>
void TreeOf<T>::make_columns(const Metric& metric) {
  const std::size_t n = ids_.size();
  if (n == 0 || metric.wide() != Metric::Wide::Rows || n > kSmallTree) return;
  const std::size_t d = static_cast<std::size_t>(dim_);
  columns_.resize(n * d + Metric::kColumnPadding);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < d; ++c) columns_[c * n + i] = rows_[i * d + c];
}

template <class T>
int TreeOf<T>::max_depth() {
  return kMaxDepth;
}

template <class T>
std::size_t TreeOf<T>::memory_bytes() const {
  return (rows_.capacity() + columns_.capacity()) * sizeof(T) + ids_.capacity() * sizeof(std::uint32_t) +
         nodes_.capacity() * sizeof(NodeOf<T>) + (box_lo_.capacity() + box_hi_.capacity()) * sizeof(T);
}

// The bounding box of rows begin .. end - 1.
template <class T>
void TreeOf<T>::bound(std::uint32_t begin, std::uint32_t end, T* lo, T* hi) const {
  const std::size_t d = static_cast<std::size_t>(dim_);
  for (std::size_t c = 0; c < d; ++c) lo[c] = hi[c] = rows_[begin * d + c];
  for (std::uint32_t i = begin + 1; i < end; ++i) {
    const T* r = &rows_[i * d];
    for (std::size_t c = 0; c < d; ++c) {
      lo[c] = std::min(lo[c], r[c]);
      hi[c] = std::max(hi[c], r[c]);
    }
  }
}

// The midpoint of a cell's interval, within it. From floats, in double: it
// cannot overflow, and rounds to a float within the cell. From doubles,
// halved first, which cannot overflow either (the sum of two large values
// could); rounding is monotone, so the result lies within [lo, hi].
static float midpoint(float lo, float hi) {
  return static_cast<float>(0.5 * (static_cast<double>(lo) + static_cast<double>(hi)));
}
static double midpoint(double lo, double hi) { return 0.5 * lo + 0.5 * hi; }

// The widest coordinate of the box lo .. hi in scaled units, or -1 when
// the box is a single point.
template <class T>
static int widestCoordinate(const Metric& metric, const T* lo, const T* hi) {
  int widest_coord = -1;
  double widest_width = 0;
  for (std::size_t c = 0; c < static_cast<std::size_t>(metric.dim()); ++c) {
    const double width = metric.factors()[c] * (static_cast<double>(hi[c]) - static_cast<double>(lo[c]));
    if (width > widest_width) {
      widest_width = width;
      widest_coord = static_cast<int>(c);
    }
  }
  return widest_coord;
}

// The coordinate to cut the rows begin .. end - 1 along, or -1 when they
// are all one point. An exact box is used as it is; an inherited one is
// narrowed to the rows along the chosen coordinate, and measured whole when
// the rows have a single value there (the inherited box is wide where the
// rows are not).
template <class T>
int TreeOf<T>::choose_cut(const Metric& metric, std::uint32_t begin, std::uint32_t end, bool exact, T* lo,
                          T* hi) const {
  const int cut = widestCoordinate(metric, lo, hi);
  if (cut < 0 || exact) return cut;
  T vmin = value(begin, cut);
  T vmax = vmin;
  for (std::uint32_t i = begin + 1; i < end; ++i) {
    vmin = std::min(vmin, value(i, cut));
    vmax = std::max(vmax, value(i, cut));
  }
  if (vmin < vmax) {
    lo[cut] = vmin;
    hi[cut] = vmax;
    return cut;
  }
  bound(begin, end, lo, hi);
  return widestCoordinate(metric, lo, hi);
}

// Where to cut: the cell's midpoint along cut, or below kMidpointDepth
// levels the rows' median there.
template <class T>
T TreeOf<T>::split_value(int cut, std::uint32_t begin, std::uint32_t end, int depth, const T* lo,
                         const T* hi) const {
  if (depth < kMidpointDepth) return midpoint(lo[cut], hi[cut]);
  std::vector<T> values(end - begin);
  for (std::uint32_t i = begin; i < end; ++i) values[i - begin] = value(i, cut);
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Moves the rows whose value along cut satisfies low to the front, with
// their ids; returns the first row of the rest.
template <class T>
template <class Low>
std::uint32_t TreeOf<T>::partition(int cut, std::uint32_t begin, std::uint32_t end, Low low) {
  const std::size_t d = static_cast<std::size_t>(dim_);
  std::uint32_t i = begin;
  std::uint32_t j = end;
  while (i < j) {
    if (low(value(i, cut))) {
      ++i;
    } else {
      --j;
      std::swap_ranges(&rows_[i * d], &rows_[i * d] + d, &rows_[j * d]);
      std::swap(ids_[i], ids_[j]);
    }
  }
  return i;
}

// Puts the rows below split first and returns the first of the others.
// The cut slides so that neither side is empty: the lowest value alone, or
// everything below the highest, goes low.
template <class T>
std::uint32_t TreeOf<T>::divide(int cut, std::uint32_t begin, std::uint32_t end, T split, const T* lo,
                                const T* hi) {
  const std::uint32_t mid = partition(cut, begin, end, [&](T v) { return v < split; });
  if (mid == begin) {
    const T lowest = lo[cut];
    return partition(cut, begin, end, [&](T v) { return v <= lowest; });
  }
  if (mid == end) {
    const T highest = hi[cut];
    return partition(cut, begin, end, [&](T v) { return v < highest; });
  }
  return mid;
}

// Builds the subtree over rows begin .. end - 1 and returns its node's index.
// lo and hi hold a box that contains the rows, exact along the parent's
// cut; the rows and ids are reordered in place, so that every leaf's rows
// lie together. Measuring the rows' box costs a pass over all their
// coordinates, so it is done only every kExactBoxEvery levels; in between a
// node chooses its cut from the box it inherits and measures only the cut's
// coordinate, which keeps the cuts of the sliding midpoint where the points
// are.
template <class T>
int TreeOf<T>::build(const Metric& metric, std::uint32_t begin, std::uint32_t end, int depth, T* lo, T* hi) {
  const std::size_t d = static_cast<std::size_t>(dim_);
  const int index = static_cast<int>(nodes_.size());
  nodes_.push_back({-1, 0, 0, begin, end});
  if (end - begin <= leaf_size_ || depth >= kMaxDepth) return index;
  bool exact = depth == 0;  // the root's box is the tree's, measured
  if (!exact && depth % kExactBoxEvery == 0) {
    bound(begin, end, lo, hi);
    exact = true;
  }
  const int cut = choose_cut(metric, begin, end, exact, lo, hi);
  if (cut < 0) return index;  // every row is the same point
  const std::uint32_t mid = divide(cut, begin, end, split_value(cut, begin, end, depth, lo, hi), lo, hi);

  // The two sides' extents along the cut, which the search reads.
  T lo_max = value(begin, cut);
  for (std::uint32_t i = begin + 1; i < mid; ++i) lo_max = std::max(lo_max, value(i, cut));
  T hi_min = value(mid, cut);
  for (std::uint32_t i = mid + 1; i < end; ++i) hi_min = std::min(hi_min, value(i, cut));

  T* child_lo = lo + 2 * d;
  T* child_hi = child_lo + d;
  std::copy(lo, lo + d, child_lo);
  std::copy(hi, hi + d, child_hi);
  child_hi[cut] = lo_max;
  build(metric, begin, mid, depth + 1, child_lo, child_hi);
  const std::uint32_t high = static_cast<std::uint32_t>(nodes_.size());
  std::copy(lo, lo + d, child_lo);
  std::copy(hi, hi + d, child_hi);
  child_lo[cut] = hi_min;
  build(metric, mid, end, depth + 1, child_lo, child_hi);
  nodes_[static_cast<std::size_t>(index)] = {cut, lo_max, hi_min, high, end};
  return index;
}

template class TreeOf<float>;
template class TreeOf<double>;

// ---- results --------------------------------------------------------------------

// The order of answers: by distance, then by position. A function object,
// so that the sorts and heaps below inline it.
struct Before {
  bool operator()(const Neighbor& a, const Neighbor& b) const {
    return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
  }
};
static constexpr Before before{};

// Up to this many answers are kept sorted by insertion; beyond, gathered and
// selected.
static constexpr std::size_t kSortedAnswers = 32;
// Two keys closer than this, relative, may have the same distance once the
// square root is rounded (which is monotone, and moves each by half a unit
// of the last place, about 1.1e-16): only then are the distances compared.
static constexpr double kKeyTie = 1e-14;

void Results::reset(const Metric* metric, std::size_t capacity, double radius, std::size_t population) {
  metric_ = metric;
  entries_.clear();
  capacity_ = capacity;
  radius_ = radius;
  bound_key_ = metric->key_bound(radius);
  have_best_ = false;
  if (capacity >= population)
    mode_ = Mode::All;
  else if (capacity == 1 && radius == std::numeric_limits<double>::infinity())
    mode_ = Mode::Nearest;
  else if (capacity > kSortedAnswers)
    mode_ = Mode::Gather;
  else
    mode_ = Mode::Sorted;
}

// The nearest query offers a few keys on its way down: each is compared as a
// key, and its square root taken only when the keys are close enough for the
// distances to tie. The bound follows the key with twice the margin that
// key_bound gives a distance, which covers the square root's rounding: it
// is never below the bound the distance would give.
ZORVAT_INLINE void Results::offer_nearest(double key, std::uint32_t position) {
  if (have_best_) {
    const bool clearly_before = key * (1 + kKeyTie) < best_key_ || (key <= best_key_ && position < best_position_);
    if (!clearly_before) {
      const Neighbor n{static_cast<Position>(position), metric_->distance_of_key(key)};
      const Neighbor b{static_cast<Position>(best_position_), metric_->distance_of_key(best_key_)};
      if (!before(n, b)) return;
    }
  }
  have_best_ = true;
  best_key_ = key;
  best_position_ = position;
  bound_key_ = std::min(bound_key_, metric_->sum() ? key : key * (1 + 2 * kSquareMargin));
}

void Results::select() {
  const auto kth = entries_.begin() + static_cast<std::ptrdiff_t>(capacity_ - 1);
  std::nth_element(entries_.begin(), kth, entries_.end(), before);
  entries_.resize(capacity_);
  bound_key_ = std::min(bound_key_, metric_->key_bound(kth->distance));
}

ZORVAT_INLINE void Results::offer(double key, std::uint32_t position) {
  if (mode_ == Mode::Nearest) return offer_nearest(key, position);
  const Neighbor n{static_cast<Position>(position), metric_->distance_of_key(key)};
  if (!(n.distance <= radius_)) return;
  switch (mode_) {
    case Mode::Nearest:
    case Mode::All:
      entries_.push_back(n);
      return;
    case Mode::Gather:
      entries_.push_back(n);
      if (entries_.size() == 2 * capacity_) select();
      return;
    case Mode::Sorted:
      if (entries_.size() == capacity_) {
        if (!before(n, entries_.back())) return;
        entries_.pop_back();
      }
      entries_.push_back(n);
      for (std::size_t i = entries_.size() - 1; i > 0 && before(entries_[i], entries_[i - 1]); --i)
        std::swap(entries_[i], entries_[i - 1]);
      if (entries_.size() == capacity_)
        bound_key_ = std::min(bound_key_, metric_->key_bound(entries_.back().distance));
      return;
  }
}

const std::vector<Neighbor>& Results::sorted() {
  switch (mode_) {
    case Mode::Nearest:
      entries_.clear();
      if (have_best_) entries_.push_back(best());
      break;
    case Mode::Gather:
    case Mode::All:
      if (entries_.size() > capacity_) select();
      std::sort(entries_.begin(), entries_.end(), before);
      break;
    case Mode::Sorted:
      break;
  }
  mode_ = Mode::Sorted;  // sorted now; offering more would keep it so
  return entries_;
}

Neighbor Results::best() const {
  if (mode_ == Mode::Nearest)
    return have_best_ ? Neighbor{static_cast<Position>(best_position_), metric_->distance_of_key(best_key_)}
                      : Neighbor{};
  if (entries_.empty()) return Neighbor{};
  if (mode_ == Mode::Sorted) return entries_.front();
  return *std::min_element(entries_.begin(), entries_.end(), before);
}

// ---- search ---------------------------------------------------------------------

template <class T>
SearchOf<T>& thread_search() {
  thread_local SearchOf<T> search;
  return search;
}
template SearchOf<float>& thread_search<float>();
template SearchOf<double>& thread_search<double>();

template <class T>
template <class In>
bool SearchOf<T>::start(const Metric& m, const In* q) {
  metric = &m;
  const std::size_t d = static_cast<std::size_t>(m.dim());
  const std::size_t nc = m.components().size();
  // Sized together: a thread asking the same space again needs no resize.
  if (query.size() != d || comp_sum.size() != nc) {
    query.resize(d);
    cell_lo.resize(d);
    cell_hi.resize(d);
    coord_term.resize(d);
    negated_coord_term.resize(d);
    comp_sum.resize(nc);
    negated_comp_sum.resize(nc);
    comp_bound.resize(nc);
  }
  if (m.canonicalise_from(q, query.data()) >= 0) return false;
  if (m.wide() == Metric::Wide::Pose) {
    for (int i = 0; i < 4; ++i) {
      const std::size_t c = static_cast<std::size_t>(i);
      wide_query[i] = i < 3 ? static_cast<double>(query[c]) : 0.0;
      wide_factor[i] = i < 3 ? m.factors()[c] : 0.0;
      wide_query[4 + i] = static_cast<double>(query[3 + c]);
    }
    wide_factor[4] = m.factors()[3] * m.factors()[3];
  } else if (m.wide() == Metric::Wide::LinesAndCircles || m.wide() == Metric::Wide::Rows) {
    // The prefilter's metric has canonical angles and factors in float's
    // range.
    if (m.narrow_prefilter())
      for (int i = 0; i < m.dim(); ++i) {
        narrow_query[i] = static_cast<float>(query[static_cast<std::size_t>(i)]);
        narrow_factor[i] = static_cast<float>(m.factors()[static_cast<std::size_t>(i)]);
      }
    for (int i = 0; i < Metric::kWideDims; ++i) {
      const bool used = i < m.dim();
      const std::size_t c = static_cast<std::size_t>(i);
      wide_query[i] = used ? static_cast<double>(query[c]) : 0.0;
      wide_factor[i] = used ? m.factors()[c] : 0.0;
      const bool circle = used && m.codes()[c] == static_cast<int>(Topology::Circle);
      // All bits set: the lane's term is the circle's.
      std::uint64_t bits = circle ? ~std::uint64_t{0} : 0;
      std::memcpy(&wide_circle[i], &bits, sizeof bits);
    }
  }
  return true;
}

// ---- leaf scans -----------------------------------------------------------------
//
// Each kernel returns exactly the key that Metric::key returns for a point
// whose key is at most bound, with the same steps in the same order; only
// where it gives up early differs. tests/planner/metric_test.cpp holds every
// layout to that, bit for bit.

namespace {

// Each kernel says, in rows_of_four, the length of the row that the scan
// may measure four rows at a time (every term summed in coordinate order,
// none skipped), or 0, and in circle(i) whether term i is a circle's.
struct GenericKernel {
  static constexpr int rows_of_four = 0;
  static constexpr bool circle(int) { return false; }
  template <class T>
  static double key(const Metric& m, const T* p, const T* q, double bound) {
    return m.key(p, q, bound);
  }
};

// Up to this many coordinates, the all-line and all-circle kernels are
// compiled for their dimension and sum every term with no test on the way:
// their rows then cost no mispredicted branch, and the scan of one row
// overlaps the next one's in the processor. Longer rows stop once the sum
// passes the bound.
static constexpr int kFixedDims = 8;

// The terms of coordinates i and i + 1 of a fixed-dimension row, two at a
// time where SSE2 is there (every x86-64 has it). Each lane takes the steps
// of the scalar term in the same order (minpd and maxpd pick as the ternary
// operators of circleGap do, NaN and signed zeros included), and the caller
// adds the lanes in coordinate order, so the sum is the scalar one to the
// bit.
#if defined(__SSE2__)
ZORVAT_INLINE static __m128d loadPair(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
ZORVAT_INLINE static __m128d loadPair(const double* p) { return _mm_loadu_pd(p); }

template <class T>
ZORVAT_INLINE static __m128d lineTerms(const double* f, const T* p, const T* q) {
  const __m128d t = _mm_mul_pd(_mm_loadu_pd(f), _mm_sub_pd(loadPair(p), loadPair(q)));
  return _mm_mul_pd(t, t);
}

template <class T>
ZORVAT_INLINE static __m128d circleTerms(const double* f, const T* p, const T* q) {
  const __m128d d = _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_sub_pd(loadPair(p), loadPair(q)));
  const __m128d around = _mm_sub_pd(_mm_set1_pd(kTwoPi), d);
  const __m128d a = _mm_max_pd(_mm_min_pd(around, d), _mm_setzero_pd());
  const __m128d t = _mm_mul_pd(_mm_loadu_pd(f), a);
  return _mm_mul_pd(t, t);
}

ZORVAT_INLINE static double addPair(double acc, __m128d t) {
  acc += _mm_cvtsd_f64(t);
  return acc + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
}
#endif

template <class T>
ZORVAT_INLINE static double lineTerm(const double* f, const T* p, const T* q, int i) {
  const double t = f[i] * (static_cast<double>(p[i]) - static_cast<double>(q[i]));
  return t * t;
}

template <class T>
ZORVAT_INLINE static double circleTerm(const double* f, const T* p, const T* q, int i) {
  const double t = f[i] * circleGap(std::fabs(static_cast<double>(p[i]) - static_cast<double>(q[i])));
  return t * t;
}

// The terms of a row of lines alone or of circles alone, one at a time and,
// with SSE2, two at a time; test_every is how many terms a long row sums
// between two tests against the bound (two of the cheap line terms, one
// circle term).
struct LineTerms {
  static constexpr int test_every = 2;
  template <class T>
  ZORVAT_INLINE static double one(const double* f, const T* p, const T* q, int i) {
    return lineTerm(f, p, q, i);
  }
#if defined(__SSE2__)
  template <class T>
  ZORVAT_INLINE static __m128d two(const double* f, const T* p, const T* q) { return lineTerms(f, p, q); }
#endif
};
struct CircleTerms {
  static constexpr int test_every = 1;
  template <class T>
  ZORVAT_INLINE static double one(const double* f, const T* p, const T* q, int i) {
    return circleTerm(f, p, q, i);
  }
#if defined(__SSE2__)
  template <class T>
  ZORVAT_INLINE static __m128d two(const double* f, const T* p, const T* q) { return circleTerms(f, p, q); }
#endif
};

// A row of one kind of term. A row of D coordinates known at compile time
// (D up to 8) sums every term, two at a time, with no test: the test would
// cost more than the terms it skips. A longer row (D = 0) stops once the
// sum passes the bound. The terms are added in coordinate order either way.
template <class Terms, int D>
struct RowKernel {
  static constexpr int rows_of_four = D;
  static constexpr bool circle(int) { return std::is_same<Terms, CircleTerms>::value; }
  template <class T>
  static double key(const Metric& m, const T* p, const T* q, double bound) {
    const double* f = m.factors().data();
    double acc = 0;
    int i = 0;
    if (D > 0) {
#if defined(__SSE2__)
      for (; i + 2 <= D; i += 2) acc = addPair(acc, Terms::two(f + i, p + i, q + i));
#endif
      for (; i < D; ++i) acc += Terms::one(f, p, q, i);
      return acc;
    }
    constexpr int n = Terms::test_every;
    for (; i + n <= m.dim(); i += n) {
      for (int j = 0; j < n; ++j) acc += Terms::one(f, p, q, i + j);
      if (acc > bound) return acc;
    }
    for (; i < m.dim(); ++i) acc += Terms::one(f, p, q, i);
    return acc;
  }
};
template <int D>
using LinesKernel = RowKernel<LineTerms, D>;
template <int D>
using JointsKernel = RowKernel<CircleTerms, D>;

// Three terms: the heading costs less than the mispredicted test that
// would skip it, so every term is summed.
struct SE2Kernel {
  static constexpr int rows_of_four = 3;
  static constexpr bool circle(int i) { return i == 2; }
  template <class T>
  static double key(const Metric& m, const T* p, const T* q, double) {
    const double* f = m.factors().data();
#if defined(__SSE2__)
    const double acc = addPair(0, lineTerms(f, p, q));
#else
    double acc = lineTerm(f, p, q, 0);
    acc += lineTerm(f, p, q, 1);
#endif
    return acc + circleTerm(f, p, q, 2);
  }
};

// The summed combination of OMPL's compound spaces: the position's
// Euclidean distance plus the heading's or the rotation's.
struct SE2SumKernel {
  static constexpr int rows_of_four = 0;
  static constexpr bool circle(int) { return false; }
  template <class T>
  static double key(const Metric& m, const T* p, const T* q, double bound) {
    const double* f = m.factors().data();
    const double t0 = f[0] * (static_cast<double>(p[0]) - static_cast<double>(q[0]));
    const double t1 = f[1] * (static_cast<double>(p[1]) - static_cast<double>(q[1]));
    double g = t0 * t0;
    g += t1 * t1;
    double acc = std::sqrt(g);
    if (acc > bound) return acc;
    acc += f[2] * circleGap(std::fabs(static_cast<double>(p[2]) - static_cast<double>(q[2])));
    return acc;
  }
};

struct SE3SumKernel {
  static constexpr int rows_of_four = 0;
  static constexpr bool circle(int) { return false; }
  template <class T>
  static double key(const Metric& m, const T* p, const T* q, double bound) {
    const double* f = m.factors().data();
    const double t0 = f[0] * (static_cast<double>(p[0]) - static_cast<double>(q[0]));
    const double t1 = f[1] * (static_cast<double>(p[1]) - static_cast<double>(q[1]));
    const double t2 = f[2] * (static_cast<double>(p[2]) - static_cast<double>(q[2]));
    double g = t0 * t0;
    g += t1 * t1;
    g += t2 * t2;
    const double acc = std::sqrt(g);
    if (acc > bound) return acc;
    return m.key_block(p + 3, q + 3, f[3], acc, bound);
  }
};

struct SE3Kernel {
  static constexpr int rows_of_four = 0;
  static constexpr bool circle(int) { return false; }
  template <class T>
  static double key(const Metric& m, const T* p, const T* q, double bound) {
    const double* f = m.factors().data();
    const double t0 = f[0] * (static_cast<double>(p[0]) - static_cast<double>(q[0]));
    const double t1 = f[1] * (static_cast<double>(p[1]) - static_cast<double>(q[1]));
    const double t2 = f[2] * (static_cast<double>(p[2]) - static_cast<double>(q[2]));
    double acc = t0 * t0;
    acc += t1 * t1;
    acc += t2 * t2;
    if (acc > bound) return acc;
    return m.key_block(p + 3, q + 3, f[3], acc, bound);
  }
};

}  // namespace

// Calls body with a value whose type names the kernel of the metric's
// layout, chosen once per search.
template <class Kernel>
struct KernelTag {
  using type = Kernel;
};

// Calls body with the kernel compiled for dimension dim, or with the one
// that reads the dimension from the metric.
template <template <int> class Kernel, class Body>
static void withDim(int dim, Body& body) {
  static_assert(kFixedDims == 8, "one case per fixed dimension");
  switch (dim) {
    case 1: return body(KernelTag<Kernel<1>>{});
    case 2: return body(KernelTag<Kernel<2>>{});
    case 3: return body(KernelTag<Kernel<3>>{});
    case 4: return body(KernelTag<Kernel<4>>{});
    case 5: return body(KernelTag<Kernel<5>>{});
    case 6: return body(KernelTag<Kernel<6>>{});
    case 7: return body(KernelTag<Kernel<7>>{});
    case 8: return body(KernelTag<Kernel<8>>{});
    default: return body(KernelTag<Kernel<0>>{});
  }
}

template <class Body>
static void withKernel(const Metric& m, Body body) {
  switch (m.layout()) {
    case Metric::Layout::Lines:
      return withDim<LinesKernel>(m.dim(), body);
    case Metric::Layout::Joints:
      return withDim<JointsKernel>(m.dim(), body);
    case Metric::Layout::SE2:
      return body(KernelTag<SE2Kernel>{});
    case Metric::Layout::SE3:
      return body(KernelTag<SE3Kernel>{});
    case Metric::Layout::SE2Sum:
      return body(KernelTag<SE2SumKernel>{});
    case Metric::Layout::SE3Sum:
      return body(KernelTag<SE3SumKernel>{});
    case Metric::Layout::Generic:
      break;
  }
  body(KernelTag<GenericKernel>{});
}

#if ZORVAT_WIDE_SCAN
// The wide scan measures a row with every term computed as the scalar steps
// compute it, four lanes at a time, but added in another order. All terms
// are at least zero, so the two sums of the same terms differ by less than
// 2 (kWideDims - 1) units of the last place, relative (about 2e-15): a row
// whose wide sum, lowered by kReorderSlack, is still above the bound cannot
// pass, and every other row is measured again by the exact kernel, whose
// key is the one offered. Padded lanes load nothing and add zero. No sum
// of float rows overflows: a factor is at most 1e100 and a float difference
// below 1e39. Rows of doubles far enough apart make an infinite term, which
// the exact kernel makes too, so the row is skipped by both or by neither.
static constexpr double kReorderSlack = 1e-12;

// Four coordinates from p, as doubles: all of them, or the lanes of a mask
// (32-bit lanes for floats, the same widened to 64 for doubles), with zeros
// in the others and nothing read past the row.
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d loadFour(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d loadFour(const double* p) { return _mm256_loadu_pd(p); }
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d loadLanes(const float* p, __m128i mask, __m256i) {
  return _mm256_cvtps_pd(_mm_maskload_ps(p, mask));
}
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d loadLanes(const double* p, __m128i, __m256i wide_mask) {
  return _mm256_maskload_pd(p, wide_mask);
}

// The squared terms of four coordinates x, whose query, factors and circle
// lanes are q, f and circle.
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d wideTerms(__m256d x, const double* q, const double* f,
                                                                const double* circle) {
  const __m256d d = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(x, _mm256_load_pd(q)));
  const __m256d around = _mm256_sub_pd(_mm256_set1_pd(kTwoPi), d);
  const __m256d gap = _mm256_max_pd(_mm256_min_pd(around, d), _mm256_setzero_pd());
  const __m256d a = _mm256_blendv_pd(d, gap, _mm256_load_pd(circle));
  const __m256d t = _mm256_mul_pd(_mm256_load_pd(f), a);
  return _mm256_mul_pd(t, t);
}

template <class Kernel, class T>
[[gnu::target("avx2")]] static void scanWide(const Metric& m, const SearchOf<T>& s, const T* rows,
                                            const std::uint32_t* ids, std::size_t count, Results& results) {
  const std::size_t d = static_cast<std::size_t>(m.dim());
  const T* q = s.query.data();
  // The first four lanes are all loaded (a wide row has five to eight).
  const __m128i load_hi = _mm_cmpgt_epi32(_mm_set1_epi32(m.dim() - 4), _mm_setr_epi32(0, 1, 2, 3));
  const __m256i wide_load_hi = _mm256_cvtepi32_epi64(load_hi);
  double bound = results.bound_key();
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] & kRemovedBit) continue;
    const T* p = rows + i * d;
    const __m256d t =
        _mm256_add_pd(wideTerms(loadFour(p), s.wide_query, s.wide_factor, s.wide_circle),
                      wideTerms(loadLanes(p + 4, load_hi, wide_load_hi), s.wide_query + 4, s.wide_factor + 4,
                                s.wide_circle + 4));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    const double wide_sum = _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
    if (wide_sum * (1 - kReorderSlack) > bound) continue;
    const double k = Kernel::key(m, p, q, bound);
    if (k <= bound) {
      results.offer(k, ids[i]);
      bound = results.bound_key();
    }
  }
}

// An SE(3) row: the position's squared terms, and the block's chord to the
// nearer of q and -q, the smaller of |u - v|^2 and |u + v|^2 (which is the
// chord the exact kernel takes after the sign of the dot product, without
// needing that sign). The position's sum plus the chord term is the lower
// bound the exact kernel tests before its arc tangent, here in another
// order of addition: a row above the bound by more than kReorderSlack
// would fail that test, and every other row is measured exactly.
template <class Kernel, class T>
[[gnu::target("avx2")]] static void scanWidePose(const Metric& m, const SearchOf<T>& s, const T* rows,
                                                const std::uint32_t* ids, std::size_t count, Results& results) {
  const std::size_t d = static_cast<std::size_t>(m.dim());
  const T* q = s.query.data();
  const __m256d qp = _mm256_load_pd(s.wide_query);
  const __m256d fp = _mm256_load_pd(s.wide_factor);
  const __m256d qb = _mm256_load_pd(s.wide_query + 4);
  const double s2 = s.wide_factor[4] * kKeep;
  double bound = results.bound_key();
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] & kRemovedBit) continue;
    const T* p = rows + i * d;
    // Lane 3 of the position holds the block's first value, times factor 0.
    const __m256d t = _mm256_mul_pd(fp, _mm256_sub_pd(loadFour(p), qp));
    const __m256d u = loadFour(p + 3);
    const __m256d minus = _mm256_sub_pd(u, qb);
    const __m256d plus = _mm256_add_pd(u, qb);
    // [a0 + a1, b0 + b1, a2 + a3, b2 + b3] for a = |u - v|^2, b = |u + v|^2.
    const __m256d ab = _mm256_hadd_pd(_mm256_mul_pd(minus, minus), _mm256_mul_pd(plus, plus));
    const __m128d ab2 = _mm_add_pd(_mm256_castpd256_pd128(ab), _mm256_extractf128_pd(ab, 1));
    const double chord = std::min(_mm_cvtsd_f64(ab2), _mm_cvtsd_f64(_mm_unpackhi_pd(ab2, ab2)));
    const __m256d tt = _mm256_mul_pd(t, t);
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(tt), _mm256_extractf128_pd(tt, 1));
    const double position = _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
    if ((position + s2 * chord) * (1 - kReorderSlack) > bound) continue;
    const double k = Kernel::key(m, p, q, bound);
    if (k <= bound) {
      results.offer(k, ids[i]);
      bound = results.bound_key();
    }
  }
}


// The float threshold of a bound: the bound widened by the prefilter's
// margins, rounded up to a float (infinite past the largest).
static float narrowThreshold(double bound) {
  const double widened = bound * (1 + kNarrowSlack) + kNarrowFloor;
  if (!(widened < static_cast<double>(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::infinity();
  const float t = static_cast<float>(widened);
  return static_cast<double>(t) >= widened ? t : std::nextafter(t, std::numeric_limits<float>::infinity());
}

// Coordinate c of four consecutive rows of d coordinates, one row per lane.
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d columnOfFour(const float* p, std::size_t d) {
  return _mm256_cvtps_pd(_mm_setr_ps(p[0], p[d], p[2 * d], p[3 * d]));
}
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d columnOfFour(const double* p, std::size_t d) {
  return _mm256_setr_pd(p[0], p[d], p[2 * d], p[3 * d]);
}

// The query and the factors of a row scan, each in every lane.
template <int D>
struct FourLanes {
  __m256d query[D];
  __m256d factor[D];
  template <class T>
  [[gnu::target("avx2")]] explicit FourLanes(const SearchOf<T>& s) {
    for (int c = 0; c < D; ++c) {
      query[c] = _mm256_set1_pd(s.wide_query[c]);
      factor[c] = _mm256_set1_pd(s.wide_factor[c]);
    }
  }
};

// The keys of rows i to i + 3 by the kernel's steps, one row per lane: from
// the columns (coordinate c of row i at columns[c * stride + i]) or from the
// rows, which start at rows.
template <bool kColumns, class Kernel, class T>
[[gnu::target("avx2")]] ZORVAT_INLINE static __m256d keysOfFour(const FourLanes<Kernel::rows_of_four>& lanes,
                                                                 const T* rows, const T* columns, std::size_t stride,
                                                                 std::size_t i) {
  constexpr int D = Kernel::rows_of_four;
  constexpr std::size_t d = static_cast<std::size_t>(D);
  const T* p = rows + i * d;
  __m256d acc = _mm256_setzero_pd();
  for (int c = 0; c < D; ++c) {
    const __m256d v = kColumns ? loadFour(columns + static_cast<std::size_t>(c) * stride + i) : columnOfFour(p + c, d);
    const __m256d x = _mm256_sub_pd(v, lanes.query[c]);
    __m256d gap = x;
    if (Kernel::circle(c)) {
      const __m256d e = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
      gap = _mm256_max_pd(_mm256_min_pd(_mm256_sub_pd(_mm256_set1_pd(kTwoPi), e), e), _mm256_setzero_pd());
    }
    const __m256d t = _mm256_mul_pd(lanes.factor[c], gap);
    // The first term is the sum itself, as 0 + t is t for every t >= 0.
    acc = c == 0 ? _mm256_mul_pd(t, t) : _mm256_add_pd(acc, _mm256_mul_pd(t, t));
  }
  return acc;
}

// Offers the rows i + j of the four keys whose bit is set in lanes and whose
// key is at most the bound, in row order, each against the bound as the
// offers before it left it; returns the bound.
[[gnu::target("avx2")]] ZORVAT_INLINE static double offerFour(__m256d keys, int lanes, std::size_t i,
                                                              const std::uint32_t* ids, double bound,
                                                              Results& results) {
  alignas(32) double k[4];
  _mm256_store_pd(k, keys);
  for (int j = 0; j < 4; ++j) {
    if (!((lanes >> j) & 1) || (ids[i + j] & kRemovedBit) || !(k[j] <= bound)) continue;
    results.offer(k[j], ids[i + j]);
    bound = results.bound_key();
  }
  return bound;
}

// The rows of circles alone, eight at a time, from the columns of float
// rows, every row of them; the four rows of a half that has a row the
// prefilter cannot rule out are measured exactly, as scanRows does.
template <class Kernel>
[[gnu::target("avx2")]] static void prefilterEight(const SearchOf<float>& s, const float* rows, const float* columns,
                                                   std::size_t stride, const std::uint32_t* ids, std::size_t count,
                                                   Results& results) {
  constexpr int D = Kernel::rows_of_four;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 turn = _mm256_set1_ps(kNarrowTurn);
  const FourLanes<D> lanes(s);
  double bound = results.bound_key();
  for (std::size_t i = 0; i < count; i += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int c = 0; c < D; ++c) {
      const __m256 x = _mm256_loadu_ps(columns + static_cast<std::size_t>(c) * stride + i);
      const __m256 e = _mm256_andnot_ps(sign, _mm256_sub_ps(x, _mm256_broadcast_ss(&s.narrow_query[c])));
      const __m256 gap = _mm256_max_ps(_mm256_min_ps(_mm256_sub_ps(turn, e), e), _mm256_setzero_ps());
      const __m256 t = _mm256_mul_ps(_mm256_broadcast_ss(&s.narrow_factor[c]), gap);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(t, t));
    }
    int pass = _mm256_movemask_ps(_mm256_cmp_ps(acc, _mm256_set1_ps(narrowThreshold(bound)), _CMP_LE_OQ));
    if (count - i < 8) pass &= (1 << (count - i)) - 1;
    if (pass & 0x0f) bound = offerFour(keysOfFour<true, Kernel>(lanes, rows, columns, stride, i), pass & 0x0f, i, ids, bound, results);
    if (pass & 0xf0) bound = offerFour(keysOfFour<true, Kernel>(lanes, rows, columns, stride, i + 4), pass >> 4, i + 4, ids, bound, results);
  }
}

// Rows of the kernel's fixed length, four at a time: lane j sums the terms
// of row i + j with the scalar steps of the kernel (the same differences,
// products, minima and maxima, NaN and signed zeros included) and in the
// same coordinate order, and no multiply is fused with an add (the target
// has no FMA), so each lane's key is the kernel's to the last bit. Only the
// lanes at most the bound are then offered, in row order, each against the
// bound as the offers before it left it, exactly as the scalar scan does; a
// bound only falls, so a lane over it at the start stays over it.
template <bool kColumns, class Kernel, class T>
[[gnu::target("avx2")]] static void scanRows(const Metric& m, const SearchOf<T>& s, const T* rows, const T* columns,
                                            std::size_t stride, const std::uint32_t* ids, std::size_t count,
                                            Results& results) {
  if constexpr (kColumns && std::is_same<T, float>::value && Kernel::circle(0))
    if (m.narrow_prefilter()) return prefilterEight<Kernel>(s, rows, columns, stride, ids, count, results);
  const FourLanes<Kernel::rows_of_four> lanes(s);
  std::size_t i = 0;
  double bound = results.bound_key();
  for (; i + 4 <= count; i += 4) {
    const __m256d keys = keysOfFour<kColumns, Kernel>(lanes, rows, columns, stride, i);
    const int pass = _mm256_movemask_pd(_mm256_cmp_pd(keys, _mm256_set1_pd(bound), _CMP_LE_OQ));
    if (pass != 0) bound = offerFour(keys, pass, i, ids, bound, results);
  }
  const T* q = s.query.data();
  for (; i < count; ++i) {
    if (ids[i] & kRemovedBit) continue;
    const double k = Kernel::key(m, rows + i * static_cast<std::size_t>(Kernel::rows_of_four), q, bound);
    if (k <= bound) {
      results.offer(k, ids[i]);
      bound = results.bound_key();
    }
  }
}
#endif

template <class T>
template <class Kernel>
void SearchOf<T>::scan_rows(const T* rows, [[maybe_unused]] const T* columns, [[maybe_unused]] std::size_t stride,
                            const std::uint32_t* ids, std::size_t count) {
#if ZORVAT_WIDE_SCAN
  if constexpr (Kernel::rows_of_four > 0) {
    if (metric->wide() == Metric::Wide::Rows) {
      if (columns != nullptr) return scanRows<true, Kernel>(*metric, *this, rows, columns, stride, ids, count, results);
      // Read row by row (the leaves of a large tree), five circles or more
      // cost the four-row scan more in loads than scanWide's bound costs.
      if (Kernel::circle(0) && metric->dim() > 4) return scanWide<Kernel>(*metric, *this, rows, ids, count, results);
      return scanRows<false, Kernel>(*metric, *this, rows, columns, stride, ids, count, results);
    }
  }
  switch (metric->wide()) {
    case Metric::Wide::LinesAndCircles:
      return scanWide<Kernel>(*metric, *this, rows, ids, count, results);
    case Metric::Wide::Pose:
      return scanWidePose<Kernel>(*metric, *this, rows, ids, count, results);
    case Metric::Wide::Rows:
    case Metric::Wide::None:
      break;
  }
#endif
  const std::size_t d = static_cast<std::size_t>(metric->dim());
  const Metric& m = *metric;
  const T* q = query.data();
  double bound = results.bound_key();
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] & kRemovedBit) continue;
    const double k = Kernel::key(m, rows + i * d, q, bound);
    if (k <= bound) {
      results.offer(k, ids[i]);
      bound = results.bound_key();
    }
  }
}

template <class T>
void SearchOf<T>::scan(const T* rows, const T* columns, std::size_t stride, const std::uint32_t* ids,
                       std::size_t count) {
  withKernel(*metric, [&](auto tag) { scan_rows<typename decltype(tag)::type>(rows, columns, stride, ids, count); });
}

// The distance from x to [lo, hi] along a line.
ZORVAT_INLINE static double lineGap(double x, double lo, double hi) {
  if (x < lo) return lo - x;
  if (x > hi) return x - hi;
  return 0;
}

// The least circle distance from x to a value in [lo, hi]: the distance
// along the circle is concave in the plain difference, so its least value
// over the interval is at one of the two ends.
ZORVAT_INLINE static double arcGap(double x, double lo, double hi) {
  if (x >= lo && x <= hi) return 0;
  return std::min(circleGap(std::fabs(x - lo)), circleGap(std::fabs(x - hi)));
}

// True when every value of [lo, hi] lies at most kDirectArcLimit from x:
// the circle distance is then the plain difference.
ZORVAT_INLINE static bool shortWayIsDirect(double x, double lo, double hi) {
  return std::max(std::fabs(x - lo), std::fabs(x - hi)) <= kDirectArcLimit;
}

// The state of the search when the cell along coordinate c (of component
// ci) becomes [lo, hi]: the new coordinate terms, component sums, component
// bound and total.
template <class T>
ZORVAT_INLINE typename SearchOf<T>::CutState SearchOf<T>::cut_state(std::size_t c, std::size_t ci, T lo, T hi) const {
  CutState k{lo, hi, coord_term[c], negated_coord_term[c], comp_sum[ci], negated_comp_sum[ci], 0, 0};
  const double x = query[c];
  const double s = metric->factors()[c];
  switch (static_cast<Topology>(metric->codes()[c])) {
    case Topology::Line: {
      const double g = s * lineGap(x, lo, hi);
      k.term = g * g;
      k.sum = std::max(0.0, comp_sum[ci] - coord_term[c] + k.term);
      k.bound = metric->sum() ? std::sqrt(k.sum) : k.sum;
      break;
    }
    case Topology::Circle: {
      const double g = s * arcGap(x, lo, hi);
      k.term = k.sum = g * g;
      k.bound = metric->sum() ? g : k.term;
      break;
    }
    case Topology::Quaternion: {
      const double gp = lineGap(x, lo, hi);
      const double gm = lineGap(-x, lo, hi);
      k.term = gp * gp;
      k.negated_term = gm * gm;
      k.sum = std::max(0.0, comp_sum[ci] - coord_term[c] + k.term);
      k.negated_sum = std::max(0.0, negated_comp_sum[ci] - negated_coord_term[c] + k.negated_term);
      const double m = std::min(k.sum, k.negated_sum);
      k.bound = metric->sum() ? s * std::sqrt(m) : s * s * m;
      break;
    }
  }
  k.total = total - comp_bound[ci] + k.bound;
  return k;
}

template <class T>
ZORVAT_INLINE typename SearchOf<T>::CutState SearchOf<T>::current(std::size_t c, std::size_t ci) const {
  return {cell_lo[c], cell_hi[c], coord_term[c], negated_coord_term[c], comp_sum[ci], negated_comp_sum[ci], comp_bound[ci], total};
}

template <class T>
ZORVAT_INLINE void SearchOf<T>::set(std::size_t c, std::size_t ci, const CutState& k) {
  cell_lo[c] = k.lo;
  cell_hi[c] = k.hi;
  coord_term[c] = k.term;
  negated_coord_term[c] = k.negated_term;
  comp_sum[ci] = k.sum;
  negated_comp_sum[ci] = k.negated_sum;
  comp_bound[ci] = k.bound;
  total = k.total;
}

template <class T>
template <class Kernel>
void SearchOf<T>::descend_with(const TreeOf<T>& tree, std::uint32_t node, std::size_t c, std::size_t ci,
                               const CutState& k) {
  const CutState saved = current(c, ci);
  set(c, ci, k);
  descend<Kernel>(tree, node);
  set(c, ci, saved);
}

template <class T>
template <class Kernel>
void SearchOf<T>::descend_with_term(const TreeOf<T>& tree, std::uint32_t node, std::size_t c, double term,
                                    double new_total) {
  const double saved_term = coord_term[c];
  const double saved_total = total;
  coord_term[c] = term;
  total = new_total;
  descend<Kernel>(tree, node);
  coord_term[c] = saved_term;
  total = saved_total;
}

template <class T>
void SearchOf<T>::search_tree(const TreeOf<T>& tree) {
  if (tree.size() == 0) return;
  const std::size_t d = static_cast<std::size_t>(metric->dim());
  std::copy(tree.box_lo(), tree.box_lo() + d, cell_lo.begin());
  std::copy(tree.box_hi(), tree.box_hi() + d, cell_hi.begin());
  // The box's bound, component by component, in the terms the descent
  // narrows.
  total = 0;
  const Metric& m = *metric;
  for (std::size_t ci = 0; ci < m.components().size(); ++ci) {
    const Component& comp = m.components()[ci];
    const std::size_t k = static_cast<std::size_t>(comp.first);
    double sum1 = 0;          // the component's squared gaps (of q, for a block)
    double negated_sum = 0;   // a block's squared gaps of -q
    double b = 0;
    switch (comp.kind) {
      case Topology::Line:
        for (std::size_t c = k; c < k + static_cast<std::size_t>(comp.count); ++c) {
          const double g = m.factors()[c] * lineGap(query[c], cell_lo[c], cell_hi[c]);
          coord_term[c] = g * g;
          sum1 += g * g;
        }
        b = m.sum() ? std::sqrt(sum1) : sum1;
        break;
      case Topology::Circle: {
        const double g = m.factors()[k] * arcGap(query[k], cell_lo[k], cell_hi[k]);
        coord_term[k] = sum1 = g * g;
        b = m.sum() ? g : sum1;
        break;
      }
      case Topology::Quaternion:
        for (std::size_t c = k; c < k + kQuaternionBlockSize; ++c) {
          const double gp = lineGap(query[c], cell_lo[c], cell_hi[c]);
          const double gm = lineGap(-static_cast<double>(query[c]), cell_lo[c], cell_hi[c]);
          coord_term[c] = gp * gp;
          negated_coord_term[c] = gm * gm;
          sum1 += gp * gp;
          negated_sum += gm * gm;
        }
        {
          const double least = std::min(sum1, negated_sum);
          b = m.sum() ? m.factors()[k] * std::sqrt(least) : m.factors()[k] * m.factors()[k] * least;
        }
        break;
    }
    comp_sum[ci] = sum1;
    negated_comp_sum[ci] = negated_sum;
    comp_bound[ci] = b;
    total += b;
  }
  if (total * kKeep > results.bound_key()) return;
  withKernel(*metric, [&](auto tag) { descend<typename decltype(tag)::type>(tree, 0); });
}

template <class T>
template <class Kernel>
void SearchOf<T>::descend(const TreeOf<T>& tree, std::uint32_t index) {
  const NodeOf<T>* node = &tree.nodes()[index];
  // The side of a line cut that holds the query is walked in this loop with
  // the cell's bound as it is (a child's bound is never below its parent's,
  // so the parent's stays valid); the other side is searched by recursion,
  // after it, only if its own bound still passes.
  while (node->coord >= 0) {
    const std::size_t c = static_cast<std::size_t>(node->coord);
    const std::size_t ci = static_cast<std::size_t>(metric->component_of()[c]);
    std::uint32_t near_node = index + 1;
    std::uint32_t far_node = node->high();
    const Topology kind = static_cast<Topology>(metric->codes()[c]);
    // A circle on which every value of the cell lies at most pi from the
    // query is measured there as a line (the short way round is the direct
    // one), and so is every cell below it: the cheap line cut serves.
    const bool as_line = kind == Topology::Line ||
                         (kind == Topology::Circle && shortWayIsDirect(query[c], cell_lo[c], cell_hi[c]));
    if (!as_line) {
      // On a circle the nearer side depends on the wrap, and on a block on
      // the sign of the block: compare both sides' bounds. The nearer side
      // too is searched with its own cell: the narrower interval raises the
      // bounds of later cuts along the same coordinate, even where it leaves
      // this bound as it is.
      CutState near_cut = cut_state(c, ci, cell_lo[c], node->lo_max);
      CutState far_cut = cut_state(c, ci, node->hi_min, cell_hi[c]);
      if (far_cut.total < near_cut.total) {
        std::swap(near_node, far_node);
        std::swap(near_cut, far_cut);
      }
      if (near_cut.total * kKeep > results.bound_key()) return;
      descend_with<Kernel>(tree, near_node, c, ci, near_cut);
      if (far_cut.total * kKeep <= results.bound_key()) descend_with<Kernel>(tree, far_node, c, ci, far_cut);
      return;
    }
    // Along a line the nearer side is the one the query is on; the other
    // side's bound is all that is needed.
    const double x = query[c];
    const bool high_near = x >= 0.5 * (static_cast<double>(node->lo_max) + static_cast<double>(node->hi_min));
    if (high_near) std::swap(near_node, far_node);
    if (metric->sum()) {
      const CutState far_cut = high_near ? cut_state(c, ci, cell_lo[c], node->lo_max)
                                         : cut_state(c, ci, node->hi_min, cell_hi[c]);
      if (far_cut.total * kKeep <= results.bound_key()) {
        descend<Kernel>(tree, near_node);
        if (far_cut.total * kKeep <= results.bound_key()) descend_with<Kernel>(tree, far_node, c, ci, far_cut);
        return;
      }
    } else {
      // Under the Euclidean combination the far side begins at the cut's
      // inner bound and a line's term adds straight to the total: only that
      // term and the total change, so only they are kept and restored (the
      // group's sums are not read again under this combination).
      const double g = metric->factors()[c] *
          (high_near ? x - static_cast<double>(node->lo_max) : static_cast<double>(node->hi_min) - x);
      const double term = g * g;
      const double far_total = total - coord_term[c] + term;
      if (far_total * kKeep <= results.bound_key()) {
        descend<Kernel>(tree, near_node);
        if (far_total * kKeep <= results.bound_key()) descend_with_term<Kernel>(tree, far_node, c, term, far_total);
        return;
      }
    }
    index = near_node;
    node = &tree.nodes()[index];
  }
  const T* columns = tree.columns();
  scan_rows<Kernel>(tree.row(node->first()), columns == nullptr ? nullptr : columns + node->first(), tree.size(),
                    tree.ids().data() + node->first(), node->end - node->first());
}

template struct SearchOf<float>;
template struct SearchOf<double>;
template bool SearchOf<float>::start(const Metric&, const float*);
template bool SearchOf<float>::start(const Metric&, const double*);
template bool SearchOf<double>::start(const Metric&, const float*);
template bool SearchOf<double>::start(const Metric&, const double*);

}  // namespace detail
}  // namespace Zorvat

#undef ZORVAT_INLINE
