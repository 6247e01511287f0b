/*
 * Answers graph reads by laying kept versions over the live stores. A point read asks kept() first
 * and goes to the stores in s_ only when that gives null, so a kept state saying "absent" is final
 * and hides a live element. Listings gather candidates from the live store and, through
 * for_each_version_store, from the version stores, then judge them by that same rule. Counts start
 * from a live total and are corrected per element named in a version store. The methods change
 * neither s_ nor ctx_, so they may be called in any order.
 */
#include "store/tx_view.h"

#include <algorithm>

#include "paged/paged_graph.h"
#include "store/label_scan.h"
#include "store/label_source.h"

namespace qdb {

bool TxView::node_exists(NodeId node) const {
  // Tested before any lookup: an id at or past the bound was created after the snapshot, so
  // neither store needs to be asked.
  if (node.value >= node_bound()) return false;
  if (const Version* v = kept(VersionKey::node(node))) return v->state.present;
  return s_.graph->node_exists(node);
}

Result<std::vector<LabelId>> TxView::node_labels(NodeId node) const {
  if (!node_exists(node)) return Unexpected(EngineError::node_not_found(node.value));
  std::vector<LabelId> live;
  // The view may see a node that has since been deleted from the live graph. Then live stays empty
  // and only kept states can supply labels, where node_record would be asked for a node the graph
  // lacks.
  if (s_.graph->node_exists(node)) {
    const NodeRecord rec = QDB_TRY(s_.graph->node_record(node));
    const auto labels = rec.labels();
    live.assign(labels.begin(), labels.end());
  }
  if (!ctx_) return live;
  // Candidates: the live labels and every label a kept state names.
  LabelList seen;
  for (LabelId l : live) seen.insert(l);
  for_each_version_store([&](const Versions& vs) {
    for (LabelId l : vs.node_labels(node)) seen.insert(l);
  });
  std::vector<LabelId> out;
  for (LabelId l : seen.labels()) {
    const Version* v = kept(VersionKey::node_label(node, l));
    // A kept state overrides the live list both ways. With live labels {2, 5}, a kept 5 marked
    // absent and a kept 7 marked present, the result holds 2 and 7. The binary search relies on
    // the record listing its labels in ascending order.
    if (v != nullptr ? v->state.present : std::ranges::binary_search(live, l)) out.push_back(l);
  }
  return out;
}

std::optional<RelRecord> TxView::rel_record(RelId rel) const {
  if (rel.value >= rel_bound()) return std::nullopt;
  if (const Version* v = kept(VersionKey::rel(rel))) {
    if (!v->state.present) return std::nullopt;
    return v->state.rel;
  }
  auto rec = s_.graph->rel_record(rel);
  // A failed read is folded into "not seen" here; require_rel takes the same decisions but hands
  // the error on to its caller.
  if (!rec) return std::nullopt;
  return *rec;
}

Result<RelRecord> TxView::require_rel(RelId rel) const {
  if (rel.value >= rel_bound()) return Unexpected(EngineError::rel_not_found(rel.value));
  if (const Version* v = kept(VersionKey::rel(rel))) {
    if (!v->state.present) return Unexpected(EngineError::rel_not_found(rel.value));
    return v->state.rel;
  }
  return s_.graph->rel_record(rel);
}

std::unique_ptr<NodeIdIter> TxView::live_label_scan(LabelId label) const {
  if (s_.labels != nullptr) return s_.labels->scan(label);
  // Reached only without a label index. Either way the scan ignores ctx_, so a caller with a read
  // context has to apply the kept label states itself.
  if (s_.paged != nullptr) return label_scan(LabelSource{s_.paged, nullptr}, label);
  return nullptr;
}

std::uint64_t TxView::label_count(LabelId label) const {
  if (!ctx_) {
    if (s_.labels != nullptr) return s_.labels->count(label);
    return s_.paged == nullptr ? 0 : qdb::label_count(LabelSource{s_.paged, nullptr}, label);
  }
  // No counter exists for a past state, so the merged scan is walked to its end and the cost grows
  // with the number of matching nodes.
  auto scan = label_node_scan(*this, label);
  if (scan == nullptr) return 0;
  std::uint64_t n = 0;
  NodeId id;
  while (scan->next(id)) ++n;
  return n;
}

std::uint64_t TxView::node_count() const {
  const std::uint64_t live = s_.graph->node_count();
  if (!ctx_) return live;
  // Only the nodes with kept states can differ from the live count.
  __int128 n = live;
  std::unordered_set<std::uint64_t> met;
  for_each_version_store([&](const Versions& vs) {
    vs.for_each_key([&](const VersionKey& key) {
      // One node can have several keys, for itself, its labels and its properties; met lets only
      // the first of them correct the count.
      if (!key.names_node() || !met.insert(key.id).second) return;
      // The two tests cancel out for a node both sides hold. From a live count of 10, a node
      // deleted since the snapshot gives 11, and one whose kept state says absent but which is
      // live gives 9.
      if (node_exists(NodeId(key.id))) ++n;
      if (s_.graph->node_exists(NodeId(key.id))) --n;
    });
  });
  // The signed 128-bit total can dip below zero without wrapping, which is what makes this clamp
  // work.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t TxView::corrected_rel_count(std::uint64_t live, FunctionRef<bool(const RelRecord&)> counted) const {
  if (!ctx_) return live;
  __int128 n = live;
  std::unordered_set<std::uint64_t> met;
  for_each_version_store([&](const Versions& vs) {
    vs.for_each_key([&](const VersionKey& key) {
      // Node and relationship ids are separate number ranges that may overlap, so node keys must
      // be skipped before their id enters met.
      if (key.names_node() || !met.insert(key.id).second) return;
      // The predicate runs on the seen and the stored record separately, because a reused id may
      // hold different relationships in each. If the view sees type A and the store holds type B,
      // a count of A gains one and a count of B loses one.
      if (const auto seen = rel_record(RelId(key.id)); seen && counted(*seen)) ++n;
      if (const auto stored = s_.graph->rel_record(RelId(key.id)); stored && counted(*stored)) --n;
    });
  });
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t TxView::rel_count() const {
  return corrected_rel_count(s_.graph->rel_count(), [](const RelRecord&) { return true; });
}

Result<std::uint64_t> TxView::rel_count_of_types(std::span<const RelTypeId> types) const {
  return corrected_rel_count(QDB_TRY(s_.graph->count_rels_of_types(types)), [&](const RelRecord& rec) {
    return std::ranges::find(types, rec.type) != types.end();
  });
}

Result<std::optional<Value>> TxView::property(const PropertyKey& key) const {
  const VersionKey vk = key.owner.is_node() ? VersionKey::node_property(NodeId(key.owner.id), key.prop)
                                            : VersionKey::rel_property(RelId(key.owner.id), key.prop);
  if (const Version* v = kept(vk)) return v->state.property_value();
  // The paged graph holds the open unit's writes too: the pending view has
  // kept what they replaced, for a reader outside the unit.
  if (s_.paged != nullptr) return paged_property(key);
  // A reader outside the open unit sees the committed values only.
  if (ctx_) return s_.props->read_committed(s_.log, key);
  return s_.props->read_value(s_.log, key);
}

bool TxView::live_owner(OwnerKind kind, std::uint64_t id) const {
  return kind == OwnerKind::Node ? s_.graph->node_exists(NodeId(id)) : s_.graph->rel_record(RelId(id)).has_value();
}

Result<std::optional<Value>> TxView::paged_property(const PropertyKey& key) const {
  const OwnerKind kind = key.owner.is_node() ? OwnerKind::Node : OwnerKind::Rel;
  // The owner is checked in the live graph first, so a missing element yields no value instead of
  // a property read.
  if (!live_owner(kind, key.owner.id)) return std::nullopt;
  auto v = s_.paged->property_value(kind == OwnerKind::Node ? EntityKind::Node : EntityKind::Rel, key.owner.id,
                                    key.prop.value);
  // The error is recorded and still returned, whereas paged_property_keys records it and returns
  // an empty list.
  if (!v) s_.paged->note_scan_error(v.error());
  return v;
}

std::vector<PropKeyId> TxView::paged_property_keys(OwnerKind kind, std::uint64_t id) const {
  if (!live_owner(kind, id)) return {};
  auto keys = s_.paged->property_keys(kind == OwnerKind::Node ? EntityKind::Node : EntityKind::Rel, id);
  if (!keys) {
    s_.paged->note_scan_error(std::move(keys.error()));
    return {};
  }
  std::vector<PropKeyId> out;
  out.reserve(keys->size());
  for (std::uint32_t k : *keys) out.push_back(PropKeyId(k));
  // property_keys runs a binary search over this list, so the order is required.
  std::ranges::sort(out);
  return out;
}

std::vector<PropKeyId> TxView::property_keys(OwnerKind kind, std::uint64_t id) const {
  if (s_.paged != nullptr && !ctx_) return paged_property_keys(kind, id);
  if (!ctx_) return s_.props->keys_of(kind, id);
  const std::vector<PropKeyId> live =
      s_.paged != nullptr ? paged_property_keys(kind, id) : s_.props->committed_keys_of(kind, id);
  std::vector<PropKeyId> candidates = live;
  for_each_version_store([&](const Versions& vs) {
    const auto& kept_keys = kind == OwnerKind::Node ? vs.node_prop_keys(NodeId(id)) : vs.rel_prop_keys(RelId(id));
    candidates.insert(candidates.end(), kept_keys.begin(), kept_keys.end());
  });
  // A key may come from the live list and from both version stores. std::unique drops only
  // adjacent repeats, so the sort has to come first; it also makes the result ascending.
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<PropKeyId> out;
  for (PropKeyId k : candidates) {
    const VersionKey vk =
        kind == OwnerKind::Node ? VersionKey::node_property(NodeId(id), k) : VersionKey::rel_property(RelId(id), k);
    const Version* v = kept(vk);
    // With live keys {1, 3}, a kept 2 that is present and a kept 3 that is absent, the result is
    // {1, 2}.
    if (v != nullptr ? v->state.present : std::ranges::binary_search(live, k)) out.push_back(k);
  }
  return out;
}

RelIdStream TxView::visible_rels(AdjacencyIter source) const {
  // The stream's test captures this view by pointer, so the view must outlive the stream; the same
  // holds for rels_of_type.
  return RelIdStream(std::move(source), [this](RelId r) { return rel_record(r).has_value(); });
}

RelIdStream TxView::rels_of_type(AdjacencyIter source, std::optional<RelTypeId> type) const {
  return RelIdStream(std::move(source), [this, type](RelId r) {
    // Without a type every id passes with no record read, so visibility is not tested on this
    // path.
    if (!type) return true;
    const auto rec = rel_record_of(r);
    return rec && rec->type == *type;
  });
}

std::vector<RelId> TxView::distinct_of_type(const std::vector<RelId>& ids, RelTypeId type) const {
  std::vector<RelId> out;
  std::unordered_set<RelId> yielded;
  for (RelId r : ids) {
    const auto rec = rel_record_of(r);
    if (rec && rec->type == type && yielded.insert(r).second) out.push_back(r);
  }
  return out;
}

bool TxView::rel_exists(RelId rel) const { return rel_record_of(rel).has_value(); }

std::vector<RelId> TxView::node_rels(NodeId node, AdjDirection dir) const {
  std::vector<RelId> out;
  if (!ctx_) return s_.graph->node_rels(node, dir);
  // Every relationship that may touch the node: its live lists, and those
  // whose kept states name it as an end.
  std::vector<RelId> candidates = s_.graph->node_rels(node, AdjDirection::Both);
  std::vector<RelId> kept_only;
  for_each_version_store([&](const Versions& vs) {
    for (RelId r : vs.rel_ends(node)) kept_only.push_back(r);
  });
  // Sorting gives the ids from the version stores a fixed order, while the live candidates ahead
  // of them keep the graph's own order.
  std::ranges::sort(kept_only);
  candidates.insert(candidates.end(), kept_only.begin(), kept_only.end());
  for (AdjDirection d : {AdjDirection::Outgoing, AdjDirection::Incoming}) {
    if (dir != AdjDirection::Both && dir != d) continue;
    // A fresh set per direction drops repeats within one list yet lets a relationship from a node
    // to itself appear once in each.
    std::unordered_set<RelId> listed;
    for (RelId r : candidates) {
      const auto rec = rel_record(r);
      if (!rec || (d == AdjDirection::Outgoing ? rec->source : rec->target) != node) continue;
      if (listed.insert(r).second) out.push_back(r);
    }
  }
  return out;
}

std::vector<NodeId> TxView::versioned_node_ids() const {
  std::vector<NodeId> out;
  for_each_version_store([&](const Versions& vs) {
    vs.for_each_key([&](const VersionKey& key) {
      // An id is pushed once per key that names it, so callers that need distinct ids must remove
      // repeats, as all_node_ids does.
      if (key.names_node() && node_exists(NodeId(key.id))) out.push_back(NodeId(key.id));
    });
  });
  return out;
}

std::vector<RelId> TxView::versioned_rel_ids() const {
  std::vector<RelId> out;
  for_each_version_store([&](const Versions& vs) {
    vs.for_each_key([&](const VersionKey& key) {
      if (!key.names_node() && rel_record(RelId(key.id))) out.push_back(RelId(key.id));
    });
  });
  return out;
}

std::vector<NodeId> TxView::all_node_ids() const {
  std::vector<NodeId> live;
  s_.graph->collect_live_node_ids(live);
  if (!ctx_) return live;
  // Cutting relies on the live ids being ascending, and spares a version lookup for each newer
  // node.
  cut_at_bound(live, node_bound());
  std::vector<NodeId> out;
  for (NodeId n : live) {
    if (node_exists(n)) out.push_back(n);
  }
  std::vector<NodeId> extra = versioned_node_ids();
  std::ranges::sort(extra);
  const std::size_t mid = out.size();
  out.insert(out.end(), extra.begin(), extra.end());
  // The merge needs both halves sorted: out kept the live order and extra was sorted above. For
  // example, {1, 4} and {1, 3, 3} merge to {1, 1, 3, 3, 4}, which the next line reduces to {1, 3,
  // 4}.
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(mid), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<RelRecord> TxView::rel_record_of(RelId rel) const {
  // Only a view with a read context needs the bound and version checks; otherwise the graph's own
  // result or error is passed through.
  if (ctx_) return require_rel(rel);
  return s_.graph->rel_record(rel);
}

Result<std::vector<LabelId>> TxView::labels_of(NodeId node) const {
  if (ctx_) return node_labels(node);
  const NodeRecord rec = QDB_TRY(s_.graph->node_record(node));
  const auto labels = rec.labels();
  return std::vector<LabelId>(labels.begin(), labels.end());
}

}  // namespace qdb
