/*
 * Builds and edits the description of a configuration space as a sequence of components: runs of
 * lines, single circles and quaternion blocks of four coordinates. Factories append components
 * from left to right, while parallel per-coordinate arrays hold each coordinate's code, factor and
 * owning component, so these must grow together and stay aligned with the component list. Factors
 * are checked before they are stored, and a quaternion block keeps one factor across its four
 * coordinates. Distances are delegated to a metric built from the space.
 */
#include "zorvat/planner/space.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine.h"
#include "zorvat/topology.h"

namespace Zorvat {

static std::invalid_argument badFactor(int coordinate, double factor) {
  return std::invalid_argument("Space: the factor of coordinate " + std::to_string(coordinate) + " is " +
                               std::to_string(factor) + "; factors must be positive, finite and at most 1e100");
}

// The finiteness test turns away NaN and infinity; the comparisons then exclude zero, negatives
// and anything above the limit, which itself is allowed.
static bool factorIsValid(double factor) {
  return std::isfinite(factor) && factor > 0 && factor <= Space::kLargestFactor;
}

// Keeps an empty or negative count from reaching add_component, which would record a component
// without coordinates.
static void checkCount(const char* what, int n) {
  if (n < 1) throw std::invalid_argument(std::string("Space::") + what + ": the dimension must be at least 1, not " +
                                         std::to_string(n));
}

void Space::check_factor(int coordinate, double factor) const {
  if (!factorIsValid(factor)) throw badFactor(coordinate, factor);
}

// Appends one component whose coordinates all share a factor. In se3 the rotation arrives with
// first = 3 and component = 1, leaving component_of_ as 0,0,0,1,1,1,1.
void Space::add_component(Topology kind, int count, double factor) {
  const int first = dim();
  // Checked before anything is appended, so a refused factor leaves the space as it was.
  for (int i = 0; i < count; ++i) check_factor(first + i, factor);
  const int component = static_cast<int>(components_.size());
  components_.push_back({kind, first, count});
  for (int i = 0; i < count; ++i) {
    codes_.push_back(static_cast<int>(kind));
    factors_.push_back(factor);
    component_of_.push_back(component);
  }
}

Space Space::lines(int n, double factor) {
  checkCount("lines", n);
  Space s;
  s.add_component(Topology::Line, n, factor);
  return s;
}

// Each joint is a component of its own, unlike lines(n), which makes one component of n
// coordinates.
Space Space::joints(int n, double factor) {
  checkCount("joints", n);
  Space s;
  for (int i = 0; i < n; ++i) s.add_component(Topology::Circle, 1, factor);
  return s;
}

Space Space::circle(double factor) { return joints(1, factor); }

Space Space::rotation(double factor) {
  Space s;
  s.add_component(Topology::Quaternion, kQuaternionBlockSize, factor);
  return s;
}

// Built component by component rather than by concatenation, so that a bad
// factor is reported at its own coordinate.
Space Space::se2(double position_factor, double heading_factor) {
  Space s;
  s.add_component(Topology::Line, 2, position_factor);
  s.add_component(Topology::Circle, 1, heading_factor);
  return s;
}

Space Space::se3(double position_factor, double rotation_factor) {
  Space s;
  s.add_component(Topology::Line, 3, position_factor);
  s.add_component(Topology::Quaternion, kQuaternionBlockSize, rotation_factor);
  return s;
}

// Codes 1,1,2,3,3,3,3 become lines(2) at 0, a circle at 2 and a quaternion block at 3. At the top
// of each pass k equals the number of coordinates already appended, so add_component places its
// component at k.
Space Space::from_topology(const std::vector<int>& codes, const std::vector<double>& factors, Combine combine) {
  if (codes.size() != factors.size())
    throw std::invalid_argument("Space::from_topology: " + std::to_string(codes.size()) + " codes but " +
                                std::to_string(factors.size()) + " factors");
  const int dim = static_cast<int>(codes.size());
  if (dim < 1) throw std::invalid_argument("Space::from_topology: the dimension must be at least 1");
  // The walk that locates blocks is the single-tree layer's: a code-3
  // coordinate the walk reaches starts a block of four.
  Space s;
  s.combine_ = combine;
  int k = 0;
  while (k < dim) {
    const int code = codes[k];
    // A whole run of line codes becomes one component, yet each coordinate keeps its own factor.
    // add_component takes a single factor, so the arrays are filled here directly.
    if (code == kLineCode) {
      int end = k;
      while (end < dim && codes[end] == kLineCode) ++end;
      const int first = k;
      const int component = static_cast<int>(s.components_.size());
      s.components_.push_back({Topology::Line, first, end - first});
      for (; k < end; ++k) {
        s.check_factor(k, factors[k]);
        s.codes_.push_back(kLineCode);
        s.factors_.push_back(factors[k]);
        s.component_of_.push_back(component);
      }
    } else if (code == kCircleCode) {
      s.check_factor(k, factors[k]);
      s.add_component(Topology::Circle, 1, factors[k]);
      ++k;
    } else if (code == kQuaternionCode) {
      // Must come before the loop below, which reads codes and factors up to k + 3. Five codes of
      // 3 fail here at k = 4, since 4 + 4 exceeds 5.
      if (k + kQuaternionBlockSize > dim)
        throw std::invalid_argument("Space::from_topology: the quaternion block at coordinate " + std::to_string(k) +
                                    " runs past the end (dimension " + std::to_string(dim) + ")");
      for (int j = 1; j < kQuaternionBlockSize; ++j) {
        if (codes[k + j] != kQuaternionCode)
          throw std::invalid_argument("Space::from_topology: the quaternion block at coordinate " + std::to_string(k) +
                                      " has code " + std::to_string(codes[k + j]) + " at coordinate " +
                                      std::to_string(k + j) + "; a run of code 3 must be a multiple of four long");
        if (factors[k + j] != factors[k])
          throw std::invalid_argument("Space::from_topology: the quaternion block at coordinate " + std::to_string(k) +
                                      " has different factors; its four coordinates share one");
      }
      s.add_component(Topology::Quaternion, kQuaternionBlockSize, factors[k]);
      k += kQuaternionBlockSize;
    } else {
      throw std::invalid_argument("Space::from_topology: coordinate " + std::to_string(k) + " has the unknown code " +
                                  std::to_string(code) + " (1 line, 2 circle, 3 quaternion block)");
    }
  }
  return s;
}

// Appends the other space's components with their first coordinates and component indices shifted
// past this one's. Adjacent line runs are not merged: lines(2) with lines(3) keeps two components,
// where from_topology on five line codes gives one.
Space Space::concat(const Space& other) const {
  if (combine_ != other.combine_)
    throw std::invalid_argument("Space::concat: the two spaces combine their components differently");
  Space s = *this;
  const int offset = dim();
  const int component_offset = static_cast<int>(components_.size());
  for (const Component& c : other.components_) s.components_.push_back({c.kind, c.first + offset, c.count});
  s.codes_.insert(s.codes_.end(), other.codes_.begin(), other.codes_.end());
  s.factors_.insert(s.factors_.end(), other.factors_.begin(), other.factors_.end());
  for (int c : other.component_of_) s.component_of_.push_back(c + component_offset);
  return s;
}

Space& Space::set_factor(int coordinate, double factor) {
  if (coordinate < 0 || coordinate >= dim())
    throw std::invalid_argument("Space::set_factor: coordinate " + std::to_string(coordinate) +
                                " is outside the dimension " + std::to_string(dim()));
  // On a line or circle only the named coordinate changes, so factors within a line run may
  // differ. In a quaternion block any of the four coordinates sets all four.
  const Component& c = components_[component_of_[coordinate]];
  check_factor(coordinate, factor);
  if (c.kind == Topology::Quaternion) {
    for (int i = c.first; i < c.first + c.count; ++i) factors_[i] = factor;
  } else {
    factors_[coordinate] = factor;
  }
  return *this;
}

// Overwrites the factor of every coordinate in the component, including differing factors within a
// line run. A bad factor is reported at the component's first coordinate.
Space& Space::set_component_factor(int component, double factor) {
  if (component < 0 || component >= static_cast<int>(components_.size()))
    throw std::invalid_argument("Space::set_component_factor: there is no component " + std::to_string(component));
  const Component& c = components_[component];
  check_factor(c.first, factor);
  for (int i = c.first; i < c.first + c.count; ++i) factors_[i] = factor;
  return *this;
}

Space& Space::set_combine(Combine combine) {
  combine_ = combine;
  return *this;
}

// Also true for a space without coordinates.
bool Space::all_lines() const {
  for (int code : codes_)
    if (code != kLineCode) return false;
  return true;
}

// The metric is built anew on each call, so changes to factors or to the combine rule take effect
// at once, at the cost of that construction per distance.
double Space::distance(const float* p, const float* q) const {
  const detail::Metric metric(*this);
  return metric.distance(p, q);
}

double Space::distance(const double* p, const double* q) const {
  const detail::Metric metric(*this);
  return metric.distance(p, q);
}

// Factors are left out, so spaces that differ only in them read the same. Two joints that are not
// summed give "circle circle, Euclidean".
std::string Space::describe() const {
  std::string text;
  for (const Component& c : components_) {
    if (!text.empty()) text += ' ';
    switch (c.kind) {
      case Topology::Line:
        text += "lines(" + std::to_string(c.count) + ")";
        break;
      case Topology::Circle:
        text += "circle";
        break;
      case Topology::Quaternion:
        text += "rotation";
        break;
    }
  }
  text += combine_ == Combine::Sum ? ", summed" : ", Euclidean";
  return text;
}

// Equal codes and factors do not settle equality: five line coordinates may be one component or
// two, so the component boundaries are compared as well.
bool Space::operator==(const Space& other) const {
  if (combine_ != other.combine_ || codes_ != other.codes_ || factors_ != other.factors_) return false;
  if (components_.size() != other.components_.size()) return false;
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const Component& a = components_[i];
    const Component& b = other.components_[i];
    if (a.kind != b.kind || a.first != b.first || a.count != b.count) return false;
  }
  return true;
}

}  // namespace Zorvat
