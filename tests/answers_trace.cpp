// answers_trace.cpp: the answers guard's workload written out answer by
// answer, so that a changed hash can be traced to the first answer that
// moved.
//
// The guard (answers_test.cpp) folds every answer into one hash per scenario
// and workload, which says that something changed but not what. This program
// is compiled from the guard's own source, so the scenarios, the points and
// the queries are the guard's and cannot drift from it; it runs the same
// searches in the same order, folds them into the same hash, and writes one
// line per query with the answer and where it was asked:
//
//   answers_trace            checks every workload's hash against the one the
//                            guard records; prints the workloads that differ
//                            and exits 1 if any does
//   answers_trace --dump     writes every answer line to standard output
//   answers_trace --against FILE
//                            compares the answer lines with FILE (a --dump of
//                            another build) and prints the first that differs,
//                            old and new; exits 1 if any does
//
// tests/answers_first_difference.sh uses the three to show, when the guard
// fails, the first answer that differs from those of the revision that
// recorded its hashes. The check compares the hashes this program computes
// with the recorded ones, so it also proves that these loops replay the
// guard's workload exactly: on an unchanged library every hash matches.
#include "answers_test.cpp"

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace {

// Folds answers into the guard's hash and, when asked, writes them as lines:
// a label saying where the query was asked, then its values in order, floats
// and doubles with enough digits to give their bits back.
class Recorder {
 public:
  explicit Recorder(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
  void add(int v) {
    hash_.add(v);
    if (sink_) line_ << ' ' << v;
  }
  void add(float v) {
    hash_.add(v);
    if (sink_) line_ << ' ' << Text(v, "%.9g");
  }
  void add(double v) {
    hash_.add(v);
    if (sink_) line_ << ' ' << Text(v, "%.17g");
  }
  // Ends the current line, labelled.
  void end(const std::string& label) {
    if (sink_) sink_(label + ":" + line_.str());
    line_.str("");
  }
  std::uint64_t value() const { return hash_.value(); }

 private:
  static std::string Text(double v, const char* format) {
    char text[40];
    std::snprintf(text, sizeof text, format, v);
    return text;
  }
  Hash hash_;
  std::function<void(const std::string&)> sink_;
  std::ostringstream line_;
};

// TreeHash, answer by answer.
std::uint64_t TraceTree(const Scenario& s, Recorder& out) {
  const int dim = Dim(s);
  SplitMix rng(s.seed);
  std::vector<float> coords = MakePoints(rng, s, kTreePoints);
  std::vector<float> queries(static_cast<std::size_t>(kTreeQueries) * dim);
  for (int j = 0; j < kTreeQueries; ++j) MakeQuery(rng, s, coords, kTreePoints, &queries[j * dim]);
  for (std::size_t i = 0; i < coords.size(); ++i) coords[i] *= s.scale[i % dim];
  for (std::size_t i = 0; i < queries.size(); ++i) queries[i] *= s.scale[i % dim];
  PointArray pts(coords, kTreePoints, dim);
  std::vector<float> scale = s.scale;
  std::vector<int> topology = s.topology;
  int idx[kNeighbours];
  float dd[kNeighbours];
  std::vector<float> nan_query(dim, 0.0f);
  nan_query[dim - 1] = std::numeric_limits<float>::quiet_NaN();
  for (int rule = 0; rule <= 5; ++rule) {
    for (const int bucket : {1, 2, 8}) {
      QELkd_tree tree(pts.get(), kTreePoints, dim, scale.data(), topology.data(), bucket,
                      static_cast<QELsplitRule>(rule));
      const std::string where =
          std::string("tree ") + s.name + " rule " + std::to_string(rule) + " bucket " + std::to_string(bucket);
      for (const int k : {1, kNeighbours}) {
        for (const double eps : {0.0, 0.5}) {
          for (int j = 0; j < kTreeQueries; ++j) {
            tree.qelkSearch(&queries[j * dim], k, idx, dd, eps);
            for (int i = 0; i < k; ++i) {
              out.add(idx[i]);
              out.add(dd[i]);
            }
            out.add(QELptsVisited);
            out.end(where + " k " + std::to_string(k) + " eps " + (eps == 0 ? "0" : "0.5") + " query " +
                    std::to_string(j) + " (index and distance of each neighbour, visited)");
          }
        }
      }
      tree.qelkSearch(nan_query.data(), 1, idx, dd, 0.0);
      out.add(idx[0]);
      out.add(dd[0]);
      out.add(QELptsVisited);
      out.end(where + " NaN query (index distance visited)");
    }
  }
  return out.value();
}

// QelHash, answer by answer.
std::uint64_t TraceQel(const Scenario& s, Recorder& out) {
  const int dim = Dim(s);
  SplitMix rng(s.seed + 1000);
  const int offset = 16;
  const std::vector<float> coords = MakePoints(rng, s, kQelPoints + offset);
  PointArray pts(coords, kQelPoints + offset, dim);
  std::vector<float> scale = s.scale;
  std::vector<int> topology = s.topology;
  QEL qel(pts.get(), offset, offset + kQelPoints, kQelPoints, dim, topology.data(), scale.data(), kNeighbours);
  std::vector<float> q(dim);
  float dists[kNeighbours];
  int positions[kNeighbours];
  for (int j = 0; j < kQelQueries; ++j) {
    MakeQuery(rng, s, coords, kQelPoints + offset, q.data());
    double dist = -1;
    out.add(qel.NearestNeighbor(topology.data(), scale.data(), q.data(), dist));
    out.add(dist);
    out.add(QELptsVisited);
    qel.NearestNeighbor(topology.data(), scale.data(), q.data(), kNeighbours, dists, positions);
    for (int i = 0; i < kNeighbours; ++i) {
      out.add(positions[i]);
      out.add(dists[i]);
    }
    out.add(QELptsVisited);
    out.end(std::string("single-tree ") + s.name + " query " + std::to_string(j) +
            " (nearest, distance, visited; then position and distance of each neighbour, visited)");
  }
  return out.value();
}

// GrowingHash, answer by answer.
std::uint64_t TraceGrowing(const Scenario& s, Recorder& out, const std::string& name) {
  const int dim = Dim(s);
  SplitMix rng(s.seed + 2000);
  const std::vector<float> coords = MakePoints(rng, s, kGrowingPoints);
  std::vector<float> scale = s.scale;
  std::vector<int> topology = s.topology;
  MultiQEL<int> index(dim, kGrowingPoints, topology.data(), scale.data());
  std::vector<float> point(dim);
  std::vector<float> q(dim);
  for (int i = 0; i < kGrowingPoints; ++i) {
    for (int c = 0; c < dim; ++c) point[c] = coords[static_cast<std::size_t>(i) * dim + c];
    index.InsertPoint(point.data(), 7 * i + 3);
    MakeQuery(rng, s, coords, i + 1, q.data());
    int position = -2;
    double distance = -1;
    out.add(index.NearestNeighbor(q.data(), position, distance));
    out.add(position);
    out.add(distance);
    out.end(name + " " + s.name + " after insertion " + std::to_string(i) + " (payload, position, distance)");
  }
  return out.value();
}

// Runs every workload of the guard in its order, each line to sink (none:
// hashes only); returns the workloads whose hash is not the recorded one.
std::vector<std::string> RunAll(const std::function<void(const std::string&)>& sink) {
  std::vector<std::string> changed;
  auto check = [&](const std::string& what, std::uint64_t got, std::uint64_t recorded) {
    if (got != recorded) changed.push_back(what + ": " + Hex(got) + ", recorded " + Hex(recorded));
  };
  const int saved_limit = QELmaxPtsVisited;
  qelMaxPtsVisit(0);
  for (const Scenario& s : kScenarios) {
    Recorder tree(sink);
    check(std::string("tree searches, ") + Trace(s), TraceTree(s, tree), s.tree_hash);
  }
  for (const Scenario& s : kScenarios) {
    Recorder qel(sink);
    check(std::string("single-tree index, ") + Trace(s), TraceQel(s, qel), s.qel_hash);
  }
  for (const Scenario& s : kScenarios) {
    Recorder growing(sink);
    check(std::string("growing index, ") + Trace(s), TraceGrowing(s, growing, "growing"), s.growing_hash);
  }
  for (const Scenario& s : kScenarios) {
    if (std::string(s.name) != kLimitedScenario) continue;
    qelMaxPtsVisit(kVisitLimit);
    Recorder limited(sink);
    check(std::string("growing index under a visit limit, ") + Trace(s),
          TraceGrowing(s, limited, "growing, visit limit " + std::to_string(kVisitLimit)), kLimitedGrowingHash);
    qelMaxPtsVisit(0);
  }
  qelMaxPtsVisit(saved_limit);
  return changed;
}

// Compares the answer lines with those of file, line by line; prints the
// first that differs. Returns true when every line agrees.
bool CompareWith(const char* path) {
  std::ifstream old(path);
  if (!old) {
    std::cerr << "answers_trace: cannot read " << path << "\n";
    return false;
  }
  long number = 0;
  bool differs = false;
  RunAll([&](const std::string& now) {
    if (differs) return;
    ++number;
    std::string before;
    if (!std::getline(old, before)) before = "(no such line)";
    if (before == now) return;
    differs = true;
    std::cout << "first differing answer, line " << number << ":\n  was " << before << "\n  now " << now << "\n";
  });
  std::string extra;
  if (!differs && std::getline(old, extra)) {
    differs = true;
    std::cout << "the old answers go on past line " << number << ": " << extra << "\n";
  }
  return !differs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--dump" && argc == 2) {
    RunAll([](const std::string& line) { std::cout << line << '\n'; });
    return 0;
  }
  if (mode == "--against" && argc == 3) return CompareWith(argv[2]) ? 0 : 1;
  if (argc != 1) {
    std::cerr << "usage: answers_trace [--dump | --against FILE]\n";
    return 2;
  }
  const std::vector<std::string> changed = RunAll(nullptr);
  for (const std::string& line : changed) std::cout << "changed " << line << "\n";
  if (changed.empty()) std::cout << "every workload gives its recorded hash\n";
  return changed.empty() ? 0 : 1;
}
