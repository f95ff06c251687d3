// extras.cpp: batch queries on several threads, memory at a million points,
// and closely spaced rotations; see extras.h.
#include "extras.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spaces.h"
#include "structures.h"
#include "zorvat/planner/index.h"

namespace zbench {

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
      return std::atol(line.c_str() + len + 1);
  }
  return -1;
}

long resetPeakKb() {
  bool reset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    if (clear) {
      clear << "5";
      clear.flush();
      reset = static_cast<bool>(clear);
    }
  }
  return reset ? statusKb("VmRSS") : statusKb("VmHWM");
}

namespace {

std::string field(const char* key, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %s=%.6g", key, value);
  return buf;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The one-minute load average of the machine, to read the speed-ups against.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = NAN;
  in >> load;
  return load;
}

Zorvat::Space plannerSpace(const Space& s) {
  return Zorvat::Space::from_topology(s.topology, std::vector<double>(s.scale.begin(), s.scale.end()));
}

}  // namespace

// ---------------------------------------------------------------- threads

int concurrencyMain(const std::string& space_name, int n) {
  const Space* s = findSpace(space_name);
  if (!s || n < 1) {
    std::fprintf(stderr, "zorvat_peers: --concurrency needs a known --space and --n\n");
    return 2;
  }
  constexpr int kBatch = 50000;
  constexpr int kRepeats = 5;
  const std::vector<float> pts = makePoints(*s, n, kPointStream);
  const std::vector<float> queries = makePoints(*s, kBatch, kQueryStream);
  const Zorvat::Space space = plannerSpace(*s);
  const Zorvat::StaticIndex fixed(space, pts.data(), static_cast<size_t>(n));
  Zorvat::GrowingIndex growing(space);
  for (int i = 0; i < n; ++i) growing.insert(pts.data() + static_cast<size_t>(i) * static_cast<size_t>(s->dim()));

  const unsigned counts[] = {1, 2, 4, 8};
  for (const char* which : {"static", "growing"}) {
    for (int k : {1, 10}) {
      const size_t size = static_cast<size_t>(kBatch) * static_cast<size_t>(k);
      std::vector<Zorvat::Position> first(size), positions(size);
      std::vector<double> distances(size);
      auto batch = [&](unsigned threads) {
        if (std::strcmp(which, "static") == 0)
          fixed.nearest_batch(queries.data(), kBatch, k, positions.data(), distances.data(), threads);
        else
          growing.nearest_batch(queries.data(), kBatch, k, positions.data(), distances.data(), threads);
      };
      // One batch on each thread count warms the caches and every thread's
      // search buffers; the one-thread answers are the reference.
      for (unsigned threads : counts) batch(threads);
      batch(1);
      first = positions;
      // The thread counts take turns, so that a change in the machine's load
      // falls on all of them alike.
      std::vector<std::vector<double>> times(4);
      std::vector<bool> same(4, true);
      for (int rep = 0; rep < kRepeats; ++rep) {
        for (size_t c = 0; c < 4; ++c) {
          const double t0 = wallSeconds();
          batch(counts[c]);
          times[c].push_back(wallSeconds() - t0);
          same[c] = same[c] && positions == first;
        }
      }
      double single = NAN;
      for (size_t c = 0; c < 4; ++c) {
        std::sort(times[c].begin(), times[c].end());
        const double qps = kBatch / times[c][kRepeats / 2];
        if (c == 0) single = qps;
        std::printf("extra kind=concurrency space=%s n=%d index=%s k=%d threads=%u%s%s%s same=%d\n", s->name.c_str(), n,
                    which, k, counts[c], field("qps", qps).c_str(), field("speedup", qps / single).c_str(),
                    field("load", loadAverage()).c_str(), same[c] ? 1 : 0);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- memory

int memoryMain(const std::string& space_name, const std::string& structure, int n) {
  const Space* s = findSpace(space_name);
  if (!s || n < 1) {
    std::fprintf(stderr, "zorvat_peers: --memory needs a known --space and --n\n");
    return 2;
  }
  CellData d(*s, n, 1);
  const double coords = 4.0 * s->dim();
  auto line = [&](const char* stage, size_t live, double own_bytes, long rss0, long rss, long peak) {
    std::printf("extra kind=memory space=%s structure=%s n=%d stage=%s live=%zu%s%s%s%s%s\n", s->name.c_str(),
                structure.c_str(), n, stage, live, field("coords_bpp", coords).c_str(),
                field("own_bpp", own_bytes >= 0 ? own_bytes / static_cast<double>(live) : NAN).c_str(),
                field("rss_bpp", (rss - rss0) * 1024.0 / static_cast<double>(live)).c_str(),
                field("peak_bpp", (peak - rss0) * 1024.0 / static_cast<double>(live)).c_str(),
                field("target_bpp", coords + 24).c_str());
    std::fflush(stdout);
  };
  const long rss0 = resetPeakKb();
  if (structure != "zorvat") {
    std::unique_ptr<GrowingIndex> index = makeGrowing(structure, d);
    if (!index) {
      std::fprintf(stderr, "zorvat_peers: no such growing structure for this space\n");
      return 2;
    }
    for (int i = 0; i < n; ++i) index->insert(i);
    line("inserted", static_cast<size_t>(n), index->ownBytes(), rss0, statusKb("VmRSS"), statusKb("VmHWM"));
    return 0;
  }
  // The planner index directly, for its removals.
  Zorvat::GrowingIndex index(plannerSpace(*s));
  for (int i = 0; i < n; ++i) index.insert(d.point(i));
  line("inserted", index.size(), static_cast<double>(index.memory_bytes()), rss0, statusKb("VmRSS"),
       statusKb("VmHWM"));
  // A random half, chosen by a fixed-seed shuffle, removed one at a time;
  // the index rebuilds a tree over its live points once enough of it is gone.
  std::vector<Zorvat::Position> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  Rng rng(12345);
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.next() % i]);
  for (size_t i = 0; i < order.size() / 2; ++i) index.remove(order[i]);
  line("removed-half", index.size(), static_cast<double>(index.memory_bytes()), rss0, statusKb("VmRSS"),
       statusKb("VmHWM"));
  // Insertions up to the next rebuild: the newest points go into a tree of
  // their own once enough of them have come, merging the small trees. The
  // points are queries of the space, new to the index.
  const std::vector<float> more = makePoints(*s, 64, kQueryStream);
  const size_t before = index.memory_bytes();
  int added = 0;
  while (added < 64 && index.memory_bytes() == before) {
    index.insert(more.data() + static_cast<size_t>(added) * static_cast<size_t>(s->dim()));
    ++added;
  }
  line("rebuilt", index.size(), static_cast<double>(index.memory_bytes()), rss0, statusKb("VmRSS"),
       statusKb("VmHWM"));
  std::printf("extra kind=memory-rebuild space=%s n=%d added=%d\n", s->name.c_str(), n, added);
  return 0;
}

// ---------------------------------------------------------------- rotations

namespace {

typedef long double Ld;

// The angle between two quaternion blocks as the planner's metric defines it
// (half the angle of the rotation between them), in long double, over the
// float coordinates normalised in long double: 2 atan2(|u - v|, |u + v|)
// with the signs aligned.
Ld rotationAngle(const float* p, const float* q) {
  Ld u[4], v[4], nu = 0, nv = 0, dot = 0;
  for (int j = 0; j < 4; ++j) {
    u[j] = p[j];
    v[j] = q[j];
    nu += u[j] * u[j];
    nv += v[j] * v[j];
  }
  nu = std::sqrt(nu);
  nv = std::sqrt(nv);
  for (int j = 0; j < 4; ++j) {
    u[j] /= nu;
    v[j] /= nv;
    dot += u[j] * v[j];
  }
  const Ld sign = dot < 0 ? -1 : 1;
  Ld minus = 0, plus = 0;
  for (int j = 0; j < 4; ++j) {
    const Ld w = sign * v[j];
    minus += (u[j] - w) * (u[j] - w);
    plus += (u[j] + w) * (u[j] + w);
  }
  return 2 * std::atan2(std::sqrt(minus), std::sqrt(plus));
}

// A float quaternion in the form the planner index stores it: divided by its
// length in double and rounded back to float, until that changes nothing.
void canonical(float* q) {
  for (int round = 0; round < 4; ++round) {
    double len = 0;
    for (int j = 0; j < 4; ++j) len += static_cast<double>(q[j]) * q[j];
    len = std::sqrt(len);
    bool same = true;
    for (int j = 0; j < 4; ++j) {
      const float next = static_cast<float>(q[j] / len);
      same = same && next == q[j];
      q[j] = next;
    }
    if (same) return;
  }
}

// Rotations near one random rotation b: b cos|v| + (v1 e1 + v2 e2 + v3 e3)
// sin|v| / |v|, with e1, e2, e3 an orthonormal basis of the directions
// orthogonal to b and v uniform in a ball of radius R, so that each lies at
// angle |v| from b. R is chosen so that the mean distance from a point to its
// nearest neighbour among count points is about spacing (0.554 times the
// mean spacing (volume / count)^(1/3) of a uniform spread in three
// dimensions). With both_signs, every second quaternion is negated: the same
// rotation.
struct Cluster {
  double base[4];
  double basis[3][4];
  double radius;
};

Cluster makeCluster(Rng& rng, double spacing, int count) {
  Cluster c;
  double n = 0;
  for (double& x : c.base) {
    x = rng.uniform() - 0.5;
    n += x * x;
  }
  for (double& x : c.base) x /= std::sqrt(n);
  // Gram-Schmidt over random vectors.
  for (int e = 0; e < 3; ++e) {
    double* v = c.basis[e];
    for (;;) {
      for (int j = 0; j < 4; ++j) v[j] = rng.uniform() - 0.5;
      auto project_out = [&](const double* w) {
        double dot = 0;
        for (int j = 0; j < 4; ++j) dot += v[j] * w[j];
        for (int j = 0; j < 4; ++j) v[j] -= dot * w[j];
      };
      project_out(c.base);
      for (int f = 0; f < e; ++f) project_out(c.basis[f]);
      double len = 0;
      for (int j = 0; j < 4; ++j) len += v[j] * v[j];
      if (len < 1e-3) continue;
      for (int j = 0; j < 4; ++j) v[j] /= std::sqrt(len);
      break;
    }
  }
  c.radius = spacing / (0.554 * std::cbrt(4.0 * kPi / (3.0 * count)));
  return c;
}

void clusterPoint(const Cluster& c, Rng& rng, bool negate, float* out) {
  double v[3], len2;
  do {
    len2 = 0;
    for (double& x : v) {
      x = 2 * rng.uniform() - 1;
      len2 += x * x;
    }
  } while (len2 > 1 || len2 == 0);
  const double len = std::sqrt(len2);
  const double angle = c.radius * len;
  for (int j = 0; j < 4; ++j) {
    double x = c.base[j] * std::cos(angle);
    for (int e = 0; e < 3; ++e) x += c.basis[e][j] * v[e] / len * std::sin(angle);
    out[j] = static_cast<float>(negate ? -x : x);
  }
  canonical(out);
}

}  // namespace

int rotationMain(double spacing) {
  constexpr int kPoints = 10000;
  constexpr int kQueries = 2000;
  const Space& s = *findSpace("SE3");
  for (const bool both_signs : {true, false}) {
    CellData d(s, kPoints, kQueries);
    Rng rng(both_signs ? 777 : 778);
    const Cluster c = makeCluster(rng, spacing, kPoints);
    // The position is the same for every point: only the rotation ranks.
    auto fill = [&](float* p, int i) {
      p[0] = p[1] = p[2] = 0.5f;
      clusterPoint(c, rng, both_signs && i % 2 == 1, p + 3);
    };
    for (int i = 0; i < kPoints; ++i) fill(d.point(i), i);
    for (int j = 0; j < kQueries; ++j) fill(d.query(j), j);
    // The truth: the nearest angle of each query, and the mean nearest
    // angle, to state the spacing reached.
    std::vector<Ld> best(kQueries);
    double mean_nearest = 0;
    for (int j = 0; j < kQueries; ++j) {
      Ld b = INFINITY;
      for (int i = 0; i < kPoints; ++i) b = std::min(b, rotationAngle(d.point(i) + 3, d.query(j) + 3));
      best[j] = b;
      mean_nearest += static_cast<double>(b) / kQueries;
    }
    std::vector<std::string> names = {"zorvat", "zorvat-classic", "nanoflann-wrap", "gnat", "gnat-nts", "brute"};
    // Plain L2 over the quaternion ranks rotations right only when every
    // quaternion has the same sign: the chord then grows with the angle.
    if (!both_signs) {
      names.push_back("nanoflann");
      names.push_back("flann");
    }
    for (const std::string& st : names) {
      for (const char* workload : {"static", "growing"}) {
        std::unique_ptr<StaticIndex> fixed;
        std::unique_ptr<GrowingIndex> growing;
        if (std::strcmp(workload, "static") == 0) {
          fixed = buildStatic(st, d);
        } else {
          if (st != "zorvat" && st != "zorvat-classic") continue;
          growing = makeGrowing(st, d);
          for (int i = 0; i < kPoints; ++i) growing->insert(i);
        }
        int wrong = 0;
        for (int j = 0; j < kQueries; ++j) {
          const int id = fixed ? fixed->nearest(d.query(j)) : growing->nearest(d.query(j));
          if (id < 0 || id >= kPoints || rotationAngle(d.point(id) + 3, d.query(j) + 3) > best[j]) ++wrong;
        }
        std::printf("extra kind=rotation spacing=%g signs=%s structure=%s workload=%s wrong=%d queries=%d%s\n", spacing,
                    both_signs ? "both" : "one", st.c_str(), workload, wrong, kQueries,
                    field("mean_nearest", mean_nearest).c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

}  // namespace zbench
