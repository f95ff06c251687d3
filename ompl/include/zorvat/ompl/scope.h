// scope.h: where a default-constructed NearestNeighborsZorvat finds its
// state space, and how it finds an element's state.
//
// OMPL's planners make their structures themselves, with no arguments. An
// OmplSpaceScope alive in the calling thread tells such a constructor which
// space to map and, for element types whose state the adapter cannot find
// by itself, how to read it. The planners' own types stay OMPL's; this file
// only knows the members their elements expose.
#ifndef ZORVAT_OMPL_SCOPE_H
#define ZORVAT_OMPL_SCOPE_H

#include <any>
#include <functional>
#include <type_traits>
#include <utility>

#include <ompl/base/State.h>
#include <ompl/base/StateSpace.h>

#include "zorvat/planner/space.h"

namespace Zorvat {

// How the adapter finds an element's state: the state itself when _T is
// convertible to const ompl::base::State*; for a pointer _T, the pointee's
// public member `state` (the Motion of RRT, RRT-Connect, RRT* and most tree
// planners), else its public member `state_` (SST's Motion and Witness,
// whose distance reads that member), else its public getState() (FMT's
// Motion); and otherwise a function given to the constructor or to an
// OmplSpaceScope (roadmap vertices: see zorvat/ompl/planners.h).
template <typename _T>
using OmplStateReader = std::function<const ::ompl::base::State*(const _T&)>;

namespace detail {

struct OmplScopeData {
  ::ompl::base::StateSpacePtr space;
  Combine combine;
  std::any reader;  // an OmplStateReader<_T> for one _T, or empty
  const OmplScopeData* outer;
};

// The innermost live OmplSpaceScope of this thread; valid until it ends.
inline const OmplScopeData*& currentOmplScope() {
  thread_local const OmplScopeData* top = nullptr;
  return top;
}

template <typename _T, typename = void>
struct HasStateMember : std::false_type {};
template <typename _T>
struct HasStateMember<_T, std::void_t<decltype(static_cast<const ::ompl::base::State*>(std::declval<_T>()->state))>>
    : std::is_pointer<_T> {};

template <typename _T, typename = void>
struct HasTrailingStateMember : std::false_type {};
template <typename _T>
struct HasTrailingStateMember<
    _T, std::void_t<decltype(static_cast<const ::ompl::base::State*>(std::declval<_T>()->state_))>>
    : std::is_pointer<_T> {};

template <typename _T, typename = void>
struct HasGetState : std::false_type {};
template <typename _T>
struct HasGetState<_T,
                   std::void_t<decltype(static_cast<const ::ompl::base::State*>(std::declval<_T>()->getState()))>>
    : std::is_pointer<_T> {};

template <typename _T>
OmplStateReader<_T> defaultOmplReader() {
  if constexpr (std::is_convertible_v<const _T&, const ::ompl::base::State*>) {
    return [](const _T& element) { return static_cast<const ::ompl::base::State*>(element); };
  } else if constexpr (HasStateMember<_T>::value) {
    return [](const _T& element) { return static_cast<const ::ompl::base::State*>(element->state); };
  } else if constexpr (HasTrailingStateMember<_T>::value) {
    return [](const _T& element) { return static_cast<const ::ompl::base::State*>(element->state_); };
  } else if constexpr (HasGetState<_T>::value) {
    return [](const _T& element) { return static_cast<const ::ompl::base::State*>(element->getState()); };
  } else {
    return {};
  }
}

}  // namespace detail

// While it lives, every NearestNeighborsZorvat default-constructed in this
// thread maps space with the combination given, and reads an element's
// state with the reader set by reader<_T>() when its _T matches. Scopes
// nest; the innermost wins. Planners create their structures inside
// setNearestNeighbors<NN>(), so a scope around that call reaches them:
//
//   Zorvat::OmplSpaceScope scope(si->getStateSpace());
//   planner->setNearestNeighbors<Zorvat::NearestNeighborsZorvat>();
class OmplSpaceScope {
 public:
  explicit OmplSpaceScope(::ompl::base::StateSpacePtr space, Combine combine = Combine::Sum)
      : data_{std::move(space), combine, {}, detail::currentOmplScope()} {
    detail::currentOmplScope() = &data_;
  }
  ~OmplSpaceScope() { detail::currentOmplScope() = data_.outer; }
  // It registers its own address: a copy would leave a dangling one behind.
  OmplSpaceScope(const OmplSpaceScope&) = delete;
  OmplSpaceScope& operator=(const OmplSpaceScope&) = delete;

  template <typename _T>
  OmplSpaceScope& reader(OmplStateReader<_T> read) {
    data_.reader = std::move(read);
    return *this;
  }

 private:
  detail::OmplScopeData data_;
};

}  // namespace Zorvat

#endif  // ZORVAT_OMPL_SCOPE_H
