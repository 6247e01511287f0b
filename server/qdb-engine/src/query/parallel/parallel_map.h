// parallel_map.h: parallel_map, the one way query execution runs work on
// several threads. It cuts a slice of items into contiguous chunks, runs the
// first on the calling thread and each other one on a parked thread of the
// shared worker pool (util/worker_pool.h) that inherits the caller's query
// control and profile, and answers the chunk results in chunk order, or the
// first error in chunk order. Every chunk has ended before the call returns,
// and workers never split their work again. balanced_parallel_map cuts more
// chunks than threads, and a thread done with its own takes the next one
// left, so one slow thread does not hold up the whole map.
//
// A failing chunk raises a shared stop flag, so the other chunks end at their
// next poll of the query control; their results are dropped. A worker that
// throws becomes the query error "a parallel query worker panicked"; an
// exception of the calling thread's own chunk is re-raised after the joins.
// A chunk the pool cannot take (no thread could be started) runs on the
// calling thread after the first.
//
// The chunk work is called concurrently and must only read shared state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "util/env.h"
#include "util/function_ref.h"
#include "util/error.h"

namespace qdb {

template <class R>
using ParallelOutcome = Result<std::vector<R>>;

// Items below this run as one chunk; a chunk holds at least kMinChunkItems.
inline constexpr std::size_t kParallelMinItems = 4096;
inline constexpr std::size_t kMinChunkItems = 1024;
// QDB_QUERY_THREADS is clamped to this.
inline constexpr std::uint32_t kMaxQueryThreads = 64;

// The configured query worker count (QDB_QUERY_THREADS, stored at start);
// 0 means min(available parallelism, 8).
void set_query_worker_count(std::uint32_t n);
std::uint32_t query_worker_count();
// QDB_QUERY_THREADS as a count: unset or not a number gives 0, above
// kMaxQueryThreads gives kMaxQueryThreads.
std::uint32_t query_threads_setting(const Env& env);

// Tests: the next n worker starts fail as if the system refused a thread.
void fail_next_worker_starts(std::size_t n);

// The threads a parallel pass started here may use: the worker count, or 1
// on a parallel worker.
std::size_t parallel_thread_count();
// How many chunks to ask for over n items: 1 below kParallelMinItems or on a
// parallel worker, else min(n / kMinChunkItems, the worker count).
std::size_t parallel_chunks_for(std::size_t n);

// Runs run_chunk(i) for every i below chunks: 0 on the calling thread, the
// others on scoped workers. Answers the first error in chunk order that is
// not a chunk giving up after another failed, or none.
std::optional<EngineError> run_scoped_workers(std::size_t chunks, FunctionRef<Result<>(std::size_t)> run_chunk);
// The same over at most `threads` threads: thread t runs chunk t (0 on the
// calling thread), then each takes the next chunk no thread has taken, until
// none is left or a chunk has failed.
std::optional<EngineError> run_scoped_workers(std::size_t threads, std::size_t chunks,
                                              FunctionRef<Result<>(std::size_t)> run_chunk);
// The same, telling run_chunk(thread, chunk) the thread it runs on: each
// thread is numbered by its first chunk, so numbers stay below `threads`;
// chunks run on the calling thread (refused ones too) are thread 0's. The
// chunks of one thread come to it in increasing order.
std::optional<EngineError> run_scoped_workers_on(std::size_t threads, std::size_t chunks,
                                                 FunctionRef<Result<>(std::size_t, std::size_t)> run_chunk);

// Chunks that pool workers run behind the calling thread's back: up to
// `workers` of them start at once and take chunks in turn while the caller
// goes on with other work, which may be writing what the chunks do not read.
// join() has the caller take the chunks no worker has started and waits for
// the rest; a worker refused by the pool leaves its share to the others or to
// join(). Workers inherit the caller's query control and profile. A chunk
// reports its own failures where the caller reads its results; one that
// throws on a worker is left where it stopped, so its results must say
// whether they were made. Not thread-safe itself: one caller thread.
class BackgroundChunks {
 public:
  BackgroundChunks(std::size_t workers, std::size_t chunks, std::function<void(std::size_t)> run_chunk);
  // Joins.
  ~BackgroundChunks();
  BackgroundChunks(const BackgroundChunks&) = delete;
  BackgroundChunks& operator=(const BackgroundChunks&) = delete;

  void join();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Chunks per thread a balanced map cuts: a thread that starts late or reads
// slower pages leaves its later chunks to the others.
inline constexpr std::size_t kChunksPerThread = 4;

namespace detail {

// The chunks a balanced pass cuts over n items on `threads` threads.
inline std::size_t balanced_chunks(std::size_t n, std::size_t threads) {
  return threads < 2 ? threads : std::max(threads, std::min(threads * kChunksPerThread, n / kMinChunkItems));
}

// n items in chunks of `size` (the last one shorter), `count` of them.
struct ChunkCut {
  std::size_t size;
  std::size_t count;
};
inline ChunkCut cut_chunks(std::size_t n, std::size_t chunks) {
  const std::size_t size = std::max<std::size_t>(1, n / chunks + (n % chunks != 0));
  return ChunkCut{size, n / size + (n % size != 0)};
}

template <class T, class F>
auto chunked_map(std::span<const T> items, std::size_t threads, std::size_t chunks, F&& work)
    -> ParallelOutcome<typename std::invoke_result_t<F&, std::span<const T>>::value_type> {
  using R = typename std::invoke_result_t<F&, std::span<const T>>::value_type;
  const std::size_t n = items.size();
  if (chunks < 2 || n < 2) {
    auto r = work(items);
    if (!r) return Unexpected(std::move(r.error()));
    std::vector<R> out;
    out.push_back(std::move(*r));
    return out;
  }
  const auto [size, count] = cut_chunks(n, chunks);
  std::vector<std::optional<R>> results(count);
  auto run = [&](std::size_t i) -> Result<> {
    const std::size_t begin = i * size;
    auto r = work(items.subspan(begin, std::min(size, n - begin)));
    if (!r) return Unexpected(std::move(r.error()));
    results[i].emplace(std::move(*r));
    return {};
  };
  if (auto err = run_scoped_workers(std::min(threads, count), count, run)) return Unexpected(std::move(*err));
  std::vector<R> out;
  out.reserve(count);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace detail

// work(std::span<const T>) -> Result<R>: `chunks` chunks, one per thread.
template <class T, class F>
auto parallel_map(std::span<const T> items, std::size_t chunks, F&& work) {
  return detail::chunked_map(items, chunks, chunks, std::forward<F>(work));
}

// work(std::span<const T>) -> Result<R> over `threads` threads (as
// parallel_chunks_for gives), the items cut into up to kChunksPerThread
// chunks per thread, none below kMinChunkItems unless there are fewer
// chunks than threads. Results in chunk order, as parallel_map's.
template <class T, class F>
auto balanced_parallel_map(std::span<const T> items, std::size_t threads, F&& work) {
  return detail::chunked_map(items, threads, detail::balanced_chunks(items.size(), threads), std::forward<F>(work));
}

// work(thread, chunk, std::span<const T>) -> Result<> over the chunks
// balanced_parallel_map cuts, for work that folds the chunks of each thread
// into a state of that thread's own: threads are numbered below `threads`
// and a thread's chunks come to it in increasing order (chunk numbers are
// positions in the input). Few items run as chunk 0 of thread 0.
template <class T, class F>
Result<> balanced_parallel_fold(std::span<const T> items, std::size_t threads, F&& work) {
  const std::size_t n = items.size();
  const std::size_t chunks = detail::balanced_chunks(n, threads);
  if (chunks < 2 || n < 2) return work(std::size_t{0}, std::size_t{0}, items);
  const auto [size, count] = detail::cut_chunks(n, chunks);
  const auto run = [&](std::size_t thread, std::size_t i) -> Result<> {
    const std::size_t begin = i * size;
    return work(thread, i, items.subspan(begin, std::min(size, n - begin)));
  };
  if (auto err = run_scoped_workers_on(std::min(threads, count), count, run)) return Unexpected(std::move(*err));
  return {};
}

template <class T, class F>
auto balanced_parallel_map(const std::vector<T>& items, std::size_t threads, F&& work) {
  return balanced_parallel_map(std::span<const T>(items), threads, std::forward<F>(work));
}

template <class T, class F>
auto parallel_map(const std::vector<T>& items, std::size_t chunks, F&& work) {
  return parallel_map(std::span<const T>(items), chunks, std::forward<F>(work));
}

}  // namespace qdb
