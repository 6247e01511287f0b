// commit_events.h: build_commit_events, the change events of one committed
// transaction, rebuilt from its stored mutations (its own, then the
// Annotation records the stream added at commit) every time the stream is
// read, each with its element's payload parts (the state before and after
// the commit and the node's key properties).
//
// Stateless and never failing: what the annotations do not record is Null
// in the maps, and table resolution failures shorten the table part. Two
// linear passes with hash lookups; the context must stay unchanged during a
// call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "changes/events/change_event.h"
#include "storage/mutation.h"

namespace qdb {

std::vector<ChangeEvent> build_commit_events(const EventContext& ctx, std::uint64_t epoch, std::uint64_t position,
                                             std::span<const Mutation> mutations);

}  // namespace qdb
