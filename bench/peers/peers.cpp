// peers.cpp: runs one cell of the comparison grid (a space, a size, a
// workload and a structure) in this process and prints one line of results;
// also computes the brute-force oracle for a cell's data, runs a small smoke
// check of every structure, and writes the report from collected lines.
//
// One cell per process, so that the peak resident memory of the process
// belongs to one structure: the peak is reset after the data are made and
// read again after the workload.
//
//   zorvat_peers --cells
//       every applicable "space workload structure" triple, one per line
//   zorvat_peers --oracle --space S --n N --oracle-dir DIR [--threads T]
//       the true distances for the static queries (the k nearest) and for the
//       steps of the growing workload, written to DIR
//   zorvat_peers --space S --n N --workload static|growing|insert
//                --structure NAME [--oracle-dir DIR]
//       runs the cell and prints "cell key=value ..."
//   zorvat_peers --concurrency --space S --n N
//       batch queries of the planner index on 1, 2, 4 and 8 threads
//   zorvat_peers --memory --space S --n N [--structure NAME]
//       the memory of a growing structure (default: the planner index)
//   zorvat_peers --rotation SPACING
//       wrong answers among rotations about SPACING apart
//   zorvat_peers --smoke
//       every structure on small data in every space, checked in-process;
//       fails when a structure meant to be exact gives a wrong answer
//   zorvat_peers --report RAW OUT.md PLOTDIR SVGDIR [--machine TEXT] [--mode TEXT]
//                [--reps N] [--revision TEXT]
//       medians of the collected lines, as a page and gnuplot inputs
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "extras.h"
#include "report.h"
#include "spaces.h"
#include "structures.h"

namespace zbench {
namespace {

// A timed query loop repeats over its query array until it has run this
// long, so that fast structures are timed over many passes. The smoke check
// runs each loop once.
constexpr double kMinLoopSeconds = 0.25;

// Growing oracles above this size check a sample of the steps: every step
// costs a scan of all earlier points.
constexpr int kFullGrowingOracle = 100000;
constexpr int kSampledGrowingSteps = 10000;

// The CPU time of this thread, in seconds. Cells are timed by it rather than
// by the clock on the wall, so that a cell that shares its core with another
// process for a while is not charged for the other's share.
double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Args {
  std::string space, workload, structure, oracle_dir;
  int n = 0;
  int threads = 0;
  double spacing = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zorvat_peers: %s\n", why);
  std::exit(2);
}

std::string oraclePath(const Args& a, const char* kind) {
  return a.oracle_dir + "/" + a.space + "-" + std::to_string(a.n) + "-" + kind + ".f64";
}

std::vector<double> readDoubles(const std::string& path, size_t count) {
  std::vector<double> v(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(double)))) return {};
  return v;
}

bool writeDoubles(const std::string& path, const std::vector<double>& v) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
  return static_cast<bool>(out);
}

// Runs body(i) for i in [0, count) on threads threads, handing out indices in
// small chunks, since the cost of an index can grow with it.
template <class Body>
void parallelFor(int count, int threads, Body body) {
  std::atomic<int> next(0);
  const int chunk = 16;
  auto worker = [&]() {
    for (;;) {
      const int start = next.fetch_add(chunk);
      if (start >= count) return;
      for (int i = start; i < std::min(count, start + chunk); ++i) body(i);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// The radius of the radius queries of a space at size n: the radius of a
// ball that holds about kRadiusAnswers points where the points are spread
// uniformly (fewer near the edges of the line coordinates' ranges), from the
// space's volume and the volume of a unit ball of its dimension (a rotation
// block counts as three dimensions, the volume of the rotations at factor 1
// is pi^2).
constexpr double kRadiusAnswers = 30;

double radiusFor(const Space& s, int n) {
  double volume = 1;
  int dims = 0;
  for (int k = 0; k < s.dim();) {
    const double f = s.scale[k];
    if (s.topology[k] == kQuat) {
      volume *= kPi * kPi * f * f * f;
      dims += 3;
      k += 4;
    } else {
      volume *= f * (s.topology[k] == kCircle ? kTwoPi : s.line_hi - s.line_lo);
      dims += 1;
      k += 1;
    }
  }
  const double unit_ball = std::pow(kPi, dims / 2.0) / std::tgamma(dims / 2.0 + 1);
  return std::pow(kRadiusAnswers * volume / (unit_ball * n), 1.0 / dims);
}

// Radius answers are checked against two counts of the true distances: those
// surely inside (below the radius by more than float rounding) and those
// possibly inside (up to the radius plus float rounding), the rounding of
// sameDistance.
double radiusLo(double r) { return r * (1 - 1e-4) - 1e-6; }
double radiusHi(double r) { return r * (1 + 1e-4) + 1e-6; }

// The true k nearest distances of every static query (sorted, k per query),
// the radius counts of every static query (radius, count surely inside,
// count possibly inside: three per query), and the true nearest distance of
// every checked growing step (NaN where a step is not checked, and for step
// 0, which has no query).
struct Oracle {
  std::vector<double> static_k;
  std::vector<double> radius;
  std::vector<double> growing;
};

int growingStride(int n) { return n <= kFullGrowingOracle ? 1 : std::max(1, n / kSampledGrowingSteps); }

Oracle computeOracle(CellData& d, int threads) {
  Oracle o;
  const Space& s = *d.space;
  o.static_k.assign(static_cast<size_t>(d.query_count) * kNeighbours, NAN);
  o.radius.assign(static_cast<size_t>(d.query_count) * 3, NAN);
  const int k = std::min(kNeighbours, d.n);
  const double radius = radiusFor(s, d.n);
  const double lo2 = radiusLo(radius) * radiusLo(radius), hi2 = radiusHi(radius) * radiusHi(radius);
  parallelFor(d.query_count, threads, [&](int j) {
    // One scan for both: the k best, kept sorted, and the radius counts.
    double d2[kNeighbours];
    int count = 0, sure = 0, maybe = 0;
    for (int i = 0; i < d.n; ++i) {
      const double e = exactDist2(s, d.point(i), d.query(j));
      sure += e <= lo2;
      maybe += e <= hi2;
      if (count == k && e >= d2[k - 1]) continue;
      int at = count < k ? count++ : k - 1;
      for (; at > 0 && d2[at - 1] > e; --at) d2[at] = d2[at - 1];
      d2[at] = e;
    }
    for (int r = 0; r < k; ++r) o.static_k[static_cast<size_t>(j) * kNeighbours + r] = std::sqrt(d2[r]);
    o.radius[static_cast<size_t>(j) * 3] = radius;
    o.radius[static_cast<size_t>(j) * 3 + 1] = sure;
    o.radius[static_cast<size_t>(j) * 3 + 2] = maybe;
  });
  o.growing.assign(static_cast<size_t>(d.n), NAN);
  const int stride = growingStride(d.n);
  parallelFor(d.n, threads, [&](int i) {
    if (i == 0 || i % stride != 0) return;
    o.growing[i] = std::sqrt(bruteNearest(s, d.pts.data(), i, d.point(i)).second);
  });
  return o;
}

double exactDistance(CellData& d, int id, const float* q) { return std::sqrt(exactDist2(*d.space, d.point(id), q)); }

// Wrong answers of the static 1-nearest queries against the oracle's nearest
// distance (the first of each query's k).
int wrongNearest(CellData& d, const std::vector<int>& answers, const std::vector<double>& want, int& checked) {
  int wrong = 0;
  checked = 0;
  for (int j = 0; j < d.query_count; ++j) {
    ++checked;
    const int id = answers[j];
    const double w = want[static_cast<size_t>(j) * kNeighbours];
    if (id < 0 || id >= d.n || !sameDistance(exactDistance(d, id, d.query(j)), w)) ++wrong;
  }
  return wrong;
}

// Wrong answers of the k-nearest queries: a query is wrong when its points
// are not k distinct stored points whose sorted distances match the true k.
int wrongNearestK(CellData& d, const std::vector<int>& answers, const std::vector<double>& want) {
  const int k = kNeighbours;
  int wrong = 0;
  for (int j = 0; j < d.query_count; ++j) {
    const int* ids = answers.data() + static_cast<size_t>(j) * k;
    std::vector<double> got;
    bool bad = false;
    for (int r = 0; r < k && !bad; ++r) {
      bad = ids[r] < 0 || ids[r] >= d.n || std::find(ids, ids + r, ids[r]) != ids + r;
      if (!bad) got.push_back(exactDistance(d, ids[r], d.query(j)));
    }
    if (!bad) {
      std::sort(got.begin(), got.end());
      for (int r = 0; r < k && !bad; ++r) bad = !sameDistance(got[r], want[static_cast<size_t>(j) * k + r]);
    }
    if (bad) ++wrong;
  }
  return wrong;
}

// Wrong answers of the radius queries: a query is wrong when its points are
// not distinct stored points, one lies beyond the radius by more than float
// rounding, or the points surely inside are not all there.
int wrongWithin(CellData& d, const std::vector<std::vector<int>>& answers, const std::vector<double>& want) {
  int wrong = 0;
  for (int j = 0; j < d.query_count; ++j) {
    const std::vector<int>& ids = answers[j];
    const double r = want[static_cast<size_t>(j) * 3];
    const double sure = want[static_cast<size_t>(j) * 3 + 1];
    std::vector<int> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    bool bad = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    int inside = 0;
    for (size_t i = 0; i < ids.size() && !bad; ++i) {
      bad = ids[i] < 0 || ids[i] >= d.n;
      if (bad) break;
      const double e = exactDistance(d, ids[i], d.query(j));
      bad = e > radiusHi(r);
      inside += e <= radiusLo(r);
    }
    if (bad || inside != sure) ++wrong;
  }
  return wrong;
}

// A query loop over the whole array, repeated until min_seconds have passed;
// returns the mean time per query.
template <class Query>
double timeQueries(int count, double min_seconds, Query query, int& passes) {
  passes = 0;
  const double start = now();
  double elapsed = 0;
  do {
    for (int j = 0; j < count; ++j) query(j);
    ++passes;
    elapsed = now() - start;
  } while (elapsed < min_seconds);
  return elapsed / (static_cast<double>(passes) * count);
}

struct CellResult {
  std::string line;
  int wrong = 0;
  int wrong_k = 0;
  int wrong_r = 0;
};

std::string header(const Args& a) {
  return "cell space=" + a.space + " n=" + std::to_string(a.n) + " workload=" + a.workload +
         " structure=" + a.structure;
}

std::string field(const char* key, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %s=%.6g", key, value);
  return buf;
}

// The peak resident growth per point, and the structure's own count of its
// bytes where it gives one (own_bpp).
std::string memoryFields(long base_kb, int n, double own_bytes) {
  const long peak_kb = statusKb("VmHWM");
  const double per_point = (peak_kb >= 0 && base_kb >= 0) ? (peak_kb - base_kb) * 1024.0 / n : NAN;
  std::string out = field("mem_bpp", per_point) + field("base_kb", static_cast<double>(base_kb)) +
                    field("peak_kb", static_cast<double>(peak_kb));
  if (own_bytes >= 0) out += field("own_bpp", own_bytes / n);
  return out;
}

CellResult runStatic(const Args& a, CellData& d, const Oracle* oracle, double min_seconds) {
  CellResult r;
  std::vector<int> answers(static_cast<size_t>(d.query_count), -1);
  std::vector<int> answers_k(static_cast<size_t>(d.query_count) * kNeighbours, -1);
  const long base_kb = resetPeakKb();
  const double t0 = now();
  std::unique_ptr<StaticIndex> index = buildStatic(a.structure, d);
  const double build_s = now() - t0;
  if (!index) usage("no such structure for this space");
  int passes = 0;
  const double q1 = timeQueries(
      d.query_count, min_seconds, [&](int j) { answers[j] = index->nearest(d.query(j)); }, passes);
  r.line = header(a) + field("build_s", build_s) + field("build_ns_pt", build_s * 1e9 / d.n) +
           field("q1_ns", q1 * 1e9) + field("passes1", passes);
  const bool has_k = d.n >= kNeighbours && index->nearestK(d.query(0), kNeighbours, answers_k.data());
  if (has_k) {
    const double qk = timeQueries(
        d.query_count, min_seconds,
        [&](int j) {
          index->nearestK(d.query(j), kNeighbours, answers_k.data() + static_cast<size_t>(j) * kNeighbours);
        },
        passes);
    r.line += field("qk_ns", qk * 1e9) + field("passesk", passes);
  }
  const double radius = radiusFor(*d.space, d.n);
  std::vector<std::vector<int>> answers_r(static_cast<size_t>(d.query_count));
  const bool has_r = index->within(d.query(0), radius, answers_r[0]);
  if (has_r) {
    const double qr = timeQueries(
        d.query_count, min_seconds, [&](int j) { index->within(d.query(j), radius, answers_r[j]); }, passes);
    double found = 0;
    for (const std::vector<int>& v : answers_r) found += static_cast<double>(v.size());
    r.line += field("qr_ns", qr * 1e9) + field("passesr", passes) + field("radius", radius) +
              field("found_r", found / d.query_count);
  }
  r.line += memoryFields(base_kb, d.n, index->ownBytes());
  index.reset();
  if (oracle) {
    int checked = 0;
    r.wrong = wrongNearest(d, answers, oracle->static_k, checked);
    r.line += field("wrong1", r.wrong) + field("checked1", checked);
    if (has_k) {
      r.wrong_k = wrongNearestK(d, answers_k, oracle->static_k);
      r.line += field("wrongk", r.wrong_k) + field("checkedk", d.query_count);
    }
    if (has_r) {
      r.wrong_r = wrongWithin(d, answers_r, oracle->radius);
      r.line += field("wrongr", r.wrong_r) + field("checkedr", d.query_count);
    }
  }
  return r;
}

// A small tree's whole loop takes microseconds: it is run again, each time
// from an empty structure, until it has taken min_seconds, and the time of
// one loop is the mean.
CellResult runGrowing(const Args& a, CellData& d, const Oracle* oracle, bool with_queries, double min_seconds) {
  CellResult r;
  std::vector<int> answers(static_cast<size_t>(d.n), -1);
  const long base_kb = resetPeakKb();
  std::unique_ptr<GrowingIndex> index;
  int passes = 0;
  const double t0 = now();
  double elapsed = 0;
  do {
    index.reset();
    index = makeGrowing(a.structure, d);
    if (!index) usage("no such structure for this space");
    if (with_queries) {
      for (int i = 0; i < d.n; ++i) {
        if (i > 0) answers[i] = index->nearest(d.point(i));
        index->insert(i);
      }
    } else {
      for (int i = 0; i < d.n; ++i) index->insert(i);
    }
    ++passes;
    elapsed = now() - t0;
  } while (elapsed < min_seconds);
  const double total = elapsed / passes;
  r.line = header(a) + field("total_s", total) + field("step_ns", total * 1e9 / d.n) + field("passes", passes) +
           memoryFields(base_kb, d.n, index->ownBytes());
  index.reset();
  if (oracle && with_queries) {
    // Step i asks among the i points stored before it: an answer must be one
    // of them.
    int wrong = 0, checked = 0;
    for (int i = 1; i < d.n; ++i) {
      const double w = oracle->growing[i];
      if (std::isnan(w)) continue;
      ++checked;
      const int id = answers[i];
      if (id < 0 || id >= i || !sameDistance(exactDistance(d, id, d.point(i)), w)) ++wrong;
    }
    r.wrong = wrong;
    r.line += field("wrong1", wrong) + field("checked1", checked);
  }
  return r;
}

bool loadOracle(const Args& a, CellData& d, Oracle& o) {
  o.static_k = readDoubles(oraclePath(a, "static"), static_cast<size_t>(d.query_count) * kNeighbours);
  o.radius = readDoubles(oraclePath(a, "radius"), static_cast<size_t>(d.query_count) * 3);
  o.growing = readDoubles(oraclePath(a, "growing"), static_cast<size_t>(d.n));
  // A radius file of another radius is out of date.
  return !o.static_k.empty() && !o.growing.empty() && !o.radius.empty() && o.radius[0] == radiusFor(*d.space, d.n);
}

int cellMain(const Args& a) {
  const Space* s = findSpace(a.space);
  if (!s) usage("unknown space");
  if (a.n < 1) usage("--n must be at least 1");
  CellData d(*s, a.n, kStaticQueries);
  // Insertion asks no queries, so it has nothing to check.
  const bool wants_oracle = !a.oracle_dir.empty() && a.workload != "insert";
  Oracle oracle;
  const bool checked = wants_oracle && loadOracle(a, d, oracle);
  if (wants_oracle && !checked) usage("oracle files missing: run --oracle first");
  CellResult r;
  if (a.workload == "static")
    r = runStatic(a, d, checked ? &oracle : nullptr, kMinLoopSeconds);
  else if (a.workload == "growing" || a.workload == "insert")
    r = runGrowing(a, d, checked ? &oracle : nullptr, a.workload == "growing", kMinLoopSeconds);
  else
    usage("--workload must be static, growing or insert");
  std::printf("%s\n", r.line.c_str());
  return 0;
}

int oracleMain(const Args& a) {
  const Space* s = findSpace(a.space);
  if (!s || a.n < 1 || a.oracle_dir.empty()) usage("--oracle needs --space, --n and --oracle-dir");
  CellData d(*s, a.n, kStaticQueries);
  Oracle probe;
  if (loadOracle(a, d, probe)) return 0;  // already made for this data
  const int threads = a.threads > 0 ? a.threads : std::max(1u, std::thread::hardware_concurrency());
  const Oracle o = computeOracle(d, threads);
  if (!writeDoubles(oraclePath(a, "static"), o.static_k) || !writeDoubles(oraclePath(a, "radius"), o.radius) ||
      !writeDoubles(oraclePath(a, "growing"), o.growing))
    usage("cannot write the oracle files");
  return 0;
}

int cellsMain() {
  for (const Space& s : allSpaces())
    for (const char* w : {"static", "growing", "insert"})
      for (const std::string& st : structuresFor(s))
        if (std::string(w) == "static" ? !growingOnly(st) : !staticOnly(st)) std::printf("%s %s %s\n", s.name.c_str(), w, st.c_str());
  return 0;
}

// Small data in every space; every structure, both query workloads. Exact
// structures must not give a single wrong answer.
int smokeMain() {
  constexpr int kSmokePoints = 2000;
  constexpr int kSmokeQueries = 300;
  int failures = 0;
  for (const Space& s : allSpaces()) {
    CellData d(s, kSmokePoints, kSmokeQueries);
    const Oracle o = computeOracle(d, 1);
    for (const std::string& st : structuresFor(s)) {
      Args a;
      a.space = s.name;
      a.n = kSmokePoints;
      a.structure = st;
      int wrong = 0;
      if (!growingOnly(st)) {
        a.workload = "static";
        const CellResult rs = runStatic(a, d, &o, 0);
        wrong += rs.wrong + rs.wrong_k + rs.wrong_r;
      }
      if (!staticOnly(st)) {
        a.workload = "growing";
        wrong += runGrowing(a, d, &o, true, 0).wrong;
      }
      const bool bad = claimsExact(st, s) && wrong > 0;
      std::printf("%-5s %-15s wrong %5d%s\n", s.name.c_str(), st.c_str(), wrong, bad ? "  FAILED" : "");
      if (bad) ++failures;
    }
  }
  std::printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zbench

int main(int argc, char** argv) {
  using namespace zbench;
  if (argc >= 2 && std::strcmp(argv[1], "--report") == 0) return reportMain(argc - 1, argv + 1);
  Args a;
  bool oracle = false, cells = false, smoke = false, concurrency = false, memory = false, rotation = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + opt).c_str());
      return argv[++i];
    };
    if (opt == "--space")
      a.space = value();
    else if (opt == "--n")
      a.n = std::atoi(value().c_str());
    else if (opt == "--workload")
      a.workload = value();
    else if (opt == "--structure")
      a.structure = value();
    else if (opt == "--oracle-dir")
      a.oracle_dir = value();
    else if (opt == "--threads")
      a.threads = std::atoi(value().c_str());
    else if (opt == "--oracle")
      oracle = true;
    else if (opt == "--cells")
      cells = true;
    else if (opt == "--smoke")
      smoke = true;
    else if (opt == "--concurrency")
      concurrency = true;
    else if (opt == "--memory")
      memory = true;
    else if (opt == "--rotation") {
      rotation = true;
      a.spacing = std::atof(value().c_str());
    }
    else
      usage(("unknown option " + opt).c_str());
  }
  if (cells) return cellsMain();
  if (smoke) return smokeMain();
  if (concurrency) return concurrencyMain(a.space, a.n);
  if (memory) return memoryMain(a.space, a.structure.empty() ? "zorvat" : a.structure, a.n);
  if (rotation) return rotationMain(a.spacing);
  if (oracle) return oracleMain(a);
  return cellMain(a);
}
