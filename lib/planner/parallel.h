// parallel.h: parallel_for, the loop that the batch queries run on several
// threads: the calling one and workers of the shared pool (pool.h). Included
// by engine.h.
#ifndef ZORVAT_PLANNER_PARALLEL_H
#define ZORVAT_PLANNER_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "pool.h"
#include "zorvat/planner/threads.h"

namespace Zorvat {
namespace detail {

template <class Body>
void parallel_for(std::size_t count, unsigned threads, Body body) {
  if (threads == 0) threads = default_threads();
  // Chunks of queries, handed out one at a time, balance threads whose
  // queries cost different amounts: about four per thread, of 16 to 64
  // queries, so that a small batch still reaches several threads and each
  // of them has enough to do to repay its wake-up.
  const std::size_t spread = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
  const std::size_t chunk = std::min<std::size_t>(64, std::max<std::size_t>(16, count / (4 * spread)));
  const std::size_t chunks = (count + chunk - 1) / chunk;
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, chunks));
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&]() noexcept {
    try {
      for (;;) {
        const std::size_t c = next.fetch_add(1);
        if (c >= chunks) return;
        const std::size_t end = std::min(count, (c + 1) * chunk);
        for (std::size_t i = c * chunk; i < end; ++i) body(i);
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next.store(chunks);
    }
  };
  // Helpers that cannot be had (no worker starts, or all are busy with other
  // batches) leave their share to the threads that run.
  if (workers <= 1) {
    work();
  } else {
    using Work = decltype(work);
    run_shared([](void* w) { (*static_cast<Work*>(w))(); }, &work, workers - 1);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_PARALLEL_H
