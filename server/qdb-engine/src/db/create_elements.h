// create_elements.h: the mutations that make one node or relationship in
// the open unit, with its labels, type and property keys found through the
// caller's lookup. Database::create_node and create_rel look each name up
// in turn; a batch creating many alike keeps them for the batch.
#pragma once

#include <concepts>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/key_tuples.h"
#include "store/graph.h"

namespace qdb {

// Finds a name's id, defining the name when new.
template <class T>
concept TokenLookup = requires(T& t, std::string_view name) {
  { t.label(name) } -> std::same_as<Result<LabelId>>;
  { t.rel_type(name) } -> std::same_as<Result<RelTypeId>>;
  { t.prop_key(name) } -> std::same_as<Result<PropKeyId>>;
};

// Every name looked up in the database's token tables.
struct DatabaseTokens {
  Database& db;
  Result<LabelId> label(std::string_view name) { return db.label_or_define(name); }
  Result<RelTypeId> rel_type(std::string_view name) { return db.rel_type_or_define(name); }
  Result<PropKeyId> prop_key(std::string_view name) { return db.prop_key_or_define(name); }
};

namespace detail {
// A value of a list the caller keeps is copied into its mutation; one of a
// list handed over is moved.
inline const Value& handed_value(const Value& v) { return v; }
inline Value&& handed_value(Value& v) { return std::move(v); }
}  // namespace detail

// `Props` is a PropertyList, const or not.
template <TokenLookup Tokens, class Props>
Result<NodeId> record_new_node(Database& db, Tokens& tokens, const std::vector<std::string>& labels,
                               Props& properties) {
  const NodeId id = db.graph().next_node_id();
  // Refused before anything is recorded.
  for (const auto& [key, value] : properties) QDB_TRY(check_not_nan(value, key));
  QDB_TRY(db.record_mutation(Mutation(Mutation::CreateNode{id})));
  for (const std::string& name : labels) {
    const LabelId label = QDB_TRY(tokens.label(name));
    QDB_TRY(db.record_mutation(Mutation(Mutation::AddLabel{id, label})));
  }
  for (auto& [key, value] : properties) {
    const PropKeyId k = QDB_TRY(tokens.prop_key(key));
    QDB_TRY(db.record_mutation(Mutation(Mutation::SetNodeProp{id, k, detail::handed_value(value)})));
  }
  return id;
}

template <TokenLookup Tokens, class Props>
Result<RelId> record_new_rel(Database& db, Tokens& tokens, std::string_view type, NodeId source, NodeId target,
                             Props& properties) {
  // Refused before anything is recorded.
  for (const auto& [key, value] : properties) QDB_TRY(check_not_nan(value, key));
  const RelTypeId t = QDB_TRY(tokens.rel_type(type));
  const RelId id = db.graph().next_rel_id();
  QDB_TRY(db.record_mutation(Mutation(Mutation::CreateRel{id, t, source, target})));
  for (auto& [key, value] : properties) {
    const PropKeyId k = QDB_TRY(tokens.prop_key(key));
    QDB_TRY(db.record_mutation(Mutation(Mutation::SetRelProp{id, k, detail::handed_value(value)})));
  }
  return id;
}

}  // namespace qdb
