// The application of one mutation to the stores: the token tables, the graph
// store with its paged graph, the property store and the label index, with
// the open unit's undo entries and the statement's counters.
#include "db/apply.h"

#include <algorithm>
#include <array>

#include "db/database.h"
#include "db/contents.h"
#include "db/key_tuples.h"
#include "paged/paged_graph.h"
#include "db/checkpoint.h"
#include "db/schema.h"
#include "storage/log_format.h"

namespace qdb {
namespace {

// Schema variants: the index and constraint definitions and the table
// types.
bool is_schema_mutation(const Mutation& m) {
  const std::size_t i = m.index();
  return m.defines_index_or_constraint() || (i >= 53 && i <= 55);
}

bool is_table_mutation(const Mutation& m) {
  const std::size_t i = m.index();
  return i >= 46 && i <= 55;
}

const Mutation& mutation_of(const Mutation& m) { return m; }
const Mutation& mutation_of(const DecodedRecord& r) { return r.mutation; }

// NaN refused as a property value; the key's name is looked up only for
// the error.
template <class Name>
Result<> refuse_nan(const Value& value, Name&& name) {
  if (value.is_nan_free()) return {};
  return check_not_nan(value, name());
}

// Whether the write is the one record_fresh_write is recording; taken by
// its first apply step, so that nothing else applied under it (or a repeat)
// can use it. A replay never records one.
std::optional<DatabaseContents::FreshWrite> take_fresh_write(DatabaseContents& c,
                                                             DatabaseContents::FreshWrite::Kind kind,
                                                             std::uint64_t element, std::uint32_t token) {
  std::optional<DatabaseContents::FreshWrite>& f = c.fresh_write_;
  if (!f || f->kind != kind || f->element != element || f->token != token || c.replaying_) return std::nullopt;
  return std::exchange(f, std::nullopt);
}

// A property run's keys or values: an element holds a handful of keys, so
// up to N of them sit in `inline_part`, on the caller's stack, and only a
// longer run allocates.
template <class T, std::size_t N>
std::span<T> run_slots(std::array<T, N>& inline_part, std::vector<T>& heap, std::size_t n) {
  if (n <= N) return std::span<T>(inline_part.data(), n);
  heap.resize(n);
  return heap;
}

}  // namespace

Applier::Applier(Database& db) : db_(db), c_(db.c_) {}

Result<bool> Database::apply_mutation(const Mutation& m) { return Applier(*this).apply_mutation(m); }

Value Applier::stored_value(const Value& v) {
  if (c_->values_interned_) return v;
  if (!c_->adopt_values_) return c_->interner_.intern_string_value(v);
  return c_->intern_later_ ? v : c_->interner_.adopt(v);
}

void Applier::intern_staged_values() {
  if (!c_->intern_later_) return;
  c_->intern_later_ = false;
  if (c_->paged_ == nullptr) c_->property_store_->adopt_resident_values(c_->interner_);
}

Result<> Applier::apply_prop_run(std::span<const Mutation> sets) { return apply_prop_run_of(sets); }

Result<> Applier::apply_prop_run(std::span<const DecodedRecord> sets) { return apply_prop_run_of(sets); }

template <class Set>
Result<> Applier::apply_prop_run_of(std::span<const Set> sets) {
  if (!sets.empty() && c_->replaying_ && c_->paged_ == nullptr) {
    if (QDB_TRY(set_fresh_run(sets))) return {};
  }
  for (const Set& m : sets) QDB_TRY(apply_mutation(mutation_of(m)));
  return {};
}

template <class Set>
Result<bool> Applier::set_fresh_run(std::span<const Set> sets) {
  std::array<std::uint32_t, 8> inline_keys;
  std::array<Value, 8> inline_values;
  std::vector<std::uint32_t> many_keys;
  std::vector<Value> many_values;
  const std::span<std::uint32_t> keys = run_slots(inline_keys, many_keys, sets.size());
  const std::span<Value> values = run_slots(inline_values, many_values, sets.size());
  if (const auto* first = std::get_if<Mutation::SetNodeProp>(&mutation_of(sets.front()).op)) {
    // A single value gains nothing over the one-by-one path.
    if (sets.size() < 2 || !c_->graph_.node_exists(first->node)) return false;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const auto* s = std::get_if<Mutation::SetNodeProp>(&mutation_of(sets[i]).op);
      if (s == nullptr || s->node != first->node || c_->indexed_prop_keys_.contains(s->key)) return false;
      keys[i] = s->key.value;
      values[i] = stored_value(s->value);
    }
    return c_->property_store_->set_fresh_props(OwnerKind::Node, first->node.value, keys, values);
  }
  const auto* first = std::get_if<Mutation::SetRelProp>(&mutation_of(sets.front()).op);
  if (first == nullptr) return false;
  const auto rec = c_->graph_.rel_record(first->rel);
  if (!rec) return false;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto* s = std::get_if<Mutation::SetRelProp>(&mutation_of(sets[i]).op);
    if (s == nullptr || s->rel != first->rel || c_->index_kinds_.indexes_rel_property(rec->type, s->key)) return false;
    keys[i] = s->key.value;
    values[i] = stored_value(s->value);
  }
  return c_->property_store_->set_fresh_props(OwnerKind::Rel, first->rel.value, keys, values);
}

Result<> Applier::apply_compact_record(DecodedFrame& frame, const CompactRecord& rec) {
  // Only a replay hands compact records over, and apply_mutation counts
  // nothing while replaying: the element kinds go straight to their steps.
  const NodeId node(rec.node);
  switch (rec.kind) {
    case CompactRecord::Kind::CreateNode: QDB_TRY(apply_create_node(node)); break;
    case CompactRecord::Kind::AddLabel: QDB_TRY(apply_add_label(node, LabelId(rec.id))); break;
    case CompactRecord::Kind::SetNodeProp:
      QDB_TRY(apply_set_node_prop(Mutation::SetNodeProp{node, PropKeyId(rec.id), take_compact_value(frame, rec)}));
      break;
    case CompactRecord::Kind::Full: QDB_TRY(apply_mutation(frame.records[rec.word].mutation)); break;
  }
  return {};
}

Result<> Applier::apply_compact_prop_run(DecodedFrame& frame, std::span<const CompactRecord> run) {
  const auto full = [](const CompactRecord& r) { return r.kind == CompactRecord::Kind::Full; };
  // Full records of a run stand side by side in the frame's records too.
  if (std::ranges::all_of(run, full)) {
    return apply_prop_run(std::span<const DecodedRecord>(frame.records).subspan(run.front().word, run.size()));
  }
  if (std::ranges::any_of(run, full)) {
    std::vector<Mutation> sets;
    sets.reserve(run.size());
    for (const CompactRecord& r : run) sets.push_back(compact_mutation(frame, r));
    return apply_prop_run(std::span<const Mutation>(sets));
  }
  // Node properties alone: set_fresh_run's node form, the checks made
  // before any value is taken from the frame.
  const NodeId node(run.front().node);
  if (c_->replaying_ && c_->paged_ == nullptr && c_->graph_.node_exists(node) &&
      std::ranges::none_of(run, [&](const CompactRecord& r) { return c_->indexed_prop_keys_.contains(PropKeyId(r.id)); })) {
    std::array<std::uint32_t, 8> inline_keys;
    std::vector<std::uint32_t> many_keys;
    const std::span<std::uint32_t> keys = run_slots(inline_keys, many_keys, run.size());
    std::vector<Value>& held = c_->run_values_;
    if (held.size() < run.size()) held.resize(run.size());
    const std::span<Value> values(held.data(), run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      keys[i] = run[i].id;
      values[i] = c_->values_interned_ ? take_compact_value(frame, run[i])
                                       : stored_value(take_compact_value(frame, run[i]));
    }
    // The store takes the values; refused, they are still there and are
    // set one by one. An error drops what is left.
    auto fresh = c_->property_store_->set_fresh_props(OwnerKind::Node, node.value, keys, values);
    Result<> applied;
    if (!fresh) {
      applied = Unexpected(std::move(fresh.error()));
    } else if (!*fresh) {
      for (std::size_t i = 0; i < run.size() && applied; ++i) {
        auto set = apply_set_node_prop(Mutation::SetNodeProp{node, PropKeyId(run[i].id), std::move(values[i])});
        if (!set) applied = Unexpected(std::move(set.error()));
      }
    }
    if (!applied) std::ranges::fill(values, Value());
    return applied;
  }
  for (const CompactRecord& r : run) QDB_TRY(apply_compact_record(frame, r));
  return {};
}

Result<bool> Applier::apply_mutation(const Mutation& m) {
  // The two writes a node's creation is made of, nearly every mutation a
  // load or a replica applies, go straight to their step: no schema step
  // applies to them.
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    const bool changed = QDB_TRY(apply_set_node_prop(*s));
    if (changed && !c_->replaying_) ++c_->stats_.properties_set;
    return changed;
  }
  if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) {
    const bool changed = QDB_TRY(apply_create_node(c->node));
    if (changed && !c_->replaying_) ++c_->stats_.nodes_created;
    return changed;
  }
  // A running flush froze the index sets' trees; a schema change must not
  // create or drop one underneath it.
  if (c_->paged_ != nullptr && is_schema_mutation(m) && (c_->paged_->flush_running() || c_->paged_->flush_finished())) {
    QDB_TRY(db_.checkpoints().finish_background_flush(true));
  }
  if (c_->intern_later_ && is_schema_mutation(m)) intern_staged_values();
  const bool changed = QDB_TRY(apply_to_stores(m));
  if (is_schema_mutation(m) && !c_->skip_paged_schema_ && c_->paged_ != nullptr) {
    QDB_TRY(c_->paged_->apply_mutations(m));
  }
  if (changed && !c_->replaying_) count_change(m);
  return changed;
}

void Applier::count_change(const Mutation& m) {
  if (is_schema_mutation(m) && m.index() <= 44) {
    const std::size_t i = m.index();
    const bool constraint = i == 15 || i == 16 || (i >= 19 && i <= 22) || (i >= 37 && i <= 40) || i >= 43;
    const bool create = i % 2 == 1;
    std::uint64_t& n = constraint ? (create ? c_->stats_.constraints_added : c_->stats_.constraints_removed)
                                  : (create ? c_->stats_.indexes_added : c_->stats_.indexes_removed);
    ++n;
    return;
  }
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Mutation::CreateNode>) {
          ++c_->stats_.nodes_created;
        } else if constexpr (std::is_same_v<T, Mutation::DeleteNode>) {
          ++c_->stats_.nodes_deleted;
        } else if constexpr (std::is_same_v<T, Mutation::CreateRel>) {
          ++c_->stats_.relationships_created;
        } else if constexpr (std::is_same_v<T, Mutation::DeleteRel>) {
          ++c_->stats_.relationships_deleted;
        } else if constexpr (std::is_same_v<T, Mutation::SetNodeProp> || std::is_same_v<T, Mutation::RemoveNodeProp> ||
                             std::is_same_v<T, Mutation::SetRelProp> || std::is_same_v<T, Mutation::RemoveRelProp>) {
          ++c_->stats_.properties_set;
        } else if constexpr (std::is_same_v<T, Mutation::AddLabel>) {
          ++c_->stats_.labels_added;
        } else if constexpr (std::is_same_v<T, Mutation::RemoveLabel>) {
          ++c_->stats_.labels_removed;
        }
      },
      m.op);
}

Result<bool> Applier::apply_to_stores(const Mutation& m) {
  if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) return apply_create_node(c->node);
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return apply_set_node_prop(*s);
  if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) return apply_add_label(a->node, a->label);
  if (const auto* c = std::get_if<Mutation::CreateRel>(&m.op)) return apply_create_rel(*c);
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return apply_set_rel_prop(*s);
  if (const auto* r = std::get_if<Mutation::RemoveLabel>(&m.op)) return apply_remove_label(r->node, r->label);
  if (const auto* r = std::get_if<Mutation::RemoveNodeProp>(&m.op)) return apply_remove_node_prop(r->node, r->key);
  if (const auto* r = std::get_if<Mutation::RemoveRelProp>(&m.op)) return apply_remove_rel_prop(r->rel, r->key);
  if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) return apply_delete_rel(d->rel);
  if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) return apply_delete_node(d->node);
  if (m.is<Mutation::DefineLabel>() || m.is<Mutation::DefineRelType>() || m.is<Mutation::DefinePropKey>()) {
    return apply_define(m);
  }
  if (m.is<Mutation::Annotation>()) return false;
  // Index, constraint and table definitions belong to the schema and table
  // layers; accepting them here without their effect would lose them.
  if (is_table_mutation(m)) return apply_table_mutation(m);
  // A unit's rollback takes a schema change back like any other write.
  std::vector<Mutation> inverses;
  if (db_.recording()) inverses = db_.schema().schema_inverses(m);
  const bool changed = QDB_TRY(db_.schema().apply_schema(m));
  for (Mutation& inverse : inverses) db_.push_undo({UndoEntry::Inverse{std::move(inverse)}});
  return changed;
}

Result<bool> Applier::apply_table_mutation(const Mutation& m) {
  if (const auto* purge = std::get_if<Mutation::PurgeTable>(&m.op); purge != nullptr && db_.recording()) {
    // Nothing could undo it if the unit's commit failed: it waits for the
    // commit (apply_committed_purges), and a roll-back drops it.
    if (!c_->tables_.dropped().contains(purge->table) && !QDB_TRY(c_->tables_.table_by_id(purge->table))) {
      return false;
    }
    c_->purges_at_commit_.push_back(purge->table);
    return true;
  }
  // A drop applied live is purged once no reader below the next version
  // remains; a replayed one as soon as the database may.
  const std::uint64_t drop_version = c_->replaying_ ? 0 : c_->committed_version_ + 1;
  TableApplied applied = QDB_TRY(c_->tables_.apply(m, drop_version));
  if (applied.changed && db_.recording()) {
    if (applied.undo.mutation) {
      db_.push_undo({UndoEntry::Inverse{std::move(*applied.undo.mutation)}});
    } else if (applied.undo.clear_drop_mark) {
      db_.push_undo({UndoEntry::TableChange{*applied.undo.clear_drop_mark}});
    }
  }
  return applied.changed;
}

Result<bool> Applier::apply_define(const Mutation& m) {
  if (const auto* d = std::get_if<Mutation::DefineLabel>(&m.op)) {
    QDB_TRY(c_->labels_.intern(d->name));
  } else if (const auto* d = std::get_if<Mutation::DefineRelType>(&m.op)) {
    QDB_TRY(c_->rel_types_.intern(d->name));
  } else if (const auto* d = std::get_if<Mutation::DefinePropKey>(&m.op)) {
    QDB_TRY(c_->prop_keys_.intern(d->name));
  }
  QDB_TRY(mirror_token(m));
  return true;
}

Result<> Applier::mirror_token(const Mutation& m) {
  if (c_->paged_ == nullptr) return {};
  const std::string* name = nullptr;
  TokenKind kind = TokenKind::Label;
  if (const auto* d = std::get_if<Mutation::DefineLabel>(&m.op)) {
    name = &d->name;
  } else if (const auto* d = std::get_if<Mutation::DefineRelType>(&m.op)) {
    name = &d->name;
    kind = TokenKind::RelType;
  } else if (const auto* d = std::get_if<Mutation::DefinePropKey>(&m.op)) {
    name = &d->name;
    kind = TokenKind::PropKey;
  }
  if (name == nullptr || c_->paged_->dictionary().tokens(kind).lookup(*name)) return {};
  return c_->paged_->apply_mutations(m);
}

Result<bool> Applier::apply_create_node(NodeId id) {
  if (c_->replaying_) {
    QDB_TRY(c_->graph_.insert_node(id, NodeSlot::live()));
    return true;
  }
  const NodeId got = QDB_TRY(c_->graph_.create_node());
  if (got != id) return Unexpected(corrupt("node id mismatch: expected {}, got {}", id.value, got.value));
  if (db_.recording()) {
    db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::DeleteNode{id})}});
    c_->nodes_to_check_.add(id);
  }
  return true;
}

Result<bool> Applier::apply_create_rel(const Mutation::CreateRel& c) {
  const RelRecord record{c.start, c.end, c.type};
  if (c_->replaying_) {
    QDB_TRY(c_->graph_.insert_rel(c.rel, record));
    return true;
  }
  const RelId got = QDB_TRY(c_->graph_.create_rel(record));
  if (got != c.rel) return Unexpected(corrupt("rel id mismatch: expected {}, got {}", c.rel.value, got.value));
  if (db_.recording()) db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::DeleteRel{c.rel})}});
  return true;
}

Result<bool> Applier::apply_add_label(NodeId node, LabelId label) {
  // A node created in this unit lacks the label until a write adds it, and
  // holds no property yet for a constraint to check or an index to take.
  const bool fresh = take_fresh_write(*c_, DatabaseContents::FreshWrite::Kind::Label, node.value, label.value)
                         .has_value();
  if (!fresh) {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
    if (rec.has_label(label)) return false;
  }
  if (!c_->replaying_ && !fresh && db_.has_label_constraints()) {
    const std::vector<PropertyEntry> props = QDB_TRY(db_.read_properties(OwnerKind::Node, node.value));
    const LabelId one[] = {label};
    for (const PropertyEntry& p : props) QDB_TRY(db_.schema().check_node_write(node, one, p.key, p.value));
  }
  const bool added = QDB_TRY(c_->graph_.add_label(node, label));
  if (added) {
    if (c_->paged_ == nullptr) c_->label_index_.add(label, node);
    if (db_.recording()) db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::RemoveLabel{node, label})}});
  }
  if (db_.recording()) c_->nodes_to_check_.add(node);
  if (added && !fresh) QDB_TRY(index_node_under_label(node, label));
  return true;
}

Result<bool> Applier::apply_remove_label(NodeId node, LabelId label) {
  {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
    if (!rec.has_label(label)) return false;
  }
  QDB_TRY(unindex_node_label(node, label));
  const bool removed = QDB_TRY(c_->graph_.remove_label(node, label));
  if (removed) {
    if (c_->paged_ == nullptr) c_->label_index_.remove(label, node);
    if (db_.recording()) db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::AddLabel{node, label})}});
  }
  return true;
}

// A stored table whose property a write replaces or removes is dropped by
// the caller, after the write (record_mutation, Tables).
void Applier::note_released_table(const std::optional<Value>& old) {
  if (c_->replaying_ || !old || !old->is(Value::Kind::Table)) return;
  if (const auto* t = std::get_if<TableVal::Stored>(&old->as_table().form)) c_->released_tables_.push_back(t->id);
}

Result<bool> Applier::apply_set_node_prop(const Mutation::SetNodeProp& s) {
  // A fresh write's value was checked by its caller, and the node holds no
  // value of the key to read.
  const bool fresh = take_fresh_write(*c_, DatabaseContents::FreshWrite::Kind::NodeProp, s.node.value, s.key.value)
                         .has_value();
  if (!fresh) c_->unit_writes_fresh_ = false;
  if (!c_->replaying_ && !fresh) QDB_TRY(refuse_nan(s.value, [&] { return db_.prop_key_name(s.key); }));
  if (c_->paged_ == nullptr && !c_->property_store_->is_hybrid()) return set_resident_node_prop(s, fresh);
  std::optional<Value> old;
  if (!fresh) {
    old = QDB_TRY(db_.read_node_property(s.node, s.key));
    if (old && *old == s.value) return false;
  }
  QDB_TRY(check_node_prop_write(s));
  Value stored = stored_value(s.value);
  if (c_->paged_ != nullptr) {
    QDB_TRY(c_->paged_->apply_mutations(Mutation(Mutation::SetNodeProp{s.node, s.key, std::move(stored)})));
  } else {
    QDB_TRY(c_->property_store_->set_node_prop(s.node, s.key, std::move(stored)));
  }
  QDB_TRY(note_node_prop_written(s, old));
  return true;
}

// A node property write's label-constraint check, before the write.
Result<> Applier::check_node_prop_write(const Mutation::SetNodeProp& s) {
  if (c_->replaying_ || !db_.has_label_constraints()) return {};
  std::vector<LabelId> labels;
  {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(s.node));
    labels.assign(rec.labels().begin(), rec.labels().end());
  }
  return db_.schema().check_node_write(s.node, labels, s.key, s.value);
}

// What follows a node property write that replaced `old`: the undo entry,
// then the indexes.
Result<> Applier::note_node_prop_written(const Mutation::SetNodeProp& s, const std::optional<Value>& old) {
  note_released_table(old);
  if (db_.recording()) {
    if (old) {
      db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::SetNodeProp{s.node, s.key, *old})}});
    } else {
      db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::RemoveNodeProp{s.node, s.key})}});
    }
    c_->nodes_to_check_.add(s.node);
  }
  // After the undo entry: a refused insert leaves the write for the unit's
  // rollback to undo, and the rollback's inverse write fixes the indexes.
  // The new value is copied for them only when an index covers the key.
  if (c_->indexed_prop_keys_.contains(s.key)) {
    const std::optional<Value> now(s.value);
    QDB_TRY(reindex_node_prop(s.node, s.key, old, now));
  }
  return {};
}

// apply_set_node_prop on a resident table: the same checks in the same order,
// with the table read once before the write (the value it replaces comes
// back from the write, not from a copy taken before it).
Result<bool> Applier::set_resident_node_prop(const Mutation::SetNodeProp& s, bool fresh) {
  if (!fresh) {
    if (const Value* cur = c_->property_store_->resident().get(OwnerKind::Node, s.node.value, s.key)) {
      if (*cur == s.value) return false;
    } else if (!c_->graph_.node_exists(s.node)) {
      return Unexpected(EngineError::node_not_found(s.node.value));
    }
  }
  QDB_TRY(check_node_prop_write(s));
  std::optional<Value> old =
      QDB_TRY(c_->property_store_->set_resident(OwnerKind::Node, s.node.value, s.key, stored_value(s.value)));
  QDB_TRY(note_node_prop_written(s, old));
  return true;
}

Result<bool> Applier::apply_remove_node_prop(NodeId node, PropKeyId key) {
  c_->unit_writes_fresh_ = false;
  std::optional<Value> old = QDB_TRY(db_.read_node_property(node, key));
  if (!old) return false;
  if (c_->paged_ != nullptr) {
    QDB_TRY(c_->paged_->apply_mutations(Mutation(Mutation::RemoveNodeProp{node, key})));
  } else {
    c_->property_store_->remove_node_prop(node, key);
  }
  if (db_.recording()) {
    db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::SetNodeProp{node, key, *old})}});
    c_->nodes_to_check_.add(node);
  }
  QDB_TRY(reindex_node_prop(node, key, old, std::nullopt));
  note_released_table(old);
  return true;
}

Result<> Applier::check_rel_property_type(RelTypeId type, PropKeyId key, const Value& value) {
  if (c_->constraints_.rel_property_types().empty()) return {};
  if (const auto t = c_->constraints_.rel_property_type_of(type, key); t && !property_type_accepts(*t, value)) {
    return Unexpected(constraint_error("property `{}` on :{} must be {} (property type constraint), but the value is {}",
                                       db_.prop_key_name(key), db_.rel_type_name(type), property_type_name(*t),
                                       value_kind_name(value)));
  }
  return {};
}

Result<bool> Applier::apply_set_rel_prop(const Mutation::SetRelProp& s) {
  // A fresh write's value was checked by its caller; the relationship holds
  // no value of the key and has the type it was created with.
  const auto fresh = take_fresh_write(*c_, DatabaseContents::FreshWrite::Kind::RelProp, s.rel.value, s.key.value);
  if (!fresh) c_->unit_writes_fresh_ = false;
  if (!c_->replaying_ && !fresh) QDB_TRY(refuse_nan(s.value, [&] { return db_.prop_key_name(s.key); }));
  std::optional<Value> old;
  RelTypeId type;
  if (fresh) {
    type = fresh->type;
  } else {
    old = QDB_TRY(db_.read_rel_property(s.rel, s.key));
    if (old && *old == s.value) return false;
    type = QDB_TRY(c_->graph_.rel_record(s.rel)).type;
  }
  if (!c_->replaying_) QDB_TRY(check_rel_property_type(type, s.key, s.value));
  Value stored = stored_value(s.value);
  if (c_->paged_ != nullptr) {
    QDB_TRY(c_->paged_->apply_mutations(Mutation(Mutation::SetRelProp{s.rel, s.key, std::move(stored)})));
  } else {
    QDB_TRY(c_->property_store_->set_rel_prop(s.rel, s.key, std::move(stored)));
  }
  if (db_.recording()) {
    if (old) {
      db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::SetRelProp{s.rel, s.key, *old})}});
    } else {
      db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::RemoveRelProp{s.rel, s.key})}});
    }
  }
  if (c_->index_kinds_.indexes_rel_property(type, s.key)) {
    QDB_TRY(c_->index_kinds_.rel_property_changed(s.rel, type, s.key, old, std::optional<Value>(s.value)));
  }
  return true;
}

Result<bool> Applier::apply_remove_rel_prop(RelId rel, PropKeyId key) {
  c_->unit_writes_fresh_ = false;
  std::optional<Value> old = QDB_TRY(db_.read_rel_property(rel, key));
  if (!old) return false;
  if (c_->paged_ != nullptr) {
    QDB_TRY(c_->paged_->apply_mutations(Mutation(Mutation::RemoveRelProp{rel, key})));
  } else {
    c_->property_store_->remove_rel_prop(rel, key);
  }
  if (db_.recording()) db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::SetRelProp{rel, key, *old})}});
  if (c_->index_kinds_.any_index(IndexTarget::Relationships)) {
    if (auto rec = c_->graph_.rel_record(rel)) {
      QDB_TRY(c_->index_kinds_.rel_property_changed(rel, rec->type, key, old, std::nullopt));
    }
  }
  return true;
}

Result<bool> Applier::apply_delete_rel(RelId rel) {
  c_->unit_writes_fresh_ = false;
  // The lists are read below: a bulk load attaches what it holds and ends.
  QDB_TRY(c_->graph_.finish_bulk_load());
  // Everything a rollback needs is read before anything is deleted: a
  // relationship whose record cannot be read is not deleted at all.
  const RelRecord rec = QDB_TRY(c_->graph_.rel_record(rel));
  std::vector<PropertyEntry> props = QDB_TRY(db_.read_properties(OwnerKind::Rel, rel.value));
  QDB_TRY(unindex_rel(rel));
  if (c_->paged_ == nullptr) c_->property_store_->delete_owner(OwnerKind::Rel, rel.value);
  QDB_TRY(c_->graph_.delete_rel(rel));
  if (db_.recording()) {
    db_.push_undo({UndoEntry::RelDeleted{DeletedRelEntry{rel, rec.type, rec.source, rec.target, std::move(props)}}});
  }
  if (!c_->replaying_) c_->deleted_rels_.push_back(rel);
  return true;
}

Result<bool> Applier::apply_delete_node(NodeId node) {
  c_->unit_writes_fresh_ = false;
  QDB_TRY(c_->graph_.finish_bulk_load());
  std::vector<LabelId> labels;
  {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(node));
    labels.assign(rec.labels().begin(), rec.labels().end());
  }
  const std::vector<RelId> rels = db_.incident_rel_ids(node);
  // Read first, so that a failed read deletes nothing.
  std::vector<PropertyEntry> props = QDB_TRY(db_.read_properties(OwnerKind::Node, node.value));
  std::vector<DeletedRelEntry> rel_entries;
  rel_entries.reserve(rels.size());
  for (RelId r : rels) {
    const RelRecord rec = QDB_TRY(c_->graph_.rel_record(r));
    std::vector<PropertyEntry> rp = QDB_TRY(db_.read_properties(OwnerKind::Rel, r.value));
    rel_entries.push_back(DeletedRelEntry{r, rec.type, rec.source, rec.target, std::move(rp)});
  }
  for (LabelId l : labels) QDB_TRY(unindex_node_label(node, l));
  for (RelId r : rels) QDB_TRY(unindex_rel(r));
  if (c_->paged_ == nullptr) {
    for (LabelId l : labels) c_->label_index_.remove(l, node);
    c_->property_store_->delete_owner(OwnerKind::Node, node.value);
    for (RelId r : rels) c_->property_store_->delete_owner(OwnerKind::Rel, r.value);
  }
  for (const PropertyEntry& p : props) note_released_table(p.value);
  if (db_.recording()) {
    db_.push_undo({UndoEntry::NodeDeleted{node, labels, std::move(props), std::move(rel_entries)}});
  }
  QDB_TRY(c_->graph_.delete_node(node));
  if (!c_->replaying_ && !c_->graph_projections_.with([](const GraphProjections& g) { return g.empty(); })) {
    std::uint64_t& count = c_->node_deletions_[node];
    // The node is already gone; the unit's rollback brings it back.
    if (count == UINT64_MAX) return Unexpected(EngineError::query("node epoch exhausted"));
    if (db_.recording()) db_.push_undo({UndoEntry::NodeDeletionCount{node, count}});
    ++count;
  }
  if (!c_->replaying_) {
    c_->deleted_nodes_.push_back(node);
    for (RelId r : rels) c_->deleted_rels_.push_back(r);
  }
  return true;
}

}  // namespace qdb
