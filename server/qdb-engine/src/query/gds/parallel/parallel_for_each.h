// parallel_for_each.h: the per-item passes of the graph-algorithm kernels
// (PageRank's scores, FastRP's vectors): one output item per node computed
// from inputs that stay read-only for the pass, on the calling thread or cut
// into contiguous chunks over the engine's shared worker pool.
//
// Each chunk enters a copy of the caller's RunControl (so the run's deadline,
// cancellation generation and budget hold on every thread) and inherits the
// statement's query control through run_scoped_workers. The items of one
// chunk are written by that chunk alone, so no lock is taken, and every item
// is computed by the same body from the same inputs: the output never
// depends on the worker count. The first failing chunk in chunk order
// decides the error; a body that throws becomes "GDS worker panicked". Every
// chunk has ended before the call returns.
#pragma once

#include <cstdint>
#include <span>

#include "util/error.h"
#include "util/function_ref.h"

namespace qdb {

// The chunk size of n items over t workers: n / t, one more when the division
// leaves a remainder (10 items on 4 workers: 3, 3, 3 and 1).
constexpr std::uint64_t gds_chunk_size(std::uint64_t n, unsigned t) { return n / t + (n % t != 0 ? 1 : 0); }

// item(i) for every i below n: in order on the calling thread when t is 1 or
// n below 2, stopping at the first error; otherwise in chunks of
// gds_chunk_size(n, t).
Result<> parallel_for_positions(std::uint64_t n, unsigned t, FunctionRef<Result<>(std::uint64_t)> item);

// One chunk per worker, each entering a copy of the caller's run
// control; used by parallel_for_positions only.
Result<> run_chunks_on_workers(std::uint64_t n, std::uint64_t chunk_size, FunctionRef<Result<>(std::uint64_t)> item);

// body(i, items[i]) for every item, as parallel_for_positions.
template <class T, class Body>
Result<> parallel_for_each(std::span<T> items, unsigned t, Body&& body) {
  return parallel_for_positions(items.size(), t, [&](std::uint64_t i) -> Result<> { return body(i, items[i]); });
}

}  // namespace qdb
