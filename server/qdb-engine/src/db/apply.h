// apply.h: Applier, the one place a mutation takes effect in a database's
// stores: the token tables, the graph store with its paged graph, the
// property store and the label index, with the open unit's undo entries,
// every secondary index the change touches (updated in the same step) and
// the statement's counters.
//
// An Applier is a short-lived view of its database, made for each
// application (Database::apply_mutation) or replay; the caller holds the
// database as its one writer.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "storage/mutation.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

class Database;
struct CompactRecord;
struct DatabaseContents;
struct DecodedFrame;
struct DecodedRecord;

class Applier {
 public:
  explicit Applier(Database& db);

  // The one place a mutation takes effect: stores, tokens, undo entries and
  // counters. Answers whether it changed anything.
  Result<bool> apply_mutation(const Mutation& m);
  // The value a property write stores (interned, or adopted in a staging).
  Value stored_value(const Value& v);
  // Interns a restore staging's waiting values (contents.h, intern_later_).
  void intern_staged_values();
  // A replay's consecutive SetNodeProp mutations of one node, or SetRelProp
  // of one relationship, as apply_mutation would apply them one by one: in
  // one step when the element holds no property yet, no index covers the
  // keys and they ascend.
  Result<> apply_prop_run(std::span<const Mutation> sets);
  // The same over a replayed frame's records, without a copy of each.
  Result<> apply_prop_run(std::span<const DecodedRecord> sets);
  // A replayed frame's compact record (log_format.h), as apply_mutation
  // applies its mutation; a String value is moved from the frame.
  Result<> apply_compact_record(DecodedFrame& frame, const CompactRecord& rec);
  // apply_prop_run over a run of a replayed frame's compact records, of one
  // element's properties.
  Result<> apply_compact_prop_run(DecodedFrame& frame, std::span<const CompactRecord> run);
  Result<> check_rel_property_type(RelTypeId type, PropKeyId key, const Value& value);

 private:
  Result<bool> apply_to_stores(const Mutation& m);
  Result<> mirror_token(const Mutation& m);
  Result<bool> apply_define(const Mutation& m);
  Result<bool> apply_create_node(NodeId id);
  Result<bool> apply_create_rel(const Mutation::CreateRel& c);
  Result<bool> apply_add_label(NodeId node, LabelId label);
  Result<bool> apply_remove_label(NodeId node, LabelId label);
  Result<bool> apply_set_node_prop(const Mutation::SetNodeProp& s);
  // `fresh`: the node holds no value of the key (record_fresh_write).
  Result<bool> set_resident_node_prop(const Mutation::SetNodeProp& s, bool fresh);
  Result<> check_node_prop_write(const Mutation::SetNodeProp& s);
  Result<> note_node_prop_written(const Mutation::SetNodeProp& s, const std::optional<Value>& old);
  template <class Set>
  Result<> apply_prop_run_of(std::span<const Set> sets);
  // apply_prop_run's one step; false, changing nothing, when it cannot take it.
  template <class Set>
  Result<bool> set_fresh_run(std::span<const Set> sets);
  Result<bool> apply_remove_node_prop(NodeId node, PropKeyId key);
  Result<bool> apply_table_mutation(const Mutation& m);
  void note_released_table(const std::optional<Value>& old);
  Result<bool> apply_set_rel_prop(const Mutation::SetRelProp& s);
  Result<bool> apply_remove_rel_prop(RelId rel, PropKeyId key);
  Result<bool> apply_delete_rel(RelId rel);
  Result<bool> apply_delete_node(NodeId node);
  void count_change(const Mutation& m);

  // Index maintenance (index_maintenance.cpp): each data change updates
  // every index it touches in the same apply step, through the index kinds.
  Result<bool> has_indexed_property(NodeId node);
  // After the store holds the write of (node, key).
  Result<> reindex_node_prop(NodeId node, PropKeyId key, const std::optional<Value>& old_value,
                             const std::optional<Value>& new_value);
  // After the node gained the label; before it loses it.
  Result<> index_node_under_label(NodeId node, LabelId label);
  Result<> unindex_node_label(NodeId node, LabelId label);
  // Before the relationship goes: its entries leave every index.
  Result<> unindex_rel(RelId rel);

  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
