// zorvat_py.cpp: the extension module zorvat._zorvat, the planner API for
// Python: spaces, the growing index of positions, the static index and the
// concurrent index, with NumPy arrays in and out.
//
// Every index stores float32 coordinates (precision "float", the default) or
// float64 ones (precision "double"). Points come in as any array of real
// numbers (float, integer or bool) and are read as C-contiguous values of the
// index's own type: an array already of that type, C-contiguous and aligned
// is read in place, anything else (the other float width, lists, strided
// views) is converted once. Complex, datetime, string and structured arrays
// are refused with a TypeError rather than cast. Stored coordinates come back
// in the index's type.
//
// Queries answer as cKDTree's do, distances first: (distance, position) for
// one neighbour, (distances, positions) arrays for many, as named tuples.
//
// The GIL: a call whose search is expected to be short keeps it (see
// kLongSearch), and so do single insertions and removals. Such a call lasts
// a few microseconds, less than handing the GIL to another thread and
// taking it back, so Python threads asking short queries at once take turns
// instead of waking each other for every call. Builds, batch writes, long
// searches and larger batches release it. The C++ indexes allow any number
// of concurrent readers but no reader beside a writer, so a growing index
// carries a reader-writer lock: Python threads may query it at once while
// insertions and removals wait their turn. No thread ever waits for that
// lock while it holds the GIL, so the two locks cannot deadlock.
//
// Library exceptions become Python ones, their texts in Python's names
// (Index.insert, not the C++ class): std::invalid_argument a ValueError, an
// unknown position a KeyError for the growing index and an IndexError for a
// row of the static one.
#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../lib/planner/parallel.h"
#include "zorvat/planner/concurrent.h"
#include "zorvat/planner/index.h"
#include "zorvat/planner/saved.h"
#include "zorvat/planner/space.h"

namespace py = pybind11;

using Zorvat::Combine;
using Zorvat::Component;
using Zorvat::GrowingIndex;
using Zorvat::Neighbor;
using Zorvat::Position;
using Zorvat::Precision;
using Zorvat::Space;
using Zorvat::StaticIndex;
using Zorvat::Topology;

// C-contiguous and aligned: what the indexes read through a float* or a
// double*.
constexpr int kCoordinateFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using Floats = py::array_t<float, kCoordinateFlags>;
using Doubles = py::array_t<double, kCoordinateFlags>;
using Positions = py::array_t<std::int64_t>;
using Distances = py::array_t<double>;

namespace {

const char* const kRealNumbers =
    "coordinates must be real numbers: an array (or sequence) of float, integer or bool";

// An array of real numbers, its kind checked but its values not yet
// converted: which type they are read as depends on the index that takes
// them (see Coords).
struct RealArray {
  py::array array;
};

// Any array of real numbers. NumPy would cast complex numbers (dropping the
// imaginary part with only a warning), datetimes and numeric strings to
// float; each of those is a mistake here, so the kind of the array is
// checked before any cast.
RealArray strict_reals(py::handle src) {
  const py::array a = py::array::ensure(src);
  if (!a) throw py::type_error(std::string(kRealNumbers) + ", not " + std::string(py::str(py::type::of(src))));
  switch (a.dtype().kind()) {
    case 'f':
    case 'i':
    case 'u':
    case 'b':
    case 'O':  // numbers in an object array convert; anything else fails in Coords
      break;
    default:
      throw py::type_error(std::string(kRealNumbers) + ", not " + std::string(py::str(a.dtype())));
  }
  return RealArray{a};
}

// The coordinates of a RealArray as a float or a double index reads them:
// C-contiguous and aligned values of its type, the caller's array itself
// when it already is one (no copy), else a copy converted once by NumPy
// (float64 rounded to the nearest float32 for a float index). visit(f)
// calls f with a const float* or a const double* to them, as the index
// stores, so that the library's overload for that type reads them directly.
class Coords {
 public:
  Coords(const RealArray& given, Precision precision) : double_(precision == Precision::Double) {
    if (double_)
      array_ = Doubles::ensure(given.array);
    else
      array_ = Floats::ensure(given.array);
    if (!array_) throw py::type_error(std::string(kRealNumbers) + "; this object array holds something else");
  }
  const py::array& array() const { return array_; }
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (double_) return f(static_cast<const double*>(array_.data()));
    return f(static_cast<const float*>(array_.data()));
  }

 private:
  bool double_;
  py::array array_;
};

}  // namespace

// Every coordinate argument of the module goes through strict_reals, and
// its signature reads ArrayLike. (pybind11's own array caster would cast
// anything NumPy can, and would make an empty array for each call before
// loading.)
namespace pybind11 {
namespace detail {
template <>
class type_caster<RealArray> {
 public:
  static constexpr auto name = const_name("numpy.typing.ArrayLike");
  bool load(handle src, bool convert) {
    if (!convert && !array::check_(src)) return false;
    value = strict_reals(src);
    return true;
  }
  static handle cast(const RealArray& src, return_value_policy, handle) { return src.array.inc_ref(); }
  operator RealArray*() { return &value; }
  operator RealArray&() { return value; }
  template <typename T>
  using cast_op_type = movable_cast_op_type<T>;

 private:
  RealArray value;
};
}  // namespace detail
}  // namespace pybind11

namespace {

// ---- When a call keeps the GIL ----
// Releasing the GIL and taking it back costs next to nothing when no other
// thread wants it, but beside other Python threads each release wakes one
// of them and each return waits for its turn. Measured with 8 Python
// threads asking nearest(q, k) of one StaticIndex (R^3 and R^6, 1,000 and
// 100,000 points, 15 CPUs under a load of 10 to 25), the hand-over cost
// 40-100 us a call, more the busier the machine: releasing around calls of
// a few microseconds made the 8 threads 3 to 6 times slower than one
// thread, and paid (0.4 to 0.9 times the one-thread time, the searches
// running side by side) only for calls of 50 to 100 us or more. Keeping the
// GIL costs the threads no more than the interpreter's own switching
// between them (1.0 to 1.3 times one thread, as for pure Python), so a
// call keeps it unless its search is expected to be well past that.
//
// The estimate counts coordinate reads: a search descends about log2(n)
// levels and reads about k points' worth of leaves, dim coordinates each,
// so a query costs about dim * (log2(n) + k), measured at 0.04 to 0.1 us a
// read. It is coarse (the spread of the points and the topology move it by
// a few times either way), and a wrong release costs far more than a wrong
// keep, so the threshold sits above the cells where releasing only broke
// even: R^3 with k = 300 (about 950 reads, 40-55 us a call) ran about as
// well either way, R^6 with k = 300 (about 1,900 reads, 140 us) in a third
// of the one-thread time releasing and no faster keeping.
constexpr double kLongSearch = 1500;

// The expected coordinate reads of m queries, each finding about `found`
// points (k, or the count of a radius search), over n points of dim
// coordinates.
double search_work(std::size_t n, int dim, double found, double m = 1) {
  return m * dim * (std::log2(static_cast<double>(n) + 1) + found);
}

// How many points a radius search finds is known only afterwards. A program
// that asks within() again and again mostly asks the same radius, so each
// index keeps the mean count of its last radius call and expects the next
// one to find as many. Relaxed: a stale or mixed value only moves one
// decision about the GIL.
class FoundCount {
 public:
  double expected() const { return mean_.load(std::memory_order_relaxed); }
  void record(std::size_t found, std::size_t queries) {
    if (queries > 0) mean_.store(static_cast<double>(found) / queries, std::memory_order_relaxed);
  }

 private:
  std::atomic<double> mean_{0};
};

// The position that marks a missing neighbour of a growing index: no
// insertion ever reaches it, so indexing any array with it fails, however
// far the index grows. (A static index marks one with its size instead.)
constexpr Position kGrowingNoPosition = std::numeric_limits<Position>::max();

// ---- Messages in Python's names ----

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A library message with the C++ names turned into the module's: the
// growing index is zorvat.Index, and methods are joined by a dot. A refused
// single insertion drops the insertion number the C++ text names, which
// no Python caller ever saw.
std::string python_terms(std::string text) {
  const std::string refused = "GrowingIndex::insert: point ";
  if (text.compare(0, refused.size(), refused) == 0) {
    const std::size_t colon = text.find(": ", refused.size());
    if (colon != std::string::npos) text = "Index.insert: " + text.substr(colon + 2);
  }
  replace_all(text, "GrowingIndex::", "Index.");
  replace_all(text, "GrowingIndex", "Index");
  replace_all(text, "StaticIndex::", "StaticIndex.");
  replace_all(text, "ConcurrentIndex::", "ConcurrentIndex.");
  replace_all(text, "Space::", "Space.");
  return text;
}

// zorvat.FormatError, a ValueError: a saved index that cannot be loaded.
PyObject* format_error = nullptr;

void translate(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const Zorvat::FormatError& e) {
    PyErr_SetString(format_error, python_terms(e.what()).c_str());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, python_terms(e.what()).c_str());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, python_terms(e.what()).c_str());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, python_terms(e.what()).c_str());
  }
}

// ---- Arrays in and out ----

std::string shape_of(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(a.shape(i));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string coordinates(int dim) { return std::to_string(dim) + (dim == 1 ? " coordinate" : " coordinates"); }

// One point of a space of dim coordinates: shape (dim,).
void one_point(const py::array& a, int dim, const char* name) {
  if (a.ndim() != 1 || a.shape(0) != dim)
    throw std::invalid_argument(std::string(name) + " must have shape (" + std::to_string(dim) +
                                ",) for a space of " + coordinates(dim) + ", not " + shape_of(a));
}

// Points as rows: shape (n, dim).
void rows(const py::array& a, int dim, const char* name) {
  if (a.ndim() != 2 || a.shape(1) != dim)
    throw std::invalid_argument(std::string(name) + " must have shape (n, " + std::to_string(dim) +
                                ") for a space of " + coordinates(dim) + ", not " + shape_of(a));
}

// Query points as cKDTree takes them: any shape (..., dim). Returns the
// leading shape; its product is the number of queries.
std::vector<py::ssize_t> query_shape(const py::array& a, int dim, const char* name) {
  if (a.ndim() < 1 || a.shape(a.ndim() - 1) != dim)
    throw std::invalid_argument(std::string(name) + " must have shape (" + std::to_string(dim) + ",) or (..., " +
                                std::to_string(dim) + ") for a space of " + coordinates(dim) + ", not " +
                                shape_of(a));
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim() - 1);
}

py::ssize_t product(const std::vector<py::ssize_t>& shape) {
  py::ssize_t m = 1;
  for (py::ssize_t s : shape) m *= s;
  return m;
}

// The two named tuples the queries return, made once when the module is
// imported and kept for its life.
PyTypeObject* g_neighbor = nullptr;   // Neighbor(distance, position)
PyTypeObject* g_neighbors = nullptr;  // Neighbors(distances, positions)

// An instance of one of them. tuple.__new__ makes it directly, without the
// Python-level __new__ a named tuple's class defines.
py::object named_pair(PyTypeObject* type, py::object first, py::object second) {
  const py::tuple args = py::make_tuple(py::make_tuple(std::move(first), std::move(second)));
  PyObject* made = PyTuple_Type.tp_new(type, args.ptr(), nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object split(const std::vector<Neighbor>& found) {
  const auto n = static_cast<py::ssize_t>(found.size());
  Positions positions(n);
  Distances distances(n);
  std::int64_t* p = positions.mutable_data();
  double* d = distances.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    p[i] = found[i].position;
    d[i] = found[i].distance;
  }
  return named_pair(g_neighbors, std::move(distances), std::move(positions));
}

int checked_k(long long k) {
  if (k < 1) throw std::invalid_argument("k must be at least 1, not " + std::to_string(k));
  if (k > std::numeric_limits<int>::max())
    throw std::invalid_argument("k must be at most " + std::to_string(std::numeric_limits<int>::max()));
  return static_cast<int>(k);
}

// The neighbour ranks a query asks for, as cKDTree reads k: an integer k
// means the ranks 1 to k, a sequence lists ranks (counted from 1) in the
// order the columns of the answer take.
struct Ranks {
  int most = 1;              // the deepest rank: how many neighbours to find
  std::vector<int> columns;  // the ranks, one per column; empty for 1 to most
  bool one = false;          // k was the integer 1: one answer per query, no k axis
};

Ranks ranks_of(const py::handle& k) {
  Ranks r;
  if (PyIndex_Check(k.ptr())) {
    r.most = checked_k(py::reinterpret_steal<py::int_>(PyNumber_Index(k.ptr())).cast<long long>());
    r.one = r.most == 1;
    return r;
  }
  if (!py::isinstance<py::iterable>(k) || py::isinstance<py::str>(k))
    throw py::type_error("k must be an integer or a sequence of integers, not " +
                         std::string(py::str(py::type::of(k))));
  r.most = 0;
  for (const py::handle item : k) {
    if (!PyIndex_Check(item.ptr()))
      throw py::type_error("k must be an integer or a sequence of integers; it holds a " +
                           std::string(py::str(py::type::of(item))));
    const int rank = checked_k(py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr())).cast<long long>());
    r.columns.push_back(rank);
    r.most = std::max(r.most, rank);
  }
  if (r.columns.empty()) throw std::invalid_argument("k must list at least one rank");
  return r;
}

// scipy's workers as the library's thread count: -1 (every CPU this process
// may run on) is the library's 0.
unsigned checked_workers(long long workers) {
  if (workers == -1) return 0;
  if (workers < 1 || workers > std::numeric_limits<unsigned>::max())
    throw std::invalid_argument("workers must be -1 (every CPU this process may run on) or a positive count, not " +
                                std::to_string(workers));
  return static_cast<unsigned>(workers);
}

std::size_t checked_max_count(std::optional<long long> max_count) {
  if (!max_count) return Zorvat::kNoLimit;
  if (*max_count < 0)
    throw std::invalid_argument("max_count must be None or at least 0, not " + std::to_string(*max_count));
  return static_cast<std::size_t>(*max_count);
}

// ---- Precision ----

// The precision argument of the constructors, by the names a NumPy user
// knows the two types by.
Precision precision_of(const std::string& name) {
  if (name == "float") return Precision::Float;
  if (name == "double") return Precision::Double;
  throw std::invalid_argument("precision must be \"float\" (float32 coordinates) or \"double\" (float64), not \"" +
                              name + "\"");
}

const char* name_of(Precision precision) { return precision == Precision::Double ? "double" : "float"; }

// How a repr ends: the size and what the points are stored as.
std::string points_stored(std::size_t n, Precision precision) {
  return std::to_string(n) + (n == 1 ? " point" : " points") + " stored as " + name_of(precision) + ">";
}

// ---- The two indexes and their locks ----

// A static index never changes after its build: its queries need no lock.
struct NoLock {
  void lock_shared() {}
  void unlock_shared() {}
};

struct PyStatic {
  explicit PyStatic(StaticIndex&& built) : index(std::move(built)) {}
  StaticIndex index;
  mutable NoLock mutex;
  mutable FoundCount within_found;
};

// A reader-writer lock that lets a waiting writer in first. The standard
// shared mutex may prefer readers (glibc's does), so a stream of overlapping
// queries from Python threads could hold an insertion off for ever; here a
// writer takes the gate, and new readers queue behind it.
class WriterFirstLock {
 public:
  void lock() {
    std::lock_guard<std::mutex> gate(gate_);
    rw_.lock();
  }
  void unlock() { rw_.unlock(); }
  void lock_shared() {
    std::lock_guard<std::mutex> gate(gate_);
    rw_.lock_shared();
  }
  bool try_lock() {
    std::unique_lock<std::mutex> gate(gate_, std::try_to_lock);
    return gate.owns_lock() && rw_.try_lock();
  }
  bool try_lock_shared() {
    std::unique_lock<std::mutex> gate(gate_, std::try_to_lock);
    return gate.owns_lock() && rw_.try_lock_shared();
  }
  void unlock_shared() { rw_.unlock_shared(); }

 private:
  std::mutex gate_;
  std::shared_mutex rw_;
};

struct PyGrowing {
  PyGrowing(const Space& space, Precision precision) : index(space, precision) {}
  explicit PyGrowing(GrowingIndex&& loaded) : index(std::move(loaded)) {}
  GrowingIndex index;
  mutable WriterFirstLock mutex;
  mutable FoundCount within_found;
};

// The position that marks a missing neighbour: a static index's size, as
// cKDTree's n (one past the last row), and for a growing index one that no
// insertion reaches.
Position no_position(const PyStatic& w) { return static_cast<Position>(w.index.size()); }
Position no_position(const PyGrowing&) { return kGrowingNoPosition; }

// Runs f(index) without the GIL, beside other readers only.
template <class W, class F>
auto read(const W& w, F&& f) {
  py::gil_scoped_release nogil;
  std::shared_lock<decltype(w.mutex)> lock(w.mutex);
  return f(w.index);
}

// Runs f(index) without the GIL, alone.
template <class F>
auto write(PyGrowing& w, F&& f) {
  py::gil_scoped_release nogil;
  std::unique_lock<WriterFirstLock> lock(w.mutex);
  return f(w.index);
}

// Runs a quick f(index) (a size, a membership test) with the GIL held, when
// no writer is busy; else it waits for the writer with the GIL released, as
// every other wait does.
template <class F>
auto peek(const PyGrowing& w, F&& f) {
  std::shared_lock<WriterFirstLock> lock(w.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release nogil;
    lock.lock();
  }
  return f(w.index);
}
template <class F>
auto peek(const PyStatic& w, F&& f) {
  return f(w.index);
}

// Runs a search f(index) with the GIL held when work(index), its expected
// coordinate reads, is below kLongSearch, and without it otherwise.
template <class W, class Work, class F>
auto search(const W& w, Work&& work, F&& f) {
  if (work(w.index) < kLongSearch) return f(w.index);
  return read(w, std::forward<F>(f));
}
// A growing index changes under a writer, so its size is read under the
// lock; a writer at work, or a long search, waits or runs without the GIL.
template <class Work, class F>
auto search(const PyGrowing& w, Work&& work, F&& f) {
  {
    std::shared_lock<WriterFirstLock> lock(w.mutex, std::try_to_lock);
    if (lock.owns_lock() && work(w.index) < kLongSearch) return f(w.index);
  }
  return read(w, std::forward<F>(f));
}

// Runs a quick change f(index) of a growing index with the GIL held when no
// other thread holds its lock, as peek does for a reader; else it waits with
// the GIL released. Its cost is that of the concurrent index's insert(p):
// usually a microsecond, now and then a rebuild that holds the other Python
// threads off (see concurrent_insert).
template <class F>
auto poke(PyGrowing& w, F&& f) {
  std::unique_lock<WriterFirstLock> lock(w.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release nogil;
    lock.lock();
  }
  return f(w.index);
}

// A growing index names its points by insertion numbers, which are keys
// rather than offsets: an unknown one is a KeyError.
template <class F>
auto keyed(F&& f) {
  try {
    return f();
  } catch (const std::out_of_range& e) {
    throw py::key_error(python_terms(e.what()));
  }
}

// ---- The concurrent index ----

// The concurrent index is safe from any number of threads at once and its
// queries never wait for a writer, so it carries no lock of its own: a
// reader that keeps the GIL runs the query directly, and one that releases
// it runs beside writers and other readers alike. A writer that keeps the
// GIL may wait for the index's own writers' mutex, but no thread holding
// that mutex ever needs the GIL, so the two cannot deadlock.
struct PyConcurrent {
  PyConcurrent(const Space& space, Precision precision) : index(space, precision) {}
  Zorvat::ConcurrentIndex index;
  mutable FoundCount within_found;
};

// Its positions keep counting up, as a growing index's do.
Position no_position(const PyConcurrent&) { return kGrowingNoPosition; }

template <class F>
auto peek(const PyConcurrent& w, F&& f) {
  return f(w.index);
}
template <class F>
auto read(const PyConcurrent& w, F&& f) {
  py::gil_scoped_release nogil;
  return f(w.index);
}

// ---- Queries, shared by every index ----

template <class W>
py::object nearest(const W& w, const RealArray& q, std::optional<long long> k) {
  const Coords c(q, w.index.precision());
  one_point(c.array(), w.index.dim(), "q");
  const int dim = w.index.dim();
  if (!k) {
    const Neighbor n = c.visit([&](const auto* p) {
      return search(
          w, [&](const auto& index) { return search_work(index.size(), dim, 1); },
          [&](const auto& index) { return index.nearest(p); });
    });
    const Position at = n.position == Zorvat::kNoPosition ? no_position(w) : n.position;
    return named_pair(g_neighbor, py::float_(n.distance), py::int_(at));
  }
  const int kk = checked_k(*k);
  return split(c.visit([&](const auto* p) {
    return search(
        w, [&](const auto& index) { return search_work(index.size(), dim, std::min<double>(kk, index.size())); },
        [&](const auto& index) { return index.nearest(p, kk); });
  }));
}

template <class W>
py::object within(const W& w, const RealArray& q, double radius, std::optional<long long> max_count) {
  const std::size_t limit = checked_max_count(max_count);
  const Coords c(q, w.index.precision());
  one_point(c.array(), w.index.dim(), "q");
  const int dim = w.index.dim();
  const double expected = std::min(w.within_found.expected(), static_cast<double>(limit));
  const std::vector<Neighbor> found = c.visit([&](const auto* p) {
    return search(
        w, [&](const auto& index) { return search_work(index.size(), dim, expected); },
        [&](const auto& index) { return index.within(p, radius, limit); });
  });
  w.within_found.record(found.size(), 1);
  return split(found);
}

template <class W>
py::object query(const W& w, const RealArray& given, const py::object& k, long long workers) {
  const Ranks ranks = ranks_of(k);
  const unsigned threads = checked_workers(workers);
  const Coords x(given, w.index.precision());
  const std::vector<py::ssize_t> lead = query_shape(x.array(), w.index.dim(), "x");
  const py::ssize_t m = product(lead);
  const auto most = static_cast<py::ssize_t>(ranks.most);
  // Every neighbour up to the deepest rank, in one (m, most) block; the
  // ranks asked for are picked out of it below.
  std::vector<py::ssize_t> shape = lead;
  if (!ranks.one) shape.push_back(ranks.columns.empty() ? most : static_cast<py::ssize_t>(ranks.columns.size()));
  Positions positions(ranks.columns.empty() ? shape : std::vector<py::ssize_t>{m, most});
  Distances distances(ranks.columns.empty() ? shape : std::vector<py::ssize_t>{m, most});
  Position* out_p = positions.mutable_data();
  double* out_d = distances.mutable_data();
  const Position missing = no_position(w);
  // A batch on several workers always runs without the GIL.
  const auto work = [&](const auto& index) {
    return threads == 1 ? search_work(index.size(), w.index.dim(), std::min<double>(most, index.size()),
                                      static_cast<double>(m))
                        : kLongSearch;
  };
  if (m > 0)
    x.visit([&](const auto* p) {
      search(w, work, [&](const auto& index) {
        index.nearest_batch(p, static_cast<std::size_t>(m), ranks.most, out_p, out_d, threads);
        for (py::ssize_t i = 0; i < m * most; ++i)
          if (out_p[i] == Zorvat::kNoPosition) out_p[i] = missing;
      });
    });
  if (!ranks.columns.empty()) {
    const auto c = static_cast<py::ssize_t>(ranks.columns.size());
    Positions picked_p(shape);
    Distances picked_d(shape);
    Position* pp = picked_p.mutable_data();
    double* pd = picked_d.mutable_data();
    for (py::ssize_t i = 0; i < m; ++i)
      for (py::ssize_t j = 0; j < c; ++j) {
        pp[i * c + j] = out_p[i * most + ranks.columns[j] - 1];
        pd[i * c + j] = out_d[i * most + ranks.columns[j] - 1];
      }
    positions = std::move(picked_p);
    distances = std::move(picked_d);
  }
  if (shape.empty())  // one point, k = 1: scalars, as cKDTree gives them
    return named_pair(g_neighbors, py::float_(distances.data()[0]), py::int_(positions.data()[0]));
  return named_pair(g_neighbors, std::move(distances), std::move(positions));
}

// The radii of query_ball_point: one for every query, or one for all.
std::vector<double> radii(const py::handle& r, const std::vector<py::ssize_t>& lead) {
  const auto given = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(r);
  if (!given) throw py::type_error("r must be a number or an array of numbers");
  if (given.size() == 1) return std::vector<double>(1, given.data()[0]);
  const py::object spread = py::module_::import("numpy").attr("broadcast_to")(given, py::tuple(py::cast(lead)));
  const auto each = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(spread);
  return std::vector<double>(each.data(), each.data() + each.size());
}

py::list listed(std::vector<Neighbor>& found, bool sorted) {
  if (sorted)
    std::sort(found.begin(), found.end(),
              [](const Neighbor& a, const Neighbor& b) { return a.position < b.position; });
  py::list out(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) out[i] = py::int_(found[i].position);
  return out;
}

template <class W>
py::object query_ball_point(const W& w, const RealArray& given, const py::object& r, long long workers,
                            std::optional<bool> return_sorted, bool return_length) {
  const unsigned threads = checked_workers(workers);
  const Coords x(given, w.index.precision());
  const std::vector<py::ssize_t> lead = query_shape(x.array(), w.index.dim(), "x");
  const py::ssize_t m = product(lead);
  const std::vector<double> radius = radii(r, lead);
  for (const double one : radius)
    if (!(one >= 0)) throw std::invalid_argument("r must be zero or more, not " + std::to_string(one));
  const bool one_radius = radius.size() == 1;
  const int dim = w.index.dim();
  std::vector<std::vector<Neighbor>> found(static_cast<std::size_t>(m));
  std::vector<std::int64_t> counts(static_cast<std::size_t>(m));
  const double expected = w.within_found.expected();
  const auto work = [&](const auto& index) {
    return threads == 1 ? search_work(index.size(), dim, expected, static_cast<double>(m)) : kLongSearch;
  };
  x.visit([&](const auto* p) {
    search(w, work, [&](const auto& index) {
      Zorvat::detail::parallel_for(static_cast<std::size_t>(m), threads, [&](std::size_t i) {
        std::vector<Neighbor>& out = found[i];
        index.within(p + i * dim, radius[one_radius ? 0 : i], Zorvat::kNoLimit, out);
        counts[i] = static_cast<std::int64_t>(out.size());
        if (return_length) std::vector<Neighbor>().swap(out);
      });
    });
  });
  std::size_t total = 0;
  for (const std::int64_t c : counts) total += static_cast<std::size_t>(c);
  w.within_found.record(total, static_cast<std::size_t>(m));
  // cKDTree sorts the answers of many queries by position unless told not
  // to, and leaves those of one query as they come (here: nearest first).
  const bool sorted = return_sorted.value_or(!lead.empty());
  if (lead.empty()) {
    if (return_length) return py::int_(counts[0]);
    return listed(found[0], sorted);
  }
  if (return_length) {
    Positions out(lead);
    std::copy(counts.begin(), counts.end(), out.mutable_data());
    return std::move(out);
  }
  py::array out(py::dtype("O"), lead);
  auto** slots = static_cast<PyObject**>(out.mutable_data());
  for (py::ssize_t i = 0; i < m; ++i) {
    // A fresh object array holds None or null in every slot, by NumPy's
    // version.
    Py_XDECREF(slots[i]);
    slots[i] = listed(found[i], sorted).release().ptr();
  }
  return std::move(out);
}

// A new array of the given shape in the type the index stores, float32 or
// float64, filled by fill(float* or double*): stored coordinates come back
// as they are kept, neither rounded nor widened.
template <class F>
py::array coordinates_out(Precision precision, const std::vector<py::ssize_t>& shape, F&& fill) {
  if (precision == Precision::Double) {
    py::array_t<double> out(shape);
    fill(out.mutable_data());
    return std::move(out);
  }
  py::array_t<float> out(shape);
  fill(out.mutable_data());
  return std::move(out);
}

// The stored coordinates at the given positions, a row each.
template <class W>
py::array stored(const W& w, const std::vector<Position>& at) {
  const int dim = w.index.dim();
  return coordinates_out(w.index.precision(), {static_cast<py::ssize_t>(at.size()), dim}, [&](auto* o) {
    read(w, [&](const auto& index) {
      for (std::size_t i = 0; i < at.size(); ++i) index.point(at[i], o + i * dim);
    });
  });
}

template <class W>
py::array stored_one(const W& w, Position at) {
  return coordinates_out(w.index.precision(), {w.index.dim()},
                         [&](auto* o) { read(w, [&](const auto& index) { index.point(at, o); }); });
}

// The coordinates of every live point of a growing index, in insertion
// order, read under one lock with their positions, so that no writer comes
// between the two.
template <class T>
py::array live_points(const PyGrowing& w) {
  const int dim = w.index.dim();
  const std::vector<T> coords = read(w, [&](const GrowingIndex& i) {
    const std::vector<Position> live = i.positions();
    std::vector<T> c(live.size() * dim);
    for (std::size_t r = 0; r < live.size(); ++r) i.point(live[r], c.data() + r * dim);
    return c;
  });
  py::array_t<T> out({static_cast<py::ssize_t>(coords.size() / dim), static_cast<py::ssize_t>(dim)});
  std::copy(coords.begin(), coords.end(), out.mutable_data());
  return std::move(out);
}

// ---- Insertion into the growing index ----

// Why the index would refuse the point (a coordinate that is not finite, or
// a quaternion block of length zero), or nothing.
template <class C>
std::string refusal(const Space& space, const C* point) {
  for (int i = 0; i < space.dim(); ++i)
    if (!std::isfinite(point[i])) return "coordinate " + std::to_string(i) + " is NaN or infinite";
  for (const Component& c : space.components()) {
    if (c.kind != Topology::Quaternion) continue;
    bool zero = true;
    for (int i = c.first; i < c.first + c.count; ++i) zero = zero && point[i] == 0;
    if (zero) return "the quaternion block at coordinate " + std::to_string(c.first) + " has length zero";
  }
  return {};
}

// Inserts n rows, all of them or none: when a row is refused or memory runs
// out, the index is unchanged, next_position included.
template <class C>
void insert_rows(GrowingIndex& index, const C* points, std::size_t n, Position* out) {
  const int dim = index.dim();
  for (std::size_t r = 0; r < n; ++r) {
    const std::string why = refusal(index.space(), points + r * dim);
    if (!why.empty()) throw std::invalid_argument("Index.insert: row " + std::to_string(r) + ": " + why);
  }
  const Position first = index.insert_batch(points, n);
  for (std::size_t r = 0; r < n; ++r) out[r] = first + static_cast<Position>(r);
}

py::object insert(PyGrowing& w, const RealArray& given) {
  const int dim = w.index.dim();
  const Coords c(given, w.index.precision());
  const py::array& a = c.array();
  if (a.ndim() == 1 && a.shape(0) == dim)
    return py::int_(
        c.visit([&](const auto* p) { return poke(w, [&](GrowingIndex& index) { return index.insert(p); }); }));
  if (a.ndim() == 2 && a.shape(1) == dim) {
    const py::ssize_t n = a.shape(0);
    Positions positions(n);
    Position* out = positions.mutable_data();
    c.visit([&](const auto* p) {
      write(w, [&](GrowingIndex& index) { insert_rows(index, p, static_cast<std::size_t>(n), out); });
    });
    return std::move(positions);
  }
  throw std::invalid_argument("points must have shape (" + std::to_string(dim) + ",) for one point or (n, " +
                              std::to_string(dim) + ") for a batch, for a space of " + coordinates(dim) +
                              ", not " + shape_of(a));
}

// ---- Insertion into the concurrent index ----

// The rows of a batch go in one by one, each found by queries from the
// moment it is stored: other threads insert at the same time, so a batch's
// positions need not follow each other. The rows are checked first, so a
// refused row stores none of them; when an insertion fails part way
// (exhausted memory or positions), the rows already stored are removed
// again before the error goes up, as if the batch had never come.
template <class C>
void insert_rows(Zorvat::ConcurrentIndex& index, const C* points, std::size_t n, Position* out) {
  const int dim = index.dim();
  for (std::size_t r = 0; r < n; ++r) {
    const std::string why = refusal(index.space(), points + r * dim);
    if (!why.empty()) throw std::invalid_argument("ConcurrentIndex.insert: row " + std::to_string(r) + ": " + why);
  }
  std::size_t done = 0;
  try {
    for (; done < n; ++done) out[done] = index.insert(points + done * dim);
  } catch (...) {
    for (std::size_t r = 0; r < done; ++r) {
      try {
        index.remove(out[r]);
      } catch (const std::out_of_range&) {
        // Another thread found the row and removed it already.
      }
    }
    throw;
  }
}

// One point keeps the GIL: the insertion takes no lock and lasts about a
// microsecond on average, far less than a hand-over of the GIL, which a
// writer beside busy reader threads waits milliseconds to get back. A batch
// releases it for its whole length, so that readers run meanwhile.
py::object concurrent_insert(PyConcurrent& w, const RealArray& given) {
  const int dim = w.index.dim();
  const Coords c(given, w.index.precision());
  const py::array& a = c.array();
  if (a.ndim() == 1 && a.shape(0) == dim) return py::int_(c.visit([&](const auto* p) { return w.index.insert(p); }));
  if (a.ndim() == 2 && a.shape(1) == dim) {
    const py::ssize_t n = a.shape(0);
    Positions positions(n);
    Position* out = positions.mutable_data();
    c.visit([&](const auto* p) {
      py::gil_scoped_release nogil;
      insert_rows(w.index, p, static_cast<std::size_t>(n), out);
    });
    return std::move(positions);
  }
  throw std::invalid_argument("points must have shape (" + std::to_string(dim) + ",) for one point or (n, " +
                              std::to_string(dim) + ") for a batch, for a space of " + coordinates(dim) +
                              ", not " + shape_of(a));
}

const char* const kConcurrentDoc = R"(A growing index that any number of Python threads may insert into,
remove from and query at the same time.

    index = zorvat.ConcurrentIndex(zorvat.Space.se3())
    # in any thread, at any time:
    a = index.insert(sample)                  # one point: its position
    more = index.insert(samples)              # (n, 7): an int64 array of positions
    distance, position = index.nearest(q)
    distances, positions = index.query(qs, k=10, workers=4)

The queries, answers, ties, errors and precision argument are those of
Index. What differs is
the rule on threads: no lock guards the index, and a query never waits for
a writer. Each query is exact over a set of points that holds every point
whose insert returned before the query began and none whose remove
returned before it began; a point inserted or removed while the query
runs may or may not count. A query never answers a position that was
never inserted.

Positions are unique across threads and never reused, not even after
clear, but threads inserting at once interleave, so the positions of a
batch need not be consecutive: keep the array insert returns. The index
stores positions only; keep what belongs to a point (a tree node, a cost)
in a dict keyed by position, or a list filled under a lock of your own.

The GIL: short calls (insert and remove of one point, contains, point,
len, and nearest, within, query and query_ball_point on one worker while
their search is expected to be short: small k, a radius that found few
points last time, a few query points) keep it, since they last a few
microseconds and a hand-over of the GIL costs a waiting thread far more.
Longer searches, batches on several workers, insert of an (n, dim) array,
and clear release it for their whole length. About one insertion in 64 also turns the
points of its chunk into a tree, and now and then one merges trees as large
as the index: to keep other Python threads running through that too, insert
an (n, dim) batch, even of one row.

Errors: ValueError for an array of the wrong shape, a point with a NaN or
infinite coordinate or a quaternion block of length zero (for a batch,
naming the row; no row of it is then stored), k below 1 or a negative
radius; KeyError for a position that names no live point, and for the
second of two threads removing one point.)";

// ---- Docstrings ----

const char* const kModuleDoc = R"(Exact nearest-neighbour search among robot configurations.

A Space says what each coordinate is: a real line, a circle (an angle that
wraps around) or one of the four coordinates of a unit quaternion (where q
and -q are the same rotation), each with a positive factor. An Index grows
one configuration at a time, as a sampling-based planner grows its tree; a
StaticIndex is built once over an (n, dim) array. Both answer exact
queries: the nearest point, the k nearest, the points within a radius, and
batches of them spread over several threads (query, query_ball_point).

Points are NumPy arrays, or anything NumPy turns into one, of real numbers:
float (any width), integer or bool. Every index stores float32 coordinates
(precision="float", the default) or float64 ones (precision="double", for
map-scale coordinates that float32 would round by a centimetre or more). An
array of the index's type, C-contiguous, is read in place; others are
converted to it once. Complex, datetime, string and structured arrays raise
TypeError. Distances come back as float64, and
answers as named tuples, distances first: Neighbor(distance, position) and
Neighbors(distances, positions).)";

const char* const kSpaceDoc = R"(The configuration space: the topology and factor of every coordinate.

A space is a sequence of components: a group of real lines measured
together (Euclidean within the group), a circle, or a block of four
quaternion coordinates. Build one with the named constructors and join
spaces with concat (or +):

    arm = zorvat.Space.se2(heading_factor=0.5) + zorvat.Space.joints(3)

The distance between two points is the norm of the component distances
(Combine.Euclidean, the default) or their sum (Combine.Sum):
- a line coordinate i contributes factor[i] * (p[i] - q[i]);
- a circle has the distance factor * min(d, 2 pi - d) with d = |p[i] - q[i]|,
  after each angle is wrapped into [-pi, pi);
- a quaternion block has the distance factor * theta, where theta in
  [0, pi/2] is the angle between the two rotations (q and -q are one).

Invalid arguments raise ValueError. Spaces compare equal when their
components, factors and combination are the same. The setters change the
space in place and return it, so calls chain; an index keeps its own copy.)";

const char* const kIndexDoc = R"(A growing index of configurations, for a planner's tree.

    index = zorvat.Index(zorvat.Space.se2())
    a = index.insert([0.0, 0.0, 3.1])             # one point: its position
    more = index.insert(np.random.rand(100, 3))   # a batch: an array of positions
    distance, position = index.nearest([0.1, 0.0, -3.1])
    distances, positions = index.query(samples, k=10)   # (m, 10) each

Positions are insertion numbers, 0, 1, 2, ..., never reused, not even after
remove or clear: keep what belongs to a point in a Python list indexed by
position. len(index) counts the live points, iteration yields their
positions in insertion order, and `position in index` tells whether one is
live. A missing neighbour (k above the number of live points) has the
position no_position, the largest int64, which no insertion reaches: it
raises IndexError when used to index an array.

Points are arrays of float, integer or bool; complex, datetime, string and
structured arrays raise TypeError. They are stored as float32, or as
float64 in an index made with precision="double" (for map-scale
coordinates), which reads float64 arrays in place. Queries are exact under
the space's distance; of points at the same distance the one inserted first comes
first. A query with a NaN or infinite coordinate finds nothing. Any number
of Python threads may query at once; insertions and removals wait until the
running queries end.

Errors: ValueError for an array of the wrong shape, a point with a NaN or
infinite coordinate or a quaternion block of length zero (the index is then
unchanged, for a batch too), k below 1 or a negative radius; KeyError for a
position that names no live point.)";

const char* const kStaticDoc = R"(An exact index over a fixed (n, dim) array of points, built once.

    index = zorvat.StaticIndex(zorvat.Space.se3(), points)   # points: (n, 7)
    distances, positions = index.query(queries, k=10)

A point's position is its row in the array; a missing neighbour (k above
n) has the position n, as in scipy's cKDTree, which raises IndexError when
used to index the points. The index copies the points (quaternion blocks
normalised, angles wrapped), so the array may change or go after the build.
The build runs without the GIL, and any number of threads may query at
once.

Points are arrays of float, integer or bool; complex, datetime, string and
structured arrays raise TypeError. They are stored as float32, or as
float64 with precision="double". Queries are those of Index, with the same
answers and ties (the lower row first). Errors: ValueError for an array of
the wrong shape, a NaN or infinite coordinate or a zero quaternion block
(naming the row), k below 1 or a negative radius; IndexError for a row out
of range.)";

const char* const kNearestDoc = R"(The nearest point to q, or its k nearest: q has shape (dim,).

Without k: Neighbor(distance, position), a float and an int; inf and
no_position when the index holds no point or q has a NaN or infinite
coordinate. With k: Neighbors(distances, positions), a float64 and an int64
array of length min(k, len(index)), nearest first. ValueError when k < 1.
A short search keeps the GIL: it lasts microseconds, less than handing
the GIL to another thread would cost. One expected to be long (a large k
over a large index) runs without it.)";

const char* const kWithinDoc = R"(Every point at distance <= radius from q, nearest first.

At most max_count of them (the nearest ones) unless max_count is None.
Returns Neighbors(distances, positions) as arrays. ValueError for a
negative or NaN radius or a negative max_count. Like nearest, it keeps the
GIL while the search is expected to be short: when the index's last radius
call found few points.)";

const char* const kQueryDoc = R"(The k nearest points to each query, as scipy's cKDTree.query.

x has shape (dim,) for one query or (..., dim) for many, of float, integer
or bool (complex, datetime, string and structured arrays raise TypeError).
k is an integer
(the ranks 1 to k) or a sequence of ranks counted from 1 (k=[2] gives the
second nearest only). Returns Neighbors(distances, positions): float64 and
int64 arrays of shape x.shape[:-1] + (len(ranks),), each row nearest
first; an integer k = 1 drops the last axis, and one query with k = 1 gives
a float and an int. A missing neighbour (a rank above the number of
points, or a query with a NaN or infinite coordinate) has the distance inf
and the position no_position.

workers: how many threads share the queries; -1 for every CPU this process
may run on. Batches on more than one worker, and those whose search is
expected to last more than about a hundred microseconds (many queries, a
large k), run without the GIL.)";

const char* const kBallDoc = R"(The points within r of each query, as scipy's cKDTree.query_ball_point.

x has shape (dim,) for one query or (..., dim) for many, of float, integer
or bool (complex, datetime, string and structured arrays raise TypeError).
r is one radius
or an array of radii that broadcasts to x.shape[:-1]. For one query the
answer is a list of positions, for many an object array of shape
x.shape[:-1] holding a list for each. return_sorted: True sorts each list
by position; False leaves it nearest first; None (the default) sorts the
lists of many queries and leaves a single query's nearest first.
return_length: the number of points instead of their positions (an int,
or an int64 array). workers: how many threads share the queries; -1 for
every CPU this process may run on. ValueError for a negative or NaN
radius.)";

const char* const kPrecisionArgDoc = R"(An empty index over the space.

precision: "float" (the default) stores float32 coordinates, "double"
float64 ones, at twice the memory a coordinate, for coordinates whose
float32 rounding would merge or move points (map-scale positions such as
x = 455,000 m, where float32 steps by 1/32 m, and y = 5,405,000 m, where it
steps by half a metre). Points and queries of the index's type,
C-contiguous, are read in place; others are converted once. ValueError for
any other precision.)";

const char* const kPrecisionDoc = R"(How the index stores coordinates: "float" (float32) or "double" (float64).

Chosen when the index is made; point() and points() give arrays of this
type, and a saved or pickled index keeps it.)";

const char* const kNoPositionDoc = R"(The position of a missing neighbour in query and nearest.

It names no point, so indexing an array with it raises IndexError.)";


// ---- Saved indexes and pickling ----
// Pickles, copies and files all go through the saved-index format: a copy
// is a save and a load, and a pickle's state is the file's bytes.

std::string path_of(const py::object& path) {
  return py::module_::import("os").attr("fspath")(path).cast<std::string>();
}

// A file that cannot be opened, created or renamed is an OSError; a file
// that is not a valid saved index a FormatError.
template <class F>
auto file_call(F&& f) {
  try {
    return f();
  } catch (const Zorvat::FormatError&) {
    throw;
  } catch (const std::runtime_error& e) {
    PyErr_SetString(PyExc_OSError, python_terms(e.what()).c_str());
    throw py::error_already_set();
  }
}

template <class W>
py::bytes saved_bytes(const W& w) {
  const std::string bytes = read(w, [](const auto& index) {
    std::ostringstream out(std::ios::binary);
    index.save(out);
    return out.str();
  });
  return py::bytes(bytes);
}

template <class IndexT>
IndexT loaded_from(const py::bytes& state) {
  std::string bytes = state;
  py::gil_scoped_release nogil;
  std::istringstream in(std::move(bytes), std::ios::binary);
  IndexT index = IndexT::load(in);
  if (in.peek() != std::char_traits<char>::eof())
    throw Zorvat::FormatError(std::string(std::is_same<IndexT, StaticIndex>::value ? "StaticIndex" : "Index") +
                              ".load: bytes follow the saved index");
  return index;
}

PyStatic* static_from(const py::bytes& state) { return new PyStatic(loaded_from<StaticIndex>(state)); }
PyGrowing* growing_from(const py::bytes& state) { return new PyGrowing(loaded_from<GrowingIndex>(state)); }

constexpr const char* kSaveDoc = R"(Saves the index to a file (a str or path-like), written to a temporary
file beside it and renamed into place, so that a crash never leaves a
half-written file under the name. The format keeps the trees as they are,
so load() restores the index without rebuilding it. OSError when the file
cannot be written.)";
constexpr const char* kLoadDoc = R"(The index saved in a file by save(). FormatError (a ValueError) for a file
that is not a saved index of this kind, or is damaged or truncated;
OSError when it cannot be read.)";

// The queries every index class answers, bound once for each: the C++ query
// front answers them all, and these are its Python shapes.
template <class W>
void def_queries(py::class_<W>& c) {
  c.def("nearest", &nearest<W>, py::arg("q"), py::arg("k") = py::none(), kNearestDoc)
      .def("within", &within<W>, py::arg("q"), py::arg("radius"), py::arg("max_count") = py::none(), kWithinDoc)
      .def("query", &query<W>, py::arg("x"), py::arg("k") = 1, py::kw_only(), py::arg("workers") = 1, kQueryDoc)
      .def("query_ball_point", &query_ball_point<W>, py::arg("x"), py::arg("r"), py::kw_only(),
           py::arg("workers") = 1, py::arg("return_sorted") = py::none(), py::arg("return_length") = false,
           kBallDoc);
}

// save, load, pickling, copy and deepcopy, all through the saved bytes, of
// an index class W over the C++ index IndexT; from makes a W of those bytes.
template <class W, class IndexT>
void def_saving(py::class_<W>& c, W* (*from)(const py::bytes&), W* (*wrap)(IndexT&&)) {
  c.def(
       "save",
       [](const W& w, const py::object& path) {
         const std::string p = path_of(path);
         file_call([&] { read(w, [&](const IndexT& i) { i.save(p); }); });
       },
       py::arg("path"), kSaveDoc)
      .def_static(
          "load",
          [wrap](const py::object& path) {
            const std::string p = path_of(path);
            return file_call([&] {
              py::gil_scoped_release nogil;
              return wrap(IndexT::load(p));
            });
          },
          py::arg("path"), py::return_value_policy::take_ownership, kLoadDoc)
      .def(py::pickle([](const W& w) { return saved_bytes(w); }, from))
      .def(
          "__copy__", [from](const W& w) { return from(saved_bytes(w)); }, py::return_value_policy::take_ownership)
      .def(
          "__deepcopy__", [from](const W& w, const py::dict&) { return from(saved_bytes(w)); }, py::arg("memo"),
          py::return_value_policy::take_ownership);
}

PyStatic* wrap_static(StaticIndex&& index) { return new PyStatic(std::move(index)); }
PyGrowing* wrap_growing(GrowingIndex&& index) { return new PyGrowing(std::move(index)); }
}  // namespace

PYBIND11_MODULE(_zorvat, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = ZORVAT_VERSION;
  format_error = PyErr_NewExceptionWithDoc(
      "zorvat.FormatError",
      "A saved index that cannot be loaded: not a saved index, another format version or kind, damaged, "
      "truncated, or with contents that do not make a valid index.",
      PyExc_ValueError, nullptr);
  m.attr("FormatError") = py::handle(format_error);
  py::register_exception_translator(&translate);

  // The answers of the queries. They live as long as the process: the two
  // pointers are never released.
  const py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  const py::object neighbor =
      namedtuple("Neighbor", py::make_tuple("distance", "position"), py::arg("module") = "zorvat");
  neighbor.attr("__doc__") = "One neighbour: its distance (a float) and its position (an int).";
  const py::object neighbors =
      namedtuple("Neighbors", py::make_tuple("distances", "positions"), py::arg("module") = "zorvat");
  neighbors.attr("__doc__") =
      "Neighbours of a query or of many: their distances (float64) and positions (int64), nearest first.";
  g_neighbor = reinterpret_cast<PyTypeObject*>(neighbor.inc_ref().ptr());
  g_neighbors = reinterpret_cast<PyTypeObject*>(neighbors.inc_ref().ptr());
  m.attr("Neighbor") = neighbor;
  m.attr("Neighbors") = neighbors;

  py::enum_<Combine>(m, "Combine", "How the component distances make the distance of a space.")
      .value("Euclidean", Combine::Euclidean, "The square root of the sum of their squares.")
      .value("Sum", Combine::Sum, "Their sum, as a compound state space adds weighted distances.");

  py::enum_<Topology>(m, "Topology", "The kind of a coordinate, with the codes of from_topology.")
      .value("Line", Topology::Line, "A real line (code 1).")
      .value("Circle", Topology::Circle, "An angle that wraps around (code 2).")
      .value("Quaternion", Topology::Quaternion, "A coordinate of a unit-quaternion block (code 3).");

  py::class_<Component>(m, "Component", "A run of coordinates measured as one: lines, a circle or a block.")
      .def_readonly("kind", &Component::kind, "The topology of its coordinates.")
      .def_readonly("first", &Component::first, "Its first coordinate.")
      .def_readonly("count", &Component::count, "How many coordinates it has.")
      .def("__eq__",
           [](const Component& a, const Component& b) {
             return a.kind == b.kind && a.first == b.first && a.count == b.count;
           })
      .def("__repr__", [](const Component& c) {
        const char* kind = c.kind == Topology::Line     ? "Line"
                           : c.kind == Topology::Circle ? "Circle"
                                                        : "Quaternion";
        return std::string("Component(Topology.") + kind + ", first=" + std::to_string(c.first) +
               ", count=" + std::to_string(c.count) + ")";
      });

  const auto coordinate_index = [](const Space& s, int i) {
    if (i < 0 || i >= s.dim())
      throw py::index_error("coordinate " + std::to_string(i) + " is out of range for a space of " +
                            coordinates(s.dim()));
  };

  py::class_<Space>(m, "Space", kSpaceDoc)
      .def_static("lines", &Space::lines, py::arg("n"), py::arg("factor") = 1.0,
                  "n real lines measured together, each with the factor given.")
      .def_static("joints", &Space::joints, py::arg("n"), py::arg("factor") = 1.0,
                  "n circles (revolute joints), each a component of its own.")
      .def_static("circle", &Space::circle, py::arg("factor") = 1.0, "One circle.")
      .def_static("rotation", &Space::rotation, py::arg("factor") = 1.0,
                  "One quaternion block of four coordinates, in any order that every point keeps.")
      .def_static("se2", &Space::se2, py::arg("position_factor") = 1.0, py::arg("heading_factor") = 1.0,
                  "SE(2): x and y as one group of two lines, then the heading as a circle.")
      .def_static("se3", &Space::se3, py::arg("position_factor") = 1.0, py::arg("rotation_factor") = 1.0,
                  "SE(3): x, y, z as one group of three lines, then a quaternion block.")
      .def_static(
          "from_topology",
          [](const std::vector<int>& codes, std::optional<std::vector<double>> factors, Combine combine) {
            return Space::from_topology(codes, factors ? *factors : std::vector<double>(codes.size(), 1.0),
                                        combine);
          },
          py::arg("codes"), py::arg("factors") = py::none(), py::arg("combine") = Combine::Euclidean,
          R"(A space from one code per coordinate: 1 a line, 2 a circle, 3 a quaternion coordinate.

Each maximal run of lines becomes one group, each circle a component, each
four code-3 coordinates a block. factors gives one positive factor per
coordinate (all 1 when None); the four of a block must be equal.
ValueError for an unknown code, a block that runs past the end or is cut
short, lengths that differ, no coordinate, or a bad factor.)")
      .def("concat", &Space::concat, py::arg("other"),
           "The coordinates of this space, then those of other. ValueError when they combine differently.")
      .def("__add__", &Space::concat, py::arg("other"))
      .def("set_factor", &Space::set_factor, py::arg("coordinate"), py::arg("factor"),
           py::return_value_policy::reference_internal,
           R"(Sets the factor of one coordinate (of all four, for a quaternion coordinate).

Returns the space. ValueError for a coordinate out of range or a factor
that is not positive and finite; the space is then unchanged.)")
      .def("set_component_factor", &Space::set_component_factor, py::arg("component"), py::arg("factor"),
           py::return_value_policy::reference_internal,
           "Sets the factor of every coordinate of one component and returns the space.")
      .def("set_combine", &Space::set_combine, py::arg("combine"),
           py::return_value_policy::reference_internal,
           "Sets how the component distances combine and returns the space.")
      .def_property_readonly("dim", &Space::dim, "The number of coordinates.")
      .def_property_readonly("combine", &Space::combine, "How the component distances combine.")
      .def_property_readonly("codes", &Space::codes, "The topology code of every coordinate (1, 2 or 3).")
      .def_property_readonly("factors", &Space::factors, "The factor of every coordinate.")
      .def_property_readonly("components", &Space::components, "The components, in coordinate order.")
      .def(
          "topology",
          [coordinate_index](const Space& s, int i) {
            coordinate_index(s, i);
            return s.topology(i);
          },
          py::arg("coordinate"), "The topology of one coordinate.")
      .def(
          "factor",
          [coordinate_index](const Space& s, int i) {
            coordinate_index(s, i);
            return s.factor(i);
          },
          py::arg("coordinate"), "The factor of one coordinate.")
      .def("all_lines", &Space::all_lines, "True when every coordinate is a line.")
      .def(
          "distance",
          [](const Space& s, const RealArray& p, const RealArray& q) {
            const Coords a(p, Precision::Float);
            const Coords b(q, Precision::Float);
            one_point(a.array(), s.dim(), "p");
            one_point(b.array(), s.dim(), "q");
            return s.distance(static_cast<const float*>(a.array().data()),
                              static_cast<const float*>(b.array().data()));
          },
          py::arg("p"), py::arg("q"),
          R"(The distance between two points of shape (dim,), rounded to float32.

Both points are first brought to the form an index stores, as an index
does: angles wrapped into [-pi, pi) and quaternion blocks normalised. NaN
when either point has a NaN or infinite coordinate or a block of length
zero. It sets up its tables on every call: for many distances, ask an
index.)")
      .def("describe", &Space::describe, "A short description, as in messages.")
      .def("__repr__", [](const Space& s) { return "<zorvat.Space " + s.describe() + ">"; })
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def("__copy__", [](const Space& s) { return Space(s); })
      .def(
          "__deepcopy__", [](const Space& s, const py::dict&) { return Space(s); }, py::arg("memo"))
      .def(py::pickle([](const Space& s) { return py::bytes(Zorvat::detail::encode_space(s)); },
                      [](const py::bytes& state) { return Zorvat::detail::decode_space(state, "Space"); }));

  py::class_<PyGrowing> growing(m, "Index", kIndexDoc);
  def_queries(growing);
  def_saving(growing, &growing_from, &wrap_growing);
  growing
      .def(py::init([](const Space& space, const std::string& precision) {
             return new PyGrowing(space, precision_of(precision));
           }),
           py::arg("space"), py::kw_only(), py::arg("precision") = "float", kPrecisionArgDoc)
      .def_property_readonly(
          "space", [](const PyGrowing& w) { return w.index.space(); }, "A copy of the index's space.")
      .def_property_readonly(
          "precision", [](const PyGrowing& w) { return name_of(w.index.precision()); }, kPrecisionDoc)
      .def_property_readonly(
          "dim", [](const PyGrowing& w) { return w.index.dim(); }, "The number of coordinates of a point.")
      .def_property_readonly(
          "next_position",
          [](const PyGrowing& w) { return peek(w, [](const auto& i) { return i.next_position(); }); },
          "The position the next insertion returns.")
      .def_property_readonly("no_position", [](const PyGrowing& w) { return no_position(w); }, kNoPositionDoc)
      .def("insert", &insert, py::arg("points"),
           R"(Stores a copy of one point, shape (dim,), and returns its position (an int).

Given an (n, dim) array, stores every row and returns their positions as an
int64 array; a bad row raises ValueError naming it, and then no row is
stored. Points are arrays of float, integer or bool.)")
      .def(
          "remove",
          [](PyGrowing& w, Position p) { keyed([&] { poke(w, [&](GrowingIndex& i) { i.remove(p); }); }); },
          py::arg("position"),
          "Removes a live point: it never answers again. KeyError when none lives there.")
      .def(
          "contains",
          [](const PyGrowing& w, Position p) {
            return peek(w, [&](const auto& i) { return i.contains(p); });
          },
          py::arg("position"), "True when a live point has this position.")
      .def("__contains__", [](const PyGrowing& w,
                              Position p) { return peek(w, [&](const auto& i) { return i.contains(p); }); })
      .def("__len__", [](const PyGrowing& w) { return peek(w, [](const auto& i) { return i.size(); }); })
      .def(
          "__iter__",
          [](const PyGrowing& w) {
            return py::iter(py::cast(read(w, [](const auto& i) { return i.positions(); })));
          },
          "The positions of the live points, in insertion order (a snapshot).")
      .def(
          "positions",
          [](const PyGrowing& w) {
            const std::vector<Position> live = read(w, [](const auto& i) { return i.positions(); });
            return Positions(static_cast<py::ssize_t>(live.size()), live.data());
          },
          "The positions of the live points, in insertion order, as an int64 array.")
      .def(
          "point", [](const PyGrowing& w, Position p) { return keyed([&] { return stored_one(w, p); }); },
          py::arg("position"),
          "The stored coordinates of a live point (angles wrapped, blocks normalised). KeyError when none "
          "lives there.")
      .def(
          "points",
          [](const PyGrowing& w, std::optional<std::vector<Position>> at) {
            if (at) return keyed([&] { return stored(w, *at); });
            return w.index.precision() == Precision::Double ? live_points<double>(w) : live_points<float>(w);
          },
          py::arg("positions") = py::none(),
          R"(The stored coordinates of the given positions (every live point, in
insertion order, when None), as an (n, dim) array of the index's
precision (float32 or float64). KeyError for a position that names no
live point.)")
      .def(
          "reserve",
          [](PyGrowing& w, std::size_t count) { write(w, [&](GrowingIndex& i) { i.reserve(count); }); },
          py::arg("count"), "Makes room for this many live points (a hint).")
      .def(
          "clear", [](PyGrowing& w) { write(w, [](GrowingIndex& i) { i.clear(); }); },
          "Removes every point; positions go on from where they were.")
      .def(
          "memory_bytes",
          [](const PyGrowing& w) { return peek(w, [](const auto& i) { return i.memory_bytes(); }); },
          "Bytes held by the index.")
      .def("__repr__", [](const PyGrowing& w) {
        const std::size_t n = peek(w, [](const auto& i) { return i.size(); });
        return "<zorvat.Index over " + w.index.space().describe() + ", " + points_stored(n, w.index.precision());
      });

  py::class_<PyStatic> fixed(m, "StaticIndex", kStaticDoc);
  def_queries(fixed);
  def_saving(fixed, &static_from, &wrap_static);
  fixed
      .def(py::init([](const Space& space, const RealArray& points, const std::string& precision) {
             const Precision kept = precision_of(precision);
             const Coords c(points, kept);
             rows(c.array(), space.dim(), "points");
             const auto n = static_cast<std::size_t>(c.array().shape(0));
             // The build reads a copy of the space: without the GIL, another
             // thread may change the caller's.
             const Space own = space;
             return c.visit([&](const auto* p) {
               py::gil_scoped_release nogil;
               return new PyStatic(StaticIndex(own, p, n, kept));
             });
           }),
           py::arg("space"), py::arg("points"), py::kw_only(), py::arg("precision") = "float",
           R"(Builds the index over the rows of an (n, dim) array of float, integer or bool.

precision: "float" (the default) stores float32 coordinates, "double"
float64 ones; an array of that type, C-contiguous, is read in place, any
other is converted once. ValueError for any other precision.)")
      .def_property_readonly(
          "space", [](const PyStatic& w) { return w.index.space(); }, "A copy of the index's space.")
      .def_property_readonly(
          "precision", [](const PyStatic& w) { return name_of(w.index.precision()); }, kPrecisionDoc)
      .def_property_readonly(
          "dim", [](const PyStatic& w) { return w.index.dim(); }, "The number of coordinates of a point.")
      .def_property_readonly(
          "n", [](const PyStatic& w) { return w.index.size(); }, "The number of points, as cKDTree's n.")
      .def_property_readonly("no_position", [](const PyStatic& w) { return no_position(w); }, kNoPositionDoc)
      .def("__len__", [](const PyStatic& w) { return w.index.size(); })
      .def(
          "point", [](const PyStatic& w, Position p) { return stored_one(w, p); }, py::arg("position"),
          "The stored coordinates of a row. IndexError for a row out of range.")
      .def(
          "points",
          [](const PyStatic& w) {
            std::vector<Position> all(w.index.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Position>(i);
            return stored(w, all);
          },
          "The stored coordinates of every row, as an (n, dim) array of the index's precision.")
      .def(
          "memory_bytes", [](const PyStatic& w) { return w.index.memory_bytes(); },
          "Bytes held by the index.")
      .def("__repr__", [](const PyStatic& w) {
        return "<zorvat.StaticIndex over " + w.index.space().describe() + ", " +
               points_stored(w.index.size(), w.index.precision());
      });

  py::class_<PyConcurrent> concurrent(m, "ConcurrentIndex", kConcurrentDoc);
  def_queries(concurrent);
  concurrent
      .def(py::init([](const Space& space, const std::string& precision) {
             return new PyConcurrent(space, precision_of(precision));
           }),
           py::arg("space"), py::kw_only(), py::arg("precision") = "float", kPrecisionArgDoc)
      .def_property_readonly(
          "space", [](const PyConcurrent& w) { return w.index.space(); }, "A copy of the index's space.")
      .def_property_readonly(
          "precision", [](const PyConcurrent& w) { return name_of(w.index.precision()); }, kPrecisionDoc)
      .def_property_readonly(
          "dim", [](const PyConcurrent& w) { return w.index.dim(); }, "The number of coordinates of a point.")
      .def_property_readonly("no_position", [](const PyConcurrent& w) { return no_position(w); }, kNoPositionDoc)
      .def("insert", &concurrent_insert, py::arg("points"),
           R"(Stores a copy of one point, shape (dim,), and returns its position (an int).

Given an (n, dim) array, stores every row without the GIL and returns their
positions as an int64 array, in the order of the rows (not necessarily
consecutive: other threads insert meanwhile). Queries of other threads may
find the first rows before the last are stored. A bad row raises
ValueError naming it, and then no row is stored.)")
      .def(
          "remove", [](PyConcurrent& w, Position p) { keyed([&] { w.index.remove(p); }); }, py::arg("position"),
          "Removes a live point: no query that begins after it returns finds it. KeyError when none lives "
          "there, also when another thread removed it first.")
      .def(
          "contains", [](const PyConcurrent& w, Position p) { return w.index.contains(p); }, py::arg("position"),
          "True when a live point has this position.")
      .def("__contains__", [](const PyConcurrent& w, Position p) { return w.index.contains(p); })
      .def("__len__", [](const PyConcurrent& w) { return w.index.size(); },
           "The number of live points: exact when no thread modifies the index, otherwise a value it had "
           "during the call.")
      .def(
          "point",
          [](const PyConcurrent& w, Position p) {
            return coordinates_out(w.index.precision(), {w.index.dim()},
                                   [&](auto* o) { keyed([&] { w.index.point(p, o); }); });
          },
          py::arg("position"),
          "The stored coordinates of a live point (angles wrapped, blocks normalised). KeyError when none "
          "lives there.")
      .def(
          "clear",
          [](PyConcurrent& w) {
            py::gil_scoped_release nogil;
            w.index.clear();
          },
          "Removes every point inserted before the call; positions go on from where they were.")
      .def(
          "memory_bytes", [](const PyConcurrent& w) { return w.index.memory_bytes(); },
          "Bytes held by the index's current trees and chunks.")
      .def("__repr__", [](const PyConcurrent& w) {
        return "<zorvat.ConcurrentIndex over " + w.index.space().describe() + ", " +
               points_stored(w.index.size(), w.index.precision());
      });
}
