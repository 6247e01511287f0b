#include "util/heap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "util/disposer.h"
#include "util/late_release.h"
#include "util/worker_pool.h"

#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace qdb {

#ifdef QDB_MIMALLOC
namespace {

// mimalloc decommits freed pages 25 ms after they are freed (segments it
// caches after 500 ms), from within later allocations: a statement that
// follows another at once pays for the decommits (system calls, TLB flushes
// on every worker) and then for faulting the same pages in again. Pages
// freed this long ago still go back on their own, and a large statement's
// go back without delay once it is released (return_free_memory). A delay
// the environment gives (MIMALLOC_DECOMMIT_DELAY,
// MIMALLOC_SEGMENT_DECOMMIT_DELAY) is left as it is.
constexpr long kDecommitDelayMillis = 2000;
const bool g_env_delay = std::getenv("MIMALLOC_DECOMMIT_DELAY") != nullptr;
const bool g_env_segment_delay = std::getenv("MIMALLOC_SEGMENT_DECOMMIT_DELAY") != nullptr;
[[maybe_unused]] const bool g_decommit_delays_set = [] {
  if (!g_env_delay) mi_option_set(mi_option_decommit_delay, kDecommitDelayMillis);
  if (!g_env_segment_delay) mi_option_set(mi_option_segment_decommit_delay, kDecommitDelayMillis);
  return true;
}();

// The delays are global: collections want none, loads a short one, and
// the usual one comes back when neither is under way.
struct DelayUsers {
  std::mutex lock;
  int collecting = 0;
  int loading = 0;
  long delay = mi_option_get(mi_option_decommit_delay);
  long segment_delay = mi_option_get(mi_option_segment_decommit_delay);

  void apply() {
    long page = delay;
    long segment = segment_delay;
    if (collecting > 0) {
      page = 0;
      segment = 0;
    } else if (loading > 0) {
      if (!g_env_delay) page = kLoadDecommitDelayMillis;
      if (!g_env_segment_delay) segment = kLoadDecommitDelayMillis;
    }
    mi_option_set(mi_option_decommit_delay, page);
    mi_option_set(mi_option_segment_decommit_delay, segment);
  }
};

DelayUsers& delay_users() {
  static DelayUsers users;
  return users;
}

}  // namespace
#endif

LoadDecommitDelay::LoadDecommitDelay() {
#ifdef QDB_MIMALLOC
  DelayUsers& users = delay_users();
  const std::lock_guard guard(users.lock);
  if (users.loading++ == 0) users.apply();
#endif
}

LoadDecommitDelay::~LoadDecommitDelay() {
#ifdef QDB_MIMALLOC
  DelayUsers& users = delay_users();
  const std::lock_guard guard(users.lock);
  if (--users.loading == 0) users.apply();
#endif
}

void return_thread_free_memory() {
#ifdef QDB_MIMALLOC
  // A collection leaves freed pages committed until their decommit delay
  // passes at some later allocation; with no delay it hands them back now.
  // The first collector in turns the delays off, the last one out puts
  // back what was set before.
  DelayUsers& users = delay_users();
  {
    const std::lock_guard guard(users.lock);
    if (users.collecting++ == 0) users.apply();
  }
  mi_collect(true);
  const std::lock_guard guard(users.lock);
  if (--users.collecting == 0) users.apply();
#else
  ::malloc_trim(0);
#endif
}

void return_free_memory() {
  // What the release thread still holds is freed first, so that its pages
  // are among those handed back.
  drain_late_releases();
  return_thread_free_memory();
#ifdef QDB_MIMALLOC
  WorkerPool::shared().collect_parked();
  WorkerPool::background().collect_parked();
#endif
}

void settle_thread_heap() {
#ifdef QDB_MIMALLOC
  mi_collect(false);
#endif
}

void settle_freed_memory() {
  thread_local std::uint64_t seen = 0;
  const std::uint64_t handed = shared_disposer().handed();
  if (handed == seen) return;
  seen = handed;
  drain_late_releases();
#ifdef QDB_MIMALLOC
  settle_thread_heap();
  // Not the background pool's: it would wait for threads of a lower
  // priority, and no statement waits on their allocations.
  WorkerPool::shared().settle_parked();
#endif
}

void fault_in_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kSpan = std::size_t{4} << 20;
  constexpr std::size_t kMaxTasks = 8;
  const std::size_t tasks = std::min(kMaxTasks, bytes / kSpan);
  if (tasks < 2) return;  // the filling faults a small range in as fast as a pass would
  auto* const base = static_cast<volatile char*>(data);
  const std::size_t share = (bytes / tasks + kSpan - 1) / kSpan * kSpan;
  PoolPass pass(WorkerPool::shared(), tasks, [&](std::size_t k) {
    for (std::size_t at = k * share; at < std::min(bytes, (k + 1) * share); at += kPage) base[at] = 0;
  });
  pass.wait();  // a share the pool did not take is left to the filling
}

}  // namespace qdb
