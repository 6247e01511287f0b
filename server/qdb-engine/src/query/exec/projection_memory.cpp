#include "query/exec/projection_memory.h"

#include <atomic>

#include "value/value_footprint.h"

namespace qdb::exec {
namespace {

std::atomic<std::uint64_t> g_memory_cap{std::uint64_t{2} << 30};

}  // namespace

void set_projection_memory_cap(std::uint64_t bytes) { g_memory_cap.store(bytes, std::memory_order_relaxed); }
std::uint64_t projection_memory_cap() { return g_memory_cap.load(std::memory_order_relaxed); }

namespace projecting {

std::uint64_t approx_bytes(const Value& v, int depth) {
  std::uint64_t n = sizeof(Value);
  switch (v.kind()) {
    // A text's payload as the heap hands it out: its header and rounding
    // weigh as much as a short text itself.
    case Value::Kind::String:
      return n + text_payload_bytes(v.as_string().size());
    case Value::Kind::Bytes:
      return n + text_payload_bytes(v.as_bytes().size());
    case Value::Kind::List: {
      const std::span<const Value> items = v.as_list();
      if (depth >= 4) return n + items.size() * sizeof(Value);
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Weighing millions of elements takes tens of milliseconds. A
        // statement that stops (cancelled, or giving way to a writer) fails
        // at its next poll, so the rest is counted by its entries alone.
        if (i % 4096 == 4095 && !poll_query_control()) return n + (items.size() - i) * sizeof(Value);
        n += approx_bytes(items[i], depth + 1);
      }
      return n;
    }
    case Value::Kind::Map:
      for (const MapEntry& e : v.as_map()) {
        n += e.key.size() + sizeof(MapEntry);
        n += depth >= 4 ? sizeof(Value) : approx_bytes(e.value, depth + 1);
      }
      return n;
    default:
      return n + 16;
  }
}

}  // namespace projecting
}  // namespace qdb::exec
