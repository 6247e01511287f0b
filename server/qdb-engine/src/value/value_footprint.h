// value_footprint.h: the heap bytes values really occupy: every payload and
// record a value owns, each as the heap rounds its block. Budgets that must
// match the process's memory count with it; value_heap_size, a cheaper
// estimate, serves the stores. Pure; a counter belongs to one thread.
//
// A value's own 16 bytes are not its footprint: the array that holds it
// counts them. A payload held by several values (a parameter returned on
// every row, an interned property text) is counted once per counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "util/byte_budget.h"
#include "value/value.h"

namespace qdb {

// The blocks of one payload or record, as the value constructors allocate
// them: the conversions that build values charge these before building.
inline std::uint64_t text_payload_bytes(std::size_t n) { return allocation_bytes(sizeof(BytesPayload) + n); }
inline std::uint64_t list_payload_bytes(std::size_t n) {
  return allocation_bytes(sizeof(ListPayload)) + (n != 0 ? allocation_bytes(n * sizeof(Value)) : 0);
}
inline std::uint64_t map_payload_bytes(std::size_t n) {
  return allocation_bytes(sizeof(MapPayload)) + (n != 0 ? allocation_bytes(n * sizeof(MapEntry)) : 0);
}
// The heap block of a std::string of capacity n: none while it fits inline.
inline std::uint64_t string_heap_bytes(std::size_t n) { return n < 16 ? 0 : allocation_bytes(n + 1); }
inline std::uint64_t point_record_bytes(std::size_t coords) {
  return allocation_bytes(sizeof(GeoPoint)) + (coords != 0 ? allocation_bytes(coords * sizeof(double)) : 0);
}

class FootprintCounter {
 public:
  // Adds what v holds beyond its own 16 bytes, down to every element.
  void add(const Value& v);
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend std::uint64_t owned_footprint(const Value& v);
  void add_node(const Value& v);

  // Payloads with more than one holder that were counted already.
  std::unordered_set<const void*> shared_;
  std::uint64_t bytes_ = 0;
};

// A fresh counter over one value.
std::uint64_t value_footprint(const Value& v);

// What v alone holds: its payload when no other value shares it, and so on
// down the elements only it holds. What is shared belongs to others too and
// stays with them when v goes, so it is not counted. Walks only lists and
// maps that v alone holds.
std::uint64_t owned_footprint(const Value& v);

}  // namespace qdb
