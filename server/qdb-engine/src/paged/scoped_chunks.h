// scoped_chunks.h: scoped parallel chunk passes over large in-memory arrays.
// The items are cut into contiguous chunks; each chunk runs on a thread of
// the calling thread's worker pool (util/worker_pool.h) and may borrow the caller's
// data, because the pass waits for every chunk before it returns. Results
// come back in chunk order whatever order the workers finish in.
//
// Two forms:
// - run_scoped_chunks (flush phases, dense adjacency): one worker per chunk,
//   the caller only waits; a worker's exception is re-raised in the caller,
//   the first in chunk order, once every worker has ended.
// - run_query_chunks (the query engine's chunked map): the first chunk runs
//   on the calling thread, the others on workers; a worker's exception
//   becomes the Query error "a parallel query worker panicked".
// Every worker, and the caller while it runs the first query chunk, is
// marked as inside a parallel worker, so nested chunked maps run inline
// instead of multiplying threads. A chunk the pool cannot take (no thread
// could be started, or the pass is made on a pool thread) runs inline on the
// calling thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/worker_pool.h"

namespace qdb {

// Chunk passes go parallel with at least this many items, on at most this
// many workers.
inline constexpr std::size_t kParallelChunkMinimum = 32;
inline constexpr std::size_t kMostChunkWorkers = 8;

// The processors this process may run on: the CPU affinity count capped by
// the cgroup's cpu.max quota; at least 1. Read once.
std::size_t available_threads();

// The affinity count capped by a cpu.max text ("max 100000", "200000
// 100000"): ceil(quota / period); unreadable text leaves the count as it is.
std::size_t cap_by_cpu_max(std::size_t affinity, std::string_view cpu_max);

// Whether the calling thread runs inside a parallel pass.
bool in_parallel_worker();

// Marks the thread as inside a parallel worker for its lifetime and puts the
// previous mark back afterwards.
class ParallelWorkerScope {
 public:
  ParallelWorkerScope();
  ~ParallelWorkerScope();
  ParallelWorkerScope(const ParallelWorkerScope&) = delete;
  ParallelWorkerScope& operator=(const ParallelWorkerScope&) = delete;

 private:
  bool previous_;
};

// The chunk size of a planned pass over n items with p processors; none runs
// the work once over all items on the calling thread (p < 2, n < 32).
inline std::optional<std::size_t> plan_chunk_size(std::size_t n, std::size_t p = available_threads()) {
  if (p < 2 || n < kParallelChunkMinimum) return std::nullopt;
  const std::size_t threads = std::min(p, kMostChunkWorkers);
  return (n + threads - 1) / threads;
}

// The workers of a planned pass over `chunks` items: 1 when it runs serially.
inline std::size_t chunk_workers(std::size_t chunks, std::size_t threads = available_threads()) {
  const auto size = plan_chunk_size(chunks, threads);
  return size ? (chunks + *size - 1) / *size : 1;
}

namespace scoped_detail {

// Runs bodies[i]() for every body on the pool, and meanwhile `own` here;
// bodies the pool does not take run here after `own`. Every body and `own`
// run marked as parallel workers. Returns when all have ended.
template <class Body, class Own>
void run_bodies(std::span<Body> bodies, Own&& own) {
  PoolPass pass(WorkerPool::current(), bodies.size(), [&](std::size_t i) {
    ParallelWorkerScope scope;
    bodies[i]();
  });
  ParallelWorkerScope scope;
  own();
  for (std::size_t i = pass.granted(); i < bodies.size(); ++i) bodies[i]();
  pass.wait();
}

}  // namespace scoped_detail

// Runs work(chunk) for consecutive chunks of chunk_size items (the last one
// holds the remainder), one worker per chunk; the results in chunk order.
// A chunk size of 0 is a programming error (std::logic_error).
template <class T, class F>
auto run_scoped_chunks(std::span<T> items, std::size_t chunk_size, F&& work)
    -> std::vector<std::invoke_result_t<F&, std::span<T>>> {
  using R = std::invoke_result_t<F&, std::span<T>>;
  if (chunk_size == 0) throw std::logic_error("chunk size must be non-zero");
  const std::size_t chunks = (items.size() + chunk_size - 1) / chunk_size;
  std::vector<std::optional<R>> results(chunks);
  std::vector<std::exception_ptr> faults(chunks);
  struct Body {
    std::span<T> slice;
    std::remove_reference_t<F>* work;
    std::optional<R>* result;
    std::exception_ptr* fault;
    void operator()() {
      try {
        result->emplace((*work)(slice));
      } catch (...) {
        *fault = std::current_exception();
      }
    }
  };
  std::vector<Body> bodies;
  bodies.reserve(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t at = c * chunk_size;
    bodies.push_back(Body{items.subspan(at, std::min(chunk_size, items.size() - at)), &work, &results[c], &faults[c]});
  }
  scoped_detail::run_bodies(std::span<Body>(bodies), [] {});
  for (const std::exception_ptr& f : faults) {
    if (f) std::rethrow_exception(f);
  }
  std::vector<R> out;
  out.reserve(chunks);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

// run_scoped_chunks with a task per item: the items' results in item order.
template <class T, class F>
auto run_scoped_items(std::span<T> items, std::size_t chunk_size, F&& task)
    -> std::vector<std::invoke_result_t<F&, T&>> {
  using R = std::invoke_result_t<F&, T&>;
  auto per_chunk = run_scoped_chunks(items, chunk_size, [&](std::span<T> slice) {
    std::vector<R> out;
    out.reserve(slice.size());
    for (T& item : slice) out.push_back(task(item));
    return out;
  });
  std::vector<R> out;
  out.reserve(items.size());
  for (auto& chunk : per_chunk) {
    for (auto& r : chunk) out.push_back(std::move(r));
  }
  return out;
}

// A planned pass of a task per item: serial below the threshold, else on
// min(p, 8) workers.
template <class T, class F>
auto run_planned_items(std::span<T> items, F&& task, std::size_t p = available_threads())
    -> std::vector<std::invoke_result_t<F&, T&>> {
  if (const auto size = plan_chunk_size(items.size(), p)) return run_scoped_items(items, *size, task);
  std::vector<std::invoke_result_t<F&, T&>> out;
  out.reserve(items.size());
  for (T& item : items) out.push_back(task(item));
  return out;
}

// The query-engine form. work(chunk) returns Result<std::vector<R>>; the
// result is the per-chunk lists in chunk order, or the first error in chunk
// order. The first chunk runs here, the further ones on workers.
template <class T, class F>
auto run_query_chunks(std::span<T> first, std::span<const std::span<T>> further, F&& work)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::span<T>>::value_type>> {
  using ChunkResult = std::invoke_result_t<F&, std::span<T>>;
  using List = typename ChunkResult::value_type;
  std::vector<std::optional<ChunkResult>> results(further.size());
  struct Body {
    std::span<T> slice;
    std::remove_reference_t<F>* work;
    std::optional<ChunkResult>* result;
    void operator()() {
      try {
        result->emplace((*work)(slice));
      } catch (...) {
        result->emplace(Unexpected(EngineError::query("a parallel query worker panicked")));
      }
    }
  };
  std::vector<Body> bodies;
  bodies.reserve(further.size());
  for (std::size_t c = 0; c < further.size(); ++c) bodies.push_back(Body{further[c], &work, &results[c]});
  std::optional<ChunkResult> head;
  std::exception_ptr head_fault;
  scoped_detail::run_bodies(std::span<Body>(bodies), [&] {
    try {
      head.emplace(work(first));
    } catch (...) {
      head_fault = std::current_exception();
    }
  });
  if (head_fault) std::rethrow_exception(head_fault);
  if (!*head) return Unexpected(std::move(head->error()));
  std::vector<List> out;
  out.reserve(further.size() + 1);
  out.push_back(std::move(**head));
  for (auto& r : results) {
    if (!*r) return Unexpected(std::move(r->error()));
    out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace qdb
