/*
 * Answers graph reads for query execution by combining the live stores with the versions kept for
 * a pinned reader. Point reads follow one path: existence is settled first, then a kept version of
 * the key decides, and the live store is asked only when there is none. Multi-item reads take the
 * store's list, drop or correct what the kept versions contradict, and add what only they still
 * show. Without a read context these steps are skipped and the store or database answers directly,
 * except that node properties may come from columns a NodeColumnScope installed on the thread.
 * Name and key caches are filled from const methods.
 */
#include "query/exec/tx_view.h"

#include <algorithm>

#include "db/column_reads.h"
#include "db/database.h"
#include "db/read_versions.h"
#include "paged/properties.h"

namespace qdb::exec {
namespace {

// Callers turn these two kinds into absence (or an empty stored part) and pass any other error on,
// so a storage failure is not mistaken for a missing element.
bool is_not_found(const EngineError& e) {
  return e.kind() == EngineError::Kind::NodeNotFound || e.kind() == EngineError::Kind::RelNotFound;
}

AdjDirection adjacency_direction(Direction dir) {
  switch (dir) {
    case Direction::Right: return AdjDirection::Outgoing;
    case Direction::Left: return AdjDirection::Incoming;
    case Direction::Undirected: break;
  }
  return AdjDirection::Both;
}

// The database lists token names in an order of its own: put each at its id.
template <class Lookup>
void by_id(std::vector<std::string> names, Lookup id_of, std::vector<std::optional<std::string>>& out) {
  for (std::string& name : names) {
    const auto id = id_of(name);
    // A listed name that has no id is dropped; it must not claim a slot.
    if (!id) continue;
    // Ids may arrive in any order and leave gaps: id 5 on an empty table grows it to 6 slots, and
    // slots 0 to 4 stay without a name until theirs turns up.
    if (id->value >= out.size()) out.resize(id->value + 1);
    out[id->value] = std::move(name);
  }
}

// The columns installed on this thread, if any.
thread_local const NodeColumns* t_node_columns = nullptr;

// Calls f for up to two stores: the committed versions only when the context pins a snapshot, the
// pending ones only when it has a pending view. The same key can be listed in both, so what
// callers do in f must tolerate seeing it twice.
template <class F>
void for_each_kept_store(const ReadContext* ctx, const Versions& committed, F&& f) {
  if (ctx == nullptr) return;
  if (ctx->snapshot) f(committed);
  if (ctx->pending) f(*ctx->pending);
}

}  // namespace

// The caller's context is held by pointer here, while store_ is handed a copy made now. The
// context should therefore not be altered during the view's life, or the two would answer from
// different contexts.
TxView::TxView(Database& db, const ReadContext* context)
    : db_(&db),
      context_(context),
      store_(db.read_versions().view_sources(),
             context != nullptr ? std::optional<ReadContext>(*context) : std::nullopt) {}

// Asks the live store only and ignores kept versions, so the answer can differ from node_exists
// when there is a context.
Result<bool> TxView::store_has_node(NodeId node) const {
  const GraphStore& graph = *store_.sources().graph;
  // The paged node record alone, without the label set a full lookup reads.
  if (const AttachedGraph* paged = graph.paged()) return QDB_TRY(paged->read_node(node)).has_value();
  return graph.node_exists(node);
}

Result<bool> TxView::node_exists(NodeId node) const {
  // A version that says "not present" is a final answer too: a node the live store holds stays
  // hidden when its kept state is absent.
  if (const Version* v = kept(VersionKey::node(node))) return v->state.present;
  return store_has_node(node);
}

Result<std::optional<RelRecord>> TxView::rel_record(RelId rel) const {
  if (const Version* v = kept(VersionKey::rel(rel))) {
    // The kept state says the relationship is not there, so the live record must not be consulted.
    if (!v->state.present) return std::optional<RelRecord>();
    return std::optional<RelRecord>(v->state.rel);
  }
  auto rec = store_.sources().graph->rel_record(rel);
  if (rec) return std::optional<RelRecord>(*rec);
  if (is_not_found(rec.error())) return std::optional<RelRecord>();
  return Unexpected(std::move(rec.error()));
}

Result<std::vector<LabelId>> TxView::node_labels(NodeId node) const {
  // node_labels_of calls back into this method only when there is a context, so the two cannot
  // recurse endlessly.
  if (context_ == nullptr) return node_labels_of(*this, node);
  if (!QDB_TRY(node_exists(node))) return Unexpected(EngineError::node_not_found(node.value));
  // The store's labels (none when the store no longer has the node), changed
  // by every label the kept versions name.
  std::vector<LabelId> labels;
  if (QDB_TRY(store_has_node(node))) {
    const NodeRecord rec = QDB_TRY(store_.sources().graph->node_record(node));
    labels.assign(rec.labels().begin(), rec.labels().end());
  }
  // The stores only supply candidate labels; kept() decides each one's state. With stored labels
  // {2, 5}, a kept 3 that is present and a kept 5 that is absent give {2, 3}. A label listed by
  // both stores changes nothing the second time, because the list already matches its state.
  for_each_kept_store(context_, *store_.sources().committed, [&](const Versions& vs) {
    for (LabelId l : vs.node_labels(node)) {
      const Version* v = kept(VersionKey::node_label(node, l));
      if (v == nullptr) continue;
      // Searched afresh for each label, since insert and erase invalidate iterators. Inserting at
      // the lower bound keeps the list ascending, which the binary searches in node_has_label and
      // node_has_labels depend on.
      const auto at = std::ranges::lower_bound(labels, l);
      const bool has = at != labels.end() && *at == l;
      if (v->state.present && !has) labels.insert(at, l);
      if (!v->state.present && has) labels.erase(at);
    }
  });
  return labels;
}

// A node the view does not show simply lacks the label: the answer is false, where node_has_labels
// returns the error.
Result<bool> TxView::node_has_label(LabelId label, NodeId node) const {
  auto labels = node_labels_of(*this, node);
  if (!labels) {
    if (is_not_found(labels.error())) return false;
    return Unexpected(std::move(labels.error()));
  }
  return std::ranges::binary_search(*labels, label);
}

Result<bool> TxView::node_has_labels(NodeId node, std::span<const LabelId> labels) const {
  const auto has_all = [&](std::span<const LabelId> have) {
    // An empty request is true for a node that was found, because the node itself is still read
    // before this runs.
    return std::ranges::all_of(labels, [&](LabelId l) { return std::ranges::binary_search(have, l); });
  };
  if (has_read_context()) return has_all(QDB_TRY(node_labels(node)));
  const NodeRecord rec = QDB_TRY(store_.sources().graph->node_record(node));
  return has_all(rec.labels());
}

// Without a context no store is visited and the result is false.
bool TxView::adjacency_changed(NodeId node) const {
  bool changed = false;
  for_each_kept_store(context_, *store_.sources().committed,
                      [&](const Versions& vs) { changed = changed || !vs.rel_ends(node).empty(); });
  return changed;
}

Result<std::vector<RelId>> TxView::store_adjacency(NodeId node, Direction dir) const {
  std::vector<RelId> out;
  QDB_TRY(store_adjacency_into(node, dir, out));
  return out;
}

Result<> TxView::store_adjacency_into(NodeId node, Direction dir, std::vector<RelId>& out) const {
  const GraphStore& graph = *store_.sources().graph;
  out.clear();
  if (const AttachedGraph* paged = graph.paged()) {
    // On a paged graph a node the store lacks yields an empty list here, before its adjacency is
    // read.
    if (!QDB_TRY(store_has_node(node))) return {};
    return paged->read_dense_adjacency(node, adjacency_direction(dir), std::nullopt, out);
  }
  auto it = graph.adjacency(node, adjacency_direction(dir));
  RelId id;
  while (it.next(id)) out.push_back(id);
  return {};
}

// The caller's allocation is reused only when the store's list can be taken as it is. If kept
// versions touch the node's relationships, node_rels builds a new vector that replaces the
// contents of out.
Result<> TxView::node_rels_into(NodeId node, Direction dir, std::vector<RelId>& out) const {
  if (context_ != nullptr && adjacency_changed(node)) {
    out = QDB_TRY(node_rels(node, dir));
    return {};
  }
  // The view's existence check is needed even though no relationship changed: the context may hide
  // a node the store has, or show one the store has dropped.
  if (!QDB_TRY(node_exists(node))) {
    out.clear();
    return {};
  }
  return store_adjacency_into(node, dir, out);
}

Result<> TxView::node_steps_into(NodeId node, Direction dir, std::vector<RelStep>& out) const {
  out.clear();
  // Any context takes this path, even for a node without kept changes, and pays one rel_record
  // lookup per relationship. If a lookup fails, the steps found before it remain in out.
  if (context_ != nullptr) {
    // Every relationship through the kept versions, as the expansion read
    // them one by one.
    for (RelId r : QDB_TRY(node_rels(node, dir))) {
      if (const auto rec = QDB_TRY(rel_record(r))) out.push_back(RelStep{r, *rec});
    }
    return {};
  }
  if (!QDB_TRY(store_has_node(node))) return {};
  return store_.sources().graph->rel_steps(node, adjacency_direction(dir), out);
}

Result<> TxView::node_steps_of(std::span<const NodeId> nodes, Direction dir, std::vector<RelStep>& out,
                               std::vector<std::size_t>& ends) const {
  out.clear();
  ends.clear();
  const GraphStore& graph = *store_.sources().graph;
  // A paged graph is also read node by node. Each node goes through the scratch list first, so a
  // node that fails halfway adds nothing to out or ends.
  if (context_ != nullptr || graph.is_paged()) {
    std::vector<RelStep> one;
    for (NodeId n : nodes) {
      QDB_TRY(node_steps_into(n, dir, one));
      out.insert(out.end(), one.begin(), one.end());
      // Nodes with 2, 0 and 3 steps give ends 2, 2, 5: node i owns the range from the previous end
      // (0 for the first) up to its own, and an equal pair means no steps.
      ends.push_back(out.size());
    }
    return {};
  }
  // A node the resident store does not hold has no steps there, as
  // node_steps_into answers.
  return graph.rel_steps_of(nodes, adjacency_direction(dir), out, ends);
}

Result<> TxView::typed_steps_of(std::span<const NodeId> nodes, Direction dir, std::span<const RelTypeId> types,
                                TypedSteps& out) const {
  if (context_ == nullptr) return store_.sources().graph->typed_steps_of(nodes, adjacency_direction(dir), types, out);
  std::vector<RelStep> steps;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    QDB_TRY(node_steps_into(nodes[i], dir, steps));  // fills nothing of out before it succeeds
    // This path appends without clearing out, so steps already there are kept.
    append_typed_steps(nodes[i], adjacency_direction(dir), steps, types, out);
  }
  return {};
}

Result<std::uint64_t> TxView::count_node_steps(NodeId node, Direction dir, std::span<const RelTypeId> types) const {
  // With a context the steps are really built and then counted, so an undirected self-loop, which
  // node_rels lists twice, counts as two if its type is allowed.
  if (context_ != nullptr) {
    std::vector<RelStep> steps;
    QDB_TRY(node_steps_into(node, dir, steps));
    return static_cast<std::uint64_t>(
        std::ranges::count_if(steps, [&](const RelStep& s) { return step_type_allowed(types, s.rec.type); }));
  }
  if (!QDB_TRY(store_has_node(node))) return std::uint64_t{0};
  return store_.sources().graph->count_rel_steps(node, adjacency_direction(dir), types);
}

void TxView::prefetch_steps(NodeId node) const {
  // With a context the steps are read through node_rels and rel_record instead, so no hint is
  // given.
  if (context_ == nullptr) store_.sources().graph->prefetch_lists(node);
}

Result<std::vector<RelId>> TxView::node_rels(NodeId node, Direction dir) const {
  if (!QDB_TRY(node_exists(node))) return std::vector<RelId>();
  std::vector<RelId> store_rels = QDB_TRY(store_adjacency(node, dir));
  // No kept change touches this node's relationships, so the store's list is already the view's
  // and the per-relationship checks can be skipped.
  if (!adjacency_changed(node)) return store_rels;
  std::vector<RelId> out;
  out.reserve(store_rels.size());
  for (RelId r : store_rels) {
    // Drops relationships the store lists but the view does not show, for example those whose kept
    // state is absent.
    if (QDB_TRY(rel_record(r))) out.push_back(r);
  }
  // Relationships the store no longer has but the kept versions still show.
  std::vector<RelId> kept_rels;
  for_each_kept_store(context_, *store_.sources().committed, [&](const Versions& vs) {
    kept_rels.insert(kept_rels.end(), vs.rel_ends(node).begin(), vs.rel_ends(node).end());
  });
  // Both stores may name the same relationship. Sorting puts duplicates side by side for unique
  // and gives the added part its ascending order.
  std::ranges::sort(kept_rels);
  kept_rels.erase(std::unique(kept_rels.begin(), kept_rels.end()), kept_rels.end());
  const GraphStore& graph = *store_.sources().graph;
  for (RelId r : kept_rels) {
    auto live = graph.rel_record(r);
    // The store still has it, so the loop over the store's adjacency has already dealt with it;
    // adding it here would list it twice.
    if (live) continue;
    if (!is_not_found(live.error())) return Unexpected(std::move(live.error()));
    const auto rec = QDB_TRY(rel_record(r));
    if (!rec) continue;
    // The two tests are independent, so an undirected self-loop is pushed twice, outgoing then
    // incoming, just as the store's adjacency lists it. Left skips the first test and Right the
    // second.
    if (dir != Direction::Left && rec->source == node) out.push_back(r);
    if (dir != Direction::Right && rec->target == node) out.push_back(r);
  }
  return out;
}

Result<std::optional<Value>> TxView::node_property(NodeId node, PropKeyId key) const {
  if (context_ == nullptr) {
    if (t_node_columns != nullptr) {
      // A null pointer means the pair is not covered and the database must be asked. A pointer to
      // an empty optional is an answer: the node is known to lack the property.
      if (const std::optional<Value>* v = t_node_columns->find(db_, node, key)) {
        // Answering from the columns bypasses db_->node_property, so the storage guard has to be
        // checked here.
        QDB_TRY(db_->check_storage_healthy());
        return *v;
      }
    }
    return db_->node_property(node, key);
  }
  // Visibility comes first so that a hidden node is reported as not found instead of as a node
  // without the property.
  if (!QDB_TRY(node_exists(node))) return Unexpected(EngineError::node_not_found(node.value));
  if (const Version* v = kept(VersionKey::node_property(node, key))) return v->state.property_value();
  // The view shows the node, the store no longer has it and no version of this key was kept: the
  // property is absent, which is not an error.
  if (!QDB_TRY(store_has_node(node))) return std::optional<Value>();
  return db_->node_property(node, key);
}

Result<bool> TxView::reads_resident_properties() const {
  const ViewSources& s = store_.sources();
  // The null test on props must precede the calls through it. Any one of these conditions means
  // the values in memory may not be the whole answer for this view.
  if (context_ != nullptr || s.paged != nullptr || s.graph->is_paged() || s.props == nullptr ||
      s.props->is_hybrid() || s.props->staged_count() != 0) {
    return false;
  }
  QDB_TRY(db_->check_storage_healthy());
  return true;
}

// Call only after reads_resident_properties returned true: props is dereferenced here without a
// null check.
PropTable<Value>::KeyReader TxView::resident_node_properties(PropKeyId key) const {
  return PropTable<Value>::KeyReader(store_.sources().props->resident(), OwnerKind::Node, key);
}

Result<std::optional<Value>> TxView::rel_property(RelId rel, PropKeyId key) const {
  if (context_ == nullptr) return db_->rel_property(rel, key);
  if (!QDB_TRY(rel_record(rel))) return Unexpected(EngineError::rel_not_found(rel.value));
  if (const Version* v = kept(VersionKey::rel_property(rel, key))) return v->state.property_value();
  // Asks the store itself, not the view's rel_record, which may have answered from a kept version
  // although the live relationship is gone.
  auto live = store_.sources().graph->rel_record(rel);
  if (!live) {
    if (is_not_found(live.error())) return std::optional<Value>();
    return Unexpected(std::move(live.error()));
  }
  return db_->rel_property(rel, key);
}

std::optional<LabelId> TxView::label_id(std::string_view name) const { return db_->label_id(name); }
std::optional<RelTypeId> TxView::rel_type_id(std::string_view name) const { return db_->rel_type_id(name); }
// Hits do not reorder the cache; it replaces in insertion order. With four slots, the fifth
// distinct name resolved overwrites slot 0, the sixth slot 1. Slots fill from the front, so
// scanning the first key_cache_used_ entries sees each filled one.
std::optional<PropKeyId> TxView::prop_key_id(std::string_view name) const {
  for (std::size_t i = 0; i < key_cache_used_; ++i) {
    if (key_cache_[i].name == name) return key_cache_[i].id;
  }
  const std::optional<PropKeyId> id = db_->prop_key_id(name);
  if (id) {
    key_cache_[key_cache_next_] = KeyEntry{std::string(name), *id};
    key_cache_next_ = (key_cache_next_ + 1) % kKeyEntries;
    key_cache_used_ = std::min(key_cache_used_ + 1, kKeyEntries);
  }
  return id;
}

const TxView::TokenNames& TxView::names_for(const NameTable TokenNames::*table,
                                            std::uint32_t id) const {
  // Only an id past the end of its own table triggers a reload, and then all three tables are read
  // again. A gap inside the table does not, and an id still out of range afterwards causes another
  // reload at the next call.
  if (names_ == nullptr || id >= ((*names_).*table).size()) {
    auto fresh = std::make_shared<TokenNames>();
    by_id(db_->label_names(), [&](std::string_view n) { return db_->label_id(n); }, fresh->labels);
    by_id(db_->rel_type_names(), [&](std::string_view n) { return db_->rel_type_id(n); }, fresh->rel_types);
    by_id(db_->prop_key_names(), [&](std::string_view n) { return db_->prop_key_id(n); }, fresh->prop_keys);
    // The tables are replaced, not edited, because copies of the view may share the old ones;
    // those copies keep them until they reload themselves.
    names_ = std::move(fresh);
  }
  return *names_;
}

// The returned pointer leads into the shared tables. A later name lookup on this view may replace
// them, so copy the string if it must outlast that.
const std::string* TxView::label_name(LabelId id) const {
  const auto& t = names_for(&TokenNames::labels, id.value).labels;
  // The bound is tested again because even fresh tables may not reach the id.
  return id.value < t.size() && t[id.value] ? &*t[id.value] : nullptr;
}

const std::string* TxView::rel_type_name(RelTypeId id) const {
  const auto& t = names_for(&TokenNames::rel_types, id.value).rel_types;
  return id.value < t.size() && t[id.value] ? &*t[id.value] : nullptr;
}

const std::string* TxView::prop_key_name(PropKeyId id) const {
  const auto& t = names_for(&TokenNames::prop_keys, id.value).prop_keys;
  return id.value < t.size() && t[id.value] ? &*t[id.value] : nullptr;
}

Result<std::vector<LabelId>> node_labels_of(const TxView& view, NodeId node) {
  if (view.has_read_context()) return view.node_labels(node);
  const NodeRecord rec = QDB_TRY(view.store_view().sources().graph->node_record(node));
  return std::vector<LabelId>(rec.labels().begin(), rec.labels().end());
}

namespace {

// The keys the kept versions list for the element.
template <class Id>
void add_kept_keys(const TxView& view, Id id, std::vector<PropKeyId>& keys) {
  // Keys come out of unordered sets and may repeat across the two stores or match stored ones;
  // visible_keys sorts and removes the repeats.
  for_each_kept_store(view.context(), *view.store_view().sources().committed, [&](const Versions& vs) {
    const auto& listed = [&]() -> const std::unordered_set<PropKeyId>& {
      if constexpr (std::is_same_v<Id, NodeId>) {
        return vs.node_prop_keys(id);
      } else {
        return vs.rel_prop_keys(id);
      }
    }();
    keys.insert(keys.end(), listed.begin(), listed.end());
  });
}

// Reads each key through the view, so kept versions decide the values. Keys without a visible
// value are left out and the order of keys is preserved.
template <class Id>
Result<std::vector<std::pair<PropKeyId, Value>>> visible_properties(const TxView& view, Id id,
                                                                    const std::vector<PropKeyId>& keys) {
  std::vector<std::pair<PropKeyId, Value>> out;
  out.reserve(keys.size());
  for (PropKeyId k : keys) {
    std::optional<Value> v;
    if constexpr (std::is_same_v<Id, NodeId>) {
      v = QDB_TRY(view.node_property(id, k));
    } else {
      v = QDB_TRY(view.rel_property(id, k));
    }
    if (v) out.emplace_back(k, std::move(*v));
  }
  return out;
}

// The keys of a visible element: those the store holds (none when it no
// longer has the element) and those the versions kept for the pinned reader,
// each once, that have a visible value.
template <class Id>
Result<std::vector<PropKeyId>> visible_keys(const TxView& view, Id id, Result<std::vector<PropKeyId>> stored) {
  std::vector<PropKeyId> candidates;
  if (stored) {
    candidates = std::move(*stored);
  } else if (!is_not_found(stored.error())) {
    return Unexpected(std::move(stored.error()));
  }
  add_kept_keys(view, id, candidates);
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<PropKeyId> out;
  // The values are read only to learn which candidates have one; a key that is stored, but has no
  // value in this view, falls out here.
  for (const auto& [k, v] : QDB_TRY(visible_properties(view, id, candidates))) out.push_back(k);
  return out;
}

}  // namespace

Result<std::vector<PropKeyId>> node_property_keys(const TxView& view, NodeId node) {
  Database& db = view.database();
  if (!view.has_read_context()) return db.node_prop_keys(node);
  // visible_keys takes "not found" as having no stored keys, so without this check a hidden node
  // with no candidate keys would give an empty list instead of an error.
  if (!QDB_TRY(view.node_exists(node))) return Unexpected(EngineError::node_not_found(node.value));
  // The stored result is passed on unopened, so a node the store has dropped can still list its
  // kept keys.
  return visible_keys(view, node, db.node_prop_keys(node));
}

Result<std::vector<PropKeyId>> rel_property_keys(const TxView& view, RelId rel) {
  Database& db = view.database();
  if (!view.has_read_context()) return db.rel_prop_keys(rel);
  if (!QDB_TRY(view.rel_record(rel))) return Unexpected(EngineError::rel_not_found(rel.value));
  return visible_keys(view, rel, db.rel_prop_keys(rel));
}

Result<std::vector<std::pair<PropKeyId, Value>>> node_properties_map(const TxView& view, NodeId node) {
  if (!view.has_read_context()) return view.database().node_properties(node);
  // The keys arrive ascending and already limited to visible ones; their values are read again
  // here to form the pairs.
  return visible_properties(view, node, QDB_TRY(node_property_keys(view, node)));
}

Result<std::vector<std::pair<PropKeyId, Value>>> rel_properties_map(const TxView& view, RelId rel) {
  if (!view.has_read_context()) return view.database().rel_properties(rel);
  return visible_properties(view, rel, QDB_TRY(rel_property_keys(view, rel)));
}

Result<> collect_visible_node_ids(const TxView& view, const Value& ids, std::unordered_set<std::uint64_t>& seen,
                                  std::vector<NodeId>& out) {
  if (ids.is(Value::Kind::List)) {
    // Nested lists share seen and out, so duplicates are caught across all levels: [7, [3, 7], -1]
    // gives 7, 3 when the view shows both nodes.
    for (const Value& e : ids.as_list()) QDB_TRY(collect_visible_node_ids(view, e, seen, out));
    return {};
  }
  if (!ids.is(Value::Kind::Int) || ids.as_int() < 0) return {};
  const auto id = static_cast<std::uint64_t>(ids.as_int());
  // The id is marked before its node is looked up, so a repeated id costs one lookup even when the
  // node is not shown.
  if (!seen.insert(id).second) return {};
  // The label read serves as the visibility test; the labels themselves are not used.
  auto labels = node_labels_of(view, NodeId(id));
  if (labels) {
    out.push_back(NodeId(id));
    return {};
  }
  if (is_not_found(labels.error())) return {};
  return Unexpected(std::move(labels.error()));
}

Result<NodeColumns> NodeColumns::read(const TxView& view, std::span<const NodeId> nodes, std::vector<PropKeyId> keys) {
  NodeColumns c;
  if (view.has_read_context() || keys.empty()) return c;
  std::shared_ptr<PropertyValueRefs> refs;
  // On false db_ is still null, so the columns count as empty and find and at return null.
  if (!QDB_TRY(view.database().column_reads().node_property_columns(nodes, keys, refs, c.covered_))) return c;
  // The raw pointer is taken before refs is moved from. Moving the shared_ptr leaves the array
  // where it is, and held_ keeps it alive for as long as refs_ is used.
  c.refs_ = refs->refs.data();
  c.held_ = std::move(refs);
  c.db_ = &view.database();
  c.nodes_ = nodes;
  c.keys_ = std::move(keys);
  return c;
}

Result<bool> read_kept_node_ints_past(const TxView& view, std::span<const NodeId> nodes, PropKeyId key,
                                      std::int64_t bound, bool descending, std::vector<std::uint32_t>& rest) {
  if (view.has_read_context()) return false;
  return view.database().column_reads().node_kept_ints_past(nodes, key, bound, descending, rest);
}

const std::optional<Value>* NodeColumns::find(const Database* db, NodeId node, PropKeyId key) const {
  // Also covers empty columns, whose db_ is null and so matches no real database.
  if (db != db_) return nullptr;
  const auto k = std::ranges::find(keys_, key);
  if (k == keys_.end()) return nullptr;
  // Tries the last position, then the one after it, then a binary search, which needs the batch
  // ascending. For nodes {4, 7, 9} with the cursor at 0, asking for 7 moves it to 1 without a
  // search; going back to 4 takes the search.
  std::size_t at = cursor_;
  if (at >= nodes_.size() || nodes_[at] != node) {
    if (at + 1 < nodes_.size() && nodes_[at + 1] == node) {
      ++at;
    } else {
      const auto it = std::ranges::lower_bound(nodes_, node);
      if (it == nodes_.end() || *it != node) return nullptr;
      at = static_cast<std::size_t>(it - nodes_.begin());
    }
    // Moved only after a match, so a miss leaves the position for the next row. This write in a
    // const method means one columns object must not be searched by several threads at once.
    cursor_ = at;
  }
  return this->at(at, static_cast<std::size_t>(k - keys_.begin()));
}

// Only the address is stored, so the columns must outlive the scope.
NodeColumnScope::NodeColumnScope(const NodeColumns& columns) : previous_(t_node_columns) {
  t_node_columns = &columns;
}

// Scopes must end on the thread that opened them and in reverse order, since each one puts back
// the pointer it found.
NodeColumnScope::~NodeColumnScope() { t_node_columns = previous_; }

}  // namespace qdb::exec
