// fuzz_zorvat.cpp: the fuzz target. Its bytes become a topology vector, scale
// factors, points and queries, which go through the growing index, a
// single-tree index over a range of points and a bare kd-tree under every
// splitting rule and bucket size; every answer is checked against a
// brute-force scan.
//
// The constructors end the process on an invalid topology vector, which a
// fuzzer would take for a crash, so such vectors never reach them: for those
// the target only checks that the library's validity test agrees with an
// independent one written here. Inputs with non-finite or out-of-window
// values (NaN, infinities, huge or zero scales) are only run, so that the
// sanitizers and the hang detector see every path they take; answers are
// checked on finite, valid input, within a tolerance derived from the float
// steps the library takes. A wrong answer prints the case and aborts.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "zorvat/MultiQEL.h"
#include "zorvat/QEL.h"
#include "zorvat/kd_split.h"
#include "zorvat/kd_tree.h"
#include "zorvat/nn.h"

using namespace Zorvat;

namespace {

// Size limits that keep one input well under a second under the sanitizers.
constexpr int kMaxDim = 16;
constexpr int kMaxPoints = 300;
constexpr int kMaxQueries = 12;
constexpr int kMaxBucket = 8;
constexpr int kRuleCount = 6;
constexpr int kMaxQelK = 8;

// Unit roundoff of float. Every float step the library takes is within a few
// of these of its exact value; kTolFactor covers their number with room.
constexpr double kFloatEps = 5.9604644775390625e-8;
constexpr double kTolFactor = 64.0;
constexpr double kPi = QEL_TWO_PI / 2;

// ---- input bytes ---------------------------------------------------------------

// Reads the input from the front; once it is used up, a generator seeded from
// the whole input supplies further bytes, so that a short input still
// describes a few hundred points.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size), pos_(0) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the input
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    state_ = h;
  }
  uint8_t Byte() {
    if (pos_ < size_) return data_[pos_++];
    return static_cast<uint8_t>(Next() >> 56);
  }
  uint16_t Word() {
    const uint16_t lo = Byte();
    return static_cast<uint16_t>(lo | (Byte() << 8));
  }

 private:
  uint64_t Next() {  // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
  uint64_t state_;
};

// Flag bits of the first byte.
enum Flag : unsigned {
  kRawTopology = 1u << 0,    // codes taken from raw bytes, valid or not
  kChaos = 1u << 1,          // non-finite and out-of-window values: run only
  kCoarse = 1u << 2,         // values from a few levels: duplicates and ties
  kStringPayload = 1u << 3,  // MultiQEL<std::string> instead of MultiQEL<int>
  kVisitLimit = 1u << 4,     // a visit limit on the tree and QEL searches
  kFailRebuild = 1u << 5,    // one or two rebuilds of the growing index fail
  kExtraUpdate = 1u << 6,    // UpdateQelArray called again after insertions
  kShortCapacity = 1u << 7,  // the growing index is given too little room
};

// ---- the case --------------------------------------------------------------------

struct Case {
  unsigned flags = 0;
  int dim = 0;
  std::vector<int> topology;
  std::vector<float> scale;
  int n = 0;
  std::vector<float> points;   // n * dim, unscaled
  std::vector<float> queries;  // query_count * dim, unscaled
  int query_count = 0;
  // Controls of the three stages.
  int rule = 0;
  int bucket = 1;
  double eps = 0;
  uint8_t k_byte = 0;
  int visit_limit = 0;
  int fail_at = -1;     // count whose rebuild fails, or -1
  int fail_again = -1;  // a later count whose rebuild (often the repair) fails
  int capacity = 0;
  uint8_t qel_start_byte = 0, qel_size_byte = 0, qel_k_byte = 0;

  bool chaos() const { return (flags & kChaos) != 0; }
  const float* point(int i) const { return points.data() + static_cast<size_t>(i) * dim; }
  const float* query(int j) const { return queries.data() + static_cast<size_t>(j) * dim; }
};

const Case* current_case = nullptr;  // for the failure report

void printVector(const char* name, const float* v, int dim) {
  std::fprintf(stderr, "%s:", name);
  for (int i = 0; i < dim; ++i) std::fprintf(stderr, " %.9g", static_cast<double>(v[i]));
  std::fprintf(stderr, "\n");
}

// Prints what went wrong and the case it went wrong on, then aborts, which
// the fuzzer records as a finding.
[[noreturn]] void fail(const char* stage, const std::string& what) {
  std::fprintf(stderr, "zorvat fuzz: wrong answer in %s: %s\n", stage, what.c_str());
  if (const Case* c = current_case) {
    std::fprintf(stderr, "flags 0x%02x dim %d n %d rule %d bucket %d eps %g capacity %d fail at %d and %d\n", c->flags,
                 c->dim, c->n, c->rule, c->bucket, c->eps, c->capacity, c->fail_at, c->fail_again);
    std::fprintf(stderr, "topology:");
    for (int i = 0; i < c->dim; ++i) std::fprintf(stderr, " %d", c->topology[i]);
    std::fprintf(stderr, "\n");
    printVector("scale", c->scale.data(), c->dim);
    for (int j = 0; j < c->query_count; ++j) printVector("query", c->query(j), c->dim);
    if (c->n <= 40)
      for (int i = 0; i < c->n; ++i) printVector("point", c->point(i), c->dim);
  }
  std::abort();
}

void require(bool ok, const char* stage, const char* what) {
  if (!ok) fail(stage, what);
}

// ---- topology ----------------------------------------------------------------------

// The validity rule, written as the block walk rather than as run lengths:
// every code is 1, 2 or 3, and each code 3 the walk reaches starts four
// consecutive code-3 coordinates inside the dimension.
bool topologyIsValid(int dim, const int* topology) {
  if (dim < 1) return false;
  int i = 0;
  while (i < dim) {
    const int code = topology[i];
    if (code == TOPO_R || code == TOPO_S1) {
      ++i;
    } else if (code == TOPO_P3) {
      if (i + QEL_BLOCK_SIZE > dim) return false;
      for (int j = 1; j < QEL_BLOCK_SIZE; ++j)
        if (topology[i + j] != TOPO_P3) return false;
      i += QEL_BLOCK_SIZE;
    } else {
      return false;
    }
  }
  return true;
}

// Each coordinate's position within its quaternion block, 0 outside blocks.
std::vector<int> blockPositions(const Case& c) {
  std::vector<int> pos(c.dim, 0);
  for (int i = 0; i < c.dim;) {
    if (c.topology[i] == TOPO_P3) {
      for (int j = 0; j < QEL_BLOCK_SIZE; ++j) pos[i + j] = j;
      i += QEL_BLOCK_SIZE;
    } else {
      ++i;
    }
  }
  return pos;
}

// ---- decoding ------------------------------------------------------------------------

const float kScales[8] = {1.0f, 0.5f, 2.0f, 0.25f, 3.0f, 1.0f / 3.0f, 10.0f, 0.1f};
const float kOddScales[8] = {0.0f, -1.0f, NAN, INFINITY, 1e-30f, 1e30f, FLT_MAX, -0.0f};
// Valid factors at the edges, whose answers are checked: zero (the coordinate
// counts for nothing), negative (counts as its magnitude), tiny, and huge
// enough that squared distances, or a block's float dot products, overflow.
const float kEdgeScales[8] = {0.0f, -1.0f, 4e37f, 1e-15f, 1e19f, 1e20f, -3e19f, 1e-8f};
const float kOddValues[8] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, FLT_MAX, 1e-40f, 40.0f};
const double kEps[8] = {0, 0, 0, 0, 0.1, 0.5, 1.0, 2.5};
const int kVisitLimits[6] = {-1, 1, 2, 5, 10, 50};

// Coarse values come from a few levels, some moved by one float step, so
// that cells shrink until a midpoint rounds onto their bound.
float lineValue(Reader& in, bool coarse) {
  if (coarse) {
    const uint8_t b = in.Byte();
    const float level = static_cast<float>(static_cast<int>(b % 5) - 2);
    return b >= 224 ? std::nextafter(level, 10.0f) : level;
  }
  return static_cast<float>(static_cast<int16_t>(in.Word())) / 4096.0f;  // [-8, 8)
}

// Circle values lie in [-pi, pi], so that every pair lies within one period;
// the coarse levels include both ends, where the way around is shortest.
float circleValue(Reader& in, bool coarse) {
  if (coarse) {
    const float levels[8] = {static_cast<float>(-kPi / 2), 0.0f, static_cast<float>(kPi / 2), 3.0f, -3.14159f, 3.14159f,
                             std::nextafter(0.0f, 1.0f),   1.0f};
    return levels[in.Byte() % 8];
  }
  return static_cast<float>(-3.14159 + 6.28318 * (in.Word() / 65536.0));
}

void quaternionValue(Reader& in, bool coarse, float* q) {
  const uint8_t b = in.Byte();
  if (coarse) {
    // An axis or the diagonal, with either sign, so that q and -q meet.
    const float sign = (b & 1) ? -1.0f : 1.0f;
    const int kind = (b >> 1) % 5;
    for (int j = 0; j < QEL_BLOCK_SIZE; ++j) q[j] = (kind == 4) ? 0.5f * sign : 0.0f;
    if (kind < 4) q[kind] = sign;
    return;
  }
  float v[QEL_BLOCK_SIZE] = {
      static_cast<float>(static_cast<int8_t>(b)), static_cast<float>(static_cast<int8_t>(in.Byte())),
      static_cast<float>(static_cast<int8_t>(in.Byte())), static_cast<float>(static_cast<int8_t>(in.Byte()))};
  const float norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
  if (norm == 0) {
    q[0] = 1;
    q[1] = q[2] = q[3] = 0;
    return;
  }
  for (int j = 0; j < QEL_BLOCK_SIZE; ++j) q[j] = v[j] / norm;
}

// One point (or query) of the case's topology. In chaos mode one coordinate
// may be replaced by a non-finite or out-of-window value.
void decodePoint(Reader& in, const Case& c, float* p) {
  const bool coarse = (c.flags & kCoarse) != 0;
  for (int k = 0; k < c.dim;) {
    if (c.topology[k] == TOPO_P3) {
      quaternionValue(in, coarse, p + k);
      k += QEL_BLOCK_SIZE;
    } else {
      p[k] = (c.topology[k] == TOPO_S1) ? circleValue(in, coarse) : lineValue(in, coarse);
      ++k;
    }
  }
  if (c.chaos()) {
    const uint8_t b = in.Byte();
    if (b < 48) p[(b * 7) % c.dim] = kOddValues[b % 8];
  }
}

// Reads the topology vector. Returns false when the case ends there: an
// invalid vector, which has been checked against the library's validity test.
bool decodeTopology(Reader& in, Case& c) {
  const uint8_t dim_byte = in.Byte();
  if (c.flags & kRawTopology) {
    c.dim = static_cast<int>(dim_byte % 20) - 3;  // -3 .. 16
    const int stored = std::max(c.dim, 1);
    c.topology.assign(stored, TOPO_R);
    // Code 3 is the likeliest, so that runs of every length come up.
    const int codes[8] = {TOPO_R, TOPO_S1, TOPO_P3, TOPO_P3, TOPO_P3, 0, 4, -1};
    for (int i = 0; i < c.dim; ++i) c.topology[i] = codes[in.Byte() % 8];
    const char* problem = qelTopologyProblem(c.dim, c.topology.data());
    const bool valid = topologyIsValid(c.dim, c.topology.data());
    if (valid == (problem != nullptr)) {
      std::string codes_text;
      for (int i = 0; i < c.dim; ++i) codes_text += " " + std::to_string(c.topology[i]);
      fail("qelTopologyProblem", "dim " + std::to_string(c.dim) + ", codes" + codes_text + ": library says " +
                                     (problem ? problem : "valid") + ", independent check says " +
                                     (valid ? "valid" : "invalid"));
    }
    return valid;
  }
  c.dim = 1 + dim_byte % kMaxDim;
  c.topology.assign(c.dim, TOPO_R);
  for (int i = 0; i < c.dim;) {
    const int kind = in.Byte() % 3;
    if (kind == 2 && i + QEL_BLOCK_SIZE <= c.dim) {
      for (int j = 0; j < QEL_BLOCK_SIZE; ++j) c.topology[i + j] = TOPO_P3;
      i += QEL_BLOCK_SIZE;
    } else {
      c.topology[i] = (kind == 1) ? TOPO_S1 : TOPO_R;
      ++i;
    }
  }
  if (qelTopologyProblem(c.dim, c.topology.data()) != nullptr) fail("qelTopologyProblem", "a valid vector was refused");
  return true;
}

void decodeScales(Reader& in, Case& c) {
  c.scale.assign(c.dim, 1.0f);
  for (int i = 0; i < c.dim; ++i) {
    const uint8_t b = in.Byte();
    if (b >= 224)
      c.scale[i] = c.chaos() ? kOddScales[b % 8] : (b >= 240 ? kEdgeScales[b % 8] : kScales[b % 8]);
    else
      c.scale[i] = kScales[b % 8];
  }
  // The four coordinates of a block share one factor; chaos mode sometimes
  // leaves them apart.
  const bool apart = c.chaos() && (in.Byte() & 1);
  if (apart) return;
  for (int i = 0; i < c.dim;) {
    if (c.topology[i] == TOPO_P3) {
      for (int j = 1; j < QEL_BLOCK_SIZE; ++j) c.scale[i + j] = c.scale[i];
      i += QEL_BLOCK_SIZE;
    } else {
      ++i;
    }
  }
}

void decodeRest(Reader& in, Case& c) {
  c.n = in.Word() % (kMaxPoints + 1);
  c.rule = in.Byte() % kRuleCount;
  // Bucket sizes below 1 build as 1.
  c.bucket = static_cast<int>(in.Byte() % (kMaxBucket + 2)) - 1;
  c.eps = kEps[in.Byte() % 8];
  c.k_byte = in.Byte();
  c.visit_limit = (c.flags & kVisitLimit) ? kVisitLimits[in.Byte() % 6] : 0;
  // The failing rebuild must be one that happens: at a count that is a
  // multiple of 16 and that the index can reach.
  const int fail_block = in.Byte();
  c.capacity = (c.flags & kShortCapacity) ? std::max(0, c.n - 1 - in.Byte() % 20) : c.n;
  const int room = std::min(c.n, c.capacity);
  if ((c.flags & kFailRebuild) && room >= 16) {
    c.fail_at = 16 * (1 + fail_block % (room / 16));
    const uint8_t again = in.Byte();
    if (again < 128) c.fail_again = c.fail_at + 16 * (1 + again % 4);
  }
  c.qel_start_byte = in.Byte();
  c.qel_size_byte = in.Byte();
  c.qel_k_byte = in.Byte();
  c.query_count = 1 + in.Byte() % kMaxQueries;

  c.points.assign(static_cast<size_t>(c.n) * c.dim, 0.0f);
  for (int i = 0; i < c.n; ++i) decodePoint(in, c, c.points.data() + static_cast<size_t>(i) * c.dim);
  c.queries.assign(static_cast<size_t>(c.query_count) * c.dim, 0.0f);
  for (int j = 0; j < c.query_count; ++j) {
    float* q = c.queries.data() + static_cast<size_t>(j) * c.dim;
    const uint8_t kind = in.Byte();
    if (c.n > 0 && kind < 96) {
      // A stored point, which every index must find at distance 0 (up to
      // rounding), or a copy with one coordinate nudged.
      const float* p = c.point(in.Word() % c.n);
      std::copy(p, p + c.dim, q);
      if (kind >= 64) {
        const int k = in.Byte() % c.dim;
        if (c.topology[k] != TOPO_P3) q[k] += (c.topology[k] == TOPO_S1) ? 0.0f : 0.01f;
      }
    } else {
      decodePoint(in, c, q);
    }
  }
}

// ---- the brute-force oracle ----------------------------------------------------------

// The mixed metric in double on the unscaled coordinates, with a bound on how
// far the library's float evaluation (in scaled or unscaled coordinates) can
// stray from it. A line term can be off by a few roundings of its difference
// and of the scaled coordinates; a circle term also by roundings of the
// period; a quaternion term by a few roundings of the dot product, which the
// squared angle turns into an absolute error of at most about pi times as
// much (the slope of acos(x)^2 stays bounded as x nears 1).
struct Truth {
  double dist2;
  double tol;
};

Truth measure(const Case& c, const float* p, const float* q) {
  double sum = 0;
  double slack = 0;
  for (int k = 0; k < c.dim;) {
    // The metric squares the factor, so only its magnitude matters.
    const double s = std::fabs(static_cast<double>(c.scale[k]));
    if (c.topology[k] == TOPO_P3) {
      double dot = 0;
      for (int j = 0; j < QEL_BLOCK_SIZE; ++j) dot += static_cast<double>(p[k + j]) * q[k + j];
      const double a = s * std::acos(std::min(1.0, std::fabs(dot)));
      sum += a * a;
      slack += s * s;
      k += QEL_BLOCK_SIZE;
    } else if (c.topology[k] == TOPO_S1) {
      const double d = std::fabs(static_cast<double>(p[k]) - q[k]);
      const double a = s * std::min(d, QEL_TWO_PI - d);
      sum += a * a;
      slack += a * QEL_TWO_PI * s;
      ++k;
    } else {
      const double t = s * (static_cast<double>(p[k]) - q[k]);
      const double m = s * std::max(std::fabs(static_cast<double>(p[k])), std::fabs(static_cast<double>(q[k])));
      sum += t * t;
      slack += std::fabs(t) * m;
      ++k;
    }
  }
  return {sum, kTolFactor * kFloatEps * (sum + slack + 1e-30)};
}

// The exact answers of one query over a candidate set, with the windows that
// the i-th reported distance (i below k) must fall into.
class Ranking {
 public:
  Ranking(const Case& c, const float* query, const std::vector<const float*>& candidates, int k) {
    const int m = static_cast<int>(candidates.size());
    truth_.resize(m);
    for (int i = 0; i < m; ++i) truth_[i] = measure(c, candidates[i], query);
    const int ranked = std::min(k, m);
    std::vector<int> order(m);
    for (int i = 0; i < m; ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + ranked, order.end(),
                      [&](int a, int b) { return truth_[a].dist2 < truth_[b].dist2; });
    // The i-th smallest of the library's own distances is at most the
    // largest upper end among the first i exact ones, and at least the
    // smallest lower end among the rest.
    upper_.resize(ranked);
    lower_.resize(ranked);
    double hi = -1;
    for (int i = 0; i < ranked; ++i) {
      const Truth& t = truth_[order[i]];
      hi = std::max(hi, t.dist2 + t.tol);
      upper_[i] = hi;
    }
    double lo = std::numeric_limits<double>::infinity();
    for (int i = ranked; i < m; ++i) lo = std::min(lo, truth_[order[i]].dist2 - truth_[order[i]].tol);
    for (int i = ranked - 1; i >= 0; --i) {
      const Truth& t = truth_[order[i]];
      lo = std::min(lo, t.dist2 - t.tol);
      lower_[i] = lo;
    }
  }
  int size() const { return static_cast<int>(truth_.size()); }
  const Truth& truth(int id) const { return truth_[id]; }
  double upper(int rank) const { return upper_[rank]; }
  double lower(int rank) const { return lower_[rank]; }

 private:
  std::vector<Truth> truth_;
  std::vector<double> upper_, lower_;
};

// Checks k reported answers, nearest first: ids into the ranking's candidate
// set (-1 for an entry left unfilled) and squared distances. complete: the
// search was not cut short, so every entry must be filled and each must be
// the i-th nearest within (1 + eps)^2 and the tolerance.
void checkAnswers(const char* stage, const Ranking& ranking, int k, const int* ids, const double* dist2, double eps,
                  bool complete) {
  std::vector<bool> seen(ranking.size(), false);
  bool unfilled = false;
  for (int i = 0; i < k; ++i) {
    const int id = ids[i];
    const auto wrong = [&](const char* what) {
      char text[320];
      const Truth* t = (id >= 0 && id < ranking.size()) ? &ranking.truth(id) : nullptr;
      std::snprintf(text, sizeof text,
                    "entry %d of %d: %s (id %d, reported squared distance %.9g, exact %.9g, tolerance %.3g, "
                    "window %.9g .. %.9g)",
                    i, k, what, id, dist2[i], t ? t->dist2 : NAN, t ? t->tol : NAN,
                    i < ranking.size() ? ranking.lower(i) : NAN, i < ranking.size() ? ranking.upper(i) : NAN);
      fail(stage, text);
    };
    if (id < 0) {
      if (id != -1 || complete) wrong("unfilled entry");
      unfilled = true;
      continue;
    }
    if (unfilled) wrong("filled entry after an unfilled one");
    if (id >= ranking.size()) wrong("id out of range");
    if (seen[id]) wrong("id reported twice");
    seen[id] = true;
    const Truth& t = ranking.truth(id);
    const double r = dist2[i];
    const double rounding = 8 * kFloatEps * r;  // the square root and its widening
    if (!(std::fabs(r - t.dist2) <= t.tol + rounding)) wrong("distance is not the point's");
    if (i > 0 && !(r >= dist2[i - 1])) wrong("not sorted");
    if (!(r >= ranking.lower(i) - rounding)) wrong("nearer than the i-th nearest");
    if (complete) {
      const double bound = (1 + eps) * (1 + eps) * ranking.upper(i) * (1 + kTolFactor * kFloatEps);
      if (!(r <= bound + rounding)) wrong("not the i-th nearest");
    }
  }
}

// ---- the growing index -----------------------------------------------------------------

template <class T>
T payloadFor(int i);
template <>
int payloadFor<int>(int i) {
  return 3 * i + 1;  // never 0, the value of an empty answer
}
template <>
std::string payloadFor<std::string>(int i) {
  return "payload " + std::to_string(i);
}

// The occupied slots, from the highest down, hold 2^s points each and cover
// a prefix of the block without gap; right after a successful rebuild at a
// multiple of 16 they follow the bits of the count exactly.
template <class T>
void checkSlots(const MultiQEL<T>& index, bool exact) {
  const char* stage = "MultiQEL slots";
  int next = 0;
  for (int s = 0; s < MultiQEL<T>::QEL_FIRST_SLOT; ++s)
    if (index.trees[s] != nullptr) fail(stage, "slot " + std::to_string(s) + " is occupied");
  for (int s = MultiQEL<T>::QEL_LAST_SLOT; s >= MultiQEL<T>::QEL_FIRST_SLOT; --s) {
    const QEL* tree = index.trees[s];
    const bool wanted = ((index.point_count >> s) & 1) != 0;
    if (exact && (tree != nullptr) != wanted)
      fail(stage, "count " + std::to_string(index.point_count) + ", slot " + std::to_string(s) +
                      (wanted ? " is empty" : " is occupied"));
    if (tree == nullptr) continue;
    if (tree->FirstNode() != next || tree->LastNode() != next + (1 << s) - 1)
      fail(stage, "count " + std::to_string(index.point_count) + ", slot " + std::to_string(s) + " holds " +
                      std::to_string(tree->FirstNode()) + " .. " + std::to_string(tree->LastNode()) +
                      ", expected to start at " + std::to_string(next));
    next += 1 << s;
  }
  require(next <= index.point_count, stage, "trees beyond the count");
  if (exact) require(next == index.point_count, stage, "trees do not reach the count");
}

// A point the growing index accepts: every coordinate and its product with
// its scale factor (in float, as the trees form it) is finite.
bool storable(const Case& c, const float* p) {
  for (int k = 0; k < c.dim; ++k) {
    const float scaled = p[k] * c.scale[k];
    if (!std::isfinite(p[k]) || !std::isfinite(scaled)) return false;
  }
  return true;
}

// stored[pos] is the case's number of the point at position pos.
template <class T>
void queryMulti(const Case& c, MultiQEL<T>& index, const std::vector<int>& stored, int j) {
  const char* stage = "MultiQEL::NearestNeighbor";
  std::vector<float> q(c.query(j), c.query(j) + c.dim);
  int position = -7;
  double distance = -7;
  const T payload = index.NearestNeighbor(q.data(), position, distance);
  const int count = index.point_count;
  if (position < -1 || position >= count) fail(stage, "position " + std::to_string(position) + " out of range");
  require(!std::isnan(distance), stage, "NaN distance won");
  if (position < 0) {
    require(distance == std::numeric_limits<double>::infinity() && payload == T(), stage,
            "no winner, but not (+infinity, T())");
  } else {
    require(payload == payloadFor<T>(stored[position]), stage, "payload of another point");
  }
  if (c.chaos()) return;
  require(position >= 0 || count == 0, stage, "no winner on finite input");
  if (count == 0) return;
  std::vector<const float*> candidates(count);
  for (int i = 0; i < count; ++i) candidates[i] = c.point(stored[i]);
  const Ranking ranking(c, q.data(), candidates, 1);
  const double d2 = distance * distance;
  checkAnswers(stage, ranking, 1, &position, &d2, 0.0, true);
}

template <class T>
void fuzzMulti(const Case& c) {
  constexpr int kPeriod = MultiQEL<T>::QEL_REBUILD_PERIOD;
  std::vector<int> topology(c.topology.begin(), c.topology.begin() + c.dim);
  std::vector<float> scale(c.scale);
  MultiQEL<T> index(c.dim, c.capacity, topology.data(), scale.data());
  // The index keeps nothing of its caller's vectors.
  std::fill(topology.begin(), topology.end(), -5);
  std::fill(scale.begin(), scale.end(), NAN);

  std::vector<int> stored;
  queryMulti(c, index, stored, 0);  // empty
  int next_query = 1 % c.query_count;
  bool repair_due = false;
  for (int i = 0; i < c.n; ++i) {
    const char* stage = "MultiQEL::InsertPoint";
    const int before = index.point_count;
    const bool room = before < c.capacity;
    const bool accepted = room && storable(c, c.point(i));
    const bool fails = accepted && (before + 1 == c.fail_at || before + 1 == c.fail_again);
    if (fails) qelFailNextQELForTesting();
    std::vector<float> p(c.point(i), c.point(i) + c.dim);
    bool full = false, refused = false, failed = false;
    try {
      index.InsertPoint(p.data(), payloadFor<T>(i));
    } catch (const std::length_error&) {
      full = true;
    } catch (const std::invalid_argument&) {
      refused = true;
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    std::fill(p.begin(), p.end(), NAN);  // the point was copied
    if (!room) {
      require(full && index.point_count == before, stage, "insertion beyond the capacity was not refused");
      continue;
    }
    if (!accepted) {
      require(refused && !full && index.point_count == before, stage, "a non-finite point was not refused");
      continue;
    }
    if (full || refused || index.point_count != before + 1)
      fail(stage, "insertion of point " + std::to_string(i) + " refused or lost");
    require(failed == fails, stage, failed ? "unexpected std::bad_alloc" : "the failing rebuild did not fail");
    stored.push_back(i);
    const int count = index.point_count;
    if (failed) repair_due = true;
    if (count % kPeriod == 0 && !failed) repair_due = false;
    checkSlots(index, count % kPeriod == 0 && !repair_due);
    if ((c.flags & kExtraUpdate) && (count % 5 == 0 || count % kPeriod == 0)) {
      // A second call at the same count builds nothing, unless a rebuild
      // failed: then a call at a multiple of 16 repairs every slot.
      QEL* trees[MultiQEL<T>::QEL_SLOT_COUNT];
      std::copy(index.trees, index.trees + MultiQEL<T>::QEL_SLOT_COUNT, trees);
      index.UpdateQelArray();
      if (repair_due && count % kPeriod == 0) {
        repair_due = false;
        checkSlots(index, true);
      } else {
        require(std::equal(trees, trees + MultiQEL<T>::QEL_SLOT_COUNT, index.trees), "MultiQEL::UpdateQelArray",
                "a repeated call changed the slots");
      }
    }
    const int low = count % kPeriod;
    if (count <= 20 || low <= 1 || low == kPeriod - 1 || failed) {
      queryMulti(c, index, stored, next_query);
      next_query = (next_query + 1) % c.query_count;
    }
  }
  for (int j = 0; j < c.query_count; ++j) queryMulti(c, index, stored, j);
  for (int pos = 0; pos < index.point_count; ++pos)
    if (std::memcmp(c.point(stored[pos]), index.points[pos], sizeof(float) * c.dim) != 0 ||
        !(index.payloads[pos] == payloadFor<T>(stored[pos])))
      fail("MultiQEL storage", "position " + std::to_string(pos) + " changed");
}

// ---- the single-tree index ------------------------------------------------------------------

// Copies the case's points into an array of the library's own layout.
QELpts makePoints(const Case& c, bool scaled) {
  QELpts pts = qelAllocPts(c.n, c.dim);
  for (int i = 0; i < c.n; ++i)
    for (int k = 0; k < c.dim; ++k) pts[i][k] = scaled ? c.point(i)[k] * c.scale[k] : c.point(i)[k];
  return pts;
}

struct PointsOwner {
  QELpts pts;
  ~PointsOwner() { qelDeallocPts(pts); }
};

void fuzzQel(const Case& c) {
  if (c.n < 1) return;
  PointsOwner block{makePoints(c, false)};
  const int start = c.qel_start_byte % c.n;
  const int size = 1 + c.qel_size_byte % (c.n - start);
  const int end = start + size;
  const int kc = 1 + c.qel_k_byte % kMaxQelK;
  // A non-finite coordinate in the range ends the process by design.
  for (int i = start; i < end; ++i)
    if (!storable(c, c.point(i))) return;
  std::vector<int> topology(c.topology.begin(), c.topology.begin() + c.dim);
  std::vector<float> scale(c.scale);
  QEL qel(block.pts, start, end, size, c.dim, topology.data(), scale.data(), kc);
  require(qel.FirstNode() == start && qel.LastNode() == end - 1, "QEL", "FirstNode or LastNode wrong");
  std::fill(topology.begin(), topology.end(), -5);  // not read after construction
  // The block must not matter either: the index keeps a scaled copy.
  for (int i = 0; i < c.n; ++i) std::fill(block.pts[i], block.pts[i] + c.dim, NAN);

  std::vector<const float*> candidates(size);
  for (int i = 0; i < size; ++i) candidates[i] = c.point(start + i);
  const bool complete = c.visit_limit == 0;
  qelMaxPtsVisit(c.visit_limit);
  for (int j = 0; j < c.query_count; ++j) {
    std::vector<float> q(c.query(j), c.query(j) + c.dim);
    double dist = -7;
    const int pos = qel.NearestNeighbor(topology.data(), scale.data(), q.data(), dist);
    require(pos == -1 || (pos >= start && pos < end), "QEL::NearestNeighbor", "position out of range");
    if (pos == -1)
      require(dist == std::numeric_limits<double>::infinity(), "QEL::NearestNeighbor", "-1 without +infinity");
    const int k = 1 + (c.k_byte + j) % std::min(kc, size);
    std::vector<float> dists(k, -7.0f);
    std::vector<int> positions(k, -7);
    qel.NearestNeighbor(topology.data(), scale.data(), q.data(), k, dists.data(), positions.data());
    for (int i = 0; i < k; ++i) {
      require(positions[i] == -1 || (positions[i] >= start && positions[i] < end), "QEL::NearestNeighbor k",
              "position out of range");
      if (positions[i] == -1)
        require(dists[i] == std::numeric_limits<float>::infinity(), "QEL::NearestNeighbor k", "-1 without +infinity");
    }
    if (c.chaos()) continue;
    const Ranking ranking(c, q.data(), candidates, k);
    const int id = pos < 0 ? -1 : pos - start;
    const double d2 = dist * dist;
    checkAnswers("QEL::NearestNeighbor", ranking, 1, &id, &d2, 0.0, complete);
    std::vector<int> ids(k);
    std::vector<double> r(k);
    for (int i = 0; i < k; ++i) {
      ids[i] = positions[i] < 0 ? -1 : positions[i] - start;
      r[i] = static_cast<double>(dists[i]) * dists[i];
    }
    checkAnswers("QEL::NearestNeighbor k", ranking, k, ids.data(), r.data(), 0.0, complete);
  }
  qelMaxPtsVisit(0);
}

// ---- the bare tree ----------------------------------------------------------------------------

struct Cell {
  std::vector<float> lo, hi;
};

// Walks the hierarchy: every split records its cell's bounds (and, for a cut
// on a quaternion block, the block's other coordinates and their bounds),
// the leaves' stretches tile point_index, and on finite input every point
// lies in its leaf's cell.
void walkTree(const Case& c, const QELkd_tree& tree, const QELkd_node* node, Cell& cell, std::vector<int>& cover,
              const std::vector<int>& block_pos) {
  const char* stage = "QELkd_tree structure";
  require(node != nullptr, stage, "null child");
  if (const QELkd_leaf* leaf = dynamic_cast<const QELkd_leaf*>(node)) {
    if (leaf->count == 0) return;
    require(leaf->count > 0, stage, "negative leaf count");
    const std::ptrdiff_t off = leaf->indices - tree.point_index;
    require(off >= 0 && off + leaf->count <= tree.point_count, stage, "leaf outside point_index");
    if (leaf->count > std::max(c.bucket, 1) && !c.chaos())
      fail(stage, "leaf of " + std::to_string(leaf->count) + " points on finite input");
    for (int b = 0; b < leaf->count; ++b) {
      ++cover[off + b];
      if (c.chaos()) continue;
      const QELpt p = tree.points[leaf->indices[b]];
      for (int k = 0; k < c.dim; ++k)
        if (!(p[k] >= cell.lo[k] && p[k] <= cell.hi[k]))
          fail(stage, "point " + std::to_string(leaf->indices[b]) + " outside its cell along " + std::to_string(k));
    }
    return;
  }
  const QELkd_split* split = dynamic_cast<const QELkd_split*>(node);
  require(split != nullptr, stage, "a node that is neither leaf nor split");
  const int j = split->cut_coord;
  require(j >= 0 && j < c.dim, stage, "cut coordinate out of range");
  if (!c.chaos()) {
    require(split->lo_bound == cell.lo[j] && split->hi_bound == cell.hi[j], stage, "split bounds are not its cell's");
    if (c.topology[j] == TOPO_P3) {
      const int first = j - block_pos[j];
      int slot = 0;
      for (int m = first; m < first + QEL_BLOCK_SIZE; ++m) {
        if (m == j) continue;
        require(split->block_coords[slot] == m, stage, "block coordinates wrong");
        require(split->block_bounds[2 * slot] == cell.lo[m] && split->block_bounds[2 * slot + 1] == cell.hi[m], stage,
                "block bounds are not the cell's");
        ++slot;
      }
    }
  }
  const float saved_hi = cell.hi[j];
  cell.hi[j] = split->cut_value;
  walkTree(c, tree, split->lo_child, cell, cover, block_pos);
  cell.hi[j] = saved_hi;
  const float saved_lo = cell.lo[j];
  cell.lo[j] = split->cut_value;
  walkTree(c, tree, split->hi_child, cell, cover, block_pos);
  cell.lo[j] = saved_lo;
}

void fuzzTree(const Case& c) {
  const char* stage = "QELkd_tree";
  PointsOwner scaled{makePoints(c, true)};
  std::vector<int> topology(c.topology.begin(), c.topology.begin() + c.dim);
  std::vector<float> scale(c.scale);
  std::unique_ptr<QELkd_tree> tree(new QELkd_tree(scaled.pts, c.n, c.dim, scale.data(), topology.data(), c.bucket,
                                                  static_cast<QELsplitRule>(c.rule)));
  if (c.n == 0) {
    require(tree->root == nullptr && tree->box_lo == nullptr && tree->scale == nullptr, stage,
            "a tree of no points is not a skeleton");
    return;
  }
  std::fill(topology.begin(), topology.end(), -5);  // copied by the tree
  std::fill(scale.begin(), scale.end(), NAN);

  std::vector<int> seen(c.n, 0);
  for (int i = 0; i < c.n; ++i) {
    const int id = tree->point_index[i];
    require(id >= 0 && id < c.n && seen[id] == 0, stage, "point_index is not a permutation");
    seen[id] = 1;
  }
  Cell cell{std::vector<float>(tree->box_lo, tree->box_lo + c.dim),
            std::vector<float>(tree->box_hi, tree->box_hi + c.dim)};
  if (!c.chaos()) {
    for (int k = 0; k < c.dim; ++k) {
      float lo = scaled.pts[0][k], hi = lo;
      for (int i = 1; i < c.n; ++i) {
        lo = std::min(lo, scaled.pts[i][k]);
        hi = std::max(hi, scaled.pts[i][k]);
      }
      if (cell.lo[k] != lo || cell.hi[k] != hi) fail(stage, "box is not the bounding box along " + std::to_string(k));
    }
  }
  std::vector<int> cover(c.n, 0);
  walkTree(c, *tree, tree->root, cell, cover, blockPositions(c));
  for (int i = 0; i < c.n; ++i)
    if (cover[i] != 1)
      fail("QELkd_tree structure",
           "entry " + std::to_string(i) + " of point_index is in " + std::to_string(cover[i]) + " leaves");

  std::vector<const float*> candidates(c.n);
  for (int i = 0; i < c.n; ++i) candidates[i] = c.point(i);
  const bool complete = c.visit_limit == 0;
  qelMaxPtsVisit(c.visit_limit);
  for (int j = 0; j < c.query_count; ++j) {
    std::vector<float> q(c.dim);
    for (int k = 0; k < c.dim; ++k) q[k] = c.query(j)[k] * c.scale[k];
    const int k = (c.k_byte < 160) ? 1 + (c.k_byte + j) % std::min(c.n, 4) : 1 + (c.k_byte + 7 * j) % c.n;
    std::vector<int> ids(k, -7);
    std::vector<float> dd(k, -7.0f);
    tree->qelkSearch(q.data(), k, ids.data(), dd.data(), c.eps);
    for (int i = 0; i < k; ++i) {
      require(ids[i] >= -1 && ids[i] < c.n, stage, "id out of range");
      if (ids[i] == -1) require(dd[i] == FLT_MAX, stage, "-1 without FLT_MAX");
    }
    if (c.chaos()) continue;
    const Ranking ranking(c, c.query(j), candidates, k);
    std::vector<double> r(k);
    for (int i = 0; i < k; ++i) r[i] = dd[i];
    checkAnswers("QELkd_tree::qelkSearch", ranking, k, ids.data(), r.data(), c.eps, complete);
  }
  qelMaxPtsVisit(0);
}

// The constructors end the process on a scale vector that qelScaleProblem
// refuses, so such a vector stops the case, once the library's test has been
// checked against this one: every factor finite, and every block's factor
// zero or at least QEL_SMALLEST_BLOCK_SCALE in magnitude.
bool scalesAccepted(const Case& c) {
  bool valid = true;
  for (int k = 0; k < c.dim; ++k) valid = valid && std::isfinite(c.scale[k]);
  for (int k = 0; k < c.dim;) {
    if (c.topology[k] != TOPO_P3) {
      ++k;
      continue;
    }
    const float m = std::fabs(c.scale[k]);
    valid = valid && (m == 0 || m >= QEL_SMALLEST_BLOCK_SCALE);
    k += QEL_BLOCK_SIZE;
  }
  const char* problem = qelScaleProblem(c.dim, c.topology.data(), c.scale.data());
  if (valid == (problem != nullptr))
    fail("qelScaleProblem", std::string("library says ") + (problem ? problem : "valid") +
                                ", independent check says " + (valid ? "valid" : "invalid"));
  return valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Case c;
  c.flags = in.Byte();
  current_case = &c;
  if (decodeTopology(in, c)) {
    decodeScales(in, c);
    if (!scalesAccepted(c)) {
      current_case = nullptr;
      return 0;
    }
    decodeRest(in, c);
    if (c.flags & kStringPayload)
      fuzzMulti<std::string>(c);
    else
      fuzzMulti<int>(c);
    fuzzQel(c);
    fuzzTree(c);
  }
  current_case = nullptr;
  return 0;
}
