// indexed_graph.h: DatabaseIndexedGraph, a database's stores as the index
// kinds read them: to fill a new index, to build a composite tuple, and for
// the checks of a new constraint. Internal to the database's implementation.
//
// Reads are unguarded and record a failed durable read as the database's
// storage failure, as the apply path's own reads do.
#pragma once

#include <optional>
#include <vector>

#include "index/secondary_index.h"

namespace qdb {

class Database;

class DatabaseIndexedGraph final : public IndexedGraph {
 public:
  explicit DatabaseIndexedGraph(const Database& db) : db_(db) {}

  Result<std::vector<NodeId>> nodes_with_label(LabelId label) const override;
  Result<std::optional<Value>> node_property(NodeId node, PropKeyId key) const override;
  Result<std::vector<PropertyEntry>> node_properties(NodeId node) const override;
  Result<std::vector<RelId>> rels_of_type(RelTypeId type) const override;
  Result<std::optional<Value>> rel_property(RelId rel, PropKeyId key) const override;
  Result<> check_stop() const override;

 private:
  const Database& db_;
};

}  // namespace qdb
