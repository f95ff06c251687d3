// structures.h: every index the comparison program measures, behind two small
// interfaces: a static index built over all points at once, and a growing
// index that takes points one at a time.
//
// Each structure works on the data of one cell (points and queries of a space,
// made by spaces.h) and answers with point numbers, which the program checks
// against the brute-force oracle. Structures that need their points in
// another form (scaled, or with every quaternion stored twice) make that copy
// themselves, inside the build or the insertion, so that its time and memory
// are charged to them.
#ifndef ZORVAT_BENCH_PEERS_STRUCTURES_H
#define ZORVAT_BENCH_PEERS_STRUCTURES_H

#include <memory>
#include <string>
#include <vector>

#include "spaces.h"

namespace zbench {

// The points and queries of one cell, with the writable copies of the
// topology and scale vectors that the library's interface takes.
struct CellData {
  const Space* space;
  int n;
  std::vector<float> pts;      // n rows of dim floats, unscaled
  std::vector<float*> rows;    // row pointers into pts
  std::vector<float> queries;  // query rows, unscaled
  int query_count;
  std::vector<int> topology;
  std::vector<float> scale;

  CellData(const Space& s, int count, int queries_wanted);
  int dim() const { return space->dim(); }
  float* point(int i) { return pts.data() + static_cast<size_t>(i) * static_cast<size_t>(dim()); }
  float* query(int j) { return queries.data() + static_cast<size_t>(j) * static_cast<size_t>(dim()); }
};

class StaticIndex {
 public:
  virtual ~StaticIndex() {}
  // The number of the stored point nearest to q.
  virtual int nearest(float* q) = 0;
  // The k nearest point numbers, nearest first. False when the structure
  // offers no exact k-nearest query worth timing.
  virtual bool nearestK(float* q, int k, int* ids) = 0;
  // The numbers of every stored point within distance r of q, in any order.
  // False when the structure offers no radius query.
  virtual bool within(float* q, double r, std::vector<int>& ids) {
    (void)q, (void)r, (void)ids;
    return false;
  }
  // The bytes the structure says it holds, or a negative number when it does
  // not say.
  virtual double ownBytes() const { return -1; }
};

class GrowingIndex {
 public:
  virtual ~GrowingIndex() {}
  // Stores point number i of the cell; points arrive as 0, 1, 2, ...
  virtual void insert(int i) = 0;
  // The number of the stored point nearest to q (at least one is stored).
  virtual int nearest(float* q) = 0;
  // The bytes the structure says it holds, or a negative number when it does
  // not say.
  virtual double ownBytes() const { return -1; }
};

// The structures that apply to a space, in report order. Every name applies
// to every workload unless staticOnly says otherwise.
std::vector<std::string> structuresFor(const Space& s);
bool staticOnly(const std::string& structure);
// The plain scan a planner would use instead of an index has no static cell.
bool growingOnly(const std::string& structure);
// True when the structure is meant to be exact on this space; the smoke check
// holds exact structures to zero wrong answers.
bool claimsExact(const std::string& structure, const Space& s);

// Build (timed by the caller) and construct; null for an unknown name.
std::unique_ptr<StaticIndex> buildStatic(const std::string& structure, CellData& d);
std::unique_ptr<GrowingIndex> makeGrowing(const std::string& structure, CellData& d);

}  // namespace zbench

#endif  // ZORVAT_BENCH_PEERS_STRUCTURES_H
