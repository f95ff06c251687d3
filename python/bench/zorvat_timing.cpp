// zorvat_timing.cpp: the module zorvat_timing, for the Python benchmarks
// only: a batch query timed in C++, with no Python between its runs.
//
// It is built beside the package when the benchmarks are built and is never
// part of what pip installs. It takes an index of the package through its
// saved bytes (the state its pickle carries), which hold the trees as they
// are, so the index it times is the one the package answers with, tree for
// tree, loaded into this module's own copy of the library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvat/planner/index.h"

namespace py = pybind11;

namespace {

using Queries = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A copy of a zorvat.StaticIndex or zorvat.Index, and nearest_batch over it.
class Timer {
 public:
  explicit Timer(const py::object& index) : index_(load(index)) {}

  // The seconds of each of `repeats` runs of nearest_batch over the rows of
  // queries, into the same output arrays, on `workers` threads as the
  // package counts them (-1: every CPU the process may run on).
  std::vector<double> time_query(const Queries& queries, int k, long long workers, int repeats) const {
    if (k < 1 || repeats < 0 || workers == 0 || workers < -1)
      throw std::invalid_argument("k and workers must be at least 1 (workers may be -1), repeats at least 0");
    const auto threads = static_cast<unsigned>(workers == -1 ? 0 : workers);
    const int dim = std::visit([](const auto& i) { return i.dim(); }, index_);
    if (queries.ndim() != 2 || queries.shape(1) != dim)
      throw std::invalid_argument("queries must have shape (m, " + std::to_string(dim) + ")");
    const auto m = static_cast<std::size_t>(queries.shape(0));
    std::vector<Zorvat::Position> positions(m * k);
    std::vector<double> distances(m * k);
    std::vector<double> seconds;
    const float* p = queries.data();
    py::gil_scoped_release nogil;
    std::visit(
        [&](const auto& index) {
          for (int r = 0; r < repeats; ++r) {
            const auto start = std::chrono::steady_clock::now();
            index.nearest_batch(p, m, k, positions.data(), distances.data(), threads);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          }
        },
        index_);
    return seconds;
  }

 private:
  using Either = std::variant<Zorvat::StaticIndex, Zorvat::GrowingIndex>;

  static Either load(const py::object& index) {
    const std::string kind = py::str(py::type::of(index).attr("__name__"));
    if (kind != "StaticIndex" && kind != "Index")
      throw py::type_error("a zorvat.StaticIndex or zorvat.Index, not " + kind);
    std::istringstream in(std::string(py::bytes(index.attr("__getstate__")())), std::ios::binary);
    if (kind == "StaticIndex") return Zorvat::StaticIndex::load(in);
    return Zorvat::GrowingIndex::load(in);
  }

  Either index_;
};

}  // namespace

PYBIND11_MODULE(zorvat_timing, m) {
  m.doc() = "For the Python benchmarks: batch queries timed in C++.";
  // The compiler that built this module and its copy of the library.
  m.attr("compiler") = __VERSION__;
  py::class_<Timer>(m, "Timer", "A copy of a zorvat.StaticIndex or zorvat.Index, loaded from its saved bytes.")
      .def(py::init<const py::object&>(), py::arg("index"))
      .def("time_query", &Timer::time_query, py::arg("queries"), py::arg("k"), py::arg("workers"),
           py::arg("repeats"),
           "The seconds of each of `repeats` runs of the C++ batch query (workers -1: every CPU).");
}
