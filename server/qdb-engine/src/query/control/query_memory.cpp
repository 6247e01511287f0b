#include "query/control/query_memory.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace qdb {

EngineError query_memory_error(const ByteBudget& budget) {
  return EngineError::query(fmt::format("the statement needs more memory than {} ({} bytes) allows",
                                        budget.setting(), budget.limit()));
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
  if (charge.budget() == nullptr) return Unexpected(allocation_failure_error());
  return Unexpected(query_memory_error(*charge.budget()));
}

std::size_t query_text_room() {
  const QueryControl* c = detail::t_poll.control;
  const ByteBudget* budget = c != nullptr ? c->memory() : nullptr;
  if (budget == nullptr) return SIZE_MAX;
  return (budget->limit() - std::min(budget->limit(), budget->used())) / 2;
}

EngineError query_text_room_error() {
  const QueryControl* c = detail::t_poll.control;
  const ByteBudget* budget = c != nullptr ? c->memory() : nullptr;
  if (budget == nullptr) return allocation_failure_error();
  return query_memory_error(*budget);
}

namespace detail {
Result<> query_memory_refused(ByteBudget& budget, std::uint64_t n) {
  budget.note(budget.used() + n);
  return Unexpected(query_memory_error(budget));
}
}  // namespace detail

}  // namespace qdb
