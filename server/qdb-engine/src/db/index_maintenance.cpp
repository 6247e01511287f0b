// Index maintenance on writes: every property, label and deletion change
// updates the entries of each secondary index it touches, in the same apply
// step as the change itself, so indexes never need a rebuild at commit.
#include <algorithm>

#include "db/database.h"
#include "db/contents.h"
#include "paged/paged_graph.h"

namespace qdb {
namespace {

// The tuple of a composite index from the node's properties, or none when the
// node lacks one of its keys. `key`/`replacement` stand in for the current
// value of that key (the old value of a change).
std::optional<std::vector<Value>> composite_tuple(std::span<const PropKeyId> keys,
                                                  const std::vector<PropertyEntry>& props, PropKeyId key,
                                                  const std::optional<Value>* replacement) {
  std::vector<Value> tuple;
  tuple.reserve(keys.size());
  for (PropKeyId k : keys) {
    if (replacement != nullptr && k == key) {
      if (!*replacement) return std::nullopt;
      tuple.push_back(**replacement);
      continue;
    }
    auto it = std::find_if(props.begin(), props.end(), [&](const PropertyEntry& e) { return e.key == k; });
    if (it == props.end()) return std::nullopt;
    tuple.push_back(it->value);
  }
  return tuple;
}

bool contains_key(std::span<const PropKeyId> keys, PropKeyId key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::optional<std::vector<std::string>> fulltext_value_tokens(const Value& value) {
  if (value.kind() == Value::Kind::String) return fulltext_tokens(value.as_string());
  if (value.kind() != Value::Kind::List) return std::nullopt;
  std::vector<std::string> out;
  bool any_string = false;
  for (const Value& e : value.as_list()) {
    if (e.kind() != Value::Kind::String) continue;
    any_string = true;
    std::vector<std::string> t = fulltext_tokens(e.as_string());
    out.insert(out.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
  }
  if (!any_string) return std::nullopt;
  return out;
}

void Database::refresh_indexed_keys() {
  std::set<PropKeyId> keys;
  auto pair_keys = [&](const LabelPropKey& k) { keys.insert(k.prop); };
  c_->hash_indexes_.for_each_index_key(pair_keys);
  c_->range_indexes_.for_each_index_key(pair_keys);
  c_->element_indexes_.for_each_index_key(pair_keys);
  c_->fulltext_indexes_.for_each_index_key(pair_keys);
  auto list_keys = [&](const CompositeIndexKey& k) { keys.insert(k.props.begin(), k.props.end()); };
  c_->composite_indexes_.for_each_index_key(list_keys);
  c_->composite_range_indexes_.for_each_index_key(list_keys);
  for (const PointIndexDef& d : c_->point_indexes_.point_index_defs()) keys.insert(d.key);
  for (const VectorIndexDef& d : vector_index_defs(c_->vector_indexes_)) keys.insert(d.property);
  // The spatial index set adds its keys here when it joins.
  c_->indexed_prop_keys_ = std::move(keys);
}

Result<bool> Database::has_indexed_property(NodeId node) {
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

Result<> Database::reindex_node_prop(NodeId node, PropKeyId key, const std::optional<Value>& old_value,
                                     const std::optional<Value>& new_value) {
  if (!c_->indexed_prop_keys_.contains(key)) return {};
  std::vector<LabelId> labels;
  {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
    labels.assign(rec.labels().begin(), rec.labels().end());
  }
  for (LabelId l : labels) {
    if (old_value) {
      c_->hash_indexes_.hash_remove(l, key, *old_value, node);
      c_->range_indexes_.range_remove(l, key, *old_value, node);
      c_->element_indexes_.element_remove(l, key, *old_value, node);
    }
    if (new_value) {
      QDB_TRY(c_->hash_indexes_.hash_insert(l, key, *new_value, node));
      QDB_TRY(c_->range_indexes_.range_insert(l, key, *new_value, node));
      QDB_TRY(c_->element_indexes_.element_insert(l, key, *new_value, node));
    }
  }
  if (c_->composite_indexes_.index_count() == 0 && c_->composite_range_indexes_.index_count() == 0) return {};
  const std::vector<PropertyEntry> props = QDB_TRY(read_properties(OwnerKind::Node, node.value));
  auto update = [&](auto& set, auto remove, auto insert) -> Result<> {
    std::vector<CompositeIndexKey> hit;
    set.for_each_index_key([&](const CompositeIndexKey& k) {
      if (contains_key(k.props, key) && std::find(labels.begin(), labels.end(), k.label) != labels.end()) {
        hit.push_back(k);
      }
    });
    for (const CompositeIndexKey& k : hit) {
      if (old_value) {
        if (auto t = composite_tuple(k.props, props, key, &old_value)) (set.*remove)(k.label, k.props, *t, node);
      }
      if (new_value) {
        if (auto t = composite_tuple(k.props, props, key, nullptr)) QDB_TRY((set.*insert)(k.label, k.props, *t, node));
      }
    }
    return {};
  };
  QDB_TRY(update(c_->composite_indexes_, &CompositeIndexSet::composite_remove, &CompositeIndexSet::composite_insert));
  QDB_TRY(update(c_->composite_range_indexes_, &CompositeRangeIndexSet::composite_range_remove,
                 &CompositeRangeIndexSet::composite_range_insert));
  return {};
}

Result<> Database::reindex_node_prop_fulltext(NodeId node, PropKeyId key, const std::optional<Value>& old_value,
                                              const std::optional<Value>& new_value) {
  if (!c_->indexed_prop_keys_.contains(key) || c_->fulltext_indexes_.index_count() == 0) return {};
  std::vector<LabelId> labels;
  {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
    labels.assign(rec.labels().begin(), rec.labels().end());
  }
  const auto old_terms = old_value ? fulltext_value_tokens(*old_value) : std::nullopt;
  const auto new_terms = new_value ? fulltext_value_tokens(*new_value) : std::nullopt;
  for (LabelId l : labels) {
    if (!c_->fulltext_indexes_.has_fulltext_index(l, key)) continue;
    if (old_terms) QDB_TRY(c_->fulltext_indexes_.fulltext_remove_document(l, key, node, *old_terms));
    if (new_terms) QDB_TRY(c_->fulltext_indexes_.fulltext_index_document(l, key, node, *new_terms));
  }
  return {};
}

Result<> Database::reindex_node_prop_spatial(NodeId node, PropKeyId key, const std::optional<Value>& new_value) {
  if (!c_->indexed_prop_keys_.contains(key) || (c_->point_indexes_.index_count() == 0 && c_->vector_indexes_.index_count() == 0)) {
    return {};
  }
  std::vector<LabelId> labels;
  {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
    labels.assign(rec.labels().begin(), rec.labels().end());
  }
  for (LabelId l : labels) {
    // Once per (label, key): each call serves every vector index on it.
    revector_node_prop(node, l, key, new_value);
    QDB_TRY(c_->point_indexes_.point_index_remove(l, key, node));
    if (new_value && new_value->kind() == Value::Kind::Point) {
      QDB_TRY(c_->point_indexes_.point_index_insert(l, key, node, new_value->as_point()));
    }
    // Spatial (shape) indexes: remove and insert once per label here.
  }
  return {};
}

Result<> Database::index_node_under_label(NodeId node, LabelId label) {
  if (!QDB_TRY(has_indexed_property(node))) return {};
  const std::vector<PropertyEntry> props = QDB_TRY(read_properties(OwnerKind::Node, node.value));
  for (const PropertyEntry& p : props) {
    QDB_TRY(c_->hash_indexes_.hash_insert(label, p.key, p.value, node));
    QDB_TRY(c_->range_indexes_.range_insert(label, p.key, p.value, node));
    QDB_TRY(c_->element_indexes_.element_insert(label, p.key, p.value, node));
  }
  auto post = [&](auto& set, auto insert) -> Result<> {
    std::vector<CompositeIndexKey> hit;
    set.for_each_index_key([&](const CompositeIndexKey& k) {
      if (k.label == label) hit.push_back(k);
    });
    for (const CompositeIndexKey& k : hit) {
      if (auto t = composite_tuple(k.props, props, PropKeyId(0), nullptr)) {
        QDB_TRY((set.*insert)(k.label, k.props, *t, node));
      }
    }
    return {};
  };
  QDB_TRY(post(c_->composite_indexes_, &CompositeIndexSet::composite_insert));
  QDB_TRY(post(c_->composite_range_indexes_, &CompositeRangeIndexSet::composite_range_insert));
  return {};
}

Result<> Database::unindex_node_label(NodeId node, LabelId label) {
  if (!QDB_TRY(has_indexed_property(node))) return {};
  const std::vector<PropertyEntry> props = QDB_TRY(read_properties(OwnerKind::Node, node.value));
  for (const PropertyEntry& p : props) {
    c_->hash_indexes_.hash_remove(label, p.key, p.value, node);
    c_->range_indexes_.range_remove(label, p.key, p.value, node);
    c_->element_indexes_.element_remove(label, p.key, p.value, node);
  }
  auto drop = [&](auto& set, auto remove) {
    std::vector<CompositeIndexKey> hit;
    set.for_each_index_key([&](const CompositeIndexKey& k) {
      if (k.label == label) hit.push_back(k);
    });
    for (const CompositeIndexKey& k : hit) {
      if (auto t = composite_tuple(k.props, props, PropKeyId(0), nullptr)) (set.*remove)(k.label, k.props, *t, node);
    }
  };
  drop(c_->composite_indexes_, &CompositeIndexSet::composite_remove);
  drop(c_->composite_range_indexes_, &CompositeRangeIndexSet::composite_range_remove);
  return {};
}

Result<> Database::fulltext_node_under_label(NodeId node, LabelId label) {
  if (c_->fulltext_indexes_.index_count() == 0 || !QDB_TRY(has_indexed_property(node))) return {};
  const std::vector<PropertyEntry> props = QDB_TRY(read_properties(OwnerKind::Node, node.value));
  for (const PropertyEntry& p : props) {
    if (!c_->fulltext_indexes_.has_fulltext_index(label, p.key)) continue;
    if (auto terms = fulltext_value_tokens(p.value)) {
      QDB_TRY(c_->fulltext_indexes_.fulltext_index_document(label, p.key, node, *terms));
    }
  }
  return {};
}

Result<> Database::unfulltext_node_under_label(NodeId node, LabelId label) {
  if (c_->fulltext_indexes_.index_count() == 0 || !QDB_TRY(has_indexed_property(node))) return {};
  const std::vector<PropertyEntry> props = QDB_TRY(read_properties(OwnerKind::Node, node.value));
  for (const PropertyEntry& p : props) {
    if (!c_->fulltext_indexes_.has_fulltext_index(label, p.key)) continue;
    if (auto terms = fulltext_value_tokens(p.value)) {
      QDB_TRY(c_->fulltext_indexes_.fulltext_remove_document(label, p.key, node, *terms));
    }
  }
  return {};
}

Result<> Database::spatial_node_under_label(NodeId node, LabelId label) {
  if ((c_->point_indexes_.index_count() == 0 && c_->vector_indexes_.index_count() == 0) || !QDB_TRY(has_indexed_property(node))) {
    return {};
  }
  const std::vector<PropertyEntry> props = QDB_TRY(read_properties(OwnerKind::Node, node.value));
  for (const PropertyEntry& p : props) {
    // Spatial (shape) indexes on (label, key) take the value here when their
    // set joins.
    if (c_->indexed_prop_keys_.contains(p.key)) revector_node_prop(node, label, p.key, p.value);
    if (p.value.kind() == Value::Kind::Point) {
      QDB_TRY(c_->point_indexes_.point_index_insert(label, p.key, node, p.value.as_point()));
    }
  }
  return {};
}

Result<> Database::unspatial_node_under_label(NodeId node, LabelId label) {
  if ((c_->point_indexes_.index_count() == 0 && c_->vector_indexes_.index_count() == 0) || !QDB_TRY(has_indexed_property(node))) {
    return {};
  }
  const std::vector<PropKeyId> keys = QDB_TRY(read_prop_keys(OwnerKind::Node, node.value));
  for (PropKeyId k : keys) {
    if (c_->indexed_prop_keys_.contains(k)) revector_node_prop(node, label, k, std::nullopt);
    QDB_TRY(c_->point_indexes_.point_index_remove(label, k, node));
  }
  return {};
}

Result<> Database::unindex_rel(RelId rel) {
  if (c_->rel_indexes_.index_count() == 0) return {};
  auto rec = c_->graph_.rel_record(rel);
  if (!rec) {
    // A failed read would leave stale entries behind: the storage guard must
    // refuse further work rather than let queries see them.
    if (rec.error().kind() != EngineError::Kind::RelNotFound) {
      if (c_->paged_ != nullptr) c_->paged_->note_scan_error(rec.error());
      note_read_failure();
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
    if (!c_->rel_indexes_.has_rel_index(rec->type, k)) continue;
    const std::optional<Value> v = QDB_TRY(read_rel_property(rel, k));
    if (v) c_->rel_indexes_.rel_remove(rec->type, k, *v, rel);
  }
  return {};
}

}  // namespace qdb
