// stream_access.h: a database's change stream as its users reach it: turning
// it on and off, the capture settings, and the reads of events, whole
// commits and element snapshots; and the factory through which every
// database of the process recovers its stream at open (installed once, by
// install_change_streams).
//
// The calls take the database the way its owner admits them: enabling,
// disabling and writing the capture under the exclusive side, reads under
// either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "changes/change_stream.h"
#include "changes/commit_events.h"
#include "db/capture.h"
#include "db/database.h"

namespace qdb {

// The most events or records one stream read returns.
inline constexpr std::uint64_t kMaxStreamReadCount = 100000;

// Makes every database opened from now on recover its change stream, with
// these settings (tests move the clock and the wait). Idempotent.
void install_change_streams(StreamSettings settings = {});

// True when a stream started, false when it was on with equal options.
Result<bool> enable_change_stream(Database& db, const ChangeStreamOptions& options);
// True when a stream stopped, false when there was none.
Result<bool> disable_change_stream(Database& db);
// The stream's positions and state, or the refusal of a database without
// one.
Result<StreamStatus> require_change_stream(const Database& db);
// The running stream, none without one.
std::shared_ptr<ChangeStream> change_stream_of(const Database& db);
// Installs new capture settings (on disk first); equal settings change
// nothing.
Result<> write_stream_capture(Database& db, CaptureSettings settings);
// The token names events are written with.
EventNames event_names(const Database& db);

// A read's count: 0 reads one, and no read passes kMaxStreamReadCount.
std::uint32_t clamp_event_limit(std::uint64_t limit);
// Events after the position, oldest first; the limit is clamped.
Result<std::vector<ChangeEvent>> read_change_events(const Database& db, const ChangeId& from, std::uint64_t limit);
Result<std::vector<ChangeEvent>> stream_read_from_change_id(const Database& db, std::string_view change_id,
                                                            std::uint64_t limit);
// (stream epoch, the whole commits after the LSN); the count is clamped
// like an event read's.
Result<std::pair<std::uint64_t, std::vector<StreamRecord>>> read_stream_records(const Database& db,
                                                                                std::uint64_t first_lsn,
                                                                                std::uint64_t max_count);

// One page of a subscription's snapshot: kind 0 nodes, 1 relationships.
struct ElementEventMaps {
  std::vector<std::pair<std::uint64_t, Value>> maps;
  bool more = false;
  std::uint64_t next_id = 0;
};
ElementEventMaps element_event_maps(Database& db, std::uint8_t kind, std::uint64_t first_id, std::uint64_t max_count);
// A node's or relationship's snapshot map (kind 0 node, 1 relationship), or
// none when it does not exist or cannot be read.
std::optional<Value> element_event_map(Database& db, std::uint8_t kind, std::uint64_t id);

}  // namespace qdb
