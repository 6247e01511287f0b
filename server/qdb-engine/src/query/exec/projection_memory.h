// projection_memory.h: the memory a projection holds on top of its input
// rows (groups, DISTINCT rows, sort keys), weighed roughly and held against
// the cap that projection_memory_cap (projection.h) sets and the statement's
// memory budget. For the files of the projection alone; a tally belongs to
// one projection and is not thread-safe.
#pragma once

#include <cstdint>

#include "query/control/query_memory.h"
#include "query/exec/binding/row.h"
#include "query/exec/projected_cells.h"
#include "query/exec/projection.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec::projecting {

// A rough size: the value itself and the payload it owns, nested containers
// counted a few levels deep (deeper ones by their entry count).
std::uint64_t approx_bytes(const Value& v, int depth = 0);
inline std::uint64_t approx_bytes(const RowValue& c) {
  return c.is_value() ? approx_bytes(c.value()) : sizeof(RowValue);
}
inline std::uint64_t approx_bytes(const Cells& cs) {
  std::uint64_t n = 0;
  for (const RowValue& c : cs) n += approx_bytes(c);
  return n;
}
// What a hash set of cells (a DISTINCT over finished rows, an aggregate's
// distinct arguments) holds per entry beside the cells' values: its node,
// the cells' own block, its share of the buckets.
inline constexpr std::uint64_t kSetEntryBytes = 96;
// What a DISTINCT row kept as rows come holds beside its cells' values: the
// cells' block, its record in the rows (twice, as their array doubles) and
// its share of the index (a half-full table, and the next while it grows).
std::uint64_t kept_distinct_row_bytes(const Cells& cells);

// What a new group holds beside its keys' values: its keys' block, its
// record in the groups (twice, as their array doubles), its aggregates'
// block and its share of the index. `aggregates`: how many it keeps.
std::uint64_t new_group_bytes(const Cells& keys, std::size_t aggregates);

// A row kept whole: its own record and its cells; the values they hold are
// counted where they were built.
inline std::uint64_t held_row_bytes(const Row& row) { return sizeof(Row) + row.size() * sizeof(RowCell); }

// What grouping, DISTINCT or a sort holds; past the cap the statement fails
// rather than taking the process's memory. The same bytes are charged to
// the statement's memory budget until the projection is dropped.
class MemoryTally {
 public:
  explicit MemoryTally(const char* what)
      : what_(what), cap_(projection_memory_cap()), charge_(query_memory_charge()) {}
  Result<> add(std::uint64_t bytes) {
    used_ += bytes;
    if (used_ > cap_) {
      return Unexpected(query_error("{} needs more than the {} MiB a query may hold; narrow the input rows",
                                    what_, cap_ >> 20));
    }
    return charge_query_memory(charge_, bytes);
  }
  std::uint64_t used() const { return used_; }

 private:
  const char* what_;
  std::uint64_t cap_;
  std::uint64_t used_ = 0;
  ByteCharge charge_;
};

}  // namespace qdb::exec::projecting
