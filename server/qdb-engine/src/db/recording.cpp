// Recording a write in the open unit: record_mutation, which hands a
// table-valued property to the tables, and the one-step writes of the
// elements a unit creates.
#include "db/apply.h"
#include "db/contents.h"
#include "db/database.h"
#include "db/fresh_rel_applier.h"
#include "db/fresh_writes.h"
#include "db/index_readers.h"
#include "db/tables.h"
#include "db/unit_frame.h"
#include "paged/paged_graph.h"
#include "table/table_value.h"

namespace qdb {

namespace {

bool is_table_summary(const Value& v) {
  if (!v.is(Value::Kind::Map)) return false;
  const Value* t = v.as_map().find("$qdbType");
  return t != nullptr && t->is(Value::Kind::String) && t->as_string() == "table";
}

bool is_table_mutation(const Mutation& m) {
  return m.index() >= Mutation::variant_of<Mutation::DefineTableSchema>() &&
         m.index() <= Mutation::variant_of<Mutation::DropTableType>();
}

// A relationship's property holds no table.
Result<> refuse_table_on_rel(const Value& v) {
  if (is_table_summary(v)) {
    return Unexpected(
        EngineError::query("a table summary cannot be stored as a property; define a table with TABLE (...)"));
  }
  if (v.is(Value::Kind::Table)) {
    return Unexpected(EngineError::query("a TABLE property belongs on a node, not a relationship"));
  }
  return {};
}

// The inverse of a one-step create's write, made in the undo log's own slot
// rather than built and moved in: the entry is the conversion's result.
template <class Op>
struct InverseOf {
  Op op;
  operator UndoEntry() && {
    return UndoEntry{UndoEntry::Variant(std::in_place_type<UndoEntry::Inverse>, std::move(op))};
  }
};

template <class Op>
void push_inverse(std::vector<UndoEntry>& log, Op op) {
  log.emplace_back(InverseOf<Op>{std::move(op)});
}

}  // namespace

Result<> Database::record_mutation(Mutation m) {
  c_->released_tables_.clear();
  if (c_->replaying_) return apply_autocommit_mutation(std::move(m));
  // A table change outside a unit commits in a unit of its own: its undo
  // entry is what keeps the row's earlier state for readers pinned before it.
  if (!c_->unit_open_ && is_table_mutation(m)) {
    return in_unit<void>([&]() -> Result<> { return apply_autocommit_mutation(std::move(m)); });
  }
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    if (s->value.is(Value::Kind::Table)) return tables().set_table_property(s->node, s->key, s->value.as_table());
    if (is_table_summary(s->value)) {
      const std::optional<Value> current = QDB_TRY(node_property(s->node, s->key));
      if (current && current->is(Value::Kind::Table)) return {};
      return Unexpected(
          EngineError::query("a table summary cannot be stored as a property; define a table with TABLE (...)"));
    }
  } else if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
    QDB_TRY(refuse_table_on_rel(s->value));
  }
  // A write that replaces, removes or deletes a table's property drops the
  // table in the same unit.
  const bool may_release = !c_->tables_.is_empty() && (m.is<Mutation::SetNodeProp>() ||
                                                       m.is<Mutation::RemoveNodeProp>() || m.is<Mutation::DeleteNode>());
  if (!may_release) return apply_autocommit_mutation(std::move(m));
  return in_unit<void>([&]() -> Result<> {
    QDB_TRY(apply_autocommit_mutation(std::move(m)));
    return tables().drop_replaced_tables();
  });
}

Result<> FreshWrites::record_fresh_write(Mutation m, RelTypeId type) {
  using Kind = DatabaseContents::FreshWrite::Kind;
  DatabaseContents::FreshWrite fresh;
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    fresh = {Kind::NodeProp, s->node.value, s->key.value, {}};
  } else if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
    fresh = {Kind::RelProp, s->rel.value, s->key.value, type};
  } else if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) {
    fresh = {Kind::Label, a->node.value, a->label.value, {}};
  } else {
    return db_.record_mutation(std::move(m));
  }
  // Only this write's own apply step may take it (apply.cpp); whatever
  // record_mutation applies on the way, or after a failure, reads as usual.
  c_->fresh_write_ = fresh;
  auto recorded = db_.record_mutation(std::move(m));
  c_->fresh_write_.reset();
  return recorded;
}

bool FreshWrites::takes_fresh_rels() const { return c_->unit_open_ && !c_->replaying_ && c_->paged_ != nullptr; }

void FreshWrites::store_properties(std::span<const std::pair<PropKeyId, Value>> properties, StoredProperties& out) {
  Applier stores(db_);
  for (const auto& [key, value] : properties) out.emplace_back(key.value, stores.stored_value(value));
}

Result<RelId> FreshWrites::record_fresh_rel(RelTypeId type, NodeId source, NodeId target,
                                            std::span<std::pair<PropKeyId, Value>> properties) {
  if (!takes_fresh_rels() || properties.size() > kFreshRelKeys) {
    return Unexpected(corrupt("a relationship made in one step needs an open unit over a paged graph"));
  }
  c_->released_tables_.clear();
  for (const auto& [key, value] : properties) QDB_TRY(refuse_table_on_rel(value));
  QDB_TRY(db_.check_writable());
  Applier stores(db_);
  for (const auto& [key, value] : properties) QDB_TRY(stores.check_rel_property_type(type, key, value));
  const bool indexed = std::ranges::any_of(
      properties, [&](const auto& p) { return c_->index_kinds_.indexes_rel_property(type, p.first); });
  // An index reads the graph as it takes a value: made here, after what the
  // applier holds.
  if (indexed) QDB_TRY(finish_fresh_rels());
  StoredProperties stored;
  store_properties(properties, stored);
  const std::span<std::pair<std::uint32_t, Value>> stored_span = stored.span();
  const auto failed = [&](EngineError e) {
    db_.note_write_failure(e);
    return Unexpected(std::move(e));
  };
  FreshRelApplier* applier = indexed ? nullptr : c_->fresh_rel_applier_;
  const FreshRelApplier::Marks marks{c_->undo_log_.size(), c_->pending_.size()};
  RelId id;
  if (applier != nullptr) {
    id = c_->graph_.take_attached_rel_id();
  } else {
    auto made = c_->graph_.create_attached_rel(RelRecord{source, target, type}, stored_span);
    if (!made) return failed(std::move(made.error()));
    id = *made;
  }
  // As the mutations one by one push them: the creation's inverse first.
  push_inverse(c_->undo_log_, Mutation::DeleteRel{id});
  for (const auto& [key, value] : properties) push_inverse(c_->undo_log_, Mutation::RemoveRelProp{id, key});
  ++c_->stats_.relationships_created;
  c_->stats_.properties_set += properties.size();
  for (const auto& [key, value] : properties) {
    if (!indexed || !c_->index_kinds_.indexes_rel_property(type, key)) continue;
    if (auto taken = c_->index_kinds_.rel_property_changed(id, type, key, std::nullopt, std::optional<Value>(value));
        !taken) {
      return failed(std::move(taken.error()));
    }
  }
  if (c_->commit_log_ != nullptr) {
    c_->pending_.emplace_back(Mutation::CreateRel{id, type, source, target});
    for (auto& [key, value] : properties) c_->pending_.emplace_back(Mutation::SetRelProp{id, key, std::move(value)});
  }
  if (applier != nullptr) applier->add({id.value, type.value, source.value, target.value}, stored_span, marks);
  return id;
}

bool FreshWrites::takes_fresh_nodes() const { return takes_fresh_rels() && !db_.has_label_constraints(); }

bool FreshWrites::takes_fresh_node_value(const Value& v) { return !v.is(Value::Kind::Table) && !is_table_summary(v); }

Result<NodeId> FreshWrites::record_fresh_node(std::span<const LabelId> labels,
                                              std::span<std::pair<PropKeyId, Value>> properties) {
  if (!takes_fresh_nodes() || labels.size() > kFreshNodeLabels || properties.size() > kFreshRelKeys) {
    return Unexpected(corrupt("a node made in one step needs an open unit over a paged graph"));
  }
  QDB_TRY(finish_fresh_rels());  // the ids and the dictionary are the graph's
  c_->released_tables_.clear();
  QDB_TRY(db_.check_writable());
  StoredProperties stored;
  store_properties(properties, stored);
  auto made = c_->graph_.create_attached_node(labels, stored.span());
  if (!made) {
    db_.note_write_failure(made.error());
    return Unexpected(std::move(made.error()));
  }
  const NodeId id = *made;
  // As the mutations one by one push them: the creation's inverse first.
  push_inverse(c_->undo_log_, Mutation::DeleteNode{id});
  for (LabelId label : labels) push_inverse(c_->undo_log_, Mutation::RemoveLabel{id, label});
  for (const auto& [key, value] : properties) {
    push_inverse(c_->undo_log_, Mutation::RemoveNodeProp{id, key});
  }
  c_->nodes_to_check_.add(id);
  ++c_->stats_.nodes_created;
  c_->stats_.labels_added += labels.size();
  c_->stats_.properties_set += properties.size();
  // Key by key, as the writes one by one reach the indexes: each sees the
  // properties written before it (a composite index the tuple so far), and
  // the first refusal is the one those writes meet.
  if (std::ranges::any_of(properties, [&](const auto& p) { return c_->indexed_prop_keys_.contains(p.first); })) {
    std::array<LabelId, kFreshNodeLabels> sorted;
    std::ranges::copy(labels, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(labels.size()));
    const std::span<const LabelId> held_labels(sorted.data(), labels.size());
    InlineVec<PropertyEntry, kFreshRelKeys> entries;
    const std::optional<Value> none;
    for (std::size_t i = 0; i < properties.size(); ++i) {
      entries.emplace_back(properties[i].first, properties[i].second);
      if (!c_->indexed_prop_keys_.contains(properties[i].first)) continue;
      NodeProperties so_far(entries.span());
      const std::optional<Value> now(properties[i].second);
      if (auto taken = c_->index_kinds_.node_property_changed(
              NodePropertyChange{id, held_labels, properties[i].first, none, now, so_far});
          !taken) {
        db_.note_write_failure(taken.error());
        return Unexpected(std::move(taken.error()));
      }
    }
  }
  if (c_->commit_log_ != nullptr) {
    c_->pending_.emplace_back(Mutation::CreateNode{id});
    for (LabelId label : labels) c_->pending_.emplace_back(Mutation::AddLabel{id, label});
    for (auto& [key, value] : properties) c_->pending_.emplace_back(Mutation::SetNodeProp{id, key, std::move(value)});
  }
  return id;
}

}  // namespace qdb
