/*
 * Adds up the heap blocks behind a value, using the header's block formulas. One step charges a
 * single value's own payload or record, never its elements; two walks around it choose which
 * values reach that step, pushing list elements and map values onto an explicit stack. The
 * counting walk charges a payload with several holders once for the counter's lifetime. The owning
 * walk stops at a shared payload and charges nothing for it.
 */
#include "value/value_footprint.h"

#include <limits>
#include <vector>

namespace qdb {

namespace {

// The address that stands for a shared payload: each payload has its own.
const void* payload_identity(const Value& v) {
  // Kinds without a case give null, which add takes as no identity: such a value is charged at
  // each meeting, even when shared.
  switch (v.kind()) {
    case Value::Kind::String:
      return v.as_string().data();
    case Value::Kind::Bytes:
      return v.as_bytes().data();
    case Value::Kind::List:
      return v.as_list().data();
    case Value::Kind::Map:
      return &v.as_map();
    case Value::Kind::Spatial:
      return &v.as_spatial();
    case Value::Kind::Table:
      return &v.as_table();
    default:
      return nullptr;
  }
}

}  // namespace

void FootprintCounter::add_node(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::String:
      bytes_ += text_payload_bytes(v.as_string().size());
      return;
    case K::Bytes:
      bytes_ += text_payload_bytes(v.as_bytes().size());
      return;
    case K::List:
      // Capacity, not size: room reserved but unused is still on the heap.
      bytes_ += list_payload_bytes(v.list_capacity());
      return;
    case K::Map:
      bytes_ += map_payload_bytes(v.as_map().entries().capacity());
      // The entries block already holds the key objects; a key adds a block only when too long to
      // sit inline: capacity 15 adds nothing, 16 a block for 17 bytes.
      for (const auto& e : v.as_map()) bytes_ += string_heap_bytes(e.key.capacity());
      return;
    case K::Point:
      bytes_ += point_record_bytes(v.as_point().coords.size());
      return;
    case K::Spatial:
      bytes_ += allocation_bytes(sizeof(SpatialPayload)) + text_payload_bytes(v.as_spatial().wkb.size());
      return;
    case K::DateTime:
      bytes_ += allocation_bytes(sizeof(DateTimeVal));
      return;
    case K::Duration:
      bytes_ += allocation_bytes(sizeof(DurationVal));
      return;
    case K::Decimal: {
      const __int128 coef = v.as_decimal().coef;
      // A coefficient that fits 64 bits adds nothing; 2^63 is the first positive one charged a
      // record.
      if (coef < std::numeric_limits<std::int64_t>::min() || coef > std::numeric_limits<std::int64_t>::max()) {
        bytes_ += allocation_bytes(sizeof(DecimalVal));
      }
      return;
    }
    case K::Table: {
      bytes_ += allocation_bytes(sizeof(TablePayload));
      if (const auto* typed = std::get_if<TableVal::OfType>(&v.as_table().form)) {
        bytes_ += string_heap_bytes(typed->name.capacity());
      }
      return;
    }
    default:
      return;
  }
}

// Iterative: nesting is bounded where values are read, but a walk need not
// rely on that.
void FootprintCounter::add(const Value& root) {
  // Most values hold nothing to walk: no list of them to visit is built.
  if (!root.is(Value::Kind::List) && !root.is(Value::Kind::Map)) {
    if (root.share_count() > 1) {
      const void* id = payload_identity(root);
      if (id != nullptr && !shared_.insert(id).second) return;
    }
    add_node(root);
    return;
  }
  std::vector<const Value*> todo = {&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->share_count() > 1) {
      // A repeat skips the elements too, as the first meeting charged them: a list holding one
      // shared string twice costs its own blocks plus one string.
      const void* id = payload_identity(*v);
      if (id != nullptr && !shared_.insert(id).second) continue;
    }
    add_node(*v);
    if (v->is(Value::Kind::List)) {
      for (const Value& item : v->as_list()) todo.push_back(&item);
    } else if (v->is(Value::Kind::Map)) {
      for (const auto& e : v->as_map()) todo.push_back(&e.value);
    }
  }
}

std::uint64_t owned_footprint(const Value& root) {
  using K = Value::Kind;
  const auto owned = [](const Value& v) { return v.share_count() <= 1; };
  switch (root.kind()) {
    case K::Null:
    case K::Bool:
    case K::Int:
    case K::Float:
    case K::Date:
    case K::LocalTime:
    case K::Time:
    case K::LocalDateTime:
      return 0;
    case K::String:
      return owned(root) ? text_payload_bytes(root.as_string().size()) : 0;
    case K::Bytes:
      return owned(root) ? text_payload_bytes(root.as_bytes().size()) : 0;
    default:
      break;
  }
  FootprintCounter c;
  std::vector<const Value*> todo = {&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    // Whatever lies below a shared value stays alive with its other holders, so the descent ends
    // here even if an element has a single holder.
    if (!owned(*v)) continue;
    c.add_node(*v);
    if (v->is(Value::Kind::List)) {
      for (const Value& item : v->as_list()) todo.push_back(&item);
    } else if (v->is(Value::Kind::Map)) {
      for (const auto& e : v->as_map()) todo.push_back(&e.value);
    }
  }
  return c.bytes();
}

std::uint64_t value_footprint(const Value& v) {
  FootprintCounter c;
  c.add(v);
  return c.bytes();
}

}  // namespace qdb
