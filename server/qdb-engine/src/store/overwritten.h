// overwritten.h: the element states a unit of work overwrites, gathered from
// the live stores before each of its mutations is applied (the database's
// undo log in the form the version store keeps), and their recording into a
// version store: the committed one at commit, while an older reader is live,
// or a pending view of the still open unit. Reads the stores under the
// writer's exclusive access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "storage/mutation.h"
#include "store/graph.h"
#include "store/property_store.h"
#include "store/versions.h"

namespace qdb {

struct OverwrittenState {
  VersionKey key;
  VersionState before;
  // For a relationship the unit created (kept absent): its ends.
  std::optional<std::pair<NodeId, NodeId>> live_ends;
};

// What one unit overwrote, in order. A key may come more than once; its
// first state is the one from before the unit.
struct Overwritten {
  std::vector<OverwrittenState> states;
  std::vector<NodeId> deleted_nodes;
  std::vector<RelId> deleted_rels;

  bool empty() const { return states.empty() && deleted_nodes.empty() && deleted_rels.empty(); }
  void clear() {
    states.clear();
    deleted_nodes.clear();
    deleted_rels.clear();
  }
};

// Adds the states the mutation is about to overwrite; call it just before
// applying the mutation to the stores. Fails only when a property cannot be
// read back.
Result<> collect_overwritten(const GraphStore& graph, const PropertyStore& props, const RecordReader* log,
                             const Mutation& m, Overwritten& out);

// Keeps every state under the commit version, and the deleted ids until no
// reader can see them.
void record_overwritten(Versions& versions, std::uint64_t commit, const Overwritten& unit);

// The pending view of an open unit: its states tagged kPendingCommit.
std::shared_ptr<const Versions> build_pending_view(const Overwritten& unit);

}  // namespace qdb
