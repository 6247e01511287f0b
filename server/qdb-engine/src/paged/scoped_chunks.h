// scoped_chunks.h: run_scoped_chunks, the parallel chunk passes of a flush:
// consecutive slices of the items, one scoped thread per slice, results in
// item order. Threads are joined before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "value/error.h"

namespace qdb {

// The system's available parallelism; 1 when it cannot be read.
inline std::size_t available_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The passes go parallel with at least this many changed chunks.
inline constexpr std::size_t kParallelChunkMinimum = 32;
inline constexpr std::size_t kMostChunkWorkers = 8;

// Runs task(item) for every item, slice by slice on scoped threads; the
// results in item order. A task that throws fails the run.
template <class T, class F>
auto run_scoped_chunks(std::span<const T> items, std::size_t chunk_size, F&& task)
    -> Result<std::vector<std::invoke_result_t<F&, const T&>>> {
  using R = std::invoke_result_t<F&, const T&>;
  if (chunk_size == 0) return Unexpected(EngineError::query("chunk size must be non-zero"));
  std::vector<std::optional<R>> slots(items.size());
  std::atomic<bool> panicked{false};
  {
    std::vector<std::jthread> threads;
    for (std::size_t at = 0; at < items.size(); at += chunk_size) {
      const std::size_t end = std::min(items.size(), at + chunk_size);
      threads.emplace_back([&, at, end] {
        try {
          for (std::size_t i = at; i < end; ++i) slots[i].emplace(task(items[i]));
        } catch (...) {
          panicked.store(true);
        }
      });
    }
  }
  if (panicked.load()) return Unexpected(EngineError::query("a scoped thread panicked"));
  std::vector<R> out;
  out.reserve(items.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The workers of a pass over `chunks` changed chunks: 1 (serial) below the
// minimum or with one thread, else min(threads, 8).
inline std::size_t chunk_workers(std::size_t chunks, std::size_t threads = available_threads()) {
  if (threads < 2 || chunks < kParallelChunkMinimum) return 1;
  return std::min(threads, kMostChunkWorkers);
}

}  // namespace qdb
