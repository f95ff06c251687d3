// report.cpp: medians of the collected cell lines, written as the benchmark
// page (Markdown) and as gnuplot scripts for one picture per space.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spaces.h"
#include "structures.h"

namespace zbench {
namespace {

typedef std::map<std::string, std::string> Fields;

struct CellKey {
  std::string space;
  int n;
  std::string workload;
  std::string structure;
  bool operator<(const CellKey& o) const {
    if (space != o.space) return space < o.space;
    if (n != o.n) return n < o.n;
    if (workload != o.workload) return workload < o.workload;
    return structure < o.structure;
  }
};

class Results {
 public:
  bool load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      const bool extra = line.compare(0, 6, "extra ") == 0;
      if (line.compare(0, 5, "cell ") != 0 && !extra) continue;
      std::istringstream words(line.substr(extra ? 6 : 5));
      Fields f;
      std::string w;
      while (words >> w) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
      }
      if (extra) {
        extras_.push_back(f);
        continue;
      }
      if (!f.count("space") || !f.count("n") || !f.count("workload") || !f.count("structure")) continue;
      const CellKey key{f["space"], std::atoi(f["n"].c_str()), f["workload"], f["structure"]};
      runs_[key].push_back(f);
      sizes_.insert(key.n);
    }
    return true;
  }

  // The median of a field over a cell's runs; NaN when the cell or the field
  // is missing.
  double median(const std::string& space, int n, const std::string& workload, const std::string& structure,
                const std::string& field) const {
    const auto it = runs_.find(CellKey{space, n, workload, structure});
    if (it == runs_.end()) return NAN;
    std::vector<double> v;
    for (const Fields& f : it->second) {
      const auto g = f.find(field);
      if (g != f.end()) {
        const double x = std::strtod(g->second.c_str(), nullptr);
        if (!std::isnan(x)) v.push_back(x);
      }
    }
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
  }

  // The smallest and the largest value of a field over a cell's runs (NaN
  // when missing).
  std::pair<double, double> range(const std::string& space, int n, const std::string& workload,
                                  const std::string& structure, const std::string& field) const {
    std::pair<double, double> out(NAN, NAN);
    const auto it = runs_.find(CellKey{space, n, workload, structure});
    if (it == runs_.end()) return out;
    for (const Fields& f : it->second) {
      const auto g = f.find(field);
      if (g == f.end()) continue;
      const double x = std::strtod(g->second.c_str(), nullptr);
      if (std::isnan(out.first) || x < out.first) out.first = x;
      if (std::isnan(out.second) || x > out.second) out.second = x;
    }
    return out;
  }

  int runCount(const std::string& space, int n, const std::string& workload, const std::string& structure) const {
    const auto it = runs_.find(CellKey{space, n, workload, structure});
    return it == runs_.end() ? 0 : static_cast<int>(it->second.size());
  }

  // For every cell with at least three runs, (max - min) / median of its
  // main time figure (the 1-NN query time of a static cell, the total of the
  // others); sorted.
  std::vector<double> spreads() const {
    std::vector<double> out;
    for (const auto& cell : runs_) {
      const char* field = cell.first.workload == "static" ? "q1_ns" : "total_s";
      std::vector<double> v;
      for (const Fields& f : cell.second) {
        const auto g = f.find(field);
        if (g != f.end()) v.push_back(std::strtod(g->second.c_str(), nullptr));
      }
      if (v.size() < 3) continue;
      std::sort(v.begin(), v.end());
      const size_t m = v.size() / 2;
      const double mid = v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
      if (mid > 0) out.push_back((v.back() - v.front()) / mid);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::set<int>& sizes() const { return sizes_; }
  bool empty() const { return runs_.empty() && extras_.empty(); }

  // The extra lines of one kind, in the order they came.
  std::vector<Fields> extras(const std::string& kind) const {
    std::vector<Fields> out;
    for (const Fields& f : extras_) {
      const auto it = f.find("kind");
      if (it != f.end() && it->second == kind) out.push_back(f);
    }
    return out;
  }

 private:
  std::map<CellKey, std::vector<Fields>> runs_;
  std::vector<Fields> extras_;
  std::set<int> sizes_;
};

std::string fmt(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

// A duration given in nanoseconds, with a unit that keeps three digits.
std::string fmtTime(double ns) {
  if (std::isnan(ns)) return "—";
  if (ns < 1e3) return fmt("%.3g ns", ns);
  if (ns < 1e6) return fmt("%.3g µs", ns / 1e3);
  if (ns < 1e9) return fmt("%.3g ms", ns / 1e6);
  return fmt("%.3g s", ns / 1e9);
}

std::string fmtRatio(double r) { return std::isnan(r) ? "—" : fmt("×%.3g", r); }
std::string fmtCount(double c) { return std::isnan(c) ? "—" : fmt("%.0f", c); }
std::string fmtBytes(double b) { return std::isnan(b) ? "—" : fmt("%.0f B", b); }

std::string withCommas(int n) {
  std::string s = std::to_string(n), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

const char* describe(const std::string& st) {
  if (st == "zorvat")
    return "Zorvat's planner API: `StaticIndex` (one flat kd-tree, leaves of up to 16 points laid out in tree "
           "order, 32 in trees of up to 4,096, exact search in double) for the static workload; `GrowingIndex` "
           "(kd-trees of geometrically growing sizes, merged as the index grows, over a scanned tail of the "
           "newest 64 points) for the "
           "growing and insertion workloads. Its distances are exact in double over the stored float "
           "coordinates.";
  if (st == "zorvat-double")
    return "Zorvat's planner API as above with `Precision::Double`: the same indexes storing their coordinates "
           "as doubles (the cell's float points widened), for map-scale coordinates that float would round.";
  if (st == "zorvat-classic")
    return "Zorvat's classic layer: `QEL` (one scaled kd-tree, buckets of one point, sliding-midpoint cuts) for "
           "the static workload; `MultiQEL` (power-of-two trees, rebuilt every 16 insertions, capacity fixed "
           "at n) for the growing and insertion workloads; float distances.";
  if (st == "nanoflann")
    return "nanoflann, L2 (`L2_Simple_Adaptor`): its static tree `KDTreeSingleIndexAdaptor` for the static "
           "workload and its dynamic forest `KDTreeSingleIndexDynamicAdaptor` for the others; leaf size 10 "
           "(its default), dimension fixed at compile time. Euclidean spaces only.";
  if (st == "nanoflann-so")
    return "nanoflann with its own metric classes: `metric_SO2` on SE2 and ARM7, `metric_SO3` on SE3. Each "
           "measures a whole point (the SO2 class looks at the last coordinate alone, and returns a signed "
           "difference; the SO3 class is L2 over position and quaternion, blind to q = −q), so their answers "
           "on these spaces are wrong, as the counts show.";
  if (st == "nanoflann-wrap")
    return "nanoflann with a distance functor of our own: the exact mixed metric at the leaves (in float), and "
           "a per-coordinate lower bound that respects the circle wrap (the distance to the far side of a cut, "
           "the short way round through the end of the angle range), with every quaternion stored twice "
           "(q and −q) so that the Euclidean chord bound stays valid. What a skilled nanoflann user builds "
           "to get correct answers; the peer to beat on mixed spaces.";
  if (st == "flann")
    return "FLANN, one kd-tree (`KDTreeSingleIndex`, leaf size 10, exact search), L2; static workload only "
           "(its insertion rebuilds the whole tree). Euclidean spaces only.";
  if (st == "gnat")
    return "OMPL `NearestNeighborsGNAT` (default parameters), exact, with the mixed metric as its distance "
           "function (double precision, as an OMPL state space computes it).";
  if (st == "gnat-nts") return "OMPL `NearestNeighborsGNATNoThreadSafety`, as above without the locking.";
  if (st == "sqrtapprox")
    return "OMPL `NearestNeighborsSqrtApprox`: approximate, it scans about √n of the points; no 10-NN or "
           "radius figure, since those queries are exact linear scans.";
  if (st == "brute")
    return "The brute-force twin: a plain scan of every point under the mixed metric in double precision. "
           "Run only up to n = 10,000.";
  if (st == "scan")
    return "The scan a planner author writes instead of an index: the points in a `std::vector<float>`, the "
           "metric in double written out for the space (squared differences on lines, the short way round on "
           "circles, the arc cosine of |q·p| on rotations), every point visited by every query. Growing workload "
           "only, up to n = 10,000: the bar the index must clear on small trees.";
  return "";
}

bool isZorvat(const std::string& st) { return st == "zorvat" || st == "zorvat-double" || st == "zorvat-classic"; }

// A structure counts in a cell when it is meant to be exact there and gave
// no wrong answer to the query the figure times.
bool correct(const Results& r, const Space& s, int n, const std::string& workload, const std::string& st,
             const std::string& wrong_field) {
  if (!claimsExact(st, s)) return false;
  const double w = r.median(s.name, n, workload, st, wrong_field);
  return std::isnan(w) || w == 0;
}

// The field of wrong answers that goes with a timed field.
std::string wrongFieldOf(const std::string& field) {
  if (field == "qk_ns") return "wrongk";
  if (field == "qr_ns") return "wrongr";
  return "wrong1";
}

// The fastest (smallest) figure among the correct peers of a cell named in
// among (every peer when it is empty); Zorvat's own structures and the
// brute-force twin are not peers.
bool bestPeer(const Results& r, const Space& s, int n, const std::string& workload, const std::string& field,
              const std::vector<std::string>& among, std::string& name, double& value) {
  value = NAN;
  for (const std::string& st : structuresFor(s)) {
    if (isZorvat(st) || st == "brute" || st == "scan") continue;
    if (!among.empty() && std::find(among.begin(), among.end(), st) == among.end()) continue;
    if (!correct(r, s, n, workload, st, wrongFieldOf(field))) continue;
    const double v = r.median(s.name, n, workload, st, field);
    if (!std::isnan(v) && (std::isnan(value) || v < value)) {
      value = v;
      name = st;
    }
  }
  return !std::isnan(value);
}

// One row of the target table: Zorvat's figure against the reference (the
// fastest correct structure of among), the ratio, the target ratio, whether
// it is met, and the classic layer's figure for comparison.
void targetRow(std::ostream& md, const Results& r, const std::string& label, const Space& s, int n,
               const std::string& workload, const std::string& field, double unit_ns,
               const std::vector<std::string>& among, double target) {
  const double z = r.median(s.name, n, workload, "zorvat", field);
  if (std::isnan(z)) return;
  const double c = r.median(s.name, n, workload, "zorvat-classic", field);
  std::string peer;
  double p = NAN;
  const bool have = bestPeer(r, s, n, workload, field, among, peer, p);
  const bool exact = correct(r, s, n, workload, "zorvat", wrongFieldOf(field));
  const double ratio = z / p;
  std::string met = "—";
  if (!exact)
    met = "no (wrong answers)";
  else if (have)
    met = ratio <= target ? "**yes**" : "no";
  md << "| " << label << " | ≤ " << fmt("%.2g", target) << " | " << fmtTime(z * unit_ns) << " | "
     << (have ? peer + " " + fmtTime(p * unit_ns) : "—") << " | " << (have ? fmt("%.2f", ratio) : "—") << " | " << met
     << " | " << fmtTime(c * unit_ns) << " | " << fmt("%.2f", z / c) << " |\n";
}

void staticTable(std::ostream& md, const Results& r, const Space& s) {
  md << "| structure | n | build / point | 1-NN query | × Zorvat | 10-NN query | × Zorvat | radius query | "
        "× Zorvat | wrong 1-NN | wrong 10-NN | wrong radius | memory / point |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (int n : r.sizes()) {
    for (const std::string& st : structuresFor(s)) {
      if (r.runCount(s.name, n, "static", st) == 0) continue;
      auto m = [&](const char* f) { return r.median(s.name, n, "static", st, f); };
      auto z = [&](const char* f) { return r.median(s.name, n, "static", "zorvat", f); };
      // The scan has nothing to build.
      const double build = st == "brute" ? NAN : m("build_ns_pt");
      md << "| " << st << " | " << withCommas(n) << " | " << fmtTime(build) << " | " << fmtTime(m("q1_ns")) << " | "
         << fmtRatio(m("q1_ns") / z("q1_ns")) << " | " << fmtTime(m("qk_ns")) << " | "
         << fmtRatio(m("qk_ns") / z("qk_ns")) << " | " << fmtTime(m("qr_ns")) << " | "
         << fmtRatio(m("qr_ns") / z("qr_ns")) << " | " << fmtCount(m("wrong1")) << " | " << fmtCount(m("wrongk"))
         << " | " << fmtCount(m("wrongr")) << " | " << fmtBytes(m("mem_bpp")) << " |\n";
    }
  }
}

void growingTable(std::ostream& md, const Results& r, const Space& s, const std::string& workload) {
  const bool queries = workload == "growing";
  md << "| structure | n | total | per " << (queries ? "step" : "insertion") << " | × Zorvat |"
     << (queries ? " wrong 1-NN |" : "") << " memory / point |\n|---|---:|---:|---:|---:|" << (queries ? "---:|" : "")
     << "---:|\n";
  for (int n : r.sizes()) {
    for (const std::string& st : structuresFor(s)) {
      if (r.runCount(s.name, n, workload, st) == 0) continue;
      auto m = [&](const char* f) { return r.median(s.name, n, workload, st, f); };
      const double z = r.median(s.name, n, workload, "zorvat", "total_s");
      md << "| " << st << " | " << withCommas(n) << " | " << fmtTime(m("total_s") * 1e9) << " | "
         << fmtTime(m("step_ns")) << " | " << fmtRatio(m("total_s") / z) << " |";
      if (queries) md << " " << fmtCount(m("wrong1")) << " |";
      md << " " << fmtBytes(m("mem_bpp")) << " |\n";
    }
  }
}

double num(const Fields& f, const char* key) {
  const auto it = f.find(key);
  return it == f.end() ? NAN : std::strtod(it->second.c_str(), nullptr);
}
std::string text(const Fields& f, const char* key) {
  const auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

// The radius queries at size n, space by space: every structure that offers
// one, with the radius and the mean number of answers.
void radiusSection(std::ostream& md, const Results& r, int n) {
  bool any = false;
  for (const Space& s : allSpaces())
    any = any || !std::isnan(r.median(s.name, n, "static", "zorvat", "qr_ns"));
  if (!any) return;
  md << "## Radius queries\n\nAt n = " << withCommas(n)
     << ": all points within r of each of the static workload's queries, sorted by distance (nanoflann, FLANN and "
        "GNAT sort theirs too). The radius r of each space and size is that of a ball expected to hold 30 points "
        "under a uniform spread, from the volume of the space; fewer lie inside near the edges of the line "
        "coordinates' ranges. Zorvat's query is `within(q, r)` with no cap; nanoflann's `radiusSearch` and "
        "FLANN's `radiusSearch` take r² (their distances are squared); GNAT's is `nearestR`.\n\n"
     << "| space | r | structure | mean answers | per query | × Zorvat | wrong |\n|---|---:|---|---:|---:|---:|---:|\n";
  for (const Space& s : allSpaces()) {
    const double z = r.median(s.name, n, "static", "zorvat", "qr_ns");
    if (std::isnan(z)) continue;
    for (const std::string& st : structuresFor(s)) {
      const double t = r.median(s.name, n, "static", st, "qr_ns");
      if (std::isnan(t)) continue;
      md << "| " << s.name << " | " << fmt("%.4g", r.median(s.name, n, "static", st, "radius")) << " | " << st << " | "
         << fmt("%.1f", r.median(s.name, n, "static", st, "found_r")) << " | " << fmtTime(t) << " | "
         << fmtRatio(t / z) << " | " << fmtCount(r.median(s.name, n, "static", st, "wrongr")) << " |\n";
    }
  }
  md << "\n";
}

void concurrencySection(std::ostream& md, const Results& r) {
  const std::vector<Fields> rows = r.extras("concurrency");
  if (rows.empty()) return;
  const Fields& f0 = rows.front();
  md << "## Batch queries on several threads\n\n`nearest_batch` of the planner index over n = "
     << withCommas(static_cast<int>(num(f0, "n"))) << " points of " << text(f0, "space")
     << ", answering 50,000 queries at once on the given number of threads: queries per second on the wall clock, "
        "the median of five batches (the thread counts taking turns, after one batch on each to warm up), and "
        "the speed-up over one thread. The machine is "
        "shared: the load column is its one-minute load average at the time, which bounds what extra threads can "
        "gain. Every batch's answers are compared with those of one thread; a row whose answers differ says "
        "so.\n\n"
     << "| index | k | threads | queries / s | speed-up | speed-up ÷ threads | load |\n"
        "|---|---:|---:|---:|---:|---:|---:|\n";
  for (const Fields& f : rows) {
    const double threads = num(f, "threads");
    md << "| " << text(f, "index") << " | " << text(f, "k") << " | " << text(f, "threads") << " | "
       << fmt("%.0f", num(f, "qps")) << " | " << fmt("%.2f", num(f, "speedup")) << " | "
       << fmt("%.2f", num(f, "speedup") / threads) << " | " << fmt("%.1f", num(f, "load"))
       << (text(f, "same") == "1" ? "" : " (answers differ!)") << " |\n";
  }
  md << "\n";
}

void memorySection(std::ostream& md, const Results& r) {
  const std::vector<Fields> rows = r.extras("memory");
  if (rows.empty()) return;
  md << "## Memory of the growing index\n\nEach space's growing index after n insertions, in a process of its own: "
        "the bytes the index counts itself (`memory_bytes()`), the growth of the process's resident size from "
        "before the first insertion, and the growth of its peak (which includes the old and the new trees "
        "of a merge at once), all per live point, next to the coordinates themselves (4 bytes each) and the "
        "target, the coordinates plus 24 bytes; then after removing a random half of the points one at a time (the "
        "index rebuilds a tree, over its live points, once enough of it is removed), and after the insertions up "
        "to the next rebuild.\n\n"
     << "| space | structure | n | stage | live points | coordinates / point | target / point | "
        "memory_bytes / point | resident growth / point | peak growth / point | within target |\n"
        "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const Fields& f : rows) {
    const double own = num(f, "own_bpp"), target = num(f, "target_bpp");
    std::string met = "—";
    if (!std::isnan(own)) met = own <= target ? "**yes**" : "no";
    md << "| " << text(f, "space") << " | " << text(f, "structure") << " | "
       << withCommas(static_cast<int>(num(f, "n"))) << " | " << text(f, "stage") << " | "
       << withCommas(static_cast<int>(num(f, "live"))) << " | " << fmtBytes(num(f, "coords_bpp")) << " | "
       << fmtBytes(target) << " | " << fmtBytes(own) << " | " << fmtBytes(num(f, "rss_bpp")) << " | "
       << fmtBytes(num(f, "peak_bpp")) << " | " << met << " |\n";
  }
  std::set<std::string> added;
  for (const Fields& f : r.extras("memory-rebuild")) added.insert(text(f, "added"));
  if (added.size() == 1)
    md << "\nIn every space the next rebuild came after " << *added.begin() << " more insertions.\n";
  else
    for (const Fields& f : r.extras("memory-rebuild"))
      md << "\n" << text(f, "space") << ": the next rebuild came after " << text(f, "added") << " more insertions.\n";
  md << "\n";
}

void rotationSection(std::ostream& md, const Results& r) {
  const std::vector<Fields> rows = r.extras("rotation");
  if (rows.empty()) return;
  std::vector<std::string> spacings, structures;
  for (const Fields& f : rows) {
    if (std::find(spacings.begin(), spacings.end(), text(f, "spacing")) == spacings.end())
      spacings.push_back(text(f, "spacing"));
    const std::string name = text(f, "structure") + " (" + text(f, "workload") + ")";
    if (std::find(structures.begin(), structures.end(), name) == structures.end()) structures.push_back(name);
  }
  md << "## Rotations close together\n\n2,000 nearest-neighbour queries among 10,000 rotations clustered "
        "around one random rotation, so that a point's nearest neighbour lies about the given angle away "
        "(the metric's angle, acos |u·v|, half the angle of the rotation between them); the position is the "
        "same for every point, so the rotation alone decides. Every quaternion is stored as the planner index "
        "stores it (divided by its length in double and rounded to float), so that all structures see the same "
        "floats. An answer is wrong when another point is nearer in long double (2 atan2(|u − v|, |u + v|) over "
        "the normalised floats, signs aligned), with no tolerance. *Both signs*: every second quaternion is "
        "negated, as a planner's samples come; *one sign*: all in one hemisphere, where plain L2 over the "
        "quaternion ranks correctly too (the chord grows with the angle), so nanoflann and FLANN apply. "
        "The growing rows insert the 10,000 points, then ask.\n\n| structure |";
  for (const std::string& sp : spacings) md << " " << sp << " rad, both signs | " << sp << " rad, one sign |";
  md << "\n|---|";
  for (size_t i = 0; i < spacings.size(); ++i) md << "---:|---:|";
  md << "\n";
  for (const std::string& name : structures) {
    md << "| " << name << " |";
    for (const std::string& sp : spacings) {
      for (const char* signs : {"both", "one"}) {
        std::string cell = "—";
        for (const Fields& f : rows)
          if (text(f, "spacing") == sp && text(f, "signs") == signs &&
              text(f, "structure") + " (" + text(f, "workload") + ")" == name)
            cell = text(f, "wrong");
        md << " " << cell << " |";
      }
    }
    md << "\n";
  }
  md << "\nMean nearest-neighbour angle reached:";
  for (const Fields& f : rows)
    if (text(f, "structure") == "zorvat" && text(f, "workload") == "static")
      md << " " << fmt("%.3g", num(f, "mean_nearest")) << " (" << text(f, "spacing") << ", "
         << (text(f, "signs") == "one" ? "one sign" : "both signs") << ");";
  md << "\n\n";
}

// One gnuplot script per space: static 1-NN query time and growing time per
// step against n, log-log, one line per structure; structures with wrong
// answers are dashed.
void writePlot(const Results& r, const Space& s, const std::string& plot_dir, const std::string& svg_dir) {
  const std::vector<std::string> names = structuresFor(s);
  struct Panel {
    const char* workload;
    const char* field;
    const char* title;
    const char* layout;
  };
  // The static panel carries the key, placed right of both panels: every
  // structure appears there, and each keeps its colour in both.
  const Panel panels[] = {{"static", "q1_ns", "static: exact 1-NN, time per query",
                           "set lmargin at screen 0.06\nset rmargin at screen 0.40\n"
                           "set key at screen 0.995, screen 0.86 right top vertical font ',9'\n"},
                          {"growing", "step_ns", "growing: query + insert, time per step",
                           "set lmargin at screen 0.47\nset rmargin at screen 0.81\nunset key\n"}};
  int lo_n = 0, hi_n = 0;  // the sizes the panels show
  for (int n : r.sizes()) {
    for (const Panel& p : panels) {
      if (std::isnan(r.median(s.name, n, p.workload, "zorvat", p.field))) continue;
      if (lo_n == 0) lo_n = n;
      hi_n = n;
    }
  }
  if (lo_n == 0) return;
  std::ofstream gp(plot_dir + "/" + s.name + ".gp");
  gp << "set terminal svg size 1100,450 dynamic enhanced font 'sans,11' background rgb 'white'\n"
     << "set output '" << svg_dir << "/" << s.name << ".svg'\n"
     << "set multiplot title '" << s.name << ": " << s.about << "'\n"
     << "set tmargin at screen 0.86\nset bmargin at screen 0.12\n"
     << "set logscale xy\nset format x '10^{%L}'\nset format y '10^{%L}'\nset grid\n"
     << "set xrange [" << lo_n / 2 << ":" << hi_n * 2 << "]\n"
     << "set xlabel 'points n'\nset ylabel 'time (µs)'\n";
  for (const Panel& p : panels) {
    gp << p.layout << "set title '" << p.title << "'\nplot ";
    bool first = true;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& st = names[i];
      std::string data;
      bool wrong = false;
      for (int n : r.sizes()) {
        const double v = r.median(s.name, n, p.workload, st, p.field);
        if (std::isnan(v)) continue;
        data += std::to_string(n) + " " + fmt("%.6g", v / 1e3) + "\n";
        const double w = r.median(s.name, n, p.workload, st, "wrong1");
        wrong = wrong || (!std::isnan(w) && w > 0);
      }
      if (data.empty()) continue;
      const std::string file = plot_dir + "/" + s.name + "-" + p.workload + "-" + st + ".dat";
      std::ofstream(file) << data;
      gp << (first ? "" : ", \\\n     ") << "'" << file << "' using 1:2 with linespoints lc " << (i + 1) << " pt "
         << (i + 4) << " lw " << (st == "zorvat" ? 3 : 1.5) << " dt " << (wrong ? 2 : 1) << " title '" << st
         << (wrong ? " (wrong answers)" : "") << "'";
      first = false;
    }
    if (first) gp << "NaN notitle";
    gp << "\n";
  }
  gp << "unset multiplot\n";
}

// How far apart the runs of a cell lie, so that ratios can be read against it.
// The growing workload on small trees, where a planner would otherwise scan:
// the index's time per step against the plain scan's, in every space and
// size that has both.
void smallTreesSection(std::ostream& md, const Results& r) {
  std::ostringstream rows;
  for (const Space& s : allSpaces()) {
    for (int n : r.sizes()) {
      const double z = r.median(s.name, n, "growing", "zorvat", "step_ns");
      const double p = r.median(s.name, n, "growing", "scan", "step_ns");
      if (std::isnan(z) || std::isnan(p)) continue;
      const std::pair<double, double> zr = r.range(s.name, n, "growing", "zorvat", "step_ns");
      const std::pair<double, double> pr = r.range(s.name, n, "growing", "scan", "step_ns");
      const double target = n >= 1000 ? 0.5 : 1.0;
      rows << "| " << s.name << " | " << withCommas(n) << " | " << fmtTime(z) << " (" << fmtTime(zr.first) << "–"
           << fmtTime(zr.second) << ") | " << fmtTime(p) << " (" << fmtTime(pr.first) << "–" << fmtTime(pr.second)
           << ") | " << fmt("%.2f", z / p) << " | ≤ " << fmt("%.2g", target) << " | "
           << (z / p <= target ? "**yes**" : "no") << " |\n";
    }
  }
  if (rows.str().empty()) return;
  md << "## Small trees\n\nThe growing workload (query the nearest of the points so far, then insert) against "
        "`scan`, the plain scan a planner would write instead of an index. Per step: the median of the runs, "
        "with the fastest and slowest run in brackets; the ratio is Zorvat's median over the scan's. The target "
        "is never slower than the scan, and at most half its time from n = 1,000 on.\n\n"
     << "| space | n | Zorvat per step | scan per step | ratio | target | met |\n|---|---:|---:|---:|---:|---:|---|\n"
     << rows.str() << "\n";
}

std::string spreadNote(const Results& r) {
  const std::vector<double> s = r.spreads();
  if (s.empty()) return "";
  return "- Run-to-run spread: over the cells, (slowest − fastest run) / median of the main time figure has a "
         "median of " +
         fmt("%.0f", 100 * s[s.size() / 2]) + "% and a 90th percentile of " + fmt("%.0f", 100 * s[s.size() * 9 / 10]) +
         "%. Ratios closer to 1 than that are within the noise of the machine.\n";
}

std::string today() {
  const std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&t));
  return buf;
}

}  // namespace

int reportMain(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(
        stderr,
        "usage: --report RAW OUT.md PLOTDIR SVGDIR [--machine TEXT] [--mode TEXT] [--reps N] [--revision TEXT]\n");
    return 2;
  }
  const std::string raw = argv[1], out = argv[2], plot_dir = argv[3], svg_dir = argv[4];
  std::string machine = "unknown", mode = "unknown", reps = "?", revision = "unknown";
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--machine") machine = argv[i + 1];
    if (opt == "--mode") mode = argv[i + 1];
    if (opt == "--reps") reps = argv[i + 1];
    if (opt == "--revision") revision = argv[i + 1];
  }
  // The pictures under docs/bench/ belong to the main page: the small trees'
  // page draws none, so that it never shows another run's figures.
  const bool pictures = mode != "small";
  Results r;
  if (!r.load(raw) || r.empty()) {
    std::fprintf(stderr, "zorvat_peers: no cell results in %s\n", raw.c_str());
    return 1;
  }
  // The size of the target figures: 100,000, or the largest of the run.
  int target_n = 100000;
  if (!r.sizes().empty() && r.sizes().count(target_n) == 0) target_n = *r.sizes().rbegin();

  std::ostringstream md;
  md << "# Benchmarks: Zorvat beside other nearest-neighbour libraries\n\n"
     << "How long does a nearest-neighbour query take in Zorvat, next to the libraries a motion planner "
        "would otherwise use, on the same points in the same run, and are their answers right?\n\n"
     << "This page is generated by `bench/run_peers.sh " << mode << "` (" << today()
     << "); do not edit it by hand. The program behind it is `bench/peers/`. *Zorvat* is the planner API "
        "(`StaticIndex`, `GrowingIndex`); *zorvat-classic*, the row below it, is the classic layer (`QEL`, "
        "`MultiQEL`).\n\n";

  md << "## Targets\n\nAt n = " << withCommas(target_n)
     << ", from this run. Each row compares Zorvat with the fastest structure of the reference that answered "
        "every query of the cell right (the reference: nanoflann with the exact functor, `nanoflann-wrap`, on "
        "SE2, SE3 and ARM7; the faster of nanoflann and FLANN on R3 and R6; on the growing workload of SE2, SE3 "
        "and ARM7 every exact peer; nanoflann's dynamic forest on the growing workload of R3 and R6). *Ratio* is "
        "Zorvat's figure over the reference's: below 1 Zorvat is faster; the target is met when the ratio is at "
        "most the target. The last two columns give the classic layer's figure and Zorvat's over it.\n\n"
     << "| figure | target ratio | Zorvat | reference | ratio | met | classic | Zorvat ÷ classic |\n"
        "|---|---:|---:|---|---:|---|---:|---:|\n";
  const std::vector<std::string> all;
  const std::vector<std::string> euclid = {"nanoflann", "flann"};
  const std::vector<std::string> nano = {"nanoflann"};
  const std::vector<std::string> wrap = {"nanoflann-wrap"};
  for (const char* name : {"SE2", "SE3", "ARM7"})
    targetRow(md, r, std::string("growing, total, ") + name, *findSpace(name), target_n, "growing", "total_s", 1e9,
              all, 0.3);
  for (const char* name : {"R3", "R6"})
    targetRow(md, r, std::string("growing, total, ") + name, *findSpace(name), target_n, "growing", "total_s", 1e9,
              nano, 0.5);
  for (const char* name : {"SE2", "SE3", "ARM7"}) {
    targetRow(md, r, std::string("static exact 1-NN, per query, ") + name, *findSpace(name), target_n, "static",
              "q1_ns", 1, wrap, 0.5);
    targetRow(md, r, std::string("static exact 10-NN, per query, ") + name, *findSpace(name), target_n, "static",
              "qk_ns", 1, wrap, 0.5);
  }
  for (const char* name : {"R3", "R6"}) {
    targetRow(md, r, std::string("static exact 1-NN, per query, ") + name, *findSpace(name), target_n, "static",
              "q1_ns", 1, euclid, 0.7);
    targetRow(md, r, std::string("static exact 10-NN, per query, ") + name, *findSpace(name), target_n, "static",
              "qk_ns", 1, euclid, 0.7);
  }
  for (const char* name : {"R3", "R6", "SE2", "SE3", "ARM7"}) {
    const Space* s = findSpace(name);
    targetRow(md, r, std::string("build, per point, ") + name, *s, target_n, "static", "build_ns_pt", 1,
              s->isEuclidean() ? nano : wrap, 1.5);
  }
  // The same direction at a million points, where the run has them.
  const int large_n = 1000000;
  if (target_n < large_n) {
    const std::string at = ", n = " + withCommas(large_n);
    for (const char* name : {"SE2", "SE3", "ARM7", "R3", "R6"}) {
      const Space* s = findSpace(name);
      const double target = s->isEuclidean() ? 0.7 : 0.5;
      const std::vector<std::string>& among = s->isEuclidean() ? euclid : wrap;
      targetRow(md, r, std::string("static exact 1-NN, per query, ") + name + at, *s, large_n, "static", "q1_ns", 1,
                among, target);
      targetRow(md, r, std::string("static exact 10-NN, per query, ") + name + at, *s, large_n, "static", "qk_ns", 1,
                among, target);
    }
    for (const char* name : {"R3", "R6", "SE2", "SE3", "ARM7"}) {
      const Space* s = findSpace(name);
      targetRow(md, r, std::string("build, per point, ") + name + at, *s, large_n, "static", "build_ns_pt", 1,
                s->isEuclidean() ? nano : wrap, 1.5);
    }
  }
  for (const Fields& f : r.extras("memory")) {
    if (text(f, "structure") != "zorvat" || text(f, "stage") != "inserted") continue;
    const double own = num(f, "own_bpp"), target = num(f, "target_bpp");
    md << "| growing index memory, " << text(f, "space") << ", n = " << withCommas(static_cast<int>(num(f, "n")))
       << " (bytes / point) | ≤ 1 | " << fmtBytes(own) << " | coordinates + 24 B = " << fmtBytes(target) << " | "
       << fmt("%.2f", own / target) << " | " << (own <= target ? "**yes**" : "no") << " | — | — |\n";
  }
  md << "\nThe radius queries have no target: they are reported beside nanoflann's and GNAT's below.\n\n";
  smallTreesSection(md, r);

  md << "## How it was measured\n\n"
     << "- Library: Zorvat at " << revision << ".\n"
     << "- Machine: " << machine
     << ". Every cell runs single-threaded, in a process of its own, and is "
        "timed by the CPU time of its thread, so that other work on the machine costs it cache and memory "
        "bandwidth at most, not time slices.\n"
     << "- Compiler: " << ZORVAT_PEERS_COMPILER << "; flags: `" << ZORVAT_PEERS_FLAGS << "`.\n"
     << "- Peers: nanoflann " << ZORVAT_PEERS_NANOFLANN << ", OMPL " << ZORVAT_PEERS_OMPL << ", FLANN "
     << ZORVAT_PEERS_FLANN << ", as packaged by the distribution.\n"
     << "- Every figure is the median of " << reps
     << " runs; a ratio × Zorvat is the structure's median over Zorvat's in the same grid (above 1: Zorvat "
        "is faster).\n"
     << spreadNote(r) << "- Workloads: *static* builds one index over n points, then asks "
     << withCommas(kStaticQueries) << " random queries for the exact nearest point, for the " << kNeighbours
     << " nearest, and for all points within a radius (each query loop repeats until it has run 0.25 s); "
        "*growing* takes n steps of \"query the nearest stored point to a fresh random point, then insert that "
        "point\", as a sampling-based planner grows its tree; *insertion* inserts the n points alone.\n"
     << "- Wrong answers: every 1-NN answer, every 10-NN list and every radius answer is checked against a "
        "brute-force oracle in double precision over the same float coordinates; an answer counts as wrong when "
        "its exact distance exceeds the true one by more than float rounding (relative 1e-4), since most peers "
        "compute in float; a radius answer is wrong when it misses a point inside the radius by more than that "
        "rounding or holds one outside it by more. Zorvat's answers are exact in double, which its own test "
        "suite checks with no tolerance beyond exact ties; the section on close rotations below checks all "
        "structures with none. The growing workload is checked at every step up to n = 100,000 and at a sample "
        "of 10,000 steps above.\n"
     << "- Memory / point: the peak resident size of the process (VmHWM) above its size once the points and "
        "queries exist, divided by n. It includes any copy of the points a structure makes; at n = 1,000 it "
        "is dominated by page and allocator granularity.\n\n";

  md << "## Structures\n\n";
  for (const char* st : {"zorvat", "zorvat-classic", "nanoflann", "nanoflann-wrap", "nanoflann-so", "flann", "gnat",
                         "gnat-nts", "sqrtapprox", "brute", "scan"})
    md << "- **" << st << "**: " << describe(st) << "\n";
  md << "\n";

  radiusSection(md, r, target_n);
  concurrencySection(md, r);
  memorySection(md, r);
  rotationSection(md, r);

  for (const Space& s : allSpaces()) {
    bool has = false;
    for (int n : r.sizes())
      for (const char* w : {"static", "growing", "insert"}) has = has || r.runCount(s.name, n, w, "zorvat") > 0;
    if (!has) continue;
    md << "## " << s.name << ": " << s.about << "\n\n";
    if (pictures) md << "![" << s.name << "](bench/" << s.name << ".svg)\n\n";
    md << "### Static\n\n";
    staticTable(md, r, s);
    md << "\n### Growing\n\n";
    growingTable(md, r, s, "growing");
    md << "\n### Insertion only\n\n";
    growingTable(md, r, s, "insert");
    md << "\n";
    if (pictures) writePlot(r, s, plot_dir, svg_dir);
  }
  std::ofstream o(out, std::ios::trunc);
  o << md.str();
  if (!o) {
    std::fprintf(stderr, "zorvat_peers: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace zbench
