// The write operations: each turns a request into mutations recorded in the
// open unit, or in an implicit unit of its own when none is open.
#include "db/database.h"
#include "db/contents.h"
#include "db/create_elements.h"
#include "db/key_tuples.h"
#include "db/unit_frame.h"
#include "paged/paged_graph.h"

namespace qdb {


// Looks the name up first, so a known label records nothing. For an unknown one the second lookup
// fetches the id that applying the definition installed. Opens no unit itself: add_label calls it
// from inside its in_unit body, so the definition belongs to the same unit as the label's use.
Result<LabelId> Database::label_or_define(std::string_view name) {
  if (auto id = c_->labels_.lookup(name)) return LabelId(*id);
  QDB_TRY(record_mutation(Mutation(Mutation::DefineLabel{std::string(name)})));
  if (auto id = c_->labels_.lookup(name)) return LabelId(*id);
  return Unexpected(corrupt("label definition did not install its token"));
}

Result<RelTypeId> Database::rel_type_or_define(std::string_view name) {
  if (auto id = c_->rel_types_.lookup(name)) return RelTypeId(*id);
  QDB_TRY(record_mutation(Mutation(Mutation::DefineRelType{std::string(name)})));
  if (auto id = c_->rel_types_.lookup(name)) return RelTypeId(*id);
  return Unexpected(corrupt("relationship-type definition did not install its token"));
}

Result<PropKeyId> Database::prop_key_or_define(std::string_view name) {
  if (auto id = c_->prop_keys_.lookup(name)) return PropKeyId(*id);
  QDB_TRY(record_mutation(Mutation(Mutation::DefinePropKey{std::string(name)})));
  if (auto id = c_->prop_keys_.lookup(name)) return PropKeyId(*id);
  return Unexpected(corrupt("property-key definition did not install its token"));
}

// A failure inside the body ends differently by caller: with no unit open, in_unit rolls back the
// implicit one and whatever the body had recorded; inside a caller's unit the error is only
// returned, and ending that unit is left to the caller.
Result<NodeId> Database::create_node(const std::vector<std::string>& labels, const PropertyList& properties) {
  return in_unit<NodeId>([&]() -> Result<NodeId> {
    DatabaseTokenLookup tokens{*this};
    return record_new_node(*this, tokens, labels, properties);
  });
}

Result<RelId> Database::create_rel(std::string_view type, NodeId source, NodeId target,
                                   const PropertyList& properties) {
  return in_unit<RelId>([&]() -> Result<RelId> {
    DatabaseTokenLookup tokens{*this};
    return record_new_rel(*this, tokens, type, source, target, properties);
  });
}

Result<> Database::delete_node(NodeId node, bool detach) {
  return in_unit<void>([&]() -> Result<> {
    if (!detach) {
      // Read for its error alone, so a node whose record cannot be read fails here, before its
      // relationships are looked at. With detach both checks are skipped and the deletion is
      // recorded directly.
      QDB_TRY(c_->graph_.node_record(node));
      // Refused before anything is recorded, so this call adds no mutation to a unit that stays
      // open.
      if (!incident_rel_ids(node).empty()) {
        return Unexpected(query_error("node {} still has relationships; use DETACH DELETE", node.value));
      }
    }
    return record_mutation(Mutation(Mutation::DeleteNode{node}));
  });
}

Result<> Database::delete_rel(RelId rel) {
  return in_unit<void>([&]() -> Result<> { return record_mutation(Mutation(Mutation::DeleteRel{rel})); });
}

Result<> Database::set_node_prop(NodeId node, std::string_view key, Value value) {
  return in_unit<void>([&]() -> Result<> {
    // The key comes first because the mutation carries its id, not its name.
    const PropKeyId k = QDB_TRY(prop_key_or_define(key));
    return record_mutation(Mutation(Mutation::SetNodeProp{node, k, std::move(value)}));
  });
}

Result<> Database::set_rel_prop(RelId rel, std::string_view key, Value value) {
  return in_unit<void>([&]() -> Result<> {
    const PropKeyId k = QDB_TRY(prop_key_or_define(key));
    return record_mutation(Mutation(Mutation::SetRelProp{rel, k, std::move(value)}));
  });
}

Result<> Database::remove_node_prop(NodeId node, std::string_view key) {
  return in_unit<void>([&]() -> Result<> {
    const auto k = prop_key_id(key);
    // A key that was never defined cannot be on the node, so the removal succeeds without defining
    // it or recording anything. The node is not looked at on this path.
    if (!k) return {};
    return record_mutation(Mutation(Mutation::RemoveNodeProp{node, *k}));
  });
}

Result<> Database::remove_rel_prop(RelId rel, std::string_view key) {
  return in_unit<void>([&]() -> Result<> {
    const auto k = prop_key_id(key);
    if (!k) return {};
    return record_mutation(Mutation(Mutation::RemoveRelProp{rel, *k}));
  });
}

Result<> Database::add_label(NodeId node, std::string_view label) {
  return in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(label_or_define(label));
    return record_mutation(Mutation(Mutation::AddLabel{node, l}));
  });
}

Result<> Database::remove_label(NodeId node, std::string_view label) {
  return in_unit<void>([&]() -> Result<> {
    const auto l = label_id(label);
    // As with an unknown property key, a label without an id leaves nothing to remove, whatever
    // the node.
    if (!l) return {};
    return record_mutation(Mutation(Mutation::RemoveLabel{node, *l}));
  });
}

}  // namespace qdb
