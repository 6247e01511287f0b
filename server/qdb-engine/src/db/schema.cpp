// Schema changes: the index definitions a schema mutation hands to its index
// kind, the constraint definitions with the validation of a new constraint
// against the stored data, the constraint checks every write runs first, and
// the inverse mutations that let a unit's rollback take a schema change back.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "db/database.h"
#include "db/schema.h"
#include "db/contents.h"
#include "db/indexed_graph.h"
#include "db/key_tuples.h"
#include "db/restore_runs.h"
#include "paged/paged_graph.h"

namespace qdb {

Schema::Schema(Database& db) : db_(db), c_(db.c_) {}
Schema Database::schema() { return Schema(*this); }

// Hands the list over and leaves an empty one, so each repair is given out once.
std::vector<EngineError> Schema::take_index_repairs() { return std::exchange(c_->index_repairs_, {}); }
namespace {

// A value as messages show it: numbers, booleans and null as written,
// strings quoted, lists in brackets, other kinds as their debug form.
std::string shown(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::Int:
      return fmt::format("{}", v.as_int());
    case Value::Kind::Float:
      return fmt::format("{}", v.as_float());
    case Value::Kind::String:
      return fmt::format("\"{}\"", v.as_string());
    case Value::Kind::List: {
      std::string out = "[";
      for (const Value& e : v.as_list()) {
        // A length above 1 means an element follows the opening bracket already, so 1 and "a" come
        // out as [1, "a"].
        if (out.size() > 1) out += ", ";
        out += shown(e);
      }
      return out + "]";
    }
    default:
      return v.debug_string();
  }
}

}  // namespace

Result<std::vector<NodeId>> Schema::nodes_with_label(LabelId label) const {
  return DatabaseIndexedGraph(db_).nodes_with_label(label);
}

// ---- validation at creation ---------------------------------------------------------

Result<std::optional<NodeId>> Schema::find_node_missing_property(LabelId label, PropKeyId key) {
  // Walks the nodes of the label until one lacks the key. Only the presence of the property counts
  // here, not its value.
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  for (NodeId n : nodes) {
    // An id without a node record is passed over, so that it cannot refuse the constraint.
    if (!c_->graph_.node_record(n)) continue;
    if (c_->paged_ != nullptr) {
      // The paged graph is asked for the node's key list alone, which spares reading the values.
      auto keys = c_->paged_->property_keys(EntityKind::Node, n.value);
      if (!keys) {
        // A key list that cannot be read counts as a missing property: the error is noted with the
        // paged graph and the constraint is refused, instead of being accepted on data nobody saw.
        c_->paged_->note_scan_error(keys.error());
        return n;
      }
      if (std::find(keys->begin(), keys->end(), key.value) == keys->end()) return n;
    } else if (!c_->property_store_->contains_key(OwnerKind::Node, n.value, key)) {
      return n;
    }
  }
  return std::nullopt;
}

Result<std::optional<Value>> Schema::find_group_duplicate(const std::vector<LabelId>& labels, PropKeyId key) const {
  // Each distinct value met so far with the first node that holds it. The search is linear and
  // compares with ==, so the cost grows with the square of the number of distinct values.
  std::vector<std::pair<Value, NodeId>> seen;
  // In label order, so that the value reported does not depend on how the caller listed the
  // labels.
  std::vector<LabelId> sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  for (LabelId l : sorted) {
    const auto entries = QDB_TRY(c_->hash_indexes_.hash_entries(l, key));
    // A label without a hash index on the key adds nothing; apply_schema_change makes the missing
    // indexes before it calls this.
    if (!entries) continue;
    for (const HashEntry& e : *entries) {
      for (NodeId n : e.ids) {
        bool same_node = false;
        for (const auto& [v, owner] : seen) {
          if (!(v == e.value)) continue;
          // Node 3 holding 7 under two labels of the group is one owner and passes; node 4 holding
          // 7 as well is a duplicate, and 7 is returned.
          if (owner != n) return e.value;
          same_node = true;
        }
        if (!same_node) seen.emplace_back(e.value, n);
      }
    }
  }
  return std::nullopt;
}

Result<std::optional<std::string>> Schema::find_type_violation(bool on_rel, std::uint32_t token, PropKeyId key,
                                                                 const PropertyType& type) {
  auto describe = [&](const char* word, std::uint64_t id, const Value& v) {
    return fmt::format("{} {} holds a {} in `{}`, not {}", word, id, value_kind_name(v), db_.prop_key_name(key),
                       property_type_name(type));
  };
  // `token` is a relationship type id in this branch and a label id below it, so the flag and the
  // token have to be passed on together.
  if (on_rel) {
    std::vector<RelId> rels;
    // Unlike the node case there is no narrower list to start from: every live relationship is
    // read and those of other types are skipped.
    c_->graph_.collect_live_rel_ids(rels);
    for (RelId r : rels) {
      const RelRecord rec = QDB_TRY(c_->graph_.rel_record(r));
      if (rec.type != RelTypeId(token)) continue;
      const std::optional<Value> v = QDB_TRY(db_.read_rel_property(r, key));
      // A relationship without the property satisfies the type; requiring presence is the
      // existence constraint's part.
      if (v && !property_type_accepts(type, *v)) return describe("relationship", r.value, *v);
    }
    return std::nullopt;
  }
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(LabelId(token)));
  for (NodeId n : nodes) {
    const std::optional<Value> v = QDB_TRY(db_.read_node_property(n, key));
    if (v && !property_type_accepts(type, *v)) return describe("node", n.value, *v);
  }
  return std::nullopt;
}

// ---- enforcement on writes -------------------------------------------------------------

Result<> Schema::check_property_types(std::span<const LabelId> labels, PropKeyId key, const Value& value) {
  // Spares the loop over the labels when no node property type is defined, since this runs on each
  // checked write.
  if (c_->constraints_.node_property_types().empty()) return {};
  for (LabelId l : labels) {
    const auto t = c_->constraints_.node_property_type_of(l, key);
    // The value must be accepted under every label given that has a type for the key; the first
    // one that refuses it names the error.
    if (t && !property_type_accepts(*t, value)) {
      return Unexpected(constraint_error("property `{}` on :{} must be {} (property type constraint), but the value is {}",
                                         db_.prop_key_name(key), db_.label_name(l), property_type_name(*t),
                                         value_kind_name(value)));
    }
  }
  return {};
}

// Looks for another holder of the value in the hash index behind the constraint, which is why
// creating the constraint makes that index first. One seek is done per constrained label.
Result<> Schema::check_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value) {
  if (c_->constraints_.unique().empty()) return {};
  for (LabelId l : labels) {
    if (!c_->constraints_.has_unique(l, key)) continue;
    const auto found = QDB_TRY(c_->hash_indexes_.hash_seek(l, key, value));
    if (!found) continue;
    for (NodeId other : *found) {
      // The node's own entry is no conflict, so writing the same value again passes: with node 5
      // holding 7, node 5 may write 7 and node 6 may not.
      if (other != node) {
        return Unexpected(constraint_error("uniqueness violation: another node already has :{}({}) = {}",
                                           db_.label_name(l), db_.prop_key_name(key), shown(value)));
      }
    }
  }
  return {};
}

Result<> Schema::check_element_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key,
                                        const Value& value) {
  if (c_->constraints_.element_unique().empty()) return {};
  for (LabelId l : labels) {
    if (!c_->constraints_.has_element_unique(l, key)) continue;
    // The index answers with the element in conflict, so the message can name that one element
    // instead of the whole value being written.
    const auto element = QDB_TRY(c_->element_indexes_.element_conflict(l, key, value, node));
    if (element) {
      return Unexpected(constraint_error("element uniqueness violation: another node already has {} as an element of :{}({})",
                                         shown(*element), db_.label_name(l), db_.prop_key_name(key)));
    }
  }
  return {};
}

Result<> Schema::check_group_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key,
                                      const Value& value) {
  const auto group = c_->constraints_.group_unique_labels(key);
  if (!group) return {};
  // A node with none of the group's labels may hold a value that the group already uses.
  if (std::none_of(labels.begin(), labels.end(), [&](LabelId l) { return c_->constraints_.label_in_group_unique(l, key); })) {
    return {};
  }
  // Seeks under every label of the group, not just those the node carries. In a group of A and B,
  // a node with only A that writes 7 is refused when a B node holds 7.
  for (LabelId l : *group) {
    const auto found = QDB_TRY(c_->hash_indexes_.hash_seek(l, key, value));
    if (!found) continue;
    for (NodeId other : *found) {
      if (other != node) {
        return Unexpected(constraint_error("group uniqueness violation: another node ({}) already has {} = {} within the label group",
                                           other.value, db_.prop_key_name(key), shown(value)));
      }
    }
  }
  return {};
}

// Runs the checks in a fixed order and stops at the first failure, so a value that breaks several
// constraints is reported for its type first. Existence constraints and node keys are not examined
// here.
Result<> Schema::check_node_write(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value) {
  QDB_TRY(check_property_types(labels, key, value));
  QDB_TRY(check_unique(node, labels, key, value));
  QDB_TRY(check_element_unique(node, labels, key, value));
  QDB_TRY(check_group_unique(node, labels, key, value));
  return {};
}

// ---- the schema cases --------------------------------------------------------------------

Result<bool> Schema::apply_schema(const Mutation& m) {
  // Kept in a variable rather than returned early, because a refused constraint may have made and
  // dropped an index on the way, and the two calls below must run in that case as well.
  auto applied = apply_schema_change(m);
  // Whatever the change did or undid, the write path's key filter and the
  // repair list follow the indexes as they now stand.
  db_.refresh_indexed_keys();
  db_.collect_index_repairs();
  return applied;
}

Result<> Schema::apply_index_change(const Mutation& m) {
  const DatabaseIndexedGraph store(db_);
  // Both views are locals of this call, so an index kind may use the graph during the fill but
  // must not keep a reference to it. The store stays behind the runs for whatever they do not
  // answer.
  if (c_->fill_runs_ != nullptr) return c_->index_kinds_.apply(m, RunsIndexedGraph(*c_->fill_runs_, store));
  return c_->index_kinds_.apply(m, store);
}

Result<bool> Schema::apply_schema_change(const Mutation& m) {
  // During a replay, constraints are taken without a scan of the data. Their backing indexes are
  // still made, since later write checks seek in them.
  const bool validate = !c_->replaying_;
  // Plain index definitions end here; the branches below see constraint changes, which reach the
  // index kinds through apply_index_change.
  if (c_->index_kinds_.claimant(m) != nullptr) {
    QDB_TRY(apply_index_change(m));
    return true;
  }
  if (const auto* c = std::get_if<Mutation::CreateUniqueConstraint>(&m.op)) {
    // The hash index on the pair backs the constraint; one made here goes
    // again when the constraint is refused.
    const Mutation index(Mutation::CreateIndex{c->label, c->key});
    // Remembered before anything is made: an index that was there already must outlive a refused
    // constraint.
    const bool existed = c_->index_kinds_.defines(index);
    if (!existed) QDB_TRY(apply_index_change(index));
    if (validate) {
      auto dup = c_->hash_indexes_.find_hash_duplicate(c->label, c->key);
      // Three outcomes meet here: a failed scan, a duplicate found, and none. The first two both
      // have to take back the new index, so the error is not returned before that is done.
      if (!dup || *dup) {
        // If this drop fails, its error is returned in place of the reason for the refusal.
        if (!existed) QDB_TRY(apply_index_change(Mutation(Mutation::DropIndex{c->label, c->key})));
        if (!dup) return Unexpected(std::move(dup.error()));
        return Unexpected(constraint_error("cannot create uniqueness constraint on :{}({}): value {} is already duplicated",
                                           db_.label_name(c->label), db_.prop_key_name(c->key), shown(**dup)));
      }
    }
    // Registered last, so a refusal above leaves no constraint behind.
    c_->constraints_.add_unique(c->label, c->key);
  } else if (const auto* d = std::get_if<Mutation::DropUniqueConstraint>(&m.op)) {
    // Takes away the constraint alone. The hash index behind it stays until a DropIndex of its
    // own.
    c_->constraints_.drop_unique(d->label, d->key);
  } else if (const auto* c = std::get_if<Mutation::CreateExistenceConstraint>(&m.op)) {
    if (validate) {
      if (const auto missing = QDB_TRY(find_node_missing_property(c->label, c->key))) {
        return Unexpected(constraint_error("cannot create existence constraint on :{}({}): node {} lacks the property",
                                           db_.label_name(c->label), db_.prop_key_name(c->key), missing->value));
      }
    }
    c_->constraints_.add_existence(c->label, c->key);
  } else if (const auto* d = std::get_if<Mutation::DropExistenceConstraint>(&m.op)) {
    c_->constraints_.drop_existence(d->label, d->key);
  } else if (const auto* c = std::get_if<Mutation::CreateNodeKeyConstraint>(&m.op)) {
    if (validate) {
      // No index is made for a node key: the scan alone finds both missing parts and repeated
      // tuples.
      if (const auto reason = QDB_TRY(find_node_key_violation(c->label, c->keys))) {
        return Unexpected(constraint_error("cannot create node key on :{}: {}", db_.label_name(c->label), *reason));
      }
    }
    c_->constraints_.add_node_key(c->label, c->keys);
  } else if (const auto* d = std::get_if<Mutation::DropNodeKeyConstraint>(&m.op)) {
    c_->constraints_.drop_node_key(d->label, d->keys);
  } else if (const auto* c = std::get_if<Mutation::CreateElementUniqueConstraint>(&m.op)) {
    const Mutation index(Mutation::CreateElementIndex{c->label, c->key});
    const bool existed = c_->index_kinds_.defines(index);
    // The same course as for the uniqueness constraint, with an element index as backing: made if
    // absent, scanned, and dropped again on refusal if it was made here.
    if (!existed) QDB_TRY(apply_index_change(index));
    if (validate) {
      auto dup = c_->element_indexes_.find_element_duplicate(c->label, c->key);
      if (!dup || *dup) {
        if (!existed) QDB_TRY(apply_index_change(Mutation(Mutation::DropElementIndex{c->label, c->key})));
        if (!dup) return Unexpected(std::move(dup.error()));
        return Unexpected(constraint_error(
            "cannot create element uniqueness constraint on :{}({}): element {} is already held by more than one node",
            db_.label_name(c->label), db_.prop_key_name(c->key), shown(**dup)));
      }
    }
    c_->constraints_.add_element_unique(c->label, c->key);
  } else if (const auto* d = std::get_if<Mutation::DropElementUniqueConstraint>(&m.op)) {
    c_->constraints_.drop_element_unique(d->label, d->key);
  } else if (const auto* c = std::get_if<Mutation::CreateGroupUniqueConstraint>(&m.op)) {
    // Each label's hash index backs the group; those made here go again when
    // the group is refused.
    std::vector<LabelId> created;
    auto undo_created = [&] {
      // Errors of these drops are discarded, so that the caller gets the reason for the refusal
      // and the remaining labels are still handled.
      for (LabelId l : created) (void)apply_index_change(Mutation(Mutation::DropIndex{l, c->key}));
    };
    for (LabelId l : c->labels) {
      const Mutation index(Mutation::CreateIndex{l, c->key});
      // Labels that had their index before are not recorded and so survive an undo. A label listed
      // twice finds its index defined the second time and is recorded once.
      if (c_->index_kinds_.defines(index)) continue;
      if (auto made = apply_index_change(index); !made) {
        undo_created();
        return Unexpected(std::move(made.error()));
      }
      created.push_back(l);
    }
    // Here the labels join before the validation, because the scan has to cover the group as it
    // will be, with members from earlier constraints. `added` is what a refusal takes out again.
    const std::vector<LabelId> added = c_->constraints_.add_group_unique(c->key, c->labels);
    if (validate) {
      const std::vector<LabelId> group = c_->constraints_.group_unique_labels(c->key).value_or(std::vector<LabelId>{});
      auto dup = find_group_duplicate(group, c->key);
      if (!dup || *dup) {
        // Only the labels in `added` leave. Dropping the whole group here would also remove a
        // constraint that stood before this change.
        c_->constraints_.remove_group_unique(c->key, added);
        undo_created();
        if (!dup) return Unexpected(std::move(dup.error()));
        return Unexpected(constraint_error(
            "cannot create group uniqueness constraint on {}: value {} is already held by more than one node across "
            "the label group",
            db_.prop_key_name(c->key), shown(**dup)));
      }
    }
  } else if (const auto* d = std::get_if<Mutation::DropGroupUniqueConstraint>(&m.op)) {
    // An empty list stands for the whole group, so code that builds this mutation must not pass an
    // empty list to mean no labels.
    if (d->labels.empty()) {
      c_->constraints_.drop_group_unique(d->key);
    } else {
      c_->constraints_.remove_group_unique(d->key, d->labels);
    }
  } else if (const auto* c = std::get_if<Mutation::CreatePropertyTypeConstraint>(&m.op)) {
    const std::optional<PropertyType> type = parse_property_type(c->ty);
    // Checked during a replay too: without a parsed type there is nothing to register.
    if (!type) return Unexpected(corrupt("unknown property type `{}` in a type constraint", c->ty));
    // Depends on `validate`, so a replay registers a constraint with a named table type without
    // this refusal.
    if (validate && type->kind() == PropertyType::Kind::Table && type->has_table_name()) {
      // Table types belong to the table store, which this database does not
      // hold yet: no named table type exists.
      return Unexpected(query_error("there is no table type `{}`", type->table_name()));
    }
    if (validate) {
      // Runs before the type is registered, so a violation leaves the pair's earlier type, if it
      // has one, as it was.
      if (const auto why = QDB_TRY(find_type_violation(c->on_relationship, c->token, c->prop, *type))) {
        return Unexpected(constraint_error("cannot create the property type constraint: {}", *why));
      }
    }
    if (c->on_relationship) {
      c_->constraints_.add_rel_property_type(RelTypeId(c->token), c->prop, *type);
    } else {
      c_->constraints_.add_node_property_type(LabelId(c->token), c->prop, *type);
    }
  } else if (const auto* d = std::get_if<Mutation::DropPropertyTypeConstraint>(&m.op)) {
    if (d->on_relationship) {
      c_->constraints_.drop_rel_property_type(RelTypeId(d->token), d->prop);
    } else {
      c_->constraints_.drop_node_property_type(LabelId(d->token), d->prop);
    }
  } else {
    // Reached by any mutation that neither an index kind nor a branch above takes, such as a data
    // write.
    return Unexpected(internal_error("mutation {} is not a schema change", debug_string(m)));
  }
  return true;
}

// ---- validation -----------------------------------------------------------------

Result<std::optional<std::string>> Schema::find_node_key_violation(LabelId label,
                                                                     const std::vector<PropKeyId>& keys) {
  std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  // In id order, so that the finding named is the same on every run and
  // for every store.
  std::sort(nodes.begin(), nodes.end());
  std::unordered_set<KeyTuple, KeyTupleHash, KeyTupleEq> seen;
  for (NodeId n : nodes) {
    // An id without a record is skipped; otherwise its absent properties would be reported as a
    // violation.
    if (!c_->graph_.node_record(n)) continue;
    std::vector<Value> tuple;
    tuple.reserve(keys.size());
    for (PropKeyId k : keys) {
      std::optional<Value> v = QDB_TRY(db_.read_node_property(n, k));
      // Every part of the key has to be present, so a node key also demands existence, and this is
      // reported before any comparison of tuples.
      if (!v) return fmt::format("node {} lacks a key property", n.value);
      tuple.push_back(std::move(*v));
    }
    // The insert fails when an equal tuple is present. If nodes 1 and 4 both hold (1, 2), node 4
    // is named, the later in id order.
    if (!seen.insert(std::move(tuple)).second) return fmt::format("a duplicate key tuple exists (node {})", n.value);
  }
  return std::nullopt;
}

// ---- undoing schema changes -------------------------------------------------------

std::vector<Mutation> Schema::schema_inverses(const Mutation& m) const {
  // Has to be called before `m` is applied: each inverse is worked out from the state that the
  // rollback must return to. Asked afterwards, a created constraint would look as if it had been
  // there before and get no inverse.
  if (c_->index_kinds_.claimant(m) != nullptr) return c_->index_kinds_.inverses(m);
  std::vector<Mutation> out;
  auto add = [&](auto op) { out.push_back(Mutation(std::move(op))); };
  // A constraint that makes its backing index undoes it after itself.
  auto add_index_inverse = [&](Mutation create) {
    for (Mutation& inverse : c_->index_kinds_.inverses(create)) out.push_back(std::move(inverse));
  };
  if (const auto* c = std::get_if<Mutation::CreateUniqueConstraint>(&m.op)) {
    // Undone in reverse: the constraint goes before the index it made.
    add_index_inverse(Mutation(Mutation::CreateIndex{c->label, c->key}));
    // A constraint that already stands gets no inverse, or the rollback would remove something
    // this unit did not create.
    if (!c_->constraints_.has_unique(c->label, c->key)) add(Mutation::DropUniqueConstraint{c->label, c->key});
  } else if (const auto* d = std::get_if<Mutation::DropUniqueConstraint>(&m.op)) {
    // Dropping a constraint that does not exist changes nothing, so there is nothing to bring
    // back.
    if (c_->constraints_.has_unique(d->label, d->key)) add(Mutation::CreateUniqueConstraint{d->label, d->key});
  } else if (const auto* c = std::get_if<Mutation::CreateExistenceConstraint>(&m.op)) {
    if (!c_->constraints_.has_existence(c->label, c->key)) add(Mutation::DropExistenceConstraint{c->label, c->key});
  } else if (const auto* d = std::get_if<Mutation::DropExistenceConstraint>(&m.op)) {
    if (c_->constraints_.has_existence(d->label, d->key)) add(Mutation::CreateExistenceConstraint{d->label, d->key});
  } else if (const auto* c = std::get_if<Mutation::CreateNodeKeyConstraint>(&m.op)) {
    if (!c_->constraints_.has_node_key(c->label, c->keys)) add(Mutation::DropNodeKeyConstraint{c->label, c->keys});
  } else if (const auto* d = std::get_if<Mutation::DropNodeKeyConstraint>(&m.op)) {
    if (c_->constraints_.has_node_key(d->label, d->keys)) add(Mutation::CreateNodeKeyConstraint{d->label, d->keys});
  } else if (const auto* c = std::get_if<Mutation::CreateElementUniqueConstraint>(&m.op)) {
    // Listed before the constraint's inverse, so that in reverse order the index goes last.
    add_index_inverse(Mutation(Mutation::CreateElementIndex{c->label, c->key}));
    if (!c_->constraints_.has_element_unique(c->label, c->key)) {
      add(Mutation::DropElementUniqueConstraint{c->label, c->key});
    }
  } else if (const auto* d = std::get_if<Mutation::DropElementUniqueConstraint>(&m.op)) {
    if (c_->constraints_.has_element_unique(d->label, d->key)) {
      add(Mutation::CreateElementUniqueConstraint{d->label, d->key});
    }
  } else if (const auto* c = std::get_if<Mutation::CreateGroupUniqueConstraint>(&m.op)) {
    std::vector<LabelId> fresh_index, joining;
    // Index and membership are tracked apart, since a label may have one without the other. For
    // labels 1, 1, 2 with 1 already indexed and neither in the group, fresh_index is 2 and joining
    // is 1, 2; the searches keep repeats out.
    for (LabelId l : c->labels) {
      if (!c_->index_kinds_.defines(Mutation(Mutation::CreateIndex{l, c->key})) &&
          std::find(fresh_index.begin(), fresh_index.end(), l) == fresh_index.end()) {
        fresh_index.push_back(l);
      }
      if (!c_->constraints_.label_in_group_unique(l, c->key) &&
          std::find(joining.begin(), joining.end(), l) == joining.end()) {
        joining.push_back(l);
      }
    }
    for (LabelId l : fresh_index) add(Mutation::DropIndex{l, c->key});
    // The test for empty is essential: with no labels this mutation means the whole group, and the
    // rollback would drop members that were there before.
    if (!joining.empty()) add(Mutation::DropGroupUniqueConstraint{c->key, std::move(joining)});
  } else if (const auto* d = std::get_if<Mutation::DropGroupUniqueConstraint>(&m.op)) {
    const std::vector<LabelId> group = c_->constraints_.group_unique_labels(d->key).value_or(std::vector<LabelId>{});
    std::vector<LabelId> leaving;
    for (LabelId l : group) {
      // Keeps just the labels that are really in the group. From a group of 1, 2, 3, dropping 2
      // and 9 yields 2, and dropping with an empty list yields all three.
      if (d->labels.empty() || std::find(d->labels.begin(), d->labels.end(), l) != d->labels.end()) {
        leaving.push_back(l);
      }
    }
    // When no label leaves, the drop changes nothing and gets no inverse.
    if (!leaving.empty()) add(Mutation::CreateGroupUniqueConstraint{d->key, std::move(leaving)});
  } else if (const auto* c = std::get_if<Mutation::CreatePropertyTypeConstraint>(&m.op)) {
    const auto current = c->on_relationship ? c_->constraints_.rel_property_type_of(RelTypeId(c->token), c->prop)
                                            : c_->constraints_.node_property_type_of(LabelId(c->token), c->prop);
    if (current) {
      // A type already set on the pair is brought back by creating it again, not by a drop. The
      // mutation carries the type as text, so property_type_name must give a form that
      // parse_property_type reads back as the same type.
      add(Mutation::CreatePropertyTypeConstraint{c->on_relationship, c->token, c->prop, property_type_name(*current)});
    } else {
      add(Mutation::DropPropertyTypeConstraint{c->on_relationship, c->token, c->prop});
    }
  } else if (const auto* d = std::get_if<Mutation::DropPropertyTypeConstraint>(&m.op)) {
    const auto current = d->on_relationship ? c_->constraints_.rel_property_type_of(RelTypeId(d->token), d->prop)
                                            : c_->constraints_.node_property_type_of(LabelId(d->token), d->prop);
    // Without a type on the pair the drop has no effect, and the list stays empty.
    if (current) {
      add(Mutation::CreatePropertyTypeConstraint{d->on_relationship, d->token, d->prop, property_type_name(*current)});
    }
  }
  // In the order of making, to be applied from the back. It is empty when the change would alter
  // nothing, and also for a mutation that is no schema change; no error is raised here for that.
  return out;
}

}  // namespace qdb
