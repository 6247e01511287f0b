/*
 * Builds the map form of a node or relationship by reading it through the transaction view.
 * element_to_map picks the builder by the kind of the cell; each builder reads the element itself
 * first, so a failed read returns its error before any map is made. Properties go in first and the
 * reserved keys after them, which is why add_properties must hold back names that would collide.
 * The label and record readers are also usable alone, for callers that need one field and not the
 * map.
 */
#include "query/exec/element_map.h"

#include <algorithm>

#include "query/profile/query_profile.h"

namespace qdb::exec {
namespace {

Value id_value(std::uint64_t id) { return Value::integer(static_cast<std::int64_t>(id)); }

bool is_reserved_key(std::string_view key) {
  return key == kIdKey || key == kLabelsKey || key == kTypeKey || key == kStartKey || key == kEndKey;
}

// Properties in ascending key id order (stable), those with a name only. A
// property named like a reserved key stays out: the element's own keys
// replace those it writes, and one it does not write (a relationship's
// "_labels", a node's "_type") would make the map pass for another kind of
// element.
void add_properties(const TxView& view, std::vector<std::pair<PropKeyId, Value>> props,
                    std::vector<MapEntry>& entries) {
  std::ranges::stable_sort(props, {}, [](const auto& p) { return p.first.value; });
  for (auto& [key, value] : props) {
    const std::string* name = view.prop_key_name(key);
    // The list was passed by value, so its values are moved out instead of copied.
    if (name != nullptr && !is_reserved_key(*name)) entries.push_back(MapEntry{*name, std::move(value)});
  }
}

}  // namespace

Result<Value> node_to_map(const TxView& view, NodeId node) {
  profile_count_materialised();
  const std::vector<LabelId> labels = QDB_TRY(node_labels_of(view, node));
  auto props = QDB_TRY(node_properties_map(view, node));
  std::vector<MapEntry> entries;
  // Two extra places hold the id and the labels.
  entries.reserve(props.size() + 2);
  add_properties(view, std::move(props), entries);
  entries.push_back(MapEntry{std::string(kIdKey), id_value(node.value)});
  entries.push_back(MapEntry{std::string(kLabelsKey), label_name_list(view, labels)});
  return Value::map(ValueMap(std::move(entries)));
}

Value label_name_list(const TxView& view, std::span<const LabelId> labels) {
  std::vector<Value> names;
  names.reserve(labels.size());
  for (LabelId l : labels) {
    // An id without a name is skipped, so the list can be shorter than the labels given.
    if (const std::string* name = view.label_name(l)) names.push_back(Value::string(*name));
  }
  return Value::list(std::move(names));
}

Result<RelRecord> visible_rel_record(const TxView& view, RelId rel) {
  // Without a read context there is no visibility to apply, so the graph store answers directly
  // and its own errors pass through.
  if (!view.has_read_context()) return view.store_view().sources().graph->rel_record(rel);
  const auto seen = QDB_TRY(view.rel_record(rel));
  if (!seen) return Unexpected(EngineError::rel_not_found(rel.value));
  return *seen;
}

Result<Value> rel_to_map(const TxView& view, RelId rel) {
  profile_count_materialised();
  const RelRecord rec = QDB_TRY(visible_rel_record(view, rel));
  auto props = QDB_TRY(rel_properties_map(view, rel));
  std::vector<MapEntry> entries;
  // Four extra places hold the id, both ends and the type; the last stays unused when the type has
  // no name.
  entries.reserve(props.size() + 4);
  add_properties(view, std::move(props), entries);
  entries.push_back(MapEntry{std::string(kIdKey), id_value(rel.value)});
  entries.push_back(MapEntry{std::string(kStartKey), id_value(rec.source.value)});
  entries.push_back(MapEntry{std::string(kEndKey), id_value(rec.target.value)});
  if (const std::string* type = view.rel_type_name(rec.type)) {
    entries.push_back(MapEntry{std::string(kTypeKey), Value::string(*type)});
  }
  return Value::map(ValueMap(std::move(entries)));
}

Result<Value> element_to_map(const TxView& view, const RowValue& cell) {
  if (cell.is_node()) return node_to_map(view, cell.node_id());
  if (cell.is_rel()) return rel_to_map(view, cell.rel_id());
  return cell.value();
}

}  // namespace qdb::exec
