/*
 * Runs a callback for each position 0..n-1, on the calling thread or in contiguous chunks on
 * workers. The caller's run control is copied once and made current around each chunk, so checks
 * inside the callback see the same run on whatever thread they execute. With workers the callback
 * must tolerate concurrent calls.
 */
#include "query/gds/parallel/parallel_for_each.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "query/gds/control/run_control.h"
#include "query/parallel/parallel_map.h"

namespace qdb {
namespace {

// Puts back the thread's own run control however the chunk ends.
class WorkerControl {
 public:
  explicit WorkerControl(std::optional<RunControl> copy) : previous_(RunControl::enter_worker(std::move(copy))) {}
  // Matters also when a chunk runs on the calling thread, whose own control must be current again
  // afterwards.
  ~WorkerControl() { restore_thread_control(std::move(previous_)); }
  WorkerControl(const WorkerControl&) = delete;
  WorkerControl& operator=(const WorkerControl&) = delete;

 private:
  std::optional<RunControl> previous_;
};

Result<> worker_chunk(const std::optional<RunControl>& copy, std::uint64_t chunk, std::uint64_t chunk_size,
                      std::uint64_t n, FunctionRef<Result<>(std::uint64_t)> item) {
  WorkerControl entered(copy);
  // The checks before and after read the clock, which the per-node checks of a short chunk may
  // never do.
  QDB_TRY(check_run_control(RunCheck::Pass));
  const std::uint64_t begin = chunk * chunk_size;
  // Clips the last chunk: n = 10 in chunks of 4 gives 0..3, 4..7 and 8..9.
  const std::uint64_t end = std::min(n, begin + chunk_size);
  for (std::uint64_t i = begin; i < end; ++i) QDB_TRY(item(i));
  QDB_TRY(check_run_control(RunCheck::Pass));
  return {};
}

}  // namespace

Result<> parallel_for_positions(std::uint64_t n, unsigned t, FunctionRef<Result<>(std::uint64_t)> item) {
  if (t <= 1 || n < 2) {
    for (std::uint64_t i = 0; i < n; ++i) QDB_TRY(item(i));
    return {};
  }
  return run_chunks_on_workers(n, gds_chunk_size(n, t), item);
}

Result<> run_chunks_on_workers(std::uint64_t n, std::uint64_t chunk_size, FunctionRef<Result<>(std::uint64_t)> item) {
  // Copied here because the slot is thread-local and a worker could not read it.
  const std::optional<RunControl> copy = current_run_control();
  // Rounds up without the overflow that n + chunk_size - 1 could have; chunk_size must not be
  // zero.
  const std::uint64_t chunks = n / chunk_size + (n % chunk_size != 0 ? 1 : 0);
  // A chunk the pool cannot take runs on the calling thread with the same
  // body, so a refused thread changes when a chunk runs, never its result.
  const auto run = [&](std::size_t chunk) -> Result<> {
    try {
      return worker_chunk(copy, chunk, chunk_size, n, item);
    } catch (const std::bad_alloc&) {
      return Unexpected(EngineError::query("GDS computation ran out of memory"));
    } catch (const std::length_error&) {
      return Unexpected(EngineError::query("GDS computation ran out of memory"));
    } catch (...) {
      return Unexpected(EngineError::query("GDS worker panicked"));
    }
  };
  if (auto err = run_scoped_workers(static_cast<std::size_t>(chunks), static_cast<std::size_t>(chunks), run)) {
    return Unexpected(std::move(*err));
  }
  return {};
}

}  // namespace qdb
