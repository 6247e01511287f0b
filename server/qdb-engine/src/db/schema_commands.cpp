// Constraint commands: each resolves the names it is given, tests for a drop
// whether there is anything to drop, and records one schema mutation; the
// checks of existing data run when the mutation is applied. Also the
// inverse mutations that let a unit's rollback take a schema change back.
#include <algorithm>
#include <unordered_set>

#include "db/database.h"
#include "db/schema.h"
#include "db/contents.h"
#include "db/key_tuples.h"
#include "db/unit_frame.h"

namespace qdb {

// ---- commands -------------------------------------------------------------------

Result<> Schema::create_unique_constraint(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
    return db_.record_mutation(Mutation(Mutation::CreateUniqueConstraint{l, k}));
  });
}

Result<bool> Schema::drop_unique_constraint(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    if (!l || !k) return false;
    if (c_->constraints_.has_unique(*l, *k)) {
      QDB_TRY(db_.record_mutation(Mutation(Mutation::DropUniqueConstraint{*l, *k})));
      return true;
    }
    // The label leaves its property's group; the rest of the group stays.
    if (c_->constraints_.label_in_group_unique(*l, *k)) {
      QDB_TRY(db_.record_mutation(Mutation(Mutation::DropGroupUniqueConstraint{*k, {*l}})));
      return true;
    }
    return false;
  });
}

Result<> Schema::create_existence_constraint(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
    return db_.record_mutation(Mutation(Mutation::CreateExistenceConstraint{l, k}));
  });
}

Result<bool> Schema::drop_existence_constraint(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    if (!l || !k || !c_->constraints_.has_existence(*l, *k)) return false;
    QDB_TRY(db_.record_mutation(Mutation(Mutation::DropExistenceConstraint{*l, *k})));
    return true;
  });
}

Result<> Schema::create_node_key_constraint(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    const std::vector<PropKeyId> keys = QDB_TRY(define_keys(properties));
    return db_.record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{l, keys}));
  });
}

Result<bool> Schema::drop_node_key_constraint(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    if (!l) return false;
    const auto keys = db_.prop_key_ids(properties);
    if (!keys || !c_->constraints_.has_node_key(*l, *keys)) return false;
    QDB_TRY(db_.record_mutation(Mutation(Mutation::DropNodeKeyConstraint{*l, *keys})));
    return true;
  });
}

Result<> Schema::create_element_unique_constraint(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
    return db_.record_mutation(Mutation(Mutation::CreateElementUniqueConstraint{l, k}));
  });
}

Result<bool> Schema::drop_element_unique_constraint(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    if (!l || !k || !c_->constraints_.has_element_unique(*l, *k)) return false;
    QDB_TRY(db_.record_mutation(Mutation(Mutation::DropElementUniqueConstraint{*l, *k})));
    return true;
  });
}

Result<> Schema::create_group_unique_constraint(const std::vector<std::string>& labels, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
    const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
    std::vector<LabelId> ids;
    ids.reserve(labels.size());
    for (const std::string& name : labels) ids.push_back(QDB_TRY(db_.label_or_define(name)));
    return db_.record_mutation(Mutation(Mutation::CreateGroupUniqueConstraint{k, std::move(ids)}));
  });
}

Result<bool> Schema::drop_group_unique_constraint(const std::vector<std::string>& labels, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto k = db_.prop_key_id(property);
    if (!k || !c_->constraints_.group_unique_labels(*k)) return false;
    std::vector<LabelId> ids;
    for (const std::string& name : labels) {
      if (const auto l = db_.label_id(name)) ids.push_back(*l);
    }
    // An empty list would drop the whole group: naming only labels that do
    // not exist drops nothing.
    if (ids.empty()) return false;
    QDB_TRY(db_.record_mutation(Mutation(Mutation::DropGroupUniqueConstraint{*k, std::move(ids)})));
    return true;
  });
}

Result<> Schema::create_property_type_constraint(bool on_relationship, std::string_view token,
                                                   std::string_view property, const PropertyType& type) {
  return db_.in_unit<void>([&]() -> Result<> {
    std::uint32_t t = 0;
    if (on_relationship) {
      t = QDB_TRY(db_.rel_type_or_define(token)).value;
    } else {
      t = QDB_TRY(db_.label_or_define(token)).value;
    }
    const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
    const std::optional<PropertyType> current = on_relationship
                                                    ? c_->constraints_.rel_property_type_of(RelTypeId(t), k)
                                                    : c_->constraints_.node_property_type_of(LabelId(t), k);
    if (current) {
      if (*current == type) return {};
      return Unexpected(constraint_error("`{}` on :{} is already constrained to {}; drop that constraint first",
                                         property, token, property_type_name(*current)));
    }
    return db_.record_mutation(
        Mutation(Mutation::CreatePropertyTypeConstraint{on_relationship, t, k, property_type_name(type)}));
  });
}

Result<bool> Schema::drop_property_type_constraint(bool on_relationship, std::string_view token,
                                                     std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto k = db_.prop_key_id(property);
    if (!k) return false;
    std::uint32_t t = 0;
    if (on_relationship) {
      const auto id = db_.rel_type_id(token);
      if (!id || !c_->constraints_.rel_property_type_of(*id, *k)) return false;
      t = id->value;
    } else {
      const auto id = db_.label_id(token);
      if (!id || !c_->constraints_.node_property_type_of(*id, *k)) return false;
      t = id->value;
    }
    QDB_TRY(db_.record_mutation(Mutation(Mutation::DropPropertyTypeConstraint{on_relationship, t, *k})));
    return true;
  });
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
    if (!c_->graph_.node_record(n)) continue;
    std::vector<Value> tuple;
    tuple.reserve(keys.size());
    for (PropKeyId k : keys) {
      std::optional<Value> v = QDB_TRY(db_.read_node_property(n, k));
      if (!v) return fmt::format("node {} lacks a key property", n.value);
      tuple.push_back(std::move(*v));
    }
    if (!seen.insert(std::move(tuple)).second) return fmt::format("a duplicate key tuple exists (node {})", n.value);
  }
  return std::nullopt;
}

// ---- undoing schema changes -------------------------------------------------------

std::vector<Mutation> Schema::schema_inverses(const Mutation& m) const {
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
    if (!c_->constraints_.has_unique(c->label, c->key)) add(Mutation::DropUniqueConstraint{c->label, c->key});
  } else if (const auto* d = std::get_if<Mutation::DropUniqueConstraint>(&m.op)) {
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
    if (!joining.empty()) add(Mutation::DropGroupUniqueConstraint{c->key, std::move(joining)});
  } else if (const auto* d = std::get_if<Mutation::DropGroupUniqueConstraint>(&m.op)) {
    const std::vector<LabelId> group = c_->constraints_.group_unique_labels(d->key).value_or(std::vector<LabelId>{});
    std::vector<LabelId> leaving;
    for (LabelId l : group) {
      if (d->labels.empty() || std::find(d->labels.begin(), d->labels.end(), l) != d->labels.end()) {
        leaving.push_back(l);
      }
    }
    if (!leaving.empty()) add(Mutation::CreateGroupUniqueConstraint{d->key, std::move(leaving)});
  } else if (const auto* c = std::get_if<Mutation::CreatePropertyTypeConstraint>(&m.op)) {
    const auto current = c->on_relationship ? c_->constraints_.rel_property_type_of(RelTypeId(c->token), c->prop)
                                            : c_->constraints_.node_property_type_of(LabelId(c->token), c->prop);
    if (current) {
      add(Mutation::CreatePropertyTypeConstraint{c->on_relationship, c->token, c->prop, property_type_name(*current)});
    } else {
      add(Mutation::DropPropertyTypeConstraint{c->on_relationship, c->token, c->prop});
    }
  } else if (const auto* d = std::get_if<Mutation::DropPropertyTypeConstraint>(&m.op)) {
    const auto current = d->on_relationship ? c_->constraints_.rel_property_type_of(RelTypeId(d->token), d->prop)
                                            : c_->constraints_.node_property_type_of(LabelId(d->token), d->prop);
    if (current) {
      add(Mutation::CreatePropertyTypeConstraint{d->on_relationship, d->token, d->prop, property_type_name(*current)});
    }
  }
  return out;
}

}  // namespace qdb
