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
      if (line.compare(0, 5, "cell ") != 0) continue;
      std::istringstream words(line.substr(5));
      Fields f;
      std::string w;
      while (words >> w) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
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
  bool empty() const { return runs_.empty(); }

 private:
  std::map<CellKey, std::vector<Fields>> runs_;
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
    return "Zorvat: `QEL` (one scaled kd-tree, buckets of one point, sliding-midpoint cuts) for the static "
           "workload; `MultiQEL` (power-of-two trees, rebuilt every 16 insertions) for the growing and "
           "insertion workloads.";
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
    return "nanoflann with a distance functor of our own: the exact mixed metric at the leaves, and a "
           "per-coordinate lower bound that respects the circle wrap (the distance to the far side of a cut, "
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
    return "OMPL `NearestNeighborsSqrtApprox`: approximate, it scans about √n of the points; no 10-NN "
           "figure, since its k-nearest query is an exact linear scan.";
  if (st == "brute")
    return "The brute-force twin: a plain scan of every point under the mixed metric in double precision. "
           "Run only up to n = 10,000.";
  return "";
}

bool correct(const Results& r, const Space& s, int n, const std::string& workload, const std::string& st) {
  if (!claimsExact(st, s)) return false;
  const double w = r.median(s.name, n, workload, st, "wrong1");
  return std::isnan(w) || w == 0;
}

// The fastest (smallest) figure among the correct peers of a cell; brute
// force is the twin, not a peer.
bool bestPeer(const Results& r, const Space& s, int n, const std::string& workload, const std::string& field,
              std::string& name, double& value) {
  value = NAN;
  for (const std::string& st : structuresFor(s)) {
    if (st == "zorvat" || st == "brute") continue;
    if (!correct(r, s, n, workload, st)) continue;
    const double v = r.median(s.name, n, workload, st, field);
    if (!std::isnan(v) && (std::isnan(value) || v < value)) {
      value = v;
      name = st;
    }
  }
  return !std::isnan(value);
}

void targetRow(std::ostream& md, const Results& r, const std::string& label, const Space& s, int n,
               const std::string& workload, const std::string& field, bool is_time, double unit_ns) {
  const double z = r.median(s.name, n, workload, "zorvat", field);
  if (std::isnan(z)) return;
  std::string peer;
  double p = NAN;
  const bool have = bestPeer(r, s, n, workload, field, peer, p);
  auto show = [&](double v) { return is_time ? fmtTime(v * unit_ns) : fmtBytes(v); };
  md << "| " << label << " | " << show(z) << " | " << (have ? peer : "—") << " | " << (have ? show(p) : "—") << " | "
     << (have ? fmt("%.3g", z / p) : "—") << " |\n";
}

void staticTable(std::ostream& md, const Results& r, const Space& s) {
  md << "| structure | n | build / point | 1-NN query | × Zorvat | 10-NN query | × Zorvat | wrong 1-NN | "
        "wrong 10-NN | memory / point |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (int n : r.sizes()) {
    for (const std::string& st : structuresFor(s)) {
      if (r.runCount(s.name, n, "static", st) == 0) continue;
      auto m = [&](const char* f) { return r.median(s.name, n, "static", st, f); };
      const double z1 = r.median(s.name, n, "static", "zorvat", "q1_ns");
      const double zk = r.median(s.name, n, "static", "zorvat", "qk_ns");
      // The scan has nothing to build.
      const double build = st == "brute" ? NAN : m("build_ns_pt");
      md << "| " << st << " | " << withCommas(n) << " | " << fmtTime(build) << " | " << fmtTime(m("q1_ns")) << " | "
         << fmtRatio(m("q1_ns") / z1) << " | " << fmtTime(m("qk_ns")) << " | " << fmtRatio(m("qk_ns") / zk) << " | "
         << fmtCount(m("wrong1")) << " | " << fmtCount(m("wrongk")) << " | " << fmtBytes(m("mem_bpp")) << " |\n";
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
  Results r;
  if (!r.load(raw) || r.empty()) {
    std::fprintf(stderr, "zorvat_peers: no cell results in %s\n", raw.c_str());
    return 1;
  }
  std::ostringstream md;
  md << "# Benchmarks: Zorvat beside other nearest-neighbour libraries\n\n"
     << "How long does a nearest-neighbour query take in Zorvat, next to the libraries a motion planner "
        "would otherwise use, on the same points in the same run, and are their answers right?\n\n"
     << "This page is generated by `bench/run_peers.sh " << mode << "` (" << today()
     << "); do not edit it by hand. The program behind it is `bench/peers/`.\n\n"
     << "- Library: Zorvat at " << revision << ".\n"
     << "- Machine: " << machine
     << ". Every cell runs single-threaded, in a process of its own, and is "
        "timed by the CPU time of its thread, so that other work on the machine costs it cache and memory "
        "bandwidth at most, not time slices.\n"
     << "- Compiler: " << ZORVAT_PEERS_COMPILER << "; flags: `" << ZORVAT_PEERS_FLAGS << "`.\n"
     << "- Peers: nanoflann " << ZORVAT_PEERS_NANOFLANN << ", OMPL " << ZORVAT_PEERS_OMPL << ", FLANN "
     << ZORVAT_PEERS_FLANN << ", as packaged by the distribution.\n"
     << "- Every figure is the median of " << reps
     << " runs; a ratio × Zorvat is the peer's median over Zorvat's in the same grid (above 1: Zorvat "
        "is faster).\n"
     << spreadNote(r) << "- Workloads: *static* builds one index over n points, then asks "
     << withCommas(kStaticQueries) << " random queries for the exact nearest point and for the " << kNeighbours
     << " nearest (a query loop repeats until it has run 0.25 s); *growing* takes n steps of \"query the "
        "nearest stored point to a fresh random point, then insert that point\", as a sampling-based planner "
        "grows its tree; *insertion* inserts the n points alone.\n"
     << "- Wrong answers: every 1-NN answer (and every 10-NN list) is checked against a brute-force oracle "
        "in double precision; an answer counts as wrong when its exact distance exceeds the true nearest "
        "distance by more than float rounding (relative 1e-4). The growing workload is checked at every "
        "step up to n = 100,000 and at a sample of 10,000 steps above.\n"
     << "- Memory / point: the peak resident size of the process (VmHWM) above its size once the points and "
        "queries exist, divided by n. It includes any copy of the points a structure makes; at n = 1,000 it "
        "is dominated by page and allocator granularity.\n\n";

  md << "## Structures\n\n";
  for (const char* st :
       {"zorvat", "nanoflann", "nanoflann-wrap", "nanoflann-so", "flann", "gnat", "gnat-nts", "sqrtapprox", "brute"})
    md << "- **" << st << "**: " << describe(st) << "\n";
  md << "\n";

  const int target_n = 100000;
  md << "## Target figures\n\nAt n = " << withCommas(target_n)
     << " unless stated. *Fastest correct peer* excludes structures with a wrong answer in that cell and the "
        "approximate ones; *Zorvat ÷ peer* below 1 means Zorvat is faster.\n\n"
     << "| figure | Zorvat | fastest correct peer | its figure | Zorvat ÷ peer |\n|---|---:|---|---:|---:|\n";
  for (const char* name : {"R3", "R6", "SE2", "SE3", "ARM7"}) {
    const Space* s = findSpace(name);
    targetRow(md, r, std::string("static exact 1-NN, per query, ") + name, *s, target_n, "static", "q1_ns", true, 1);
  }
  for (const char* name : {"R3", "R6", "SE2", "SE3", "ARM7"}) {
    const Space* s = findSpace(name);
    targetRow(md, r, std::string("growing workload, total, ") + name, *s, target_n, "growing", "total_s", true, 1e9);
  }
  targetRow(md, r, "static build, per point, R3", *findSpace("R3"), target_n, "static", "build_ns_pt", true, 1);
  targetRow(md, r, "insertion, peak memory per point, SE3, n = 1,000,000", *findSpace("SE3"), 1000000, "insert",
            "mem_bpp", false, 1);
  md << "\n";

  for (const Space& s : allSpaces()) {
    md << "## " << s.name << ": " << s.about << "\n\n![" << s.name << "](bench/" << s.name << ".svg)\n\n";
    md << "### Static\n\n";
    staticTable(md, r, s);
    md << "\n### Growing\n\n";
    growingTable(md, r, s, "growing");
    md << "\n### Insertion only\n\n";
    growingTable(md, r, s, "insert");
    md << "\n";
    writePlot(r, s, plot_dir, svg_dir);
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
