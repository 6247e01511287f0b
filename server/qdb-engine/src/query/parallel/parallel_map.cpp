#include "query/parallel/parallel_map.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string>

#include "paged/scoped_chunks.h"
#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/profile/query_profile.h"
#include "util/worker_pool.h"

namespace qdb {
namespace {

std::atomic<std::uint32_t> g_worker_count{0};
std::atomic<std::size_t> g_failing_starts{0};

// A chunk refused its worker, as when the system refuses a thread, while
// tests ask for it.
bool start_refused() {
  std::size_t n = g_failing_starts.load(std::memory_order_relaxed);
  while (n != 0) {
    if (g_failing_starts.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

constexpr std::uint32_t kDefaultMaxWorkers = 8;

// The processors this process may run on (its affinity mask and cgroup
// quota), not the machine's: a server pinned to a few of them would otherwise
// run more workers than it has processors.
std::uint32_t default_worker_count() {
  return static_cast<std::uint32_t>(std::min<std::size_t>(available_threads(), kDefaultMaxWorkers));
}

// What ended a chunk on a worker where no error could be made: making one
// allocates, and a refusal there would escape the thread and end the
// process, so the calling thread makes it.
enum class ChunkFault : std::uint8_t { none, out_of_memory, panicked };

struct ChunkSlot {
  std::optional<EngineError> error;
  ChunkFault fault = ChunkFault::none;
  bool gave_up = false;  // ended by the stop flag, not by a fault of its own

  bool failed() const { return error.has_value() || fault != ChunkFault::none; }
  EngineError failure() const {
    switch (fault) {
      case ChunkFault::out_of_memory:
        return allocation_failure_error();
      case ChunkFault::panicked:
        // What the exception carried is not shown: it may be anything.
        return EngineError::query("a parallel query worker panicked");
      case ChunkFault::none:
        break;
    }
    return *error;
  }
};

}  // namespace

void fail_next_worker_starts(std::size_t n) { g_failing_starts.store(n); }

void set_query_worker_count(std::uint32_t n) { g_worker_count.store(std::min(n, kMaxQueryThreads)); }
std::uint32_t query_worker_count() { return g_worker_count.load(); }

std::uint32_t query_threads_setting(const Env& env) {
  auto text = env.get("QDB_QUERY_THREADS");
  if (!text) return 0;
  std::uint64_t n = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, n);
  if (ec == std::errc::result_out_of_range) return kMaxQueryThreads;
  if (ec != std::errc() || p != end) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxQueryThreads));
}

std::size_t parallel_thread_count() {
  if (in_parallel_worker()) return 1;
  const std::uint32_t b = query_worker_count();
  return b == 0 ? default_worker_count() : std::max<std::uint32_t>(b, 1);
}

std::size_t parallel_chunks_for(std::size_t n) {
  if (n < kParallelMinItems) return 1;
  const std::size_t b = parallel_thread_count();
  if (b <= 1) return 1;
  return std::min<std::size_t>(n / kMinChunkItems, b);
}

struct BackgroundChunks::State {
  std::function<void(std::size_t)> run_chunk;
  std::size_t chunks = 0;
  std::atomic<std::size_t> next{0};
  ControlRef control;
  ProfileRef profile;
  std::function<void(std::size_t)> worker;
  std::optional<PoolPass<FunctionRef<void(std::size_t)>>> pass;
  bool joined = false;

  void drain() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks) return;
      run_chunk(i);
    }
  }
};

BackgroundChunks::BackgroundChunks(std::size_t workers, std::size_t chunks, std::function<void(std::size_t)> run_chunk)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.run_chunk = std::move(run_chunk);
  s.chunks = chunks;
  s.control = current_query_control();
  s.profile = current_query_profile();
  s.worker = [&s](std::size_t) {
    // Nothing may escape a thread's body; a chunk that throws is left
    // unfinished, and so are the ones this thread would have taken next.
    try {
      parallel_worker_main(s.control, [&] { run_chunk_with_profile(s.profile, [&] { s.drain(); }); });
    } catch (...) {
    }
  };
  std::size_t granted = 0;
  for (std::size_t i = 0; i < std::min(workers, chunks); ++i) {
    if (!start_refused()) ++granted;
  }
  s.pass.emplace(WorkerPool::shared(), granted, FunctionRef<void(std::size_t)>(s.worker));
}

BackgroundChunks::~BackgroundChunks() {
  // An exception of the caller's own chunks has already left join(); the
  // workers are waited for all the same, since they read the caller's data.
  if (state_ && state_->pass) state_->pass->wait();
}

void BackgroundChunks::join() {
  State& s = *state_;
  if (s.joined) return;
  s.joined = true;
  {
    ParallelWorkerFlag flag;
    s.drain();
  }
  s.pass->wait();
}


std::optional<EngineError> run_scoped_workers(std::size_t chunks, FunctionRef<Result<>(std::size_t)> run_chunk) {
  return run_scoped_workers(chunks, chunks, run_chunk);
}

std::optional<EngineError> run_scoped_workers(std::size_t threads, std::size_t chunks,
                                              FunctionRef<Result<>(std::size_t)> run_chunk) {
  return run_scoped_workers_on(threads, chunks, [&](std::size_t, std::size_t chunk) { return run_chunk(chunk); });
}

std::optional<EngineError> run_scoped_workers_on(std::size_t threads, std::size_t chunks,
                                                 FunctionRef<Result<>(std::size_t, std::size_t)> run_chunk) {
  threads = std::max<std::size_t>(1, std::min(threads, chunks));
  const ControlRef control = current_query_control();
  const ProfileRef profile = current_query_profile();
  std::atomic<bool> stop{false};
  std::vector<ChunkSlot> slots(chunks);
  // Chunks past the first `threads` go to whichever thread frees up first, so
  // a thread that started late or read slower pages does not hold up the rest.
  std::atomic<std::size_t> next_shared{threads};

  // One chunk with the stop flag installed; a failure raises it.
  const auto body = [&](std::size_t thread, std::size_t i) {
    ChunkStop guard(&stop);
    Result<> r;
    try {
      r = run_chunk(thread, i);
    } catch (const std::bad_alloc&) {
      slots[i].fault = ChunkFault::out_of_memory;
    } catch (const std::length_error&) {
      slots[i].fault = ChunkFault::out_of_memory;
    } catch (...) {
      slots[i].fault = ChunkFault::panicked;
    }
    if (slots[i].fault != ChunkFault::none) {
      stop.store(true, std::memory_order_relaxed);
    } else if (!r) {
      slots[i].gave_up = guard.stopped();
      slots[i].error = std::move(r.error());
      stop.store(true, std::memory_order_relaxed);
    }
  };
  // The shared chunks, until none is left or one has failed.
  const auto drain = [&](std::size_t thread) {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t i = next_shared.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks) break;
      body(thread, i);
    }
  };
  // The body of a worker thread: the inherited control and profile, then its
  // own chunk and its share of the rest.
  const auto worker = [&](std::size_t i) {
    // Nothing may escape a thread's body: it would end the process.
    try {
      parallel_worker_main(control, [&] {
        run_chunk_with_profile(profile, [&] {
          body(i, i);
          drain(i);
        });
      });
    } catch (const std::bad_alloc&) {
      slots[i].fault = ChunkFault::out_of_memory;
      stop.store(true, std::memory_order_relaxed);
    } catch (...) {
      slots[i].fault = ChunkFault::panicked;
      stop.store(true, std::memory_order_relaxed);
    }
  };

  // Chunks refused a worker run here after the first; the others go to the
  // pool, all at once.
  std::vector<std::size_t> pooled;
  std::vector<std::size_t> inline_chunks;
  pooled.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) {
    if (start_refused()) {
      inline_chunks.push_back(i);
    } else {
      pooled.push_back(i);
    }
  }
  PoolPass pass(WorkerPool::shared(), pooled.size(), [&](std::size_t k) { worker(pooled[k]); });
  for (std::size_t k = pass.granted(); k < pooled.size(); ++k) inline_chunks.push_back(pooled[k]);
  std::sort(inline_chunks.begin(), inline_chunks.end());

  std::exception_ptr own_failure;
  {
    ParallelWorkerFlag flag;
    ChunkStop guard(&stop);
    try {
      const Result<> r = run_chunk(0, 0);
      if (!r) {
        slots[0].gave_up = guard.stopped();
        slots[0].error = r.error();
        stop.store(true, std::memory_order_relaxed);
      }
    } catch (...) {
      own_failure = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
    for (std::size_t i : inline_chunks) {
      if (own_failure) break;
      body(0, i);
    }
    if (!own_failure) drain(0);
  }
  pass.wait();
  if (own_failure) std::rethrow_exception(own_failure);

  const ChunkSlot* first = nullptr;
  for (const ChunkSlot& s : slots) {
    if (!s.failed()) continue;
    if (!s.gave_up) return s.failure();
    if (first == nullptr) first = &s;
  }
  if (first != nullptr) return first->failure();
  return std::nullopt;
}

}  // namespace qdb
