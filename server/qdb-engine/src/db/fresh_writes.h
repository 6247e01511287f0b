// fresh_writes.h: FreshWrites, the one-step writes of the elements a unit
// creates: a new node or relationship with its labels and properties, and
// the first writes to it, recorded as record_mutation records them (undo
// entries, indexes, log) but applied to the paged graph in one step,
// without the reads of an old state the element cannot have; and the
// thread beside the writer that makes a batch's new relationships in the
// graph.
//
// A FreshWrites is a short-lived view of its database (`db.fresh_writes()`);
// the caller holds the database as its one writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "storage/mutation.h"
#include "util/error.h"
#include "util/inline_vec.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

class Database;
class FreshRelApplier;
struct DatabaseContents;

class FreshWrites {
 public:
  explicit FreshWrites(Database& db);

  // record_mutation of an AddLabel, SetNodeProp or SetRelProp on an element
  // the caller created earlier in the open unit, where no write since the
  // create added that label or set that key on it, and whose value it has
  // checked for NaN; a label is written before any property (create_elements.h).
  // The element's old state is then known (no such label, no such
  // property, a relationship's type is `type`; for a label, no property at
  // all), and the write skips reading it. Every other check, the undo
  // entry, the indexes and the log are as record_mutation's.
  Result<> record_fresh_write(Mutation m, RelTypeId type = RelTypeId());
  // A new relationship of the open unit with up to kFreshRelKeys properties
  // (keys distinct, values checked for NaN): recorded as record_mutation
  // records its CreateRel and a fresh SetRelProp per key, applied to the
  // paged graph in one step. Only when takes_fresh_rels().
  static constexpr std::size_t kFreshRelKeys = 8;
  bool takes_fresh_rels() const;
  Result<RelId> record_fresh_rel(RelTypeId type, NodeId source, NodeId target,
                                 std::span<std::pair<PropKeyId, Value>> properties);
  // A new node of the open unit with up to kFreshNodeLabels labels and
  // kFreshRelKeys properties (both distinct, values checked for NaN, none a
  // table or a table's summary): recorded as record_mutation records its
  // CreateNode, a fresh AddLabel per label and a fresh SetNodeProp per key,
  // applied to the paged graph in one step. Only when takes_fresh_nodes(),
  // which leaves a database with label constraints to record_mutation.
  static constexpr std::size_t kFreshNodeLabels = 8;
  bool takes_fresh_nodes() const;
  static bool takes_fresh_node_value(const Value& v);
  Result<NodeId> record_fresh_node(std::span<const LabelId> labels, std::span<std::pair<PropKeyId, Value>> properties);
  // A thread to make fresh relationships on beside the writer, over a paged
  // graph (none otherwise). While one is attached, record_fresh_rel hands it
  // the graph's part of each relationship whose properties no index takes;
  // finish_fresh_rels waits for them, and is called before anything else
  // reads or changes the graph: a failure there drops what was recorded from
  // the failed relationship on, and the unit must roll back. A batch may
  // commit without waiting (commit_beside_applier); a failure of a committed
  // unit's relationship found later stops the storage as well.
  std::unique_ptr<FreshRelApplier> make_fresh_rel_applier();
  void attach_fresh_rel_applier(FreshRelApplier* applier);
  Result<> finish_fresh_rels();
  // Whether a batch's commit leaves the relationships its applier still
  // makes to it, having handed them over as committed (see commit_unit).
  bool commit_beside_applier();
  // Batch commits that left their last relationships to the applier.
  std::uint64_t commits_beside_applier() const;

 private:
  // A one-step create's values in stored form, under their key ids.
  using StoredProperties = InlineVec<std::pair<std::uint32_t, Value>, kFreshRelKeys>;
  void store_properties(std::span<const std::pair<PropKeyId, Value>> properties, StoredProperties& out);

  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
