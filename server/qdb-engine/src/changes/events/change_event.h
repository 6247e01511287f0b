// change_event.h: the vocabulary of change events: ChangeEvent as a reader
// receives it, the EventContext through which events name tokens and
// resolve tables, and the small builders of event maps shared by commit
// events and element snapshots.
//
// An event map is a Map value with a "type" ("node.created",
// "rel.property.set", "table.row.put", "schema", "node.snapshot", ...) and
// the keys of its type. Elements are named by the decimal text of their id,
// tokens by name ("?" for an id the tables do not name). The commit map
// ("commitTimeMs", "user", "txMetadata", "recovered") is shared by the
// events of one commit and kept beside each event map.
//
// Pure functions; a context must not change during a call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/mutation.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

struct ChangeEvent {
  std::string change_id;  // 40 hex digits: epoch, position, index
  std::uint64_t position = 0;
  std::uint32_t index = 0;  // 4294967294 for a place that does not fit
  bool last_in_commit = false;
  Value event;
  Value commit;
  Value payload_parts;  // {before, after, keys} of the event's element, or Null
};

// What events read of the database they come from.
class EventContext {
 public:
  virtual ~EventContext() = default;
  // "?" for an id the tables do not name.
  virtual std::string label_name(LabelId id) const = 0;
  virtual std::string rel_type_name(RelTypeId id) const = 0;
  virtual std::string prop_key_name(PropKeyId id) const = 0;
  // The keys that identify nodes of the label (its unique and node-key
  // constraints), ascending without duplicates.
  virtual std::vector<PropKeyId> label_key_properties(LabelId label) const = 0;
  // The node and property holding a table, when the table resolves.
  struct TableOwner {
    NodeId node;
    PropKeyId key;
  };
  virtual std::optional<TableOwner> table_owner(std::uint64_t table) const = 0;
  // A stored row as (column name, value) pairs in column order, the row
  // number of a table without a primary key left out; none when the table
  // or its schema does not resolve or the row does not decode.
  virtual std::optional<std::vector<std::pair<std::string, Value>>> table_row(
      std::uint64_t table, std::span<const std::uint8_t> pk, std::span<const std::uint8_t> row) const = 0;
};

// A context that names nothing ("?") and resolves no table.
const EventContext& empty_event_context();

// The decimal text of an id, as a String value.
Value id_text(std::uint64_t id);
Value label_name_list(const EventContext& ctx, std::span<const LabelId> labels);
// Keys ordered; the later of two equal keys wins.
Value map_from_entries(std::vector<MapEntry> entries);
// A property map of (key, value) pairs; later pairs win over earlier ones
// of the same name.
Value property_map(const EventContext& ctx, std::span<const PropertyEntry> props);
Value property_map(const EventContext& ctx, std::span<const std::pair<PropKeyId, Value>> props);
// A full relationship map: "type", "elementId", "relType", "start", "end",
// "properties".
Value rel_event_map(const EventContext& ctx, std::string_view type, RelId rel, RelTypeId type_id, NodeId start,
                    NodeId end, Value properties);
// The snapshot maps of one element.
Value node_snapshot_map(const EventContext& ctx, NodeId node, std::span<const LabelId> labels,
                        std::span<const std::pair<PropKeyId, Value>> props);
Value rel_snapshot_map(const EventContext& ctx, RelId rel, RelTypeId type, NodeId start, NodeId end,
                       std::span<const std::pair<PropKeyId, Value>> props);

}  // namespace qdb
