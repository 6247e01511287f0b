/*
 * Carries out the procedures that create or merge nodes and relationships, and the one that fuses
 * several nodes into one. call_write_procedure picks a handler by lower-cased name; the handler
 * checks its arguments, finds matches through a TxView where it merges, writes through Database
 * and returns the results as maps. Arguments are checked before the first write, because an error
 * returns at once and nothing here undoes earlier writes. Matches are gathered in full before
 * anything changes, and result rows are read through a TxView made after the writes.
 */
#include "query/exec/procedures/mutations.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "db/database.h"
#include "query/apoc/apoc_functions.h"
#include "query/exec/anchors.h"
#include "query/exec/element_map.h"
#include "query/exec/procedures/id_listings.h"
#include "query/exec/tx_view.h"
#include "query/procedures/procedure_args.h"

namespace qdb::exec {
namespace {

// Keeps the order and any repeats of the argument; the first item that expect_string_arg refuses
// ends the call.
Result<std::vector<std::string>> label_list(const Value& v) {
  const std::span<const Value> items = QDB_TRY(expect_list_arg(v));
  std::vector<std::string> out;
  for (const Value& e : items) out.emplace_back(QDB_TRY(expect_string_arg(e)));
  return out;
}

// A static object, so a handler can bind a reference to it when an optional map argument is
// absent, with no lifetime to look after.
const ValueMap& empty_map() {
  static const ValueMap m;
  return m;
}

// Makes a merge fail before its search when an identity value is null; onCreate and onMatch maps
// do not pass through this check.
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
  // onCreate goes in second so that it wins: identity {name: "A", n: 1} with onCreate {n: 2}
  // creates {name: "A", n: 2}. The map also makes each name appear once.
  std::map<std::string, Value> merged;
  for (const auto& [k, v] : identity) merged.insert_or_assign(std::string(k), v);
  for (const auto& [k, v] : on_create) merged.insert_or_assign(std::string(k), v);
  return PropertyList(merged.begin(), merged.end());
}

// One row per value, so a merge with three matches returns three rows.
ProcedureOutput one_column(std::string column, std::vector<Value> values) {
  ProcedureOutput out;
  out.columns = {std::move(column)};
  for (Value& v : values) out.rows.push_back({std::move(v)});
  return out;
}

// `read` fetches one property by key id, which lets nodes and relationships share this test. An
// empty identity has nothing to compare and matches each candidate.
template <class Read>
Result<bool> identity_matches(const TxView& view, const ValueMap& identity, Read&& read) {
  for (const auto& [k, want] : identity) {
    const std::optional<PropKeyId> key = view.prop_key_id(k);
    // A key name without an id cannot be on any element in this view, so the answer is no match
    // and not an error.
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

// Arguments come as start, type, properties, end, so the end node is the last one. There is no
// node_exists test here as in merge_relationship; an error from create_rel is passed on to the
// caller.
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
  // Sorting first brings repeats together for std::unique; a node left in twice would also be
  // returned in two rows.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Arguments are labels, identity, then optional onCreate and onMatch. Each node with all the
// labels and identity values is updated; if there is none, one node is created.
Result<ProcedureOutput> merge_node(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 2, 4));
  const std::vector<std::string> labels = QDB_TRY(label_list(args[0]));
  const ValueMap& identity = *QDB_TRY(expect_map_arg(args[1]));
  QDB_TRY(reject_null_identity(identity));
  const ValueMap& on_create = args.size() >= 3 ? *QDB_TRY(expect_map_arg(args[2])) : empty_map();
  const ValueMap& on_match = args.size() >= 4 ? *QDB_TRY(expect_map_arg(args[3])) : empty_map();
  const TxView view(db);
  std::vector<LabelId> label_ids;
  // One unknown label is enough to rule out a match, as no node in the view can carry it, so the
  // search is skipped and a node is created.
  bool known = true;
  for (const std::string& l : labels) {
    const std::optional<LabelId> id = view.label_id(l);
    if (!id) known = false;
    else label_ids.push_back(*id);
  }
  std::vector<NodeId> matched;
  if (known) {
    for (const NodeId n : QDB_TRY(merge_candidates(view, labels))) {
      // Tests for all the labels here, so the result does not depend on how seek_anchor_nodes
      // found its candidates.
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
      // onMatch goes to every match, not just the first; onCreate plays no part on this path.
      for (const auto& [k, v] : on_match) QDB_TRY(db.set_node_prop(n, k, v));
    }
  }
  std::vector<Value> rows;
  for (const NodeId n : matched) rows.push_back(QDB_TRY(node_to_map(TxView(db), n)));
  return one_column("node", std::move(rows));
}

// Arguments are start, type, identity, onCreate, end, then optional onMatch, so onCreate is
// required here though merge_node lets it be left out.
Result<ProcedureOutput> merge_relationship(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 5, 6));
  const NodeId start = QDB_TRY(expect_node_id(args[0]));
  const NodeId end = QDB_TRY(expect_node_id(args[4]));
  const TxView view(db);
  // Both ends must exist before the search, so a wrong id gives a not-found error ahead of any
  // other work on the type or the maps.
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
    // A relationship qualifies only if it leads from `start` to `end`. One that runs the other way
    // is no match, and the merge then creates a new one in the direction asked for.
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

// The combination of an existing and an incoming value under a policy.
Result<Value> merge_node_properties(const std::optional<Value>& existing, const Value& incoming,
                                    std::string_view policy, bool single_as_array) {
  // With existing 1 and incoming 2, overwrite gives 2, discard gives 1 and combine gives [1, 2].
  if (policy == "overwrite") return incoming;
  if (policy == "discard") return existing ? *existing : incoming;
  if (policy != "combine") return Unexpected(query_error("properties policy must be overwrite, discard or combine"));
  std::vector<Value> values;
  // Combining opens a list by one level and skips values already gathered: [1, 2] with 2 stays [1,
  // 2]. A null value is dropped as a whole, but a null inside a list is handled like any other
  // item.
  const auto add = [&](const Value& v) {
    if (v.is_null()) return;
    const auto one = [&](const Value& e) {
      for (const Value& have : values) {
        if (values_equal_numeric(have, e)) return;
      }
      values.push_back(e);
    };
    if (v.is(Value::Kind::List)) {
      for (const Value& e : v.as_list()) one(e);
    } else {
      one(v);
    }
  };
  if (existing) add(*existing);
  add(incoming);
  // A lone value is unwrapped unless the option asks for a list, so 5 with 5 gives 5, or [5] with
  // the option. With nothing gathered, as for two nulls, the answer is an empty list.
  if (values.size() == 1 && !single_as_array) return values[0];
  return Value::list(std::move(values));
}

// Holds a relationship by value, its ends already moved to the surviving node, because the
// original is deleted before the new one is made. `was_loop` keeps whether it was a loop before
// that move, which start == end can no longer tell.
struct RedirectedRel {
  std::string type;
  NodeId start;
  NodeId end;
  std::map<std::string, Value> properties;
  bool was_loop = false;
};

std::map<std::string, Value> named(const TxView& view, const std::vector<std::pair<PropKeyId, Value>>& props) {
  std::map<std::string, Value> out;
  for (const auto& [key, value] : props) {
    const std::string* name = view.prop_key_name(key);
    out.insert_or_assign(name != nullptr ? *name : std::string(), value);
  }
  return out;
}

// Folds the listed nodes into the first one. The order of stages matters: check the arguments,
// copy out labels, properties and relationships, delete the old elements, then write the result
// from the copies.
Result<ProcedureOutput> merge_nodes(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 1, 2));
  const ValueMap* config = args.size() == 2 ? QDB_TRY(expect_map_arg(args[1])) : &empty_map();
  static constexpr std::string_view kOptions[] = {"properties", "mergeRels", "produceSelfRef",
                                                  "preserveExistingSelfRels", "singleElementAsArray"};
  QDB_TRY(reject_unknown_options(config, kOptions));
  // The call below tries the policy on a null and drops the answer, so a wrong policy name fails
  // here, even for an empty node list, and not after the deletions.
  const std::string policy = QDB_TRY(config_string(config, "properties", "overwrite"));
  (void)QDB_TRY(merge_node_properties(std::nullopt, Value::null(), policy, false));
  const bool merge_rels = QDB_TRY(config_bool_option(config, "mergeRels", false));
  const bool produce_self = QDB_TRY(config_bool_option(config, "produceSelfRef", true));
  const bool preserve_self = QDB_TRY(config_bool_option(config, "preserveExistingSelfRels", true));
  const bool single_as_array = QDB_TRY(config_bool_option(config, "singleElementAsArray", false));
  const TxView view(db);
  std::vector<NodeId> nodes;
  std::set<NodeId> node_set;
  for (const Value& e : QDB_TRY(expect_list_arg(args[0]))) {
    const NodeId n = QDB_TRY(expect_node_id(e));
    if (!QDB_TRY(view.node_exists(n))) return Unexpected(EngineError::node_not_found(n.value));
    // Repeats are dropped and the first mention keeps its place: [3, 1, 3] becomes [3, 1] with
    // target 3. A repeat of the target left in the list would get the target itself deleted below.
    if (node_set.insert(n).second) nodes.push_back(n);
  }
  ProcedureOutput out;
  out.columns = {"node"};
  if (nodes.empty()) return out;
  const NodeId target = nodes.front();
  std::set<std::string> labels;
  std::map<std::string, Value> merged;
  // Folds in list order, which decides conflicts: overwrite leaves the last node's value for a
  // key, and discard the first one's.
  for (const NodeId n : nodes) {
    for (const LabelId l : QDB_TRY(node_labels_of(view, n))) {
      if (const std::string* name = view.label_name(l)) labels.insert(*name);
    }
    for (auto& [name, value] : named(view, QDB_TRY(node_properties_map(view, n)))) {
      auto it = merged.find(name);
      const std::optional<Value> existing = it == merged.end() ? std::nullopt : std::optional<Value>(it->second);
      merged.insert_or_assign(name, QDB_TRY(merge_node_properties(existing, value, policy, single_as_array)));
    }
  }
  std::vector<RelId> gathered_ids;
  std::vector<RedirectedRel> gathered;
  // Goes through relationships rather than through each node's own list, so one that joins two of
  // the merged nodes is gathered once.
  for (const RelId r : all_rel_ids_sorted(view)) {
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
    if (!rec || (!node_set.contains(rec->source) && !node_set.contains(rec->target))) continue;
    const std::string* type = view.rel_type_name(rec->type);
    gathered_ids.push_back(r);
    gathered.push_back(RedirectedRel{type != nullptr ? *type : std::string(),
                                     node_set.contains(rec->source) ? target : rec->source,
                                     node_set.contains(rec->target) ? target : rec->target,
                                     named(view, QDB_TRY(rel_properties_map(view, r))), rec->source == rec->target});
  }
  // Relationships go first, so the nodes deleted next have none left. Their types, ends and
  // properties are already in `gathered`.
  for (const RelId r : gathered_ids) QDB_TRY(db.delete_rel(r));
  // Starts at 1 to spare the target, which keeps its id.
  for (std::size_t i = 1; i < nodes.size(); ++i) QDB_TRY(db.delete_node(nodes[i], false));
  // Written after the other nodes are gone, so a property value taken over from one of them then
  // has a single holder.
  for (const std::string& l : labels) QDB_TRY(db.add_label(target, l));
  for (const auto& [k, v] : merged) QDB_TRY(db.set_node_prop(target, k, v));
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  // Groups by start, end and type. With mergeRels each group holds one property map, otherwise one
  // per gathered relationship.
  std::map<Key, std::vector<std::map<std::string, Value>>> groups;
  for (RedirectedRel& g : gathered) {
    // Merging a and b turns a-[:R]->b into a loop, kept under produceSelfRef, while a-[:R]->a was
    // a loop before and is kept under preserveExistingSelfRels.
    if (g.start == g.end && !(g.was_loop ? preserve_self : produce_self)) continue;
    auto& list = groups[Key{g.start.value, g.end.value, g.type}];
    if (merge_rels && !list.empty()) {
      // Later relationships of the group fold into the first, key by key and under the same policy
      // as node properties, in ascending order of their old ids.
      for (auto& [k, v] : g.properties) {
        auto it = list.front().find(k);
        const std::optional<Value> existing = it == list.front().end() ? std::nullopt : std::optional<Value>(it->second);
        list.front().insert_or_assign(k, QDB_TRY(merge_node_properties(existing, v, policy, single_as_array)));
      }
    } else {
      list.push_back(std::move(g.properties));
    }
  }
  for (const auto& [key, maps] : groups) {
    for (const auto& props : maps) {
      // These are new relationships made in group order, so the old relationship ids are not
      // carried over, even for those whose ends did not change.
      QDB_TRY(db.create_rel(std::get<2>(key), NodeId(std::get<0>(key)), NodeId(std::get<1>(key)),
                            PropertyList(props.begin(), props.end())));
    }
  }
  out.rows.push_back({QDB_TRY(node_to_map(TxView(db), target))});
  return out;
}

}  // namespace

// Holds the same five names as call_write_procedure; a new procedure must be added to both.
bool is_mutation_procedure(std::string_view lower) {
  return lower == "apoc.create.node" || lower == "apoc.create.relationship" || lower == "apoc.merge.node" ||
         lower == "apoc.merge.relationship" || lower == "apoc.refactor.mergenodes";
}

Result<ProcedureOutput> call_write_procedure(Database& db, std::string_view lower, std::span<const Value> args) {
  if (lower == "apoc.create.node") return create_node(db, args);
  if (lower == "apoc.create.relationship") return create_relationship(db, args);
  if (lower == "apoc.merge.node") return merge_node(db, args);
  if (lower == "apoc.merge.relationship") return merge_relationship(db, args);
  if (lower == "apoc.refactor.mergenodes") return merge_nodes(db, args);
  return Unexpected(query_error("unknown write procedure `{}`", lower));
}

}  // namespace qdb::exec
