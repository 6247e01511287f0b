// Constraint commands: each resolves the names it is given, tests for a drop
// whether there is anything to drop, and records one schema mutation; the
// checks of existing data run when the mutation is applied (schema.cpp).
#include <algorithm>

#include "db/database.h"
#include "db/schema.h"
#include "db/contents.h"
#include "db/unit_frame.h"

namespace qdb {

// ---- commands -------------------------------------------------------------------

Result<> Schema::create_unique_constraint(std::string_view label, std::string_view property) {
  // Both names are resolved inside the same unit that records the constraint, so the definition of
  // a new label or key and the mutation that uses its id belong together. QDB_TRY leaves the
  // lambda at the first error, so nothing is recorded under a name that could not be defined.
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
    return db_.record_mutation(Mutation(Mutation::CreateUniqueConstraint{l, k}));
  });
}

Result<bool> Schema::drop_unique_constraint(std::string_view label, std::string_view property) {
  // Uniqueness of a pair can come from two places, a constraint of its own or membership in the
  // property's group, and one call removes at most one of them. If both hold for (A, k), the first
  // call drops the constraint on the pair and a second call takes A out of the group.
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    // The names are only looked up here: one without an id cannot be part of a constraint. Both
    // results must be tested before the dereferences below.
    if (!l || !k) return false;
    if (c_->constraints_.has_unique(*l, *k)) {
      QDB_TRY(db_.record_mutation(Mutation(Mutation::DropUniqueConstraint{*l, *k})));
      return true;
    }
    // The label leaves its property's group; the rest of the group stays.
    if (c_->constraints_.label_in_group_unique(*l, *k)) {
      // The key comes first in this mutation and the labels follow as a list. The list must hold
      // the label, because an empty one stands for the whole group. With a group of A, B and C,
      // dropping B records the list {B}.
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
    // The order of the tests matters: the constraint lookup dereferences both ids and is reached
    // only when both exist.
    if (!l || !k || !c_->constraints_.has_existence(*l, *k)) return false;
    QDB_TRY(db_.record_mutation(Mutation(Mutation::DropExistenceConstraint{*l, *k})));
    return true;
  });
}

Result<> Schema::create_node_key_constraint(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    // The mutation carries key ids, not names, so the whole property list has to resolve before
    // anything is recorded; one failing name ends the command.
    const std::vector<PropKeyId> keys = QDB_TRY(define_keys(properties));
    return db_.record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{l, keys}));
  });
}

Result<bool> Schema::drop_node_key_constraint(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    if (!l) return false;
    // The key list is looked up only once the label is known. An unset result means there is no id
    // list to compare, so it answers false like an absent constraint.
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
    // Ids are collected in the order given and without removing duplicates, so a label named twice
    // is passed on twice.
    for (const std::string& name : labels) ids.push_back(QDB_TRY(db_.label_or_define(name)));
    return db_.record_mutation(Mutation(Mutation::CreateGroupUniqueConstraint{k, std::move(ids)}));
  });
}

Result<bool> Schema::drop_group_unique_constraint(const std::vector<std::string>& labels, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto k = db_.prop_key_id(property);
    // Groups are found by property alone, so a key without a group ends the command before any
    // label is looked up.
    if (!k || !c_->constraints_.group_unique_labels(*k)) return false;
    std::vector<LabelId> ids;
    for (const std::string& name : labels) {
      // Unknown labels are skipped rather than failing the drop: for {A, Missing}, where only A is
      // defined, the recorded list holds A alone.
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
    // Labels and relationship types share this one raw number, and it means nothing without
    // on_relationship beside it: 7 as a label and 7 as a relationship type are different tokens.
    // Each lookup below must therefore wrap it in the id type that matches the flag.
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
      // Repeating a constraint succeeds without a mutation, so existing data is not validated a
      // second time.
      if (*current == type) return {};
      return Unexpected(constraint_error("`{}` on :{} is already constrained to {}; drop that constraint first",
                                         property, token, property_type_name(*current)));
    }
    // The type travels as the text property_type_name gives it, not as a PropertyType. Whatever
    // applies the mutation has to get the type back from that text, so a change to those names
    // also changes what is recorded.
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
    // No type is needed to drop the constraint, since a pair holds at most one. By this point the
    // branch taken has both resolved the token and found a constraint on it, so t is a real id and
    // not its initial 0.
    QDB_TRY(db_.record_mutation(Mutation(Mutation::DropPropertyTypeConstraint{on_relationship, t, *k})));
    return true;
  });
}

}  // namespace qdb
