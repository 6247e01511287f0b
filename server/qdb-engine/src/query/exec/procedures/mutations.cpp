#include "query/exec/procedures/mutations.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/database.h"
#include "query/apoc/apoc_functions.h"
#include "query/exec/anchors.h"
#include "query/exec/element_map.h"
#include "query/exec/procedures/id_listings.h"
#include "query/exec/tx_view.h"
#include "query/procedures/procedure_args.h"

namespace qdb::exec {
namespace {

Result<std::vector<std::string>> label_list(const Value& v) {
  const std::span<const Value> items = QDB_TRY(expect_list_arg(v));
  std::vector<std::string> out;
  for (const Value& e : items) out.emplace_back(QDB_TRY(expect_string_arg(e)));
  return out;
}

const ValueMap& empty_map() {
  static const ValueMap m;
  return m;
}

Result<> reject_null_identity(const ValueMap& identity) {
  for (const auto& [k, v] : identity) {
    if (v.is_null()) return Unexpected(query_error("MERGE identity properties cannot be null"));
  }
  return {};
}

PropertyList map_to_property_list(const ValueMap& m) {
  PropertyList out;
  for (const auto& [k, v] : m) out.emplace_back(std::string(k), v);
  return out;
}

// The identity map with every onCreate entry over it.
PropertyList creation_properties(const ValueMap& identity, const ValueMap& on_create) {
  std::map<std::string, Value> merged;
  for (const auto& [k, v] : identity) merged.insert_or_assign(std::string(k), v);
  for (const auto& [k, v] : on_create) merged.insert_or_assign(std::string(k), v);
  return PropertyList(merged.begin(), merged.end());
}

ProcedureOutput one_column(std::string column, std::vector<Value> values) {
  ProcedureOutput out;
  out.columns = {std::move(column)};
  for (Value& v : values) out.rows.push_back({std::move(v)});
  return out;
}

template <class Read>
Result<bool> identity_matches(const TxView& view, const ValueMap& identity, Read&& read) {
  for (const auto& [k, want] : identity) {
    const std::optional<PropKeyId> key = view.prop_key_id(k);
    if (!key) return false;
    const std::optional<Value> have = QDB_TRY(read(*key));
    if (!have || !values_equal_numeric(*have, want)) return false;
  }
  return true;
}

Result<ProcedureOutput> create_node(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 2, 2));
  const std::vector<std::string> labels = QDB_TRY(label_list(args[0]));
  const ValueMap* props = QDB_TRY(expect_map_arg(args[1]));
  const NodeId id = QDB_TRY(db.create_node(labels, map_to_property_list(*props)));
  return one_column("node", {QDB_TRY(node_to_map(TxView(db), id))});
}

Result<ProcedureOutput> create_relationship(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 4, 4));
  const std::string_view type = QDB_TRY(expect_string_arg(args[1]));
  const NodeId start = QDB_TRY(expect_node_id(args[0]));
  const NodeId end = QDB_TRY(expect_node_id(args[3]));
  const ValueMap* props = QDB_TRY(expect_map_arg(args[2]));
  const RelId id = QDB_TRY(db.create_rel(type, start, end, map_to_property_list(*props)));
  return one_column("rel", {QDB_TRY(rel_to_map(TxView(db), id))});
}

// The nodes that may match: through the labels' index or scan when there
// are labels, else every node; ascending ids either way.
Result<std::vector<NodeId>> merge_candidates(const TxView& view, const std::vector<std::string>& labels) {
  if (labels.empty()) return all_node_ids_sorted(view);
  NodePattern pattern;
  pattern.labels = labels;
  std::vector<NodeId> ids = QDB_TRY(seek_anchor_nodes(view, pattern, Params{}, Row{}, nullptr, nullptr));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<ProcedureOutput> merge_node(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 2, 4));
  const std::vector<std::string> labels = QDB_TRY(label_list(args[0]));
  const ValueMap& identity = *QDB_TRY(expect_map_arg(args[1]));
  QDB_TRY(reject_null_identity(identity));
  const ValueMap& on_create = args.size() >= 3 ? *QDB_TRY(expect_map_arg(args[2])) : empty_map();
  const ValueMap& on_match = args.size() >= 4 ? *QDB_TRY(expect_map_arg(args[3])) : empty_map();
  const TxView view(db);
  std::vector<LabelId> label_ids;
  bool known = true;
  for (const std::string& l : labels) {
    const std::optional<LabelId> id = view.label_id(l);
    if (!id) known = false;
    else label_ids.push_back(*id);
  }
  std::vector<NodeId> matched;
  if (known) {
    for (const NodeId n : QDB_TRY(merge_candidates(view, labels))) {
      if (!QDB_TRY(view.node_has_labels(n, label_ids))) continue;
      if (QDB_TRY(identity_matches(view, identity, [&](PropKeyId k) { return view.node_property(n, k); }))) {
        matched.push_back(n);
      }
    }
  }
  if (matched.empty()) {
    matched.push_back(QDB_TRY(db.create_node(labels, creation_properties(identity, on_create))));
  } else {
    for (const NodeId n : matched) {
      for (const auto& [k, v] : on_match) QDB_TRY(db.set_node_prop(n, k, v));
    }
  }
  std::vector<Value> rows;
  for (const NodeId n : matched) rows.push_back(QDB_TRY(node_to_map(TxView(db), n)));
  return one_column("node", std::move(rows));
}

Result<ProcedureOutput> merge_relationship(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 5, 6));
  const NodeId start = QDB_TRY(expect_node_id(args[0]));
  const NodeId end = QDB_TRY(expect_node_id(args[4]));
  const TxView view(db);
  for (const NodeId n : {start, end}) {
    if (!QDB_TRY(view.node_exists(n))) return Unexpected(EngineError::node_not_found(n.value));
  }
  const std::string_view type = QDB_TRY(expect_string_arg(args[1]));
  if (type.empty()) return Unexpected(query_error("relationship type cannot be empty"));
  const ValueMap& identity = *QDB_TRY(expect_map_arg(args[2]));
  QDB_TRY(reject_null_identity(identity));
  const ValueMap& on_create = *QDB_TRY(expect_map_arg(args[3]));
  const ValueMap& on_match = args.size() == 6 ? *QDB_TRY(expect_map_arg(args[5])) : empty_map();
  std::vector<RelId> matched;
  if (view.rel_type_id(type)) {
    for (const RelId r : QDB_TRY(view.node_rels(start, Direction::Right))) {
      const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
      if (!rec || rec->target != end) continue;
      const std::string* name = view.rel_type_name(rec->type);
      if (name == nullptr || *name != type) continue;
      if (QDB_TRY(identity_matches(view, identity, [&](PropKeyId k) { return view.rel_property(r, k); }))) {
        matched.push_back(r);
      }
    }
  }
  if (matched.empty()) {
    matched.push_back(QDB_TRY(db.create_rel(type, start, end, creation_properties(identity, on_create))));
  } else {
    for (const RelId r : matched) {
      for (const auto& [k, v] : on_match) QDB_TRY(db.set_rel_prop(r, k, v));
    }
  }
  std::vector<Value> rows;
  for (const RelId r : matched) rows.push_back(QDB_TRY(rel_to_map(TxView(db), r)));
  return one_column("rel", std::move(rows));
}

}  // namespace

bool is_mutation_procedure(std::string_view lower) {
  return lower == "apoc.create.node" || lower == "apoc.create.relationship" || lower == "apoc.merge.node" ||
         lower == "apoc.merge.relationship";
}

Result<ProcedureOutput> call_write_procedure(Database& db, std::string_view lower, std::span<const Value> args) {
  if (lower == "apoc.create.node") return create_node(db, args);
  if (lower == "apoc.create.relationship") return create_relationship(db, args);
  if (lower == "apoc.merge.node") return merge_node(db, args);
  if (lower == "apoc.merge.relationship") return merge_relationship(db, args);
  return Unexpected(query_error("unknown write procedure `{}`", lower));
}

}  // namespace qdb::exec
