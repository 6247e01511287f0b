/*
 * Adds up the heap blocks behind curves, inputs and identity entries, by capacity rather than
 * size, since unused room is held too. The sizes of nested structures are built from those of
 * their parts.
 */
#include "query/gds/schedule/schedule_memory.h"

#include <variant>

namespace qdb {
namespace {

// An unordered map's node: the next pointer, the key and the value, and the
// cached hash; its bucket pointer besides.
template <class K, class V>
constexpr std::uint64_t kMapNodeBytes = sizeof(void*) + sizeof(K) + sizeof(V) + sizeof(std::size_t);

// A capacity under 16 is taken as text kept inside the string object, with no block of its own;
// the added byte is the terminator.
std::uint64_t text_bytes(const std::string& s) { return s.capacity() < 16 ? 0 : allocation_bytes(s.capacity() + 1); }

std::uint64_t point_bytes(const std::optional<GeoPoint>& p) { return p ? vector_heap_bytes(p->coords) : 0; }

}  // namespace

std::shared_ptr<BufferReservation> new_schedule_charge() {
  // No bytes asked, so never refused.
  return std::make_shared<BufferReservation>(std::move(*reserve_gds_buffer(0)));
}

std::uint64_t identity_entry_bytes(const std::string& key) {
  return allocation_bytes(kMapNodeBytes<std::string, std::uint32_t>) + sizeof(void*) + text_bytes(key);
}

std::uint64_t curve_heap_bytes(const CostCurve& c) {
  if (const auto* p = std::get_if<CostCurve::Points>(&c.form)) {
    return vector_heap_bytes(p->points) + (p->tangents ? vector_heap_bytes(*p->tangents) : 0);
  }
  if (const auto* s = std::get_if<CostCurve::Steps>(&c.form)) return vector_heap_bytes(s->steps);
  // The remaining forms count as holding nothing on the heap.
  return 0;
}

std::uint64_t timeline_input_bytes(const TimelineInput& t) {
  return (t.windows ? vector_heap_bytes(*t.windows) : 0) + point_bytes(t.location);
}

std::uint64_t task_input_bytes(const TaskInput& t) {
  std::uint64_t n = vector_heap_bytes(t.participants) + vector_heap_bytes(t.needs) + point_bytes(t.location);
  // The needs block counted above covers the records only; each record's candidate list is a
  // further block.
  for (const NeedInput& need : t.needs) n += vector_heap_bytes(need.candidates);
  if (t.kind) n += text_bytes(*t.kind);
  if (t.baselineResources) n += vector_heap_bytes(*t.baselineResources);
  if (t.lateCurve) n += curve_heap_bytes(*t.lateCurve);
  if (t.earlyCurve) n += curve_heap_bytes(*t.earlyCurve);
  return n;
}

}  // namespace qdb
