/*
 * Turns ids, labels and properties into String, List and Map values, asking an EventContext for
 * the name of each token on the way. The maps all go through map_from_entries, so key order and
 * duplicate handling are settled in one place. The relationship snapshot is rel_event_map with
 * another type, which keeps its keys equal to those of full relationship events.
 */
#include "changes/events/change_event.h"

#include <fmt/format.h>

namespace qdb {
namespace {

// Holds no state, so the one instance behind empty_event_context can serve all callers.
class EmptyContext final : public EventContext {
 public:
  std::string label_name(LabelId) const override { return "?"; }
  std::string rel_type_name(RelTypeId) const override { return "?"; }
  std::string prop_key_name(PropKeyId) const override { return "?"; }
  std::vector<PropKeyId> label_key_properties(LabelId) const override { return {}; }
  std::optional<TableOwner> table_owner(std::uint64_t) const override { return std::nullopt; }
  std::optional<std::vector<std::pair<std::string, Value>>> table_row(std::uint64_t, std::span<const std::uint8_t>,
                                                                      std::span<const std::uint8_t>) const override {
    return std::nullopt;
  }
};

}  // namespace

const EventContext& empty_event_context() {
  // Built on the first call, which C++ makes safe under concurrent first calls; the reference
  // stays valid until static destruction.
  static const EmptyContext ctx;
  return ctx;
}

// Text keeps the full unsigned range: 18446744073709551615 would not fit a signed 64-bit integer.
Value id_text(std::uint64_t id) { return Value::string(fmt::format("{}", id)); }

Value label_name_list(const EventContext& ctx, std::span<const LabelId> labels) {
  std::vector<Value> names;
  names.reserve(labels.size());
  for (const LabelId l : labels) names.push_back(Value::string(ctx.label_name(l)));
  return Value::list(std::move(names));
}

Value map_from_entries(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

// Entries are keyed by name, not id, so two ids that both resolve to "?" share one entry and the
// later value stays.
Value property_map(const EventContext& ctx, std::span<const PropertyEntry> props) {
  std::vector<MapEntry> entries;
  entries.reserve(props.size());
  for (const PropertyEntry& p : props) entries.push_back({ctx.prop_key_name(p.key), p.value});
  return map_from_entries(std::move(entries));
}

Value property_map(const EventContext& ctx, std::span<const std::pair<PropKeyId, Value>> props) {
  std::vector<MapEntry> entries;
  entries.reserve(props.size());
  for (const auto& [k, v] : props) entries.push_back({ctx.prop_key_name(k), v});
  return map_from_entries(std::move(entries));
}

Value rel_event_map(const EventContext& ctx, std::string_view type, RelId rel, RelTypeId type_id, NodeId start,
                    NodeId end, Value properties) {
  return map_from_entries({{"type", Value::string(type)},
                           {"elementId", id_text(rel.value)},
                           {"relType", Value::string(ctx.rel_type_name(type_id))},
                           {"start", id_text(start.value)},
                           {"end", id_text(end.value)},
                           {"properties", std::move(properties)}});
}

// Labels keep the order of the span; an element without labels or properties gets an empty list or
// map, not Null.
Value node_snapshot_map(const EventContext& ctx, NodeId node, std::span<const LabelId> labels,
                        std::span<const std::pair<PropKeyId, Value>> props) {
  return map_from_entries({{"type", Value::string("node.snapshot")},
                           {"elementId", id_text(node.value)},
                           {"labels", label_name_list(ctx, labels)},
                           {"properties", property_map(ctx, props)}});
}

Value rel_snapshot_map(const EventContext& ctx, RelId rel, RelTypeId type, NodeId start, NodeId end,
                       std::span<const std::pair<PropKeyId, Value>> props) {
  return rel_event_map(ctx, "rel.snapshot", rel, type, start, end, property_map(ctx, props));
}

}  // namespace qdb
