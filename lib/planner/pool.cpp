// pool.cpp: the process-wide worker pool of the batch queries (see pool.h),
// and the default thread count.
#include "pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zorvat/planner/threads.h"

namespace Zorvat {

unsigned default_threads() {
#ifdef CPU_COUNT_S
  // The mask is read in sets of growing size, for machines with more CPUs
  // than the fixed cpu_set_t holds (the call fails with EINVAL then).
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int result = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (count > 0) return static_cast<unsigned>(count);
    if (result != 0 && error != EINVAL) break;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace detail {
namespace {

// One batch's helpers. It lives on the calling thread's stack for the length
// of run_shared.
struct Job {
  void (*run)(void*);
  void* context;
  std::mutex lock;             // guards active's last steps and done
  std::condition_variable done;
  int active = 0;              // helpers handed the job and not yet finished
};

// A worker and its own wake-up, so that waking one never contends with the
// others. state moves idle -> reserved -> the job's address (by a caller:
// handed) -> running (by the worker) -> idle. A caller that finishes first
// takes back a job that no worker has started (its own address -> idle), so
// that it never waits for a worker that has not woken yet; matching the
// address keeps it from taking back another caller's job from the same
// worker. Gone: no thread serves the slot.
struct Worker {
  static constexpr std::uintptr_t kIdle = 0, kReserved = 1, kRunning = 2, kGone = 3;
  std::atomic<std::uintptr_t> state{kGone};
  std::mutex lock;
  std::condition_variable wake;
};

bool handedAJob(std::uintptr_t state) { return state > Worker::kGone; }

// Workers live in fixed slots, so that callers find idle ones without a lock.
constexpr unsigned kMaxWorkers = 1024;
Worker* slots[kMaxWorkers];
std::atomic<unsigned> slot_count{0};  // slots holding a Worker
std::atomic<unsigned> live{0};        // of them, those a thread serves
std::mutex growing;                   // guards starting workers, and forks

void finish(Job& job) {
  std::lock_guard<std::mutex> hold(job.lock);
  if (--job.active == 0) job.done.notify_one();
}

void serve(Worker* w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    std::uintptr_t handed = Worker::kIdle;
    w->wake.wait(hold, [&] { return handedAJob(handed = w->state.load(std::memory_order_acquire)); });
    if (!w->state.compare_exchange_strong(handed, Worker::kRunning, std::memory_order_acq_rel)) continue;
    Job& job = *reinterpret_cast<Job*>(handed);
    hold.unlock();
    job.run(job.context);
    w->state.store(Worker::kIdle, std::memory_order_release);
    finish(job);  // the last touch of the job, which may then end
    hold.lock();
  }
}

// Starts threads for the first wanted slots that have none, as far as
// threads can be had, and returns the number of slots.
unsigned grow(unsigned wanted) {
  std::lock_guard<std::mutex> hold(growing);
  unsigned count = slot_count.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < std::min(wanted, kMaxWorkers); ++i) {
    if (i < count && slots[i]->state.load(std::memory_order_acquire) != Worker::kGone) continue;
    if (i >= count) {
      Worker* const w = new (std::nothrow) Worker;
      if (w == nullptr) break;
      slots[i] = w;
      slot_count.store(count = i + 1, std::memory_order_release);
    }
    Worker* const w = slots[i];
    w->state.store(Worker::kIdle, std::memory_order_release);
    try {
      std::thread(serve, w).detach();
    } catch (...) {  // std::system_error, or std::bad_alloc: the others share out the work
      w->state.store(Worker::kGone, std::memory_order_release);
      break;
    }
    live.fetch_add(1, std::memory_order_relaxed);
  }
  return count;
}

// Around a fork the growing lock is held, so that no worker is half started;
// the child has none of the parent's workers, so every slot starts over empty
// (in the same memory: its lock may have been copied held by a thread that
// does not exist in the child).
void before_fork() { growing.lock(); }
void after_fork_in_parent() { growing.unlock(); }
void after_fork_in_child() {
  for (unsigned i = 0; i < slot_count.load(std::memory_order_relaxed); ++i) new (slots[i]) Worker;
  live.store(0, std::memory_order_relaxed);
  growing.unlock();
}

}  // namespace

void run_shared(void (*run)(void* context), void* context, unsigned helpers) noexcept {
  static const bool watching_forks = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  // Without the fork handlers a child would count on workers that it does
  // not have, so batches then run on their calling threads only.
  if (!watching_forks) helpers = 0;
  Job job;
  job.run = run;
  job.context = context;
  unsigned count = slot_count.load(std::memory_order_acquire);
  if (live.load(std::memory_order_relaxed) < std::min(helpers, kMaxWorkers)) count = grow(helpers);

  // Reserve idle workers, hand them the job, then work on it here too. The
  // count is written before any worker can see the job.
  Worker* handed[kMaxWorkers];
  unsigned taken = 0;
  for (unsigned i = 0; i < count && taken < helpers; ++i) {
    Worker* const w = slots[i];
    std::uintptr_t idle = Worker::kIdle;
    if (w->state.compare_exchange_strong(idle, Worker::kReserved, std::memory_order_acquire)) handed[taken++] = w;
  }
  job.active = static_cast<int>(taken);
  const std::uintptr_t mine = reinterpret_cast<std::uintptr_t>(&job);
  for (unsigned t = 0; t < taken; ++t) {
    Worker* const w = handed[t];
    w->state.store(mine, std::memory_order_release);
    { std::lock_guard<std::mutex> hold(w->lock); }  // a worker between its test and its sleep sees it
    w->wake.notify_one();
  }
  run(context);

  // Take back what no worker has started, then wait for those that have.
  std::unique_lock<std::mutex> hold(job.lock);
  for (unsigned t = 0; t < taken; ++t) {
    std::uintptr_t still_mine = mine;
    if (handed[t]->state.compare_exchange_strong(still_mine, Worker::kIdle, std::memory_order_acq_rel)) --job.active;
  }
  job.done.wait(hold, [&] { return job.active == 0; });
}

}  // namespace detail
}  // namespace Zorvat
