// headers.cpp: every public header, as a user includes it, compiled with the
// strictest warnings a user is likely to turn on and -Werror, so that none of
// them reaches a project that builds with them. The templates are
// instantiated explicitly, since a member of a class template that nothing
// instantiates is never checked.
#include <zorvat/MultiQEL.h>
#include <zorvat/QEL.h>
#include <zorvat/kd_search.h>
#include <zorvat/kd_split.h>
#include <zorvat/kd_tree.h>
#include <zorvat/kdgeom.h>
#include <zorvat/nn.h>
#include <zorvat/planner/concurrent.h>
#include <zorvat/planner/index.h>
#include <zorvat/planner/precision.h>
#include <zorvat/planner/queries.h>
#include <zorvat/planner/threads.h>
#include <zorvat/planner/space.h>
#include <zorvat/topology.h>

template class Zorvat::MultiQEL<int>;
template class Zorvat::MultiQEL<double>;
template class Zorvat::Index<int>;
template class Zorvat::ConcurrentIndexOf<int>;
