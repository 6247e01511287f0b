// schedule_memory.h: what the scheduler's structures hold on the heap, as one
// call charges them to its run's memoryLimitBytes and to the statement's
// memory budget.
//
// Each structure of a call carries the charge of what it holds (a
// BufferReservation of run_control.h, shared by its copies), grown as the
// structure is built and given back with it: the input the readers fill,
// which the model build gives back as it frees it; the model; the plan and
// the rows built from it (ScheduleRun). The search's own working set is
// charged by schedule_run for as long as the search runs. The sizes count
// the heap's blocks (allocation_bytes); a value shared with the call's
// arguments is theirs, not counted again. Pure functions; one thread per
// charge.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/gds/control/run_control.h"
#include "query/gds/schedule/model.h"
#include "util/byte_budget.h"
#include "util/error.h"

namespace qdb {

// A fresh charge bound to the thread's run control and statement, as
// reserve_gds_buffer binds one.
std::shared_ptr<BufferReservation> new_schedule_charge();

template <class T>
std::uint64_t vector_heap_bytes(const std::vector<T>& v) {
  return v.capacity() == 0 ? 0 : allocation_bytes(v.capacity() * sizeof(T));
}

// The block of a vector of n elements reserved at once.
template <class T>
std::uint64_t reserved_bytes(std::uint64_t n) {
  return n == 0 ? 0 : allocation_bytes(n * sizeof(T));
}

// Charges what `v` grows to when k more elements are added to it full (the
// standard library takes the larger of twice its size and what is asked),
// before the insertion that grows it; the old block goes once the new one
// is filled.
template <class T>
Result<> charge_append(BufferReservation& held, const std::vector<T>& v, std::uint64_t k = 1) {
  const std::uint64_t size = v.size();
  if (size + k <= v.capacity()) return {};
  const std::uint64_t next = size + std::max(size, k);
  return held.grow(allocation_bytes(next * sizeof(T)) - vector_heap_bytes(v));
}

// One entry of an unordered map from an identity text to an index: its node,
// its share of the buckets and the text's own block.
std::uint64_t identity_entry_bytes(const std::string& key);

// The blocks a curve, a timeline's input and a task's input hold beyond
// their own records.
std::uint64_t curve_heap_bytes(const CostCurve& c);
std::uint64_t timeline_input_bytes(const TimelineInput& t);
std::uint64_t task_input_bytes(const TaskInput& t);

}  // namespace qdb
