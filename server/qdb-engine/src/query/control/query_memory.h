// query_memory.h: the running statement's memory budget, as the code that
// builds values, states and rows meets it.
//
// The budget hangs on the statement's QueryControl, so every thread working
// for the statement (its workers inherit the control) charges the same one.
// Two ways to meet it:
// - A state that grows and lives until its operator ends (grouping and
//   DISTINCT states, collected lists, sort buffers, held rows) keeps a
//   ByteCharge from query_memory_charge() and adds to it as it grows; the
//   charge takes from the budget in blocks and gives everything back when
//   the state is dropped.
// - A value about to be built (a concatenated text, a joined list, a range)
//   is tested with check_query_memory: it must fit beside what the states
//   hold now. Nothing is held for it, so a value dropped after the step
//   costs nothing later.
// Without a control, or with one that has no budget, nothing refuses.
//
// contain_allocation_failure runs a statement body and turns an allocation
// the heap refused (std::bad_alloc, std::length_error from a size past what
// a container can hold) into an error of that statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "query/control/query_control.h"
#include "util/byte_budget.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// "the statement needs more memory than QDB_QUERY_MAX_MEMORY (N bytes) allows"
EngineError query_memory_error(const ByteBudget& budget);
// The refusal of n more bytes: the statement's budget's as above, or, when
// only the budget over every running statement lacks room, "the statements
// running on this server need more memory than QDB_QUERIES_MAX_MEMORY (N
// bytes) allows".
EngineError query_memory_error(const ByteBudget& budget, std::uint64_t n);
// The error of a refused allocation: the heap, not the budget, said no.
EngineError allocation_failure_error();

// A charge against the thread's statement budget; one that only counts when
// the thread runs none. Its first `allowance` bytes are not taken from the
// budget: for holders made many times over (a subquery's per row) that
// mostly stay small, so they do not touch the shared count each time.
ByteCharge query_memory_charge(std::uint64_t allowance = 0);
// Adds n bytes to a charge; fails naming the budget when it cannot hold them.
Result<> charge_query_memory(ByteCharge& charge, std::uint64_t n);

// Charges what a large value alone holds (a list of thousands of elements
// or a long text, just built) for as long as the caller keeps the charge:
// for a step that works over a fresh value, row after row on every worker,
// such as the list an UNWIND takes apart. Nothing for a small or shared one.
Result<ByteCharge> hold_value_memory(const Value& v);

// What a text whose size shows only while it is written (the text or JSON
// of a whole value) may take: half the room beside what the statement holds
// now, since the finished text is copied once into its value. SIZE_MAX
// without a budget.
std::size_t query_text_room();
// The refusal once such a text outgrew query_text_room().
EngineError query_text_room_error();

namespace detail {
Result<> query_memory_refused(ByteBudget& budget, std::uint64_t n);
}  // namespace detail

// Whether a value of n bytes fits beside what the statement holds now. A
// thread-local read and one atomic load when there is a budget.
inline Result<> check_query_memory(std::uint64_t n) {
  const QueryControl* c = detail::t_poll.control;
  if (c == nullptr) return {};
  ByteBudget* budget = c->memory();
  if (budget == nullptr) return {};
  if (!budget->has_room(n)) [[unlikely]] return detail::query_memory_refused(*budget, n);
  // Large values count toward the peak, which decides whether memory is
  // handed back to the system after the statement.
  if (n >= (std::uint64_t{1} << 20)) [[unlikely]] budget->note(budget->used() + n);
  return {};
}

template <class F>
auto contain_allocation_failure(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Unexpected(allocation_failure_error());
  } catch (const std::length_error&) {
    return Unexpected(allocation_failure_error());
  }
}

}  // namespace qdb
