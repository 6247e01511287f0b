/*
 * Reads the statement's budget through the control that the thread's poll state points to, and
 * builds the charges and errors that rest on it. A charge only reports that it could not grow; the
 * refusal is then worded by asking the budget which limit stood in the way. A thread without a
 * control or a budget gets a charge that only counts and an unbounded text room.
 */
#include "query/control/query_memory.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "value/value_footprint.h"

namespace qdb {

EngineError query_memory_error(const ByteBudget& budget) {
  return EngineError::query(fmt::format("the statement needs more memory than {} ({} bytes) allows",
                                        budget.setting(), budget.limit()));
}

EngineError query_memory_error(const ByteBudget& budget, std::uint64_t n) {
  const ByteBudget& refusing = budget.refusing(n);
  // Compared by address: when the budget that lacks room is not the statement's own, the message
  // names that other one's setting and limit.
  if (&refusing == &budget) return query_memory_error(budget);
  return EngineError::query(fmt::format("the statements running on this server need more memory than {} ({} bytes) "
                                        "allows",
                                        refusing.setting(), refusing.limit()));
}

EngineError allocation_failure_error() {
  return EngineError::query("the statement needs more memory than the server could allocate");
}

ByteCharge query_memory_charge(std::uint64_t allowance) {
  const QueryControl* c = detail::t_poll.control;
  if (c == nullptr || c->memory() == nullptr) return ByteCharge();
  return ByteCharge(c->memory_budget(), allowance);
}

Result<> charge_query_memory(ByteCharge& charge, std::uint64_t n) {
  if (charge.add(n)) return {};
  // A charge without a budget has no setting to name, so its failure reads as a refused
  // allocation.
  if (charge.budget() == nullptr) return Unexpected(allocation_failure_error());
  return Unexpected(query_memory_error(*charge.budget(), n));
}

Result<ByteCharge> hold_value_memory(const Value& v) {
  constexpr std::size_t kHeldItems = 4096;
  constexpr std::size_t kHeldBytes = std::size_t{64} << 10;
  const bool large = (v.is(Value::Kind::List) && v.as_list().size() >= kHeldItems) ||
                     (v.is(Value::Kind::String) && v.as_string().size() >= kHeldBytes);
  ByteCharge charge = query_memory_charge();
  // When this does not hold, the caller still gets a charge, with nothing added to it, and needs
  // no separate case.
  if (large && charge.budget() != nullptr && v.share_count() == 1) {
    QDB_TRY(charge_query_memory(charge, owned_footprint(v)));
  }
  return charge;
}

std::size_t query_text_room() {
  const QueryControl* c = detail::t_poll.control;
  const ByteBudget* budget = c != nullptr ? c->memory() : nullptr;
  if (budget == nullptr) return SIZE_MAX;
  return budget->room() / 2;
}

EngineError query_text_room_error() {
  const QueryControl* c = detail::t_poll.control;
  const ByteBudget* budget = c != nullptr ? c->memory() : nullptr;
  if (budget == nullptr) return allocation_failure_error();
  // One byte past the room is the smallest size that does not fit, which lets refusing() pick the
  // budget that is short.
  return query_memory_error(*budget, budget->room() + 1);
}

namespace detail {
Result<> query_memory_refused(ByteBudget& budget, std::uint64_t n) {
  // Noted although refused: with 900 bytes used and 200 asked for, 1100 is noted.
  budget.note(budget.used() + n);
  return Unexpected(query_memory_error(budget, n));
}
}  // namespace detail

}  // namespace qdb
