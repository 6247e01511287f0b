// Schema changes: the index and constraint definitions a schema mutation
// makes, the backfill of a new index from the stored data, the validation of
// a new constraint, and the constraint checks every write runs first.
#include <algorithm>
#include <map>

#include "db/database.h"
#include "db/schema.h"
#include "db/contents.h"
#include "paged/paged_graph.h"

namespace qdb {

Schema::Schema(Database& db) : db_(db), c_(db.c_) {}
Schema Database::schema() { return Schema(*this); }
namespace {

std::optional<std::vector<Value>> tuple_of(std::span<const PropKeyId> keys, const std::vector<PropertyEntry>& props) {
  std::vector<Value> t;
  t.reserve(keys.size());
  for (PropKeyId k : keys) {
    auto it = std::find_if(props.begin(), props.end(), [&](const PropertyEntry& e) { return e.key == k; });
    if (it == props.end()) return std::nullopt;
    t.push_back(it->value);
  }
  return t;
}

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
  std::vector<NodeId> out;
  if (c_->paged_ == nullptr) {
    // A label no node ever carried has no scan at all.
    auto it = c_->label_index_.scan(label);
    NodeId n;
    while (it != nullptr && it->next(n)) out.push_back(n);
    return out;
  }
  std::vector<NodeId> all;
  c_->graph_.collect_live_node_ids(all);
  for (NodeId n : all) {
    const NodeRecord rec = QDB_TRY(c_->graph_.node_record(n));
    if (rec.has_label(label)) out.push_back(n);
  }
  return out;
}

// ---- backfill -----------------------------------------------------------------

template <class Insert>
static Result<> backfill_one_key(const Database& db, const std::vector<NodeId>& nodes, Insert&& insert,
                                 const std::function<Result<std::optional<Value>>(NodeId)>& read) {
  (void)db;
  std::vector<std::pair<Value, NodeId>> kept;
  for (NodeId n : nodes) {
    std::optional<Value> v = QDB_TRY(read(n));
    if (v) kept.emplace_back(std::move(*v), n);
  }
  for (auto& [v, n] : kept) QDB_TRY(insert(v, n));
  return {};
}

Result<> Schema::backfill_hash_index(LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  return backfill_one_key(
      db_, nodes, [&](const Value& v, NodeId n) { return c_->hash_indexes_.hash_insert(label, key, v, n); },
      [&](NodeId n) { return db_.read_node_property(n, key); });
}

Result<> Schema::backfill_range_index(LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  return backfill_one_key(
      db_, nodes, [&](const Value& v, NodeId n) { return c_->range_indexes_.range_insert(label, key, v, n); },
      [&](NodeId n) { return db_.read_node_property(n, key); });
}

Result<> Schema::backfill_element_index(LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  return backfill_one_key(
      db_, nodes, [&](const Value& v, NodeId n) { return c_->element_indexes_.element_insert(label, key, v, n); },
      [&](NodeId n) { return db_.read_node_property(n, key); });
}

Result<> Schema::backfill_fulltext_index(LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  return backfill_one_key(
      db_, nodes,
      [&](const Value& v, NodeId n) -> Result<> {
        if (auto terms = fulltext_value_tokens(v)) return c_->fulltext_indexes_.fulltext_index_document(label, key, n, *terms);
        return {};
      },
      [&](NodeId n) { return db_.read_node_property(n, key); });
}

Result<> Schema::backfill_point_index(LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  return backfill_one_key(
      db_, nodes,
      [&](const Value& v, NodeId n) -> Result<> {
        if (v.kind() != Value::Kind::Point) return {};
        return c_->point_indexes_.point_index_insert(label, key, n, v.as_point());
      },
      [&](NodeId n) { return db_.read_node_property(n, key); });
}

Result<> Schema::backfill_composite_index(LabelId label, const std::vector<PropKeyId>& keys) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  std::vector<std::pair<std::vector<Value>, NodeId>> kept;
  for (NodeId n : nodes) {
    const std::vector<PropertyEntry> props = QDB_TRY(db_.read_properties(OwnerKind::Node, n.value));
    if (auto t = tuple_of(keys, props)) kept.emplace_back(std::move(*t), n);
  }
  for (auto& [t, n] : kept) QDB_TRY(c_->composite_indexes_.composite_insert(label, keys, t, n));
  return {};
}

Result<> Schema::backfill_composite_range_index(LabelId label, const std::vector<PropKeyId>& keys) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  std::vector<std::pair<std::vector<Value>, NodeId>> kept;
  for (NodeId n : nodes) {
    const std::vector<PropertyEntry> props = QDB_TRY(db_.read_properties(OwnerKind::Node, n.value));
    if (auto t = tuple_of(keys, props)) kept.emplace_back(std::move(*t), n);
  }
  for (auto& [t, n] : kept) QDB_TRY(c_->composite_range_indexes_.composite_range_insert(label, keys, t, n));
  return {};
}

Result<> Schema::backfill_rel_index(RelTypeId type, PropKeyId key) {
  std::vector<RelId> rels;
  c_->graph_.collect_live_rel_ids(rels);
  for (RelId r : rels) {
    const RelRecord rec = QDB_TRY(c_->graph_.rel_record(r));
    if (rec.type != type) continue;
    const std::optional<Value> v = QDB_TRY(db_.read_rel_property(r, key));
    if (v) QDB_TRY(c_->rel_indexes_.rel_insert(type, key, *v, r));
  }
  return {};
}

// ---- validation at creation ---------------------------------------------------------

Result<std::optional<NodeId>> Schema::find_node_missing_property(LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  for (NodeId n : nodes) {
    if (!c_->graph_.node_record(n)) continue;
    if (c_->paged_ != nullptr) {
      auto keys = c_->paged_->property_keys(EntityKind::Node, n.value);
      if (!keys) {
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
  std::vector<std::pair<Value, NodeId>> seen;
  std::vector<LabelId> sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  for (LabelId l : sorted) {
    const auto entries = QDB_TRY(c_->hash_indexes_.hash_entries(l, key));
    if (!entries) continue;
    for (const HashEntry& e : *entries) {
      for (NodeId n : e.ids) {
        bool same_node = false;
        for (const auto& [v, owner] : seen) {
          if (!(v == e.value)) continue;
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
  if (on_rel) {
    std::vector<RelId> rels;
    c_->graph_.collect_live_rel_ids(rels);
    for (RelId r : rels) {
      const RelRecord rec = QDB_TRY(c_->graph_.rel_record(r));
      if (rec.type != RelTypeId(token)) continue;
      const std::optional<Value> v = QDB_TRY(db_.read_rel_property(r, key));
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
  if (c_->constraints_.node_property_types().empty()) return {};
  for (LabelId l : labels) {
    const auto t = c_->constraints_.node_property_type_of(l, key);
    if (t && !property_type_accepts(*t, value)) {
      return Unexpected(constraint_error("property `{}` on :{} must be {} (property type constraint), but the value is {}",
                                         db_.prop_key_name(key), db_.label_name(l), property_type_name(*t),
                                         value_kind_name(value)));
    }
  }
  return {};
}

Result<> Schema::check_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value) {
  if (c_->constraints_.unique().empty()) return {};
  for (LabelId l : labels) {
    if (!c_->constraints_.has_unique(l, key)) continue;
    const auto found = QDB_TRY(c_->hash_indexes_.hash_seek(l, key, value));
    if (!found) continue;
    for (NodeId other : *found) {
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
  if (std::none_of(labels.begin(), labels.end(), [&](LabelId l) { return c_->constraints_.label_in_group_unique(l, key); })) {
    return {};
  }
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

Result<> Schema::check_node_write(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value) {
  QDB_TRY(check_property_types(labels, key, value));
  QDB_TRY(check_unique(node, labels, key, value));
  QDB_TRY(check_element_unique(node, labels, key, value));
  QDB_TRY(check_group_unique(node, labels, key, value));
  return {};
}

// ---- the schema cases --------------------------------------------------------------------

Result<bool> Schema::apply_schema(const Mutation& m) {
  const bool validate = !c_->replaying_;
  // A new index whose backfill fails is dropped again, so that no query ever
  // reads a half-filled one.
  auto create_filled = [&](auto create, auto backfill, auto drop) -> Result<> {
    const bool created = QDB_TRY(create());
    if (created) {
      if (auto filled = backfill(); !filled) {
        drop();
        db_.refresh_indexed_keys();
        return Unexpected(std::move(filled.error()));
      }
    }
    db_.refresh_indexed_keys();
    return {};
  };

  if (const auto* c = std::get_if<Mutation::CreateIndex>(&m.op)) {
    QDB_TRY(create_filled([&] { return c_->hash_indexes_.create_hash_index(c->label, c->key); },
                          [&] { return backfill_hash_index(c->label, c->key); },
                          [&] { c_->hash_indexes_.drop_hash_index(c->label, c->key); }));
  } else if (const auto* d = std::get_if<Mutation::DropIndex>(&m.op)) {
    c_->hash_indexes_.drop_hash_index(d->label, d->key);
    db_.refresh_indexed_keys();
  } else if (const auto* c = std::get_if<Mutation::CreateRangeIndex>(&m.op)) {
    QDB_TRY(create_filled([&] { return c_->range_indexes_.create_range_index(c->label, c->key); },
                          [&] { return backfill_range_index(c->label, c->key); },
                          [&] { c_->range_indexes_.drop_range_index(c->label, c->key); }));
  } else if (const auto* d = std::get_if<Mutation::DropRangeIndex>(&m.op)) {
    c_->range_indexes_.drop_range_index(d->label, d->key);
    db_.refresh_indexed_keys();
  } else if (const auto* c = std::get_if<Mutation::CreateCompositeIndex>(&m.op)) {
    QDB_TRY(create_filled([&] { return c_->composite_indexes_.create_composite_index(c->label, c->keys); },
                          [&] { return backfill_composite_index(c->label, c->keys); },
                          [&] { c_->composite_indexes_.drop_composite_index(c->label, c->keys); }));
  } else if (const auto* d = std::get_if<Mutation::DropCompositeIndex>(&m.op)) {
    c_->composite_indexes_.drop_composite_index(d->label, d->keys);
    db_.refresh_indexed_keys();
  } else if (const auto* c = std::get_if<Mutation::CreateCompositeRangeIndex>(&m.op)) {
    QDB_TRY(create_filled([&] { return c_->composite_range_indexes_.create_composite_range_index(c->label, c->keys); },
                          [&] { return backfill_composite_range_index(c->label, c->keys); },
                          [&] { c_->composite_range_indexes_.drop_composite_range_index(c->label, c->keys); }));
  } else if (const auto* d = std::get_if<Mutation::DropCompositeRangeIndex>(&m.op)) {
    c_->composite_range_indexes_.drop_composite_range_index(d->label, d->keys);
    db_.refresh_indexed_keys();
  } else if (const auto* c = std::get_if<Mutation::CreateElementIndex>(&m.op)) {
    QDB_TRY(create_filled([&] { return c_->element_indexes_.create_element_index(c->label, c->key); },
                          [&] { return backfill_element_index(c->label, c->key); },
                          [&] { c_->element_indexes_.drop_element_index(c->label, c->key); }));
  } else if (const auto* d = std::get_if<Mutation::DropElementIndex>(&m.op)) {
    c_->element_indexes_.drop_element_index(d->label, d->key);
    db_.refresh_indexed_keys();
  } else if (const auto* c = std::get_if<Mutation::CreateFulltextIndex>(&m.op)) {
    QDB_TRY(create_filled([&] { return c_->fulltext_indexes_.create_fulltext_index(c->label, c->key, c->language); },
                          [&] { return backfill_fulltext_index(c->label, c->key); },
                          [&] { c_->fulltext_indexes_.drop_fulltext_index(c->label, c->key); }));
  } else if (const auto* d = std::get_if<Mutation::DropFulltextIndex>(&m.op)) {
    c_->fulltext_indexes_.drop_fulltext_index(d->label, d->key);
    db_.refresh_indexed_keys();
  } else if (const auto* c = std::get_if<Mutation::CreatePointIndex>(&m.op)) {
    QDB_TRY(create_filled([&] { return c_->point_indexes_.create_point_index(c->name, c->label, c->prop); },
                          [&] { return backfill_point_index(c->label, c->prop); },
                          [&] { c_->point_indexes_.drop_point_index(c->name); }));
  } else if (const auto* d = std::get_if<Mutation::DropPointIndex>(&m.op)) {
    c_->point_indexes_.drop_point_index(d->name);
    db_.refresh_indexed_keys();
  } else if (m.is<Mutation::CreateVectorIndex>() || m.is<Mutation::DropVectorIndex>()) {
    return apply_vector_schema(m);
  } else if (m.is<Mutation::CreateSpatialIndex>() || m.is<Mutation::DropSpatialIndex>()) {
    // Accepting a spatial index without its set would lose it.
    return Unexpected(query_error("schema mutation {} needs the spatial index set, which this database does not have",
                                  debug_string(m)));
  } else if (const auto* c = std::get_if<Mutation::CreateRelIndex>(&m.op)) {
    const bool created = QDB_TRY(c_->rel_indexes_.create_rel_index(c->type, c->key));
    if (created) {
      if (auto filled = backfill_rel_index(c->type, c->key); !filled) {
        c_->rel_indexes_.drop_rel_index(c->type, c->key);
        return Unexpected(std::move(filled.error()));
      }
    }
  } else if (const auto* d = std::get_if<Mutation::DropRelIndex>(&m.op)) {
    c_->rel_indexes_.drop_rel_index(d->type, d->key);
  } else if (const auto* c = std::get_if<Mutation::CreateUniqueConstraint>(&m.op)) {
    const bool existed = c_->hash_indexes_.has_hash_index(c->label, c->key);
    if (!existed) {
      QDB_TRY(create_filled([&] { return c_->hash_indexes_.create_hash_index(c->label, c->key); },
                            [&] { return backfill_hash_index(c->label, c->key); },
                            [&] { c_->hash_indexes_.drop_hash_index(c->label, c->key); }));
    }
    if (validate) {
      auto dup = c_->hash_indexes_.find_hash_duplicate(c->label, c->key);
      if (!dup || *dup) {
        if (!existed) {
          c_->hash_indexes_.drop_hash_index(c->label, c->key);
          db_.refresh_indexed_keys();
        }
        if (!dup) return Unexpected(std::move(dup.error()));
        return Unexpected(constraint_error("cannot create uniqueness constraint on :{}({}): value {} is already duplicated",
                                           db_.label_name(c->label), db_.prop_key_name(c->key), shown(**dup)));
      }
    }
    c_->constraints_.add_unique(c->label, c->key);
    db_.refresh_indexed_keys();
  } else if (const auto* d = std::get_if<Mutation::DropUniqueConstraint>(&m.op)) {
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
      if (const auto reason = QDB_TRY(find_node_key_violation(c->label, c->keys))) {
        return Unexpected(constraint_error("cannot create node key on :{}: {}", db_.label_name(c->label), *reason));
      }
    }
    c_->constraints_.add_node_key(c->label, c->keys);
  } else if (const auto* d = std::get_if<Mutation::DropNodeKeyConstraint>(&m.op)) {
    c_->constraints_.drop_node_key(d->label, d->keys);
  } else if (const auto* c = std::get_if<Mutation::CreateElementUniqueConstraint>(&m.op)) {
    const bool existed = c_->element_indexes_.has_element_index(c->label, c->key);
    if (!existed) {
      QDB_TRY(create_filled([&] { return c_->element_indexes_.create_element_index(c->label, c->key); },
                            [&] { return backfill_element_index(c->label, c->key); },
                            [&] { c_->element_indexes_.drop_element_index(c->label, c->key); }));
    }
    if (validate) {
      auto dup = c_->element_indexes_.find_element_duplicate(c->label, c->key);
      if (!dup || *dup) {
        if (!existed) {
          c_->element_indexes_.drop_element_index(c->label, c->key);
          db_.refresh_indexed_keys();
        }
        if (!dup) return Unexpected(std::move(dup.error()));
        return Unexpected(constraint_error(
            "cannot create element uniqueness constraint on :{}({}): element {} is already held by more than one node",
            db_.label_name(c->label), db_.prop_key_name(c->key), shown(**dup)));
      }
    }
    c_->constraints_.add_element_unique(c->label, c->key);
    db_.refresh_indexed_keys();
  } else if (const auto* d = std::get_if<Mutation::DropElementUniqueConstraint>(&m.op)) {
    c_->constraints_.drop_element_unique(d->label, d->key);
  } else if (const auto* c = std::get_if<Mutation::CreateGroupUniqueConstraint>(&m.op)) {
    std::vector<LabelId> created;
    auto undo_created = [&] {
      for (LabelId l : created) c_->hash_indexes_.drop_hash_index(l, c->key);
      db_.refresh_indexed_keys();
    };
    for (LabelId l : c->labels) {
      if (c_->hash_indexes_.has_hash_index(l, c->key)) continue;
      auto made = c_->hash_indexes_.create_hash_index(l, c->key);
      if (!made) {
        undo_created();
        return Unexpected(std::move(made.error()));
      }
      if (*made) {
        if (auto filled = backfill_hash_index(l, c->key); !filled) {
          c_->hash_indexes_.drop_hash_index(l, c->key);
          undo_created();
          return Unexpected(std::move(filled.error()));
        }
      }
      created.push_back(l);
    }
    const std::vector<LabelId> added = c_->constraints_.add_group_unique(c->key, c->labels);
    if (validate) {
      const std::vector<LabelId> group = c_->constraints_.group_unique_labels(c->key).value_or(std::vector<LabelId>{});
      auto dup = find_group_duplicate(group, c->key);
      if (!dup || *dup) {
        c_->constraints_.remove_group_unique(c->key, added);
        undo_created();
        if (!dup) return Unexpected(std::move(dup.error()));
        return Unexpected(constraint_error(
            "cannot create group uniqueness constraint on {}: value {} is already held by more than one node across "
            "the label group",
            db_.prop_key_name(c->key), shown(**dup)));
      }
    }
    db_.refresh_indexed_keys();
  } else if (const auto* d = std::get_if<Mutation::DropGroupUniqueConstraint>(&m.op)) {
    if (d->labels.empty()) {
      c_->constraints_.drop_group_unique(d->key);
    } else {
      c_->constraints_.remove_group_unique(d->key, d->labels);
    }
  } else if (const auto* c = std::get_if<Mutation::CreatePropertyTypeConstraint>(&m.op)) {
    const std::optional<PropertyType> type = parse_property_type(c->ty);
    if (!type) return Unexpected(corrupt("unknown property type `{}` in a type constraint", c->ty));
    if (validate && type->kind() == PropertyType::Kind::Table && type->has_table_name()) {
      // Table types belong to the table store, which this database does not
      // hold yet: no named table type exists.
      return Unexpected(query_error("there is no table type `{}`", type->table_name()));
    }
    if (validate) {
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
    return Unexpected(internal_error("mutation {} is not a schema change", debug_string(m)));
  }
  return true;
}

Result<bool> Schema::apply_vector_schema(const Mutation& m) {
  if (const auto* c = std::get_if<Mutation::CreateVectorIndex>(&m.op)) {
    if (c->similarity > static_cast<std::uint8_t>(VectorSimilarity::Euclidean)) {
      return Unexpected(corrupt("vector index `{}` has unknown similarity code {}", c->name, c->similarity));
    }
    const bool existed = c_->vector_indexes_.find(c->name) != nullptr;
    const bool fill = QDB_TRY(qdb::create_vector_index(c_->vector_indexes_, c->name, c->label, c->prop, c->dimensions,
                                                  static_cast<VectorSimilarity>(c->similarity)));
    db_.collect_vector_repairs();
    if (fill) {
      // An existing index keeps its own definition; a refill writes the
      // same vectors again.
      const VectorIndex* index = c_->vector_indexes_.find(c->name);
      if (auto filled = backfill_vector_index(c->name, index->label, index->property); !filled) {
        if (!existed) qdb::drop_vector_index(c_->vector_indexes_, c->name);
        db_.refresh_indexed_keys();
        return Unexpected(std::move(filled.error()));
      }
    }
  } else if (const auto* d = std::get_if<Mutation::DropVectorIndex>(&m.op)) {
    qdb::drop_vector_index(c_->vector_indexes_, d->name);
  }
  db_.refresh_indexed_keys();
  return true;
}

Result<> Schema::backfill_vector_index(std::string_view name, LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  // Read everything first, so that a failed read leaves the index untouched.
  std::vector<std::pair<NodeId, std::vector<double>>> kept;
  for (NodeId n : nodes) {
    const std::optional<Value> v = QDB_TRY(db_.read_node_property(n, key));
    if (!v) continue;
    if (auto vec = vector_of(*v)) kept.emplace_back(n, std::move(*vec));
  }
  for (const auto& [n, vec] : kept) vector_index_fill(c_->vector_indexes_, name, n, vec);
  return {};
}

}  // namespace qdb
