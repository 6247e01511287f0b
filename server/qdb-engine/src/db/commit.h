// commit.h: what a finished unit of work writes to the commit log: its net
// effect. Repeated writes of one property reach the log as the last one, a
// write to an element the unit deleted later not at all, and a write that
// left the property as it was before the unit not at all. And what
// persisting it wrote (Database::persist_commit).
//
// A plain function over the unit's own lists; no state, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "db/capture.h"
#include "db/undo.h"
#include "storage/mutation.h"
#include "value/ids.h"

namespace qdb {

// What persisting a unit wrote.
struct CommitOutcome {
  bool appended = false;
  std::uint64_t lsn = 0;
  // The unit's net mutations with their capture, when a change stream
  // listens.
  std::optional<std::pair<std::vector<Mutation>, CommitCapture>> capture;
};

struct NetEffect {
  // What is logged, in the unit's order.
  std::vector<Mutation> mutations;
  // Properties whose last write restored the state before the unit; a
  // hybrid store withdraws what it staged for them.
  std::vector<PropertyKey> unchanged;
  // Every pending mutation is kept, in its order; `mutations` is then left
  // empty and the caller logs the pending ones themselves.
  bool whole = false;

  std::span<const Mutation> of(std::span<const Mutation> pending) const { return whole ? pending : mutations; }
};

// `pending` is the unit's recorded mutations in order, `undo` its undo
// entries from its mark on, `deleted_rels` the relationships it deleted
// (also those deleted with their node).
NetEffect net_effect(std::span<const Mutation> pending, std::span<const UndoEntry> undo,
                     std::span<const RelId> deleted_rels);

}  // namespace qdb
