// The read side: the storage guard's checks, the stores' own reads (which
// trip the guard on a durable store's failure), guarded element reads and
// property columns, the point and full-text index queries, and unguarded
// token lookups. Nothing here reaches another part of the database.
#include <algorithm>
#include <cstdint>

#include "db/database.h"
#include "db/column_reads.h"
#include "db/contents.h"
#include "db/index_queries.h"
#include "db/storage_guard.h"
#include "paged/paged_graph.h"

namespace qdb {
namespace {

std::vector<std::string> sorted_names(const TokenTable& t) {
  std::vector<std::string> out;
  out.reserve(t.size());
  for (std::uint64_t i = 0; i < t.size(); ++i) out.push_back(t.name(static_cast<std::uint32_t>(i)));
  // Byte order: a prefix sorts before the longer name.
  std::sort(out.begin(), out.end());
  return out;
}

// The index's order is kept: nearest first, equal distances by node id.
std::vector<IndexHit> point_hits(const std::vector<PointHit>& hits) {
  std::vector<IndexHit> out;
  out.reserve(hits.size());
  for (const PointHit& h : hits) out.push_back(IndexHit{h.node, h.distance});
  return out;
}

}  // namespace

// ---- the storage guard's checks, and the stores' own reads ----

Result<> Database::check_storage_healthy() { return guard_.check(c_->paged_, c_->commit_log_.get()); }

std::string Database::label_name(LabelId id) const {
  return id.value < c_->labels_.size() ? c_->labels_.name(id.value) : std::string("?");
}

std::string Database::prop_key_name(PropKeyId id) const {
  return id.value < c_->prop_keys_.size() ? c_->prop_keys_.name(id.value) : std::string("?");
}

void Database::note_read_failure() const {
  if (c_->commit_log_ != nullptr || c_->paged_ != nullptr) guard_.mark_failed();
}

void Database::note_write_failure(const EngineError& e, std::string_view what) {
  if (c_->commit_log_ == nullptr && c_->paged_ == nullptr) return;
  if (e.kind() != EngineError::Kind::Io && e.kind() != EngineError::Kind::Corrupt) return;
  if (what.empty()) {
    guard_.mark_failed();
  } else {
    guard_.mark_failed(what, e);
  }
  // The write reports the failure; a scan that met it on the way noted it
  // for the next guarded call, which the guard's own refusal now answers.
  if (c_->paged_ != nullptr) (void)c_->paged_->take_scan_error();
}

Result<std::optional<Value>> Database::read_node_property(NodeId node, PropKeyId key) const {
  if (c_->paged_ != nullptr) {
    auto v = c_->paged_->property_value(EntityKind::Node, node.value, key.value);
    if (!v) {
      note_read_failure();
      return v;
    }
    // Deleting a node clears its properties, so a value is held only while
    // its node lives and only a miss needs the node's record (its label set
    // is not needed).
    if (!*v && !QDB_TRY(c_->graph_.paged()->read_node(node))) {
      return Unexpected(EngineError::node_not_found(node.value));
    }
    return v;
  }
  // A value is held only while its node lives, so only a miss needs the
  // node's own slot (one cache miss fewer on the hot path).
  const PropertyStore& store = *c_->property_store_;
  if (!store.is_hybrid()) {
    // The resident table answers in place: no staging, no record, no call
    // through the hybrid form's read.
    if (const Value* v = store.resident().get(OwnerKind::Node, node.value, key)) return std::optional<Value>(*v);
    if (!c_->graph_.node_exists(node)) return Unexpected(EngineError::node_not_found(node.value));
    return std::optional<Value>();
  }
  auto v = store.read_value(c_->log_reader_.get(), PropertyKey{ElementRef::node(node), key});
  if (!v) {
    if (c_->commit_log_ != nullptr) note_read_failure();
    return v;
  }
  if (!*v && !c_->graph_.node_exists(node)) return Unexpected(EngineError::node_not_found(node.value));
  return v;
}

Result<std::optional<Value>> Database::read_rel_property(RelId rel, PropKeyId key) const {
  if (c_->paged_ != nullptr) {
    auto v = c_->paged_->property_value(EntityKind::Rel, rel.value, key.value);
    if (!v) {
      note_read_failure();
      return v;
    }
    // As for nodes: deleting a relationship clears its properties.
    if (!*v) QDB_TRY(c_->graph_.rel_record(rel));
    return v;
  }
  QDB_TRY(c_->graph_.rel_record(rel));
  auto v = c_->property_store_->read_value(c_->log_reader_.get(), PropertyKey{ElementRef::rel(rel), key});
  if (!v && c_->commit_log_ != nullptr) note_read_failure();
  return v;
}

Result<std::vector<PropKeyId>> Database::read_prop_keys(OwnerKind kind, std::uint64_t id) const {
  if (c_->paged_ != nullptr) {
    // A failed key list is an error: an empty list taken for it would be
    // persisted by whatever copies the element.
    auto keys = c_->paged_->property_keys(kind == OwnerKind::Node ? EntityKind::Node : EntityKind::Rel, id);
    if (!keys) {
      note_read_failure();
      return Unexpected(keys.error());
    }
    std::vector<PropKeyId> out;
    out.reserve(keys->size());
    for (std::uint32_t k : *keys) out.push_back(PropKeyId(k));
    return out;
  }
  return c_->property_store_->keys_of(kind, id);
}

Result<std::vector<PropertyEntry>> Database::read_properties(OwnerKind kind, std::uint64_t id) const {
  {
    std::vector<PropertyEntry> out;
    if (QDB_TRY(visit_resident_properties(*c_, kind, id,
                                          [&](PropKeyId k, const Value& v) { out.push_back(PropertyEntry{k, v}); }))) {
      return out;
    }
  }
  const std::vector<PropKeyId> keys = QDB_TRY(read_prop_keys(kind, id));
  std::vector<PropertyEntry> out;
  out.reserve(keys.size());
  for (PropKeyId k : keys) {
    auto v = kind == OwnerKind::Node ? QDB_TRY(read_node_property(NodeId(id), k))
                                     : QDB_TRY(read_rel_property(RelId(id), k));
    if (!v) {
      if (c_->commit_log_ != nullptr) guard_.mark_failed();
      return Unexpected(kind == OwnerKind::Node ? corrupt("node {} lists missing property key {}", id, k.value)
                                                : corrupt("relationship {} lists missing property key {}", id, k.value));
    }
    out.push_back(PropertyEntry{k, std::move(*v)});
  }
  return out;
}

std::vector<RelId> Database::incident_rel_ids(NodeId node) const {
  std::vector<RelId> ids = c_->graph_.node_rels(node, AdjDirection::Both);
  // A self-loop stands in both lists.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string Database::rel_type_name(RelTypeId id) const {
  return id.value < c_->rel_types_.size() ? c_->rel_types_.name(id.value) : std::string("?");
}

// ---- guarded reads, index queries and token lookups ----

IndexQueries::IndexQueries(Database& db) : db_(db), c_(db.c_) {}
IndexQueries Database::index_queries() { return IndexQueries(*this); }
ColumnReads::ColumnReads(Database& db) : db_(db), c_(db.c_) {}
ColumnReads Database::column_reads() { return ColumnReads(*this); }

Result<std::optional<Value>> Database::node_property(NodeId node, PropKeyId key) {
  QDB_TRY(check_storage_healthy());
  return read_node_property(node, key);
}

Result<bool> ColumnReads::node_property_columns(std::span<const NodeId> nodes, std::span<const PropKeyId> keys,
                                                std::shared_ptr<PropertyValueRefs>& out, std::vector<bool>& covered) {
  if (c_->paged_ == nullptr) return false;
  QDB_TRY(db_.check_storage_healthy());
  std::vector<std::uint32_t> raw;
  raw.reserve(keys.size());
  for (PropKeyId k : keys) raw.push_back(k.value);
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes.size());
  for (NodeId n : nodes) ids.push_back(n.value);
  out = std::make_shared<PropertyValueRefs>();
  PropertyChunkReader reader = c_->paged_->property_reader(EntityKind::Node);
  if (auto r = reader.read_values_of(ids, raw, *out); !r) {
    db_.note_read_failure();
    return Unexpected(std::move(r.error()));
  }
  covered.assign(nodes.size(), true);
  const std::size_t width = keys.size();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto* refs = out->refs.data() + i * width;
    // As in read_node_property: only a miss needs the node's record.
    if (std::all_of(refs, refs + width, [](const std::optional<Value>* v) { return v->has_value(); })) continue;
    if (!QDB_TRY(c_->graph_.paged()->read_node(nodes[i]))) covered[i] = false;
  }
  return true;
}

Result<bool> ColumnReads::node_kept_ints_past(std::span<const NodeId> nodes, PropKeyId key, std::int64_t bound,
                                              bool descending, std::vector<std::uint32_t>& rest) {
  if (c_->paged_ == nullptr) return false;
  QDB_TRY(db_.check_storage_healthy());
  PropertyChunkReader reader = c_->paged_->property_reader(EntityKind::Node);
  if (auto r = reader.kept_ints_past(nodes, key.value, bound, descending, rest); !r) {
    db_.note_read_failure();
    return Unexpected(std::move(r.error()));
  }
  return true;
}

Result<std::optional<Value>> Database::rel_property(RelId rel, PropKeyId key) {
  QDB_TRY(check_storage_healthy());
  return read_rel_property(rel, key);
}

Result<std::vector<PropKeyId>> Database::node_prop_keys(NodeId node) {
  QDB_TRY(check_storage_healthy());
  QDB_TRY(c_->graph_.node_record(node));
  return read_prop_keys(OwnerKind::Node, node.value);
}

Result<std::vector<PropKeyId>> Database::rel_prop_keys(RelId rel) {
  QDB_TRY(check_storage_healthy());
  QDB_TRY(c_->graph_.rel_record(rel));
  return read_prop_keys(OwnerKind::Rel, rel.value);
}

Result<std::vector<std::pair<PropKeyId, Value>>> Database::node_properties(NodeId node) {
  QDB_TRY(check_storage_healthy());
  QDB_TRY(c_->graph_.node_record(node));
  std::vector<PropertyEntry> entries = QDB_TRY(read_properties(OwnerKind::Node, node.value));
  std::vector<std::pair<PropKeyId, Value>> out;
  out.reserve(entries.size());
  for (PropertyEntry& e : entries) out.emplace_back(e.key, std::move(e.value));
  return out;
}

Result<std::vector<std::pair<PropKeyId, Value>>> Database::rel_properties(RelId rel) {
  QDB_TRY(check_storage_healthy());
  QDB_TRY(c_->graph_.rel_record(rel));
  std::vector<PropertyEntry> entries = QDB_TRY(read_properties(OwnerKind::Rel, rel.value));
  std::vector<std::pair<PropKeyId, Value>> out;
  out.reserve(entries.size());
  for (PropertyEntry& e : entries) out.emplace_back(e.key, std::move(e.value));
  return out;
}

Result<std::vector<LabelId>> Database::node_labels(NodeId node) {
  QDB_TRY(check_storage_healthy());
  const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
  return std::vector<LabelId>(rec.labels().begin(), rec.labels().end());
}

Result<RelRecord> Database::rel_record(RelId rel) {
  QDB_TRY(check_storage_healthy());
  return c_->graph_.rel_record(rel);
}

Result<std::vector<IndexHit>> IndexQueries::point_within_distance(std::string_view index, const GeoPoint& point,
                                                                 double distance) {
  QDB_TRY(db_.check_storage_healthy());
  const auto hits = QDB_TRY(c_->point_indexes_.point_index_within_distance(index, point, distance));
  if (!hits) return Unexpected(no_point_index(index));
  return point_hits(*hits);
}

Result<std::vector<IndexHit>> IndexQueries::point_nearest(std::string_view index, const GeoPoint& point,
                                                         std::uint64_t k) {
  QDB_TRY(db_.check_storage_healthy());
  const auto hits = QDB_TRY(c_->point_indexes_.point_index_nearest(index, point, k));
  if (!hits) return Unexpected(no_point_index(index));
  return point_hits(*hits);
}

Result<std::vector<IndexHit>> IndexQueries::fulltext_search_on(std::string_view label, std::string_view property,
                                                               std::string_view query,
                                                               std::optional<std::uint64_t> limit) {
  QDB_TRY(db_.check_storage_healthy());
  // Names are looked up, never defined; a missing one and a missing index
  // give the same answer.
  const std::optional<LabelId> l = db_.label_id(label);
  const std::optional<PropKeyId> k = db_.prop_key_id(property);
  if (!l || !k) return Unexpected(no_fulltext_index(label, property));
  const std::vector<std::string> terms = fulltext_tokens(query);
  std::optional<std::size_t> keep;
  if (limit) keep = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, SIZE_MAX));
  const auto hits = QDB_TRY(c_->fulltext_indexes_.fulltext_query(*l, *k, terms, keep));
  if (!hits) return Unexpected(no_fulltext_index(label, property));
  std::vector<IndexHit> out;
  out.reserve(hits->size());
  for (const FulltextHit& h : *hits) out.push_back(IndexHit{h.node, h.score});
  return out;
}

std::vector<std::string> Database::label_names() const { return sorted_names(c_->labels_); }
std::vector<std::string> Database::rel_type_names() const { return sorted_names(c_->rel_types_); }
std::vector<std::string> Database::prop_key_names() const { return sorted_names(c_->prop_keys_); }

std::optional<LabelId> Database::label_id(std::string_view name) const {
  if (auto id = c_->labels_.lookup(name)) return LabelId(*id);
  return std::nullopt;
}

std::optional<RelTypeId> Database::rel_type_id(std::string_view name) const {
  if (auto id = c_->rel_types_.lookup(name)) return RelTypeId(*id);
  return std::nullopt;
}

std::optional<PropKeyId> Database::prop_key_id(std::string_view name) const {
  if (auto id = c_->prop_keys_.lookup(name)) return PropKeyId(*id);
  return std::nullopt;
}

std::optional<std::vector<PropKeyId>> Database::prop_key_ids(const std::vector<std::string>& names) const {
  std::vector<PropKeyId> ids;
  ids.reserve(names.size());
  for (const std::string& n : names) {
    const std::optional<PropKeyId> id = prop_key_id(n);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

std::uint64_t Database::interned_string_count() const { return c_->interner_.size(); }

std::uint64_t Database::purge_interned_strings() {
  const std::size_t before = c_->interner_.size();
  c_->interner_.purge_unshared();
  return before - c_->interner_.size();
}

std::uint64_t Database::node_delete_count(NodeId node) const {
  const auto it = c_->node_deletions_.find(node);
  return it == c_->node_deletions_.end() ? 0 : it->second;
}

// One past the highest id ever allocated: a paged graph's high-water mark,
// not a scan of its records. The next id to create is no bound: it may be a
// freed id below live ones.
std::uint64_t Database::node_id_bound() const {
  const AttachedGraph* paged = c_->paged_ != nullptr ? c_->graph_.paged() : nullptr;
  return paged != nullptr ? paged->next_node_id() : c_->graph_.slot_count();
}

std::uint64_t Database::rel_id_bound() const {
  const AttachedGraph* paged = c_->paged_ != nullptr ? c_->graph_.paged() : nullptr;
  return paged != nullptr ? paged->next_rel_id() : c_->graph_.rels().count();
}

}  // namespace qdb
