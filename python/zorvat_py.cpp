// zorvat_py.cpp: the extension module zorvat._zorvat, the planner API for
// Python: spaces, the growing index of positions and the static index, with
// NumPy arrays in and out.
//
// Points come in as any array of numbers and are read as C-contiguous
// float32, the form the indexes store: a float32 array that is already
// C-contiguous and aligned is read in place, anything else (float64, lists,
// strided views) is converted once. Every build and every query runs with the
// GIL released. The C++ indexes allow any number of concurrent readers but no
// reader beside a writer, so a growing index carries a reader-writer lock:
// Python threads may query it at once while insertions and removals wait
// their turn. No thread ever waits for that lock while it holds the GIL, so
// the two locks cannot deadlock. Library exceptions become Python ones:
// std::invalid_argument a ValueError, an unknown position a KeyError for the
// growing index and an IndexError for a row of the static one.
#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zorvat/planner/index.h"
#include "zorvat/planner/space.h"

namespace py = pybind11;

using Zorvat::Combine;
using Zorvat::Component;
using Zorvat::GrowingIndex;
using Zorvat::Neighbor;
using Zorvat::Position;
using Zorvat::Space;
using Zorvat::StaticIndex;
using Zorvat::Topology;

namespace {

// float32, C-contiguous and aligned: what the indexes read through a float*.
constexpr int kFloatFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using Floats = py::array_t<float, kFloatFlags>;
using Positions = py::array_t<std::int64_t>;
using Distances = py::array_t<double>;

// ---- Arrays in and out ----

std::string shape_of(const Floats& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(a.shape(i));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string coordinates(int dim) { return std::to_string(dim) + (dim == 1 ? " coordinate" : " coordinates"); }

// One point of a space of dim coordinates: shape (dim,).
const Floats& one_point(const Floats& a, int dim, const char* name) {
  if (a.ndim() != 1 || a.shape(0) != dim)
    throw std::invalid_argument(std::string(name) + " must have shape (" + std::to_string(dim) +
                                ",) for a space of " + coordinates(dim) + ", not " + shape_of(a));
  return a;
}

// Points as rows: shape (n, dim).
const Floats& rows(const Floats& a, int dim, const char* name) {
  if (a.ndim() != 2 || a.shape(1) != dim)
    throw std::invalid_argument(std::string(name) + " must have shape (n, " + std::to_string(dim) +
                                ") for a space of " + coordinates(dim) + ", not " + shape_of(a));
  return a;
}

py::tuple split(const std::vector<Neighbor>& found) {
  const auto n = static_cast<py::ssize_t>(found.size());
  Positions positions(n);
  Distances distances(n);
  std::int64_t* p = positions.mutable_data();
  double* d = distances.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    p[i] = found[i].position;
    d[i] = found[i].distance;
  }
  return py::make_tuple(positions, distances);
}

int checked_k(long long k) {
  if (k < 1) throw std::invalid_argument("k must be at least 1, not " + std::to_string(k));
  if (k > std::numeric_limits<int>::max())
    throw std::invalid_argument("k must be at most " + std::to_string(std::numeric_limits<int>::max()));
  return static_cast<int>(k);
}

unsigned checked_threads(long long threads) {
  if (threads < 0 || threads > std::numeric_limits<unsigned>::max())
    throw std::invalid_argument("threads must be 0 (every hardware thread) or a positive count, not " +
                                std::to_string(threads));
  return static_cast<unsigned>(threads);
}

std::size_t checked_max_count(std::optional<long long> max_count) {
  if (!max_count) return Zorvat::kNoLimit;
  if (*max_count < 0)
    throw std::invalid_argument("max_count must be None or at least 0, not " + std::to_string(*max_count));
  return static_cast<std::size_t>(*max_count);
}

// ---- The two indexes and their locks ----

// A static index never changes after its build: its queries need no lock.
struct NoLock {
  void lock_shared() {}
  void unlock_shared() {}
};

struct PyStatic {
  StaticIndex index;
  mutable NoLock mutex;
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
  explicit PyGrowing(const Space& space) : index(space) {}
  GrowingIndex index;
  mutable WriterFirstLock mutex;
};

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

// Runs a quick f(index) with the GIL held, when no writer is busy; else it
// waits for the writer with the GIL released, as every other wait does.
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

// A growing index names its points by insertion numbers, which are keys
// rather than offsets: an unknown one is a KeyError.
template <class F>
auto keyed(F&& f) {
  try {
    return f();
  } catch (const std::out_of_range& e) {
    throw py::key_error(e.what());
  }
}

// ---- Queries, shared by both indexes ----

template <class W>
py::tuple nearest_one(const W& w, const Floats& q) {
  const Floats& a = one_point(q, w.index.dim(), "q");
  const float* p = a.data();
  const Neighbor n = read(w, [&](const auto& index) { return index.nearest(p); });
  return py::make_tuple(n.position, n.distance);
}

template <class W>
py::tuple nearest_k(const W& w, const Floats& q, long long k) {
  const int kk = checked_k(k);
  const Floats& a = one_point(q, w.index.dim(), "q");
  const float* p = a.data();
  return split(read(w, [&](const auto& index) { return index.nearest(p, kk); }));
}

template <class W>
py::tuple within(const W& w, const Floats& q, double radius, std::optional<long long> max_count) {
  const std::size_t limit = checked_max_count(max_count);
  const Floats& a = one_point(q, w.index.dim(), "q");
  const float* p = a.data();
  return split(read(w, [&](const auto& index) { return index.within(p, radius, limit); }));
}

template <class W>
py::tuple query(const W& w, const Floats& qs, long long k, long long threads) {
  const int kk = checked_k(k);
  const unsigned t = checked_threads(threads);
  const Floats& a = rows(qs, w.index.dim(), "queries");
  const py::ssize_t m = a.shape(0);
  Positions positions({m, static_cast<py::ssize_t>(kk)});
  Distances distances({m, static_cast<py::ssize_t>(kk)});
  const float* p = a.data();
  Position* out_p = positions.mutable_data();
  double* out_d = distances.mutable_data();
  if (m > 0)
    read(w, [&](const auto& index) {
      index.nearest_batch(p, static_cast<std::size_t>(m), kk, out_p, out_d, t);
    });
  return py::make_tuple(positions, distances);
}

// The stored coordinates at the given positions, a row each.
template <class W>
Floats stored(const W& w, const std::vector<Position>& at) {
  const int dim = w.index.dim();
  Floats out({static_cast<py::ssize_t>(at.size()), static_cast<py::ssize_t>(dim)});
  float* o = out.mutable_data();
  read(w, [&](const auto& index) {
    for (std::size_t i = 0; i < at.size(); ++i) index.point(at[i], o + i * dim);
  });
  return out;
}

template <class W>
Floats stored_one(const W& w, Position at) {
  Floats out(static_cast<py::ssize_t>(w.index.dim()));
  float* o = out.mutable_data();
  read(w, [&](const auto& index) { index.point(at, o); });
  return out;
}

// Seconds per run of nearest_batch over the same queries and output arrays,
// timed inside the module: the figure without any cost of the binding.
template <class W>
std::vector<double> time_query(const W& w, const Floats& qs, long long k, long long threads, int repeats) {
  const int kk = checked_k(k);
  const unsigned t = checked_threads(threads);
  const Floats& a = rows(qs, w.index.dim(), "queries");
  const auto m = static_cast<std::size_t>(a.shape(0));
  std::vector<Position> positions(m * kk);
  std::vector<double> distances(m * kk);
  std::vector<double> seconds;
  const float* p = a.data();
  read(w, [&](const auto& index) {
    for (int r = 0; r < repeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      index.nearest_batch(p, m, kk, positions.data(), distances.data(), t);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  });
  return seconds;
}

// ---- Insertion into the growing index ----

// Why the index would refuse the point (a coordinate that is not finite, or
// a quaternion block of length zero), or nothing.
std::string refusal(const Space& space, const float* point) {
  for (int i = 0; i < space.dim(); ++i)
    if (!std::isfinite(point[i])) return "coordinate " + std::to_string(i) + " is NaN or infinite";
  for (const Component& c : space.components()) {
    if (c.kind != Topology::Quaternion) continue;
    bool zero = true;
    for (int i = c.first; i < c.first + c.count; ++i) zero = zero && point[i] == 0.0f;
    if (zero) return "the quaternion block at coordinate " + std::to_string(c.first) + " has length zero";
  }
  return {};
}

// Inserts n rows, all of them or none: when a row is refused or memory runs
// out, the index is unchanged, next_position included.
void insert_rows(GrowingIndex& index, const float* points, std::size_t n, Position* out) {
  const int dim = index.dim();
  for (std::size_t r = 0; r < n; ++r) {
    const std::string why = refusal(index.space(), points + r * dim);
    if (!why.empty()) throw std::invalid_argument("Index.insert: row " + std::to_string(r) + ": " + why);
  }
  const Position first = index.insert_batch(points, n);
  for (std::size_t r = 0; r < n; ++r) out[r] = first + static_cast<Position>(r);
}

py::object insert(PyGrowing& w, const Floats& a) {
  const int dim = w.index.dim();
  const float* p = a.data();
  if (a.ndim() == 1 && a.shape(0) == dim)
    return py::int_(write(w, [&](GrowingIndex& index) { return index.insert(p); }));
  if (a.ndim() == 2 && a.shape(1) == dim) {
    const py::ssize_t n = a.shape(0);
    Positions positions(n);
    Position* out = positions.mutable_data();
    write(w, [&](GrowingIndex& index) { insert_rows(index, p, static_cast<std::size_t>(n), out); });
    return std::move(positions);
  }
  throw std::invalid_argument("points must have shape (" + std::to_string(dim) + ",) for one point or (n, " +
                              std::to_string(dim) + ") for a batch, for a space of " + coordinates(dim) +
                              ", not " + shape_of(a));
}

// ---- Docstrings ----

const char* const kModuleDoc = R"(Exact nearest-neighbour search among robot configurations.

A Space says what each coordinate is: a real line, a circle (an angle that
wraps around) or one of the four coordinates of a unit quaternion (where q
and -q are the same rotation), each with a positive factor. An Index grows
one configuration at a time, as a sampling-based planner grows its tree; a
StaticIndex is built once over an (n, dim) array. Both answer exact
queries: the nearest point, the k nearest, the points within a radius, and
batches of k-nearest queries spread over several threads.

Points are NumPy arrays (or anything NumPy turns into one). A float32,
C-contiguous array is read in place; other arrays are converted to float32
once. Distances come back as float64.)";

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
    position, distance = index.nearest([0.1, 0.0, -3.1])
    positions, distances = index.query(samples, k=10)   # (m, 10) each

Positions are insertion numbers, 0, 1, 2, ..., never reused, not even after
remove or clear: keep what belongs to a point in a Python list indexed by
position. len(index) counts the live points, iteration yields their
positions in insertion order, and `position in index` tells whether one is
live.

Queries are exact under the space's distance; of points at the same
distance the one inserted first comes first. A query with a NaN or
infinite coordinate finds nothing. Queries run without the GIL and may run
from many Python threads at once; insertions and removals wait until the
running queries end.

Errors: ValueError for an array of the wrong shape, a point with a NaN or
infinite coordinate or a quaternion block of length zero (the index is then
unchanged, for a batch too), k below 1 or a negative radius; KeyError for a
position that names no live point.)";

const char* const kStaticDoc = R"(An exact index over a fixed (n, dim) array of points, built once.

    index = zorvat.StaticIndex(zorvat.Space.se3(), points)   # points: (n, 7)
    positions, distances = index.query(queries, k=10)

A point's position is its row in the array. The index copies the points
(quaternion blocks normalised, angles wrapped), so the array may change or
go after the build. The build and every query run without the GIL, and any
number of threads may query at once.

Queries are those of Index, with the same answers and ties (the lower row
first). Errors: ValueError for an array of the wrong shape, a NaN or
infinite coordinate or a zero quaternion block (naming the row), k below 1
or a negative radius; IndexError for a row out of range.)";

const char* const kNearestOneDoc = R"(The nearest point to q, a point of shape (dim,).

Returns (position, distance): -1 and inf when the index holds no point or q
has a NaN or infinite coordinate.)";

const char* const kNearestKDoc = R"(The k nearest points to q, nearest first.

Returns (positions, distances), an int64 and a float64 array of length
min(k, len(index)). ValueError when k < 1.)";

const char* const kWithinDoc = R"(Every point at distance <= radius from q, nearest first.

At most max_count of them (the nearest ones) unless max_count is None.
Returns (positions, distances) as arrays. ValueError for a negative or NaN
radius or a negative max_count.)";

const char* const kQueryDoc = R"(The k nearest points to each row of queries, an (m, dim) array.

Returns (positions, distances), an int64 and a float64 array of shape
(m, k), each row nearest first; where fewer than k points exist the row is
filled with -1 and inf. The queries are shared among `threads` worker
threads (0, the default: every hardware thread), all without the GIL.
Unlike scipy's cKDTree.query, positions come first and k = 1 keeps the
shape (m, 1).)";

}  // namespace

PYBIND11_MODULE(_zorvat, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = ZORVAT_VERSION;
  // For benchmark pages: the compiler that built the module and the library.
  m.attr("_compiler") = __VERSION__;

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
          [](const Space& s, const Floats& p, const Floats& q) {
            const Floats& a = one_point(p, s.dim(), "p");
            const Floats& b = one_point(q, s.dim(), "q");
            return s.distance(a.data(), b.data());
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
          "__deepcopy__", [](const Space& s, const py::dict&) { return Space(s); }, py::arg("memo"));

  py::class_<PyGrowing>(m, "Index", kIndexDoc)
      .def(py::init<const Space&>(), py::arg("space"), "An empty index over the space.")
      .def_property_readonly(
          "space", [](const PyGrowing& w) { return w.index.space(); }, "A copy of the index's space.")
      .def_property_readonly(
          "dim", [](const PyGrowing& w) { return w.index.dim(); }, "The number of coordinates of a point.")
      .def_property_readonly(
          "next_position",
          [](const PyGrowing& w) { return peek(w, [](const auto& i) { return i.next_position(); }); },
          "The position the next insertion returns.")
      .def("insert", &insert, py::arg("points"),
           R"(Stores a copy of one point, shape (dim,), and returns its position (an int).

Given an (n, dim) array, stores every row and returns their positions as an
int64 array; a bad row raises ValueError naming it, and then no row is
stored.)")
      .def(
          "remove",
          [](PyGrowing& w, Position p) { keyed([&] { write(w, [&](GrowingIndex& i) { i.remove(p); }); }); },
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
            // The positions and their points under one lock, so that no
            // writer comes between them.
            const int dim = w.index.dim();
            const std::vector<float> coords = read(w, [&](const GrowingIndex& i) {
              const std::vector<Position> live = i.positions();
              std::vector<float> c(live.size() * dim);
              for (std::size_t r = 0; r < live.size(); ++r) i.point(live[r], c.data() + r * dim);
              return c;
            });
            Floats out({static_cast<py::ssize_t>(coords.size() / dim), static_cast<py::ssize_t>(dim)});
            std::copy(coords.begin(), coords.end(), out.mutable_data());
            return out;
          },
          py::arg("positions") = py::none(),
          R"(The stored coordinates of the given positions (every live point, in
insertion order, when None), as an (n, dim) float32 array. KeyError for a
position that names no live point.)")
      .def(
          "reserve",
          [](PyGrowing& w, std::size_t count) { write(w, [&](GrowingIndex& i) { i.reserve(count); }); },
          py::arg("count"), "Makes room for this many live points (a hint).")
      .def(
          "clear", [](PyGrowing& w) { write(w, [](GrowingIndex& i) { i.clear(); }); },
          "Removes every point; positions go on from where they were.")
      .def("nearest", &nearest_one<PyGrowing>, py::arg("q"), kNearestOneDoc)
      .def("nearest", &nearest_k<PyGrowing>, py::arg("q"), py::arg("k"), kNearestKDoc)
      .def("within", &within<PyGrowing>, py::arg("q"), py::arg("radius"), py::arg("max_count") = py::none(),
           kWithinDoc)
      .def("query", &query<PyGrowing>, py::arg("queries"), py::arg("k") = 1, py::arg("threads") = 0,
           kQueryDoc)
      .def(
          "memory_bytes",
          [](const PyGrowing& w) { return peek(w, [](const auto& i) { return i.memory_bytes(); }); },
          "Bytes held by the index.")
      .def("__repr__", [](const PyGrowing& w) {
        const std::size_t n = peek(w, [](const auto& i) { return i.size(); });
        return "<zorvat.Index over " + w.index.space().describe() + ", " + std::to_string(n) + " points>";
      });

  py::class_<PyStatic>(m, "StaticIndex", kStaticDoc)
      .def(py::init([](const Space& space, const Floats& points) {
             const Floats& a = rows(points, space.dim(), "points");
             const float* p = a.data();
             const auto n = static_cast<std::size_t>(a.shape(0));
             // The build reads a copy of the space: without the GIL, another
             // thread may change the caller's.
             const Space own = space;
             py::gil_scoped_release nogil;
             return new PyStatic{StaticIndex(own, p, n), {}};
           }),
           py::arg("space"), py::arg("points"), "Builds the index over the rows of an (n, dim) array.")
      .def_property_readonly(
          "space", [](const PyStatic& w) { return w.index.space(); }, "A copy of the index's space.")
      .def_property_readonly(
          "dim", [](const PyStatic& w) { return w.index.dim(); }, "The number of coordinates of a point.")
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
          "The stored coordinates of every row, as an (n, dim) float32 array.")
      .def("nearest", &nearest_one<PyStatic>, py::arg("q"), kNearestOneDoc)
      .def("nearest", &nearest_k<PyStatic>, py::arg("q"), py::arg("k"), kNearestKDoc)
      .def("within", &within<PyStatic>, py::arg("q"), py::arg("radius"), py::arg("max_count") = py::none(),
           kWithinDoc)
      .def("query", &query<PyStatic>, py::arg("queries"), py::arg("k") = 1, py::arg("threads") = 0, kQueryDoc)
      .def(
          "memory_bytes", [](const PyStatic& w) { return w.index.memory_bytes(); },
          "Bytes held by the index.")
      .def("__repr__", [](const PyStatic& w) {
        return "<zorvat.StaticIndex over " + w.index.space().describe() + ", " +
               std::to_string(w.index.size()) + " points>";
      });

  m.def("_time_query", &time_query<PyStatic>, py::arg("index"), py::arg("queries"), py::arg("k"),
        py::arg("threads"), py::arg("repeats"),
        "For benchmarks: the seconds of each of `repeats` batch queries, timed inside the module.");
  m.def("_time_query", &time_query<PyGrowing>, py::arg("index"), py::arg("queries"), py::arg("k"),
        py::arg("threads"), py::arg("repeats"));
}
