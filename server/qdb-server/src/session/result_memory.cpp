#include "session/result_memory.h"

#include "value/value_footprint.h"

namespace qdb::session {

std::uint64_t result_bytes(const ServerRows& rows) {
  std::uint64_t total = 0;
  if (rows.columns.capacity() != 0) total += allocation_bytes(rows.columns.capacity() * sizeof(std::string));
  for (const auto& c : rows.columns) total += string_heap_bytes(c.capacity());
  // The rows in use: the rest of the array's capacity is address space that
  // is never touched, so it takes no memory.
  if (!rows.rows.empty()) total += allocation_bytes(rows.rows.size() * sizeof(std::vector<Value>));
  FootprintCounter values;
  // Rows mostly share one capacity: its allocation size is asked once.
  std::size_t last_capacity = 0;
  std::uint64_t last_bytes = 0;
  for (const auto& row : rows.rows) {
    if (row.capacity() != last_capacity) {
      last_capacity = row.capacity();
      last_bytes = last_capacity == 0 ? 0 : allocation_bytes(last_capacity * sizeof(Value));
    }
    total += last_bytes;
    for (const Value& v : row) values.add(v);
  }
  return total + values.bytes();
}

}  // namespace qdb::session
