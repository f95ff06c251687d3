// pool.h: the worker threads that the batch queries of every index share.
//
// Lifetime: one pool per process, started by the first batch that wants a
// second thread. It grows to the largest number of helpers any one batch
// has asked for and never shrinks; idle workers sleep on a condition
// variable and cost nothing but their stacks. The pool is never destroyed
// and its workers are never joined: they end with the process. (Joining
// them from a static destructor would race with batches still running in
// other threads at exit, and deadlock an exit called from inside a query.)
// A child made by fork (outside a batch) starts with no workers, whatever
// the parent had, and starts its own at its first batch.
//
// Concurrency: any number of threads may run batches at once, and a batch
// may be run from inside another's body. They share the workers: a batch
// asks for helpers, and the calling thread always works on its own batch
// too. It then waits only for the helpers that actually joined it, never
// for workers busy elsewhere, so that batches always complete, at worst on
// the calling thread alone (which is also what happens when no worker
// thread can be started).
#ifndef ZORVAT_PLANNER_POOL_H
#define ZORVAT_PLANNER_POOL_H

namespace Zorvat {
namespace detail {

// Calls run(context) on the calling thread and on up to helpers pool
// workers at once, and returns when every one of those calls has returned.
// run must not throw; it is expected to share out its work itself, so that
// it is correct whether 1 or helpers + 1 threads call it.
void run_shared(void (*run)(void* context), void* context, unsigned helpers) noexcept;

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_POOL_H
