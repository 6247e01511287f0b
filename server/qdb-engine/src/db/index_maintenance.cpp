// Index maintenance on writes: every property, label and deletion change
// updates the entries of each secondary index it touches, in the same apply
// step as the change itself, so indexes never need a rebuild at commit. The
// database finds what changed; the index kinds decide what their entries
// become.
#include <algorithm>

#include "db/apply.h"
#include "db/contents.h"
#include "db/database.h"
#include "db/indexed_graph.h"
#include "paged/paged_graph.h"
#include "query/control/query_control.h"

namespace qdb {

// ---- the stores as the index kinds read them ---------------------------------------

Result<std::vector<NodeId>> DatabaseIndexedGraph::nodes_with_label(LabelId label) const {
  const DatabaseContents& c = *db_.c_;
  std::vector<NodeId> out;
  if (c.paged_ == nullptr) {
    // A label no node ever carried has no scan at all.
    auto it = c.label_index_.scan(label);
    NodeId n;
    while (it != nullptr && it->next(n)) out.push_back(n);
    return out;
  }
  // The label's bitmap names its live nodes, ascending: no record is read.
  BitmapCursor cursor = c.paged_->token_bitmap(BitmapFamily::Label, label.value);
  while (const auto id = cursor.next()) out.push_back(NodeId(*id));
  if (cursor.error()) {
    db_.note_read_failure();
    return Unexpected(*cursor.error());
  }
  return out;
}

Result<std::optional<Value>> DatabaseIndexedGraph::node_property(NodeId node, PropKeyId key) const {
  return db_.read_node_property(node, key);
}

Result<std::vector<PropertyEntry>> DatabaseIndexedGraph::node_properties(NodeId node) const {
  return db_.read_properties(OwnerKind::Node, node.value);
}

Result<std::vector<RelId>> DatabaseIndexedGraph::rels_of_type(RelTypeId type) const {
  const DatabaseContents& c = *db_.c_;
  std::vector<RelId> out;
  if (c.paged_ != nullptr) {
    BitmapCursor cursor = c.paged_->token_bitmap(BitmapFamily::Type, type.value);
    while (const auto id = cursor.next()) out.push_back(RelId(*id));
    if (cursor.error()) {
      db_.note_read_failure();
      return Unexpected(*cursor.error());
    }
    return out;
  }
  std::vector<RelId> rels;
  c.graph_.collect_live_rel_ids(rels);
  for (RelId r : rels) {
    const RelRecord rec = QDB_TRY(c.graph_.rel_record(r));
    if (rec.type == type) out.push_back(r);
  }
  return out;
}

Result<> DatabaseIndexedGraph::check_stop() const { return check_query_control(); }

Result<std::optional<Value>> DatabaseIndexedGraph::rel_property(RelId rel, PropKeyId key) const {
  return db_.read_rel_property(rel, key);
}

// ---- upkeep ------------------------------------------------------------------------------

void Database::refresh_indexed_keys() { c_->indexed_prop_keys_ = c_->index_kinds_.node_property_keys(); }

void Database::collect_index_repairs() {
  for (EngineError& e : c_->index_kinds_.take_repairs()) c_->index_repairs_.push_back(std::move(e));
}

Result<bool> Applier::has_indexed_property(NodeId node) {
  if (c_->indexed_prop_keys_.empty()) return false;
  QDB_TRY(c_->graph_.node_record(node));
  if (c_->paged_ != nullptr) {
    auto keys = c_->paged_->property_keys(EntityKind::Node, node.value);
    if (!keys) {
      // Answering false would leave the node's entries behind.
      c_->paged_->note_scan_error(keys.error());
      return Unexpected(std::move(keys.error()));
    }
    return std::any_of(keys->begin(), keys->end(),
                       [&](std::uint32_t k) { return c_->indexed_prop_keys_.contains(PropKeyId(k)); });
  }
  for (PropKeyId k : c_->indexed_prop_keys_) {
    if (c_->property_store_->contains_key(OwnerKind::Node, node.value, k)) return true;
  }
  return false;
}

Result<> Applier::reindex_node_prop(NodeId node, PropKeyId key, const std::optional<Value>& old_value,
                                    const std::optional<Value>& new_value) {
  // Writes of keys no index covers do no index work at all.
  if (!c_->indexed_prop_keys_.contains(key)) return {};
  // The record's own labels, not a copy: the index kinds change no node.
  const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
  const DatabaseIndexedGraph graph(db_);
  NodeProperties props(graph, node);
  return c_->index_kinds_.node_property_changed(
      NodePropertyChange{node, rec.labels(), key, old_value, new_value, props});
}

Result<> Applier::index_node_under_label(NodeId node, LabelId label) {
  if (!QDB_TRY(has_indexed_property(node))) return {};
  const std::vector<PropertyEntry> props = QDB_TRY(db_.read_properties(OwnerKind::Node, node.value));
  return c_->index_kinds_.node_label_added(node, label, props);
}

Result<> Applier::unindex_node_label(NodeId node, LabelId label) {
  if (!QDB_TRY(has_indexed_property(node))) return {};
  const std::vector<PropertyEntry> props = QDB_TRY(db_.read_properties(OwnerKind::Node, node.value));
  return c_->index_kinds_.node_label_removed(node, label, props);
}

Result<> Applier::unindex_rel(RelId rel) {
  if (!c_->index_kinds_.any_index(IndexTarget::Relationships)) return {};
  auto rec = c_->graph_.rel_record(rel);
  if (!rec) {
    // A failed read would leave stale entries behind: the storage guard must
    // refuse further work rather than let queries see them.
    if (rec.error().kind() != EngineError::Kind::RelNotFound) {
      if (c_->paged_ != nullptr) c_->paged_->note_scan_error(rec.error());
      db_.note_read_failure();
    }
    return {};
  }
  std::vector<PropKeyId> keys;
  if (c_->paged_ != nullptr) {
    auto got = c_->paged_->property_keys(EntityKind::Rel, rel.value);
    if (!got) {
      c_->paged_->note_scan_error(got.error());
      return {};
    }
    for (std::uint32_t k : *got) keys.push_back(PropKeyId(k));
  } else {
    keys = c_->property_store_->keys_of(OwnerKind::Rel, rel.value);
  }
  for (PropKeyId k : keys) {
    if (!c_->index_kinds_.indexes_rel_property(rec->type, k)) continue;
    const std::optional<Value> v = QDB_TRY(db_.read_rel_property(rel, k));
    if (v) QDB_TRY(c_->index_kinds_.rel_property_changed(rel, rec->type, k, v, std::nullopt));
  }
  return {};
}

}  // namespace qdb
